// Settings as whole documents: read from the store with one Get of
// everything, judged by one describe query of the schema, and written as a
// Set document by hand, so that the bytes of an export depend on the
// settings alone (the order, the escapes, the layout), which is what makes
// an export of a restored store equal to the export it was restored from.
#include "tools/settings_document.h"

#include <cstring>

#include "platform/qxapi.h"
#include "tools/diagnosis.h"
#include "tools/service_client.h"
#include "tools/settings_path.h"
#include "xml/document.h"

namespace {

constexpr char kDeviceInfo[] = "DeviceInfo";

// The first attribute of that name, or null when the node has none. An attribute present but empty
// gives an empty string instead, and callers rely on the difference.
const char* AttributeOf(const XmlNode* node, const char* name) {
  for (const XmlAttribute* a = node->firstAttribute; a != nullptr; a = a->next)
    if (strcmp(a->name, name) == 0) return a->value;
  return nullptr;
}

bool Named(const XmlNode* node, const char* name) { return strcmp(node->name, name) == 0; }

// The options are set before the parse, since they steer how it treats character references in the
// answer. A true return also promises a root, so callers walk document->root without testing it.
bool ParseAnswer(const std::string& answer, XmlDocument* document) {
  document->options = ParseCharacterReferences;
  return document->ParseText(answer.c_str()) && document->root != nullptr;
}

// Walks the schema depth first with keys as the path to the current node: each child pushes its
// key and pops it after its subtree, so keys leaves as it came in. A parm B inside a group A is
// recorded under "A/B", the same text ReadStoredSettings looks up.
void CollectFacts(const XmlNode* node, std::vector<std::string>* keys, SchemaFacts* facts) {
  for (const XmlNode* child = node->firstChild; child != nullptr; child = child->nextSibling) {
    bool group = Named(child, "characteristic");
    if (!group && !Named(child, "parm")) continue;
    const char* key = AttributeOf(child, group ? "type" : "name");
    // Skipped before the push, so that push and pop stay paired; a group without a type is passed
    // over with all it holds.
    if (key == nullptr) continue;
    keys->push_back(key);
    if (group) {
      CollectFacts(child, keys, facts);
    } else {
      std::string path = KeysText(*keys);
      const char* access = AttributeOf(child, "access");
      if (access != nullptr && strcmp(access, "read-only") == 0) facts->readOnly.insert(path);
      if (AttributeOf(child, "secret") != nullptr) facts->secret.insert(path);
      const char* value = AttributeOf(child, "default");
      // Tested for null, not for empty: a default of "" is a default too, while a setting without
      // the attribute gets no entry.
      if (value != nullptr) {
        const char* datatype = AttributeOf(child, "datatype");
        facts->defaults[path] = StoredSetting{*keys, value, datatype != nullptr ? datatype : "string"};
      }
    }
    keys->pop_back();
  }
}

// Declared ahead because CollectElement and CollectParms call each other, one level of groups per
// round.
bool CollectParms(const XmlNode* node, std::vector<std::string>* keys, std::vector<StoredSetting>* settings,
                  std::string* error);

// The parm at child, or every parm of the group at child, with its keys;
// false at an element that is no group or setting.
bool CollectElement(const XmlNode* child, std::vector<std::string>* keys, std::vector<StoredSetting>* settings,
                    std::string* error) {
  bool group = Named(child, "characteristic");
  if (!group && !Named(child, "parm")) {
    *error = "<" + std::string(child->name) + "> is not a group or a setting: the file is to hold " +
             "<characteristic type> and <parm name value [datatype]> elements only";
    return false;
  }
  const char* key = AttributeOf(child, group ? "type" : "name");
  if (key == nullptr || *key == '\0') {
    *error = std::string("a <") + child->name + "> without its " + (group ? "type" : "name");
    return false;
  }
  // Popped only on success. After a false return the failing path is still in keys, so a caller
  // that goes on with another element must clear it first.
  keys->push_back(key);
  if (group) {
    if (!CollectParms(child, keys, settings, error)) return false;
  } else {
    const char* value = AttributeOf(child, "value");
    // Only a missing value is refused; value="" is a setting holding the empty string.
    if (value == nullptr) {
      *error = "the setting " + KeysText(*keys) + " has no value";
      return false;
    }
    const char* datatype = AttributeOf(child, "datatype");
    settings->push_back(StoredSetting{*keys, value, datatype != nullptr ? datatype : "string"});
  }
  keys->pop_back();
  return true;
}

// Stops at the first element that fails; settings keeps what was collected before it.
bool CollectParms(const XmlNode* node, std::vector<std::string>* keys, std::vector<StoredSetting>* settings,
                  std::string* error) {
  for (const XmlNode* child = node->firstChild; child != nullptr; child = child->nextSibling)
    if (!CollectElement(child, keys, settings, error)) return false;
  return true;
}

// Tab, line feed and carriage return go out as numeric references because an XML parser turns the
// literal characters into spaces inside an attribute value, which would change the setting on
// reading back. Other bytes pass unchanged: a<b becomes a&lt;b.
void PutEscaped(std::string* out, const std::string& text) {
  for (char c : text) {
    switch (c) {
      case '&': *out += "&amp;"; break;
      case '<': *out += "&lt;"; break;
      case '>': *out += "&gt;"; break;
      case '"': *out += "&quot;"; break;
      case '\t': *out += "&#9;"; break;
      case '\n': *out += "&#10;"; break;
      case '\r': *out += "&#13;"; break;
      default: *out += c;
    }
  }
}

// The groups of a document under construction, each holding its items in
// the order first named.
struct GroupNode {
  std::string type;
  // The index points into groups when the flag is true and into items when it is false, so groups
  // and items can interleave as they were named.
  std::vector<std::pair<bool, size_t>> order;  // (is a group, index)
  std::vector<GroupNode> groups;
  // Borrowed from the vector given to WriteSetDocument, which must stay unchanged until the tree
  // is written.
  std::vector<const SetItem*> items;

  // Finds the group or appends it, so a type occurs once per parent. The pointer leads into
  // groups, and a later Child on the same parent may move that vector's elements; use it at once
  // to go down and do not keep it.
  GroupNode* Child(const std::string& childType) {
    for (auto& entry : order)
      if (entry.first && groups[entry.second].type == childType) return &groups[entry.second];
    groups.push_back(GroupNode{childType, {}, {}, {}});
    order.push_back({true, groups.size() - 1});
    return &groups.back();
  }

  void Write(std::string* out, int depth) const {
    for (const auto& entry : order) {
      out->append(static_cast<size_t>(depth), '\t');
      if (entry.first) {
        const GroupNode& group = groups[entry.second];
        *out += "<characteristic type=\"";
        PutEscaped(out, group.type);
        *out += "\">\n";
        group.Write(out, depth + 1);
        out->append(static_cast<size_t>(depth), '\t');
        *out += "</characteristic>\n";
        continue;
      }
      const SetItem& item = *items[entry.second];
      // The last key names the item itself, the earlier ones became the groups around it. back()
      // needs at least one key, which WriteSetDocument ensures by passing over items without keys.
      const std::string& key = item.setting.keys.back();
      switch (item.kind) {
        case SetItemParm:
          *out += "<parm name=\"";
          PutEscaped(out, key);
          *out += "\" value=\"";
          PutEscaped(out, item.setting.value);
          *out += "\" datatype=\"";
          // The same fallback as in reading, so an empty datatype and "string" give the same
          // bytes.
          PutEscaped(out, item.setting.datatype.empty() ? "string" : item.setting.datatype);
          *out += "\"/>\n";
          break;
        case SetItemNoParm:
          *out += "<noparm name=\"";
          PutEscaped(out, key);
          *out += "\"/>\n";
          break;
        case SetItemNoGroup:
          *out += "<nocharacteristic type=\"";
          PutEscaped(out, key);
          *out += "\"/>\n";
          break;
      }
    }
  }
};

}  // namespace

std::string KeysText(const std::vector<std::string>& keys) {
  std::string text;
  for (const std::string& key : keys) text += (text.empty() ? "" : "/") + key;
  return text;
}

// Compares whole keys, not text: A/B/x lies within A/B, but A/Bc does not. A path lies within
// itself, and an empty below takes in everything.
bool KeysWithin(const std::vector<std::string>& keys, const std::vector<std::string>& below) {
  if (keys.size() < below.size()) return false;
  for (size_t i = 0; i < below.size(); ++i)
    if (keys[i] != below[i]) return false;
  return true;
}

// False with *result at 0 means that the request succeeded but its answer did not parse, so
// callers must look at the return value and not at the result alone. The facts are then empty.
bool ReadSchemaFacts(SchemaFacts* facts, uint32_t* result, std::string* answer) {
  *facts = SchemaFacts();
  *result = SendRequest(ActionGet, "<wap-provisioningdoc><characteristic-query describe=\"true\"/></wap-provisioningdoc>",
                        0, answer);
  XmlDocument document;
  if (*result != 0 || !ParseAnswer(*answer, &document)) return false;
  std::vector<std::string> keys;
  CollectFacts(document.root, &keys, facts);
  return true;
}

uint32_t ReadStoredSettings(const SchemaFacts& facts, const std::vector<std::string>& below,
                            std::vector<StoredSetting>* settings, std::string* answer) {
  settings->clear();
  uint32_t result = SendRequest(ActionGet, "<wap-provisioningdoc><characteristic-query/></wap-provisioningdoc>", 0,
                                answer);
  if (result != 0) return result;
  XmlDocument document;
  if (!ParseAnswer(*answer, &document)) return QxResultOutOfMemory;
  std::vector<StoredSetting> all;
  std::vector<std::string> keys;
  std::string error;
  for (const XmlNode* child = document.root->firstChild; child != nullptr; child = child->nextSibling) {
    // The live DeviceInfo and the answer's warnings are not settings a Set
    // could write.
    if (!Named(child, "characteristic") && !Named(child, "parm")) continue;
    const char* type = AttributeOf(child, "type");
    if (Named(child, "characteristic") && type != nullptr && strcmp(type, kDeviceInfo) == 0) continue;
    // Each top-level element starts from an empty path, even after one whose collecting broke off
    // midway.
    keys.clear();
    CollectElement(child, &keys, &all, &error);
  }
  for (StoredSetting& setting : all) {
    if (facts.readOnly.count(KeysText(setting.keys)) != 0) continue;
    if (!KeysWithin(setting.keys, below)) continue;
    // Moved last, since both tests above still read the keys.
    settings->push_back(std::move(setting));
  }
  return 0;
}

std::vector<SetItem> ParmItems(const std::vector<StoredSetting>& settings) {
  std::vector<SetItem> items;
  items.reserve(settings.size());
  for (const StoredSetting& setting : settings) items.push_back(SetItem{SetItemParm, setting});
  return items;
}

// Builds the tree first and prints it after, so items of one group come together where that group
// was first named: A/x, B/y, A/z gives A with x and z, then B with y. rootAttributes and comment
// go in unescaped: the first must bring its own leading space, the second must not contain "--",
// and needs a final newline if the closing mark is to stand on its own line.
std::string WriteSetDocument(const std::vector<SetItem>& items, const std::string& rootAttributes,
                             const std::string& comment) {
  GroupNode root;
  for (const SetItem& item : items) {
    if (item.setting.keys.empty()) continue;
    GroupNode* at = &root;
    // Stops before the last key: for A/B/c it enters A, then B, and c becomes the item there. With
    // a single key the loop does not run and the item lands directly under the root.
    for (size_t i = 0; i + 1 < item.setting.keys.size(); ++i) at = at->Child(item.setting.keys[i]);
    at->items.push_back(&item);
    at->order.push_back({false, at->items.size() - 1});
  }
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  if (!comment.empty()) text += "<!--\n" + comment + "-->\n";
  text += "<wap-provisioningdoc" + rootAttributes + ">\n";
  root.Write(&text, 1);
  text += "</wap-provisioningdoc>\n";
  return text;
}

// On false, error says why, and settings may already hold what stood before the faulty element. A
// setting named twice in the text is listed twice.
bool ReadSetDocument(const std::string& text, std::vector<StoredSetting>* settings, std::string* error) {
  settings->clear();
  XmlDocument document;
  document.options = ParseCharacterReferences;
  Diagnosis diagnosis;
  // A diagnosis with a position is prefixed by line and column, as in "3:7: ", followed by the
  // message and any detail.
  if (!Diagnose(text, &document, &diagnosis)) {
    *error = (diagnosis.positioned ? std::to_string(diagnosis.line) + ":" + std::to_string(diagnosis.column) + ": "
                                   : std::string()) +
             diagnosis.message + (diagnosis.detail.empty() ? "" : ": " + diagnosis.detail);
    return false;
  }
  if (!Named(document.root, "wap-provisioningdoc")) {
    *error = "the root element is <" + std::string(document.root->name) + ">, not <wap-provisioningdoc>";
    return false;
  }
  std::vector<std::string> keys;
  return CollectParms(document.root, &keys, settings, error);
}
