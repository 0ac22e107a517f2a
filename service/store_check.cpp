// Store check: repeated keys among siblings. The tree is walked once with
// one table of keys per parent (kept only while the walk is below it); a
// repeat is then placed in the text by counting start tags, since elements
// keep no offsets: the n-th element of the walk is the n-th start tag.
#include "service/store_check.h"

#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "service/text_place.h"

namespace {

const char* KeyOf(const XmlNode* node, bool* characteristic) {
  *characteristic = strcmp(node->name, "characteristic") == 0;
  if (!*characteristic && strcmp(node->name, "parm") != 0) return nullptr;
  const char* keyName = *characteristic ? "type" : "name";
  for (const XmlAttribute* a = node->firstAttribute; a != nullptr; a = a->next)
    if (strcmp(a->name, keyName) == 0) return a->value;
  return nullptr;
}

// The offset of the '<' of the index-th start tag (from 0) of text, skipping
// markup that opens no element; the end of the text when there are fewer.
size_t StartTagOffset(const char* text, size_t index) {
  size_t seen = 0;
  for (const char* p = strchr(text, '<'); p != nullptr; p = strchr(p + 1, '<')) {
    const char* skipTo = nullptr;
    if (strncmp(p, "<!--", 4) == 0) skipTo = strstr(p + 4, "-->");
    else if (strncmp(p, "<![CDATA[", 9) == 0) skipTo = strstr(p + 9, "]]>");
    else if (p[1] == '?') skipTo = strstr(p + 2, "?>");
    else if (p[1] != '/' && p[1] != '!' && seen++ == index) return static_cast<size_t>(p - text);
    else continue;
    if (skipTo == nullptr) break;
    p = skipTo;
  }
  return strlen(text);
}

std::string Place(const char* text, size_t offset) {
  TextPlace place = PlaceInText(text, offset);
  return "line " + std::to_string(place.line) + ", column " + std::to_string(place.column);
}

// Group/Sub/ of the groups above node.
std::string PathAbove(const XmlNode* node) {
  std::string path;
  for (const XmlNode* up = node->parent; up != nullptr && up->parent != nullptr; up = up->parent) {
    bool characteristic = false;
    const char* key = KeyOf(up, &characteristic);
    path.insert(0, std::string(key != nullptr ? key : "?") + "/");
  }
  return path;
}

}  // namespace

bool CheckStoreKeys(const XmlDocument& store, const char* text, std::string* detail) {
  if (store.root == nullptr) return true;
  struct Keys {
    std::unordered_map<std::string_view, size_t> groups, settings;  // key -> walk index
  };
  std::vector<Keys> levels(1);
  size_t index = 1;  // the root is element 0
  const XmlNode* node = store.root->firstChild;
  while (node != nullptr) {
    bool characteristic = false;
    const char* key = KeyOf(node, &characteristic);
    if (key != nullptr) {
      auto& table = characteristic ? levels.back().groups : levels.back().settings;
      auto placed = table.emplace(key, index);
      if (!placed.second) {
        *detail = std::string(characteristic ? "the group " : "the setting ") + PathAbove(node) + key +
                  " at " + Place(text, StartTagOffset(text, index)) + " repeats the one at " +
                  Place(text, StartTagOffset(text, placed.first->second));
        return false;
      }
    }
    ++index;
    if (node->firstChild != nullptr) {
      levels.emplace_back();
      node = node->firstChild;
      continue;
    }
    while (node != nullptr && node->nextSibling == nullptr) {
      node = node->parent;
      if (node == store.root) node = nullptr;
      else levels.pop_back();
    }
    if (node != nullptr) node = node->nextSibling;
  }
  return true;
}
