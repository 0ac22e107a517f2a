// Text tokenizer: the token search shared by every operation of
// TextTokenizer. All searches read intactText; workText only receives the
// cuts that NextToken makes, so no result ever depends on what an earlier
// call cut under another delimiter set.
#include "xml/tokenizer.h"

#include <cstring>

#include "platform/memory.h"

namespace {

const char kWhiteSpace[] = " \t\r\n";

char* CopyText(const char* text, uint32_t length) {
  char* copy = MemoryNewObjects<char>(size_t{length} + 1);
  if (copy != nullptr) {
    std::memcpy(copy, text, length);
    copy[length] = '\0';
  }
  return copy;
}

// The terminator is never a delimiter, whatever strchr would say.
bool IsDelimiter(const char* set, char c) { return c != '\0' && std::strchr(set, c) != nullptr; }

struct TokenSpan {
  uint32_t start;
  uint32_t end;    // index of the delimiter that ends the token, or length
  uint32_t after;  // index past that delimiter; length + 1 at the text's end
};

}  // namespace

// A text that cannot be copied is held as the empty text, so every later
// call sees no tokens instead of a half-built tokenizer.
static void Setup(TextTokenizer* t, const char* text, const char* delimiters, uint8_t keep) {
  if (text == nullptr) text = "";
  if (delimiters == nullptr) delimiters = "";
  size_t length = std::strlen(text);
  t->length = length > UINT32_MAX - 1 ? 0 : static_cast<uint32_t>(length);
  t->workText = CopyText(text, t->length);
  t->intactText = CopyText(text, t->length);
  t->delimiters = CopyText(delimiters, static_cast<uint32_t>(std::strlen(delimiters)));
  if (t->workText == nullptr || t->intactText == nullptr || t->delimiters == nullptr) {
    delete[] t->workText;
    delete[] t->intactText;
    delete[] t->delimiters;
    t->workText = nullptr;
    t->intactText = nullptr;
    t->delimiters = nullptr;
    t->length = 0;
  }
  t->readPos = 0;
  t->keepDelimiter = keep;
  t->delimiterTokens = 0;
}

static bool FindToken(const TextTokenizer* t, uint32_t i, TokenSpan* span) {
  const char* text = t->intactText;
  while (i < t->length && IsDelimiter(t->delimiters, text[i])) ++i;
  if (i >= t->length) return false;
  span->start = i;
  while (i < t->length && !IsDelimiter(t->delimiters, text[i])) ++i;
  span->end = i;
  span->after = i + 1;
  return true;
}

static char* CopySpan(const char* text, uint32_t start, uint32_t end) {
  return CopyText(text + start, end - start);
}

TextTokenizer::TextTokenizer(const char* text) { Setup(this, text, kWhiteSpace, 0); }

TextTokenizer::TextTokenizer(const char* text, const char* delimiters) {
  Setup(this, text, delimiters, 0);
}

TextTokenizer::TextTokenizer(const char* text, const char* delimiters, uint8_t keepDelimiter) {
  Setup(this, text, delimiters, keepDelimiter);
}

TextTokenizer::~TextTokenizer() {
  delete[] workText;
  delete[] intactText;
  delete[] delimiters;
}

TextTokenizer& TextTokenizer::SetDelimiterTokens(uint8_t flag) {
  delimiterTokens = flag;
  return *this;
}

bool TextTokenizer::HasMoreTokens() {
  if (readPos >= length) return false;
  if (delimiterTokens != 0) return true;
  TokenSpan span;
  return FindToken(this, readPos, &span);
}

char* TextTokenizer::NextToken() {
  if (!HasMoreTokens()) return nullptr;
  if (delimiterTokens != 0 && IsDelimiter(delimiters, intactText[readPos])) {
    uint32_t at = readPos++;
    return keepDelimiter != 0 ? CopySpan(intactText, at, at + 1) : nullptr;
  }
  TokenSpan span;
  if (!FindToken(this, readPos, &span)) return nullptr;
  if (span.end < length) workText[span.end] = '\0';
  readPos = span.after;
  uint32_t end = span.end;
  if (keepDelimiter != 0 && end < length) ++end;
  return CopySpan(intactText, span.start, end);
}

char* TextTokenizer::NextToken(const char* newDelimiters) {
  if (newDelimiters != nullptr) {
    char* copy = CopyText(newDelimiters, static_cast<uint32_t>(std::strlen(newDelimiters)));
    if (copy != nullptr) {
      delete[] delimiters;
      delimiters = copy;
    }
  }
  return NextToken();
}

// Counts tokens from the beginning of the text, at most limit of them, as
// CountTokens and TokenAt both walk it; *last is the last token the search
// found, if any (a delimiter counted as a token is not one).
static int32_t CountFromStart(const TextTokenizer* t, int32_t limit, TokenSpan* last, bool* found) {
  int32_t count = 0;
  uint32_t i = 0;
  *found = false;
  while (i < t->length && count < limit) {
    if (t->delimiterTokens != 0 && IsDelimiter(t->delimiters, t->intactText[i])) {
      ++i;
      ++count;
      continue;
    }
    TokenSpan span;
    if (!FindToken(t, i, &span)) break;
    *last = span;
    *found = true;
    i = span.after;
    ++count;
  }
  return count;
}

int32_t TextTokenizer::CountTokens() {
  if (length == 0) return 0;
  std::memcpy(workText, intactText, length + 1);
  TokenSpan last;
  bool found;
  return CountFromStart(this, INT32_MAX, &last, &found);
}

char* TextTokenizer::TokenAt(int32_t n) {
  if (n < 1) return nullptr;
  TokenSpan last = {0, 0, 0};
  bool found;
  if (CountFromStart(this, n, &last, &found) != n || !found) return nullptr;
  return CopySpan(intactText, last.start, last.end);
}
