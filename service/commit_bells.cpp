// The commit bells' names and choices (service/commit_bells.h): which bells a
// watch listens to and which a commit rings. Pure, so that a test can set
// one beside the other: every commit that touches a group a watch covers
// rings a bell the watch listens to.
#include "service/commit_bells.h"

#include <cstdio>

namespace kestro {
namespace detail {

namespace {

bool HasBit(const GroupBits& groups, uint32_t bit) { return (groups.words[bit / 64] >> (bit % 64) & 1) != 0; }

bool IsAll(const GroupBits& groups) { return groups.words[0] == ~uint64_t{0} && groups.words[1] == ~uint64_t{0}; }

}  // namespace

std::string CommitBellsFolder(const std::string& storeTarget) { return storeTarget + ".bells"; }

std::string CommitBellName(uint32_t bell) {
  if (bell >= kAllBell) return "all";
  char name[4];
  snprintf(name, sizeof name, "%02x", static_cast<unsigned>(bell));
  return name;
}

std::vector<uint32_t> BellsOfWatch(const GroupBits& groups) {
  std::vector<uint32_t> bells;
  for (uint32_t bit = 0; bit < kGroupBells; ++bit) {
    if (!HasBit(groups, bit)) continue;
    if (bells.size() == kMostBellsPerWatch) return {};
    bells.push_back(bit);
  }
  if (bells.empty()) return bells;  // a watch of nothing at all: as before
  bells.push_back(kAllBell);
  return bells;
}

std::vector<uint32_t> BellsOfCommit(const GroupBits& groups, uint64_t counter, uint64_t rungUpTo) {
  if (IsAll(groups) || counter % kBellLap == 0 || rungUpTo + 1 != counter) return {kAllBell};
  std::vector<uint32_t> bells;
  for (uint32_t bit = 0; bit < kGroupBells; ++bit)
    if (HasBit(groups, bit)) bells.push_back(bit);
  return bells;
}

}  // namespace detail
}  // namespace kestro
