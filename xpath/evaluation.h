// Path evaluation: applies the parsed steps of a PathQuery to the tree under
// its context cursor and records every element that satisfies the whole
// path in the query's list, in the order evaluation first reaches it.
//
// The procedures keep their mutual definitions - MatchStep tests one step at
// the element under the cursor and carries on with the later steps,
// MatchChildren applies a step to every child, MatchSubtree to an element
// and all its descendants, MatchAttribute handles "@name" steps - but they
// run on an explicit stack of frames, not on the machine stack, so neither a
// deep tree nor a long path can overflow it. Each (procedure, step, element)
// is evaluated once per query and its answer remembered, which bounds a query
// by steps x elements however "//", retries and ".." combine; an answer
// asked for again records nothing new, so results and their order are those
// of evaluating every call afresh.
//
// Every procedure but EvaluatePath leaves the cursor on the element it
// started on (only the attribute position may move); the places where
// EvaluatePath leaves it are listed in xpath/query.h.
#pragma once

#include "xpath/query.h"
#include "xpath/syntax.h"

struct Evaluation;

// Sets the query's error to 0 when something was recorded, 4 when nothing
// was, 3 when memory ran out or an element lay beyond the cursor's depth.
void EvaluatePath(PathQuery& query);

bool MatchStep(Evaluation& evaluation, StepPosition position);
bool MatchChildren(Evaluation& evaluation, StepPosition position);
bool MatchSubtree(Evaluation& evaluation, StepPosition position);
bool MatchAttribute(Evaluation& evaluation, StepPosition position);

// Predicates of kind Exists and Equal, and of kind NotEqual, at the cursor's
// element. A hit on an attribute may leave the cursor's attribute position
// on it, so an element recorded through the predicate carries it.
bool TestPredicate(const PathStep& step, XmlCursor& cursor);
bool TestNotEqual(const PathStep& step, XmlCursor& cursor);
