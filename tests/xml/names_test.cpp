// Names the tree may hold: the parser's own reading decides which names
// IsElementName and IsAttributeName pass, every operation that stores a name
// refuses the others, and so whatever a sequence of edits leaves in the tree
// is written as text that parses back to the same tree.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/xml/tree_probe.h"
#include "xml/cursor.h"
#include "xml/document.h"
#include "xml/merge.h"
#include "xml/parser.h"

namespace {

// The parser's answer, read from its output: name written where the writer
// writes an element's name (as a leaf, with a text, below a parent) comes
// back as the same name each time.
bool ParserReadsElementName(const std::string& name) {
  if (name.empty()) return false;  // the parser refuses a start tag without a name
  const std::string forms[] = {"<" + name + "/>", "<" + name + ">t</" + name + ">",
                               "<r><" + name + "/></r>"};
  for (int i = 0; i < 3; ++i) {
    XmlDocument doc;
    if (!doc.ParseText(forms[i].c_str())) return false;
    const XmlNode* element = i == 2 ? doc.root->firstChild : doc.root;
    if (element == nullptr || name != element->name || element->firstAttribute != nullptr) return false;
    if (i == 1 && (element->text == nullptr || std::string(element->text) != "t")) return false;
  }
  return true;
}

bool ParserReadsAttributeName(const std::string& name) {
  const std::string text = "<e " + name + "=\"v\"/>";
  XmlDocument doc;
  if (!doc.ParseText(text.c_str())) return false;
  const XmlAttribute* a = doc.root->firstAttribute;
  return std::string(doc.root->name) == "e" && a != nullptr && a->next == nullptr && name == a->name &&
         std::string(a->value) == "v";
}

struct NameCase {
  const char* name;
  bool element;
  bool attribute;
};

const NameCase kNames[] = {
    {"a", true, true},
    {"wlan-config_2.x:y", true, true},
    {"", false, true},
    {"a b", false, false},
    {"a\tb", false, false},
    {"a\nb", false, false},
    {" a", false, false},
    {"a>", false, false},
    {"a/", false, false},
    {"/a", false, false},
    {"a=b", false, false},
    {"a\x01", false, false},
    {"\xC3\xA9", false, false},  // UTF-8 bytes end a name in the parser
    {"a\x7F", true, true},
    {"a<b", true, true},
    {"a\"b", true, true},
    {"a'b", true, true},
    {"?pi", false, true},
    {"a?", true, true},
    {"!--c", false, true},
    {"![CDATA[x", false, true},
    {"!-c", true, true},
    {"!x", true, true},
    {"![CDATA", true, true},
};

TEST(Names, TableAgreesWithTheParser) {
  for (const NameCase& c : kNames) {
    EXPECT_EQ(IsElementName(c.name), c.element) << c.name;
    EXPECT_EQ(IsAttributeName(c.name), c.attribute) << c.name;
    EXPECT_EQ(ParserReadsElementName(c.name), c.element) << c.name;
    EXPECT_EQ(ParserReadsAttributeName(c.name), c.attribute) << c.name;
  }
}

// Names of every byte that matters, good and bad mixed.
class NameSource {
 public:
  explicit NameSource(uint32_t seed) : random_(seed) {}
  int Below(int n) { return static_cast<int>(random_() % static_cast<uint32_t>(n)); }
  std::string Name() {
    static const char* const kPieces[] = {"a", "b", "Z", "_", ":", "-", ".", "9", " ", "\t", "\n", "/", "=", ">",
                                          "<", "\"", "'", "?", "!", "!--", "![CDATA[", "&", "[", "\x80", "\xFF",
                                          "\x01", "\x7F", "a", "b", "c", "x", "y"};
    std::string name;
    for (int n = Below(5); n > 0; --n) name += kPieces[Below(sizeof(kPieces) / sizeof(kPieces[0]))];
    return name;
  }

 private:
  std::mt19937 random_;
};

TEST(Names, GeneratedNamesAgreeWithTheParser) {
  NameSource source(7);
  int elements = 0;
  int attributes = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string name = source.Name();
    bool element = IsElementName(name.c_str());
    bool attribute = IsAttributeName(name.c_str());
    ASSERT_EQ(element, ParserReadsElementName(name)) << name;
    ASSERT_EQ(attribute, ParserReadsAttributeName(name)) << name;
    elements += element;
    attributes += attribute;
  }
  EXPECT_GT(elements, 2000);
  EXPECT_LT(elements, 18000);
  EXPECT_GT(attributes, elements);
}

// Every operation that stores a name refuses one the parser would not read
// back, as it refuses a null name, and changes nothing.
TEST(Names, OperationsRefuseNamesThatDoNotReadBack) {
  const char* const kBad[] = {"a b", "a>", "a/", "a=b", "\xC3\xA9", "?x", "!--", "![CDATA[x"};
  for (const char* bad : kBad) {
    XmlDocument doc;
    ASSERT_TRUE(doc.ParseText("<r><a k='1'/><b/></r>"));
    const std::string before = Shape(doc.root);
    EXPECT_EQ(doc.CreateRoot(bad), nullptr) << bad;
    ASSERT_NE(doc.root, nullptr) << "a refused CreateRoot keeps the document";
    XmlCursor a = On(doc, {0});
    EXPECT_EQ(a.SetName(bad), nullptr) << bad;
    for (int position = InsertAfter; position <= InsertLastChild; ++position) {
      XmlCursor probe = a;
      EXPECT_FALSE(probe.InsertElement(bad, static_cast<InsertPosition>(position))) << bad << " at " << position;
      EXPECT_EQ(probe.GetNode(), a.GetNode());
    }
    XmlNode* node = doc.AllocateNode();
    node->name = doc.CopyString(bad);
    EXPECT_FALSE(a.InsertNode(node, InsertAfter)) << bad;
    EXPECT_FALSE(a.InsertNode(node, InsertLastChild)) << bad;
    if (!IsAttributeName(bad)) {
      EXPECT_EQ(a.SetAttribute(bad, "v"), nullptr) << bad;
      EXPECT_EQ(a.StoreAttribute(bad, "v", true), nullptr) << bad;
      EXPECT_EQ(a.StoreAttribute(bad, "v", false), nullptr) << bad;
    }
    EXPECT_EQ(Shape(doc.root), before) << bad;
  }
  XmlDocument doc;
  EXPECT_EQ(doc.CreateRoot(nullptr), nullptr);
  EXPECT_EQ(doc.root, nullptr);
}

uint32_t CreateEverything(XmlCursor*, XmlCursor* candidate, uintptr_t) {
  return candidate == nullptr ? MergeAccept | MergeCreate : 0;
}

// A merge creates its target elements under the source elements' names; a
// source that holds a name the parser would not read back (set directly in
// the record) stops the creation there.
TEST(Names, MergeCreatesNoElementUnderABadName) {
  XmlDocument source;
  ASSERT_TRUE(source.ParseText("<s><good/><bad/></s>"));
  char badName[] = "b d";
  source.root->firstChild->nextSibling->name = badName;
  XmlDocument target;
  ASSERT_TRUE(target.ParseText("<t/>"));
  XmlCursor from(&source);
  XmlCursor to(&target);
  EXPECT_FALSE(MergeTree(&to, &from, nullptr, CreateEverything, nullptr, 0));
  EXPECT_EQ(Shape(target.root), "t(good)");
}

// Edits with generated names and texts, good and bad mixed: whatever the
// library accepted is written and parsed back to the same tree.
TEST(Names, EditedTreesParseBackToThemselves) {
  NameSource names(11);
  std::mt19937 random(5);
  auto below = [&random](int n) { return static_cast<int>(random() % static_cast<uint32_t>(n)); };
  static const char* const kTexts[] = {"", "t", " ", "\n\t", "a<b&c>\"'", "<![CDATA[x]]>", "<![CDATA[", "]]>",
                                       "&#38;", "\xC3\xA9", "x\r\ny"};
  int accepted = 0;
  int refused = 0;
  for (int round = 0; round < 300; ++round) {
    XmlDocument doc;
    std::string rootName;
    while (doc.CreateRoot((rootName = names.Name()).c_str()) == nullptr) ++refused;
    for (int step = 0; step < 40; ++step) {
      // A cursor on a random element, reached by a walk from the root.
      XmlCursor cursor(&doc);
      if (cursor.BeginWalk()) {
        for (int n = below(12); n > 0 && cursor.WalkNext() != WalkDone;) --n;
      }
      const std::string name = names.Name();
      bool done = false;
      switch (below(6)) {
        case 0:
        case 1:
          done = cursor.InsertElement(name.c_str(), static_cast<InsertPosition>(below(5)));
          break;
        case 2:
          done = cursor.SetName(name.c_str()) != nullptr && !name.empty();
          break;
        case 3:
          done = cursor.SetAttribute(name.c_str(), kTexts[below(11)]) != nullptr;
          break;
        case 4:
          done = cursor.SetValue(kTexts[below(11)]) != nullptr;
          break;
        default:
          cursor.RemoveNode();
          done = true;
          break;
      }
      accepted += done;
      refused += !done;
    }
    doc.formatFlags = static_cast<uint16_t>(below(0x40));
    uint32_t length = 0;
    const char* written = doc.WriteText(&length, 0);
    ASSERT_NE(written, nullptr);
    const std::string text(written, length);
    XmlDocument back;
    ASSERT_TRUE(back.ParseText(text.c_str())) << text << "\nerror " << back.lastError << " at " << back.textOffset;
    ASSERT_EQ(Shape(back.root, true), Shape(doc.root, true)) << text;
  }
  EXPECT_GT(accepted, 3000);
  EXPECT_GT(refused, 1000);
}

}  // namespace
