// The library's parser against the reference parser on generated documents:
// well-formed ones with every kind of markup, line breaks and indentation
// before each, references good and broken, nesting around the 64-level limit,
// and the same documents cut short or with one byte changed. Any difference
// fails with the first input that shows it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/xml/parser_compare.h"
#include "xml/document.h"
#include "tests/xml/reference_parser.h"
#include "xml/parser.h"

namespace {

class DocumentGenerator {
 public:
  explicit DocumentGenerator(uint32_t seed) : random_(seed) {}

  int Below(int n) { return static_cast<int>(random_() % static_cast<uint32_t>(n)); }
  bool Chance(int percent) { return Below(100) < percent; }
  template <size_t N>
  const char* Pick(const char* const (&choices)[N]) {
    return choices[Below(static_cast<int>(N))];
  }

  // Few distinct names, so that end tags mostly match, some differing from
  // another only in their first or last byte; now and then one with bytes
  // that end a name early.
  std::string Name() {
    static const char* const kNames[] = {
        "a", "b", "ab", "item", "x:y", "_n.1", "row-2",
        "averyveryverylongname", "bveryveryverylongname", "averyveryverylongnamf",
        "parm-query", "parm-querz", "fifteen-letters", "nocharacteristic",
    };
    static const char* const kOdd[] = {"a\xC3\xA9", "\x80", "!x", "?", "a b", "", "a\tb", "-"};
    return Chance(3) ? Pick(kOdd) : Pick(kNames);
  }

  std::string Indentation() {
    std::string out;
    for (int n = Below(5); n > 0; --n) out += Chance(50) ? '\t' : ' ';
    return out;
  }

  std::string LineBreak() { return (Chance(50) ? "\n" : "\r\n") + Indentation(); }

  std::string Blanks() {
    static const char* const kBlanks[] = {" ", "  ", "\t", "\n", "\r\n", " \n\t", "\x01"};
    return Pick(kBlanks);
  }

  // References, good and broken, that a run may hold.
  std::string Reference() {
    static const char* const kReferences[] = {
        "&amp;", "&lt;", "&gt;", "&quot;", "&apos;", "&", "&am",  "&amp",  "&ampx;", "&lt",   "&LT;",
        "&apos", "&quo;", "&;",  "&&amp;", "&#65;",  "&#x41;", "&#", "&amp;amp;", "&gt;&lt;", "&quot",
    };
    return Pick(kReferences);
  }

  // Character data that can stand before the stop byte: plain bytes, long
  // runs that make the library move its runs in wide blocks, references.
  std::string CharData(char stop) {
    static const char kPlain[] = "abz09 ;#]!-?=/>\"'\t\x7F\x80\xC3\xA9\xFF";
    std::string out;
    for (int pieces = Below(6); pieces > 0; --pieces) {
      int kind = Below(10);
      if (kind < 4) {
        out += Reference();
      } else if (kind < 6) {
        out += std::string(static_cast<size_t>(1 + Below(40)), static_cast<char>('a' + Below(26)));
      } else {
        out += kPlain[Below(sizeof(kPlain) - 1)];
      }
    }
    std::string kept;
    for (char c : out) {
      if (c != stop && c != '<') kept += c;
    }
    return kept;
  }

  std::string Attributes() {
    std::string out;
    for (int n = Below(4); n > 0; --n) {
      char quote = Chance(50) ? '"' : '\'';
      out += Chance(85) ? " " : Blanks();
      out += Name();
      out += Chance(80) ? "=" : Blanks() + "=" + Blanks();
      out += quote + CharData(quote) + (Chance(30) ? std::string(1, quote == '"' ? '\'' : '"') : "") + quote;
    }
    if (Chance(15)) out += Blanks();
    return out;
  }

  std::string CData() {
    static const char* const kBodies[] = {"", "x", "<b>&amp;</b>", "]]", "]", "&lt;", "a]]b", "\n\t", "<!--"};
    return std::string("<![CDATA[") + Pick(kBodies) + "]]>";
  }

  std::string Comment() {
    static const char* const kBodies[] = {"", " c ", "-", "<a>", "->", "&amp;"};
    return Chance(10) ? "<!-->" : std::string("<!--") + Pick(kBodies) + "-->";
  }

  std::string Instruction() {
    static const char* const kBodies[] = {"pi", "xml version=\"1.0\"", "p a='&amp;'", "?", ""};
    return std::string("<?") + Pick(kBodies) + "?>";
  }

  // Markup and data inside an element, each piece preceded now and then by
  // a line break and indentation.
  std::string Content(int depth, int maxDepth, int& budget) {
    std::string out;
    for (int pieces = Below(6); pieces > 0; --pieces) {
      if (Chance(50)) out += LineBreak();
      int kind = Below(10);
      if (kind < 3) {
        out += CharData('<');
      } else if (kind < 5) {
        out += CData();
      } else if (kind < 6) {
        out += Comment();
      } else if (kind < 7) {
        out += Instruction();
      } else if (depth + 1 < maxDepth && budget > 0) {
        out += Element(depth + 1, maxDepth, budget);
      }
    }
    if (Chance(50)) out += LineBreak();
    return out;
  }

  std::string Element(int depth, int maxDepth, int& budget) {
    --budget;
    std::string name = Name();
    std::string out = "<" + name + Attributes();
    if (Chance(25)) return out + (Chance(95) ? "/>" : "/ >");
    out += ">" + Content(depth, maxDepth, budget) + "</";
    out += Chance(97) ? name : Name();
    if (Chance(10)) out += Blanks();
    return out + ">";
  }

  // A chain of levels elements around one innermost element, either empty
  // or with content: 63, 64 and 65 levels sit on either side of the limit.
  std::string Chain(int levels) {
    std::string out;
    std::string indent;
    for (int i = 0; i < levels; ++i) {
      out += "<d" + std::string(Chance(20) ? " k='v'" : "") + ">" + (Chance(50) ? "\n" + indent : "");
      indent += '\t';
    }
    int budget = 2;
    out += Chance(50) ? "<e/>" : Element(0, 1, budget);
    for (int i = 0; i < levels; ++i) out += "</d>";
    return out;
  }

  std::string Prolog() {
    std::string out;
    if (Chance(10)) out += "\xEF\xBB\xBF";
    if (Chance(40)) out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    for (int n = Below(3); n > 0; --n) {
      int kind = Below(4);
      out += kind == 0 ? LineBreak() : kind == 1 ? Comment() : kind == 2 ? Instruction() : CharData('<');
    }
    if (Chance(3)) out += "<!DOCTYPE r>";
    if (Chance(50)) out += LineBreak();
    return out;
  }

  std::string Document() {
    std::string out = Prolog();
    if (Chance(5)) {
      out += Chain(62 + Below(4));
    } else {
      int budget = 1 + Below(20);
      out += Element(0, 1 + Below(8), budget);
    }
    if (Chance(20)) out += LineBreak() + (Chance(50) ? Comment() : "<z/>trailing");
    return out;
  }

  // Cut short, or one byte replaced, inserted or deleted; never a zero byte.
  std::string Mutate(std::string text) {
    static const char kBytes[] = "<>/='\"&;!?-[]CDAT \t\n\r\x80\xFF";
    if (text.empty()) return text;
    size_t at = static_cast<size_t>(Below(static_cast<int>(text.size())));
    char byte = Chance(70) ? kBytes[Below(sizeof(kBytes) - 1)] : static_cast<char>(1 + Below(255));
    switch (Below(4)) {
      case 0:
        text.resize(at);
        break;
      case 1:
        text[at] = byte;
        break;
      case 2:
        text.insert(at, 1, byte);
        break;
      default:
        text.erase(at, 1);
        break;
    }
    return text;
  }

 private:
  std::mt19937 random_;
};

constexpr uint32_t kSeed = 0x11c0ffee;
constexpr int kDocuments = 40000;

// Character references of every form, well-made and not, in texts and
// values, with the option on and off.
TEST(ParserDifferential, CharacterReferencesDecodeAsTheReferenceDoes) {
  const char* const kPieces[] = {"&#9;", "&#10;", "&#x41;", "&#X41;", "&#x;", "&#;", "&#12a;", "&#0;", "&#00065;",
                                 "&#xD800;", "&#xDFFF;", "&#x10FFFF;", "&#x110000;", "&#99999999999999;",
                                 "&#xFFFE;", "&#233;", "&#x20AC;", "&#x1F600;", "&amp;#10;", "&#38;amp;", "&#",
                                 "&#x1", "&#65"};
  for (const char* piece : kPieces) {
    for (const std::string& text : {std::string("<a b=\"") + piece + "\">" + piece + "</a>",
                                    std::string("<a>x") + piece + "<![CDATA[&#10;]]>" + piece + "</a>"}) {
      for (uint16_t options : {uint16_t{0}, uint16_t{ParseCharacterReferences}}) {
        std::string difference = CompareParsers(text.c_str(), options);
        EXPECT_TRUE(difference.empty()) << QuoteBytes(text) << " options " << options << ": " << difference;
      }
    }
  }
  XmlDocument doc;
  doc.options = ParseCharacterReferences;
  ASSERT_TRUE(doc.ParseText("<a b=\"&#9;&#x41;&amp;#10;&#x20AC;&#0;\"/>"));
  EXPECT_EQ(std::string(doc.root->firstAttribute->value), "\tA&#10;\xE2\x82\xAC\xC0\x80");
}

TEST(ParserDifferential, GeneratedDocumentsParseAsTheReferenceDoes) {
  DocumentGenerator generator(kSeed);
  int outcomes[14] = {};
  for (int i = 0; i < kDocuments; ++i) {
    std::string text = generator.Document();
    int mutations = generator.Chance(40) ? 1 + generator.Below(2) : 0;
    for (int m = 0; m < mutations; ++m) text = generator.Mutate(text);
    std::string difference = CompareParsers(text.c_str());
    if (difference.empty()) difference = CompareParsers(text.c_str(), ParseCharacterReferences);
    if (!difference.empty()) {
      FAIL() << "document " << i << " of seed " << kSeed << ": " << QuoteBytes(text) << "\n" << difference;
    }
    ++outcomes[ReferenceParseText(text.c_str()).error];
  }
  // The generator reaches success and every code the parser raises (all but
  // 4, 9 and the out-of-memory 11), each often enough to matter.
  for (uint32_t code : {0, 1, 2, 3, 5, 6, 7, 8, 10, 12, 13}) {
    EXPECT_GE(outcomes[code], code == 0 ? kDocuments / 3 : 20) << "code " << code;
  }
}

// Names, end tags and values of every length from 1 to 40, so that each ends
// in every lane of the first three sixteen-byte loads, and the layout's line
// feeds and tags at every offset: what the wide scans find must be what the
// reference finds byte by byte.
TEST(ParserDifferential, EveryLengthAndLaneParsesAsTheReferenceDoes) {
  const char nameEnds[] = {' ', '\t', '/', '=', '>', '\x80', '\xFF', '\x01'};
  const char* const valueBreaks[] = {"&amp;", "&#65;", "'", "&", "<", "&lt;&gt;"};
  std::vector<std::string> texts;
  for (size_t length = 1; length <= 40; ++length) {
    std::string name;
    for (size_t i = 0; i < length; ++i) name += static_cast<char>('a' + i % 26);
    for (char end : nameEnds) texts.push_back("<" + name + end + "k=\"v\"/>");
    texts.push_back("<" + name + " " + name + "=\"" + name + "\"></" + name + ">");
    texts.push_back("<" + name + "></" + name + " >");
    texts.push_back("<" + name + "></" + name + "x>");
    texts.push_back("<" + name + "></" + name.substr(0, length - 1) + ">");
    for (size_t at = 0; at < length; ++at) {
      std::string other = name;
      other[at] = 'Z';
      texts.push_back("<r><" + name + ">t</" + other + "></r>");
    }
    for (const char* piece : valueBreaks) {
      for (size_t at : {size_t{0}, length / 2, length}) {
        std::string value = name.substr(0, at) + piece + name.substr(at);
        texts.push_back("<a k=\"" + value + "\" j='" + value + "'/>");
      }
    }
    const std::string pad(length, ' ');
    texts.push_back(pad + "<a>\n\t<b/>\r\n <c/></a>");
    texts.push_back("<?xml" + pad + "?>\n<a>" + pad + "\n <b/>\n\t</a>");
    texts.push_back("<a>" + pad + "<!--\n-->" + pad + "\r\n\t<b>\n\t<c/></b></a>");
  }
  for (const std::string& text : texts) {
    for (uint16_t options : {uint16_t{0}, uint16_t{ParseCharacterReferences}}) {
      std::string difference = CompareParsers(text.c_str(), options);
      EXPECT_TRUE(difference.empty()) << QuoteBytes(text) << " options " << options << ": " << difference;
    }
  }
}

// The stand-alone scans leave the same bytes, cursor and result.
TEST(ParserDifferential, StandAloneScansMatchTheReference) {
  DocumentGenerator generator(kSeed + 1);
  const char stops[] = {'<', '>', '"', '\''};
  for (int i = 0; i < 20000; ++i) {
    int budget = 3;
    std::string text = generator.Mutate(generator.CharData(0) + generator.Element(0, 3, budget));
    std::vector<char> library(text.begin(), text.end());
    library.push_back(0);
    std::vector<char> reference = library;
    char* have = library.data();
    char* want = reference.data();
    char haveEnd;
    char wantEnd;
    if (i % 2 == 0) {
      char stop = stops[i / 2 % 4];
      haveEnd = ScanCharData(have, stop);
      wantEnd = ReferenceScanCharData(want, stop);
    } else {
      haveEnd = ScanName(have);
      wantEnd = ReferenceScanName(want);
    }
    if (haveEnd != wantEnd || have - library.data() != want - reference.data() || library != reference) {
      FAIL() << (i % 2 == 0 ? "ScanCharData " : "ScanName ") << QuoteBytes(text);
    }
  }
}

}  // namespace
