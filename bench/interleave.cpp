// The interleaved rounds of the benchmarks (interleave.h). Each contender's
// first operation runs alone and untimed: it may carry one-time work (the
// service reading and indexing a store of 100,000 settings takes tens of
// milliseconds), which would otherwise size every round to one operation, a
// cold one. Calibration then runs it with a doubling count until it has taken
// a quarter of the slice, which also warms its caches and files before the
// first round.
#include "bench/interleave.h"

#include <algorithm>
#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

double Contender::Minimum() const { return perOp.empty() ? -1 : *std::min_element(perOp.begin(), perOp.end()); }

double Contender::Median() const {
  if (perOp.empty()) return -1;
  std::vector<double> sorted = perOp;
  std::sort(sorted.begin(), sorted.end());
  size_t middle = sorted.size() / 2;
  return sorted.size() % 2 == 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

std::function<double(size_t)> TimedLoop(std::function<bool()> operation) {
  return [operation](size_t count) {
    Clock::time_point start = Clock::now();
    for (size_t i = 0; i < count; ++i) {
      if (!operation()) return -1.0;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
}

bool RunInterleaved(std::vector<Contender>& contenders, double sliceSeconds, int rounds, std::string* failed) {
  for (Contender& contender : contenders) {
    if (contender.run(1) < 0) {
      *failed = contender.name;
      return false;
    }
    size_t count = 1;
    for (;;) {
      // Sized by the whole time of a round, the untimed part of each
      // operation included, so that a round lasts about a slice.
      Clock::time_point start = Clock::now();
      double seconds = contender.run(count);
      double wall = std::chrono::duration<double>(Clock::now() - start).count();
      if (seconds < 0) {
        *failed = contender.name;
        return false;
      }
      if (wall >= sliceSeconds / 4 || count >= (size_t{1} << 30)) {
        double perOp = wall / static_cast<double>(count);
        double wanted = perOp > 0 ? sliceSeconds / perOp : static_cast<double>(count);
        contender.count = std::max<size_t>(1, static_cast<size_t>(wanted));
        break;
      }
      count *= 2;
    }
    contender.perOp.clear();
  }
  for (int round = 0; round < rounds; ++round) {
    for (Contender& contender : contenders) {
      double seconds = contender.run(contender.count);
      if (seconds < 0) {
        *failed = contender.name;
        return false;
      }
      contender.perOp.push_back(seconds / static_cast<double>(contender.count));
    }
  }
  return true;
}
