// The request check on the request only: each call makes, fills and
// destroys its document, as a caller of the request functions does.
// KestroGetA runs through the module against the answering management library
// of bench/ (request_check.cpp); the other rows parse the same text alone.
#include "bench/bench.h"
#include "bench/peers.h"
#include "bench/request_check.h"

void RegisterRequest(const CorpusFile& file) {
  if (file.name != "request.xml") return;
  const std::string& text = file.text;
  const int batch = BatchFor(text.size());
  struct PugiVariant {
    const char* library;
    unsigned flags;
  };
  Register(MeasureRequest, file, "Kestro KestroGetA", batch, false, [&text, batch](benchmark::State& state) {
    for (auto _ : state) {
      for (int i = 0; i < batch; ++i) {
        if (!RequestCheckCall(text.c_str())) {
          state.SkipWithError("KestroGetA failed");
          break;
        }
      }
    }
  });
  Register(MeasureRequest, file, "Kestro ParseText", batch, false, [&text, batch](benchmark::State& state) {
    for (auto _ : state) {
      for (int i = 0; i < batch; ++i) {
        XmlDocument d;
        benchmark::DoNotOptimize(d.ParseText(text.c_str()));
      }
    }
  });
  for (PugiVariant v : {PugiVariant{"pugixml minimal|escapes", kPugiEscapes},
                        PugiVariant{"pugixml default", kPugiDefault}}) {
    unsigned flags = v.flags;
    Register(MeasureRequest, file, v.library, batch, false, [&text, batch, flags](benchmark::State& state) {
      for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
          pugi::xml_document d;
          benchmark::DoNotOptimize(static_cast<bool>(d.load_buffer(text.data(), text.size(), flags)));
        }
      }
    });
  }
}

std::string RequestTable() {
  std::string table =
      "### Request check (request.xml)\n\nOne call each: a fresh document made, the request parsed, the "
      "document destroyed. KestroGetA runs against a management-library double that answers at once.\n\n"
      "| Call | us per call | calls/s | vs pugixml minimal\\|escapes | vs pugixml default |\n"
      "|---|---:|---:|---:|---:|\n";
  const BenchInfo* ref = Lookup(MeasureRequest, "request.xml", "pugixml minimal|escapes");
  const BenchInfo* ref2 = Lookup(MeasureRequest, "request.xml", "pugixml default");
  for (const BenchInfo& info : benchmarks) {
    if (info.measure != MeasureRequest || info.secondsPerOp <= 0) continue;
    table += "| " + Cell(info.library) + " | " +
             Format("%.3f", info.secondsPerOp * 1e6) + " | " + Format("%.0f", 1.0 / info.secondsPerOp) +
             " | " + SpeedRatio(info, ref) + " | " + SpeedRatio(info, ref2) + " |\n";
  }
  return table + "\n";
}
