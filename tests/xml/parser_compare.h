// The library's parser against the reference parser on one text: the result,
// lastError, textOffset, formatFlags and the whole tree (names, attributes in
// order, texts, null texts, parent links). Shared by the differential test
// and the differential fuzz target.
#pragma once

#include <string>

// Empty when both parsers agree on text; otherwise the first difference,
// described for a failure message.
std::string CompareParsers(const char* text);

// Bytes as a C string literal, with everything unprintable escaped, so that a
// failing input can be pasted into a test.
std::string QuoteBytes(const std::string& bytes);
