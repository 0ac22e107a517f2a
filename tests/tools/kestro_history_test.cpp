// The history and backup verbs of the kestro program against the real
// settings service: log, undo and rollback with later changes in between;
// export, reset, import and export again giving the same bytes; import
// --replace; diff's exit statuses; and edit with a stand-in editor script
// that changes, breaks and leaves the file, and changes the store itself
// meanwhile as another user would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/tools/program_run.h"

namespace {

using testing::HasSubstr;
using testing::Not;

class KestroHistory : public testing::Test {
 protected:
  void SetUp() override {
    store_ = folder_.path() + "/state/settings.xml";
    environment_ = {"QXAPI_STORE=" + store_};
  }
  ProgramRun Kestro(const std::vector<std::string>& arguments, const std::string* input = nullptr) {
    return RunProgram(KESTRO_PROGRAM, arguments, folder_.path(), input, environment_);
  }
  // Runs and expects success; gives standard output.
  std::string Ok(const std::vector<std::string>& arguments) {
    ProgramRun run = Kestro(arguments);
    EXPECT_EQ(run.status, 0) << arguments[0] << ": " << run.err;
    return run.out;
  }
  std::string Value(const std::string& path) {
    ProgramRun run = Kestro({"get", "-v", path});
    return run.status == 0 ? run.out : "(status " + std::to_string(run.status) + ")";
  }
  // An editor script that runs body with the file as $1; each run counts
  // itself in the file "runs", and a fourth run fails (a loop of edits).
  std::string Editor(const std::string& body) {
    std::string script = folder_.Write("editor.sh", "#!/bin/sh\nn=$(cat " + folder_.path() +
                                                        "/runs 2>/dev/null || echo 0)\nn=$((n + 1))\necho $n > " +
                                                        folder_.path() + "/runs\n[ $n -gt 3 ] && exit 1\n" + body + "\n");
    chmod(script.c_str(), 0700);
    unlink((folder_.path() + "/runs").c_str());
    return "EDITOR=" + script;
  }

  ScratchFolder folder_;
  std::string store_;
  std::vector<std::string> environment_;
};

TEST_F(KestroHistory, LogShowsWhoChangedWhatNewestFirst) {
  Ok({"set", "Display/Brightness=40"});
  Ok({"set", "Kiosk/Home=http://example.org/?a=1&b=<2>"});
  Ok({"unset", "Kiosk/Home"});
  ProgramRun log = Kestro({"log"});
  ASSERT_EQ(log.status, 0) << log.err;
  EXPECT_THAT(log.out, testing::MatchesRegex(
                           "#3 [0-9-]+ [0-9:]+ UTC  [a-z0-9]+ \\(pid [0-9]+, kestro, session QXAPI_[0-9A-F]+\\)\n"
                           "  Kiosk/Home: http://example.org/\\?a=1&b=<2> -> \\(none\\)\n\n"
                           "#2 .*\n  Kiosk/: created\n  Kiosk/Home: \\(none\\) -> http://example.org/\\?a=1&b=<2>\n\n"
                           "#1 .*\n  Display/Brightness: 80 -> 40\n"));
  // A path keeps the changes that touched it; -n the newest; --since.
  EXPECT_THAT(Ok({"log", "Display"}), testing::MatchesRegex("#1 .*\n  Display/Brightness: 80 -> 40\n"));
  EXPECT_THAT(Ok({"log", "-n", "1"}), testing::StartsWith("#3 "));
  EXPECT_EQ(Ok({"log", "--since", "1h", "-n", "2"}).find("#1"), std::string::npos);
  EXPECT_EQ(Ok({"log", "--since", "2999-01-01"}), "");
  EXPECT_THAT(Ok({"log", "--json", "-n", "1"}),
              testing::MatchesRegex("\\{\"current\":3,\"oldest\":1,\"changes\":\\[\\{\"seq\":3,\"time\":\"[0-9T:Z-]+\","
                                    "\"kind\":\"set\",.*\"settings\":\\[\\{\"path\":\"Kiosk/Home\",\"old\":\"http://"
                                    "example.org/\\?a=1&b=<2>\",\"new\":null,\"created\":false,\"removed\":true,"
                                    "\"datatype\":\"string\"\\}\\]\\}\\]\\}\n"));
  // A reset keeps the history and is a change of its own.
  Ok({"reset", "--yes"});
  EXPECT_THAT(Ok({"log", "-n", "1"}), testing::MatchesRegex("#4 .*  reset\n  Display/Brightness: 40 -> 80\n  Kiosk/: removed\n"));
  for (std::vector<std::string> bad : {std::vector<std::string>{"log", "-n", "0"}, {"log", "--since", "yesterday"},
                                       {"log", "-n", "x"}}) {
    ProgramRun run = Kestro(bad);
    EXPECT_EQ(run.status, 2) << bad[2];
  }
}

TEST_F(KestroHistory, UndoAndRollbackKeepLaterChangesOfOtherSettings) {
  Ok({"set", "Display/Brightness=40"});  // #1
  Ok({"set", "Clock/TimeZone=CET"});     // #2
  Ok({"set", "Display/Brightness=50"});  // #3
  // #1's setting was changed again since: asked, and without a terminal
  // nothing happens unless --yes.
  ProgramRun refused = Kestro({"rollback", "1"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("Display/Brightness was changed again since #1: it holds 50"));
  EXPECT_THAT(refused.err, HasSubstr("give --yes"));
  EXPECT_EQ(Value("Display/Brightness"), "50\n");
  EXPECT_THAT(Ok({"rollback", "--yes", "#1"}), HasSubstr("took back #1"));  // #4
  EXPECT_EQ(Value("Display/Brightness"), "80\n");
  EXPECT_EQ(Value("Clock/TimeZone"), "CET\n");
  EXPECT_THAT(Ok({"log", "-n", "1"}), HasSubstr("rollback of #1\n  Display/Brightness: 50 -> 80\n"));
  // undo takes back the rollback (#5), then the change before it (#6: #3),
  // walking back one change each time.
  Ok({"undo"});
  EXPECT_EQ(Value("Display/Brightness"), "50\n");
  Ok({"undo"});
  EXPECT_EQ(Value("Display/Brightness"), "40\n");
  Ok({"undo"});
  EXPECT_EQ(Value("Clock/TimeZone"), "UTC\n");
  EXPECT_THAT(Ok({"log", "-n", "1"}), HasSubstr("undo of #2\n"));
  // A change that made a group: taken back, the group goes too.
  Ok({"set", "Kiosk/Page/Home=a", "Kiosk/Page/Title=b"});
  EXPECT_THAT(Ok({"undo"}), HasSubstr("Kiosk/: removed"));
  EXPECT_EQ(Kestro({"get", "Kiosk"}).status, 1);
  // Secrets: their old values are not recorded, so they stay, named.
  ProgramRun secret = Kestro({"set", "Network/WiFi/Passphrase=hunter22"});
  ASSERT_EQ(secret.status, 0);
  ProgramRun undo = Kestro({"undo"});
  EXPECT_EQ(undo.status, 0);
  EXPECT_THAT(undo.err, HasSubstr("the secret settings Network/WiFi/Passphrase are left as they are"));
  EXPECT_THAT(Ok({"log"}), Not(HasSubstr("hunter22")));
  EXPECT_THAT(ReadWhole(store_ + ".history"), Not(HasSubstr("hunter22")));
  // Numbers that are not changes.
  EXPECT_EQ(Kestro({"rollback", "999"}).status, 1);
  EXPECT_EQ(Kestro({"rollback", "x"}).status, 2);
}

TEST_F(KestroHistory, ExportResetImportExportGivesTheSameBytes) {
  struct Store {
    const char* name;
    std::vector<std::string> sets;
  };
  const Store kStores[] = {
      {"the defaults", {}},
      {"every datatype, markup in values and deep groups",
       {"Display/Brightness=15", "Kiosk/Home=<a href=\"x\">&amp; 'q'</a>", "Kiosk/Lines=one\ntwo\tthree",
        "Deep/A/B/C/D/E/F/Leaf=deep", "Deep/A/Side=side", "Network/WiFi/SSID=Office"}},
  };
  std::string typed = folder_.Write("typed.xml",
                                    "<wap-provisioningdoc><characteristic type=\"Types\">"
                                    "<parm name=\"Count\" value=\"-12\" datatype=\"integer\"/>"
                                    "<parm name=\"On\" value=\"1\" datatype=\"boolean\"/>"
                                    "<parm name=\"Text\" value=\"12\" datatype=\"string\"/>"
                                    "</characteristic></wap-provisioningdoc>");
  for (const Store& s : kStores) {
    SCOPED_TRACE(s.name);
    Ok({"reset", "--yes"});
    if (!s.sets.empty()) {
      std::vector<std::string> set{"set"};
      set.insert(set.end(), s.sets.begin(), s.sets.end());
      Ok(set);
      Ok({"set", "-r", typed});
    }
    std::string first = Ok({"export"});
    ASSERT_THAT(first, HasSubstr("<wap-provisioningdoc>\n"));
    EXPECT_THAT(first, Not(HasSubstr("DeviceInfo")));
    EXPECT_THAT(first, Not(HasSubstr("Passphrase")));
    folder_.Write("backup.xml", first);
    Ok({"reset", "--yes"});
    EXPECT_THAT(Ok({"import", "backup.xml"}), HasSubstr("imported"));
    EXPECT_EQ(Ok({"export"}), first);
    EXPECT_EQ(Kestro({"diff", "backup.xml"}).status, 0);
  }
  EXPECT_EQ(Value("Types/On"), "true\n");
  // With --secrets, the file written is the user's alone.
  Ok({"set", "Network/WiFi/Passphrase=hunter22"});
  Ok({"export", "--secrets", "-o", "secrets.xml"});
  struct stat status;
  ASSERT_EQ(stat((folder_.path() + "/secrets.xml").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_THAT(folder_.Read("secrets.xml"), HasSubstr("value=\"hunter22\""));
  // The natural backup, "get --xml /", imports too: DeviceInfo and the
  // hidden secret are skipped.
  std::string dump = Ok({"get", "--xml", "/"});
  folder_.Write("dump.xml", dump);
  Ok({"reset", "--yes"});
  ProgramRun imported = Kestro({"import", "dump.xml"});
  EXPECT_EQ(imported.status, 0) << imported.err;
  EXPECT_THAT(imported.err, HasSubstr("skipped 7 read-only settings"));
  EXPECT_THAT(imported.err, HasSubstr("skipped Network/WiFi/Passphrase"));
  EXPECT_EQ(Value("Types/Count"), "-12\n");
}

TEST_F(KestroHistory, ImportReplaceMakesTheStoreHoldExactlyTheFile) {
  Ok({"set", "Kiosk/Home=a", "Display/Brightness=20"});
  std::string backup = Ok({"export"});
  folder_.Write("backup.xml", backup);
  Ok({"set", "Display/Brightness=70", "Clock/TimeZone=CET", "Extra/Group/Thing=1", "Kiosk/Other=2"});
  Ok({"unset", "Kiosk/Home"});
  EXPECT_EQ(Kestro({"import", "--replace", "backup.xml"}).status, 0);  // no terminal: no question
  EXPECT_EQ(Ok({"export"}), backup);
  EXPECT_EQ(Kestro({"get", "Extra"}).status, 1);
  EXPECT_THAT(Ok({"log", "-n", "1"}), HasSubstr("  import\n"));
}

TEST_F(KestroHistory, DiffTellsSameFromDifferentAsDiffDoes) {
  ProgramRun same = Kestro({"diff"});
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(same.out, "");
  Ok({"set", "Display/Brightness=20", "Extra/X=1"});
  ProgramRun differ = Kestro({"diff", "--defaults"});
  EXPECT_EQ(differ.status, 1);
  EXPECT_EQ(differ.out, "Display/Brightness: 20 -> 80\nExtra/X: 1 -> (none)\n");
  folder_.Write("backup.xml", Ok({"export"}));
  EXPECT_EQ(Kestro({"diff", "backup.xml"}).status, 0);
  Ok({"set", "Display/Brightness=21"});
  ProgramRun file = Kestro({"diff", "backup.xml"});
  EXPECT_EQ(file.status, 1);
  EXPECT_EQ(file.out, "Display/Brightness: 21 -> 20\n");
  folder_.Write("broken.xml", "<wap-provisioningdoc><characteristic type=\"A\">\n</wap-provisioningdoc>\n");
  ProgramRun broken = Kestro({"diff", "broken.xml"});
  EXPECT_EQ(broken.status, 2);
  EXPECT_THAT(broken.err, HasSubstr("broken.xml:2:"));
  EXPECT_EQ(Kestro({"diff", "missing.xml"}).status, 2);
  EXPECT_EQ(Kestro({"diff", "--defaults", "backup.xml"}).status, 2);
  folder_.Write("state/settings.xml", "<wap-provisioningdoc><characteristic");
  EXPECT_EQ(Kestro({"diff"}).status, 3);
}

TEST_F(KestroHistory, EditAppliesTheEditorsChangesAsOneSet) {
  // Changed, deleted and added settings; another process changes another
  // setting while the editor is open, and that change stays.
  std::string kestro = KESTRO_PROGRAM;
  environment_.push_back(Editor("sed -i 's/name=\"Brightness\" value=\"80\"/name=\"Brightness\" value=\"33\"/; "
                                "/name=\"Orientation\"/d; "
                                "s#</wap-provisioningdoc>#<characteristic type=\"Kiosk\"><parm name=\"Contrast\" value=\"7\" datatype=\"integer\"/></characteristic></wap-provisioningdoc>#' \"$1\"\n" +
                                kestro + " set Clock/TimeZone=CET >/dev/null"));
  ProgramRun refused = Kestro({"edit"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("the edit removes Display/Orientation"));
  EXPECT_EQ(Value("Display/Brightness"), "80\n");
  ProgramRun edit = Kestro({"edit", "--yes"});
  EXPECT_EQ(edit.status, 0) << edit.err;
  EXPECT_EQ(edit.out, "Display/Brightness: 80 -> 33\nKiosk/Contrast: (none) -> 7\nDisplay/Orientation: Portrait -> (none)\n");
  EXPECT_EQ(Value("Display/Brightness"), "33\n");
  EXPECT_EQ(Value("Kiosk/Contrast"), "7\n");
  EXPECT_EQ(Kestro({"get", "Display/Orientation"}).status, 1);
  EXPECT_EQ(Value("Clock/TimeZone"), "CET\n");
  // The same setting changed meanwhile by someone else: nothing applied.
  environment_.back() = Editor("sed -i 's/value=\"33\"/value=\"34\"/' \"$1\"\n" + kestro +
                               " set Display/Brightness=90 >/dev/null");
  ProgramRun conflict = Kestro({"edit", "Display"});
  EXPECT_EQ(conflict.status, 1);
  EXPECT_THAT(conflict.err, HasSubstr("Display/Brightness was changed meanwhile: it now holds 90; the edit has 34"));
  EXPECT_EQ(Value("Display/Brightness"), "90\n");
  // A file the Set refuses comes back with the errors on top; the second
  // run mends it.
  environment_.back() = Editor(
      "if [ $n = 1 ]; then sed -i 's/value=\"90\"/value=\"bright\"/' \"$1\"; else grep -q 'error: "
      "Display/Brightness' \"$1\" && sed -i 's/value=\"bright\"/value=\"91\"/' \"$1\"; fi");
  ProgramRun mended = Kestro({"edit", "Display"});
  EXPECT_EQ(mended.status, 0) << mended.err;
  EXPECT_EQ(folder_.Read("runs"), "2\n");
  EXPECT_EQ(Value("Display/Brightness"), "91\n");
  // Broken XML: back with the parser's account; left as it is: stop.
  environment_.back() = Editor("if [ $n = 1 ]; then echo '<wap-provisioningdoc><oops>' > \"$1\"; fi");
  ProgramRun broken = Kestro({"edit", "Display"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_THAT(broken.err, HasSubstr("nothing was applied"));
  EXPECT_EQ(folder_.Read("runs"), "2\n");
  // Left as it was: nothing changes.
  environment_.back() = Editor("true");
  ProgramRun left = Kestro({"edit"});
  EXPECT_EQ(left.status, 0);
  EXPECT_THAT(left.err, HasSubstr("nothing was changed"));
  // The file it opened was the user's alone, and is gone.
  environment_.back() = Editor("stat -c %a \"$1\" > " + folder_.path() + "/mode; echo \"$1\" > " + folder_.path() +
                               "/name");
  Ok({"edit"});
  EXPECT_EQ(folder_.Read("mode"), "600\n");
  std::string name = folder_.Read("name");
  EXPECT_FALSE(name.empty());
  struct stat status;
  EXPECT_NE(stat(name.substr(0, name.size() - 1).c_str(), &status), 0);
}

}  // namespace
