// How the store's lock waits, between real processes: a writer among readers
// that keep the lock shared without a gap still gets it; waiters of a holder
// that is killed get the lock at once, not when their time runs out; a
// stopped writer that waits keeps readers out only briefly; and the wait
// still ends at KESTRO_LOCK_TIMEOUT with the holder named.
#include <gmock/gmock.h>

#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "tests/service/service_fixture.h"

namespace {

int64_t MonotonicNow() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// A page shared with the children, for their counts and times.
struct Shared {
  std::atomic<int> stop;
  std::atomic<int> ready;
  std::atomic<long> sharedTakes;
  std::atomic<int64_t> gotAt[16];  // monotonic ns, 0: not yet
  std::atomic<int> results[16];
};

class StoreLockWaitTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // A hang fails the test instead of stalling the suite.
    alarm(120);
    unsetenv("KESTRO_LOCK_TIMEOUT");
    void* page = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    shared = new (page) Shared{};
  }
  void TearDown() override {
    for (pid_t pid : children) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    munmap(shared, sizeof(Shared));
    unsetenv("KESTRO_LOCK_TIMEOUT");
    alarm(0);
    ServiceTest::TearDown();
  }

  // Runs body in a child with a lock file of its own opened on the store.
  pid_t Child(const std::function<int(StoreLockFile*)>& body) {
    pid_t pid = fork();
    if (pid == 0) {
      StoreLockFile lock;
      FileCheck check;
      if (lock.Open(store, &check) != 0) _exit(2);
      _exit(body(&lock));
    }
    children.push_back(pid);
    return pid;
  }

  void WaitReady(int count) {
    int64_t deadline = MonotonicNow() + int64_t{30} * 1000000000;
    while (shared->ready.load() < count) {
      ASSERT_LT(MonotonicNow(), deadline) << shared->ready.load() << " of " << count << " children ready";
      usleep(1000);
    }
  }

  int Reap(pid_t pid) {
    int status = WaitBounded(pid, 30);
    for (size_t i = 0; i < children.size(); ++i)
      if (children[i] == pid) children.erase(children.begin() + static_cast<long>(i));
    return status;
  }

  Shared* shared = nullptr;
  std::vector<pid_t> children;
};

TEST_F(StoreLockWaitTest, AWriterAmongReadersThatNeverAllLetGoGetsTheLock) {
  // Readers whose shared holds overlap, so that at no moment is the lock
  // free of them: a writer that only tried now and then would wait until
  // its time ran out.
  constexpr int kReaders = 6;
  for (int r = 0; r < kReaders; ++r)
    Child([this, r](StoreLockFile* lock) {
      FileCheck check;
      usleep(static_cast<useconds_t>(r * 500));
      bool counted = false;
      while (shared->stop.load() == 0) {
        if (lock->LockShared(&check) != 0) return 3;
        if (!counted) shared->ready.fetch_add(1);
        counted = true;
        shared->sharedTakes.fetch_add(1);
        usleep(3000);
        lock->Unlock();
      }
      return 0;
    });
  WaitReady(kReaders);
  StoreLockFile lock;
  FileCheck check;
  ASSERT_EQ(lock.Open(store, &check), 0);
  setenv("KESTRO_LOCK_TIMEOUT", "5", 1);
  for (int i = 0; i < 10; ++i) {
    long takes = shared->sharedTakes.load();
    int64_t start = MonotonicNow();
    ASSERT_EQ(lock.LockExclusive(&check), 0) << "round " << i;
    int64_t waited = MonotonicNow() - start;
    lock.Unlock();
    EXPECT_LT(waited, int64_t{1000000000}) << "round " << i;
    // The readers go on between the writer's turns.
    while (shared->sharedTakes.load() < takes + kReaders) usleep(500);
  }
  shared->stop.store(1);
  for (pid_t pid : std::vector<pid_t>(children)) EXPECT_EQ(Reap(pid), 0);
}

TEST_F(StoreLockWaitTest, WaitersOfAHolderThatIsKilledGetTheLockAtOnce) {
  pid_t holder = Child([this](StoreLockFile* lock) {
    FileCheck check;
    if (lock->LockExclusive(&check) != 0) return 3;
    shared->ready.fetch_add(1);
    for (;;) pause();
  });
  WaitReady(1);
  // While it lives, the wait ends at the timeout and names it.
  {
    setenv("KESTRO_LOCK_TIMEOUT", "0.3", 1);
    StoreLockFile lock;
    FileCheck check;
    ASSERT_EQ(lock.Open(store, &check), 0);
    int64_t start = MonotonicNow();
    EXPECT_EQ(lock.LockShared(&check), kStoreFileBusy);
    int64_t waited = MonotonicNow() - start;
    EXPECT_EQ(lock.lastHolder, static_cast<uint32_t>(holder));
    EXPECT_GE(waited, int64_t{280000000});
    EXPECT_LT(waited, int64_t{3000000000});
    unsetenv("KESTRO_LOCK_TIMEOUT");
  }
  // Writers and readers waiting with the whole default time (10 s).
  constexpr int kWaiters = 4;
  for (int w = 0; w < kWaiters; ++w)
    Child([this, w](StoreLockFile* lock) {
      FileCheck check;
      shared->ready.fetch_add(1);
      int error = w % 2 == 0 ? lock->LockExclusive(&check) : lock->LockShared(&check);
      shared->results[w].store(error);
      shared->gotAt[w].store(MonotonicNow());
      if (error == 0) {
        usleep(1000);
        lock->Unlock();
      }
      return 0;
    });
  WaitReady(1 + kWaiters);
  usleep(200000);  // all asleep in their wait
  for (int w = 0; w < kWaiters; ++w) EXPECT_EQ(shared->gotAt[w].load(), 0) << "waiter " << w;
  int64_t killedAt = MonotonicNow();
  kill(holder, SIGKILL);
  EXPECT_NE(Reap(holder), 0);
  for (pid_t pid : std::vector<pid_t>(children)) EXPECT_EQ(Reap(pid), 0);
  for (int w = 0; w < kWaiters; ++w) {
    EXPECT_EQ(shared->results[w].load(), 0) << "waiter " << w;
    EXPECT_LT(shared->gotAt[w].load() - killedAt, int64_t{1000000000}) << "waiter " << w;
  }
}

TEST_F(StoreLockWaitTest, AStoppedWriterThatWaitsKeepsReadersOutOnlyBriefly) {
  pid_t reader = Child([this](StoreLockFile* lock) {
    FileCheck check;
    if (lock->LockShared(&check) != 0) return 3;
    shared->ready.fetch_add(1);
    while (shared->stop.load() == 0) usleep(1000);
    lock->Unlock();
    return 0;
  });
  WaitReady(1);
  pid_t writer = Child([this](StoreLockFile* lock) {
    FileCheck check;
    shared->ready.fetch_add(1);
    int error = lock->LockExclusive(&check);
    shared->results[0].store(error);
    if (error == 0) lock->Unlock();
    return error == 0 ? 0 : 3;
  });
  WaitReady(2);
  // Waiting, it names itself in the page; then it stops there.
  StoreLockFile lock;
  FileCheck check;
  ASSERT_EQ(lock.Open(store, &check), 0);
  int64_t deadline = MonotonicNow() + int64_t{10} * 1000000000;
  uint32_t waiting = 0;
  while (waiting != static_cast<uint32_t>(writer) && MonotonicNow() < deadline) {
    usleep(1000);
    ASSERT_EQ(pread(lock.handle, &waiting, sizeof waiting, 36), static_cast<ssize_t>(sizeof waiting));
  }
  ASSERT_EQ(waiting, static_cast<uint32_t>(writer)) << "the waiting writer never named itself";
  kill(writer, SIGSTOP);
  int64_t start = MonotonicNow();
  ASSERT_EQ(lock.LockShared(&check), 0);
  int64_t waited = MonotonicNow() - start;
  lock.Unlock();
  EXPECT_LT(waited, int64_t{2000000000});
  shared->stop.store(1);
  EXPECT_EQ(Reap(reader), 0);
  kill(writer, SIGCONT);
  EXPECT_EQ(Reap(writer), 0);
  EXPECT_EQ(shared->results[0].load(), 0);
}

}  // namespace
