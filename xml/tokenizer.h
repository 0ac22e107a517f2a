// TextTokenizer: cuts a zero-terminated text into tokens at a set of
// delimiter bytes. It works on private copies of the text and of the set;
// every token comes back as a new heap string (new[]) that the caller
// releases with delete[].
//
// Two switches shape the tokens. keepDelimiter returns each token followed
// by the delimiter byte that ended it. delimiterTokens makes a delimiter that
// stands exactly at the read position a token of its own: NextToken gives
// null for it (or the one-byte delimiter with keepDelimiter) while
// HasMoreTokens stays true. A delimiter that ends a token is consumed with
// it, so with "/" as the set and delimiterTokens on, "/a//b" gives null, "a",
// null, "b".
//
// Every search reads the intact copy of the text, so CountTokens and TokenAt
// always count over the whole original text from its beginning, whatever
// NextToken has cut before and under whichever delimiter set it used.
//
// When a copy cannot be allocated the tokenizer holds the empty text: no
// tokens, CountTokens 0.
#pragma once

#include <cstdint>

struct TextTokenizer {
  char* workText;    // copy in which NextToken cuts each token off
  char* intactText;  // copy that is never cut; every search reads it
  char* delimiters;  // zero-terminated set of delimiter bytes
  uint32_t readPos;  // index of the next byte to read
  uint32_t length;   // bytes of the text without its terminator
  uint8_t keepDelimiter;
  uint8_t delimiterTokens;

  // Delimiters " \t\r\n". A null text is the empty text.
  explicit TextTokenizer(const char* text);
  TextTokenizer(const char* text, const char* delimiters);
  TextTokenizer(const char* text, const char* delimiters, uint8_t keepDelimiter);
  ~TextTokenizer();
  TextTokenizer(const TextTokenizer&) = delete;
  TextTokenizer& operator=(const TextTokenizer&) = delete;

  TextTokenizer& SetDelimiterTokens(uint8_t flag);
  bool HasMoreTokens();
  // Null when the text is exhausted, for a delimiter token (without
  // keepDelimiter), or when the string cannot be allocated.
  char* NextToken();
  // Applies a copy of the new set from the read position on, for this and
  // every later call; the old set is kept if the copy cannot be had.
  char* NextToken(const char* newDelimiters);
  // Tokens of the whole text, delimiter tokens included; readPos unchanged.
  int32_t CountTokens();
  // Copy of the n-th token (from 1) of the whole text, without its
  // delimiter; null past the last token or for n below 1. When the n-th
  // token is a delimiter token the result is the last ordinary token before
  // it (null when there is none). readPos unchanged.
  char* TokenAt(int32_t n);
};
