// Tree editing through XmlCursor: inserting and removing elements, names,
// texts and attributes. Every record and string comes from the cursor's
// document; nothing here calls the system allocator. An element holds either
// text or children: giving it a child clears its text.
//
// An element that RemoveNode took out of the tree keeps its parent and next
// sibling links so that a cursor on it can climb back, but it is in no chain
// and is named kRemovedName: every operation here refuses it, as it refuses
// a record on a free list, since nothing would ever reach what it changed.
// Every name stored here is one the parser reads back (parser.h), so what the
// tree holds is always written as text that parses to the same tree.
//
// An element that a removal leaves without children loses a text made only
// of white space: the parser keeps the layout before an element's first
// child as its text, and once the children are gone the writer would write
// that layout as content. Any other text stays.
#include <cstdint>
#include <cstring>

#include "xml/cursor.h"
#include "xml/parser.h"

namespace {

// The one empty string handed out by the operations below; never a string
// of a document.
const char kEmptyText[] = "";

bool IsEmpty(const XmlCursor& cursor) {
  return cursor.document == nullptr || cursor.node == nullptr;
}

bool IsOnElement(const XmlCursor& cursor) { return !IsEmpty(cursor) && !IsOutOfTree(cursor.node); }

// Before the element's attributes go back to the document: an iteration of
// them through this cursor ends, before a new attribute can take one of the
// records. Only addresses are compared, since the cursor's attribute may
// belong to another element or document.
void EndIterationOver(XmlCursor* cursor, const XmlNode* element) {
  for (const XmlAttribute* a = element->firstAttribute; a != nullptr; a = a->next) {
    if (a == cursor->attribute) {
      cursor->attribute = nullptr;
      return;
    }
  }
}

// The link in the parent's child chain that points to node; null when node
// has no parent or is not in its parent's chain.
XmlNode** FindLinkTo(XmlNode* node) {
  if (node->parent == nullptr) return nullptr;
  XmlNode** link = &node->parent->firstChild;
  while (*link != nullptr && *link != node) link = &(*link)->nextSibling;
  return *link == node ? link : nullptr;
}

bool IsWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// After a removal took element's last child.
void DropLayoutText(XmlNode* element) {
  if (element->firstChild != nullptr || element->text == nullptr) return;
  for (const char* p = element->text; *p != '\0'; ++p) {
    if (!IsWhiteSpace(*p)) return;
  }
  element->text = nullptr;
}

struct InsertPlan {
  XmlNode** link;   // the link that will point to the new element
  XmlNode* parent;  // the new element's parent
  bool child;       // a child position: the depth grows and the text goes
};

// Everything an insertion checks is checked here, before anything is
// allocated or changed, so a refusal leaves the tree and the cursor as they
// were.
bool PlanInsert(const XmlCursor& cursor, InsertPosition position, InsertPlan* plan) {
  if (!IsOnElement(cursor)) return false;
  XmlNode* element = cursor.node;
  switch (position) {
    case InsertFirstChild:
    case InsertLastChild: {
      if (cursor.depth == INT16_MAX) return false;
      XmlNode** link = &element->firstChild;
      if (position == InsertLastChild) {
        while (*link != nullptr) link = &(*link)->nextSibling;
      }
      *plan = {link, element, true};
      return true;
    }
    case InsertAfter:
    case InsertFirstSibling:
    case InsertLastSibling: {
      // Depth 0 keeps the element the cursor was placed on free of
      // siblings; the parent test covers a cursor that climbed onto the
      // root from below, where the depth is negative.
      if (cursor.depth == 0 || element->parent == nullptr) return false;
      XmlNode** link = &element->nextSibling;
      if (position == InsertFirstSibling) {
        link = &element->parent->firstChild;
      } else if (position == InsertLastSibling) {
        while (*link != nullptr) link = &(*link)->nextSibling;
      }
      *plan = {link, element->parent, false};
      return true;
    }
    default:
      return false;
  }
}

void ApplyInsert(XmlCursor* cursor, const InsertPlan& plan, XmlNode* node) {
  if (plan.child) {
    cursor->node->text = nullptr;
    ++cursor->depth;
  }
  node->nextSibling = *plan.link;
  *plan.link = node;
  node->parent = plan.parent;
  cursor->node = node;
}

XmlAttribute** FindAttributeLink(XmlNode* node, const char* name) {
  XmlAttribute** link = &node->firstAttribute;
  while (*link != nullptr && strcmp((*link)->name, name) != 0) link = &(*link)->next;
  return link;
}

}  // namespace

// The node's own name is checked; the names below it come from operations
// that checked them.
bool XmlCursor::InsertNode(XmlNode* node, InsertPosition position) {
  InsertPlan plan;
  if (node == nullptr || node->name == nullptr || !IsElementName(node->name) ||
      !PlanInsert(*this, position, &plan)) {
    return false;
  }
  ApplyInsert(this, plan, node);
  return true;
}

bool XmlCursor::InsertElement(const char* name, InsertPosition position) {
  InsertPlan plan;
  if (name == nullptr || !IsElementName(name) || !PlanInsert(*this, position, &plan)) return false;
  XmlNode* element = document->AllocateNode();
  if (element == nullptr) return false;
  element->name = document->CopyString(name);
  if (element->name == nullptr) {
    document->ReleaseNode(element);
    return false;
  }
  ApplyInsert(this, plan, element);
  return true;
}

void XmlCursor::RemoveNode() {
  if (!IsOnElement(*this) || depth == 0) return;
  XmlNode** link = FindLinkTo(node);
  if (link == nullptr) return;
  EndIterationOver(this, node);
  document->ReleaseAttributes(node);
  document->ReleaseDescendants(node);
  node->name = const_cast<char*>(kestro::detail::kRemovedName);
  node->text = nullptr;
  *link = node->nextSibling;
  DropLayoutText(node->parent);
}

// The child's record goes back with the rest: unlike RemoveNode, no cursor
// of this call stands on it.
bool XmlCursor::RemoveChild(XmlNode* child) {
  if (!IsOnElement(*this) || child == nullptr || child->parent != node || IsOutOfTree(child)) return false;
  XmlNode** link = FindLinkTo(child);
  if (link == nullptr) return false;
  EndIterationOver(this, child);
  *link = child->nextSibling;
  document->ReleaseDescendants(child);
  document->ReleaseAttributes(child);
  document->ReleaseNode(child);
  DropLayoutText(node);
  return true;
}

// Linked directly, as InsertCopyAfter links its copy: the cursor stands on
// the parent and does not move.
XmlNode* XmlCursor::InsertElementAfter(const char* name, XmlNode* child) {
  if (!IsOnElement(*this) || name == nullptr || !IsElementName(name) || child == nullptr ||
      child->parent != node || IsOutOfTree(child)) {
    return nullptr;
  }
  XmlNode* element = document->AllocateNode();
  if (element == nullptr) return nullptr;
  element->name = document->CopyString(name);
  if (element->name == nullptr) {
    document->ReleaseNode(element);
    return nullptr;
  }
  element->parent = node;
  element->nextSibling = child->nextSibling;
  child->nextSibling = element;
  return element;
}

void XmlCursor::RemoveChildren() {
  if (!IsOnElement(*this) || node->firstChild == nullptr) return;
  document->ReleaseDescendants(node);
  DropLayoutText(node);
}

// An iteration through this cursor over these attributes ends, also one
// standing on an attribute RemoveAttribute took out whose link leads here.
void XmlCursor::RemoveAttributes() {
  if (!IsOnElement(*this)) return;
  for (const XmlAttribute* a = node->firstAttribute; a != nullptr && attribute != nullptr; a = a->next) {
    if (a == attribute || a == attribute->next) attribute = nullptr;
  }
  document->ReleaseAttributes(node);
}

// A name the parser would not read back is refused like a null one.
const char* XmlCursor::SetName(const char* name) {
  if (IsEmpty(*this)) return name;
  if (name == nullptr || IsOutOfTree(node)) return nullptr;
  if (name[0] == '\0') return kEmptyText;
  if (!IsElementName(name)) return nullptr;
  if (node->name != nullptr && strcmp(node->name, name) == 0) return node->name;
  char* copy = document->CopyString(name);
  if (copy != nullptr) node->name = copy;
  return copy;
}

const char* XmlCursor::SetValue(const char* text) {
  if (!IsEmpty(*this) && IsOutOfTree(node)) return nullptr;
  if (IsEmpty(*this) || node->firstChild != nullptr) return kEmptyText;
  if (text == nullptr || text[0] == '\0') {
    node->text = nullptr;
    return kEmptyText;
  }
  if (node->text != nullptr && strcmp(node->text, text) == 0) return node->text;
  char* copy = document->CopyString(text);
  if (copy != nullptr) node->text = copy;
  return copy;
}

const char* XmlCursor::ReplaceValue(const char* text) {
  if (!IsOnElement(*this)) return nullptr;
  if (node->firstChild == nullptr) return SetValue(text);
  if (text == nullptr || text[0] == '\0') {
    node->text = nullptr;
    return kEmptyText;
  }
  if (node->text != nullptr && strcmp(node->text, text) == 0) return node->text;
  char* copy = document->CopyString(text);
  if (copy != nullptr) node->text = copy;
  return copy;
}

void XmlCursor::ClearValue() {
  if (node != nullptr && !IsOutOfTree(node)) node->text = nullptr;
}

const char* XmlCursor::SetAttribute(const char* name, const char* value) {
  if (IsEmpty(*this)) return nullptr;
  return StoreAttribute(name, value, true);
}

const char* XmlCursor::StoreAttribute(const char* name, const char* value, bool copyStrings) {
  if (!IsOnElement(*this) || name == nullptr) return nullptr;
  if (value == nullptr) {
    RemoveAttribute(name);
    return kEmptyText;
  }
  XmlAttribute** link = FindAttributeLink(node, name);
  if (XmlAttribute* found = *link) {
    if (!copyStrings) {
      found->value = const_cast<char*>(value);
      return value;
    }
    if (strcmp(found->value, value) == 0) return found->value;
    char* copy = document->CopyString(value);
    if (copy != nullptr) found->value = copy;
    return copy;
  }
  // link now ends the chain: the new attribute goes last, under a name the
  // parser reads back.
  if (!IsAttributeName(name)) return nullptr;
  XmlAttribute* added = document->AllocateAttribute();
  if (added == nullptr) return nullptr;
  if (copyStrings) {
    char* nameCopy = document->CopyString(name);
    char* valueCopy = nameCopy != nullptr ? document->CopyString(value) : nullptr;
    if (valueCopy == nullptr) {
      document->ReleaseAttribute(added);
      return nullptr;
    }
    added->name = nameCopy;
    added->value = valueCopy;
  } else {
    added->name = const_cast<char*>(name);
    added->value = const_cast<char*>(value);
  }
  *link = added;
  return added->value;
}

// When the attribute is this cursor's current one, its record is not given
// back: it keeps its link to its successor, so an iteration that removes as
// it goes carries on with the next attribute, and one that also removes
// attributes ahead of it never steps onto them. Like an element taken out by
// RemoveNode, the record is named kRemovedName, is no longer current, and
// returns to the document with Reset.
void XmlCursor::RemoveAttribute(const char* name) {
  if (!IsOnElement(*this) || name == nullptr) return;
  XmlAttribute** link = FindAttributeLink(node, name);
  XmlAttribute* found = *link;
  if (found == nullptr) return;
  *link = found->next;
  // A current attribute removed earlier is in no chain, so no link above
  // passed it: its own link must step over the record that goes now.
  if (attribute != nullptr && attribute->next == found) attribute->next = found->next;
  if (found != attribute) {
    document->ReleaseAttribute(found);
    return;
  }
  found->name = const_cast<char*>(kestro::detail::kRemovedName);
  found->value = nullptr;
}

// The attribute must be in the element's chain: the cursor may have moved
// since the iteration stood on it. An empty value is the terminator of the
// value it replaces, a string of the document that needs no block.
const char* XmlCursor::SetCurrentAttributeValue(const char* value) {
  if (!IsOnElement(*this) || value == nullptr || attribute == nullptr || IsOutOfTree(attribute))
    return nullptr;
  XmlAttribute* found = node->firstAttribute;
  while (found != nullptr && found != attribute) found = found->next;
  if (found == nullptr) return nullptr;
  if (strcmp(found->value, value) == 0) return found->value;
  char* copy = value[0] == '\0' ? found->value + strlen(found->value) : document->CopyString(value);
  if (copy != nullptr) found->value = copy;
  return copy;
}

const char* XmlCursor::CopyAttributeFrom(const XmlCursor& source, const char* name) {
  if (!IsOnElement(*this) || !IsOnElement(source) || name == nullptr) return nullptr;
  if (source.document != document) return SetAttribute(name, source.GetAttributeValue(name));
  XmlAttribute* found = *FindAttributeLink(source.node, name);
  if (found == nullptr) return nullptr;
  return StoreAttribute(found->name, found->value, false);
}

const char* XmlCursor::CopyValueFrom(const XmlCursor& source) {
  if (!IsOnElement(*this) || !IsOnElement(source)) return nullptr;
  const char* text = source.node->text;
  if (source.node == node) return text;
  return SetValue(text);
}
