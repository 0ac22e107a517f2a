// Reference parser: the parser's algorithm written out step by step, with no
// speed work at all, building a plain tree. It is the oracle that the
// library's parser is compared with, on generated documents and under the
// fuzzer; keep it short and obviously right rather than fast.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ReferenceAttribute {
  std::string name;
  std::string value;
};

struct ReferenceElement {
  std::string name;
  bool hasText = false;  // false where the library's text is null
  std::string text;
  std::vector<ReferenceAttribute> attributes;  // in document order
  std::vector<size_t> children;                // indexes into ReferenceParse::elements
};

struct ReferenceParse {
  bool ok = false;
  uint32_t error = 0;   // ParseError code; 0 on success
  uint32_t offset = 0;  // the scan position's offset at the error; 0 on success
  uint16_t formatFlags = 0;
  std::vector<ReferenceElement> elements;  // elements[0] is the root on success
};

// Parses a zero-terminated text the way XmlDocument::ParseText does on a
// fresh document with memory to spare; options as XmlDocument::options
// (ParseCharacterReferences is the one a parse reads).
ReferenceParse ReferenceParseText(const char* text, uint16_t options = 0);

// The two stand-alone scans, on a writable zero-terminated text.
char ReferenceScanCharData(char*& cursor, char stop);
char ReferenceScanName(char*& cursor);
