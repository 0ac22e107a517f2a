// The drift probe: strlen and memcpy of a 16 KB text, 128 times, the
// fastest of five tries - under a millisecond a sample, so that sampling after
// every row costs the run almost nothing. The fastest of the tries filters
// out an interruption; what remains is the speed the process got from the
// machine at that moment. A row runs between two samples and is marked by
// the slower of them.
#include "bench/drift.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "bench/bench.h"

namespace {

// A row counts as run in a slow stretch when a probe beside it took this
// many times the fastest probe of the run.
constexpr double kSlowFactor = 1.25;
constexpr size_t kMostNamed = 24;

struct Sample {
  std::string afterRow;
  double seconds;
};

std::vector<Sample> samples;

double Probe() {
  static std::vector<char> text = [] {
    std::vector<char> t(16 * 1024);
    for (size_t i = 0; i + 1 < t.size(); ++i) t[i] = static_cast<char>('a' + i % 23);
    t.back() = '\0';
    return t;
  }();
  static std::vector<char> copy(16 * 1024);
  double best = 1e9;
  for (int attempt = 0; attempt < 5; ++attempt) {
    Clock::time_point t0 = Clock::now();
    size_t total = 0;
    for (int i = 0; i < 128; ++i) {
      size_t length = std::strlen(text.data());
      std::memcpy(copy.data(), text.data(), length + 1);
      benchmark::DoNotOptimize(copy.data());
      total += length;
    }
    benchmark::DoNotOptimize(total);
    best = std::min(best, Seconds(t0, Clock::now()));
  }
  return best;
}

}  // namespace

void DriftSample(const std::string& afterRow) { samples.push_back({afterRow, Probe()}); }

std::string DriftTable() {
  if (samples.size() < 2) return std::string();
  std::vector<double> times;
  for (const Sample& s : samples) times.push_back(s.seconds);
  std::sort(times.begin(), times.end());
  const double fastest = times.front();
  const double slowest = times.back();
  const double median = times[times.size() / 2];
  std::string table =
      "### Machine drift during the run\n\nThe same fixed loop (strlen + memcpy of a 16 KB text, 128 times, the "
      "fastest of five tries) timed before the first row and after every row: " +
      std::to_string(samples.size()) + " samples, fastest " + Format("%.1f", fastest * 1e6) + " us, median " +
      Format("%.1f", median * 1e6) + " us, slowest " + Format("%.1f", slowest * 1e6) + " us (" +
      Format("%.2fx", slowest / fastest) +
      " the fastest). The throughput tables' rows run one after another, each at the machine's speed of its "
      "moment, so two of their rows can differ by up to that factor for no reason of their own. Targets are "
      "judged only on the tables whose contenders run interleaved, in the same moments (request check, "
      "targets).\n\n";
  std::vector<std::string> slow;
  for (size_t i = 1; i < samples.size(); ++i) {
    // Interleaved rows give every contender the same moments: a slow stretch
    // moves their times, not their ratios.
    const std::string& row = samples[i].afterRow;
    if (row.compare(0, 7, "target/") == 0 || row.find("interleaved") != std::string::npos) continue;
    double beside = std::max(samples[i - 1].seconds, samples[i].seconds);
    if (beside >= kSlowFactor * fastest) slow.push_back(samples[i].afterRow + " (" +
                                                        Format("%.2fx", beside / fastest) + ")");
  }
  if (slow.empty()) {
    table += "No row ran beside a probe at " + Format("%.2fx", kSlowFactor) + " the fastest or slower.\n\n";
    return table;
  }
  table += std::to_string(slow.size()) + " rows ran beside a probe at " + Format("%.2fx", kSlowFactor) +
           " the fastest or slower (interleaved rows left out), and their ratios in the throughput tables are "
           "not to be trusted:";
  for (size_t i = 0; i < slow.size() && i < kMostNamed; ++i) table += (i == 0 ? " " : ", ") + Cell(slow[i]);
  if (slow.size() > kMostNamed) table += ", and " + std::to_string(slow.size() - kMostNamed) + " more";
  return table + ".\n\n";
}
