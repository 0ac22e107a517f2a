// StoreIndex: one open-addressing table (linear probing, at most half full,
// erasure by shifting the entries behind back, so no tombstones) of every
// entered parent's children by key. A slot's hash is a mix of the parent's
// address, the key's bytes and the kind; its low bits are the kind, so that
// an equal hash is an equal kind:
//   1  a parm, by name
//   2  a characteristic, by type
//   3  a parent's mark: its children are entered; bit 2 set when some key
//      among them is there twice (a removal then looks for the next holder)
// The home slot is taken from the bits above these. A look-up compares the
// hash, then the parent, then the key's string: for a key that is there, one
// slot and one string are read.
//
// Entering a parent first makes room for all its children, then enters
// them: the only allocation comes before any change, so memory running out
// (std::bad_alloc, as every table of the service) leaves the table whole.
#include "service/store_index.h"

#include <cstring>

namespace {

constexpr uint64_t kParmKind = 1;
constexpr uint64_t kCharacteristicKind = 2;
constexpr uint64_t kMarkKind = 3;
constexpr uint64_t kKindBits = 3;
constexpr uint64_t kRepeatsBit = 4;
constexpr int kHomeShift = 3;  // the bits below say what a slot is
constexpr size_t kFirstSlots = 64;
constexpr size_t kNoSlot = static_cast<size_t>(-1);

uint64_t HashOf(const XmlNode* parent, uint64_t kind, const char* key) {
  uint64_t h = 0xcbf29ce484222325ull ^ static_cast<uint64_t>(reinterpret_cast<uintptr_t>(parent));
  if (key != nullptr)
    for (const unsigned char* at = reinterpret_cast<const unsigned char*>(key); *at != 0; ++at)
      h = (h ^ *at) * 0x100000001b3ull;
  // The bytes' product leaves the high bits poorly mixed; the home slot
  // comes from them.
  h += kind;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return (h & ~static_cast<uint64_t>(7)) | kind;
}

uint64_t MarkHash(const XmlNode* parent) { return HashOf(parent, kMarkKind, nullptr); }

}  // namespace

const char* StoreChildKey(const XmlNode* node, bool* characteristic) {
  const char* keyName = nullptr;
  if (strcmp(node->name, "characteristic") == 0) {
    *characteristic = true;
    keyName = "type";
  } else if (strcmp(node->name, "parm") == 0) {
    *characteristic = false;
    keyName = "name";
  } else {
    return nullptr;
  }
  for (const XmlAttribute* a = node->firstAttribute; a != nullptr; a = a->next)
    if (strcmp(a->name, keyName) == 0) return a->value;
  return nullptr;
}

// The slot of (hash, parent, key); key null: parent's mark, whatever its
// repeats bit.
size_t StoreIndex::FindSlot(uint64_t hash, const XmlNode* parent, const char* key) const {
  if (slots.empty()) return kNoSlot;
  size_t mask = slots.size() - 1;
  for (size_t at = (hash >> kHomeShift) & mask;; at = (at + 1) & mask) {
    const Slot& slot = slots[at];
    if (slot.hash == 0) return kNoSlot;
    if (slot.parent != parent) continue;
    if (key == nullptr ? (slot.hash & ~kRepeatsBit) == hash : slot.hash == hash && strcmp(slot.key, key) == 0)
      return at;
  }
}

// Room for more slots while the table stays at most half full; a larger
// table is filled before it takes the place of the old one.
void StoreIndex::Reserve(size_t more) {
  if ((used + more) * 2 <= slots.size()) return;
  size_t size = slots.empty() ? kFirstSlots : slots.size();
  while ((used + more) * 2 > size) size *= 2;
  std::vector<Slot> larger(size, Slot{0, nullptr, nullptr, nullptr});
  larger.swap(slots);
  used = 0;
  for (const Slot& slot : larger)
    if (slot.hash != 0) Put(slot);
}

void StoreIndex::Put(const Slot& slot) {
  size_t mask = slots.size() - 1;
  size_t at = (slot.hash >> kHomeShift) & mask;
  while (slots[at].hash != 0) at = (at + 1) & mask;
  slots[at] = slot;
  used++;
}

// Put, unless an entry of the same parent, kind and key is there already
// (false then): one walk of the probe sequence for both.
bool StoreIndex::PutFirst(const Slot& slot) {
  size_t mask = slots.size() - 1;
  size_t at = (slot.hash >> kHomeShift) & mask;
  for (; slots[at].hash != 0; at = (at + 1) & mask)
    if (slots[at].hash == slot.hash && slots[at].parent == slot.parent && strcmp(slots[at].key, slot.key) == 0)
      return false;
  slots[at] = slot;
  used++;
  return true;
}

// The slot emptied, and each entry after it that would no longer be found
// from its home moved back into the hole.
void StoreIndex::EraseAt(size_t at) {
  size_t mask = slots.size() - 1;
  size_t hole = at;
  for (size_t next = (hole + 1) & mask; slots[next].hash != 0; next = (next + 1) & mask) {
    size_t home = (slots[next].hash >> kHomeShift) & mask;
    bool reachable = hole <= next ? home > hole && home <= next : home > hole || home <= next;
    if (reachable) continue;
    slots[hole] = slots[next];
    hole = next;
  }
  slots[hole] = Slot{0, nullptr, nullptr, nullptr};
  used--;
}

// The entry of (parent, kind, key) when holder is what it leads to.
void StoreIndex::Erase(const XmlNode* parent, bool characteristic, const char* key, const XmlNode* holder) {
  size_t at = FindSlot(HashOf(parent, characteristic ? kCharacteristicKind : kParmKind, key), parent, key);
  if (at != kNoSlot && slots[at].node == holder) EraseAt(at);
}

void StoreIndex::Enter(const XmlNode* parent) {
  size_t children = 0;
  for (const XmlNode* child = parent->firstChild; child != nullptr; child = child->nextSibling) children++;
  Reserve(children + 1);
  uint64_t mark = MarkHash(parent);
  XmlNode* last = nullptr;
  for (XmlNode* child = parent->firstChild; child != nullptr; child = child->nextSibling) {
    visits++;
    last = child;
    bool characteristic = false;
    const char* key = StoreChildKey(child, &characteristic);
    if (key == nullptr) continue;
    if (!PutFirst(Slot{HashOf(parent, characteristic ? kCharacteristicKind : kParmKind, key), parent, child, key}))
      mark |= kRepeatsBit;
  }
  Put(Slot{mark, parent, last, nullptr});
}

XmlNode* StoreIndex::Find(const XmlNode* parent, bool characteristic, const char* key) {
  if (parent == nullptr) return nullptr;
  visits++;
  uint64_t hash = HashOf(parent, characteristic ? kCharacteristicKind : kParmKind, key);
  size_t at = FindSlot(hash, parent, key);
  // A key that is there needs no look at the mark: only entered parents
  // have entries.
  if (at != kNoSlot) return slots[at].node;
  if (Entered(parent)) return nullptr;
  Enter(parent);
  at = FindSlot(hash, parent, key);
  return at != kNoSlot ? slots[at].node : nullptr;
}

bool StoreIndex::Entered(const XmlNode* parent) const { return FindSlot(MarkHash(parent), parent, nullptr) != kNoSlot; }

XmlNode* StoreIndex::LastChild(const XmlNode* parent) const {
  size_t mark = FindSlot(MarkHash(parent), parent, nullptr);
  return mark != kNoSlot ? slots[mark].node : nullptr;
}

void StoreIndex::NoteNewChild(const XmlNode* parent, XmlNode* child, const char* key) {
  if (!Entered(parent)) return;
  Reserve(1);
  size_t mark = FindSlot(MarkHash(parent), parent, nullptr);
  slots[mark].node = child;
  bool characteristic = false;
  if (key == nullptr || StoreChildKey(child, &characteristic) == nullptr) return;
  if (!PutFirst(Slot{HashOf(parent, characteristic ? kCharacteristicKind : kParmKind, key), parent, child, key}))
    slots[mark].hash |= kRepeatsBit;
}

void StoreIndex::Forget(XmlNode* element) {
  if (slots.empty()) return;
  // Everything below element: each one's mark, and its entry among its
  // parent's children.
  for (XmlNode* node = element; node != nullptr;) {
    size_t mark = FindSlot(MarkHash(node), node, nullptr);
    if (mark != kNoSlot) EraseAt(mark);
    bool characteristic = false;
    const char* key = node != element ? StoreChildKey(node, &characteristic) : nullptr;
    if (key != nullptr) Erase(node->parent, characteristic, key, node);
    if (node->firstChild != nullptr) {
      node = node->firstChild;
      continue;
    }
    while (node != element && node->nextSibling == nullptr) node = node->parent;
    node = node == element ? nullptr : node->nextSibling;
  }
  // Its own entry; a later sibling of the same kind and key holds it next.
  size_t mark = FindSlot(MarkHash(element->parent), element->parent, nullptr);
  if (mark == kNoSlot) return;
  if (slots[mark].node == element) slots[mark].node = nullptr;
  bool repeats = (slots[mark].hash & kRepeatsBit) != 0;
  bool characteristic = false;
  const char* key = StoreChildKey(element, &characteristic);
  if (key == nullptr) return;
  uint64_t hash = HashOf(element->parent, characteristic ? kCharacteristicKind : kParmKind, key);
  size_t at = FindSlot(hash, element->parent, key);
  if (at == kNoSlot || slots[at].node != element) return;
  EraseAt(at);
  if (!repeats) return;
  for (XmlNode* later = element->nextSibling; later != nullptr; later = later->nextSibling) {
    bool laterCharacteristic = false;
    const char* laterKey = StoreChildKey(later, &laterCharacteristic);
    if (laterKey != nullptr && laterCharacteristic == characteristic && strcmp(laterKey, key) == 0) {
      // Takes the slot just emptied: no allocation.
      Put(Slot{hash, element->parent, later, laterKey});
      break;
    }
  }
}

void StoreIndex::StringsMoved() {
  for (Slot& slot : slots) {
    if (slot.hash == 0 || slot.key == nullptr) continue;
    bool characteristic = false;
    slot.key = StoreChildKey(slot.node, &characteristic);
    // Every entry's child has its key (it was entered by it); should one
    // not, nothing of the table is trusted.
    if (slot.key == nullptr) return Clear();
  }
}

void StoreIndex::Clear() {
  std::vector<Slot>().swap(slots);
  used = 0;
}
