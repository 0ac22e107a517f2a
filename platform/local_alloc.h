// Device memory calls: LocalAlloc and LocalFree as the document library and
// the writer use them, over the system allocator. A test-only fault switch
// makes chosen calls fail, so that every out-of-memory path can be driven.
#pragma once

#include <cstddef>
#include <cstdint>

// Fixed memory: the only kind the library asks for.
constexpr uint32_t LMEM_FIXED = 0;

void* LocalAlloc(uint32_t flags, size_t bytes);
// Returns null on success, as the device call does; null is accepted and ignored.
void* LocalFree(void* memory);

// Test support. Calls are counted from the last LocalAllocResetFault.
// LocalAllocFailAt(n, false): only the n-th call from now fails (n counts from 1).
// LocalAllocFailAt(n, true): the n-th call and every later one fail.
void LocalAllocFailAt(uint32_t n, bool everyLater);
void LocalAllocResetFault();
// Calls made since the last LocalAllocResetFault, failed ones included.
uint32_t LocalAllocCallCount();
// Bytes asked for by the latest call, failed or not; 0 before any call.
size_t LocalAllocLastBytes();
// Blocks handed out and not yet freed, over the life of the process.
int64_t LocalAllocLiveBlocks();
