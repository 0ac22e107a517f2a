// The request check on the request only: each call makes, fills and
// destroys its document, as a caller of the request functions does.
// KestroGetA runs through the module against the answering management library
// of bench/ (request_check.cpp); the other rows parse the same text alone.
#include <utility>

#include "bench/bench.h"
#include "bench/interleave.h"
#include "bench/peers.h"
#include "bench/request_check.h"

namespace {

constexpr int kRequestRounds = 5;

}  // namespace

// The four rows run as one benchmark, interleaved in rounds (interleave.h),
// and each row's time is its median round: rows timed one after another
// took whatever speed the machine had at their turn, and on a shared machine
// that swings by up to 2x between one stretch of seconds and the next.
void RegisterRequest(const CorpusFile& file) {
  if (file.name != "request.xml") return;
  const std::string& text = file.text;
  std::vector<Contender> contenders;
  auto row = [&](const char* library, std::function<bool()> call) {
    benchmarks.push_back({"request/" + file.name + "/" + library, MeasureRequest, file.name, library, 1,
                          static_cast<double>(text.size())});
    contenders.emplace_back(library, TimedLoop(std::move(call)));
  };
  row("Kestro KestroGetA", [&text] { return RequestCheckCall(text.c_str()); });
  row("Kestro ParseText", [&text] {
    XmlDocument d;
    return d.ParseText(text.c_str());
  });
  for (std::pair<const char*, unsigned> v : {std::make_pair("pugixml minimal|escapes", kPugiEscapes),
                                             std::make_pair("pugixml default", kPugiDefault)}) {
    unsigned flags = v.second;
    row(v.first, [&text, flags] {
      pugi::xml_document d;
      return static_cast<bool>(d.load_buffer(text.data(), text.size(), flags));
    });
  }
  benchmark::RegisterBenchmark(("request/" + file.name + "/interleaved").c_str(),
                               [contenders](benchmark::State& state) mutable {
                                 for (auto _ : state) {
                                   std::string failed;
                                   if (!RunInterleaved(contenders, sliceSeconds, kRequestRounds, &failed)) {
                                     state.SkipWithError((failed + " failed").c_str());
                                     return;
                                   }
                                 }
                                 for (const Contender& c : contenders) {
                                   BenchInfo* info = FindInfo("request/request.xml/" + c.name);
                                   if (info == nullptr) continue;
                                   info->secondsPerOp = c.Median();
                                   info->minSecondsPerOp = c.Minimum();
                                   state.counters[c.name + " ns"] = c.Median() * 1e9;
                                 }
                               })
      ->Iterations(1)
      ->Repetitions(1)
      ->Unit(benchmark::kMillisecond);
}

std::string RequestTable() {
  std::string table =
      "### Request check (request.xml)\n\nOne call each: a fresh document made, the request parsed, the "
      "document destroyed. KestroGetA runs against a management-library double that answers at once. The "
      "rows run interleaved, five rounds in turn; the time is the median round, the minimum beside it.\n\n"
      "| Call | us per call | min us | calls/s | vs pugixml minimal\\|escapes | vs pugixml default |\n"
      "|---|---:|---:|---:|---:|---:|\n";
  const BenchInfo* ref = Lookup(MeasureRequest, "request.xml", "pugixml minimal|escapes");
  const BenchInfo* ref2 = Lookup(MeasureRequest, "request.xml", "pugixml default");
  for (const BenchInfo& info : benchmarks) {
    if (info.measure != MeasureRequest || info.secondsPerOp <= 0) continue;
    table += "| " + Cell(info.library) + " | " + Format("%.3f", info.secondsPerOp * 1e6) + " | " +
             Format("%.3f", info.minSecondsPerOp * 1e6) + " | " + Format("%.0f", 1.0 / info.secondsPerOp) +
             " | " + SpeedRatio(info, ref) + " | " + SpeedRatio(info, ref2) + " |\n";
  }
  return table + "\n";
}
