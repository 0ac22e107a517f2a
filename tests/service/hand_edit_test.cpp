// The store file edited by hand while the journal holds Sets that are not
// in it: the Sets are applied to the edited store, once and durably; where
// one meets the edit on the same setting its value stands and the setting
// is reported; one whose group the edit removed goes to the rejects file.
// A fold that crashed between its new store and the journal's new header
// is not taken for an edit. A store that holds a group or setting twice is
// refused, naming both places.
#include <gmock/gmock.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/service/service_fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string Store(const std::string& load, const std::string& more = "") {
  return "<?xml version=\"1.0\"?>\n<wap-provisioningdoc>\n\t<characteristic type=\"Load\">\n" + load +
         "\t</characteristic>\n" + more + "</wap-provisioningdoc>\n";
}

std::string Parm(const std::string& name, const std::string& value) {
  return "\t\t<parm name=\"" + name + "\" value=\"" + value + "\" datatype=\"string\"/>\n";
}

const char kGetAll[] = "<wap-provisioningdoc><characteristic-query/></wap-provisioningdoc>";

std::string SetIn(const std::string& group, const std::string& name, const std::string& value) {
  return "<wap-provisioningdoc><characteristic type=\"" + group + "\"><parm name=\"" + name + "\" value=\"" +
         value + "\"/></characteristic></wap-provisioningdoc>";
}

std::string Warning(uint32_t code) {
  char text[40];
  snprintf(text, sizeof text, "<warning code=\"0x%08X\"", code);
  return text;
}

class HandEditTest : public ServiceTest {
 protected:
  // Runs the requests in another process that leaves without folding, so
  // their records stay in the journal; gives their results.
  static std::string SetsElsewhere(const std::vector<std::string>& requests) {
    return InChild([requests] {
      std::string results;
      for (const std::string& request : requests) results += std::to_string(Set(request).result) + " ";
      return results;
    });
  }
};

TEST_F(HandEditTest, AnEditByHandKeepsTheJournalsSetsAndTheEdit) {
  WriteFileText(store, Store(Parm("A", "1") + Parm("B", "2") + Parm("C", "3")));
  ASSERT_EQ(SetsElsewhere({SetIn("Load", "B", "9"), SetIn("Load", "C", "8"), SetIn("Fresh", "F", "1")}), "0 0 0 ");
  // The person edits the file as it stands: A and C change, a group comes.
  WriteFileText(store, Store(Parm("A", "5") + Parm("B", "2") + Parm("C", "7"),
                             "\t<characteristic type=\"Net\">\n" + Parm("X", "1") + "\t</characteristic>\n"
                             "\t<characteristic type=\"Fresh\">\n" + Parm("F", "2") + Parm("G", "3") +
                             "\t</characteristic>\n"));

  Reply first = Get(kGetAll);
  ASSERT_EQ(first.result, QxResultOk) << first.answer;
  EXPECT_THAT(first.answer, HasSubstr("name=\"A\" value=\"5\""));  // the edit
  EXPECT_THAT(first.answer, HasSubstr("name=\"B\" value=\"9\""));  // the Set
  EXPECT_THAT(first.answer, HasSubstr("name=\"C\" value=\"8\""));  // both: the Set wins
  EXPECT_THAT(first.answer, HasSubstr("name=\"X\" value=\"1\""));
  EXPECT_THAT(first.answer, HasSubstr("name=\"F\" value=\"1\""));
  EXPECT_EQ(first.answer.find(Warning(QxWarningHandEditReplayed)), first.answer.find("<warning"));
  EXPECT_THAT(first.answer, HasSubstr("3 of 3 Sets"));
  size_t conflict = first.answer.find(Warning(QxWarningHandEditConflict));
  ASSERT_NE(conflict, std::string::npos);
  std::string listed = first.answer.substr(conflict, first.answer.find("/>", conflict) - conflict);
  EXPECT_THAT(listed, HasSubstr(": Load/C, Fresh/F\""));
  EXPECT_THAT(first.answer, HasSubstr("name=\"G\" value=\"3\""));
  EXPECT_LT(first.answer.find("<warning"), first.answer.find("<characteristic"));
  EXPECT_FALSE(FileExists(store + ".rejects"));

  // Once, and durably: the store file holds it all, and no one sees the
  // warnings again.
  EXPECT_THAT(ReadFileText(store), HasSubstr("name=\"B\" value=\"9\""));
  EXPECT_THAT(ReadFileText(store), HasSubstr("name=\"A\" value=\"5\""));
  std::string again = InChild([] { return Get(kGetAll).answer; });
  EXPECT_THAT(again, Not(HasSubstr("<warning")));
  // The settings alike; DeviceInfo's Uptime may have ticked between the two.
  auto settings = [](const std::string& answer) { return answer.substr(0, answer.find("type=\"DeviceInfo\"")); };
  EXPECT_EQ(settings(again), settings(Get(kGetAll).answer));
}

TEST_F(HandEditTest, ASetWhoseGroupTheEditRemovedGoesToTheRejectsFile) {
  WriteFileText(store, Store(Parm("A", "1"), "\t<characteristic type=\"Net\">\n" + Parm("X", "1") + "\t</characteristic>\n"));
  ASSERT_EQ(SetsElsewhere({SetIn("Net", "X", "7"), SetIn("Load", "A", "2")}), "0 0 ");
  WriteFileText(store, Store(Parm("A", "1")));  // Net removed by hand

  Reply get = Get(kGetAll);
  ASSERT_EQ(get.result, QxResultOk) << get.answer;
  EXPECT_THAT(get.answer, Not(HasSubstr("type=\"Net\"")));  // not made again
  EXPECT_THAT(get.answer, HasSubstr("name=\"A\" value=\"2\""));
  EXPECT_THAT(get.answer, HasSubstr("1 of 2 Sets"));
  EXPECT_THAT(get.answer, HasSubstr(Warning(QxWarningSetRejected)));
  EXPECT_THAT(get.answer, HasSubstr("the group Net is no longer in the store; kept in "));
  std::string rejects = ReadFileText(store + ".rejects");
  EXPECT_THAT(rejects, HasSubstr(SetIn("Net", "X", "7")));
  EXPECT_THAT(rejects, HasSubstr("<!-- rejected "));
  struct stat status;
  ASSERT_EQ(lstat((store + ".rejects").c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(HandEditTest, ARejectsFileThatIsALinkIsNotFollowed) {
  WriteFileText(store, Store(Parm("A", "1"), "\t<characteristic type=\"Net\">\n" + Parm("X", "1") + "\t</characteristic>\n"));
  ASSERT_EQ(SetsElsewhere({SetIn("Net", "X", "7")}), "0 ");
  const std::string target = folder + "/elsewhere";
  WriteFileText(target, "");
  ASSERT_EQ(symlink(target.c_str(), (store + ".rejects").c_str()), 0);
  const std::string edited = Store(Parm("A", "1"));
  WriteFileText(store, edited);
  Reply get = Get(kGetAll);
  EXPECT_EQ(get.result, QxResultRejectsFileFailed) << get.answer;
  EXPECT_THAT(get.answer, HasSubstr("settings.xml.rejects"));
  EXPECT_EQ(ReadFileText(target), "");
  EXPECT_EQ(ReadFileText(store), edited);
}

TEST_F(HandEditTest, AFoldCutShortBeforeTheNewHeaderReplaysNothing) {
  WriteFileText(store, Store(Parm("A", "1")));
  // Records that would show if they were applied again: one makes X, the
  // next removes it, and C is set.
  ASSERT_EQ(SetsElsewhere({SetIn("Load", "X", "1"),
                           "<wap-provisioningdoc><characteristic type=\"Load\"><noparm name=\"X\"/></characteristic>"
                           "</wap-provisioningdoc>",
                           SetIn("Load", "C", "3")}),
            "0 0 0 ");
  const std::string journal = ReadFileText(store + ".journal");
  // The fold writes its store; the journal as it was stands for a header
  // that never reached the disk.
  EXPECT_EQ(InChild([] {
              Get(kGetAll);
              Uninit();
              return std::string("folded");
            }),
            "folded");
  ASSERT_THAT(ReadFileText(store), HasSubstr("journal-folded=\""));
  WriteFileText(store + ".journal", journal);
  Reply get = Get(kGetAll);
  ASSERT_EQ(get.result, QxResultOk);
  EXPECT_THAT(get.answer, Not(HasSubstr("<warning")));
  EXPECT_THAT(get.answer, HasSubstr("name=\"C\" value=\"3\""));
  EXPECT_THAT(get.answer, Not(HasSubstr("name=\"X\"")));
  EXPECT_FALSE(FileExists(store + ".rejects"));
  // A Set after it goes on as usual.
  ASSERT_EQ(Set(SetIn("Load", "D", "4")).result, QxResultOk);
  EXPECT_THAT(InChild([] { return Get(kGetAll).answer; }), HasSubstr("name=\"D\" value=\"4\""));
}

struct RepeatCase {
  const char* what;
  std::string text;
  const char* message;
};

TEST_F(HandEditTest, AStoreWithAGroupOrSettingTwiceIsRefusedNamingBoth) {
  const RepeatCase kRepeats[] = {
      {"group twice", Store(Parm("A", "1"), "\t<characteristic type=\"Load\">\n" + Parm("B", "2") + "\t</characteristic>\n"),
       "the group Load at line 6, column 2 repeats the one at line 3, column 2"},
      {"setting twice", Store(Parm("A", "1") + Parm("A", "2")),
       "the setting Load/A at line 5, column 3 repeats the one at line 4, column 3"},
      {"nested group twice",
       "<wap-provisioningdoc><characteristic type=\"N\"><!-- <x> --><characteristic type=\"W\"/>\n"
       "<characteristic type=\"W\"/></characteristic></wap-provisioningdoc>",
       "the group N/W at line 2, column 1 repeats the one at line 1, column 59"},
  };
  for (const RepeatCase& c : kRepeats) {
    WriteFileText(store, c.text);
    Reply get = Get(kGetAll);
    EXPECT_EQ(get.result, QxResultStoreMalformed) << c.what;
    EXPECT_THAT(get.answer, HasSubstr(c.message)) << c.what << "\n" << get.answer;
    EXPECT_EQ(Set(SetIn("Load", "A", "3")).result, QxResultStoreMalformed) << c.what;
    EXPECT_EQ(ReadFileText(store), c.text) << c.what;
  }
  // The same keys in different groups are fine.
  WriteFileText(store, Store(Parm("A", "1"), "\t<characteristic type=\"Other\">\n" + Parm("A", "2") + "\t</characteristic>\n"));
  EXPECT_EQ(Get(kGetAll).result, QxResultOk);
}

}  // namespace
