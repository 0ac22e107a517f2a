// Evaluation against reference walks on generated trees: plain walks for
// four everyday paths, and for a wider set of paths - listed, then drawn at
// random from the grammar's pieces, then chosen to take each fast path - a
// direct recursive evaluation that asks every step afresh. Every path runs
// both ways, as text through XmlCursor::SelectNodes and as one CompiledPath
// run from every start; both must select the same elements in the same
// order, record the same depths and attribute positions, and give the same
// code.
#include "xpath/evaluation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "xml/cursor.h"
#include "xml/nodelist.h"
#include "xpath/query.h"
#include "xpath/syntax.h"

namespace {

// Generate fills nodes with pointers to the elements of doc, so they are good only as long as the
// tree itself.
struct Tree {
  XmlDocument doc;
  std::vector<XmlNode*> nodes;  // document order
};

// Names n, a, b; attribute k="v" or k="w" on some elements, j on others.
void Generate(Tree& t, uint32_t seed) {
  // Remainders of raw mt19937 draws, whose sequence the C++ standard fixes, give the same tree for
  // a seed with every library. The standard's distributions would not promise that, and a seed
  // printed by a failure could then mean another tree elsewhere.
  std::mt19937 random(seed);
  const char* const names[] = {"n", "a", "b"};
  t.doc.CreateRoot(names[random() % 3]);
  std::vector<std::pair<XmlNode*, int>> open = {{t.doc.root, 0}};
  // 10 to 59 attempts, not elements: an attempt that draws a parent too deep is spent without
  // adding anything. That keeps the loop finite and the tree at no more than 60 elements with the
  // root.
  int budget = 10 + static_cast<int>(random() % 50);
  std::vector<XmlNode*> lastChild(1, nullptr);
  std::vector<XmlNode*> all = {t.doc.root};
  while (budget-- > 0) {
    size_t pick = random() % all.size();
    XmlNode* parent = all[pick];
    int depth = 0;
    // Counts the links up to the root, which has depth 0. A parent at depth 6 is refused, so no
    // element lies deeper than 6.
    for (XmlNode* p = parent; p->parent != nullptr; p = p->parent) ++depth;
    if (depth >= 6) continue;
    XmlNode* n = t.doc.AllocateNode();
    n->name = t.doc.CopyString(names[random() % 3]);
    n->parent = parent;
    // Following the link rather than the element makes a first child and a later sibling one case:
    // the loop stops at the null link, which is where the new element belongs. Appending needs the
    // links of a new node to be null, as nothing here sets them.
    XmlNode** link = &parent->firstChild;
    while (*link != nullptr) link = &(*link)->nextSibling;
    *link = n;
    // 0 gives no attribute, 1 gives k="v", 2 gives k="w" and 3 gives j="w". An element therefore
    // has one attribute at most.
    uint32_t attrs = random() % 4;
    if (attrs != 0) {
      XmlAttribute* a = t.doc.AllocateAttribute();
      a->name = t.doc.CopyString(attrs == 3 ? "j" : "k");
      a->value = t.doc.CopyString(attrs == 1 ? "v" : "w");
      n->firstAttribute = a;
    }
    // The text equals the value that predicates such as [b='v'] compare with, so they hold on some
    // elements and fail on others.
    if (random() % 4 == 0) n->text = t.doc.CopyString("v");
    all.push_back(n);
  }
  // The elements were created under parents drawn at random, so their order in all is not document
  // order. This walk lists each element before its children; its recursion is bounded by the depth
  // limit above.
  std::function<void(XmlNode*)> order = [&](XmlNode* n) {
    t.nodes.push_back(n);
    for (XmlNode* c = n->firstChild; c != nullptr; c = c->nextSibling) order(c);
  };
  order(t.doc.root);
}

bool Named(const XmlNode* n, const char* name) { return std::strcmp(n->name, name) == 0; }

// The value of the first attribute with this name, or null when there is none, which callers must
// tell apart from an empty value.
const char* Attr(const XmlNode* n, const char* name) {
  for (const XmlAttribute* a = n->firstAttribute; a != nullptr; a = a->next) {
    if (std::strcmp(a->name, name) == 0) return a->value;
  }
  return nullptr;
}

// What one run gave. The three vectors run in parallel: entry i of each describes the same
// selected element.
struct Selection {
  uint32_t code;
  std::vector<XmlNode*> nodes;
  std::vector<int> depths;
  std::vector<XmlAttribute*> attributes;
};

// The path from start, as text when compiled is null, else compiled.
Selection Select(Tree& t, XmlNode* start, const char* path, const CompiledPath* compiled = nullptr) {
  XmlCursor c;
  c.Attach(&t.doc, start);
  XmlNodeList* list = compiled != nullptr ? compiled->SelectNodes(c) : c.SelectNodes(path);
  // The code is taken from the document right after the run, before another evaluation can replace
  // it. It is kept also when there is no list, and the vectors then stay empty.
  Selection out{t.doc.lastPathError, {}, {}, {}};
  if (list == nullptr) return out;
  for (XmlListCell* cell = list->first; cell != nullptr; cell = cell->next) {
    out.nodes.push_back(cell->position->node);
    out.depths.push_back(cell->position->depth);
    out.attributes.push_back(cell->position->attribute);
  }
  // The list is the caller's to delete. The copied element and attribute pointers stay good, since
  // they point into the tree.
  delete list;
  return out;
}

TEST(EvaluationAgainstWalks, EverydayPaths) {
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    Tree t;
    Generate(t, seed);
    for (XmlNode* start : t.nodes) {
      // The expected results, each in the order the path must give them. The first is gathered
      // from the whole tree whatever the start, because a leading "//" begins at the root; the
      // ancestors come nearest first, so they are not in document order.
      std::vector<XmlNode*> descendants, childPairs, marked, ancestors;
      for (XmlNode* n : t.nodes) {
        if (Named(n, "n")) descendants.push_back(n);
      }
      for (XmlNode* a = start->firstChild; a != nullptr; a = a->nextSibling) {
        if (!Named(a, "a")) continue;
        for (XmlNode* b = a->firstChild; b != nullptr; b = b->nextSibling) {
          if (Named(b, "b")) childPairs.push_back(b);
        }
      }
      for (XmlNode* c = start->firstChild; c != nullptr; c = c->nextSibling) {
        const char* k = Attr(c, "k");
        if (k != nullptr && std::strcmp(k, "v") == 0) marked.push_back(c);
      }
      for (XmlNode* p = start->parent; p != nullptr; p = p->parent) ancestors.push_back(p);

      const std::pair<const char*, std::vector<XmlNode*>*> rows[] = {
          {"//n", &descendants}, {"a/b", &childPairs}, {"*[@k='v']", &marked},
          {"ancestor::*", &ancestors}};
      for (const auto& row : rows) {
        CompiledPath compiled;
        ASSERT_EQ(compiled.Compile(row.first), PathErrorNone);
        const CompiledPath* const ways[] = {nullptr, &compiled};
        for (const CompiledPath* way : ways) {
          Selection got = Select(t, start, row.first, way);
          EXPECT_EQ(got.nodes, *row.second) << "seed " << seed << " «" << row.first << "»";
          // An empty result has a code of its own: a path that is well formed but selects nothing
          // gives PathErrorNoMatch.
          EXPECT_EQ(got.code, row.second->empty() ? PathErrorNoMatch : PathErrorNone);
        }
      }
    }
  }
}

// The evaluation rules as plain mutual recursion, every call evaluated anew.
struct Reference {
  // Pointers into the compiled path, which must outlive this object.
  std::vector<const PathStep*> steps;
  explicit Reference(const CompiledPath& path) {
    for (uint32_t i = 0; i < path.count; ++i) steps.push_back(&path.steps[i]);
  }
  std::vector<XmlNode*> out;
  std::vector<int> depths;
  std::vector<XmlAttribute*> attributes;
  std::set<XmlNode*> seen;

  void Record(XmlCursor& c) {
    if (seen.insert(c.node).second) {
      out.push_back(c.node);
      depths.push_back(c.depth);
      attributes.push_back(c.attribute);
    }
  }
  bool Last(size_t i) const { return i + 1 == steps.size(); }

  // Tests step i on the cursor's element and carries the path on from there, recording what the
  // last step reaches. Returns whether anything matched, which decides in the loop below whether
  // the next step is tried on this same element.
  bool Step(size_t i, XmlCursor& c) {
    for (;;) {
      const PathStep& s = *steps[i];
      if (s.axis == AxisParent) {
        // The whole cursor is put back afterwards, because the caller goes on to the next sibling
        // from where it stood. The step after a parent step is tested on the parent itself, not on
        // its children.
        XmlCursor saved = c;
        if (!c.MoveToParent()) return false;
        bool result = true;
        if (!Last(i)) {
          result = Step(i + 1, c);
        } else {
          Record(c);
        }
        c = saved;
        return result;
      }
      if (s.axis == AxisDescendantOrSelf) return !Last(i) && Subtree(i + 1, c);
      if (s.axis == AxisAttribute) return Attribute(i, c);
      bool holds;
      // The predicates are answered by the library's own TestPredicate and TestNotEqual, so this
      // reference is independent in how it orders and combines steps, not in how a single
      // predicate is decided.
      switch (s.kind) {
        case KindExists:
        case KindEqual: holds = TestPredicate(s, c); break;
        case KindNotEqual: holds = TestNotEqual(s, c); break;
        case KindNameTest: holds = Named(c.node, s.name); break;
        case KindWildcard: holds = true; break;
        default: return false;
      }
      if (!holds) return false;
      if (Last(i)) {
        Record(c);
        return true;
      }
      // The next step is tried on the children first. Only if nothing matches there does the loop
      // test it on this element, which is also how a predicate step gets its turn, as Children
      // refuses it at once. With two steps that both test for the name a, an a whose children give
      // no match satisfies both itself.
      ++i;
      if (Children(i, c)) return true;
    }
  }
  bool Children(size_t i, XmlCursor& c) {
    const PathStep& s = *steps[i];
    if (s.axis == AxisAttribute || s.axis == AxisSelf || s.position == 0) return false;
    if (!c.MoveToFirstChild()) return false;
    bool result = false;
    do {
      // Step must stand before the "||": it records matches as it goes, and the reversed order
      // would skip the remaining children after the first match.
      result = Step(i, c) || result;
    } while (c.MoveToNextSibling());
    c.MoveToParent();
    return result;
  }
  // Tests the element before its descendants, so matches are recorded in document order, and
  // leaves the cursor on the element it came with.
  bool Subtree(size_t i, XmlCursor& c) {
    bool result = Step(i, c);
    if (c.MoveToFirstChild()) {
      do {
        result = Subtree(i, c) || result;
      } while (c.MoveToNextSibling());
      c.MoveToParent();
    }
    return result;
  }
  bool Attribute(size_t i, XmlCursor& c) {
    const PathStep& s = *steps[i];
    if (s.attributeName == nullptr) return false;
    bool result = false;
    for (XmlAttribute* a = c.node->firstAttribute; a != nullptr; a = a->next) {
      if (std::strcmp(a->name, s.attributeName) != 0) continue;
      // Set while the rest of the path runs, so that Record can store the attribute with the
      // element, and cleared before returning so that it does not stick to later matches.
      c.attribute = a;
      if (!Last(i)) {
        result = Children(i + 1, c);
      } else {
        Record(c);
        result = true;
      }
    }
    c.attribute = nullptr;
    return result;
  }

  // Runs the whole path by the axis of its first step. The cursor is moved and not put back, so
  // each evaluation needs a fresh one.
  void Evaluate(XmlCursor& c) {
    const PathStep& first = *steps[0];
    if (first.absolute) c.MoveToRoot();
    // On the axes that use next, step 0 of a longer path supplies only the axis, and step 1 is
    // tested on the elements it reaches. A path of a single step supplies both from step 0.
    size_t next = steps.size() > 1 ? 1 : 0;
    switch (first.axis) {
      case AxisChild: Children(0, c); break;
      case AxisParent:
      case AxisSelf: Step(0, c); break;
      case AxisAttribute: Attribute(0, c); break;
      case AxisDescendantOrSelf: Subtree(next, c); break;
      case AxisDescendant:
        if (c.MoveToFirstChild()) {
          do {
            Subtree(next, c);
          } while (c.MoveToNextSibling());
        }
        break;
      case AxisAncestorOrSelf:
        Step(next, c);
        while (c.MoveToParent()) Step(next, c);
        break;
      case AxisAncestor:
        while (c.MoveToParent()) Step(next, c);
        break;
      case AxisFollowingSibling:
        // An element without a parent gets no siblings on this axis, whatever its nextSibling link
        // holds.
        if (c.node->parent == nullptr) break;
        while (c.MoveToNextSibling()) Step(next, c);
        break;
      // Walks from the first sibling up to the start, which is left out. The matches thus come in
      // document order, not nearest first as on the ancestor axes.
      case AxisPrecedingSibling: {
        if (c.node->parent == nullptr) break;
        XmlNode* self = c.node;
        c.MoveToFirstSibling();
        while (c.node != self) {
          Step(next, c);
          c.MoveToNextSibling();
        }
        break;
      }
      default: break;
    }
  }
};

// Each of these must compile, since ExpectTheRulesOnTrees asserts it; paths that may be refused
// belong in the random test.
const char* const kPaths[] = {
    "a/b",       "*/*",          "a/a/a",          "//a//b",        "//*//*",
    "*/..",      "*/../*",       "a/../b/..",      "//b/..",        "//a/@k/b",
    "a[@k='v']/b", "a[b]/b",     "*[@k!='w']",     "//n[@k]",       "descendant::a/b",
    "ancestor::*", "ancestor-or-self::a", "following-sibling::*/a", "preceding-sibling::b",
    "..",        "../..",        "//a/b/..",       "*//n",          "a//",
    "*/*/*/*",   "//n/..",       "@k/..",          "@k/a",          "a/a",
    "//a/a/a",   "*[b='v']",     "*[b!='v']/*",    "//*[@k='v']/..", "n//n//n",
    "//a[@j]",   "*/@k",         "//@k",           "..[@k]/*",      "[@k]/*",
    "b/*b",      "//n/../..",    "descendant::*/..", "following-sibling::*//b",
};

// Runs the path both ways from start and compares each with the reference;
// compiled holds the path's text compiled once.
void ExpectTheRules(Tree& t, XmlNode* start, const char* path, const CompiledPath& compiled,
                    const std::string& label) {
  // The reference takes its steps from the compiled path, so it judges how steps are evaluated,
  // not how the text was parsed.
  Reference ref(compiled);
  XmlCursor c;
  c.Attach(&t.doc, start);
  ref.Evaluate(c);
  const CompiledPath* const ways[] = {nullptr, &compiled};
  for (const CompiledPath* way : ways) {
    std::string how = label + (way == nullptr ? " as text" : " compiled");
    Selection got = Select(t, start, path, way);
    EXPECT_EQ(got.nodes, ref.out) << how;
    EXPECT_EQ(got.depths, ref.depths) << how;
    EXPECT_EQ(got.attributes, ref.attributes) << how;
    EXPECT_EQ(got.code, ref.out.empty() ? PathErrorNoMatch : PathErrorNone) << how;
  }
}

// The path compiled once, and then both ways from every third element of
// 120 generated trees. takes, when given, says that the compiled path takes
// the fast path under test.
void ExpectTheRulesOnTrees(const char* path, bool (*takes)(const CompiledPath&) = nullptr) {
  CompiledPath compiled;
  // A failed ASSERT leaves only this function, so the caller's loop still goes on to its other
  // paths.
  ASSERT_EQ(compiled.Compile(path), PathErrorNone) << path;
  if (takes != nullptr) {
    // Without this check a path that no longer took the fast path would still pass, because the
    // general evaluation gives the same results.
    EXPECT_TRUE(takes(compiled)) << path;
  }
  for (uint32_t seed = 1; seed <= 120; ++seed) {
    Tree t;
    Generate(t, seed);
    // Starts at index 0, so the root is among the starts of every tree.
    for (size_t s = 0; s < t.nodes.size(); s += 3) {
      ExpectTheRules(t, t.nodes[s], path, compiled,
                     "seed " + std::to_string(seed) + " start " + std::to_string(s) + " «" + path + "»");
    }
  }
}

TEST(EvaluationAgainstWalks, MatchesTheRecursiveRules) {
  for (const char* path : kPaths) ExpectTheRulesOnTrees(path);
}

// Random paths from the pieces of the grammar, on random trees: the library
// must agree with the recursive rules on every one that parses.
std::string RandomPath(std::mt19937& random) {
  // Joins an optional leading "/" or "//", at times an axis, and one to five tests, for example
  // "//" + "a[@k]" + "/" + ".." as "//a[@k]/..". Nothing here makes sure that the result parses;
  // the caller skips what the compiler refuses.
  const char* const axes[] = {"ancestor::", "ancestor-or-self::", "descendant::",
                              "following-sibling::", "preceding-sibling::"};
  const char* const tests[] = {"a", "b", "n", "*", "..", "@k", "@j", "[@k]", "[@k='v']",
                               "[@k!='w']", "[b]", "[b='v']", "[n!='v']", "a[@k]", "*b",
                               "n[@j]", "..[@k]", "b[a]", "[='v']", "*[@k='w']"};
  std::string path;
  switch (random() % 4) {
    case 0: path = "/"; break;
    case 1: path = "//"; break;
    default: break;
  }
  if (random() % 4 == 0) path += axes[random() % 5];
  int steps = 1 + static_cast<int>(random() % 5);
  for (int i = 0; i < steps; ++i) {
    if (i != 0) path += random() % 3 == 0 ? "//" : "/";
    path += tests[random() % (sizeof(tests) / sizeof(tests[0]))];
  }
  return path;
}

TEST(EvaluationAgainstWalks, RandomPathsMatchTheRecursiveRules) {
  // One generator with a fixed seed serves all trees, so the paths and starts are the same on
  // every run.
  std::mt19937 random(7);
  int compared = 0;
  for (uint32_t seed = 1; seed <= 150; ++seed) {
    Tree t;
    Generate(t, seed);
    for (int p = 0; p < 40; ++p) {
      std::string path = RandomPath(random);
      XmlNode* start = t.nodes[random() % t.nodes.size()];
      CompiledPath compiled;
      if (compiled.Compile(path.c_str()) != PathErrorNone) continue;
      ExpectTheRules(t, start, path.c_str(), compiled, "seed " + std::to_string(seed) + " «" + path + "»");
      ++compared;
    }
  }
  // 150 trees with 40 paths each make 6000 draws, so more than half must compile. This keeps the
  // skip above from quietly emptying the test.
  EXPECT_GT(compared, 3000);
}

// The fast paths of xpath/evaluation.cpp against the recursive rules, on
// paths chosen to take them.

// Steps answered without a frame: tests that fail, tests on the last step,
// predicates after a test, a last "@name".
TEST(FastPaths, StepsAnsweredInPlace) {
  const char* const paths[] = {"*",         "a",          "*[@k]",       "a[@k='v']",    "*[b]",
                               "*[@k]/[@j]", "*/@k",       "a/b/@k",      "*[b='v']/@j",  "*[n!='v']",
                               "//a[@k]",   "//*[@j]/@k", "a/*[@k='w']", "..[@k]",       "*/[@k]",
                               "*//@k",     "b/a[b]/n",   "a[@k!='w']/*"};
  for (const char* path : paths) ExpectTheRulesOnTrees(path);
}

// Child name tests with their predicates, run as one walk.
TEST(FastPaths, ChildChainWalk) {
  const char* const paths[] = {"a",           "a/b",         "n/a/b",       "a[@k]/b",    "a/b[@k='v']",
                               "b[n]/a[@j]",  "a[b!='v']/n", "n/b/a/n/b",   "a[@k]/[b]/n", "b/n[a='v']"};
  for (const char* path : paths) {
    // The flag is known once the path is compiled, so it is checked before any tree is walked.
    ExpectTheRulesOnTrees(path, [](const CompiledPath& compiled) { return compiled.childChain; });
  }
}

// A subtree walked by one frame where its answers are not remembered, and
// "//name" walked with its place in locals.
TEST(FastPaths, SubtreeWalks) {
  const char* const paths[] = {"//a",      "//n/b",     "//*",       "//*[@k]",   "//b/..",
                               "//a/b",    "//a[@k]/b", "descendant::n", "//n[b]",  "//b/@k"};
  for (const char* path : paths) {
    ExpectTheRulesOnTrees(path, [](const CompiledPath& compiled) {
      bool walked = compiled.steps[0].axis == AxisDescendant;
      // The bound i + 1 < count keeps plans[i + 1] within the path. A descendant-or-self step
      // counts only if the step after it does not remember its answers; one such step anywhere in
      // the path is enough.
      for (uint32_t i = 0; i + 1 < compiled.count; ++i) {
        walked = walked || (compiled.steps[i].axis == AxisDescendantOrSelf && !compiled.plans[i + 1].remember);
      }
      return walked;
    });
  }
}

}  // namespace
