// The settings as whole documents, for the verbs that back up, restore,
// compare and edit them (export, import, diff, edit, undo, rollback): the
// store's settings read through one Get, what the schema says of them
// (read-only, secret, default), and the Set document an export writes and
// an import reads:
//
//   <?xml version="1.0" encoding="UTF-8"?>
//   <wap-provisioningdoc>
//   	<characteristic type="Display">
//   		<parm name="Brightness" value="80" datatype="integer"/>
//   	</characteristic>
//   </wap-provisioningdoc>
//
// one element a line, a tab a level, every setting with its datatype, so
// that applying it restores each setting exactly.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

// One setting by its place: the groups, outermost first, then its name.
struct StoredSetting {
  std::vector<std::string> keys;
  std::string value;
  std::string datatype;  // "string" when none was given
};

// "Group/Sub/Name".
std::string KeysText(const std::vector<std::string>& keys);

// What the schema says of the settings it declares, by path.
struct SchemaFacts {
  std::set<std::string> readOnly;
  std::set<std::string> secret;
  std::map<std::string, StoredSetting> defaults;  // settings with a default
};
// One describe query of the whole schema; false when it could not be had
// (result and answer then say why).
bool ReadSchemaFacts(SchemaFacts* facts, uint32_t* result, std::string* answer);

// The settings of the store that a Set can write (not the live DeviceInfo,
// not read-only ones), in the store's order, below below (a group's or a
// setting's keys; empty for all). 0, or the Get's result with its answer.
uint32_t ReadStoredSettings(const SchemaFacts& facts, const std::vector<std::string>& below,
                            std::vector<StoredSetting>* settings, std::string* answer);

// What a Set document does to one setting or group.
enum SetItemKind { SetItemParm, SetItemNoParm, SetItemNoGroup };
struct SetItem {
  SetItemKind kind;
  StoredSetting setting;  // keys name the group for SetItemNoGroup
};

// The document of the items, groups shared in the order first named.
// rootAttributes: written as they stand after the root's name (" change=\"import\"").
// comment: an XML comment's text to put before the root, or empty.
std::string WriteSetDocument(const std::vector<SetItem>& items, const std::string& rootAttributes = "",
                             const std::string& comment = "");
std::vector<SetItem> ParmItems(const std::vector<StoredSetting>& settings);

// Reads a document of groups and settings (characteristic and parm
// elements, as WriteSetDocument writes and a Get's answer holds) into
// settings, in document order. False with *error ("LINE:COLUMN: message",
// or what the document holds that is no setting) otherwise.
bool ReadSetDocument(const std::string& text, std::vector<StoredSetting>* settings, std::string* error);

// Whether keys lie at or below below.
bool KeysWithin(const std::vector<std::string>& keys, const std::vector<std::string>& below);
