// The device's millisecond tick count: 32 bits, monotonic, wrapping after
// about 49.7 days.
#pragma once

#include <cstdint>

#ifdef _WIN32
// The system's own (kernel32), declared as windows.h declares it.
extern "C" __declspec(dllimport) unsigned long __stdcall GetTickCount(void);
#else
uint32_t GetTickCount();
#endif
