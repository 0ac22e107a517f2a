// The commit bells' choices against a plain rule: a commit that touches a
// top-level group a watch covers rings a bell the watch listens to, or the
// watch listens to the journal; the bells' names; and the raises that ring
// every watch (a lap of the ring, a raise after one that rang nothing,
// a commit of every group).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "service/commit_bells.h"

namespace {

using kestro::detail::BellsOfCommit;
using kestro::detail::BellsOfWatch;
using kestro::detail::CommitBellName;
using kestro::detail::GroupBits;
using kestro::detail::kAllBell;
using kestro::detail::kBellLap;

GroupBits GroupsOf(const std::vector<std::string>& names) {
  GroupBits groups;
  for (const std::string& name : names) groups.AddPath(name + "/Setting", kestro::detail::GroupHashBells);
  return groups;
}

bool Shares(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  for (uint32_t bell : a)
    if (std::find(b.begin(), b.end(), bell) != b.end()) return true;
  return false;
}

TEST(CommitBellsTest, EveryCommitOfAWatchedGroupRingsABellOfTheWatch) {
  std::mt19937 random(27);
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) names.push_back("Group" + std::to_string(i));
  int skipped = 0;
  int rounds = 4000;
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::string> watched, touched;
    for (int n = 1 + int(random() % 4); n > 0; --n) watched.push_back(names[random() % names.size()]);
    for (int n = 1 + int(random() % 3); n > 0; --n) touched.push_back(names[random() % names.size()]);
    std::vector<uint32_t> listens = BellsOfWatch(GroupsOf(watched));
    ASSERT_FALSE(listens.empty());
    ASSERT_EQ(listens.back(), kAllBell);
    // Any raise but a lap's, the raise before it rang.
    uint64_t counter = 2 + uint64_t(round);
    if (counter % kBellLap == 0) ++counter;
    std::vector<uint32_t> rings = BellsOfCommit(GroupsOf(touched), counter, counter - 1);
    std::set<std::string> common;
    for (const std::string& name : touched)
      if (std::find(watched.begin(), watched.end(), name) != watched.end()) common.insert(name);
    if (!common.empty()) ASSERT_TRUE(Shares(rings, listens)) << *common.begin();
    else if (!Shares(rings, listens)) ++skipped;
    ASSERT_EQ(std::find(rings.begin(), rings.end(), kAllBell), rings.end());
  }
  // The buckets are worth having: most commits of other groups wake nobody.
  EXPECT_GT(skipped, rounds / 2);
}

TEST(CommitBellsTest, RaisesThatMustWakeEveryWatchRingAll) {
  GroupBits one = GroupsOf({"Display"});
  const std::vector<uint32_t> all = {kAllBell};
  EXPECT_EQ(BellsOfCommit(GroupBits::All(), 5, 4), all);        // reset, repair, an unmarked raise
  EXPECT_EQ(BellsOfCommit(one, kBellLap * 3, kBellLap * 3 - 1), all);  // the ring's lap
  EXPECT_EQ(BellsOfCommit(one, 7, 5), all);                     // raise 6 rang nothing
  EXPECT_EQ(BellsOfCommit(one, 7, 0), all);                     // no bells rung here before
  EXPECT_EQ(BellsOfCommit(one, 1, 0).size(), 1u);               // a new page
  EXPECT_TRUE(BellsOfCommit(GroupBits(), 7, 6).empty());         // a fold: nothing changed
}

TEST(CommitBellsTest, WatchesOfManyGroupsOrEverythingListenToTheJournal) {
  EXPECT_TRUE(BellsOfWatch(GroupBits::All()).empty());
  EXPECT_TRUE(BellsOfWatch(GroupBits()).empty());
  // Groups added one by one: a bell each (and "all"), up to the most a
  // watch keeps; one more bucket and it listens to the journal.
  GroupBits groups;
  size_t buckets = 0;
  for (int i = 0; buckets <= kestro::detail::kMostBellsPerWatch; ++i) {
    groups.AddPath("Group" + std::to_string(i), kestro::detail::GroupHashBells);
    buckets = size_t(__builtin_popcountll(groups.words[0]) + __builtin_popcountll(groups.words[1]));
    if (buckets <= kestro::detail::kMostBellsPerWatch) {
      ASSERT_EQ(BellsOfWatch(groups).size(), buckets + 1);
    }
  }
  EXPECT_TRUE(BellsOfWatch(groups).empty());
}

TEST(CommitBellsTest, BellsAreNamedByTwoHexDigitsAndAll) {
  EXPECT_EQ(CommitBellName(0), "00");
  EXPECT_EQ(CommitBellName(0x7f), "7f");
  EXPECT_EQ(CommitBellName(kAllBell), "all");
  EXPECT_EQ(kestro::detail::CommitBellsFolder("/x/settings.xml"), "/x/settings.xml.bells");
}

}  // namespace
