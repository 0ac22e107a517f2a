// A process whose cache is fresh catches up with another process's Sets by
// reading only the journal's new bytes: the bytes it reads (the kernel's
// count of this process's reads) stay far below the journal's size, and what
// it answers is what a process that reads everything answers. Where the
// bytes after the known end cannot be told from the tail (a torn record of
// the epoch), the whole journal is read again, as before.
#include <gmock/gmock.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "service/journal.h"
#include "service/journal_tail.h"
#include "tests/service/service_fixture.h"

namespace {

std::string SetKey(const std::string& key, const std::string& value) {
  return "<wap-provisioningdoc><characteristic type=\"Load\"><parm name=\"" + key + "\" value=\"" + value +
         "\"/></characteristic></wap-provisioningdoc>";
}

const char kGetLoad[] = "<wap-provisioningdoc><characteristic-query type=\"Load\"/></wap-provisioningdoc>";

std::string ValueIn(const std::string& answer, const std::string& key) {
  size_t at = answer.find("name=\"" + key + "\" value=\"");
  if (at == std::string::npos) return "(none)";
  at = answer.find("value=\"", at) + 7;
  return answer.substr(at, answer.find('"', at) - at);
}

// Less than this is a tail read: the journal is 1 MiB.
constexpr long long kTailBytes = 64 * 1024;

class JournalTailTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (BytesRead() < 0) GTEST_SKIP() << "/proc/self/io is not readable here";
  }

  // The answer of a Get here, and the bytes it read.
  Reply GetHere(long long* read) {
    long long before = BytesRead();
    Reply reply = Get(kGetLoad);
    *read = BytesRead() - before;
    return reply;
  }

  // The answer of a process that reads everything: the same store through
  // another spelling of its path starts from nothing.
  std::string GetFromScratch() {
    std::string other = folder + "/./settings.xml";
    return InChild([other] {
      setenv("QXAPI_STORE", other.c_str(), 1);
      return Get(kGetLoad).answer;
    });
  }

  std::string SetInChild(const std::string& key, const std::string& value) {
    return InChild([key, value] { return std::to_string(Set(SetKey(key, value)).result); });
  }
};

TEST_F(JournalTailTest, AnotherProcessesRecordsAreReadFromTheKnownEndOnly) {
  ASSERT_EQ(Set(SetKey("Counter", "1")).result, QxResultOk);  // the store file
  ASSERT_EQ(Set(SetKey("Counter", "2")).result, QxResultOk);  // the journal
  long long read = 0;
  ASSERT_EQ(ValueIn(GetHere(&read).answer, "Counter"), "2");
  // Short records, one that runs past one block, and one past several.
  const std::string values[] = {"3", std::string(6000, 'x'), "5", std::string(20000, 'y'), "7"};
  for (const std::string& value : values) {
    ASSERT_EQ(SetInChild("Counter", value), "0");
    Reply here = GetHere(&read);
    ASSERT_EQ(here.result, QxResultOk) << here.answer;
    EXPECT_EQ(ValueIn(here.answer, "Counter"), value);
    EXPECT_LT(read, kTailBytes) << value.size();
    EXPECT_EQ(here.answer, GetFromScratch()) << value.size();
  }
  // A journal that has not grown is not read at all.
  EXPECT_EQ(ValueIn(GetHere(&read).answer, "Counter"), "7");
  EXPECT_LT(read, 4096);
}

TEST_F(JournalTailTest, TheRecordsOfAFoldedEpochPastTheEndAreNotReadAgain) {
  // A writer folds its journal and goes on writing over the old epoch's
  // records without clearing them; this process follows it from the tail.
  int toParent[2], toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    bool good = true;
    for (int i = 1; i <= 20; ++i) good = good && Set(SetKey("Old" + std::to_string(i), std::string(200, 'o'))).result == 0;
    Uninit();  // folds: a new epoch, the old records stay behind it
    good = good && Set(SetKey("Counter", "10")).result == 0;
    char step = good ? '1' : 'x';
    if (write(toParent[1], &step, 1) != 1 || read(toChild[0], &step, 1) != 1) _exit(2);
    good = Set(SetKey("Counter", "11")).result == 0 && Set(SetKey("Counter", "12")).result == 0;
    step = good ? '2' : 'x';
    if (write(toParent[1], &step, 1) != 1) _exit(2);
    _exit(0);
  }
  char step = 0;
  ASSERT_EQ(read(toParent[0], &step, 1), 1);
  ASSERT_EQ(step, '1');
  long long read = 0;
  EXPECT_EQ(ValueIn(GetHere(&read).answer, "Counter"), "10");  // the store is new: read whole
  ASSERT_EQ(write(toChild[1], &step, 1), 1);
  ASSERT_EQ(::read(toParent[0], &step, 1), 1);
  ASSERT_EQ(step, '2');
  EXPECT_GE(WaitBounded(pid, 60), 0);
  Reply here = GetHere(&read);
  EXPECT_EQ(ValueIn(here.answer, "Counter"), "12");
  EXPECT_LT(read, kTailBytes);
  EXPECT_EQ(here.answer, GetFromScratch());
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) close(fd);
}

TEST_F(JournalTailTest, ATornRecordAfterTheKnownEndIsReadAsAWholeReadingReadsIt) {
  ASSERT_EQ(Set(SetKey("Counter", "1")).result, QxResultOk);
  ASSERT_EQ(Set(SetKey("Counter", "2")).result, QxResultOk);
  long long read = 0;
  ASSERT_EQ(ValueIn(GetHere(&read).answer, "Counter"), "2");
  ASSERT_EQ(SetInChild("Counter", "3"), "0");
  // One byte of the new record's payload changes: it no longer checks out.
  std::string journal = ReadFileText(store + ".journal");
  size_t last = journal.rfind("value=\"3\"");
  ASSERT_NE(last, std::string::npos);
  int fd = open((store + ".journal").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "9", 1, static_cast<off_t>(last + 7)), 1);
  close(fd);
  Reply here = GetHere(&read);
  EXPECT_EQ(ValueIn(here.answer, "Counter"), "2");
  EXPECT_EQ(here.answer, GetFromScratch());
  // The next Set takes the torn record's place and is followed from the tail.
  ASSERT_EQ(SetInChild("Counter", "4"), "0");
  EXPECT_EQ(ValueIn(GetHere(&read).answer, "Counter"), "4");
  ASSERT_EQ(SetInChild("Counter", "5"), "0");
  here = GetHere(&read);
  EXPECT_EQ(ValueIn(here.answer, "Counter"), "5");
  EXPECT_LT(read, kTailBytes);
  EXPECT_EQ(here.answer, GetFromScratch());
}

// A reading that stops after a number of records gives the first records of
// the whole reading (the oracle) and the end after the last of them, whatever
// stands behind them: more records, zeros, or a record being written.
TEST_F(JournalTailTest, ATailReadOfSoManyRecordsIsTheStartOfTheWholeReading) {
  const uint64_t signature = 0x5157, epoch = 0xE90C;
  std::string path = folder + "/limited.journal";
  std::string journal = NewJournalFile(signature, epoch);
  std::vector<uint32_t> ends;  // after each record
  uint32_t at = kJournalHeaderSize;
  for (int i = 0; i < 12; ++i) {
    // Sizes from a few bytes to past the reading's block.
    std::string payload = "<r n=\"" + std::to_string(i) + "\">" + std::string(static_cast<size_t>(i * i * 97), 'v') + "</r>";
    std::string record = JournalRecord(epoch, payload.data(), payload.size());
    journal.replace(at, record.size(), record);
    at += static_cast<uint32_t>(record.size());
    ends.push_back(at);
  }
  struct Behind {
    const char* what;
    std::string bytes;
  } behinds[] = {
      {"zeros", ""},
      {"a record cut short", JournalRecord(epoch, "<cut/>", 6).substr(0, 12)},
      {"a record of another epoch", JournalRecord(epoch + 1, "<old/>", 6)},
  };
  for (const Behind& behind : behinds) {
    std::string bytes = journal;
    bytes.replace(at, behind.bytes.size(), behind.bytes);
    WriteFileText(path, bytes);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    JournalContents whole = ReadJournal(bytes, signature);
    ASSERT_EQ(whole.payloads.size(), ends.size()) << behind.what;
    StoreFileIdentity identity{};
    ASSERT_EQ(StatStoreFile(path, &identity), 0);
    for (size_t from = 0; from < ends.size(); from += 5) {
      uint32_t start = from == 0 ? kJournalHeaderSize : ends[from - 1];
      for (size_t count = 1; from + count <= ends.size(); ++count) {
        JournalTail tail;
        ASSERT_TRUE(ReadJournalTail(path, identity, signature, epoch, start, start, &tail, count))
            << behind.what << ", " << count << " from " << from;
        ASSERT_EQ(tail.payloads.size(), count) << behind.what;
        for (size_t i = 0; i < count; ++i) EXPECT_EQ(tail.payloads[i], whole.payloads[from + i]) << behind.what;
        EXPECT_EQ(tail.end, ends[from + count - 1]) << behind.what << ", " << count << " from " << from;
      }
      // More than there are: the reading as it is without a limit.
      JournalTail all;
      bool read = ReadJournalTail(path, identity, signature, epoch, start, start, &all, ends.size() + 1);
      EXPECT_EQ(read, behind.bytes.empty()) << behind.what;
      if (read) {
        EXPECT_EQ(all.payloads.size(), ends.size() - from);
      }
    }
  }
}

}  // namespace
