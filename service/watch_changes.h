// Where a watch learns what was committed: the store's record of changes,
// read after a sequence number. The one place that knows how the store keeps
// that record; the watch sees only CommittedChange.
#pragma once

#include <cstdint>
#include <vector>

#include "service/watch_document.h"

namespace kestro {
namespace detail {

// The changes committed after sequence `after`, oldest first, with the
// store's current sequence and the oldest sequence whose change can still
// be read (a watch at a sequence below oldest - 1 fell behind). Returns 0
// or the store's result code. Throws std::bad_alloc when memory runs out.
uint32_t ReadCommittedChanges(uint64_t after, std::vector<CommittedChange>* changes, uint64_t* current,
                              uint64_t* oldest);

}  // namespace detail
}  // namespace kestro
