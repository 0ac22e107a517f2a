// Wide text conversion over the C library's restartable calls (wcrtomb,
// mbrtowc), one character at a time, so that surrogate pairs can be joined and
// split here: the host's wchar_t holds a whole code point, the module's wide
// text holds UTF-16 units.
#include "platform/wide_text.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The code point that starts at text[*at], moving *at past it; false for a
// lone surrogate.
bool NextCodePoint(const char16_t* text, size_t* at, char32_t* codePoint) {
  char16_t unit = text[*at];
  if (IsHighSurrogate(unit)) {
    char16_t low = text[*at + 1];
    if (!IsLowSurrogate(low)) return false;
    *codePoint = 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(low) - 0xDC00);
    *at += 2;
    return true;
  }
  if (IsLowSurrogate(unit)) return false;
  *codePoint = unit;
  *at += 1;
  return true;
}

// One locale character at narrow[*at] (of `length` bytes) as a code point,
// moving *at past it; false when the bytes are not a character of the locale
// or name no Unicode scalar value.
bool NextNarrowCharacter(const char* narrow, size_t length, size_t* at, mbstate_t* state,
                         char32_t* codePoint) {
  wchar_t character = 0;
  size_t used = mbrtowc(&character, narrow + *at, length - *at, state);
  if (used == size_t(-1) || used == size_t(-2) || used == 0) return false;
  char32_t value = char32_t(character);
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  *codePoint = value;
  *at += used;
  return true;
}

}  // namespace

size_t WideTextLength(const char16_t* text) {
  size_t length = 0;
  while (text[length] != 0) ++length;
  return length;
}

size_t NarrowBytesFor(size_t length) {
  // Every unit, the terminator included, takes at most MB_CUR_MAX bytes; a
  // surrogate pair takes two units and is one character.
  size_t perUnit = MB_CUR_MAX;
  if (length >= SIZE_MAX / perUnit) return 0;
  return (length + 1) * perUnit;
}

bool WideToNarrow(const char16_t* wide, char* narrow, size_t capacity) {
  if (capacity == 0) return false;
  mbstate_t state;
  memset(&state, 0, sizeof state);
  char character[MB_LEN_MAX];
  size_t written = 0;
  size_t at = 0;
  for (;;) {
    char32_t codePoint = 0;
    if (!NextCodePoint(wide, &at, &codePoint)) break;
    // The terminator goes through wcrtomb too: in a locale with shift states
    // it first returns to the initial state.
    size_t bytes = wcrtomb(character, wchar_t(codePoint), &state);
    if (bytes == size_t(-1) || bytes > capacity - written) break;
    // glibc drops some characters without a word outside UTF-8 locales (the
    // Unicode tag characters, U+E0000 to U+E007F): no bytes for a character
    // would lose it, so the text has no narrow form.
    if (bytes == 0 && codePoint != 0) break;
    memcpy(narrow + written, character, bytes);
    written += bytes;
    if (codePoint == 0) return true;
  }
  narrow[0] = 0;
  return false;
}

bool MeasureNarrow(const char* narrow, size_t* units) {
  mbstate_t state;
  memset(&state, 0, sizeof state);
  size_t length = strlen(narrow);
  size_t count = 0;
  size_t at = 0;
  while (at < length) {
    char32_t codePoint = 0;
    if (!NextNarrowCharacter(narrow, length, &at, &state, &codePoint)) return false;
    count += codePoint > 0xFFFF ? 2 : 1;
  }
  *units = count;
  return true;
}

bool NarrowToWide(const char* narrow, char16_t* wide, size_t capacity) {
  if (capacity == 0) return false;
  mbstate_t state;
  memset(&state, 0, sizeof state);
  size_t length = strlen(narrow);
  size_t written = 0;
  size_t at = 0;
  while (at < length) {
    char32_t codePoint = 0;
    // A character that does not fit is refused as a whole: the text is
    // never cut short, and one unit always stays free for the terminator.
    if (!NextNarrowCharacter(narrow, length, &at, &state, &codePoint) ||
        capacity - written <= (codePoint > 0xFFFF ? 2u : 1u)) {
      wide[0] = 0;
      return false;
    }
    if (codePoint > 0xFFFF) {
      codePoint -= 0x10000;
      wide[written++] = char16_t(0xD800 + (codePoint >> 10));
      wide[written++] = char16_t(0xDC00 + (codePoint & 0x3FF));
    } else {
      wide[written++] = char16_t(codePoint);
    }
  }
  wide[written] = 0;
  return true;
}
