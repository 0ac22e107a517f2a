// The journal's format: what reading gives back from records as written,
// and where it stops for each kind of damage.
#include <gtest/gtest.h>

#include <string>

#include "service/journal.h"

namespace {

constexpr uint64_t kStore = 0x1234567890ABCDEFull;

std::string Journal(uint64_t headerSignature, const std::string& records) {
  std::string bytes = JournalHeader(headerSignature);
  bytes.resize(kJournalHeaderSize, '\0');
  bytes += records;
  bytes.resize(bytes.size() + 64, '\0');
  return bytes;
}

TEST(JournalFormat, RecordsComeBackInOrder) {
  std::string a = JournalRecord(kStore, "<a/>", 4), b = JournalRecord(kStore, "<bb/>", 5);
  JournalContents read = ReadJournal(Journal(kStore, a + b), kStore);
  EXPECT_TRUE(read.headerMatches);
  ASSERT_EQ(read.payloads.size(), 2u);
  EXPECT_EQ(read.payloads[0], "<a/>");
  EXPECT_EQ(read.payloads[1], "<bb/>");
  EXPECT_EQ(read.end, kJournalHeaderSize + a.size() + b.size());
}

struct Damage {
  const char* what;
  size_t byte;      // offset into the second record
  char value;
  size_t expected;  // records read
};

TEST(JournalFormat, ReadingStopsAtTheFirstDamagedRecord) {
  std::string a = JournalRecord(kStore, "<a/>", 4), b = JournalRecord(kStore, "<bb/>", 5);
  const Damage kDamage[] = {
      {"magic", 0, 'X', 1},          {"length beyond the file", 7, '\x7F', 1},
      {"signature", 8, '\x01', 1},   {"crc", 16, '\x00', 1},
      {"payload", 21, 'z', 1},       {"nothing", 0, 'K', 2},
  };
  for (const Damage& d : kDamage) {
    std::string damaged = b;
    damaged[d.byte] = d.value;
    JournalContents read = ReadJournal(Journal(kStore, a + damaged), kStore);
    EXPECT_EQ(read.payloads.size(), d.expected) << d.what;
    if (d.expected == 1) EXPECT_EQ(read.end, kJournalHeaderSize + a.size()) << d.what;
  }
  // A record cut short by the end of the file.
  std::string bytes = JournalHeader(kStore);
  bytes.resize(kJournalHeaderSize, '\0');
  bytes += a + b.substr(0, b.size() - 1);
  EXPECT_EQ(ReadJournal(bytes, kStore).payloads.size(), 1u);
}

TEST(JournalFormat, AJournalOfAnotherStoreVersionGivesNothing) {
  std::string a = JournalRecord(kStore, "<a/>", 4);
  JournalContents other = ReadJournal(Journal(kStore + 1, a), kStore);
  EXPECT_FALSE(other.headerMatches);
  EXPECT_TRUE(other.payloads.empty());
  EXPECT_FALSE(ReadJournal("", kStore).headerMatches);
  // Records left from before the header was rewritten are not read.
  JournalContents retired = ReadJournal(Journal(kStore + 1, JournalRecord(kStore, "<a/>", 4)), kStore + 1);
  EXPECT_TRUE(retired.headerMatches);
  EXPECT_TRUE(retired.payloads.empty());
  EXPECT_EQ(retired.end, kJournalHeaderSize);
}

TEST(JournalFormat, StoreSignatureIsNeverZero) {
  EXPECT_NE(StoreSignature("", 0), 0u);
  EXPECT_NE(StoreSignature("a", 1), StoreSignature("b", 1));
}

}  // namespace
