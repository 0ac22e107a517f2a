// The system's own LocalAlloc and LocalFree, for the module's counted ones in
// local_alloc.cpp. A fixed block's handle is its address.
#include "platform/local_alloc_windows.h"

#include <windows.h>

void* SystemLocalAlloc(uint32_t flags, size_t bytes) { return ::LocalAlloc(flags, bytes); }

void* SystemLocalFree(void* memory) { return ::LocalFree(memory); }
