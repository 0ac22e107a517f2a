// The store on disk: a store that does not parse is never touched, I/O
// failures at every step of a Set (and at every call of each step, in the
// sweeps at the end) leave the store as it was with no temporary file behind, a planted file at a temporary path redirects
// nothing, changes made by another writer are seen, and configuration from
// a file applies a Set document from disk.
#include <gmock/gmock.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "tests/service/service_fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kBrightnessSet =
    "<wap-provisioningdoc><characteristic type=\"Display\"><parm name=\"Brightness\" value=\"%\"/>"
    "</characteristic></wap-provisioningdoc>";
const std::string kBrightnessGet =
    "<wap-provisioningdoc><characteristic type=\"Display\"><parm-query name=\"Brightness\"/>"
    "</characteristic></wap-provisioningdoc>";

std::string SetBrightness(int value) {
  std::string request = kBrightnessSet;
  return request.replace(request.find('%'), 1, std::to_string(value));
}

std::string BrightnessOf(const std::string& answer) {
  size_t at = answer.find("value=\"");
  if (at == std::string::npos) return "";
  at += 7;
  return answer.substr(at, answer.find('"', at) - at);
}

TEST_F(ServiceTest, MalformedStoreIsNeverOverwrittenAndEveryRequestNamesWhere) {
  const std::string broken = "<wap-provisioningdoc>\n  <characteristic type=\"Display\">\n  </oops>\n";
  WriteFileText(store, broken);
  for (int round = 0; round < 2; ++round) {
    Reply get = Get(kBrightnessGet);
    EXPECT_EQ(get.result, QxResultStoreMalformed);
    EXPECT_THAT(get.answer, HasSubstr(store + ": Mismatched end tag at line 3, column 10"));
    Reply set = Set(SetBrightness(1));
    EXPECT_EQ(set.result, QxResultStoreMalformed);
    Reply dry = Set(SetBrightness(1), QX_FLAG_DRY_RUN);
    EXPECT_EQ(dry.result, QxResultStoreMalformed);
  }
  EXPECT_EQ(ReadFileText(store), broken);
  EXPECT_THAT(Leftovers(), ::testing::IsEmpty());
  EXPECT_FALSE(FileExists(store + ".journal"));

  // Repaired (here: removed), the store works again.
  unlink(store.c_str());
  EXPECT_EQ(Set(SetBrightness(7)).result, QxResultOk);
  EXPECT_EQ(BrightnessOf(Get(kBrightnessGet).answer), "7");
}

TEST_F(ServiceTest, StoreWithAnotherRootIsMalformedToo) {
  WriteFileText(store, "<settings/>");
  Reply get = Get(kBrightnessGet);
  EXPECT_EQ(get.result, QxResultStoreMalformed);
  EXPECT_THAT(get.answer, HasSubstr("&lt;settings&gt;"));
  EXPECT_EQ(ReadFileText(store), "<settings/>");
}

struct FaultCase {
  StoreFileStep step;
  int error;
  uint32_t result;
};

TEST_F(ServiceTest, FailedFirstWriteLeavesNoStoreAndNoTemporaryFile) {
  // The first Set writes the whole store: new file, flush, rename, folder flush.
  const FaultCase kFaults[] = {
      {StoreFileOpen, ENOSPC, QxResultStoreWriteFailed},
      {StoreFileWrite, ENOSPC, QxResultStoreWriteFailed},
      {StoreFileFlush, EIO, QxResultStoreFlushFailed},
      {StoreFileRename, EROFS, QxResultStoreRenameFailed},
      {StoreFileLock, ENOLCK, QxResultStoreLockFailed},
  };
  ASSERT_EQ(Get(kBrightnessGet).result, QxResultOk);  // the lock file is open
  for (const FaultCase& c : kFaults) {
    QxTestFailStoreFile(c.step, 1, c.error);
    Reply reply = Set(SetBrightness(99));
    QxTestClearStoreFileFaults();
    EXPECT_EQ(reply.result, c.result) << c.step;
    EXPECT_THAT(reply.answer, HasSubstr(strerror(c.error))) << c.step;
    EXPECT_FALSE(FileExists(store)) << c.step;
    EXPECT_THAT(Leftovers(), ::testing::IsEmpty()) << c.step;
    EXPECT_EQ(BrightnessOf(Get(kBrightnessGet).answer), "80") << c.step;
  }
  EXPECT_EQ(Set(SetBrightness(12)).result, QxResultOk);
  EXPECT_EQ(BrightnessOf(Get(kBrightnessGet).answer), "12");
}

TEST_F(ServiceTest, FailedJournalWriteOrFlushLosesOnlyThatSet) {
  // Later Sets go to the journal: one record, one flush.
  ASSERT_EQ(Set(SetBrightness(11)).result, QxResultOk);
  ASSERT_EQ(Set(SetBrightness(12)).result, QxResultOk);
  const std::string storeBytes = ReadFileText(store);
  const FaultCase kFaults[] = {
      {StoreFileWrite, ENOSPC, QxResultStoreWriteFailed},
      {StoreFileFlush, EIO, QxResultStoreFlushFailed},
      {StoreFileLock, ENOLCK, QxResultStoreLockFailed},
  };
  for (const FaultCase& c : kFaults) {
    QxTestFailStoreFile(c.step, 1, c.error);
    Reply reply = Set(SetBrightness(99));
    QxTestClearStoreFileFaults();
    EXPECT_EQ(reply.result, c.result) << c.step;
    EXPECT_THAT(reply.answer, HasSubstr(strerror(c.error))) << c.step;
    EXPECT_EQ(ReadFileText(store), storeBytes) << c.step;
    EXPECT_EQ(BrightnessOf(Get(kBrightnessGet).answer), "12") << c.step;
  }
  // What a fresh reader of the files sees is the same.
  Uninit();
  EXPECT_THAT(ReadFileText(store), HasSubstr("name=\"Brightness\" value=\"12\""));
  EXPECT_THAT(Leftovers(), ::testing::IsEmpty());
}

TEST_F(ServiceTest, FailedFoldKeepsStoreAndJournal) {
  ASSERT_EQ(Set(SetBrightness(13)).result, QxResultOk);
  Uninit();
  ASSERT_EQ(Set(SetBrightness(14)).result, QxResultOk);  // a journal record
  const std::string storeBytes = ReadFileText(store);
  const FaultCase kFaults[] = {
      {StoreFileOpen, ENOSPC, 0}, {StoreFileWrite, ENOSPC, 0}, {StoreFileFlush, EIO, 0},
      {StoreFileRename, EROFS, 0}, {StoreFileLock, ENOLCK, 0},
  };
  for (const FaultCase& c : kFaults) {
    QxTestFailStoreFile(c.step, 1, c.error);
    Uninit();  // the last session closes: the journal would be folded
    QxTestClearStoreFileFaults();
    EXPECT_EQ(ReadFileText(store), storeBytes) << c.step;
    EXPECT_THAT(Leftovers(), ::testing::IsEmpty()) << c.step;
    EXPECT_EQ(BrightnessOf(Get(kBrightnessGet).answer), "14") << c.step;
  }
  Uninit();
  EXPECT_THAT(ReadFileText(store), HasSubstr("name=\"Brightness\" value=\"14\""));
}

TEST_F(ServiceTest, ReadOnlyFolderFailsTheSetAndLeavesNothing) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  chmod(folder.c_str(), 0500);
  Reply reply = Set(SetBrightness(22));
  chmod(folder.c_str(), 0700);
  EXPECT_NE(reply.result, QxResultOk);
  EXPECT_FALSE(FileExists(store));
}

TEST_F(ServiceTest, UnreadableStoreIsReportedAndKept) {
  ASSERT_EQ(Set(SetBrightness(5)).result, QxResultOk);
  Uninit();
  QxTestFailStoreFile(StoreFileRead, 1, EIO);
  // The cache is fresh, so only a change forces a read: touch the file.
  std::string text = ReadFileText(store);
  WriteFileText(store, text + "\n");
  WaitOutTheRecheckBound();
  Reply reply = Get(kBrightnessGet);
  EXPECT_EQ(reply.result, QxResultStoreReadFailed);
  EXPECT_EQ(ReadFileText(store), text + "\n");
}

TEST_F(ServiceTest, SetFollowsALinkAtTheStorePathToItsTarget) {
  // A link at the store's path is followed on purpose: the new store is a
  // new file beside the target (created exclusively, renamed over it), the
  // link stays, and the journal and lock live beside the target.
  std::string real = folder + "/real.xml";
  WriteFileText(real, "<wap-provisioningdoc/>");
  chmod(real.c_str(), 0600);
  ASSERT_EQ(symlink("real.xml", store.c_str()), 0);
  ASSERT_EQ(Set(SetBrightness(3)).result, QxResultOk);
  Uninit();  // the journal is folded into a new store file
  EXPECT_THAT(ReadFileText(real), HasSubstr("value=\"3\""));
  struct stat status;
  ASSERT_EQ(lstat(store.c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  ASSERT_EQ(lstat(real.c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_TRUE(FileExists(real + ".lock"));
  EXPECT_FALSE(FileExists(store + ".lock"));
}

TEST_F(ServiceTest, ChangesByAnotherWriterAreSeen) {
  ASSERT_EQ(Set(SetBrightness(40)).result, QxResultOk);
  ASSERT_EQ(BrightnessOf(Get(kBrightnessGet).answer), "40");
  // An edit by hand of the same size and the same second.
  std::string text = ReadFileText(store);
  size_t at = text.find("value=\"40\"");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 10, "value=\"41\"");
  WriteFileText(store, text);
  WaitOutTheRecheckBound();
  EXPECT_EQ(BrightnessOf(Get(kBrightnessGet).answer), "41");
}

TEST_F(ServiceTest, ConfigFromFileAppliesTheDocumentAndWritesTheAnswerFile) {
  std::string config = folder + "/config.xml";
  std::string answerFile = folder + "/answer.xml";
  WriteFileText(config, "<?xml version=\"1.0\"?>\n<wap-provisioningdoc>\n\t<characteristic type=\"Display\">\n"
                        "\t\t<parm name=\"Brightness\" value=\"64\"/>\n\t</characteristic>\n</wap-provisioningdoc>\n");
  char answer[4096];
  uint32_t length = sizeof answer;
  ASSERT_EQ(KestroConfigFromFileA(config.c_str(), answerFile.c_str(), answer, &length, 0), QxResultOk) << answer;
  EXPECT_THAT(std::string(answer), HasSubstr("<parm name=\"Brightness\" value=\"64\"/>"));
  EXPECT_EQ(ReadFileText(answerFile), std::string(answer));
  EXPECT_EQ(BrightnessOf(Get(kBrightnessGet).answer), "64");

  // Without an answer file.
  WriteFileText(config, SetBrightness(65));
  length = sizeof answer;
  ASSERT_EQ(KestroConfigFromFileA(config.c_str(), "", answer, &length, 0), QxResultOk);
  EXPECT_EQ(BrightnessOf(Get(kBrightnessGet).answer), "65");
}

TEST_F(ServiceTest, ConfigFromFileThatCannotBeReadOrParsedAppliesNothing) {
  std::string config = folder + "/config.xml";
  char answer[4096];
  uint32_t length = sizeof answer;
  EXPECT_EQ(KestroConfigFromFileA((folder + "/missing.xml").c_str(), "", answer, &length, 0),
            QxResultConfigFileUnreadable);
  EXPECT_THAT(std::string(answer), HasSubstr("missing.xml"));

  WriteFileText(config, "<wap-provisioningdoc>\n<characteristic type=\"Display\">\n"
                        "<parm name=\"Brightness\" value=\"1\"/>\n");
  length = sizeof answer;
  EXPECT_EQ(KestroConfigFromFileA(config.c_str(), "", answer, &length, 0), QxResultConfigFileMalformed);
  EXPECT_THAT(std::string(answer), HasSubstr("config.xml: Incomplete XML document at line 4, column 1"));

  // An answer file that cannot be made applies nothing either.
  WriteFileText(config, SetBrightness(2));
  length = sizeof answer;
  EXPECT_EQ(KestroConfigFromFileA(config.c_str(), (folder + "/no/such/folder/a.xml").c_str(), answer, &length, 0),
            QxResultAnswerFileFailed);
  EXPECT_FALSE(FileExists(store));
}

TEST_F(ServiceTest, ExplicitStorePathWinsOverXdgAndHome) {
  std::string xdg = folder + "/xdg";
  std::string home = folder + "/home";
  setenv("XDG_STATE_HOME", xdg.c_str(), 1);
  setenv("HOME", home.c_str(), 1);
  // KESTRO_STORE comes before QXAPI_STORE; an empty one counts as unset.
  std::string kestroStore = folder + "/kestro-store/settings.xml";
  setenv("KESTRO_STORE", kestroStore.c_str(), 1);
  ASSERT_EQ(Set(SetBrightness(1)).result, QxResultOk);
  EXPECT_TRUE(FileExists(kestroStore));
  EXPECT_FALSE(FileExists(store));
  setenv("KESTRO_STORE", "", 1);
  ASSERT_EQ(Set(SetBrightness(1)).result, QxResultOk);
  unsetenv("KESTRO_STORE");
  EXPECT_TRUE(FileExists(store));
  unsetenv("QXAPI_STORE");
  ASSERT_EQ(Set(SetBrightness(2)).result, QxResultOk);
  EXPECT_TRUE(FileExists(xdg + "/kestro/settings.xml"));
  setenv("XDG_STATE_HOME", "relative/path", 1);  // not absolute: ignored
  ASSERT_EQ(Set(SetBrightness(3)).result, QxResultOk);
  EXPECT_TRUE(FileExists(home + "/.local/state/kestro/settings.xml"));
  struct stat status;
  ASSERT_EQ(stat((home + "/.local/state/kestro").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  unsetenv("XDG_STATE_HOME");
  setenv("QXAPI_STORE", store.c_str(), 1);
}

TEST_F(ServiceTest, ResetPutsTheFactoryDefaultsBackEvenOverAStoreThatDoesNotParse) {
  ASSERT_EQ(Set(SetBrightness(5)).result, QxResultOk);
  ASSERT_EQ(Set(SetBrightness(6)).result, QxResultOk);  // a journal record too
  QxHandle session = 0;
  ASSERT_EQ(QX_ConnectA(&session, "reset test", 0), QxResultOk);
  EXPECT_EQ(QX_ResetStore(session), QxResultOk);
  EXPECT_EQ(BrightnessOf(Get(kBrightnessGet).answer), "80");
  EXPECT_THAT(ReadFileText(store), HasSubstr("name=\"Brightness\" value=\"80\""));

  WriteFileText(store, "<broken");
  WaitOutTheRecheckBound();
  EXPECT_EQ(Get(kBrightnessGet).result, QxResultStoreMalformed);
  EXPECT_EQ(QX_ResetStore(session), QxResultOk);
  EXPECT_EQ(BrightnessOf(Get(kBrightnessGet).answer), "80");
  EXPECT_EQ(QX_Disconnect(session), QxResultOk);
  EXPECT_EQ(QX_ResetStore(session), QxResultSessionNotOpen);
}

TEST_F(ServiceTest, SessionsHaveFreshHandlesAndUniqueNames) {
  QxHandle first = 0, second = 0, again = 0;
  ASSERT_EQ(QX_ConnectA(&first, "one", 0), QxResultOk);
  EXPECT_NE(first, 0u);
  EXPECT_EQ(QX_ConnectA(&again, "one", 0), QxResultSessionNameInUse);
  ASSERT_EQ(QX_ConnectA(&second, "two", 0), QxResultOk);
  EXPECT_NE(second, first);
  EXPECT_EQ(QX_Disconnect(first), QxResultOk);
  EXPECT_EQ(QX_Disconnect(first), QxResultSessionNotOpen);
  char answer[256];
  uint32_t length = sizeof answer;
  EXPECT_EQ(QX_DoActionA(first, nullptr, "Get", kBrightnessGet.c_str(), answer, &length, 0, 0, 0),
            QxResultSessionNotOpen);
  length = sizeof answer;
  EXPECT_EQ(QX_DoActionA(second, nullptr, "Delete", kBrightnessGet.c_str(), answer, &length, 0, 0, 0),
            QxResultUnknownAction);
  length = sizeof answer;
  EXPECT_EQ(QX_DoActionA(second, nullptr, "Get", "<wap-provisioningdoc>", answer, &length, 0, 0, 0),
            QxResultMalformedRequest);
  EXPECT_THAT(std::string(answer), HasSubstr("Incomplete XML document at line 1, column 22"));
  length = sizeof answer;
  EXPECT_EQ(QX_DoActionA(second, nullptr, "Get", nullptr, answer, &length, 0, 0, 0), QxResultInvalidArgument);
  EXPECT_EQ(QX_DoActionA(second, nullptr, "Get", kBrightnessGet.c_str(), answer, nullptr, 0, 0, 0),
            QxResultInvalidArgument);
  // The name of a closed session may be used again.
  EXPECT_EQ(QX_ConnectA(&again, "one", 0), QxResultOk);
  EXPECT_NE(again, first);
  QX_Disconnect(again);
  QX_Disconnect(second);
}

// --- Every call of every step failing in turn ---

// One situation a Set (or a fold) can meet the disk in: how to get there from
// an empty folder, and the action whose calls are failed.
struct SweepCase {
  const char* name;
  void (*setUp)();
  uint32_t (*action)();
  bool changes;  // the action succeeding changes what a reader finds
};

struct SweepFigures {
  uint32_t points = 0;     // calls failed, one run each
  uint32_t refused = 0;    // the action failed and nothing changed
  uint32_t committed = 0;  // the call failed after the change was durable
  uint32_t undurable = 0;  // the folder flush after the rename failed
};

const StoreFileStep kSweptSteps[] = {StoreFileOpen, StoreFileWrite, StoreFileFlush,
                                     StoreFileRename, StoreFileLock, StoreFileRead};
const int kStepErrors[] = {ENOSPC, ENOSPC, EIO, EROFS, ENOLCK, EIO};

class StoreFaultSweep : public ServiceTest {
 protected:
  // A fresh store path for every run, so each starts from the same disk.
  void NewRun() {
    run = folder + "/run-" + std::to_string(runs++);
    ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
    runStore = run + "/settings.xml";
    setenv("QXAPI_STORE", runStore.c_str(), 1);
  }

  std::vector<std::string> RunLeftovers() const {
    std::vector<std::string> found;
    for (const std::string& name : FolderEntries(run))
      if (name != "settings.xml" && name != "settings.xml.lock" && name != "settings.xml.journal" &&
          name != "settings.xml.history" && name != "settings.xml.snapshot")
        found.push_back(name);
    return found;
  }

  std::string Snapshot() const {
    return (FileExists(runStore) ? "store:" + ReadFileText(runStore) : std::string("no store")) +
           "\njournal:" + ReadFileText(runStore + ".journal");
  }

  // The brightness a reader that starts afresh finds: the service is
  // pointed elsewhere and back, which drops its cache, journal and lock.
  std::string FreshBrightness() {
    setenv("QXAPI_STORE", (folder + "/elsewhere/settings.xml").c_str(), 1);
    Get(kBrightnessGet);
    setenv("QXAPI_STORE", runStore.c_str(), 1);
    return BrightnessOf(Get(kBrightnessGet).answer);
  }

  SweepFigures Sweep(const SweepCase& c, StoreFileStep step, int error) {
    SweepFigures figures;
    NewRun();
    c.setUp();
    const std::string before = FreshBrightness();
    QxTestClearStoreFileFaults();
    EXPECT_EQ(c.action(), QxResultOk) << c.name;
    const uint32_t calls = QxTestStoreFileCalls(step);
    const std::string after = FreshBrightness();
    if (c.changes) {
      EXPECT_NE(after, before) << c.name;
    }

    for (uint32_t k = 1; k <= calls; ++k) {
      NewRun();
      c.setUp();
      FreshBrightness();
      const std::string disk = Snapshot();
      QxTestClearStoreFileFaults();
      QxTestFailStoreFile(step, k, error);
      uint32_t result = c.action();
      const bool fired = QxTestStoreFileCalls(step) >= k;
      QxTestClearStoreFileFaults();
      const std::string where = std::string(c.name) + ", step " + std::to_string(step) + ", call " +
                                std::to_string(k) + " of " + std::to_string(calls);
      EXPECT_TRUE(fired) << where;
      EXPECT_THAT(RunLeftovers(), ::testing::IsEmpty()) << where;
      figures.points++;
      const std::string found = FreshBrightness();
      if (result == QxResultStoreFlushFailed && Snapshot() != disk && found == after) {
        // The folder flush (its open or its fsync) comes after the rename:
        // the new store is in place but may not survive a power loss, and
        // the Set says that it failed.
        figures.undurable++;
      } else if (!c.changes) {
        // A fold may leave the records in the journal or in a new store
        // file; either way a reader finds the same settings.
        EXPECT_EQ(found, before) << where;
        if (Snapshot() == disk) figures.refused++;
        else figures.committed++;
      } else if (result != QxResultOk) {
        EXPECT_TRUE(Snapshot() == disk) << where << ": the store or its journal changed";
        EXPECT_EQ(found, before) << where;
        figures.refused++;
      } else {
        EXPECT_EQ(found, after) << where;
        figures.committed++;
      }
    }
    return figures;
  }

  std::string run;
  std::string runStore;
  int runs = 0;
};

// The sweep's cases run outside the fixture's members, through the module.
uint32_t Request(ResultCode (*function)(const char*, char*, uint32_t*, uint32_t), const std::string& text) {
  std::vector<char> answer(1 << 20);
  uint32_t length = static_cast<uint32_t>(answer.size());
  return function(text.c_str(), answer.data(), &length, 0);
}
uint32_t SetTo(int value) { return Request(KestroSetA, SetBrightness(value)); }

// A Set of the brightness and of a setting with a value of about 300 KB:
// the fourth does not fit the journal.
uint32_t SetLarge(char fill, int brightness) {
  return Request(KestroSetA, "<wap-provisioningdoc><characteristic type=\"Applications\"><parm name=\"Banner\" value=\"" +
                                 std::string(300000, fill) + "\" datatype=\"string\"/></characteristic>"
                                 "<characteristic type=\"Display\"><parm name=\"Brightness\" value=\"" +
                                 std::to_string(brightness) + "\"/></characteristic></wap-provisioningdoc>");
}

const SweepCase kSweepCases[] = {
    {"first Set, no store yet", [] { Request(KestroGetA, kBrightnessGet); }, [] { return SetTo(21); },
     true},
    {"Set into the journal",
     [] {
       SetTo(11);
       SetTo(12);
     },
     [] { return SetTo(22); }, true},
    {"first Set of a reader that starts afresh", [] { SetTo(13); }, [] { return SetTo(23); }, true},
    {"Set that finds the journal full and rewrites the store",
     [] {
       SetTo(16);
       for (char fill : {'a', 'b', 'c'}) EXPECT_EQ(SetLarge(fill, 16), QxResultOk);
     },
     [] { return SetLarge('d', 26); }, true},
    {"fold at the last Uninit",
     [] {
       SetTo(14);
       SetTo(15);
     },
     [] {
       Uninit();
       return uint32_t{QxResultOk};
     },
     false},
};

TEST_F(StoreFaultSweep, EveryFailingCallLeavesTheStoreAsItWasOrTheSetDurable) {
  SweepFigures total;
  for (const SweepCase& c : kSweepCases) {
    for (size_t i = 0; i < sizeof kSweptSteps / sizeof kSweptSteps[0]; ++i) {
      SweepFigures figures = Sweep(c, kSweptSteps[i], kStepErrors[i]);
      total.points += figures.points;
      total.refused += figures.refused;
      total.committed += figures.committed;
      total.undurable += figures.undurable;
    }
  }
  // Every situation has its Open, Write, Flush and Lock calls at least.
  EXPECT_GE(total.points, 16u);
  RecordProperty("points", static_cast<int>(total.points));
  std::printf("I/O fault points: %u (refused, nothing changed: %u; failed after the change was durable: %u; "
              "folder flush after the rename: %u)\n",
              total.points, total.refused, total.committed, total.undurable);
}

}  // namespace
