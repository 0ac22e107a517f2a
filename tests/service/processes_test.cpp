// Several writers on one store: processes and threads that each set their
// own keys lose no update, and a process killed in the middle of a loop of
// Sets leaves a store that parses and holds every value it acknowledged.
// Each child is forked before the parent touches the test's store.
#include <gmock/gmock.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/service/service_fixture.h"

namespace {

std::string SetKey(const std::string& key, int value) {
  return "<wap-provisioningdoc><characteristic type=\"Load\"><parm name=\"" + key + "\" value=\"" +
         std::to_string(value) + "\" datatype=\"integer\"/></characteristic></wap-provisioningdoc>";
}

std::string GetLoad() {
  return "<wap-provisioningdoc><characteristic-query type=\"Load\"/></wap-provisioningdoc>";
}

// The value of key in an answer, or -1.
int ValueIn(const std::string& answer, const std::string& key) {
  size_t at = answer.find("name=\"" + key + "\" value=\"");
  if (at == std::string::npos) return -1;
  at = answer.find("value=\"", at) + 7;
  return std::stoi(answer.substr(at, answer.find('"', at) - at));
}

constexpr int kProcesses = 4;
constexpr int kThreads = 4;
constexpr int kSetsPerThread = 15;

TEST_F(ServiceTest, FourProcessesOfFourThreadsLoseNoUpdate) {
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([p, t, &failures] {
          std::string key = "p" + std::to_string(p) + "t" + std::to_string(t);
          for (int i = 1; i <= kSetsPerThread; ++i) {
            if (Set(SetKey(key, i)).result != QxResultOk) failures++;
          }
        });
      }
      for (std::thread& thread : threads) thread.join();
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  Reply all = Get(GetLoad());
  ASSERT_EQ(all.result, QxResultOk) << all.answer;
  for (int p = 0; p < kProcesses; ++p)
    for (int t = 0; t < kThreads; ++t) {
      std::string key = "p" + std::to_string(p) + "t" + std::to_string(t);
      EXPECT_EQ(ValueIn(all.answer, key), kSetsPerThread) << key;
    }
}

TEST_F(ServiceTest, KilledWriterLeavesAStoreWithEveryAcknowledgedValue) {
  // The child reports each value it got an answer for through a pipe, then
  // goes on; the parent kills it after a while.
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipeEnds[0]);
    for (int i = 1;; ++i) {
      if (Set(SetKey("Counter", i)).result != QxResultOk) _exit(1);
      if (write(pipeEnds[1], &i, sizeof i) != sizeof i) _exit(2);
    }
  }
  close(pipeEnds[1]);
  int acknowledged = 0;
  int value = 0;
  while (acknowledged < 40 && read(pipeEnds[0], &value, sizeof value) == sizeof value) acknowledged = value;
  kill(pid, SIGKILL);
  while (read(pipeEnds[0], &value, sizeof value) == sizeof value) acknowledged = value;
  close(pipeEnds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own: " << status;

  Reply all = Get(GetLoad());
  ASSERT_EQ(all.result, QxResultOk) << all.answer;
  int stored = ValueIn(all.answer, "Counter");
  // The kill may land after a Set was stored and before it was reported.
  EXPECT_GE(stored, acknowledged);
  EXPECT_LE(stored, acknowledged + 1);
  // A temporary file the kill left behind goes with the next writer's
  // first Set.
  ASSERT_EQ(Set(SetKey("After", 1)).result, QxResultOk);
  EXPECT_THAT(Leftovers(), ::testing::IsEmpty());
}

TEST_F(ServiceTest, JournalRecordsAreReplayedAndATornOneIsIgnored) {
  auto CounterInChild = [] {
    return InChild([] { return std::to_string(ValueIn(Get(GetLoad()).answer, "Counter")); });
  };
  std::string acknowledged = InChild([] {
    std::string results;
    for (int i = 1; i <= 3; ++i) results += std::to_string(Set(SetKey("Counter", i)).result) + " ";
    return results;
  });
  ASSERT_EQ(acknowledged, "0 0 0 ");
  // The first Set wrote the store file, the next two only the journal.
  EXPECT_THAT(ReadFileText(store), ::testing::HasSubstr("name=\"Counter\" value=\"1\""));
  EXPECT_EQ(CounterInChild(), "3");

  // Tear the last record: one byte of its payload changes.
  std::string journal = ReadFileText(store + ".journal");
  size_t last = journal.rfind("value=\"3\"");
  ASSERT_NE(last, std::string::npos);
  int fd = open((store + ".journal").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "9", 1, static_cast<off_t>(last + 7)), 1);
  close(fd);
  EXPECT_EQ(CounterInChild(), "2");

  // The next Set takes the torn record's place, and is read back.
  EXPECT_EQ(InChild([] { return std::to_string(Set(SetKey("Counter", 4)).result); }), "0");
  EXPECT_EQ(CounterInChild(), "4");

  // Folded into the store file when this process's last session closes,
  // the records are retired: the file alone holds the value.
  ASSERT_EQ(ValueIn(Get(GetLoad()).answer, "Counter"), 4);
  Uninit();
  EXPECT_THAT(ReadFileText(store), ::testing::HasSubstr("name=\"Counter\" value=\"4\""));
  EXPECT_EQ(CounterInChild(), "4");
}

TEST_F(ServiceTest, AProcessSeesAnothersJournalRecordsAndItsFold) {
  ASSERT_EQ(Set(SetKey("Counter", 1)).result, QxResultOk);  // this process has the store in memory
  auto everything = [] {
    return Get("<wap-provisioningdoc><characteristic-query type=\"Load\"/>"
               "<characteristic-query type=\"Display\"/></wap-provisioningdoc>").answer;
  };
  auto inAnother = [everything] { return InChild([everything] { return everything(); }); };
  for (int round = 2; round <= 4; ++round) {
    // Another process adds journal records (and leaves without folding them).
    ASSERT_EQ(InChild([round] {
                std::string results = std::to_string(Set(SetKey("Counter", round)).result);
                results += std::to_string(Set(SetKey("Other" + std::to_string(round), round)).result);
                return results;
              }),
              "00");
    std::string here = everything();
    EXPECT_EQ(ValueIn(here, "Counter"), round);
    EXPECT_EQ(ValueIn(here, "Other" + std::to_string(round)), round);
    EXPECT_EQ(here, inAnother()) << round;
  }
  // Another process folds the journal into the store file on closing.
  ASSERT_EQ(InChild([] {
              std::string result = std::to_string(Set(SetKey("Counter", 5)).result);
              Uninit();
              return result;
            }),
            "0");
  EXPECT_EQ(ValueIn(everything(), "Counter"), 5);
  EXPECT_EQ(everything(), inAnother());
  EXPECT_THAT(ReadFileText(store), ::testing::HasSubstr("name=\"Counter\" value=\"5\""));
}

}  // namespace
