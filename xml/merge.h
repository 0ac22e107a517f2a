// Subtree copy and tree merge: CopySubtree clones an element with all its
// descendants into a document; MergeTree walks a source subtree in document
// order and lets callbacks decide, element by element, what happens in a
// target subtree. Both walks move through parent links and cursors and never
// recurse, so trees of any depth are safe; neither allocates anything but
// records and strings of the documents involved.
#pragma once

#include <cstdint>

#include "xml/cursor.h"
#include "xml/document.h"

// Bits of a MatchCallback's answer. For the element the source stands on, the
// walk keeps the bits of its source-phase answer (the walk flags) and steers
// by them; a target-phase answer is acted on at once and not kept.
enum MergeFlags : uint32_t {
  // Source phase: process the element (its target phase follows) and descend
  // into its children. Target phase: this is the corresponding element; the
  // scan of the target siblings stops here.
  MergeAccept = 0x001,
  // Target phase: call the copy callback from the source element onto the
  // accepted target element; a false result ends the walk with false.
  MergeCopy = 0x002,
  // Source phase: do not descend into the element's children.
  MergeSkipChildren = 0x004,
  // Source phase: when no target element corresponds, create the missing
  // ones, each named after its source element and filled by the copy callback.
  MergeCreate = 0x008,
  // Source phase, in an answer about a filter element: that filter element
  // vetoes the source element. The remaining filter siblings are still
  // offered; if none of them accepts, the source element is not processed and
  // the bits of the vetoing answers, without MergeAccept, become the walk
  // flags.
  // Source phase, in an answer given without a filter element: when the walk
  // descends into the source element's children, the filter stays where it
  // is, so those children are offered no filter element.
  MergeExclude = 0x010,
  // Target phase: RemoveNode on the accepted element. The target cursor stays
  // on the unlinked element, which offers no candidate to the children of the
  // source element and refuses created elements below it.
  MergeRemoveTarget = 0x020,
  // Target phase: RemoveChildren on the accepted element.
  MergeClearTarget = 0x040,
  // Either phase: end the walk after this element (in the target phase, only
  // the accepting answer is read).
  MergeStop = 0x080,
  // Read from the walk flags when the walk ends: leave that cursor where the
  // walk left it instead of climbing back to its starting level.
  MergeKeepSource = 0x100,
  MergeKeepFilter = 0x200,
  MergeKeepTarget = 0x400,
};

// Decides about one source element. candidate is the filter cursor in the
// source phase when the filter stands at the source's level (once for each
// filter sibling until one accepts), the target cursor in the target phase,
// and null in the source phase otherwise. userData is the caller's value in
// the source phase and 0 in the target phase; it is pointer-wide, so a
// pointer can be passed. The cursors are the walk's own: moving them moves
// the walk. Returns MergeFlags bits.
typedef uint32_t (*MatchCallback)(XmlCursor* source, XmlCursor* candidate, uintptr_t userData);

// Copies content from one element to another; false means it failed and ends
// the walk with a false result. Called for MergeCopy in a target-phase answer
// and to fill each element the walk creates; for a created element, from is a
// temporary cursor on the source element.
typedef bool (*CopyCallback)(XmlCursor* from, XmlCursor* to);

// Root of a copy of source with its attributes and all its descendants, made
// in document, with no parent and no next sibling; strings copied into
// document when copyStrings, shared otherwise (sharing is only sound when
// source lies in document). Children keep their order; source's own siblings
// are not copied. Null when any record or string cannot be had (everything
// taken so far goes back to the document's free lists) and for a source out
// of the tree (document.h).
XmlNode* CopySubtree(XmlDocument* document, const XmlNode* source, bool copyStrings);

// The default copy callback: the text of from's element (CopyValueFrom, which
// leaves an element with children unchanged), then each of from's attributes
// in order with StoreAttribute, strings shared within one document and copied
// between documents. False when either cursor is empty or the text or an
// attribute cannot be stored.
bool CopyNodeContent(XmlCursor* from, XmlCursor* to);

// Merges the subtree below source into the subtree at target, as the match
// callback decides; filter (may be null) is walked level by level with the
// source and offered to the callback. copy null selects CopyNodeContent.
//
// Refused with false, nothing moved: target or source null or standing
// nowhere, match null, a filter given that stands nowhere, or target and
// source in one document with the target element the source element, an
// ancestor or a descendant of it.
//
// Otherwise true, unless a copy or creating target elements failed: the walk
// stops at the first copy callback that returns false (a MergeCopy answer's
// clear and remove are then not done), a step that would create more than 64
// levels at once is refused, and creation stops at the first element whose
// record, name, insertion or copy callback fails (a record whose insertion is
// refused goes back to the document). Changes made before a failure stay. At the end each cursor climbs back to its starting
// level unless the walk flags hold its keep bit.
bool MergeTree(XmlCursor* target, XmlCursor* source, XmlCursor* filter, MatchCallback match,
               CopyCallback copy, uintptr_t userData);
