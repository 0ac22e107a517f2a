// Fuzz target for the watch documents: a committed change and a watch's
// paths decoded from the input, written as the watch writes them, and the
// document read back. It must parse; its sequence is the change's; every
// parm it holds is a covered, not removed setting of the change with one of
// the change's values for it, and a secret carries no value unless secrets
// were asked for; every noparm is a removal of the change.
//
// Input: byte 0 holds the switches (bit 0 secrets asked for, bit 1 fell
// behind); then, up to a zero byte, the watched paths, one a line; then
// entries up to each zero byte: a flags byte (bit 0 removed, bit 1 group,
// bit 2 secret), the path, a 0x01 byte and the value. Bytes the store can
// never hold (any control character in a name; in a value those other than
// tab, line feed and carriage return) become 'x'.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "service/watch_document.h"
#include "xml/document.h"

using kestro::detail::CommittedChange;
using kestro::detail::ReadWatchPath;
using kestro::detail::WatchCovers;
using kestro::detail::WatchedChange;
using kestro::detail::WatchPath;

namespace {

void Expect(bool holds) {
  if (!holds) __builtin_trap();
}

// Values may hold tab, line feed and carriage return; names no control
// character at all.
std::string Storable(std::string text, bool name) {
  for (char& c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    bool control = byte < 0x20 && (name || (c != '\t' && c != '\n' && c != '\r'));
    if (control || byte == 0x7F || byte >= 0x80) c = 'x';
  }
  return text;
}

const char* Attribute(const XmlNode* node, const char* name) {
  for (const XmlAttribute* attribute = node->firstAttribute; attribute != nullptr; attribute = attribute->next)
    if (strcmp(attribute->name, name) == 0) return attribute->value;
  return nullptr;
}

// Checks each element below node against the change.
void Check(const XmlNode* node, const std::string& prefix, const CommittedChange& change,
           const std::vector<WatchPath>& watched, bool withSecrets) {
  for (const XmlNode* child = node->firstChild; child != nullptr; child = child->nextSibling) {
    const char* key = Attribute(child, strcmp(child->name, "characteristic") == 0 ||
                                               strcmp(child->name, "nocharacteristic") == 0
                                           ? "type"
                                           : "name");
    Expect(key != nullptr);
    std::string path = prefix + key;
    if (strcmp(child->name, "characteristic") == 0) {
      Check(child, path + "/", change, watched, withSecrets);
      continue;
    }
    bool parm = strcmp(child->name, "parm") == 0;
    bool matched = false;
    for (const WatchedChange& setting : change.settings) {
      // The path as the writer reads it: names between slashes, empty ones
      // left out.
      std::string normal;
      for (size_t at = 0; at < setting.path.size();) {
        size_t slash = setting.path.find('/', at);
        if (slash == std::string::npos) slash = setting.path.size();
        if (slash > at) normal += (normal.empty() ? "" : "/") + setting.path.substr(at, slash - at);
        at = slash + 1;
      }
      if (normal != path) continue;
      if (parm && !setting.removed && !setting.group) {
        const char* value = Attribute(child, "value");
        if (value == nullptr) matched = matched || setting.secret;
        else matched = matched || ((!setting.secret || withSecrets) && setting.value == value);
      } else if (!parm && setting.removed) {
        matched = matched || (strcmp(child->name, "nocharacteristic") == 0) == setting.group;
      }
    }
    Expect(matched);
    Expect(WatchCovers(watched, path, strcmp(child->name, "nocharacteristic") == 0));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bool withSecrets = (data[0] & 1) != 0;
  bool fellBehind = (data[0] & 2) != 0;
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t zero = rest.find('\0');
  std::string pathsText = rest.substr(0, zero);
  std::vector<WatchPath> watched;
  for (size_t at = 0; at <= pathsText.size();) {
    size_t end = pathsText.find('\n', at);
    if (end == std::string::npos) end = pathsText.size();
    WatchPath path;
    if (ReadWatchPath(pathsText.substr(at, end - at).c_str(), &path)) watched.push_back(path);
    at = end + 1;
  }
  CommittedChange change;
  change.sequence = size;
  for (size_t at = zero == std::string::npos ? rest.size() : zero + 1; at < rest.size();) {
    size_t end = rest.find('\0', at);
    if (end == std::string::npos) end = rest.size();
    std::string entry = rest.substr(at, end - at);
    at = end + 1;
    if (entry.empty()) continue;
    WatchedChange setting;
    unsigned char flags = static_cast<unsigned char>(entry[0]);
    setting.removed = (flags & 1) != 0;
    setting.group = (flags & 2) != 0;
    setting.secret = (flags & 4) != 0;
    size_t split = entry.find('\x01', 1);
    setting.path = Storable(entry.substr(1, split == std::string::npos ? std::string::npos : split - 1), true);
    if (split != std::string::npos && !setting.removed) setting.value = Storable(entry.substr(split + 1), false);
    // The store is parsed with the parser's depth limit, so no path of it
    // is deeper.
    size_t depth = 0;
    for (char c : setting.path) depth += c == '/';
    if (depth + 2 < static_cast<size_t>(kMaxParseDepth)) change.settings.push_back(setting);
  }
  std::string text;
  if (!kestro::detail::WriteChangeDocument(change, watched, withSecrets, fellBehind, &text)) {
    Expect(!fellBehind);
    return 0;
  }
  XmlDocument parsed;
  parsed.options = ParseCharacterReferences;
  Expect(parsed.ParseText(text.c_str()));
  Expect(strcmp(parsed.root->name, "wap-provisioningdoc") == 0);
  const char* sequence = Attribute(parsed.root, "sequence");
  Expect(sequence != nullptr && std::to_string(change.sequence) == sequence);
  Check(parsed.root, "", change, watched, withSecrets);
  return 0;
}
