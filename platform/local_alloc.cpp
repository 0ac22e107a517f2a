// LocalAlloc and LocalFree over the library's one fault switch: the flags ask
// for fixed memory, the only kind there is. On Windows the blocks are the
// system's own LocalAlloc blocks, counted and failed by the same switch; here
// they come from the library's allocator.
#include "platform/local_alloc.h"

#ifdef _WIN32
#include "platform/local_alloc_windows.h"

namespace {

void* SwitchedLocalAlloc(size_t bytes, MemoryNeed need) {
  if (MemoryRefuses(bytes, need)) return nullptr;
  void* memory = SystemLocalAlloc(LMEM_FIXED, bytes);
  MemoryCountLive(memory, true);
  return memory;
}

}  // namespace

void* LocalAlloc(uint32_t /*flags*/, size_t bytes) { return SwitchedLocalAlloc(bytes, MemoryNeeded); }

void* LocalAllocOptional(uint32_t /*flags*/, size_t bytes) { return SwitchedLocalAlloc(bytes, MemoryOptional); }

void* LocalFree(void* memory) {
  if (memory != nullptr) {
    MemoryCountLive(memory, false);
    SystemLocalFree(memory);
  }
  return nullptr;
}

#else

void* LocalAlloc(uint32_t /*flags*/, size_t bytes) { return MemoryAllocate(bytes); }

void* LocalAllocOptional(uint32_t /*flags*/, size_t bytes) { return MemoryAllocate(bytes, MemoryOptional); }

void* LocalFree(void* memory) {
  MemoryFree(memory);
  return nullptr;
}

#endif
