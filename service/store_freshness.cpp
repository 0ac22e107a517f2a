// Store freshness (store_freshness.h): the time bound on a Get's trust in
// the store file's identity, and the racy-identity rule. Times are passed in
// so that the rule can be shown with any clock; the clocks are read here.
#include "service/store_freshness.h"

#include <chrono>

int64_t StampTickNs(const StoreFileIdentity& identity) {
  // Times of whole seconds, both of them, come from a file system that
  // keeps no more (or from a file whose times were set so, which is as
  // coarse for what follows).
  constexpr int64_t kSecond = 1000000000;
  bool whole = identity.modifiedNs % kSecond == 0 && identity.changedNs % kSecond == 0;
  return whole ? kCoarseStampNs : kFineStampNs;
}

void StoreFreshness::Noted(const StoreFileIdentity& identity, int64_t nowNs, int64_t monotonicNs) {
  checkedAtNs = monotonicNs;
  // A file that does not exist has nothing to edit in place; a change time
  // counts as much as a modification time (an edit that restores the
  // modification time still moves it).
  int64_t latest = identity.modifiedNs > identity.changedNs ? identity.modifiedNs : identity.changedNs;
  racy = identity.exists && nowNs - latest < StampTickNs(identity);
}

bool StoreFreshness::Trusted(int64_t monotonicNs) const {
  return !racy && checkedAtNs != 0 && monotonicNs - checkedAtNs >= 0 &&
         monotonicNs - checkedAtNs < int64_t{kIdentityRecheckMilliseconds} * 1000000;
}

bool StoreFreshness::TickPassed(const StoreFileIdentity& identity, int64_t nowNs) const {
  int64_t latest = identity.modifiedNs > identity.changedNs ? identity.modifiedNs : identity.changedNs;
  return racy && nowNs - latest >= StampTickNs(identity);
}

int64_t WallClockNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t MonotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
