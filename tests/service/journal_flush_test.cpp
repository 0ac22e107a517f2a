// A Set's checks of its journal and lock file leave their time stamps
// alone. Where the kernel keeps fine-grained time stamps, a look at a file's
// times (stat, fstat) makes its next write take a fresh fine-grained stamp,
// which dirties the inode, so the journal's fdatasync writes the inode as
// well as the record. A Set that looked at its journal with fstat before
// writing its record therefore always left a journal whose modification
// time fell inside the Set; one whose looks leave the times out writes with
// the coarse clock, which lags the Set by up to a tick, most of the time.
//
// The control rounds look at the journal's times between the two Sets
// themselves: on a kernel with fine-grained stamps the second Set's write
// then falls inside the Set nearly every time. Where it does not, the
// kernel's stamps are coarse anyway and there is nothing to show.
//
// That effect depends on the machine (other processes' stamps move the
// coarse clock too); what causes it does not: this program records every
// look of the stat family (which reports times) at the journal or the lock
// file, and a steady Set must make none. The service is linked into the
// program, so its calls reach the definitions here before the C library's.
#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "tests/service/service_fixture.h"

// --- Looks that report times, recorded ---

namespace {

std::atomic<bool> recording{false};
std::atomic<int> timedLooks{0};
dev_t watchedDevice = 0;
ino_t watched[2] = {0, 0};  // the journal and the lock file

int Noted(long result, const struct stat* status) {
  if (result == 0 && recording.load() && status->st_dev == watchedDevice &&
      (status->st_ino == watched[0] || status->st_ino == watched[1]))
    timedLooks.fetch_add(1);
  return static_cast<int>(result);
}

}  // namespace

#ifdef SYS_newfstatat
extern "C" int fstat(int fd, struct stat* status) noexcept {
  return Noted(syscall(SYS_newfstatat, fd, "", status, AT_EMPTY_PATH), status);
}
extern "C" int stat(const char* path, struct stat* status) noexcept {
  return Noted(syscall(SYS_newfstatat, AT_FDCWD, path, status, 0), status);
}
extern "C" int lstat(const char* path, struct stat* status) noexcept {
  return Noted(syscall(SYS_newfstatat, AT_FDCWD, path, status, AT_SYMLINK_NOFOLLOW), status);
}
extern "C" int fstatat(int folder, const char* path, struct stat* status, int flags) noexcept {
  return Noted(syscall(SYS_newfstatat, folder, path, status, flags), status);
}
constexpr bool kLooksRecorded = true;
#else
constexpr bool kLooksRecorded = false;
#endif

namespace {

std::string SetValue(int value) {
  return "<wap-provisioningdoc><characteristic type=\"Flush\"><parm name=\"Value\" value=\"" +
         std::to_string(value) + "\"/></characteristic></wap-provisioningdoc>";
}

int64_t NowNs() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int64_t ModifiedNs(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return -1;
  return static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
}

class JournalFlushTest : public ServiceTest {
 protected:
  struct Rounds {
    int journal = 0;    // the journal stamped inside the second Set
    int reference = 0;  // a file no one looks at between its writes, likewise
  };

  // Rounds of two Sets, the second timed, each followed by a window as long
  // as that Set in which the test writes a reference file of its own.
  // Time stamps of other processes move the floor of the coarse clock for
  // every file alike: the reference, written without a look at its times
  // since its last write, shows how often a write stamps inside such a
  // window for that reason alone. lookBetween: the test looks at the
  // journal's times between the two Sets.
  Rounds StampedInside(int rounds, bool lookBetween) {
    Rounds inside;
    int value = 0;
    int reference = open(referencePath.c_str(), O_WRONLY | O_CREAT, 0600);
    EXPECT_GE(reference, 0);
    for (int round = 0; round < rounds; ++round) {
      EXPECT_EQ(Set(SetValue(++value)).result, 0u);
      EXPECT_EQ(pwrite(reference, "a", 1, 0), 1);
      if (lookBetween) ModifiedNs(journal);
      int64_t before = NowNs();
      EXPECT_EQ(Set(SetValue(++value)).result, 0u);
      int64_t after = NowNs();
      int64_t stamped = ModifiedNs(journal);
      if (stamped >= before && stamped <= after) inside.journal++;
      int64_t windowStart = NowNs();
      while (NowNs() < windowStart + (after - before)) {
      }
      EXPECT_EQ(pwrite(reference, "b", 1, 0), 1);
      int64_t windowEnd = NowNs();
      stamped = ModifiedNs(referencePath);
      if (stamped >= windowStart && stamped <= windowEnd) inside.reference++;
    }
    close(reference);
    return inside;
  }

  std::string journal;
  std::string referencePath;
};

TEST_F(JournalFlushTest, ASetLeavesItsJournalsTimeStampsCoarse) {
  journal = store + ".journal";
  referencePath = folder + "/reference";
  // The first Set writes the store whole; the second makes the journal.
  ASSERT_EQ(Set(SetValue(-2)).result, 0u);
  ASSERT_EQ(Set(SetValue(-1)).result, 0u);
  ASSERT_GT(ModifiedNs(journal), 0) << "no journal beside the store";
  constexpr int kRounds = 40;
  // A look at the times gives the next write a fine-grained stamp unless a
  // coarse tick has passed since the last one: inside nearly every round.
  Rounds looked = StampedInside(kRounds, true);
  if (looked.journal < kRounds * 3 / 4)
    GTEST_SKIP() << "this kernel gives coarse time stamps after a look at a file's times (" << looked.journal
                 << " of " << kRounds << " rounds)";
  // Left alone, the journal is stamped inside no more often than the
  // reference, which is written at the end of its window. A Set that looked
  // at its journal's times itself would stamp inside every round.
  Rounds alone = StampedInside(kRounds, false);
  if (alone.reference > kRounds * 3 / 4)
    GTEST_SKIP() << "other processes' time stamps move the coarse clock too often here to tell (" << alone.reference
                 << " of " << kRounds << " rounds)";
  EXPECT_LE(alone.journal, alone.reference + kRounds / 8)
      << "the reference stamped inside its window in " << alone.reference << " rounds";
}

TEST_F(JournalFlushTest, ASteadySetLooksAtNoTimesOfItsJournalOrLockFile) {
  if (!kLooksRecorded) GTEST_SKIP() << "no newfstatat system call here to record the looks with";
  std::string journalPath = store + ".journal";
  ASSERT_EQ(Set(SetValue(-2)).result, 0u);
  ASSERT_EQ(Set(SetValue(-1)).result, 0u);
  struct stat journalStatus;
  struct stat lockStatus;
  ASSERT_EQ(::stat(journalPath.c_str(), &journalStatus), 0);
  ASSERT_EQ(::stat((store + ".lock").c_str(), &lockStatus), 0);
  watchedDevice = journalStatus.st_dev;
  watched[0] = journalStatus.st_ino;
  watched[1] = lockStatus.st_ino;
  // The recorder sees a look of this program's own.
  recording = true;
  ::stat(journalPath.c_str(), &journalStatus);
  recording = false;
  ASSERT_EQ(timedLooks.exchange(0), 1) << "the stat family is not recorded in this build";
  recording = true;
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Set(SetValue(i)).result, 0u);
  recording = false;
  EXPECT_EQ(timedLooks.load(), 0) << "looks at the journal's or the lock file's times in 20 Sets";
}

}  // namespace
