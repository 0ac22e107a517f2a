// Sets of several processes that share one flush: a Set answers only once a
// flush covers its record, and no reading serves a record before that. The
// writers are real processes, killed with SIGKILL wherever they are: before
// their append, between it and their flush, in their flush (others flushing
// beside them), raising the page's durable word, after it; and stopped
// there for a while. What each acknowledged is reported through a pipe
// after its call returned; afterwards a process that starts afresh must find
// every acknowledged Set, no Set half applied, and no damage.
#include <gmock/gmock.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "service/journal_commit.h"
#include "service/store_snapshot_file.h"
#include "tests/service/service_fixture.h"

namespace {

// One request that sets two settings: a Set found with only one of them is
// half applied.
std::string SetPair(const std::string& key, int value) {
  std::string v = std::to_string(value);
  return "<wap-provisioningdoc><characteristic type=\"Load\"><parm name=\"" + key + "a\" value=\"" + v +
         "\" datatype=\"integer\"/><parm name=\"" + key + "b\" value=\"" + v +
         "\" datatype=\"integer\"/></characteristic></wap-provisioningdoc>";
}

const char kGetLoad[] = "<wap-provisioningdoc><characteristic-query type=\"Load\"/></wap-provisioningdoc>";

// The value of name in an answer, or -1.
int ValueIn(const std::string& answer, const std::string& name) {
  size_t at = answer.find("name=\"" + name + "\" value=\"");
  if (at == std::string::npos) return -1;
  at = answer.find("value=\"", at) + 7;
  return std::stoi(answer.substr(at, answer.find('"', at) - at));
}

// The module's Set and Get as the children below make them.
uint32_t SetIn(const std::string& request) {
  std::vector<char> answer(1 << 16);
  uint32_t length = static_cast<uint32_t>(answer.size());
  uint32_t result = KestroSetA(request.c_str(), answer.data(), &length, 0);
  if (result != QxResultOk && result != QxResultAnswerTooSmall) fprintf(stderr, "Set refused: %s\n", answer.data());
  return result;
}

Reply GetIn(const std::string& request) {
  std::vector<char> answer(1 << 20);
  uint32_t length = static_cast<uint32_t>(answer.size());
  Reply reply;
  reply.result = KestroGetA(request.c_str(), answer.data(), &length, 0);
  reply.answer = reply.result == QxResultAnswerTooSmall ? "" : std::string(answer.data());
  return reply;
}

// A process with no cache of this store: the same store by another
// spelling of its path, read in a child.
std::string ReadAfresh(const std::string& folder) {
  return InChild([folder] {
    setenv("QXAPI_STORE", (folder + "/./settings.xml").c_str(), 1);
    Reply all = GetIn(kGetLoad);
    return std::to_string(all.result) + "\n" + all.answer;
  });
}

uint64_t AppendedWord(int lockFile) {
  uint64_t word = 0;
  if (pread(lockFile, &word, sizeof word, 64) != static_cast<ssize_t>(sizeof word)) return 0;
  return word;
}

class GroupCommitTest : public ServiceTest {};

TEST_F(GroupCommitTest, AWriterKilledBetweenItsAppendAndItsFlushIsNotServedUnflushedNorLost) {
  ASSERT_EQ(Set(SetPair("K", 1)).result, QxResultOk);
  ASSERT_EQ(ValueIn(Get(kGetLoad).answer, "Ka"), 1);  // this process keeps a cache of it
  // Holding the flush-only lock keeps the page from saying that any flush
  // was made: a Set appends, flushes, and then waits to say so.
  int blocker = HoldFlushLock(store);
  ASSERT_GE(blocker, 0) << strerror(errno);
  const uint64_t before = AppendedWord(blocker);

  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) _exit(SetIn(SetPair("K", 2)) == QxResultOk ? 0 : 1);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (AppendedWord(blocker) == before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_NE(AppendedWord(blocker), before) << "the writer never appended";
  uint64_t counter = 0;
  ASSERT_EQ(pread(blocker, &counter, sizeof counter, 0), static_cast<ssize_t>(sizeof counter));
  ASSERT_EQ(TicketCounter(AppendedWord(blocker)), counter) << "the ticket is the latest raise's";
  kill(writer, SIGKILL);
  int status = WaitBounded(writer, 10);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer answered without a flush: " << status;

  // The Set never answered: a cache of the state before it still answers.
  Reply cached = Get(kGetLoad);
  EXPECT_EQ(cached.result, QxResultOk);
  EXPECT_EQ(ValueIn(cached.answer, "Ka"), 1);
  // A reading of the journal cannot serve the record before the page says it
  // is on disk, which it cannot while the flush lock is held; nor does it
  // leave a snapshot of it for a cold process (the journal's time-stamp tick
  // has passed, and any store gets one here).
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  std::string waiting = InChild([this] {
    QxTestSetSnapshotMinimumBytes(0);
    setenv("QXAPI_STORE", (folder + "/./settings.xml").c_str(), 1);
    setenv("KESTRO_LOCK_TIMEOUT", "0.3", 1);
    return std::to_string(GetIn(kGetLoad).result);
  });
  EXPECT_EQ(waiting, std::to_string(QxResultStoreBusy));
  EXPECT_FALSE(FileExists(store + ".snapshot")) << "a snapshot of a record not on disk";

  // Once the lock is free, the next reading flushes the record itself and
  // serves it whole: it was never acknowledged, nor answered as failed.
  close(blocker);
  std::string fresh = ReadAfresh(folder);
  EXPECT_EQ(fresh.substr(0, fresh.find('\n')), "0") << fresh;
  EXPECT_EQ(ValueIn(fresh, "Ka"), 2) << fresh;
  EXPECT_EQ(ValueIn(fresh, "Kb"), 2) << fresh;
  EXPECT_EQ(fresh.find("<warning"), std::string::npos) << fresh;
  EXPECT_EQ(ValueIn(Get(kGetLoad).answer, "Ka"), 2);
  EXPECT_EQ(Set(SetPair("K", 3)).result, QxResultOk);
  EXPECT_EQ(ValueIn(ReadAfresh(folder), "Kb"), 3);
}

// Writers flush side by side and only the durable word's raise is one at a
// time: a Set whose record is flushed but whose raise cannot be made yet
// (the flush-only lock held, as by a process stopped while raising) does not
// answer, answers busy when it cannot within the lock's timeout, and
// answers once the raise can be made.
TEST_F(GroupCommitTest, ASetAnswersOnlyOnceThePageSaysItsRecordIsOnDisk) {
  ASSERT_EQ(Set(SetPair("R", 1)).result, QxResultOk);
  int blocker = HoldFlushLock(store);
  ASSERT_GE(blocker, 0) << strerror(errno);
  uint64_t before = 0;
  ASSERT_EQ(pread(blocker, &before, sizeof before, 0), static_cast<ssize_t>(sizeof before));
  // Two writers that wait as long as it takes, and one that gives up after
  // 0.2 s: it answers busy, not success.
  std::vector<pid_t> writers;
  for (int i = 0; i < 3; ++i) {
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      close(blocker);  // the lock is the open file's: a child keeping it would hold it too
      if (i == 2) {
        setenv("KESTRO_LOCK_TIMEOUT", "0.2", 1);
        _exit(SetIn(SetPair("R2", 2)) == QxResultStoreBusy ? 0 : 1);
      }
      _exit(SetIn(SetPair("R" + std::to_string(i), 2)) == QxResultOk ? 0 : 1);
    }
    writers.push_back(writer);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (TicketCounter(AppendedWord(blocker)) < before + 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(TicketCounter(AppendedWord(blocker)), before + 3) << "the writers never appended";
  int status = WaitBounded(writers[2], 10);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "not busy: " << status;
  writers.pop_back();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (pid_t writer : writers) EXPECT_EQ(waitpid(writer, &status, WNOHANG), 0) << "a Set answered before the page said so";
  close(blocker);
  for (pid_t writer : writers) {
    status = WaitBounded(writer, 10);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::string fresh = ReadAfresh(folder);
  EXPECT_EQ(ValueIn(fresh, "R0a"), 2) << fresh;
  EXPECT_EQ(ValueIn(fresh, "R1b"), 2) << fresh;
  uint64_t words[2] = {};
  int page = open((store + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(page, 0);
  ASSERT_EQ(pread(page, words, sizeof words, kJournalDurableAt), static_cast<ssize_t>(sizeof words));
  close(page);
  EXPECT_EQ(words[1], JournalWordCheck(words[0]));
  EXPECT_GE(words[0], before + 2) << "the durable word does not cover both";
}

// A writer process of two threads, each setting its own pair from start on,
// reporting (key, value) after each acknowledged Set.
struct Report {
  int key;
  int value;
};

constexpr int kSlots = 6;
constexpr int kThreadsPerWriter = 2;

pid_t StartWriter(int slot, const int* starts, int pipeEnd) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreadsPerWriter; ++t) {
    int key = slot * kThreadsPerWriter + t;
    threads.emplace_back([key, start = starts[t], pipeEnd] {
      for (int value = start;; ++value) {
        if (SetIn(SetPair("W" + std::to_string(key), value)) != QxResultOk) _exit(3);
        Report report = {key, value};
        if (write(pipeEnd, &report, sizeof report) != static_cast<ssize_t>(sizeof report)) _exit(4);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  _exit(0);
}

TEST_F(GroupCommitTest, WritersKilledAtRandomKeepEveryAcknowledgedSet) {
  ASSERT_EQ(Set(SetPair("Start", 1)).result, QxResultOk);  // the store and its journal exist
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  constexpr int kKeys = kSlots * kThreadsPerWriter;
  // Per key: the highest value acknowledged, and the highest one a writer
  // may have set without reporting it (the Set after its last report, or
  // its first when it reported none).
  std::vector<int> acknowledged(kKeys, 0), attempted(kKeys, 1), lastReported(kKeys, 0);
  std::vector<pid_t> writers(kSlots);
  for (int slot = 0; slot < kSlots; ++slot) {
    int starts[kThreadsPerWriter];
    for (int t = 0; t < kThreadsPerWriter; ++t) starts[t] = 1;
    writers[slot] = StartWriter(slot, starts, ends[1]);
    ASSERT_GT(writers[slot], 0);
  }
  auto drain = [&](int waitMs) {
    struct pollfd ready = {ends[0], POLLIN, 0};
    while (poll(&ready, 1, waitMs) > 0) {
      Report report;
      if (read(ends[0], &report, sizeof report) != static_cast<ssize_t>(sizeof report)) break;
      if (report.value > acknowledged[report.key]) acknowledged[report.key] = report.value;
      lastReported[report.key] = report.value;
      if (report.value + 1 > attempted[report.key]) attempted[report.key] = report.value + 1;
      waitMs = 0;
    }
  };
  std::mt19937 random(12345);
  int kills = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  while (std::chrono::steady_clock::now() < end) {
    drain(static_cast<int>(random() % 60) + 5);
    // Another writer stopped for a while wherever it is (holding the lock,
    // flushing, or raising the durable word while the others wait for it),
    // then let go on: the others wait and go on, nothing is lost.
    pid_t paused = writers[random() % kSlots];
    kill(paused, SIGSTOP);
    drain(static_cast<int>(random() % 8) + 1);
    kill(paused, SIGCONT);
    int slot = static_cast<int>(random() % kSlots);
    kill(writers[slot], SIGKILL);
    int status = WaitBounded(writers[slot], 10);
    ASSERT_TRUE(WIFSIGNALED(status)) << "a writer ended on its own: " << status;
    kills++;
    // What it wrote before it died is in the pipe already.
    drain(0);
    int starts[kThreadsPerWriter];
    for (int t = 0; t < kThreadsPerWriter; ++t) {
      int key = slot * kThreadsPerWriter + t;
      starts[t] = attempted[key] + 1;
      attempted[key] = starts[t];
    }
    writers[slot] = StartWriter(slot, starts, ends[1]);
    ASSERT_GT(writers[slot], 0);
  }
  for (pid_t pid : writers) {
    kill(pid, SIGKILL);
    WaitBounded(pid, 10);
  }
  drain(0);
  close(ends[0]);
  close(ends[1]);

  std::string all = ReadAfresh(folder);
  ASSERT_EQ(all.substr(0, all.find('\n')), "0") << all;
  EXPECT_EQ(all.find("<warning"), std::string::npos) << "a clean kill reads as damage:\n" << all;
  int total = 0;
  for (int key = 0; key < kKeys; ++key) {
    std::string name = "W" + std::to_string(key);
    int a = ValueIn(all, name + "a");
    EXPECT_EQ(a, ValueIn(all, name + "b")) << name << ": a Set half applied";
    EXPECT_GE(a, acknowledged[key]) << name << ": an acknowledged Set lost";
    EXPECT_LE(a, attempted[key]) << name;
    total += acknowledged[key];
  }
  EXPECT_GT(total, 0) << "no Set was acknowledged in " << kills << " kills";
  // The store takes Sets as before.
  EXPECT_EQ(Set(SetPair("After", 1)).result, QxResultOk);
}

}  // namespace
