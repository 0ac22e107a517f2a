// Path queries: the same paths on the same trees in every library, checked
// for the same number of selected nodes before anything is timed.
#include "bench/bench.h"
#include "bench/peers.h"

#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <cinttypes>
#include <cstdio>
#include <map>

#include "xml/cursor.h"
#include "xml/nodelist.h"
#include "xpath/query.h"

namespace {

// Kestro starts a relative path at the cursor's element, so each query runs
// from the root element in every library; pugixml reads the path as XPath
// from there. libxml2 keeps the MIME database's default namespace, so its
// paths carry the prefix "m" bound to it.
struct QueryCase {
  const char* file;
  const char* label;  // short, for the benchmark's name
  // Relative paths name the steps below the root element and leave the root itself out, since that
  // is where every library starts; paths with // search the whole document.
  const char* path;
  const char* libxmlPath;  // null: the same as path
};

// An unprefixed element name in XPath 1.0 matches only elements in no namespace, so without the
// bound prefix the mime.xml paths would select nothing in libxml2. Attributes such as @pattern
// take no default namespace and stay unprefixed.
const char kMimeNamespace[] = "http://www.freedesktop.org/standards/shared-mime-info";

// A query's position here is its identity: it indexes queryCounts and is stored as info.query, by
// which QueryTable finds its results. Each path must select at least one node, or CheckQueries
// reports a mismatch.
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
  // Both libxml2 pointers are owned here and released by the destructor, so a copy of this struct
  // would free them twice.
  xmlDoc* libxml = nullptr;
  xmlXPathContext* libxmlContext = nullptr;
  // The context refers to the document, so it goes first. Both calls accept null, which lets
  // TreesFor drop a half-built object.
  ~QueryTrees() {
    xmlXPathFreeContext(libxmlContext);
    xmlFreeDoc(libxml);
  }
};

// The benchmark bodies keep references to these trees, so an entry must stay until the last
// benchmark has run.
std::map<std::string, std::unique_ptr<QueryTrees>> queryTrees;

// Parses on the first call for a file and returns the same trees afterwards; the map keeps
// ownership. After a failure the slot stays null, so the next call parses again.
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
  // Filled only once all three parses and the context have succeeded, so a slot that isn't null is
  // complete.
  slot = std::move(trees);
  return slot.get();
}

// Each query makes its list and destroys it, as a caller does; the count is
// read so that the list is really built.
int64_t CountAndFree(XmlNodeList* list) {
  // -1 marks a failed query and keeps it apart from an empty result, which counts 0.
  if (list == nullptr) return -1;
  int64_t count = list->GetCount();
  delete list;
  return count;
}

int64_t KestroQuery(QueryTrees& trees, const char* path) {
  XmlCursor cursor(&trees.kestro);
  return CountAndFree(cursor.SelectNodes(path));
}

int64_t KestroCompiledQuery(QueryTrees& trees, const CompiledPath& path) {
  XmlCursor cursor(&trees.kestro);
  return CountAndFree(path.SelectNodes(cursor));
}

int64_t LibxmlQuery(QueryTrees& trees, const char* path) {
  // The context is shared by all queries on the file, so the start node is set on every call;
  // relative paths are read from it.
  trees.libxmlContext->node = xmlDocGetRootElement(trees.libxml);
  xmlXPathObject* result = xmlXPathEval(BAD_CAST path, trees.libxmlContext);
  if (result == nullptr) return -1;
  // libxml2 may give an empty node set as a null pointer, which is a count of 0 and no failure.
  int64_t count = result->nodesetval != nullptr ? result->nodesetval->nodeNr : 0;
  xmlXPathFreeObject(result);
  return count;
}

// Each compiled form is timed beside its own kind: Kestro's CompiledPath
// against pugixml's xpath_query, SelectNodes (the path read on every call)
// against select_nodes.
enum QueryLibrary {
  KestroCompiled,
  PugiCompiled,
  KestroSelectNodes,
  PugiSelectNodes,
  LibxmlEval,
  kQueryLibraryCount
};
// In the order of QueryLibrary. These strings are also keys: RegisterQueries stores them as
// info.library and QueryTable compares against them to find the two pugixml references.
const char* const kQueryLibraries[kQueryLibraryCount] = {
    "Kestro CompiledPath precompiled", "pugixml xpath_query precompiled", "Kestro SelectNodes",
    "pugixml select_nodes", "libxml2 xmlXPathEval"};

// Nodes each library selects, per query; filled in by CheckQueries.
int64_t queryCounts[kQueryCount][kQueryLibraryCount];

}  // namespace

// Must succeed before RegisterQueries, which dereferences the file and its trees unchecked, and
// before QueryTable, which prints the counts stored here. Trees that can't be built end the check
// at once; a mismatch is printed and the remaining queries are still checked.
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
    CompiledPath path;
    counts[KestroCompiled] = path.Compile(q.path) == PathErrorNone ? KestroCompiledQuery(*trees, path) : -1;
    pugi::xml_node root = trees->pugi.document_element();
    pugi::xpath_query compiled(q.path);
    counts[PugiCompiled] = compiled ? static_cast<int64_t>(compiled.evaluate_node_set(root).size()) : -1;
    counts[KestroSelectNodes] = KestroQuery(*trees, q.path);
    counts[PugiSelectNodes] = static_cast<int64_t>(root.select_nodes(q.path).size());
    counts[LibxmlEval] = LibxmlQuery(*trees, LibxmlPath(q));
    // Agreement alone isn't enough: five counts of 0 or of -1 would agree too, so the first must
    // be positive. Counts of 12, 12, 12, 12 and 11 fail at the last comparison.
    bool match = counts[0] > 0;
    for (int k = 1; k < kQueryLibraryCount; ++k) match = match && counts[k] == counts[0];
    if (!match) {
      allMatch = false;
      std::fprintf(stderr, "kestro_bench: QUERY MISMATCH in %s for %s (Kestro code %u):\n", q.file,
                   q.path, static_cast<unsigned>(trees->kestro.lastPathError));
      for (int k = 0; k < kQueryLibraryCount; ++k) {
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
    // One pass of a benchmark's timed loop makes this many queries. The same number goes into
    // BenchInfo and into the bodies, and the two must stay equal for the time per query to be
    // right.
    const int batch = BatchFor(file.text.size());
    // Captures by reference because it is used only within this turn of the loop. The bodies
    // handed to it run later, so they copy path and batch and refer only to the trees, which the
    // map keeps alive.
    auto add = [&](int library, std::function<void(benchmark::State&)> body) {
      BenchInfo info{"", MeasureQuery, file.name, kQueryLibraries[library], batch,
                     static_cast<double>(file.text.size())};
      info.query = i;
      AddBenchmark(info, q.label, false, std::move(body));
    };
    const char* path = q.path;
    add(KestroCompiled, [&trees, path, batch](benchmark::State& state) {
      // Compiled inside the body but ahead of the state loop, where Google Benchmark isn't timing
      // yet. The result of Compile goes unread because CheckQueries has already compiled the same
      // path.
      CompiledPath compiled;
      compiled.Compile(path);
      for (auto _ : state) {
        for (int k = 0; k < batch; ++k) benchmark::DoNotOptimize(KestroCompiledQuery(trees, compiled));
      }
    });
    add(PugiCompiled, [&trees, path, batch](benchmark::State& state) {
      pugi::xpath_query compiled(path);
      pugi::xml_node root = trees.pugi.document_element();
      for (auto _ : state) {
        for (int k = 0; k < batch; ++k) {
          // Declared inside the inner loop so that freeing the set falls into every timed query,
          // as deleting the list does for Kestro.
          pugi::xpath_node_set set = compiled.evaluate_node_set(root);
          benchmark::DoNotOptimize(set.size());
        }
      }
    });
    add(KestroSelectNodes, [&trees, path, batch](benchmark::State& state) {
      for (auto _ : state) {
        for (int k = 0; k < batch; ++k) benchmark::DoNotOptimize(KestroQuery(trees, path));
      }
    });
    add(PugiSelectNodes, [&trees, path, batch](benchmark::State& state) {
      pugi::xml_node root = trees.pugi.document_element();
      for (auto _ : state) {
        for (int k = 0; k < batch; ++k) {
          pugi::xpath_node_set set = root.select_nodes(path);
          benchmark::DoNotOptimize(set.size());
        }
      }
    });
    const char* libxmlPath = LibxmlPath(q);
    add(LibxmlEval, [&trees, libxmlPath, batch](benchmark::State& state) {
      for (auto _ : state) {
        for (int k = 0; k < batch; ++k) benchmark::DoNotOptimize(LibxmlQuery(trees, libxmlPath));
      }
    });
  }
}

// Both ratios on every row: against pugixml's compiled xpath_query and
// against its select_nodes.
std::string QueryTable() {
  std::string table =
      "### Path queries\n\nThe same path on the same tree in each library, from the root element; "
      "each query makes and frees its result (Kestro: the node list; pugixml: the node set; libxml2: "
      "the XPath object). Kestro CompiledPath and pugixml xpath_query are compiled once before the "
      "clock starts; Kestro SelectNodes and pugixml select_nodes read the path on every query; "
      "libxml2 compiles it on every query into a context made once. Every library selects the "
      "number of nodes shown, checked before anything is timed.\n\n"
      "| File | Path | Nodes | Library | us per query | vs pugixml xpath_query precompiled | "
      "vs pugixml select_nodes |\n"
      "|---|---|---:|---|---:|---:|---:|\n";
  for (int i = 0; i < kQueryCount; ++i) {
    const QueryCase& q = kQueries[i];
    // Found in a pass of their own, because Kestro's compiled entry is registered before the
    // pugixml entries it is compared with. Either stays null when that benchmark has no time for
    // this query.
    const BenchInfo* compiledRef = nullptr;
    const BenchInfo* selectRef = nullptr;
    for (const BenchInfo& info : benchmarks) {
      if (info.query != i || info.secondsPerOp <= 0) continue;
      if (info.library == kQueryLibraries[PugiCompiled]) compiledRef = &info;
      if (info.library == kQueryLibraries[PugiSelectNodes]) selectRef = &info;
    }
    for (const BenchInfo& info : benchmarks) {
      if (info.measure != MeasureQuery || info.query != i || info.secondsPerOp <= 0) continue;
      // The first library's count stands for all five, which CheckQueries has compared. Seconds
      // become microseconds: 0.0000025 s is printed as 2.50.
      table += "| " + info.file + " | " + Cell(q.path) + " | " + std::to_string(queryCounts[i][0]) +
               " | " + Cell(info.library) + " | " + Format("%.2f", info.secondsPerOp * 1e6) + " | " +
               SpeedRatio(info, compiledRef) + " | " + SpeedRatio(info, selectRef) + " |\n";
    }
  }
  return table + "\n";
}
