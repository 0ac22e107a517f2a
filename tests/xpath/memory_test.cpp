// Queries when memory runs out: every allocation a query makes (the path's
// block, grown steps, the list, its address set, evaluation's tables, the
// document's blocks for list cells) goes through the allocator's one fault
// switch, and each fails in turn, as text and compiled. Each run that meets
// the failure must end with code 3 and no list or cursor, and leave no block
// allocated but those the document keeps.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/memory.h"
#include "xml/cursor.h"
#include "xml/nodelist.h"
#include "xpath/query.h"

namespace {

const char kTree[] = "<r><a x=\"1\"><b>t</b><b y=\"2\"/></a><a/></r>";

int Count(XmlNodeList* list) { return list != nullptr ? list->GetCount() : -1; }

struct MemoryRow {
  const char* path;
  int count;  // -1: a syntax error
};
const MemoryRow kMemoryRows[] = {{"a/b", 2},          {"//b", 2},      {"a[@x='1']/b", 2},
                                 {"a/a/a/a/a/a/a", 2}, {"//*//*", 4},   {"a/@x/b", 2},
                                 {"a[3]", -1},        {"/", -1},       {"following::a", -1}};

// What the switch saw of one run, read when the run disarms it: a query may
// disarm it early, so that only its first part is failed.
struct FaultSeen {
  bool armed;
  uint32_t calls;
  uint32_t failedNeeded;
  uint32_t failedOptional;
};
FaultSeen seen;

void Arm(uint32_t n) {
  seen = FaultSeen{true, 0, 0, 0};
  MemoryFailAt(n, false);
}

void Disarm() {
  if (!seen.armed) return;
  seen = FaultSeen{false, MemoryCallCount(), MemoryFailedNeeded(), MemoryFailedOptional()};
  MemoryResetFault();
}

int64_t DocumentBlocks(const XmlDocument& doc) {
  int64_t blocks = 0;
  for (const XmlBlock* b = doc.recordBlocks; b != nullptr; b = b->next) ++blocks;
  for (const XmlBlock* b = doc.stringBlocks; b != nullptr; b = b->next) ++blocks;
  return blocks;
}

// Runs query (which gives the count it selected, -1 for no selection, and
// frees what it was given) with the n-th allocation from now failing, for
// n = 1, 2, ... until a run reaches its end without meeting the failure. A
// clean run gives expected; a run that met the failure gives -1 with code 3.
// Every run leaves allocated only the blocks the document kept. Returns the
// runs made.
template <typename Query>
uint32_t SweepFailures(XmlDocument& doc, const char* path, const char* way, int expected, Query query) {
  bool reachedEnd = false;
  uint32_t n = 1;
  for (; n < 500 && !reachedEnd; ++n) {
    XmlCursor c(&doc);
    const int64_t live = MemoryLiveBlocks() - DocumentBlocks(doc);
    Arm(n);
    int count = query(c);
    Disarm();
    reachedEnd = seen.calls < n;  // the failure was never reached: a clean run
    if (reachedEnd) {
      EXPECT_EQ(count, expected) << path << way;
      EXPECT_EQ(seen.failedNeeded, 0u) << path << way;
    } else {
      EXPECT_EQ(seen.failedNeeded, 1u) << path << way << " #" << n;
      EXPECT_EQ(count, -1) << path << way << " #" << n;
      EXPECT_EQ(doc.lastPathError, PathErrorMalformed) << path << way << " #" << n;
    }
    EXPECT_EQ(seen.failedOptional, 0u) << path << way << " #" << n;
    EXPECT_EQ(MemoryLiveBlocks() - DocumentBlocks(doc), live) << path << way << " #" << n;
  }
  EXPECT_TRUE(reachedEnd) << path << way;
  return n - 1;
}

int Selected(XmlNodeList* list) {
  int count = Count(list);
  delete list;
  return count;
}

int First(const XmlCursor& first) { return first.node != nullptr ? 1 : -1; }

// As text, every allocation of the query fails in turn: the path's block,
// its steps, the list, its address set and evaluation's tables. Compiled,
// the compilation's allocations fail in turn, and then those of a run of a
// compiled path. Returns the runs of the sweep as text.
uint32_t SweepEveryWay(XmlDocument& doc, const MemoryRow& row) {
  const char* text = row.path;
  const int first = row.count > 0 ? 1 : -1;
  const uint32_t textRuns =
      SweepFailures(doc, text, " as text", row.count, [&](XmlCursor& c) { return Selected(c.SelectNodes(text)); });
  EXPECT_GT(textRuns, 1u) << text;  // the query did allocate, and each allocation failed once
  uint32_t runs =
      SweepFailures(doc, text, " first as text", first, [&](XmlCursor& c) { return First(c.SelectFirstNode(text)); });
  EXPECT_GT(runs, 1u) << text;

  CompiledPath clean;
  const PathError cleanCode = clean.Compile(text);
  SweepFailures(doc, text, " compiling", row.count, [&](XmlCursor& c) {
    CompiledPath path;
    PathError code = path.Compile(text);
    Disarm();
    EXPECT_EQ(code, seen.failedNeeded != 0 ? PathErrorMalformed : cleanCode) << text;
    return Selected(path.SelectNodes(c));
  });

  runs = SweepFailures(doc, text, " compiled", row.count, [&](XmlCursor& c) { return Selected(clean.SelectNodes(c)); });
  if (row.count >= 0) {
    EXPECT_GT(runs, 1u) << text;
  }
  SweepFailures(doc, text, " compiled first", first, [&](XmlCursor& c) { return First(clean.SelectFirstNode(c)); });
  return textRuns;
}

TEST(QueryMemory, EveryAllocationMayFail) {
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText(kTree));
  for (const MemoryRow& row : kMemoryRows) SweepEveryWay(doc, row);
}

// A tree deeper than the frames kept inline and with more remembered answers
// than the inline table holds, built by edits since the parser stops at 64
// levels: the tables' growth, the address set's growth and the list's new
// cell blocks fail in turn too.
TEST(QueryMemory, GrowingTablesMayFail) {
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText("<r/>"));
  XmlCursor c(&doc);
  for (int level = 0; level < 200; ++level) {
    ASSERT_TRUE(c.InsertElement("b", InsertLastChild));
    ASSERT_TRUE(c.MoveToParent());
    ASSERT_TRUE(c.InsertElement("a", InsertLastChild));
  }
  const MemoryRow rows[] = {{"//a//b", 199}, {"//*//*", 400}, {"a//b", 199}, {"//a[b]//b", 199}, {"a/a/a/a/a//b", 195}};
  for (const MemoryRow& row : rows) {
    // More allocations than the path's block, the list and its set: frames
    // and answers beyond the inline tables.
    EXPECT_GT(SweepEveryWay(doc, row), 4u) << row.path;
  }
}

// A list cell that cannot be had must not pass for "no match".
TEST(QueryMemory, CellFailureIsNotNoMatch) {
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText(kTree));
  // Use up the record block, so the first cell needs a new block.
  while (XmlDocument::BlockRemaining(doc.recordBlocks) >= sizeof(XmlListCell)) {
    doc.ArenaAllocate(sizeof(XmlListCell), &doc.recordBlocks);
  }
  XmlCursor c(&doc);
  CompiledPath path;
  ASSERT_EQ(path.Compile("a"), PathErrorNone);
  MemoryFailAt(1, true);
  XmlNodeList* list = c.SelectNodes("a");
  XmlCursor first = c.SelectFirstNode("a");
  XmlNodeList* compiledList = path.SelectNodes(c);
  XmlCursor compiledFirst = path.SelectFirstNode(c);
  MemoryResetFault();
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(first.node, nullptr);
  EXPECT_EQ(compiledList, nullptr);
  EXPECT_EQ(compiledFirst.node, nullptr);
  EXPECT_EQ(doc.lastPathError, PathErrorMalformed);
  list = c.SelectNodes("a");
  EXPECT_EQ(Count(list), 2);
  delete list;
}

}  // namespace
