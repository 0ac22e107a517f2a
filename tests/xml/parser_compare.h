// The library's parser against the reference parser on one text: the result,
// lastError, textOffset, formatFlags and the whole tree (names, attributes in
// order, texts, null texts, parent links). Shared by the differential test
// and the differential fuzz target.
#pragma once

#include <cstdint>
#include <string>

// Empty when both parsers agree on text; otherwise the first difference,
// described for a failure message. options: XmlDocument::options for both.
std::string CompareParsers(const char* text, uint16_t options = 0);

// Bytes as a C string literal, with everything unprintable escaped, so that a
// failing input can be pasted into a test.
std::string QuoteBytes(const std::string& bytes);
