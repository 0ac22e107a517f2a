// Compact markup against the reference parser: every text IsCompactMarkup
// takes must parse, under both parse options, by the reference and by the
// library alike, so that the request check that tries it first answers as
// a parse does. Generated compact texts, nested up to past the level limit,
// and the same texts with one byte changed, inserted or cut away; then a
// table of texts on either side of the grammar's edges.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/xml/parser_compare.h"
#include "tests/xml/reference_parser.h"
#include "xml/compact_markup.h"
#include "xml/document.h"

namespace {

using kestro::detail::IsCompactMarkup;
using kestro::detail::kMaxCompactBytes;
using kestro::detail::kMaxCompactLevels;

class CompactGenerator {
 public:
  explicit CompactGenerator(uint32_t seed) : random_(seed) {}

  int Below(int n) { return static_cast<int>(random_() % static_cast<uint32_t>(n)); }

  std::string Name() {
    static const char* const kNames[] = {"a", "b", "ab", "x:y", "_n.1", "row-2", "wap-provisioningdoc",
                                         "characteristic", "parm-query", "averyveryverylongname",
                                         "averyveryverylongnamf"};
    return kNames[Below(sizeof kNames / sizeof kNames[0])];
  }

  std::string Value() {
    static const char kBytes[] = "az09 ./-_:'>=?!#;";
    std::string value;
    for (int n = Below(8); n > 0; --n) value += kBytes[Below(sizeof kBytes - 1)];
    return value;
  }

  // An element whose children nest to at most levels more levels.
  std::string Element(int levels) {
    std::string name = Name();
    std::string text = "<" + name;
    for (int n = Below(4); n > 0; --n) text += " " + Name() + "=\"" + Value() + "\"";
    if (levels == 0 || Below(3) == 0) return text + "/>";
    text += ">";
    for (int n = Below(4); n > 0; --n) text += Element(levels - 1);
    return text + "</" + name + ">";
  }

  // A compact text, now and then one nested to past the level limit.
  std::string Text() {
    if (Below(10) != 0) return Element(Below(6));
    int levels = kMaxCompactLevels - 1 + Below(4);
    std::string open;
    std::string close;
    for (int i = 0; i < levels; ++i) {
      open += "<a>";
      close = "</a>" + close;
    }
    return open + "<b/>" + close;
  }

  // One byte of text changed, inserted or cut away, or the text cut short.
  std::string Mutated(std::string text) {
    static const char kBytes[] = "<>/=\"' \t\n&!?ab-:";
    size_t at = static_cast<size_t>(Below(static_cast<int>(text.size())));
    char byte = Below(4) == 0 ? static_cast<char>(1 + Below(255)) : kBytes[Below(sizeof kBytes - 1)];
    switch (Below(4)) {
      case 0: text[at] = byte; break;
      case 1: text.insert(at, 1, byte); break;
      case 2: text.erase(at, 1); break;
      default: text.resize(at); break;
    }
    return text;
  }

 private:
  std::mt19937 random_;
};

bool LibraryParses(const std::string& text) {
  XmlDocument document;
  return document.ParseText(text.c_str());
}

// Empty when the compact verdict on text is one a parse bears out.
std::string Disagreement(const std::string& text) {
  bool compact = IsCompactMarkup(text.c_str());
  bool parses = LibraryParses(text);
  for (uint16_t options : {uint16_t{0}, uint16_t{ParseCharacterReferences}}) {
    if (compact && !ReferenceParseText(text.c_str(), options).ok)
      return "taken as compact, refused by the reference parser: " + QuoteBytes(text);
  }
  // The request check: compact, or else parsed.
  if ((compact || parses) != ReferenceParseText(text.c_str()).ok)
    return "the check differs from the reference parser: " + QuoteBytes(text);
  return "";
}

TEST(CompactMarkup, EveryTextTakenParsesAndTheCheckAnswersAsTheReference) {
  CompactGenerator generate(29);
  int taken = 0;
  int declined = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = generate.Text();
    if (i % 2 == 1) text = generate.Mutated(text);
    std::string difference = Disagreement(text);
    ASSERT_EQ(difference, "");
    (IsCompactMarkup(text.c_str()) ? taken : declined)++;
  }
  // Both ways well exercised.
  EXPECT_GT(taken, 8000);
  EXPECT_GT(declined, 5000);
}

TEST(CompactMarkup, TheGrammarsEdges) {
  std::string deepest;
  std::string tooDeep;
  for (int i = 0; i < kMaxCompactLevels; ++i) deepest = "<a>" + deepest + "</a>";
  tooDeep = "<b>" + deepest + "</b>";
  deepest.insert(3 * kMaxCompactLevels, "<c/>");
  struct Case {
    std::string text;
    bool compact;
  };
  const Case kCases[] = {
      {"<wap-provisioningdoc><characteristic type=\"G\"><parm-query name=\"S\"/></characteristic>"
       "</wap-provisioningdoc>", true},
      {"<a/>", true},
      {"<a></a>", true},
      {"<a b=\"\"/>", true},
      {"<a b=\"'>= x\" c=\"d\"></a>", true},
      {"<a b=\"1\" b=\"2\"/>", true},  // repeated attributes parse; both are kept
      {deepest, true},
      {tooDeep, false},  // parses too, but past the grammar's levels
      {"<?xml version=\"1.0\"?><a/>", false},
      {"<a/> ", false},
      {"<a/><b/>", false},
      {"<a> <b/></a>", false},
      {"<a>x</a>", false},
      {"<a />", false},
      {"<a b='c'/>", false},
      {"<a b=\"&amp;\"/>", false},
      {"<a b=\"c\tc\"/>", false},
      {"<a b=\"c\"", false},
      {"<a b=\"c", false},
      {"<a><b></a></b>", false},
      {"<ab></a>", false},
      {"<a></ab>", false},
      {"<a>", false},
      {"<a></a", false},
      {"</a>", false},
      {"<1a/>", false},
      {"<-a/>", false},
      {"<a\xC3\xA9/>", false},
      {"<!-- c --><a/>", false},
      {"", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(IsCompactMarkup(c.text.c_str()), c.compact) << QuoteBytes(c.text);
    EXPECT_EQ(Disagreement(c.text), "");
  }
  // A text longer than kMaxCompactBytes is left to the parse.
  std::string longText = "<a b=\"" + std::string(kMaxCompactBytes, 'x') + "\"/>";
  EXPECT_FALSE(IsCompactMarkup(longText.c_str()));
  EXPECT_TRUE(LibraryParses(longText));
}

}  // namespace
