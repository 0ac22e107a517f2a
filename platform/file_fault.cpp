// The fault switch of the file calls: a count of calls and the one call to
// fail. Atomic, so that calls from several threads are counted safely; a
// file call costs a system call, beside which this is nothing.
#include <atomic>

#include "platform/file_system.h"
#include "platform/file_fault.h"

namespace {

std::atomic<uint32_t> calls{0};
std::atomic<uint32_t> failAt{0};  // 0: none
std::atomic<int> failWith{0};

}  // namespace

int kestro::detail::FileFault() {
  uint32_t call = calls.fetch_add(1) + 1;
  return call == failAt.load() ? failWith.load() : 0;
}

void FileFailAt(uint32_t n, int error) {
  failWith.store(error);
  failAt.store(n);
  calls.store(0);
}

void FileResetFault() { FileFailAt(0, 0); }

uint32_t FileCallCount() { return calls.load(); }
