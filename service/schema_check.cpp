// Schema check of a store: one walk of the store's tree beside the schema's, with an
// explicit stack (a store edited by hand may nest deeper than a request).
// A group no schema declares below an open group is not looked into: what
// is there is the store's own.
#include "service/schema_check.h"

#include <cstring>

#include "platform/qxapi.h"
#include "xml/document.h"

namespace {

// Null means the attribute is absent, which callers keep apart from an empty value: an absent key
// skips the element, an absent datatype skips the datatype comparison. The pointer belongs to the
// document and lives as long as it does.
const char* AttributeOf(const XmlNode* node, const char* name) {
  for (const XmlAttribute* a = node->firstAttribute; a != nullptr; a = a->next)
    if (strcmp(a->name, name) == 0) return a->value;
  return nullptr;
}

// One group still to be walked. The root's path is empty, so "Display/" plus "Brightness" gives
// "Display/Brightness" and a top-level name stands alone.
struct Level {
  const XmlNode* node;
  const SchemaGroup* group;  // null: undeclared in a closed group
  std::string path;          // ends in "/" below the root
};

}  // namespace

bool CheckStoreSchema(const char* text, const Schema& schema, std::vector<SchemaFinding>* findings,
                    std::string* error) {
  XmlDocument document;
  // References are decoded so that names and values are checked as the characters they stand for,
  // as the store itself reads them.
  document.options = ParseCharacterReferences;
  if (!document.ParseText(text)) {
    if (document.lastError == ParseErrorOutOfMemory) {
      // An empty error is how the caller tells a memory shortage from text that does not parse.
      error->clear();
      return false;
    }
    *error = LineColumn(text, document.textOffset) + ": " + document.GetErrorText();
    return false;
  }
  ElementPositions positions;
  positions.Number(text, document.root);
  std::vector<Level> stack = {{document.root, &schema.root, ""}};
  while (!stack.empty()) {
    // Copied before the pop, which destroys the element on the stack.
    Level level = stack.back();
    stack.pop_back();
    bool closed = level.group == nullptr || !level.group->open;
    std::vector<std::string> groupNames, settingNames;
    if (level.group != nullptr) {
      for (const SchemaGroup& group : level.group->groups) groupNames.push_back(group.type);
      for (const SchemaSetting& setting : level.group->settings) settingNames.push_back(setting.name);
    }
    // Children go on the stack last first, so findings come in text order.
    std::vector<Level> below;
    for (const XmlNode* child = level.node->firstChild; child != nullptr; child = child->nextSibling) {
      bool characteristic = strcmp(child->name, "characteristic") == 0;
      const char* key = AttributeOf(child, characteristic ? "type" : "name");
      if (key == nullptr || (!characteristic && strcmp(child->name, "parm") != 0)) continue;
      std::string path = level.path + key;
      std::string detail;
      // Checked before any look-up; a group refused here is not descended into.
      if (uint32_t code = CheckXmlText(key, &detail)) {
        findings->push_back({positions.Of(child), path, code, "name: " + detail});
        continue;
      }
      if (characteristic) {
        const SchemaGroup* declared = level.group != nullptr ? level.group->FindGroup(key) : nullptr;
        // One finding stands for the whole undeclared group, since its contents are never pushed.
        if (declared == nullptr && closed) {
          std::string suggestion = SuggestionText(ClosestNames(key, groupNames));
          findings->push_back({positions.Of(child), path, QxResultUnknownName,
                               "no group " + std::string(key) + (level.path.empty() ? "" : " in " + level.path.substr(0, level.path.size() - 1)) +
                                   (suggestion.empty() ? "" : "; " + suggestion)});
          continue;
        }
        if (declared != nullptr) below.push_back({child, declared, path + "/"});
        continue;
      }
      const char* value = AttributeOf(child, "value");
      // A parm without a value is checked as an empty one, not passed over.
      if (value == nullptr) value = "";
      // This comes before the look-up, so even an undeclared setting in an open group is reported
      // for characters XML cannot carry.
      if (uint32_t code = CheckXmlText(value, &detail)) {
        findings->push_back({positions.Of(child), path, code, detail});
        continue;
      }
      const SchemaSetting* setting = level.group != nullptr ? level.group->FindSetting(key) : nullptr;
      if (setting == nullptr) {
        if (!closed) continue;
        std::string suggestion = SuggestionText(ClosestNames(key, settingNames));
        findings->push_back({positions.Of(child), path, QxResultUnknownName,
                             "no setting " + std::string(key) + " in " + level.path.substr(0, level.path.size() - 1) +
                                 (suggestion.empty() ? "" : "; " + suggestion)});
        continue;
      }
      const char* datatype = AttributeOf(child, "datatype");
      // The comparison is by stored datatype: an ipv4 setting stored as "string" passes, while
      // "integer" gives "... is ipv4, stored as integer". The value is then not checked, so the
      // element yields one finding.
      if (datatype != nullptr && strcmp(datatype, SchemaDatatypeName(setting->datatype)) != 0) {
        findings->push_back({positions.Of(child), path, QxResultDatatypeChange,
                             std::string(key) + " is " + SchemaKindName(*setting) + ", stored as " + datatype});
        continue;
      }
      std::string stored;
      // The canonical value in stored is dropped, because this check only reports.
      if (uint32_t code = CheckSchemaValue(*setting, value, &stored, &detail))
        findings->push_back({positions.Of(child), path, code, detail});
    }
    // With groups A and B, B is pushed first, so A and everything below it is walked before B.
    for (auto it = below.rbegin(); it != below.rend(); ++it) stack.push_back(*it);
  }
  // True means the walk was completed, whether or not it found anything.
  return true;
}
