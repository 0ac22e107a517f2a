// kestro watch against the real settings service: each change committed by
// another kestro process is printed once, in commit order, in the forms
// asked for; --once and --timeout for scripts; a closed pipe and Ctrl-C end
// it with status 0; a watcher stopped past the history's bounds is told it
// fell behind and given the current values.
#include <gtest/gtest.h>
#include <signal.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/tools/background_program.h"
#include "tests/tools/program_run.h"

namespace {

// The watcher and the commands that change settings are separate processes that share the store
// named in environment_. A test starts its watch first, then commits changes with Run and reads
// what the watcher prints.
class WatchTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    char resolved[PATH_MAX];
    // The watchers and the store are given the path with its symbolic links resolved.
    ASSERT_NE(realpath(folder_.path().c_str(), resolved), nullptr);
    root_ = resolved;
    environment_ = {"QXAPI_STORE=" + root_ + "/settings.xml"};
    // One plain read before a watch starts, so an unusable store fails here with the program's own
    // message and not later as a watch that does not open.
    ProgramRun made = Run({"get", "Display/Brightness"});
    ASSERT_EQ(made.status, 0) << made.err;
  }
  ProgramRun Run(const std::vector<std::string>& arguments) {
    return RunProgram(KESTRO_PROGRAM, arguments, folder_.path(), nullptr, environment_);
  }
  // Returns only once the watch is open. A change committed earlier could go unseen, and the test
  // would wait for a line that does not come.
  void StartWatch(BackgroundProgram* watch, const std::vector<std::string>& arguments) {
    std::vector<std::string> line = {"watch"};
    line.insert(line.end(), arguments.begin(), arguments.end());
    ASSERT_TRUE(watch->Start(KESTRO_PROGRAM, line, root_, environment_, root_ + "/watch.err"));
    ASSERT_TRUE(WaitForWatch(watch->pid)) << "kestro watch did not open its watch";
  }
  std::string Errors() { return ReadWhole(root_ + "/watch.err"); }

  ScratchFolder folder_;
  std::string root_;
  std::vector<std::string> environment_;
};

// The two watchers see the same commits through different filters. A step's json list is empty
// where no path under Kiosk changes; the step that sets two paths in one command gives two plain
// lines but one JSON line.
TEST_F(WatchTest, PrintsEveryCommittedChangeOnceInCommitOrder) {
  struct Step {
    std::vector<std::string> command;
    std::vector<const char*> printed;  // by "kestro watch", "kestro watch --json Kiosk"
    std::vector<const char*> json;
  } steps[] = {
      {{"set", "Display/Brightness=40"}, {"Display/Brightness = 40"}, {}},
      {{"set", "Kiosk/HomePage=http://a/?x=1&y=\"2\"", "Display/Orientation=Landscape"},
       {"Kiosk/HomePage = http://a/?x=1&y=\"2\"", "Display/Orientation = Landscape"},
       {"{\"sequence\":S,\"path\":\"Kiosk/HomePage\",\"value\":\"http://a/?x=1&y=\\\"2\\\"\"}"}},
      {{"set", "Network/WiFi/Passphrase=hunter22"}, {"Network/WiFi/Passphrase = (secret)"}, {}},
      {{"unset", "Kiosk/HomePage"}, {"Kiosk/HomePage (removed)"},
       {"{\"sequence\":S,\"path\":\"Kiosk/HomePage\",\"removed\":true}"}},
      {{"set", "Kiosk/Title=Line\tTab"}, {"Kiosk/Title = Line\\tTab"},
       {"{\"sequence\":S,\"path\":\"Kiosk/Title\",\"value\":\"Line\\tTab\"}"}},
      {{"unset", "Kiosk/"}, {"Kiosk/ (removed)"}, {"{\"sequence\":S,\"path\":\"Kiosk/\",\"removed\":true}"}},
  };
  BackgroundProgram all, kiosk;
  StartWatch(&all, {});
  StartWatch(&kiosk, {"--json", "Kiosk"});
  for (const Step& step : steps) {
    ProgramRun run = Run(step.command);
    ASSERT_EQ(run.status, 0) << step.command[1] << ": " << run.err;
    std::string line;
    for (const char* expected : step.printed) {
      ASSERT_TRUE(all.NextLine(&line)) << "no line for " << step.command[1] << "; " << Errors();
      EXPECT_EQ(line, expected);
    }
    for (const char* expected : step.json) {
      ASSERT_TRUE(kiosk.NextLine(&line)) << "no JSON line for " << step.command[1];
      std::string wanted = expected;
      // The sequence number is not fixed by the test, so the printed one takes the place of the S.
      // The label is 11 characters long: in {"sequence":7,"path" it starts at 1 and the comma is
      // at 13, so one character is taken from 12, the 7. The first S in the expected text is the
      // placeholder, as it stands ahead of the path.
      size_t sequence = line.find("\"sequence\":");
      ASSERT_NE(sequence, std::string::npos) << line;
      size_t end = line.find(',', sequence);
      wanted.replace(wanted.find('S'), 1, line.substr(sequence + 11, end - sequence - 11));
      EXPECT_EQ(line, wanted);
    }
  }
  // Nothing more: each change was printed once.
  std::string extra;
  EXPECT_FALSE(all.NextLine(&extra, 0.3)) << extra;
  EXPECT_FALSE(kiosk.NextLine(&extra, 0.3)) << extra;
  // SIGINT is what Ctrl-C sends; the program has to end by itself with status 0 and not die of the
  // signal.
  kill(all.pid, SIGINT);
  EXPECT_EQ(all.Wait(10), 0) << Errors();
}

TEST_F(WatchTest, SecretsAreToldWithoutTheirValueUnlessAsked) {
  BackgroundProgram hidden, shown;
  StartWatch(&hidden, {"Network/WiFi/Passphrase"});
  StartWatch(&shown, {"--show-secrets", "--json", "Network/WiFi"});
  ASSERT_EQ(Run({"set", "Network/WiFi/Passphrase=correct horse"}).status, 0);
  std::string line;
  ASSERT_TRUE(hidden.NextLine(&line)) << Errors();
  EXPECT_EQ(line, "Network/WiFi/Passphrase = (secret)");
  ASSERT_TRUE(shown.NextLine(&line)) << Errors();
  // Searched for and not compared whole, because the line also carries a sequence number.
  EXPECT_NE(line.find("\"path\":\"Network/WiFi/Passphrase\",\"value\":\"correct horse\""), std::string::npos)
      << line;
}

TEST_F(WatchTest, OnceEndsAPipelineAndTimeoutFailsWhenNothingChanged) {
  ProgramRun idle = Run({"watch", "--timeout", "0.3", "Display"});
  EXPECT_EQ(idle.status, 1) << idle.err;
  EXPECT_EQ(idle.out, "");

  BackgroundProgram script;
  // The && makes the second line evidence of the exit status: "applied" is printed only if the
  // watch ended with 0.
  std::string command = std::string("'") + KESTRO_PROGRAM + "' watch --once Network/WiFi && echo applied";
  ASSERT_TRUE(script.Start("/bin/sh", {"-c", command}, root_, environment_, root_ + "/watch.err"));
  // The shell's child holds the watch.
  bool watching = false;
  // script.pid is the shell, which stays alive to run what follows &&, so the watch is its child
  // and must be looked up in /proc. The list is empty until the shell has forked, hence the
  // retries, which are bounded.
  for (int tries = 0; tries < 500 && !watching; ++tries) {
    std::string children = ReadWhole("/proc/" + std::to_string(script.pid) + "/task/" +
                                     std::to_string(script.pid) + "/children");
    if (!children.empty()) watching = WaitForWatch(atoi(children.c_str()), 0.02);
    else usleep(10000);
  }
  ASSERT_TRUE(watching);
  // Had this change reached the watch, --once would have ended it here and the line read below
  // would be the wrong one.
  ASSERT_EQ(Run({"set", "Display/Brightness=41"}).status, 0);  // not watched
  ASSERT_EQ(Run({"set", "Network/WiFi/SSID=Office"}).status, 0);
  std::string line;
  ASSERT_TRUE(script.NextLine(&line)) << Errors();
  EXPECT_EQ(line, "Network/WiFi/SSID = Office");
  ASSERT_TRUE(script.NextLine(&line));
  EXPECT_EQ(line, "applied");
  EXPECT_EQ(script.Wait(10), 0);
}

TEST_F(WatchTest, AClosedPipeEndsTheWatchWithStatusZero) {
  BackgroundProgram pipeline;
  // PIPESTATUS is a bash array, so this runs in bash and not in sh. Its first entry is the status
  // of kestro; the pipeline's own status would be that of head.
  std::string command = std::string("'") + KESTRO_PROGRAM +
                        "' watch Display | head -n 1; echo \"watch ${PIPESTATUS[0]}\"";
  ASSERT_TRUE(pipeline.Start("/bin/bash", {"-c", command}, root_, environment_, root_ + "/watch.err"));
  bool watching = false;
  for (int tries = 0; tries < 500 && !watching; ++tries) {
    std::string children = ReadWhole("/proc/" + std::to_string(pipeline.pid) + "/task/" +
                                     std::to_string(pipeline.pid) + "/children");
    // The shell has a child for each side of the pipe and the order is not relied on, so each is
    // tried briefly. With "101 102 " the loop reads 101 at 0, moves past the space to 4, reads
    // 102, and ends at 8, the size.
    for (size_t at = 0; !watching && at < children.size();) {
      watching = WaitForWatch(atoi(children.c_str() + at), 0.01);
      size_t space = children.find(' ', at);
      at = space == std::string::npos ? children.size() : space + 1;
    }
    if (!watching) usleep(10000);
  }
  ASSERT_TRUE(watching);
  std::string line;
  // One line is enough for head to print it and exit. The watcher meets the closed pipe only when
  // it writes again, so a second change is needed to end it.
  ASSERT_EQ(Run({"set", "Display/Brightness=42"}).status, 0);
  ASSERT_TRUE(pipeline.NextLine(&line)) << Errors();
  EXPECT_EQ(line, "Display/Brightness = 42");
  // head has gone; the next change finds the pipe closed.
  ASSERT_EQ(Run({"set", "Display/Brightness=43"}).status, 0);
  ASSERT_TRUE(pipeline.NextLine(&line, 20)) << Errors();
  EXPECT_EQ(line, "watch 0");
  EXPECT_EQ(pipeline.Wait(10), 0);
}

TEST_F(WatchTest, AWatcherStoppedPastTheHistorysBoundsGetsTheCurrentValues) {
  // Added before the watch starts, so the watcher and all the later commands run with the same
  // limit.
  environment_.push_back("KESTRO_HISTORY_ENTRIES=3");
  BackgroundProgram watch;
  StartWatch(&watch, {"--json", "Display"});
  // While the watcher is stopped it reads nothing, and ten commits go by with a history limit of
  // 3. The changes it has not read can then no longer all be kept.
  ASSERT_EQ(kill(watch.pid, SIGSTOP), 0);
  for (int value = 10; value < 20; ++value)
    ASSERT_EQ(Run({"set", "Display/Brightness=" + std::to_string(value)}).status, 0);
  ASSERT_EQ(kill(watch.pid, SIGCONT), 0);
  std::vector<std::string> lines;
  std::string line;
  while (watch.NextLine(&line, lines.empty() ? 10 : 0.5)) lines.push_back(line);
  ASSERT_FALSE(lines.empty()) << Errors();
  bool current = false;
  // How many lines come is left open, but each must carry the fellBehind mark, and one must give
  // 19, the last value of the loop from 10 to 19.
  for (const std::string& seen : lines) {
    EXPECT_NE(seen.find("\"fellBehind\":true"), std::string::npos) << seen;
    if (seen.find("\"path\":\"Display/Brightness\",\"value\":\"19\"") != std::string::npos) current = true;
  }
  EXPECT_TRUE(current) << lines.front();
  // What comes after is told as changes again.
  ASSERT_EQ(Run({"set", "Display/Brightness=33"}).status, 0);
  ASSERT_TRUE(watch.NextLine(&line));
  EXPECT_NE(line.find("\"value\":\"33\""), std::string::npos) << line;
  // The mark belongs to the catching up alone; a change committed afterwards must come without it.
  EXPECT_EQ(line.find("fellBehind"), std::string::npos) << line;
}

}  // namespace
