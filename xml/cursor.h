// XmlCursor: a value that stands on one element of a document and moves,
// inspects and edits from there. It owns nothing; copying it is free.
//
// Operations live by concern: navigation and attribute iteration in
// cursor.cpp, tree editing in editing.cpp, InsertCopy in merge.cpp, path
// queries in xpath/.
#pragma once

#include <cstdint>

#include "xml/document.h"

struct XmlNodeList;

enum WalkStep : int {
  WalkDone = 0,   // back on the element where BeginWalk was called
  WalkEnter = 1,  // moved onto an element not yet visited
  WalkLeave = 2,  // the subtree of the current element is finished
};

// Where InsertNode and InsertElement put the new element N, relative to the
// cursor's element E.
enum InsertPosition : int {
  InsertAfter = 0,         // next sibling of E
  InsertFirstSibling = 1,  // first child of E's parent
  InsertLastSibling = 2,   // last of E's sibling chain
  InsertFirstChild = 3,
  InsertLastChild = 4,
};

struct XmlCursor {
  XmlDocument* document;  // null in an empty cursor
  XmlNode* node;          // null when the cursor stands nowhere
  // Level of node below where the cursor was last placed (Attach,
  // AttachToRoot, MoveToRoot, construction); negative above it.
  int16_t depth;
  int16_t walkStartDepth;   // depth of the element BeginWalk was called on
  uint16_t walkDescending;  // 1: WalkNext tries the current element's first child next
  XmlAttribute* attribute;  // current attribute of the iteration

  XmlCursor();
  // On the document's root; sets the document's lastPathError to 0.
  explicit XmlCursor(XmlDocument* document);
  XmlCursor(const XmlCursor& other) = default;  // a full copy, walk state included
  // Copies document, node, depth and attribute; keeps this cursor's walk state.
  XmlCursor& operator=(const XmlCursor& other);

  XmlCursor& Attach(XmlDocument* document, XmlNode* node);
  bool AttachToRoot(XmlDocument* document);

  // --- Moves (cursor.cpp): true when the cursor moved ---
  bool MoveToRoot();  // depth becomes 0 even when there is no root
  bool MoveToFirstChild();
  bool MoveToNextSibling();
  bool MoveToParent();
  // True in every case; stays when the parent has no children left (the
  // cursor stands on an element RemoveNode took out).
  bool MoveToFirstSibling();

  // --- Queries (cursor.cpp) ---
  XmlNode* GetNode() const;
  int16_t GetDepth() const;
  bool IsAtTop() const;
  const char* GetName() const;   // "" for an empty cursor
  const char* GetValue() const;  // null when there is no text
  bool HasChildren() const;
  // The owner's extra bytes after the record; null when the document has none.
  void* GetNodeExtra() const;
  bool SameNode(XmlCursor other) const;  // compares node only
  const char* GetAttributeValue(const char* name) const;
  const char* FindInheritedAttribute(const char* name) const;

  // --- Attribute iteration (cursor.cpp) ---
  bool FirstAttribute(const char** name, const char** value);
  bool NextAttribute(const char** name, const char** value);
  bool CurrentAttribute(const char** name, const char** value) const;

  // --- Pre-order walk of the subtree below the element (cursor.cpp) ---
  bool BeginWalk();
  WalkStep WalkNext();

  // --- Editing (editing.cpp) ---
  // Every name stored is one the parser reads back (IsElementName,
  // IsAttributeName in parser.h); another is refused as a null one is.
  // Sibling positions need depth != 0 and a parent; every position is
  // refused next to or below an element that RemoveNode took out. InsertNode
  // checks the node's own name and refuses a record out of the tree.
  bool InsertNode(XmlNode* node, InsertPosition position);
  bool InsertElement(const char* name, InsertPosition position);
  // The cursor stays on the removed element and can climb back from it with
  // MoveToParent, MoveToNextSibling and MoveToFirstSibling, which lead only
  // onto records no free list holds. The element reads as empty from then on
  // (name "", no text, attributes or children; its extra bytes stay), every
  // edit, copy, merge and path query through it is refused as a failure
  // (null, false, or code 4 for a query), and a cursor that stood below it
  // stands on a released record, which offers not even a way back. Nothing
  // happens at depth 0, on an element without parent, or on one already
  // removed.
  //
  // Every removal that leaves an element without children (RemoveNode of its
  // last child, RemoveChildren, RemoveChild) clears that element's text when
  // it is white space only - the layout that stood before its first child,
  // which would otherwise be written as its content - so it is written
  // empty ("<a/>"). Any other text stays ("<a>hello<b/></a>" keeps "hello").
  void RemoveNode();
  // Every descendant with its attributes goes to the free lists; the element
  // keeps its own attributes.
  void RemoveChildren();
  // Removes child, which must be a child of the cursor's element, wherever
  // it stands among its siblings and at any depth of the cursor (a root's
  // child through a cursor on the root included); the cursor does not move.
  // The child's record, its attributes and its descendants go back to the
  // free lists, so a cursor still standing on one of them stands on a
  // released record. False, and nothing changes, for a null child, one of
  // another parent, one out of the tree, or an empty cursor.
  bool RemoveChild(XmlNode* child);
  // Removes every attribute of the element; an iteration over them through
  // this cursor ends.
  void RemoveAttributes();
  // A new element with a copy of name, linked in after child, which must be
  // a child of the cursor's element, at any depth of the cursor; the cursor
  // does not move. Returns the new element; null, and nothing changes, for a
  // name InsertElement refuses, a null child, one of another parent or out
  // of the tree, an empty cursor, or memory running out.
  XmlNode* InsertElementAfter(const char* name, XmlNode* child);
  const char* SetName(const char* name);
  // Refused (nothing changes, "" returned) for an element with children.
  const char* SetValue(const char* text);
  // SetValue that also reaches the text the parser kept before an element's
  // first child: replaced by a copy of text, cleared by null or "". Null,
  // and nothing changes, on an empty cursor, an element out of the tree or
  // when memory runs out.
  const char* ReplaceValue(const char* text);
  void ClearValue();
  const char* SetAttribute(const char* name, const char* value);
  const char* StoreAttribute(const char* name, const char* value, bool copyStrings);
  // Removing the current attribute of the iteration keeps its record, so
  // NextAttribute goes on with the attribute that followed it; attributes
  // this cursor removes ahead of the iteration are skipped.
  void RemoveAttribute(const char* name);
  // The value of the iteration's current attribute (FirstAttribute,
  // NextAttribute) becomes a copy of value, whichever of duplicate names it
  // is; "" takes no memory. Null, and nothing changes, when the iteration
  // stands on no attribute of the cursor's element, value is null, or
  // memory runs out.
  const char* SetCurrentAttributeValue(const char* value);
  const char* CopyAttributeFrom(const XmlCursor& source, const char* name);
  const char* CopyValueFrom(const XmlCursor& source);

  // --- Subtree copy (merge.cpp) ---
  // Inserts a copy of the source's element with all its descendants, strings
  // shared within one document and copied between documents, as InsertNode
  // does; the source does not move. A copy whose insertion is refused goes
  // back to the document's free lists.
  bool InsertCopy(const XmlCursor& source, InsertPosition position);
  // The same copy, linked in after child, which must be a child of the
  // cursor's element, at any depth of the cursor; the cursor does not move.
  // Returns the copy; null, and nothing changes, when child is null, of
  // another parent or out of the tree, when either cursor stands nowhere, or
  // when memory runs out (what was taken goes back to the free lists).
  XmlNode* InsertCopyAfter(const XmlCursor& source, XmlNode* child);

  // --- Path queries (xpath/) ---
  XmlCursor SelectFirstNode(const char* pathText);
  XmlNodeList* SelectNodes(const char* pathText);
};
