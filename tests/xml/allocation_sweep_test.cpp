// Allocation-failure sweeps, as SQLite runs them: for each allocating
// operation, the k-th allocation fails for k = 1, 2, ... until a run in
// which the operation no longer reaches the failure. Every run must fail as
// the operation documents (or, where a block is only an optimisation,
// succeed with the clean run's tree), keep the tree's links consistent,
// leave no record outside tree and free lists, give every block back when
// the document goes, and leave the document good for a fresh parse.
//
// The parse, CompactStrings, CopySubtree and path-query sweeps live with
// those operations' own tests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fuzz/tree_checks.h"
#include "platform/memory.h"
#include "tests/xml/tree_probe.h"
#include "xml/cursor.h"
#include "xml/document.h"
#include "xml/merge.h"
#include "xml/nodelist.h"

namespace {

// Record bytes outside tree and free lists, list cells counted too.
uint64_t LostBytes(const XmlDocument& doc) {
  uint64_t cells = 0;
  for (const XmlListCell* c = doc.freeListCells; c != nullptr; c = c->next) cells += sizeof(XmlListCell);
  return LostRecordBytes(doc) - cells;
}

// Large enough that its strings and records span several blocks; with
// mixed, every other child is named "entry", which a merge into the plain
// text has to create.
std::string Text(const char* root, bool mixed) {
  std::string text = std::string("<") + root + " version='3'>";
  for (int i = 0; i < 40; ++i) {
    const char* child = mixed && i % 2 == 1 ? "entry" : "item";
    text += std::string("<") + child + " id='" + std::to_string(i) + "' kind=\"k" + std::to_string(i % 3) +
            "\">text " + std::to_string(i) + "<sub>" + std::string(i % 7 * 9, 'x') + "</sub></" + child + ">";
  }
  return text + "</" + root + ">";
}

const std::string kTarget = Text("t", false);
const std::string kSource = Text("s", true);
const std::string kLong(5000, 'v');

// Elements correspond when name and id agree; a missing one is created.
uint32_t MatchByNameAndId(XmlCursor* source, XmlCursor* candidate, uintptr_t) {
  if (candidate == nullptr) return MergeAccept | MergeCreate;
  const char* id = source->GetAttributeValue("id");
  const char* candidateId = candidate->GetAttributeValue("id");
  bool same = std::strcmp(source->GetName(), candidate->GetName()) == 0 &&
              std::strcmp(id != nullptr ? id : "", candidateId != nullptr ? candidateId : "") == 0;
  return same ? MergeAccept | MergeCopy : 0;
}

struct SweepCase {
  const char* name;
  // The operation on target, with source as a second document where it
  // needs one; true when it succeeded.
  bool (*run)(XmlDocument* target, XmlDocument* source);
  // A failure leaves the tree exactly as it was.
  bool atomic;
};

const SweepCase kSweeps[] = {
    {"write", [](XmlDocument* t, XmlDocument*) { return t->WriteText(nullptr, 0) != nullptr; }, true},
    {"write with a reserve",
     [](XmlDocument* t, XmlDocument*) {
       uint32_t length = 0;
       return t->WriteText(&length, 64) != nullptr && length > 64;
     },
     true},
    {"clone with strings",
     [](XmlDocument* t, XmlDocument*) {
       // Every element of the tree, strings copied: more than the blocks have room for.
       for (XmlNode* n = t->root->firstChild; n != nullptr; n = n->nextSibling) {
         XmlNode* clone = t->CloneNode(n, true);
         if (clone == nullptr) return false;
         t->ReleaseAttributes(clone);
         t->ReleaseNode(clone);
       }
       return true;
     },
     true},
    {"element insertion",
     [](XmlDocument* t, XmlDocument*) {
       XmlCursor c(t);
       return c.InsertElement(kLong.c_str(), InsertLastChild);
     },
     true},
    {"attribute",
     [](XmlDocument* t, XmlDocument*) {
       XmlCursor c(t);
       return c.SetAttribute("fresh", kLong.c_str()) != nullptr;
     },
     true},
    {"text",
     [](XmlDocument* t, XmlDocument*) {
       // Only an element without children holds a text.
       XmlCursor c(t);
       c.MoveToFirstChild();
       c.MoveToFirstChild();
       return c.SetValue(kLong.c_str()) != nullptr;
     },
     true},
    {"text before children",
     [](XmlDocument* t, XmlDocument*) {
       XmlCursor c = On(*t, {0});
       return c.ReplaceValue(kLong.c_str()) != nullptr;
     },
     true},
    {"value of the current attribute",
     [](XmlDocument* t, XmlDocument*) {
       XmlCursor c = On(*t, {3});
       const char* value;
       return c.FirstAttribute(nullptr, &value) && c.NextAttribute(nullptr, &value) &&
              c.SetCurrentAttributeValue(kLong.c_str()) != nullptr;
     },
     true},
    {"copy from another document",
     [](XmlDocument* t, XmlDocument* s) {
       XmlCursor into(t);
       XmlCursor from(s);
       return into.InsertCopy(from, InsertLastChild);
     },
     true},
    {"copy within the document",
     [](XmlDocument* t, XmlDocument*) {
       // The whole tree: more records than the parse left room for.
       XmlCursor into(t);
       into.MoveToFirstChild();
       XmlCursor from(t);
       return into.InsertCopy(from, InsertLastChild);
     },
     true},
    {"element after a child",
     [](XmlDocument* t, XmlDocument*) {
       XmlCursor parent(t);
       return parent.InsertElementAfter(kLong.c_str(), t->root->firstChild) != nullptr;
     },
     true},
    {"copy after, from another document",
     [](XmlDocument* t, XmlDocument* s) {
       XmlCursor parent(t);
       XmlCursor from(s);
       return parent.InsertCopyAfter(from, t->root->firstChild) != nullptr;
     },
     true},
    {"copy after, within the document",
     [](XmlDocument* t, XmlDocument*) {
       XmlCursor parent(t);
       XmlCursor from(t);
       return parent.InsertCopyAfter(from, t->root->firstChild) != nullptr;
     },
     true},
    {"merge",
     [](XmlDocument* t, XmlDocument* s) {
       XmlCursor target(t);
       XmlCursor source(s);
       return MergeTree(&target, &source, nullptr, MatchByNameAndId, nullptr, 0);
     },
     false},
    {"list building",
     [](XmlDocument* t, XmlDocument*) {
       XmlNodeList list(t);
       XmlCursor walk(t);
       bool ok = walk.BeginWalk();
       while (ok) {
         XmlCursor at = walk;
         ok = list.AddUnique(&at);
         if (ok && walk.WalkNext() == WalkDone) break;
       }
       return ok && list.GetCount() > 50;
     },
     true},
};

// Points covered, 0 when the sweep could not start.
uint32_t Sweep(const SweepCase& c) {
  FaultGuard guard;
  const int64_t baseline = MemoryLiveBlocks();
  std::string clean;
  uint32_t calls;
  {
    XmlDocument target, source;
    EXPECT_TRUE(target.ParseText(kTarget.c_str()));
    EXPECT_TRUE(source.ParseText(kSource.c_str()));
    MemoryResetFault();
    EXPECT_TRUE(c.run(&target, &source)) << c.name;
    calls = MemoryCallCount();
    clean = Shape(target.root);
  }
  EXPECT_EQ(MemoryLiveBlocks(), baseline) << c.name;
  EXPECT_GT(calls, 0u) << c.name;

  uint32_t points = 0;
  for (uint32_t k = 1; k < 10000; ++k) {
    {
      XmlDocument target, source;
      if (!target.ParseText(kTarget.c_str()) || !source.ParseText(kSource.c_str())) {
        ADD_FAILURE() << c.name << ": the documents do not parse";
        return points;
      }
      const std::string before = Shape(target.root);
      MemoryResetFault();
      MemoryFailAt(k, false);
      const bool ok = c.run(&target, &source);
      const bool reached = MemoryCallCount() >= k;
      MemoryResetFault();
      const std::string where = std::string(c.name) + ", allocation " + std::to_string(k);
      if (!reached) {
        // The operation no longer reaches the failure: it ran untouched.
        EXPECT_TRUE(ok) << where;
        EXPECT_EQ(Shape(target.root), clean) << where;
        break;
      }
      points++;
      if (ok) {
        EXPECT_EQ(Shape(target.root), clean) << where << ": a failure that does not fail changes nothing";
      } else if (c.atomic) {
        EXPECT_EQ(Shape(target.root), before) << where;
      }
      EXPECT_TRUE(fuzz::LinksAgree(target)) << where;
      EXPECT_EQ(LostBytes(target), 0u) << where;
      EXPECT_NE(target.WriteText(nullptr, 0), nullptr) << where;
      EXPECT_TRUE(target.ParseText(kSource.c_str())) << where;
      if (target.root != nullptr) {
        EXPECT_EQ(Shape(target.root), Shape(source.root)) << where;
      }
    }
    EXPECT_EQ(MemoryLiveBlocks(), baseline) << c.name << ", allocation " << k;
  }
  return points;
}

TEST(AllocationSweep, EveryAllocationOfEachOperationFailsInTurn) {
  for (const SweepCase& c : kSweeps) {
    uint32_t points = Sweep(c);
    EXPECT_GT(points, 0u) << c.name;
    std::printf("%-36s %3u allocation points\n", c.name, points);
  }
}

// The removals take nothing: with every allocation failing they give the
// tree they give without a fault.
TEST(AllocationSweep, RemovalsAllocateNothing) {
  using Removal = void (*)(XmlDocument*);
  const Removal removals[] = {
      [](XmlDocument* t) {
        XmlCursor parent(t);
        while (t->root->firstChild != nullptr) parent.RemoveChild(t->root->firstChild);
      },
      [](XmlDocument* t) {
        for (XmlCursor c = On(*t, {0}); c.GetNode() != nullptr && !c.IsAtTop();) {
          XmlCursor next = c;
          bool more = next.MoveToNextSibling();
          c.RemoveAttributes();
          c.RemoveChildren();
          c.RemoveNode();
          if (!more) break;
          c = next;
        }
      },
  };
  for (const Removal& remove : removals) {
    XmlDocument clean, faulty;
    ASSERT_TRUE(clean.ParseText(kTarget.c_str()));
    ASSERT_TRUE(faulty.ParseText(kTarget.c_str()));
    remove(&clean);
    FaultGuard guard;
    MemoryResetFault();
    MemoryFailAt(1, true);
    remove(&faulty);
    EXPECT_EQ(MemoryCallCount(), 0u);
    MemoryResetFault();
    EXPECT_EQ(Shape(faulty.root), Shape(clean.root));
    EXPECT_EQ(Shape(faulty.root), "t[version=3]");
  }
}

}  // namespace
