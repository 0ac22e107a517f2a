// The one fault switch: a single countdown fails the k-th allocation of an
// operation that takes document blocks, the writer's buffer, the tokenizer's
// copies and a token, and every failure has an exact outcome - the same
// result when the allocation was optional, a visible failure of its step when
// it was needed - with nothing left allocated.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/memory.h"
#include "xml/document.h"
#include "xml/tokenizer.h"

namespace {

struct Outcome {
  bool parsed = false;
  std::string written = "<none>";
  int tokens = -1;
  std::string token = "<none>";
  bool operator==(const Outcome& o) const {
    return parsed == o.parsed && written == o.written && tokens == o.tokens && token == o.token;
  }
};

const char kText[] = "<r a='1'>x,y z</r>";

Outcome RunOperation() {
  Outcome outcome;
  XmlDocument doc;
  outcome.parsed = doc.ParseText(kText);
  if (!outcome.parsed) return outcome;
  const char* written = doc.WriteText(nullptr, 0);
  outcome.written = written != nullptr ? written : "<null>";
  TextTokenizer tokenizer(doc.root->text);
  outcome.tokens = tokenizer.CountTokens();
  char* token = tokenizer.NextToken(",");
  outcome.token = token != nullptr ? token : "<null>";
  delete[] token;
  return outcome;
}

TEST(Memory, OneCountdownFailsEveryAllocationOfAnOperation) {
  MemoryResetFault();
  const Outcome expected = RunOperation();
  const uint32_t calls = MemoryCallCount();
  ASSERT_TRUE(expected.parsed);
  ASSERT_EQ(expected.token, "x");
  // Two document blocks, the output, three tokenizer copies, the new set, the token.
  ASSERT_EQ(calls, 8u);
  const int64_t live = MemoryLiveBlocks();
  for (uint32_t k = 1; k <= calls + 1; ++k) {
    MemoryFailAt(k, false);
    const Outcome outcome = RunOperation();
    const uint32_t needed = MemoryFailedNeeded();
    const uint32_t optional = MemoryFailedOptional();
    MemoryResetFault();
    EXPECT_EQ(needed + optional, k <= calls ? 1u : 0u) << k;
    if (needed == 0) {
      EXPECT_EQ(outcome, expected) << k;
    } else {
      EXPECT_FALSE(outcome == expected) << k;
    }
    EXPECT_EQ(MemoryLiveBlocks(), live) << k;
  }
}

// From the failing call on, every allocation fails: the parse's first block
// already, so nothing else is asked for.
TEST(Memory, EveryLaterCallFailsToo) {
  MemoryFailAt(1, true);
  const Outcome outcome = RunOperation();
  EXPECT_EQ(MemoryCallCount(), 1u);
  EXPECT_EQ(MemoryFailedNeeded(), 1u);
  MemoryResetFault();
  EXPECT_FALSE(outcome.parsed);
}

// The first record block of a parse is sized for the text's records; without
// it the arena grows from small blocks and the tree is the same.
TEST(Memory, TheFirstRecordBlockIsOptional) {
  MemoryFailAt(2, false);
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText(kText));
  EXPECT_EQ(MemoryFailedOptional(), 1u);
  EXPECT_EQ(MemoryFailedNeeded(), 0u);
  MemoryResetFault();
  EXPECT_STREQ(doc.root->text, "x,y z");
  EXPECT_STREQ(doc.root->firstAttribute->value, "1");
}

// The forms over operator new for what callers release with delete answer
// to the same countdown.
TEST(Memory, ObjectsReleasedWithDeleteAnswerToTheSwitch) {
  MemoryFailAt(2, false);
  int* one = MemoryNewObject<int>(7);
  int* refused = MemoryNewObject<int>(8);
  uint32_t* zeroed = MemoryNewZeroedObjects<uint32_t>(4);
  EXPECT_EQ(MemoryCallCount(), 3u);
  EXPECT_EQ(MemoryFailedNeeded(), 1u);
  MemoryResetFault();
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(*one, 7);
  EXPECT_EQ(refused, nullptr);
  ASSERT_NE(zeroed, nullptr);
  EXPECT_EQ(zeroed[0] | zeroed[1] | zeroed[2] | zeroed[3], 0u);
  EXPECT_EQ(MemoryNewObjects<uint64_t>(SIZE_MAX / 4), nullptr);
  delete one;
  delete[] zeroed;
}

}  // namespace
