// Parser: error codes with their exact offsets, the trees it builds, the
// layout flags, the depth limit and every allocation failure.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/memory.h"
#include "xml/document.h"
#include "xml/parser.h"

namespace {

// For n of zero or less the loop never runs and the result is empty. The depth cases rely on the
// length being exact: 64 copies of "<a>" are 192 bytes, so the name after the next '<' begins at
// offset 193.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct ParseCase {
  // Owned as a std::string because some cases are put together at run time from Repeat and filler
  // runs.
  std::string text;
  uint32_t code;
  // The byte position where the scan stood when it gave up, which is not always where the faulty
  // construct begins. In "<a></b>" the whole end tag is read before the names are compared, so the
  // offset is 7, while an unclosed comment in "<a><!-- x" is reported just behind its '<', at 4.
  uint32_t offset;
};

TEST(Parser, ReportsCodeAndOffset) {
  const ParseCase cases[] = {
      {"", ParseErrorIncomplete, 0},
      {"<?xml version='1.0'?>", ParseErrorIncomplete, 21},
      {"<!-- only a comment -->", ParseErrorIncomplete, 23},
      {"just text", ParseErrorIncomplete, 9},
      {"<a>", ParseErrorIncomplete, 3},
      {"<a><b></b>", ParseErrorIncomplete, 10},
      {"<?pi", ParseErrorIncomplete, 4},
      {"<a>x &amp", ParseErrorIncomplete, 9},
      {Repeat("<a>", 64) + "<b/>", ParseErrorTooDeep, 193},
      {"</a>", ParseErrorUnexpectedEndTag, 4},
      {"<a></a b>", ParseErrorUnterminatedTag, 7},
      {"<a></ a>", ParseErrorUnterminatedTag, 6},
      {"<a></a", ParseErrorUnterminatedTag, 6},
      {"<a", ParseErrorUnterminatedTag, 2},
      {"<a b='1'", ParseErrorUnterminatedTag, 8},
      {"<a></b>", ParseErrorMismatchedEndTag, 7},
      {"<a><b></a>", ParseErrorMismatchedEndTag, 10},
      {"<a><!-- x", ParseErrorUnterminatedComment, 4},
      {"<a b>", ParseErrorUnterminatedAttribute, 4},
      {"<a b c='1'/>", ParseErrorUnterminatedAttribute, 5},
      {"<a b='1>", ParseErrorUnterminatedAttribute, 8},
      {"<a\xC3\xA9/>", ParseErrorUnterminatedAttribute, 2},
      {"<!DOCTYPE a><a/>", ParseErrorUnterminatedAttribute, 11},
      {"<a b=1/>", ParseErrorMissingAttributeValue, 5},
      {"<a b= \tx>", ParseErrorMissingAttributeValue, 7},
      {"<a/ >", ParseErrorInvalidTagSyntax, 2},
      {"<a b='1'/x>", ParseErrorInvalidTagSyntax, 8},
      {"<a><![CDATA[x", ParseErrorUnterminatedCData, 4},
      // A start tag without a name, at the place where its name would begin.
      {"<a>< /></a>", ParseErrorInvalidTagSyntax, 4},
      {"< />", ParseErrorInvalidTagSyntax, 1},
      {"<a><></></a>", ParseErrorInvalidTagSyntax, 4},
      {"< b='1'/>", ParseErrorInvalidTagSyntax, 1},
      {"<>", ParseErrorInvalidTagSyntax, 1},
      {"<a>\n\t<\n/></a>", ParseErrorInvalidTagSyntax, 6},
      {"<=x/>", ParseErrorInvalidTagSyntax, 1},
      {"<\xC3\xA9/>", ParseErrorInvalidTagSyntax, 1},
      {"<", ParseErrorUnterminatedTag, 1},
      {"<a>< \t", ParseErrorUnterminatedTag, 6},
      {Repeat("<a>", 64) + "< />", ParseErrorTooDeep, 193},
      // Texts whose length + 2 is a multiple of 256: the comparisons for
      // "!--", "[CDATA[" and the entities must stop at the terminator.
      {"<a>" + std::string(249, 'x') + "<!", ParseErrorUnterminatedTag, 254},
      {"<a>" + std::string(250, 'x') + "&", ParseErrorIncomplete, 254},
      {"<a>" + std::string(246, 'x') + "<![CD", ParseErrorUnterminatedTag, 254},
  };
  for (const ParseCase& c : cases) {
    // A fresh document for each case, so no code, offset or root can be left over from the case
    // before.
    XmlDocument doc;
    EXPECT_FALSE(doc.ParseText(c.text.c_str())) << c.text;
    EXPECT_EQ(doc.lastError, c.code) << c.text;
    EXPECT_EQ(doc.textOffset, c.offset) << c.text;
    EXPECT_EQ(doc.root, nullptr) << c.text;
  }
}

TEST(Parser, MessagesByCode) {
  XmlDocument doc;
  // The index is the error code, so the order of the strings matters. Codes 13 and 14 check the
  // fallback: 13 is what the reference parser reports for an unclosed CDATA section, and it has no
  // message of its own.
  const char* expected[] = {"",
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
                            "Unknown error",
                            "Unknown error"};
  for (uint32_t code = 0; code < sizeof(expected) / sizeof(expected[0]); ++code) {
    // Setting the field directly also reaches codes 4 and 9, which no case in ReportsCodeAndOffset
    // produces.
    doc.lastError = static_cast<ParseError>(code);
    EXPECT_STREQ(doc.GetErrorText(), expected[code]) << code;
  }
}

TEST(Parser, DecodesEntitiesInTextAndValues) {
  XmlDocument doc;
  // Decoding makes a single pass: "&amp;amp;" becomes "&amp;" and is not decoded again. Unknown
  // entities stay as written, and so does "&#65;" with the default options.
  ASSERT_TRUE(doc.ParseText("<a x='&lt;&amp;&gt;&quot;&apos;' y=\"&amp;amp;\">"
                            "&amp;b &unknown; &#65; &lt;</a>"));
  EXPECT_STREQ(doc.root->text, "&b &unknown; &#65; <");
  EXPECT_STREQ(doc.root->firstAttribute->value, "<&>\"'");
  EXPECT_STREQ(doc.root->firstAttribute->next->value, "&amp;");
}

TEST(Parser, CDataStaysVerbatimInsideTheText) {
  struct TextCase {
    const char* document;
    const char* text;
  };
  // The expected text keeps the CDATA markers, and entities are decoded only outside them. In
  // "&amp;<![CDATA[x]]>y" five bytes shrink to one, so the section and the 'y' must move down four
  // bytes to follow the '&' without a gap. A comment or a child tag ends the text, and character
  // data after it is not stored.
  const TextCase cases[] = {
      {"<a><![CDATA[<b>&amp;</b>]]> tail</a>", "<![CDATA[<b>&amp;</b>]]> tail"},
      {"<a>&amp;<![CDATA[x]]>y</a>", "&<![CDATA[x]]>y"},
      {"<a>&lt;&gt;<![CDATA[&lt;]]>&amp;z<![CDATA[]]>&quot;</a>", "<><![CDATA[&lt;]]>&z<![CDATA[]]>\""},
      {"<a><![CDATA[x]]><!--c-->dropped</a>", "<![CDATA[x]]>"},
      {"<a>lead<![CDATA[]]]]>trail<b/></a>", "lead<![CDATA[]]]]>trail"},
      // A line break and indentation before a section are part of the run.
      {"<t>\n<![CDATA[x]]></t>", "\n<![CDATA[x]]>"},
      {"<t>\n\t\t<![CDATA[a]]> \n</t>", "\n\t\t<![CDATA[a]]> \n"},
      {"<t><![CDATA[a]]>\n<![CDATA[b]]></t>", "<![CDATA[a]]>\n<![CDATA[b]]>"},
      {"<r>\n  <![CDATA[x]]>\n  <c/></r>", "\n  <![CDATA[x]]>\n  "},
      {"<t>\r\n<![CDATA[x]]></t>", "\r\n<![CDATA[x]]>"},
      {"<t>\r\n\t\t<![CDATA[a]]> \r\n</t>", "\r\n\t\t<![CDATA[a]]> \r\n"},
      {"<t><![CDATA[a]]>\r\n<![CDATA[b]]></t>", "<![CDATA[a]]>\r\n<![CDATA[b]]>"},
      {"<r>\r\n  <![CDATA[x]]>\r\n  <c/></r>", "\r\n  <![CDATA[x]]>\r\n  "},
      {"<t>\n<![CDATA[a]]>\n\t<![CDATA[b]]>\n</t>", "\n<![CDATA[a]]>\n\t<![CDATA[b]]>\n"},
      {"<t>&amp;\n\t<![CDATA[a]]>&lt;</t>", "&\n\t<![CDATA[a]]><"},
      {"<t>\n<!--c--><![CDATA[x]]></t>", "\n"},
  };
  for (const TextCase& c : cases) {
    XmlDocument doc;
    ASSERT_TRUE(doc.ParseText(c.document)) << c.document;
    EXPECT_STREQ(doc.root->text, c.text) << c.document;
  }
}

TEST(Parser, BuildsTheElementTree) {
  XmlDocument doc;
  // One document mixes a byte order mark, both kinds of quotes, blanks around '=', an empty
  // comment and leftovers after the root. Only "first" becomes the text of r, because "after"
  // follows a child element.
  ASSERT_TRUE(doc.ParseText(
      "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!--c-->\n"
      "<r q=\"it's\" p = 'say \"hi\"'>first<e/><f></f><g> </g>after<!---->"
      "<h><i/></h></r>trailing <x/> text"));
  XmlNode* r = doc.root;
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->name, "r");
  EXPECT_EQ(r->parent, nullptr);
  EXPECT_EQ(r->nextSibling, nullptr);
  EXPECT_STREQ(r->text, "first");
  ASSERT_NE(r->firstAttribute, nullptr);
  EXPECT_STREQ(r->firstAttribute->name, "q");
  EXPECT_STREQ(r->firstAttribute->value, "it's");
  EXPECT_STREQ(r->firstAttribute->next->name, "p");
  EXPECT_STREQ(r->firstAttribute->next->value, "say \"hi\"");
  EXPECT_EQ(r->firstAttribute->next->next, nullptr);

  const char* names[] = {"e", "f", "g", "h"};
  // An element without character data has a null text, whether written as <e/> or as <f></f>, and
  // so does h, whose child begins at once. A single space is data and is kept.
  const char* texts[] = {nullptr, nullptr, " ", nullptr};
  XmlNode* child = r->firstChild;
  for (int i = 0; i < 4; ++i, child = child->nextSibling) {
    ASSERT_NE(child, nullptr);
    EXPECT_STREQ(child->name, names[i]);
    EXPECT_EQ(child->parent, r);
    if (texts[i] == nullptr) {
      EXPECT_EQ(child->text, nullptr) << names[i];
    } else {
      EXPECT_STREQ(child->text, texts[i]);
    }
  }
  // The loop has stepped past the fourth child, so a null here proves that there is no fifth.
  EXPECT_EQ(child, nullptr);
  XmlNode* h = r->firstChild->nextSibling->nextSibling->nextSibling;
  ASSERT_NE(h->firstChild, nullptr);
  EXPECT_STREQ(h->firstChild->name, "i");
  EXPECT_EQ(h->firstChild->parent, h);
  // A successful parse leaves the offset at 0 and not at the end of the text.
  EXPECT_EQ(doc.textOffset, 0u);
}

TEST(Parser, OddButAcceptedTags) {
  XmlDocument doc;
  // Blanks, line breaks included, may stand between the name of an end tag and its '>', but not
  // before the name, as "<a></ a>" in the error cases shows.
  ASSERT_TRUE(doc.ParseText("<a></a  \n>"));
  ASSERT_TRUE(doc.ParseText("<a><!-->x</a>"));  // the opener's dashes close it
  // The comment ended the text while it was still empty, so it becomes null and the 'x' behind the
  // comment is dropped.
  EXPECT_EQ(doc.root->text, nullptr);
  ASSERT_TRUE(doc.ParseText("<a/><b><c>"));  // nothing after the root is read
  EXPECT_EQ(doc.root->nextSibling, nullptr);
  // Bytes from 0x80 up pass unchanged through values and text, even when they are not valid UTF-8.
  // In names they are refused, as the error cases show.
  ASSERT_TRUE(doc.ParseText("<a b='\xC3\xA9'>\xFF\x80</a>"));
  EXPECT_STREQ(doc.root->text, "\xFF\x80");
}

TEST(Parser, NotesTheLayout) {
  struct FlagCase {
    const char* text;
    uint16_t flags;
  };
  // Only the first character after a line break decides the kind of indentation, so "\n \t" counts
  // as spaces alone. Declarations and comments do not use up the three tags. In
  // "<a><b></b>\n<c/></a>" the tags a, b and /b do, so the line break behind them goes unseen.
  const FlagCase cases[] = {
      {"<a/>", 0},
      {"<a>\n\t<b/>\n</a>", FormatLineBreak | FormatTabIndent},
      {"<a>\r\n  <b/>\r\n</a>", FormatLineBreak | FormatCrLf | FormatSpaceIndent},
      {"<a>\n \t<b/></a>", FormatLineBreak | FormatSpaceIndent},
      {"\xEF\xBB\xBF<a/>", FormatByteOrderMark},
      {"<?xml version='1.0'?>\n<!--x-->\n<a/>", FormatLineBreak},
      {"<a><b><c>\n\t</c></b></a>", 0},  // only the text before the third tag counts
      {"<a><b/>\n<c/></a>", FormatLineBreak},
      {"<a><b></b>\n<c/></a>", 0},  // an end tag counts too
  };
  for (const FlagCase& c : cases) {
    XmlDocument doc;
    ASSERT_TRUE(doc.ParseText(c.text)) << c.text;
    // The whole mask is compared, so a flag set by mistake fails the case just as a missing one
    // does.
    EXPECT_EQ(doc.formatFlags, c.flags) << c.text;
  }
}

TEST(Parser, SixtyFourLevelsAndNoMore) {
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText((Repeat("<a>", 64) + Repeat("</a>", 64)).c_str()));
  int depth = 0;
  for (XmlNode* n = doc.root; n != nullptr; n = n->firstChild) ++depth;
  EXPECT_EQ(depth, 64);
  // The self-closing b is the 64th level and still fits. In the next parse it would be the 65th
  // and is refused, although it could hold no children.
  ASSERT_TRUE(doc.ParseText((Repeat("<a>", 63) + "<b/>" + Repeat("</a>", 63)).c_str()));
  EXPECT_FALSE(doc.ParseText((Repeat("<a>", 64) + "<b/>" + Repeat("</a>", 64)).c_str()));
  EXPECT_EQ(doc.lastError, ParseErrorTooDeep);
}

TEST(Parser, SuccessKeepsTheLastErrorCode) {
  XmlDocument doc;
  EXPECT_FALSE(doc.ParseText("<a></b>"));
  EXPECT_TRUE(doc.ParseText("<a/>"));
  // Success does not clear the old code, so callers must judge a parse by its return value and not
  // by lastError.
  EXPECT_EQ(doc.lastError, ParseErrorMismatchedEndTag);
  EXPECT_EQ(doc.textOffset, 0u);
}

TEST(Parser, TextMayComeFromTheSameDocument) {
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText("<a>&lt;b x='1'&gt;&lt;c/&gt;&lt;/b&gt;</a>"));
  // The input points into storage of the very document that is being replaced, so the parse must
  // not release or overwrite the old text before it has taken the new one over. After decoding,
  // that input reads "<b x='1'><c/></b>".
  ASSERT_TRUE(doc.ParseText(doc.root->text));
  EXPECT_STREQ(doc.root->name, "b");
  EXPECT_STREQ(doc.root->firstAttribute->value, "1");
  EXPECT_STREQ(doc.root->firstChild->name, "c");
}

TEST(Parser, WrittenTextOfTheSameDocumentParsesBack) {
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText("<r k='v'><a>x &amp; y</a><b/></r>"));
  ASSERT_TRUE(doc.ParseText(doc.WriteText(nullptr, 0)));
  EXPECT_STREQ(doc.root->name, "r");
  EXPECT_STREQ(doc.root->firstAttribute->value, "v");
  EXPECT_STREQ(doc.root->firstChild->text, "x & y");
  EXPECT_STREQ(doc.root->firstChild->nextSibling->name, "b");
  // The written text served as the input, yet the document no longer holds it once the parse is
  // done.
  EXPECT_EQ(doc.outputText, nullptr);
}

TEST(Parser, ScanNameAndCharDataStandAlone) {
  // These have to be writable arrays, since both scans cut the text in place by writing zeros.
  char name[] = "abc  \t=rest";
  char* cursor = name;
  // The zero goes over the first blank at index 3, then the cursor skips the other blanks and
  // stops on the '=' at index 6 without passing it.
  EXPECT_EQ(ScanName(cursor), '=');
  EXPECT_STREQ(name, "abc");
  EXPECT_EQ(*cursor, '=');

  char tight[] = "ab>";
  cursor = tight;
  // With no blank before it, the '>' itself is overwritten, so the return value is the only place
  // where the caller can still learn what ended the name.
  EXPECT_EQ(ScanName(cursor), '>');
  EXPECT_EQ(cursor, tight + 2);  // on the terminator written over '>'

  char data[] = "x&amp;y'tail";
  cursor = data;
  // Unlike ScanName, this scan moves the cursor past the stop character. The entity shortens the
  // data by four bytes, so 'y' moves from index 6 to 2 and the terminator lands at 3, while the
  // cursor goes on at index 8.
  EXPECT_EQ(ScanCharData(cursor, '\''), '\'');
  EXPECT_STREQ(data, "x&y");
  EXPECT_STREQ(cursor, "tail");

  char open[] = "no stop";
  cursor = open;
  // A return of 0 means that the text ended before the stop character, and the cursor then rests
  // on the terminator instead of behind it.
  EXPECT_EQ(ScanCharData(cursor, '<'), 0);
  EXPECT_EQ(cursor, open + 7);
}

// Every allocation of a parse fails in turn: the parse either still succeeds
// (a record block that is only an optimisation) or reports code 11, and the
// document gives every block back.
TEST(Parser, EveryAllocationFailureIsReported) {
  std::string text = "<r>";
  // Two hundred elements with two attributes each need enough records that a parse makes several
  // allocations, which ASSERT_GT confirms below.
  for (int i = 0; i < 200; ++i) text += "<item id='" + std::to_string(i) + "' kind=\"k\">v&amp;w</item>";
  text += "</r>";
  const int64_t baseline = MemoryLiveBlocks();
  uint32_t calls = 0;
  {
    // This run without faults only counts the allocations, and that count sets the range of the
    // loop below.
    XmlDocument doc;
    MemoryResetFault();
    ASSERT_TRUE(doc.ParseText(text.c_str()));
    calls = MemoryCallCount();
  }
  ASSERT_GT(calls, 3u);
  int failures = 0;
  for (uint32_t n = 1; n <= calls; ++n) {
    {
      // The inner scope destroys the document before the live blocks are compared with the
      // baseline, so a block lost on an error path shows up for that n.
      XmlDocument doc;
      // An arbitrary mark that shows whether the parse wrote the offset at all. When the first
      // allocation fails, it must survive.
      doc.textOffset = 12345;
      MemoryFailAt(n, false);
      bool ok = doc.ParseText(text.c_str());
      // Only the first record block may fail without failing the parse.
      EXPECT_EQ(MemoryFailedNeeded() + MemoryFailedOptional(), 1u) << n;
      // The parse has to succeed exactly when the refused allocation was an optional one.
      EXPECT_EQ(ok, MemoryFailedNeeded() == 0) << n;
      // The fault is lifted only after its counters have been read, because the checks above
      // depend on them.
      MemoryResetFault();
      if (!ok) {
        ++failures;
        EXPECT_EQ(doc.lastError, ParseErrorOutOfMemory) << n;
        EXPECT_STREQ(doc.GetErrorText(), "Internal memory error");
        if (n == 1) {
          EXPECT_EQ(doc.textOffset, 12345u);
        }
      } else {
        EXPECT_STREQ(doc.root->firstChild->text, "v&w") << n;
      }
    }
    EXPECT_EQ(MemoryLiveBlocks(), baseline) << n;
  }
  // Exactly one allocation can be refused without harm, so every other n must have failed.
  EXPECT_EQ(failures, static_cast<int>(calls) - 1);
  MemoryFailAt(1, true);
  XmlDocument doc;
  EXPECT_FALSE(doc.ParseText(text.c_str()));
  MemoryResetFault();

  // With the text loaded and no record to be had, the spare records at the
  // start fail: code 11 at offset 0, whatever the offset was before.
  XmlDocument spare;
  spare.textOffset = 12345;
  // The loop above shows that a single refusal can be absorbed, so here the refusals have to go on
  // after the second allocation.
  MemoryFailAt(2, true);
  EXPECT_FALSE(spare.ParseText("<a/>"));
  MemoryResetFault();
  EXPECT_EQ(spare.lastError, ParseErrorOutOfMemory);
  EXPECT_EQ(spare.textOffset, 0u);
}

}  // namespace
