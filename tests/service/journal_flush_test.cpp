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
#include <gmock/gmock.h>

#include <sys/stat.h>
#include <time.h>

#include <string>

#include "tests/service/service_fixture.h"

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
  // Rounds of two Sets, the second timed; whether the journal's
  // modification time fell inside the second Set, per round. lookBetween:
  // the test looks at the journal's times between the two.
  int RoundsStampedInside(int rounds, bool lookBetween) {
    int inside = 0;
    int value = 0;
    for (int round = 0; round < rounds; ++round) {
      EXPECT_EQ(Set(SetValue(++value)).result, 0u);
      if (lookBetween) ModifiedNs(journal);
      int64_t before = NowNs();
      EXPECT_EQ(Set(SetValue(++value)).result, 0u);
      int64_t after = NowNs();
      int64_t stamped = ModifiedNs(journal);
      if (stamped >= before && stamped <= after) inside++;
    }
    return inside;
  }

  std::string journal;
};

TEST_F(JournalFlushTest, ASetLeavesItsJournalsTimeStampsCoarse) {
  journal = store + ".journal";
  // The first Set writes the store whole; the second makes the journal.
  ASSERT_EQ(Set(SetValue(-2)).result, 0u);
  ASSERT_EQ(Set(SetValue(-1)).result, 0u);
  ASSERT_GT(ModifiedNs(journal), 0) << "no journal beside the store";
  constexpr int kRounds = 40;
  // A look at the times gives the next write a fine-grained stamp unless a
  // coarse tick has passed since the last one: inside nearly every round.
  int looked = RoundsStampedInside(kRounds, true);
  if (looked < kRounds * 3 / 4)
    GTEST_SKIP() << "this kernel gives coarse time stamps after a look at a file's times (" << looked << " of "
                 << kRounds << " rounds)";
  // Left alone, a Set stamps inside itself only when a coarse tick falls
  // within it (or another process's fine-grained stamp moves the floor of
  // the coarse clock). A Set that looked at its journal's times itself would
  // stamp inside as often as the rounds above.
  int alone = RoundsStampedInside(kRounds, false);
  EXPECT_LT(alone, looked / 2) << looked << " rounds stamped inside with a look between the Sets";
}

}  // namespace
