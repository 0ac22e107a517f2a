// XmlNodeList: the ordered result of a path query, one cursor copy per
// element, with a current position for iterating. Cells come from the
// document's record chain and go back to its freeListCells list; each cell
// record holds the full copy of the cursor that was added, so an entry costs
// no heap allocation of its own.
//
// A list must be destroyed before its document is reset or destroyed: its
// cells lie in the document's records and the destructor hands them back.
#pragma once

#include <cstdint>

#include "xml/cursor.h"
#include "xml/document.h"

struct XmlListCell {
  XmlListCell* next;  // also the link of the document's freeListCells
  XmlListCell* prev;
  XmlCursor* position;  // the entry's cursor: always &stored
  XmlCursor stored;
};

struct XmlNodeList {
  XmlDocument* document;  // supplies and takes back the cells
  XmlListCell* first;
  XmlListCell* last;
  XmlListCell* current;  // null past the end or when empty
  int32_t count;
  // Open-addressed set of the listed elements' addresses, so that AddUnique
  // finds a duplicate in constant time instead of scanning every entry. It
  // is built from the entries on the first AddUnique that finds any, so a
  // list filled only by AppendNew never needs one.
  XmlNode** listedNodes;
  uint32_t listedCapacity;  // slots; a power of two, or 0 while there is no set
  bool listsEmptyCursor;    // an entry stands on no element (kept with the set)

  explicit XmlNodeList(XmlDocument* document);
  ~XmlNodeList();
  XmlNodeList(const XmlNodeList&) = delete;
  XmlNodeList& operator=(const XmlNodeList&) = delete;

  // Appends a full copy of the cursor unless an entry already stands on the
  // same element (the first one added stays). The first entry of an empty
  // list becomes current. True when the element is listed afterwards; false
  // when a cell or room in the set could not be had (nothing is added then)
  // or the cursor is null.
  bool AddUnique(const XmlCursor* cursor);
  // AddUnique for a cursor whose element the caller knows is not listed (a
  // path query whose walk reaches each element once): the same entry, with
  // no look-up. Listing an element twice this way breaks the list's rule.
  bool AppendNew(const XmlCursor* cursor);
  void Rewind();
  bool MoveNext();
  bool MovePrevious();
  bool IsAtFirst() const;
  // All six fields of the current entry; the out-cursor is untouched when
  // there is no current entry.
  void GetCurrent(XmlCursor* out) const;
  bool TakeCurrent(XmlCursor* out);
  // The first entry's successor becomes current; removing any other entry
  // makes the one before it current.
  bool RemoveCurrent();
  int32_t GetCount() const;
  XmlDocument* GetDocument() const;
};
