// Fuzz target for the wide conversions. The input is read twice: as UTF-16
// units (little-endian pairs, up to a zero unit) and as narrow bytes (up to a
// zero byte). Each text goes through measure and convert into buffers of
// exactly the size the measuring call names, so an overrun shows under ASan;
// a text that converts must come back unchanged, and in the UTF-8 locale
// both directions must agree with a plain UTF-8 coder written here.
//
// Byte 0 bit 0 picks the locale: "C" or "C.UTF-8". The library never sets a
// locale; the process that loads it does, as this harness does.
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/wide_text.h"

namespace {

void Expect(bool holds) {
  if (!holds) __builtin_trap();
}

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF)
// decoded into UTF-16; nullopt for bytes that are not UTF-8.
std::optional<std::u16string> DecodeUtf8(const std::string& bytes) {
  std::u16string units;
  size_t i = 0;
  while (i < bytes.size()) {
    uint8_t lead = static_cast<uint8_t>(bytes[i]);
    size_t extra;
    char32_t cp, minimum;
    if (lead < 0x80) { extra = 0; cp = lead; minimum = 0; }
    else if (lead >= 0xC2 && lead <= 0xDF) { extra = 1; cp = lead & 0x1F; minimum = 0x80; }
    else if (lead >= 0xE0 && lead <= 0xEF) { extra = 2; cp = lead & 0x0F; minimum = 0x800; }
    else if (lead >= 0xF0 && lead <= 0xF4) { extra = 3; cp = lead & 0x07; minimum = 0x10000; }
    else return std::nullopt;
    if (i + extra >= bytes.size()) return std::nullopt;
    for (size_t k = 1; k <= extra; ++k) {
      uint8_t next = static_cast<uint8_t>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (next & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    if (cp > 0xFFFF) {
      cp -= 0x10000;
      units += char16_t(0xD800 + (cp >> 10));
      units += char16_t(0xDC00 + (cp & 0x3FF));
    } else {
      units += char16_t(cp);
    }
    i += extra + 1;
  }
  return units;
}

// UTF-16 encoded as UTF-8; nullopt for a lone surrogate.
std::optional<std::string> EncodeUtf8(const std::u16string& units) {
  std::string bytes;
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t cp = units[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return std::nullopt;
    }
    if (cp < 0x80) {
      bytes += char(cp);
    } else if (cp < 0x800) {
      bytes += char(0xC0 | (cp >> 6));
      bytes += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      bytes += char(0xE0 | (cp >> 12));
      bytes += char(0x80 | ((cp >> 6) & 0x3F));
      bytes += char(0x80 | (cp & 0x3F));
    } else {
      bytes += char(0xF0 | (cp >> 18));
      bytes += char(0x80 | ((cp >> 12) & 0x3F));
      bytes += char(0x80 | ((cp >> 6) & 0x3F));
      bytes += char(0x80 | (cp & 0x3F));
    }
  }
  return bytes;
}

bool AllAscii(const std::u16string& units) {
  for (char16_t u : units)
    if (u >= 0x80) return false;
  return true;
}

// Wide to narrow to wide, every buffer exactly as large as asked for.
void CheckWide(const std::u16string& units, bool utf8) {
  char16_t* wide = static_cast<char16_t*>(std::malloc((units.size() + 1) * sizeof(char16_t)));
  std::memcpy(wide, units.c_str(), (units.size() + 1) * sizeof(char16_t));
  Expect(WideTextLength(wide) == units.size());
  size_t bytes = NarrowBytesFor(units.size());
  Expect(bytes > units.size());
  char* narrow = static_cast<char*>(std::malloc(bytes));
  bool converted = WideToNarrow(wide, narrow, bytes);
  if (utf8) {
    std::optional<std::string> want = EncodeUtf8(units);
    Expect(converted == want.has_value());
    if (converted) Expect(*want == narrow);
  } else if (converted) {
    Expect(AllAscii(units));
  }
  if (!converted) {
    Expect(narrow[0] == 0);
  } else {
    size_t length = std::strlen(narrow);
    // Exactly the bytes it needs fit; one fewer does not, and leaves the empty text.
    char* tight = static_cast<char*>(std::malloc(length + 1));
    Expect(WideToNarrow(wide, tight, length + 1));
    Expect(std::strcmp(tight, narrow) == 0);
    if (length > 0) {
      Expect(!WideToNarrow(wide, tight, length));
      Expect(tight[0] == 0);
    }
    std::free(tight);

    size_t measured = 0;
    Expect(MeasureNarrow(narrow, &measured));
    Expect(measured == units.size());
    char16_t* back = static_cast<char16_t*>(std::malloc((measured + 1) * sizeof(char16_t)));
    Expect(NarrowToWide(narrow, back, measured + 1));
    Expect(std::u16string(back) == units);
    std::free(back);
  }
  std::free(narrow);
  std::free(wide);
}

// Narrow to wide to narrow, every buffer exactly as large as asked for.
void CheckNarrow(const std::string& text, bool utf8) {
  char* narrow = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(narrow, text.c_str(), text.size() + 1);
  size_t units = 0;
  bool valid = MeasureNarrow(narrow, &units);
  if (utf8) {
    std::optional<std::u16string> want = DecodeUtf8(text);
    Expect(valid == want.has_value());
    if (valid) Expect(units == want->size());
  }
  if (valid) {
    char16_t* wide = static_cast<char16_t*>(std::malloc((units + 1) * sizeof(char16_t)));
    Expect(NarrowToWide(narrow, wide, units + 1));
    Expect(WideTextLength(wide) == units);
    if (utf8) Expect(std::u16string(wide) == *DecodeUtf8(text));
    if (units > 0) {
      char16_t* short_ = static_cast<char16_t*>(std::malloc(units * sizeof(char16_t)));
      Expect(!NarrowToWide(narrow, short_, units));
      Expect(short_[0] == 0);
      std::free(short_);
    }
    size_t bytes = NarrowBytesFor(units);
    char* back = static_cast<char*>(std::malloc(bytes));
    Expect(WideToNarrow(wide, back, bytes));
    Expect(text == back);
    std::free(back);
    std::free(wide);
  } else {
    char16_t* wide = static_cast<char16_t*>(std::malloc((text.size() + 1) * sizeof(char16_t)));
    Expect(!NarrowToWide(narrow, wide, text.size() + 1));
    Expect(wide[0] == 0);
    std::free(wide);
  }
  std::free(narrow);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bool utf8 = (data[0] & 1) != 0;
  static int current = -1;
  if (current != int(utf8)) {
    if (std::setlocale(LC_ALL, utf8 ? "C.UTF-8" : "C") == nullptr) __builtin_trap();
    current = int(utf8);
  }
  std::u16string units;
  for (size_t i = 1; i + 1 < size; i += 2) {
    char16_t unit = char16_t(data[i] | (data[i + 1] << 8));
    if (unit == 0) break;
    units += unit;
  }
  CheckWide(units, utf8);
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  CheckNarrow(text.c_str(), utf8);
  return 0;
}
