// Watch: one open watch of the store (platform/qxwatch.h is its C face). It
// keeps the sequence of the last change it passed on, the documents of
// changes read from the store but not yet taken, its wake-up, and where it
// stands in the lock file's ring of recent commits. Reading takes the
// wake-up's notifications first and asks the store after, so a commit that
// lands in between leaves the descriptor readable again and is never
// missed; a wake-up that the ring shows to be of other groups' commits only
// is answered without asking the store at all.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "service/answer.h"
#include "service/commit_ring.h"
#include "service/watch_document.h"
#include "service/watch_signal.h"

namespace kestro {
namespace detail {

struct Watch {
  std::mutex mutex;
  std::vector<WatchPath> paths;  // what the watch covers
  bool withSecrets = false;
  WatchSignal signal;
  uint64_t sequence = 0;  // the store's sequence the watch has seen up to
  // The store may hold changes not yet read: set by a notification, cleared
  // by a reading that succeeded. A reading that failed leaves it set.
  bool stale = true;
  std::deque<std::string> ready;  // documents not yet taken, oldest first
  std::string storeTarget;  // the store's file (ResolveStoreTarget)
  GroupBits groups;         // the top-level groups the paths cover
  CommitRingReader ring;
  // Every commit up to ringAt is accounted for, when ringKnown.
  CommitRingPosition ringAt;
  bool ringKnown = false;
  // The next reading asks the store, whatever the ring says: set by a
  // notification only the store can explain and by a reading that failed.
  bool mustRead = true;

  // Reads the paths (each a ReadWatchPath text), finds the store's current
  // sequence and starts the wake-up. 0 or a result code.
  uint32_t Open(const char* const* pathTexts, uint32_t pathCount, uint32_t flags);
  // The next document into target (DeliverAnswer's rule), or
  // QxResultWatchIdle.
  uint32_t Read(const AnswerTarget& target);
  // The descriptor to wait on, this process's own (see WatchSignal::Renew).
  uint32_t Descriptor(intptr_t* descriptor);
  // Goes back (or on) to just after sequence: what is ready is dropped and
  // the next reading asks the store.
  void Seek(uint64_t to) {
    std::lock_guard<std::mutex> guard(mutex);
    ready.clear();
    sequence = to;
    stale = true;
    mustRead = true;
    ringKnown = false;  // what the ring vouched for was after the old sequence
  }
  void Close() { signal.Close(); }

 private:
  uint32_t OwnSignal();
  bool OnlyOthersCommitted();
  uint32_t CatchUp();
  uint32_t Snapshot(uint64_t current);
};

}  // namespace detail
}  // namespace kestro
