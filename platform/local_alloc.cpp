// LocalAlloc and LocalFree over the library's allocator: the flags ask for
// fixed memory, the only kind there is here.
#include "platform/local_alloc.h"

void* LocalAlloc(uint32_t /*flags*/, size_t bytes) { return MemoryAllocate(bytes); }

void* LocalAllocOptional(uint32_t /*flags*/, size_t bytes) { return MemoryAllocate(bytes, MemoryOptional); }

void* LocalFree(void* memory) {
  MemoryFree(memory);
  return nullptr;
}
