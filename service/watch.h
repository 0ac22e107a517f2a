// Watch: one open watch of the store (platform/qxwatch.h is its C face). It
// keeps the sequence of the last change it passed on, the documents of
// changes read from the store but not yet taken, and its wake-up. Reading
// takes the wake-up's notifications first and asks the store after, so a
// commit that lands in between leaves the descriptor readable again and is
// never missed.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "service/answer.h"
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

  // Reads the paths (each a ReadWatchPath text), finds the store's current
  // sequence and starts the wake-up. 0 or a result code.
  uint32_t Open(const char* const* pathTexts, uint32_t pathCount, uint32_t flags);
  // The next document into target (DeliverAnswer's rule), or
  // QxResultWatchIdle.
  uint32_t Read(const AnswerTarget& target);
  // Goes back (or on) to just after sequence: what is ready is dropped and
  // the next reading asks the store.
  void Seek(uint64_t to) {
    std::lock_guard<std::mutex> guard(mutex);
    ready.clear();
    sequence = to;
    stale = true;
  }
  void Close() { signal.Close(); }

 private:
  uint32_t CatchUp();
  uint32_t Snapshot(uint64_t current);
};

}  // namespace detail
}  // namespace kestro
