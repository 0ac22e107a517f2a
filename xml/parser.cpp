// XML parser: one copy of the text into the document's string chain, then a
// single iterative pass that cuts the copy into names, texts and values by
// writing terminators into it and decodes the five predefined entities where
// they stand. Decoding only ever writes behind the read position, so error
// offsets measured on the copy are offsets in the caller's text.
#include <cstring>

#include "platform/compiler.h"
#include "platform/local_alloc.h"
#include "xml/document.h"
#include "xml/parser.h"
#include "xml/path_error.h"

namespace kestro::detail {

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
    // Path queries, codes 0 to 5: their texts stand with the path code.
    kPathErrorTexts[PathErrorNone],
    kPathErrorTexts[PathErrorInvalidCharacter],
    kPathErrorTexts[PathErrorReservedWord],
    kPathErrorTexts[PathErrorMalformed],
    kPathErrorTexts[PathErrorNoMatch],
    kPathErrorTexts[PathErrorUnsupported],
};

}  // namespace kestro::detail
using kestro::detail::kMessageTable;
using kestro::detail::kUnknownErrorText;
static_assert(kPathMessageCount == kPathErrorCount, "every path code has its entry");

namespace {

// Byte classes, one table lookup per byte. Bytes are read as unsigned indexes
// here; "signed" in the comments means the byte read as a signed char, so
// 0x80 to 0xFF count as below 0x20.
enum : uint8_t {
  kNameEnd = 1,    // 0, '/', '=', '>' and every byte signed <= 0x20: ends a name
  kBlank = 2,      // 0x01 to 0x20
  kTagSpace = 4,   // not 0, signed <= 0x20: skipped after an attribute value
  kTagEnd = 8,     // 0, '/' and '>': no further attribute
};

struct ByteClasses {
  uint8_t of[256];
  constexpr ByteClasses() : of() {
    for (int b = 0; b < 256; ++b) {
      int value = b < 128 ? b : b - 256;
      uint8_t bits = 0;
      if (value <= 0x20 || b == '/' || b == '=' || b == '>') bits |= kNameEnd;
      if (b >= 0x01 && b <= 0x20) bits |= kBlank;
      if (b != 0 && value <= 0x20) bits |= kTagSpace;
      if (b == 0 || b == '/' || b == '>') bits |= kTagEnd;
      of[b] = bits;
    }
  }
  bool Is(char c, uint8_t bits) const { return (of[static_cast<unsigned char>(c)] & bits) != 0; }
};
constexpr ByteClasses kClass;

bool IsBlank(char c) { return kClass.Is(c, kBlank); }

// Compares byte by byte and stops at the first difference, so a text that
// ends inside the literal is never read past its terminator.
bool StartsWith(const char* text, const char* literal) {
  for (; *literal != 0; ++text, ++literal) {
    if (*text != *literal) return false;
  }
  return true;
}

// The five predefined references, with the same short-circuit rule as
// StartsWith. The rows differ in their first letters, so the order in which
// they are tried cannot change which one matches. Returns the reference's
// length and its character, or 0 when p starts none of them.
uint32_t MatchEntity(const char* p, char& character) {
  switch (p[1]) {
    case 'a':
      if (p[2] == 'm' && p[3] == 'p' && p[4] == ';') {
        character = '&';
        return 5;
      }
      if (p[2] == 'p' && p[3] == 'o' && p[4] == 's' && p[5] == ';') {
        character = '\'';
        return 6;
      }
      return 0;
    case 'l':
      if (p[2] == 't' && p[3] == ';') {
        character = '<';
        return 4;
      }
      return 0;
    case 'g':
      if (p[2] == 't' && p[3] == ';') {
        character = '>';
        return 4;
      }
      return 0;
    case 'q':
      if (p[2] == 'u' && p[3] == 'o' && p[4] == 't' && p[5] == ';') {
        character = '"';
        return 6;
      }
      return 0;
    default:
      return 0;
  }
}

// A character reference at p ("&#" digits ";" or "&#x" hex digits ";"),
// decoded into bytes as XmlOption ParseCharacterReferences says. Returns the
// reference's length and the count of bytes, or 0 when p starts none. The
// value saturates above U+10FFFF, so no count of digits can overflow it.
uint32_t MatchCharacterReference(const char* p, char bytes[4], uint32_t& count) {
  const bool hex = p[2] == 'x';
  const char* q = p + (hex ? 3 : 2);
  uint32_t value = 0;
  const char* digits = q;
  for (;; ++q) {
    uint32_t digit;
    char c = *q;
    if (c >= '0' && c <= '9') digit = static_cast<uint32_t>(c - '0');
    else if (hex && c >= 'a' && c <= 'f') digit = static_cast<uint32_t>(c - 'a' + 10);
    else if (hex && c >= 'A' && c <= 'F') digit = static_cast<uint32_t>(c - 'A' + 10);
    else break;
    value = value * (hex ? 16 : 10) + digit;
    if (value > 0x110000) value = 0x110000;
  }
  if (q == digits || *q != ';') return 0;
  if (value == 0) {
    bytes[0] = static_cast<char>(0xC0);
    bytes[1] = static_cast<char>(0x80);
    count = 2;
  } else if (value > 0x10FFFF) {
    bytes[0] = static_cast<char>(0xF4);
    bytes[1] = static_cast<char>(0x90);
    bytes[2] = static_cast<char>(0x80);
    bytes[3] = static_cast<char>(0x80);
    count = 4;
  } else if (value < 0x80) {
    bytes[0] = static_cast<char>(value);
    count = 1;
  } else if (value < 0x800) {
    bytes[0] = static_cast<char>(0xC0 | (value >> 6));
    bytes[1] = static_cast<char>(0x80 | (value & 0x3F));
    count = 2;
  } else if (value < 0x10000) {
    bytes[0] = static_cast<char>(0xE0 | (value >> 12));
    bytes[1] = static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | (value & 0x3F));
    count = 3;
  } else {
    bytes[0] = static_cast<char>(0xF0 | (value >> 18));
    bytes[1] = static_cast<char>(0x80 | ((value >> 12) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    bytes[3] = static_cast<char>(0x80 | (value & 0x3F));
    count = 4;
  }
  // The shortest reference, "&#N;", is four bytes and the longest result
  // four: decoding never writes ahead of the read position.
  return static_cast<uint32_t>(q + 1 - p);
}

// First byte at or after p that is 0, stop or '&', one byte at a time.
char* FindRunEndBytewise(char* p, char stop) {
  while (*p != 0 && *p != stop && *p != '&') ++p;
  return p;
}

#if KESTRO_SSE2
// p advanced to the first set lane of mask, which must not be 0, in four
// halving steps. Names of the same documents end at the same lanes time
// after time, so the processor predicts these steps and runs ahead with the
// position, where adding the count of trailing zeros would make every later
// step wait for the wide compare.
KESTRO_INLINE char* AtFirstLane(char* p, unsigned mask) {
  if ((mask & 0xFF) == 0) {
    mask >>= 8;
    p += 8;
  }
  if ((mask & 0xF) == 0) {
    mask >>= 4;
    p += 4;
  }
  if ((mask & 0x3) == 0) {
    mask >>= 2;
    p += 2;
  }
  return (mask & 1) == 0 ? p + 1 : p;
}

// The same search sixteen bytes at a time. The loads start at p, not at the
// aligned address below it: the scanner has usually just written a
// terminator in the byte before p, and a wide load over a byte still in the
// store queue waits for that store to retire. A load is made only while all
// sixteen bytes lie below limit, the end of the block that holds the text;
// bytes past the terminator come after the answer and are never used.
char* FindRunEnd(char* p, char stop, const char* limit) {
  const __m128i zeros = _mm_setzero_si128();
  const __m128i stops = _mm_set1_epi8(stop);
  const __m128i amps = _mm_set1_epi8('&');
  for (; p + 16 <= limit; p += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, zeros), _mm_cmpeq_epi8(x, stops)),
                               _mm_cmpeq_epi8(x, amps));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) return p + CountTrailingZeros(mask);
  }
  return FindRunEndBytewise(p, stop);
}

// FindRunEnd for a run that has to move down to out, at least sixteen bytes
// below p: each block of sixteen is stored at out as soon as it is loaded,
// so no separate move is needed. The bytes stored past the run's end land
// below p, among the bytes already read, which the decoded text overwrites
// later or leaves unused behind its terminator. Returns the run's end; out
// has moved by the run's length.
char* MoveRunDown(char* p, char*& out, char stop, const char* limit) {
  const __m128i zeros = _mm_setzero_si128();
  const __m128i stops = _mm_set1_epi8(stop);
  const __m128i amps = _mm_set1_epi8('&');
  for (; p + 16 <= limit; p += 16, out += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), x);
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, zeros), _mm_cmpeq_epi8(x, stops)),
                               _mm_cmpeq_epi8(x, amps));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) {
      unsigned length = CountTrailingZeros(mask);
      out += length;
      return p + length;
    }
  }
  char* end = FindRunEndBytewise(p, stop);
  std::memmove(out, p, static_cast<size_t>(end - p));
  out += end - p;
  return end;
}

// The lanes of x holding a byte that ends a name: signed <= 0x20 (the zero
// among them), '/', '=' or '>'.
inline unsigned NameEndMask(__m128i x) {
  const __m128i above = _mm_set1_epi8(0x21);
  const __m128i slashes = _mm_set1_epi8('/');
  const __m128i equals = _mm_set1_epi8('=');
  const __m128i closes = _mm_set1_epi8('>');
  __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpgt_epi8(above, x), _mm_cmpeq_epi8(x, slashes)),
                             _mm_or_si128(_mm_cmpeq_epi8(x, equals), _mm_cmpeq_epi8(x, closes)));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}

// First byte at or after p that ends a name, sixteen at a time, with the
// same reading rules as FindRunEnd. Most names end in the first sixteen
// bytes, whose mask AtFirstLane reads: one wide compare and four predicted
// steps cost less than a table lookup for each byte.
char* FindNameEnd(char* p, const char* limit) {
  if (KESTRO_LIKELY(p + 16 <= limit)) {
    unsigned mask = NameEndMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (KESTRO_LIKELY(mask != 0)) return AtFirstLane(p, mask);
    for (p += 16; p + 16 <= limit; p += 16) {
      mask = NameEndMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
      if (mask != 0) return AtFirstLane(p, mask);
    }
  }
  while (!kClass.Is(*p, kNameEnd)) ++p;
  return p;
}
#else
char* FindRunEnd(char* p, char stop, const char*) { return FindRunEndBytewise(p, stop); }
char* MoveRunDown(char* p, char*& out, char stop, const char*) {
  char* end = FindRunEndBytewise(p, stop);
  std::memmove(out, p, static_cast<size_t>(end - p));
  out += end - p;
  return end;
}
char* FindNameEnd(char* p, const char*) {
  while (!kClass.Is(*p, kNameEnd)) ++p;
  return p;
}
#endif

// Character data from cursor up to stop, decoded down to write. write starts
// equal to cursor for a fresh segment; a segment that runs on across a CDATA
// section keeps the distance it had. On stop the terminator lands at write.
// Ordinary bytes move in whole runs between the bytes that need a look; while
// nothing has been decoded yet they do not move at all. limit is null for a
// text of unknown extent, which is then read one byte at a time.
// references: decode character references too (ParseCharacterReferences).
inline char ScanRun(char*& cursor, char*& write, char stop, const char* limit, bool references = false) {
  char* p = cursor;
  char* out = write;
  for (;;) {
    if (limit != nullptr && p - out >= 16) {
      p = MoveRunDown(p, out, stop, limit);
    } else {
      char* end = limit != nullptr ? FindRunEnd(p, stop, limit) : FindRunEndBytewise(p, stop);
      if (out != p) std::memmove(out, p, static_cast<size_t>(end - p));
      out += end - p;
      p = end;
    }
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
    char character;
    if (uint32_t length = MatchEntity(p, character)) {
      *out++ = character;
      p += length;
      continue;
    }
    if (references && p[1] == '#') {
      char bytes[4];
      uint32_t count = 0;
      if (uint32_t length = MatchCharacterReference(p, bytes, count)) {
        std::memcpy(out, bytes, count);
        out += count;
        p += length;
        continue;
      }
    }
    *out++ = c;
    ++p;
  }
}

// ScanName over the loaded text, whose block ends at limit.
inline char ScanNameIn(char*& cursor, const char* limit, char*& nameEnd) {
  char* p = FindNameEnd(cursor, limit);
  nameEnd = p;
  char end = *p;
  *p = 0;
  if (kClass.Is(end, kBlank)) {
    ++p;
    while (kClass.Is(*p, kBlank)) ++p;
    cursor = p;
    return *p;
  }
  cursor = p;
  return end;
}

inline char ScanNameIn(char*& cursor, const char* limit) {
  char* nameEnd;
  return ScanNameIn(cursor, limit, nameEnd);
}

// Whether the text at p is the given name followed by '>'. A name shorter
// than eight bytes, the usual kind, is compared as one word, one shorter
// than sixteen as two: the name lies in the loaded text before p, so the
// name's words stay below limit whenever p's do. Longer names are compared
// byte by byte, which stops at the text's terminator because a name holds
// no zero.
inline bool ClosesName(const char* p, const char* name, uint32_t length, const char* limit) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (length < 8 && p + 8 <= limit) {
    uint64_t have;
    uint64_t want;
    std::memcpy(&have, p, 8);
    std::memcpy(&want, name, 8);
    uint64_t compared = (uint64_t{1} << (8 * length)) - 1;
    return ((have ^ want) & compared) == 0 && p[length] == '>';
  }
  if (length >= 8 && length < 16 && p + 16 <= limit) {
    uint64_t have[2];
    uint64_t want[2];
    std::memcpy(have, p, 16);
    std::memcpy(want, name, 16);
    uint64_t compared = (uint64_t{1} << (8 * (length - 8))) - 1;
    return have[0] == want[0] && ((have[1] ^ want[1]) & compared) == 0 && p[length] == '>';
  }
#endif
  for (uint32_t i = 0; i < length; ++i) {
    if (p[i] != name[i]) return false;
  }
  return p[length] == '>';
}

// Names are short: a loop here beats a call to strcmp.
inline bool SameName(const char* a, const char* b) {
  while (*a == *b) {
    if (*a == 0) return true;
    ++a;
    ++b;
  }
  return false;
}

// When only blanks stand between cursor and the next '<', ends the run there
// as ScanRun would and moves past the '<'. The blanks are passed one by one,
// which the processor predicts well because indentation repeats.
inline bool CutIndentation(char*& cursor) {
  char* p = cursor;
  while (kClass.Is(*p, kBlank)) ++p;
  if (*p != '<') return false;
  *p = 0;
  cursor = p + 1;
  return true;
}

}  // namespace

char ScanCharData(char*& cursor, char stop) {
  char* write = cursor;
  return ScanRun(cursor, write, stop, nullptr);
}

// The byte classes above are the parser's name rule; these two apply it to a
// whole name.
bool IsAttributeName(const char* name) {
  const char* p = name;
  while (!kClass.Is(*p, kNameEnd)) ++p;
  return *p == 0;
}

bool IsElementName(const char* name) {
  if (name[0] == 0 || name[0] == '?') return false;
  if (name[0] == '!' && (StartsWith(name, "!--") || StartsWith(name, "![CDATA["))) return false;
  return IsAttributeName(name);
}

char ScanName(char*& cursor) {
  char* p = cursor;
  while (!kClass.Is(*p, kNameEnd)) ++p;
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

namespace {

// First byte at or after p that is 0, '<' or a line feed; sixteen bytes at a
// time while they lie below limit (null: one at a time).
const unsigned char* FindTagOrLine(const unsigned char* p, const char* limit) {
#if KESTRO_SSE2
  if (limit != nullptr) {
    const __m128i zeros = _mm_setzero_si128();
    const __m128i opens = _mm_set1_epi8('<');
    const __m128i feeds = _mm_set1_epi8('\n');
    for (; reinterpret_cast<const char*>(p) + 16 <= limit; p += 16) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, zeros), _mm_cmpeq_epi8(x, opens)),
                                 _mm_cmpeq_epi8(x, feeds));
      unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
      if (mask != 0) return p + CountTrailingZeros(mask);
    }
  }
#else
  (void)limit;
#endif
  while (*p != 0 && *p != '<' && *p != '\n') ++p;
  return p;
}

// The layout flags of a text, read up to its third element tag; limit as in
// FindTagOrLine.
uint16_t FormatOf(const char* text, const char* limit) {
  uint16_t flags = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  if (p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) flags |= FormatByteOrderMark;
  unsigned char previous = 0;
  int tags = 0;
  while (tags < 3) {
    // Only a '<' or a line feed, or the byte after one, can change anything:
    // the bytes in between are passed over in one search.
    if (previous != '<' && previous != '\n') {
      const unsigned char* found = FindTagOrLine(p, limit);
      if (found != p) {
        p = found;
        previous = p[-1];
      }
    }
    unsigned char c = *p;
    if (c == 0) break;
    if (previous == '<') {
      if (c != '?' && c != '!') ++tags;
    } else if (c == '\n') {
      flags |= FormatLineBreak;
      if (previous == '\r') flags |= FormatCrLf;
    } else if (previous == '\n') {
      if (c == '\t') flags |= FormatTabIndent;
      if (c == ' ') flags |= FormatSpaceIndent;
    }
    previous = c;
    ++p;
  }
  return flags;
}

}  // namespace

void XmlDocument::DetectFormat(const char* text) { formatFlags = FormatOf(text, nullptr); }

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
  recordBlocks = NewBlock(static_cast<uint32_t>(length), MemoryOptional);
  return ScanDocument();
}

namespace {

// AllocateNode and AllocateAttribute for the scan's common case: nothing on
// the free lists and room in the newest record block, which is where the
// arena's first fit takes a record from too. The block's fill level is kept
// in a local, because every terminator written into the text could alias a
// field the compiler would otherwise have to read again; it is stored back
// with each record, so the store always sees the true state. Everything else
// goes to the store.
class RecordTaker {
 public:
  explicit RecordTaker(XmlDocument& doc) : doc_(doc) { Refresh(); }

  XmlNode* Node() {
    if (plainNodes_ && capacity_ - used_ >= sizeof(XmlNode)) {
      auto* node = reinterpret_cast<XmlNode*>(Take(sizeof(XmlNode)));
      *node = XmlNode{};
      return node;
    }
    XmlNode* node = doc_.AllocateNode();
    Refresh();
    return node;
  }

  XmlAttribute* Attribute() {
    if (plainAttributes_ && capacity_ - used_ >= sizeof(XmlAttribute)) {
      auto* attribute = reinterpret_cast<XmlAttribute*>(Take(sizeof(XmlAttribute)));
      *attribute = XmlAttribute{};
      return attribute;
    }
    XmlAttribute* attribute = doc_.AllocateAttribute();
    Refresh();
    return attribute;
  }

 private:
  char* Take(uint32_t size) {
    char* record = storage_ + used_;
    used_ += size;
    block_->used = used_;
    return record;
  }

  void Refresh() {
    block_ = doc_.recordBlocks;
    plainNodes_ = block_ != nullptr && doc_.freeNodes == nullptr && doc_.nodeSize == sizeof(XmlNode);
    plainAttributes_ = block_ != nullptr && doc_.freeAttributes == nullptr;
    storage_ = block_ != nullptr ? reinterpret_cast<char*>(block_ + 1) : nullptr;
    used_ = block_ != nullptr ? block_->used : 0;
    capacity_ = block_ != nullptr ? block_->capacity : 0;
  }

  XmlDocument& doc_;
  XmlBlock* block_;
  char* storage_;
  uint32_t used_;
  uint32_t capacity_;
  bool plainNodes_;
  bool plainAttributes_;
};

// The state of one scan, kept on ScanDocument's stack, and the steps of the
// scan that read and advance it, in the order the main loop tries them. A
// step that fails leaves its code in error and returns false; the cursor then
// stands where the failure was found.
struct Scanner {
  explicit Scanner(XmlDocument& doc) : records(doc) {}

  char* cursor;
  char* start;
  const char* limit;  // end of the block that holds the text
  int16_t depth;
  ParseError error;
  // Where the current run of character data is decoded to; set when a CDATA
  // section lets the run go on after it.
  char* runWrite;
  XmlNode* spareNode;
  XmlAttribute* spareAttribute;
  XmlAttribute** attributeLink;
  RecordTaker records;
  bool references;  // ParseCharacterReferences
  // The tables by level stay outside the scanner, so that its scalars can
  // live in registers.
  XmlNode** levels;
  const char** openNames;
  const char** openTexts;
  uint32_t* openNameLengths;

  bool Fail(ParseError code) {
    error = code;
    return false;
  }

  // Character data up to the next markup, decoded and terminated in place;
  // the cursor ends just after the '<'. write ends on the terminator, where a
  // CDATA section that follows puts its '<' back.
  bool ScanCharacterData(char*& write) {
    write = runWrite != nullptr ? runWrite : cursor;
    runWrite = nullptr;
    // The common cases: no character data before the markup, or only the
    // line break and indentation between two tags; neither needs decoding.
    if (KESTRO_LIKELY(write == cursor && *cursor == '<')) {
      *cursor++ = 0;
      return true;
    }
    if (write == cursor && *cursor == '\n' && CutIndentation(cursor)) {
      write = cursor - 1;
      return true;
    }
    if (ScanRun(cursor, write, '<', limit, references) == 0) return Fail(ParseErrorIncomplete);
    return true;
  }

  // A processing instruction is read up to its '>' and dropped; one without
  // it ends the text, which the next character data reports.
  void SkipInstruction() {
    char* piWrite = cursor;
    ScanRun(cursor, piWrite, '>', limit);
  }

  // The cursor is on the '/'.
  bool ScanEndTag() {
    ++cursor;
    // The common case, an end tag that names the innermost open element
    // with '>' right after the name, is checked against that name
    // directly; the name holds no byte that ends a name, so the general
    // scan below would stop at the same '>' and find the same name.
    if (depth > 0 && ClosesName(cursor, openNames[depth - 1], openNameLengths[depth - 1], limit)) {
      --depth;
      cursor += openNameLengths[depth];
      *cursor++ = 0;
      if (openTexts[depth][0] == 0) levels[depth]->text = nullptr;
      return true;
    }
    char* name = cursor;
    if (ScanNameIn(cursor, limit) != '>') return Fail(ParseErrorUnterminatedTag);
    ++cursor;
    if (depth == 0) return Fail(ParseErrorUnexpectedEndTag);
    --depth;
    XmlNode* closed = levels[depth];
    if (!SameName(name, closed->name)) return Fail(ParseErrorMismatchedEndTag);
    if (closed->text != nullptr && closed->text[0] == 0) closed->text = nullptr;
    return true;
  }

  // The cursor is on the '!' of "<!--". The search starts there, so the
  // opener's dashes may close the comment.
  bool SkipComment() {
    char* end = std::strstr(cursor, "-->");
    if (end == nullptr) return Fail(ParseErrorUnterminatedComment);
    cursor = end + 3;
    return true;
  }

  // The cursor is on the '!' of "<![CDATA["; write is where the run before
  // it was terminated. The section joins the run verbatim: its '<' goes back
  // where the terminator was written, and the section moves down by however
  // much the entities before it shortened the run.
  bool JoinCData(char* write) {
    char* end = std::strstr(cursor, "]]>");
    if (end == nullptr) return Fail(ParseErrorUnterminatedCData);
    end += 3;
    *write = '<';
    size_t sectionBytes = static_cast<size_t>(end - cursor);
    if (write + 1 != cursor) std::memmove(write + 1, cursor, sectionBytes);
    runWrite = write + 1 + sectionBytes;
    cursor = end;
    return true;
  }

  // The attributes after an element's name, c being the byte the name scan
  // stopped at; each goes onto the spare node's chain once its value is
  // read. c ends on the byte after the last attribute.
  bool ScanAttributes(char& c) {
    while (!kClass.Is(c, kTagEnd)) {
      spareAttribute->name = cursor;
      c = ScanNameIn(cursor, limit);
      if (c != '=') return Fail(ParseErrorUnterminatedAttribute);
      ++cursor;
      while (IsBlank(*cursor)) ++cursor;
      char quote = *cursor;
      if (quote != '\'' && quote != '"') return Fail(ParseErrorMissingAttributeValue);
      ++cursor;
      spareAttribute->value = cursor;
      // Most values hold no reference: they end at the first quote found.
      char* end = FindRunEnd(cursor, quote, limit);
      if (KESTRO_LIKELY(*end == quote)) {
        *end = 0;
        cursor = end + 1;
      } else {
        char* valueWrite = end;
        cursor = end;
        if (ScanRun(cursor, valueWrite, quote, limit, references) == 0)
          return Fail(ParseErrorUnterminatedAttribute);
      }
      *attributeLink = spareAttribute;
      attributeLink = &spareAttribute->next;
      spareAttribute = records.Attribute();
      if (spareAttribute == nullptr) return Fail(ParseErrorOutOfMemory);
      while (kClass.Is(*cursor, kTagSpace)) ++cursor;
      c = *cursor;
    }
    return true;
  }

  // A start tag into the spare node: name, attributes, and either "/>" (the
  // element stays without text) or '>' (its text starts after it). nameEnd
  // is where the name's terminator was written.
  bool ScanStartTag(char*& nameEnd) {
    if (depth == kMaxParseDepth) return Fail(ParseErrorTooDeep);
    XmlNode* element = spareNode;
    element->name = cursor;
    char c = ScanNameIn(cursor, limit, nameEnd);
    // An element without a name could not be written back as one. A tag cut
    // off by the end of the text stays an unterminated tag.
    if (nameEnd == element->name && c != 0) {
      cursor = element->name;
      return Fail(ParseErrorInvalidTagSyntax);
    }
    if (!ScanAttributes(c)) return false;
    if (c == 0) return Fail(ParseErrorUnterminatedTag);
    if (c == '/') {
      if (cursor[1] != '>') return Fail(ParseErrorInvalidTagSyntax);
      cursor += 2;
    } else {
      ++cursor;
      element->text = cursor;
    }
    return true;
  }

  // The spare node, filled by ScanStartTag, joins the tree after the element
  // last placed on its level, or as its parent's first child; an element
  // with text is opened. A new spare node is taken for the next tag.
  bool PlaceElement(const char* nameEnd) {
    XmlNode* element = spareNode;
    if (levels[depth] != nullptr) {
      levels[depth]->nextSibling = element;
      element->parent = levels[depth]->parent;
    } else if (depth > 0) {
      levels[depth - 1]->firstChild = element;
      element->parent = levels[depth - 1];
    }
    levels[depth] = element;
    if (element->text != nullptr) {
      openNames[depth] = element->name;
      openTexts[depth] = element->text;
      openNameLengths[depth] = static_cast<uint32_t>(nameEnd - element->name);
      ++depth;
      if (depth < kMaxParseDepth) levels[depth] = nullptr;
    }
    spareNode = records.Node();
    if (spareNode == nullptr) return Fail(ParseErrorOutOfMemory);
    attributeLink = &spareNode->firstAttribute;
    return true;
  }
};

}  // namespace

bool XmlDocument::ScanDocument() {
  XmlNode* spareNode = AllocateNode();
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

  // Entry d: the element last placed on level d, null when none has been
  // placed since its parent was opened. Beside it the name, name length and
  // text of the element open at that level, so that an end tag is handled
  // without reading the element's record.
  XmlNode* levels[kMaxParseDepth];
  const char* openNames[kMaxParseDepth];
  const char* openTexts[kMaxParseDepth];
  uint32_t openNameLengths[kMaxParseDepth];
  Scanner s(*this);
  s.levels = levels;
  s.openNames = openNames;
  s.openTexts = openTexts;
  s.openNameLengths = openNameLengths;
  s.start = reinterpret_cast<char*>(stringBlocks + 1);
  // The text lies in this block, which its terminator never leaves; the
  // wide scans read no further than the block's end.
  s.limit = s.start + stringBlocks->capacity;
  s.cursor = s.start;
  formatFlags = FormatOf(s.start, s.limit);
  s.depth = 0;
  s.levels[0] = nullptr;
  s.error = ParseErrorNone;
  s.runWrite = nullptr;
  s.references = (options & ParseCharacterReferences) != 0;
  s.spareNode = spareNode;
  s.spareAttribute = spareAttribute;
  s.attributeLink = &spareNode->firstAttribute;

  while (s.depth != 0 || s.levels[0] == nullptr) {
    char* write;
    if (!s.ScanCharacterData(write)) break;
    const char first = *s.cursor;
    if (first == '/') {
      if (!s.ScanEndTag()) break;
    } else if (first == '?') {
      s.SkipInstruction();
    } else if (first == '!' && StartsWith(s.cursor, "!--")) {
      if (!s.SkipComment()) break;
    } else if (first == '!' && StartsWith(s.cursor, "![CDATA[")) {
      if (!s.JoinCData(write)) break;
    } else {
      char* nameEnd;
      if (!s.ScanStartTag(nameEnd) || !s.PlaceElement(nameEnd)) break;
    }
  }

  if (s.error != ParseErrorNone) {
    textOffset = static_cast<uint32_t>(s.cursor - s.start);
    lastError = s.error;
  } else {
    root = s.levels[0];
    root->parent = nullptr;
  }
  if (s.spareNode != nullptr) ReleaseNode(s.spareNode);
  if (s.spareAttribute != nullptr) ReleaseAttribute(s.spareAttribute);
  return s.error == ParseErrorNone;
}

const char* XmlDocument::GetErrorText() const {
  return lastError < kParseMessageCount ? kMessageTable[lastError] : kUnknownErrorText;
}
