// XML writer pieces that stand outside XmlDocument: the two sinks of
// WriteText's passes and the constant texts that every output is cut from.
//
// What the writer does beyond the layout rules of XmlDocument::WriteText:
// - A document without a root writes nothing: WriteText returns null, frees
//   any earlier outputText and stores 0 through outLength.
// - A text whose length, with reserveBytes and the terminator, does not fit
//   32 bits is refused: WriteText returns null and the measured length goes
//   through outLength (0xFFFFFFFF when the text alone reaches 4 GiB).
// - A text needing exactly the bytes of the block outputText holds is written
//   into that block, so the earlier pointer then shows the new text; any other
//   size gets a block of its own and the earlier one is freed. Either way the
//   new text is first written into the held block (no measuring pass), so for
//   a text of another size both blocks are held for a moment, and the earlier
//   block's bytes are overwritten before it is freed.
// - Trees of any depth are written: the walk climbs back through the parent
//   links. Indentation grows one character per level up to kMaxIndent and
//   stays at kMaxIndent characters for every deeper level.
// - Element texts keep a complete CDATA section unescaped; attribute values
//   are always escaped in full, so no value can end its own quotes or bring
//   a '<' into the tag.
#pragma once

#include <cstdint>

#include "xml/document.h"

// Deepest indentation written, in characters; one layout string's worth.
constexpr uint32_t kMaxIndent = 64;

// Carriage return and line feed followed by kMaxIndent spaces or tabs (66
// bytes); a break is one slice of one of them. Sixteen more of the same
// character and a terminator follow, so that a slice can be moved in whole
// sixteen-byte loads.
constexpr uint32_t kLayoutLength = 2 + kMaxIndent;
constexpr uint32_t kLayoutStorage = kLayoutLength + 16 + 1;
// <?xml version="1.0" encoding="UTF-8"?>: 38 bytes and a terminator.
constexpr uint32_t kXmlDeclarationLength = 38;

namespace kestro::detail {
extern const char kLayoutSpaces[kLayoutStorage];
extern const char kLayoutTabs[kLayoutStorage];
extern const char kXmlDeclaration[kXmlDeclarationLength + 1];
}  // namespace kestro::detail

// First pass: adds count to textOffset, stopping at 0xFFFFFFFF instead of
// wrapping.
void CountSink(XmlDocument* document, const char* bytes, uint32_t count);
// Second pass: copies the bytes to writePos and advances it.
void CopySink(XmlDocument* document, const char* bytes, uint32_t count);
