// The JSON writer of the program. Strings are escaped as RFC 8259 asks: the
// quote, the backslash and every control byte; other characters stand as
// UTF-8. Input that is not UTF-8 (a lone continuation byte, a cut sequence,
// an overlong form, a surrogate) becomes U+FFFD, one for each broken start.
#include "tools/json_output.h"

#include <cstdio>

namespace {

// How many bytes at text[at] form one UTF-8 character (shortest form, no
// surrogates, at most U+10FFFF); 0 when they do not, with *bad set to the
// length of the broken start to replace by one U+FFFD: the lead byte and
// the continuation bytes that could still have followed it, as the Unicode
// standard recommends (and as WHATWG and Python decode).
size_t Utf8Length(const std::string& text, size_t at, size_t* bad) {
  unsigned char c = static_cast<unsigned char>(text[at]);
  *bad = 1;
  if (c < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    if (at + i >= text.size()) return 0;
    unsigned char next = static_cast<unsigned char>(text[at + i]);
    if (next < low || next > high) return 0;
    low = 0x80;
    high = 0xBF;
    *bad = i + 1;
  }
  return length;
}

}  // namespace

std::string JsonQuoted(const std::string& value) {
  std::string quoted = "\"";
  for (size_t at = 0; at < value.size();) {
    unsigned char c = static_cast<unsigned char>(value[at]);
    size_t bad;
    size_t length = Utf8Length(value, at, &bad);
    if (length == 0) {
      quoted += "\xEF\xBF\xBD";
      at += bad;
      continue;
    }
    if (length > 1) {
      quoted.append(value, at, length);
      at += length;
      continue;
    }
    ++at;
    switch (c) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      case '\b': quoted += "\\b"; break;
      case '\f': quoted += "\\f"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escape[8];
          snprintf(escape, sizeof escape, "\\u%04X", c);
          quoted += escape;
        } else {
          quoted += static_cast<char>(c);
        }
    }
  }
  return quoted + "\"";
}

void JsonWriter::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!filled_.empty()) {
    if (filled_.back()) text += ',';
    filled_.back() = true;
  }
}

void JsonWriter::BeginObject() {
  BeforeValue();
  text += '{';
  filled_.push_back(false);
}

void JsonWriter::EndObject() {
  text += '}';
  filled_.pop_back();
}

void JsonWriter::BeginArray() {
  BeforeValue();
  text += '[';
  filled_.push_back(false);
}

void JsonWriter::EndArray() {
  text += ']';
  filled_.pop_back();
}

void JsonWriter::Key(const char* key) {
  BeforeValue();
  text += JsonQuoted(key);
  text += ':';
  afterKey_ = true;
}

void JsonWriter::String(const std::string& value) {
  BeforeValue();
  text += JsonQuoted(value);
}

void JsonWriter::Number(int64_t value) {
  BeforeValue();
  text += std::to_string(value);
}

void JsonWriter::Bool(bool value) {
  BeforeValue();
  text += value ? "true" : "false";
}

void JsonWriter::Null() {
  BeforeValue();
  text += "null";
}

std::string JsonWriter::Finish() {
  std::string done = text + "\n";
  text.clear();
  filled_.clear();
  afterKey_ = false;
  return done;
}
