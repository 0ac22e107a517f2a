// Device memory calls: LocalAlloc and LocalFree as the document library and
// the writer use them, over the library's one allocator (platform/memory.h),
// whose fault switch makes chosen calls fail, so that every out-of-memory
// path can be driven.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/memory.h"

// Fixed memory: the only kind the library asks for.
constexpr uint32_t LMEM_FIXED = 0;

void* LocalAlloc(uint32_t flags, size_t bytes);
// LocalAlloc of a block its caller can do without: a failure changes no
// outcome, and the fault switch counts it as optional.
void* LocalAllocOptional(uint32_t flags, size_t bytes);
// Returns null on success, as the device call does; null is accepted and ignored.
void* LocalFree(void* memory);
