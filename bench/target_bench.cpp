// The document library's targets, each judged on two rows run interleaved in
// rounds (interleave.h) rather than on the throughput rows, which run one
// after another and take whatever speed the machine had at their turn:
//
//   - the parse of request.xml at least 1.5x pugixml parse_minimal |
//     parse_escapes (documents made before the clock, released after it, as
//     in the parse rows)
//   - WriteText of deep.xml at least 1.2x pugixml's raw save, like against
//     like in two pairs: written again (Kestro into the block of its last
//     text, pugixml into a buffer it keeps), and every write a first (Kestro
//     into a new block, pugixml into a fresh buffer)
//   - the request check through KestroGetA at least 1.0x a fresh pugixml
//     parse (from the interleaved request rows, request_bench.cpp)
//
// Each ratio is of medians, the ratio of the fastest rounds beside it.
#include <memory>
#include <utility>

#include "bench/bench.h"
#include "bench/interleave.h"
#include "bench/peers.h"
#include "platform/local_alloc.h"

namespace {

constexpr int kTargetRounds = 5;

struct TargetRow {
  const char* what;
  std::vector<Contender> contenders;  // Kestro's first, then the reference
  double atLeast;
  bool measured = false;
};

std::vector<TargetRow> targetRows;

struct FreshWriter : pugi::xml_writer {
  std::string out;
  void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

// count parses, batch documents at a time, as in the parse rows: each
// batch's documents made before the clock starts and released after it
// stops.
template <typename Document, typename Parse>
std::function<double(size_t)> ParseRound(size_t batch, Parse parse) {
  return [batch, parse](size_t count) {
    double seconds = 0;
    for (size_t done = 0; done < count; done += batch) {
      size_t n = count - done < batch ? count - done : batch;
      std::unique_ptr<Document[]> docs(new Document[n]);
      Clock::time_point t0 = Clock::now();
      for (size_t i = 0; i < n; ++i) {
        if (!parse(docs[i])) return -1.0;
      }
      seconds += Seconds(t0, Clock::now());
    }
    return seconds;
  };
}

void RegisterTargetRow(const char* name, size_t row) {
  benchmark::RegisterBenchmark(name,
                               [row](benchmark::State& state) {
                                 TargetRow& target = targetRows[row];
                                 for (auto _ : state) {
                                   std::string failed;
                                   if (!RunInterleaved(target.contenders, sliceSeconds, kTargetRounds, &failed)) {
                                     state.SkipWithError((failed + " failed").c_str());
                                     return;
                                   }
                                 }
                                 target.measured = true;
                                 for (const Contender& c : target.contenders)
                                   state.counters[c.name + " us"] = c.Median() * 1e6;
                               })
      ->Iterations(1)
      ->Repetitions(1)
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

void RegisterTargets() {
  if (const CorpusFile* request = FindFile("request.xml")) {
    const std::string& text = request->text;
    const size_t batch = static_cast<size_t>(BatchFor(text.size()));
    std::vector<Contender> rows;
    rows.emplace_back("Kestro ParseText", ParseRound<XmlDocument>(batch, [&text](XmlDocument& d) {
                        return d.ParseText(text.c_str());
                      }));
    rows.emplace_back("pugixml minimal|escapes", ParseRound<pugi::xml_document>(batch, [&text](pugi::xml_document& d) {
                        return static_cast<bool>(d.load_buffer(text.data(), text.size(), kPugiEscapes));
                      }));
    targetRows.push_back({"Parse of request.xml at least 1.5x pugixml minimal|escapes", std::move(rows), 1.5});
    RegisterTargetRow("target/request.xml/parse", targetRows.size() - 1);
  }
  if (const CorpusFile* deep = FindFile("deep.xml")) {
    // Like against like, in two pairs: a document written again (Kestro into
    // the block of its last text, pugixml into a buffer it keeps), and every
    // write a first one (Kestro's block given back before each write, so it
    // measures and copies into a new one; pugixml into a fresh buffer).
    const std::string& text = deep->text;
    auto kestro = std::make_shared<XmlDocument>();
    auto pugi = std::make_shared<pugi::xml_document>();
    auto kept = std::make_shared<FreshWriter>();
    kestro->ParseText(text.c_str());
    pugi->load_buffer(text.data(), text.size(), kPugiDefault);
    std::vector<Contender> again;
    again.emplace_back("Kestro WriteText", TimedLoop([kestro] {
                         uint32_t length = 0;
                         return kestro->WriteText(&length, 0) != nullptr;
                       }));
    again.emplace_back("pugixml save raw, reused buffer", TimedLoop([pugi, kept] {
                         kept->out.clear();
                         pugi->save(*kept, "\t", pugi::format_raw);
                         benchmark::DoNotOptimize(kept->out.data());
                         return !kept->out.empty();
                       }));
    targetRows.push_back(
        {"WriteText of deep.xml at least 1.2x pugixml save raw, written again (into the held block; into a "
         "reused buffer)",
         std::move(again), 1.2});
    RegisterTargetRow("target/deep.xml/write-again", targetRows.size() - 1);
    std::vector<Contender> first;
    first.emplace_back("Kestro WriteText, every write a first", TimedLoop([kestro] {
                         LocalFree(kestro->outputText);
                         kestro->outputText = nullptr;
                         uint32_t length = 0;
                         return kestro->WriteText(&length, 0) != nullptr;
                       }));
    first.emplace_back("pugixml save raw", TimedLoop([pugi] {
                         FreshWriter fresh;
                         pugi->save(fresh, "\t", pugi::format_raw);
                         benchmark::DoNotOptimize(fresh.out.data());
                         return !fresh.out.empty();
                       }));
    targetRows.push_back(
        {"WriteText of deep.xml at least 1.2x pugixml save raw, every write a first (a new block; a fresh "
         "buffer)",
         std::move(first), 1.2});
    RegisterTargetRow("target/deep.xml/write-first", targetRows.size() - 1);
  }
}

std::string TargetTable() {
  std::string table =
      "### Targets of the document library\n\nEach judged on its two rows run interleaved, five rounds in turn: "
      "the ratio of median rounds (the reference's time over Kestro's), the ratio of the fastest rounds "
      "beside it.\n\n| Target | Kestro us | reference us | ratio | ratio of minimums | needed | standing |\n"
      "|---|---:|---:|---:|---:|---:|---|\n";
  auto line = [&table](const std::string& what, double kestro, double kestroMin, double reference,
                       double referenceMin, double atLeast) {
    double ratio = reference / kestro;
    table += "| " + Cell(what) + " | " + Format("%.3f", kestro * 1e6) + " | " + Format("%.3f", reference * 1e6) +
             " | " + Format("%.2fx", ratio) + " | " + Format("%.2fx", referenceMin / kestroMin) + " | " +
             Format(">= %.1fx", atLeast) + " | " + (ratio >= atLeast ? "stands" : "**does not stand**") + " |\n";
  };
  for (const TargetRow& target : targetRows) {
    if (!target.measured) continue;
    const Contender& kestro = target.contenders[0];
    const Contender& reference = target.contenders[1];
    line(target.what, kestro.Median(), kestro.Minimum(), reference.Median(), reference.Minimum(), target.atLeast);
  }
  const BenchInfo* check = Lookup(MeasureRequest, "request.xml", "Kestro KestroGetA");
  const BenchInfo* pugiCheck = Lookup(MeasureRequest, "request.xml", "pugixml minimal|escapes");
  if (check != nullptr && pugiCheck != nullptr) {
    line("Request check through KestroGetA at least 1.0x a fresh pugixml minimal|escapes parse",
         check->secondsPerOp, check->minSecondsPerOp, pugiCheck->secondsPerOp, pugiCheck->minSecondsPerOp, 1.0);
  }
  return table + "\n";
}
