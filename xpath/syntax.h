// Path syntax: the normalising pass and the parser that turn a path text
// into PathStep records. Neither pass recurses: a step text is read in one
// loop however many terms it holds.
//
// The accepted language, a subset of XPath 1.0 path expressions:
//   path       optional "/" or "//", then steps separated by "/" or "//";
//              a run of three or more "/" is malformed
//   step       name | "*" | ".." | "@" name | axis step | predicate | number
//   axis       "ancestor::", "ancestor-or-self::", "descendant::",
//              "following-sibling::", "preceding-sibling::", followed by
//              any step text (the steps after it carry the test)
//   suffix     a name or number may be followed by one predicate; "*", ".."
//              and an axis by any step text ("*b" reads as "*/b")
//   predicate  "[" then name | "@" name | name op literal | "@" name op
//              literal | op literal, then "]"; op is "=" or "!="; anything
//              after the closing "]" in the same step text is ignored
//   literal    text between matching quotes, with no quote inside
//   name       ASCII letter, ":" or "_", then letters, digits, ".", ":",
//              "_" and "-"; so "child::a" is a name
// Blanks (space, tab, CR, LF) outside literals are removed before parsing,
// also inside names. A "/" cuts the text wherever it stands, inside brackets
// and literals too.
//
// Codes: 1 for a character outside a name's or number's class, or a term
// that no character of it can begin; 3 for every other syntax error and for
// running out of memory; 5 for "following::", "preceding::", a number in
// brackets, and anything but "]" after a predicate's literal (and, or).
#pragma once

#include <cstdint>

#include "xpath/query.h"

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
  // The three strings of a parsed step lie in its query's term space and go
  // with the query; those of a step from CreateStep are its own (delete[]).
  char* name;  // name test, or the child tested by a predicate
  char* attributeName;
  char* value;  // a comparison's literal
  StepKind kind;
};

// A step on the heap, for StepList's own Append; the parser keeps its steps
// in the query's storage instead.
PathStep* CreateStep();  // axis Child, position -1; null when new fails
void DestroyStep(PathStep* step);

// Classes of the start of a step text, in the order they are tested.
enum StepTextClass : int32_t {
  StepTextAxis = 0,
  StepTextUnsupported = 1,
  StepTextOperator = 2,
  StepTextParent = 3,
  StepTextPredicate = 4,
  StepTextAttribute = 5,
  StepTextWildcard = 6,
  StepTextTerm = 7,
};

struct StepTextMatch {
  StepTextClass textClass;
  StepAxis axis;    // for StepTextAxis
  uint32_t length;  // bytes of the keyword; 0 for a term
};

// Replaces the query's text with its normalised copy, made in the block that
// also holds the term space and the first step slots; or sets code 3.
void NormalisePath(PathQuery& query);
// Frees the query's block and chunks; its steps and their strings go with them.
void ReleaseStepStorage(PathQuery& query);
// Parses the query's (normalised) text into its steps, or sets the code of
// the first error; no step is left half-built on any path.
void ParsePath(PathQuery& query);
// The keyword class at the start of text, which ends at end.
StepTextMatch ClassifyStepText(const char* text, const char* end);
// Reads a name, number or literal starting at *pos, stopping at end. Returns
// a copy in the query's term space (released with the query) and sets
// parseState, moving *pos past the term (and past a literal's closing
// quote); returns null and sets error on failure.
char* ReadTerm(PathQuery& query, const char** pos, const char* end);
// Reads from *pos (just after "[") to the closing "]" and completes the step;
// false with the query's error set when the predicate is refused.
bool ParsePredicate(PathQuery& query, PathStep* step, const char** pos, const char* end);
