// Parser scans at their edges: end tags that nearly name the open element,
// and names, values and runs that end in the last bytes of the text's block,
// where the wide scans have to finish byte by byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "xml/document.h"

namespace {

struct EndTagCase {
  const char* text;
  uint32_t code;  // ParseErrorNone when the text parses
  uint32_t offset;
};

TEST(ParserScan, EndTagsThatNearlyNameTheOpenElement) {
  const EndTagCase cases[] = {
      {"<ab></a>", ParseErrorMismatchedEndTag, 8},
      {"<a></ab>", ParseErrorMismatchedEndTag, 8},
      {"<a></a/>", ParseErrorUnterminatedTag, 6},
      {"<a></a=>", ParseErrorUnterminatedTag, 6},
      {"<a></a", ParseErrorUnterminatedTag, 6},
      {"<a></a x>", ParseErrorUnterminatedTag, 7},
      {"<a><b></a></b>", ParseErrorMismatchedEndTag, 10},
      {"<a></a\t \r\n>", ParseErrorNone, 0},
      {"<ab><a></a></ab>", ParseErrorNone, 0},
      {"< a></>", ParseErrorInvalidTagSyntax, 1},
      {"<></>", ParseErrorInvalidTagSyntax, 1},
      {"<a\xC3\xA9></a\xC3\xA9>", ParseErrorUnterminatedAttribute, 2},
  };
  for (const EndTagCase& c : cases) {
    XmlDocument doc;
    bool ok = doc.ParseText(c.text);
    EXPECT_EQ(ok, c.code == ParseErrorNone) << c.text;
    if (!ok) {
      EXPECT_EQ(doc.lastError, c.code) << c.text;
    }
    EXPECT_EQ(doc.textOffset, c.offset) << c.text;
  }
}

TEST(ParserScan, ClosedNamesAreCutInPlace) {
  XmlDocument doc;
  ASSERT_TRUE(doc.ParseText("<ab><a>x</a><abc/></ab>"));
  EXPECT_STREQ(doc.root->name, "ab");
  EXPECT_STREQ(doc.root->firstChild->name, "a");
  EXPECT_STREQ(doc.root->firstChild->text, "x");
  EXPECT_STREQ(doc.root->firstChild->nextSibling->name, "abc");
}

struct TextCase {
  const char* text;
  const char* rootText;  // null when the root has none
};

// Line breaks and indentation before markup are the root's text as they
// stand; anything else in the run is decoded as usual.
TEST(ParserScan, RunsBeforeMarkup) {
  const TextCase cases[] = {
      {"<a>\n\t<b/>\n</a>", "\n\t"},
      {"<a>\r\n  \t<b/></a>", "\r\n  \t"},
      {"<a>\n x<b/></a>", "\n x"},
      {"<a>\n\t&amp;<b/></a>", "\n\t&"},
      {"<a>\n\t<!-- c -->\n<b/></a>", "\n\t"},
      {"<a><![CDATA[x]]>\n <b/></a>", "<![CDATA[x]]>\n "},
      {"<a>&lt;<![CDATA[&]]>\n\t</a>", "<<![CDATA[&]]>\n\t"},
      {"<a>\n</a>", "\n"},
      {"<a><b/>\n\t</a>", nullptr},
  };
  for (const TextCase& c : cases) {
    XmlDocument doc;
    ASSERT_TRUE(doc.ParseText(c.text)) << c.text;
    if (c.rootText == nullptr) {
      EXPECT_EQ(doc.root->text, nullptr) << c.text;
    } else {
      EXPECT_STREQ(doc.root->text, c.rootText) << c.text;
    }
  }
  XmlDocument doc;
  EXPECT_FALSE(doc.ParseText("<a>\n\t "));
  EXPECT_EQ(doc.lastError, ParseErrorIncomplete);
  EXPECT_EQ(doc.textOffset, 6u);
}

// Runs that several references have shortened move down in wide blocks:
// what follows them, up to the next markup, must come through unchanged.
TEST(ParserScan, RunsAfterManyReferences) {
  const std::string references = "&amp;&lt;&gt;&quot;&apos;&#38;&amp;&lt;";
  const std::string decoded = "&<>\"'&#38;&<";
  for (size_t tail = 0; tail < 40; ++tail) {
    std::string run = std::string(tail, 'r') + "&gt;" + std::string(tail, 's');
    std::string runDecoded = std::string(tail, 'r') + ">" + std::string(tail, 's');
    std::string text = "<a v='" + references + run + "' w=\"z\">" + references + run +
                       "<![CDATA[&amp;]]>" + references + "<b/>" + run + "</a>";
    XmlDocument doc;
    ASSERT_TRUE(doc.ParseText(text.c_str())) << text;
    ASSERT_NE(doc.root->firstAttribute, nullptr);
    EXPECT_EQ(doc.root->firstAttribute->value, decoded + runDecoded) << text;
    ASSERT_NE(doc.root->firstAttribute->next, nullptr);
    EXPECT_STREQ(doc.root->firstAttribute->next->name, "w");
    EXPECT_STREQ(doc.root->firstAttribute->next->value, "z");
    EXPECT_EQ(doc.root->text, decoded + runDecoded + "<![CDATA[&amp;]]>" + decoded) << text;
    ASSERT_NE(doc.root->firstChild, nullptr);
    EXPECT_STREQ(doc.root->firstChild->name, "b");
  }
}

// The loaded text ends 2 to 257 bytes before the end of its block, so across
// these lengths every scan meets the block end at every distance from a
// sixteen-byte load.
TEST(ParserScan, ScansThatRunIntoTheEndOfTheText) {
  for (size_t k = 200; k < 300; ++k) {
    const std::string run(k, 'x');
    struct Case {
      std::string text;
      uint32_t code;
    } cases[] = {
        {"<" + run, ParseErrorUnterminatedTag},
        {"<a " + run, ParseErrorUnterminatedAttribute},
        {"<a b='" + run, ParseErrorUnterminatedAttribute},
        {"<a b=\"" + run + "&amp;" + run, ParseErrorUnterminatedAttribute},
        {"<a>" + run, ParseErrorIncomplete},
        {"<a>" + run + "&lt;" + run, ParseErrorIncomplete},
        {"<a></" + run, ParseErrorUnterminatedTag},
    };
    for (const Case& c : cases) {
      XmlDocument doc;
      EXPECT_FALSE(doc.ParseText(c.text.c_str())) << k;
      EXPECT_EQ(doc.lastError, c.code) << c.text;
      EXPECT_EQ(doc.textOffset, c.text.size()) << c.text;
    }
  }
}

TEST(ParserScan, NamesValuesAndTextsEndingAtTheEndOfTheText) {
  for (size_t k = 200; k < 300; ++k) {
    const std::string run(k, 'x');
    XmlDocument doc;
    std::string text = "<" + run + " " + run + "='" + run + "&gt;'>" + run + "</" + run + ">";
    ASSERT_TRUE(doc.ParseText(text.c_str())) << k;
    EXPECT_EQ(doc.root->name, run);
    ASSERT_NE(doc.root->firstAttribute, nullptr);
    EXPECT_EQ(doc.root->firstAttribute->name, run);
    EXPECT_EQ(doc.root->firstAttribute->value, run + ">");
    EXPECT_EQ(doc.root->text, run);

    std::string shortNames = "<ab><a>" + run + "</a></ab>";
    ASSERT_TRUE(doc.ParseText(shortNames.c_str())) << k;
    EXPECT_EQ(doc.root->firstChild->text, run);
    std::string mismatched = "<ab><a>" + run + "</a></a>";
    EXPECT_FALSE(doc.ParseText(mismatched.c_str())) << k;
    EXPECT_EQ(doc.lastError, ParseErrorMismatchedEndTag) << k;
    EXPECT_EQ(doc.textOffset, mismatched.size()) << k;
  }
}

}  // namespace
