// Path queries: the entry points. XmlCursor::SelectFirstNode and
// XmlCursor::SelectNodes (declared in xml/cursor.h) compile their path and
// run it once; a CompiledPath (xpath/path.h) is compiled once and run as
// often as wanted, with exactly the same results, codes and cursor moves.
// The message of the last code comes from XmlDocument::GetPathErrorText.
//
//   CompiledPath path;
//   if (path.Compile("section/group[@k='v']/setting") != PathErrorNone) ...
//   XmlCursor at(&document);
//   XmlNodeList* found = path.SelectNodes(at);  // delete it when done
//
// A compiled path:
// - holds no pointer into any document: it may be run from any cursor of
//   any document, also after the documents it ran on are gone, and lives
//   until it is destroyed or compiled again;
// - is not changed by running it: several threads may run one compiled path
//   at once, each on its own document (one document, its cursors and lists
//   stay with one thread at a time). Compile and destruction need the path
//   to be idle;
// - that failed to compile (and one never compiled, which reads as code 3)
//   gives its code from every run, as the text would.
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
// - A step reads one predicate. A second one directly after it
//   ("a[@x][@y]") is unsupported (code 5) rather than dropped, which would
//   select more than was asked; write the conditions as two steps,
//   "a[@x]/[@y]".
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

#include "xml/cursor.h"
#include "xml/nodelist.h"
#include "xpath/path.h"
#include "xml/path_error.h"
