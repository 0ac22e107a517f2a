// XML writer: the tree of a document back to text, measured in a first pass
// and copied in a second into one buffer of exactly the needed size. Output
// goes in runs - markup pieces, whole names, unescaped stretches of text -
// and every line break with its indentation is one slice of a layout
// string. The walk keeps no stack: it climbs back through the parent links,
// so edited trees of any depth are written.
#include "xml/writer.h"

#include <cstddef>
#include <cstring>

#include "platform/local_alloc.h"

#define KESTRO_EIGHT(s) s s s s s s s s
const char kLayoutSpaces[kLayoutLength + 1] = "\r\n" KESTRO_EIGHT("        ");
const char kLayoutTabs[kLayoutLength + 1] = "\r\n" KESTRO_EIGHT("\t\t\t\t\t\t\t\t");
#undef KESTRO_EIGHT
const char kXmlDeclaration[kXmlDeclarationLength + 1] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

static_assert(sizeof(kLayoutSpaces) == kLayoutLength + 1, "layout string length");
static_assert(sizeof(kXmlDeclaration) == kXmlDeclarationLength + 1, "declaration length");

void CountSink(XmlDocument* document, const char* /*bytes*/, uint32_t count) {
  uint32_t sum = document->textOffset + count;
  document->textOffset = sum < count ? UINT32_MAX : sum;
}

void CopySink(XmlDocument* document, const char* bytes, uint32_t count) {
  std::memcpy(document->writePos, bytes, count);
  document->writePos += count;
}

namespace {

// The walk is written once over an output type, so that the two passes of
// WriteText run with their sink inlined; any other sink is called through
// the document.
struct CountOutput {
  uint64_t total;
  void Put(const char*, size_t count) { total += count; }
  void PutName(const char* text) { total += std::strlen(text); }
};

struct CopyOutput {
  char* pos;
  // Most pieces are a few bytes long: they go in fixed-size moves, and only
  // longer ones pay for a call to memcpy.
  void Put(const char* bytes, size_t count) {
    char* to = pos;
    pos += count;
    if (count > 8) {
      std::memcpy(to, bytes, count);
      return;
    }
    if (count == 8) {
      std::memcpy(to, bytes, 8);
      return;
    }
    if ((count & 4) != 0) {
      std::memcpy(to, bytes, 4);
      to += 4;
      bytes += 4;
    }
    if ((count & 2) != 0) {
      std::memcpy(to, bytes, 2);
      to += 2;
      bytes += 2;
    }
    if ((count & 1) != 0) *to = *bytes;
  }
  // A name is copied up to its terminator in one pass instead of being
  // measured first.
  void PutName(const char* text) {
    char* to = pos;
    for (char c = *text; c != 0; c = *++text) *to++ = c;
    pos = to;
  }
};

struct SinkOutput {
  XmlDocument* document;
  // A sink takes 32-bit counts; longer pieces go in slices.
  void Put(const char* bytes, size_t count) {
    while (count > UINT32_MAX) {
      document->sink(document, bytes, UINT32_MAX);
      bytes += UINT32_MAX;
      count -= UINT32_MAX;
    }
    if (count != 0) document->sink(document, bytes, static_cast<uint32_t>(count));
  }
  void PutName(const char* text) { Put(text, std::strlen(text)); }
};

// Bytes that end a run of unescaped text; the zero ends the text.
struct EscapeTable {
  bool special[256];
  constexpr EscapeTable() : special() {
    special[0] = true;
    special[static_cast<unsigned char>('&')] = true;
    special[static_cast<unsigned char>('<')] = true;
    special[static_cast<unsigned char>('>')] = true;
    special[static_cast<unsigned char>('"')] = true;
    special[static_cast<unsigned char>('\'')] = true;
  }
};
constexpr EscapeTable kEscape;

constexpr char kCDataOpen[] = "<![CDATA[";
constexpr size_t kCDataOpenLength = sizeof(kCDataOpen) - 1;

// Each byte is read only after the one before it proved not to be the
// terminator, four to a round. Past the first sixteen bytes the run is long
// and the library's vector search takes over; it stops at the same bytes.
inline const char* SkipPlain(const char* p) {
  const bool* special = kEscape.special;
  for (int round = 0; round < 4; ++round, p += 4) {
    if (special[static_cast<unsigned char>(p[0])]) return p;
    if (special[static_cast<unsigned char>(p[1])]) return p + 1;
    if (special[static_cast<unsigned char>(p[2])]) return p + 2;
    if (special[static_cast<unsigned char>(p[3])]) return p + 3;
  }
  return p + std::strcspn(p, "&<>\"'");
}

template <typename Out>
void PutEscape(Out& out, char c) {
  switch (c) {
    case '&': out.Put("&amp;", 5); break;
    case '<': out.Put("&lt;", 4); break;
    case '>': out.Put("&gt;", 4); break;
    case '"': out.Put("&quot;", 6); break;
    default: out.Put("&apos;", 6); break;
  }
}

// keepCData: element text, where a complete CDATA section is written as it
// stands. Attribute values never get the exception: a section inside quotes
// could carry a quote and end the value early.
template <typename Out>
void PutEscaped(Out& out, const char* text, bool keepCData) {
  const char* run = text;
  const char* p = text;
  // Once a search for "]]>" failed, no later opener can find one either.
  bool closerAhead = keepCData;
  for (;;) {
    p = SkipPlain(p);
    char c = *p;
    if (c == '\0') break;
    if (c == '<' && closerAhead && p[1] == '!' && std::strncmp(p, kCDataOpen, kCDataOpenLength) == 0) {
      const char* close = std::strstr(p + kCDataOpenLength - 1, "]]>");
      if (close != nullptr) {
        p = close + 3;
        continue;
      }
      closerAhead = false;
    }
    if (p != run) out.Put(run, static_cast<size_t>(p - run));
    PutEscape(out, c);
    run = ++p;
  }
  if (p != run) out.Put(run, static_cast<size_t>(p - run));
}

template <typename Out>
void PutStartTag(Out& out, const XmlNode* node) {
  out.Put("<", 1);
  out.PutName(node->name);
  for (const XmlAttribute* a = node->firstAttribute; a != nullptr; a = a->next) {
    out.Put(" ", 1);
    out.PutName(a->name);
    out.Put("=\"", 2);
    PutEscaped(out, a->value, false);
    out.Put("\"", 1);
  }
}

template <typename Out>
void PutEndTag(Out& out, const XmlNode* node) {
  out.Put("</", 2);
  out.PutName(node->name);
  out.Put(">", 1);
}

struct Layout {
  const char* lineStart;  // a layout string advanced past the unused break bytes
  size_t newline;         // 0, 1 (line feed) or 2 (carriage return, line feed)
  bool indent;

  explicit Layout(uint16_t flags) {
    newline = (flags & FormatLineBreak) == 0 ? 0 : (flags & FormatCrLf) != 0 ? 2 : 1;
    indent = (flags & (FormatTabIndent | FormatSpaceIndent)) != 0;
    lineStart = ((flags & FormatTabIndent) != 0 ? kLayoutTabs : kLayoutSpaces) + (2 - newline);
  }

  template <typename Out>
  void Break(Out& out, size_t depth) const {
    size_t count = newline + (indent ? (depth < kMaxIndent ? depth : kMaxIndent) : 0);
    if (count != 0) out.Put(lineStart, count);
  }
};

// The root's siblings are never written, and an element with children is
// written without its text.
template <typename Out>
void PutTree(Out& out, const XmlDocument* document) {
  const uint16_t flags = document->formatFlags;
  const Layout layout(flags);
  if ((flags & FormatByteOrderMark) != 0) out.Put("\xEF\xBB\xBF", 3);
  if ((flags & FormatNoDeclaration) == 0) {
    out.Put(kXmlDeclaration, kXmlDeclarationLength);
    layout.Break(out, 0);
  }
  const XmlNode* node = document->root;
  size_t depth = 0;
  for (;;) {
    PutStartTag(out, node);
    if (node->firstChild != nullptr) {
      out.Put(">", 1);
      node = node->firstChild;
      layout.Break(out, ++depth);
      continue;
    }
    if (node->text != nullptr) {
      out.Put(">", 1);
      PutEscaped(out, node->text, true);
      PutEndTag(out, node);
    } else {
      out.Put("/>", 2);
    }
    for (;;) {
      if (depth == 0) return;
      if (node->nextSibling != nullptr) {
        layout.Break(out, depth);
        node = node->nextSibling;
        break;
      }
      node = node->parent;
      layout.Break(out, --depth);
      PutEndTag(out, node);
    }
  }
}

}  // namespace

char* XmlDocument::WriteText(uint32_t* outLength, uint32_t reserveBytes) {
  LocalFree(outputText);
  outputText = nullptr;
  textOffset = 0;
  if (root == nullptr) {
    if (outLength != nullptr) *outLength = 0;
    return nullptr;
  }
  sink = CountSink;
  WriteTree();
  const uint32_t length = textOffset;
  if (outLength != nullptr) *outLength = length;
  const uint64_t bytes = uint64_t{reserveBytes} + length + 1;
  if (bytes > UINT32_MAX) return nullptr;
  outputText = static_cast<char*>(LocalAlloc(LMEM_FIXED, static_cast<size_t>(bytes)));
  if (outputText == nullptr) return nullptr;
  sink = CopySink;
  writePos = outputText + reserveBytes;
  WriteTree();
  *writePos = '\0';
  return outputText;
}

void XmlDocument::WriteTree() {
  if (root == nullptr || sink == nullptr) return;
  if (sink == CountSink) {
    CountOutput out{0};
    PutTree(out, this);
    uint64_t sum = textOffset + out.total;
    textOffset = sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum);
  } else if (sink == CopySink) {
    CopyOutput out{writePos};
    PutTree(out, this);
    writePos = out.pos;
  } else {
    SinkOutput out{this};
    PutTree(out, this);
  }
}

void XmlDocument::WriteEscaped(const char* text) {
  SinkOutput out{this};
  PutEscaped(out, text, true);
}

void XmlDocument::WriteBytes(const char* bytes, uint32_t count) { sink(this, bytes, count); }

void XmlDocument::WriteString(const char* text) {
  SinkOutput out{this};
  out.Put(text, std::strlen(text));
}
