// Tree cursor: the walk sequence, depth rules, attribute iteration across
// moves, inherited attributes, empty cursors, copies and extra node bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "xml/cursor.h"
#include "xml/document.h"
#include "tests/xml/tree_probe.h"

namespace {

// Each test parses a short literal text, puts a cursor on an element by its child indexes and
// compares names, depths and return values with literals. A Parsed owns the document, so the node
// pointers and names a test holds are good as long as that local lives. WalkLog packs a whole walk
// into one string, which lets a single comparison check both the order and the kind of the steps.
// Some tests write cursor or document fields directly, such as depth or walkStartDepth, to reach
// states that plain moves would not give.
struct Parsed {
  XmlDocument doc;
  explicit Parsed(const char* text, uint16_t extraNodeBytes = 0) : doc(extraNodeBytes) {
    EXPECT_TRUE(doc.ParseText(text)) << text;
  }
};

// Takes a fixed number of steps and does not stop at done, so a caller can look past the end of a
// walk. With 0 steps only BeginWalk's answer and the name it leaves the cursor on are logged, as
// in "none:x".
std::string WalkLog(XmlCursor& cursor, int steps) {
  std::string log = cursor.BeginWalk() ? "begin:" : "none:";
  log += cursor.GetName();
  for (int i = 0; i < steps; ++i) {
    // Indexed by the value WalkNext returns, so the order has to match WalkStep: 0 done, 1 enter,
    // 2 leave.
    static const char* const kStep[] = {" done:", " enter:", " leave:"};
    log += kStep[cursor.WalkNext()];
    log += cursor.GetName();
  }
  return log;
}

TEST(Cursor, WalkVisitsEverySubtreeOnceAndRestarts) {
  Parsed p("<r><E><a><c/></a><b/></E><x/></r>");
  XmlCursor cursor = On(p.doc, {0});
  // The sixth step comes back to E and reports done; the seventh starts over and enters a, which
  // is why the depth ends at 2, one below E.
  EXPECT_EQ(WalkLog(cursor, 7),
            "begin:a enter:c leave:c leave:a enter:b leave:b done:E enter:a");
  EXPECT_EQ(cursor.GetDepth(), 2);

  // The walk is relative to where it began, at any depth, also a negative one.
  XmlCursor below;
  // Attach counts c as depth 0, so the two climbs reach E at -2, and the walk has to end when it
  // is back at -2.
  below.Attach(&p.doc, On(p.doc, {0, 0, 0}).GetNode());
  below.MoveToParent();
  below.MoveToParent();
  EXPECT_EQ(below.GetDepth(), -2);
  EXPECT_EQ(WalkLog(below, 6), "begin:a enter:c leave:c leave:a enter:b leave:b done:E");
  EXPECT_EQ(below.GetDepth(), -2);

  XmlCursor leaf = On(p.doc, {1});
  EXPECT_EQ(WalkLog(leaf, 0), "none:x");
}

TEST(Cursor, AssignmentKeepsTheWalkGoing) {
  Parsed p("<r><a><c/></a><b/></r>");
  XmlCursor cursor(&p.doc);
  ASSERT_TRUE(cursor.BeginWalk());
  std::string names;
  // Assigning a copy back inside the loop must not end the walk.
  for (WalkStep step = WalkEnter; step != WalkDone; step = cursor.WalkNext()) {
    if (step == WalkEnter) names += cursor.GetName();
    XmlCursor probe;
    // 7 and 0 are markers: assignment must copy the position but leave the target's walk fields
    // alone. If it took them along, writing probe back would give the running walk a start depth
    // of 7.
    probe.walkStartDepth = 7;
    probe.walkDescending = 0;
    probe = cursor;
    EXPECT_EQ(probe.walkStartDepth, 7);
    EXPECT_EQ(probe.walkDescending, 0);
    EXPECT_TRUE(probe.SameNode(cursor));
    EXPECT_EQ(probe.GetDepth(), cursor.GetDepth());
    cursor = probe;
  }
  EXPECT_EQ(names, "acb");
  EXPECT_STREQ(cursor.GetName(), "r");

  // The copy constructor, unlike assignment, takes the walk fields too.
  XmlCursor copy(cursor);
  EXPECT_EQ(copy.walkStartDepth, cursor.walkStartDepth);
  EXPECT_EQ(copy.walkDescending, cursor.walkDescending);
}

TEST(Cursor, MovesAndDepth) {
  Parsed p("<r><a><b/></a><c/></r>");
  XmlCursor empty;
  EXPECT_FALSE(empty.MoveToRoot());
  EXPECT_EQ(empty.GetNode(), nullptr);
  EXPECT_FALSE(empty.MoveToFirstChild() || empty.MoveToNextSibling() || empty.MoveToParent());
  EXPECT_TRUE(empty.MoveToFirstSibling());

  XmlCursor root(&p.doc);
  EXPECT_TRUE(root.MoveToFirstSibling());
  EXPECT_EQ(root.GetNode(), p.doc.root);
  EXPECT_FALSE(root.MoveToParent());
  EXPECT_FALSE(root.MoveToNextSibling());
  EXPECT_EQ(root.GetDepth(), 0);

  XmlCursor c = On(p.doc, {1});
  EXPECT_TRUE(c.MoveToFirstSibling());
  EXPECT_STREQ(c.GetName(), "a");
  EXPECT_TRUE(c.MoveToFirstSibling());
  EXPECT_STREQ(c.GetName(), "a");
  EXPECT_EQ(c.GetDepth(), 1);

  // Placed on b, then climbing above it.
  XmlCursor b;
  b.Attach(&p.doc, p.doc.root->firstChild->firstChild);
  // IsAtTop goes by the depth: true on b at 0, false on the root at -2.
  EXPECT_TRUE(b.IsAtTop());
  EXPECT_TRUE(b.MoveToParent());
  EXPECT_EQ(b.GetDepth(), -1);
  EXPECT_TRUE(b.MoveToParent());
  EXPECT_EQ(b.GetDepth(), -2);
  EXPECT_FALSE(b.IsAtTop());
  EXPECT_FALSE(b.MoveToParent());
  EXPECT_EQ(b.GetDepth(), -2);
  EXPECT_TRUE(b.MoveToRoot());
  EXPECT_TRUE(b.IsAtTop());

  // MoveToRoot without a root still resets the depth.
  XmlDocument none;
  XmlCursor lost = On(p.doc, {0, 0});
  // Only the document is swapped; the node is still b of the other one. The call fails, the depth
  // falls from 2 to 0 and the cursor stays on b.
  lost.document = &none;
  EXPECT_FALSE(lost.MoveToRoot());
  EXPECT_EQ(lost.GetDepth(), 0);
  EXPECT_STREQ(lost.GetName(), "b");

  // The depth never wraps: a move past the int16_t range is refused.
  XmlCursor high = On(p.doc, {0});
  // a has both a child and a parent, so the forced depth is the only thing that can stop either
  // move.
  high.depth = INT16_MAX;
  EXPECT_FALSE(high.MoveToFirstChild());
  EXPECT_STREQ(high.GetName(), "a");
  high.depth = INT16_MIN;
  EXPECT_FALSE(high.MoveToParent());
  EXPECT_EQ(high.GetDepth(), INT16_MIN);
}

TEST(Cursor, PlacementAndConstruction) {
  Parsed p("<r><a/></r>");
  p.doc.lastPathError = PathErrorMalformed;
  XmlCursor cursor(&p.doc);
  EXPECT_EQ(p.doc.lastPathError, 0u);
  EXPECT_EQ(cursor.GetNode(), p.doc.root);

  XmlDocument none;
  XmlCursor moved = On(p.doc, {0});
  // A failed placement leaves document, element and depth as they were.
  EXPECT_FALSE(moved.AttachToRoot(&none));
  EXPECT_EQ(moved.document, &p.doc);
  EXPECT_STREQ(moved.GetName(), "a");
  EXPECT_EQ(moved.GetDepth(), 1);
  EXPECT_FALSE(moved.AttachToRoot(nullptr));
  EXPECT_TRUE(moved.AttachToRoot(&p.doc));
  EXPECT_EQ(moved.GetDepth(), 0);

  XmlCursor onNothing(&none);
  EXPECT_EQ(onNothing.GetNode(), nullptr);
  XmlCursor onNull(static_cast<XmlDocument*>(nullptr));
  EXPECT_EQ(onNull.document, nullptr);
}

TEST(Cursor, EmptyCursorQueries) {
  XmlCursor empty;
  // Both pointers must come through the three failing calls unwritten.
  const char* name = "untouched";
  const char* value = "untouched";
  EXPECT_STREQ(empty.GetName(), "");
  EXPECT_EQ(empty.GetValue(), nullptr);
  EXPECT_FALSE(empty.HasChildren());
  EXPECT_EQ(empty.GetNodeExtra(), nullptr);
  EXPECT_EQ(empty.GetAttributeValue("a"), nullptr);
  EXPECT_EQ(empty.FindInheritedAttribute("a"), nullptr);
  EXPECT_FALSE(empty.FirstAttribute(&name, &value));
  EXPECT_FALSE(empty.NextAttribute(&name, &value));
  EXPECT_FALSE(empty.CurrentAttribute(&name, &value));
  EXPECT_STREQ(name, "untouched");
  EXPECT_STREQ(value, "untouched");
  EXPECT_FALSE(empty.BeginWalk());
  EXPECT_EQ(empty.WalkNext(), WalkDone);
  EXPECT_TRUE(empty.SameNode(XmlCursor()));
}

TEST(Cursor, AttributeIterationAcrossMoves) {
  Parsed p("<r><a x='1' y='2'/><b z='3'/></r>");
  XmlCursor cursor = On(p.doc, {0});
  const char* name = nullptr;
  const char* value = nullptr;
  ASSERT_TRUE(cursor.FirstAttribute(&name, &value));
  EXPECT_STREQ(name, "x");
  EXPECT_STREQ(value, "1");

  // Moving does not restart the iteration; FirstAttribute does.
  ASSERT_TRUE(cursor.MoveToNextSibling());
  // The iteration belongs to the attribute record, not to the element: on b it still gives x, then
  // y, of a.
  ASSERT_TRUE(cursor.CurrentAttribute(&name, &value));
  EXPECT_STREQ(name, "x");
  ASSERT_TRUE(cursor.NextAttribute(&name, &value));
  EXPECT_STREQ(name, "y");
  ASSERT_TRUE(cursor.FirstAttribute(&name, &value));
  EXPECT_STREQ(name, "z");
  EXPECT_STREQ(value, "3");

  // Running off the end sets the attribute to null but does not write the outputs, so name still
  // reads z.
  EXPECT_FALSE(cursor.NextAttribute(&name, &value));
  EXPECT_EQ(cursor.attribute, nullptr);
  EXPECT_FALSE(cursor.NextAttribute(&name, &value));
  EXPECT_FALSE(cursor.CurrentAttribute(&name, &value));
  EXPECT_STREQ(name, "z");

  // An element without attributes gives nothing to iterate.
  XmlCursor root(&p.doc);
  EXPECT_FALSE(root.FirstAttribute(&name, &value));
  EXPECT_EQ(root.attribute, nullptr);
}

// The path is a list of child indexes, empty for the root. nullptr means that the lookup finds
// nothing, while "" means that the attribute is there with an empty value, as k on a.
struct LookupCase {
  std::vector<int> path;
  const char* name;
  const char* own;        // GetAttributeValue
  const char* inherited;  // FindInheritedAttribute
};

TEST(Cursor, AttributeLookup) {
  Parsed p("<r lang='en' id='r'><a id='a' k=''><b k='1' k='2'/></a><c/></r>");
  const LookupCase kCases[] = {
      {{0, 0}, "lang", nullptr, "en"},  // only the root carries it
      {{0, 0}, "id", nullptr, "a"},     // the nearest ancestor wins
      {{0}, "id", "a", "a"},
      {{0, 0}, "k", "1", "1"},  // the first of a repeated name
      {{0}, "k", "", ""},
      {{1}, "k", nullptr, nullptr},
      {{1}, "ID", nullptr, nullptr},  // case matters
      {{}, "lang", "en", "en"},
  };
  for (const LookupCase& c : kCases) {
    XmlCursor cursor = On(p.doc, c.path);
    const char* own = cursor.GetAttributeValue(c.name);
    const char* inherited = cursor.FindInheritedAttribute(c.name);
    if (c.own == nullptr) {
      EXPECT_EQ(own, nullptr) << c.name;
    } else {
      EXPECT_STREQ(own, c.own) << c.name;
    }
    if (c.inherited == nullptr) {
      EXPECT_EQ(inherited, nullptr) << c.name;
    } else {
      EXPECT_STREQ(inherited, c.inherited) << c.name;
    }
    EXPECT_EQ(cursor.attribute, nullptr) << "lookups leave the iteration alone";
  }
}

TEST(Cursor, QueriesOnElements) {
  Parsed p("<r><a>text</a><b/></r>");
  XmlCursor a = On(p.doc, {0});
  XmlCursor b = On(p.doc, {1});
  EXPECT_STREQ(a.GetValue(), "text");
  // No text gives nullptr, not the empty string that GetName returns on an empty cursor.
  EXPECT_EQ(b.GetValue(), nullptr);
  EXPECT_TRUE(XmlCursor(&p.doc).HasChildren());
  EXPECT_FALSE(a.HasChildren());
  EXPECT_FALSE(a.SameNode(b));

  // SameNode looks at the element only.
  XmlCursor again;
  again.Attach(&p.doc, a.GetNode());
  const char* name;
  again.FirstAttribute(&name, &name);
  XmlCursor climbed = On(p.doc, {0});
  climbed.MoveToFirstSibling();
  EXPECT_NE(again.GetDepth(), a.GetDepth());
  EXPECT_TRUE(again.SameNode(a));
  EXPECT_TRUE(climbed.SameNode(a));
}

TEST(Cursor, NodeExtraOnlyWhereTheDocumentHasIt) {
  Parsed plain("<r><a/></r>");
  EXPECT_EQ(sizeof(XmlNode), plain.doc.nodeSize);
  EXPECT_EQ(XmlCursor(&plain.doc).GetNodeExtra(), nullptr);

  // Extra bytes of one element do not overlap any other record.
  Parsed extra("<r><a/><b/></r>", 5);
  XmlCursor r(&extra.doc);
  XmlCursor a = On(extra.doc, {0});
  XmlCursor b = On(extra.doc, {1});
  // The order matters: each record must still be zero after the ones before it were filled, and
  // the names and links are read after all three. The loop also covers the padding; with 8-byte
  // pointers 5 extra bytes become 8.
  for (XmlCursor* c : {&r, &a, &b}) {
    char* bytes = static_cast<char*>(c->GetNodeExtra());
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(bytes, reinterpret_cast<char*>(c->GetNode()) + sizeof(XmlNode));
    for (uint32_t i = 0; i < extra.doc.nodeSize - sizeof(XmlNode); ++i) {
      EXPECT_EQ(bytes[i], 0) << "handed out zeroed";
      bytes[i] = '\x5A';
    }
  }
  EXPECT_STREQ(a.GetName(), "a");
  EXPECT_STREQ(b.GetName(), "b");
  EXPECT_EQ(b.GetNode()->parent, r.GetNode());
  EXPECT_EQ(r.GetNode()->firstChild, a.GetNode());
}

}  // namespace
