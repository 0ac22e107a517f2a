// JSON for the verbs' --json output: one writer that every verb uses, so that
// each document is built and escaped the same way. Texts of the store and of
// XML files are bytes; a byte sequence that is not UTF-8 is written as
// U+FFFD, as Unicode's decoders replace it, since a JSON text must be Unicode
// (-z gives the bytes as they are).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Builds one JSON text. Keys and values are added in order; the writer puts
// the commas and the quotes. Compact, on one line; Finish adds the line feed.
struct JsonWriter {
  std::string text;

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The key of the next member of the object being written.
  void Key(const char* key);
  void String(const std::string& value);
  void Number(int64_t value);
  void Bool(bool value);
  void Null();
  // The text with its final line feed; the writer starts empty again.
  std::string Finish();

 private:
  // One entry per open object or array: whether a member or element was
  // written in it already.
  std::vector<bool> filled_;
  bool afterKey_ = false;
  void BeforeValue();
};

// value as a JSON string, quotes included.
std::string JsonQuoted(const std::string& value);
