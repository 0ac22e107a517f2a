// Tree cursor: placement, moves, queries, attribute iteration and the
// pre-order walk of XmlCursor. A cursor owns nothing and allocates nothing;
// depth is kept by the moves alone and never recomputed from the tree, and a
// move that would carry it past the range of int16_t is refused rather than
// let it wrap.
#include <cstdint>
#include <cstring>

#include "xml/cursor.h"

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
  if (document != nullptr) document->lastPathError = 0;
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
  if (node == nullptr || node->firstChild == nullptr || depth == INT16_MAX) return false;
  node = node->firstChild;
  ++depth;
  return true;
}

bool XmlCursor::MoveToNextSibling() {
  if (node == nullptr || node->nextSibling == nullptr) return false;
  node = node->nextSibling;
  return true;
}

bool XmlCursor::MoveToParent() {
  if (node == nullptr || node->parent == nullptr || depth == INT16_MIN) return false;
  node = node->parent;
  --depth;
  return true;
}

bool XmlCursor::MoveToFirstSibling() {
  if (node != nullptr && node->parent != nullptr) node = node->parent->firstChild;
  return true;
}

// --- Queries ---

XmlNode* XmlCursor::GetNode() const { return node; }

int16_t XmlCursor::GetDepth() const { return depth; }

bool XmlCursor::IsAtTop() const { return depth == 0; }

const char* XmlCursor::GetName() const { return node != nullptr ? node->name : ""; }

const char* XmlCursor::GetValue() const { return node != nullptr ? node->text : nullptr; }

bool XmlCursor::HasChildren() const { return node != nullptr && node->firstChild != nullptr; }

// Records without extra bytes lie back to back, so the address after the
// standard fields would be the next record's: only a document made with
// extra bytes has an area to give.
void* XmlCursor::GetNodeExtra() const {
  if (node == nullptr || document == nullptr || document->nodeSize <= sizeof(XmlNode)) return nullptr;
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
  if (node == nullptr || name == nullptr) return nullptr;
  return FindAttributeValue(node, name);
}

const char* XmlCursor::FindInheritedAttribute(const char* name) const {
  if (name == nullptr) return nullptr;
  for (const XmlNode* n = node; n != nullptr; n = n->parent) {
    const char* value = FindAttributeValue(n, name);
    if (value != nullptr) return value;
  }
  return nullptr;
}

// --- Attribute iteration ---

bool XmlCursor::FirstAttribute(const char** name, const char** value) {
  if (node == nullptr) return false;
  attribute = node->firstAttribute;
  return CurrentAttribute(name, value);
}

bool XmlCursor::NextAttribute(const char** name, const char** value) {
  if (attribute == nullptr) return false;
  attribute = attribute->next;
  return CurrentAttribute(name, value);
}

bool XmlCursor::CurrentAttribute(const char** name, const char** value) const {
  if (attribute == nullptr) return false;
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
