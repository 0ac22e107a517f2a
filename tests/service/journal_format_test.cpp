// The journal's format: what reading gives back from records as written,
// and where it stops for each kind of damage.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "service/journal.h"

namespace {

constexpr uint64_t kStore = 0x1234567890ABCDEFull;
constexpr uint64_t kEpoch = 0x0F0F0F0F0F0F0F0Full;

std::string Journal(uint64_t headerSignature, const std::string& records, uint64_t epoch = kEpoch) {
  std::string bytes = JournalHeader(headerSignature, epoch);
  bytes.resize(kJournalHeaderSize, '\0');
  bytes += records;
  bytes.resize(bytes.size() + 64, '\0');
  return bytes;
}

TEST(JournalFormat, RecordsComeBackInOrder) {
  std::string a = JournalRecord(kEpoch, "<a/>", 4), b = JournalRecord(kEpoch, "<bb/>", 5);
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
  std::string a = JournalRecord(kEpoch, "<a/>", 4), b = JournalRecord(kEpoch, "<bb/>", 5);
  const Damage kDamage[] = {
      {"magic", 0, 'X', 1},          {"length beyond the file", 7, '\x7F', 1},
      {"epoch", 8, '\x01', 1},   {"crc", 16, '\x00', 1},
      {"payload", 21, 'z', 1},       {"nothing", 0, 'K', 2},
  };
  for (const Damage& d : kDamage) {
    std::string damaged = b;
    damaged[d.byte] = d.value;
    JournalContents read = ReadJournal(Journal(kStore, a + damaged), kStore);
    EXPECT_EQ(read.payloads.size(), d.expected) << d.what;
    if (d.expected == 1) {
      EXPECT_EQ(read.end, kJournalHeaderSize + a.size()) << d.what;
    }
  }
  // A record cut short by the end of the file.
  std::string bytes = JournalHeader(kStore, kEpoch);
  bytes.resize(kJournalHeaderSize, '\0');
  bytes += a + b.substr(0, b.size() - 1);
  EXPECT_EQ(ReadJournal(bytes, kStore).payloads.size(), 1u);
}

TEST(JournalFormat, AJournalOfAnotherStoreVersionOrEpochGivesNothing) {
  std::string a = JournalRecord(kEpoch, "<a/>", 4);
  JournalContents other = ReadJournal(Journal(kStore + 1, a), kStore);
  EXPECT_FALSE(other.headerMatches);
  EXPECT_TRUE(other.payloads.empty());
  EXPECT_FALSE(ReadJournal("", kStore).headerMatches);
  // Records left from before the header was rewritten are not read, even
  // when the new store's bytes hash as the old store's did.
  JournalContents retired = ReadJournal(Journal(kStore, a, kEpoch + 1), kStore);
  EXPECT_TRUE(retired.headerMatches);
  EXPECT_TRUE(retired.payloads.empty());
  EXPECT_EQ(retired.end, kJournalHeaderSize);
  // A record of the new epoch followed by stale ones of the old: only the new.
  std::string fresh = JournalRecord(kEpoch + 1, "<b/>", 4);
  EXPECT_EQ(ReadJournal(Journal(kStore, fresh + a, kEpoch + 1), kStore).payloads.size(), 1u);
}

TEST(JournalFormat, EpochsDoNotRepeat) {
  std::set<uint64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    uint64_t epoch = NewJournalEpoch();
    ASSERT_NE(epoch, 0u);
    ASSERT_TRUE(seen.insert(epoch).second) << i;
  }
}

TEST(JournalFormat, StoreSignatureIsNeverZero) {
  EXPECT_NE(StoreSignature("", 0), 0u);
  EXPECT_NE(StoreSignature("a", 1), StoreSignature("b", 1));
}

}  // namespace
