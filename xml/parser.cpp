// XML parser: one copy of the text into the document's string chain, then a
// single iterative pass that cuts the copy into names, texts and values by
// writing terminators into it and decodes the five predefined entities where
// they stand. Decoding only ever writes behind the read position, so error
// offsets measured on the copy are offsets in the caller's text.
#include <cstring>

#include "platform/local_alloc.h"
#include "xml/document.h"
#include "xml/parser.h"

const char kUnknownErrorText[] = "Unknown error";

const char* const kMessageTable[kParseMessageCount + kPathMessageCount] = {
    "",
    "Incomplete XML document",
    "Tree is too deep",
    "Unexpected end tag",
    "Missing root tag",
    "Unterminated tag",
    "Mismatched end tag",
    "Unterminated comment",
    "Unterminated attribute",
    "Missing attribute name",
    "Missing attribute value",
    "Internal memory error",
    "Invalid tag syntax",
    // Path queries, codes 0 to 5.
    "",
    "Invalid Character in xpath",
    "Reserved word in xpath",
    "Malformed xpath expression",
    "No match found",
    "Unsupported xpath exression",
};

namespace {

struct EntityRow {
  const char* reference;
  uint32_t length;
  char character;
};

const EntityRow kEntities[] = {
    {"&amp;", 5, '&'}, {"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&quot;", 6, '"'}, {"&apos;", 6, '\''},
};

// Compares byte by byte and stops at the first difference, so a text that
// ends inside the literal is never read past its terminator.
bool StartsWith(const char* text, const char* literal) {
  for (; *literal != 0; ++text, ++literal) {
    if (*text != *literal) return false;
  }
  return true;
}

bool IsBlank(char c) { return c >= 0x01 && c <= 0x20; }

// Character data from cursor up to stop, decoded down to write. write starts
// equal to cursor for a fresh segment; a segment that runs on across a CDATA
// section keeps the distance it had. On stop the terminator lands at write.
char ScanRun(char*& cursor, char*& write, char stop) {
  char* p = cursor;
  char* out = write;
  for (;;) {
    char c = *p;
    if (c == 0) {
      cursor = p;
      write = out;
      return 0;
    }
    if (c == stop) {
      *out = 0;
      cursor = p + 1;
      write = out;
      return stop;
    }
    if (c == '&') {
      const EntityRow* match = nullptr;
      for (const EntityRow& row : kEntities) {
        if (StartsWith(p, row.reference)) {
          match = &row;
          break;
        }
      }
      if (match != nullptr) {
        *out++ = match->character;
        p += match->length;
        continue;
      }
    }
    if (out != p) *out = c;
    ++out;
    ++p;
  }
}

}  // namespace

char ScanCharData(char*& cursor, char stop) {
  char* write = cursor;
  return ScanRun(cursor, write, stop);
}

char ScanName(char*& cursor) {
  char* p = cursor;
  while (*p != 0 && *p != '/' && *p != '=' && *p != '>' && static_cast<signed char>(*p) > 0x20) ++p;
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

void XmlDocument::DetectFormat(const char* text) {
  uint16_t flags = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  if (p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) flags |= FormatByteOrderMark;
  unsigned char previous = 0;
  int tags = 0;
  for (; *p != 0 && tags < 3; previous = *p, ++p) {
    unsigned char c = *p;
    if (previous == '<') {
      if (c != '?' && c != '!') ++tags;
    } else if (c == '\n') {
      flags |= FormatLineBreak;
      if (previous == '\r') flags |= FormatCrLf;
    } else if (previous == '\n') {
      if (c == '\t') flags |= FormatTabIndent;
      if (c == ' ') flags |= FormatSpaceIndent;
    }
  }
  formatFlags = flags;
}

// The text is copied into its new block before the old storage is freed, so
// it may come from this very document (its outputText, or a string of the
// tree).
bool XmlDocument::ParseText(const char* text) {
  size_t length = std::strlen(text) + 1;
  XmlBlock* strings = length < 0xFFFFFF00u ? NewBlock(static_cast<uint32_t>(length + 1)) : nullptr;
  if (strings == nullptr) {
    Reset();
    lastError = ParseErrorOutOfMemory;
    return false;
  }
  char* buffer = reinterpret_cast<char*>(strings + 1);
  std::memcpy(buffer, text, length);
  buffer[length] = 0;
  strings->used = static_cast<uint32_t>(length + 1);
  Reset();
  stringBlocks = strings;
  recordBlocks = NewBlock(static_cast<uint32_t>(length));
  return ScanDocument();
}

bool XmlDocument::ScanDocument() {
  XmlNode* spareNode = AllocateNode();
  XmlAttribute** attributeLink = spareNode != nullptr ? &spareNode->firstAttribute : nullptr;
  XmlAttribute* spareAttribute = AllocateAttribute();
  textOffset = 0;
  if (spareNode == nullptr || spareAttribute == nullptr) {
    lastError = ParseErrorOutOfMemory;
    return false;
  }
  if (stringBlocks == nullptr || stringBlocks->used == 0) {
    lastError = ParseErrorIncomplete;
    return false;
  }

  char* const start = reinterpret_cast<char*>(stringBlocks + 1);
  char* cursor = start;
  DetectFormat(start);
  int16_t depth = 0;
  XmlNode* levels[kMaxParseDepth];
  levels[0] = nullptr;
  uint32_t error = ParseErrorNone;
  // Where the current run of character data is decoded to; set when a CDATA
  // section lets the run go on after it.
  char* runWrite = nullptr;

  while (depth != 0 || levels[0] == nullptr) {
    char* write = runWrite != nullptr ? runWrite : cursor;
    runWrite = nullptr;
    if (ScanRun(cursor, write, '<') == 0) {
      error = ParseErrorIncomplete;
      break;
    }

    if (*cursor == '?') {
      ScanCharData(cursor, '>');
      continue;
    }

    if (*cursor == '/') {
      ++cursor;
      char* name = cursor;
      if (ScanName(cursor) != '>') {
        error = ParseErrorUnterminatedTag;
        break;
      }
      ++cursor;
      if (depth == 0) {
        error = ParseErrorUnexpectedEndTag;
        break;
      }
      --depth;
      XmlNode* closed = levels[depth];
      if (std::strcmp(name, closed->name) != 0) {
        error = ParseErrorMismatchedEndTag;
        break;
      }
      if (closed->text != nullptr && closed->text[0] == 0) closed->text = nullptr;
      continue;
    }

    if (StartsWith(cursor, "!--")) {
      char* end = std::strstr(cursor, "-->");
      if (end == nullptr) {
        error = ParseErrorUnterminatedComment;
        break;
      }
      cursor = end + 3;
      continue;
    }

    if (StartsWith(cursor, "![CDATA[")) {
      char* end = std::strstr(cursor, "]]>");
      if (end == nullptr) {
        error = ParseErrorUnterminatedCData;
        break;
      }
      // The section joins the run verbatim: its '<' goes back where the
      // terminator was written, and the section moves down by however much
      // the entities before it shortened the run.
      end += 3;
      *write = '<';
      size_t sectionBytes = static_cast<size_t>(end - cursor);
      if (write + 1 != cursor) std::memmove(write + 1, cursor, sectionBytes);
      runWrite = write + 1 + sectionBytes;
      cursor = end;
      continue;
    }

    // Start tag.
    if (depth == kMaxParseDepth) {
      error = ParseErrorTooDeep;
      break;
    }
    XmlNode* element = spareNode;
    element->name = cursor;
    char c = ScanName(cursor);
    while (c != 0 && c != '/' && c != '>') {
      spareAttribute->name = cursor;
      c = ScanName(cursor);
      if (c != '=') {
        error = ParseErrorUnterminatedAttribute;
        break;
      }
      ++cursor;
      while (IsBlank(*cursor)) ++cursor;
      char quote = *cursor;
      if (quote != '\'' && quote != '"') {
        error = ParseErrorMissingAttributeValue;
        break;
      }
      ++cursor;
      spareAttribute->value = cursor;
      if (ScanCharData(cursor, quote) == 0) {
        error = ParseErrorUnterminatedAttribute;
        break;
      }
      *attributeLink = spareAttribute;
      attributeLink = &spareAttribute->next;
      spareAttribute = AllocateAttribute();
      if (spareAttribute == nullptr) {
        error = ParseErrorOutOfMemory;
        break;
      }
      while (*cursor != 0 && static_cast<signed char>(*cursor) <= 0x20) ++cursor;
      c = *cursor;
    }
    if (error != ParseErrorNone) break;
    if (c == 0) {
      error = ParseErrorUnterminatedTag;
      break;
    }
    if (c == '/') {
      if (cursor[1] != '>') {
        error = ParseErrorInvalidTagSyntax;
        break;
      }
      cursor += 2;
    } else {
      ++cursor;
      element->text = cursor;
    }

    if (levels[depth] != nullptr) {
      levels[depth]->nextSibling = element;
      element->parent = levels[depth]->parent;
    } else if (depth > 0) {
      levels[depth - 1]->firstChild = element;
      element->parent = levels[depth - 1];
    }
    levels[depth] = element;
    if (element->text != nullptr) {
      ++depth;
      if (depth < kMaxParseDepth) levels[depth] = nullptr;
    }

    spareNode = AllocateNode();
    if (spareNode == nullptr) {
      error = ParseErrorOutOfMemory;
      break;
    }
    attributeLink = &spareNode->firstAttribute;
  }

  if (error != ParseErrorNone) {
    textOffset = static_cast<uint32_t>(cursor - start);
    lastError = error;
  } else {
    root = levels[0];
    root->parent = nullptr;
  }
  if (spareNode != nullptr) ReleaseNode(spareNode);
  if (spareAttribute != nullptr) ReleaseAttribute(spareAttribute);
  return error == ParseErrorNone;
}

const char* XmlDocument::GetErrorText() const {
  return lastError < kParseMessageCount ? kMessageTable[lastError] : kUnknownErrorText;
}
