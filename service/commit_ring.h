// The commit ring: a record, in the lock file's shared page, of which groups
// each recent commit touched, so that a watch woken by a commit learns
// whether the commit was one of its own without taking the store's lock or
// reading a byte of the store. The committer writes one slot per raise of
// the generation counter while it holds the exclusive lock; a watch reads
// the slots between the counter it last accounted for and the counter now,
// with no lock at all, and reads the store as before whenever the ring
// cannot vouch for every one of those commits.
//
// The top-level name of every path a commit touched is hashed into a
// 128-bit set of groups; a commit that changed the store as a whole (a
// reset, a repair, an edit by hand caught up with, anything that raises the
// counter without saying what it touched) marks every group. Two names
// that share a bit only cost a watch a reading it did not need.
//
// Bytes 256-4095 of the page (StoreLockFile's comment shows them beside the
// others): 256-287 reserved (zero), then kCommitRingSlots slots of 32 bytes,
// slot i at 288 + 32 * i holding the commit that raised the counter to g,
// g % kCommitRingSlots == i:
//
//   bytes 0-7    g, written last: 0 while the slot is being written, so a
//                reader that finds g before and after its reading of the
//                rest read one commit's slot whole (a sequence lock)
//   bytes 8-15   the sequence number of the change (the history's), with
//                the top bit set once the change is durable; a reader
//                trusts only one less than an unconfirmed number
//   bytes 16-31  the groups touched, 128 bits
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "service/watch_document.h"

namespace kestro {
namespace detail {

struct SettingChange;

constexpr size_t kCommitRingAt = 288;
constexpr size_t kCommitRingSlotSize = 32;
constexpr uint64_t kCommitRingSlots = (4096 - kCommitRingAt) / kCommitRingSlotSize;  // 119
constexpr uint64_t kCommitConfirmed = uint64_t{1} << 63;

// How a top-level name becomes its bit. The ring's hash is part of the
// page that processes of every library version share, and stays as it is;
// the commit bells' buckets (service/commit_bells.h) mix the hash further,
// so that names that differ only in their last letters (Port1, Port2) fall
// into different buckets.
enum GroupHash { GroupHashRing, GroupHashBells };

// A set of top-level groups, one bit each (hashed).
struct GroupBits {
  uint64_t words[2] = {0, 0};

  static GroupBits All() {
    GroupBits all;
    all.words[0] = all.words[1] = ~uint64_t{0};
    return all;
  }
  // Its top-level name; an empty one: all.
  void AddPath(const std::string& path, GroupHash hash = GroupHashRing);
  bool Meets(const GroupBits& other) const {
    return (words[0] & other.words[0]) != 0 || (words[1] & other.words[1]) != 0;
  }
};

// What the committer records of its commit: the groups it touched and the
// sequence number it gives the change (already durable when confirmed).
// The default marks every group with no sequence: what a raise of the
// counter says when nobody said more.
struct CommitMark {
  GroupBits groups = GroupBits::All();
  uint64_t sequence = 0;
  bool confirmed = false;
  GroupBits bells = GroupBits::All();  // the groups again, by the bells' hash
};

// The groups a change entry touched.
CommitMark MarkOfChanges(const std::vector<SettingChange>& settings, uint64_t sequence);
// The groups a watch's paths cover (a watch of everything: all).
GroupBits GroupsOfWatch(const std::vector<WatchPath>& paths, GroupHash hash = GroupHashRing);

// Where a reader stands: the page's incarnation and the counter up to which
// every commit is accounted for.
struct CommitRingPosition {
  uint64_t incarnation = 0;
  uint64_t counter = 0;
};

enum CommitRingVerdict {
  CommitRingNothingNew,  // the counter has not moved
  CommitRingUntouched,   // it moved, and no commit since touched the groups
  CommitRingRead,        // the ring cannot tell: read the store
};

// The position of the page now; false when the page cannot be trusted (no
// incarnation).
bool ReadCommitRingPosition(const void* page, CommitRingPosition* at);
// The commits of the page (4096 bytes, shared, read with atomic loads) after
// from, against the groups watched. On CommitRingUntouched, *to is the new
// position and *sequence the highest sequence number the ring vouches for
// (0 when none); the slot at from.counter is looked at again for a
// confirmation that came after it was first read.
CommitRingVerdict ReadCommitRing(const void* page, const CommitRingPosition& from, const GroupBits& watched,
                                 CommitRingPosition* to, uint64_t* sequence);

// The slot of counter value g written into the lock file (its descriptor,
// pwrite: the holder never stores through the mapping), before the counter
// itself is raised to g. POSIX systems only.
void WriteCommitSlot(int fd, uint64_t g, const CommitMark& mark);
// The sequence of slot g marked durable.
void ConfirmCommitSlot(int fd, uint64_t g, uint64_t sequence);

// A watch's read-only view of the lock file's page.
struct CommitRingReader {
  int handle = -1;
  const void* page = nullptr;
  std::string path;  // of the lock file

  CommitRingReader() = default;
  ~CommitRingReader() { Close(); }
  CommitRingReader(const CommitRingReader&) = delete;
  CommitRingReader& operator=(const CommitRingReader&) = delete;

  // Maps the lock file beside the store at storeTarget, checked as the
  // store's own lock file is. False (nothing open) when it cannot be had;
  // on Windows always.
  bool Open(const std::string& storeTarget);
  void Close();
  // The page, when the open file is still the lock file at its name, whole;
  // null otherwise (the watch then reads the store, and opens this again).
  const void* Page() const;
};

}  // namespace detail
}  // namespace kestro
