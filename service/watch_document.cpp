// Watch documents: a committed change as a provisioning document, cut to
// what a watch's paths cover. Each setting's groups become nested
// characteristics, shared by the settings of one group, in the order the
// change touched them; a new value is a parm, a removed setting a noparm, a
// removed group a nocharacteristic in its parent, a created one its
// characteristic. The text goes through the
// document library's writer, which escapes every name and value.
#include "service/watch_document.h"

#include <cstring>
#include <new>

#include "service/provisioning.h"
#include "xml/cursor.h"
#include "xml/document.h"

namespace kestro {
namespace detail {

namespace {

std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) names.emplace_back(path, start, slash - start);
    start = slash + 1;
  }
  return names;
}

// names lies at or below within.
bool StartsWith(const std::vector<std::string>& names, const std::vector<std::string>& within) {
  if (within.size() > names.size()) return false;
  for (size_t i = 0; i < within.size(); ++i)
    if (names[i] != within[i]) return false;
  return true;
}

// The characteristic of type below parent, made as its last child when
// there is none; null when memory ran out.
XmlNode* GroupElement(XmlDocument* document, XmlNode* parent, const std::string& type) {
  for (XmlNode* child = parent->firstChild; child != nullptr; child = child->nextSibling) {
    if (strcmp(child->name, "characteristic") != 0) continue;
    XmlCursor at;
    at.Attach(document, child);
    const char* childType = at.GetAttributeValue("type");
    if (childType != nullptr && type == childType) return child;
  }
  XmlCursor at;
  at.Attach(document, parent);
  if (!at.InsertElement("characteristic", InsertLastChild) || at.SetAttribute("type", type.c_str()) == nullptr)
    return nullptr;
  return at.GetNode();
}

}  // namespace

bool ReadWatchPath(const char* text, WatchPath* path) {
  path->names.clear();
  std::string whole = text;
  for (unsigned char c : whole)
    if (c < 0x20 || c == 0x7F) return false;
  size_t start = whole.empty() || whole[0] != '/' ? 0 : 1;
  if (whole.size() > start && whole.back() == '/') whole.pop_back();
  while (start < whole.size()) {
    size_t slash = whole.find('/', start);
    if (slash == std::string::npos) slash = whole.size();
    if (slash == start) return false;  // "A//B"
    path->names.emplace_back(whole, start, slash - start);
    start = slash + 1;
  }
  return true;
}

bool WatchCovers(const std::vector<WatchPath>& watched, const std::string& path, bool group) {
  std::vector<std::string> names = SplitPath(path);
  for (const WatchPath& watch : watched) {
    if (StartsWith(names, watch.names)) return true;
    // A removed group takes every watched setting below it along.
    if (group && StartsWith(watch.names, names)) return true;
  }
  return false;
}

bool WriteChangeDocument(const CommittedChange& change, const std::vector<WatchPath>& watched,
                         bool withSecrets, bool fellBehind, std::string* text) {
  XmlDocument document;
  document.options = WriteControlReferences;
  document.formatFlags = FormatNoDeclaration;
  if (document.CreateRoot(kProvisioningRoot) == nullptr) throw std::bad_alloc();
  XmlCursor root;
  std::string sequence = std::to_string(change.sequence);
  if (!root.AttachToRoot(&document) || root.SetAttribute("sequence", sequence.c_str()) == nullptr ||
      (fellBehind && root.SetAttribute("fell-behind", "true") == nullptr))
    throw std::bad_alloc();
  // A removed group says that everything in it went: the removals of its
  // settings and groups in the same change are not told again.
  std::vector<std::vector<std::string>> removedGroups;
  for (const WatchedChange& setting : change.settings)
    if (setting.group && setting.removed) removedGroups.push_back(SplitPath(setting.path));
  bool any = false;
  for (const WatchedChange& setting : change.settings) {
    if (!WatchCovers(watched, setting.path, setting.group && setting.removed)) continue;
    std::vector<std::string> names = SplitPath(setting.path);
    if (names.empty()) continue;
    bool within = false;
    for (const std::vector<std::string>& group : removedGroups)
      within = within || (setting.removed && names.size() > group.size() && StartsWith(names, group));
    if (within) continue;
    // A created group is its characteristic, empty when nothing else of the
    // change lies in it.
    bool createdGroup = setting.group && !setting.removed;
    XmlNode* parent = document.root;
    for (size_t i = 0; i + (createdGroup ? 0 : 1) < names.size() && parent != nullptr; ++i)
      parent = GroupElement(&document, parent, names[i]);
    if (parent == nullptr) throw std::bad_alloc();
    if (createdGroup) {
      any = true;
      continue;
    }
    XmlCursor at;
    at.Attach(&document, parent);
    bool ok;
    if (setting.removed && setting.group) {
      ok = at.InsertElement("nocharacteristic", InsertLastChild) &&
           at.SetAttribute("type", names.back().c_str()) != nullptr;
    } else if (setting.removed) {
      ok = at.InsertElement("noparm", InsertLastChild) && at.SetAttribute("name", names.back().c_str()) != nullptr;
    } else {
      ok = at.InsertElement("parm", InsertLastChild) && at.SetAttribute("name", names.back().c_str()) != nullptr;
      if (setting.secret && (!withSecrets || !setting.valueKnown)) {
        ok = ok && at.SetAttribute("secret", "true") != nullptr;
      } else {
        ok = ok && at.SetAttribute("value", setting.value.c_str()) != nullptr;
      }
    }
    if (!ok) throw std::bad_alloc();
    any = true;
  }
  if (!any && !fellBehind) return false;
  uint32_t length = 0;
  const char* written = document.WriteText(&length, 0);
  if (written == nullptr) throw std::bad_alloc();
  text->assign(written, length);
  return true;
}

}  // namespace detail
}  // namespace kestro
