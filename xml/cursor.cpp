// Tree cursor: placement, moves, queries, attribute iteration and the
// pre-order walk of XmlCursor. A cursor owns nothing and allocates nothing;
// depth is kept by the moves alone and never recomputed from the tree, and a
// move that would carry it past the range of int16_t is refused rather than
// let it wrap.
//
// A cursor may be left on a record out of the tree (document.h): an element
// RemoveNode took out reads as an element with nothing in it and keeps only
// its way back, and a released record keeps nothing. Every read of a record
// below goes through the two questions that follow.
#include <cstdint>
#include <cstring>

#include "xml/cursor.h"

namespace {

// An element whose name, text, attributes and children may be read.
bool Readable(const XmlNode* node) { return node != nullptr && !IsOutOfTree(node); }

// A record no free list holds: an element of the tree, or one RemoveNode
// took out. Only such a record's parent and next-sibling links lead
// somewhere, and a move along them lands only on such a record.
bool Kept(const XmlNode* node) { return node != nullptr && !IsReleased(node); }

}  // namespace

XmlCursor::XmlCursor()
    : document(nullptr),
      node(nullptr),
      depth(0),
      walkStartDepth(0),
      walkDescending(0),
      attribute(nullptr) {}

XmlCursor::XmlCursor(XmlDocument* document)
    : document(document),
      node(document != nullptr ? document->root : nullptr),
      depth(0),
      walkStartDepth(0),
      walkDescending(0),
      attribute(nullptr) {
  if (document != nullptr) document->lastPathError = PathErrorNone;
}

// The walk fields belong to the walk running on this cursor, which an
// assignment inside the walk's loop must not end.
XmlCursor& XmlCursor::operator=(const XmlCursor& other) {
  document = other.document;
  node = other.node;
  depth = other.depth;
  attribute = other.attribute;
  return *this;
}

XmlCursor& XmlCursor::Attach(XmlDocument* document, XmlNode* node) {
  this->document = document;
  this->node = node;
  depth = 0;
  return *this;
}

bool XmlCursor::AttachToRoot(XmlDocument* document) {
  if (document == nullptr || document->root == nullptr) return false;
  this->document = document;
  node = document->root;
  depth = 0;
  return true;
}

// --- Moves ---

bool XmlCursor::MoveToRoot() {
  depth = 0;
  if (document == nullptr || document->root == nullptr) return false;
  node = document->root;
  return true;
}

bool XmlCursor::MoveToFirstChild() {
  if (!Readable(node) || node->firstChild == nullptr || depth == INT16_MAX) return false;
  node = node->firstChild;
  ++depth;
  return true;
}

bool XmlCursor::MoveToNextSibling() {
  if (!Kept(node) || !Kept(node->nextSibling)) return false;
  node = node->nextSibling;
  return true;
}

bool XmlCursor::MoveToParent() {
  if (!Kept(node) || !Kept(node->parent) || depth == INT16_MIN) return false;
  node = node->parent;
  --depth;
  return true;
}

// An element RemoveNode took out may have been the last child its parent
// had; with no chain left to stand in, the cursor stays.
bool XmlCursor::MoveToFirstSibling() {
  if (Kept(node) && Readable(node->parent) && node->parent->firstChild != nullptr) {
    node = node->parent->firstChild;
  }
  return true;
}

// --- Queries ---

XmlNode* XmlCursor::GetNode() const { return node; }

int16_t XmlCursor::GetDepth() const { return depth; }

bool XmlCursor::IsAtTop() const { return depth == 0; }

const char* XmlCursor::GetName() const { return Readable(node) ? node->name : ""; }

const char* XmlCursor::GetValue() const { return Readable(node) ? node->text : nullptr; }

bool XmlCursor::HasChildren() const { return Readable(node) && node->firstChild != nullptr; }

// Records without extra bytes lie back to back, so the address after the
// standard fields would be the next record's: only a document made with
// extra bytes has an area to give. An element RemoveNode took out keeps its
// record, and with it the owner's bytes; a released record is nobody's.
void* XmlCursor::GetNodeExtra() const {
  if (!Kept(node) || document == nullptr || document->nodeSize <= sizeof(XmlNode)) return nullptr;
  return reinterpret_cast<char*>(node) + sizeof(XmlNode);
}

bool XmlCursor::SameNode(XmlCursor other) const { return node == other.node; }

static const char* FindAttributeValue(const XmlNode* node, const char* name) {
  for (const XmlAttribute* a = node->firstAttribute; a != nullptr; a = a->next) {
    if (strcmp(a->name, name) == 0) return a->value;
  }
  return nullptr;
}

const char* XmlCursor::GetAttributeValue(const char* name) const {
  if (!Readable(node) || name == nullptr) return nullptr;
  return FindAttributeValue(node, name);
}

// The ancestors of an element in the tree are in the tree.
const char* XmlCursor::FindInheritedAttribute(const char* name) const {
  if (!Readable(node) || name == nullptr) return nullptr;
  for (const XmlNode* n = node; n != nullptr; n = n->parent) {
    const char* value = FindAttributeValue(n, name);
    if (value != nullptr) return value;
  }
  return nullptr;
}

// --- Attribute iteration ---

// An element out of the tree has no attributes left to iterate.
bool XmlCursor::FirstAttribute(const char** name, const char** value) {
  if (node == nullptr) return false;
  attribute = Readable(node) ? node->firstAttribute : nullptr;
  return CurrentAttribute(name, value);
}

// The iteration ends rather than step onto, or on from, a record the
// document took back: its link is the free list's.
bool XmlCursor::NextAttribute(const char** name, const char** value) {
  if (attribute == nullptr) return false;
  XmlAttribute* next = IsReleased(attribute) ? nullptr : attribute->next;
  attribute = next != nullptr && !IsReleased(next) ? next : nullptr;
  return CurrentAttribute(name, value);
}

bool XmlCursor::CurrentAttribute(const char** name, const char** value) const {
  if (attribute == nullptr || IsOutOfTree(attribute)) return false;
  if (name != nullptr) *name = attribute->name;
  if (value != nullptr) *value = attribute->value;
  return true;
}

// --- Walk ---

bool XmlCursor::BeginWalk() {
  walkStartDepth = depth;
  if (!MoveToFirstChild()) return false;
  walkDescending = 1;
  return true;
}

WalkStep XmlCursor::WalkNext() {
  if (walkDescending == 1) {
    if (MoveToFirstChild()) return WalkEnter;
    walkDescending = 0;
    return WalkLeave;
  }
  if (MoveToNextSibling()) {
    walkDescending = 1;
    return WalkEnter;
  }
  if (!MoveToParent()) return WalkDone;
  if (depth == walkStartDepth) {
    walkDescending = 1;
    return WalkDone;
  }
  return WalkLeave;
}
