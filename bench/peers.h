// The peers as the benchmark sees them: one adapter per tree library, each
// saying how its document is parsed for a walk and how its tree is stepped
// through, and one walk and one count written once over all of them. expat
// builds no tree and is reached through ParseExpat.
#pragma once

#include <expat.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <rapidxml/rapidxml.hpp>
#include <tinyxml2.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <pugixml.hpp>
#include <string>

#include "xml/document.h"

constexpr int kLibxmlOptions = XML_PARSE_NONET;
const unsigned kPugiMinimal = pugi::parse_minimal;
const unsigned kPugiEscapes = pugi::parse_minimal | pugi::parse_escapes;
const unsigned kPugiDefault = pugi::parse_default;
constexpr int kRapidEntities = 0;
constexpr int kRapidNoEntities = rapidxml::parse_no_entity_translation;

using RapidDocument = rapidxml::xml_document<char>;
using RapidNode = rapidxml::xml_node<char>;

// Every name, value and text is read through to its terminator, the way a
// consumer of the tree would read it.
inline size_t Length(const char* s) { return s != nullptr ? std::strlen(s) : 0; }
inline const char* Chars(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

// The in-place parsers get their own copy of the text, as they would in use.
inline char* CopyForInPlace(const std::string& text) {
  char* copy = new char[text.size() + 1];
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

struct TreeCount {
  uint64_t elements = 0;
  uint64_t attributes = 0;
  bool operator==(const TreeCount& o) const {
    return elements == o.elements && attributes == o.attributes;
  }
};

bool ParseExpat(const std::string& text, TreeCount& count, const XML_Memory_Handling_Suite* memory);

// ---------------------------------------------------------------------------
// Tree adapters. Each one gives:
//   checkName, walkName   its column in the tree check, its row in the walk table
//   Document              default-constructible; Parse fills it, with the
//                         options its walk row names, or says why it could not
//   First(doc)            the first node of the top level; the walk ends when
//                         it climbs back to that node's parent
//   Child, Next, Parent   one step; Child is null where the library keeps none
//   IsElement(node)       whether the tree check counts the node
//   Attributes(node)      how many attributes the tree check counts on it
//   Read(node)            the bytes a consumer reads at the node

struct KestroTree {
  static constexpr const char* checkName = "Kestro";
  static constexpr const char* walkName = "Kestro";
  using Document = XmlDocument;
  using Node = const XmlNode*;
  static bool Parse(Document& doc, const std::string& text, std::string& error) {
    if (doc.ParseText(text.c_str())) return true;
    error = "error " + std::to_string(doc.lastError) + " (" + doc.GetErrorText() + ") at offset " +
            std::to_string(doc.textOffset);
    return false;
  }
  static Node First(const Document& doc) { return doc.root; }
  static Node Child(Node n) { return n->firstChild; }
  static Node Next(Node n) { return n->nextSibling; }
  static Node Parent(Node n) { return n->parent; }
  static bool IsElement(Node) { return true; }
  static uint64_t Attributes(Node n) {
    uint64_t count = 0;
    for (const XmlAttribute* a = n->firstAttribute; a != nullptr; a = a->next) ++count;
    return count;
  }
  static size_t Read(Node n) {
    size_t sum = Length(n->name) + Length(n->text);
    for (const XmlAttribute* a = n->firstAttribute; a != nullptr; a = a->next) {
      sum += Length(a->name) + Length(a->value);
    }
    return sum;
  }
};

struct PugiTree {
  static constexpr const char* checkName = "pugixml";
  static constexpr const char* walkName = "pugixml default";
  using Document = pugi::xml_document;
  using Node = pugi::xml_node;
  static bool Parse(Document& doc, const std::string& text, std::string& error) {
    pugi::xml_parse_result result = doc.load_buffer(text.data(), text.size(), kPugiDefault);
    if (!result) error = result.description();
    return static_cast<bool>(result);
  }
  static Node First(const Document& doc) { return doc.first_child(); }
  static Node Child(Node n) { return n.first_child(); }
  static Node Next(Node n) { return n.next_sibling(); }
  static Node Parent(Node n) { return n.parent(); }
  static bool IsElement(Node n) { return n.type() == pugi::node_element; }
  static uint64_t Attributes(Node n) {
    uint64_t count = 0;
    for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) ++count;
    return count;
  }
  static size_t Read(Node n) {
    size_t sum = Length(n.name()) + Length(n.value());
    for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
      sum += Length(a.name()) + Length(a.value());
    }
    return sum;
  }
};

struct RapidTree {
  static constexpr const char* checkName = "RapidXML";
  static constexpr const char* walkName = "RapidXML entities";
  // The copy of the text the in-place parse works in goes with the document.
  struct Document {
    std::unique_ptr<char[]> text;
    std::unique_ptr<RapidDocument> doc{new RapidDocument};
  };
  using Node = const RapidNode*;
  static bool Parse(Document& d, const std::string& text, std::string& error) {
    d.text.reset(CopyForInPlace(text));
    try {
      d.doc->parse<kRapidEntities>(d.text.get());
    } catch (const rapidxml::parse_error& e) {
      error = e.what();
      return false;
    }
    return true;
  }
  static Node First(const Document& d) { return d.doc->first_node(); }
  static Node Child(Node n) { return n->first_node(); }
  static Node Next(Node n) { return n->next_sibling(); }
  static Node Parent(Node n) { return n->parent(); }
  static bool IsElement(Node n) { return n->type() == rapidxml::node_element; }
  static uint64_t Attributes(Node n) {
    uint64_t count = 0;
    for (auto* a = n->first_attribute(); a != nullptr; a = a->next_attribute()) ++count;
    return count;
  }
  static size_t Read(Node n) {
    size_t sum = Length(n->name()) + Length(n->value());
    for (auto* a = n->first_attribute(); a != nullptr; a = a->next_attribute()) {
      sum += Length(a->name()) + Length(a->value());
    }
    return sum;
  }
};

struct TinyTree {
  static constexpr const char* checkName = "tinyxml2";
  static constexpr const char* walkName = "tinyxml2";
  using Document = tinyxml2::XMLDocument;
  using Node = const tinyxml2::XMLNode*;
  static bool Parse(Document& doc, const std::string& text, std::string& error) {
    if (doc.Parse(text.data(), text.size()) == tinyxml2::XML_SUCCESS) return true;
    error = doc.ErrorStr();
    return false;
  }
  static Node First(const Document& doc) { return doc.FirstChild(); }
  static Node Child(Node n) { return n->FirstChild(); }
  static Node Next(Node n) { return n->NextSibling(); }
  static Node Parent(Node n) { return n->Parent(); }
  static bool IsElement(Node n) { return n->ToElement() != nullptr; }
  static uint64_t Attributes(Node n) {
    uint64_t count = 0;
    for (auto* a = n->ToElement()->FirstAttribute(); a != nullptr; a = a->Next()) ++count;
    return count;
  }
  static size_t Read(Node n) {
    size_t sum = Length(n->Value());
    if (const tinyxml2::XMLElement* e = n->ToElement()) {
      for (auto* a = e->FirstAttribute(); a != nullptr; a = a->Next()) {
        sum += Length(a->Name()) + Length(a->Value());
      }
    }
    return sum;
  }
};

// Namespace declarations are attributes in the other trees; libxml2 keeps
// them apart, so they are counted and read with the attributes.
struct LibxmlTree {
  static constexpr const char* checkName = "libxml2";
  static constexpr const char* walkName = "libxml2";
  struct Document {
    xmlDoc* doc = nullptr;
    ~Document() { xmlFreeDoc(doc); }
  };
  using Node = xmlNode*;
  static bool Parse(Document& d, const std::string& text, std::string& error) {
    d.doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, kLibxmlOptions);
    if (d.doc == nullptr) error = "parse failed";
    return d.doc != nullptr;
  }
  static Node First(const Document& d) { return d.doc->children; }
  static Node Child(Node n) { return n->type == XML_ELEMENT_NODE ? n->children : nullptr; }
  static Node Next(Node n) { return n->next; }
  static Node Parent(Node n) { return n->parent; }
  static bool IsElement(Node n) { return n->type == XML_ELEMENT_NODE; }
  static uint64_t Attributes(Node n) {
    uint64_t count = 0;
    for (xmlAttr* a = n->properties; a != nullptr; a = a->next) ++count;
    for (xmlNs* ns = n->nsDef; ns != nullptr; ns = ns->next) ++count;
    return count;
  }
  static size_t Read(Node n) {
    size_t sum = Length(Chars(n->name)) + Length(Chars(n->content));
    if (n->type != XML_ELEMENT_NODE) return sum;
    for (xmlAttr* a = n->properties; a != nullptr; a = a->next) {
      sum += Length(Chars(a->name));
      for (xmlNode* t = a->children; t != nullptr; t = t->next) sum += Length(Chars(t->content));
    }
    for (xmlNs* ns = n->nsDef; ns != nullptr; ns = ns->next) {
      sum += Length(Chars(ns->prefix)) + Length(Chars(ns->href));
    }
    return sum;
  }
};

// The table of tree libraries: visit(Tree{}) for each, in the order of the
// tables' columns and rows.
template <typename Visit>
void ForEachTreeLibrary(Visit visit) {
  visit(KestroTree{});
  visit(PugiTree{});
  visit(RapidTree{});
  visit(TinyTree{});
  visit(LibxmlTree{});
}

// Depth first in document order, without a stack: down to the first child,
// else to the next sibling of the nearest node that has one.
template <typename Tree, typename Visit>
void ForEachNode(const typename Tree::Document& doc, Visit visit) {
  typename Tree::Node node = Tree::First(doc);
  if (!node) return;
  const typename Tree::Node top = Tree::Parent(node);
  for (;;) {
    visit(node);
    if (typename Tree::Node child = Tree::Child(node)) {
      node = child;
      continue;
    }
    while (!Tree::Next(node)) {
      node = Tree::Parent(node);
      if (node == top) return;
    }
    node = Tree::Next(node);
  }
}

template <typename Tree>
size_t WalkTree(const typename Tree::Document& doc) {
  size_t sum = 0;
  ForEachNode<Tree>(doc, [&](typename Tree::Node node) { sum += Tree::Read(node); });
  return sum;
}

template <typename Tree>
TreeCount CountTree(const typename Tree::Document& doc) {
  TreeCount count;
  ForEachNode<Tree>(doc, [&](typename Tree::Node node) {
    if (!Tree::IsElement(node)) return;
    ++count.elements;
    count.attributes += Tree::Attributes(node);
  });
  return count;
}

// Builds the tree-check table (elements / attributes per library and file)
// into table; false, with the mismatch on stderr, when the libraries differ.
bool CheckTrees(std::string& table);
