// Benchmarks of the document library beside the XML libraries a C++ developer
// would pick instead, all in one run on the same corpus: parse throughput,
// a full walk with the release of the tree, writing to memory, the 1 KB request
// check, path queries, and the bytes held per input byte. The peers are used
// here only. This file reads the arguments, runs the checks and the measures
// (one file each, declared in bench.h) and prints the tables.
//
//   kestro_bench --corpus DIR [--tables FILE] [--slice SECONDS] [benchmark flags]
//   kestro_bench --corpus DIR --memory [--tables FILE]
//
// Before anything is timed, every library parses every corpus file and their
// element and attribute counts are compared: a mismatch stops the run with a
// non-zero exit, so no table is ever printed for trees that differ; the path
// queries are checked the same way, by the number of nodes each library
// selects. At the end
// the results are printed as Markdown tables (and written to --tables), with
// ratios to pugixml and to the floor, strlen + memcpy of the same text.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "bench/drift.h"
#include "bench/peers.h"
#include "bench/request_check.h"

namespace {

void Emit(const std::string& text, const char* path) {
  std::fputs(text.c_str(), stdout);
  if (path == nullptr) return;
  FILE* file = std::fopen(path, "wb");
  if (file == nullptr || std::fwrite(text.data(), 1, text.size(), file) != text.size()) {
    std::fprintf(stderr, "kestro_bench: cannot write %s\n", path);
  }
  if (file != nullptr) std::fclose(file);
}

}  // namespace

int main(int argc, char** argv) {
  std::string corpusDirectory = "bench/corpus";
  const char* tablesPath = nullptr;
  bool memory = false;
  std::vector<char*> passOn{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--corpus") == 0 && i + 1 < argc) {
      corpusDirectory = argv[++i];
    } else if (std::strcmp(argv[i], "--tables") == 0 && i + 1 < argc) {
      tablesPath = argv[++i];
    } else if (std::strcmp(argv[i], "--slice") == 0 && i + 1 < argc) {
      sliceSeconds = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--memory") == 0) {
      memory = true;
    } else {
      passOn.push_back(argv[i]);
    }
  }
  if (!LoadCorpus(corpusDirectory)) return 2;

  if (memory) {
    Emit(MemoryTable(), tablesPath);
    return 0;
  }

  std::string tables;
  if (!CheckTrees(tables)) {
    std::fprintf(stderr, "kestro_bench: the libraries disagree on the corpus; nothing was timed\n");
    return 1;
  }
  std::fputs(tables.c_str(), stdout);

  for (const CorpusFile& file : corpus) {
    if (file.name == "request.xml" && !RequestCheckReady(file.text.c_str())) return 1;
  }
  if (!CheckQueries()) {
    std::fprintf(stderr, "kestro_bench: the libraries disagree on a path query; nothing was timed\n");
    return 1;
  }
  // The request rows first, before any large document has been through the
  // heap.
  for (const CorpusFile& file : corpus) RegisterRequest(file);
  RegisterTargets();
  for (const CorpusFile& file : corpus) {
    RegisterFloor(file);
    RegisterParse(file);
    RegisterWalk(file);
    RegisterWrite(file);
  }
  RegisterQueries();
  int passCount = static_cast<int>(passOn.size());
  benchmark::Initialize(&passCount, passOn.data());
  if (benchmark::ReportUnrecognizedArguments(passCount, passOn.data())) return 2;
  CollectingReporter reporter;
  DriftSample("");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  tables += ThroughputTable(MeasureParse, "Parse throughput", "pugixml minimal|escapes", nullptr,
                            "Input MB (10^6 bytes) per second from a fresh document, the copy of the input "
                            "included for the in-place parsers; the release of the document is not timed.");
  tables += ThroughputTable(MeasureWalk, "Walk and release", "pugixml default", nullptr,
                            "Every name, value and text read once, then the document destroyed; input MB "
                            "per second. The documents are parsed before the clock starts.");
  tables += ThroughputTable(MeasureWrite, "Write to memory", "pugixml save raw",
                            "pugixml save raw, reused buffer",
                            "Output MB per second, each write into a fresh buffer unless stated; the floor "
                            "is strlen + memcpy of the input text.");
  tables += RequestTable();
  tables += QueryTable();
  tables += TargetTable();
  tables += DriftTable();
  Emit(tables, tablesPath);
  return 0;
}
