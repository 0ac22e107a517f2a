// The example apply hooks of examples/hooks, run as the agent runs them
// (the group's settings on standard input, KESTRO_* in the environment) on
// a machine without what they drive: each skips cleanly, with status 0 and
// a word on standard error. Nothing of the machine is changed: the Clock
// hook runs with a PATH that holds no timedatectl, and the Display hook only
// where no backlight can be written.
#include <glob.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/tools/program_run.h"

namespace {

const char kClock[] =
    "<wap-provisioningdoc><characteristic type=\"Clock\"><parm name=\"TimeZone\" value=\"Europe/Berlin\"/>"
    "</characteristic></wap-provisioningdoc>";
const char kDisplay[] =
    "<wap-provisioningdoc><characteristic type=\"Display\"><parm name=\"Brightness\" value=\"40\"/>"
    "</characteristic></wap-provisioningdoc>";

bool WritableBacklight() {
  glob_t found;
  bool any = false;
  if (glob("/sys/class/backlight/*/brightness", 0, nullptr, &found) == 0)
    for (size_t i = 0; i < found.gl_pathc; ++i) any = any || access(found.gl_pathv[i], W_OK) == 0;
  globfree(&found);
  return any;
}

TEST(ExampleHooks, EachSkipsCleanlyWhereItsDeviceOrToolIsAbsent) {
  ScratchFolder folder;
  ASSERT_FALSE(folder.path().empty());
  // A PATH with the tools the hooks read their input with, and no other.
  std::string bin = folder.path() + "/bin";
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  for (const char* tool : {"sed", "head", "cat", "tr", "basename"}) {
    for (const char* where : {"/usr/bin/", "/bin/"}) {
      std::string target = std::string(where) + tool;
      if (access(target.c_str(), X_OK) == 0) {
        ASSERT_EQ(symlink(target.c_str(), (bin + "/" + tool).c_str()), 0);
        break;
      }
    }
  }
  struct Case {
    const char* hook;
    std::string input;
    std::vector<std::string> environment;
    const char* said;  // on standard error
  } cases[] = {
      {"Clock", kClock, {"KESTRO_GROUP=Clock", "KESTRO_CHANGED=TimeZone"}, "timedatectl is not installed"},
      {"Clock", kClock, {"KESTRO_GROUP=Clock", "KESTRO_CHANGED=AutoDST"}, ""},
      {"log-change", kDisplay, {"KESTRO_GROUP=Display", "KESTRO_CHANGED=Brightness", "KESTRO_SEQUENCE=7"},
       "kestro: Display changed (change 7): Brightness"},
      {"Display", kDisplay, {"KESTRO_GROUP=Display", "KESTRO_CHANGED=Orientation"}, ""},
  };
  for (const Case& test : cases) {
    std::vector<std::string> environment = test.environment;
    environment.push_back("PATH=" + bin);
    ProgramRun run = RunProgram(std::string(KESTRO_EXAMPLES) + "/hooks/" + test.hook, {}, folder.path(),
                                &test.input, environment);
    EXPECT_EQ(run.status, 0) << test.hook << ": " << run.err;
    EXPECT_NE(run.err.find(test.said), std::string::npos) << test.hook << ": " << run.err;
  }
  if (WritableBacklight()) GTEST_SKIP() << "this machine has a backlight; the Display hook would change it";
  std::string input = kDisplay;
  ProgramRun run = RunProgram(std::string(KESTRO_EXAMPLES) + "/hooks/Display", {}, folder.path(), &input,
                              {"KESTRO_GROUP=Display", "KESTRO_CHANGED=Brightness", "PATH=" + bin});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("no writable backlight"), std::string::npos) << run.err;
}

}  // namespace
