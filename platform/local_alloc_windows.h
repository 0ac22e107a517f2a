// The system's LocalAlloc and LocalFree (kernel32) under names of their own:
// local_alloc.h declares the module's counted LocalAlloc under the system's
// name, so the two cannot meet in one file and this is the only bridge.
#pragma once

#include <cstddef>
#include <cstdint>

void* SystemLocalAlloc(uint32_t flags, size_t bytes);
void* SystemLocalFree(void* memory);
