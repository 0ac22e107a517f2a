// The kestro program while another process holds the settings store's lock:
// after a second it says on standard error that it is waiting, naming the
// holder the lock file tells, and fails once the lock timeout has passed;
// a request that finds the lock free says nothing of the kind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "tests/tools/program_run.h"

namespace {

const char kWaiting[] = "kestro: waiting for the settings store's lock";

class LockWaitTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(folder_.path().c_str(), resolved), nullptr);
    store_ = std::string(resolved) + "/settings.xml";
    environment_ = {"QXAPI_STORE=" + store_, "KESTRO_LOCK_TIMEOUT=2"};
    ProgramRun made = Run({"set", "Display/Brightness=50"});
    ASSERT_EQ(made.status, 0) << made.err;
  }
  ProgramRun Run(const std::vector<std::string>& arguments) {
    return RunProgram(KESTRO_PROGRAM, arguments, folder_.path(), nullptr, environment_);
  }

  ScratchFolder folder_;
  std::string store_;
  std::vector<std::string> environment_;
};

TEST_F(LockWaitTest, NamesTheProcessThatHoldsTheLock) {
  std::string lockPath = store_ + ".lock";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // The lock taken as the service takes it for a Set, its pid in the page.
    close(ready[0]);
    int fd = open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ftruncate(fd, 4096) != 0 || flock(fd, LOCK_EX) != 0) _exit(1);
    uint32_t pid = static_cast<uint32_t>(getpid());
    if (pwrite(fd, &pid, sizeof pid, 8) != static_cast<ssize_t>(sizeof pid)) _exit(1);
    if (write(ready[1], "x", 1) != 1) _exit(1);
    // Until killed; bounded all the same should the test die first.
    alarm(30);
    for (;;) pause();
  }
  close(ready[1]);
  char byte = 0;
  ssize_t got = read(ready[0], &byte, 1);
  close(ready[0]);
  ProgramRun run;
  if (got == 1) run = Run({"get", "Display/Brightness"});
  kill(holder, SIGKILL);
  int status = 0;
  waitpid(holder, &status, 0);
  ASSERT_EQ(got, 1) << "the holder could not take the lock";

  std::string line = std::string(kWaiting) + ", held by process " + std::to_string(holder) + "\n";
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.compare(0, line.size(), line), 0) << run.err;
  EXPECT_EQ(run.err.find(kWaiting, line.size()), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("QxResultStoreBusy"), std::string::npos) << run.err;
}

TEST_F(LockWaitTest, NothingIsSaidWhenTheLockIsFree) {
  ProgramRun run = Run({"get", "Display/Brightness"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Display/Brightness = 50\n");
  EXPECT_EQ(run.err.find(kWaiting), std::string::npos) << run.err;
}

}  // namespace
