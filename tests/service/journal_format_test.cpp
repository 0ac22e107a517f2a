// The journal's format: what reading gives back from records as written,
// and where it stops for each kind of damage.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "service/journal.h"

namespace {

constexpr uint64_t kStore = 0x1234567890ABCDEFull;
constexpr uint64_t kEpoch = 0x0F0F0F0F0F0F0F0Full;

std::string Journal(uint64_t headerSignature, const std::string& records, uint64_t epoch = kEpoch) {
  std::string bytes = JournalHeader(headerSignature, epoch);
  bytes.resize(kJournalHeaderSize, '\0');
  bytes += records;
  bytes.resize(kJournalSize, '\0');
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
  // Another store version's records are read, for the store's owner to
  // tell a crashed fold from an edit by hand.
  JournalContents other = ReadJournal(Journal(kStore + 1, a), kStore);
  EXPECT_TRUE(other.headerValid);
  EXPECT_FALSE(other.headerMatches);
  EXPECT_EQ(other.signature, kStore + 1);
  EXPECT_EQ(other.payloads.size(), 1u);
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

// Damage against what a crash leaves: a journal is born whole with its
// header, so only a torn last record is not damage.
struct Reading {
  const char* what;
  std::string bytes;
  bool damaged;
  uint32_t offset;   // of the damage
  size_t records;    // the good prefix
};

TEST(JournalFormat, DamageIsToldFromATornTail) {
  std::string a = JournalRecord(kEpoch, "<a/>", 4), b = JournalRecord(kEpoch, "<bb/>", 5),
              c = JournalRecord(kEpoch, "<ccc/>", 6);
  const std::string whole = Journal(kStore, a + b + c);
  const uint32_t atB = kJournalHeaderSize + a.size(), atC = atB + b.size(), end = atC + c.size();
  std::vector<Reading> readings = {
      {"whole", whole, false, 0, 3},
      {"a record of an older epoch after the last", Journal(kStore, a + JournalRecord(kEpoch - 1, "<o/>", 4)), false, 0, 1},
      {"the last record torn", Journal(kStore, a + b + c.substr(0, c.size() - 2)), false, 0, 2},
      {"no file content at all", "", true, 0, 0},
      {"zeros only", std::string(kJournalSize, '\0'), true, 0, 0},
  };
  std::string flipped = whole;
  flipped[9] ^= 0x04;
  readings.push_back({"a bit of the header", flipped, true, 0, 0});
  std::string firstPage = whole;
  std::fill(firstPage.begin(), firstPage.begin() + 4096, '\0');
  readings.push_back({"the first page zeroed", firstPage, true, 0, 0});
  flipped = whole;
  flipped[atB + kJournalHeaderSize % 3 + 21] ^= 0x20;
  readings.push_back({"a bit of the middle record", flipped, true, atB, 1});
  for (uint32_t cut : {0u, 600u, static_cast<uint32_t>(kJournalHeaderSize), atB, atB + 3, atC, end, end + 1})
    readings.push_back({"cut short", whole.substr(0, cut), true, cut < 28 ? 0 : cut, cut < atB ? 0u : cut < atC ? 1u : cut < end ? 2u : 3u});
  for (const Reading& r : readings) {
    JournalContents read = ReadJournal(r.bytes, kStore);
    std::string where = std::string(r.what) + " (" + std::to_string(r.bytes.size()) + " bytes)";
    EXPECT_EQ(read.damaged, r.damaged) << where;
    EXPECT_EQ(read.payloads.size(), r.records) << where;
    if (r.damaged) {
      EXPECT_EQ(read.damageOffset, r.offset) << where;
      EXPECT_FALSE(read.damage.empty()) << where;
    }
  }
  // After a torn record the tail is cleared before the next record.
  JournalContents torn = ReadJournal(Journal(kStore, a + b + c.substr(0, c.size() - 2)), kStore);
  EXPECT_EQ(torn.end, atC);
  EXPECT_EQ(torn.dirtyEnd, end - 2);
  EXPECT_EQ(ReadJournal(whole, kStore).dirtyEnd, end);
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

// Where a reading of the records after a known end stops, for each kind of
// bytes it can meet there.
TEST(JournalFormat, ScanningAfterAKnownEndStopsWhereTheRecordsOfTheEpochEnd) {
  std::string a = JournalRecord(kEpoch, "<a/>", 4), b = JournalRecord(kEpoch, "<bb/>", 5);
  std::string older = JournalRecord(kEpoch + 1, "<old/>", 6);
  std::string torn = b;
  torn[torn.size() - 1] ^= 1;
  std::string zeros(64, '\0');
  struct Case {
    const char* what;
    std::string bytes;
    bool atFileEnd;
    JournalScanStop stop;
    size_t records;
    size_t used;
    size_t wanted;
  } cases[] = {
      {"two records, then zeros", a + b + zeros, false, JournalScanZeros, 2, a.size() + b.size(), 0},
      {"zeros at once", zeros, false, JournalScanZeros, 0, 0, 0},
      {"a record of another epoch", a + older, false, JournalScanOther, 1, a.size(), 0},
      {"bytes that are no record", a + "garbage that is long enough", false, JournalScanOther, 1, a.size(), 0},
      {"a record that does not check out", a + torn + zeros, false, JournalScanTorn, 1, a.size(), 0},
      {"cut inside a head", a + b.substr(0, 7), false, JournalScanNeedsMore, 1, a.size(), a.size() + 20},
      {"cut inside a payload", a + b.substr(0, 22), false, JournalScanNeedsMore, 1, a.size(), a.size() + b.size()},
      {"cut by the file's end", a + b.substr(0, 22), true, JournalScanTorn, 1, a.size(), 0},
      {"zeros to the file's end", a + std::string(5, '\0'), true, JournalScanZeros, 1, a.size(), 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> payloads;
    JournalScan scan = ScanJournalRecords(c.bytes.data(), c.bytes.size(), kEpoch, c.atFileEnd, &payloads);
    EXPECT_EQ(scan.stop, c.stop) << c.what;
    EXPECT_EQ(payloads.size(), c.records) << c.what;
    EXPECT_EQ(scan.used, c.used) << c.what;
    if (c.stop == JournalScanNeedsMore) {
      EXPECT_EQ(scan.wanted, c.wanted) << c.what;
    }
    if (!payloads.empty()) {
      EXPECT_EQ(payloads[0], "<a/>") << c.what;
    }
  }
}
