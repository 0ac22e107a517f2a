// StoreIndex: the look-up tables of a store document's children by key, so
// that a request on a large store costs what it costs on a small one and a
// Set of n settings costs n look-ups.
//
// One open-addressing table holds every entry: (parent, kind, key) -> the
// first child of that kind and key, in the store's own order. A parent's
// children are entered all at once, the first time a request looks among
// them, and a mark of its own then says so (with its last child, for
// appending without a walk). A look-up that finds its key reads one slot and
// the key's string; that is what a Get pays once a Set's flush has left the
// caches cold.
//
// The entries point into the document (its records and its key strings): a
// walk keeps them right with its own edits (NoteNewChild, Forget), and
// StringsMoved after a compaction of the strings; anything else that changes
// the document must Clear them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "xml/document.h"

struct StoreIndex {
  struct Slot {
    uint64_t hash;          // 0: empty; the low bits say what the slot is (see store_index.cpp)
    const XmlNode* parent;  // whose child, or whose mark
    XmlNode* node;          // the child; for a mark, the parent's last child or null
    const char* key;        // the child's key string in the document; null for a mark
  };
  std::vector<Slot> slots;  // a power of two of them, or none
  size_t used = 0;          // slots that are not empty
  // Children read to enter them, and look-ups made: what a request costs.
  uint64_t visits = 0;

  // The first characteristic of that type, or parm of that name, among
  // parent's children; the children are entered first when they are not.
  // Memory running out while they are entered leaves the table as it was.
  XmlNode* Find(const XmlNode* parent, bool characteristic, const char* key);
  // Whether parent's children are entered, and its last child when they are
  // and it is known (else null).
  bool Entered(const XmlNode* parent) const;
  XmlNode* LastChild(const XmlNode* parent) const;
  // child, a characteristic or parm with key, was made the last child of
  // parent: entered when parent's children are (a key already there keeps
  // its first holder).
  void NoteNewChild(const XmlNode* parent, XmlNode* child, const char* key);
  // Before element leaves the document: the entries of everything below it
  // go, and so does its own, which a later holder of its key then takes.
  void Forget(XmlNode* element);
  // The document's strings were moved (XmlDocument::CompactStrings), its
  // records were not: each entry's key is read again from its child.
  void StringsMoved();
  void Clear();

 private:
  size_t FindSlot(uint64_t hash, const XmlNode* parent, const char* key) const;
  void Reserve(size_t more);
  void Put(const Slot& slot);
  bool PutFirst(const Slot& slot);
  void EraseAt(size_t at);
  void Erase(const XmlNode* parent, bool characteristic, const char* key, const XmlNode* holder);
  void Enter(const XmlNode* parent);
};

// The key a store child is found by: a characteristic's type, a parm's name;
// null for any other element or one without it.
const char* StoreChildKey(const XmlNode* node, bool* characteristic);
