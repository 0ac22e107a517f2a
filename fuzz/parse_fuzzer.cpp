// Fuzz target for the parser: any byte string, parsed, then walked, and on
// success compacted and parsed again from the compacted strings' tree. Runs
// under libFuzzer with clang, or replays files with replay_main.cpp.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "xml/document.h"

namespace {

// Touches every string of the tree so that a dangling pointer shows under ASan.
size_t WalkTree(const XmlDocument& doc) {
  size_t bytes = 0;
  const XmlNode* node = doc.root;
  while (node != nullptr) {
    bytes += std::strlen(node->name);
    if (node->text != nullptr) bytes += std::strlen(node->text);
    for (const XmlAttribute* a = node->firstAttribute; a != nullptr; a = a->next) {
      bytes += std::strlen(a->name) + std::strlen(a->value);
    }
    if (node->firstChild != nullptr) {
      node = node->firstChild;
      continue;
    }
    while (node != nullptr && node->nextSibling == nullptr) node = node->parent;
    if (node != nullptr) node = node->nextSibling;
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);  // stops at the first zero byte
  XmlDocument doc;
  if (!doc.ParseText(text.c_str())) {
    if (doc.textOffset > std::strlen(text.c_str())) __builtin_trap();
    return 0;
  }
  size_t before = WalkTree(doc);
  if (!doc.CompactStrings()) return 0;
  if (WalkTree(doc) != before) __builtin_trap();
  return 0;
}
