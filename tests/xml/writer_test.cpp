// Writer: exact bytes for each layout, escapes and the CDATA rule (each
// escaped text parsing back to what was set), the reserved prefix and the
// one exact allocation, refused sizes, other sinks, and trees deeper than
// any parse.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/memory.h"
#include "tests/xml/reference_writer.h"
#include "xml/cursor.h"
#include "xml/document.h"
#include "xml/writer.h"

namespace {

struct FaultGuard {
  ~FaultGuard() { MemoryResetFault(); }
};

std::string Written(XmlDocument& doc) {
  uint32_t length = 0;
  const char* text = doc.WriteText(&length, 0);
  if (text == nullptr) return "<null>";
  EXPECT_EQ(length, std::strlen(text));
  return std::string(text, length);
}

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

struct LayoutCase {
  const char* input;
  uint16_t extraFlags;  // added after the parse
  std::string expected;
};

const LayoutCase kLayouts[] = {
    // No line break seen: everything on one line.
    {"<r><a><b>t</b></a><c/></r>", 0, kDecl + "<r><a><b>t</b></a><c/></r>"},
    {"<r>\n\t<a>\n\t\t<b>t</b>\n\t</a>\n\t<c/>\n</r>", 0,
     kDecl + "\n<r>\n\t<a>\n\t\t<b>t</b>\n\t</a>\n\t<c/>\n</r>"},
    {"<r>\r\n  <a>\r\n    <b>t</b>\r\n  </a>\r\n</r>", 0,
     kDecl + "\r\n<r>\r\n <a>\r\n  <b>t</b>\r\n </a>\r\n</r>"},
    // A line feed without indentation breaks lines but indents nothing.
    {"<r>\n<a><b/></a></r>", 0, kDecl + "\n<r>\n<a>\n<b/>\n</a>\n</r>"},
    // A tab wins over a space.
    {"<r>\n <a>\n\t<b/></a></r>", 0, kDecl + "\n<r>\n\t<a>\n\t\t<b/>\n\t</a>\n</r>"},
    {"\xEF\xBB\xBF<r><a/></r>", 0, "\xEF\xBB\xBF" + kDecl + "<r><a/></r>"},
    {"<r>\n\t<a/>\n</r>", FormatNoDeclaration, "<r>\n\t<a/>\n</r>"},
    {"\xEF\xBB\xBF<r/>", FormatNoDeclaration, "\xEF\xBB\xBF<r/>"},
    // The root's siblings and an element's text before its children are not written.
    {"<r>lead<a/>tail</r><s/>", 0, kDecl + "<r><a/></r>"},
};

TEST(Writer, LayoutFollowsFormatFlags) {
  for (const LayoutCase& c : kLayouts) {
    XmlDocument doc;
    ASSERT_TRUE(doc.ParseText(c.input)) << c.input;
    doc.formatFlags |= c.extraFlags;
    EXPECT_EQ(Written(doc), c.expected) << c.input;
  }
}

TEST(Writer, FreshRootIsOneLine) {
  XmlDocument doc;
  ASSERT_NE(doc.CreateRoot("r"), nullptr);
  EXPECT_EQ(Written(doc), kDecl + "<r/>");
}

struct EscapeCase {
  const char* value;  // set as text of <a> and as value of attribute v
  std::string text;
  std::string attribute;
};

const EscapeCase kEscapes[] = {
    {"", "<a></a>", "<a v=\"\"/>"},
    {"x<&>y", "<a>x&lt;&amp;&gt;y</a>", "<a v=\"x&lt;&amp;&gt;y\"/>"},
    {"\"'", "<a>&quot;&apos;</a>", "<a v=\"&quot;&apos;\"/>"},
    {"\x80\xFF", "<a>\x80\xFF</a>", "<a v=\"\x80\xFF\"/>"},
    // A complete section stands as it is in text only.
    {"p<![CDATA[<&>\"]]>q<", "<a>p<![CDATA[<&>\"]]>q&lt;</a>",
     "<a v=\"p&lt;![CDATA[&lt;&amp;&gt;&quot;]]&gt;q&lt;\"/>"},
    {"<![CDATA[]]>", "<a><![CDATA[]]></a>", "<a v=\"&lt;![CDATA[]]&gt;\"/>"},
    // The closer is searched from the opener's last '[': "<![CDATA[]]>" is
    // complete, "<![CDATA]]>" is not an opener at all.
    {"<![CDATA]]>", "<a>&lt;![CDATA]]&gt;</a>", "<a v=\"&lt;![CDATA]]&gt;\"/>"},
    {"<![CDATA[x", "<a>&lt;![CDATA[x</a>", "<a v=\"&lt;![CDATA[x\"/>"},
    {"<![CDATA[x<![CDATA[y", "<a>&lt;![CDATA[x&lt;![CDATA[y</a>",
     "<a v=\"&lt;![CDATA[x&lt;![CDATA[y\"/>"},
    {"<![CDATA[x]]>]]>", "<a><![CDATA[x]]>]]&gt;</a>", "<a v=\"&lt;![CDATA[x]]&gt;]]&gt;\"/>"},
    // A reference before a section: the parser must keep the section in place.
    {"&<![CDATA[x]]>", "<a>&amp;<![CDATA[x]]></a>", "<a v=\"&amp;&lt;![CDATA[x]]&gt;\"/>"},
};

// What the parser makes of a written document: the root's text, or the
// value of its attribute v.
std::string ParsedBack(const std::string& written, bool attribute) {
  XmlDocument doc;
  if (!doc.ParseText(written.c_str())) return "<parse error>";
  XmlCursor cursor(&doc);
  const char* value = attribute ? cursor.GetAttributeValue("v") : cursor.GetValue();
  return value != nullptr ? value : "";
}

TEST(Writer, EscapesTextAndAttributeValues) {
  for (const EscapeCase& c : kEscapes) {
    XmlDocument textDoc;
    textDoc.formatFlags = FormatNoDeclaration;
    ASSERT_NE(textDoc.CreateRoot("a"), nullptr);
    textDoc.root->text = textDoc.CopyString(c.value);
    EXPECT_EQ(Written(textDoc), c.text) << c.value;
    EXPECT_EQ(ParsedBack(c.text, false), c.value) << "text " << c.text;

    XmlDocument attributeDoc;
    attributeDoc.formatFlags = FormatNoDeclaration;
    ASSERT_NE(attributeDoc.CreateRoot("a"), nullptr);
    XmlCursor cursor(&attributeDoc);
    ASSERT_NE(cursor.SetAttribute("v", c.value), nullptr);
    EXPECT_EQ(Written(attributeDoc), c.attribute) << c.value;
    EXPECT_EQ(ParsedBack(c.attribute, true), c.value) << "attribute " << c.attribute;
  }
}

// A value that a CDATA exception would write raw ends its quotes early and
// brings in an attribute of its own.
TEST(Writer, AttributeValueCannotAddAttributes) {
  const char* hostile = "<![CDATA[\" evil=\"1]]>";
  XmlDocument doc;
  ASSERT_NE(doc.CreateRoot("r"), nullptr);
  XmlCursor cursor(&doc);
  ASSERT_NE(cursor.SetAttribute("x", hostile), nullptr);
  const char* text = doc.WriteText(nullptr, 0);
  ASSERT_NE(text, nullptr);
  XmlDocument again;
  ASSERT_TRUE(again.ParseText(text)) << text;
  XmlCursor parsed(&again);
  ASSERT_NE(parsed.GetAttributeValue("x"), nullptr);
  EXPECT_STREQ(parsed.GetAttributeValue("x"), hostile);
  EXPECT_EQ(parsed.GetAttributeValue("evil"), nullptr);
  EXPECT_EQ(again.root->firstAttribute->next, nullptr);
}

TEST(Writer, ReservedPrefixAndOneExactAllocation) {
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText("<r a=\"1\"><b>x</b></r>"));
  const std::string expected = kDecl + "<r a=\"1\"><b>x</b></r>";
  uint32_t before = MemoryCallCount();
  uint32_t length = 0;
  char* buffer = doc.WriteText(&length, 4);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(MemoryCallCount() - before, 1u);
  EXPECT_EQ(MemoryLastBytes(), 4 + expected.size() + 1) << "reserve, text and terminator";
  EXPECT_EQ(buffer, doc.outputText);
  EXPECT_EQ(length, expected.size());
  EXPECT_EQ(doc.textOffset, expected.size());
  EXPECT_EQ(std::string(buffer + 4), expected);
  // The four bytes before the text are the caller's: writing again must not
  // touch what the caller put there (checked on a buffer the caller filled).
  std::memset(buffer, 'Z', 4);
  doc.sink = CopySink;
  doc.writePos = buffer + 4;
  doc.WriteTree();
  EXPECT_EQ(std::string(buffer, 4), "ZZZZ");
  EXPECT_EQ(doc.writePos, buffer + 4 + length);
}

// A text of the size the held block has is written into it, with no new
// allocation; a text of any other size, or another reserve, gets a block of
// its own of exactly its size. Every text is the reference writer's.
TEST(Writer, SameSizeTextReusesTheHeldBlock) {
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText("<r a=\"1\"><b>x</b></r>"));
  uint32_t length = 0;
  char* first = doc.WriteText(&length, 0);
  ASSERT_NE(first, nullptr);
  const std::string expected = kDecl + "<r a=\"1\"><b>x</b></r>";
  ASSERT_EQ(std::string(first), expected);

  std::memset(first, '#', length);  // so that a second text left unwritten shows
  uint32_t before = MemoryCallCount();
  EXPECT_EQ(doc.WriteText(&length, 0), first);
  EXPECT_EQ(MemoryCallCount() - before, 0u);
  EXPECT_EQ(std::string(first), expected);

  // The same length with a different value: the new bytes, in the same block.
  char two[] = "2";
  doc.root->firstAttribute->value = two;
  EXPECT_EQ(doc.WriteText(&length, 0), first);
  EXPECT_EQ(std::string(first), kDecl + "<r a=\"2\"><b>x</b></r>");
  EXPECT_EQ(std::string(first), reference::Write(doc));

  struct Case {
    std::string value;
    uint32_t reserve;
  };
  for (Case c : {Case{"22", 0}, Case{"3", 0}, Case{"3", 1}, Case{"", 0}}) {
    doc.root->firstAttribute->value = &c.value[0];
    const std::string want = reference::Write(doc);
    before = MemoryCallCount();
    char* text = doc.WriteText(&length, c.reserve);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(MemoryCallCount() - before, 1u) << c.value << " " << c.reserve;
    EXPECT_EQ(MemoryLastBytes(), c.reserve + want.size() + 1);
    EXPECT_EQ(std::string(text + c.reserve, length), want);
  }
}

// A document written again goes first into the block its last text holds;
// when the new text needs another size it moves to a block of exactly that
// size, and when it needs more, the walk takes up again at the last element
// that fit. Values changed at the start, in the middle and at the end of a
// tree deeper than kMaxIndent, to every length around the old one, and grown
// by enough to take the walk up again at every depth of either chain, under
// two reserves, each text the reference writer's; never more than one
// allocation, none for an unchanged size.
TEST(Writer, EveryRewriteIsTheReferenceText) {
  XmlDocument doc;
  ASSERT_NE(doc.CreateRoot("r"), nullptr);
  doc.formatFlags = FormatLineBreak | FormatTabIndent;
  XmlCursor cursor(&doc);
  for (int i = 0; i < 70; ++i) ASSERT_TRUE(cursor.InsertElement("n", InsertLastChild)) << i;
  ASSERT_NE(cursor.SetValue("deep"), nullptr);
  // A second chain after the first, so that a walk taken up again inside
  // the first has another element's ancestors behind it.
  ASSERT_TRUE(cursor.MoveToRoot());
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(cursor.InsertElement("c", InsertLastChild)) << i;
  std::vector<XmlAttribute*> places;
  for (XmlNode* n = doc.root; n != nullptr; n = n->firstChild) {
    XmlCursor at(&doc);
    at.node = n;
    ASSERT_NE(at.SetAttribute("v", "abcd"), nullptr);
    places.push_back(n->firstAttribute);
  }
  const XmlAttribute* chosen[] = {places.front(), places[35], places[68], places.back()};
  // The longer values move the cut back into the first chain's end tags.
  std::vector<std::string> values = {"", "a", "abc", "abcd", "abcde", "abcd&<", std::string(200, 'x'), "ab"};
  for (size_t grown = 2000; grown <= 8000; grown += 500) {
    values.push_back("a");
    values.push_back(std::string(grown, 'y'));
  }
  uint32_t length = 0;
  ASSERT_NE(doc.WriteText(&length, 0), nullptr);
  for (const XmlAttribute* place : chosen) {
    for (uint32_t reserve : {0u, 3u}) {
      for (const std::string& value : values) {
        std::string held = value;
        const_cast<XmlAttribute*>(place)->value = &held[0];
        const std::string want = reference::Write(doc);
        const uint32_t before = MemoryCallCount();
        const uint32_t oldBytes = doc.outputBytes;
        char* text = doc.WriteText(&length, reserve);
        ASSERT_NE(text, nullptr);
        const uint32_t calls = MemoryCallCount() - before;
        EXPECT_EQ(calls, reserve + want.size() + 1 == oldBytes ? 0u : 1u) << value << " " << reserve;
        if (calls == 1) {
          EXPECT_EQ(MemoryLastBytes(), reserve + want.size() + 1);
        }
        EXPECT_EQ(doc.outputBytes, reserve + want.size() + 1);
        EXPECT_EQ(length, want.size());
        EXPECT_EQ(doc.textOffset, want.size());
        EXPECT_EQ(std::string(text + reserve), want) << value << " " << reserve;
        const_cast<XmlAttribute*>(place)->value = const_cast<char*>("abcd");
      }
    }
  }
  // A held block too small for even the declaration: the text is measured
  // as a first one is.
  doc.formatFlags = FormatNoDeclaration;
  cursor.MoveToRoot();
  cursor.RemoveChildren();
  cursor.RemoveAttributes();
  ASSERT_EQ(Written(doc), "<r/>");
  doc.formatFlags = FormatByteOrderMark | FormatLineBreak;
  EXPECT_EQ(Written(doc), reference::Write(doc));
}

// The block for a text of another size cannot be had: no text, no block,
// the length still stored, and nothing left allocated.
TEST(Writer, ARewriteWithoutMemoryLeavesNoBlock) {
  FaultGuard guard;
  for (const char* value : {"1", "12345678"}) {
    XmlDocument doc;
    ASSERT_TRUE(doc.ParseText("<r><a v=\"1234\"/><b/></r>"));
    ASSERT_NE(doc.WriteText(nullptr, 0), nullptr);
    char changed[16];
    std::strcpy(changed, value);
    doc.root->firstChild->firstAttribute->value = changed;
    const std::string want = reference::Write(doc);
    const int64_t live = MemoryLiveBlocks();
    uint32_t length = 0;
    MemoryFailAt(1, false);
    EXPECT_EQ(doc.WriteText(&length, 0), nullptr);
    MemoryResetFault();
    EXPECT_EQ(length, want.size());
    EXPECT_EQ(doc.outputText, nullptr);
    EXPECT_EQ(MemoryLiveBlocks(), live - 1);
    EXPECT_EQ(Written(doc), want);
  }
}

TEST(Writer, RefusesWhatCannotBeWritten) {
  FaultGuard guard;
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText("<r/>"));
  const uint32_t expected = static_cast<uint32_t>(kDecl.size() + 4);
  uint32_t length = 0;

  // reserveBytes + length + 1 does not fit 32 bits.
  EXPECT_EQ(doc.WriteText(&length, 0xFFFFFFFFu), nullptr);
  EXPECT_EQ(length, expected);
  EXPECT_EQ(doc.outputText, nullptr);
  EXPECT_EQ(doc.WriteText(&length, 0xFFFFFFFFu - expected), nullptr);

  // The buffer cannot be had: the measured length still comes back.
  length = 0;
  MemoryFailAt(1, false);
  EXPECT_EQ(doc.WriteText(&length, 0), nullptr);
  EXPECT_EQ(length, expected);
  EXPECT_EQ(doc.outputText, nullptr);
  MemoryResetFault();
  EXPECT_NE(doc.WriteText(nullptr, 0), nullptr);

  // No root: nothing is written and the earlier output is given back.
  XmlDocument empty;
  length = 7;
  EXPECT_EQ(empty.WriteText(&length, 0), nullptr);
  EXPECT_EQ(length, 0u);
  ASSERT_NE(doc.outputText, nullptr);
  int64_t live = MemoryLiveBlocks();
  doc.root = nullptr;
  length = 7;
  EXPECT_EQ(doc.WriteText(&length, 0), nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(doc.outputText, nullptr);
  EXPECT_EQ(MemoryLiveBlocks(), live - 1);
}

TEST(Writer, CountSinkStopsAtTheTop) {
  XmlDocument doc;
  doc.textOffset = 0xFFFFFFF0u;
  CountSink(&doc, "", 0x0F);
  EXPECT_EQ(doc.textOffset, 0xFFFFFFFFu);
  doc.textOffset = 0xFFFFFFF0u;
  CountSink(&doc, "", 0x20);
  EXPECT_EQ(doc.textOffset, 0xFFFFFFFFu);
}

std::string gRecorded;
void RecordingSink(XmlDocument*, const char* bytes, uint32_t count) { gRecorded.append(bytes, count); }

// Any other sink receives through WriteTree the bytes that WriteText copies,
// and through WriteEscaped the element-text escapes.
TEST(Writer, OtherSinksReceiveTheSameBytes) {
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText("\xEF\xBB\xBF<r>\r\n\t<a k='&lt;\"'><b>x&amp;y<![CDATA[<]]></b></a>\r\n</r>"));
  const std::string expected = Written(doc);
  gRecorded.clear();
  doc.sink = RecordingSink;
  doc.WriteTree();
  EXPECT_EQ(gRecorded, expected);

  gRecorded.clear();
  doc.WriteEscaped("<![CDATA[<]]>&'");
  doc.WriteString("<s>");
  doc.WriteBytes("xyz", 2);
  EXPECT_EQ(gRecorded, "<![CDATA[<]]>&amp;&apos;<s>xy");
}

// The copy and count passes read strings sixteen bytes at a time inside
// their string block and byte by byte elsewhere; the sink path does
// neither. Both must give the reference's bytes for every length and place.
struct ChunkCase {
  const char* piece;  // repeated to make the string
  bool atBlockEnd;    // the text's terminator is the last byte of its block
};
const ChunkCase kChunkCases[] = {
    {"a", false}, {"a", true}, {"&", false}, {"<", true}, {"ab\"'>", false},
    {"x<![CDATA[<&>]]>", false}, {"<![CDATA[", true}, {"]]>", false}, {"\xFF", true},
};

TEST(Writer, EveryLengthAndPlaceMatchesTheSinkPath) {
  for (const ChunkCase& c : kChunkCases) {
    for (size_t length = 0; length <= 70; ++length) {
      std::string value;
      while (value.size() < length) value += c.piece;
      value.resize(length);
      XmlDocument doc;
      doc.formatFlags = FormatNoDeclaration;
      ASSERT_NE(doc.CreateRoot("r"), nullptr);
      XmlCursor cursor(&doc);
      ASSERT_NE(cursor.SetAttribute("v", value.c_str()), nullptr);
      // A value shared from outside the document's blocks.
      ASSERT_NE(cursor.StoreAttribute("w", value.c_str(), false), nullptr);
      ASSERT_TRUE(cursor.InsertElement("t", InsertLastChild));
      if (c.atBlockEnd) {
        const uint32_t room = XmlDocument::BlockRemaining(doc.stringBlocks);
        if (room > length + 1) {
          ASSERT_NE(doc.AllocateString(room - static_cast<uint32_t>(length) - 1), nullptr);
        }
      }
      cursor.node->text = doc.CopyString(value.c_str());
      const std::string written = Written(doc);
      gRecorded.clear();
      doc.sink = RecordingSink;
      doc.WriteTree();
      EXPECT_EQ(written, gRecorded) << c.piece << " x " << length;
      EXPECT_EQ(written, reference::Write(doc)) << c.piece << " x " << length;
    }
  }
}

// Editing builds trees far deeper than the parser accepts; the writer walks
// them by their parent links and stops indenting at kMaxIndent.
TEST(Writer, DeepEditedTree) {
  constexpr int kLevels = 10000;
  XmlDocument doc;
  ASSERT_NE(doc.CreateRoot("n"), nullptr);
  doc.formatFlags = FormatLineBreak | FormatTabIndent | FormatNoDeclaration;
  XmlCursor cursor(&doc);
  for (int i = 1; i < kLevels; ++i) ASSERT_TRUE(cursor.InsertElement("n", InsertLastChild)) << i;
  ASSERT_TRUE(cursor.SetValue("deep") != nullptr);

  uint32_t length = 0;
  const char* text = doc.WriteText(&length, 0);
  ASSERT_NE(text, nullptr);
  std::string written(text, length);
  std::string expected;
  for (int d = 0; d < kLevels; ++d) {
    if (d > 0) expected += "\n" + std::string(d < 64 ? d : 64, '\t');
    expected += d == kLevels - 1 ? "<n>deep</n>" : "<n>";
  }
  for (int d = kLevels - 2; d >= 0; --d) expected += "\n" + std::string(d < 64 ? d : 64, '\t') + "</n>";
  EXPECT_EQ(written, expected);

  ASSERT_TRUE(doc.CompactStrings());
  EXPECT_EQ(std::string(doc.WriteText(nullptr, 0)), expected);
  cursor.MoveToRoot();
  cursor.RemoveChildren();
  EXPECT_EQ(Written(doc), "<n/>");
}

}  // namespace
