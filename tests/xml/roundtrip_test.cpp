// Round trip as a property: generated documents (random names, attributes,
// texts with entities and CDATA sections, layouts, nesting up to the
// parser's 64 levels) parse to the tree they describe, write and parse back
// to the same elements, attributes and leaf texts, and the same tree built
// by editing writes the same bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "xml/cursor.h"
#include "xml/document.h"

namespace {

struct Element {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string text;  // leaves only, decoded; "" means no text
  std::vector<Element> children;
};

class Generator {
 public:
  explicit Generator(uint32_t seed) : random_(seed) {}

  int Below(int n) { return static_cast<int>(random_() % static_cast<uint32_t>(n)); }
  bool Chance(int percent) { return Below(100) < percent; }

  std::string Name() {
    static const char kFirst[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_";
    static const char kRest[] = "abcdefghijklmnopqrstuvwxyz0123456789_.-:";
    std::string name(1, kFirst[Below(sizeof(kFirst) - 1)]);
    for (int n = Below(8); n > 0; --n) name += kRest[Below(sizeof(kRest) - 1)];
    return name;
  }

  // Characters that need care anywhere, and bytes above 0x7F.
  char Char() {
    static const char kChars[] = "ab z09<>&\"'\t;#!-[]\x80\xC3\xA9\xFF";
    return kChars[Below(sizeof(kChars) - 1)];
  }

  // A value and its source form inside the quote q.
  std::pair<std::string, std::string> Value(char q) {
    std::string value;
    std::string source;
    for (int n = Below(10); n > 0; --n) {
      char c = Char();
      if (c == '&' && Chance(20)) {
        source += "&#38;";  // a numeric reference stays as it was written
        value += "&#38;";
        continue;
      }
      value += c;
      if (c == '&') {
        source += "&amp;";
      } else if (c == q || ((c == '"' || c == '\'') && Chance(50))) {
        source += c == '"' ? "&quot;" : "&apos;";
      } else if (c == '<' && Chance(50)) {
        source += "&lt;";
      } else if (c == '>' && Chance(50)) {
        source += "&gt;";
      } else {
        source += c;
      }
    }
    return {value, source};
  }

  // A leaf text and its source form: character data and CDATA sections.
  std::pair<std::string, std::string> Text() {
    std::string text;
    std::string source;
    for (int segments = Below(4); segments > 0; --segments) {
      if (Chance(30)) {
        std::string section = "<![CDATA[";
        for (int n = Below(8); n > 0; --n) section += Char();
        section += "]]>";
        if (section.find("]]>") != section.size() - 3) continue;
        text += section;
        source += section;
        continue;
      }
      for (int n = 1 + Below(8); n > 0; --n) {
        char c = Char();
        if (c == '<') {
          text += c;
          source += "&lt;";
        } else if (c == '&') {
          if (Chance(20)) {
            text += "& ";  // an '&' that begins no reference stays as it is
            source += "& ";
          } else {
            text += c;
            source += "&amp;";
          }
        } else if (c == '>' && Chance(50)) {
          text += c;
          source += "&gt;";
        } else {
          text += c;
          source += c;
        }
      }
    }
    return {text, source};
  }

  Element Tree(int depth, int maxDepth, int* budget) {
    Element e;
    e.name = Name();
    // Distinct names: SetAttribute replaces, so a repeated name could not be
    // built by editing.
    for (int n = Below(4); n > 0; --n) e.attributes.emplace_back(Name() + std::to_string(n), std::string());
    --*budget;
    int children = depth < maxDepth && *budget > 0 ? Below(4) : 0;
    if (maxDepth > 32 && depth < maxDepth) children = 1;  // one long chain
    for (int i = 0; i < children; ++i) e.children.push_back(Tree(depth + 1, maxDepth, budget));
    return e;
  }

  // The source text of e; values and texts are drawn here so that each has
  // its source form.
  void Emit(Element& e, int depth, const std::string& newline, const std::string& indent,
            std::string* out) {
    *out += "<" + e.name;
    for (auto& attribute : e.attributes) {
      char q = Chance(50) ? '"' : '\'';
      auto value = Value(q);
      attribute.second = value.first;
      *out += std::string(1 + Below(2), ' ') + attribute.first + (Chance(20) ? " = " : "=") + q +
              value.second + q;
    }
    if (e.children.empty()) {
      auto text = Text();
      e.text = text.first;
      if (text.second.empty() && Chance(50)) {
        *out += Chance(50) ? "/>" : " />";
      } else {
        *out += ">" + text.second + "</" + e.name + (Chance(20) ? " >" : ">");
      }
      return;
    }
    *out += ">";
    if (Chance(30)) *out += "lead text";  // dropped: the element has children
    for (Element& child : e.children) {
      *out += newline;
      for (int i = 0; i <= depth; ++i) *out += indent;
      if (Chance(10)) *out += "<!-- a comment -->";
      Emit(child, depth + 1, newline, indent, out);
      if (Chance(10)) *out += "tail";  // dropped: character data after a child
    }
    *out += newline;
    for (int i = 0; i < depth; ++i) *out += indent;
    *out += "</" + e.name + ">";
  }

 private:
  std::mt19937 random_;
};

void Quote(const std::string& s, std::string* out) { *out += std::to_string(s.size()) + ":" + s; }

std::string Describe(const Element& e) {
  std::string out = "(";
  Quote(e.name, &out);
  for (const auto& a : e.attributes) {
    out += " ";
    Quote(a.first, &out);
    Quote(a.second, &out);
  }
  if (e.children.empty()) {
    out += " text ";
    Quote(e.text, &out);
  }
  for (const Element& child : e.children) out += Describe(child);
  return out + ")";
}

std::string Describe(const XmlNode* node) {
  std::string out = "(";
  Quote(node->name, &out);
  for (const XmlAttribute* a = node->firstAttribute; a != nullptr; a = a->next) {
    out += " ";
    Quote(a->name, &out);
    Quote(a->value, &out);
  }
  if (node->firstChild == nullptr) {
    out += " text ";
    Quote(node->text != nullptr ? node->text : "", &out);
    if (node->text != nullptr && node->text[0] == '\0') out += "<empty, not null>";
  }
  for (const XmlNode* child = node->firstChild; child != nullptr; child = child->nextSibling) {
    out += Describe(child);
  }
  return out + ")";
}

int Depth(const Element& e) {
  int deepest = 0;
  for (const Element& child : e.children) deepest = std::max(deepest, Depth(child));
  return deepest + 1;
}

void Build(const Element& e, XmlCursor cursor) {
  for (const auto& a : e.attributes) ASSERT_NE(cursor.SetAttribute(a.first.c_str(), a.second.c_str()), nullptr);
  if (e.children.empty()) {
    ASSERT_NE(cursor.SetValue(e.text.c_str()), nullptr);
    return;
  }
  ASSERT_TRUE(cursor.InsertElement(e.children[0].name.c_str(), InsertLastChild));
  for (size_t i = 0; i < e.children.size(); ++i) {
    if (i > 0) {
      ASSERT_TRUE(cursor.InsertElement(e.children[i].name.c_str(), InsertAfter));
    }
    Build(e.children[i], cursor);
  }
}

struct Layout {
  const char* newline;
  const char* indent;
};
const Layout kLayouts[] = {{"", ""}, {"\n", "\t"}, {"\r\n", "  "}, {"\n", ""}, {"\n", " "}};

TEST(RoundTrip, GeneratedDocuments) {
  Generator gen(20240611);
  int deepest = 0;
  int cdataAfterEntity = 0;
  for (int round = 0; round < 400; ++round) {
    int budget = 80;
    int maxDepth = round % 10 == 9 ? 64 : 1 + gen.Below(8);
    Element model = gen.Tree(1, maxDepth, &budget);
    const Layout& layout = kLayouts[gen.Below(5)];
    std::string source = gen.Chance(20) ? "\xEF\xBB\xBF" : "";
    if (gen.Chance(50)) source += "<?xml version=\"1.0\"?>" + std::string(layout.newline);
    gen.Emit(model, 0, layout.newline, layout.indent, &source);
    const std::string expected = Describe(model);
    deepest = std::max(deepest, Depth(model));
    if (source.find(";<![CDATA[") != std::string::npos) ++cdataAfterEntity;

    XmlDocument first;
    ASSERT_TRUE(first.ParseText(source.c_str())) << source << "\nerror " << first.lastError << " at "
                                                  << first.textOffset;
    ASSERT_EQ(Describe(first.root), expected) << source;

    uint32_t length = 0;
    const char* written = first.WriteText(&length, 0);
    ASSERT_NE(written, nullptr);
    const std::string text(written, length);
    XmlDocument second;
    ASSERT_TRUE(second.ParseText(text.c_str())) << text;
    EXPECT_EQ(Describe(second.root), expected) << source << "\n" << text;
    if (second.formatFlags == first.formatFlags) {
      EXPECT_EQ(std::string(second.WriteText(nullptr, 0)), text) << text;
    }

    // Parsing a document's own output into it.
    ASSERT_TRUE(second.ParseText(second.WriteText(nullptr, 0))) << text;
    EXPECT_EQ(Describe(second.root), expected) << text;

    // The same tree built by editing writes the same bytes.
    XmlDocument built;
    ASSERT_NE(built.CreateRoot(model.name.c_str()), nullptr);
    Build(model, XmlCursor(&built));
    built.formatFlags = first.formatFlags;
    EXPECT_EQ(std::string(built.WriteText(nullptr, 0)), text) << source;
  }
  // The generator reaches what the property is about.
  EXPECT_EQ(deepest, kMaxParseDepth);
  EXPECT_GT(cdataAfterEntity, 10);
}

}  // namespace
