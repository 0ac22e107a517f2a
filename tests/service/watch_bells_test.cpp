// Watches woken by the commit bells of their groups, with a writer in
// another process: other groups' commits leave the watch's descriptor
// quiet, its own group's commit wakes it; and bells that cannot be trusted -
// planted before the watch opens or changed while it listens - never cost
// a change: the watch listens to the journal instead and reads every change
// once, in order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/qxwatch.h"
#include "service/commit_bells.h"
#include "tests/service/service_fixture.h"

namespace {

// Drives one watch in the test process against Sets made in forked children, so each wake-up has
// to cross from one process to another. The parent polls the watch's descriptor and reads
// documents, which shows up both a missed wake-up and a document that should not have come. The
// fixture's store path ties the helpers together: the bells folder, the lock file with the counter
// and the watched bell are derived from it on each call. Both tests keep one order: a Set before
// the watch opens, a first read that must find nothing, then the child's commits. The second test
// repeats this for a table of spoiled bells, each in a fresh store.
class WatchBellsTest : public ServiceTest {
 protected:
  std::string Bells() const { return store + ".bells"; }
  // The bell of the watched group, Elsewhere (another bucket than Writer's).
  std::string WatchedBell() const {
    // The name is worked out with the same calls that map a watch's groups to bells, so no file
    // name is fixed here. One path is added, and the first bell of the resulting list is taken.
    kestro::detail::GroupBits groups;
    groups.AddPath("Elsewhere", kestro::detail::GroupHashBells);
    return Bells() + "/" + kestro::detail::CommitBellName(kestro::detail::BellsOfWatch(groups).front());
  }
  static std::string Value(const char* group, int value) {
    return Doc(std::string("<characteristic type=\"") + group + "\"><parm name=\"Value\" value=\"" +
               std::to_string(value) + "\"/></characteristic>");
  }
  // The counter is the first 8 bytes of the lock file, in the machine's own byte order. A file
  // that cannot be opened reads as 0, just like a counter never raised.
  uint64_t Counter() const {
    uint64_t counter = 0;
    int fd = open((store + ".lock").c_str(), O_RDONLY);
    // A short read may have filled part of the number, so it is put back to 0.
    if (fd >= 0 && pread(fd, &counter, sizeof counter, 0) != static_cast<ssize_t>(sizeof counter)) counter = 0;
    if (fd >= 0) close(fd);
    return counter;
  }
};

// The caller owns both the session and the watch, and closes the watch before disconnecting.
// EXPECT is used because ASSERT needs a function that returns nothing, so a failed open is
// reported and the test runs on.
QxWatch OpenWatch(QxHandle* session, const char* path, int* descriptor) {
  QxWatch watch = 0;
  intptr_t handle = -1;
  EXPECT_EQ(QX_ConnectA(session, "bells", 0), 0u);
  const char* paths[] = {path};
  EXPECT_EQ(QX_OpenWatch(*session, paths, 1, 0, &watch), 0u);
  EXPECT_EQ(QX_GetWatchDescriptor(watch, &handle), 0u);
  *descriptor = static_cast<int>(handle);
  return watch;
}

// Documents of the watch, each read only after its descriptor said so,
// until count were read or no wake-up came for seconds.
std::vector<std::string> Documents(QxWatch watch, int descriptor, size_t count, int seconds) {
  std::vector<std::string> documents;
  std::vector<char> buffer(1 << 14);
  // A read is tried first and poll is reached only after an idle answer, so a change already
  // pending comes back without waiting. With count 1 and seconds 0 the call asks whether nothing
  // is there: idle, a poll that does not wait, then an empty list.
  while (documents.size() < count) {
    // The call overwrites length, so the full buffer size is given again each round.
    uint32_t length = static_cast<uint32_t>(buffer.size());
    uint32_t result = QX_ReadWatch(watch, buffer.data(), &length);
    if (result == 0) {
      documents.emplace_back(buffer.data());
      continue;
    }
    if (result != QxResultWatchIdle) {
      // An error becomes an entry of the list, so a caller expecting an empty list or a certain
      // text fails with the code in view. A document too large for the 16384 bytes ends here too,
      // since the buffer does not grow.
      documents.push_back("error " + std::to_string(result));
      break;
    }
    pollfd wait = {descriptor, POLLIN, 0};
    // The limit holds for each wait, not for the whole call: a wake-up that brings no document
    // starts the seconds afresh.
    if (poll(&wait, 1, seconds * 1000) != 1) break;
  }
  return documents;
}

// Nothing is read from the descriptor, so a wake-up seen here is still pending for the Documents
// call that follows.
bool Readable(int descriptor, int milliseconds) {
  pollfd wait = {descriptor, POLLIN, 0};
  return poll(&wait, 1, milliseconds) == 1;
}

TEST_F(WatchBellsTest, OtherGroupsCommitsLeaveTheWatchAsleepAndItsOwnWakesIt) {
  ASSERT_EQ(Set(Value("Elsewhere", 0)).result, 0u);
  // Just past a lap of the ring, whose raise rings every watch: the next
  // raises ring only the bells of the groups they touch.
  for (int i = 0; Counter() % kestro::detail::kBellLap != 0; ++i) {
    // Ends the test instead of looping on if 200 Sets do not bring the counter to a multiple of
    // the lap.
    ASSERT_LT(i, 200);
    ASSERT_EQ(Set(Value("Writer", i)).result, 0u);
  }
  // The counter now stands on a multiple of kBellLap. The 50 commits below must stay short of the
  // next multiple, so this test needs a lap longer than 50.
  uint64_t start = Counter();
  QxHandle session = 0;
  int descriptor = -1;
  QxWatch watch = OpenWatch(&session, "Elsewhere", &descriptor);
  // The watch must be idle before the child starts, or a wake-up left from opening would be taken
  // for one of the child's.
  EXPECT_TRUE(Documents(watch, descriptor, 1, 0).empty());
  // The child reports by its returned text, because a gtest failure recorded in a forked process
  // does not reach the parent.
  EXPECT_EQ(InChild([&] {
              for (int i = 1; i <= 50; ++i)
                if (Set(Value("Writer", i)).result != 0) return std::string("a Set failed");
              return std::string("ok");
            }),
            "ok");
  // Without this check a quiet descriptor could simply mean that nothing was committed.
  ASSERT_EQ(Counter(), start + 50) << "each Set raises the counter once, and nothing else did";
  // Silence has to be waited out in full, hence the short 300 ms; the 10 seconds further down end
  // as soon as the wake-up comes.
  EXPECT_FALSE(Readable(descriptor, 300)) << "woken by another group's commits";
  EXPECT_EQ(InChild([&] { return Set(Value("Elsewhere", 1)).result == 0 ? std::string("ok") : std::string("failed"); }),
            "ok");
  ASSERT_TRUE(Readable(descriptor, 10000)) << "not woken by its own group's commit";
  std::vector<std::string> documents = Documents(watch, descriptor, 1, 10);
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_TRUE(Documents(watch, descriptor, 1, 0).empty());
  EXPECT_NE(documents[0].find("<characteristic type=\"Elsewhere\"><parm name=\"Value\" value=\"1\"/>"),
            std::string::npos)
      << documents[0];
  EXPECT_EQ(documents[0].find("fell-behind"), std::string::npos) << documents[0];
  EXPECT_EQ(QX_CloseWatch(watch), 0u);
  QX_Disconnect(session);
}

struct HostileBell {
  const char* what;
  bool whileListening;  // done after the watch opened, else before
  bool needsRoot;
  bool fallsBack;  // to the journal; else the watch makes its bell again
  // Returns nothing so that ASSERT can be used inside. Such a failure leaves only the function
  // itself, so the loop asks HasFatalFailure after each call.
  std::function<void(const std::string& bells, const std::string& bell, const std::string& folder)> make;
};

void Plain(const std::string& path, mode_t mode) {
  WriteFileText(path, "bell\n");
  // The mode a file is created with is cut by the umask (0666 under 022 gives 0644), so the exact
  // bits are set afterwards.
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

TEST_F(WatchBellsTest, AnUntrustedBellCostsNoChange) {
  const std::vector<HostileBell> cases = {
      {"a symbolic link", false, false, true,
       [](const std::string& bells, const std::string& bell, const std::string& folder) {
         // mkdir must succeed, so these cases rely on the first Set not having made the bells
         // folder. With 0700 the folder itself is in order and only the bell is at fault.
         ASSERT_EQ(mkdir(bells.c_str(), 0700), 0);
         Plain(folder + "/decoy", 0600);
         ASSERT_EQ(symlink((folder + "/decoy").c_str(), bell.c_str()), 0);
       }},
      {"a file others may write", false, false, true,
       [](const std::string& bells, const std::string& bell, const std::string&) {
         ASSERT_EQ(mkdir(bells.c_str(), 0700), 0);
         Plain(bell, 0666);
       }},
      {"a file of another user", false, true, true,
       [](const std::string& bells, const std::string& bell, const std::string&) {
         ASSERT_EQ(mkdir(bells.c_str(), 0700), 0);
         Plain(bell, 0600);
         // The mode stays 0600, which leaves the owner as the only thing wrong.
         ASSERT_EQ(chown(bell.c_str(), 65534, 65534), 0);
       }},
      {"a pipe", false, false, true,
       [](const std::string& bells, const std::string& bell, const std::string&) {
         ASSERT_EQ(mkdir(bells.c_str(), 0700), 0);
         // Opening a pipe for reading normally blocks until a writer comes, so a watch that opened
         // it like a plain file could hang here.
         ASSERT_EQ(mkfifo(bell.c_str(), 0600), 0);
       }},
      {"a folder others may write", false, false, true,
       [](const std::string& bells, const std::string&, const std::string&) {
         ASSERT_EQ(mkdir(bells.c_str(), 0700), 0);
         ASSERT_EQ(chmod(bells.c_str(), 0777), 0);
       }},
      {"a folder of another user", false, true, true,
       [](const std::string& bells, const std::string& bell, const std::string&) {
         ASSERT_EQ(mkdir(bells.c_str(), 0700), 0);
         Plain(bell, 0600);
         ASSERT_EQ(chown(bells.c_str(), 65534, 65534), 0);
       }},
      {"a folder that is a link", false, false, true,
       [](const std::string& bells, const std::string&, const std::string& folder) {
         ASSERT_EQ(mkdir((folder + "/elsewhere").c_str(), 0700), 0);
         // The target is a private folder of the same user, so only the link can be the reason to
         // fall back.
         ASSERT_EQ(symlink((folder + "/elsewhere").c_str(), bells.c_str()), 0);
       }},
      {"made writable by others while listened to", true, false, true,
       [](const std::string&, const std::string& bell, const std::string&) {
         ASSERT_EQ(chmod(bell.c_str(), 0666), 0);
       }},
      {"replaced while listened to", true, false, true,
       [](const std::string& bells, const std::string& bell, const std::string&) {
         Plain(bells + "/planted", 0666);
         // rename swaps the file in one step: the bell's name is never absent, unlike in the
         // removal case, and the file now behind it is writable by others.
         ASSERT_EQ(rename((bells + "/planted").c_str(), bell.c_str()), 0);
       }},
      {"given to another user while listened to", true, true, true,
       [](const std::string&, const std::string& bell, const std::string&) {
         ASSERT_EQ(chown(bell.c_str(), 65534, 65534), 0);
       }},
      {"removed while listened to", true, false, false,
       [](const std::string&, const std::string& bell, const std::string&) { ASSERT_EQ(unlink(bell.c_str()), 0); }},
      {"cut short while listened to", true, false, false,
       [](const std::string&, const std::string& bell, const std::string&) { ASSERT_EQ(truncate(bell.c_str(), 0), 0); }},
      {"its folder moved away while listened to", true, false, false,
       [](const std::string& bells, const std::string&, const std::string& folder) {
         // The bell moves along inside its folder, untouched itself; only the path to it is gone.
         ASSERT_EQ(rename(bells.c_str(), (folder + "/moved").c_str()), 0);
       }},
  };
  int round = 0;
  for (const HostileBell& hostile : cases) {
    SCOPED_TRACE(hostile.what);
    // Passes over this one case; GTEST_SKIP would end the whole test.
    if (hostile.needsRoot && geteuid() != 0) {
      printf("skipped \"%s\": another user's file needs root\n", hostile.what);
      continue;
    }
    // Each case with a store of its own.
    std::string caseFolder = folder + "/case" + std::to_string(++round);
    ASSERT_EQ(mkdir(caseFolder.c_str(), 0700), 0);
    // The helpers derive their paths from store, and the environment variable is changed with it,
    // so both must name the same file before Uninit and the next Set.
    store = caseFolder + "/settings.xml";
    setenv("QXAPI_STORE", store.c_str(), 1);
    Uninit();
    ASSERT_EQ(Set(Value("Elsewhere", 0)).result, 0u);
    if (!hostile.whileListening) hostile.make(Bells(), WatchedBell(), caseFolder);
    if (HasFatalFailure()) return;
    QxHandle session = 0;
    int descriptor = -1;
    QxWatch watch = OpenWatch(&session, "Elsewhere", &descriptor);
    EXPECT_TRUE(Documents(watch, descriptor, 1, 0).empty());
    if (hostile.whileListening) {
      struct stat bell;
      // lstat does not follow links, so this sees the bell itself. Without a bell here the change
      // made next would prove nothing.
      ASSERT_EQ(lstat(WatchedBell().c_str(), &bell), 0) << "the watch made its bell";
      hostile.make(Bells(), WatchedBell(), caseFolder);
      if (HasFatalFailure()) return;
    }
    // One change at a time, each read before the next is made: every one
    // must wake the watch on its own.
    for (int i = 1; i <= 4; ++i) {
      // Writer's commit comes first, so a watch on the journal has to pass over it and still
      // deliver the one behind it. In round 3 the document must hold value 3 and no trace of
      // Writer.
      EXPECT_EQ(InChild([&] {
                  return Set(Value("Writer", i)).result == 0 && Set(Value("Elsewhere", i)).result == 0
                             ? std::string("ok")
                             : std::string("a Set failed");
                }),
                "ok");
      std::vector<std::string> documents = Documents(watch, descriptor, 1, 10);
      EXPECT_EQ(documents.size(), 1u) << "change " << i << " not seen";
      // Once a change is missed, later rounds would compare against the wrong number.
      if (documents.size() != 1) break;
      EXPECT_NE(documents[0].find("<parm name=\"Value\" value=\"" + std::to_string(i) + "\"/>"), std::string::npos)
          << documents[0];
      EXPECT_EQ(documents[0].find("fell-behind"), std::string::npos) << documents[0];
      EXPECT_EQ(documents[0].find("Writer"), std::string::npos) << documents[0];
    }
    EXPECT_TRUE(Documents(watch, descriptor, 1, 0).empty()) << "a change read twice";
    // Listening to the journal, another group's commit wakes the watch (and
    // gives it nothing); listening to its bells again, it does not.
    EXPECT_EQ(InChild([&] { return Set(Value("Writer", 5)).result == 0 ? std::string("ok") : std::string("failed"); }),
              "ok");
    // A watch on the journal gets up to 10 seconds to wake; one on its bells must stay quiet for
    // the full 300 ms.
    EXPECT_EQ(Readable(descriptor, hostile.fallsBack ? 10000 : 300), hostile.fallsBack);
    EXPECT_TRUE(Documents(watch, descriptor, 1, 0).empty());
    EXPECT_EQ(QX_CloseWatch(watch), 0u);
    QX_Disconnect(session);
    // The decoy was written with this text, so any other content means a ring went through the
    // link.
    if (std::string(hostile.what) == "a symbolic link") {
      EXPECT_EQ(ReadFileText(caseFolder + "/decoy"), "bell\n") << "written through the link";
    }
  }
}

}  // namespace
