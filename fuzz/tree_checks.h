// Checks the fuzz targets share: whether two trees hold the same elements,
// attributes in order and leaf texts (what a write and a parse carry), and
// whether a document's links agree. Both walk through the parent links, so
// any depth is safe. A failed check ends the run through __builtin_trap, so
// that libFuzzer and the replay test both stop on it.
#pragma once

#include <cstdint>
#include <cstring>

#include "xml/document.h"
#include "xml/parser.h"

namespace fuzz {

inline void Require(bool condition) {
  if (!condition) __builtin_trap();
}

inline bool SameString(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return std::strcmp(a, b) == 0;
}

// Next element in document order below top; null when top's subtree is done.
inline const XmlNode* NextBelow(const XmlNode* node, const XmlNode* top) {
  if (node->firstChild != nullptr) return node->firstChild;
  while (node != top) {
    if (node->nextSibling != nullptr) return node->nextSibling;
    node = node->parent;
  }
  return nullptr;
}

// The writer leaves out the text of an element with children, so only leaf
// texts are compared.
inline bool SameElement(const XmlNode* a, const XmlNode* b) {
  if (!SameString(a->name, b->name)) return false;
  bool leaf = a->firstChild == nullptr;
  if (leaf != (b->firstChild == nullptr)) return false;
  if (leaf && !SameString(a->text, b->text)) return false;
  const XmlAttribute* x = a->firstAttribute;
  const XmlAttribute* y = b->firstAttribute;
  for (; x != nullptr && y != nullptr; x = x->next, y = y->next) {
    if (!SameString(x->name, y->name) || !SameString(x->value, y->value)) return false;
  }
  return x == nullptr && y == nullptr;
}

// Levels of the tree: 1 for a root without children.
inline int TreeLevels(const XmlNode* root) {
  int level = 1;
  int deepest = 1;
  const XmlNode* node = root;
  for (;;) {
    if (node->firstChild != nullptr) {
      node = node->firstChild;
      if (++level > deepest) deepest = level;
      continue;
    }
    while (node != root && node->nextSibling == nullptr) {
      node = node->parent;
      --level;
    }
    if (node == root) return deepest;
    node = node->nextSibling;
  }
}

// Both trees walked in step: the same shape, and the same elements at every
// place of it.
inline bool SameTree(const XmlNode* a, const XmlNode* b) {
  if (a == nullptr || b == nullptr) return a == b;
  const XmlNode* topA = a;
  const XmlNode* topB = b;
  while (a != nullptr && b != nullptr) {
    if (!SameElement(a, b)) return false;
    if ((a->nextSibling == nullptr) != (b->nextSibling == nullptr) && a != topA) return false;
    a = NextBelow(a, topA);
    b = NextBelow(b, topB);
  }
  return a == nullptr && b == nullptr;
}

// Every element of the tree has the parent that reaches it, a name the
// parser reads back and no mark of a record out of the tree; attributes are
// not released and carry names the parser reads back. Stops with false after
// more elements than the record chain can hold (a cycle).
inline bool LinksAgree(const XmlDocument& doc) {
  if (doc.root == nullptr) return true;
  if (doc.root->parent != nullptr) return false;
  uint64_t records = 0;
  for (const XmlBlock* b = doc.recordBlocks; b != nullptr; b = b->next) records += b->used;
  // Each record is looked at most three times (as an element, as a child,
  // as an attribute); more visits than that mean a cycle.
  records = 3 * (records / sizeof(XmlAttribute)) + 3;
  uint64_t visited = 0;
  for (const XmlNode* n = doc.root; n != nullptr; n = NextBelow(n, doc.root)) {
    if (++visited > records) return false;
    if (n->name == nullptr || IsOutOfTree(n) || !IsElementName(n->name)) return false;
    for (const XmlNode* c = n->firstChild; c != nullptr; c = c->nextSibling) {
      if (c->parent != n || ++visited > records) return false;
    }
    for (const XmlAttribute* a = n->firstAttribute; a != nullptr; a = a->next) {
      if (++visited > records) return false;
      if (a->name == nullptr || a->value == nullptr || IsOutOfTree(a) || !IsAttributeName(a->name)) return false;
    }
  }
  return true;
}

}  // namespace fuzz
