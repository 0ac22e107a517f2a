// Subtree copy: CopySubtree and InsertCopy keep shape and order, share or
// copy strings as the documents demand, give back every record when a copy
// or its insertion fails, and copies into their own deepest leaf stay safe to
// walk, write and release. CopyNodeContent, the merge's default copy.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/memory.h"
#include "xml/cursor.h"
#include "xml/document.h"
#include "xml/merge.h"
#include "tests/xml/tree_probe.h"

namespace {

// Small trees are parsed or built, copied, and compared as Shape strings, which show attributes in
// brackets, text in braces and children in parentheses. Equal shapes cannot tell a shared string
// from a copied one, so Strings gathers the addresses a subtree uses and the tests count the
// overlap. Failure tests arm the countdown only after parsing their inputs, and reset it before
// the next copy that has to succeed. LostRecordBytes then shows whether a failed copy left records
// behind.
const char kTree[] = "<r><a k='1' m='2'><c>text of c</c><d/></a><b n='3'>b text</b><e><f><g/></f></e></r>";

// Each element name occurs once in kTree, so the name alone picks the subtree.
struct CopyCase {
  const char* element;  // copied from kTree
  const char* shape;
};
// The rows for a and b end with their own content although siblings follow them in kTree: a copy
// takes the subtree, not what comes after it.
const CopyCase kCopies[] = {
    {"g", "g"},
    {"b", "b[n=3]{b text}"},
    {"a", "a[k=1,m=2](c{text of c} d)"},
    {"e", "e(f(g))"},
    {"r", "r(a[k=1,m=2](c{text of c} d) b[n=3]{b text} e(f(g)))"},
};

// Each element is copied twice: into its own document with strings shared, then into a fresh one
// with strings copied. The copies made in source stay detached, so later rows still find the
// originals.
TEST(CopySubtree, KeepsShapeAndSharesStringsOnlyWithinOneDocument) {
  XmlDocument source;
  ASSERT_TRUE(source.ParseText(kTree));
  for (const CopyCase& c : kCopies) {
    XmlNode* original = FindByName(source.root, c.element);
    ASSERT_NE(original, nullptr) << c.element;
    Strings originalStrings(original);
    for (bool copyStrings : {false, true}) {
      XmlDocument other;
      // A sharing copy points at strings the source document holds, so it is placed in that same
      // document; a separate document gets strings of its own.
      XmlDocument* into = copyStrings ? &other : &source;
      XmlNode* copy = CopySubtree(into, original, copyStrings);
      ASSERT_NE(copy, nullptr) << c.element;
      EXPECT_EQ(Shape(copy), c.shape) << c.element;
      // In kTree both a and b have a parent and a next sibling; null here shows that the copied
      // root does not carry those links over.
      EXPECT_EQ(copy->parent, nullptr) << c.element;
      EXPECT_EQ(copy->nextSibling, nullptr) << c.element;
      Strings copyStringsSet(copy);
      EXPECT_TRUE(copyStringsSet.linksAgree) << c.element;
      size_t shared = copyStringsSet.SharedWith(originalStrings);
      // Sharing is all or nothing: every string address of the copy is also the original's, or
      // none is.
      EXPECT_EQ(shared, copyStrings ? 0u : copyStringsSet.all.size()) << c.element;
    }
  }
  // By now source also holds five detached copies, and neither its tree nor a further copy is
  // disturbed by them.
  EXPECT_EQ(Shape(source.root), Shape(CopySubtree(&source, source.root, false)));
}

TEST(CopySubtree, RefusesMissingArguments) {
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText("<r/>"));
  EXPECT_EQ(CopySubtree(nullptr, doc.root, false), nullptr);
  EXPECT_EQ(CopySubtree(&doc, nullptr, false), nullptr);
}

// Every allocation of a copy fails in turn; each failure leaves null and no
// record outside the free lists, and the store stays usable.
TEST(CopySubtree, FailurePartWayGivesEverythingBack) {
  XmlDocument source;
  ASSERT_TRUE(source.ParseText(kTree));
  FaultGuard guard;
  uint32_t calls;
  {
    XmlDocument into;
    // Restarts the count after the parse of source, so that calls holds the copy's allocations
    // alone.
    MemoryResetFault();
    ASSERT_NE(CopySubtree(&into, source.root, true), nullptr);
    calls = MemoryCallCount();
  }
  // With three or more allocations, the later failures strike after earlier ones have succeeded,
  // when there is something to give back.
  ASSERT_GT(calls, 2u);
  for (uint32_t n = 1; n <= calls; ++n) {
    // A fresh document for each n repeats the conditions of the counting run, so the n-th
    // allocation is the same one.
    XmlDocument into;
    MemoryFailAt(n, false);
    EXPECT_EQ(CopySubtree(&into, source.root, true), nullptr) << n;
    // Has to come before the retry: a successful copy stays detached, and its records would count
    // as outside tree and free lists.
    EXPECT_EQ(LostRecordBytes(into), 0u) << n;
    MemoryResetFault();
    XmlNode* again = CopySubtree(&into, source.root, true);
    ASSERT_NE(again, nullptr) << n;
    EXPECT_EQ(Shape(again), Shape(source.root)) << n;
  }
}

struct InsertCopyCase {
  const char* target;  // element of "<t><x/><y/></t>" the cursor stands on
  InsertPosition position;
  const char* shape;
};
// The sibling positions refer to the whole row of siblings: InsertFirstSibling from y lands before
// x, and InsertLastSibling from x lands after y.
const InsertCopyCase kInsertCopies[] = {
    {"x", InsertAfter, "t(x a[k=1](c) y)"},
    {"y", InsertFirstSibling, "t(a[k=1](c) x y)"},
    {"x", InsertLastSibling, "t(x y a[k=1](c))"},
    {"t", InsertFirstChild, "t(a[k=1](c) x y)"},
    {"x", InsertLastChild, "t(x(a[k=1](c)) y)"},
};

TEST(InsertCopy, PlacesTheCopyAndCopiesStringsOnlyBetweenDocuments) {
  XmlDocument model;
  ASSERT_TRUE(model.ParseText("<a k='1'><c/></a>"));
  for (const InsertCopyCase& c : kInsertCopies) {
    for (bool sameDocument : {true, false}) {
      std::string row = std::string(c.target) + " " + std::to_string(c.position) +
                        (sameDocument ? " same" : " other");
      XmlDocument doc;
      ASSERT_TRUE(doc.ParseText("<t><x/><y/></t>"));
      XmlCursor source;
      if (sameDocument) {
        // Being detached, the source does not appear in the shape of doc.root, which therefore
        // shows only the inserted copy. Its strings are copied because model is another document.
        source.Attach(&doc, CopySubtree(&doc, model.root, true));  // detached, in doc
      } else {
        source.Attach(&model, model.root);
      }
      ASSERT_NE(source.GetNode(), nullptr) << row;
      XmlCursor before = source;
      XmlCursor target = OnElement(&doc, c.target);
      ASSERT_TRUE(target.InsertCopy(source, c.position)) << row;
      EXPECT_EQ(Shape(doc.root), c.shape) << row;
      // Success moves the target cursor onto the copy, which the checks below rely on to reach it;
      // the source cursor stays where it was.
      EXPECT_STREQ(target.GetName(), "a") << row;
      EXPECT_NE(target.GetNode(), source.GetNode()) << row;
      EXPECT_EQ(source.GetNode(), before.GetNode()) << row;
      EXPECT_EQ(source.GetDepth(), before.GetDepth()) << row;
      Strings copied(target.GetNode());
      EXPECT_TRUE(copied.linksAgree) << row;
      EXPECT_EQ(copied.SharedWith(Strings(source.GetNode())),
                sameDocument ? copied.all.size() : 0u)
          << row;
    }
  }
}

TEST(InsertCopy, RefusalLeavesTreeAndStorageAsTheyWere) {
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText("<t><x/><s><a/></s></t>"));
  XmlCursor source = OnElement(&doc, "s");
  XmlCursor empty;
  XmlCursor nowhere;
  // Unlike empty, this cursor has a document but stands on no node.
  nowhere.Attach(&doc, nullptr);
  struct Refusal {
    const char* why;
    XmlCursor target;
    XmlCursor source;
    InsertPosition position;
  };
  // The last row starts on the root, at depth 0, where a sibling would be a second root.
  const Refusal refusals[] = {
      {"empty target", empty, source, InsertLastChild},
      {"target nowhere", nowhere, source, InsertLastChild},
      {"empty source", XmlCursor(&doc), empty, InsertLastChild},
      {"source nowhere", XmlCursor(&doc), nowhere, InsertLastChild},
      {"position 5", XmlCursor(&doc), source, static_cast<InsertPosition>(5)},
      {"sibling at depth 0", XmlCursor(&doc), source, InsertAfter},
  };
  const std::string shape = Shape(doc.root);
  for (Refusal r : refusals) {
    // InsertCopy works on a second copy of the cursor, so r.target still holds the starting node
    // for the comparison.
    XmlCursor target = r.target;
    EXPECT_FALSE(target.InsertCopy(r.source, r.position)) << r.why;
    EXPECT_EQ(target.GetNode(), r.target.GetNode()) << r.why;
    EXPECT_EQ(Shape(doc.root), shape) << r.why;
    EXPECT_EQ(LostRecordBytes(doc), 0u) << r.why;
  }
}

TEST(InsertCopy, FailedCopyLeavesTheTreeAlone) {
  std::string many = "<a>";
  for (int i = 0; i < 16; ++i) many += "<b/>";
  XmlDocument model;
  ASSERT_TRUE(model.ParseText((many + "</a>").c_str()));
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText("<t/>"));
  // Seventeen records do not fit the record block a short parse leaves, so
  // the copy needs a block that cannot be had.
  ASSERT_LT(XmlDocument::BlockRemaining(doc.recordBlocks), 17 * doc.nodeSize);
  FaultGuard guard;
  // With true, every later allocation fails as well, so a second try for a block cannot rescue the
  // copy.
  MemoryFailAt(1, true);
  XmlCursor target(&doc);
  XmlCursor source(&model);
  EXPECT_FALSE(target.InsertCopy(source, InsertLastChild));
  MemoryResetFault();
  EXPECT_EQ(Shape(doc.root), "t");
  // On failure the cursor stays on the root instead of moving to a copy.
  EXPECT_EQ(target.GetNode(), doc.root);
  EXPECT_EQ(target.GetDepth(), 0);
  EXPECT_EQ(LostRecordBytes(doc), 0u);
}

// A tree copied into its own deepest leaf doubles its depth; the result is
// walked, written, compacted and released like any other.
TEST(InsertCopy, IntoItsOwnDeepestLeafStaysSafe) {
  XmlDocument doc;
  ASSERT_NE(doc.CreateRoot("l"), nullptr);
  XmlCursor build(&doc);
  // InsertElement moves the cursor onto the new element, so each pass goes one level deeper. The
  // root counts as depth 0, which puts the leaf at kMaxParseDepth - 1.
  for (int i = 1; i < kMaxParseDepth; ++i) {
    ASSERT_TRUE(build.InsertElement("l", InsertLastChild));
    ASSERT_NE(build.SetAttribute("i", std::to_string(i).c_str()), nullptr);
  }
  ASSERT_NE(build.SetValue("leaf"), nullptr);
  int depth = kMaxParseDepth - 1;
  for (int round = 0; round < 3; ++round) {
    XmlCursor leaf(&doc);
    // The move fails at an element without children and leaves the cursor there, so the empty loop
    // ends on the deepest leaf.
    while (leaf.MoveToFirstChild()) {
    }
    XmlCursor whole(&doc);
    // The source contains the target here; a copy that walked into the nodes it was adding would
    // never end.
    ASSERT_TRUE(leaf.InsertCopy(whole, InsertLastChild)) << round;
    // A chain of depth 3 has four levels; four more below its leaf make eight, depth 7 = 2 * 3 +
    // 1. The copy's root then stands at depth 4 = (7 + 1) / 2.
    depth = 2 * depth + 1;
    EXPECT_EQ(MaxDepth(doc.root), depth) << round;
    EXPECT_EQ(leaf.GetDepth(), (depth + 1) / 2) << round;
    EXPECT_TRUE(Strings(doc.root).linksAgree) << round;
  }
  std::string before = Shape(doc.root);
  ASSERT_TRUE(doc.CompactStrings());
  EXPECT_EQ(Shape(doc.root), before);
  uint32_t length = 0;
  const char* text = doc.WriteText(&length, 0);
  ASSERT_NE(text, nullptr);
  XmlDocument reread;
  EXPECT_FALSE(reread.ParseText(text));  // deeper than the parser accepts
  EXPECT_EQ(reread.lastError, ParseErrorTooDeep);

  XmlCursor top(&doc);
  top.RemoveChildren();
  // The root was given no attribute, as numbering began at 1 with its first descendant, so the
  // bare name is left.
  EXPECT_EQ(Shape(doc.root), "l");
}

// The copy walks by moving through parent links, so depth is no limit.
TEST(CopySubtree, CopiesTreesTenThousandLevelsDeep) {
  const int kLevels = 10000;
  XmlDocument doc;
  ASSERT_NE(doc.CreateRoot("l"), nullptr);
  XmlCursor build(&doc);
  for (int i = 1; i < kLevels; ++i) ASSERT_TRUE(build.InsertElement(i % 2 ? "a" : "b", InsertLastChild));
  ASSERT_NE(build.SetValue("bottom"), nullptr);
  // A sibling at the very bottom makes the copy step sideways at full depth before it climbs back;
  // the maximum depth stays kLevels - 1.
  ASSERT_TRUE(build.InsertElement("s", InsertAfter));
  for (bool copyStrings : {false, true}) {
    XmlDocument other;
    XmlDocument* into = copyStrings ? &other : &doc;
    XmlNode* copy = CopySubtree(into, doc.root, copyStrings);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(MaxDepth(copy), kLevels - 1);
    EXPECT_EQ(Shape(copy), Shape(doc.root));
    EXPECT_TRUE(Strings(copy).linksAgree);
  }
}

struct ContentCase {
  const char* from;
  const char* to;
  const char* shape;  // of the to element afterwards
};
// The first row overwrites k. In the second the text is dropped, since b has a child, yet the call
// succeeds. In the third m stays in front of the new k, and the old text goes because a has none.
const ContentCase kContents[] = {
    {"<a k='1' m='2'>x</a>", "<b k='0'/>", "b[k=1,m=2]{x}"},
    {"<a k='1' m='2'>x</a>", "<b><c/></b>", "b[k=1,m=2](c)"},
    {"<a k='1'/>", "<b m='3'>old</b>", "b[m=3,k=1]"},
    {"<a/>", "<b/>", "b"},
};

TEST(CopyNodeContent, CopiesTextAndAttributesSharingWithinOneDocument) {
  for (const ContentCase& c : kContents) {
    for (bool sameDocument : {true, false}) {
      std::string row = std::string(c.from) + " -> " + c.to + (sameDocument ? " same" : " other");
      XmlDocument doc;
      XmlDocument other;
      XmlCursor from;
      XmlCursor to;
      if (sameDocument) {
        ASSERT_TRUE(doc.ParseText((std::string("<r>") + c.from + c.to + "</r>").c_str()));
        from = OnElement(&doc, "a");
        to = OnElement(&doc, "b");
      } else {
        ASSERT_TRUE(doc.ParseText(c.from));
        ASSERT_TRUE(other.ParseText(c.to));
        from = XmlCursor(&doc);
        to = XmlCursor(&other);
      }
      EXPECT_TRUE(CopyNodeContent(&from, &to)) << row;
      EXPECT_EQ(Shape(to.GetNode()), c.shape) << row;
      // Values are stored anew; an attribute the element had keeps its name.
      size_t shared = 0, copied = 0;
      Strings source(from.GetNode());
      for (const XmlAttribute* a = to.GetNode()->firstAttribute; a != nullptr; a = a->next) {
        // Skips what only the target had, such as m in the third row.
        if (from.GetAttributeValue(a->name) == nullptr) continue;
        ++copied;
        shared += source.all.count(a->value);
        // Between documents a shared name counts too and would lift the total above 0. Within one
        // document it is left out, because the name may be the target's own. The first row gives
        // copied = 2 for k and m, so shared must be 2 or 0.
        if (!sameDocument) shared += source.all.count(a->name);
      }
      EXPECT_EQ(shared, sameDocument ? copied : 0u) << row;
    }
  }
}

TEST(CopyNodeContent, ReportsEmptyCursorsAndFailedStores) {
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText(("<a k='" + std::string(400, 'v') + "'/>").c_str()));
  XmlDocument other;
  ASSERT_TRUE(other.ParseText("<b/>"));
  XmlCursor from(&doc);
  XmlCursor to(&other);
  XmlCursor empty;
  EXPECT_FALSE(CopyNodeContent(&empty, &to));
  EXPECT_FALSE(CopyNodeContent(&from, &empty));
  EXPECT_FALSE(CopyNodeContent(nullptr, &to));
  FaultGuard guard;
  MemoryFailAt(1, true);  // the long value needs a block of its own
  EXPECT_FALSE(CopyNodeContent(&from, &to));
  MemoryResetFault();
  // The same cursors serve again after the failed store, and the whole value arrives.
  EXPECT_TRUE(CopyNodeContent(&from, &to));
  EXPECT_EQ(std::string(to.GetAttributeValue("k")), std::string(400, 'v'));
}

}  // namespace
