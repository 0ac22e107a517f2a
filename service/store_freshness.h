// Store freshness: when a Get may answer from the cached store without
// looking at the store file again. The lock file's generation counter, one
// memory read, says whether another process's Set came in; only an edit by
// hand leaves it alone, and only the store file's identity (a stat) shows
// one. A Get looks at the file at most every kIdentityRecheckMilliseconds,
// so an edit by hand is seen within that bound; a Set looks every time,
// under the lock. The lock file's name is looked at with the store file's
// identity (a lock file removed or replaced by hand no longer carries the
// counter); its size, which guards the mapped read, at every Get.
//
// An identity read in the same time-stamp tick as the file was last
// modified proves nothing: a second edit in that tick, of the same size,
// leaves size and times as they were (git's racily clean index entries).
// Such an identity is racy: the file is looked at on every request until the
// tick has passed, and then its bytes are compared once with what was read.
#pragma once

#include <cstdint>

#include "service/store_file.h"

// A Get trusts an identity it has checked for this long.
constexpr uint32_t kIdentityRecheckMilliseconds = 100;
// The tick of a file system that gives whole seconds only (FAT gives two).
constexpr int64_t kCoarseStampNs = 2000000000;
// The tick of one that gives finer times: the kernel's coarse clock, which
// moves once a timer tick (HZ 100 at the least).
constexpr int64_t kFineStampNs = 20000000;

struct StoreFreshness {
  int64_t checkedAtNs = 0;  // monotonic; when the identity was last found unchanged, 0: never
  bool racy = false;        // the identity was read within the file's tick

  // The identity was just read or written, at wall-clock time nowNs, and at
  // monotonic time monotonicNs.
  void Noted(const StoreFileIdentity& identity, int64_t nowNs, int64_t monotonicNs);
  // The file was looked at and found unchanged at monotonic time monotonicNs.
  void Checked(int64_t monotonicNs) { checkedAtNs = monotonicNs; }
  void Forget() { checkedAtNs = 0; racy = false; }
  // A Get may skip looking at the file.
  bool Trusted(int64_t monotonicNs) const;
  // A racy identity whose tick has passed by wall-clock time nowNs: its
  // bytes are compared once, and then it is an identity like any other.
  bool TickPassed(const StoreFileIdentity& identity, int64_t nowNs) const;
};

// The tick of the file system that gave identity its times.
int64_t StampTickNs(const StoreFileIdentity& identity);
// Wall-clock and monotonic time, in nanoseconds.
int64_t WallClockNs();
int64_t MonotonicNs();
