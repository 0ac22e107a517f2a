// The writer against its byte-by-byte reference (reference_writer.h) on
// generated trees, under every formatFlags value, through WriteText and
// through another sink: texts and values built from the escaped bytes and
// pieces of CDATA sections, strings that end at the last byte of their block
// and strings from outside the document, trees deeper than the indentation.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "tests/xml/reference_writer.h"
#include "xml/cursor.h"
#include "xml/document.h"

namespace {

const char* const kPieces[] = {
    "a", "bc", "&", "<", ">", "\"", "'", "<![CDATA[", "]]>", "<![CDATA[x<&>'\"]]>", "<!", "<![CDATA",
    "\xC3\xA9", "\xFF", " ", "xxxxxxxxxxxxxxxxxxxx", "&amp;", "]]",
};

struct TreeMaker {
  std::mt19937 random;
  XmlDocument doc;
  std::deque<std::string> outside;  // strings the document points to without a copy; they never move

  explicit TreeMaker(uint32_t seed) : random(seed) {}

  size_t Below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); }

  std::string Text() {
    std::string text;
    const size_t pieces = Below(4) == 0 ? Below(40) : Below(8);
    for (size_t i = 0; i < pieces; ++i) text += kPieces[Below(sizeof kPieces / sizeof kPieces[0])];
    return text;
  }

  // A copy in the document, now and then placed so that its terminator is
  // the last byte of the string block.
  const char* Stored(const std::string& text) {
    if (Below(6) == 0) {
      const uint32_t room = XmlDocument::BlockRemaining(doc.stringBlocks);
      if (room > text.size() + 1) doc.AllocateString(room - static_cast<uint32_t>(text.size()) - 1);
    }
    return doc.CopyString(text.c_str());
  }

  void Decorate(XmlCursor& cursor) {
    for (size_t n = Below(4); n > 0; --n) {
      const std::string name = "a" + std::to_string(Below(1000));
      if (Below(5) == 0) {
        // Without a copy the name stays outside the document too.
        outside.push_back(name);
        const char* kept = outside.back().c_str();
        outside.push_back(Text());
        ASSERT_NE(cursor.StoreAttribute(kept, outside.back().c_str(), false), nullptr);
      } else {
        ASSERT_NE(cursor.SetAttribute(name.c_str(), "v"), nullptr);
        cursor.node->firstAttribute->value = const_cast<char*>(Stored(Text()));
      }
    }
    switch (Below(4)) {
      case 0: break;  // no text
      case 1:
        outside.push_back(Text());
        cursor.node->text = const_cast<char*>(outside.back().c_str());
        break;
      default: cursor.node->text = const_cast<char*>(Stored(Text())); break;
    }
  }

  void Build(size_t elements, size_t maxDepth) {
    ASSERT_NE(doc.CreateRoot("r"), nullptr);
    XmlCursor cursor(&doc);
    Decorate(cursor);
    size_t depth = 0;
    for (size_t i = 0; i < elements; ++i) {
      const size_t step = Below(10);
      if (step < 3 && depth > 0) {
        ASSERT_TRUE(cursor.MoveToParent());
        --depth;
        continue;
      }
      if (step < 5 && depth > 0) {
        ASSERT_TRUE(cursor.MoveToParent());
        --depth;
      }
      if (depth == maxDepth) continue;
      const std::string name = "e" + std::to_string(Below(100));
      ASSERT_TRUE(cursor.InsertElement(name.c_str(), InsertLastChild));
      ++depth;
      Decorate(cursor);
    }
  }
};

std::string gRecorded;
void RecordingSink(XmlDocument*, const char* bytes, uint32_t count) { gRecorded.append(bytes, count); }

TEST(WriterReference, GeneratedTreesUnderEveryFlag) {
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    TreeMaker maker(seed);
    maker.Build(seed % 10 == 0 ? 600 : 60, seed % 7 == 0 ? 80 : 8);
    XmlDocument& doc = maker.doc;
    // Bit 6 stands for the option that writes control characters of values
    // as references.
    for (uint16_t flags = 0; flags < 128; ++flags) {
      doc.formatFlags = flags & 63;
      doc.options = (flags & 64) != 0 ? WriteControlReferences : 0;
      const std::string expected = reference::Write(doc);
      uint32_t length = 0;
      const char* text = doc.WriteText(&length, 3);
      ASSERT_NE(text, nullptr);
      ASSERT_EQ(std::string(text + 3, length), expected) << "seed " << seed << " flags " << flags;
      gRecorded.clear();
      doc.sink = RecordingSink;
      doc.WriteTree();
      ASSERT_EQ(gRecorded, expected) << "seed " << seed << " flags " << flags;
    }
  }
}

// WriteEscaped is the element-text rule by itself.
TEST(WriterReference, WriteEscapedIsTheElementTextRule) {
  TreeMaker maker(99);
  XmlDocument& doc = maker.doc;
  doc.sink = RecordingSink;
  for (int i = 0; i < 2000; ++i) {
    const std::string text = maker.Text();
    std::string expected;
    reference::Escape(expected, text.c_str(), true);
    gRecorded.clear();
    doc.WriteEscaped(text.c_str());
    ASSERT_EQ(gRecorded, expected) << text;
  }
}

}  // namespace
