// Path evaluation: applies the steps of a CompiledPath to the tree under a
// cursor and records every element that satisfies the whole path in a node
// list, in the order evaluation first reaches it. It reads the compiled
// path and never writes it, so one path may be evaluated by several threads
// at once, each on its own document, cursor and list.
//
// The procedures keep their mutual definitions - MatchStep tests one step at
// the element under the cursor and carries on with the later steps,
// MatchChildren applies a step to every child, MatchSubtree to an element
// and all its descendants, MatchAttribute handles "@name" steps - but they
// run on an explicit stack of frames, not on the machine stack, so neither a
// deep tree nor a long path can overflow it. Each (procedure, step, element)
// that can be asked twice is evaluated once per run and its answer
// remembered, which bounds a run by steps x elements however "//", retries
// and ".." combine; an answer asked for again records nothing new, so
// results and their order are those of evaluating every call afresh.
//
// Every procedure but EvaluatePath leaves the cursor on the element it
// started on (only the attribute position may move); the places where
// EvaluatePath leaves it are listed in xpath/query.h.
#pragma once

#include <cstdint>

#include "xml/cursor.h"
#include "xml/nodelist.h"
#include "xpath/path.h"

// Where a procedure stands in the path: a step index, copied per call, so
// advancing a copy leaves the caller's position alone.
struct StepPosition {
  const CompiledPath* path;
  uint32_t index;

  const PathStep* Current() const { return index < path->count ? &path->steps[index] : nullptr; }
  bool CanAdvance() const { return index + 1 < path->count; }
  StepPosition Advanced() const { return StepPosition{path, index + 1}; }
};

// Decides, once for a freshly parsed path, where answers are remembered and
// whether the path is a child chain (the plans and flags of CompiledPath).
namespace kestro::detail {
void PlanPath(CompiledPath* path);
}

// Runs a planned path with no error from the cursor, recording into
// results (bound to the cursor's document). Returns 0 when something was
// recorded, 4 when nothing was, 3 when memory ran out or an element lay
// beyond the cursor's depth (what is listed is then a part only).
PathError EvaluatePath(const CompiledPath& path, XmlCursor& context, XmlNodeList& results);

// The run of one EvaluatePath: its cursor, list, frames and remembered
// answers (xpath/evaluation.cpp).
struct Evaluation;

bool MatchStep(Evaluation& evaluation, StepPosition position);
bool MatchChildren(Evaluation& evaluation, StepPosition position);
bool MatchSubtree(Evaluation& evaluation, StepPosition position);
bool MatchAttribute(Evaluation& evaluation, StepPosition position);

// Predicates of kind Exists and Equal, and of kind NotEqual, at the cursor's
// element. A hit on an attribute may leave the cursor's attribute position
// on it, so an element recorded through the predicate carries it.
bool TestPredicate(const PathStep& step, XmlCursor& cursor);
bool TestNotEqual(const PathStep& step, XmlCursor& cursor);
