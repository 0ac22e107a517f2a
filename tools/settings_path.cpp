// Settings paths, and the provisioning documents made from them and read
// back. Names travel as attribute values, so any byte but a control
// character and "/" may stand in them.
#include "tools/settings_path.h"

#include <cstring>


namespace {

// A path's text is split into groups and a last name; Group and Add turn these into nested
// elements, and Text writes the document out. In the other direction, CollectSettings walks an
// answer's elements and rebuilds each setting's path from its parents. While a request is built,
// the ok flag carries any failure forward: once it is false, Add does nothing and Text returns an
// empty string, so a caller can check once at the end.
constexpr char kRoot[] = "wap-provisioningdoc";
constexpr char kCharacteristic[] = "characteristic";

const char* KeyOf(const XmlNode* node) {
  const char* key = nullptr;
  for (const XmlAttribute* a = node->firstAttribute; a != nullptr; a = a->next) {
    // The comparison covers only the length of the word, so a longer element name that begins with
    // it is keyed by type as well. Of repeated keys, the first counts.
    bool characteristic = strncmp(node->name, kCharacteristic, strlen(kCharacteristic)) == 0;
    if (strcmp(a->name, characteristic ? "type" : "name") == 0 && key == nullptr) key = a->value;
  }
  return key != nullptr ? key : "";
}

// A missing attribute and an empty one both come back as "", so callers cannot tell them apart.
const char* AttributeOf(const XmlNode* node, const char* name) {
  for (const XmlAttribute* a = node->firstAttribute; a != nullptr; a = a->next)
    if (strcmp(a->name, name) == 0) return a->value;
  return "";
}

Setting SettingAt(const XmlNode* parm) {
  return Setting{SettingsPlace(parm), AttributeOf(parm, "value"), AttributeOf(parm, "datatype")};
}

}  // namespace

bool ParseSettingsPath(const std::string& text, SettingsPath* path, std::string* error) {
  *path = SettingsPath();
  size_t start = text.size() > 0 && text[0] == '/' ? 1 : 0;
  // Both "" and "/" get here, with start 0 and 1; only the empty text is refused.
  if (start == text.size()) {
    path->isGroup = true;  // "/" or "": the whole store
    if (text.empty()) {
      *error = "empty path";
      return false;
    }
    return true;
  }
  // Taken as unsigned, since bytes from 0x80 up could otherwise be negative and be refused as
  // control characters.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      *error = "a path cannot hold control characters";
      return false;
    }
  }
  std::vector<std::string> names;
  bool trailingSlash = text.back() == '/';
  size_t end = trailingSlash ? text.size() - 1 : text.size();
  // For "A/B/" end is 3, so the loop takes A, then B, and stops with at at 4. For "A//B" the
  // second round finds a slash at its own start, 2, and fails.
  for (size_t at = start; at <= end;) {
    size_t slash = text.find('/', at);
    if (slash == std::string::npos || slash > end) slash = end;
    if (slash == at) {
      *error = "empty name in \"" + text + "\"";
      return false;
    }
    names.push_back(text.substr(at, slash - at));
    at = slash + 1;
  }
  path->name = names.back();
  names.pop_back();
  path->groups = names;
  // A lone name counts as a group even without a slash: "A" is a group, "A/B" a setting.
  path->isGroup = trailingSlash || path->groups.empty();
  return true;
}

std::string PathText(const SettingsPath& path) {
  std::string text;
  for (const std::string& group : path.groups) text += group + "/";
  text += path.name;
  return text.empty() ? "/" : text;
}

ProvisioningRequest::ProvisioningRequest() {
  // A value's tab or line break must reach the service as it is.
  document.options = WriteControlReferences;
  ok = document.CreateRoot(kRoot) != nullptr;
}

XmlCursor ProvisioningRequest::Group(const std::vector<std::string>& groups) {
  XmlCursor at(&document);
  for (const std::string& type : groups) {
    XmlCursor child = at;
    bool found = false;
    if (child.MoveToFirstChild()) {
      do {
        const char* existing = child.GetAttributeValue("type");
        if (strcmp(child.GetName(), kCharacteristic) == 0 && existing != nullptr && type == existing) {
          found = true;
          break;
        }
      } while (child.MoveToNextSibling());
    }
    if (!found) {
      // The search may have left child on the last sibling, so it goes back to the parent before
      // inserting.
      child = at;
      ok = ok && child.InsertElement(kCharacteristic, InsertLastChild) &&
           child.SetAttribute("type", type.c_str()) != nullptr;
      if (!ok) return at;
    }
    at = child;
  }
  return at;
}

void ProvisioningRequest::Add(XmlCursor at, const char* element, const char* key,
                              const std::string& keyValue, const std::string* value) {
  // The cursor is passed by value: it moves to the new element here, while the caller's stays on
  // the group, ready for the next Add.
  ok = ok && at.InsertElement(element, InsertLastChild) &&
       (key == nullptr || at.SetAttribute(key, keyValue.c_str()) != nullptr) &&
       (value == nullptr || at.SetAttribute("value", value->c_str()) != nullptr);
}

std::string ProvisioningRequest::Text(bool laidOut) {
  // One element a line, indented by a space a level: the service answers
  // in the layout of the request, so --xml shows the answer as an answer
  // to an indented request file looks.
  if (laidOut) {
    document.formatFlags |= FormatLineBreak | FormatSpaceIndent;
    document.formatFlags &= static_cast<uint16_t>(~FormatNoDeclaration);
  } else {
    // Each branch sets its own flags and clears the other's, so one request can be written in both
    // forms in either order.
    document.formatFlags &= static_cast<uint16_t>(~(FormatLineBreak | FormatSpaceIndent));
    document.formatFlags |= FormatNoDeclaration;
  }
  uint32_t length = 0;
  const char* text = ok ? document.WriteText(&length, 0) : nullptr;
  if (text == nullptr) {
    ok = false;
    return std::string();
  }
  return std::string(text, length);
}

// Climbs from the element and puts each key in front: "Brightness", then "Display/Brightness". The
// topmost node has no parent and adds nothing.
std::string SettingsPlace(const XmlNode* node) {
  std::string place;
  for (; node != nullptr && node->parent != nullptr; node = node->parent)
    place = place.empty() ? std::string(KeyOf(node)) : std::string(KeyOf(node)) + "/" + place;
  return place;
}

void CollectSettings(const XmlNode* node, std::vector<Setting>* settings) {
  if (strcmp(node->name, "parm") == 0) {
    settings->push_back(SettingAt(node));
    return;
  }
  if (strcmp(node->name, kCharacteristic) != 0) return;
  // Depth-first through the parent links, so that no nesting is too deep.
  const XmlNode* top = node;
  const XmlNode* current = node->firstChild;
  while (current != nullptr) {
    if (strcmp(current->name, "parm") == 0) settings->push_back(SettingAt(current));
    // Only groups are entered; what lies inside other elements is passed over.
    if (current->firstChild != nullptr && strcmp(current->name, kCharacteristic) == 0) {
      current = current->firstChild;
      continue;
    }
    while (current != top && current->nextSibling == nullptr) current = current->parent;
    // The climb has come back to the starting group, so its own siblings are not collected.
    if (current == top) break;
    current = current->nextSibling;
  }
}
