// Memory: bytes held at the peak of a parse and after it, per input byte.
// Kestro's blocks are summed from its two chains; the peers get the counting
// allocator through their hooks, installed here and only for this measure.
#include "bench/bench.h"
#include "bench/counting_alloc.h"
#include "bench/peers.h"

#include <libxml/xmlmemory.h>

namespace {

// One line of the table. A negative peak marks a failed parse, or tells MeasureMemory that the
// callback left the peak to the counting allocator.
struct MemoryRow {
  std::string library;
  int64_t peak = -1;
  int64_t held = -1;
};

void* RapidAllocate(size_t bytes) { return CountingMalloc(bytes); }
void RapidFree(void* memory) { CountingFree(memory); }
void* PugiAllocate(size_t bytes) { return CountingMalloc(bytes); }
void PugiFree(void* memory) { CountingFree(memory); }

// Counts each block's header and full capacity, used or not, because that is what the document
// holds on to.
int64_t KestroBlockBytes(const XmlDocument& doc) {
  int64_t total = 0;
  for (const XmlBlock* b = doc.stringBlocks; b != nullptr; b = b->next) total += sizeof(XmlBlock) + b->capacity;
  for (const XmlBlock* b = doc.recordBlocks; b != nullptr; b = b->next) total += sizeof(XmlBlock) + b->capacity;
  return total;
}

// Runs one parse between StartCounting and StopCounting. objectBytes stands for a document object
// on the stack, which no allocation hook sees; callers whose object comes from the heap, or who
// have none, pass 0. The callback has to fill in held itself, while its document is still alive,
// since the document is gone by the time it returns.
template <typename Parse>
MemoryRow MeasureMemory(const char* library, int64_t objectBytes, Parse parse) {
  MemoryRow row{library};
  StartCounting();
  CountExternalBytes(objectBytes);
  bool ok = parse(row);
  StopCounting();
  // A fresh row drops whatever the callback had already stored, so a failed parse prints as failed
  // and not with partial figures.
  if (!ok) return MemoryRow{library};
  // Kestro's callback sets its own peak from the block chains, and that figure is kept.
  if (row.peak < 0) row.peak = CountedBytesPeak();
  return row;
}

}  // namespace

std::string MemoryTable() {
  // expat takes its hooks per parser, so they are handed to ParseExpat below, while pugixml and
  // libxml2 take theirs for the whole process.
  XML_Memory_Handling_Suite expatMemory{CountingMalloc, CountingRealloc, CountingFree};
  pugi::set_memory_management_functions(PugiAllocate, PugiFree);
  // The order here is free, malloc, realloc, strdup, unlike expat's struct, which begins with
  // malloc.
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
      // The object's own size is added by hand, because KestroBlockBytes sees only the chains.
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
    // RapidXML takes its flags as a template argument, so the value travels in the type of
    // flagsTag, an integral_constant, and is read back at compile time.
    auto rapid = [&](const char* library, auto flagsTag) {
      constexpr int kFlags = decltype(flagsTag)::value;
      // The document object (with its 64 KB inner pool) and the copy of the
      // input come from operator new, so the allocator counts them.
      return MeasureMemory(library, 0, [&](MemoryRow& row) {
        // Declared before the document so that it is destroyed after it: the parsed nodes point
        // into this buffer.
        std::unique_ptr<char[]> copy(CopyForInPlace(text));
        auto d = std::unique_ptr<RapidDocument>(new RapidDocument);
        // Has to precede the parse, so that every pool block beyond the inner one comes from the
        // counting hooks.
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
      // Read before xmlFreeDoc, while the tree still exists.
      row.held = CountedBytesHeld();
      xmlFreeDoc(d);
      return d != nullptr;
    }));
    rows.push_back(MeasureMemory("expat (SAX)", 0, [&](MemoryRow& row) {
      TreeCount count;
      bool ok = ParseExpat(text, count, &expatMemory);
      // No tree remains after a SAX parse and ParseExpat has freed its parser, so only the peak
      // says anything here.
      row.held = 0;
      return ok;
    }));

    // The row the last column is measured against. The pointer stays valid because rows no longer
    // grows; without a usable reference the column shows "-".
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
      // For an input of 1000 bytes, a peak of 3500, 3000 held and a reference peak of 2500, the
      // cells read 3500, 3.50, 3.00 and 1.40x.
      table += std::to_string(row.peak) + " | " + Format("%.2f", row.peak / size) + " | " +
               Format("%.2f", row.held / size) + " | " +
               (ref != nullptr ? Format("%.2fx", static_cast<double>(row.peak) / ref->peak) : "-") + " |\n";
    }
  }
  return table + "\n";
}
