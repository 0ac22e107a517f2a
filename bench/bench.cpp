// The benchmark's shared machinery: the corpus read from disk, the registry of
// benchmarks, the reporter that collects their times, the floor every
// throughput is compared with, and the cells of the Markdown tables.
#include "bench/bench.h"

#include <cstdio>
#include <cstring>

#include "bench/drift.h"

// RegisterFloor's benchmark body keeps a reference into an element's text, and FindFile returns a
// pointer to an element. The vector must therefore be complete before anything is registered,
// since later growth could move its elements.
std::vector<CorpusFile> corpus;
// Kept in registration order, which is also the row order within the tables. FindInfo and Lookup
// return pointers into it, which another AddBenchmark may invalidate.
std::vector<BenchInfo> benchmarks;
double sliceSeconds = 0.05;

const char* const kCorpusNames[] = {"config.xml", "text.xml", "deep.xml", "request.xml", "mime.xml"};

// Appends to the corpus without clearing it. On a missing file it returns false and keeps the
// files already read.
bool LoadCorpus(const std::string& directory) {
  for (const char* name : kCorpusNames) {
    std::string path = directory + "/" + name;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
      std::fprintf(stderr, "kestro_bench: cannot read %s (run corpus_gen first)\n", path.c_str());
      return false;
    }
    CorpusFile entry{name, {}};
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) entry.text.append(buffer, n);
    std::fclose(file);
    corpus.push_back(std::move(entry));
  }
  return true;
}

const CorpusFile* FindFile(const char* name) {
  for (const CorpusFile& file : corpus) {
    if (file.name == name) return &file;
  }
  return nullptr;
}

// Aims at about 64 KiB of text per timed iteration: 99 bytes give 65536 / 100 = 655 operations,
// while 65536 bytes or more give 0, raised to 1. The added 1 also keeps an empty text from
// dividing by zero.
int BatchFor(size_t bytes) {
  size_t batch = (size_t{1} << 16) / (bytes + 1);
  return batch < 1 ? 1 : static_cast<int>(batch);
}

void AddBenchmark(BenchInfo info, const char* label, bool manualTime,
                  std::function<void(benchmark::State&)> body) {
  // Indexed by Measure, so the order must follow that enum.
  static const char* const kMeasureNames[] = {"parse", "walk", "write", "request", "query", "floor"};
  info.name = std::string(kMeasureNames[info.measure]) + "/" + info.file + "/" +
              (label != nullptr ? std::string(label) + "/" : std::string()) + info.library;
  // Only the name loses its spaces; info.library keeps them, and that is the spelling Lookup
  // compares. "floor strlen+memcpy" on text.xml is registered as
  // "floor/text.xml/floor_strlen+memcpy".
  for (char& c : info.name) {
    if (c == ' ') c = '_';
  }
  benchmarks.push_back(info);
  benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(info.name.c_str(), body);
  // With manual time the body must report each iteration itself through SetIterationTime, as
  // TimeParse does.
  if (manualTime) b->UseManualTime();
  b->Unit(benchmark::kMicrosecond);
}

void Register(Measure measure, const CorpusFile& file, const std::string& library, int batch,
              bool manualTime, std::function<void(benchmark::State&)> body) {
  AddBenchmark({"", measure, file.name, library, batch, static_cast<double>(file.text.size())},
               nullptr, manualTime, std::move(body));
}

// The longest registered name that the run's name starts with, followed by
// nothing, a '/' or a '_' (Google Benchmark appends "/manual_time" and
// "_median"); the longest, so that "Kestro WriteText raw" is not taken for
// "Kestro WriteText".
BenchInfo* FindInfo(const std::string& runName) {
  BenchInfo* found = nullptr;
  for (BenchInfo& info : benchmarks) {
    const std::string& n = info.name;
    // The prefix test must come first: it fails when runName is shorter than n, so
    // runName[n.size()] is read only within the text.
    if (runName.compare(0, n.size(), n) == 0 &&
        (runName.size() == n.size() || runName[n.size()] == '/' || runName[n.size()] == '_') &&
        (found == nullptr || n.size() > found->name.size())) {
      found = &info;
    }
  }
  return found;
}

void CollectingReporter::ReportRuns(const std::vector<Run>& runs) {
  for (const Run& run : runs) {
    // A failed run stores no time, so a benchmark with no other run keeps its -1 and stays out of
    // the tables.
    if (run.error_occurred) continue;
    bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
    if (run.run_type != Run::RT_Iteration && !median) continue;
    BenchInfo* info = FindInfo(run.benchmark_name());
    if (info == nullptr) continue;
    // The first plain run's time stands until a median arrives, which replaces it.
    if (info->secondsPerOp >= 0 && !median) continue;
    // The adjusted time is in the run's unit, so the multiplier brings it back to seconds. With a
    // batch of 655, 131 us per iteration is 0.000131 s, or 0.2 us per operation.
    double perIteration = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
    info->secondsPerOp = perIteration / info->batch;
  }
  ConsoleReporter::ReportRuns(runs);
  if (!runs.empty()) DriftSample(runs.front().run_name.function_name);
}

// Returns the first timed match, or null if there is none. The query index is not compared, so
// path queries that share a file and library are not told apart.
const BenchInfo* Lookup(Measure measure, const std::string& file, const std::string& library) {
  for (const BenchInfo& info : benchmarks) {
    if (info.measure == measure && info.file == file && info.library == library && info.secondsPerOp > 0) {
      return &info;
    }
  }
  return nullptr;
}

std::string Cell(const std::string& library) {
  std::string cell = library.compare(0, 6, "Kestro") == 0 ? "**" + library + "**" : library;
  std::string escaped;
  for (char c : cell) {
    if (c == '|') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// The format must consume exactly one double; output beyond 63 characters is cut off.
std::string Format(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

// A ratio of speeds: above 1 means faster than the reference.
std::string SpeedRatio(const BenchInfo& info, const BenchInfo* reference) {
  if (reference == nullptr) return "-";
  // A reference at 2 us against 1 us here gives "2.00x".
  return Format("%.2fx", reference->secondsPerOp / info.secondsPerOp);
}

// Unlike SpeedRatio this divides the row's own time by the floor's, so a larger number means
// slower.
std::string FloorTimes(const BenchInfo& info) {
  const BenchInfo* floor = Lookup(MeasureFloor, info.file, "floor strlen+memcpy");
  if (floor == nullptr) return "-";
  return Format("%.1f", info.secondsPerOp / floor->secondsPerOp);
}

std::string ThroughputTable(Measure measure, const char* title, const char* reference,
                            const char* secondReference, const char* note) {
  std::string table = std::string("### ") + title + "\n\n" + note + "\n\n";
  table += "| File | Library | MB/s | us per op | vs " + Cell(reference);
  if (secondReference != nullptr) table += " | vs " + Cell(secondReference);
  // The header, this separator and each row add the second reference's column under the same
  // condition; all three must change together.
  table += " | x floor time |\n|---|---|---:|---:|---:|";
  if (secondReference != nullptr) table += "---:|";
  table += "---:|\n";
  for (const CorpusFile& file : corpus) {
    const BenchInfo* ref = Lookup(measure, file.name, reference);
    const BenchInfo* ref2 = secondReference != nullptr ? Lookup(measure, file.name, secondReference) : nullptr;
    for (const BenchInfo& info : benchmarks) {
      // Dropping untimed rows here also keeps the divisions below from seeing zero or -1.
      if (info.measure != measure || info.file != file.name || info.secondsPerOp <= 0) continue;
      // MB is 10^6 bytes: 1,000,000 bytes in 0.002 s print as 500 MB/s and 2000.00 us.
      table += "| " + file.name + " | " + Cell(info.library) + " | " +
               Format("%.0f", info.bytesPerOp / info.secondsPerOp / 1e6) + " | " +
               Format("%.2f", info.secondsPerOp * 1e6) + " | " + SpeedRatio(info, ref);
      if (secondReference != nullptr) table += " | " + SpeedRatio(info, ref2);
      table += " | " + FloorTimes(info) + " |\n";
    }
  }
  return table + "\n";
}

// The floor: strlen + memcpy of the same text, what any reader of the text pays.
void RegisterFloor(const CorpusFile& file) {
  const std::string& text = file.text;
  const int batch = BatchFor(text.size());
  Register(MeasureFloor, file, "floor strlen+memcpy", batch, false, [&text, batch](benchmark::State& state) {
    // Allocated once, outside the timed loop, with room for the terminator that n counts.
    std::unique_ptr<char[]> out(new char[text.size() + 1]);
    for (auto _ : state) {
      for (int i = 0; i < batch; ++i) {
        const char* source = text.c_str();
        // Makes the pointer opaque to the compiler, so that strlen is run again on each pass
        // instead of being computed once.
        benchmark::DoNotOptimize(source);
        size_t n = std::strlen(source) + 1;
        std::memcpy(out.get(), source, n);
        // Makes the copied bytes count as observed; without it the memcpy into a buffer nobody
        // reads could be removed.
        benchmark::ClobberMemory();
      }
    }
  });
}
