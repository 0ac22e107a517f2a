// Subtree copy and tree merge. CopySubtree walks the source through its
// parent links, linking each clone as it is made, so a copy that fails
// part-way is always one well-formed subtree that can be given back whole.
// MergeTree moves three cursors in step and never recurses; every climb it
// makes stops when the cursor cannot move, so an edited or emptied target
// never keeps it looping.
#include "xml/merge.h"

#include <cstdint>

namespace {

// Source elements whose target copies one creation step may make.
constexpr int kMaxCreatedLevels = 64;

void GiveBack(XmlDocument* document, XmlNode* root) {
  document->ReleaseDescendants(root);
  document->ReleaseAttributes(root);
  document->ReleaseNode(root);
}

// A cursor standing on an element of its document's tree, or of a detached
// subtree; not on one RemoveNode took out or a released record.
bool IsOnElement(const XmlCursor* cursor) {
  return cursor != nullptr && cursor->document != nullptr && cursor->node != nullptr &&
         !IsOutOfTree(cursor->node);
}

bool IsAncestorOrSelf(const XmlNode* ancestor, const XmlNode* node) {
  for (; node != nullptr; node = node->parent) {
    if (node == ancestor) return true;
  }
  return false;
}

// Moves the cursor to the first element of its sibling chain. An element
// taken out by RemoveNode may be the last child its parent had; then there
// is no chain to stand in, and the cursor goes to the parent instead and the
// result is false. The cursor's own moves answer every question, so nothing
// out of the tree is read.
bool MoveToFirstSiblingInTree(XmlCursor* cursor) {
  XmlCursor parent = *cursor;
  if (!parent.MoveToParent()) return true;
  if (!parent.HasChildren()) {
    cursor->MoveToParent();
    return false;
  }
  return cursor->MoveToFirstSibling();
}

struct MergeWalk {
  XmlCursor* target;
  XmlCursor* source;
  XmlCursor* filter;
  MatchCallback match;
  CopyCallback copy;
  uintptr_t userData;
  int startDepth;    // the source's depth at the start
  int targetOffset;  // startDepth minus the target's starting depth
  int filterOffset;
  uint32_t flags;  // the walk flags

  // How many levels the target lies above the source (0 when level).
  int TargetLag() const { return source->depth - (target->depth + targetOffset); }
  bool FilterLevel() const {
    return filter != nullptr && filter->depth + filterOffset == source->depth;
  }

  bool Advance();
  void DecideSource();
  bool MatchTarget();
  bool CreateMissing();
};

// Moves the source to the next element of the walk; false when the walk is
// complete (or the source cannot climb back, which ends it as well).
bool MergeWalk::Advance() {
  for (;;) {
    if ((flags & MergeAccept) != 0 && source->MoveToFirstChild()) {
      if (filter != nullptr && (flags & MergeExclude) == 0) filter->MoveToFirstChild();
      return true;
    }
    if (source->depth <= startDepth) return false;
    if (source->MoveToNextSibling()) return true;
    if (FilterLevel()) filter->MoveToParent();
    if (TargetLag() == 0) target->MoveToParent();
    if (!source->MoveToParent()) return false;
    flags &= ~uint32_t{MergeAccept};
  }
}

// The source phase: the walk flags for the element the source stands on.
void MergeWalk::DecideSource() {
  if (!FilterLevel() || !MoveToFirstSiblingInTree(filter)) {
    flags = match(source, nullptr, userData);
    return;
  }
  flags = 0;
  uint32_t vetoes = MergeAccept;
  do {
    uint32_t answer = match(source, filter, userData);
    if ((answer & MergeExclude) != 0) {
      vetoes |= answer;
    } else {
      flags |= answer;
    }
  } while ((flags & MergeAccept) == 0 && filter->MoveToNextSibling());
  if ((flags & MergeAccept) == 0 && (vetoes & MergeExclude) != 0) {
    flags = vetoes & ~uint32_t{MergeAccept};
  }
}

// The target phase's scan and actions; false when the copy or creating
// elements failed. A copy that runs out of memory leaves the target short of
// content, so the caller must hear of it rather than see success.
bool MergeWalk::MatchTarget() {
  int lag = TargetLag();
  if (lag == 1 && target->MoveToFirstChild()) {
    lag = 0;
  } else if (lag == 0 && !MoveToFirstSiblingInTree(target)) {
    lag = 1;
  }
  if (lag == 0) {
    uint32_t answer = 0;
    do {
      answer = match(source, target, 0);
    } while ((answer & MergeAccept) == 0 && target->MoveToNextSibling());
    if ((answer & MergeAccept) != 0) {
      if ((answer & MergeCopy) != 0 && !copy(source, target)) return false;
      if ((answer & MergeClearTarget) != 0) target->RemoveChildren();
      if ((answer & MergeRemoveTarget) != 0) target->RemoveNode();
      flags |= answer & MergeStop;
    } else {
      target->MoveToParent();
    }
  }
  bool created = true;
  if ((flags & MergeCreate) != 0 && TargetLag() > 0) created = CreateMissing();
  if ((flags & MergeSkipChildren) != 0) flags &= ~uint32_t{MergeAccept};
  return created;
}

// Makes one target element for each level the target lags, named after the
// source element of that level, outermost first, each below the last. Stops
// at the first failure, so no element ever lands on a wrong level.
bool MergeWalk::CreateMissing() {
  int levels = TargetLag();
  if (levels > kMaxCreatedLevels || !IsOnElement(source)) return false;
  const XmlNode* table[kMaxCreatedLevels];
  const XmlNode* x = source->node;
  for (int i = levels - 1; i >= 0; --i) {
    if (x == nullptr) return false;
    table[i] = x;
    x = x->parent;
  }
  XmlDocument* document = target->document;
  bool sameDocument = document == source->document;
  for (int i = 0; i < levels; ++i) {
    XmlNode* element = document->AllocateNode();
    if (element == nullptr) return false;
    element->name = sameDocument ? table[i]->name : document->CopyString(table[i]->name);
    if (element->name == nullptr || !target->InsertNode(element, InsertLastChild)) {
      document->ReleaseNode(element);
      return false;
    }
    XmlCursor from;
    from.Attach(source->document, const_cast<XmlNode*>(table[i]));
    if (!copy(&from, target)) return false;
  }
  return true;
}

}  // namespace

XmlNode* CopySubtree(XmlDocument* document, const XmlNode* source, bool copyStrings) {
  if (document == nullptr || source == nullptr || IsOutOfTree(source)) return nullptr;
  XmlNode* root = document->CloneNode(source, copyStrings);
  if (root == nullptr) return nullptr;
  const XmlNode* p = source;
  XmlNode* q = root;
  bool ascending = false;
  for (;;) {
    if (!ascending && p->firstChild != nullptr) {
      XmlNode* child = document->CloneNode(p->firstChild, copyStrings);
      if (child == nullptr) break;
      child->parent = q;
      q->firstChild = child;
      p = p->firstChild;
      q = child;
    } else if (p == source) {
      return root;
    } else if (p->nextSibling != nullptr) {
      XmlNode* sibling = document->CloneNode(p->nextSibling, copyStrings);
      if (sibling == nullptr) break;
      ascending = false;
      sibling->parent = q->parent;
      q->nextSibling = sibling;
      p = p->nextSibling;
      q = sibling;
    } else {
      ascending = true;
      p = p->parent;
      q = q->parent;
    }
  }
  GiveBack(document, root);
  return nullptr;
}

bool XmlCursor::InsertCopy(const XmlCursor& source, InsertPosition position) {
  if (!IsOnElement(this) || !IsOnElement(&source)) return false;
  XmlNode* copy = CopySubtree(document, source.node, source.document != document);
  if (copy == nullptr) return false;
  if (!InsertNode(copy, position)) {
    GiveBack(document, copy);
    return false;
  }
  return true;
}

// The copy is linked directly: the cursor stands on the parent and does not
// move, so no sibling position of InsertNode applies.
XmlNode* XmlCursor::InsertCopyAfter(const XmlCursor& source, XmlNode* child) {
  if (!IsOnElement(this) || !IsOnElement(&source) || child == nullptr || child->parent != node ||
      IsOutOfTree(child)) {
    return nullptr;
  }
  XmlNode* copy = CopySubtree(document, source.node, source.document != document);
  if (copy == nullptr) return nullptr;
  copy->parent = node;
  copy->nextSibling = child->nextSibling;
  child->nextSibling = copy;
  return copy;
}

bool CopyNodeContent(XmlCursor* from, XmlCursor* to) {
  if (from == nullptr || from->node == nullptr || IsOutOfTree(from->node) || !IsOnElement(to)) {
    return false;
  }
  // CopyValueFrom gives null only when the text cannot be stored; onto an
  // element with children it leaves the children and succeeds.
  if (to->CopyValueFrom(*from) == nullptr) return false;
  bool copyStrings = from->document != to->document;
  for (const XmlAttribute* a = from->node->firstAttribute; a != nullptr; a = a->next) {
    if (to->StoreAttribute(a->name, a->value, copyStrings) == nullptr) return false;
  }
  return true;
}

bool MergeTree(XmlCursor* target, XmlCursor* source, XmlCursor* filter, MatchCallback match,
               CopyCallback copy, uintptr_t userData) {
  if (!IsOnElement(target) || !IsOnElement(source) || match == nullptr) return false;
  if (filter != nullptr && (filter->node == nullptr || IsOutOfTree(filter->node))) return false;
  if (target->document == source->document &&
      (IsAncestorOrSelf(target->node, source->node) ||
       IsAncestorOrSelf(source->node, target->node))) {
    return false;
  }

  MergeWalk walk{target, source, filter, match, copy != nullptr ? copy : CopyNodeContent,
                 userData, source->depth, source->depth - target->depth,
                 filter != nullptr ? source->depth - filter->depth : 0, MergeAccept};
  bool result = true;
  while (result && walk.Advance()) {
    walk.DecideSource();
    if ((walk.flags & MergeAccept) != 0) result = walk.MatchTarget();
    if ((walk.flags & MergeStop) != 0) break;
  }

  uint32_t flags = walk.flags;
  if ((flags & MergeKeepSource) == 0) {
    while (source->depth > walk.startDepth && source->MoveToParent()) {
    }
  }
  if (filter != nullptr && (flags & MergeKeepFilter) == 0) {
    while (filter->depth + walk.filterOffset > walk.startDepth && filter->MoveToParent()) {
    }
  }
  if ((flags & MergeKeepTarget) == 0) {
    while (target->depth + walk.targetOffset > walk.startDepth && target->MoveToParent()) {
    }
  }
  return result;
}
