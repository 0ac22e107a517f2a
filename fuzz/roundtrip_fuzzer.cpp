// Fuzz target for the round trip: any byte string that parses is written,
// the written text parsed again, and the second tree must equal the first
// (names, attributes in order, leaf texts) and write the same bytes with the
// first one's layout. With the layout the parser noted in the written text
// it writes the same bytes too, except where that notice cannot be exact:
// - a text or value holds a line feed (the parser notes the layout from the
//   line feeds among the first tags, one inside a value included);
// - the first layout indents without line breaks (the parser notes
//   indentation only after a line feed, so it never reads such a layout back);
// - a name, or a CDATA section of a text, holds a '<' that is not followed by
//   '!' or '?' (the notice counts every such '<' as a tag and may stop before
//   the first indented line).
// Then the children are removed, from the parent one by one and all at once:
// each element so emptied keeps the text the reference rule gives, and the
// tree still writes what the reference writer writes and reads back the
// same. Last, with character references read and written, what is written
// reads back as the same tree.
// Runs under libFuzzer with clang, or replays files with replay_main.cpp.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/tree_checks.h"
#include "tests/xml/reference_writer.h"
#include "xml/cursor.h"
#include "xml/document.h"

namespace {

bool IndentsWithoutLineBreaks(uint16_t flags) {
  return (flags & (FormatTabIndent | FormatSpaceIndent)) != 0 && (flags & FormatLineBreak) == 0;
}

bool HoldsLineFeed(const XmlNode* root) {
  for (const XmlNode* n = root; n != nullptr; n = fuzz::NextBelow(n, root)) {
    if (n->text != nullptr && std::strchr(n->text, '\n') != nullptr) return true;
    for (const XmlAttribute* a = n->firstAttribute; a != nullptr; a = a->next) {
      if (std::strchr(a->value, '\n') != nullptr) return true;
    }
  }
  return false;
}

// Whether a '<' at p would be counted as a tag by the layout notice.
bool CountedAsTag(const char* p) { return *p == '<' && p[1] != '!' && p[1] != '?'; }

bool NameCountsAsTags(const char* name) {
  for (const char* p = name; *p != 0; ++p) {
    if (CountedAsTag(p)) return true;
  }
  return false;
}

// A text's other '<' bytes are written as "&lt;"; only a section's content
// is written as it stands.
bool SectionCountsAsTags(const char* text) {
  static const char kOpener[] = "<![CDATA[";
  bool inSection = false;
  for (const char* p = text; *p != 0; ++p) {
    if (!inSection && std::strncmp(p, kOpener, sizeof kOpener - 1) == 0) {
      inSection = true;
      p += sizeof kOpener - 2;
    } else if (inSection && std::strncmp(p, "]]>", 3) == 0) {
      inSection = false;
      p += 2;
    } else if (inSection && CountedAsTag(p)) {
      return true;
    }
  }
  return false;
}

bool HoldsFalseTag(const XmlNode* root) {
  for (const XmlNode* n = root; n != nullptr; n = fuzz::NextBelow(n, root)) {
    if (NameCountsAsTags(n->name)) return true;
    if (n->text != nullptr && SectionCountsAsTags(n->text)) return true;
    for (const XmlAttribute* a = n->firstAttribute; a != nullptr; a = a->next) {
      if (NameCountsAsTags(a->name)) return true;
    }
  }
  return false;
}

// The root's first child loses its children one by one from its parent's
// side, then the root all of its own at once.
void EmptyAndCompare(XmlDocument& doc) {
  XmlNode* first = doc.root->firstChild;
  if (first != nullptr && first->firstChild != nullptr) {
    const char* text = first->text;
    XmlCursor parent;
    parent.Attach(&doc, first);
    while (first->firstChild != nullptr) fuzz::Require(parent.RemoveChild(first->firstChild));
    fuzz::Require(first->text == reference::TextLeftByRemoval(text));
  }
  uint32_t length = 0;
  const char* written = doc.WriteText(&length, 0);
  fuzz::Require(written != nullptr && std::string(written, length) == reference::Write(doc));
  XmlDocument back;
  fuzz::Require(back.ParseText(std::string(written, length).c_str()));
  fuzz::Require(fuzz::SameTree(doc.root, back.root));

  if (doc.root->firstChild != nullptr) {
    const char* text = doc.root->text;
    XmlCursor root(&doc);
    root.RemoveChildren();
    fuzz::Require(doc.root->text == reference::TextLeftByRemoval(text));
    written = doc.WriteText(&length, 0);
    fuzz::Require(written != nullptr && std::string(written, length) == reference::Write(doc));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);  // stops at the first zero byte
  XmlDocument first;
  if (!first.ParseText(text.c_str())) return 0;
  fuzz::Require(fuzz::LinksAgree(first));
  uint32_t length = 0;
  const char* written = first.WriteText(&length, 0);
  if (written == nullptr) return 0;
  const std::string firstText(written, length);

  XmlDocument second;
  fuzz::Require(second.ParseText(firstText.c_str()));
  fuzz::Require(fuzz::SameTree(first.root, second.root));
  if (!HoldsLineFeed(first.root) && !IndentsWithoutLineBreaks(first.formatFlags) &&
      !HoldsFalseTag(first.root)) {
    written = second.WriteText(&length, 0);
    fuzz::Require(written != nullptr && std::string(written, length) == firstText);
  }
  second.formatFlags = first.formatFlags;
  written = second.WriteText(&length, 0);
  fuzz::Require(written != nullptr && std::string(written, length) == firstText);

  // The compacted tree holds the same strings and writes the same bytes.
  fuzz::Require(second.CompactStrings());
  fuzz::Require(fuzz::SameTree(first.root, second.root));
  written = second.WriteText(&length, 0);
  fuzz::Require(written != nullptr && std::string(written, length) == firstText);

  EmptyAndCompare(second);

  // With character references read and control characters of values
  // written as references, what is written reads back as the same tree.
  XmlDocument decoded;
  decoded.options = ParseCharacterReferences | WriteControlReferences;
  if (!decoded.ParseText(text.c_str())) return 0;
  written = decoded.WriteText(&length, 0);
  if (written == nullptr) return 0;
  const std::string decodedText(written, length);
  XmlDocument again;
  again.options = ParseCharacterReferences | WriteControlReferences;
  fuzz::Require(again.ParseText(decodedText.c_str()));
  fuzz::Require(fuzz::SameTree(decoded.root, again.root));
  return 0;
}
