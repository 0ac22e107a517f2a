// kestro agent against the real settings service, with hooks of the test's
// own (KESTRO_HOOKS_PATH): a change runs its group's hook with the group's
// settings and the changed names; a burst is coalesced; a hook that
// overruns is killed, one that others may write is refused, one that
// crashes leaves the agent running; changes made while it was down are
// applied at start; kestro status tells all of it; SIGTERM stops it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/tools/background_program.h"
#include "tests/tools/program_run.h"

namespace {

class AgentTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(folder_.path().c_str(), resolved), nullptr);
    root_ = resolved;
    hooks_ = root_ + "/hooks";
    ASSERT_EQ(mkdir(hooks_.c_str(), 0755), 0);
    environment_ = {"QXAPI_STORE=" + root_ + "/settings.xml", "KESTRO_HOOKS_PATH=" + hooks_};
    ASSERT_EQ(Run({"get", "Display/Brightness"}).status, 0);
  }
  ProgramRun Run(const std::vector<std::string>& arguments) {
    return RunProgram(KESTRO_PROGRAM, arguments, folder_.path(), nullptr, environment_);
  }
  // A hook at the group's path: a shell script with body after its line of
  // record (the run's environment and input, appended to GROUP.runs).
  void Hook(const std::string& group, const std::string& body, mode_t mode = 0755) {
    std::string path = hooks_ + "/" + group;
    size_t slash = path.rfind('/');
    std::string parent = path.substr(0, slash);
    mkdir(parent.c_str(), 0755);
    std::string runs = root_ + "/" + Flat(group) + ".runs";
    folder_.Write("hooks/" + group,
                  "#!/bin/sh\n{ echo \"run $KESTRO_GROUP $KESTRO_SEQUENCE\"; printf '%s\\n' \"$KESTRO_CHANGED\";"
                  " cat; echo; } >> '" + runs + "'\n" + body + "\n");
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }
  static std::string Flat(std::string group) {
    for (char& c : group)
      if (c == '/') c = '_';
    return group;
  }
  std::string Runs(const std::string& group) { return ReadWhole(root_ + "/" + Flat(group) + ".runs"); }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
  }
  // Waits until kestro status's output holds text; the last output.
  std::string StatusHolding(const std::string& text, double seconds = 15) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::string out;
    do {
      out = Run({"status"}).out;
      if (out.find(text) != std::string::npos) return out;
      usleep(20000);
    } while (std::chrono::steady_clock::now() < deadline);
    return out;
  }
  void StartAgent(BackgroundProgram* agent, const std::vector<std::string>& more = {}) {
    std::vector<std::string> line = {"agent"};
    line.insert(line.end(), more.begin(), more.end());
    ASSERT_TRUE(agent->Start(KESTRO_PROGRAM, line, root_, environment_, root_ + "/agent.err"));
    ASSERT_TRUE(WaitForWatch(agent->pid)) << "the agent did not open its watch: " << Errors();
  }
  std::string Errors() { return ReadWhole(root_ + "/agent.err"); }

  ScratchFolder folder_;
  std::string root_, hooks_;
  std::vector<std::string> environment_;
};

TEST_F(AgentTest, RunsTheInnermostGroupsHookWithItsSettingsAndTheChangedNames) {
  Hook("Network/WiFi", "echo wifi applied; echo 'last words' >&2");
  Hook("Network", "exit 0");
  BackgroundProgram agent;
  StartAgent(&agent);
  ASSERT_EQ(Run({"set", "Network/WiFi/SSID=Office", "Network/WiFi/Channel=6"}).status, 0);
  std::string status = StatusHolding("Network/WiFi: exit 0");
  EXPECT_NE(status.find("agent: running (pid " + std::to_string(agent.pid) + ")"), std::string::npos) << status;
  EXPECT_NE(status.find("last words"), std::string::npos) << status;
  std::string runs = Runs("Network/WiFi");
  EXPECT_EQ(Count(runs, "run Network/WiFi "), 1u) << runs;
  EXPECT_NE(runs.find("\nSSID\nChannel\n"), std::string::npos) << runs;
  EXPECT_NE(runs.find("<parm name=\"SSID\" value=\"Office\""), std::string::npos) << runs;
  EXPECT_EQ(Runs("Network"), "");  // the innermost group's hook alone
  kill(agent.pid, SIGTERM);
  EXPECT_EQ(agent.Wait(15), 0) << Errors();
  EXPECT_NE(Errors().find("kestro agent: Network/WiFi: wifi applied"), std::string::npos) << Errors();
  ProgramRun stopped = Run({"status"});
  EXPECT_EQ(stopped.status, 1);
  EXPECT_NE(stopped.out.find("agent: not running"), std::string::npos) << stopped.out;
}

TEST_F(AgentTest, CoalescesABurstAndNeverLosesTheLastChange) {
  Hook("Display", "sleep 1");
  BackgroundProgram agent;
  StartAgent(&agent);
  for (int value = 30; value < 36; ++value)
    ASSERT_EQ(Run({"set", "Display/Brightness=" + std::to_string(value)}).status, 0);
  // The last change's run is the one that saw 35.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Runs("Display").find("value=\"35\"") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    usleep(50000);
  StatusHolding("Display: exit 0");
  std::string runs = Runs("Display");
  EXPECT_NE(runs.find("value=\"35\""), std::string::npos) << runs;
  size_t count = Count(runs, "run Display ");
  EXPECT_GE(count, 1u);
  EXPECT_LE(count, 3u) << "six changes while a hook ran once should need few runs:\n" << runs;
}

TEST_F(AgentTest, KillsAnOverrunRefusesAnUnsafeHookAndOutlivesACrash) {
  Hook("Clock", "sleep 30");
  Hook("Power", "exit 0", 0777);
  Hook("Shell", "kill -SEGV $$");
  BackgroundProgram agent;
  StartAgent(&agent, {"--hook-timeout", "0.5"});
  ASSERT_EQ(Run({"set", "Clock/TimeZone=CET", "Power/SuspendTimeout=10", "Shell/ShowTaskbar=false"}).status, 0);
  std::string status = StatusHolding("Shell: signal 11");
  EXPECT_NE(status.find("Clock: killed after"), std::string::npos) << status;
  EXPECT_NE(status.find("Power: refused: others may write it"), std::string::npos) << status;
  EXPECT_NE(status.find("Shell: signal 11"), std::string::npos) << status;
  EXPECT_EQ(Runs("Power"), "");
  ProgramRun json = Run({"status", "--json"});
  EXPECT_NE(json.out.find("{\"group\":\"Power\""), std::string::npos) << json.out;
  // Still running, and still applying.
  Hook("Shell", "exit 0");
  ASSERT_EQ(Run({"set", "Shell/ShowTaskbar=true"}).status, 0);
  status = StatusHolding("Shell: exit 0");
  EXPECT_NE(status.find("Shell: exit 0"), std::string::npos) << status;
  kill(agent.pid, SIGTERM);
  EXPECT_EQ(agent.Wait(15), 0) << Errors();
}

TEST_F(AgentTest, AppliesAtStartWhatChangedWhileItWasDown) {
  Hook("Clock", "exit 0");
  Hook("Display", "exit 0");
  {
    BackgroundProgram agent;
    StartAgent(&agent);
    ASSERT_EQ(Run({"set", "Display/Brightness=20"}).status, 0);
    StatusHolding("Display: exit 0");
    kill(agent.pid, SIGTERM);
    ASSERT_EQ(agent.Wait(15), 0) << Errors();
  }
  ASSERT_EQ(Run({"set", "Clock/TimeZone=Europe/Berlin"}).status, 0);
  BackgroundProgram agent;
  StartAgent(&agent);
  std::string status = StatusHolding("Clock: exit 0");
  EXPECT_NE(status.find("Clock: exit 0"), std::string::npos) << status << Errors();
  EXPECT_NE(Runs("Clock").find("TimeZone"), std::string::npos) << Runs("Clock");
  EXPECT_EQ(Count(Runs("Display"), "run Display "), 1u) << "the applied change was run again";
}

// An agent that died without a word leaves a state file that says it runs;
// its pid, given to another process since, does not make it run, nor keep
// a new agent from starting.
TEST_F(AgentTest, AnotherProcessWithTheDeadAgentsPidIsNotTheAgent) {
  std::string statePath = root_ + "/settings.xml.agent";
  {
    BackgroundProgram agent;
    StartAgent(&agent);
    // Its state is written once its watch is open.
    ASSERT_NE(StatusHolding("agent: running").find("agent: running"), std::string::npos) << Errors();
    kill(agent.pid, SIGKILL);
    agent.Wait(15);
  }
  std::string state = ReadWhole(statePath);
  ASSERT_NE(state.find("\nprocess\t"), std::string::npos) << state;
  ASSERT_NE(state.find("\nrunning\t1\n"), std::string::npos) << state;
  // A process started after the agent stands for the one the system gave
  // the pid to. Start times count in clock ticks (10 ms), so it is started
  // a few ticks later: this test's own process may have started in the
  // agent's tick.
  usleep(50000);
  pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    pause();
    _exit(0);
  }
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reaper{other};
  size_t pid = state.find("\npid\t") + 5;
  state.replace(pid, state.find('\n', pid) - pid, std::to_string(other));
  folder_.Write("settings.xml.agent", state);
  ASSERT_EQ(chmod(statePath.c_str(), 0600), 0);
  ProgramRun status = Run({"status"});
  EXPECT_EQ(status.status, 1) << status.out;
  EXPECT_NE(status.out.find("agent: not running"), std::string::npos) << status.out;
  BackgroundProgram agent;
  StartAgent(&agent);
  std::string running = "agent: running (pid " + std::to_string(agent.pid) + ")";
  EXPECT_NE(StatusHolding(running).find(running), std::string::npos) << Errors();
  EXPECT_EQ(Run({"status"}).status, 0);
  kill(agent.pid, SIGTERM);
  EXPECT_EQ(agent.Wait(15), 0) << Errors();
}

}  // namespace
