// The JSON writer of the program. Strings are escaped as RFC 8259 asks: the
// quote, the backslash and every control byte; other characters stand as
// UTF-8. Input that is not UTF-8 (a lone continuation byte, a cut sequence,
// an overlong form, a surrogate) becomes U+FFFD, one per bad byte.
#include "tools/json_output.h"

#include <cstdio>

namespace {

// The length of the UTF-8 sequence at text[at], or 0 when it is not a valid
// one (shortest form, no surrogates, at most U+10FFFF).
size_t Utf8Length(const std::string& text, size_t at) {
  unsigned char c = static_cast<unsigned char>(text[at]);
  size_t length;
  uint32_t point;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
    point = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    point = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    point = c & 0x07;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    unsigned char next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return 0;
    point = (point << 6) | (next & 0x3F);
  }
  if ((length == 3 && point < 0x800) || (length == 4 && point < 0x10000) || point > 0x10FFFF ||
      (point >= 0xD800 && point <= 0xDFFF))
    return 0;
  return length;
}

}  // namespace

std::string JsonQuoted(const std::string& value) {
  std::string quoted = "\"";
  for (size_t at = 0; at < value.size();) {
    unsigned char c = static_cast<unsigned char>(value[at]);
    size_t length = Utf8Length(value, at);
    if (length == 0) {
      quoted += "\xEF\xBF\xBD";
      ++at;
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
