// The change history: every committed change leaves one entry, numbered by
// the store's sequence, with its author and origin and the old and new
// value of each setting it touched. Entries travel in the journal records
// and reach the history file at the fold; a process killed between its Set
// and the fold loses none; secrets are never written; the file is bounded,
// checked, and set aside when damaged without stopping a Set.
#include <gmock/gmock.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "service/history.h"
#include "tests/service/service_fixture.h"

namespace {

using kestro::detail::ChangeEntry;
using kestro::detail::ChangeLog;
using kestro::detail::SettingChange;
using ::testing::HasSubstr;
using ::testing::Not;

std::string Request(const std::string& body, const std::string& rootAttributes = "") {
  return "<wap-provisioningdoc" + rootAttributes + ">" + body + "</wap-provisioningdoc>";
}

std::string In(const std::string& group, const std::string& body) {
  return "<characteristic type=\"" + group + "\">" + body + "</characteristic>";
}

std::string Parm(const std::string& name, const std::string& value, const std::string& datatype = "") {
  return "<parm name=\"" + name + "\" value=\"" + value + "\"" +
         (datatype.empty() ? "" : " datatype=\"" + datatype + "\"") + "/>";
}

Reply Do(QxHandle session, const char* action, const std::string& request, uint32_t flags = 0) {
  std::vector<char> buffer(1 << 18, '#');
  uint32_t length = static_cast<uint32_t>(buffer.size());
  Reply reply;
  reply.result = QX_DoActionA(session, nullptr, action, request.c_str(), buffer.data(), &length, 0, flags, 0);
  reply.answer = reply.result == QxResultAnswerTooSmall ? "" : std::string(buffer.data());
  return reply;
}

ChangeLog History(uint64_t after = 0) {
  ChangeLog log;
  std::string detail;
  EXPECT_EQ(kestro::detail::ReadChanges(after, &log, &detail), QxResultOk) << detail;
  return log;
}

// One setting change as a line a test can compare: "path: old -> new",
// "(none)" for a side that is missing, "(secret)" for a secret's values.
std::string Line(const SettingChange& c) {
  if (c.group) return c.path + "/ " + (c.hasNew ? "created" : "removed");
  auto side = [&](bool present, const std::string& value) {
    return !present ? std::string("(none)") : c.secret ? std::string("(secret)") : value;
  };
  return c.path + ": " + side(c.hadOld, c.oldValue) + " -> " + side(c.hasNew, c.newValue);
}

std::vector<std::string> Lines(const ChangeEntry& entry) {
  std::vector<std::string> lines;
  for (const SettingChange& c : entry.settings) lines.push_back(Line(c));
  return lines;
}

class HistoryTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    ASSERT_EQ(QX_ConnectA(&session, "HISTORY_TEST", 0), QxResultOk);
  }
  void TearDown() override {
    if (session != 0) QX_Disconnect(session);
    ServiceTest::TearDown();
  }
  // The journal folded into the store (the last session closes), and the
  // session opened again.
  void Fold() {
    ASSERT_EQ(QX_Disconnect(session), QxResultOk);
    ASSERT_EQ(QX_ConnectA(&session, "HISTORY_TEST", 0), QxResultOk);
  }
  std::string HistoryFile() const { return ReadFileText(store + ".history"); }

  QxHandle session = 0;
};

// Each kind of change and the entry it leaves, authors included.
TEST_F(HistoryTest, EveryKindOfChangeLeavesItsEntry) {
  std::string config = folder + "/config.xml";
  WriteFileText(config, Request(In("Display", Parm("Brightness", "55"))));
  char answer[8192];
  uint32_t length;
  struct Row {
    const char* name;
    std::function<uint32_t()> change;
    const char* kind;
    std::vector<std::string> lines;
  };
  std::vector<Row> rows = {
      {"set", [&] { return Do(session, "Set", Request(In("Display", Parm("Brightness", "40")))).result; }, "set",
       {"Display/Brightness: 80 -> 40"}},
      {"group made", [&] { return Do(session, "Set", Request(In("Kiosk", In("Page", Parm("Home", "a&lt;b&amp;&quot;c&quot;&#10;"))))).result; },
       "set", {"Kiosk/ created", "Kiosk/Page/ created", "Kiosk/Page/Home: (none) -> a<b&\"c\"\n"}},
      {"removal", [&] { return Do(session, "Set", Request(In("Kiosk", In("Page", "<noparm name=\"Home\"/>")))).result; },
       "set", {"Kiosk/Page/Home: a<b&\"c\"\n -> (none)"}},
      {"group removed", [&] { return Do(session, "Set", Request("<nocharacteristic type=\"Kiosk\"/>")).result; }, "set",
       {"Kiosk/ removed", "Kiosk/Page/ removed"}},
      {"same value", [&] { return Do(session, "Set", Request(In("Display", Parm("Brightness", "40")))).result; }, "set",
       {}},
      {"config file",
       [&] {
         length = sizeof answer;
         return QX_DoConfigFromFileA(session, config.c_str(), "", answer, &length, 0);
       },
       "config-file", {"Display/Brightness: 40 -> 55"}},
      {"import",
       [&] { return Do(session, "Set", Request(In("Display", Parm("Brightness", "60")), " change=\"import\"")).result; },
       "import", {"Display/Brightness: 55 -> 60"}},
      {"rollback",
       [&] {
         return Do(session, "Set", Request(In("Display", Parm("Brightness", "80")), " change=\"rollback\" reverts=\"1\""))
             .result;
       },
       "rollback", {"Display/Brightness: 60 -> 80"}},
      {"reset",
       [&] {
         Do(session, "Set", Request(In("Extra", Parm("X", "1"))));
         return QX_ResetStore(session);
       },
       "reset", {"Extra/ removed", "Extra/X: 1 -> (none)"}},
  };
  uint64_t last = History().current;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(row.change(), QxResultOk);
    ChangeLog log = History(last);
    ASSERT_FALSE(log.entries.empty());
    const ChangeEntry& entry = log.entries.back();
    EXPECT_EQ(entry.sequence, log.current);
    EXPECT_GT(entry.sequence, last);
    last = entry.sequence;
    EXPECT_EQ(kestro::detail::ChangeKindName(entry.kind), std::string(row.kind));
    EXPECT_THAT(Lines(entry), ::testing::UnorderedElementsAreArray(row.lines));
    EXPECT_EQ(entry.pid, static_cast<uint64_t>(getpid()));
    EXPECT_EQ(entry.uid, static_cast<uint64_t>(geteuid()));
    EXPECT_EQ(entry.session, "HISTORY_TEST");
    EXPECT_FALSE(entry.program.empty());
    EXPECT_NEAR(static_cast<double>(entry.time), static_cast<double>(time(nullptr)), 5.0);
  }
  EXPECT_EQ(History().entries.back().reverts, 0u);
  // rollback names the entry it takes back; the history survives the reset.
  ChangeLog all = History();
  ASSERT_EQ(all.entries.size(), 10u);
  EXPECT_EQ(all.entries[7].reverts, 1u);
  EXPECT_EQ(all.oldest, 1u);
}

// Sets of another process, killed before its fold, are in the history
// (from the journal), and reach the file once at the next fold; numbers keep
// rising across folds, resets and processes.
TEST_F(HistoryTest, AKilledWriterLosesNoEntryAndNumbersNeverRepeat) {
  ASSERT_EQ(Do(session, "Set", Request(In("A", Parm("N", "0")))).result, QxResultOk);
  Fold();
  pid_t child = fork();
  if (child == 0) {
    QxHandle mine = 0;
    if (QX_ConnectA(&mine, "KILLED", 0) != QxResultOk) _exit(3);
    for (int i = 1; i <= 5; ++i)
      if (Do(mine, "Set", Request(In("A", Parm("N", std::to_string(i))))).result != QxResultOk) _exit(4);
    raise(SIGKILL);
    _exit(5);
  }
  int status = WaitBounded(child, 60);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ChangeLog log = History();
  ASSERT_EQ(log.entries.size(), 6u);
  for (size_t i = 0; i < log.entries.size(); ++i) EXPECT_EQ(log.entries[i].sequence, i + 1);
  EXPECT_EQ(log.entries[5].session, "KILLED");
  EXPECT_EQ(log.entries[5].pid, static_cast<uint64_t>(child));
  EXPECT_EQ(Lines(log.entries[5]), std::vector<std::string>{"A/N: 4 -> 5"});
  // Not in the file yet: the records are in the journal only.
  EXPECT_THAT(HistoryFile(), Not(HasSubstr("session=\"KILLED\"")));
  ASSERT_EQ(Do(session, "Set", Request(In("A", Parm("N", "6")))).result, QxResultOk);
  Fold();
  std::string file = HistoryFile();
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 7);
  ASSERT_EQ(QX_ResetStore(session), QxResultOk);
  ASSERT_EQ(Do(session, "Set", Request(In("A", Parm("N", "7")))).result, QxResultOk);
  Fold();
  log = History();
  ASSERT_EQ(log.entries.size(), 9u);
  for (size_t i = 0; i < log.entries.size(); ++i) EXPECT_EQ(log.entries[i].sequence, i + 1);
  // A store that lost its number (an edit by hand, a copy from elsewhere)
  // goes on from the history file.
  std::string text = ReadFileText(store);
  size_t at = text.find(" history-sequence=\"");
  ASSERT_NE(at, std::string::npos);
  text.erase(at, text.find('"', at + 19) + 1 - at);
  WriteFileText(store, text);
  chmod(store.c_str(), 0600);
  ASSERT_EQ(Do(session, "Set", Request(In("A", Parm("N", "8")))).result, QxResultOk);
  EXPECT_EQ(History().current, 10u);
}

// A fold whose new store could not take the old one's place has written
// the entries already; the next fold does not write them again.
TEST_F(HistoryTest, AFoldCutShortWritesNoEntryTwice) {
  ASSERT_EQ(Do(session, "Set", Request(In("A", Parm("N", "0")))).result, QxResultOk);
  Fold();
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(Do(session, "Set", Request(In("A", Parm("N", std::to_string(i))))).result, 0u);
  QxTestFailStoreFile(StoreFileRename, 1, EIO);
  Fold();
  QxTestClearStoreFileFaults();
  EXPECT_THAT(HistoryFile(), HasSubstr("new=\"3\""));
  ASSERT_EQ(Do(session, "Set", Request(In("A", Parm("N", "4")))).result, QxResultOk);
  Fold();
  std::string file = HistoryFile();
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 5) << file;
  ChangeLog log = History();
  ASSERT_EQ(log.entries.size(), 5u);
  EXPECT_EQ(log.entries.back().sequence, 5u);
}

// A reader that keeps up is answered from the journal's entries alone; what
// it gets is, for every sequence it may ask after, exactly the whole
// history's entries after that sequence: across a fold, a fold cut short
// (entries both in the file and in the journal) and the first Set after it.
TEST_F(HistoryTest, ReadingAfterAnySequenceMatchesTheWholeHistory) {
  auto check = [&](const char* when) {
    std::vector<std::string> all;
    uint64_t current = 0;
    std::string detail;
    ASSERT_EQ(kestro::detail::ReadAllChangeLines(&all, &current, &detail, nullptr), QxResultOk) << detail;
    for (uint64_t after = 0; after <= current + 1; ++after) {
      std::vector<uint64_t> expected;
      for (const std::string& line : all) {
        uint64_t sequence = kestro::detail::ChangeEntrySequence(line.c_str());
        if (sequence > after) expected.push_back(sequence);
      }
      ChangeLog log = History(after);
      std::vector<uint64_t> got;
      for (const ChangeEntry& entry : log.entries) got.push_back(entry.sequence);
      EXPECT_EQ(got, expected) << when << ", after " << after;
      EXPECT_EQ(log.current, current) << when << ", after " << after;
      if (after < current) {
        EXPECT_LE(log.oldest, after + 1) << when << ", after " << after;
      }
    }
  };
  ASSERT_EQ(Do(session, "Set", Request(In("A", Parm("N", "0")))).result, QxResultOk);
  check("first Set");
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(Do(session, "Set", Request(In("A", Parm("N", std::to_string(i))))).result, 0u);
  check("journal");
  Fold();
  check("folded");
  ASSERT_EQ(Do(session, "Set", Request(In("B", Parm("M", "1")))).result, QxResultOk);
  ASSERT_EQ(Do(session, "Set", Request(In("B", Parm("M", "2")))).result, QxResultOk);
  QxTestFailStoreFile(StoreFileRename, 1, EIO);
  Fold();
  QxTestClearStoreFileFaults();
  check("fold cut short");
  ASSERT_EQ(Do(session, "Set", Request(In("A", Parm("N", "4")))).result, QxResultOk);
  check("after it");
}

// A rewrite writes its entry before its store takes the old one's place;
// when the store never does, the next change still gets a number of its
// own, and its entry is kept.
TEST_F(HistoryTest, ANumberIsNeverGivenTwiceAfterARewriteThatDidNotHappen) {
  QxTestFailStoreFile(StoreFileRename, 1, EIO);
  EXPECT_NE(Do(session, "Set", Request(In("A", Parm("N", "lost")))).result, QxResultOk);
  QxTestClearStoreFileFaults();
  ASSERT_EQ(Do(session, "Set", Request(In("A", Parm("N", "kept")))).result, QxResultOk);
  ChangeLog log = History();
  ASSERT_FALSE(log.entries.empty());
  EXPECT_EQ(log.entries.back().sequence, 2u);
  EXPECT_EQ(Lines(log.entries.back()), (std::vector<std::string>{"A/ created", "A/N: (none) -> kept"}));
  EXPECT_THAT(HistoryFile(), HasSubstr("new=\"kept\""));
}

TEST_F(HistoryTest, SecretsAreNeverWrittenOnlyThatTheyChanged) {
  ASSERT_EQ(Do(session, "Set", Request(In("Network", In("WiFi", Parm("Passphrase", "hunter2-secret"))))).result,
            QxResultOk);
  ASSERT_EQ(Do(session, "Set", Request(In("Network", In("WiFi", Parm("Passphrase", "second-secret"))))).result,
            QxResultOk);
  ChangeLog log = History();
  ASSERT_EQ(log.entries.size(), 2u);
  ASSERT_EQ(log.entries[1].settings.size(), 1u);
  EXPECT_TRUE(log.entries[1].settings[0].secret);
  EXPECT_EQ(Line(log.entries[1].settings[0]), "Network/WiFi/Passphrase: (secret) -> (secret)");
  Fold();
  ASSERT_EQ(QX_ResetStore(session), QxResultOk);
  std::string file = HistoryFile();
  EXPECT_THAT(file, HasSubstr("path=\"Network/WiFi/Passphrase\" secret=\"true\""));
  EXPECT_THAT(file, Not(HasSubstr("hunter2")));
  EXPECT_THAT(file, Not(HasSubstr("second-secret")));
  struct stat status;
  ASSERT_EQ(stat((store + ".history").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(HistoryTest, TheHistoryKeepsItsBoundsOldestFirst) {
  struct Bound {
    const char* variable;
    const char* value;
  };
  for (Bound bound : {Bound{"KESTRO_HISTORY_ENTRIES", "4"}, Bound{"KESTRO_HISTORY_BYTES", "1200"}}) {
    SCOPED_TRACE(bound.variable);
    unlink((store + ".history").c_str());
    setenv(bound.variable, bound.value, 1);
    for (int i = 0; i < 12; ++i) {
      ASSERT_EQ(Do(session, "Set", Request(In("A", Parm("N", std::to_string(i))))).result, QxResultOk);
      Fold();
    }
    unsetenv(bound.variable);
    std::string file = HistoryFile();
    size_t lines = std::count(file.begin(), file.end(), '\n');
    ChangeLog log = History();
    if (std::string(bound.variable) == "KESTRO_HISTORY_ENTRIES") EXPECT_EQ(lines, 4u);
    else EXPECT_LE(file.size(), 1200u);
    EXPECT_GT(lines, 1u);
    EXPECT_EQ(log.entries.size(), lines);
    EXPECT_EQ(log.oldest, log.current - lines + 1);
    EXPECT_EQ(log.entries.back().sequence, log.current);
  }
}

// A damaged history, or one that fails the checks, is set aside and begun
// again; the Set goes through and the next answer says so.
TEST_F(HistoryTest, ADamagedHistoryIsSetAsideAndNeverStopsASet) {
  struct Damage {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  std::vector<Damage> damages = {
      {"a line that is no entry", [](const std::string& path) {
         std::string text = ReadFileText(path);
         WriteFileText(path, "garbage\n" + text);
       }},
      {"numbers out of order", [](const std::string& path) {
         std::string text = ReadFileText(path);
         WriteFileText(path, text + text);
       }},
      {"writable by others", [](const std::string& path) { chmod(path.c_str(), 0666); }},
      {"a link", [](const std::string& path) {
         std::string target = path + "-elsewhere";
         rename(path.c_str(), target.c_str());
         symlink(target.c_str(), path.c_str());
       }},
  };
  std::string path = store + ".history";
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    ASSERT_EQ(Do(session, "Set", Request(In("A", Parm("N", damage.name)))).result, QxResultOk);
    Fold();
    ASSERT_TRUE(FileExists(path));
    damage.make(path);
    ASSERT_EQ(Do(session, "Set", Request(In("A", Parm("N", std::string(damage.name) + "!")))).result, QxResultOk);
    Fold();
    Reply next = Do(session, "Get", Request(In("A", "<parm-query name=\"N\"/>")));
    EXPECT_THAT(next.answer, HasSubstr("0xC1710058"));
    EXPECT_THAT(next.answer, HasSubstr(std::string("!\"")));
    struct stat status;
    ASSERT_EQ(lstat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_THAT(HistoryFile(), HasSubstr(std::string("new=\"") + damage.name + "!\""));
    // Every later reader is told, also in another process.
    ChangeLog log = History();
    ASSERT_EQ(log.notes.size(), 1u);
    EXPECT_THAT(log.notes[0], HasSubstr("the history was set aside at "));
    EXPECT_THAT(InChild([] {
                  QxHandle mine = 0;
                  QX_ConnectA(&mine, "READER", 0);
                  return Do(mine, "Get", Request("<history limit=\"1\"/>")).answer;
                }),
                HasSubstr("<history-note desc=\"the history was set aside at "));
    std::vector<std::string> aside;
    for (const std::string& name : FolderEntries(folder))
      if (name.rfind("settings.xml.history.damaged-", 0) == 0) aside.push_back(name);
    EXPECT_FALSE(aside.empty());
    for (const std::string& name : aside) unlink((folder + "/" + name).c_str());
    unlink((path + "-elsewhere").c_str());
  }
}

TEST_F(HistoryTest, AnOriginIsRecordedWithItsSetAndFoundByRequestId) {
  EXPECT_EQ(QX_SetRequestOrigin(session, "fleet/tower-7", "req-0042 <&\"'>"), QxResultOk);
  ASSERT_EQ(Do(session, "Set", Request(In("A", Parm("N", "1")))).result, QxResultOk);
  ASSERT_EQ(Do(session, "Set", Request(In("A", Parm("N", "2")))).result, QxResultOk);
  ChangeLog log = History();
  ASSERT_EQ(log.entries.size(), 2u);
  EXPECT_EQ(log.entries[0].requester, "fleet/tower-7");
  EXPECT_EQ(log.entries[0].requestId, "req-0042 <&\"'>");
  EXPECT_EQ(log.entries[1].requester, "");  // used up by the first Set
  for (bool folded : {false, true}) {
    SCOPED_TRACE(folded ? "from the file" : "from the journal");
    if (folded) Fold();
    ChangeEntry found;
    bool there = false;
    std::string detail;
    ASSERT_EQ(kestro::detail::FindChangeByRequest("fleet/tower-7", "req-0042 <&\"'>", &found, &there, &detail), 0u);
    EXPECT_TRUE(there);
    EXPECT_EQ(found.sequence, 1u);
    ASSERT_EQ(kestro::detail::FindChangeByRequest("fleet/tower-7", "req-0043", &found, &there, &detail), 0u);
    EXPECT_FALSE(there);
  }
  // A dry run does not use it; a taken-back one is gone.
  EXPECT_EQ(QX_SetRequestOrigin(session, "r", "1"), QxResultOk);
  ASSERT_EQ(Do(session, "Set", Request(In("A", Parm("N", "3"))), QX_FLAG_DRY_RUN).result, QxResultOk);
  EXPECT_EQ(QX_SetRequestOrigin(session, "", ""), QxResultOk);
  ASSERT_EQ(Do(session, "Set", Request(In("A", Parm("N", "3")))).result, QxResultOk);
  EXPECT_EQ(History().entries.back().requester, "");
  // What cannot be an origin.
  EXPECT_EQ(QX_SetRequestOrigin(session, nullptr, "1"), QxResultInvalidArgument);
  EXPECT_EQ(QX_SetRequestOrigin(session, "r", ""), QxResultInvalidArgument);
  EXPECT_EQ(QX_SetRequestOrigin(session, "r", "line\nbreak"), QxResultInvalidArgument);
  EXPECT_EQ(QX_SetRequestOrigin(session, std::string(QX_ORIGIN_MAX_LENGTH + 1, 'r').c_str(), "1"),
            QxResultInvalidArgument);
  EXPECT_EQ(QX_SetRequestOrigin(session + 100, "r", "1"), QxResultSessionNotOpen);
}

TEST_F(HistoryTest, TheHistoryQueryAnswersAfterLimitPathAndOrigin) {
  ASSERT_EQ(Do(session, "Set", Request(In("Display", Parm("Brightness", "10")))).result, QxResultOk);
  ASSERT_EQ(Do(session, "Set", Request(In("Audio", Parm("Volume", "3")))).result, QxResultOk);
  EXPECT_EQ(QX_SetRequestOrigin(session, "fleet", "x-1"), QxResultOk);
  ASSERT_EQ(Do(session, "Set", Request(In("Display", Parm("Brightness", "20")))).result, QxResultOk);
  Fold();
  ASSERT_EQ(Do(session, "Set", Request(In("Audio", Parm("Volume", "4")))).result, QxResultOk);
  struct Ask {
    const char* attributes;
    std::vector<std::string> sequences;
  };
  for (const Ask& ask : {Ask{"", {"1", "2", "3", "4"}}, Ask{" after=\"2\"", {"3", "4"}},
                         Ask{" limit=\"1\"", {"4"}}, Ask{" path=\"Display\"", {"1", "3"}},
                         Ask{" path=\"/Display/Brightness\" limit=\"1\"", {"3"}},
                         Ask{" requester=\"fleet\" request-id=\"x-1\"", {"3"}}}) {
    SCOPED_TRACE(ask.attributes);
    Reply reply = Do(session, "Get", Request(std::string("<history") + ask.attributes + "/>"));
    ASSERT_EQ(reply.result, QxResultOk) << reply.answer;
    EXPECT_THAT(reply.answer, HasSubstr("<history current=\"4\" oldest=\"1\">"));
    std::vector<std::string> found;
    for (size_t at = 0; (at = reply.answer.find("<change seq=\"", at)) != std::string::npos; at += 13)
      found.push_back(reply.answer.substr(at + 13, reply.answer.find('"', at + 13) - at - 13));
    EXPECT_EQ(found, ask.sequences);
  }
  Reply bad = Do(session, "Get", Request("<history since=\"1\"/>"));
  EXPECT_EQ(bad.result, QxResultHistoryQueryMalformed);
  EXPECT_THAT(bad.answer, HasSubstr("since on &lt;history&gt;"));
  EXPECT_EQ(Do(session, "Get", Request("<history after=\"x\"/>")).result, QxResultHistoryQueryMalformed);
}

// An edit by hand caught up with: the journal's Sets keep their entries and
// the replay is an entry of its own, naming what it changed in the edited
// store.
TEST_F(HistoryTest, AReplayOntoAnEditedStoreIsAnEntryOfItsOwn) {
  ASSERT_EQ(Do(session, "Set", Request(In("A", Parm("N", "1") + Parm("M", "1")))).result, QxResultOk);
  Fold();
  std::string folded = ReadFileText(store);
  EXPECT_EQ(InChild([] {
              QxHandle mine = 0;
              QX_ConnectA(&mine, "ELSEWHERE", 0);
              return std::to_string(Do(mine, "Set", Request(In("A", Parm("N", "2")))).result);
            }),
            "0");
  // The person edits the store as it was folded, changing M.
  size_t at = folded.find("name=\"M\" value=\"1\"");
  ASSERT_NE(at, std::string::npos);
  folded.replace(at, 18, "name=\"M\" value=\"9\"");
  WriteFileText(store + ".edit", folded);
  chmod((store + ".edit").c_str(), 0600);
  rename((store + ".edit").c_str(), store.c_str());
  Reply reply = Do(session, "Get", Request(In("A", "<parm-query name=\"N\"/><parm-query name=\"M\"/>")));
  EXPECT_THAT(reply.answer, HasSubstr("value=\"2\""));
  EXPECT_THAT(reply.answer, HasSubstr("value=\"9\""));
  ChangeLog log = History();
  ASSERT_EQ(log.entries.size(), 3u);
  EXPECT_EQ(log.entries[1].session, "ELSEWHERE");
  EXPECT_EQ(kestro::detail::ChangeKindName(log.entries[2].kind), std::string("replay"));
  EXPECT_EQ(Lines(log.entries[2]), std::vector<std::string>{"A/N: 1 -> 2"});
}

}  // namespace
