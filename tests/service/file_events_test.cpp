// The files beside the store under real events while real processes run
// Sets through the module: the journal or the lock file removed, files
// planted by another user, hard links and FIFOs at each name, a lock holder
// stopped, the lock file cut short, a disk too small for the journal, the
// answer file naming the store, links at the store's path, and stores of
// the wrong owner or mode. Each ends with every acknowledged Set present,
// or with the request refused by its code and the files unchanged; none
// hangs (each test is bounded by an alarm, each child by a deadline) and
// none ends in a signal.
#include <gmock/gmock.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "service/journal.h"
#include "tests/service/service_fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr uid_t kOtherUser = 65534;

// The module's Set and Get as the children below make them.
uint32_t ServiceTestSet(const std::string& request) {
  std::vector<char> answer(1 << 16);
  uint32_t length = static_cast<uint32_t>(answer.size());
  uint32_t result = KestroSetA(request.c_str(), answer.data(), &length, 0);
  // Shown in the test's log: what a refused Set said.
  if (result != QxResultOk && result != QxResultAnswerTooSmall) fprintf(stderr, "Set refused: %s\n", answer.data());
  return result;
}

std::string ServiceTestCall(const std::string& request) {
  std::vector<char> answer(1 << 20);
  uint32_t length = static_cast<uint32_t>(answer.size());
  if (KestroGetA(request.c_str(), answer.data(), &length, 0) == QxResultAnswerTooSmall) return "";
  return answer.data();
}

std::string SetKey(const std::string& key, int value) {
  return "<wap-provisioningdoc><characteristic type=\"Load\"><parm name=\"" + key + "\" value=\"" +
         std::to_string(value) + "\" datatype=\"integer\"/></characteristic></wap-provisioningdoc>";
}

const char kGetLoad[] = "<wap-provisioningdoc><characteristic-query type=\"Load\"/></wap-provisioningdoc>";

// The value of key in an answer, or -1.
int ValueIn(const std::string& answer, const std::string& key) {
  size_t at = answer.find("name=\"" + key + "\" value=\"");
  if (at == std::string::npos) return -1;
  at = answer.find("value=\"", at) + 7;
  return std::stoi(answer.substr(at, answer.find('"', at) - at));
}

// The Load group as a process that starts afresh reads it.
std::string LoadInFreshProcess() {
  return InChild([] { return ServiceTestCall(kGetLoad); });
}

// A writer in a child: Sets key<i> = i for i = 1..count, reporting each
// acknowledged i through a pipe. Started with Start, read with Collect.
struct Writer {
  pid_t pid = -1;
  int pipeEnd = -1;
  std::vector<int> acknowledged;

  void Start(const std::string& key, int count, bool readBack = false) {
    int ends[2];
    if (pipe(ends) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(ends[0]);
      int lapses = 0;
      for (int i = 1; i <= count; ++i) {
        std::string name = key + std::to_string(i);
        uint32_t result = ServiceTestSet(SetKey(name, i));
        if (result != QxResultOk) continue;
        if (write(ends[1], &i, sizeof i) != sizeof i) _exit(2);
        // Read-after-own-write: this process sees what it just set.
        if (readBack && ValueIn(ServiceTestCall(
                                    "<wap-provisioningdoc><characteristic type=\"Load\"><parm-query name=\"" +
                                    name + "\"/></characteristic></wap-provisioningdoc>"),
                                name) != i)
          lapses++;
      }
      _exit(lapses == 0 ? 0 : 3);
    }
    close(ends[1]);
    pipeEnd = ends[0];
  }
  // Reads acknowledgements until at least until have come (or the pipe ends).
  void ReadUntil(size_t until) {
    int value = 0;
    while (acknowledged.size() < until && read(pipeEnd, &value, sizeof value) == sizeof value)
      acknowledged.push_back(value);
  }
  // Reads the rest and waits for the child; its exit status.
  int Collect(int seconds = 60) {
    ReadUntil(SIZE_MAX);
    close(pipeEnd);
    return WaitBounded(pid, seconds);
  }
};

class FileEventsTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // A hang fails this test (SIGALRM ends the process) instead of stalling
    // the suite.
    alarm(120);
    unsetenv("KESTRO_LOCK_TIMEOUT");
  }
  void TearDown() override {
    alarm(0);
    unsetenv("KESTRO_LOCK_TIMEOUT");
    ServiceTest::TearDown();
  }

  // Every acknowledged key<i> holds i in a process that starts afresh.
  void ExpectAllPresent(const std::string& key, const std::vector<int>& acknowledged) {
    std::string all = LoadInFreshProcess();
    int missing = 0;
    std::string which;
    for (int i : acknowledged)
      if (ValueIn(all, key + std::to_string(i)) != i) {
        missing++;
        if (missing <= 3 || missing == static_cast<int>(acknowledged.size())) which += " " + std::to_string(i);
      }
    if (missing != 0) ADD_FAILURE() << "missing, first:" << which;
    EXPECT_EQ(missing, 0) << "of " << acknowledged.size() << " acknowledged Sets of " << key;
  }

  // A folder that others may write to, sticky, for files of two users.
  std::string SharedFolder() {
    chmod(folder.c_str(), 0755);
    std::string shared = folder + "/shared";
    mkdir(shared.c_str(), 0777);
    chmod(shared.c_str(), 01777);
    return shared;
  }
};

// The other user (uid 65534) in a child: body's result is the exit status.
int AsOtherUser(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0) _exit(100);
    umask(0);
    _exit(body());
  }
  int status = WaitBounded(pid, 30);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#define SKIP_UNLESS_ROOT()                                                                    \
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to be another user in a child (setuid); CI runs as root"

std::string Snapshot(const std::string& path) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) return "(none)";
  return std::to_string(status.st_ino) + ":" + std::to_string(status.st_mode) + ":" + ReadFileText(path);
}

// --- Files removed while processes write ---

TEST_F(FileEventsTest, JournalRemovedWhileAProcessWritesLosesNoAcknowledgedSet) {
  Writer writer;
  writer.Start("K", 300);
  for (size_t at : {30, 80, 130, 180, 230}) {
    writer.ReadUntil(at);
    unlink((store + ".journal").c_str());
  }
  int status = writer.Collect();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(writer.acknowledged.size(), 300u);
  ExpectAllPresent("K", writer.acknowledged);
}

TEST_F(FileEventsTest, LockRemovedWhileFourProcessesWriteLosesNothingAndEachReadsItsOwnWrites) {
  Writer writers[4];
  for (int p = 0; p < 4; ++p) writers[p].Start("P" + std::to_string(p) + "K", 60, true);
  // Removed again and again while they run.
  for (int round = 0; round < 40; ++round) {
    usleep(5000);
    unlink((store + ".lock").c_str());
  }
  for (int p = 0; p < 4; ++p) {
    int status = writers[p].Collect();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer " << p << ": " << status;
    EXPECT_EQ(writers[p].acknowledged.size(), 60u);
    ExpectAllPresent("P" + std::to_string(p) + "K", writers[p].acknowledged);
  }
}

// --- Files that are not the service's to use ---

struct PlantCase {
  const char* name;     // the file planted, beside the store
  bool asOtherUser;     // made by uid 65534 (else by this user)
  mode_t mode;
  uint32_t result;      // of the first Set and Get
  const char* words;    // in the answer
};

TEST_F(FileEventsTest, FilesPlantedBesideTheStoreAreRefusedAndLeftAsTheyAre) {
  SKIP_UNLESS_ROOT();
  const PlantCase kCases[] = {
      {".lock", true, 0666, QxResultStoreFileForeign, "settings.xml.lock is owned by uid 65534; remove it"},
      {".journal", true, 0666, QxResultStoreFileForeign, "settings.xml.journal is owned by uid 65534; remove it"},
      {".journal", true, 0600, QxResultStoreFileForeign, "settings.xml.journal is owned by uid 65534; remove it"},
      {"", true, 0644, QxResultStoreFileForeign, "settings.xml is owned by uid 65534"},
      {".journal", false, 0666, QxResultStoreFileWritableByOthers,
       "settings.xml.journal can be written by other users (mode 0666); remove it"},
      {".lock", false, 0620, QxResultStoreFileWritableByOthers, "settings.xml.lock can be written by other users"},
      {"", false, 0666, QxResultStoreFileWritableByOthers, "settings.xml can be written by other users (mode 0666)"},
  };
  std::string shared = SharedFolder();
  int serial = 0;
  for (const PlantCase& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + (c.asOtherUser ? " by another user" : " by this user"));
    std::string storePath = shared + "/" + std::to_string(serial++) + "/settings.xml";
    mkdir((shared + "/" + std::to_string(serial - 1)).c_str(), 01777);
    chmod((shared + "/" + std::to_string(serial - 1)).c_str(), 01777);
    setenv("QXAPI_STORE", storePath.c_str(), 1);
    std::string planted = storePath + c.name;
    // A journal record with a valid checksum for the store the victim would
    // make: had it been replayed, SSID would be EvilAP.
    std::string bytes = std::string(c.name) == "" ? "<wap-provisioningdoc/>" : "planted";
    auto plant = [&] {
      int fd = open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL, c.mode);
      if (fd < 0) return 1;
      fchmod(fd, c.mode);
      bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
      close(fd);
      return ok ? 0 : 1;
    };
    ASSERT_EQ(c.asOtherUser ? AsOtherUser(plant) : plant(), 0);
    std::string before = Snapshot(planted);
    Reply set = Set(SetKey("Planted", 1));
    EXPECT_EQ(set.result, c.result) << set.answer;
    EXPECT_THAT(set.answer, HasSubstr(c.words));
    Reply get = Get(kGetLoad);
    EXPECT_EQ(get.result, c.result) << get.answer;
    EXPECT_EQ(Snapshot(planted), before);
    if (std::string(c.name) != "") {
      EXPECT_FALSE(FileExists(storePath)) << "a store was written";
    }
    Uninit();
  }
}

TEST_F(FileEventsTest, AJournalRecordPlantedByAnotherUserIsNeverServed) {
  SKIP_UNLESS_ROOT();
  std::string shared = SharedFolder();
  store = shared + "/settings.xml";
  setenv("QXAPI_STORE", store.c_str(), 1);
  // The victim's store as the attacker expects it, and a journal whose
  // header names it and whose record checks out.
  const std::string storeText = "<wap-provisioningdoc/>";
  std::string journal = JournalHeader(StoreSignature(storeText.data(), storeText.size()), 9);
  journal.resize(kJournalHeaderSize, '\0');
  std::string evil = SetKey("SSID", 0);
  evil.replace(evil.find("value=\"0\" datatype=\"integer\""), 28, "value=\"EvilAP\"");
  journal += JournalRecord(9, evil.data(), evil.size());
  ASSERT_EQ(AsOtherUser([&] {
              int fd = open((store + ".journal").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
              bool ok = fd >= 0 && write(fd, journal.data(), journal.size()) == static_cast<ssize_t>(journal.size());
              if (fd >= 0) close(fd);
              return ok ? 0 : 1;
            }),
            0);
  WriteFileText(store, storeText);
  chmod(store.c_str(), 0600);
  Reply get = Get(kGetLoad);
  EXPECT_EQ(get.result, QxResultStoreFileForeign) << get.answer;
  EXPECT_THAT(get.answer, Not(HasSubstr("EvilAP")));
  EXPECT_EQ(ReadFileText(store + ".journal"), journal);
}

TEST_F(FileEventsTest, HardLinksAndFifosAtEachNameAreRefusedWithoutWaiting) {
  struct Case {
    const char* name;
    bool fifo;  // else a hard link to a file of this user
    uint32_t result;
  };
  const Case kCases[] = {
      {".journal", false, QxResultStoreFileLinked}, {".lock", false, QxResultStoreFileLinked},
      {".journal", true, QxResultStoreFileNotRegular}, {".lock", true, QxResultStoreFileNotRegular},
      {"", true, QxResultStoreFileNotRegular},
  };
  int serial = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + (c.fifo ? " FIFO" : " hard link"));
    std::string sub = folder + "/" + std::to_string(serial++);
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    std::string storePath = sub + "/settings.xml";
    setenv("QXAPI_STORE", storePath.c_str(), 1);
    std::string victim = sub + "/victim";
    WriteFileText(victim, "the user's own file");
    if (c.fifo) ASSERT_EQ(mkfifo((storePath + c.name).c_str(), 0600), 0);
    else ASSERT_EQ(link(victim.c_str(), (storePath + c.name).c_str()), 0);
    auto started = std::chrono::steady_clock::now();
    Reply set = Set(SetKey("Linked", 1));
    EXPECT_EQ(set.result, c.result) << set.answer;
    Reply get = Get(kGetLoad);
    EXPECT_EQ(get.result, c.result) << get.answer;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(ReadFileText(victim), "the user's own file");
    if (std::string(c.name) != "") {
      EXPECT_FALSE(FileExists(storePath));
    }
    Uninit();
  }
}

TEST_F(FileEventsTest, AHardLinkAtTheStoreNameKeepsTheOtherNameAsItWas) {
  WriteFileText(store, "<wap-provisioningdoc/>");
  chmod(store.c_str(), 0600);
  std::string other = folder + "/copy.xml";
  ASSERT_EQ(link(store.c_str(), other.c_str()), 0);
  ASSERT_EQ(Set(SetKey("Linked", 1)).result, QxResultOk);
  Uninit();
  EXPECT_EQ(ReadFileText(other), "<wap-provisioningdoc/>");
  EXPECT_EQ(ValueIn(LoadInFreshProcess(), "Linked"), 1);
}

// --- A lock holder that does not let go ---

TEST_F(FileEventsTest, AStoppedLockHolderMakesOthersFailBusyNamingItsPid) {
  ASSERT_EQ(Set(SetKey("Before", 1)).result, QxResultOk);
  struct stat before;
  ASSERT_EQ(stat(store.c_str(), &before), 0);
  Uninit();
  Writer writer;
  writer.Start("K", 100000);
  writer.ReadUntil(5);
  // Stop it while it holds the lock: its Sets spend most of their time
  // under it, so a few tries find it there.
  int probe = open((store + ".lock").c_str(), O_RDWR);
  ASSERT_GE(probe, 0);
  bool holding = false;
  for (int tries = 0; tries < 3000 && !holding; ++tries) {
    kill(writer.pid, SIGSTOP);
    usleep(1000);
    holding = flock(probe, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    // Stopped holding it, and past writing its pid into the page (bytes
    // 8-11), which comes a few calls after the lock.
    uint32_t named = 0;
    holding = holding && pread(probe, &named, sizeof named, 8) == sizeof named &&
              named == static_cast<uint32_t>(writer.pid);
    if (!holding) {
      flock(probe, LOCK_UN);
      kill(writer.pid, SIGCONT);
      usleep(500);
    }
  }
  close(probe);
  ASSERT_TRUE(holding) << "the writer was never stopped holding the lock";

  setenv("KESTRO_LOCK_TIMEOUT", "0.5", 1);
  auto started = std::chrono::steady_clock::now();
  Reply set = Set(SetKey("Waiting", 1));
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(set.result, QxResultStoreBusy) << set.answer;
  EXPECT_THAT(set.answer, HasSubstr("held by pid " + std::to_string(writer.pid)));
  EXPECT_GE(waited, std::chrono::milliseconds(450));
  EXPECT_LT(waited, std::chrono::seconds(5));
  // A Get does not wait for the stopped writer when what is on disk can be
  // read without the lock: its cache, from before the writer began, catches
  // up with the journal's flushed records, which hold every Set answered so
  // far. Once the writer has rewritten the store (a full journal), only a
  // reading under the lock can tell, and the Get is busy too.
  struct pollfd acks = {writer.pipeEnd, POLLIN, 0};
  while (poll(&acks, 1, 0) == 1 && (acks.revents & POLLIN) != 0) writer.ReadUntil(writer.acknowledged.size() + 1);
  struct stat now;
  ASSERT_EQ(stat(store.c_str(), &now), 0);
  started = std::chrono::steady_clock::now();
  Reply get = Get(kGetLoad);
  waited = std::chrono::steady_clock::now() - started;
  if (now.st_ino == before.st_ino) {
    EXPECT_EQ(get.result, QxResultOk) << get.answer;
    EXPECT_LT(waited, std::chrono::milliseconds(250));
    for (int i : writer.acknowledged) EXPECT_EQ(ValueIn(get.answer, "K" + std::to_string(i)), i) << get.answer;
  } else {
    EXPECT_EQ(get.result, QxResultStoreBusy) << get.answer;
  }

  // Going on, it loses nothing, and the store serves again.
  kill(writer.pid, SIGCONT);
  writer.ReadUntil(writer.acknowledged.size() + 20);
  kill(writer.pid, SIGKILL);
  writer.Collect();
  unsetenv("KESTRO_LOCK_TIMEOUT");
  EXPECT_EQ(Set(SetKey("Waiting", 2)).result, QxResultOk);
  ExpectAllPresent("K", writer.acknowledged);
}

// --- The lock file cut short under running processes ---

TEST_F(FileEventsTest, TruncatedLockFileEndsInAReopenNotASignal) {
  ASSERT_EQ(Set(SetKey("Mine", 1)).result, QxResultOk);  // this process has it mapped
  Writer writer;
  writer.Start("K", 200);
  for (int round = 0; round < 30; ++round) {
    usleep(2000);
    truncate((store + ".lock").c_str(), 0);
    // This process too: a Get and a Set after the cut.
    EXPECT_EQ(ValueIn(Get(kGetLoad).answer, "Mine"), round + 1);
    ASSERT_EQ(Set(SetKey("Mine", round + 2)).result, QxResultOk);
  }
  int status = writer.Collect();
  EXPECT_TRUE(WIFEXITED(status)) << "the writer ended by a signal: " << status;
  ExpectAllPresent("K", writer.acknowledged);
  EXPECT_EQ(ValueIn(LoadInFreshProcess(), "Mine"), 31);
}

// --- A disk with room for the store, not for the journal ---

TEST_F(FileEventsTest, ASmallDiskStillTakesSetsAndKeepsNoPartialJournal) {
  // In a mount namespace of a child's own, so that the small file system
  // goes with it.
  std::string small = folder + "/small";
  ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
  std::string outcome = InChild([&]() -> std::string {
    if (unshare(CLONE_NEWNS) != 0) return std::string("skip: unshare: ") + strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("skip: private mounts: ") + strerror(errno);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=200k,mode=0700") != 0)
      return std::string("skip: mount tmpfs: ") + strerror(errno);
    std::string storePath = small + "/settings.xml";
    setenv("QXAPI_STORE", storePath.c_str(), 1);
    std::string report;
    for (int i = 1; i <= 20; ++i)
      if (ServiceTestSet(SetKey("K" + std::to_string(i), i)) != QxResultOk) report += "set " + std::to_string(i) + " failed; ";
    struct stat status;
    if (stat((storePath + ".journal").c_str(), &status) == 0 && status.st_size != 0 &&
        status.st_size < static_cast<off_t>(kJournalSize))
      report += "a partial journal of " + std::to_string(status.st_size) + " bytes; ";
    std::string text = ReadFileText(storePath);
    for (int i = 1; i <= 20; ++i)
      if (ValueIn(text, "K" + std::to_string(i)) != i) report += "K" + std::to_string(i) + " missing; ";
    return report.empty() ? "ok" : report;
  });
  if (outcome.rfind("skip: ", 0) == 0) GTEST_SKIP() << "no small tmpfs here (" << outcome.substr(6) << ")";
  EXPECT_EQ(outcome, "ok");
}

// --- The answer file of a configuration request ---

TEST_F(FileEventsTest, AnAnswerFileThatIsAFileOfTheStoreIsRefusedBeforeAnything) {
  ASSERT_EQ(Set(SetKey("Kept", 1)).result, QxResultOk);
  std::string config = folder + "/config.xml";
  WriteFileText(config, SetKey("Kept", 2));
  ASSERT_EQ(symlink(store.c_str(), (folder + "/via-link").c_str()), 0);
  ASSERT_EQ(link(store.c_str(), (folder + "/hard-link").c_str()), 0);
  for (std::string answerPath : {store, store + ".journal", store + ".lock", store + ".snapshot", store + ".bells",
                                 folder + "/via-link", folder + "/hard-link", folder + "/./settings.xml"}) {
    SCOPED_TRACE(answerPath);
    std::string before = Snapshot(store);
    char answer[4096];
    uint32_t length = sizeof answer;
    EXPECT_EQ(KestroConfigFromFileA(config.c_str(), answerPath.c_str(), answer, &length, 0),
              QxResultAnswerFileIsStore)
        << answer;
    EXPECT_EQ(Snapshot(store), before);
    EXPECT_EQ(ValueIn(Get(kGetLoad).answer, "Kept"), 1);
  }
  EXPECT_THAT(Leftovers(), ::testing::UnorderedElementsAre("config.xml", "via-link", "hard-link"));
}

TEST_F(FileEventsTest, AnAnswerFileIsRenamedIntoPlaceOrWrittenInPlaceWhenNotRegular) {
  std::string config = folder + "/config.xml";
  WriteFileText(config, SetKey("Answered", 1));
  // A regular answer file: a new file takes its place, the old is never
  // truncated first.
  std::string answerPath = folder + "/answer.xml";
  WriteFileText(answerPath, "old answer");
  struct stat before;
  ASSERT_EQ(stat(answerPath.c_str(), &before), 0);
  char answer[4096];
  uint32_t length = sizeof answer;
  ASSERT_EQ(KestroConfigFromFileA(config.c_str(), answerPath.c_str(), answer, &length, 0), QxResultOk);
  struct stat after;
  ASSERT_EQ(stat(answerPath.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(ReadFileText(answerPath), std::string(answer));

  // /dev/stdout, here a pipe: written in place.
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  fflush(stdout);
  int savedOut = dup(1);
  dup2(ends[1], 1);
  close(ends[1]);
  length = sizeof answer;
  uint32_t result = KestroConfigFromFileA(config.c_str(), "/dev/stdout", answer, &length, 0);
  dup2(savedOut, 1);
  close(savedOut);
  std::string piped;
  char buffer[4096];
  fcntl(ends[0], F_SETFL, O_NONBLOCK);
  for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) > 0;) piped.append(buffer, static_cast<size_t>(got));
  close(ends[0]);
  EXPECT_EQ(result, QxResultOk);
  EXPECT_EQ(piped, std::string(answer));
  EXPECT_THAT(Leftovers(), ::testing::UnorderedElementsAre("config.xml", "answer.xml"));
}

// --- Links at the store's path ---

TEST_F(FileEventsTest, TwoLinksToOneStoreShareItsJournalAndLock) {
  std::string real = folder + "/real";
  ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
  std::string target = real + "/settings.xml";
  std::string linkA = folder + "/a.xml";
  std::string linkB = folder + "/b.xml";
  ASSERT_EQ(symlink(target.c_str(), linkA.c_str()), 0);
  ASSERT_EQ(symlink("real/settings.xml", linkB.c_str()), 0);
  auto SetThrough = [&](const std::string& link, const std::string& key, int value) {
    return InChild([=] {
      setenv("QXAPI_STORE", link.c_str(), 1);
      return std::to_string(ServiceTestSet(SetKey(key, value)));
    });
  };
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(SetThrough(linkA, "A" + std::to_string(i), i), "0");
    ASSERT_EQ(SetThrough(linkB, "B" + std::to_string(i), i), "0");
  }
  std::string viaA = InChild([=] {
    setenv("QXAPI_STORE", linkA.c_str(), 1);
    return ServiceTestCall(kGetLoad);
  });
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(ValueIn(viaA, "A" + std::to_string(i)), i);
    EXPECT_EQ(ValueIn(viaA, "B" + std::to_string(i)), i);
  }
  struct stat status;
  ASSERT_EQ(lstat(linkA.c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  EXPECT_TRUE(FileExists(target + ".lock"));
  EXPECT_TRUE(FileExists(target + ".journal"));
  EXPECT_FALSE(FileExists(linkA + ".lock"));
  EXPECT_FALSE(FileExists(linkB + ".journal"));
}

TEST_F(FileEventsTest, InASharedStickyFolderOnlyALinkOfTheUserOrRootIsFollowed) {
  SKIP_UNLESS_ROOT();
  std::string shared = SharedFolder();
  std::string mine = folder + "/mine.xml";
  WriteFileText(mine, "<wap-provisioningdoc/>");
  chmod(mine.c_str(), 0600);
  // Another user's link in the shared folder, pointing at this user's store.
  std::string theirs = shared + "/theirs.xml";
  ASSERT_EQ(AsOtherUser([&] { return symlink(mine.c_str(), theirs.c_str()) == 0 ? 0 : 1; }), 0);
  setenv("QXAPI_STORE", theirs.c_str(), 1);
  Reply set = Set(SetKey("Through", 1));
  EXPECT_EQ(set.result, QxResultStoreFileForeign) << set.answer;
  EXPECT_THAT(set.answer, HasSubstr("is a symbolic link owned by uid 65534"));
  EXPECT_EQ(ReadFileText(mine), "<wap-provisioningdoc/>");
  Uninit();
  // The user's own link there is followed.
  std::string own = shared + "/own.xml";
  ASSERT_EQ(symlink(mine.c_str(), own.c_str()), 0);
  setenv("QXAPI_STORE", own.c_str(), 1);
  EXPECT_EQ(Set(SetKey("Through", 2)).result, QxResultOk);
  Uninit();
  EXPECT_EQ(ValueIn(ReadFileText(mine), "Through"), 2);
}

// --- The store's folder and the store's mode ---

TEST_F(FileEventsTest, AFolderOthersMayWriteIsRefusedUnlessSticky) {
  std::string open = folder + "/open";
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  chmod(open.c_str(), 0777);
  setenv("QXAPI_STORE", (open + "/settings.xml").c_str(), 1);
  Reply set = Set(SetKey("Open", 1));
  EXPECT_EQ(set.result, QxResultStoreFolderShared) << set.answer;
  EXPECT_THAT(set.answer, HasSubstr("can be written by other users and is not sticky"));
  EXPECT_THAT(FolderEntries(open), ::testing::IsEmpty());
  Uninit();
  chmod(open.c_str(), 01777);
  EXPECT_EQ(Set(SetKey("Open", 2)).result, QxResultOk);
}

TEST_F(FileEventsTest, AStoreOthersMayReadIsServedAndMadePrivateByTheNextChange) {
  ASSERT_EQ(Set(SetKey("Secret", 1)).result, QxResultOk);
  Uninit();  // folded: the store alone holds it
  chmod(store.c_str(), 0644);
  chmod((store + ".journal").c_str(), 0644);
  EXPECT_EQ(ValueIn(Get(kGetLoad).answer, "Secret"), 1);
  struct stat status;
  ASSERT_EQ(stat(store.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u) << "a Get changes nothing";
  ASSERT_EQ(Set(SetKey("Secret", 2)).result, QxResultOk);
  ASSERT_EQ(stat(store.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((store + ".journal").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(ValueIn(LoadInFreshProcess(), "Secret"), 2);
}

}  // namespace
