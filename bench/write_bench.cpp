// Writing a parsed document to memory: Kestro's WriteText beside pugixml's
// save (raw, raw into a reused buffer, indented), tinyxml2's compact print and
// libxml2's dump. Each row's bytes per operation are its own output size.
#include "bench/bench.h"
#include "bench/peers.h"
#include "platform/local_alloc.h"

namespace {

struct StringWriter : pugi::xml_writer {
  std::string out;
  void write(const void* data, size_t size) override {
    out.append(static_cast<const char*>(data), size);
  }
};

}  // namespace

void RegisterWrite(const CorpusFile& file) {
  const std::string& text = file.text;
  const int batch = BatchFor(text.size());
  // With the layout the parser noted, and raw (no line breaks, no
  // indentation), the same output as pugixml's raw save: on an indented file
  // the first writes several times the bytes of the second. A document
  // written again goes first into the block its last text holds, so beside
  // the plain rows: every write a first one (the text measured, then copied
  // into a new block), and every write a byte longer or shorter than the last
  // (an attribute value of the root's first element with one, one byte and
  // two in turn), which takes the text into a block of its new size.
  enum WriteMode { Again, First, Changing };
  struct KestroWrite {
    const char* library;
    bool raw;
    WriteMode mode;
  };
  for (KestroWrite v : {KestroWrite{"Kestro WriteText", false, Again}, KestroWrite{"Kestro WriteText raw", true, Again},
                        KestroWrite{"Kestro WriteText, every write a first", false, First},
                        KestroWrite{"Kestro WriteText, every write resized", false, Changing}}) {
    XmlDocument probe;
    probe.ParseText(text.c_str());
    if (v.raw) probe.formatFlags = 0;
    uint32_t length = 0;
    probe.WriteText(&length, 0);
    bool raw = v.raw;
    WriteMode mode = v.mode;
    Register(MeasureWrite, file, v.library, batch, false, [&text, batch, raw, mode](benchmark::State& state) {
      XmlDocument d;
      d.ParseText(text.c_str());
      if (raw) d.formatFlags = 0;
      XmlAttribute* changed = nullptr;
      for (XmlNode* n = d.root; n != nullptr && changed == nullptr; n = n->firstChild) changed = n->firstAttribute;
      if (mode == Changing && changed == nullptr) {
        state.SkipWithError("no attribute to change");
        return;
      }
      char one[] = "1";
      char two[] = "12";
      bool longer = false;
      for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
          if (mode == First) {
            LocalFree(d.outputText);
            d.outputText = nullptr;
          } else if (mode == Changing) {
            longer = !longer;
            changed->value = longer ? two : one;
          }
          uint32_t n = 0;
          benchmark::DoNotOptimize(d.WriteText(&n, 0));
        }
      }
    });
    benchmarks.back().bytesPerOp = length;
  }
  struct PugiSave {
    const char* library;
    unsigned flags;
    bool reuse;
  };
  for (PugiSave v : {PugiSave{"pugixml save raw", pugi::format_raw, false},
                     PugiSave{"pugixml save raw, reused buffer", pugi::format_raw, true},
                     PugiSave{"pugixml save indented", pugi::format_indent, false}}) {
    pugi::xml_document probe;
    probe.load_buffer(text.data(), text.size(), kPugiDefault);
    StringWriter sized;
    probe.save(sized, "\t", v.flags);
    unsigned flags = v.flags;
    bool reuse = v.reuse;
    Register(MeasureWrite, file, v.library, batch, false, [&text, batch, flags, reuse](benchmark::State& state) {
      pugi::xml_document d;
      d.load_buffer(text.data(), text.size(), kPugiDefault);
      StringWriter kept;
      for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
          if (reuse) {
            kept.out.clear();
            d.save(kept, "\t", flags);
            benchmark::DoNotOptimize(kept.out.data());
          } else {
            StringWriter fresh;
            d.save(fresh, "\t", flags);
            benchmark::DoNotOptimize(fresh.out.data());
          }
        }
      }
    });
    benchmarks.back().bytesPerOp = static_cast<double>(sized.out.size());
  }
  {
    tinyxml2::XMLDocument probe;
    probe.Parse(text.data(), text.size());
    tinyxml2::XMLPrinter sized(nullptr, true);
    probe.Print(&sized);
    Register(MeasureWrite, file, "tinyxml2 print compact", batch, false, [&text, batch](benchmark::State& state) {
      tinyxml2::XMLDocument d;
      d.Parse(text.data(), text.size());
      for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
          tinyxml2::XMLPrinter printer(nullptr, true);
          d.Print(&printer);
          benchmark::DoNotOptimize(printer.CStr());
        }
      }
    });
    benchmarks.back().bytesPerOp = sized.CStrSize() - 1;
  }
  {
    xmlDoc* probe = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, kLibxmlOptions);
    xmlChar* out = nullptr;
    int size = 0;
    xmlDocDumpMemory(probe, &out, &size);
    xmlFree(out);
    xmlFreeDoc(probe);
    Register(MeasureWrite, file, "libxml2 xmlDocDumpMemory", batch, false, [&text, batch](benchmark::State& state) {
      xmlDoc* d = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, kLibxmlOptions);
      for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
          xmlChar* dumped = nullptr;
          int n = 0;
          xmlDocDumpMemory(d, &dumped, &n);
          benchmark::DoNotOptimize(dumped);
          xmlFree(dumped);
        }
      }
      xmlFreeDoc(d);
    });
    benchmarks.back().bytesPerOp = size;
  }
}
