// The allocator over malloc and free, with the fault switch. The switch's
// counters are atomics so that the request functions can be called from many
// threads while a test counts; none of them is touched unless a test watches.
#include "platform/memory.h"

#include <atomic>
#include <cstdlib>

#include "platform/compiler.h"

namespace {

std::atomic<bool> watching{false};
std::atomic<uint32_t> callCount{0};
std::atomic<uint32_t> failAt{0};  // 0: no fault armed
std::atomic<bool> failEveryLater{false};
std::atomic<uint32_t> failedNeeded{0};
std::atomic<uint32_t> failedOptional{0};
std::atomic<int64_t> liveBlocks{0};
std::atomic<size_t> lastBytes{0};

void* SystemAllocate(size_t bytes, bool zeroed) {
  if (bytes == 0) bytes = 1;
  return zeroed ? std::calloc(1, bytes) : std::malloc(bytes);
}

// A call while a test watches: counted, and failed when the switch says so.
bool WatchedCallFails(size_t bytes, MemoryNeed need) {
  const uint32_t call = callCount.fetch_add(1) + 1;
  lastBytes.store(bytes);
  const uint32_t armed = failAt.load();
  if (armed == 0 || (call != armed && !(failEveryLater.load() && call > armed))) return false;
  (need == MemoryOptional ? failedOptional : failedNeeded).fetch_add(1);
  return true;
}

void* WatchedAllocate(size_t bytes, MemoryNeed need, bool zeroed) {
  if (WatchedCallFails(bytes, need)) return nullptr;
  void* memory = SystemAllocate(bytes, zeroed);
  if (memory != nullptr) liveBlocks.fetch_add(1);
  return memory;
}

}  // namespace

void* MemoryAllocate(size_t bytes, MemoryNeed need) {
  if (KESTRO_UNLIKELY(watching.load(std::memory_order_relaxed))) return WatchedAllocate(bytes, need, false);
  return SystemAllocate(bytes, false);
}

void* MemoryAllocateZeroed(size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  if (KESTRO_UNLIKELY(watching.load(std::memory_order_relaxed))) {
    return WatchedAllocate(count * size, MemoryNeeded, true);
  }
  return SystemAllocate(count * size, true);
}

bool MemoryRefuses(size_t bytes, MemoryNeed need) {
  return KESTRO_UNLIKELY(watching.load(std::memory_order_relaxed)) && WatchedCallFails(bytes, need);
}

void MemoryCountLive(void* memory, bool allocated) {
  if (KESTRO_UNLIKELY(watching.load(std::memory_order_relaxed)) && memory != nullptr) {
    liveBlocks.fetch_add(allocated ? 1 : -1);
  }
}

void MemoryFree(void* memory) {
  if (KESTRO_UNLIKELY(watching.load(std::memory_order_relaxed)) && memory != nullptr) liveBlocks.fetch_sub(1);
  std::free(memory);
}

void MemoryWatch(bool on) { watching.store(on); }

void MemoryFailAt(uint32_t n, bool everyLater) {
  callCount.store(0);
  failedNeeded.store(0);
  failedOptional.store(0);
  failEveryLater.store(everyLater);
  failAt.store(n);
}

void MemoryResetFault() {
  failAt.store(0);
  failEveryLater.store(false);
  callCount.store(0);
  failedNeeded.store(0);
  failedOptional.store(0);
}

uint32_t MemoryCallCount() { return callCount.load(); }

uint32_t MemoryFailedNeeded() { return failedNeeded.load(); }

uint32_t MemoryFailedOptional() { return failedOptional.load(); }

size_t MemoryLastBytes() { return lastBytes.load(); }

int64_t MemoryLiveBlocks() { return liveBlocks.load(); }
