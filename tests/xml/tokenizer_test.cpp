// Tokenizer: the token sequences of the documented examples, counting over
// the whole text, and TokenAt after cuts made under another delimiter set.
#include "xml/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Every NextToken until HasMoreTokens is false; a null token shows as "<null>".
std::vector<std::string> Drain(TextTokenizer& t) {
  std::vector<std::string> tokens;
  while (t.HasMoreTokens()) {
    char* token = t.NextToken();
    tokens.push_back(token != nullptr ? token : "<null>");
    delete[] token;
  }
  return tokens;
}

struct SplitCase {
  const char* text;
  const char* delimiters;  // null: the default set
  uint8_t keep;
  uint8_t delimiterTokens;
  std::vector<std::string> tokens;
  int32_t count;
};

const SplitCase kSplits[] = {
    {" a\tb\r\n", nullptr, 0, 0, {"a", "b"}, 2},
    {" \t\r\n", nullptr, 0, 0, {}, 0},
    {"", nullptr, 0, 0, {}, 0},
    {"x'y'z", "'\"", 1, 1, {"x'", "y'", "z"}, 3},
    {"a,b", ",", 1, 0, {"a,", "b"}, 2},
    {"/a//b", "/", 0, 1, {"<null>", "a", "<null>", "b"}, 4},
    {"/a//b", "/", 1, 1, {"/", "a/", "/", "b"}, 4},
    {",,a,,", ",", 0, 0, {"a"}, 1},
    {"a", ",", 1, 0, {"a"}, 1},
};

TEST(Tokenizer, SplitsAsDocumented) {
  for (const SplitCase& c : kSplits) {
    TextTokenizer t = c.delimiters == nullptr ? TextTokenizer(c.text)
                                              : TextTokenizer(c.text, c.delimiters, c.keep);
    t.SetDelimiterTokens(c.delimiterTokens);
    EXPECT_EQ(t.CountTokens(), c.count) << c.text;
    EXPECT_EQ(Drain(t), c.tokens) << c.text;
    EXPECT_EQ(t.NextToken(), nullptr) << c.text;
    EXPECT_EQ(t.CountTokens(), c.count) << c.text;
  }
}

struct AtCase {
  const char* text;
  const char* delimiters;  // null: the default set
  uint8_t delimiterTokens;
  int32_t n;
  const char* token;  // null: no token
};

const AtCase kAt[] = {
    {"a b c", nullptr, 0, 2, "b"},
    {"a b c", nullptr, 0, 3, "c"},
    {"a b c", nullptr, 0, 4, nullptr},
    {"a b c", nullptr, 0, 0, nullptr},
    {"a b c", nullptr, 0, -1, nullptr},
    {"/a//b", "/", 1, 2, "a"},
    {"/a//b", "/", 1, 4, "b"},
    {"/a//b", "/", 1, 1, nullptr},  // a delimiter token with no ordinary one before it
    {"/a//b", "/", 1, 3, "a"},      // a delimiter token repeats the token before it
};

TEST(Tokenizer, TokenAtCountsFromTheStart) {
  for (const AtCase& c : kAt) {
    TextTokenizer t = c.delimiters == nullptr ? TextTokenizer(c.text)
                                              : TextTokenizer(c.text, c.delimiters);
    t.SetDelimiterTokens(c.delimiterTokens);
    char* token = t.TokenAt(c.n);
    if (c.token == nullptr) {
      EXPECT_EQ(token, nullptr) << c.text << " #" << c.n;
    } else {
      ASSERT_NE(token, nullptr) << c.text << " #" << c.n;
      EXPECT_STREQ(token, c.token) << c.text << " #" << c.n;
    }
    delete[] token;
  }
}

// Cuts made by NextToken under another set must not shorten the tokens that
// TokenAt and CountTokens find under the current one.
TEST(Tokenizer, TokenAtReadsTheIntactText) {
  TextTokenizer t("ab,cd ef,gh", " ");
  char* first = t.NextToken(",");
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first, "ab");
  delete[] first;
  char* second = t.NextToken(" ");
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(second, "cd");
  delete[] second;
  char* at = t.TokenAt(1);
  ASSERT_NE(at, nullptr);
  EXPECT_STREQ(at, "ab,cd");
  delete[] at;
  EXPECT_EQ(t.CountTokens(), 2);
  char* rest = t.NextToken();
  ASSERT_NE(rest, nullptr);
  EXPECT_STREQ(rest, "ef,gh");
  delete[] rest;
}

TEST(Tokenizer, NewDelimitersApplyFromTheReadPosition) {
  TextTokenizer t("a b;c d;e");
  std::vector<std::string> tokens;
  for (const char* set : {static_cast<const char*>(nullptr), ";", static_cast<const char*>(nullptr)}) {
    char* token = set == nullptr ? t.NextToken() : t.NextToken(set);
    tokens.push_back(token != nullptr ? token : "<null>");
    delete[] token;
  }
  char* last = t.NextToken();
  ASSERT_NE(last, nullptr);
  tokens.push_back(last);
  delete[] last;
  EXPECT_EQ(tokens, (std::vector<std::string>{"a", "b", "c d", "e"}));
}

}  // namespace
