// Store file, the part every system shares: the test faults in front of each
// step, the identity comparison, the lock timeout, and the read of the
// generation counter through the lock file's mapping. The system's own calls are in store_file_posix.cpp and
// store_file_windows.cpp.
#include "service/store_file.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>

namespace {

struct StepFault {
  std::atomic<uint32_t> countdown{0};  // 0: no fault armed
  std::atomic<int> error{0};
  std::atomic<uint32_t> calls{0};
};
StepFault faults[StoreFileStepCount];
thread_local int faultsPaused = 0;

}  // namespace

StoreFileFaultsPaused::StoreFileFaultsPaused() { ++faultsPaused; }
StoreFileFaultsPaused::~StoreFileFaultsPaused() { --faultsPaused; }

int InjectedStoreFileFault(StoreFileStep step) {
  if (faultsPaused != 0) return 0;
  StepFault& fault = faults[step];
  fault.calls.fetch_add(1, std::memory_order_relaxed);
  uint32_t left = fault.countdown.load(std::memory_order_relaxed);
  while (left != 0) {
    if (fault.countdown.compare_exchange_weak(left, left - 1)) {
      return left == 1 ? fault.error.load() : 0;
    }
  }
  return 0;
}

bool StoreFileIdentity::operator==(const StoreFileIdentity& other) const {
  if (exists != other.exists) return false;
  if (!exists) return true;
  return device == other.device && inode == other.inode && size == other.size &&
         modifiedNs == other.modifiedNs && changedNs == other.changedNs;
}

uint32_t LockTimeoutMilliseconds() {
  constexpr uint32_t kDefault = 10000;
  const char* text = getenv("KESTRO_LOCK_TIMEOUT");
  if (text == nullptr || text[0] == '\0') return kDefault;
  char* end = nullptr;
  double seconds = strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(seconds) || seconds < 0) return kDefault;
  // A day is more than any request should wait, and keeps the sum in range.
  if (seconds > 86400) seconds = 86400;
  return static_cast<uint32_t>(seconds * 1000 + 0.5);
}

void StoreLockFile::ConfirmCommit() {
  if (mark.sequence != 0 && markedCounter != 0 && handle >= 0)
    kestro::detail::ConfirmCommitSlot(handle, markedCounter, mark.sequence);
}

uint64_t NewIncarnation() {
  static std::atomic<uint64_t> made{0};
  uint64_t mixed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                   (static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) << 7) ^
                   (reinterpret_cast<uintptr_t>(&made) << 13) ^ (made.fetch_add(1) * 0x9E3779B97F4A7C15ull);
  // The last step of SplitMix64, so that near inputs give far numbers.
  mixed = (mixed ^ (mixed >> 30)) * 0xBF58476D1CE4E5B9ull;
  mixed = (mixed ^ (mixed >> 27)) * 0x94D049BB133111EBull;
  mixed ^= mixed >> 31;
  return mixed != 0 ? mixed : 1;
}

void QxTestFailStoreFile(uint32_t step, uint32_t nth, int error) {
  if (step >= StoreFileStepCount) return;
  faults[step].error.store(error);
  faults[step].countdown.store(nth);
}

void QxTestClearStoreFileFaults(void) {
  for (StepFault& fault : faults) {
    fault.countdown.store(0);
    fault.calls.store(0);
  }
}

uint32_t QxTestStoreFileCalls(uint32_t step) {
  return step < StoreFileStepCount ? faults[step].calls.load() : 0;
}
