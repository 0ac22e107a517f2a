// Path query entry points: the PathQuery life cycle (set up, normalise,
// parse, evaluate, tear down), the StepList, and the error text. Whatever a
// query ends with, its steps and its normalised text are released here and
// its code is left in the document.
#include "xpath/query.h"

#include <new>

#include "xml/parser.h"
#include "xpath/evaluation.h"
#include "xpath/syntax.h"

StepList::StepList() : first(nullptr), last(nullptr), current(nullptr), count(0) {}

bool StepList::Append(PathStep* step) {
  StepLink* link = new (std::nothrow) StepLink;
  if (link == nullptr) return false;
  link->next = nullptr;
  link->prev = last;
  link->step = step;
  if (last == nullptr) {
    first = current = link;
  } else {
    last->next = link;
  }
  last = link;
  ++count;
  return true;
}

PathStep* StepList::PopFront() {
  if (first == nullptr) return nullptr;
  StepLink* link = first;
  first = link->next;
  if (first != nullptr) {
    first->prev = nullptr;
  } else {
    last = nullptr;
  }
  if (current == link) current = first;
  PathStep* step = link->step;
  delete link;
  --count;
  return step;
}

void StepList::Rewind() { current = first; }

bool StepList::Advance() {
  if (current == nullptr || current == last) return false;
  current = current->next;
  return true;
}

bool StepList::MoveBack() {
  if (current == nullptr || current == first) return false;
  current = current->prev;
  return true;
}

void StepList::SetCurrentToLast() { current = last; }

PathStep* StepList::Current() const { return current != nullptr ? current->step : nullptr; }

PathStep* StepList::Last() const { return last != nullptr ? last->step : nullptr; }

const PathStep* StepPosition::Current() const { return link != nullptr ? link->step : nullptr; }

bool StepPosition::CanAdvance() const { return link != nullptr && link->next != nullptr; }

StepPosition StepPosition::Advanced() const { return StepPosition{link->next, index + 1}; }

PathQuery::PathQuery(XmlCursor& context, XmlNodeList& results, const char* text)
    : firstToken(true),
      steps(),
      text(text),
      normalisedText(nullptr),
      termNext(nullptr),
      termEnd(nullptr),
      slotNext(nullptr),
      slotEnd(nullptr),
      chunks(nullptr),
      error(PathErrorNone),
      parseState(TermNone),
      context(context),
      results(results) {}

PathQuery::~PathQuery() { ReleaseStepStorage(*this); }

static uint32_t RunQuery(XmlCursor& cursor, XmlNodeList& results, const char* pathText) {
  PathQuery query(cursor, results, pathText);
  NormalisePath(query);
  if (query.error == PathErrorNone) ParsePath(query);
  // A cursor on an element RemoveNode took out, or on a released record,
  // stands on nothing a path may start from, not even the root.
  if (query.error == PathErrorNone && cursor.node != nullptr && IsOutOfTree(cursor.node)) {
    query.error = PathErrorNoMatch;
  }
  if (query.error == PathErrorNone) EvaluatePath(query);
  cursor.document->lastPathError = query.error;
  return query.error;
}

XmlCursor XmlCursor::SelectFirstNode(const char* pathText) {
  XmlCursor first;
  if (document == nullptr) return first;
  XmlNodeList results(document);
  if (RunQuery(*this, results, pathText) == PathErrorNone) {
    results.Rewind();
    results.GetCurrent(&first);
  }
  return first;
}

XmlNodeList* XmlCursor::SelectNodes(const char* pathText) {
  if (document == nullptr) return new (std::nothrow) XmlNodeList(nullptr);
  XmlNodeList* results = new (std::nothrow) XmlNodeList(document);
  if (results == nullptr) {
    document->lastPathError = PathErrorMalformed;
    return nullptr;
  }
  uint32_t code = RunQuery(*this, *results, pathText);
  if (code != PathErrorNone && code != PathErrorNoMatch) {
    delete results;
    return nullptr;
  }
  results->Rewind();
  return results;
}

const char* XmlDocument::GetPathErrorText() const {
  if (lastPathError >= kPathMessageCount) return kUnknownErrorText;
  return kMessageTable[kParseMessageCount + lastPathError];
}
