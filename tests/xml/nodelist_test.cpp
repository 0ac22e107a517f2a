// Node list: entry order and duplicates, iteration at the ends, the three
// removal cases, cell reuse through the document, and a failing arena.
#include "xml/nodelist.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/memory.h"

namespace {

// Root r with children n0 .. n(count - 1), linked by hand.
struct Fixture {
  XmlDocument doc;
  std::vector<XmlNode*> nodes;
  // Here link holds the address of the pointer that must receive the next node: first the root's
  // firstChild, then the nextSibling of the node just made. The first child therefore needs no
  // case of its own, and nodes[i] is the i-th child.
  explicit Fixture(int count) {
    doc.CreateRoot("r");
    XmlNode** link = &doc.root->firstChild;
    for (int i = 0; i < count; ++i) {
      XmlNode* n = doc.AllocateNode();
      n->name = doc.CopyString("n");
      n->parent = doc.root;
      *link = n;
      link = &n->nextSibling;
      nodes.push_back(n);
    }
  }
  XmlCursor At(int i) {
    XmlCursor c;
    c.Attach(&doc, nodes[i]);
    return c;
  }
};

// Collects the listed nodes in order and checks the links on the way: next is null exactly at
// last, each following cell points back through prev, and the number of cells equals GetCount.
std::vector<XmlNode*> Entries(XmlNodeList& list) {
  std::vector<XmlNode*> entries;
  for (XmlListCell* cell = list.first; cell != nullptr; cell = cell->next) {
    entries.push_back(cell->position->node);
    EXPECT_EQ(cell->next == nullptr, cell == list.last);
    if (cell->next != nullptr) {
      EXPECT_EQ(cell->next->prev, cell);
    }
  }
  EXPECT_EQ(static_cast<int32_t>(entries.size()), list.GetCount());
  return entries;
}

TEST(NodeList, KeepsTheFirstCopyOfEachElement) {
  Fixture f(3);
  XmlNodeList list(&f.doc);
  XmlCursor a = f.At(0);
  a.depth = 5;
  a.walkStartDepth = 2;
  a.walkDescending = 1;
  // Both cursors stand on the same element and differ in depth and attribute, so the values read
  // back tell which of the two was kept.
  XmlCursor again = f.At(0);
  again.depth = 9;
  XmlAttribute* attribute = f.doc.AllocateAttribute();
  again.attribute = attribute;
  EXPECT_TRUE(list.AddUnique(&a));
  // A duplicate also returns true: the result says that the element is listed, not that a cell was
  // added.
  EXPECT_TRUE(list.AddUnique(&again));
  XmlCursor b = f.At(1), c = f.At(2);
  list.AddUnique(&b);
  list.AddUnique(&c);
  EXPECT_EQ(Entries(list), (std::vector<XmlNode*>{f.nodes[0], f.nodes[1], f.nodes[2]}));
  // The first add made its entry current, and the later adds left it there, so no Rewind is needed
  // before reading.
  EXPECT_TRUE(list.IsAtFirst());
  XmlCursor out;
  list.GetCurrent(&out);
  EXPECT_EQ(out.depth, 5);
  EXPECT_EQ(out.attribute, nullptr);
  EXPECT_EQ(out.walkStartDepth, 2);
  EXPECT_EQ(out.walkDescending, 1);
}

TEST(NodeList, IteratesToBothEnds) {
  Fixture f(2);
  XmlNodeList list(&f.doc);
  XmlCursor out;
  EXPECT_FALSE(list.MoveNext());
  EXPECT_FALSE(list.TakeCurrent(&out));
  EXPECT_FALSE(list.IsAtFirst());
  XmlCursor a = f.At(0), b = f.At(1);
  list.AddUnique(&a);
  EXPECT_FALSE(list.MovePrevious());
  // Appending does not move current, so the new entry is one MoveNext away.
  list.AddUnique(&b);
  EXPECT_TRUE(list.MoveNext());
  EXPECT_FALSE(list.IsAtFirst());
  EXPECT_TRUE(list.MovePrevious());
  EXPECT_TRUE(list.IsAtFirst());
  // TakeCurrent hands out the current entry and then steps forward. Two calls give n0 and n1, and
  // after the last entry current is null.
  EXPECT_TRUE(list.TakeCurrent(&out));
  EXPECT_EQ(out.node, f.nodes[0]);
  EXPECT_TRUE(list.TakeCurrent(&out));
  EXPECT_EQ(out.node, f.nodes[1]);
  EXPECT_EQ(list.current, nullptr);
  EXPECT_FALSE(list.MoveNext());
  EXPECT_FALSE(list.TakeCurrent(&out));
  // A list that has run off its end does not start again by itself; Rewind puts current back on
  // the first entry.
  list.Rewind();
  EXPECT_EQ(list.current, list.first);
}

// One removal: the list starts as n0 .. n(entries - 1), and left holds the node indexes that
// remain, in order.
struct RemoveCase {
  int entries;
  int removeAt;  // index of the current entry to remove
  std::vector<int> left;
  int currentAfter;  // index into left; -1 for none
};

// After a removal current falls back to the entry before, or to the new first entry when the first
// was removed. Removing n1 of three leaves n0, n2 with current on n0, which is index 0 of left.
const RemoveCase kRemovals[] = {
    {1, 0, {}, -1},
    {3, 0, {1, 2}, 0},
    {3, 1, {0, 2}, 0},
    {3, 2, {0, 1}, 1},
};

TEST(NodeList, RemovesCurrentEntry) {
  for (const RemoveCase& c : kRemovals) {
    Fixture f(c.entries);
    XmlNodeList list(&f.doc);
    for (int i = 0; i < c.entries; ++i) {
      XmlCursor cursor = f.At(i);
      list.AddUnique(&cursor);
    }
    // Current is on the first entry after the adds, so removeAt steps bring it to the entry to
    // remove.
    for (int i = 0; i < c.removeAt; ++i) list.MoveNext();
    EXPECT_TRUE(list.RemoveCurrent()) << c.entries << "/" << c.removeAt;
    std::vector<XmlNode*> expected;
    for (int i : c.left) expected.push_back(f.nodes[i]);
    EXPECT_EQ(Entries(list), expected) << c.entries << "/" << c.removeAt;
    if (c.currentAfter < 0) {
      EXPECT_EQ(list.current, nullptr);
      EXPECT_EQ(list.first, nullptr);
      EXPECT_EQ(list.last, nullptr);
    } else {
      ASSERT_NE(list.current, nullptr);
      EXPECT_EQ(list.current->position->node, f.nodes[c.left[c.currentAfter]]);
    }
    // For the emptied list currentAfter is -1, so IsAtFirst has to be false there.
    EXPECT_EQ(list.IsAtFirst(), c.currentAfter == 0) << c.entries << "/" << c.removeAt;
    // The removed element may be listed again, at the end; into an emptied
    // list as into a new one, current included.
    XmlCursor back = f.At(c.removeAt);
    EXPECT_TRUE(list.AddUnique(&back));
    expected.push_back(f.nodes[c.removeAt]);
    EXPECT_EQ(Entries(list), expected) << c.entries << "/" << c.removeAt;
    if (c.currentAfter < 0) {
      EXPECT_EQ(list.current, list.first);
    }
  }
  XmlDocument doc;
  XmlNodeList empty(&doc);
  EXPECT_FALSE(empty.RemoveCurrent());
}

// Many removals shuffle the address set; every element stays findable.
TEST(NodeList, AddressSetSurvivesRemovals) {
  Fixture f(300);
  XmlNodeList list(&f.doc);
  for (int i = 0; i < 300; ++i) {
    XmlCursor c = f.At(i);
    list.AddUnique(&c);
  }
  list.Rewind();
  // At the start of pass i current is on nodes[i]. Removing n3 drops current back to n2, and
  // MoveNext then reaches n4. Removing n0 already leaves current on n1, so a MoveNext there would
  // skip an element.
  for (int i = 0; i < 300; ++i) {
    if (i % 3 == 0) {
      list.RemoveCurrent();
      if (i != 0) list.MoveNext();
    } else {
      list.MoveNext();
    }
  }
  EXPECT_EQ(list.GetCount(), 200);
  // The 200 elements still listed must be recognised as duplicates; the 100 removed ones are
  // appended in index order.
  for (int i = 0; i < 300; ++i) {
    XmlCursor c = f.At(i);
    list.AddUnique(&c);
  }
  EXPECT_EQ(list.GetCount(), 300);
  std::vector<XmlNode*> entries = Entries(list);
  for (int i = 0; i < 300; ++i) {
    // Elements never removed close up at the front: n1 is at 0, n4 at 4 - 1 - 1 = 2, n299 at 199.
    // The re-added ones follow from 200: n3 is at 201, n297 at 299.
    EXPECT_EQ(entries[i % 3 == 0 ? 200 + i / 3 : i - i / 3 - 1], f.nodes[i]) << i;
  }
}

// A list filled by AppendNew has no address set until AddUnique needs one;
// removals before that and additions after it keep each element once.
TEST(NodeList, AppendedEntriesJoinTheSetOnFirstNeed) {
  Fixture f(300);
  XmlNodeList list(&f.doc);
  for (int i = 0; i < 300; ++i) {
    XmlCursor c = f.At(i);
    EXPECT_TRUE(list.AppendNew(&c));
  }
  EXPECT_EQ(list.listedCapacity, 0u);
  list.Rewind();
  for (int i = 0; i < 300; ++i) {
    if (i % 3 == 0) {
      list.RemoveCurrent();
      if (i != 0) list.MoveNext();
    } else {
      list.MoveNext();
    }
  }
  for (int i = 0; i < 300; ++i) {
    XmlCursor c = f.At(i);
    // An entry missing from the set would be listed twice here, and a removed one still in it
    // would not come back; either way the count would not be 300.
    EXPECT_TRUE(list.AddUnique(&c));
  }
  EXPECT_NE(list.listedCapacity, 0u);
  std::vector<XmlNode*> entries = Entries(list);
  // Fatal on purpose, since the loop below indexes entries up to 299.
  ASSERT_EQ(list.GetCount(), 300);
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(entries[i % 3 == 0 ? 200 + i / 3 : i - i / 3 - 1], f.nodes[i]) << i;
  }
}

TEST(NodeList, DestroyedListGivesItsCellsBack) {
  Fixture f(3);
  std::vector<XmlListCell*> cells;
  {
    // The inner scope destroys the list before the document's free cells are examined. The saved
    // pointers are only compared after that.
    XmlNodeList list(&f.doc);
    for (int i = 0; i < 3; ++i) {
      XmlCursor c = f.At(i);
      list.AddUnique(&c);
    }
    for (XmlListCell* cell = list.first; cell != nullptr; cell = cell->next) cells.push_back(cell);
  }
  EXPECT_EQ(f.doc.freeListCells, cells[0]);
  XmlNodeList again(&f.doc);
  // Adding in reverse node order shows that the cells come back in the order of the free chain,
  // whatever elements they hold.
  for (int i = 2; i >= 0; --i) {
    XmlCursor c = f.At(i);
    again.AddUnique(&c);
  }
  std::vector<XmlListCell*> reused;
  for (XmlListCell* cell = again.first; cell != nullptr; cell = cell->next) reused.push_back(cell);
  EXPECT_EQ(reused, cells);
  EXPECT_EQ(f.doc.freeListCells, nullptr);
}

TEST(NodeList, AddsNothingWhenTheArenaFails) {
  XmlDocument doc;
  doc.CreateRoot("r");
  // Fill the record block the root came from, so the next cell needs a block.
  while (XmlDocument::BlockRemaining(doc.recordBlocks) >= sizeof(XmlListCell)) {
    // Each request has the size of one cell, so the loop stops once the block can no longer hold a
    // cell.
    doc.ArenaAllocate(sizeof(XmlListCell), &doc.recordBlocks);
  }
  XmlNodeList list(&doc);
  XmlCursor c(&doc);
  MemoryFailAt(1, true);
  EXPECT_FALSE(list.AddUnique(&c));
  MemoryResetFault();
  // A failed add must leave the list unchanged, so that the same cursor can be added once memory
  // is available again.
  EXPECT_EQ(list.GetCount(), 0);
  EXPECT_EQ(list.first, nullptr);
  EXPECT_TRUE(list.AddUnique(&c));
  EXPECT_EQ(list.GetCount(), 1);
}

}  // namespace
