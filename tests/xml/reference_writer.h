// The writer's rules written out step by step, one byte at a time and with
// nothing borrowed from xml/writer.cpp: the oracle the fast writer is
// compared with. Element texts keep a complete CDATA section as it stands;
// attribute values are escaped throughout; indentation stops at 64
// characters. Beside it, the rule for the text of an element that a removal
// leaves without children.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "xml/document.h"

namespace reference {

// controlReferences: WriteControlReferences, for attribute values.
inline void Escape(std::string& out, const char* text, bool keepCData, bool controlReferences = false) {
  for (const char* p = text; *p != 0; ++p) {
    if (*p == '<' && keepCData && std::strncmp(p, "<![CDATA[", 9) == 0) {
      const char* close = std::strstr(p + 8, "]]>");
      if (close != nullptr) {
        out.append(p, close + 3);
        p = close + 2;
        continue;
      }
    }
    switch (*p) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '\t': out += controlReferences ? "&#9;" : "\t"; break;
      case '\n': out += controlReferences ? "&#10;" : "\n"; break;
      case '\r': out += controlReferences ? "&#13;" : "\r"; break;
      default: out += *p; break;
    }
  }
}

inline void Break(std::string& out, uint16_t flags, size_t depth) {
  if ((flags & FormatLineBreak) != 0) out += (flags & FormatCrLf) != 0 ? "\r\n" : "\n";
  if ((flags & (FormatTabIndent | FormatSpaceIndent)) == 0) return;
  const char c = (flags & FormatTabIndent) != 0 ? '\t' : ' ';
  out.append(depth < 64 ? depth : 64, c);
}

inline void StartTag(std::string& out, const XmlNode* node, bool controlReferences) {
  out += '<';
  out += node->name;
  for (const XmlAttribute* a = node->firstAttribute; a != nullptr; a = a->next) {
    out += ' ';
    out += a->name;
    out += "=\"";
    Escape(out, a->value, false, controlReferences);
    out += '"';
  }
}

// What an element keeps of its text once a removal has taken its last
// child: nothing when the text is made of white space alone (the layout the
// parser kept before the first child), the text itself otherwise.
inline const char* TextLeftByRemoval(const char* text) {
  if (text == nullptr) return nullptr;
  for (const char* p = text; *p != 0; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') return text;
  }
  return nullptr;
}

// The whole text WriteText gives for the document, or "<null>" without a root.
inline std::string Write(const XmlDocument& doc) {
  if (doc.root == nullptr) return "<null>";
  const uint16_t flags = doc.formatFlags;
  std::string out;
  if ((flags & FormatByteOrderMark) != 0) out += "\xEF\xBB\xBF";
  if ((flags & FormatNoDeclaration) == 0) {
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    Break(out, flags, 0);
  }
  std::vector<const XmlNode*> open;  // the ancestors of node
  const XmlNode* node = doc.root;
  for (;;) {
    StartTag(out, node, (doc.options & WriteControlReferences) != 0);
    if (node->firstChild != nullptr) {
      out += '>';
      open.push_back(node);
      node = node->firstChild;
      Break(out, flags, open.size());
      continue;
    }
    if (node->text != nullptr) {
      out += '>';
      Escape(out, node->text, true);
      out += "</";
      out += node->name;
      out += '>';
    } else {
      out += "/>";
    }
    for (;;) {
      if (open.empty()) return out;
      if (node->nextSibling != nullptr) {
        Break(out, flags, open.size());
        node = node->nextSibling;
        break;
      }
      node = open.back();
      open.pop_back();
      Break(out, flags, open.size());
      out += "</";
      out += node->name;
      out += '>';
    }
  }
}

}  // namespace reference
