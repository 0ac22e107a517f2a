// The device's millisecond tick count: 32 bits, monotonic, wrapping after
// about 49.7 days.
#pragma once

#include <cstdint>

uint32_t GetTickCount();
