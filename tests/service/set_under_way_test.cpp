// A Get whose cache is one Set behind a writer that still holds the lock
// answers from the cache at once, without waiting for that Set's flush; one
// whose cache is behind Sets the page says are on disk reads their records
// without the lock, and never a record the page does not say is on disk; in
// every other case it waits for the lock as before. And against a real
// writer process: no Get ever answers a value older than one a Set had
// already answered with, and the values a reader sees never go back.
#include <gmock/gmock.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

#include "service/journal.h"
#include "service/journal_commit.h"
#include "tests/service/counter_requests.h"
#include "tests/service/service_fixture.h"

namespace {

// The words of the lock file's page that a writer keeps.
constexpr off_t kCounterAt = 0, kHolderAt = 8, kUnderWayAt = 24, kDurableAt = kJournalDurableAt;

struct Writer {
  int raises;          // how far the counter goes up
  bool underWaySet;    // the word of the Set under way names the counter
  bool holderAlive;    // the holder's pid is a live process
};

class SetUnderWayTest : public ServiceTest {
 protected:
  // A process that holds the store's lock as a writer would, its page's
  // words as w says, while the Get here runs; the Get's result, its value
  // and how long it took.
  Reply GetBesideWriter(const Writer& w, double* seconds) {
    int ready[2], done[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(done), 0);
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    std::string lockPath = store + ".lock";
    pid_t pid = fork();
    if (pid == 0) {
      int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
      int fd = open(lockPath.c_str(), O_RDWR);
      if (folderFd < 0 || fd < 0 || flock(folderFd, LOCK_EX) != 0 || flock(fd, LOCK_EX) != 0) _exit(2);
      uint64_t counter = 0;
      if (pread(fd, &counter, 8, kCounterAt) != 8) _exit(2);
      counter += static_cast<uint64_t>(w.raises);
      uint64_t underWay = w.underWaySet ? counter : 0;
      uint32_t holder = static_cast<uint32_t>(w.holderAlive ? getpid() : dead);
      if (pwrite(fd, &counter, 8, kCounterAt) != 8 || pwrite(fd, &underWay, 8, kUnderWayAt) != 8 ||
          pwrite(fd, &holder, 4, kHolderAt) != 4)
        _exit(2);
      char byte = 'r';
      if (write(ready[1], &byte, 1) != 1 || read(done[0], &byte, 1) != 1) _exit(2);
      _exit(0);
    }
    char byte = 0;
    EXPECT_EQ(read(ready[0], &byte, 1), 1);
    auto start = std::chrono::steady_clock::now();
    Reply reply = Get(kGetCounter);
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(write(done[1], &byte, 1), 1);
    EXPECT_EQ(WaitBounded(pid, 30), 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
    return reply;
  }
};

TEST_F(SetUnderWayTest, AGetAnswersFromItsCacheOnlyBesideTheOneSetUnderWay) {
  setenv("KESTRO_LOCK_TIMEOUT", "0.3", 1);
  struct Case {
    const char* what;
    Writer writer;
    bool answersAtOnce;
  } cases[] = {
      {"one Set under way, its holder alive", {1, true, true}, true},
      {"a writer that keeps no word of its Set (an older library)", {1, false, true}, false},
      {"two raises since the cache was read", {2, true, true}, false},
      {"the holder is dead", {1, true, false}, false},
  };
  int value = 0;
  for (const Case& c : cases) {
    ASSERT_EQ(Set(SetCounter(++value)).result, QxResultOk) << c.what;  // the cache is fresh
    double seconds = 0;
    Reply reply = GetBesideWriter(c.writer, &seconds);
    if (c.answersAtOnce) {
      EXPECT_EQ(reply.result, QxResultOk) << c.what << ": " << reply.answer;
      EXPECT_EQ(CounterIn(reply.answer), value) << c.what;
      EXPECT_LT(seconds, 0.25) << c.what;
    } else {
      EXPECT_EQ(reply.result, QxResultStoreBusy) << c.what << ": " << reply.answer;
    }
    // With the lock let go, the next Get reads the files again.
    Reply after = Get(kGetCounter);
    EXPECT_EQ(after.result, QxResultOk) << c.what << ": " << after.answer;
    EXPECT_EQ(CounterIn(after.answer), value) << c.what;
  }
  unsetenv("KESTRO_LOCK_TIMEOUT");
}

// What a writer that holds the lock has done to the journal and the page.
struct Journaled {
  bool recordWritten;  // a record of the Set after the journal's last one
  bool underWay;       // the word of the Set under way still names the counter
  bool durable;        // the durable counter names the raised counter
  bool nextBegun;      // the next Set's record half written after it
};

TEST_F(SetUnderWayTest, AGetCatchesUpWithoutTheLockOnlyWithSetsThePageSaysAreOnDisk) {
  setenv("KESTRO_LOCK_TIMEOUT", "0.3", 1);
  struct Case {
    const char* what;
    Journaled writer;
    int answers;  // the value a Get answers at once, or -1: it waits for the lock
  } cases[] = {
      {"the record flushed and noted as on disk", {true, false, true, false}, 99},
      {"noted, and the next Set's record being written", {true, false, true, true}, 99},
      {"the record written but not noted as on disk", {true, false, false, false}, -1},
      {"noted as on disk, but no record (the Set failed)", {false, false, true, false}, -1},
      {"the record noted, its Set not yet answered", {true, true, true, false}, 0},
  };
  int value = 0;
  for (const Case& c : cases) {
    ASSERT_EQ(Set(SetCounter(++value)).result, QxResultOk) << c.what;  // the cache is fresh
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    std::string lockPath = store + ".lock", journalPath = store + ".journal";
    pid_t pid = fork();
    if (pid == 0) {
      int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
      int fd = open(lockPath.c_str(), O_RDWR);
      int journalFd = open(journalPath.c_str(), O_RDWR);
      if (folderFd < 0 || fd < 0 || journalFd < 0 || flock(folderFd, LOCK_EX) != 0 || flock(fd, LOCK_EX) != 0)
        _exit(2);
      JournalContents contents = ReadJournal(ReadFileText(journalPath), 0);
      if (!contents.headerValid) _exit(2);
      std::string request = SetCounter(99);
      std::string payload = JournalPayload(request.c_str(), request.size(), "");
      std::string record = JournalRecord(contents.epoch, payload.data(), payload.size());
      if (c.writer.recordWritten &&
          pwrite(journalFd, record.data(), record.size(), contents.end) != static_cast<ssize_t>(record.size()))
        _exit(2);
      std::string next = SetCounter(100);
      std::string nextRecord = JournalRecord(contents.epoch, next.data(), next.size());
      if (c.writer.nextBegun && pwrite(journalFd, nextRecord.data(), nextRecord.size() / 2,
                                       contents.end + record.size()) != static_cast<ssize_t>(nextRecord.size() / 2))
        _exit(2);
      uint64_t counter = 0;
      if (pread(fd, &counter, 8, kCounterAt) != 8) _exit(2);
      counter += 1;
      uint64_t underWay = c.writer.underWay ? counter : 0;
      uint64_t check = JournalWordCheck(counter);
      uint32_t holder = static_cast<uint32_t>(getpid());
      if (pwrite(fd, &underWay, 8, kUnderWayAt) != 8 || pwrite(fd, &counter, 8, kCounterAt) != 8 ||
          pwrite(fd, &holder, 4, kHolderAt) != 4 || (c.writer.durable && (pwrite(fd, &counter, 8, kDurableAt) != 8 ||
                                 pwrite(fd, &check, 8, kDurableAt + 8) != 8)))
        _exit(2);
      char byte = 'r';
      if (write(ready[1], &byte, 1) != 1 || read(done[0], &byte, 1) != 1) _exit(2);
      _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    auto start = std::chrono::steady_clock::now();
    Reply reply = Get(kGetCounter);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(write(done[1], &byte, 1), 1);
    EXPECT_EQ(WaitBounded(pid, 30), 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
    if (c.answers >= 0) {
      EXPECT_EQ(reply.result, QxResultOk) << c.what << ": " << reply.answer;
      EXPECT_EQ(CounterIn(reply.answer), c.answers == 0 ? value : c.answers) << c.what;
      EXPECT_LT(seconds, 0.25) << c.what;
    } else {
      EXPECT_EQ(reply.result, QxResultStoreBusy) << c.what << ": " << reply.answer;
    }
  }
  unsetenv("KESTRO_LOCK_TIMEOUT");
}

TEST_F(SetUnderWayTest, NoGetAnswersOlderThanASetThatHasAnswered) {
  ASSERT_EQ(Set(SetCounter(0)).result, QxResultOk);
  ASSERT_EQ(CounterIn(Get(kGetCounter).answer), 0);
  // The writer tells what its Sets have answered through a shared page.
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  auto* answered = static_cast<std::atomic<int>*>(page);
  answered->store(0);
  constexpr int kSets = 300;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (int i = 1; i <= kSets; ++i) {
      if (Set(SetCounter(i)).result != QxResultOk) _exit(1);
      answered->store(i);
    }
    _exit(0);
  }
  int seen = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (seen < kSets) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the writer stopped at " << answered->load();
    int before = answered->load();
    Reply reply = Get(kGetCounter);
    ASSERT_EQ(reply.result, QxResultOk) << reply.answer;
    int value = CounterIn(reply.answer);
    ASSERT_GE(value, before) << "a Get answered a value older than an answered Set";
    ASSERT_GE(value, seen) << "the values went back";
    seen = value;
  }
  EXPECT_EQ(WaitBounded(pid, 60), 0);
  munmap(page, 4096);
}

TEST_F(SetUnderWayTest, AWriterKilledMidSetLeavesNoGetBehind) {
  ASSERT_EQ(Set(SetCounter(0)).result, QxResultOk);
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  auto* answered = static_cast<std::atomic<int>*>(page);
  answered->store(0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (int i = 1;; ++i) {
      if (Set(SetCounter(i)).result != QxResultOk) _exit(1);
      answered->store(i);
    }
  }
  // This process reads beside it until it has answered a while, then it is
  // killed wherever it is, perhaps holding the lock with its Set under way.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (answered->load() < 100 && std::chrono::steady_clock::now() < deadline)
    ASSERT_EQ(Get(kGetCounter).result, QxResultOk);
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  int last = answered->load();
  ASSERT_GE(last, 100);
  // Whatever the page says of the dead writer, every Get from here on
  // answers what is on disk: the last answered Set or the one after it.
  std::string other = folder + "/./settings.xml";
  std::string fromScratch = InChild([other] {
    setenv("QXAPI_STORE", other.c_str(), 1);
    return Get(kGetCounter).answer;
  });
  int onDisk = CounterIn(fromScratch);
  EXPECT_TRUE(onDisk == last || onDisk == last + 1) << onDisk << " after " << last;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(CounterIn(Get(kGetCounter).answer), onDisk) << i;
  ASSERT_EQ(Set(SetCounter(onDisk + 1)).result, QxResultOk);
  EXPECT_EQ(CounterIn(Get(kGetCounter).answer), onDisk + 1);
  munmap(page, 4096);
}

}  // namespace
