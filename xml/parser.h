// Parser pieces that stand outside XmlDocument, and the one message table
// that the parser and the path queries share. What a parse keeps of a text,
// and what it drops, is said at XmlDocument::ParseText (xml/document.h).
#pragma once

#include <cstdint>

// Messages by code: entries 0 to 12 are the parser's (ParseError), entries
// 13 to 18 the path queries' codes 0 to 5 (PathError).
constexpr uint32_t kParseMessageCount = 13;
constexpr uint32_t kPathMessageCount = 6;  // kPathErrorCount (xml/path_error.h)
namespace kestro::detail {
extern const char* const kMessageTable[kParseMessageCount + kPathMessageCount];
extern const char kUnknownErrorText[];  // "Unknown error"
}  // namespace kestro::detail

// Scans character data from cursor, decoding the five predefined entities in
// place, up to stop (replaced by a terminator; cursor moves past it) or the
// end of the text (cursor stays on the zero). Returns stop, or 0 at the end.
char ScanCharData(char*& cursor, char stop);
// Terminates the name at cursor, skips white space after it and returns the
// byte found there.
char ScanName(char*& cursor);

// Whether the parser reads name back unchanged from the writer's "<" name:
// not empty, no byte that ends a name (0x00 to 0x20, 0x80 to 0xFF, '/', '='
// and '>'), and not the opening of a processing instruction, a comment or a
// CDATA section. Every operation that stores an element name asks this.
bool IsElementName(const char* name);
// The same for an attribute's name written before "=\"": no byte that ends a
// name. The parser reads the empty name back, so it passes.
bool IsAttributeName(const char* name);
