// XML writer: the tree of a document back to text, measured in a first pass
// and copied in a second into one buffer of exactly the needed size. A
// document written again skips the measure: its new text goes first into the
// block of its last one, and moves to a block of its own size only when its
// size changed (WriteOverHeldText). Output
// goes in runs - markup pieces, whole names, unescaped stretches of text -
// and every line break with its indentation is one slice of a layout
// string. The walk keeps the nearest 64 ancestors at hand and climbs above
// them through the parent links, so edited trees of any depth are written.
//
// Both passes read strings sixteen bytes at a time, but only inside the
// string block that holds them: a string from anywhere else (shared from
// another document) is read byte by byte. The copy pass may store up to
// sixteen bytes beyond the end of a piece, never beyond the buffer's end,
// and the bytes past the piece are overwritten by what follows.
#include "xml/writer.h"

#include <cstddef>
#include <cstring>

#include "platform/compiler.h"
#include "platform/local_alloc.h"

// The walk and the copy pass's output steps are inlined into one function
// (KESTRO_INLINE), so that the output position stays in a register: kept in
// memory, every store through a char pointer could alias it and force a
// reload.

namespace kestro::detail {
#define KESTRO_EIGHT(s) s s s s s s s s
#define KESTRO_SLACK(c) c c c c c c c c c c c c c c c c
const char kLayoutSpaces[kLayoutStorage] = "\r\n" KESTRO_EIGHT("        ") KESTRO_SLACK(" ");
const char kLayoutTabs[kLayoutStorage] = "\r\n" KESTRO_EIGHT("\t\t\t\t\t\t\t\t") KESTRO_SLACK("\t");
#undef KESTRO_SLACK
#undef KESTRO_EIGHT
const char kXmlDeclaration[kXmlDeclarationLength + 1] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
}  // namespace kestro::detail
using kestro::detail::kLayoutSpaces;
using kestro::detail::kLayoutTabs;
using kestro::detail::kXmlDeclaration;

static_assert(sizeof(kLayoutSpaces) == kLayoutLength + 16 + 1, "layout string length");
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

constexpr char kCDataOpen[] = "<![CDATA[";
constexpr size_t kCDataOpenLength = sizeof(kCDataOpen) - 1;

// What each byte becomes: itself, or for the five escaped bytes their
// escape, padded to eight bytes so that any of them is stored in one move.
// plain marks the bytes that go out as they are: all but the zero and the five.
struct EscapeTable {
  char output[256][8];
  uint8_t length[256];
  bool plain[256];
  constexpr EscapeTable() : output(), length(), plain() {
    for (int c = 0; c < 256; ++c) {
      output[c][0] = static_cast<char>(c);
      length[c] = 1;
      plain[c] = c != 0;
    }
    Set('&', "&amp;");
    Set('<', "&lt;");
    Set('>', "&gt;");
    Set('"', "&quot;");
    Set('\'', "&apos;");
  }
  constexpr void Set(char c, const char* escape) {
    const auto at = static_cast<unsigned char>(c);
    uint8_t n = 0;
    for (; escape[n] != 0; ++n) output[at][n] = escape[n];
    length[at] = n;
    plain[at] = false;
  }
};
constexpr EscapeTable kEscape;

// Where the string block holding a string ends, so that loads up to there
// stay inside its allocation. The block found last is asked first: strings
// of one tree mostly lie in one block.
class StringBlocks {
 public:
  explicit StringBlocks(const XmlBlock* chain) : chain_(chain) {}

  // Null when text lies in none of the document's string blocks.
  const char* LimitOf(const char* text) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(text);
    if (at - start_ < size_) return limit_;
    for (const XmlBlock* b = chain_; b != nullptr; b = b->next) {
      const char* storage = reinterpret_cast<const char*>(b + 1);
      if (at - reinterpret_cast<uintptr_t>(storage) < b->capacity) {
        start_ = reinterpret_cast<uintptr_t>(storage);
        size_ = b->capacity;
        limit_ = storage + b->capacity;
        return limit_;
      }
    }
    return nullptr;
  }

 private:
  const XmlBlock* chain_;
  uintptr_t start_ = 0;
  uintptr_t size_ = 0;
  const char* limit_ = nullptr;
};

// Room the copy pass needs for one chunk of escaped text: sixteen bytes that
// may each grow to six, and what a sixteen-byte move stores past its bytes.
constexpr ptrdiff_t kChunkRoom = 16 * 6 + 16;

// Sixteen readable bytes at p: limit is the end of p's block, or null.
inline bool HasChunk(const char* p, const char* limit) { return limit != nullptr && limit - p >= 16; }

#if KESTRO_SSE2
inline __m128i Load(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store(char* p, __m128i x) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x); }
inline __m128i Splat(int c) { return _mm_set1_epi8(static_cast<char>(c)); }
inline unsigned Mask(__m128i lanes) { return static_cast<unsigned>(_mm_movemask_epi8(lanes)); }
inline unsigned Zeros(__m128i x) { return Mask(_mm_cmpeq_epi8(x, _mm_setzero_si128())); }

// The five escaped bytes in pairs that differ in one bit: '&' and '\''
// (0x26, 0x27), '<' and '>' (0x3C, 0x3E); the double quote alone.
struct Classes {
  __m128i ampApos, lessGreater, quote;
  explicit Classes(__m128i x)
      : ampApos(_mm_cmpeq_epi8(_mm_or_si128(x, Splat(0x01)), Splat('\''))),
        lessGreater(_mm_cmpeq_epi8(_mm_or_si128(x, Splat(0x02)), Splat('>'))),
        quote(_mm_cmpeq_epi8(x, Splat('"'))) {}
  __m128i Any() const { return _mm_or_si128(_mm_or_si128(ampApos, lessGreater), quote); }
  // Per lane the bytes its escape adds: '&' 4, '\'' 5 (the low bit), '<'
  // and '>' 3, '"' 5.
  __m128i Added(__m128i x) const {
    __m128i four = _mm_and_si128(ampApos, _mm_or_si128(Splat(4), _mm_and_si128(x, Splat(1))));
    return _mm_or_si128(_mm_or_si128(four, _mm_and_si128(lessGreater, Splat(3))), _mm_and_si128(quote, Splat(5)));
  }
};

// Lanes of a '<' that may open a CDATA section: '!' follows it, or the
// next byte lies beyond the chunk.
inline unsigned OpenerLanes(__m128i x) {
  const unsigned bangs = Mask(_mm_cmpeq_epi8(x, Splat('!')));
  return Mask(_mm_cmpeq_epi8(x, Splat('<'))) & ((bangs >> 1) | 0x8000u);
}

// Loaded at kLeadingLanes + 16 - k: the first k lanes set, the others clear.
alignas(16) constexpr uint8_t kLeadingLanes[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
};

inline uint64_t SumLanes(__m128i sums) {
  return static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) +
         static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
}
#endif

inline size_t NameLength(const char* name, const char* limit) {
  const char* p = name;
#if KESTRO_SSE2
  for (; HasChunk(p, limit); p += 16) {
    const unsigned mask = Zeros(Load(p));
    if (mask != 0) return static_cast<size_t>(p - name) + CountTrailingZeros(mask);
  }
#else
  (void)limit;
#endif
  return static_cast<size_t>(p - name) + std::strlen(p);
}

// At a '<' of element text: whether a CDATA opener starts there.
inline bool OpensCData(const char* p) {
  return p[1] == '!' && std::strncmp(p, kCDataOpen, kCDataOpenLength) == 0;
}

// The end of the section whose opener is at p, or null when no "]]>"
// follows; the search starts at the opener's last '['.
inline const char* CDataEnd(const char* p) {
  const char* close = std::strstr(p + kCDataOpenLength - 1, "]]>");
  return close != nullptr ? close + 3 : nullptr;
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

  size_t BreakLength(size_t depth) const {
    return newline + (indent ? (depth < kMaxIndent ? depth : kMaxIndent) : 0);
  }
};

// Where a walk stands just before an element's start tag, and how many bytes
// of the text lie before it: enough to take the walk up again from there, the
// ancestors being found again through the parent links.
struct WalkPoint {
  const XmlNode* node = nullptr;
  size_t depth = 0;
  size_t offset = 0;
};

// First pass. An element's end tag is counted with its start tag, so each
// name is measured once.
struct CountOutput {
  uint64_t total = 0;
  StringBlocks blocks;
  bool controlReferences = false;  // WriteControlReferences

  explicit CountOutput(const XmlDocument* document) : blocks(document->stringBlocks) {}

  void Put(const char*, size_t count) { total += count; }
  void Break(const Layout& layout, size_t depth) { total += layout.BreakLength(depth); }

  size_t Name(const char* name) { return NameLength(name, blocks.LimitOf(name)); }

  // The escape routine's primitives (PutEscaped).
  static constexpr bool kChunks = true;
  const char* LimitOf(const char* text) { return blocks.LimitOf(text); }
  static bool Room(ptrdiff_t) { return true; }
  void Plain(const char*, size_t count) { total += count; }
  void Escape(unsigned char c) { total += kEscape.length[c]; }
#if KESTRO_SSE2
  // The bytes escapes add are summed per lane and added up once, in Total.
  __m128i added = _mm_setzero_si128();
  void ShortPlain(__m128i, unsigned count) { total += count; }
  void Chunk(const char*, __m128i x, const Classes& classes, unsigned stop, unsigned) {
    const __m128i lanes =
        _mm_and_si128(classes.Added(x), Load(reinterpret_cast<const char*>(kLeadingLanes) + 16 - stop));
    added = _mm_add_epi64(added, _mm_sad_epu8(lanes, _mm_setzero_si128()));
    total += stop;
  }
  uint64_t Total() const { return total + SumLanes(added); }
#else
  uint64_t Total() const { return total; }
#endif

  static bool Reached(const XmlNode*, size_t) { return true; }
  KESTRO_INLINE void StartTag(const XmlNode* node);
  void CloseEmpty(const XmlNode*) {}
  void EndTag(const XmlNode*) {}
};

// Second pass, into [pos, end): every store stays below end, so a count
// that disagreed with this pass would cut the text short instead of running
// past the buffer.
struct CopyOutput {
  char* pos;
  char* end;
  StringBlocks blocks;
  bool controlReferences = false;  // WriteControlReferences

  CopyOutput(const XmlDocument* document, char* from, char* to)
      : pos(from), end(to), blocks(document->stringBlocks) {}

  // Most pieces are a few bytes long: they go in fixed-size moves, and only
  // longer ones pay for a call to memcpy.
  KESTRO_INLINE void Put(const char* bytes, size_t count) {
    char* to = pos;
    if (count > static_cast<size_t>(end - to)) {
      std::memcpy(to, bytes, static_cast<size_t>(end - to));
      pos = end;
      return;
    }
    pos = to + count;
    if (count >= 8) {
      std::memcpy(to, bytes, count);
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

  // A break is at most kLayoutLength bytes, and the layout strings have
  // sixteen bytes of slack, so it goes in whole sixteen-byte moves: one for
  // a short break, five for any longer one, without a loop.
  KESTRO_INLINE void Break(const Layout& layout, size_t depth) {
    const size_t count = layout.BreakLength(depth);
#if KESTRO_SSE2
    char* to = pos;
    if (end - to >= static_cast<ptrdiff_t>(kLayoutLength + 16)) {
      const char* from = layout.lineStart;
      Store(to, Load(from));
      if (count > 16) {
        Store(to + 16, Load(from + 16));
        Store(to + 32, Load(from + 32));
        Store(to + 48, Load(from + 48));
        Store(to + 64, Load(from + 64));
      }
      pos = to + count;
      return;
    }
#endif
    Put(layout.lineStart, count);
  }

  // Each of these works on copies of pos and end: the stores through char
  // pointers could otherwise alias them and force a reload after every move.
  KESTRO_INLINE void Name(const char* name) {
    const char* limit = blocks.LimitOf(name);
    const char* p = name;
    char* to = pos;
    char* const end = this->end;
#if KESTRO_SSE2
    for (; HasChunk(p, limit) && end - to >= 16; p += 16, to += 16) {
      const __m128i x = Load(p);
      Store(to, x);
      const unsigned mask = Zeros(x);
      if (mask != 0) {
        pos = to + CountTrailingZeros(mask);
        return;
      }
    }
#else
    (void)limit;
#endif
    for (char c = *p; c != 0 && to != end; c = *++p) *to++ = c;
    pos = to;
  }

  // The escape routine's primitives (PutEscaped). The byte path may store
  // an escape's whole eight bytes where they fit.
  static constexpr bool kChunks = true;
  const char* LimitOf(const char* text) { return blocks.LimitOf(text); }
  KESTRO_INLINE bool Room(ptrdiff_t bytes) const { return end - pos >= bytes; }
  KESTRO_INLINE void Plain(const char* bytes, size_t count) { Put(bytes, count); }
  KESTRO_INLINE void Escape(unsigned char c) {
    char* to = pos;
    size_t count = kEscape.length[c];
    if (end - to >= 8) {
      std::memcpy(to, kEscape.output[c], 8);
    } else {
      if (count > static_cast<size_t>(end - to)) count = static_cast<size_t>(end - to);
      std::memcpy(to, kEscape.output[c], count);
    }
    pos = to + count;
  }
#if KESTRO_SSE2
  // A short string without escapes goes out in one move.
  KESTRO_INLINE void ShortPlain(__m128i x, unsigned count) {
    Store(pos, x);
    pos += count;
  }
  // Sixteen bytes go out as they are. Each escape among the first stop of
  // them then goes in at its place, and the rest of the chunk is moved again
  // to follow it; Room(kChunkRoom) holds.
  KESTRO_INLINE void Chunk(const char* p, __m128i x, const Classes&, unsigned stop, unsigned marks) {
    char* to = pos;
    Store(to, x);
    // The first escape goes in without a branch: in a chunk without one, k
    // is the stop, nothing is added, and the stores it makes are
    // overwritten by the next move.
    unsigned k = CountTrailingZeros(marks | (1u << stop));
    unsigned escaped = k < stop ? 1 : 0;
    to += k;
    auto c = static_cast<unsigned char>(p[k]);
    std::memcpy(to, kEscape.output[c], 8);
    to += escaped * kEscape.length[c];
    unsigned done = k + escaped;  // bytes of the chunk that are out
    Store(to, Load(p + done));
    for (marks &= marks - 1; marks != 0; marks &= marks - 1) {
      k = CountTrailingZeros(marks);
      to += k - done;
      c = static_cast<unsigned char>(p[k]);
      std::memcpy(to, kEscape.output[c], 8);
      to += kEscape.length[c];
      done = k + 1;
      Store(to, Load(p + done));
    }
    pos = to + (stop - done);
  }
#endif

  // A trial write (TryTree) notes each element start it reaches with every
  // byte before it in, and stops at the first one it reaches at end: from
  // there on nothing more fits. Every store stays below end, and end is
  // only reached by a piece that did not fit whole, so pos below end means
  // nothing was cut.
  char* trialStart = nullptr;  // null: no trial
  WalkPoint mark;              // the last element start noted
  bool marked = false;
  KESTRO_INLINE bool Reached(const XmlNode* node, size_t depth) {
    if (trialStart == nullptr) return true;
    if (pos == end) return false;
    mark.node = node;
    mark.depth = depth;
    mark.offset = static_cast<size_t>(pos - trialStart);
    marked = true;
    return true;
  }
  KESTRO_INLINE void StartTag(const XmlNode* node);
  KESTRO_INLINE void CloseEmpty(const XmlNode* node);
  KESTRO_INLINE void EndTag(const XmlNode* node);
};

// Any other sink, called through the document for every run.
struct SinkOutput {
  XmlDocument* document;
  bool controlReferences = false;  // WriteControlReferences

  // A sink takes 32-bit counts; longer pieces go in slices.
  void Put(const char* bytes, size_t count) {
    while (count > UINT32_MAX) {
      document->sink(document, bytes, UINT32_MAX);
      bytes += UINT32_MAX;
      count -= UINT32_MAX;
    }
    if (count != 0) document->sink(document, bytes, static_cast<uint32_t>(count));
  }
  void Break(const Layout& layout, size_t depth) { Put(layout.lineStart, layout.BreakLength(depth)); }
  void Name(const char* name) { Put(name, std::strlen(name)); }

  // The escape routine's primitives (PutEscaped): runs and escapes go to
  // the sink as they come, with no wide reads.
  static constexpr bool kChunks = false;
  static const char* LimitOf(const char*) { return nullptr; }
  static bool Room(ptrdiff_t) { return true; }
  void Plain(const char* bytes, size_t count) { Put(bytes, count); }
  void Escape(unsigned char c) { Put(kEscape.output[c], kEscape.length[c]); }

  static bool Reached(const XmlNode*, size_t) { return true; }
  void StartTag(const XmlNode* node);
  void CloseEmpty(const XmlNode* node);
  void EndTag(const XmlNode* node);
};

// Escapes from p up to the text's zero or, when stopAtOpener, up to a '<'
// that may open a CDATA section (OpenerLanes); returns where it stopped.
// Inside the text's string block, sixteen bytes go at a time while the
// output has room for a chunk; the rest goes byte by byte, in runs.
template <bool stopAtOpener, typename Out>
KESTRO_INLINE const char* EscapeRun(Out& out, const char* p, [[maybe_unused]] const char* limit) {
#if KESTRO_SSE2
  if constexpr (Out::kChunks) {
    // A chunk's escapes read up to sixteen bytes past it.
    while (limit != nullptr && limit - p >= 32 && out.Room(kChunkRoom)) {
      const __m128i x = Load(p);
      const Classes classes(x);
      const unsigned stops = Zeros(x) | (stopAtOpener ? OpenerLanes(x) : 0);
      const unsigned stop = stops != 0 ? CountTrailingZeros(stops) : 16;
      out.Chunk(p, x, classes, stop, Mask(classes.Any()) & ((1u << stop) - 1));
      p += stop;
      if (stop != 16) return p;
    }
  }
#endif
  for (;;) {
    const char* run = p;
    while (kEscape.plain[static_cast<unsigned char>(*p)]) ++p;
    if (p != run) out.Plain(run, static_cast<size_t>(p - run));
    const auto c = static_cast<unsigned char>(*p);
    if (c == 0 || (stopAtOpener && c == '<')) return p;
    out.Escape(c);
    ++p;
  }
}

// The one escape routine of the writer, for every output. keepCData: element
// text, where a complete CDATA section is written as it stands. Attribute
// values never get the exception: a section inside quotes could carry a
// quote and end the value early.
template <typename Out>
KESTRO_INLINE void PutEscaped(Out& out, const char* text, bool keepCData) {
  const char* limit = out.LimitOf(text);
#if KESTRO_SSE2
  if constexpr (Out::kChunks) {
    // Most values and many texts are short and have nothing to escape:
    // their first chunk answers at once.
    if (HasChunk(text, limit) && out.Room(16)) {
      const __m128i x = Load(text);
      const unsigned zeros = Zeros(x);
      if (zeros != 0 && (Mask(Classes(x).Any()) & (zeros - 1) & ~zeros) == 0) {
        out.ShortPlain(x, CountTrailingZeros(zeros));
        return;
      }
    }
  }
#endif
  const char* p = text;
  bool closerAhead = keepCData;
  for (;;) {
    p = closerAhead ? EscapeRun<true>(out, p, limit) : EscapeRun<false>(out, p, limit);
    if (*p == 0) return;
    // At a '<' that may open a section.
    if (OpensCData(p)) {
      const char* section = CDataEnd(p);
      if (section != nullptr) {
        out.Plain(p, static_cast<size_t>(section - p));
        p = section;
        continue;
      }
      // Once a search for "]]>" failed, no later opener can find one
      // either: the rest is escaped throughout.
      closerAhead = false;
    }
    out.Escape('<');
    ++p;
  }
}

// An attribute value under WriteControlReferences: tab, line feed and
// carriage return as references, everything else as PutEscaped writes it.
// Only values that hold one of the three come here, byte by byte.
template <typename Out>
void PutValueWithReferences(Out& out, const char* value) {
  const char* p = value;
  for (;;) {
    const char* run = p;
    while (kEscape.plain[static_cast<unsigned char>(*p)] && *p != '\t' && *p != '\n' && *p != '\r') ++p;
    if (p != run) out.Plain(run, static_cast<size_t>(p - run));
    const auto c = static_cast<unsigned char>(*p);
    if (c == 0) return;
    if (c == '\t') out.Put("&#9;", 4);
    else if (c == '\n') out.Put("&#10;", 5);
    else if (c == '\r') out.Put("&#13;", 5);
    else out.Escape(c);
    ++p;
  }
}

template <typename Out>
KESTRO_INLINE void PutValue(Out& out, const char* value) {
  if (out.controlReferences && std::strpbrk(value, "\t\n\r") != nullptr) {
    PutValueWithReferences(out, value);
  } else {
    PutEscaped(out, value, false);
  }
}

// Start tag, empty-element close and end tag, the same for the copy and the
// sink passes.
template <typename Out>
KESTRO_INLINE void PutStartTag(Out& out, const XmlNode* node) {
  out.Put("<", 1);
  out.Name(node->name);
  for (const XmlAttribute* a = node->firstAttribute; a != nullptr; a = a->next) {
    out.Put(" ", 1);
    out.Name(a->name);
    out.Put("=\"", 2);
    PutValue(out, a->value);
    out.Put("\"", 1);
  }
  if (node->firstChild != nullptr) {
    out.Put(">", 1);
  } else if (node->text != nullptr) {
    out.Put(">", 1);
    PutEscaped(out, node->text, true);
  }
}

template <typename Out>
KESTRO_INLINE void PutEndTag(Out& out, const XmlNode* node) {
  out.Put("</", 2);
  out.Name(node->name);
  out.Put(">", 1);
}

template <typename Out>
KESTRO_INLINE void PutCloseEmpty(Out& out, const XmlNode* node) {
  if (node->text != nullptr) {
    PutEndTag(out, node);
  } else {
    out.Put("/>", 2);
  }
}

KESTRO_INLINE void CountOutput::StartTag(const XmlNode* node) {
  const uint64_t name = Name(node->name);
  // "<" name, and for an element with content ">" ... "</" name ">"; else "/>".
  total += 1 + name + (node->firstChild != nullptr || node->text != nullptr ? 1 + 3 + name : 2);
  if (node->firstChild == nullptr && node->text != nullptr) PutEscaped(*this, node->text, true);
  for (const XmlAttribute* a = node->firstAttribute; a != nullptr; a = a->next) {
    total += 4 + Name(a->name);  // ' ' name '="' value '"'
    PutValue(*this, a->value);
  }
}
KESTRO_INLINE void CopyOutput::StartTag(const XmlNode* node) { PutStartTag(*this, node); }
KESTRO_INLINE void CopyOutput::CloseEmpty(const XmlNode* node) { PutCloseEmpty(*this, node); }
KESTRO_INLINE void CopyOutput::EndTag(const XmlNode* node) { PutEndTag(*this, node); }
void SinkOutput::StartTag(const XmlNode* node) { PutStartTag(*this, node); }
void SinkOutput::CloseEmpty(const XmlNode* node) { PutCloseEmpty(*this, node); }
void SinkOutput::EndTag(const XmlNode* node) { PutEndTag(*this, node); }

// The byte-order mark and the declaration with its break.
template <typename Out>
KESTRO_INLINE void PutHead(Out& out, const XmlDocument* document, const Layout& layout) {
  const uint16_t flags = document->formatFlags;
  out.controlReferences = (document->options & WriteControlReferences) != 0;
  if ((flags & FormatByteOrderMark) != 0) out.Put("\xEF\xBB\xBF", 3);
  if ((flags & FormatNoDeclaration) == 0) {
    out.Put(kXmlDeclaration, kXmlDeclarationLength);
    out.Break(layout, 0);
  }
}

// The elements from `from` on, in document order, to the root's end tag.
// The root's siblings are never written, and an element with children is
// written without its text. StartTag writes the start tag and, for an
// element without children, its text; CloseEmpty ends such an element.
// Before each start tag the output is asked whether to go on (Reached);
// false stops the walk there, and the result is false.
template <typename Out>
KESTRO_INLINE bool PutElements(Out& out, const Layout& layout, WalkPoint from) {
  // The nearest ancestors are also kept here: climbing through them does
  // not wait for each parent link to load before the next one, and only
  // deeper levels are climbed through the links.
  const XmlNode* ancestors[kMaxIndent];
  const XmlNode* node = from.node;
  size_t depth = from.depth;
  const XmlNode* above = node;
  for (size_t level = depth; level > 0; --level) {
    above = above->parent;
    if (level - 1 < kMaxIndent) ancestors[level - 1] = above;
  }
  for (;;) {
    if (!out.Reached(node, depth)) return false;
    out.StartTag(node);
    if (node->firstChild != nullptr) {
      if (depth < kMaxIndent) ancestors[depth] = node;
      node = node->firstChild;
      out.Break(layout, ++depth);
      continue;
    }
    out.CloseEmpty(node);
    for (;;) {
      if (depth == 0) return true;
      if (node->nextSibling != nullptr) {
        out.Break(layout, depth);
        node = node->nextSibling;
        break;
      }
      --depth;
      node = depth < kMaxIndent ? ancestors[depth] : node->parent;
      out.Break(layout, depth);
      out.EndTag(node);
    }
  }
}

template <typename Out>
KESTRO_INLINE bool PutTree(Out& out, const XmlDocument* document) {
  const Layout layout(document->formatFlags);
  PutHead(out, document, layout);
  WalkPoint root;
  root.node = document->root;
  return PutElements(out, layout, root);
}

uint32_t Clamped(uint64_t total) { return total >= UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total); }

// Length of the whole text, UINT32_MAX when it reaches 4 GiB.
uint32_t MeasureTree(const XmlDocument* document) {
  CountOutput out(document);
  PutTree(out, document);
  return Clamped(out.Total());
}

// Copies the text of measured length to `to`; returns where it ended.
char* CopyTree(const XmlDocument* document, char* to, uint32_t length) {
  CopyOutput out(document, to, to + length);
  PutTree(out, document);
  return out.pos;
}

// A trial write into [to, end): the text as far as it goes, and the last
// element start before which every byte is in. whole: the walk came to the
// end; the text then fits when pos stayed below end. A text that reaches end
// may have been cut there, so the room given should be one byte more than the
// longest text that is to count as fitting.
struct Trial {
  WalkPoint last;
  bool marked = false;
  bool whole = false;
  char* pos = nullptr;
};

Trial TryTree(const XmlDocument* document, char* to, char* end) {
  CopyOutput out(document, to, end);
  out.trialStart = to;
  Trial trial;
  trial.whole = PutTree(out, document);
  trial.pos = out.pos;
  trial.last = out.mark;
  trial.marked = out.marked;
  return trial;
}

// Length of the text from an element start on. The count pass counts an
// end tag with its start tag, so those of the elements open there are added.
uint64_t MeasureFrom(const XmlDocument* document, const WalkPoint& from) {
  CountOutput out(document);
  out.controlReferences = (document->options & WriteControlReferences) != 0;
  PutElements(out, Layout(document->formatFlags), from);
  const XmlNode* open = from.node;
  for (size_t level = from.depth; level > 0; --level) {
    open = open->parent;
    out.total += 3 + out.Name(open->name);  // "</" name ">"
  }
  return out.Total();
}

// Copies the text from an element start on into [to, end).
char* CopyFrom(const XmlDocument* document, const WalkPoint& from, char* to, char* end) {
  CopyOutput out(document, to, end);
  out.controlReferences = (document->options & WriteControlReferences) != 0;
  PutElements(out, Layout(document->formatFlags), from);
  return out.pos;
}

// A new text written first into the block outputText holds, from
// reserveBytes on, which saves the measuring pass: a document written again
// mostly needs about as many bytes as before. Needing exactly the block's
// bytes, the text is done there. Needing fewer, it is copied into a block of
// its exact size. Needing more, the rest is measured from the last element
// start that fit whole, what fit is copied into the exact block and the walk
// goes on there from that element. *result is the text, or null (no block
// held, the length stored) when the exact block could not be had. False when
// the trial could not even take the text's head: nothing has changed but the
// held block's bytes, and the caller measures as for a first text.
bool WriteOverHeldText(XmlDocument& doc, uint32_t* outLength, uint32_t reserveBytes, char** result) {
  char* const held = doc.outputText;
  char* const text = held + reserveBytes;
  // The room ends with the terminator's byte, so a text that fits leaves
  // pos below the room's end.
  doc.sink = CopySink;
  const Trial trial = TryTree(&doc, text, held + doc.outputBytes);
  const bool fits = trial.whole && trial.pos != held + doc.outputBytes;
  if (!fits && !trial.marked) return false;
  const size_t kept = fits ? static_cast<size_t>(trial.pos - text) : trial.last.offset;
  const uint64_t length = fits ? kept : kept + MeasureFrom(&doc, trial.last);
  doc.textOffset = Clamped(length);
  if (outLength != nullptr) *outLength = doc.textOffset;
  const uint64_t bytes = uint64_t{reserveBytes} + length + 1;
  if (bytes == doc.outputBytes) {
    doc.writePos = text + length;
    *doc.writePos = '\0';
    *result = held;
    return true;
  }
  doc.outputText = nullptr;
  char* block = bytes <= UINT32_MAX ? static_cast<char*>(LocalAlloc(LMEM_FIXED, static_cast<size_t>(bytes))) : nullptr;
  if (block != nullptr) {
    char* to = block + reserveBytes;
    std::memcpy(to, text, kept);
    doc.outputText = block;
    doc.outputBytes = static_cast<uint32_t>(bytes);
    doc.writePos = fits ? to + kept : CopyFrom(&doc, trial.last, to + kept, to + length);
    *doc.writePos = '\0';
  }
  LocalFree(held);
  *result = block;
  return true;
}

}  // namespace

// The tree never points into outputText (a parse copies its text before it
// lets the old blocks go), so the block of the last text may be written over
// while the new one is made (WriteOverHeldText). Either way the result is one
// block of exactly the text's size, and at most one allocation is made.
char* XmlDocument::WriteText(uint32_t* outLength, uint32_t reserveBytes) {
  textOffset = 0;
  if (root == nullptr) {
    LocalFree(outputText);
    outputText = nullptr;
    if (outLength != nullptr) *outLength = 0;
    return nullptr;
  }
  if (outputText != nullptr && outputBytes > uint64_t{reserveBytes} + 1) {
    char* text = nullptr;
    if (WriteOverHeldText(*this, outLength, reserveBytes, &text)) return text;
  }
  sink = CountSink;
  const uint32_t length = MeasureTree(this);
  textOffset = length;
  if (outLength != nullptr) *outLength = length;
  const uint64_t bytes = uint64_t{reserveBytes} + length + 1;
  if (outputText == nullptr || bytes != outputBytes) {
    LocalFree(outputText);
    outputText = nullptr;
    if (bytes > UINT32_MAX) return nullptr;
    outputText = static_cast<char*>(LocalAlloc(LMEM_FIXED, static_cast<size_t>(bytes)));
    if (outputText == nullptr) return nullptr;
    outputBytes = static_cast<uint32_t>(bytes);
  }
  sink = CopySink;
  writePos = CopyTree(this, outputText + reserveBytes, length);
  *writePos = '\0';
  return outputText;
}

void XmlDocument::WriteTree() {
  if (root == nullptr || sink == nullptr) return;
  if (sink == CountSink) {
    uint64_t sum = uint64_t{textOffset} + MeasureTree(this);
    textOffset = sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum);
  } else if (sink == CopySink) {
    // The copy pass needs to know where the caller's room ends: exactly the
    // text's length past writePos.
    writePos = CopyTree(this, writePos, MeasureTree(this));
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
