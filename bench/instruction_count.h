// User-space instructions of this thread, counted by the processor through
// perf_event_open (PERF_COUNT_HW_INSTRUCTIONS, kernel and hypervisor left
// out). The count runs only between Resume and Pause, so the untimed half of
// a pair of operations (a Set before the Get) is left out of it. Many systems
// refuse the counter (perf_event_paranoid above 2, a virtual machine without
// counters, a container's seccomp rules): Open then says false and the bench
// prints "n/a".
#pragma once

#include <cstdint>

struct InstructionCounter {
  int fd = -1;     // the counter, or -1: none opened (or refused)
  int refused = 0;  // errno of a refused Open, 0 otherwise

  bool Open();
  void Resume();
  void Pause();
  // Instructions counted since Open or the last Reset; -1 when the read fails.
  int64_t Read() const;
  void Reset();
  void Close();
};
