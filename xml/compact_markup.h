// Compact markup: a narrow kind of text that the parser always accepts, told
// apart in one pass over the bytes with nothing allocated. Callers that only
// need to know whether a text parses (the module's request check) try it
// first and parse only what it does not take; it is never the definition of
// well-formed, the parser is. A text is compact when it is
//
//   ELEMENT, then the end of the text
//   ELEMENT:   '<' NAME ATTRIBUTE* ( "/>" | '>' ELEMENT* "</" NAME '>' )
//              (the end tag's name that of its start tag)
//   ATTRIBUTE: ' ' NAME '=' '"' VALUE '"'
//   NAME:      an ASCII letter or '_', then ASCII letters, digits, '_', '-',
//              '.' or ':'
//   VALUE:     bytes from 0x20 to 0x7E, none of '"', '&', '<'
//
// with no more than kMaxCompactLevels open elements and no more than
// kMaxCompactBytes bytes: no declaration, no white space between tags, no
// character data, no references, no comments. Requests made by programs
// mostly look like this.
#pragma once

#include <cstddef>

namespace kestro::detail {

// Well inside the parser's limits (64 levels, a text below 4 GB).
constexpr int kMaxCompactLevels = 32;
constexpr size_t kMaxCompactBytes = 65536;

// True when text is compact (above); then it parses. False says nothing.
bool IsCompactMarkup(const char* text);

}  // namespace kestro::detail
