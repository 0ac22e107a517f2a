// Benchmarks of the document library beside the XML libraries a C++ developer
// would pick instead, all in one run on the same corpus: parse throughput,
// a full walk with the release of the tree, writing to memory, the 1 KB request
// check, path queries, and the bytes held per input byte. The peers are used
// here only.
//
//   kestro_bench --corpus DIR [--tables FILE] [benchmark flags]
//   kestro_bench --corpus DIR --memory [--tables FILE]
//
// Before anything is timed, every library parses every corpus file and their
// element and attribute counts are compared: a mismatch stops the run with a
// non-zero exit, so no table is ever printed for trees that differ; the path
// queries are checked the same way, by the number of nodes each library
// selects. At the end
// the results are printed as Markdown tables (and written to --tables), with
// ratios to pugixml and to the floor, strlen + memcpy of the same text.
#include <benchmark/benchmark.h>
#include <expat.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlmemory.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#include <rapidxml/rapidxml.hpp>
#include <tinyxml2.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "bench/counting_alloc.h"
#include "bench/request_check.h"
#include "xml/cursor.h"
#include "xml/document.h"
#include "xml/nodelist.h"

namespace {

// ---------------------------------------------------------------------------
// Corpus

struct CorpusFile {
  std::string name;
  std::string text;
};

std::vector<CorpusFile> corpus;

const char* const kCorpusNames[] = {"config.xml", "text.xml", "deep.xml", "request.xml", "mime.xml"};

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

// Small inputs are handled in batches inside one timed stretch, so that the
// clock's own cost stays far below the work measured.
int BatchFor(size_t bytes) {
  size_t batch = (size_t{1} << 16) / (bytes + 1);
  return batch < 1 ? 1 : static_cast<int>(batch);
}

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Every name, value and text is read through to its terminator, the way a
// consumer of the tree would read it.
size_t Length(const char* s) { return s != nullptr ? std::strlen(s) : 0; }

// ---------------------------------------------------------------------------
// Walks and counts, one per tree shape

struct TreeCount {
  uint64_t elements = 0;
  uint64_t attributes = 0;
  bool operator==(const TreeCount& o) const {
    return elements == o.elements && attributes == o.attributes;
  }
};

template <typename Visit>
void ForEachKestroNode(const XmlNode* root, Visit visit) {
  const XmlNode* node = root;
  while (node != nullptr) {
    visit(node);
    if (node->firstChild != nullptr) {
      node = node->firstChild;
      continue;
    }
    while (node != root && node->nextSibling == nullptr) node = node->parent;
    node = node == root ? nullptr : node->nextSibling;
  }
}

size_t WalkKestro(const XmlDocument& doc) {
  size_t sum = 0;
  ForEachKestroNode(doc.root, [&](const XmlNode* node) {
    sum += Length(node->name) + Length(node->text);
    for (const XmlAttribute* a = node->firstAttribute; a != nullptr; a = a->next) {
      sum += Length(a->name) + Length(a->value);
    }
  });
  return sum;
}

TreeCount CountKestro(const XmlDocument& doc) {
  TreeCount count;
  ForEachKestroNode(doc.root, [&](const XmlNode* node) {
    ++count.elements;
    for (const XmlAttribute* a = node->firstAttribute; a != nullptr; a = a->next) ++count.attributes;
  });
  return count;
}

template <typename Visit>
void ForEachPugiNode(pugi::xml_node top, Visit visit) {
  pugi::xml_node node = top.first_child();
  while (node) {
    visit(node);
    if (node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node != top && !node.next_sibling()) node = node.parent();
    node = node == top ? pugi::xml_node() : node.next_sibling();
  }
}

size_t WalkPugi(const pugi::xml_document& doc) {
  size_t sum = 0;
  ForEachPugiNode(doc, [&](pugi::xml_node node) {
    sum += Length(node.name()) + Length(node.value());
    for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
      sum += Length(a.name()) + Length(a.value());
    }
  });
  return sum;
}

TreeCount CountPugi(const pugi::xml_document& doc) {
  TreeCount count;
  ForEachPugiNode(doc, [&](pugi::xml_node node) {
    if (node.type() != pugi::node_element) return;
    ++count.elements;
    for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) ++count.attributes;
  });
  return count;
}

using RapidDocument = rapidxml::xml_document<char>;
using RapidNode = rapidxml::xml_node<char>;

template <typename Visit>
void ForEachRapidNode(const RapidNode* top, Visit visit) {
  const RapidNode* node = top->first_node();
  while (node != nullptr) {
    visit(node);
    if (node->first_node() != nullptr) {
      node = node->first_node();
      continue;
    }
    while (node != top && node->next_sibling() == nullptr) node = node->parent();
    node = node == top ? nullptr : node->next_sibling();
  }
}

size_t WalkRapid(const RapidDocument& doc) {
  size_t sum = 0;
  ForEachRapidNode(&doc, [&](const RapidNode* node) {
    sum += Length(node->name()) + Length(node->value());
    for (auto* a = node->first_attribute(); a != nullptr; a = a->next_attribute()) {
      sum += Length(a->name()) + Length(a->value());
    }
  });
  return sum;
}

TreeCount CountRapid(const RapidDocument& doc) {
  TreeCount count;
  ForEachRapidNode(&doc, [&](const RapidNode* node) {
    if (node->type() != rapidxml::node_element) return;
    ++count.elements;
    for (auto* a = node->first_attribute(); a != nullptr; a = a->next_attribute()) ++count.attributes;
  });
  return count;
}

template <typename Visit>
void ForEachTinyNode(const tinyxml2::XMLNode* top, Visit visit) {
  const tinyxml2::XMLNode* node = top->FirstChild();
  while (node != nullptr) {
    visit(node);
    if (node->FirstChild() != nullptr) {
      node = node->FirstChild();
      continue;
    }
    while (node != top && node->NextSibling() == nullptr) node = node->Parent();
    node = node == top ? nullptr : node->NextSibling();
  }
}

size_t WalkTiny(const tinyxml2::XMLDocument& doc) {
  size_t sum = 0;
  ForEachTinyNode(&doc, [&](const tinyxml2::XMLNode* node) {
    sum += Length(node->Value());
    if (const tinyxml2::XMLElement* e = node->ToElement()) {
      for (auto* a = e->FirstAttribute(); a != nullptr; a = a->Next()) {
        sum += Length(a->Name()) + Length(a->Value());
      }
    }
  });
  return sum;
}

TreeCount CountTiny(const tinyxml2::XMLDocument& doc) {
  TreeCount count;
  ForEachTinyNode(&doc, [&](const tinyxml2::XMLNode* node) {
    const tinyxml2::XMLElement* e = node->ToElement();
    if (e == nullptr) return;
    ++count.elements;
    for (auto* a = e->FirstAttribute(); a != nullptr; a = a->Next()) ++count.attributes;
  });
  return count;
}

template <typename Visit>
void ForEachLibxmlNode(xmlNode* first, Visit visit) {
  if (first == nullptr) return;
  xmlNode* top = first->parent;
  xmlNode* node = first;
  while (node != nullptr) {
    visit(node);
    if (node->type == XML_ELEMENT_NODE && node->children != nullptr) {
      node = node->children;
      continue;
    }
    while (node->parent != top && node->next == nullptr) node = node->parent;
    node = node->next;
  }
}

const char* Chars(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

size_t WalkLibxml(xmlDoc* doc) {
  size_t sum = 0;
  ForEachLibxmlNode(doc->children, [&](xmlNode* node) {
    sum += Length(Chars(node->name)) + Length(Chars(node->content));
    if (node->type != XML_ELEMENT_NODE) return;
    for (xmlAttr* a = node->properties; a != nullptr; a = a->next) {
      sum += Length(Chars(a->name));
      for (xmlNode* t = a->children; t != nullptr; t = t->next) sum += Length(Chars(t->content));
    }
    for (xmlNs* ns = node->nsDef; ns != nullptr; ns = ns->next) {
      sum += Length(Chars(ns->prefix)) + Length(Chars(ns->href));
    }
  });
  return sum;
}

// Namespace declarations are attributes in the other trees; libxml2 keeps
// them apart.
TreeCount CountLibxml(xmlDoc* doc) {
  TreeCount count;
  ForEachLibxmlNode(doc->children, [&](xmlNode* node) {
    if (node->type != XML_ELEMENT_NODE) return;
    ++count.elements;
    for (xmlAttr* a = node->properties; a != nullptr; a = a->next) ++count.attributes;
    for (xmlNs* ns = node->nsDef; ns != nullptr; ns = ns->next) ++count.attributes;
  });
  return count;
}

constexpr int kLibxmlOptions = XML_PARSE_NONET;

void XMLCALL ExpatStart(void* data, const XML_Char*, const XML_Char** attributes) {
  auto* count = static_cast<TreeCount*>(data);
  ++count->elements;
  for (; *attributes != nullptr; attributes += 2) ++count->attributes;
}
void XMLCALL ExpatEnd(void*, const XML_Char*) {}
// Text is delivered and dropped, so expat does the work of reading it.
void XMLCALL ExpatText(void*, const XML_Char*, int) {}

bool ParseExpat(const std::string& text, TreeCount& count, const XML_Memory_Handling_Suite* memory) {
  XML_Parser parser = XML_ParserCreate_MM(nullptr, memory, nullptr);
  if (parser == nullptr) return false;
  XML_SetUserData(parser, &count);
  XML_SetElementHandler(parser, ExpatStart, ExpatEnd);
  XML_SetCharacterDataHandler(parser, ExpatText);
  bool ok = XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return ok;
}

// The in-place parsers get their own copy of the text, as they would in use.
char* CopyForInPlace(const std::string& text) {
  char* copy = new char[text.size() + 1];
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

const unsigned kPugiMinimal = pugi::parse_minimal;
const unsigned kPugiEscapes = pugi::parse_minimal | pugi::parse_escapes;
const unsigned kPugiDefault = pugi::parse_default;
constexpr int kRapidEntities = 0;
constexpr int kRapidNoEntities = rapidxml::parse_no_entity_translation;

// ---------------------------------------------------------------------------
// The tree check

bool CheckTrees(std::string& table) {
  bool allMatch = true;
  table += "### Tree check: elements / attributes per library\n\n";
  table += "| File | Kestro | pugixml | RapidXML | tinyxml2 | libxml2 | expat |\n";
  table += "|---|---|---|---|---|---|---|\n";
  for (const CorpusFile& file : corpus) {
    std::vector<std::pair<const char*, TreeCount>> counts;
    std::string failures;

    XmlDocument kestro;
    if (kestro.ParseText(file.text.c_str())) {
      counts.push_back({"Kestro", CountKestro(kestro)});
    } else {
      failures += "Kestro: error " + std::to_string(kestro.lastError) + " (" +
                  kestro.GetErrorText() + ") at offset " + std::to_string(kestro.textOffset) + "; ";
    }

    pugi::xml_document pugiDoc;
    pugi::xml_parse_result pugiResult = pugiDoc.load_buffer(file.text.data(), file.text.size(), kPugiDefault);
    if (pugiResult) {
      counts.push_back({"pugixml", CountPugi(pugiDoc)});
    } else {
      failures += std::string("pugixml: ") + pugiResult.description() + "; ";
    }

    std::unique_ptr<char[]> rapidText(CopyForInPlace(file.text));
    auto rapidDoc = std::make_unique<RapidDocument>();
    try {
      rapidDoc->parse<kRapidEntities>(rapidText.get());
      counts.push_back({"RapidXML", CountRapid(*rapidDoc)});
    } catch (const rapidxml::parse_error& e) {
      failures += std::string("RapidXML: ") + e.what() + "; ";
    }

    tinyxml2::XMLDocument tinyDoc;
    if (tinyDoc.Parse(file.text.data(), file.text.size()) == tinyxml2::XML_SUCCESS) {
      counts.push_back({"tinyxml2", CountTiny(tinyDoc)});
    } else {
      failures += std::string("tinyxml2: ") + tinyDoc.ErrorStr() + "; ";
    }

    xmlDoc* libxmlDoc = xmlReadMemory(file.text.data(), static_cast<int>(file.text.size()), nullptr,
                                      nullptr, kLibxmlOptions);
    if (libxmlDoc != nullptr) {
      counts.push_back({"libxml2", CountLibxml(libxmlDoc)});
      xmlFreeDoc(libxmlDoc);
    } else {
      failures += "libxml2: parse failed; ";
    }

    TreeCount expatCount;
    if (ParseExpat(file.text, expatCount, nullptr)) {
      counts.push_back({"expat", expatCount});
    } else {
      failures += "expat: parse failed; ";
    }

    table += "| " + file.name + " |";
    for (const char* library : {"Kestro", "pugixml", "RapidXML", "tinyxml2", "libxml2", "expat"}) {
      std::string cell = " failed";
      for (auto& entry : counts) {
        if (std::strcmp(entry.first, library) == 0) {
          cell = " " + std::to_string(entry.second.elements) + " / " +
                 std::to_string(entry.second.attributes);
        }
      }
      table += cell + " |";
    }
    table += "\n";

    bool match = failures.empty();
    for (auto& entry : counts) match = match && entry.second == counts.front().second;
    if (!match) {
      allMatch = false;
      std::fprintf(stderr, "kestro_bench: TREE MISMATCH in %s: %s\n", file.name.c_str(),
                   failures.empty() ? "counts differ" : failures.c_str());
      for (auto& entry : counts) {
        std::fprintf(stderr, "  %-9s %" PRIu64 " elements, %" PRIu64 " attributes\n", entry.first,
                     entry.second.elements, entry.second.attributes);
      }
    }
  }
  table += "\n";
  return allMatch;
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
  int query = -1;            // path queries: the index in kQueries
};

std::vector<BenchInfo> benchmarks;

// The benchmark's name is measure/file/library, with the query's label
// before the library for path queries.
void AddBenchmark(BenchInfo info, const char* label, bool manualTime,
                  std::function<void(benchmark::State&)> body) {
  static const char* const kMeasureNames[] = {"parse", "walk", "write", "request", "query", "floor"};
  info.name = std::string(kMeasureNames[info.measure]) + "/" + info.file + "/" +
              (label != nullptr ? std::string(label) + "/" : std::string()) + info.library;
  for (char& c : info.name) {
    if (c == ' ') c = '_';
  }
  benchmarks.push_back(info);
  benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(info.name.c_str(), body);
  if (manualTime) b->UseManualTime();
  b->Unit(benchmark::kMicrosecond);
}

void Register(Measure measure, const CorpusFile& file, const std::string& library, int batch,
              bool manualTime, std::function<void(benchmark::State&)> body) {
  AddBenchmark({"", measure, file.name, library, batch, static_cast<double>(file.text.size())},
               nullptr, manualTime, std::move(body));
}

BenchInfo* FindInfo(const std::string& runName) {
  for (BenchInfo& info : benchmarks) {
    const std::string& n = info.name;
    if (runName.compare(0, n.size(), n) == 0 &&
        (runName.size() == n.size() || runName[n.size()] == '/' || runName[n.size()] == '_')) {
      return &info;
    }
  }
  return nullptr;
}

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

struct StringWriter : pugi::xml_writer {
  std::string out;
  void write(const void* data, size_t size) override {
    out.append(static_cast<const char*>(data), size);
  }
};

struct RapidText {
  char* text = nullptr;
  RapidDocument* doc = nullptr;
};

void RegisterFile(const CorpusFile& file) {
  const std::string& text = file.text;
  const int batch = BatchFor(text.size());

  Register(MeasureFloor, file, "floor strlen+memcpy", batch, false, [&text, batch](benchmark::State& state) {
    std::unique_ptr<char[]> out(new char[text.size() + 1]);
    for (auto _ : state) {
      for (int i = 0; i < batch; ++i) {
        const char* source = text.c_str();
        benchmark::DoNotOptimize(source);
        size_t n = std::strlen(source) + 1;
        std::memcpy(out.get(), source, n);
        benchmark::ClobberMemory();
      }
    }
  });

  // --- Parse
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

  // --- Walk and release
  Register(MeasureWalk, file, "Kestro", batch, true, [&text, batch](benchmark::State& state) {
    TimeWalk<XmlDocument>(
        state, batch,
        [&] {
          auto* d = new XmlDocument;
          d->ParseText(text.c_str());
          return d;
        },
        [](XmlDocument* d) { return WalkKestro(*d); }, [](XmlDocument* d) { delete d; });
  });
  Register(MeasureWalk, file, "pugixml default", batch, true, [&text, batch](benchmark::State& state) {
    TimeWalk<pugi::xml_document>(
        state, batch,
        [&] {
          auto* d = new pugi::xml_document;
          d->load_buffer(text.data(), text.size(), kPugiDefault);
          return d;
        },
        [](pugi::xml_document* d) { return WalkPugi(*d); }, [](pugi::xml_document* d) { delete d; });
  });
  Register(MeasureWalk, file, "RapidXML entities", batch, true, [&text, batch](benchmark::State& state) {
    TimeWalk<RapidText>(
        state, batch,
        [&] {
          auto* r = new RapidText;
          r->text = CopyForInPlace(text);
          r->doc = new RapidDocument;
          r->doc->parse<kRapidEntities>(r->text);
          return r;
        },
        [](RapidText* r) { return WalkRapid(*r->doc); },
        [](RapidText* r) {
          delete r->doc;
          delete[] r->text;
          delete r;
        });
  });
  Register(MeasureWalk, file, "tinyxml2", batch, true, [&text, batch](benchmark::State& state) {
    TimeWalk<tinyxml2::XMLDocument>(
        state, batch,
        [&] {
          auto* d = new tinyxml2::XMLDocument;
          d->Parse(text.data(), text.size());
          return d;
        },
        [](tinyxml2::XMLDocument* d) { return WalkTiny(*d); }, [](tinyxml2::XMLDocument* d) { delete d; });
  });
  Register(MeasureWalk, file, "libxml2", batch, true, [&text, batch](benchmark::State& state) {
    TimeWalk<xmlDoc>(
        state, batch,
        [&] { return xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, kLibxmlOptions); },
        [](xmlDoc* d) { return WalkLibxml(d); }, [](xmlDoc* d) { xmlFreeDoc(d); });
  });

  // --- Write to memory. bytesPerOp becomes the output size once known.
  {
    XmlDocument probe;
    probe.ParseText(text.c_str());
    uint32_t length = 0;
    probe.WriteText(&length, 0);
    Register(MeasureWrite, file, "Kestro WriteText", batch, false, [&text, batch](benchmark::State& state) {
      XmlDocument d;
      d.ParseText(text.c_str());
      for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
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

  // --- The request check, on the request only: each call makes, fills and
  // destroys its document, as a caller of the request functions does.
  if (file.name != "request.xml") return;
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

// ---------------------------------------------------------------------------
// Path queries: the same paths on the same trees in every library

// Kestro starts a relative path at the cursor's element, so each query runs
// from the root element in every library; pugixml reads the path as XPath
// from there. libxml2 keeps the MIME database's default namespace, so its
// paths carry the prefix "m" bound to it.
struct QueryCase {
  const char* file;
  const char* label;  // short, for the benchmark's name
  const char* path;
  const char* libxmlPath;  // null: the same as path
};

const char kMimeNamespace[] = "http://www.freedesktop.org/standards/shared-mime-info";

const QueryCase kQueries[] = {
    {"request.xml", "child", "characteristic/parm-query", nullptr},
    {"request.xml", "descendant", "//parm-query", nullptr},
    {"request.xml", "predicate", "characteristic[@type='Clock']/parm-query", nullptr},
    {"request.xml", "attribute", "//parm-query/@name", nullptr},
    {"config.xml", "child", "section/group/setting", nullptr},
    {"config.xml", "descendant", "//setting", nullptr},
    {"config.xml", "predicate", "section/setting[@type='hex']", nullptr},
    {"config.xml", "attribute", "section/group/@policy", nullptr},
    {"mime.xml", "child", "mime-type/magic/match", "m:mime-type/m:magic/m:match"},
    {"mime.xml", "descendant", "//glob", "//m:glob"},
    {"mime.xml", "predicate", "mime-type/comment[@xml:lang='de']", "m:mime-type/m:comment[@xml:lang='de']"},
    {"mime.xml", "attribute", "//glob/@pattern", "//m:glob/@pattern"},
    {"deep.xml", "child", "l1/l2/l3/l4/l5", nullptr},
    {"deep.xml", "descendant", "//mark", nullptr},
    {"deep.xml", "predicate", "//mark[@at='40']", nullptr},
};
constexpr int kQueryCount = static_cast<int>(sizeof kQueries / sizeof kQueries[0]);

const char* LibxmlPath(const QueryCase& q) { return q.libxmlPath != nullptr ? q.libxmlPath : q.path; }

// One parse of a file in each library, kept for every query on it.
struct QueryTrees {
  XmlDocument kestro;
  pugi::xml_document pugi;
  xmlDoc* libxml = nullptr;
  xmlXPathContext* libxmlContext = nullptr;
  ~QueryTrees() {
    xmlXPathFreeContext(libxmlContext);
    xmlFreeDoc(libxml);
  }
};

std::map<std::string, std::unique_ptr<QueryTrees>> queryTrees;

QueryTrees* TreesFor(const CorpusFile& file) {
  std::unique_ptr<QueryTrees>& slot = queryTrees[file.name];
  if (slot) return slot.get();
  auto trees = std::make_unique<QueryTrees>();
  if (!trees->kestro.ParseText(file.text.c_str())) return nullptr;
  if (!trees->pugi.load_buffer(file.text.data(), file.text.size(), kPugiDefault)) return nullptr;
  trees->libxml = xmlReadMemory(file.text.data(), static_cast<int>(file.text.size()), nullptr, nullptr,
                                kLibxmlOptions);
  if (trees->libxml == nullptr) return nullptr;
  trees->libxmlContext = xmlXPathNewContext(trees->libxml);
  if (trees->libxmlContext == nullptr ||
      xmlXPathRegisterNs(trees->libxmlContext, BAD_CAST "m", BAD_CAST kMimeNamespace) != 0) {
    return nullptr;
  }
  slot = std::move(trees);
  return slot.get();
}

// Each query makes its list and destroys it, as a caller does; the count is
// read so that the list is really built.
int64_t KestroQuery(QueryTrees& trees, const char* path) {
  XmlCursor cursor(&trees.kestro);
  XmlNodeList* list = cursor.SelectNodes(path);
  if (list == nullptr) return -1;
  int64_t count = list->GetCount();
  delete list;
  return count;
}

int64_t LibxmlQuery(QueryTrees& trees, const char* path) {
  trees.libxmlContext->node = xmlDocGetRootElement(trees.libxml);
  xmlXPathObject* result = xmlXPathEval(BAD_CAST path, trees.libxmlContext);
  if (result == nullptr) return -1;
  int64_t count = result->nodesetval != nullptr ? result->nodesetval->nodeNr : 0;
  xmlXPathFreeObject(result);
  return count;
}

const char* const kQueryLibraries[] = {"Kestro SelectNodes", "pugixml xpath_query precompiled",
                                       "pugixml select_nodes", "libxml2 xmlXPathEval"};

// Nodes each library selects, per query; filled in by CheckQueries.
int64_t queryCounts[kQueryCount][4];

const CorpusFile* FindFile(const char* name) {
  for (const CorpusFile& file : corpus) {
    if (file.name == name) return &file;
  }
  return nullptr;
}

// Every library must select the same number of nodes, and some; otherwise
// the run stops before anything is timed.
bool CheckQueries() {
  bool allMatch = true;
  for (int i = 0; i < kQueryCount; ++i) {
    const QueryCase& q = kQueries[i];
    const CorpusFile* file = FindFile(q.file);
    QueryTrees* trees = file != nullptr ? TreesFor(*file) : nullptr;
    if (trees == nullptr) {
      std::fprintf(stderr, "kestro_bench: QUERY TREES for %s could not be built\n", q.file);
      return false;
    }
    int64_t* counts = queryCounts[i];
    counts[0] = KestroQuery(*trees, q.path);
    pugi::xml_node root = trees->pugi.document_element();
    pugi::xpath_query compiled(q.path);
    counts[1] = compiled ? static_cast<int64_t>(compiled.evaluate_node_set(root).size()) : -1;
    counts[2] = static_cast<int64_t>(root.select_nodes(q.path).size());
    counts[3] = LibxmlQuery(*trees, LibxmlPath(q));
    bool match = counts[0] > 0;
    for (int k = 1; k < 4; ++k) match = match && counts[k] == counts[0];
    if (!match) {
      allMatch = false;
      std::fprintf(stderr, "kestro_bench: QUERY MISMATCH in %s for %s (Kestro code %u):\n", q.file,
                   q.path, static_cast<unsigned>(trees->kestro.lastPathError));
      for (int k = 0; k < 4; ++k) {
        std::fprintf(stderr, "  %-32s %" PRId64 " nodes\n", kQueryLibraries[k], counts[k]);
      }
    }
  }
  return allMatch;
}

void RegisterQueries() {
  for (int i = 0; i < kQueryCount; ++i) {
    const QueryCase& q = kQueries[i];
    const CorpusFile& file = *FindFile(q.file);
    QueryTrees& trees = *TreesFor(file);
    const int batch = BatchFor(file.text.size());
    auto add = [&](int library, std::function<void(benchmark::State&)> body) {
      BenchInfo info{"", MeasureQuery, file.name, kQueryLibraries[library], batch,
                     static_cast<double>(file.text.size())};
      info.query = i;
      AddBenchmark(info, q.label, false, std::move(body));
    };
    const char* path = q.path;
    add(0, [&trees, path, batch](benchmark::State& state) {
      for (auto _ : state) {
        for (int k = 0; k < batch; ++k) benchmark::DoNotOptimize(KestroQuery(trees, path));
      }
    });
    add(1, [&trees, path, batch](benchmark::State& state) {
      pugi::xpath_query compiled(path);
      pugi::xml_node root = trees.pugi.document_element();
      for (auto _ : state) {
        for (int k = 0; k < batch; ++k) {
          pugi::xpath_node_set set = compiled.evaluate_node_set(root);
          benchmark::DoNotOptimize(set.size());
        }
      }
    });
    add(2, [&trees, path, batch](benchmark::State& state) {
      pugi::xml_node root = trees.pugi.document_element();
      for (auto _ : state) {
        for (int k = 0; k < batch; ++k) {
          pugi::xpath_node_set set = root.select_nodes(path);
          benchmark::DoNotOptimize(set.size());
        }
      }
    });
    const char* libxmlPath = LibxmlPath(q);
    add(3, [&trees, libxmlPath, batch](benchmark::State& state) {
      for (auto _ : state) {
        for (int k = 0; k < batch; ++k) benchmark::DoNotOptimize(LibxmlQuery(trees, libxmlPath));
      }
    });
  }
}

// Collects the per-operation times while the console shows the usual lines.
struct CollectingReporter : benchmark::ConsoleReporter {
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      BenchInfo* info = FindInfo(run.benchmark_name());
      if (info == nullptr) continue;
      if (info->secondsPerOp >= 0 && !median) continue;
      double perIteration = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      info->secondsPerOp = perIteration / info->batch;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// ---------------------------------------------------------------------------
// Tables

const BenchInfo* Lookup(Measure measure, const std::string& file, const std::string& library) {
  for (const BenchInfo& info : benchmarks) {
    if (info.measure == measure && info.file == file && info.library == library && info.secondsPerOp > 0) {
      return &info;
    }
  }
  return nullptr;
}

// A library's name as a Markdown cell: its '|' would end the cell.
std::string Cell(const std::string& library) {
  std::string cell = library.compare(0, 6, "Kestro") == 0 ? "**" + library + "**" : library;
  std::string escaped;
  for (char c : cell) {
    if (c == '|') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::string Format(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

// A ratio of speeds: above 1 means faster than the reference.
std::string SpeedRatio(const BenchInfo& info, const BenchInfo* reference) {
  if (reference == nullptr) return "-";
  return Format("%.2fx", reference->secondsPerOp / info.secondsPerOp);
}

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
  table += " | x floor time |\n|---|---|---:|---:|---:|";
  if (secondReference != nullptr) table += "---:|";
  table += "---:|\n";
  for (const CorpusFile& file : corpus) {
    const BenchInfo* ref = Lookup(measure, file.name, reference);
    const BenchInfo* ref2 = secondReference != nullptr ? Lookup(measure, file.name, secondReference) : nullptr;
    for (const BenchInfo& info : benchmarks) {
      if (info.measure != measure || info.file != file.name || info.secondsPerOp <= 0) continue;
      table += "| " + file.name + " | " + Cell(info.library) + " | " +
               Format("%.0f", info.bytesPerOp / info.secondsPerOp / 1e6) + " | " +
               Format("%.2f", info.secondsPerOp * 1e6) + " | " + SpeedRatio(info, ref);
      if (secondReference != nullptr) table += " | " + SpeedRatio(info, ref2);
      table += " | " + FloorTimes(info) + " |\n";
    }
  }
  return table + "\n";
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

std::string QueryTable() {
  std::string table =
      "### Path queries\n\nThe same path on the same tree in each library, from the root element; "
      "each query makes and frees its result (Kestro: the node list; pugixml: the node set; libxml2: "
      "the XPath object). Kestro and pugixml select_nodes read the path on every query, libxml2 "
      "compiles it on every query into a context made once, pugixml xpath_query is compiled once "
      "before the clock starts. Every library selects the number of nodes shown, checked before "
      "anything is timed.\n\n"
      "| File | Path | Nodes | Library | us per query | vs pugixml xpath_query precompiled |\n"
      "|---|---|---:|---|---:|---:|\n";
  for (int i = 0; i < kQueryCount; ++i) {
    const QueryCase& q = kQueries[i];
    const BenchInfo* ref = nullptr;
    for (const BenchInfo& info : benchmarks) {
      if (info.query == i && info.library == kQueryLibraries[1] && info.secondsPerOp > 0) ref = &info;
    }
    for (const BenchInfo& info : benchmarks) {
      if (info.measure != MeasureQuery || info.query != i || info.secondsPerOp <= 0) continue;
      table += "| " + info.file + " | " + Cell(q.path) + " | " + std::to_string(queryCounts[i][0]) +
               " | " + Cell(info.library) + " | " + Format("%.2f", info.secondsPerOp * 1e6) + " | " +
               SpeedRatio(info, ref) + " |\n";
    }
  }
  return table + "\n";
}

// ---------------------------------------------------------------------------
// Memory: bytes held at the peak of a parse, per input byte

struct MemoryRow {
  std::string library;
  int64_t peak = -1;
  int64_t held = -1;
};

void* RapidAllocate(size_t bytes) { return CountingMalloc(bytes); }
void RapidFree(void* memory) { CountingFree(memory); }
void* PugiAllocate(size_t bytes) { return CountingMalloc(bytes); }
void PugiFree(void* memory) { CountingFree(memory); }

int64_t KestroBlockBytes(const XmlDocument& doc) {
  int64_t total = 0;
  for (const XmlBlock* b = doc.stringBlocks; b != nullptr; b = b->next) total += sizeof(XmlBlock) + b->capacity;
  for (const XmlBlock* b = doc.recordBlocks; b != nullptr; b = b->next) total += sizeof(XmlBlock) + b->capacity;
  return total;
}

template <typename Parse>
MemoryRow MeasureMemory(const char* library, int64_t objectBytes, Parse parse) {
  MemoryRow row{library};
  StartCounting();
  CountExternalBytes(objectBytes);
  bool ok = parse(row);
  StopCounting();
  if (!ok) return MemoryRow{library};
  if (row.peak < 0) row.peak = CountedBytesPeak();
  return row;
}

std::string MemoryTable() {
  XML_Memory_Handling_Suite expatMemory{CountingMalloc, CountingRealloc, CountingFree};
  pugi::set_memory_management_functions(PugiAllocate, PugiFree);
  xmlMemSetup(CountingFree, CountingMalloc, CountingRealloc, CountingStrdup);
  xmlInitParser();

  std::string table =
      "### Memory: bytes held per input byte\n\nPeak during the parse of a fresh document and what stays "
      "held once it is done, the document object and the copy of the input included. Kestro: the LocalAlloc "
      "blocks of its two chains (a parse never frees one, so the peak is what is held); the peers: every "
      "allocation through a counting allocator.\n\n"
      "| File | Library | peak bytes | peak per input byte | held per input byte | vs pugixml minimal\\|escapes |\n"
      "|---|---|---:|---:|---:|---:|\n";
  for (const CorpusFile& file : corpus) {
    const std::string& text = file.text;
    std::vector<MemoryRow> rows;
    rows.push_back(MeasureMemory("Kestro ParseText", sizeof(XmlDocument), [&](MemoryRow& row) {
      XmlDocument d;
      bool ok = d.ParseText(text.c_str());
      row.held = row.peak = static_cast<int64_t>(sizeof(XmlDocument)) + KestroBlockBytes(d);
      return ok;
    }));
    for (auto v : {std::make_pair("pugixml minimal", kPugiMinimal),
                   std::make_pair("pugixml minimal|escapes", kPugiEscapes),
                   std::make_pair("pugixml default", kPugiDefault)}) {
      rows.push_back(MeasureMemory(v.first, sizeof(pugi::xml_document), [&](MemoryRow& row) {
        pugi::xml_document d;
        bool ok = static_cast<bool>(d.load_buffer(text.data(), text.size(), v.second));
        row.held = CountedBytesHeld();
        return ok;
      }));
    }
    auto rapid = [&](const char* library, auto flagsTag) {
      constexpr int kFlags = decltype(flagsTag)::value;
      // The document object (with its 64 KB inner pool) and the copy of the
      // input come from operator new, so the allocator counts them.
      return MeasureMemory(library, 0, [&](MemoryRow& row) {
        std::unique_ptr<char[]> copy(CopyForInPlace(text));
        auto d = std::unique_ptr<RapidDocument>(new RapidDocument);
        d->set_allocator(RapidAllocate, RapidFree);
        d->template parse<kFlags>(copy.get());
        row.held = CountedBytesHeld();
        return true;
      });
    };
    rows.push_back(rapid("RapidXML entities", std::integral_constant<int, kRapidEntities>()));
    rows.push_back(rapid("RapidXML no entities", std::integral_constant<int, kRapidNoEntities>()));
    rows.push_back(MeasureMemory("tinyxml2", sizeof(tinyxml2::XMLDocument), [&](MemoryRow& row) {
      tinyxml2::XMLDocument d;
      bool ok = d.Parse(text.data(), text.size()) == tinyxml2::XML_SUCCESS;
      row.held = CountedBytesHeld();
      return ok;
    }));
    rows.push_back(MeasureMemory("libxml2", 0, [&](MemoryRow& row) {
      xmlDoc* d = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, kLibxmlOptions);
      row.held = CountedBytesHeld();
      xmlFreeDoc(d);
      return d != nullptr;
    }));
    rows.push_back(MeasureMemory("expat (SAX)", 0, [&](MemoryRow& row) {
      TreeCount count;
      bool ok = ParseExpat(text, count, &expatMemory);
      row.held = 0;
      return ok;
    }));

    const MemoryRow* ref = nullptr;
    for (const MemoryRow& row : rows) {
      if (row.library == "pugixml minimal|escapes" && row.peak > 0) ref = &row;
    }
    double size = static_cast<double>(text.size());
    for (const MemoryRow& row : rows) {
      table += "| " + file.name + " | " + Cell(row.library) + " | ";
      if (row.peak < 0) {
        table += "failed | | | |\n";
        continue;
      }
      table += std::to_string(row.peak) + " | " + Format("%.2f", row.peak / size) + " | " +
               Format("%.2f", row.held / size) + " | " +
               (ref != nullptr ? Format("%.2fx", static_cast<double>(row.peak) / ref->peak) : "-") + " |\n";
    }
  }
  return table + "\n";
}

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
  for (const CorpusFile& file : corpus) RegisterFile(file);
  RegisterQueries();
  int passCount = static_cast<int>(passOn.size());
  benchmark::Initialize(&passCount, passOn.data());
  if (benchmark::ReportUnrecognizedArguments(passCount, passOn.data())) return 2;
  CollectingReporter reporter;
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
  Emit(tables, tablesPath);
  return 0;
}
