// The processor's instruction counter for the benchmarks (instruction_count.h),
// through Linux's perf_event_open, which has no C library wrapper.
#include "bench/instruction_count.h"

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Opens the counter for the calling thread; on failure fd stays -1, which turns the other methods
// into no-ops and makes Read return -1.
bool InstructionCounter::Open() {
  perf_event_attr attr;
  // The kernel expects the fields left unset to be zero, and size tells it which layout of the
  // struct the caller was built with.
  memset(&attr, 0, sizeof attr);
  attr.size = sizeof attr;
  attr.type = PERF_TYPE_HARDWARE;
  attr.config = PERF_COUNT_HW_INSTRUCTIONS;
  // The counter starts stopped, so nothing is counted before the first Resume.
  attr.disabled = 1;
  attr.exclude_kernel = 1;
  attr.exclude_hv = 1;
  // This thread, on whichever processor it runs.
  long opened = syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC);
  fd = opened < 0 ? -1 : static_cast<int>(opened);
  refused = opened < 0 ? errno : 0;
  return fd >= 0;
}

void InstructionCounter::Resume() {
  if (fd >= 0) ioctl(fd, PERF_EVENT_IOC_ENABLE, 0);
}

void InstructionCounter::Pause() {
  if (fd >= 0) ioctl(fd, PERF_EVENT_IOC_DISABLE, 0);
}

int64_t InstructionCounter::Read() const {
  uint64_t count = 0;
  // With no read_format set the kernel delivers one 64-bit value, so any other length counts as a
  // failure.
  if (fd < 0 || read(fd, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) return -1;
  return static_cast<int64_t>(count);
}

// Zeroes the count without starting or stopping the counter.
void InstructionCounter::Reset() {
  if (fd >= 0) ioctl(fd, PERF_EVENT_IOC_RESET, 0);
}

void InstructionCounter::Close() {
  if (fd >= 0) close(fd);
  fd = -1;
}
