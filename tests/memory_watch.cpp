// Linked into every test program: the allocator's fault switch watches from
// before main, so that every block counted live was counted when it was made.
#include "platform/memory.h"

namespace {
const bool kWatching = (MemoryWatch(true), true);
}  // namespace
