// The tree check every run begins with, and expat's handlers: before anything
// is timed, every library parses every corpus file and their element and
// attribute counts are compared, so no table is printed for trees that differ.
#include "bench/peers.h"

#include <cinttypes>
#include <cstdio>
#include <utility>
#include <vector>

#include "bench/bench.h"

namespace {

// expat passes the attributes as alternating names and values ended by a null, hence the step of
// two for each attribute counted.
void XMLCALL ExpatStart(void* data, const XML_Char*, const XML_Char** attributes) {
  auto* count = static_cast<TreeCount*>(data);
  ++count->elements;
  for (; *attributes != nullptr; attributes += 2) ++count->attributes;
}
void XMLCALL ExpatEnd(void*, const XML_Char*) {}
// Text is delivered and dropped, so expat does the work of reading it.
void XMLCALL ExpatText(void*, const XML_Char*, int) {}

}  // namespace

// Adds to count without clearing it, so the caller passes a fresh one. A null memory selects the
// standard allocator.
bool ParseExpat(const std::string& text, TreeCount& count, const XML_Memory_Handling_Suite* memory) {
  XML_Parser parser = XML_ParserCreate_MM(nullptr, memory, nullptr);
  if (parser == nullptr) return false;
  XML_SetUserData(parser, &count);
  XML_SetElementHandler(parser, ExpatStart, ExpatEnd);
  XML_SetCharacterDataHandler(parser, ExpatText);
  // The final 1 marks this buffer as the end of the input, so an unclosed element is reported as
  // an error.
  bool ok = XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return ok;
}

// Goes through the whole corpus even after a mismatch, so that one run reports every differing
// file; the result is false if any file differed.
bool CheckTrees(std::string& table) {
  bool allMatch = true;
  table += "### Tree check: elements / attributes per library\n\n";
  table += "| File | Kestro | pugixml | RapidXML | tinyxml2 | libxml2 | expat |\n";
  table += "|---|---|---|---|---|---|---|\n";
  for (const CorpusFile& file : corpus) {
    std::vector<std::pair<const char*, TreeCount>> counts;
    std::string failures;

    ForEachTreeLibrary([&](auto tree) {
      using Tree = decltype(tree);
      auto doc = std::make_unique<typename Tree::Document>();
      std::string error;
      // A library that fails gets no entry in counts, only a note in failures.
      if (Tree::Parse(*doc, file.text, error)) {
        counts.push_back({Tree::checkName, CountTree<Tree>(*doc)});
      } else {
        failures += std::string(Tree::checkName) + ": " + error + "; ";
      }
    });
    TreeCount expatCount;
    if (ParseExpat(file.text, expatCount, nullptr)) {
      counts.push_back({"expat", expatCount});
    } else {
      failures += "expat: parse failed; ";
    }

    table += "| " + file.name + " |";
    // Cells are looked up by name, so a missing entry shows as failed in its own column and the
    // others don't shift. These names must equal the adapters' checkName.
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
    // Comparing with the first entry is enough, as equality carries over: 10 / 4, 10 / 4 and 10 /
    // 3 fail at the third. With no entries the loop is skipped and front() is never called.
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
