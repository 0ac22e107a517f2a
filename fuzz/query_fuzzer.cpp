// Fuzz target for the path queries: a document and a path from one input,
// run through the per-call entry points (XmlCursor::SelectNodes and
// SelectFirstNode) and through a CompiledPath, twice. Both must give the same
// code, within the table, move the cursor to the same place and list the
// same elements in the same order, each once; the first match is the list's
// first entry, and code 0 or 4 says whether anything was found.
//
// Input: byte 0 picks the starting element (its value modulo the number of
// elements, in document order); the path runs up to the first zero byte, the
// document is the rest.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fuzz/tree_checks.h"
#include "xml/cursor.h"
#include "xml/document.h"
#include "xml/nodelist.h"
#include "xpath/query.h"

namespace {

void Expect(bool holds) {
  if (!holds) __builtin_trap();
}

struct Selection {
  uint32_t code;
  bool listed;  // a list came back
  std::vector<const XmlNode*> nodes;
  const XmlNode* first;
  const XmlNode* cursorNode;  // where evaluation left the caller's cursor
  int16_t cursorDepth;
};

std::vector<const XmlNode*> Entries(XmlNodeList* list) {
  std::vector<const XmlNode*> nodes;
  if (list == nullptr) return nodes;
  list->Rewind();
  for (int32_t i = 0; i < list->GetCount(); ++i) {
    XmlCursor at;
    list->GetCurrent(&at);
    nodes.push_back(at.GetNode());
    list->MoveNext();
  }
  return nodes;
}

template <typename SelectList, typename SelectFirst>
Selection Run(XmlDocument* doc, const XmlCursor& start, SelectList selectList, SelectFirst selectFirst) {
  Selection s;
  XmlCursor cursor = start;
  XmlNodeList* list = selectList(cursor);
  s.code = doc->lastPathError;
  s.listed = list != nullptr;
  s.nodes = Entries(list);
  s.cursorNode = cursor.GetNode();
  s.cursorDepth = cursor.GetDepth();
  delete list;
  XmlCursor again = start;
  XmlCursor first = selectFirst(again);
  Expect(doc->lastPathError == s.code);
  s.first = first.GetNode();
  return s;
}

bool Same(const Selection& a, const Selection& b) {
  return a.code == b.code && a.listed == b.listed && a.nodes == b.nodes && a.first == b.first &&
         a.cursorNode == b.cursorNode && a.cursorDepth == b.cursorDepth;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const char* bytes = reinterpret_cast<const char*>(data);
  size_t end = 1;
  while (end < size && data[end] != 0) end++;
  std::string path(bytes + 1, end - 1);
  std::string text = end < size ? std::string(bytes + end + 1, size - end - 1) : std::string();
  XmlDocument doc;
  if (!doc.ParseText(text.c_str())) return 0;

  // The starting element, by its place in document order.
  std::vector<XmlNode*> elements;
  for (XmlNode* n = doc.root; n != nullptr;) {
    elements.push_back(n);
    n = const_cast<XmlNode*>(fuzz::NextBelow(n, doc.root));
  }
  XmlCursor start(&doc);
  XmlNode* target = elements[data[0] % elements.size()];
  start.Attach(&doc, target);

  Selection perCall = Run(
      &doc, start, [&](XmlCursor& c) { return c.SelectNodes(path.c_str()); },
      [&](XmlCursor& c) { return c.SelectFirstNode(path.c_str()); });
  CompiledPath compiled;
  uint32_t compileCode = compiled.Compile(path.c_str());
  for (int round = 0; round < 2; ++round) {
    Selection viaCompiled = Run(
        &doc, start, [&](XmlCursor& c) { return compiled.SelectNodes(c); },
        [&](XmlCursor& c) { return compiled.SelectFirstNode(c); });
    Expect(Same(perCall, viaCompiled));
  }
  Expect(perCall.code < kPathErrorCount);
  if (compileCode != PathErrorNone) Expect(perCall.code == compileCode);
  Expect(perCall.listed == (perCall.code == PathErrorNone || perCall.code == PathErrorNoMatch));
  Expect((perCall.code == PathErrorNone) == !perCall.nodes.empty());
  std::set<const XmlNode*> distinct(perCall.nodes.begin(), perCall.nodes.end());
  Expect(distinct.size() == perCall.nodes.size());
  if (!perCall.nodes.empty()) Expect(perCall.first == perCall.nodes.front());
  else Expect(perCall.first == nullptr);
  Expect(fuzz::LinksAgree(doc));
  return 0;
}
