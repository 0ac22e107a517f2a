// XmlDocument: one XML document and every byte it owns. Records (elements,
// attributes, node-list cells) and strings live in two chains of LocalAlloc
// blocks; released records go to free lists and are reused, and only Reset,
// CompactStrings and destruction give blocks back to the system.
//
// The same object carries the parser's state (parser.cpp), the writer's state
// (writer.cpp), the node-list cell free list (nodelist.cpp) and the code of
// the last path query (xpath/); LoadFile and SaveFile (file.cpp) read it
// from and write it to a file. Every pointer into a document - records,
// strings, cursors, node lists - is invalid after its Reset.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/memory.h"
#include "xml/file.h"
#include "xml/path_error.h"

struct XmlAttribute;
struct XmlListCell;
struct XmlDocument;

// Element record. The tree holds elements only; an element's character data
// is its text. Extra bytes for the document's owner may follow the record.
struct XmlNode {
  char* name;
  char* text;  // null when the element has none
  XmlAttribute* firstAttribute;
  XmlNode* firstChild;
  XmlNode* nextSibling;  // also the link of the free node list
  XmlNode* parent;       // null for the root
};

struct XmlAttribute {
  char* name;
  char* value;
  XmlAttribute* next;  // also the link of the free attribute list
};

// Header of one LocalAlloc block; the storage follows it directly.
struct XmlBlock {
  uint32_t capacity;  // bytes of storage, a multiple of 256
  uint32_t used;      // bytes handed out from the start of the storage
  XmlBlock* next;     // the block that was newest before this one
};

// Names that records take when they leave the tree, so that a cursor still
// pointing at one can tell. Both are empty strings of the library, never of a
// document, and no element or attribute in a tree carries either.
// - kReleasedName: the record is on a free list; nothing in it but the
//   free-list link means anything, and a new element may take it.
// - kRemovedName: an element RemoveNode took out, or an attribute
//   RemoveAttribute took out while a cursor's iteration stood on it. The
//   record stays the cursor's until Reset, with only its links onward
//   (parent and nextSibling; next).
namespace kestro::detail {
extern const char kReleasedName[];
extern const char kRemovedName[];
}  // namespace kestro::detail

inline bool IsReleased(const XmlNode* node) { return node->name == kestro::detail::kReleasedName; }
inline bool IsReleased(const XmlAttribute* attribute) {
  return attribute->name == kestro::detail::kReleasedName;
}
// Released, or taken out by RemoveNode: nothing of the element can be read.
inline bool IsOutOfTree(const XmlNode* node) {
  return node->name == kestro::detail::kReleasedName || node->name == kestro::detail::kRemovedName;
}
inline bool IsOutOfTree(const XmlAttribute* attribute) {
  return attribute->name == kestro::detail::kReleasedName ||
         attribute->name == kestro::detail::kRemovedName;
}

// Receives the writer's output: CountSink in the first pass, CopySink in the second.
typedef void (*OutputSink)(XmlDocument* document, const char* bytes, uint32_t count);

// Parse error codes, left in lastError by a failed parse.
enum ParseError : uint32_t {
  ParseErrorNone = 0,
  ParseErrorIncomplete = 1,
  ParseErrorTooDeep = 2,
  ParseErrorUnexpectedEndTag = 3,
  ParseErrorMissingRoot = 4,  // never raised; kept for its message
  ParseErrorUnterminatedTag = 5,
  ParseErrorMismatchedEndTag = 6,
  ParseErrorUnterminatedComment = 7,
  ParseErrorUnterminatedAttribute = 8,
  ParseErrorMissingAttributeName = 9,  // never raised; kept for its message
  ParseErrorMissingAttributeValue = 10,
  ParseErrorOutOfMemory = 11,
  ParseErrorInvalidTagSyntax = 12,
  ParseErrorUnterminatedCData = 13,  // has no message of its own: "Unknown error"
};

// Layout of the loaded text, noted by the parser and followed by the writer.
enum FormatFlag : uint16_t {
  FormatLineBreak = 0x01,      // a line feed was seen
  FormatCrLf = 0x02,           // ... directly after a carriage return
  FormatTabIndent = 0x04,      // a tab directly followed a line feed
  FormatSpaceIndent = 0x08,    // a space directly followed a line feed
  FormatByteOrderMark = 0x10,  // the text began with EF BB BF
  FormatNoDeclaration = 0x20,  // never set by the parser: the writer omits the declaration
};

// Options of a document that change what the parser reads and the writer
// writes; every one is off in a new document, which then reads and writes
// exactly the text the rules above describe. Reset keeps them.
enum XmlOption : uint16_t {
  // Character references (&#9;, &#x41;) in character data and attribute
  // values are decoded where they stand, to the UTF-8 form of their code
  // point; a reference the parser does not read (no digits, a digit of the
  // wrong base, no ';') stays as text. A reference to a code point that no
  // UTF-8 text may hold is decoded to a byte sequence that is not valid
  // UTF-8, so that a caller who checks its text refuses it: the zero to
  // C0 80, a surrogate to its three-byte form (ED A0 80 to ED BF BF), and
  // anything beyond U+10FFFF to F4 90 80 80.
  ParseCharacterReferences = 0x01,
  // Tab, line feed and carriage return in attribute values are written as
  // &#9;, &#10; and &#13;, which a conforming XML reader keeps, where it
  // would read the raw bytes back as spaces.
  WriteControlReferences = 0x02,
};

// Deepest nesting the parser accepts; edited trees may be deeper.
constexpr int kMaxParseDepth = 64;

struct XmlDocument {
  OutputSink sink;
  XmlNode* root;
  char* outputText;  // text of the last WriteText, owned by the document
  char* writePos;
  uint32_t textOffset;  // failed parse: error offset; after WriteText: length written
  uint16_t formatFlags;
  uint16_t options;  // XmlOption bits; 0 unless the owner sets them
  // Bytes of every node record: six pointers plus the extra bytes rounded up
  // to the pointer size. Wider than the 16 bits the extra-byte count has, so
  // that the largest request still gives whole, non-overlapping records.
  uint32_t nodeSize;
  uint32_t outputBytes;  // size of the block outputText points to, when it points to one
  XmlBlock* stringBlocks;  // newest block first
  XmlBlock* recordBlocks;
  XmlNode* freeNodes;
  XmlListCell* freeListCells;
  XmlAttribute* freeAttributes;
  ParseError lastError;     // of the last failed parse
  PathError lastPathError;  // of the last path query

  XmlDocument();
  explicit XmlDocument(uint16_t extraNodeBytes);
  ~XmlDocument();
  XmlDocument(const XmlDocument&) = delete;
  XmlDocument& operator=(const XmlDocument&) = delete;

  // --- Store (document.cpp) ---

  // Frees every block and outputText. lastError, lastPathError, textOffset,
  // formatFlags and nodeSize keep their values. Every pointer into the
  // document - and any string obtained before a CompactStrings - is invalid
  // afterwards.
  void Reset();
  // A standalone block of size rounded up to 256; null when LocalAlloc fails
  // or the rounded size does not fit 32 bits. MemoryOptional: the caller goes
  // on without the block.
  static XmlBlock* NewBlock(uint32_t size, MemoryNeed need = MemoryNeeded);
  static uint32_t BlockRemaining(const XmlBlock* block);
  // First fit, newest block first; grows the chain when no block has room.
  void* ArenaAllocate(uint32_t size, XmlBlock** chain);
  char* AllocateString(uint32_t n);
  char* CopyString(const char* s);
  XmlNode* AllocateNode();  // nodeSize bytes, all zero
  XmlAttribute* AllocateAttribute();
  // The release operations name each record they take back kReleasedName
  // and drop its strings.
  void ReleaseNode(XmlNode* node);  // this record only
  void ReleaseAttribute(XmlAttribute* attribute);
  void ReleaseAttributes(XmlNode* node);
  // Every descendant with its attributes goes to the free lists; the node
  // keeps its own attributes, text and place. Safe at any depth.
  void ReleaseDescendants(XmlNode* node);
  // Unlinked copy of name, text and attributes; strings shared or copied.
  XmlNode* CloneNode(const XmlNode* source, bool copyStrings);
  // Resets the document and gives it a root with a copy of name. Returns the
  // copy, or null with the document left empty. name may point into this
  // document. A null name, or one the parser would not read back
  // (IsElementName), is refused with null before anything changes.
  char* CreateRoot(const char* name);
  // Copies the tree's strings into fresh blocks and frees the old string
  // chain, so every string pointer obtained before (a name read through a
  // cursor on an unlinked element, an earlier GetValue) is invalid afterwards.
  // When a copy fails nothing changes and the result is false. Safe at any
  // depth. False too when there is no root.
  bool CompactStrings();
  const char* RootName() const;
  // Resets the document and reserves n + 1 bytes for the parser's text; see
  // parser.cpp. Null when the buffer cannot be had.
  char* PrepareText(uint32_t n);

  // --- Parser (parser.cpp) ---

  // Parses a zero-terminated text (it may point into this document). On
  // failure lastError and textOffset tell what and where.
  //
  // What a parse keeps - read this before putting data through it:
  // - Each element keeps its first run of character data. Text after a child
  //   element, comments and processing instructions are read and dropped,
  //   and the writer writes no text for an element that has children.
  // - The layout is not kept but regenerated: the parser notes the kind of
  //   line break and the indentation character of the first lines, and the
  //   writer indents by one such character per level. The text's own XML
  //   declaration is dropped.
  // - Duplicate attributes are all kept, and whatever follows the root
  //   element (a second root, text) is ignored without an error.
  // - Only the five predefined entities are decoded; numeric references stay
  //   as they are (unless options has ParseCharacterReferences). No document type declaration. Names end at any byte
  //   above 0x7F.
  // - Nesting deeper than kMaxParseDepth (64) levels is refused.
  bool ParseText(const char* text);
  bool ScanDocument();
  void DetectFormat(const char* text);
  const char* GetErrorText() const;

  // --- Writer (writer.cpp) ---

  // The tree as text, after reserveBytes untouched bytes, in one LocalAlloc
  // buffer owned by the document; null when the buffer cannot be had.
  char* WriteText(uint32_t* outLength, uint32_t reserveBytes);
  void WriteTree();
  void WriteEscaped(const char* text);
  void WriteBytes(const char* bytes, uint32_t count);
  void WriteString(const char* text);

  // --- Files (file.cpp; the results in xml/file.h) ---

  // Resets the document, reads the whole file at path and parses it as
  // ParseText does (what a parse keeps is said there). FileOk, or why not:
  // the file's own failures with their errno value; FileNotParsed with
  // lastError, textOffset and GetErrorText as after ParseText, and the line
  // and column in the result. After any failure the document has no root.
  FileResult LoadFile(const char* path);
  // Writes WriteText's text and a line break (CR LF when formatFlags say
  // so) to the file at path, in place or atomically (SaveMode); the text
  // stays in outputText. FileOk, or what failed with its errno value.
  FileResult SaveFile(const char* path, SaveMode mode);

  // --- Node-list cells (nodelist.cpp) ---

  XmlListCell* AllocateListCell();
  void ReleaseListCell(XmlListCell* cell);

  // --- Path queries (xpath/) ---

  const char* GetPathErrorText() const;
};
