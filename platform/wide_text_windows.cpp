// Wide text conversion on Windows: wchar_t is a UTF-16 unit there, so each
// text goes whole through the C runtime's wcstombs and mbstowcs in the current
// locale's code page, which decide what converts. Each conversion is measured
// first, so a text that cannot be carried whole is refused, never cut short.
#include <cstdint>
#include <cstdlib>
#include <cwchar>

#include "platform/wide_text.h"

size_t WideTextLength(const WideChar* text) { return wcslen(text); }

size_t NarrowBytesFor(size_t length) {
  size_t perUnit = MB_CUR_MAX;
  if (length >= SIZE_MAX / perUnit) return 0;
  return (length + 1) * perUnit;
}

bool WideToNarrow(const WideChar* wide, char* narrow, size_t capacity) {
  if (capacity == 0) return false;
  // The measure alone is not enough: in the "C" locale msvcrt counts a
  // character it then fails to convert.
  size_t bytes = wcstombs(nullptr, wide, 0);
  if (bytes == size_t(-1) || bytes >= capacity || wcstombs(narrow, wide, capacity) != bytes) {
    narrow[0] = 0;
    return false;
  }
  return true;
}

bool MeasureNarrow(const char* narrow, size_t* units) {
  size_t count = mbstowcs(nullptr, narrow, 0);
  if (count == size_t(-1)) return false;
  *units = count;
  return true;
}

bool NarrowToWide(const char* narrow, WideChar* wide, size_t capacity) {
  if (capacity == 0) return false;
  size_t units = mbstowcs(nullptr, narrow, 0);
  if (units == size_t(-1) || units >= capacity || mbstowcs(wide, narrow, units + 1) != units) {
    wide[0] = 0;
    return false;
  }
  return true;
}
