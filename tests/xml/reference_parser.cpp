// Reference parser: ScanCharData, ScanName, DetectFormat and ScanDocument as
// the algorithm states them, one step after the other, on a copy of the text
// that is cut in place by writing zeros, exactly as the library does. Where
// the library deliberately departs from the literal steps (faults mended), the
// same departure stands here with a comment starting "Mended:".
#include "tests/xml/reference_parser.h"

#include <cctype>
#include <cstring>
#include <string>

namespace {

constexpr int kLevels = 64;

bool IsBlank(char c) { return c >= 0x01 && c <= 0x20; }

// "Not greater than 0x20, read as a signed byte": the control characters, the
// space and every byte from 0x80 to 0xFF.
bool AtMostSpace(char c) { return static_cast<signed char>(c) <= 0x20; }

bool EndsName(char c) { return c == 0 || c == '/' || c == '=' || c == '>' || AtMostSpace(c); }

// Mended: every comparison with a literal goes byte by byte and stops at the
// first difference, so a text ending inside the literal is not read past.
bool StartsWith(const char* text, const char* literal) {
  for (; *literal != 0; ++text, ++literal) {
    if (*text != *literal) return false;
  }
  return true;
}

struct Entity {
  const char* text;
  size_t length;
  char character;
};
const Entity kEntities[] = {
    {"&amp;", 5, '&'}, {"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&quot;", 6, '"'}, {"&apos;", 6, '\''},
};

// Whether character references are decoded (ParseCharacterReferences);
// set for the length of one ReferenceParseText.
bool decodeReferences = false;

// A character reference at p, "&#" decimal digits ";" or "&#x" hex digits
// ";", as the bytes it stands for: UTF-8, with C0 80 for the zero, the
// three-byte form for a surrogate and F4 90 80 80 for anything beyond
// U+10FFFF. Empty when p starts no reference.
std::string ReferenceBytes(const char* p, size_t* length) {
  if (p[0] != '&' || p[1] != '#') return std::string();
  bool hex = p[2] == 'x';
  size_t at = hex ? 3 : 2;
  std::string digits;
  while (hex ? isxdigit(static_cast<unsigned char>(p[at])) != 0 : isdigit(static_cast<unsigned char>(p[at])) != 0)
    digits += p[at++];
  if (digits.empty() || p[at] != ';') return std::string();
  *length = at + 1;
  // Leading zeros do not count; more digits than any code point has are
  // beyond U+10FFFF.
  size_t first = digits.find_first_not_of('0');
  digits = first == std::string::npos ? "0" : digits.substr(first);
  unsigned long value = digits.size() > 7 ? 0x110000 : std::stoul(digits, nullptr, hex ? 16 : 10);
  std::string out;
  if (value == 0) return std::string("\xC0\x80", 2);
  if (value > 0x10FFFF) return "\xF4\x90\x80\x80";
  if (value < 0x80) {
    out += static_cast<char>(value);
  } else if (value < 0x800) {
    out += static_cast<char>(0xC0 | (value >> 6));
    out += static_cast<char>(0x80 | (value & 0x3F));
  } else if (value < 0x10000) {
    out += static_cast<char>(0xE0 | (value >> 12));
    out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (value & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (value >> 18));
    out += static_cast<char>(0x80 | ((value >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (value & 0x3F));
  }
  return out;
}

// ScanCharData with its shift count passed in and out, so that the run of
// character data around a CDATA section can go on with the shift it had.
char ScanCharDataShifted(char*& cursor, char stop, size_t& shift, bool references = false) {
  char* p = cursor;
  for (;;) {
    char c = *p;
    if (c == 0) {
      cursor = p;
      return 0;
    }
    if (c == stop) {
      *(p - shift) = 0;
      cursor = p + 1;
      return stop;
    }
    if (c == '&') {
      const Entity* match = nullptr;
      for (const Entity& e : kEntities) {
        if (StartsWith(p, e.text)) {
          match = &e;
          break;
        }
      }
      if (match != nullptr) {
        *(p - shift) = match->character;
        p += match->length - 1;
        shift += match->length - 1;
        ++p;
        continue;
      }
      size_t length = 0;
      std::string bytes = references ? ReferenceBytes(p, &length) : std::string();
      if (!bytes.empty()) {
        for (size_t i = 0; i < bytes.size(); ++i) *(p - shift + i) = bytes[i];
        shift += length - bytes.size();
        p += length;
        continue;
      }
    }
    if (shift != 0) *(p - shift) = c;
    ++p;
  }
}

uint16_t DetectFormat(const char* text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  uint16_t flags = 0;
  if (p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) flags |= 0x10;
  unsigned char previous = 0;
  int tags = 0;
  for (; *p != 0 && tags < 3; ++p) {
    unsigned char c = *p;
    if (previous == '<') {
      if (c != '?' && c != '!') ++tags;
    } else if (c == '\n') {
      flags |= 0x01;
      if (previous == '\r') flags |= 0x02;
    } else if (previous == '\n') {
      if (c == '\t') flags |= 0x04;
      if (c == ' ') flags |= 0x08;
    }
    previous = c;
  }
  return flags;
}

// Element records as the scan builds them: pointers into the text, linked by
// index the way the library links its records.
struct Record {
  char* name = nullptr;
  char* text = nullptr;
  std::vector<std::pair<char*, char*>> attributes;
  int firstChild = -1;
  int nextSibling = -1;
  int parent = -1;
};

// Read only after the scan: a CDATA section can still change a text after
// its element's start tag.
size_t Convert(const std::vector<Record>& records, int index, ReferenceParse& out) {
  const Record& r = records[static_cast<size_t>(index)];
  size_t at = out.elements.size();
  out.elements.emplace_back();
  out.elements[at].name = r.name;
  out.elements[at].hasText = r.text != nullptr;
  if (r.text != nullptr) out.elements[at].text = r.text;
  for (const auto& a : r.attributes) out.elements[at].attributes.push_back({a.first, a.second});
  for (int child = r.firstChild; child != -1; child = records[static_cast<size_t>(child)].nextSibling) {
    size_t converted = Convert(records, child, out);
    out.elements[at].children.push_back(converted);
  }
  return at;
}

}  // namespace

char ReferenceScanCharData(char*& cursor, char stop) {
  size_t shift = 0;
  return ScanCharDataShifted(cursor, stop, shift);
}

char ReferenceScanName(char*& cursor) {
  char* p = cursor;
  while (!EndsName(*p)) ++p;
  char end = *p;
  *p = 0;
  if (IsBlank(end)) {
    ++p;
    while (IsBlank(*p)) ++p;
    cursor = p;
    return *p;
  }
  cursor = p;
  return end;
}

ReferenceParse ReferenceParseText(const char* text, uint16_t options) {
  decodeReferences = (options & 0x01) != 0;  // ParseCharacterReferences
  ReferenceParse out;
  // The loaded text: the caller's bytes, their terminator and one more zero.
  size_t n = std::strlen(text) + 1;
  std::vector<char> loaded(n + 1, 0);
  std::memcpy(loaded.data(), text, n);

  char* const start = loaded.data();
  char* cursor = start;
  out.formatFlags = DetectFormat(start);
  std::vector<Record> records;
  int levels[kLevels];
  int depth = 0;
  levels[0] = -1;
  uint32_t error = 0;
  // The shift of the run that a CDATA section let go on; 0 for a fresh run.
  size_t runShift = 0;
  bool runGoesOn = false;

  while (depth != 0 || levels[0] == -1) {
    // a. Character data up to the next markup.
    size_t shift = runGoesOn ? runShift : 0;
    runGoesOn = false;
    if (ScanCharDataShifted(cursor, '<', shift, decodeReferences) == 0) {
      error = 1;
      break;
    }

    // b. Processing instruction.
    if (*cursor == '?') {
      ReferenceScanCharData(cursor, '>');
      continue;
    }

    // c. End tag.
    if (*cursor == '/') {
      ++cursor;
      char* name = cursor;
      if (ReferenceScanName(cursor) != '>') {
        error = 5;
        break;
      }
      ++cursor;
      if (depth == 0) {
        error = 3;
        break;
      }
      --depth;
      Record& closed = records[static_cast<size_t>(levels[depth])];
      if (std::strcmp(name, closed.name) != 0) {
        error = 6;
        break;
      }
      if (closed.text != nullptr && closed.text[0] == 0) closed.text = nullptr;
      continue;
    }

    // d. Comment.
    if (StartsWith(cursor, "!--")) {
      char* end = std::strstr(cursor, "-->");
      if (end == nullptr) {
        error = 7;
        break;
      }
      cursor = end + 3;
      continue;
    }

    // e. CDATA section.
    if (StartsWith(cursor, "![CDATA[")) {
      char* end = std::strstr(cursor, "]]>");
      if (end == nullptr) {
        error = 13;
        break;
      }
      end += 3;
      // Take back the zero written for the '<'. Mended: with references
      // decoded before it, the section moves down by the run's shift and the
      // run goes on with that shift, so the section stays in the text.
      char* lessThan = cursor - 1;
      *(lessThan - shift) = '<';
      for (char* q = cursor; q < end; ++q) *(q - shift) = *q;
      cursor = end;
      runShift = shift;
      runGoesOn = true;
      continue;
    }

    // f. Start tag.
    if (depth == kLevels) {
      error = 2;
      break;
    }
    Record element;
    element.name = cursor;
    char c = ReferenceScanName(cursor);
    // Mended: a start tag without a name is refused where its name would
    // begin, since no such element can be written back; a tag cut off by
    // the end of the text stays code 5.
    if (element.name[0] == 0 && c != 0) {
      cursor = element.name;
      error = 12;
      break;
    }
    while (c != 0 && c != '/' && c != '>') {
      char* attributeName = cursor;
      c = ReferenceScanName(cursor);
      if (c != '=') {
        error = 8;
        break;
      }
      ++cursor;
      while (IsBlank(*cursor)) ++cursor;
      char quote = *cursor;
      if (quote != '\'' && quote != '"') {
        error = 10;
        break;
      }
      ++cursor;
      char* value = cursor;
      size_t valueShift = 0;
      if (ScanCharDataShifted(cursor, quote, valueShift, decodeReferences) == 0) {
        error = 8;
        break;
      }
      element.attributes.emplace_back(attributeName, value);
      while (*cursor != 0 && AtMostSpace(*cursor)) ++cursor;
      c = *cursor;
    }
    if (error != 0) break;
    if (c == 0) {
      error = 5;
      break;
    }
    if (c == '/') {
      if (cursor[1] != '>') {
        error = 12;
        break;
      }
      cursor += 2;
    } else {
      ++cursor;
      element.text = cursor;
    }

    int index = static_cast<int>(records.size());
    if (levels[depth] != -1) {
      records[static_cast<size_t>(levels[depth])].nextSibling = index;
      element.parent = records[static_cast<size_t>(levels[depth])].parent;
    } else if (depth > 0) {
      records[static_cast<size_t>(levels[depth - 1])].firstChild = index;
      element.parent = levels[depth - 1];
    }
    records.push_back(element);
    levels[depth] = index;
    if (element.text != nullptr) {
      ++depth;
      if (depth < kLevels) levels[depth] = -1;
    }
  }

  if (error != 0) {
    out.error = error;
    out.offset = static_cast<uint32_t>(cursor - start);
    return out;
  }
  out.ok = true;
  Convert(records, levels[0], out);
  return out;
}
