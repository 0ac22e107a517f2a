// Path query entry points: compiling a path (syntax, then evaluation's
// plan), running it (evaluation), and what each entry point makes of the
// code. Whatever a query ends with, its code is left in the document.
#include "xpath/query.h"

#include "platform/memory.h"
#include "xml/parser.h"
#include "xpath/evaluation.h"
#include "xpath/syntax.h"

PathError CompiledPath::Compile(const char* text) {
  if (kestro::detail::BuildPath(this, text) == PathErrorNone) kestro::detail::PlanPath(this);
  return error;
}

// Runs the path into results (bound to the cursor's document, which is not
// null) and leaves the code in the document.
static PathError RunPath(const CompiledPath& path, XmlCursor& cursor, XmlNodeList& results) {
  PathError code = path.error;
  // A cursor on an element RemoveNode took out, or on a released record,
  // stands on nothing a path may start from, not even the root.
  if (code == PathErrorNone && cursor.node != nullptr && IsOutOfTree(cursor.node)) code = PathErrorNoMatch;
  if (code == PathErrorNone) code = EvaluatePath(path, cursor, results);
  cursor.document->lastPathError = code;
  return code;
}

XmlNodeList* CompiledPath::SelectNodes(XmlCursor& cursor) const {
  if (cursor.document == nullptr) return MemoryNewObject<XmlNodeList>(nullptr);
  if (error != PathErrorNone) {
    cursor.document->lastPathError = error;
    return nullptr;
  }
  XmlNodeList* results = MemoryNewObject<XmlNodeList>(cursor.document);
  if (results == nullptr) {
    cursor.document->lastPathError = PathErrorMalformed;
    return nullptr;
  }
  PathError code = RunPath(*this, cursor, *results);
  if (code != PathErrorNone && code != PathErrorNoMatch) {
    delete results;
    return nullptr;
  }
  results->Rewind();
  return results;
}

XmlCursor CompiledPath::SelectFirstNode(XmlCursor& cursor) const {
  XmlCursor first;
  if (cursor.document == nullptr) return first;
  XmlNodeList results(cursor.document);
  if (RunPath(*this, cursor, results) == PathErrorNone) {
    results.Rewind();
    results.GetCurrent(&first);
  }
  return first;
}

XmlCursor XmlCursor::SelectFirstNode(const char* pathText) {
  if (document == nullptr) return XmlCursor();
  CompiledPath path;
  path.Compile(pathText);
  return path.SelectFirstNode(*this);
}

XmlNodeList* XmlCursor::SelectNodes(const char* pathText) {
  if (document == nullptr) return MemoryNewObject<XmlNodeList>(nullptr);
  CompiledPath path;
  path.Compile(pathText);
  return path.SelectNodes(*this);
}

// The path entries of the document's one message table, after the parser's.
const char* XmlDocument::GetPathErrorText() const {
  if (lastPathError >= kPathErrorCount) return kestro::detail::kUnknownErrorText;
  return kestro::detail::kMessageTable[kParseMessageCount + lastPathError];
}
