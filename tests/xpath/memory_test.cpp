// Queries when memory runs out: every heap allocation a query makes (the
// path copy, steps, their strings, list, evaluation's tables) fails in turn,
// then the document's blocks. Each run must end with the right selection or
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

TEST(QueryMemory, EveryAllocationMayFail) {
  struct Row {
    const char* path;
    int count;
  };
  const Row rows[] = {{"a/b", 2},          {"//b", 2},      {"a[@x='1']/b", 2},
                      {"a/a/a/a/a/a/a", 2}, {"//*//*", 4},   {"a/@x/b", 2},
                      {"a[3]", -1},        {"/", -1},       {"following::a", -1}};
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText(kTree));
  for (const Row& row : rows) {
    bool reachedEnd = false;
    long n = 1;
    for (; n < 500 && !reachedEnd; ++n) {
      XmlCursor c(&doc);
      calls = 0;
      failAt = n;
      XmlNodeList* list = c.SelectNodes(row.path);
      reachedEnd = calls < n;  // the failure was never reached: a clean run
      failAt = 0;
      if (reachedEnd) {
        EXPECT_EQ(Count(list), row.count) << row.path;
      } else if (list == nullptr) {
        EXPECT_NE(doc.lastPathError, PathErrorNone) << row.path << " #" << n;
        EXPECT_NE(doc.lastPathError, PathErrorNoMatch) << row.path << " #" << n;
      } else {
        EXPECT_EQ(Count(list), row.count) << row.path << " #" << n;
      }
      delete list;
    }
    EXPECT_TRUE(reachedEnd) << row.path;
    EXPECT_GT(n, 3) << row.path;  // the query did allocate, and each allocation failed once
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
  LocalAllocFailAt(1, true);
  XmlNodeList* list = c.SelectNodes("a");
  XmlCursor first = c.SelectFirstNode("a");
  LocalAllocResetFault();
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(first.node, nullptr);
  EXPECT_EQ(doc.lastPathError, PathErrorMalformed);
  list = c.SelectNodes("a");
  EXPECT_EQ(Count(list), 2);
  delete list;
}

}  // namespace
