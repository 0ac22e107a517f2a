// Path queries: the PathQuery that carries one query from its text to its
// results, the StepList of parsed steps, and the error codes. The entry
// points are XmlCursor::SelectFirstNode and XmlCursor::SelectNodes (declared
// in xml/cursor.h); the message of the last code comes from
// XmlDocument::GetPathErrorText.
//
// What a query leaves behind:
// - SelectFirstNode: a full copy of the cursor recorded for the first match
//   (all six fields as they were at that moment), or the empty cursor for
//   every non-zero code.
// - SelectNodes: a new list, positioned on its first entry and owned by the
//   caller (delete it before the document is reset), for codes 0 and 4;
//   null for every other code.
// - The document's lastPathError holds the code.
// - The caller's cursor is moved by evaluation: an absolute path leaves it on
//   the root element, the ancestor axes on the highest ancestor reached,
//   "descendant::" on the starting element's last child, and
//   "following-sibling::" on the last sibling; every other path leaves it on
//   the starting element. Keep a copy to keep the position.
//
// Cases decided here:
// - A path that yields no step at all - empty, blanks only, "/" - is
//   malformed (code 3) and nothing is evaluated. So is a null path.
// - A cursor without a document has nowhere to keep a code: SelectFirstNode
//   gives the empty cursor and SelectNodes an empty list bound to no
//   document (null only if that list cannot be allocated); the cursor is not
//   moved and nothing is parsed.
// - A cursor that stands on no element matches nothing (code 4), and so does
//   an absolute path in a document without a root element.
// - A cursor on an element RemoveNode took out, or on a released record
//   (xml/document.h), matches nothing whatever the path (code 4) and is not
//   moved: the path is parsed, but nothing is evaluated.
// - Running out of memory anywhere - the path's copy, its steps, the list or
//   evaluation's own bookkeeping - ends the query with code 3: a partial
//   selection is never reported as a result.
// - Evaluation moves the caller's cursor, whose depth is 16 bits wide, so it
//   cannot reach an element more than 32,767 levels below the starting
//   element or 32,768 above it. A query whose evaluation needs such a move
//   ends as if memory had run out (code 3, no list, the empty cursor); one
//   that stays within reach answers as usual, however deep the tree. Parsed
//   documents stay within 64 levels; only edited trees go that deep.
#pragma once

#include <cstdint>

#include "xml/cursor.h"
#include "xml/nodelist.h"

struct PathStep;
struct StepSlot;   // a step with its link (xpath/syntax.cpp)
struct StepChunk;  // step storage beyond the first block (xpath/syntax.cpp)

enum PathError : uint32_t {
  PathErrorNone = 0,              // valid, at least one element selected
  PathErrorInvalidCharacter = 1,  // a name or number holds a character outside its class
  PathErrorReservedWord = 2,      // never raised; the code and its text exist only
  PathErrorMalformed = 3,         // a syntax error, or memory ran out
  PathErrorNoMatch = 4,           // valid, nothing selected
  PathErrorUnsupported = 5,       // "following::", "preceding::", [n], and/or in a predicate
};

struct StepLink {
  StepLink* next;
  StepLink* prev;
  PathStep* step;
};

// Parsed steps in path order, with a current position. Append and PopFront
// put links on the heap and take them off; the list of a PathQuery links
// steps kept in the query's own storage instead, released with the query.
struct StepList {
  StepLink* first;
  StepLink* last;
  StepLink* current;
  int32_t count;

  StepList();
  // Takes the step; false (step not taken) when no link can be allocated.
  bool Append(PathStep* step);
  PathStep* PopFront();  // null when empty
  void Rewind();
  bool Advance();
  bool MoveBack();
  void SetCurrentToLast();
  PathStep* Current() const;
  PathStep* Last() const;
};

// Evaluation's own view of the steps: where it stands in the list, with the
// step's index (the key of evaluation's bookkeeping). Advancing a copy leaves
// the caller's position alone.
struct StepPosition {
  const StepLink* link;  // current step; null for an empty list
  uint32_t index;        // of the current step, from 0

  const PathStep* Current() const;
  bool CanAdvance() const;
  StepPosition Advanced() const;  // the position of the next step
};

// Class of the last term ReadTerm read.
enum TermClass : int32_t {
  TermNone = 0,
  TermName = 1,
  TermNumber = 2,
  TermLiteral = 3,
  TermFailed = 4,
};

struct PathQuery {
  bool firstToken;  // true until the first top-level token is handled
  StepList steps;
  const char* text;  // the caller's text, then normalisedText
  // Owned: one block made by NormalisePath with the normalised text, the
  // term space where the parser copies names and literals, and the slots of
  // the first steps; a long path's further steps go to chunks.
  char* normalisedText;
  char* termNext;  // free term space
  char* termEnd;
  StepSlot* slotNext;  // free step slots
  StepSlot* slotEnd;
  StepChunk* chunks;   // owned; newest first
  uint32_t error;      // PathError
  int32_t parseState;  // TermClass
  XmlCursor& context;
  XmlNodeList& results;

  PathQuery(XmlCursor& context, XmlNodeList& results, const char* text);
  ~PathQuery();  // releases the steps, their strings and the normalised text
  PathQuery(const PathQuery&) = delete;
  PathQuery& operator=(const PathQuery&) = delete;
};
