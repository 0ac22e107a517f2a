// Both parsers' outcomes are turned into the same plain description, one line
// per element in document order, and compared line by line.
#include "tests/xml/parser_compare.h"

#include <cstdio>
#include <vector>

#include "tests/xml/reference_parser.h"
#include "xml/document.h"

namespace {

// Builds the line for one element, indented by one space per level. Depth 1, name b, attribute k
// with value v and text x give ` <"b" "k"="v"> text "x"`. A null text pointer gives "no text",
// which stays distinct from an empty text.
std::string ElementLine(int depth, const std::string& name,
                        const std::vector<std::pair<std::string, std::string>>& attributes,
                        const std::string* text) {
  std::string line(static_cast<size_t>(depth), ' ');
  line += "<" + QuoteBytes(name);
  for (const auto& a : attributes) line += " " + QuoteBytes(a.first) + "=" + QuoteBytes(a.second);
  line += text != nullptr ? "> text " + QuoteBytes(*text) : "> no text";
  return line;
}

// Writes the element before its children, the same order in which DescribeLibrary walks. The
// children are indexes into parse.elements.
void DescribeReference(const ReferenceParse& parse, size_t index, int depth,
                       std::vector<std::string>& lines) {
  const ReferenceElement& e = parse.elements[index];
  std::vector<std::pair<std::string, std::string>> attributes;
  for (const ReferenceAttribute& a : e.attributes) attributes.emplace_back(a.name, a.value);
  lines.push_back(ElementLine(depth, e.name, attributes, e.hasText ? &e.text : nullptr));
  for (size_t child : e.children) DescribeReference(parse, child, depth + 1, lines);
}

// Walks with the parent links, which checks them on the way: a node whose
// parent is not the element it was reached from is a difference of its own.
void DescribeLibrary(const XmlDocument& doc, std::vector<std::string>& lines) {
  // The root is dereferenced unchecked, so this may run only after a successful parse.
  if (doc.root->parent != nullptr || doc.root->nextSibling != nullptr) {
    lines.push_back("root with a parent or sibling");
  }
  const XmlNode* node = doc.root;
  int depth = 0;
  while (node != nullptr) {
    std::vector<std::pair<std::string, std::string>> attributes;
    for (const XmlAttribute* a = node->firstAttribute; a != nullptr; a = a->next) {
      attributes.emplace_back(a->name, a->value);
    }
    // A std::string cannot be built from a null pointer, so null becomes "" here, and the next
    // statement passes nullptr to keep the two apart.
    std::string text = node->text != nullptr ? node->text : "";
    lines.push_back(ElementLine(depth, node->name, attributes, node->text != nullptr ? &text : nullptr));
    if (node->firstChild != nullptr) {
      // The reference description has no such line, so the extra one makes the comparison fail.
      if (node->firstChild->parent != node) lines.push_back("child with a wrong parent");
      node = node->firstChild;
      ++depth;
      continue;
    }
    // Climbs from a finished subtree to the nearest element with a next sibling, one level of
    // depth per step. In <a><b><c/></b><d/></a> it goes from c up to b and then on to d at depth
    // 1. It stops at the root, and a null parent below the root ends the walk.
    while (node != nullptr && node != doc.root && node->nextSibling == nullptr) {
      node = node->parent;
      --depth;
    }
    if (node == nullptr || node == doc.root) break;
    if (node->nextSibling->parent != node->parent) lines.push_back("sibling with a wrong parent");
    node = node->nextSibling;
  }
}

std::string Outcome(bool ok, uint32_t error, uint32_t offset, uint16_t flags) {
  char line[96];
  std::snprintf(line, sizeof line, "ok %d, code %u, offset %u, formatFlags 0x%02X", ok ? 1 : 0, error,
                offset, flags);
  return line;
}

}  // namespace

std::string QuoteBytes(const std::string& bytes) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up compare as large values and print as two hex digits.
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c >= 0x7F) {
      char escaped[8];
      // A hex escape in C takes in every hex digit that follows, so the literal is closed and
      // reopened after it: byte C3 before the letter a becomes \xC3""a.
      std::snprintf(escaped, sizeof escaped, "\\x%02X\"\"", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string CompareParsers(const char* text, uint16_t options) {
  XmlDocument doc;
  doc.options = options;
  bool ok = doc.ParseText(text);
  ReferenceParse reference = ReferenceParseText(text, options);

  std::string library = Outcome(ok, doc.lastError, doc.textOffset, doc.formatFlags);
  std::string expected = Outcome(reference.ok, reference.error, reference.offset, reference.formatFlags);
  if (library != expected) return "library " + library + "; reference " + expected;
  // Both parsers failed with the same code, offset and flags, which counts as agreement; trees are
  // compared only after success.
  if (!ok) return std::string();

  std::vector<std::string> libraryLines;
  std::vector<std::string> referenceLines;
  DescribeLibrary(doc, libraryLines);
  DescribeReference(reference, 0, 0, referenceLines);
  // Runs to the end of the longer list, so an element that only one parser produced is reported
  // against "(no element)".
  for (size_t i = 0; i < libraryLines.size() || i < referenceLines.size(); ++i) {
    const char* none = "(no element)";
    std::string have = i < libraryLines.size() ? libraryLines[i] : none;
    std::string want = i < referenceLines.size() ? referenceLines[i] : none;
    if (have != want) return "element " + std::to_string(i) + ": library " + have + "; reference " + want;
  }
  return std::string();
}
