// Node list: the cells of XmlNodeList, recycled through the document's
// freeListCells, and the address set that keeps each element listed once.
// A cell's cursor lies in the cell record itself; a cell taken from the free
// list always gets a fresh one.
#include "xml/nodelist.h"

#include <new>

#include "xml/address_slot.h"

namespace {

uint32_t SlotOf(const XmlNode* node, uint32_t capacity) {
  return AddressSlot(reinterpret_cast<uintptr_t>(node), capacity);
}

void CopyCursor(XmlCursor* to, const XmlCursor& from) {
  *to = from;
  to->walkStartDepth = from.walkStartDepth;
  to->walkDescending = from.walkDescending;
}

}  // namespace

// A cell from the free list or the record chain, links cleared, no cursor.
static XmlListCell* TakeCell(XmlDocument* document) {
  XmlListCell* cell = document->freeListCells;
  if (cell != nullptr) {
    document->freeListCells = cell->next;
  } else {
    cell = static_cast<XmlListCell*>(document->ArenaAllocate(sizeof(XmlListCell), &document->recordBlocks));
    if (cell == nullptr) return nullptr;
  }
  cell->next = nullptr;
  cell->prev = nullptr;
  return cell;
}

XmlListCell* XmlDocument::AllocateListCell() {
  XmlListCell* cell = TakeCell(this);
  if (cell != nullptr) cell->position = new (&cell->stored) XmlCursor();
  return cell;
}

void XmlDocument::ReleaseListCell(XmlListCell* cell) {
  cell->next = freeListCells;
  freeListCells = cell;
}

XmlNodeList::XmlNodeList(XmlDocument* document)
    : document(document),
      first(nullptr),
      last(nullptr),
      current(nullptr),
      count(0),
      listedNodes(nullptr),
      listedCapacity(0),
      listsEmptyCursor(false) {}

XmlNodeList::~XmlNodeList() {
  if (count != 0 && document != nullptr) {
    last->next = document->freeListCells;
    document->freeListCells = first;
  }
  delete[] listedNodes;
}

static bool IsListed(const XmlNodeList& list, const XmlNode* node) {
  if (node == nullptr) return list.listsEmptyCursor;
  if (list.listedCapacity == 0) return false;
  for (uint32_t i = SlotOf(node, list.listedCapacity);; i = (i + 1) & (list.listedCapacity - 1)) {
    if (list.listedNodes[i] == node) return true;
    if (list.listedNodes[i] == nullptr) return false;
  }
}

static void InsertListed(XmlNode** slots, uint32_t capacity, XmlNode* node) {
  uint32_t i = SlotOf(node, capacity);
  while (slots[i] != nullptr) i = (i + 1) & (capacity - 1);
  slots[i] = node;
}

// Keeps the set at most half full, so probes stay short and always end.
static bool ReserveListed(XmlNodeList* list) {
  uint64_t needed = (static_cast<uint64_t>(list->count) + 1) * 2;
  if (needed <= list->listedCapacity) return true;
  uint64_t capacity = list->listedCapacity == 0 ? 16 : uint64_t{list->listedCapacity} * 2;
  if (capacity > UINT32_MAX) return false;
  XmlNode** slots = new (std::nothrow) XmlNode*[capacity]();
  if (slots == nullptr) return false;
  for (uint32_t i = 0; i < list->listedCapacity; ++i) {
    if (list->listedNodes[i] != nullptr) {
      InsertListed(slots, static_cast<uint32_t>(capacity), list->listedNodes[i]);
    }
  }
  delete[] list->listedNodes;
  list->listedNodes = slots;
  list->listedCapacity = static_cast<uint32_t>(capacity);
  return true;
}

// The set of every entry's element, for a list that was filled without one.
static bool BuildListed(XmlNodeList* list) {
  uint64_t capacity = 16;
  while (capacity < (static_cast<uint64_t>(list->count) + 1) * 2) capacity *= 2;
  if (capacity > UINT32_MAX) return false;
  XmlNode** slots = new (std::nothrow) XmlNode*[capacity]();
  if (slots == nullptr) return false;
  list->listsEmptyCursor = false;
  for (XmlListCell* cell = list->first; cell != nullptr; cell = cell->next) {
    XmlNode* node = cell->position->node;
    if (node == nullptr) {
      list->listsEmptyCursor = true;
    } else {
      InsertListed(slots, static_cast<uint32_t>(capacity), node);
    }
  }
  list->listedNodes = slots;
  list->listedCapacity = static_cast<uint32_t>(capacity);
  return true;
}

// Backward-shift deletion: later members of the probe run move up into the
// hole, so lookups never need tombstones.
static void RemoveListed(XmlNodeList* list, const XmlNode* node) {
  if (node == nullptr) {
    list->listsEmptyCursor = false;
    return;
  }
  if (list->listedCapacity == 0) return;
  uint32_t mask = list->listedCapacity - 1;
  uint32_t hole = SlotOf(node, list->listedCapacity);
  while (list->listedNodes[hole] != node) {
    if (list->listedNodes[hole] == nullptr) return;
    hole = (hole + 1) & mask;
  }
  list->listedNodes[hole] = nullptr;
  for (uint32_t i = (hole + 1) & mask; list->listedNodes[i] != nullptr; i = (i + 1) & mask) {
    uint32_t home = SlotOf(list->listedNodes[i], list->listedCapacity);
    // Move the entry when its home lies cyclically outside (hole, i].
    bool stays = hole < i ? (home > hole && home <= i) : (home > hole || home <= i);
    if (!stays) {
      list->listedNodes[hole] = list->listedNodes[i];
      list->listedNodes[i] = nullptr;
      hole = i;
    }
  }
}

bool XmlNodeList::AddUnique(const XmlCursor* cursor) {
  if (cursor == nullptr || document == nullptr) return false;
  if (count != 0 && listedCapacity == 0 && !BuildListed(this)) return false;
  if (IsListed(*this, cursor->node)) return true;
  if (cursor->node != nullptr && !ReserveListed(this)) return false;
  return AppendNew(cursor);
}

// A set once built keeps every entry, also those appended here.
bool XmlNodeList::AppendNew(const XmlCursor* cursor) {
  if (cursor == nullptr || document == nullptr) return false;
  if (listedCapacity != 0 && cursor->node != nullptr && !ReserveListed(this)) return false;
  // The cell's cursor is made as the full copy at once, not made empty and
  // then assigned.
  XmlListCell* cell = TakeCell(document);
  if (cell == nullptr) return false;
  cell->position = new (&cell->stored) XmlCursor(*cursor);
  if (cursor->node == nullptr) {
    listsEmptyCursor = true;
  } else if (listedCapacity != 0) {
    InsertListed(listedNodes, listedCapacity, cursor->node);
  }
  if (count == 0) {
    first = last = current = cell;
  } else {
    cell->prev = last;
    last->next = cell;
    last = cell;
  }
  ++count;
  return true;
}

void XmlNodeList::Rewind() { current = first; }

bool XmlNodeList::MoveNext() {
  if (current == nullptr) return false;
  current = current->next;
  return current != nullptr;
}

bool XmlNodeList::MovePrevious() {
  if (count < 2 || current == nullptr || IsAtFirst()) return false;
  current = current->prev;
  return true;
}

bool XmlNodeList::IsAtFirst() const {
  return count != 0 && current != nullptr && current->prev == nullptr;
}

void XmlNodeList::GetCurrent(XmlCursor* out) const {
  if (current == nullptr || out == nullptr) return;
  CopyCursor(out, *current->position);
}

bool XmlNodeList::TakeCurrent(XmlCursor* out) {
  if (current == nullptr) return false;
  GetCurrent(out);
  MoveNext();
  return true;
}

bool XmlNodeList::RemoveCurrent() {
  if (count == 0 || current == nullptr) return false;
  XmlListCell* removed = current;
  if (removed->prev == nullptr) {
    first = removed->next;
    current = first;
    if (first != nullptr) {
      first->prev = nullptr;
    } else {
      last = nullptr;
    }
  } else if (removed->next != nullptr) {
    removed->prev->next = removed->next;
    removed->next->prev = removed->prev;
    current = removed->prev;
  } else {
    removed->prev->next = nullptr;
    last = removed->prev;
    current = last;
  }
  RemoveListed(this, removed->position->node);
  document->ReleaseListCell(removed);
  --count;
  return true;
}

int32_t XmlNodeList::GetCount() const { return count; }

XmlDocument* XmlNodeList::GetDocument() const { return document; }
