// What every measure of the benchmark shares: the corpus, the registry of
// benchmarks with what the tables need to know about each, the timing loops
// and the table cells. Each measure lives in its own file (parse_bench.cpp,
// write_bench.cpp, request_bench.cpp, query_bench.cpp, memory_bench.cpp) and
// xml_bench.cpp runs them; the peers' trees are reached through peers.h.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// Corpus

struct CorpusFile {
  std::string name;
  std::string text;
};

extern std::vector<CorpusFile> corpus;

// The time each contender of an interleaved row gets per round (--slice).
extern double sliceSeconds;

bool LoadCorpus(const std::string& directory);
const CorpusFile* FindFile(const char* name);

// Small inputs are handled in batches inside one timed stretch, so that the
// clock's own cost stays far below the work measured.
int BatchFor(size_t bytes);

using Clock = std::chrono::steady_clock;
inline double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// ---------------------------------------------------------------------------
// Registered benchmarks and what the tables need to know about each

enum Measure { MeasureParse, MeasureWalk, MeasureWrite, MeasureRequest, MeasureQuery, MeasureFloor };

struct BenchInfo {
  std::string name;
  Measure measure;
  std::string file;
  std::string library;
  int batch;               // operations per timed iteration
  double bytesPerOp = 0;   // input bytes, or output bytes for writes
  double secondsPerOp = -1;  // filled in by the reporter
  double minSecondsPerOp = -1;  // interleaved rows: the fastest round
  int query = -1;            // path queries: the index in kQueries (query_bench.cpp)
};

extern std::vector<BenchInfo> benchmarks;

// The benchmark's name is measure/file/library, with the query's label
// before the library for path queries.
void AddBenchmark(BenchInfo info, const char* label, bool manualTime,
                  std::function<void(benchmark::State&)> body);
void Register(Measure measure, const CorpusFile& file, const std::string& library, int batch,
              bool manualTime, std::function<void(benchmark::State&)> body);
BenchInfo* FindInfo(const std::string& runName);
const BenchInfo* Lookup(Measure measure, const std::string& file, const std::string& library);

// Parse from a fresh document. The batch's documents are made before the clock
// starts and destroyed after it stops; the copy of the input is inside.
template <typename Document, typename Parse>
void TimeParse(benchmark::State& state, int batch, Parse parse) {
  for (auto _ : state) {
    std::unique_ptr<Document[]> docs(new Document[batch]);
    Clock::time_point t0 = Clock::now();
    for (int i = 0; i < batch; ++i) {
      if (!parse(docs[i])) {
        state.SkipWithError("parse failed");
        break;
      }
    }
    Clock::time_point t1 = Clock::now();
    state.SetIterationTime(Seconds(t0, t1));
    benchmark::DoNotOptimize(docs.get());
  }
}

// Collects the per-operation times while the console shows the usual lines.
struct CollectingReporter : benchmark::ConsoleReporter {
  void ReportRuns(const std::vector<Run>& runs) override;
};

// ---------------------------------------------------------------------------
// Tables

// A library's name as a Markdown cell: its '|' would end the cell.
std::string Cell(const std::string& library);
std::string Format(const char* format, double value);
// A ratio of speeds: above 1 means faster than the reference.
std::string SpeedRatio(const BenchInfo& info, const BenchInfo* reference);
std::string ThroughputTable(Measure measure, const char* title, const char* reference,
                            const char* secondReference, const char* note);

// ---------------------------------------------------------------------------
// The measures, each registered per corpus file in this order

void RegisterFloor(const CorpusFile& file);
void RegisterParse(const CorpusFile& file);
void RegisterWalk(const CorpusFile& file);
void RegisterWrite(const CorpusFile& file);
void RegisterRequest(const CorpusFile& file);
std::string RequestTable();

// Every library must select the same number of nodes, and some; otherwise
// the run stops before anything is timed.
bool CheckQueries();
void RegisterQueries();
std::string QueryTable();

std::string MemoryTable();

// The document library's targets, each on two rows run interleaved
// (target_bench.cpp).
void RegisterTargets();
std::string TargetTable();
