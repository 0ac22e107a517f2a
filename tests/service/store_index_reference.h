// The store index (service/store_index.h) against a plain scan of the
// document it points into: the reference the tests and the fuzz targets hold
// it to after every request. Exact when it says nothing:
// - every parent with a mark is in the tree, marked once, and its last
//   child, when the mark knows one, is the real last child;
// - every entry is under a marked parent, leads to a child of that parent in
//   the tree whose key is the entry's own string (the same pointer: strings
//   moved since would show), and that child is the first of its kind and key;
// - a marked parent has as many entries as distinct keys among its children,
//   and each of those keys is found through the index as the plain scan finds it.
#pragma once

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "service/store_index.h"
#include "xml/document.h"

namespace store_index_reference {

// A characteristic's type or a parm's name, read plainly; null otherwise.
inline const char* PlainKey(const XmlNode* node, bool* characteristic) {
  *characteristic = strcmp(node->name, "characteristic") == 0;
  if (!*characteristic && strcmp(node->name, "parm") != 0) return nullptr;
  const char* wanted = *characteristic ? "type" : "name";
  for (const XmlAttribute* a = node->firstAttribute; a != nullptr; a = a->next)
    if (strcmp(a->name, wanted) == 0) return a->value;
  return nullptr;
}

inline const XmlNode* PlainFirst(const XmlNode* parent, bool characteristic, const char* key) {
  for (const XmlNode* child = parent->firstChild; child != nullptr; child = child->nextSibling) {
    bool kind = false;
    const char* its = PlainKey(child, &kind);
    if (its != nullptr && kind == characteristic && strcmp(its, key) == 0) return child;
  }
  return nullptr;
}

// Empty when the index is exact for document; else what is wrong.
inline std::string Mismatch(const XmlDocument& document, const StoreIndex& index) {
  std::set<const XmlNode*> tree;
  for (const XmlNode* node = document.root; node != nullptr;) {
    tree.insert(node);
    if (node->firstChild != nullptr) {
      node = node->firstChild;
      continue;
    }
    while (node != nullptr && node->nextSibling == nullptr) node = node->parent;
    if (node != nullptr) node = node->nextSibling;
  }
  std::map<const XmlNode*, int> marks, entries;
  size_t used = 0;
  for (const StoreIndex::Slot& slot : index.slots) {
    if (slot.hash == 0) continue;
    used++;
    if (tree.count(slot.parent) == 0) return "a slot of a parent not in the tree";
    if (slot.key == nullptr) {
      if (++marks[slot.parent] > 1) return "a parent marked twice";
      if (slot.node != nullptr) {
        const XmlNode* last = slot.parent->firstChild;
        while (last != nullptr && last->nextSibling != nullptr) last = last->nextSibling;
        if (slot.node != last) return "a mark whose last child is not the last";
      }
      continue;
    }
    entries[slot.parent]++;
    if (tree.count(slot.node) == 0) return std::string("an entry leading out of the tree: ") + slot.key;
    if (slot.node->parent != slot.parent) return std::string("an entry under the wrong parent: ") + slot.key;
    bool characteristic = false;
    if (PlainKey(slot.node, &characteristic) != slot.key) return std::string("an entry's key is not its child's: ") + slot.key;
    if (PlainFirst(slot.parent, characteristic, slot.key) != slot.node)
      return std::string("an entry leads to a later holder: ") + slot.key;
  }
  if (used != index.used) return "the count of used slots is off";
  for (const auto& entry : entries)
    if (marks.count(entry.first) == 0) return "entries of a parent without a mark";
  StoreIndex probe = index;
  for (const auto& mark : marks) {
    std::set<std::pair<bool, std::string>> keys;
    for (const XmlNode* child = mark.first->firstChild; child != nullptr; child = child->nextSibling) {
      bool characteristic = false;
      const char* key = PlainKey(child, &characteristic);
      if (key == nullptr || !keys.insert({characteristic, key}).second) continue;
      if (probe.Find(mark.first, characteristic, key) != PlainFirst(mark.first, characteristic, key))
        return std::string("a key found otherwise than by the scan: ") + key;
    }
    if (keys.size() != static_cast<size_t>(entries[mark.first])) return "a parent's entries are not its keys";
  }
  return std::string();
}

}  // namespace store_index_reference
