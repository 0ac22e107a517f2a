// Commit bells: wake-ups by group, so that a commit wakes only the watches
// of the groups it touched. Beside the store at settings.xml lies a folder
// settings.xml.bells holding one small file per bucket of top-level group
// names - 128 of them, a GroupBits by the bells' hash (service/commit_ring.h),
// bucket b named by two hex digits, "00" to "7f" - and one more, "all", for commits
// that touch every group (a reset, a repair, an edit by hand caught up with,
// any raise of the counter nobody marked). A committer rings a bell by
// reading one byte of it (the system tells every watcher of the file, and
// nobody else, of the access; nothing is written, so nothing reaches the
// disk), after the lock file's counter was raised, so that a watch it wakes
// finds the commit in the ring. A watch listens to the bells of its groups
// and to "all" in place of the journal's writes.
//
// The bells carry nothing a watch trusts: a woken watch reads the ring and
// the store as it always does, so a bell rung by anyone else costs a
// spurious wake-up, never a wrong document. What a watch must never suffer
// is a commit that rings nobody, so every bell is checked as the files
// beside the store are (a regular file of the user, no link, one name, no
// one else may write it, not empty), by the committer before it keeps a
// bell open and by the watch before it listens; a watch whose bells are
// missing and cannot be made, or fail the checks, listens to the journal's
// writes as before (service/watch_signal_posix.cpp).
//
// Two more raises ring "all": every kBellLap-th one, so that a watch of
// quiet groups looks at the ring before it goes round and moves its
// sequence past the commits it skipped (a fold may cut them from the
// history later, and the watch must not take that for a gap); and the
// first raise after one that rang no bell (bytes 120-127 of the lock
// file's page hold the counter of the last raise whose committer rang the
// bells): a library that rings no bells committed, and its commit is found
// by the watches at the next commit of this one, or sooner when the store
// itself changes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/commit_ring.h"

namespace kestro {
namespace detail {

constexpr uint32_t kGroupBells = 128;  // one per bit of GroupBits
constexpr uint32_t kAllBell = kGroupBells;
// Each lap wakes every watch, so it is as long as the ring allows with room
// to spare: a watch that looks at the ring within 23 raises of the lap's
// ring (milliseconds, at thousands of Sets a second) keeps its place.
constexpr uint64_t kBellLap = 96;
static_assert(kBellLap < kCommitRingSlots, "a watch must look at the ring before it goes round");
// A watch of more top-level groups than this, or of everything, listens to
// the journal: it would be woken by most commits anyway.
constexpr size_t kMostBellsPerWatch = 16;
// The lock file's page word of the last raise whose committer rang the bells.
constexpr size_t kBellsRungAt = 120;

// settings.xml.bells beside the store at storeTarget.
std::string CommitBellsFolder(const std::string& storeTarget);
// "00".."7f" for a group bucket, "all" for kAllBell.
std::string CommitBellName(uint32_t bell);
// The bells a watch of groups listens to, kAllBell last; empty when it
// listens to the journal instead.
std::vector<uint32_t> BellsOfWatch(const GroupBits& groups);
// The bells a raise of the counter to counter rings, for a commit of
// groups, when the last raise that rang the bells gave rungUpTo.
std::vector<uint32_t> BellsOfCommit(const GroupBits& groups, uint64_t counter, uint64_t rungUpTo);

// The committer's bells, open for the life of its lock file: each one
// opened when first rung, after the checks, and opened again when the file
// at its name is another. A bell that is not there is rung by nobody (no
// watch listens to a bell it could not find).
struct CommitBells {
  std::string folder;  // of the bells, empty until the first ring
  int handles[kGroupBells + 1];
  uint64_t devices[kGroupBells + 1];
  uint64_t inodes[kGroupBells + 1];

  CommitBells();
  ~CommitBells() { Close(); }
  CommitBells(const CommitBells&) = delete;
  CommitBells& operator=(const CommitBells&) = delete;

  // Rings what a raise of the lock file's counter to counter calls for
  // (BellsOfCommit), for the lock file at lockPath open as lockHandle, and
  // records the raise in the page. POSIX systems; nothing on Windows.
  void Ring(int lockHandle, const std::string& lockPath, uint64_t counter, const GroupBits& groups);
  void Close();
};

// The watch's part: the folder made where it is missing (mode 0700), and
// bell made where it is missing or empty, then checked. 0 when the bell is
// there and may be listened to, identity (device, inode) filled; an errno
// value or kStoreFileUntrusted when not.
int PrepareBell(const std::string& folder, uint32_t bell, uint64_t* device, uint64_t* inode);
// The folder holding the bells is one the checks trust (not a link).
bool BellsFolderTrusted(const std::string& folder);

}  // namespace detail
}  // namespace kestro
