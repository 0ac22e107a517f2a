// Test helpers for trees: a subtree as one line of text, its string
// pointers, its depth, and the record bytes a failed operation left outside
// both the tree and the free lists. All walk through the parent links, so
// they are safe on trees of any depth.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/memory.h"
#include "xml/cursor.h"
#include "xml/document.h"

struct FaultGuard {
  ~FaultGuard() { MemoryResetFault(); }
};

// name[k=v,...]{text}(children) in document order, built without recursion.
// leafTextsOnly leaves out the texts of elements with children, which the
// writer does not write.
inline std::string Shape(const XmlNode* top, bool leafTextsOnly = false) {
  std::string out;
  const XmlNode* n = top;
  for (;;) {
    out += n->name;
    if (n->firstAttribute != nullptr) {
      out += "[";
      for (const XmlAttribute* a = n->firstAttribute; a != nullptr; a = a->next) {
        out += std::string(a->name) + "=" + a->value + (a->next != nullptr ? "," : "");
      }
      out += "]";
    }
    if (n->text != nullptr && (!leafTextsOnly || n->firstChild == nullptr)) {
      out += std::string("{") + n->text + "}";
    }
    if (n->firstChild != nullptr) {
      out += "(";
      n = n->firstChild;
      continue;
    }
    while (n != top && n->nextSibling == nullptr) {
      n = n->parent;
      out += ")";
    }
    if (n == top) return out;
    out += " ";
    n = n->nextSibling;
  }
}

// Every string pointer of a subtree, and whether the parent links agree
// with the child chains.
struct Strings {
  std::set<const char*> all;
  bool linksAgree = true;
  explicit Strings(const XmlNode* top) {
    const XmlNode* n = top;
    for (;;) {
      all.insert(n->name);
      if (n->text != nullptr) all.insert(n->text);
      for (const XmlAttribute* a = n->firstAttribute; a != nullptr; a = a->next) {
        all.insert(a->name);
        all.insert(a->value);
      }
      for (const XmlNode* c = n->firstChild; c != nullptr; c = c->nextSibling) {
        if (c->parent != n) linksAgree = false;
      }
      if (n->firstChild != nullptr) {
        n = n->firstChild;
        continue;
      }
      while (n != top && n->nextSibling == nullptr) n = n->parent;
      if (n == top) return;
      n = n->nextSibling;
    }
  }
  size_t SharedWith(const Strings& other) const {
    size_t shared = 0;
    for (const char* s : all) shared += other.all.count(s);
    return shared;
  }
};

inline XmlNode* FindByName(XmlNode* top, const char* name) {
  XmlCursor c;
  c.Attach(nullptr, top);
  if (std::strcmp(top->name, name) == 0) return top;
  if (!c.BeginWalk()) return nullptr;
  do {
    if (std::strcmp(c.GetName(), name) == 0) return c.GetNode();
  } while (c.WalkNext() != WalkDone);
  return nullptr;
}

// Bytes of the record chain that are neither in the tree nor on a free
// list: what a failed operation left behind.
inline uint64_t LostRecordBytes(const XmlDocument& doc) {
  uint64_t used = 0;
  for (const XmlBlock* b = doc.recordBlocks; b != nullptr; b = b->next) used += b->used;
  uint64_t accounted = 0;
  for (const XmlNode* n = doc.freeNodes; n != nullptr; n = n->nextSibling) accounted += doc.nodeSize;
  for (const XmlAttribute* a = doc.freeAttributes; a != nullptr; a = a->next) {
    accounted += sizeof(XmlAttribute);
  }
  if (doc.root != nullptr) {
    const XmlNode* n = doc.root;
    for (;;) {
      accounted += doc.nodeSize;
      for (const XmlAttribute* a = n->firstAttribute; a != nullptr; a = a->next) {
        accounted += sizeof(XmlAttribute);
      }
      if (n->firstChild != nullptr) {
        n = n->firstChild;
        continue;
      }
      while (n != doc.root && n->nextSibling == nullptr) n = n->parent;
      if (n == doc.root) break;
      n = n->nextSibling;
    }
  }
  return used - accounted;
}

inline int MaxDepth(const XmlNode* top) {
  int depth = 0, deepest = 0;
  const XmlNode* n = top;
  for (;;) {
    if (n->firstChild != nullptr) {
      n = n->firstChild;
      if (++depth > deepest) deepest = depth;
      continue;
    }
    while (n != top && n->nextSibling == nullptr) {
      n = n->parent;
      --depth;
    }
    if (n == top) return deepest;
    n = n->nextSibling;
  }
}

inline XmlCursor OnElement(XmlDocument* doc, const char* name) {
  XmlCursor c(doc);
  if (std::strcmp(c.GetName(), name) == 0 || !c.BeginWalk()) return c;
  while (std::strcmp(c.GetName(), name) != 0 && c.WalkNext() != WalkDone) {
  }
  return c;
}

// The element reached from the root by the child indexes of childPath.
inline XmlCursor On(XmlDocument& doc, std::vector<int> childPath) {
  XmlCursor cursor(&doc);
  for (int index : childPath) {
    EXPECT_TRUE(cursor.MoveToFirstChild());
    for (int i = 0; i < index; ++i) EXPECT_TRUE(cursor.MoveToNextSibling());
  }
  return cursor;
}
