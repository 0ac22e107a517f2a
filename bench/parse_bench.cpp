// Parse throughput from a fresh document, and the walk of a parsed tree with
// its release, for Kestro and every peer on each corpus file; and the same
// text loaded from a file of its own (in the page cache, so that the read is
// a copy from the kernel) by Kestro's LoadFile and pugixml's load_file.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "bench/bench.h"
#include "bench/peers.h"

namespace {

// The corpus file's text in a file of its own, removed when the program ends.
std::string FileCopy(const CorpusFile& file) {
  static std::vector<std::string> made;
  static const bool cleanup = (std::atexit([] {
                                 for (const std::string& path : made) std::remove(path.c_str());
                               }),
                               true);
  (void)cleanup;
  const char* folder = std::getenv("TMPDIR");
  std::string path = std::string(folder != nullptr && folder[0] != '\0' ? folder : "/tmp") + "/kestro-bench-" +
                     std::to_string(getpid()) + "-" + file.name;
  std::ofstream(path, std::ios::binary) << file.text;
  made.push_back(path);
  return path;
}

// Walk and release: the documents are parsed before the clock starts.
template <typename Document, typename Parse, typename Walk, typename Release>
void TimeWalk(benchmark::State& state, int batch, Parse parse, Walk walk, Release release) {
  std::vector<Document*> docs(batch);
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) docs[i] = parse();
    Clock::time_point t0 = Clock::now();
    size_t sum = 0;
    for (int i = 0; i < batch; ++i) {
      sum += walk(docs[i]);
      release(docs[i]);
    }
    Clock::time_point t1 = Clock::now();
    benchmark::DoNotOptimize(sum);
    state.SetIterationTime(Seconds(t0, t1));
  }
}

}  // namespace

void RegisterParse(const CorpusFile& file) {
  const std::string& text = file.text;
  const int batch = BatchFor(text.size());
  Register(MeasureParse, file, "Kestro ParseText", batch, true, [&text, batch](benchmark::State& state) {
    TimeParse<XmlDocument>(state, batch, [&](XmlDocument& d) { return d.ParseText(text.c_str()); });
  });
  struct PugiVariant {
    const char* library;
    unsigned flags;
  };
  for (PugiVariant v : {PugiVariant{"pugixml minimal", kPugiMinimal},
                        PugiVariant{"pugixml minimal|escapes", kPugiEscapes},
                        PugiVariant{"pugixml default", kPugiDefault}}) {
    unsigned flags = v.flags;
    Register(MeasureParse, file, v.library, batch, true, [&text, batch, flags](benchmark::State& state) {
      TimeParse<pugi::xml_document>(state, batch, [&](pugi::xml_document& d) {
        return static_cast<bool>(d.load_buffer(text.data(), text.size(), flags));
      });
    });
  }
  const std::string path = FileCopy(file);
  Register(MeasureParse, file, "Kestro LoadFile", batch, true, [path, batch](benchmark::State& state) {
    TimeParse<XmlDocument>(state, batch, [&](XmlDocument& d) { return static_cast<bool>(d.LoadFile(path.c_str())); });
  });
  Register(MeasureParse, file, "pugixml load_file minimal|escapes", batch, true, [path, batch](benchmark::State& state) {
    TimeParse<pugi::xml_document>(state, batch, [&](pugi::xml_document& d) {
      return static_cast<bool>(d.load_file(path.c_str(), kPugiEscapes));
    });
  });
  auto rapidParse = [&text, batch](benchmark::State& state, auto flagsTag) {
    constexpr int kFlags = decltype(flagsTag)::value;
    // The copy each in-place parse needs is made and freed with its document.
    struct Doc {
      std::unique_ptr<char[]> text;
      RapidDocument doc;
    };
    TimeParse<Doc>(state, batch, [&](Doc& d) {
      d.text.reset(CopyForInPlace(text));
      d.doc.template parse<kFlags>(d.text.get());
      return true;
    });
  };
  Register(MeasureParse, file, "RapidXML entities", batch, true, [rapidParse](benchmark::State& state) {
    rapidParse(state, std::integral_constant<int, kRapidEntities>());
  });
  Register(MeasureParse, file, "RapidXML no entities", batch, true, [rapidParse](benchmark::State& state) {
    rapidParse(state, std::integral_constant<int, kRapidNoEntities>());
  });
  Register(MeasureParse, file, "tinyxml2", batch, true, [&text, batch](benchmark::State& state) {
    TimeParse<tinyxml2::XMLDocument>(state, batch, [&](tinyxml2::XMLDocument& d) {
      return d.Parse(text.data(), text.size()) == tinyxml2::XML_SUCCESS;
    });
  });
  Register(MeasureParse, file, "libxml2", batch, true, [&text, batch](benchmark::State& state) {
    struct Doc {
      xmlDoc* doc = nullptr;
      ~Doc() { xmlFreeDoc(doc); }
    };
    TimeParse<Doc>(state, batch, [&](Doc& d) {
      d.doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, kLibxmlOptions);
      return d.doc != nullptr;
    });
  });
  Register(MeasureParse, file, "expat (SAX)", batch, true, [&text, batch](benchmark::State& state) {
    struct Doc {
      TreeCount count;
    };
    TimeParse<Doc>(state, batch, [&](Doc& d) { return ParseExpat(text, d.count, nullptr); });
  });
}

// Every name, value and text read once, then the document destroyed.
void RegisterWalk(const CorpusFile& file) {
  const std::string& text = file.text;
  const int batch = BatchFor(text.size());
  ForEachTreeLibrary([&](auto tree) {
    using Tree = decltype(tree);
    using Document = typename Tree::Document;
    Register(MeasureWalk, file, Tree::walkName, batch, true, [&text, batch](benchmark::State& state) {
      TimeWalk<Document>(
          state, batch,
          [&] {
            auto* d = new Document;
            std::string error;
            Tree::Parse(*d, text, error);
            return d;
          },
          [](Document* d) { return WalkTree<Tree>(*d); }, [](Document* d) { delete d; });
    });
  });
}
