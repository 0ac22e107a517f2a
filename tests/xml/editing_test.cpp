// Tree editing: insert positions and their refusals, removal, names, texts
// and attributes, checked through the written text; refusals leave tree and
// cursor alone, released records come back, failed copies change nothing.
// Then the calls from a cursor on the parent (RemoveChild, InsertCopyAfter)
// and RemoveAttributes, and the text an element keeps when a removal takes
// its last child, against the reference rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fuzz/tree_checks.h"
#include "platform/memory.h"
#include "xml/cursor.h"
#include "xml/document.h"
#include "tests/xml/reference_writer.h"
#include "tests/xml/tree_probe.h"

namespace {

// Each test parses or builds a small document, edits it through a cursor and compares the text
// written by Text with a literal. Pointers to nodes, attributes and strings are saved before an
// edit where the text cannot tell enough: whether a record went back to a free list, or a string
// was shared, copied or kept. Text gives the document new format flags as a side effect and
// returns a std::string, so a result taken before an edit can be compared after it.
// fuzz::LinksAgree and SameFields cover the links of the tree and the cursor's own state.
std::string Text(XmlDocument& doc) {
  // An assignment, not an or: any other flag of the document is dropped.
  doc.formatFlags = FormatNoDeclaration;
  const char* text = doc.WriteText(nullptr, 0);
  return text != nullptr ? text : "<null>";
}

// Compares the walk state, the depth and the iteration too, where SameNode looks at the element
// alone. The snapshot to compare with has to be made by copy construction, as in XmlCursor before
// = cursor, since assignment leaves out the walk fields.
bool SameFields(const XmlCursor& a, const XmlCursor& b) {
  return a.document == b.document && a.node == b.node && a.depth == b.depth &&
         a.attribute == b.attribute && a.walkStartDepth == b.walkStartDepth &&
         a.walkDescending == b.walkDescending;
}

TEST(Editing, BuildChangeAndWriteFromNothing) {
  XmlDocument doc;
  ASSERT_NE(doc.CreateRoot("config"), nullptr);
  XmlCursor cursor(&doc);
  // A successful insert moves the cursor to the new element, so the calls that follow act on it:
  // mtu becomes a child of net, and dns a sibling of mtu.
  ASSERT_TRUE(cursor.InsertElement("net", InsertLastChild));
  ASSERT_NE(cursor.SetAttribute("id", "eth0"), nullptr);
  ASSERT_NE(cursor.SetAttribute("mode", "dhcp"), nullptr);
  ASSERT_TRUE(cursor.InsertElement("mtu", InsertFirstChild));
  ASSERT_NE(cursor.SetValue("1500"), nullptr);
  ASSERT_TRUE(cursor.InsertElement("dns", InsertAfter));
  ASSERT_NE(cursor.SetValue("a&b"), nullptr);
  ASSERT_TRUE(cursor.MoveToParent());
  ASSERT_TRUE(cursor.InsertElement("wifi", InsertAfter));
  EXPECT_EQ(Text(doc),
            "<config><net id=\"eth0\" mode=\"dhcp\"><mtu>1500</mtu><dns>a&amp;b</dns></net>"
            "<wifi/></config>");

  // Change it: rename, replace and drop values and attributes.
  ASSERT_NE(cursor.SetName("wlan"), nullptr);
  ASSERT_NE(cursor.SetValue("off"), nullptr);
  XmlCursor net = On(doc, {0});
  ASSERT_NE(net.SetAttribute("mode", "static"), nullptr);
  // A null value removes the attribute, and the answer is "" instead of nullptr.
  EXPECT_STREQ(net.SetAttribute("id", nullptr), "");
  XmlCursor mtu = On(doc, {0, 0});
  mtu.RemoveNode();
  EXPECT_EQ(Text(doc), "<config><net mode=\"static\"><dns>a&amp;b</dns></net><wlan>off</wlan></config>");

  XmlDocument again;
  ASSERT_TRUE(again.ParseText(doc.WriteText(nullptr, 0)));
  EXPECT_EQ(Text(again), Text(doc));
}

// tree and depth describe the state after the call. A refused position leaves the cursor on b at
// depth 1; a new sibling is also at 1, a new child at 2.
struct PositionCase {
  InsertPosition position;
  bool accepted;
  const char* tree;  // after inserting n from the cursor on b
  int depth;         // the cursor's depth afterwards
};

// b has text but no child, so the first and the last child position give the same tree, and the
// text is gone in both. The cast values 5 and -1 are refused and change nothing.
const PositionCase kPositions[] = {
    {InsertAfter, true, "<r><a/><b>t</b><n/><c/></r>", 1},
    {InsertFirstSibling, true, "<r><n/><a/><b>t</b><c/></r>", 1},
    {InsertLastSibling, true, "<r><a/><b>t</b><c/><n/></r>", 1},
    {InsertFirstChild, true, "<r><a/><b><n/></b><c/></r>", 2},
    {InsertLastChild, true, "<r><a/><b><n/></b><c/></r>", 2},
    {static_cast<InsertPosition>(5), false, "<r><a/><b>t</b><c/></r>", 1},
    {static_cast<InsertPosition>(-1), false, "<r><a/><b>t</b><c/></r>", 1},
};

TEST(Editing, InsertPositions) {
  for (const PositionCase& c : kPositions) {
    XmlDocument doc;
    ASSERT_TRUE(doc.ParseText("<r><a/><b>t</b><c/></r>"));
    XmlCursor cursor = On(doc, {1});
    // Marks on the walk fields: an insert moves the cursor, but may not disturb a walk that is
    // under way.
    cursor.walkStartDepth = 9;
    cursor.walkDescending = 1;
    XmlCursor before = cursor;
    before.walkStartDepth = 9;
    before.walkDescending = 1;
    EXPECT_EQ(cursor.InsertElement("n", c.position), c.accepted) << c.position;
    EXPECT_EQ(Text(doc), c.tree) << c.position;
    EXPECT_EQ(cursor.GetDepth(), c.depth) << c.position;
    EXPECT_STREQ(cursor.GetName(), c.accepted ? "n" : "b") << c.position;
    EXPECT_EQ(cursor.walkStartDepth, 9);
    EXPECT_EQ(cursor.walkDescending, 1);
    if (c.accepted) {
      // before still holds b: a child insert must link n to b, a sibling insert to the root.
      EXPECT_EQ(cursor.GetNode()->parent, c.depth == 2 ? before.node : doc.root);
    }
  }
}

TEST(Editing, LastPositionsAppendAfterExisting) {
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText("<r><a><x/><y/></a><b/></r>"));
  XmlCursor a = On(doc, {0});
  // a already has x and y, so the insert has to run to the end of its children: z comes after y.
  ASSERT_TRUE(a.InsertElement("z", InsertLastChild));
  XmlCursor b = On(doc, {1});
  ASSERT_TRUE(b.InsertElement("c", InsertLastSibling));  // on the last: as InsertAfter
  XmlCursor first = On(doc, {0});
  ASSERT_TRUE(first.InsertElement("f", InsertFirstSibling));
  EXPECT_EQ(Text(doc), "<r><f/><a><x/><y/><z/></a><b/><c/></r>");
}

// A refused insert changes neither the tree nor any field of the cursor,
// and takes no record from the document.
TEST(Editing, RefusedInsertsChangeNothing) {
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText("<r><a><b/></a><c/></r>"));
  XmlCursor placed(&doc);  // on the root at depth 0
  XmlCursor climbed;       // on the root from below, at depth -1
  climbed.Attach(&doc, doc.root->firstChild);
  ASSERT_TRUE(climbed.MoveToParent());
  // RemoveNode leaves this cursor on c, which is out of the tree but keeps its links to parent and
  // sibling.
  XmlCursor unlinked = On(doc, {1});
  unlinked.RemoveNode();
  XmlCursor onA = On(doc, {0});
  XmlCursor empty;
  XmlCursor nowhere;
  nowhere.document = &doc;
  struct Refusal {
    XmlCursor* cursor;
    const char* name;
    InsertPosition position;
  };
  // The root can have no sibling, whether the cursor stands there at depth 0 or at -1, so depth
  // alone cannot decide it. On the removed c even the child positions are refused, as nothing
  // would reach the new element. The rest lack a name or an element to insert at.
  const Refusal kRefusals[] = {
      {&placed, "n", InsertAfter},         {&placed, "n", InsertFirstSibling},
      {&placed, "n", InsertLastSibling},   {&climbed, "n", InsertAfter},
      {&climbed, "n", InsertFirstSibling}, {&climbed, "n", InsertLastSibling},
      {&unlinked, "n", InsertAfter},       {&unlinked, "n", InsertLastSibling},
      {&unlinked, "n", InsertFirstChild},  {&unlinked, "n", InsertLastChild},
      {&onA, nullptr, InsertLastChild},    {&empty, "n", InsertLastChild},
      {&nowhere, "n", InsertLastChild},
  };
  const std::string tree = Text(doc);
  for (const Refusal& r : kRefusals) {
    XmlCursor before = *r.cursor;
    // A new record comes from the free list or from the block, so both marks are checked.
    XmlNode* freeNodes = doc.freeNodes;
    uint32_t used = doc.recordBlocks->used;
    EXPECT_FALSE(r.cursor->InsertElement(r.name, r.position)) << r.position;
    EXPECT_TRUE(SameFields(before, *r.cursor)) << r.position;
    EXPECT_EQ(doc.freeNodes, freeNodes);
    EXPECT_EQ(doc.recordBlocks->used, used);
    EXPECT_EQ(Text(doc), tree) << r.position;
  }
  XmlNode* spare = doc.AllocateNode();
  spare->name = doc.CopyString("s");
  EXPECT_FALSE(unlinked.InsertNode(spare, InsertAfter));
  EXPECT_FALSE(placed.InsertNode(nullptr, InsertLastChild));
  EXPECT_EQ(Text(doc), tree);
}

TEST(Editing, InsertChildClearsText) {
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText("<r><a>text</a></r>"));
  XmlCursor cursor = On(doc, {0});
  ASSERT_TRUE(cursor.InsertElement("a", InsertLastChild));
  EXPECT_EQ(cursor.GetDepth(), 2);
  // The writer leaves out text beside children, so only the field itself shows that it was
  // cleared.
  EXPECT_EQ(doc.root->firstChild->text, nullptr);
  EXPECT_EQ(Text(doc), "<r><a><a/></a></r>");
}

TEST(Editing, RemoveNodeKeepsTheWayBack) {
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText("<r><a k='1'><x/><y/></a><b/></r>"));
  XmlCursor root(&doc);
  root.RemoveNode();  // depth 0
  EXPECT_EQ(Text(doc), "<r><a k=\"1\"><x/><y/></a><b/></r>");
  XmlCursor climbed;
  climbed.Attach(&doc, doc.root->firstChild);
  climbed.MoveToParent();
  climbed.RemoveNode();  // the root, reached from below: no parent to leave
  EXPECT_EQ(Text(doc), "<r><a k=\"1\"><x/><y/></a><b/></r>");

  XmlCursor a = On(doc, {0});
  XmlNode* removed = a.GetNode();
  // A set, because the test does not fix the order in which the two records come back.
  const std::set<void*> children = {removed->firstChild, removed->firstChild->nextSibling};
  XmlAttribute* k = removed->firstAttribute;
  a.RemoveNode();
  EXPECT_EQ(Text(doc), "<r><b/></r>");
  // The cursor stays on the record: name, children and attributes are gone, but the sibling and
  // parent links still lead back into the tree, to b and to r.
  EXPECT_EQ(a.GetNode(), removed);
  EXPECT_STREQ(a.GetName(), "") << "its name may lie in a block CompactStrings frees";
  EXPECT_FALSE(a.HasChildren());
  EXPECT_EQ(a.GetAttributeValue("k"), nullptr);
  a.RemoveNode();  // already out of the tree: nothing happens
  EXPECT_EQ(Text(doc), "<r><b/></r>");
  EXPECT_FALSE(a.InsertElement("n", InsertAfter)) << "nothing would reach the new element";
  EXPECT_EQ(Text(doc), "<r><b/></r>");
  XmlCursor next = a;
  EXPECT_TRUE(next.MoveToNextSibling());
  EXPECT_STREQ(next.GetName(), "b");
  EXPECT_TRUE(a.MoveToParent());
  EXPECT_EQ(a.GetNode(), doc.root);
  EXPECT_EQ(a.GetDepth(), 0);

  // The released records come back first: x, y and the attribute, not a
  // itself, which the cursor still stands on.
  std::set<void*> reused;
  for (int i = 0; i < 2; ++i) reused.insert(doc.AllocateNode());
  EXPECT_EQ(reused, children);
  EXPECT_EQ(doc.AllocateAttribute(), k);
}

TEST(Editing, RemoveLastAndMiddleChildren) {
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText("<r><a/><b/><c/></r>"));
  XmlCursor c = On(doc, {2});
  c.RemoveNode();
  XmlCursor b = On(doc, {1});
  b.RemoveNode();
  EXPECT_EQ(Text(doc), "<r><a/></r>");
  XmlCursor a = On(doc, {0});
  a.RemoveNode();
  EXPECT_EQ(Text(doc), "<r/>");
}

TEST(Editing, RemoveChildrenKeepsOwnTextAndAttributes) {
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText("<r><a k='1'>t<x><y/></x><z/></a></r>"));
  XmlCursor a = On(doc, {0});
  // Takes x with the y below it, and z; the text t stays and is written now that no child is left
  // to hide it.
  a.RemoveChildren();
  EXPECT_EQ(Text(doc), "<r><a k=\"1\">t</a></r>");
  XmlCursor empty;
  empty.RemoveChildren();
  empty.RemoveNode();
  empty.ClearValue();
}

// Which removal, from which element (child indexes from the root).
enum class Removal { Node, Children, Child };
// One row is one removal. An empty path means the root; written is the document without layout, so
// blanks left in an element would be seen.
struct RemovalCase {
  const char* text;
  Removal removal;
  std::vector<int> at;  // Node: the element removed; Children, Child: the parent
  const char* written;
};

// When the last child goes, a text made of blanks, tabs and line breaks goes with it, while a text
// with other characters stays whole, as " x " with its outer blanks. In the second row b is left,
// so the rule does not come into play, and an element that had no child to begin with keeps its
// blank.
const RemovalCase kRemovals[] = {
    {"<r>\n <a/>\n</r>", Removal::Node, {0}, "<r/>"},
    {"<r>\n <a/>\n <b/>\n</r>", Removal::Node, {0}, "<r><b/></r>"},
    {"<r>\r\n\t<a><b/></a></r>", Removal::Node, {0, 0}, "<r><a/></r>"},
    {"<r>hello<a/></r>", Removal::Node, {0}, "<r>hello</r>"},
    {"<r> x <a/></r>", Removal::Node, {0}, "<r> x </r>"},
    {"<r>\n <a>\n  <b/>\n </a>\n</r>", Removal::Children, {0}, "<r><a/></r>"},
    {"<r> <a/> </r>", Removal::Children, {}, "<r/>"},
    {"<r>hello<a/></r>", Removal::Children, {}, "<r>hello</r>"},
    {"<r> </r>", Removal::Children, {}, "<r> </r>"},  // nothing removed, nothing cleared
    {"<r>\n <a/>\n</r>", Removal::Child, {}, "<r/>"},
    {"<r>\n <a/>\n <b/>\n</r>", Removal::Child, {}, "<r><b/></r>"},
    {"<r>hello<a/></r>", Removal::Child, {}, "<r>hello</r>"},
    {"<r><a>\t<b/></a></r>", Removal::Child, {0}, "<r><a/></r>"},
};

// Written without layout, so that a layout text left on an element without
// children shows as its content.
std::string Raw(XmlDocument& doc) {
  doc.formatFlags = FormatNoDeclaration;
  const char* text = doc.WriteText(nullptr, 0);
  return text != nullptr ? text : "<null>";
}

TEST(Editing, RemovalThatEmptiesAnElementDropsItsLayoutText) {
  for (const RemovalCase& c : kRemovals) {
    XmlDocument doc;
    ASSERT_TRUE(doc.ParseText(c.text)) << c.text;
    XmlCursor at = On(doc, c.at);
    // Looked up before the removal: for Node it is the parent, otherwise the cursor's own element.
    XmlNode* emptied = c.removal == Removal::Node ? at.GetNode()->parent : at.GetNode();
    const char* before = emptied->text;
    const bool hadChildren = emptied->firstChild != nullptr;
    if (c.removal == Removal::Node) {
      at.RemoveNode();
    } else if (c.removal == Removal::Children) {
      at.RemoveChildren();
    } else {
      EXPECT_TRUE(at.RemoveChild(at.GetNode()->firstChild)) << c.text;
    }
    EXPECT_EQ(Raw(doc), c.written) << c.text;
    // Only an element that has just lost its last child falls under the rule; the row with a blank
    // and no child is left out.
    if (hadChildren && emptied->firstChild == nullptr) {
      EXPECT_EQ(emptied->text, reference::TextLeftByRemoval(before)) << c.text;
    }
  }
}

TEST(Editing, RemoveChildFromTheParentAtAnyDepth) {
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText("<r><a k='1'><x/></a><b/><c/></r>"));
  XmlCursor root(&doc);  // depth 0: RemoveNode would refuse the children from here
  XmlNode* a = doc.root->firstChild;
  XmlNode* c = a->nextSibling->nextSibling;
  XmlNode* x = a->firstChild;
  XmlAttribute* k = a->firstAttribute;
  const char* name = nullptr;
  const char* value = nullptr;
  XmlCursor iterating;
  // Starts an attribute iteration on a and then goes back to the root, the parent that RemoveChild
  // has to be called from.
  iterating.Attach(&doc, a);
  ASSERT_TRUE(iterating.FirstAttribute(&name, &value));
  iterating.Attach(&doc, doc.root);
  const XmlCursor kept = iterating;

  EXPECT_TRUE(iterating.RemoveChild(c));  // the last
  EXPECT_TRUE(iterating.RemoveChild(a));  // the first, with its attribute and child
  EXPECT_EQ(Text(doc), "<r><b/></r>");
  EXPECT_EQ(iterating.node, kept.node);
  EXPECT_EQ(iterating.depth, 0);
  EXPECT_EQ(iterating.attribute, nullptr) << "the iteration over a's attributes ended";
  EXPECT_FALSE(iterating.CurrentAttribute(&name, &value));
  // The records go back to the free lists, the removed child's own included.
  std::set<void*> reused;
  for (int i = 0; i < 3; ++i) reused.insert(doc.AllocateNode());
  EXPECT_EQ(reused, (std::set<void*>{a, c, x}));
  EXPECT_EQ(doc.AllocateAttribute(), k);
  // root was placed before the other cursor removed a and c. It stands on the parent, so it still
  // works.
  EXPECT_TRUE(root.RemoveChild(doc.root->firstChild));  // the only one
  EXPECT_EQ(Text(doc), "<r/>");
}

TEST(Editing, RemoveChildRefusesWhatIsNotAChild) {
  XmlDocument doc, other;
  ASSERT_TRUE(doc.ParseText("<r><a><x/></a><b/></r>"));
  ASSERT_TRUE(other.ParseText("<r><a/></r>"));
  XmlNode* a = doc.root->firstChild;
  // b keeps a parent pointer to r, so comparing that pointer is not enough: a child must be found
  // in the parent's own child list.
  XmlCursor removed = On(doc, {1});
  XmlNode* b = removed.GetNode();
  removed.RemoveNode();  // b keeps its parent link, but is out of the tree
  const std::string before = Text(doc);
  XmlCursor root(&doc);
  XmlCursor empty;
  EXPECT_FALSE(root.RemoveChild(nullptr));
  EXPECT_FALSE(root.RemoveChild(a->firstChild)) << "a grandchild";
  EXPECT_FALSE(root.RemoveChild(doc.root)) << "the element itself";
  EXPECT_FALSE(root.RemoveChild(other.root->firstChild)) << "another document's";
  EXPECT_FALSE(root.RemoveChild(b)) << "taken out by RemoveNode";
  EXPECT_FALSE(empty.RemoveChild(a));
  XmlCursor onRemoved = removed;
  EXPECT_FALSE(onRemoved.RemoveChild(a));
  EXPECT_EQ(Text(doc), before);
  EXPECT_EQ(Text(other), "<r><a/></r>");
}

TEST(Editing, RemoveAttributes) {
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText("<r a='1' b='2' c='3' b='4'><x k='v'/></r>"));
  XmlCursor root(&doc);
  std::set<void*> records;
  for (XmlAttribute* a = doc.root->firstAttribute; a != nullptr; a = a->next) records.insert(a);
  const char* name = nullptr;
  const char* value = nullptr;
  ASSERT_TRUE(root.FirstAttribute(&name, &value));
  ASSERT_TRUE(root.NextAttribute(&name, &value));
  // Of the two attributes named b only the first goes here; a, c and the second b are left for the
  // next call.
  root.RemoveAttribute("b");  // the current one: its record stays the cursor's
  root.RemoveAttributes();
  EXPECT_EQ(Text(doc), "<r><x k=\"v\"/></r>");
  EXPECT_FALSE(root.NextAttribute(&name, &value)) << "the iteration ended";
  std::set<void*> reused;
  // At least a, c and the second b must be free by now, so three allocations have to be served
  // from the old records.
  for (int i = 0; i < 3; ++i) reused.insert(doc.AllocateAttribute());
  EXPECT_TRUE(std::includes(records.begin(), records.end(), reused.begin(), reused.end()));
  root.RemoveAttributes();  // none left
  XmlCursor empty;
  empty.RemoveAttributes();
  EXPECT_EQ(Text(doc), "<r><x k=\"v\"/></r>");
}

TEST(Editing, InsertCopyAfterReturnsTheCopyAndStays) {
  XmlDocument doc, other;
  ASSERT_TRUE(doc.ParseText("<r><a k='1'><x>t</x></a><b/></r>"));
  ASSERT_TRUE(other.ParseText("<o><p q='2'/></o>"));
  XmlCursor root(&doc);
  const XmlCursor kept = root;
  XmlNode* a = doc.root->firstChild;
  XmlNode* b = a->nextSibling;
  XmlCursor fromA;
  fromA.Attach(&doc, a);
  XmlCursor fromP;
  fromP.Attach(&other, other.root->firstChild);

  XmlNode* copy = root.InsertCopyAfter(fromA, b);  // after the last, at depth 0
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(SameFields(root, kept));
  EXPECT_EQ(copy->parent, doc.root);
  EXPECT_EQ(copy->name, a->name) << "strings shared within one document";
  // Here the source lies in another document, whose strings end with it, so they may not be
  // shared.
  XmlNode* copied = root.InsertCopyAfter(fromP, a);  // between two
  ASSERT_NE(copied, nullptr);
  EXPECT_NE(copied->name, other.root->firstChild->name) << "strings copied from another";
  EXPECT_EQ(Text(doc), "<r><a k=\"1\"><x>t</x></a><p q=\"2\"/><b/><a k=\"1\"><x>t</x></a></r>");
  XmlCursor self(&doc);
  // The copy of r has to be complete before it is linked in, or copying would run into its own
  // result.
  EXPECT_NE(self.InsertCopyAfter(self, a), nullptr) << "the element into itself: copied first";
  EXPECT_TRUE(fuzz::LinksAgree(doc));

  const std::string before = Text(doc);
  // Child 1 is now the copy of r, which the last insert put right behind a.
  XmlCursor removed = On(doc, {1});
  XmlNode* p = removed.GetNode();
  removed.RemoveNode();
  const std::string withoutP = Text(doc);
  XmlCursor empty;
  EXPECT_EQ(root.InsertCopyAfter(fromA, nullptr), nullptr);
  EXPECT_EQ(root.InsertCopyAfter(fromA, a->firstChild), nullptr) << "a grandchild";
  EXPECT_EQ(root.InsertCopyAfter(fromA, p), nullptr) << "taken out by RemoveNode";
  EXPECT_EQ(root.InsertCopyAfter(empty, a), nullptr);
  EXPECT_EQ(empty.InsertCopyAfter(fromA, a), nullptr);
  EXPECT_EQ(root.InsertCopyAfter(removed, a), nullptr) << "a source out of the tree";
  EXPECT_NE(before, withoutP);
  EXPECT_EQ(Text(doc), withoutP);
}

TEST(Editing, InsertElementAfterReturnsTheElementAndStays) {
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText("<r><a>t</a><b/></r>"));
  XmlCursor root(&doc);
  const XmlCursor kept = root;
  XmlNode* a = doc.root->firstChild;
  XmlNode* b = a->nextSibling;
  XmlNode* last = root.InsertElementAfter("c", b);  // after the last, at depth 0
  ASSERT_NE(last, nullptr);
  XmlNode* between = root.InsertElementAfter("m", a);
  ASSERT_NE(between, nullptr);
  // Unlike InsertElement, the call returns the new element and leaves the cursor where it is.
  EXPECT_TRUE(SameFields(root, kept));
  EXPECT_EQ(between->parent, doc.root);
  EXPECT_EQ(Text(doc), "<r><a>t</a><m/><b/><c/></r>");
  EXPECT_TRUE(fuzz::LinksAgree(doc));

  // Child 1 is m, the element that between points to.
  XmlCursor removed = On(doc, {1});
  removed.RemoveNode();
  const std::string before = Text(doc);
  XmlCursor empty;
  EXPECT_EQ(root.InsertElementAfter("n", nullptr), nullptr);
  EXPECT_EQ(root.InsertElementAfter("n", doc.root), nullptr) << "the element itself";
  EXPECT_EQ(root.InsertElementAfter("n", between), nullptr) << "taken out by RemoveNode";
  EXPECT_EQ(root.InsertElementAfter("a b", a), nullptr) << "a name the parser would not read back";
  EXPECT_EQ(root.InsertElementAfter(nullptr, a), nullptr);
  EXPECT_EQ(empty.InsertElementAfter("n", a), nullptr);
  XmlCursor leaf = On(doc, {0});
  EXPECT_EQ(leaf.InsertElementAfter("n", a), nullptr) << "not a child of the cursor's element";
  EXPECT_EQ(Text(doc), before);
}

// Serves both SetValue and ReplaceValue. A nullptr result asks for the very pointer stored before,
// which shows that an equal text is not copied again.
struct ValueCase {
  const char* before;  // the document; the cursor stands on a
  const char* text;
  const char* result;  // nullptr: the result is the stored text itself
  const char* after;
};

TEST(Editing, SetValue) {
  // nullptr and "" both take the text away and return "". The same answer comes back when a has a
  // child, but there nothing changes, so the result alone does not tell a refusal from a cleared
  // text.
  const ValueCase kCases[] = {
      {"<r><a>old</a></r>", "new", "new", "<r><a>new</a></r>"},
      {"<r><a>old</a></r>", nullptr, "", "<r><a/></r>"},
      {"<r><a>old</a></r>", "", "", "<r><a/></r>"},
      {"<r><a/></r>", "v", "v", "<r><a>v</a></r>"},
      {"<r><a><c/></a></r>", "v", "", "<r><a><c/></a></r>"},  // has a child
      {"<r><a>same</a></r>", "same", nullptr, "<r><a>same</a></r>"},
  };
  for (const ValueCase& c : kCases) {
    XmlDocument doc;
    ASSERT_TRUE(doc.ParseText(c.before));
    XmlCursor a = On(doc, {0});
    const char* stored = a.GetValue();
    const char* result = a.SetValue(c.text);
    if (c.result == nullptr) {
      EXPECT_EQ(result, stored) << c.before;
    } else {
      EXPECT_STREQ(result, c.result) << c.before;
    }
    EXPECT_EQ(Text(doc), c.after) << c.before;
  }
  XmlCursor empty;
  EXPECT_STREQ(empty.SetValue("x"), "");
}

// The writer leaves out the text of an element with children; it shows once
// the children are gone and the text is not layout.
TEST(Editing, ReplaceValueAlsoReachesTheTextBeforeChildren) {
  // In contrast to SetValue a child is no obstacle here: the text in front of it is replaced and
  // the child stays.
  const ValueCase kCases[] = {
      {"<r><a>old</a></r>", "new", "new", "<r><a>new</a></r>"},
      {"<r><a>old<c/></a></r>", "new", "new", "<r><a>new</a></r>"},
      {"<r><a>old<c/></a></r>", nullptr, "", "<r><a/></r>"},
      {"<r><a>old<c/></a></r>", "", "", "<r><a/></r>"},
      {"<r><a><c/></a></r>", "v", "v", "<r><a>v</a></r>"},
      {"<r><a>same<c/></a></r>", "same", nullptr, "<r><a>same</a></r>"},
  };
  for (const ValueCase& c : kCases) {
    XmlDocument doc;
    ASSERT_TRUE(doc.ParseText(c.before));
    XmlCursor a = On(doc, {0});
    const char* stored = a.GetValue();
    const char* result = a.ReplaceValue(c.text);
    if (c.result == nullptr) {
      EXPECT_EQ(result, stored) << c.before;
    } else {
      EXPECT_STREQ(result, c.result) << c.before;
    }
    EXPECT_TRUE(fuzz::LinksAgree(doc)) << c.before;
    // With c gone the writer shows the text, and since none of these is layout, the removal keeps
    // it.
    a.RemoveChildren();
    EXPECT_EQ(Text(doc), c.after) << c.before;
  }
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText("<r><a>t<c/></a></r>"));
  XmlCursor removed = On(doc, {0});
  removed.RemoveNode();
  XmlCursor empty;
  // nullptr marks a refusal here, where SetValue gives "".
  EXPECT_EQ(empty.ReplaceValue("x"), nullptr);
  EXPECT_EQ(removed.ReplaceValue("x"), nullptr);
}

// Each of duplicate names is reached through the iteration, which SetAttribute
// (the first of them) cannot do.
TEST(Editing, SetCurrentAttributeValue) {
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText("<r><a k='1' k='2' j='3'/><b k='4'/></r>"));
  XmlCursor a = On(doc, {0});
  const char *name, *value;
  ASSERT_TRUE(a.FirstAttribute(&name, &value));
  ASSERT_TRUE(a.NextAttribute(&name, &value));
  // The iteration stands on the second k, which is the one that changes; the first keeps its 1.
  EXPECT_STREQ(a.SetCurrentAttributeValue("two"), "two");
  ASSERT_TRUE(a.NextAttribute(&name, &value));
  const char* stored = value;
  EXPECT_EQ(a.SetCurrentAttributeValue("3"), stored) << "the same value is kept";
  // An empty value is stored and the attribute stays, unlike SetValue, where "" means no text.
  EXPECT_STREQ(a.SetCurrentAttributeValue(""), "");
  EXPECT_EQ(Text(doc), "<r><a k=\"1\" k=\"two\" j=\"\"/><b k=\"4\"/></r>");

  // A null value is refused and removes nothing, other than in SetAttribute.
  EXPECT_EQ(a.SetCurrentAttributeValue(nullptr), nullptr);
  ASSERT_TRUE(a.FirstAttribute(&name, &value));
  // The copy brings the iteration along, still on a's first k. Once it has moved to b, the
  // attribute is no longer one of its element.
  XmlCursor moved = a;
  ASSERT_TRUE(moved.MoveToNextSibling());
  EXPECT_EQ(moved.SetCurrentAttributeValue("x"), nullptr) << "the attribute is not the element's";
  // The record is out of the chain but still leads to the one behind it, so a write is refused
  // while NextAttribute goes on to the second k.
  a.RemoveAttribute("k");  // the first k, the current one: kept out of the chain
  EXPECT_EQ(a.SetCurrentAttributeValue("x"), nullptr);
  ASSERT_TRUE(a.NextAttribute(&name, &value));
  EXPECT_STREQ(value, "two");
  XmlCursor fresh = On(doc, {1});
  EXPECT_EQ(fresh.SetCurrentAttributeValue("x"), nullptr) << "no iteration";
  XmlCursor empty;
  EXPECT_EQ(empty.SetCurrentAttributeValue("x"), nullptr);
  EXPECT_EQ(Text(doc), "<r><a k=\"two\" j=\"\"/><b k=\"4\"/></r>");
}

TEST(Editing, SetName) {
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText("<r><a/></r>"));
  XmlCursor a = On(doc, {0});
  const char* stored = a.GetName();
  EXPECT_EQ(a.SetName("a"), stored) << "the current name is kept, not copied";
  // An empty name is refused with "" and a null one with nullptr; the element is still called a
  // after both.
  EXPECT_STREQ(a.SetName(""), "");
  EXPECT_EQ(a.SetName(nullptr), nullptr);
  EXPECT_STREQ(a.GetName(), "a");
  const char* renamed = a.SetName("b");
  EXPECT_STREQ(renamed, "b");
  EXPECT_EQ(a.GetName(), renamed);
  EXPECT_EQ(Text(doc), "<r><b/></r>");
  const char* arg = "z";
  XmlCursor empty;
  // Without an element the argument itself is handed back, the same pointer.
  EXPECT_EQ(empty.SetName(arg), arg);
}

// Every "" handed out is one static string, never a string of the document.
TEST(Editing, EmptyResultsAreOneStaticString) {
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText("<r><a k='v'>t</a><b/></r>"));
  XmlCursor a = On(doc, {0});
  XmlCursor r(&doc);
  // A braced list is evaluated from left to right, so the second SetValue already finds a without
  // text. r has children and refuses its value.
  const char* results[] = {a.SetName(""), a.SetValue(nullptr), a.SetValue(""), r.SetValue("x"),
                           a.SetAttribute("k", nullptr), a.StoreAttribute("q", nullptr, false),
                           XmlCursor().SetValue("x")};
  // Compares addresses, not characters.
  for (const char* result : results) EXPECT_EQ(result, results[0]);
  EXPECT_STREQ(results[0], "");
  EXPECT_EQ(Text(doc), "<r><a/><b/></r>");
}

TEST(Editing, SetAttribute) {
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText("<r><a k='1' m='2' k='3'/></r>"));
  XmlCursor a = On(doc, {0});
  const char* stored = a.GetAttributeValue("m");
  EXPECT_EQ(a.SetAttribute("m", "2"), stored) << "an equal value is kept, not copied";
  EXPECT_STREQ(a.SetAttribute("n", "4"), "4");
  EXPECT_EQ(Text(doc), "<r><a k=\"1\" m=\"2\" k=\"3\" n=\"4\"/></r>");
  // k occurs twice. Setting and removing both act on the first one only, so the k with value 3 is
  // still there after the removal.
  EXPECT_STREQ(a.SetAttribute("k", "5"), "5");  // the first of the name
  EXPECT_STREQ(a.SetAttribute("k", nullptr), "");
  EXPECT_EQ(Text(doc), "<r><a m=\"2\" k=\"3\" n=\"4\"/></r>");
  a.RemoveAttribute("absent");
  a.RemoveAttribute("k");
  EXPECT_EQ(Text(doc), "<r><a m=\"2\" n=\"4\"/></r>");

  // Without copies the caller's pointers are stored as they are.
  static char name[] = "s";
  static char value[] = "shared";
  EXPECT_EQ(a.StoreAttribute(name, value, false), value);
  EXPECT_EQ(a.GetNode()->firstAttribute->next->next->name, name);
  static char other[] = "other";
  // The name is matched by its characters: the literal here is another string than the stored one,
  // and yet no second s appears.
  EXPECT_EQ(a.StoreAttribute("s", other, false), other);
  EXPECT_EQ(a.GetAttributeValue("s"), other);

  // Null names and empty cursors are refused.
  EXPECT_EQ(a.SetAttribute(nullptr, "x"), nullptr);
  EXPECT_EQ(a.StoreAttribute(nullptr, "x", false), nullptr);
  a.RemoveAttribute(nullptr);
  EXPECT_EQ(XmlCursor().SetAttribute("x", "y"), nullptr);
  EXPECT_EQ(XmlCursor().StoreAttribute("x", "y", true), nullptr);
  EXPECT_EQ(Text(doc), "<r><a m=\"2\" n=\"4\" s=\"other\"/></r>");
}

// Removing the attribute an iteration stands on lets the iteration go on
// with the next one.
TEST(Editing, RemoveWhileIterating) {
  // Each letter names an attribute to remove when the iteration reaches it; the empty string
  // removes nothing.
  const char* const kRemove[] = {"", "p", "q", "r", "pqr"};
  for (const char* remove : kRemove) {
    XmlDocument doc;
    ASSERT_TRUE(doc.ParseText("<a p='1' q='2' r='3'/>"));
    XmlCursor cursor(&doc);
    std::string visited;
    const char* name;
    const char* value;
    for (bool more = cursor.FirstAttribute(&name, &value); more; more = cursor.NextAttribute(&name, &value)) {
      visited += name;
      // The current attribute is unlinked in the middle of the loop; NextAttribute must still find
      // the one behind it.
      if (std::strchr(remove, name[0]) != nullptr) cursor.RemoveAttribute(name);
    }
    EXPECT_EQ(visited, "pqr") << remove;
    std::string kept;
    for (XmlAttribute* at = doc.root->firstAttribute; at != nullptr; at = at->next) {
      if (std::strchr(remove, at->name[0]) == nullptr) kept += at->name;
      else ADD_FAILURE() << at->name << " still linked";
    }
    // Kept and removed together make three, so no other attribute was lost: with "q", 2 are kept
    // and 1 is removed.
    EXPECT_EQ(kept.size() + std::strlen(remove), 3u) << remove;
  }

  // Attributes removed ahead of the iteration are not visited, and the
  // iteration never steps onto a record the document took back.
  struct AheadCase {
    char at;              // the attribute on which the removals happen
    const char* removed;  // in this order
    const char* visited;
  };
  // With "pq" at p, the current record goes first and then the one it leads to, so the next step
  // must be r and not the released q. "qp" does the same in the other order. In "rq" p itself
  // stays, and the iteration ends there because nothing is left behind it.
  const AheadCase kAhead[] = {
      {'p', "pq", "pr"}, {'p', "qp", "pr"}, {'q', "qr", "pq"}, {'p', "pqr", "p"}, {'p', "rq", "p"},
  };
  for (const AheadCase& c : kAhead) {
    XmlDocument doc;
    ASSERT_TRUE(doc.ParseText("<a p='1' q='2' r='3'/>"));
    XmlCursor cursor(&doc);
    std::string visited;
    const char* name;
    for (bool more = cursor.FirstAttribute(&name, nullptr); more; more = cursor.NextAttribute(&name, nullptr)) {
      ASSERT_NE(name, nullptr) << c.removed;
      visited += name;
      if (name[0] != c.at) continue;
      // The temporary string lives until the call returns, and gives the single letter a
      // terminator.
      for (const char* r = c.removed; *r != 0; ++r) cursor.RemoveAttribute(std::string(1, *r).c_str());
    }
    EXPECT_EQ(visited, c.visited) << "at " << c.at << " removing " << c.removed;
  }

  // Any other attribute goes back to the document at once.
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText("<a p='1' q='2'/>"));
  XmlCursor cursor(&doc);
  // No iteration has begun, so the cursor has no claim on the record.
  XmlAttribute* q = doc.root->firstAttribute->next;
  cursor.RemoveAttribute("q");
  EXPECT_EQ(doc.freeAttributes, q);
}

TEST(Editing, CopyAttributeFrom) {
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText("<r><a id='x' k='1'/><b id='y'/></r>"));
  XmlDocument other;
  ASSERT_TRUE(other.ParseText("<o k='2'/>"));
  XmlCursor a = On(doc, {0});
  XmlCursor b = On(doc, {1});
  XmlCursor o(&other);

  // Within one document the strings are shared.
  const char* shared = a.CopyAttributeFrom(b, "id");
  EXPECT_EQ(shared, b.GetAttributeValue("id"));
  EXPECT_EQ(a.GetAttributeValue("id"), shared);
  EXPECT_EQ(a.CopyAttributeFrom(b, "k"), nullptr) << "b lacks k: a keeps it";
  EXPECT_STREQ(a.GetAttributeValue("k"), "1");

  // Between documents the value is copied, and a missing one is removed.
  const char* copied = a.CopyAttributeFrom(o, "k");
  EXPECT_STREQ(copied, "2");
  EXPECT_NE(copied, o.GetAttributeValue("k"));
  // A missing attribute is treated in two ways: within one document a keeps its own and nullptr
  // comes back; from another document a loses it and the answer is "".
  EXPECT_STREQ(a.CopyAttributeFrom(o, "id"), "");
  EXPECT_EQ(a.GetAttributeValue("id"), nullptr);

  // An empty cursor on either side is refused and changes nothing.
  XmlCursor nowhere;
  nowhere.document = &other;
  XmlCursor nowhereHere;
  nowhereHere.document = &doc;
  EXPECT_EQ(a.CopyAttributeFrom(XmlCursor(), "k"), nullptr);
  EXPECT_EQ(a.CopyAttributeFrom(nowhere, "k"), nullptr);
  EXPECT_EQ(a.CopyAttributeFrom(nowhereHere, "k"), nullptr);
  EXPECT_EQ(XmlCursor().CopyAttributeFrom(o, "k"), nullptr);
  EXPECT_EQ(a.CopyAttributeFrom(o, nullptr), nullptr);
  EXPECT_EQ(Text(doc), "<r><a k=\"2\"/><b id=\"y\"/></r>");
}

TEST(Editing, CopyValueFrom) {
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText("<r><a>one</a><b>two</b><c><x/></c><d/></r>"));
  XmlCursor a = On(doc, {0});
  XmlCursor b = On(doc, {1});
  XmlCursor c = On(doc, {2});
  XmlCursor d = On(doc, {3});
  const char* text = a.GetValue();
  // Copying from itself must not give the text up before it is read; the pointer stays the same.
  EXPECT_EQ(a.CopyValueFrom(a), text);
  EXPECT_STREQ(a.CopyValueFrom(b), "two");
  EXPECT_STREQ(c.CopyValueFrom(b), "") << "c has a child";
  // a took its text from b before this, and keeps it when b loses its own.
  EXPECT_STREQ(b.CopyValueFrom(d), "") << "d has no text: b's goes";
  EXPECT_EQ(a.CopyValueFrom(XmlCursor()), nullptr);
  EXPECT_EQ(XmlCursor().CopyValueFrom(a), nullptr);
  EXPECT_EQ(Text(doc), "<r><a>two</a><b/><c><x/></c><d/></r>");
}

// When a copy cannot be had nothing changes, and a record taken for it goes
// back to the document.
TEST(Editing, FailedCopiesChangeNothing) {
  FaultGuard guard;
  const std::string big(400, 'v');  // larger than any block the store has yet
  XmlDocument doc;
  ASSERT_NE(doc.CreateRoot("r"), nullptr);
  XmlCursor cursor(&doc);
  ASSERT_NE(cursor.SetAttribute("k", "1"), nullptr);
  ASSERT_TRUE(cursor.InsertElement("a", InsertLastChild));
  ASSERT_NE(cursor.SetValue("t"), nullptr);
  const std::string tree = Text(doc);

  // From here on every allocation fails until the reset, so whatever works has to fit in the
  // memory already there.
  MemoryFailAt(1, true);
  XmlCursor before = cursor;
  // The node record still fits in the existing block, but the 401 bytes of the name do not, so the
  // record must go to the free list.
  EXPECT_FALSE(cursor.InsertElement(big.c_str(), InsertAfter));
  EXPECT_TRUE(SameFields(before, cursor));
  ASSERT_NE(doc.freeNodes, nullptr) << "the node record was given back";
  XmlNode* released = doc.freeNodes;
  EXPECT_EQ(cursor.SetName(big.c_str()), nullptr);
  EXPECT_EQ(cursor.SetValue(big.c_str()), nullptr);
  XmlCursor root(&doc);
  // Three ways to fail: the new value of an existing attribute, the value of a new one, and the
  // name of a new one. In the first the old k must keep its 1.
  EXPECT_EQ(root.SetAttribute("k", big.c_str()), nullptr);
  EXPECT_EQ(root.SetAttribute("n", big.c_str()), nullptr);
  EXPECT_EQ(root.SetAttribute(big.c_str(), "v"), nullptr);
  ASSERT_NE(doc.freeAttributes, nullptr) << "the attribute record was given back";
  MemoryResetFault();
  EXPECT_EQ(Text(doc), tree);

  // The short name can be stored, and the insert takes its record from the free list.
  ASSERT_TRUE(cursor.InsertElement("b", InsertAfter));
  EXPECT_EQ(cursor.GetNode(), released);
}

}  // namespace
