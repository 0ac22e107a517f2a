// Reference tokenizer: the token rules written out step by step over a
// std::string, for comparison with TextTokenizer on generated input. It keeps
// no copies and cuts nothing; every search reads the original text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct ReferenceTokenizer {
  std::string text;
  std::string delimiters;
  bool keepDelimiter = false;
  bool delimiterTokens = false;
  uint32_t readPos = 0;

  bool IsDelimiter(char c) const { return c != '\0' && delimiters.find(c) != std::string::npos; }

  // Skips delimiters from i; the token then runs to the next delimiter or the
  // end. *after is past the delimiter that ends it, or length + 1 at the end.
  bool Find(uint32_t i, uint32_t* start, uint32_t* end, uint32_t* after) const {
    uint32_t length = static_cast<uint32_t>(text.size());
    while (i < length && IsDelimiter(text[i])) i++;
    if (i >= length) return false;
    *start = i;
    while (i < length && !IsDelimiter(text[i])) i++;
    *end = i;
    *after = i + 1;
    return true;
  }

  bool HasMoreTokens() const {
    if (readPos >= text.size()) return false;
    if (delimiterTokens) return true;
    uint32_t start, end, after;
    return Find(readPos, &start, &end, &after);
  }

  // nullopt stands for the null pointer.
  std::optional<std::string> NextToken() {
    if (!HasMoreTokens()) return std::nullopt;
    if (delimiterTokens && IsDelimiter(text[readPos])) {
      char delimiter = text[readPos];
      readPos++;
      if (keepDelimiter) return std::string(1, delimiter);
      return std::nullopt;
    }
    uint32_t start, end, after;
    if (!Find(readPos, &start, &end, &after)) return std::nullopt;
    readPos = after;
    std::string token = text.substr(start, end - start);
    if (keepDelimiter && end < text.size()) token += text[end];
    return token;
  }

  int32_t CountTokens() const {
    int32_t count = 0;
    uint32_t i = 0;
    while (i < text.size()) {
      if (delimiterTokens && IsDelimiter(text[i])) {
        count++;
        i++;
        continue;
      }
      uint32_t start, end, after;
      if (!Find(i, &start, &end, &after)) break;
      i = after;
      count++;
    }
    return count;
  }

  std::optional<std::string> TokenAt(int32_t n) const {
    int32_t count = 0;
    uint32_t i = 0;
    std::optional<std::string> last;
    while (i < text.size() && count < n) {
      if (delimiterTokens && IsDelimiter(text[i])) {
        count++;
        i++;
        continue;
      }
      uint32_t start, end, after;
      if (!Find(i, &start, &end, &after)) break;
      last = text.substr(start, end - start);
      i = after;
      count++;
    }
    if (n < 1 || count != n) return std::nullopt;
    return last;
  }
};
