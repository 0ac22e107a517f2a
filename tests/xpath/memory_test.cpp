// Queries when memory runs out: every heap allocation a query makes (the
// path copy, steps, their strings, list, evaluation's tables) fails in turn,
// as text and compiled, then the document's blocks. Each run must end with the right selection or
// with code 3 and no list, and leave nothing allocated (the sanitizer build
// checks the leaks).
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "platform/local_alloc.h"
#include "xml/cursor.h"
#include "xml/nodelist.h"
#include "xpath/query.h"

namespace {
long failAt = 0;  // 0: never; otherwise the n-th nothrow allocation from now fails
long calls = 0;

bool ShouldFail() { return failAt != 0 && ++calls == failAt; }
}  // namespace

void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (ShouldFail()) return nullptr;
  try {
    return ::operator new(n);
  } catch (...) {
    return nullptr;
  }
}

void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  if (ShouldFail()) return nullptr;
  try {
    return ::operator new[](n);
  } catch (...) {
    return nullptr;
  }
}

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

// Runs query with the n-th allocation from now failing, for n = 1, 2, ...
// until a run reaches its end without meeting the failure; each run must
// give the row's selection or code 3 with no list. Returns the runs made.
template <typename Query>
long SweepFailures(XmlDocument& doc, const MemoryRow& row, const char* way, Query query) {
  bool reachedEnd = false;
  long n = 1;
  for (; n < 500 && !reachedEnd; ++n) {
    XmlCursor c(&doc);
    calls = 0;
    failAt = n;
    XmlNodeList* list = query(c);
    reachedEnd = calls < n;  // the failure was never reached: a clean run
    failAt = 0;
    if (reachedEnd) {
      EXPECT_EQ(Count(list), row.count) << row.path << way;
    } else if (list == nullptr) {
      EXPECT_NE(doc.lastPathError, PathErrorNone) << row.path << way << " #" << n;
      EXPECT_NE(doc.lastPathError, PathErrorNoMatch) << row.path << way << " #" << n;
    } else {
      EXPECT_EQ(Count(list), row.count) << row.path << way << " #" << n;
    }
    delete list;
  }
  EXPECT_TRUE(reachedEnd) << row.path << way;
  return n - 1;
}

// As text, every allocation of the query fails in turn: the path's block,
// its steps, the list and evaluation's tables. Compiled, the compilation's
// allocations fail in turn, and then those of a run of a compiled path.
TEST(QueryMemory, EveryAllocationMayFail) {
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText(kTree));
  for (const MemoryRow& row : kMemoryRows) {
    long runs = SweepFailures(doc, row, " as text", [&](XmlCursor& c) { return c.SelectNodes(row.path); });
    EXPECT_GT(runs, 1) << row.path;  // the query did allocate, and each allocation failed once

    SweepFailures(doc, row, " compiling", [&](XmlCursor& c) {
      CompiledPath path;
      uint32_t code = path.Compile(row.path);
      failAt = 0;
      if (row.count >= 0) {
        EXPECT_TRUE(code == PathErrorNone || code == PathErrorMalformed) << row.path;
      }
      return path.SelectNodes(c);
    });

    CompiledPath path;
    path.Compile(row.path);
    runs = SweepFailures(doc, row, " compiled", [&](XmlCursor& c) { return path.SelectNodes(c); });
    if (row.count >= 0) {
      EXPECT_GT(runs, 1) << row.path;
    }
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
  LocalAllocFailAt(1, true);
  XmlNodeList* list = c.SelectNodes("a");
  XmlCursor first = c.SelectFirstNode("a");
  XmlNodeList* compiledList = path.SelectNodes(c);
  XmlCursor compiledFirst = path.SelectFirstNode(c);
  LocalAllocResetFault();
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
