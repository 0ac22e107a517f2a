// Cursors left on records that went out of the tree: the element RemoveNode
// took out (the cursor keeps only its way back into the tree) and the
// descendants released with it (nothing left at all). Every operation through
// such a cursor is refused or reads nothing of the records the document took
// back: right after the removal, after CompactStrings freed the old strings,
// after new elements took the released records, and after the way back itself
// was released. Meant to run under AddressSanitizer, where a read of a freed
// string fails the test.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/xml/tree_probe.h"
#include "xml/cursor.h"
#include "xml/document.h"
#include "xml/merge.h"
#include "xml/nodelist.h"

namespace {

std::string Text(XmlDocument& doc) {
  doc.formatFlags = FormatNoDeclaration;
  const char* text = doc.WriteText(nullptr, 0);
  return text != nullptr ? text : "<null>";
}

std::string Str(const char* s) { return s != nullptr ? "'" + std::string(s) + "'" : "null"; }
std::string Str(bool b) { return b ? "true" : "false"; }

uint32_t AcceptAll(XmlCursor*, XmlCursor*, uintptr_t) { return MergeAccept | MergeCopy | MergeCreate; }

// The reproducers as they were reported.
TEST(Removed, SetNameAfterCompactStrings) {
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText("<a><b/></a>"));
  XmlCursor c(&doc);
  ASSERT_TRUE(c.MoveToFirstChild());
  c.RemoveNode();
  ASSERT_TRUE(doc.CompactStrings());
  EXPECT_EQ(c.SetName("x"), nullptr);
  EXPECT_STREQ(c.GetName(), "");
  EXPECT_EQ(Text(doc), "<a/>");
}

TEST(Removed, AttributeIterationEndsWithTheElement) {
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText("<r><a x=\"1\" y=\"2\"/><b z=\"3\"/></r>"));
  XmlCursor b = On(doc, {1});
  b.RemoveNode();
  XmlCursor a = On(doc, {0});
  const char* name;
  const char* value;
  ASSERT_TRUE(a.FirstAttribute(&name, &value));
  a.RemoveNode();
  std::string seen;
  while (a.NextAttribute(&name, &value)) seen += Str(name) + "=" + Str(value) + " ";
  EXPECT_EQ(seen, "");
  EXPECT_FALSE(a.CurrentAttribute(&name, &value));
  EXPECT_EQ(Text(doc), "<r/>");
}

// Another cursor's iteration stood on the attributes when the element went.
TEST(Removed, OtherCursorsIterationStopsAtReleasedAttributes) {
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText("<r><a x=\"1\" y=\"2\"/></r>"));
  XmlCursor reader = On(doc, {0});
  XmlCursor remover = reader;
  const char* name;
  ASSERT_TRUE(reader.FirstAttribute(&name, nullptr));
  remover.RemoveNode();
  EXPECT_FALSE(reader.CurrentAttribute(&name, nullptr));
  EXPECT_FALSE(reader.NextAttribute(&name, nullptr));
  EXPECT_FALSE(reader.NextAttribute(&name, nullptr));
}

// An attribute RemoveAttribute took out under the iteration: it is no longer
// current, the iteration goes on after it, and its strings are not handed out
// after CompactStrings.
TEST(Removed, RemovedCurrentAttributeIsNotReadable) {
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText("<a p=\"1\" q=\"2\"/>"));
  XmlCursor cursor(&doc);
  const char* name;
  const char* value;
  ASSERT_TRUE(cursor.FirstAttribute(&name, &value));
  cursor.RemoveAttribute("p");
  ASSERT_TRUE(doc.CompactStrings());
  EXPECT_FALSE(cursor.CurrentAttribute(&name, &value));
  ASSERT_TRUE(cursor.NextAttribute(&name, &value));
  EXPECT_STREQ(name, "q");
  EXPECT_STREQ(value, "2");
}

// What becomes of the records around a cursor left on a removed element.
enum class Aftermath {
  None,
  Compacted,        // CompactStrings freed the strings of the removed records
  Reused,           // new elements took every released record, then compaction
  WayBackReleased,  // the parent and the next sibling went to the free lists too
};

const char* const kAftermathNames[] = {"none", "compacted", "reused", "way back released"};

struct Scene {
  XmlDocument doc;
  XmlDocument other;
  XmlCursor removed;     // left by RemoveNode on <a>
  XmlCursor descendant;  // stood on <d>, below <a>, when <a> went
  XmlCursor live;        // on <s>, an element of the tree

  explicit Scene(Aftermath aftermath) {
    EXPECT_TRUE(doc.ParseText("<r k='0'><p><a x='1' y='2'><c/><d z='3'>t</d></a><b w='4'/></p><s v='5'>u</s></r>"));
    EXPECT_TRUE(other.ParseText("<o><e/></o>"));
    removed = On(doc, {0, 0});
    descendant = On(doc, {0, 0, 1});
    live = On(doc, {1});
    const char* name;
    EXPECT_TRUE(removed.FirstAttribute(&name, nullptr));
    EXPECT_TRUE(descendant.FirstAttribute(&name, nullptr));
    removed.RemoveNode();
    EXPECT_EQ(Text(doc), "<r k=\"0\"><p><b w=\"4\"/></p><s v=\"5\">u</s></r>");
    if (aftermath == Aftermath::WayBackReleased) {
      XmlCursor top(&doc);
      top.RemoveChildren();
      live = top;
    }
    if (aftermath == Aftermath::Reused) {
      XmlCursor top(&doc);
      while (doc.freeNodes != nullptr || doc.freeAttributes != nullptr) {
        XmlCursor n = top;
        EXPECT_TRUE(n.InsertElement("n", InsertLastChild));
        EXPECT_NE(n.SetAttribute("m", "6"), nullptr);
        EXPECT_NE(n.SetValue("new text"), nullptr);
      }
    }
    if (aftermath != Aftermath::None) {
      EXPECT_TRUE(doc.CompactStrings());
    }
  }
};

// One operation through a cursor out of the tree; the result as text.
struct Operation {
  const char* name;
  std::function<std::string(Scene&, XmlCursor&)> run;
  const char* result;
};

const Operation kOperations[] = {
    {"GetName", [](Scene&, XmlCursor& c) { return Str(c.GetName()); }, "''"},
    {"GetValue", [](Scene&, XmlCursor& c) { return Str(c.GetValue()); }, "null"},
    {"HasChildren", [](Scene&, XmlCursor& c) { return Str(c.HasChildren()); }, "false"},
    {"GetAttributeValue", [](Scene&, XmlCursor& c) { return Str(c.GetAttributeValue("x")); }, "null"},
    {"GetAttributeValue z", [](Scene&, XmlCursor& c) { return Str(c.GetAttributeValue("z")); }, "null"},
    {"FindInheritedAttribute", [](Scene&, XmlCursor& c) { return Str(c.FindInheritedAttribute("k")); }, "null"},
    {"CurrentAttribute",
     [](Scene&, XmlCursor& c) {
       const char* n = nullptr;
       const char* v = nullptr;
       return Str(c.CurrentAttribute(&n, &v)) + Str(n) + Str(v);
     },
     "falsenullnull"},
    {"NextAttribute",
     [](Scene&, XmlCursor& c) {
       const char* n = nullptr;
       const char* v = nullptr;
       std::string out = Str(c.NextAttribute(&n, &v)) + Str(n) + Str(v);
       return out + Str(c.NextAttribute(&n, &v));
     },
     "falsenullnullfalse"},
    {"FirstAttribute",
     [](Scene&, XmlCursor& c) {
       const char* n = nullptr;
       std::string out = Str(c.FirstAttribute(&n, nullptr)) + Str(n);
       return out + Str(c.NextAttribute(&n, nullptr)) + Str(c.CurrentAttribute(&n, nullptr));
     },
     "falsenullfalsefalse"},
    {"MoveToFirstChild", [](Scene&, XmlCursor& c) { return Str(c.MoveToFirstChild()); }, "false"},
    {"BeginWalk", [](Scene&, XmlCursor& c) { return Str(c.BeginWalk()); }, "false"},
    {"InsertElement",
     [](Scene&, XmlCursor& c) {
       std::string out;
       for (int position = InsertAfter; position <= InsertLastChild; ++position) {
         XmlCursor probe = c;
         out += Str(probe.InsertElement("n", static_cast<InsertPosition>(position)));
       }
       return out;
     },
     "falsefalsefalsefalsefalse"},
    {"InsertNode",
     [](Scene& s, XmlCursor& c) {
       XmlNode* fresh = s.doc.AllocateNode();
       fresh->name = s.doc.CopyString("n");
       return Str(c.InsertNode(fresh, InsertLastChild)) + Str(c.InsertNode(fresh, InsertAfter));
     },
     "falsefalse"},
    {"InsertCopy into", [](Scene& s, XmlCursor& c) { return Str(c.InsertCopy(s.live, InsertLastChild)); }, "false"},
    {"InsertCopy from",
     [](Scene& s, XmlCursor& c) {
       XmlCursor o(&s.other);
       return Str(s.live.InsertCopy(c, InsertLastChild)) + Str(o.InsertCopy(c, InsertLastChild));
     },
     "falsefalse"},
    {"CopySubtree", [](Scene& s, XmlCursor& c) { return Str(CopySubtree(&s.other, c.GetNode(), true) != nullptr); },
     "false"},
    {"RemoveNode", [](Scene&, XmlCursor& c) { c.RemoveNode(); return std::string(); }, ""},
    {"RemoveChildren", [](Scene&, XmlCursor& c) { c.RemoveChildren(); return std::string(); }, ""},
    {"SetName", [](Scene&, XmlCursor& c) { return Str(c.SetName("n")) + Str(c.GetName()); }, "null''"},
    {"SetValue", [](Scene&, XmlCursor& c) { return Str(c.SetValue("v")) + Str(c.GetValue()); }, "nullnull"},
    {"ClearValue", [](Scene&, XmlCursor& c) { c.ClearValue(); return Str(c.GetValue()); }, "null"},
    {"SetAttribute", [](Scene&, XmlCursor& c) { return Str(c.SetAttribute("x", "9")); }, "null"},
    {"StoreAttribute", [](Scene&, XmlCursor& c) { return Str(c.StoreAttribute("n", "9", false)); }, "null"},
    {"RemoveAttribute", [](Scene&, XmlCursor& c) { c.RemoveAttribute("x"); return std::string(); }, ""},
    {"CopyAttributeFrom into",
     [](Scene& s, XmlCursor& c) {
       XmlCursor o(&s.other);
       return Str(c.CopyAttributeFrom(s.live, "v")) + Str(c.CopyAttributeFrom(o, "v"));
     },
     "nullnull"},
    {"CopyAttributeFrom from",
     [](Scene& s, XmlCursor& c) {
       XmlCursor o(&s.other);
       return Str(s.live.CopyAttributeFrom(c, "x")) + Str(o.CopyAttributeFrom(c, "x"));
     },
     "nullnull"},
    {"CopyValueFrom into", [](Scene& s, XmlCursor& c) { return Str(c.CopyValueFrom(s.live)); }, "null"},
    {"CopyValueFrom from", [](Scene& s, XmlCursor& c) { return Str(s.live.CopyValueFrom(c)); }, "null"},
    {"CopyNodeContent",
     [](Scene& s, XmlCursor& c) {
       XmlCursor o(&s.other);
       return Str(CopyNodeContent(&c, &s.live)) + Str(CopyNodeContent(&s.live, &c)) + Str(CopyNodeContent(&c, &o));
     },
     "falsefalsefalse"},
    {"MergeTree",
     [](Scene& s, XmlCursor& c) {
       XmlCursor o(&s.other);
       XmlCursor live = s.live;
       std::string out = Str(MergeTree(&c, &o, nullptr, AcceptAll, nullptr, 0));
       out += Str(MergeTree(&o, &c, nullptr, AcceptAll, nullptr, 0));
       out += Str(MergeTree(&o, &live, &c, AcceptAll, nullptr, 0));
       return out + Str(MergeTree(&live, &c, nullptr, AcceptAll, nullptr, 0));
     },
     "falsefalsefalsefalse"},
    {"SelectFirstNode",
     [](Scene& s, XmlCursor& c) {
       std::string out;
       for (const char* path : {"..", "../*", "*", "/r", "//s", "@x", "ancestor::*", "following-sibling::*"}) {
         XmlCursor probe = c;
         XmlCursor found = probe.SelectFirstNode(path);
         out += Str(found.GetNode() == nullptr) + std::to_string(s.doc.lastPathError) + " ";
       }
       return out;
     },
     "true4 true4 true4 true4 true4 true4 true4 true4 "},
    {"SelectNodes",
     [](Scene& s, XmlCursor& c) {
       XmlNodeList* list = c.SelectNodes("..");
       std::string out = list != nullptr ? std::to_string(list->GetCount()) : "null";
       delete list;
       return out + " " + std::to_string(s.doc.lastPathError);
     },
     "0 4"},
};

// The operations give the same answers on the removed element and on the
// released descendant, in every aftermath; the tree is never changed.
TEST(Removed, EveryOperationIsRefused) {
  for (Aftermath aftermath : {Aftermath::None, Aftermath::Compacted, Aftermath::Reused, Aftermath::WayBackReleased}) {
    for (const Operation& op : kOperations) {
      for (bool onDescendant : {false, true}) {
        // A released record that a new element took is that element now.
        if (onDescendant && aftermath == Aftermath::Reused) continue;
        Scene scene(aftermath);
        const std::string before = Text(scene.doc);
        XmlCursor cursor = onDescendant ? scene.descendant : scene.removed;
        const XmlCursor start = cursor;
        const std::string label = std::string(op.name) + (onDescendant ? " on the descendant" : " on the element") +
                                  ", aftermath " + kAftermathNames[static_cast<int>(aftermath)];
        EXPECT_EQ(op.run(scene, cursor), op.result) << label;
        EXPECT_EQ(Text(scene.doc), before) << label;
        EXPECT_EQ(Text(scene.other), "<o><e/></o>") << label;
        EXPECT_EQ(cursor.GetNode(), start.GetNode()) << label;
        EXPECT_EQ(cursor.GetDepth(), start.GetDepth()) << label;
      }
    }
  }
}

// The removed element keeps its way back while the elements it leads to are
// in the tree, or themselves kept by a removal; a released descendant has no
// way anywhere.
TEST(Removed, WayBackLeadsOnlyIntoTheTree) {
  struct Case {
    Aftermath aftermath;
    bool onDescendant;
    const char* moves;  // parent, next sibling, first sibling: "name" or "-" when refused
  };
  const Case kCases[] = {
      {Aftermath::None, false, "p b b"},
      {Aftermath::Compacted, false, "p b b"},
      {Aftermath::Reused, false, "p b b"},
      {Aftermath::WayBackReleased, false, "- - -"},
      {Aftermath::None, true, "- - -"},
      {Aftermath::Compacted, true, "- - -"},
      {Aftermath::WayBackReleased, true, "- - -"},
  };
  for (const Case& c : kCases) {
    Scene scene(c.aftermath);
    const XmlCursor start = c.onDescendant ? scene.descendant : scene.removed;
    std::string moves;
    XmlCursor probe = start;
    moves += probe.MoveToParent() ? probe.GetName() : "-";
    probe = start;
    moves += std::string(" ") + (probe.MoveToNextSibling() ? probe.GetName() : "-");
    probe = start;
    probe.MoveToFirstSibling();
    moves += std::string(" ") + (probe.GetNode() != start.GetNode() ? probe.GetName() : "-");
    EXPECT_EQ(moves, c.moves) << kAftermathNames[static_cast<int>(c.aftermath)]
                              << (c.onDescendant ? " descendant" : " element");
  }
}

// A removed element whose parent was removed as well climbs onto it, and from
// there back into the tree; a walk that removes what it visits carries on.
TEST(Removed, WayBackThroughRemovedParentsAndWalks) {
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText("<r><p><a/><b/></p><q/></r>"));
  XmlCursor a = On(doc, {0, 0});
  XmlCursor p = On(doc, {0});
  a.RemoveNode();
  p.RemoveNode();
  ASSERT_TRUE(doc.CompactStrings());
  ASSERT_TRUE(a.MoveToParent());
  EXPECT_EQ(a.GetNode(), p.GetNode());
  ASSERT_TRUE(a.MoveToNextSibling());
  EXPECT_STREQ(a.GetName(), "q");

  ASSERT_TRUE(doc.ParseText("<r><a><x/></a><b/><c><y/></c></r>"));
  XmlCursor walker(&doc);
  std::string visited;
  ASSERT_TRUE(walker.BeginWalk());
  for (WalkStep step = WalkEnter; step != WalkDone; step = walker.WalkNext()) {
    if (step != WalkEnter) continue;
    visited += walker.GetName();
    if (walker.GetName()[0] != 'b') walker.RemoveNode();
  }
  EXPECT_EQ(visited, "abc");
  EXPECT_EQ(Text(doc), "<r><b/></r>");
}

// The last child taken out leaves no sibling chain: MoveToFirstSibling stays
// where it is instead of leaving the cursor on nothing.
TEST(Removed, LastChildRemovedKeepsItsCursor) {
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText("<r><a/></r>"));
  XmlCursor a = On(doc, {0});
  XmlNode* removed = a.GetNode();
  a.RemoveNode();
  EXPECT_TRUE(a.MoveToFirstSibling());
  EXPECT_EQ(a.GetNode(), removed);
  EXPECT_TRUE(a.MoveToParent());
  EXPECT_EQ(a.GetNode(), doc.root);
}

// The owner's extra bytes go with the record: an element taken out keeps
// its record and so its bytes; a released record has none to give.
TEST(Removed, ExtraBytesStayWithTheRemovedElementOnly) {
  XmlDocument doc(8);
  ASSERT_TRUE(doc.ParseText("<r><a><c/></a></r>"));
  XmlCursor a = On(doc, {0});
  XmlCursor c = On(doc, {0, 0});
  void* extra = a.GetNodeExtra();
  ASSERT_NE(extra, nullptr);
  ASSERT_NE(c.GetNodeExtra(), nullptr);
  a.RemoveNode();
  EXPECT_EQ(a.GetNodeExtra(), extra);
  EXPECT_EQ(c.GetNodeExtra(), nullptr);
}

// A removed element cannot come back through InsertNode: it has no name the
// tree may hold, and nothing of it is left to write.
TEST(Removed, RemovedElementCannotBeInsertedAgain) {
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText("<r><a/><b/></r>"));
  XmlCursor a = On(doc, {0});
  XmlCursor b = On(doc, {1});
  a.RemoveNode();
  EXPECT_FALSE(b.InsertNode(a.GetNode(), InsertAfter));
  EXPECT_FALSE(b.InsertNode(doc.freeNodes, InsertAfter));
  EXPECT_EQ(Text(doc), "<r><b/></r>");
}

}  // namespace
