// Compact markup (compact_markup.h). The text is read once, left to right;
// the open elements' names are kept as pointers into it, so that an end tag
// is compared with the name it must close. Every way out before the end of
// the grammar is a false: the caller then parses, and the parser says what
// is wrong, if anything is.
#include "xml/compact_markup.h"

namespace {

// Byte classes, one table look-up each.
enum : unsigned char { kNameStart = 1, kNameByte = 2, kValueByte = 4 };

struct ByteClasses {
  unsigned char bits[256] = {};
  constexpr ByteClasses() {
    for (int c = 0; c < 256; ++c) {
      bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
      bool digit = c >= '0' && c <= '9';
      if (letter) bits[c] |= kNameStart;
      if (letter || digit || c == '-' || c == '.' || c == ':') bits[c] |= kNameByte;
      if (c >= 0x20 && c <= 0x7E && c != '"' && c != '&' && c != '<') bits[c] |= kValueByte;
    }
  }
  bool Is(unsigned char c, unsigned char kind) const { return (bits[c] & kind) != 0; }
};

constexpr ByteClasses kClasses;

// The name at p, its length; 0 when there is none.
inline size_t NameLength(const unsigned char* p) {
  if (!kClasses.Is(*p, kNameStart)) return 0;
  size_t length = 1;
  while (kClasses.Is(p[length], kNameByte)) length++;
  return length;
}

}  // namespace

bool kestro::detail::IsCompactMarkup(const char* text) {
  const unsigned char* start = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* p = start;
  const unsigned char* openNames[kMaxCompactLevels];
  size_t openLengths[kMaxCompactLevels];
  int depth = 0;
  // One element at the top, then the end of the text: the loop reads a
  // start tag or an end tag each time round.
  do {
    if (static_cast<size_t>(p - start) > kMaxCompactBytes || *p++ != '<') return false;
    if (*p == '/') {
      if (depth == 0) return false;
      ++p;
      --depth;
      // Byte by byte: a text that ends early stops the comparison at its
      // terminator, which no name holds.
      for (size_t i = 0; i < openLengths[depth]; ++i)
        if (*p++ != openNames[depth][i]) return false;
      if (*p++ != '>') return false;
      continue;
    }
    size_t length = NameLength(p);
    if (length == 0) return false;
    const unsigned char* name = p;
    p += length;
    while (*p == ' ') {
      ++p;
      size_t attributeLength = NameLength(p);
      if (attributeLength == 0) return false;
      p += attributeLength;
      if (p[0] != '=' || p[1] != '"') return false;
      p += 2;
      while (kClasses.Is(*p, kValueByte)) ++p;
      if (*p++ != '"') return false;
    }
    if (p[0] == '/' && p[1] == '>') {
      p += 2;
      continue;
    }
    if (*p++ != '>' || depth == kMaxCompactLevels) return false;
    openNames[depth] = name;
    openLengths[depth] = length;
    ++depth;
  } while (depth > 0);
  return *p == '\0' && static_cast<size_t>(p - start) <= kMaxCompactBytes;
}
