// LocalAlloc/LocalFree over malloc/free (on Windows over the system's own
// LocalAlloc/LocalFree), with the fault switch. The counters are atomics so
// that the request functions can be called from many threads while a test
// counts blocks.
#include "platform/local_alloc.h"

#include <atomic>
#include <cstdlib>

#ifdef _WIN32
#include "platform/local_alloc_windows.h"
#endif

namespace {
std::atomic<uint32_t> callCount{0};
std::atomic<uint32_t> failAt{0};  // 0: no fault armed
std::atomic<bool> failEveryLater{false};
std::atomic<int64_t> liveBlocks{0};
std::atomic<size_t> lastBytes{0};
}  // namespace

void* LocalAlloc(uint32_t /*flags*/, size_t bytes) {
  uint32_t call = callCount.fetch_add(1) + 1;
  lastBytes.store(bytes);
  uint32_t armed = failAt.load();
  if (armed != 0 && (call == armed || (failEveryLater.load() && call > armed))) {
    return nullptr;
  }
#ifdef _WIN32
  void* memory = SystemLocalAlloc(LMEM_FIXED, bytes);
#else
  void* memory = std::malloc(bytes == 0 ? 1 : bytes);
#endif
  if (memory != nullptr) liveBlocks.fetch_add(1);
  return memory;
}

void* LocalFree(void* memory) {
  if (memory != nullptr) {
    liveBlocks.fetch_sub(1);
#ifdef _WIN32
    SystemLocalFree(memory);
#else
    std::free(memory);
#endif
  }
  return nullptr;
}

void LocalAllocFailAt(uint32_t n, bool everyLater) {
  callCount.store(0);
  failEveryLater.store(everyLater);
  failAt.store(n);
}

void LocalAllocResetFault() {
  failAt.store(0);
  failEveryLater.store(false);
  callCount.store(0);
}

uint32_t LocalAllocCallCount() { return callCount.load(); }

size_t LocalAllocLastBytes() { return lastBytes.load(); }

int64_t LocalAllocLiveBlocks() { return liveBlocks.load(); }
