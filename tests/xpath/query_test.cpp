// Path queries through the entry points, each row both ways - the text
// through XmlCursor's SelectNodes and SelectFirstNode, and a CompiledPath
// compiled once: the r/a1/a2/b1/b2 tree with one row per (start, path)
// giving the selection in order, the code and where the caller's cursor is
// left; then the faults a literal evaluator has - attribute steps that never
// end, exponential retries, unlinked elements, deep and wide trees - the
// codes and texts at the surface, and a compiled path's life apart from the
// documents it runs on.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "xml/cursor.h"
#include "xml/nodelist.h"
#include "xml/parser.h"
#include "xpath/query.h"

namespace {

// r
// +- a1 (x="1")
// |  +- b1 "t"
// |  +- b2 (y="2")
// +- a2
const char kTree[] = "<r><a x=\"1\"><b>t</b><b y=\"2\"/></a><a/></r>";

class QueryTree : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(doc.ParseText(kTree));
    XmlNode* r = doc.root;
    ids[r] = "r";
    ids[r->firstChild] = "a1";
    ids[r->firstChild->nextSibling] = "a2";
    ids[r->firstChild->firstChild] = "b1";
    ids[r->firstChild->firstChild->nextSibling] = "b2";
    for (auto& entry : ids) nodes[entry.second] = entry.first;
  }
  // A cursor placed on the element, at depth 0 there.
  XmlCursor At(const std::string& id) {
    XmlCursor c;
    c.Attach(&doc, nodes.at(id));
    return c;
  }
  std::string Ids(XmlNodeList* list) {
    std::string s;
    for (XmlListCell* cell = list->first; cell != nullptr; cell = cell->next) {
      if (!s.empty()) s += " ";
      s += ids.count(cell->position->node) != 0 ? ids[cell->position->node] : "?";
    }
    return s;
  }
  XmlDocument doc;
  std::map<XmlNode*, std::string> ids;
  std::map<std::string, XmlNode*> nodes;
};

struct QueryCase {
  const char* start;
  const char* path;
  const char* selection;
  uint32_t code;
  const char* leftOn;  // where the caller's cursor ends
};

const QueryCase kQueries[] = {
    {"r", "a", "a1 a2", PathErrorNone, "r"},
    {"r", "a/b", "b1 b2", PathErrorNone, "r"},
    {"r", "*", "a1 a2", PathErrorNone, "r"},
    {"r", "*/b", "b1 b2", PathErrorNone, "r"},
    {"r", "*b", "b1 b2", PathErrorNone, "r"},
    {"r", "a[@x='1']", "a1", PathErrorNone, "r"},
    {"r", "a[@x='1']/b", "b1 b2", PathErrorNone, "r"},
    {"r", "a[b='t']", "a1", PathErrorNone, "r"},
    {"r", "a[b!='t']", "", PathErrorNoMatch, "r"},
    {"r", "a[b]", "a1", PathErrorNone, "r"},
    {"r", "a[@x]", "a1", PathErrorNone, "r"},
    {"r", "a[@x!='2']", "a1", PathErrorNone, "r"},
    {"a1", "b[@x!='2']", "b2", PathErrorNone, "a1"},  // attributes, but no x
    {"r", "a[b!='u']", "a1", PathErrorNone, "r"},
    {"r", "a[='v']", "a1 a2", PathErrorNone, "r"},
    {"r", "a/@x", "a1", PathErrorNone, "r"},
    {"r", "a/@x/b", "b1 b2", PathErrorNone, "r"},
    {"r", "a/@x/..", "", PathErrorNoMatch, "r"},
    {"r", "a/a", "a1 a2", PathErrorNone, "r"},
    {"r", "//b", "b1 b2", PathErrorNone, "r"},
    {"b2", "//b", "b1 b2", PathErrorNone, "r"},
    {"r", "//a", "a1 a2", PathErrorNone, "r"},
    {"r", "//r", "r", PathErrorNone, "r"},
    {"a2", "/a", "a1 a2", PathErrorNone, "r"},
    {"r", "/r", "", PathErrorNoMatch, "r"},
    {"r", "r", "", PathErrorNoMatch, "r"},
    {"r", "//", "", PathErrorNoMatch, "r"},
    {"b2", "ancestor::a", "a1", PathErrorNone, "r"},
    {"b2", "ancestor::*", "a1 r", PathErrorNone, "r"},
    {"b2", "ancestor-or-self::*", "b2 a1 r", PathErrorNone, "r"},
    {"b2", "ancestor::", "", PathErrorNoMatch, "r"},
    {"b1", "following-sibling::b", "b2", PathErrorNone, "b2"},
    {"b1", "preceding-sibling::*", "", PathErrorNoMatch, "b1"},
    {"b2", "preceding-sibling::b", "b1", PathErrorNone, "b2"},
    {"r", "following-sibling::*", "", PathErrorNoMatch, "r"},
    {"b1", "..", "a1", PathErrorNone, "b1"},
    {"b1", "../a", "a1", PathErrorNone, "b1"},
    {"b1", "../b", "", PathErrorNoMatch, "b1"},
    {"b1", "..[@x]", "a1", PathErrorNone, "b1"},
    {"a1", "[@x]", "a1", PathErrorNone, "a1"},
    {"r", "descendant::b", "b1 b2", PathErrorNone, "a2"},
    {"b1", "descendant::*", "", PathErrorNoMatch, "b1"},
    {"r", "a/ancestor::r", "", PathErrorNoMatch, "r"},
    {"r", "a//", "", PathErrorNoMatch, "r"},
    {"r", "a//b", "b1 b2", PathErrorNone, "r"},
    {"r", "//a//a", "a1 a2", PathErrorNone, "r"},
    {"r", "//*//*", "a1 b1 b2 a2", PathErrorNone, "r"},
    {"r", "*/..", "r", PathErrorNone, "r"},
    {"r", "3", "", PathErrorNoMatch, "r"},
    {"r", "a[3]", "", PathErrorUnsupported, "r"},
    {"r", "a/b$c", "", PathErrorInvalidCharacter, "r"},
    {"r", "", "", PathErrorMalformed, "r"},
    {"r", "/", "", PathErrorMalformed, "r"},
    {"r", "a[@x='1' and @y='2']", "", PathErrorUnsupported, "r"},
    // A second predicate is refused, not dropped: dropped, these would select
    // a1 whatever its y, and b2, which has no x.
    {"r", "a[@x='1'][@y='zzz']", "", PathErrorUnsupported, "r"},
    {"a1", "b[@y][@x]", "", PathErrorUnsupported, "a1"},
    {"r", "*[b][@x]/b", "", PathErrorUnsupported, "r"},
    {"b1", "..[@x][b]", "", PathErrorUnsupported, "b1"},
    {"r", "a[@x]/[b='t']", "a1", PathErrorNone, "r"},
    {"a1", "b[@y]/[@x]", "", PathErrorNoMatch, "a1"},
};

// The two ways a caller can run a path.
enum class Way { AsText, Compiled };
const Way kWays[] = {Way::AsText, Way::Compiled};

const char* WayName(Way way) { return way == Way::AsText ? " as text" : " compiled"; }

// One path, run either way from any cursor.
struct PathRunner {
  const char* text;
  Way way;
  CompiledPath compiled;
  PathRunner(const char* text, Way way) : text(text), way(way) {
    if (way == Way::Compiled) compiled.Compile(text);
  }
  XmlNodeList* SelectNodes(XmlCursor& c) const {
    return way == Way::AsText ? c.SelectNodes(text) : compiled.SelectNodes(c);
  }
  XmlCursor SelectFirstNode(XmlCursor& c) const {
    return way == Way::AsText ? c.SelectFirstNode(text) : compiled.SelectFirstNode(c);
  }
};

TEST_F(QueryTree, SelectsInFirstReachedOrder) {
  for (Way way : kWays) {
    for (const QueryCase& c : kQueries) {
      std::string label = std::string(c.start) + ": «" + c.path + "»" + WayName(way);
      PathRunner path(c.path, way);
      XmlCursor cursor = At(c.start);
      XmlNodeList* list = path.SelectNodes(cursor);
      EXPECT_EQ(doc.lastPathError, c.code) << label;
      bool listed = c.code == PathErrorNone || c.code == PathErrorNoMatch;
      EXPECT_EQ(list != nullptr, listed) << label;
      if (list != nullptr) {
        EXPECT_EQ(Ids(list), c.selection) << label;
        EXPECT_TRUE(list->current == list->first) << label;
      }
      delete list;
      if (c.code == PathErrorNone || c.code == PathErrorNoMatch) {
        EXPECT_EQ(ids[cursor.node], c.leftOn) << label;
      }

      XmlCursor again = At(c.start);
      XmlCursor first = path.SelectFirstNode(again);
      EXPECT_EQ(doc.lastPathError, c.code) << label;
      if (c.code == PathErrorNone) {
        EXPECT_EQ(ids[first.node], std::string(c.selection).substr(0, std::string(c.selection).find(' ')))
            << label;
        EXPECT_EQ(first.document, &doc) << label;
      } else {
        EXPECT_EQ(first.document, nullptr) << label;
        EXPECT_EQ(first.node, nullptr) << label;
        EXPECT_EQ(first.depth, 0) << label;
        EXPECT_EQ(first.attribute, nullptr) << label;
      }
      if (c.code == PathErrorNone || c.code == PathErrorNoMatch) {
        EXPECT_EQ(ids[again.node], c.leftOn) << label;
      }
    }
  }
}

// The stored copy is the cursor as it stood at the match: depth counted from
// where the caller placed it, the attribute an "@" step or predicate stood
// on, and the caller's walk fields.
TEST_F(QueryTree, RecordsTheCursorAtTheMatch) {
  XmlAttribute* x = nodes["a1"]->firstAttribute;
  XmlCursor r = At("r");
  r.walkStartDepth = 7;
  r.walkDescending = 1;
  XmlCursor got = r.SelectFirstNode("a/@x");
  EXPECT_EQ(got.node, nodes["a1"]);
  EXPECT_EQ(got.attribute, x);
  EXPECT_EQ(got.depth, 1);
  EXPECT_EQ(got.walkStartDepth, 7);
  EXPECT_EQ(got.walkDescending, 1);
  EXPECT_EQ(r.attribute, nullptr);

  got = At("r").SelectFirstNode("a[@x='1']");
  EXPECT_EQ(got.attribute, x);
  got = At("r").SelectFirstNode("a/b");
  EXPECT_EQ(got.depth, 2);
  got = At("b2").SelectFirstNode("ancestor::*");
  EXPECT_EQ(got.node, nodes["a1"]);
  EXPECT_EQ(got.depth, -1);
  got = At("b2").SelectFirstNode("/a");
  EXPECT_EQ(got.depth, 1);

  XmlCursor at = At("r");
  at.attribute = x;
  delete at.SelectNodes("@x");
  EXPECT_EQ(at.attribute, nullptr);
}

// What each predicate form decides, at the element a path starting with
// "[" is applied to.
TEST(Query, PredicatesHoldAsDocumented) {
  struct Row {
    const char* xml;
    const char* path;
    bool holds;
  };
  const Row rows[] = {
      {"<r><b>u</b><b>t</b></r>", "[b='t']", true},  // not only the first b
      {"<r><b/></r>", "[b='']", false},              // no text never equals
      {"<r><b></b></r>", "[b]", true},
      {"<r/>", "[b]", false},
      {"<r><b/></r>", "[b!='x']", true},            // no text counts as unequal
      {"<r><b>x</b><b>y</b></r>", "[b!='x']", false},
      {"<r><c>y</c></r>", "[b!='x']", false},        // no b at all
      {"<r/>", "[b!='x']", false},
      {"<r y=\"1\" x=\"2\"/>", "[@x]", true},
      {"<r y=\"1\" x=\"2\"/>", "[@x='2']", true},
      {"<r y=\"1\" x=\"2\"/>", "[@x='1']", false},
      {"<r y=\"1\"/>", "[@x!='1']", true},         // attributes, none named x
      {"<r/>", "[@x!='1']", false},                 // no attributes at all
      {"<r x=\"1\"/>", "[@x!='1']", false},
      {"<r/>", "[='v']", true},
  };
  for (const Row& row : rows) {
    XmlDocument doc;
    ASSERT_TRUE(doc.ParseText(row.xml)) << row.xml;
    XmlCursor r(&doc);
    XmlCursor got = r.SelectFirstNode(row.path);
    EXPECT_EQ(got.node != nullptr, row.holds) << row.xml << " «" << row.path << "»";
    EXPECT_EQ(doc.lastPathError, row.holds ? PathErrorNone : PathErrorNoMatch) << row.path;
  }
}

// A predicate on an attribute leaves the attribute position on its hit, so
// the recorded element carries it; [@name] stops only at the first
// attribute and otherwise ends cleared.
TEST(Query, PredicatesLeaveTheAttributePosition) {
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText("<r><e y=\"1\" x=\"2\"/><f x=\"2\" y=\"1\"/></r>"));
  struct Row {
    const char* path;
    const char* element;
    const char* attribute;  // null: cleared
  };
  const Row rows[] = {
      {"e[@x]", "e", nullptr}, {"f[@x]", "f", "x"},     {"e[@x='2']", "e", "x"},
      {"f[@y='1']", "f", "y"}, {"*[@y='1']", "e", "y"},
  };
  for (const Row& row : rows) {
    XmlCursor r(&doc);
    XmlCursor got = r.SelectFirstNode(row.path);
    ASSERT_EQ(doc.lastPathError, PathErrorNone) << row.path;
    EXPECT_STREQ(got.GetName(), row.element) << row.path;
    if (row.attribute == nullptr) {
      EXPECT_EQ(got.attribute, nullptr) << row.path;
    } else {
      ASSERT_NE(got.attribute, nullptr) << row.path;
      EXPECT_STREQ(got.attribute->name, row.attribute) << row.path;
    }
  }
}

TEST_F(QueryTree, ErrorTexts) {
  const char* const texts[] = {"",
                               "Invalid Character in xpath",
                               "Reserved word in xpath",
                               "Malformed xpath expression",
                               "No match found",
                               "Unsupported xpath exression",
                               "Unknown error",
                               "Unknown error"};
  for (uint32_t code = 0; code < 8; ++code) {
    doc.lastPathError = static_cast<PathError>(code);  // codes past the last read as unknown
    EXPECT_STREQ(doc.GetPathErrorText(), texts[code]) << code;
  }
  XmlCursor c = At("r");
  c.SelectFirstNode("nothing");
  EXPECT_STREQ(doc.GetPathErrorText(), "No match found");
  c.SelectFirstNode("a");
  EXPECT_STREQ(doc.GetPathErrorText(), "");
}

// Stepping the cursor's one attribute field while the steps after "@id"
// move it onto b's attributes went round b's chain for ever.
TEST(Query, AttributeStepKeepsItsOwnPlace) {
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText("<r><a id=\"1\"><b type=\"k\" id=\"2\"/></a></r>"));
  XmlCursor c(&doc);
  XmlCursor b = c.SelectFirstNode("a/@id/b[@type='k']");
  EXPECT_EQ(doc.lastPathError, PathErrorNone);
  EXPECT_EQ(b.node, doc.root->firstChild->firstChild);
  EXPECT_EQ(b.attribute, b.node->firstAttribute);
}

// Appends a child after previous (null: as the first child).
XmlNode* Child(XmlDocument& doc, XmlNode* parent, const char* name, XmlNode* previous = nullptr) {
  XmlNode* n = doc.AllocateNode();
  n->name = doc.CopyString(name);
  n->parent = parent;
  (previous != nullptr ? previous->nextSibling : parent->firstChild) = n;
  return n;
}

// Each further "a" doubles the retries of a literal evaluation (children,
// then the element itself); forty of them must still answer at once. Only
// the deepest a matches the whole path: the last step is retried there.
TEST(Query, RetriesDoNotMultiply) {
  XmlDocument doc;
  doc.CreateRoot("r");
  XmlNode* n = doc.root;
  std::string path;
  for (int i = 0; i < 40; ++i) {
    n = Child(doc, n, "a");
    path += "a/";
  }
  path += "x";
  XmlCursor c(&doc);
  XmlNodeList* list = c.SelectNodes(path.c_str());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->GetCount(), 0);
  delete list;
  path.back() = 'a';
  list = c.SelectNodes(path.c_str());
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->GetCount(), 1);
  EXPECT_EQ(list->first->position->node, n);
  delete list;
}

// Each "//" re-walks the subtree below every element the step before it
// matched: «//*//*//*//*» on a chain of 3,000 elements costs about 3,000^4 / 24
// calls when every call is evaluated afresh. Every element from the fourth
// level down is selected, in document order.
TEST(Query, DescendantStepsDoNotMultiply) {
  XmlDocument doc;
  doc.CreateRoot("n");
  std::vector<XmlNode*> chain = {doc.root};
  for (int i = 1; i < 3000; ++i) chain.push_back(Child(doc, chain.back(), "n"));
  XmlCursor c(&doc);
  XmlNodeList* list = c.SelectNodes("//*//*//*//*");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->GetCount(), 2997);
  size_t i = 3;
  for (XmlListCell* cell = list->first; cell != nullptr; cell = cell->next, ++i) {
    ASSERT_EQ(cell->position->node, chain[i]) << i;
  }
  delete list;
}

// A cursor may stay on an element that was taken out of its parent's chain.
// Finding it again among the siblings never ended; the query answers from
// the saved position instead.
TEST(Query, UnlinkedElementEndsEveryScan) {
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText("<r><a/><b/><c/></r>"));
  XmlNode* b = doc.root->firstChild->nextSibling;
  doc.root->firstChild->nextSibling = b->nextSibling;  // unlinked, parent kept
  struct Row {
    const char* path;
    int count;
  };
  const Row rows[] = {{"..", 1}, {"following-sibling::*", 0}, {"preceding-sibling::*", 0},
                      {"../*", 1}, {"ancestor::*", 1}};
  for (const Row& row : rows) {
    XmlCursor c;
    c.Attach(&doc, b);
    XmlNodeList* list = c.SelectNodes(row.path);
    ASSERT_NE(list, nullptr) << row.path;
    EXPECT_EQ(list->GetCount(), row.count) << row.path;
    delete list;
  }
}

// Trees built by editing are not held to the parser's 64 levels: evaluation
// must not use the machine stack per level. The cursor's 16-bit depth keeps
// it within 32,767 levels below and 32,768 above where it starts; a query
// that needs to go further fails with code 3 instead of answering for the
// part it reached, and one that stays within reach answers as usual.
struct DeepCase {
  int start;          // level in the chain of the starting element
  int16_t depth;      // the starting cursor's depth
  std::string path;
  uint32_t code;
  int32_t count;      // entries listed; -1 for no list
};

TEST(Query, DeepTreeFailsBeyondTheCursorsReach) {
  const int kLevels = 100000;
  XmlDocument doc;
  doc.CreateRoot("n");
  std::vector<XmlNode*> chain{doc.root};
  for (int i = 1; i < kLevels; ++i) chain.push_back(Child(doc, chain.back(), "n"));
  const DeepCase kCases[] = {
      {0, 0, "//n", PathErrorMalformed, -1},
      {0, 0, "descendant::n", PathErrorMalformed, -1},
      {0, 0, "n//n", PathErrorMalformed, -1},
      {kLevels - 1, 0, "ancestor-or-self::n", PathErrorMalformed, -1},
      {kLevels - 1, 0, "ancestor::*", PathErrorMalformed, -1},
      {0, 0, "*", PathErrorNone, 1},
      {0, 0, std::string(5000, '*'), PathErrorNone, 1},
      {kLevels - 10, 0, "descendant::n", PathErrorNone, 9},
      {kLevels / 2, 0, "../..", PathErrorNone, 1},
      {kLevels / 2, 0, "n/n[n]", PathErrorNone, 1},
      // One level short of the limit: the child is in reach, its child not.
      {kLevels / 2, INT16_MAX - 1, "*", PathErrorNone, 1},
      {kLevels / 2, INT16_MAX - 1, "*[n]", PathErrorMalformed, -1},
      {kLevels / 2, INT16_MAX - 1, "n/n", PathErrorMalformed, -1},
      {kLevels / 2, INT16_MAX - 1, "n[n]", PathErrorMalformed, -1},
      {kLevels / 2, INT16_MAX - 1, "n/@k", PathErrorNoMatch, 0},  // tested in place
      {kLevels / 2, INT16_MIN + 1, "..", PathErrorNone, 1},
      {kLevels / 2, INT16_MIN + 1, "../..", PathErrorMalformed, -1},
  };
  for (Way way : kWays) {
    for (const DeepCase& c : kCases) {
      std::string label = std::to_string(c.start) + " " + c.path.substr(0, 20) + WayName(way);
      PathRunner path(c.path.c_str(), way);
      XmlCursor cursor;
      cursor.Attach(&doc, chain[c.start]);
      cursor.depth = c.depth;
      XmlCursor again = cursor;
      XmlNodeList* list = path.SelectNodes(cursor);
      EXPECT_EQ(doc.lastPathError, c.code) << label;
      EXPECT_EQ(list != nullptr ? list->GetCount() : -1, c.count) << label;
      delete list;
      XmlCursor first = path.SelectFirstNode(again);
      EXPECT_EQ(first.node != nullptr, c.code == PathErrorNone) << label;
    }
  }
}

// One parent with many children: listing each child once and returning from
// ".." must not cost a pass over the children per child.
TEST(Query, WideTreeStaysLinear) {
  XmlDocument doc;
  doc.CreateRoot("r");
  XmlNode* previous = nullptr;
  for (int i = 0; i < 100000; ++i) previous = Child(doc, doc.root, "item", previous);
  XmlCursor c(&doc);
  XmlNodeList* list = c.SelectNodes("//item");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->GetCount(), 100000);
  delete list;
  list = c.SelectNodes("//item/..");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->GetCount(), 1);
  EXPECT_EQ(list->first->position->node, doc.root);
  delete list;
}

TEST(Query, CursorWithoutDocumentTouchesNothing) {
  XmlCursor empty;
  XmlCursor first = empty.SelectFirstNode("a");
  EXPECT_EQ(first.node, nullptr);
  XmlNodeList* list = empty.SelectNodes("a[");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->GetCount(), 0);
  EXPECT_EQ(list->GetDocument(), nullptr);
  delete list;

  XmlDocument rootless;
  rootless.lastPathError = static_cast<PathError>(9);
  XmlCursor nowhere(&rootless);
  list = nowhere.SelectNodes("/a");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->GetCount(), 0);
  EXPECT_EQ(rootless.lastPathError, PathErrorNoMatch);
  delete list;
  EXPECT_EQ(nowhere.SelectFirstNode("*").node, nullptr);
  EXPECT_EQ(rootless.lastPathError, PathErrorNoMatch);
}

// A compiled path keeps nothing of the documents it ran on: the same one
// answers on a second document, on a copy made after the first is gone, and
// from cursors placed anywhere.
TEST(CompiledPath, RunsOnAnyDocumentAndOutlivesThem) {
  CompiledPath path;
  ASSERT_EQ(path.Compile("item[@k='v']/@id"), PathErrorNone);
  auto expectIds = [&](XmlDocument& doc, const std::vector<std::string>& expected) {
    XmlCursor c(&doc);
    XmlNodeList* list = path.SelectNodes(c);
    ASSERT_NE(list, nullptr);
    std::vector<std::string> got;
    for (XmlListCell* cell = list->first; cell != nullptr; cell = cell->next) {
      ASSERT_NE(cell->position->attribute, nullptr);
      got.push_back(cell->position->attribute->value);
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(list->GetDocument(), &doc);
    delete list;
  };
  {
    XmlDocument first;
    ASSERT_TRUE(first.ParseText("<r><item k=\"v\" id=\"1\"/><item id=\"2\"/><item k=\"v\" id=\"3\"/></r>"));
    expectIds(first, {"1", "3"});
    XmlDocument second;
    ASSERT_TRUE(second.ParseText("<s><item id=\"9\" k=\"v\"/></s>"));
    expectIds(second, {"9"});
    expectIds(first, {"1", "3"});
  }
  XmlDocument later;
  ASSERT_TRUE(later.ParseText("<r><x/><item k=\"w\" id=\"4\"/><item k=\"v\" id=\"5\"/></r>"));
  expectIds(later, {"5"});
  XmlCursor x(&later);
  x.MoveToFirstChild();
  EXPECT_EQ(path.SelectFirstNode(x).node, nullptr);
  EXPECT_EQ(later.lastPathError, PathErrorNoMatch);
}

// A path that does not compile gives its code from every run, and compiling
// again gives the new path's answers; one never compiled reads as code 3.
TEST(CompiledPath, KeepsItsCodeUntilCompiledAgain) {
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText(kTree));
  CompiledPath never;
  XmlCursor c(&doc);
  EXPECT_EQ(never.SelectNodes(c), nullptr);
  EXPECT_EQ(doc.lastPathError, PathErrorMalformed);

  CompiledPath path;
  EXPECT_EQ(path.Compile("a[3]"), PathErrorUnsupported);
  for (int run = 0; run < 2; ++run) {
    doc.lastPathError = PathErrorNone;
    EXPECT_EQ(path.SelectNodes(c), nullptr);
    EXPECT_EQ(doc.lastPathError, PathErrorUnsupported);
    EXPECT_EQ(path.SelectFirstNode(c).document, nullptr);
    EXPECT_EQ(doc.lastPathError, PathErrorUnsupported);
  }
  EXPECT_EQ(path.Compile("a/b"), PathErrorNone);
  XmlNodeList* list = path.SelectNodes(c);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->GetCount(), 2);
  delete list;
  EXPECT_EQ(path.Compile(nullptr), PathErrorMalformed);
  EXPECT_EQ(path.count, 0u);

  XmlCursor empty;
  list = path.SelectNodes(empty);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->GetDocument(), nullptr);
  delete list;
}

}  // namespace
