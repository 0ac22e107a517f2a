// Gets that take no lock beside a writer: they read the lock file's page
// from the mapping right after a size check, so what they read must be what
// the page holds (set here against preads of it, the plain reading), a page
// cut short must never end a reader by a signal, and a writer stopped
// between its append and its flush must neither hold readers up nor have its
// record served before another process flushes it.
#include <gmock/gmock.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "service/journal_commit.h"
#include "tests/service/counter_requests.h"
#include "tests/service/service_fixture.h"

namespace {

uint64_t WordAt(int fd, off_t at) {
  uint64_t word = 0;
  return pread(fd, &word, sizeof word, at) == static_cast<ssize_t>(sizeof word) ? word : 0;
}

class LocklessGetTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    alarm(120);  // a hang fails the test instead of stalling the suite
  }
  void TearDown() override {
    alarm(0);
    unsetenv("KESTRO_LOCK_TIMEOUT");
    ServiceTest::TearDown();
  }
};

// The reading without the lock, against preads of the same offsets: random
// words, then the file cut short to lengths in and around the words.
TEST_F(LocklessGetTest, TheWordsReadFromTheMappingAreThePagesAndACutPageReadsAsNone) {
  StoreLockFile lock;
  FileCheck check;
  ASSERT_EQ(lock.Open(store, &check), 0);
  ASSERT_NE(lock.mapping, nullptr);
  int fd = open((store + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::mt19937_64 random(7);
  static_assert(sizeof(LockPageWords) >= 7 * sizeof(uint64_t), "seven words");
  auto put = [fd](off_t at, uint64_t value) {
    return pwrite(fd, &value, sizeof value, at) == static_cast<ssize_t>(sizeof value);
  };
  // A word and its check as a writer leaves it, as one met half written,
  // or never written.
  auto putChecked = [&](off_t at, uint64_t value) {
    switch (random() % 3) {
      case 0: return put(at, value) && put(at + 8, JournalWordCheck(value));
      case 1: return put(at, value) && put(at + 8, random());
      default: return put(at, 0) && put(at + 8, 0);
    }
  };
  for (int round = 0; round < 400; ++round) {
    // Small values, so that the verdicts come out both ways.
    uint64_t counter = 1 + random() % 3;
    ASSERT_TRUE(put(0, counter) && put(16, random() % 4 == 0 ? 0 : 1000) && put(24, random() % 4));
    ASSERT_TRUE(putChecked(kLockTicketAt, (uint64_t{1 + random() % 2} << 40) | (1 + random() % 3)));
    ASSERT_TRUE(putChecked(kLockDurableAt, random() % 3));
    for (bool held : {false, true}) {
      lock.held = held;  // a holder reads through the file
      LockPageWords words{};
      ASSERT_TRUE(lock.PeekWords(&words));
      EXPECT_EQ(words.counter, WordAt(fd, 0));
      EXPECT_EQ(words.incarnation, WordAt(fd, 16));
      EXPECT_EQ(words.underWay, WordAt(fd, 24));
      EXPECT_EQ(words.appended, WordAt(fd, kLockTicketAt));
      EXPECT_EQ(words.appendedCheck, WordAt(fd, kLockTicketAt + 8));
      EXPECT_EQ(words.durable, WordAt(fd, kLockDurableAt));
      EXPECT_EQ(words.durableCheck, WordAt(fd, kLockDurableAt + 8));
      EXPECT_TRUE(words.flushesShared);
      // The verdicts as the rules state them, on the words as read.
      bool ticketChecked = words.appendedCheck == JournalWordCheck(words.appended);
      bool durableChecked = words.durableCheck == JournalWordCheck(words.durable);
      bool whole = (ticketChecked || (words.appended == 0 && words.appendedCheck == 0)) &&
                   (durableChecked || (words.durable == 0 && words.durableCheck == 0));
      EXPECT_EQ(JournalWordsWhole(words), whole);
      uint64_t durable = durableChecked && words.incarnation != 0 && words.durable != 0
                             ? words.incarnation + words.durable : 0;
      EXPECT_EQ(JournalDurableGeneration(words), durable);
      for (uint64_t generation = 999; generation <= 1003; ++generation) {
        bool only = words.incarnation != 0 && ticketChecked && durableChecked &&
                    (words.appended & ((uint64_t{1} << 40) - 1)) == words.counter &&
                    words.durable < words.counter && words.incarnation + words.durable == generation;
        EXPECT_EQ(OnlyUnansweredSetsAfter(words, generation), only) << round << " " << generation;
      }
    }
    lock.held = false;
  }
  // Words with their checks, as a writer leaves them.
  uint64_t counter = 5, incarnation = 1000, ticket = (uint64_t(1) << 40) | 5, durable = 4;
  for (auto [at, value] : {std::pair<off_t, uint64_t>{0, counter}, {16, incarnation}, {24, 0},
                           {kLockTicketAt, ticket}, {kLockTicketAt + 8, JournalWordCheck(ticket)},
                           {kLockDurableAt, durable}, {kLockDurableAt + 8, JournalWordCheck(durable)}})
    ASSERT_EQ(pwrite(fd, &value, sizeof value, at), static_cast<ssize_t>(sizeof value));
  LockPageWords words{};
  ASSERT_TRUE(lock.PeekWords(&words));
  EXPECT_TRUE(OnlyUnansweredSetsAfter(words, incarnation + durable));
  EXPECT_FALSE(OnlyUnansweredSetsAfter(words, incarnation + durable - 1));
  EXPECT_EQ(JournalDurableGeneration(words), incarnation + durable);
  // A page cut short anywhere reads as none, and never faults.
  const off_t cuts[] = {0, 8, kLockTicketAt, kLockDurableAt + 4, 4095};
  for (off_t length : cuts) {
    ASSERT_EQ(ftruncate(fd, length), 0);
    EXPECT_FALSE(lock.PeekWords(&words)) << length;
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    EXPECT_TRUE(lock.PeekWords(&words)) << length;
  }
  close(fd);
}

// A writer stopped (SIGSTOP) after its append, waiting for a flush: a Get
// with a cache answers the state before that Set at once, again and again,
// while this test holds the store's lock exclusively (a Get that went to
// the lock would fail busy). Once another process has flushed the record
// (a reading that finds it not on disk flushes it), the cached Get catches
// up to it, still without the lock, while the writer is still stopped.
TEST_F(LocklessGetTest, AGetBesideAWriterStoppedBeforeItsFlushNeitherWaitsNorServesTheRecordUnflushed) {
  ASSERT_EQ(Set(SetCounter(1)).result, QxResultOk);
  ASSERT_EQ(CounterIn(Get(kGetCounter).answer), 1);  // this process keeps a cache of it
  int lockFd = open((store + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(lockFd, 0);
  ASSERT_GE(folderFd, 0);
  // The flush-only lock held here keeps the writer from flushing.
  int blocker = HoldFlushLock(store);
  ASSERT_GE(blocker, 0) << strerror(errno);
  uint64_t before = WordAt(lockFd, kLockTicketAt);
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    // Its copies would keep this test's locks alive after the test lets go.
    for (int fd : {lockFd, folderFd, blocker}) close(fd);
    std::vector<char> answer(1 << 16);
    uint32_t length = static_cast<uint32_t>(answer.size());
    _exit(KestroSetA(SetCounter(2).c_str(), answer.data(), &length, 0) == QxResultOk ? 0 : 1);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (WordAt(lockFd, kLockTicketAt) == before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_NE(WordAt(lockFd, kLockTicketAt), before) << "the writer never appended";
  ASSERT_EQ(kill(writer, SIGSTOP), 0);

  setenv("KESTRO_LOCK_TIMEOUT", "0.3", 1);
  auto gate = [&](bool take) {
    ASSERT_EQ(flock(folderFd, take ? LOCK_EX | LOCK_NB : LOCK_UN), 0);
    ASSERT_EQ(flock(lockFd, take ? LOCK_EX | LOCK_NB : LOCK_UN), 0);
  };
  gate(true);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2000; ++i) {
    Reply reply = Get(kGetCounter);
    ASSERT_EQ(reply.result, QxResultOk) << i << ": " << reply.answer;
    ASSERT_EQ(CounterIn(reply.answer), 1) << i << ": a record served before its flush";
  }
  // Past the bound within which a Get trusts the store file it looked at.
  WaitOutTheRecheckBound();
  Reply late = Get(kGetCounter);
  EXPECT_EQ(late.result, QxResultOk) << late.answer;
  EXPECT_EQ(CounterIn(late.answer), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << "Gets waited";

  // Another process's reading flushes the record, the flush lock being free.
  gate(false);
  close(blocker);
  std::string fresh = InChild([this] {
    setenv("QXAPI_STORE", (folder + "/./settings.xml").c_str(), 1);
    Reply reply = Get(kGetCounter);
    return std::to_string(reply.result) + " " + std::to_string(CounterIn(reply.answer));
  });
  EXPECT_EQ(fresh, std::to_string(QxResultOk) + " 2");
  gate(true);
  Reply caught = Get(kGetCounter);
  EXPECT_EQ(caught.result, QxResultOk) << caught.answer;
  EXPECT_EQ(CounterIn(caught.answer), 2) << "not caught up with a record on disk";
  gate(false);

  // The writer goes on: its record was flushed for it.
  ASSERT_EQ(kill(writer, SIGCONT), 0);
  EXPECT_EQ(WaitBounded(writer, 30), 0);
  ASSERT_EQ(Set(SetCounter(3)).result, QxResultOk);
  EXPECT_EQ(CounterIn(Get(kGetCounter).answer), 3);
  close(lockFd);
  close(folderFd);
}

// Readers that Get beside a writer, the lock file cut short under them again
// and again (to nothing, and to lengths inside the words they read), each
// time while every reader stands between two Gets: their next Gets see the
// page cut short, and none ends by a signal, every Get answers, and no
// reader's values go back. (A cut that falls between a Get's size check and
// its loads, nanoseconds apart, is the one the size check cannot see.)
TEST_F(LocklessGetTest, ALockFileCutShortBetweenGetsNeverEndsAReaderBySignal) {
  ASSERT_EQ(Set(SetCounter(0)).result, QxResultOk);
  constexpr int kReaders = 3;
  struct Shared {
    std::atomic<int> stop;
    std::atomic<int> hold;             // the round the readers are to stand still for
    std::atomic<int> held[kReaders];   // the last round each reader stood still for
    std::atomic<int> go;               // the round whose cut is made
  };
  auto* shared = static_cast<Shared*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(static_cast<void*>(shared), MAP_FAILED);
  new (shared) Shared{};
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  // Children end by themselves within a bound, should this process fail
  // before it tells them to stop.
  auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto running = [&] { return shared->stop.load() == 0 && std::chrono::steady_clock::now() < bound; };
  if (writer == 0) {
    for (int i = 1; running(); ++i)
      if (Set(SetCounter(i)).result != QxResultOk) _exit(1);
    _exit(0);
  }
  pid_t readers[kReaders];
  for (int r = 0; r < kReaders; ++r) {
    readers[r] = fork();
    ASSERT_GE(readers[r], 0);
    if (readers[r] == 0) {
      int seen = 0;
      long gets = 0;
      while (running()) {
        int round = shared->hold.load();
        if (round != shared->held[r].load()) {
          shared->held[r].store(round);
          while (shared->go.load() != round && running()) std::this_thread::yield();
        }
        Reply reply = Get(kGetCounter);
        if (reply.result != QxResultOk) _exit(2);
        int value = CounterIn(reply.answer);
        if (value < seen) _exit(3);
        seen = value;
        ++gets;
      }
      _exit(gets > 0 ? 0 : 4);
    }
  }
  std::string lockPath = store + ".lock";
  std::mt19937 random(3);
  const off_t lengths[] = {0, 8, 20, kLockTicketAt + 4, kLockDurableAt + 12, 4095};
  bool standing = true;  // every reader came to stand still when asked
  for (int round = 1; round <= 200 && standing; ++round) {
    std::this_thread::sleep_for(std::chrono::microseconds(200 + random() % 2000));
    shared->hold.store(round);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int r = 0; r < kReaders && standing; ++r)
      while (standing && shared->held[r].load() != round) {
        standing = std::chrono::steady_clock::now() < deadline;
        std::this_thread::yield();
      }
    EXPECT_EQ(truncate(lockPath.c_str(), lengths[random() % 6]), 0);
    shared->go.store(round);
  }
  shared->stop.store(1);
  EXPECT_TRUE(standing) << "a reader stopped taking part";
  EXPECT_EQ(WaitBounded(writer, 30), 0) << "the writer";
  for (pid_t reader : readers) {
    int status = WaitBounded(reader, 30);
    EXPECT_TRUE(WIFEXITED(status)) << "a reader ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(status, 0) << "a reader's Gets failed or went back";
  }
  munmap(shared, 4096);
}

}  // namespace
