// The compiled path: the steps of one path text in one block, in path
// order, with what evaluation decided about them when the path was
// compiled. xpath/syntax.cpp builds it, xpath/evaluation.cpp reads it, and
// xpath/query.h is where callers compile and run one. Steps are found by
// their index; nothing in the block points at another step.
//
// Also here: StepList, the doubly linked list of steps with a current
// position, for callers that build a list of steps step by step.
#pragma once

#include <cstdint>

#include "xml/path_error.h"

struct XmlCursor;
struct XmlNodeList;

enum StepAxis : int32_t {
  AxisAncestor = 0,
  AxisAncestorOrSelf = 1,
  AxisAttribute = 2,
  AxisChild = 3,
  AxisDescendant = 4,
  AxisDescendantOrSelf = 5,
  AxisFollowing = 6,
  AxisFollowingSibling = 7,
  AxisNamespace = 8,
  AxisParent = 9,
  AxisPreceding = 10,
  AxisPrecedingSibling = 11,
  AxisSelf = 12,
};

enum StepKind : int32_t {
  KindNoTest = 0,         // a bare number: never matches
  KindNameTest = 1,       // the element's name equals name
  KindWildcard = 2,       // any element
  KindAxisName = 3,       // an axis step; the steps after it carry the test
  KindParentStep = 4,     // ".."
  KindAttributeTest = 5,  // "@" name
  KindDoubleSlash = 6,    // "//"
  KindExists = 7,         // [name] or [@name]
  KindEqual = 8,          // [... = literal]
  KindNotEqual = 9,       // [... != literal]
  KindPosition = 10,      // [number]: refused with code 5
};

struct PathStep {
  bool absolute;  // first step of a path that begins with "/"
  StepAxis axis;
  int32_t position;  // -1; 0 for ".."; a bare number's value
  // The strings of a compiled step lie in its path's storage and go with it;
  // those of a step from CreateStep are its own (delete[]).
  char* name;  // name test, or the child tested by a predicate
  char* attributeName;
  char* value;  // a comparison's literal
  StepKind kind;
};

// A step from the allocator (platform/memory.h), axis Child, position -1;
// null when memory runs out.
namespace kestro::detail {
PathStep* CreateStep();
void DestroyStep(PathStep* step);  // with its strings
}  // namespace kestro::detail

struct StepLink {
  StepLink* next;
  StepLink* prev;
  PathStep* step;
};

// Steps in order with a current position; the links are on the heap and the
// steps are the caller's (PopFront hands each back).
struct StepList {
  StepLink* first;
  StepLink* last;
  StepLink* current;
  int32_t count;

  StepList();
  ~StepList();  // frees the links that are left, not their steps
  StepList(const StepList&) = delete;
  StepList& operator=(const StepList&) = delete;

  // False (step not taken) when no link can be allocated.
  bool Append(PathStep* step);
  PathStep* PopFront();  // null when empty
  void Rewind();
  bool Advance();
  bool MoveBack();
  void SetCurrentToLast();
  PathStep* Current() const;
  PathStep* Last() const;
};

// What evaluation decided about one step when its path was compiled.
struct StepPlan {
  // An element can be asked this step twice, so its answers are remembered.
  bool remember;
  // In a child chain (CompiledPath::childChain), on a level's name test: the
  // index of the next level's name test (count after the last level) and of
  // the level before (the step's own index on the first level).
  uint32_t levelEnd;
  uint32_t levelBack;
};

// One path text, compiled once and then run any number of times from any
// cursor of any document (xpath/query.h has the operations and the rules).
struct CompiledPath {
  PathError error;  // of the compilation; PathErrorNone when the path can be run
  uint32_t count;   // steps; 0 unless error is PathErrorNone
  PathStep* steps;  // count steps in path order
  StepPlan* plans;  // by step index, beside the steps
  // A path of child name tests, each perhaps with predicates: evaluated as
  // one walk over the levels (xpath/evaluation.cpp).
  bool childChain;
  // No element can be recorded twice, so entries go into the list without
  // its duplicate test.
  bool recordsAreNew;
  // Owned: the block with the normalised text and the copies of names and
  // literals (and the first steps), and a block of its own for the steps of
  // a long path.
  char* storage;
  char* grownSteps;

  CompiledPath();
  ~CompiledPath();
  CompiledPath(const CompiledPath&) = delete;
  CompiledPath& operator=(const CompiledPath&) = delete;

  // --- Entry points (xpath/query.cpp) ---

  // Parses text (null reads as the empty path) and keeps the result, giving
  // back what an earlier Compile kept. Returns the new error.
  PathError Compile(const char* text);
  // What XmlCursor::SelectNodes and SelectFirstNode give for the compiled
  // text, from this cursor, moving it as they do.
  XmlNodeList* SelectNodes(XmlCursor& cursor) const;
  XmlCursor SelectFirstNode(XmlCursor& cursor) const;

  // --- Storage (xpath/path.cpp) ---

  // Gives back both blocks: no steps, error unchanged.
  void Release();
};
