// Path syntax: the normalising pass and the parser that turn a path text
// into the steps of a CompiledPath. Neither pass recurses: a step text is
// read in one loop however many terms it holds.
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

#include "xpath/path.h"

// Normalises text (null reads as the empty path) and parses it into path,
// whose earlier storage is given back first. Returns the code, also left in
// path->error; on any code but 0 the path keeps no steps. Fills the steps
// only: the plans are evaluation's (PlanPath).
namespace kestro::detail {
PathError BuildPath(CompiledPath* path, const char* text);
}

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

// The keyword class at the start of text, which ends at end.
StepTextMatch ClassifyStepText(const char* text, const char* end);
