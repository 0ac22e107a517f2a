// Settings by path: "Network/WiFi/SSID" names the setting SSID in the group
// WiFi inside the group Network, which a provisioning document writes as
// nested <characteristic type="..."> elements around a <parm name="...">.
// A path that ends in "/" names a group. This file reads such paths, builds
// the provisioning documents that carry them, and reads the settings of
// answers back.
#pragma once

#include <string>
#include <vector>

#include "xml/cursor.h"
#include "xml/document.h"

struct SettingsPath {
  std::vector<std::string> groups;  // characteristic types, outermost first
  std::string name;                 // the last name; empty for the whole store
  bool isGroup = false;             // "A/B/" (or a one-name path): the name is a group
};

// Reads text ("A/B/C", "/A/B/C", "A/B/", "/"). A leading "/" is allowed and
// means the same. False with *error set for an empty name ("A//B") or a
// control character, which the store's documents cannot carry.
bool ParseSettingsPath(const std::string& text, SettingsPath* path, std::string* error);
std::string PathText(const SettingsPath& path);

// A provisioning document under construction; every name and value goes
// through the document library's writer and is escaped there.
struct ProvisioningRequest {
  XmlDocument document;
  bool ok;

  ProvisioningRequest();
  // The innermost of the nested characteristics for groups, made where
  // missing, so that paths sharing a group share its element.
  XmlCursor Group(const std::vector<std::string>& groups);
  // Adds <element key="keyValue" [value="value"]/> as the last child of at;
  // a null key adds no key attribute.
  void Add(XmlCursor at, const char* element, const char* key, const std::string& keyValue,
           const std::string* value = nullptr);
  // The request laid out one element a line; or, not laidOut, in one line
  // without a declaration, the form the service answers fastest (a Get of
  // settings is then answered without parsing, and by a process that has
  // not read the store, from the snapshot beside it).
  std::string Text(bool laidOut = true);
};

// One setting of an answer.
struct Setting {
  std::string path;      // Group/Sub/Name
  std::string value;     // as stored, unescaped
  std::string datatype;  // empty when the answer gives none
};

// The place of an element of an answer as a settings path: the types of the
// characteristics above it, then its own type or name.
std::string SettingsPlace(const XmlNode* node);
// The parm at node, or every parm in the characteristic at node and below
// it, in document order.
void CollectSettings(const XmlNode* node, std::vector<Setting>* settings);
