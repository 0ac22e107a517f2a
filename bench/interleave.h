// Side-by-side timing for the benchmarks: every contender of a row runs in
// turn, A B C A B C ..., for a fixed number of rounds, so that whatever the
// machine does meanwhile (another process, the CPU's clock, the page cache)
// falls on all of them alike. Each round gives one time per operation; a row
// reports the minimum and the median of its rounds.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

struct Contender {
  Contender(std::string contenderName, std::function<double(size_t)> contenderRun)
      : name(std::move(contenderName)), run(std::move(contenderRun)) {}

  std::string name;
  // Runs count operations and returns the seconds the timed part of them
  // took, or a negative value when an operation failed.
  std::function<double(size_t count)> run;
  size_t count = 1;               // operations per round, set by calibration
  std::vector<double> perOp;      // seconds per operation, one per round

  double Minimum() const;
  double Median() const;
};

// The operation repeated count times between two reads of the clock.
std::function<double(size_t)> TimedLoop(std::function<bool()> operation);

// Runs each contender's first operation untimed, sizes its round to about
// sliceSeconds of wall time (at least one operation), then runs the rounds
// interleaved. False, with the failing
// contender's name in failed, when an operation failed.
bool RunInterleaved(std::vector<Contender>& contenders, double sliceSeconds, int rounds, std::string* failed);
