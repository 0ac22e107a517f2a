// Provisioning: the walk of one request document against the store. A Get
// walks once, answering queries. A Set walks twice: first every change in
// document order (parm, noparm, nocharacteristic), then every query, so
// that a query inside a Set sees the changes made around it.
//
// The walk recurses once per characteristic level of the request; the
// parser keeps requests within 64 levels, so the recursion is bounded.
// Store lookups read the records directly; every edit goes through
// XmlCursor, so the document's own rules (strings copied, text cleared when
// an element gains a child) hold for the store and the answer alike.
#include "service/provisioning.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "platform/qxapi.h"
#include "service/device_info.h"
#include "service/schema.h"
#include "xml/cursor.h"
#include "xml/merge.h"

namespace {

constexpr char kCharacteristic[] = "characteristic";
constexpr char kParm[] = "parm";
constexpr char kCharacteristicError[] = "characteristic-error";
constexpr char kParmError[] = "parm-error";

// --- Elements and attributes ---

bool Named(const XmlNode* node, const char* name) { return strcmp(node->name, name) == 0; }

const char* AttributeOf(const XmlNode* node, const char* name) {
  for (const XmlAttribute* a = node->firstAttribute; a != nullptr; a = a->next)
    if (strcmp(a->name, name) == 0) return a->value;
  return nullptr;
}

// The first child named element whose key attribute equals key: the store
// keeps its own order, and the first of two equal keys is the one in force.
XmlNode* FindChild(const XmlNode* parent, const char* element, const char* keyName,
                   const char* key) {
  if (parent == nullptr) return nullptr;
  for (XmlNode* child = parent->firstChild; child != nullptr; child = child->nextSibling) {
    if (!Named(child, element)) continue;
    const char* value = AttributeOf(child, keyName);
    if (value != nullptr && strcmp(value, key) == 0) return child;
  }
  return nullptr;
}

// FindChild through the index (service/store_index.h): the parent's
// children are entered on first use.
XmlNode* FindIndexedChild(StoreIndex* index, const XmlNode* parent, const char* element,
                          const char* keyName, const char* key) {
  if (index == nullptr) return FindChild(parent, element, keyName, key);
  return index->Find(parent, strcmp(element, kCharacteristic) == 0, key);
}

void NoteNewChild(StoreIndex* index, const XmlNode* parent, XmlNode* child, const char* key) {
  if (index != nullptr) index->NoteNewChild(parent, child, key);
}

void ForgetChild(StoreIndex* index, XmlNode* element) {
  if (index != nullptr) index->Forget(element);
}

// A new element last among parent's children, the cursor on it. After the
// last child the tables know, the children are not walked to find the end.
bool AppendChild(XmlDocument* store, StoreIndex* index, XmlNode* parent, const char* name, XmlCursor* cursor) {
  XmlNode* last = index != nullptr ? index->LastChild(parent) : nullptr;
  cursor->Attach(store, parent);
  if (last != nullptr) {
    XmlNode* added = cursor->InsertElementAfter(name, last);
    if (added == nullptr) return false;
    cursor->Attach(store, added);
    return true;
  }
  return cursor->InsertElement(name, InsertLastChild);
}

// --- Datatypes ---

bool IsKnownDatatype(const char* datatype) {
  return strcmp(datatype, "string") == 0 || strcmp(datatype, "integer") == 0 ||
         strcmp(datatype, "boolean") == 0;
}

// integer: a signed 64-bit decimal number; boolean: true, false, 1, 0, yes
// or no, in any case.
bool ValueFits(const char* datatype, const char* value) {
  if (strcmp(datatype, "integer") == 0) {
    const char* digits = value[0] == '-' || value[0] == '+' ? value + 1 : value;
    if (digits[0] == '\0') return false;
    for (const char* p = digits; *p != '\0'; ++p)
      if (*p < '0' || *p > '9') return false;
    errno = 0;
    char* end = nullptr;
    strtoll(value, &end, 10);
    return errno == 0 && *end == '\0';
  }
  if (strcmp(datatype, "boolean") == 0) return CanonicalBoolean(value) != nullptr;
  return true;
}

// What a Set stores for a value of datatype: booleans in their one spelling.
const char* StoredForm(const char* datatype, const char* value) {
  const char* canonical = strcmp(datatype, "boolean") == 0 ? CanonicalBoolean(value) : nullptr;
  return canonical != nullptr ? canonical : value;
}

const char* DatatypeOf(const XmlNode* parm) {
  const char* datatype = AttributeOf(parm, "datatype");
  return datatype != nullptr ? datatype : "string";
}

// --- The walk ---

// One characteristic level of the store as the request walks it. A level
// that the request names but the store lacks has no node until a Set puts
// a setting into it; then it is created with every missing level above it.
struct StoreLevel {
  StoreLevel* parent;
  XmlNode* node;      // null while the characteristic does not exist
  const char* type;   // the request's type, for creating it
  bool live;          // DeviceInfo: read-only, answered from the host
  // The schema's group for this level, null when none declares it; closed:
  // a Set may only name what that group declares (a stored group that a
  // closed group does not declare is closed, declaring nothing).
  const SchemaGroup* schema;
  bool closed;
};

enum Pass { PassChanges, PassQueries };

struct Failure {
  uint32_t code;
  std::string detail;
};

struct Walk {
  XmlDocument* request;
  XmlDocument* store;
  RequestKind kind;
  ProvisioningOutcome outcome;
  // DeviceInfo as a document of its own, built at its first use in a request.
  XmlDocument live;
  bool liveBuilt = false;
  StoreIndex* index = nullptr;  // the store's look-up tables, or null
  const Schema* schema = nullptr;
  bool enforce = false;  // refuse what does not fit the schema

  XmlNode* LiveDeviceInfo();
  bool Materialize(StoreLevel* level);
  void RemoveFromStore(XmlNode* element);
  void Fail(XmlNode* element, const Failure& failure);
  void WalkLevel(XmlNode* requestParent, StoreLevel* level, Pass pass);
  bool ChangeElement(XmlNode* element, StoreLevel* level, Failure* failure);
  bool AnswerParmQuery(XmlNode* element, StoreLevel* level, Failure* failure);
  bool AnswerCharacteristicQuery(XmlNode* element, StoreLevel* level, Failure* failure);
  bool AnswerWholeStore(XmlNode* element, bool ownSettingsOnly);
  bool AnswerOwnSettings(XmlNode* element, XmlDocument* source, const XmlNode* group);
  XmlNode* CopyAfter(XmlCursor* parent, XmlNode* after, XmlDocument* source, XmlNode* node);
  bool CheckParm(const SchemaSetting* declared, StoreLevel* level, const char* name, const char* value,
                 const char* datatype, std::string* stored, Failure* failure);
  void WarnOfNearName(StoreLevel* level);
  bool DescribeSetting(XmlNode* element, StoreLevel* level, XmlNode* found, Failure* failure);
  bool DescribeGroup(XmlNode* element, StoreLevel* level, bool ownSettingsOnly, Failure* failure);
  XmlNode* FindCharacteristic(StoreLevel* level, const char* type, bool* live);
};

XmlNode* Walk::LiveDeviceInfo() {
  if (liveBuilt) return live.root != nullptr ? live.root->firstChild : nullptr;
  liveBuilt = true;
  // Without memory for it, DeviceInfo is not "not found": the walk reports
  // the shortage.
  if (live.CreateRoot(kProvisioningRoot) == nullptr) {
    outcome.outOfMemory = true;
    return nullptr;
  }
  XmlCursor cursor;
  cursor.Attach(&live, live.root);
  if (!cursor.InsertElement(kCharacteristic, InsertLastChild) ||
      cursor.SetAttribute("type", kDeviceInfoType) == nullptr) {
    live.Reset();
    outcome.outOfMemory = true;
    return nullptr;
  }
  for (const DeviceInfoSetting& setting : ReadDeviceInfo()) {
    XmlCursor parm = cursor;
    if (!parm.InsertElement(kParm, InsertLastChild) || parm.SetAttribute("name", setting.name) == nullptr ||
        parm.SetAttribute("value", setting.value.c_str()) == nullptr ||
        parm.SetAttribute("datatype", setting.datatype) == nullptr) {
      live.Reset();
      outcome.outOfMemory = true;
      return nullptr;
    }
  }
  return live.root->firstChild;
}

bool Walk::Materialize(StoreLevel* level) {
  if (level->node != nullptr) return true;
  if (level->parent == nullptr || !Materialize(level->parent)) return false;
  XmlCursor cursor;
  if (!AppendChild(store, index, level->parent->node, kCharacteristic, &cursor) ||
      cursor.SetAttribute("type", level->type) == nullptr) {
    outcome.outOfMemory = true;
    return false;
  }
  level->node = cursor.node;
  NoteNewChild(index, level->parent->node, cursor.node, AttributeOf(cursor.node, "type"));
  outcome.storeChanged = true;
  WarnOfNearName(level);
  return true;
}

// A new group that no schema declares, named like a group the schema or the
// store knows at that place: most likely a typing error, so the answer says
// so, though the group is made as asked.
void Walk::WarnOfNearName(StoreLevel* level) {
  if (level->schema != nullptr || level->parent == nullptr) return;
  std::vector<std::string> known;
  if (const SchemaGroup* parentSchema = level->parent->schema)
    for (const SchemaGroup& group : parentSchema->groups) known.push_back(group.type);
  for (XmlNode* child = level->parent->node->firstChild; child != nullptr; child = child->nextSibling) {
    const char* type = Named(child, kCharacteristic) ? AttributeOf(child, "type") : nullptr;
    if (type != nullptr && child != level->node) known.push_back(type);
  }
  std::vector<std::string> near = ClosestNames(level->type, known);
  if (!near.empty())
    outcome.warnings.push_back({QxWarningNearGroupName, std::string(level->type) + ": " + SuggestionText(near)});
}

// A group left without children loses the layout that stood before its
// first child (the library's rule for every removal), so it is written empty.
void Walk::RemoveFromStore(XmlNode* element) {
  ForgetChild(index, element);
  XmlCursor parent;
  parent.Attach(store, element->parent);
  parent.RemoveChild(element);
  outcome.storeChanged = true;
}

XmlNode* Walk::FindCharacteristic(StoreLevel* level, const char* type, bool* live) {
  *live = level->live;
  if (level->parent == nullptr && strcmp(type, kDeviceInfoType) == 0) {
    *live = true;
    return LiveDeviceInfo();
  }
  if (level->live) return FindChild(level->node, kCharacteristic, "type", type);
  return FindIndexedChild(index, level->node, kCharacteristic, "type", type);
}

// The element becomes <characteristic-error type=...> or <parm-error
// name=...> in its place: every other attribute, its children and its text
// go, and code and desc say what failed.
void Walk::Fail(XmlNode* element, const Failure& failure) {
  outcome.failures++;
  const char* nameValue = AttributeOf(element, "name");
  bool isParm = strcmp(element->name, kParm) == 0 || strcmp(element->name, "noparm") == 0 ||
                strcmp(element->name, "parm-query") == 0 ||
                (nameValue != nullptr && AttributeOf(element, "type") == nullptr);
  const char* keyName = isParm ? "name" : "type";
  const char* keyValue = AttributeOf(element, keyName);
  // The answer names what failed, but never with text no XML reader takes.
  std::string key = SanitizedXmlText(keyValue != nullptr ? keyValue : "");
  std::string desc = QX_GetResultMessage(failure.code);
  if (!failure.detail.empty()) desc += ": " + SanitizedXmlText(failure.detail.c_str());
  char code[11];
  FormatResultCode(failure.code, code);

  XmlCursor cursor;
  cursor.Attach(request, element);
  cursor.RemoveChildren();
  cursor.ClearValue();
  cursor.RemoveAttributes();
  if (cursor.SetName(isParm ? kParmError : kCharacteristicError) == nullptr ||
      cursor.SetAttribute(keyName, key.c_str()) == nullptr ||
      cursor.SetAttribute("code", code) == nullptr || cursor.SetAttribute("desc", desc.c_str()) == nullptr)
    outcome.outOfMemory = true;
}

// Checks that element carries its required attributes and no others.
bool CheckAttributes(const XmlNode* element, const char* const* required, const char* const* optional,
                     Failure* failure) {
  for (const char* const* name = required; *name != nullptr; ++name) {
    if (AttributeOf(element, *name) == nullptr) {
      *failure = {QxResultMissingAttribute, std::string("<") + element->name + "> needs " + *name};
      return false;
    }
  }
  for (const XmlAttribute* a = element->firstAttribute; a != nullptr; a = a->next) {
    bool known = false;
    for (const char* const* name = required; *name != nullptr && !known; ++name) known = strcmp(a->name, *name) == 0;
    for (const char* const* name = optional; *name != nullptr && !known; ++name) known = strcmp(a->name, *name) == 0;
    if (!known) {
      *failure = {QxResultUnknownAttribute, std::string(a->name) + " on <" + element->name + ">"};
      return false;
    }
  }
  return true;
}

const char* const kNone[] = {nullptr};
const char* const kType[] = {"type", nullptr};
const char* const kName[] = {"name", nullptr};
const char* const kNameValue[] = {"name", "value", nullptr};
const char* const kDatatype[] = {"datatype", nullptr};

bool IsQuery(const XmlNode* element) {
  return Named(element, "parm-query") || Named(element, "characteristic-query");
}

bool IsChange(const XmlNode* element) {
  return Named(element, kParm) || Named(element, "noparm") || Named(element, "nocharacteristic");
}

// Whether a describe query stands anywhere below element; the parser keeps
// requests within 64 levels, which bounds the recursion.
bool HoldsDescribe(const XmlNode* element) {
  for (const XmlNode* child = element->firstChild; child != nullptr; child = child->nextSibling)
    if (AttributeOf(child, "describe") != nullptr || HoldsDescribe(child)) return true;
  return false;
}

// Leaf elements hold no elements of their own.
bool CheckLeaf(const XmlNode* element, Failure* failure) {
  if (element->firstChild == nullptr) return true;
  *failure = {QxResultNotAllowed, std::string("<") + element->name + "> holds elements"};
  return false;
}

// One level of either pass: characteristics are followed down (a Get
// names only groups that exist; a Set may create them). The change pass
// makes changes and leaves queries for the query pass, which answers them;
// in a Get, the one pass, anything else fails as not belonging.
void Walk::WalkLevel(XmlNode* requestParent, StoreLevel* level, Pass pass) {
  XmlNode* next = nullptr;
  for (XmlNode* element = requestParent->firstChild; element != nullptr; element = next) {
    next = element->nextSibling;
    Failure failure;
    if (Named(element, kCharacteristic)) {
      if (!CheckAttributes(element, kType, kNone, &failure)) {
        Fail(element, failure);
        continue;
      }
      const char* type = AttributeOf(element, "type");
      bool live = false;
      XmlNode* found = FindCharacteristic(level, type, &live);
      const SchemaGroup* declared = level->schema != nullptr ? level->schema->FindGroup(type) : nullptr;
      bool closed = declared != nullptr ? !declared->open : level->closed || (level->schema != nullptr && !level->schema->open);
      if (enforce && kind == RequestSet && pass == PassChanges) {
        std::string detail;
        if (uint32_t code = CheckXmlText(type, &detail)) {
          Fail(element, {code, std::string("characteristic type: ") + detail});
          continue;
        }
        // A group that a closed group does not declare cannot be made; one
        // that an older store holds may still be emptied.
        bool parentClosed = level->closed || (level->schema != nullptr && !level->schema->open);
        if (declared == nullptr && parentClosed && found == nullptr) {
          std::vector<std::string> known;
          if (level->schema != nullptr)
            for (const SchemaGroup& group : level->schema->groups) known.push_back(group.type);
          std::string suggestion = SuggestionText(ClosestNames(type, known));
          Fail(element, {QxResultUnknownName, std::string("no group ") + type + " in " +
                                                  (level->type != nullptr ? level->type : "the store") +
                                                  (suggestion.empty() ? "" : "; " + suggestion)});
          continue;
        }
      }
      if (found == nullptr && kind == RequestGet && (declared == nullptr || !HoldsDescribe(element))) {
        Fail(element, {QxResultNotFound, std::string("characteristic ") + type});
        continue;
      }
      StoreLevel child = {level, found, type, live, declared, declared == nullptr && closed};
      WalkLevel(element, &child, pass);
      continue;
    }
    bool ok = true;
    if (pass == PassChanges) {
      if (!IsQuery(element)) ok = ChangeElement(element, level, &failure);
    } else if (Named(element, "parm-query")) {
      ok = AnswerParmQuery(element, level, &failure);
    } else if (Named(element, "characteristic-query")) {
      ok = AnswerCharacteristicQuery(element, level, &failure);
    } else if (kind == RequestGet) {
      ok = ChangeElement(element, level, &failure);
    }
    if (!ok) Fail(element, failure);
  }
}

// One parm, noparm or nocharacteristic of a Set; in a Get, or for any other
// element, the failure that says it does not belong.
bool Walk::ChangeElement(XmlNode* element, StoreLevel* level, Failure* failure) {
  if (!IsChange(element)) {
    *failure = {QxResultNotAllowed, std::string("<") + element->name + "> in a " +
                                        (kind == RequestGet ? "Get" : "Set") + " request"};
    return false;
  }
  if (kind == RequestGet) {
    *failure = {QxResultNotAllowed, std::string("<") + element->name + "> in a Get request"};
    return false;
  }
  if (!CheckLeaf(element, failure)) return false;

  if (Named(element, "nocharacteristic")) {
    if (!CheckAttributes(element, kType, kNone, failure)) return false;
    const char* type = AttributeOf(element, "type");
    bool live = false;
    XmlNode* found = FindCharacteristic(level, type, &live);
    if (live) {
      *failure = {QxResultReadOnly, type};
      return false;
    }
    if (found == nullptr) {
      *failure = {QxResultNotFound, std::string("characteristic ") + type};
      return false;
    }
    RemoveFromStore(found);
    return true;
  }

  if (Named(element, "noparm")) {
    if (!CheckAttributes(element, kName, kNone, failure)) return false;
    const char* name = AttributeOf(element, "name");
    if (level->live) {
      *failure = {QxResultReadOnly, name};
      return false;
    }
    XmlNode* found = FindIndexedChild(index, level->node, kParm, "name", name);
    if (found == nullptr) {
      *failure = {QxResultNotFound, std::string("setting ") + name};
      return false;
    }
    RemoveFromStore(found);
    return true;
  }

  // <parm name value [datatype]>
  if (!CheckAttributes(element, kNameValue, kDatatype, failure)) return false;
  const char* name = AttributeOf(element, "name");
  const char* value = AttributeOf(element, "value");
  const char* datatype = AttributeOf(element, "datatype");
  if (level->live) {
    *failure = {QxResultReadOnly, name};
    return false;
  }
  const SchemaSetting* declared = level->schema != nullptr ? level->schema->FindSetting(name) : nullptr;
  std::string checked;
  if (enforce && !CheckParm(declared, level, name, value, datatype, &checked, failure)) return false;
  if (declared != nullptr) {
    // The schema says what the setting is: its value in the form the schema
    // keeps, its datatype the one the schema's kind refines.
    const char* base = SchemaDatatypeName(declared->datatype);
    if (!enforce) checked = StoredForm(base, value);
    XmlNode* found = FindIndexedChild(index, level->node, kParm, "name", name);
    if (found == nullptr && !Materialize(level)) {
      outcome.outOfMemory = true;
      return true;
    }
    XmlCursor cursor;
    if (found != nullptr) {
      cursor.Attach(store, found);
    } else if (!AppendChild(store, index, level->node, kParm, &cursor) ||
               cursor.SetAttribute("name", name) == nullptr) {
      outcome.outOfMemory = true;
      return true;
    } else {
      NoteNewChild(index, level->node, cursor.node, AttributeOf(cursor.node, "name"));
    }
    // A new setting is marked with its datatype even when it is string.
    bool marked = found != nullptr && AttributeOf(cursor.node, "datatype") != nullptr;
    if (cursor.SetAttribute("value", checked.c_str()) == nullptr ||
        ((!marked || strcmp(DatatypeOf(cursor.node), base) != 0) && cursor.SetAttribute("datatype", base) == nullptr)) {
      outcome.outOfMemory = true;
      return true;
    }
    outcome.storeChanged = true;
    return true;
  }
  if (datatype != nullptr && !IsKnownDatatype(datatype)) {
    *failure = {QxResultUnknownDatatype, datatype};
    return false;
  }
  XmlNode* found = FindIndexedChild(index, level->node, kParm, "name", name);
  if (found != nullptr) {
    const char* stored = DatatypeOf(found);
    if (datatype != nullptr && strcmp(datatype, stored) != 0) {
      *failure = {QxResultDatatypeChange, std::string(name) + " is " + stored};
      return false;
    }
    if (!ValueFits(stored, value)) {
      *failure = {QxResultValueMismatch, std::string(name) + " is " + stored};
      return false;
    }
    XmlCursor cursor;
    cursor.Attach(store, found);
    if (cursor.SetAttribute("value", StoredForm(stored, value)) == nullptr) {
      outcome.outOfMemory = true;
      return true;
    }
    outcome.storeChanged = true;
    return true;
  }
  const char* newType = datatype != nullptr ? datatype : "string";
  if (!ValueFits(newType, value)) {
    *failure = {QxResultValueMismatch, std::string(name) + " is " + newType};
    return false;
  }
  if (!Materialize(level)) {
    outcome.outOfMemory = true;
    return true;
  }
  XmlCursor cursor;
  if (!AppendChild(store, index, level->node, kParm, &cursor) || cursor.SetAttribute("name", name) == nullptr ||
      cursor.SetAttribute("value", StoredForm(newType, value)) == nullptr ||
      cursor.SetAttribute("datatype", newType) == nullptr) {
    outcome.outOfMemory = true;
    return true;
  }
  NoteNewChild(index, level->node, cursor.node, AttributeOf(cursor.node, "name"));
  outcome.storeChanged = true;
  return true;
}

// describe="true" or "false" on a query; false with the failure otherwise.
bool ReadDescribe(const XmlNode* element, bool* describe, Failure* failure) {
  const char* text = AttributeOf(element, "describe");
  *describe = text != nullptr && strcmp(text, "true") == 0;
  if (text == nullptr || *describe || strcmp(text, "false") == 0) return true;
  *failure = {QxResultValueMismatch, std::string("describe is boolean: true or false, not ") + text};
  return false;
}

const char* const kDescribe[] = {"describe", nullptr};
const char* const kRecursiveDescribe[] = {"recursive", "describe", nullptr};

// The schema's fields of a setting as attributes of element, after name
// (and value and datatype, when the store holds the setting).
bool PutSchemaFields(XmlCursor* cursor, const SchemaSetting& setting) {
  bool ok = cursor->SetAttribute("datatype", SchemaDatatypeName(setting.datatype)) != nullptr;
  if (setting.kind != SchemaPlain) ok = ok && cursor->SetAttribute("kind", SchemaKindName(setting)) != nullptr;
  if (setting.hasDefault) ok = ok && cursor->SetAttribute("default", setting.defaultValue.c_str()) != nullptr;
  if (setting.hasRange) {
    ok = ok && cursor->SetAttribute("min", std::to_string(setting.minimum).c_str()) != nullptr &&
         cursor->SetAttribute("max", std::to_string(setting.maximum).c_str()) != nullptr;
  }
  if (!setting.unit.empty()) ok = ok && cursor->SetAttribute("unit", setting.unit.c_str()) != nullptr;
  if (!setting.choices.empty()) {
    std::string choices;
    for (const std::string& choice : setting.choices) choices += (choices.empty() ? "" : "|") + choice;
    ok = ok && cursor->SetAttribute("choices", choices.c_str()) != nullptr;
  }
  if (setting.maxLength != 0)
    ok = ok && cursor->SetAttribute("max-length", std::to_string(setting.maxLength).c_str()) != nullptr;
  ok = ok && cursor->SetAttribute("access", setting.readOnly ? "read-only" : "read-write") != nullptr;
  if (setting.secret) ok = ok && cursor->SetAttribute("secret", "true") != nullptr;
  return ok && cursor->SetAttribute("description", setting.description.c_str()) != nullptr;
}

// The schema's checks of one <parm> of a Set; *stored is the value to
// store when the setting is declared.
bool Walk::CheckParm(const SchemaSetting* declared, StoreLevel* level, const char* name, const char* value,
                     const char* datatype, std::string* stored, Failure* failure) {
  std::string detail;
  if (uint32_t code = CheckXmlText(name, &detail)) {
    *failure = {code, "setting name: " + detail};
    return false;
  }
  if (uint32_t code = CheckXmlText(value, &detail)) {
    *failure = {code, std::string(name) + ": " + detail};
    return false;
  }
  if (declared == nullptr) {
    if (!level->closed && (level->schema == nullptr || level->schema->open)) return true;
    std::vector<std::string> known;
    if (level->schema != nullptr)
      for (const SchemaSetting& setting : level->schema->settings) known.push_back(setting.name);
    std::string suggestion = SuggestionText(ClosestNames(name, known));
    *failure = {QxResultUnknownName, std::string("no setting ") + name + " in " +
                                         (level->type != nullptr ? level->type : "the store") +
                                         (suggestion.empty() ? "" : "; " + suggestion)};
    return false;
  }
  if (declared->readOnly) {
    *failure = {QxResultReadOnly, name};
    return false;
  }
  if (datatype != nullptr && strcmp(datatype, SchemaDatatypeName(declared->datatype)) != 0 &&
      strcmp(datatype, SchemaKindName(*declared)) != 0) {
    *failure = {QxResultDatatypeChange, std::string(name) + " is " + SchemaKindName(*declared)};
    return false;
  }
  if (uint32_t code = CheckSchemaValue(*declared, value, stored, &detail)) {
    *failure = {code, detail};
    return false;
  }
  return true;
}

bool Walk::AnswerParmQuery(XmlNode* element, StoreLevel* level, Failure* failure) {
  if (!CheckLeaf(element, failure) || !CheckAttributes(element, kName, kDescribe, failure)) return false;
  bool describe = false;
  if (!ReadDescribe(element, &describe, failure)) return false;
  const char* name = AttributeOf(element, "name");
  // The live DeviceInfo document is not the store's: no tables for it.
  XmlNode* found = level->node == nullptr ? nullptr
                   : level->live        ? FindChild(level->node, kParm, "name", name)
                                        : FindIndexedChild(index, level->node, kParm, "name", name);
  if (describe) return DescribeSetting(element, level, found, failure);
  if (found == nullptr) {
    *failure = {QxResultNotFound, std::string("setting ") + name};
    return false;
  }
  const char* value = AttributeOf(found, "value");
  XmlCursor cursor;
  cursor.Attach(request, element);
  cursor.ClearValue();
  if (cursor.SetName(kParm) == nullptr || cursor.SetAttribute("value", value != nullptr ? value : "") == nullptr ||
      cursor.SetAttribute("datatype", DatatypeOf(found)) == nullptr)
    outcome.outOfMemory = true;
  return true;
}

// A setting's description: the query becomes <parm name=...> with the
// store's value (when it holds one) and the schema's fields. A setting that
// no schema declares is described by what the store says of it.
bool Walk::DescribeSetting(XmlNode* element, StoreLevel* level, XmlNode* found, Failure* failure) {
  const char* name = AttributeOf(element, "name");
  const SchemaSetting* declared = level->schema != nullptr ? level->schema->FindSetting(name) : nullptr;
  if (declared == nullptr && found == nullptr) {
    *failure = {QxResultNotFound, std::string("setting ") + name};
    return false;
  }
  const char* value = found != nullptr ? AttributeOf(found, "value") : nullptr;
  std::string keptName = name;
  XmlCursor cursor;
  cursor.Attach(request, element);
  cursor.ClearValue();
  cursor.RemoveAttributes();
  bool ok = cursor.SetName(kParm) != nullptr && cursor.SetAttribute("name", keptName.c_str()) != nullptr;
  if (ok && found != nullptr) ok = cursor.SetAttribute("value", value != nullptr ? value : "") != nullptr;
  if (ok && declared != nullptr) ok = PutSchemaFields(&cursor, *declared);
  else if (ok) ok = cursor.SetAttribute("datatype", DatatypeOf(found)) != nullptr;
  if (!ok) outcome.outOfMemory = true;
  return true;
}

// A group's description, from the schema alone: the query becomes a
// <characteristic type=... [open="true"] description=...> holding a <parm>
// with the schema's fields for each setting it declares and, unless only
// its own settings are asked for, the groups it declares in the same form.
// At the top without a type: every group of the schema.
bool Walk::DescribeGroup(XmlNode* element, StoreLevel* level, bool ownSettingsOnly, Failure* failure) {
  const char* type = AttributeOf(element, "type");
  const SchemaGroup* group = level->schema;
  if (type != nullptr) group = group != nullptr ? group->FindGroup(type) : nullptr;
  if (group == nullptr) {
    *failure = {QxResultNotFound, std::string("no schema describes ") + (type != nullptr ? type : "the store")};
    return false;
  }
  XmlCursor parent;
  parent.Attach(request, element->parent);
  XmlNode* last = element;
  // Each group's description goes after the one before it, and the query
  // goes at the end; its contents are built below it with an explicit stack
  // of what is left to put.
  struct Pending {
    const SchemaGroup* group;
    XmlNode* node;
  };
  std::vector<Pending> pending;
  std::vector<const SchemaGroup*> tops;
  if (type != nullptr) tops.push_back(group);
  else
    for (const SchemaGroup& child : group->groups) tops.push_back(&child);
  for (const SchemaGroup* top : tops) {
    last = parent.InsertElementAfter(kCharacteristic, last);
    if (last == nullptr) {
      outcome.outOfMemory = true;
      return true;
    }
    pending.push_back({top, last});
  }
  while (!pending.empty()) {
    Pending next = pending.back();
    pending.pop_back();
    XmlCursor node;
    node.Attach(request, next.node);
    bool ok = node.SetAttribute("type", next.group->type.c_str()) != nullptr &&
              (!next.group->open || node.SetAttribute("open", "true") != nullptr) &&
              (next.group->description.empty() ||
               node.SetAttribute("description", next.group->description.c_str()) != nullptr);
    for (const SchemaSetting& setting : next.group->settings) {
      XmlCursor parm = node;
      ok = ok && parm.InsertElement(kParm, InsertLastChild) && parm.SetAttribute("name", setting.name.c_str()) &&
           PutSchemaFields(&parm, setting);
    }
    for (size_t i = 0; !ownSettingsOnly && i < next.group->groups.size(); ++i) {
      XmlCursor sub = node;
      ok = ok && sub.InsertElement(kCharacteristic, InsertLastChild);
      if (ok) pending.push_back({&next.group->groups[i], sub.node});
    }
    if (!ok) {
      outcome.outOfMemory = true;
      return true;
    }
  }
  parent.RemoveChild(element);
  return true;
}

// A top-level query without a type asks for the whole store: the root
// stands for the group, so the query is answered by everything the root
// holds, in the store's order, then the live DeviceInfo (a DeviceInfo kept
// in the store file is hidden by it, as a typed query hides it). With
// recursive="false" only the root's own settings remain, as for any group.
bool Walk::AnswerCharacteristicQuery(XmlNode* element, StoreLevel* level, Failure* failure) {
  bool wholeStore = level->parent == nullptr && AttributeOf(element, "type") == nullptr;
  if (!CheckLeaf(element, failure) ||
      !CheckAttributes(element, wholeStore ? kNone : kType, kRecursiveDescribe, failure))
    return false;
  bool describe = false;
  if (!ReadDescribe(element, &describe, failure)) return false;
  const char* type = AttributeOf(element, "type");
  const char* recursive = AttributeOf(element, "recursive");
  if (recursive != nullptr && strcmp(recursive, "true") != 0 && strcmp(recursive, "false") != 0) {
    *failure = {QxResultValueMismatch, std::string("recursive is boolean: true or false, not ") + recursive};
    return false;
  }
  bool ownSettingsOnly = recursive != nullptr && strcmp(recursive, "false") == 0;
  if (describe) return DescribeGroup(element, level, ownSettingsOnly, failure);
  if (wholeStore) return AnswerWholeStore(element, ownSettingsOnly);
  bool live = false;
  XmlNode* found = FindCharacteristic(level, type, &live);
  if (found == nullptr) {
    *failure = {QxResultNotFound, std::string("characteristic ") + type};
    return false;
  }
  XmlDocument* source = live ? &this->live : store;
  if (ownSettingsOnly) {
    if (!AnswerOwnSettings(element, source, found)) outcome.outOfMemory = true;
    return true;
  }
  XmlCursor parent;
  parent.Attach(request, element->parent);
  if (CopyAfter(&parent, element, source, found) != nullptr) parent.RemoveChild(element);
  return true;
}

// recursive="false": the query element itself becomes the answer - the
// group's name and attributes, then a copy of each of its settings, each
// appended after the one before - so the answer costs one pass over the
// group's children and copies nothing it then throws away.
bool Walk::AnswerOwnSettings(XmlNode* element, XmlDocument* source, const XmlNode* group) {
  XmlCursor answer;
  answer.Attach(request, element);
  answer.RemoveAttributes();
  answer.ClearValue();
  if (answer.SetName(group->name) == nullptr) return false;
  for (const XmlAttribute* a = group->firstAttribute; a != nullptr; a = a->next) {
    if (answer.SetAttribute(a->name, a->value) == nullptr) return false;
  }
  // On the answer for the first copy, then on the newest copy, one level
  // below, where the next one goes after it.
  XmlCursor last = answer;
  bool first = true;
  for (XmlNode* child = group->firstChild; child != nullptr; child = child->nextSibling) {
    if (!Named(child, kParm)) continue;
    XmlCursor from;
    from.Attach(source, child);
    if (!last.InsertCopy(from, first ? InsertLastChild : InsertAfter)) return false;
    first = false;
  }
  return true;
}

// A copy of node, from source, after the child after of parent's element;
// null when memory ran out, which it notes.
XmlNode* Walk::CopyAfter(XmlCursor* parent, XmlNode* after, XmlDocument* source, XmlNode* node) {
  XmlCursor from;
  from.Attach(source, node);
  XmlNode* copy = parent->InsertCopyAfter(from, after);
  if (copy == nullptr) outcome.outOfMemory = true;
  return copy;
}

// The copies go after the query, each after the one before, and the query
// goes; an empty answer leaves the parent as the library leaves an element
// whose last child was removed.
bool Walk::AnswerWholeStore(XmlNode* element, bool ownSettingsOnly) {
  XmlCursor parent;
  parent.Attach(request, element->parent);
  XmlNode* last = element;
  for (XmlNode* child = store->root->firstChild; child != nullptr; child = child->nextSibling) {
    if (ownSettingsOnly && !Named(child, kParm)) continue;
    const char* childType = Named(child, kCharacteristic) ? AttributeOf(child, "type") : nullptr;
    if (childType != nullptr && strcmp(childType, kDeviceInfoType) == 0) continue;
    last = CopyAfter(&parent, last, store, child);
    if (last == nullptr) return true;
  }
  if (!ownSettingsOnly) {
    XmlNode* deviceInfo = LiveDeviceInfo();
    // Null only when memory ran out, which it has noted.
    if (deviceInfo == nullptr || CopyAfter(&parent, last, &live, deviceInfo) == nullptr) return true;
  }
  parent.RemoveChild(element);
  return true;
}

}  // namespace

XmlNode* FindStoreChild(StoreIndex* index, const XmlNode* parent, bool characteristic, const char* key) {
  return characteristic ? FindIndexedChild(index, parent, kCharacteristic, "type", key)
                        : FindIndexedChild(index, parent, kParm, "name", key);
}

void FormatResultCode(uint32_t code, char text[11]) {
  snprintf(text, 11, "0x%08X", static_cast<unsigned>(code));
}

namespace {

// What the request says that the walk will not look at, or (in a Get) will
// only look up, goes into the answer as it stands: element texts, the
// root's attributes and a Get's values that cannot be carried by XML are
// made readable first (a Get of such a name finds nothing). What a Set
// names or stores stays, for the walk to refuse.
void SanitizeRequest(XmlDocument* request, RequestKind kind) {
  std::string detail;
  XmlNode* node = request->root;
  // Each text and value is replaced where it stands, duplicate attributes
  // too; a copy that cannot be had leaves an empty text.
  XmlCursor at;
  while (node != nullptr) {
    at.Attach(request, node);
    if (node->text != nullptr && CheckXmlText(node->text, &detail) != 0 &&
        at.ReplaceValue(SanitizedXmlText(node->text).c_str()) == nullptr) {
      at.ReplaceValue(nullptr);
    }
    if (kind == RequestGet || node == request->root) {
      const char* value;
      for (bool more = at.FirstAttribute(nullptr, &value); more; more = at.NextAttribute(nullptr, &value)) {
        if (CheckXmlText(value, &detail) == 0) continue;
        if (at.SetCurrentAttributeValue(SanitizedXmlText(value).c_str()) == nullptr)
          at.SetCurrentAttributeValue("");
      }
    }
    if (node->firstChild != nullptr) {
      node = node->firstChild;
      continue;
    }
    while (node != nullptr && node->nextSibling == nullptr) node = node->parent;
    if (node != nullptr) node = node->nextSibling;
  }
}

}  // namespace

ProvisioningOutcome ApplyRequest(XmlDocument* request, XmlDocument* store, RequestKind kind,
                                 StoreIndex* index, const Schema* schema, bool enforce) {
  SanitizeRequest(request, kind);
  Walk walk;
  walk.request = request;
  walk.store = store;
  walk.kind = kind;
  walk.outcome = {0, false, false, {}};
  walk.index = index;
  walk.schema = schema;
  walk.enforce = enforce && schema != nullptr;
  StoreLevel top = {nullptr, store->root, nullptr, false, schema != nullptr ? &schema->root : nullptr, false};
  if (kind == RequestSet) walk.WalkLevel(request->root, &top, PassChanges);
  walk.WalkLevel(request->root, &top, PassQueries);
  // The root may say which version of the format it follows; any other
  // attribute of it is reported at the top of the answer, after the walks
  // so that they do not take the report for part of the request.
  for (XmlAttribute* a = request->root->firstAttribute; a != nullptr; a = a->next) {
    // change and reverts say what kind of change a Set is, for its
    // history entry (service/change_entry.h).
    if (strcmp(a->name, "version") == 0 || strcmp(a->name, "change") == 0 || strcmp(a->name, "reverts") == 0)
      continue;
    XmlCursor at;
    at.Attach(request, request->root);
    if (!at.InsertElement(kCharacteristicError, InsertFirstChild)) {
      walk.outcome.outOfMemory = true;
      break;
    }
    // The new element holds its own key, so Fail can name it.
    if (at.SetAttribute("type", "") == nullptr) walk.outcome.outOfMemory = true;
    walk.Fail(at.node, {QxResultUnknownAttribute, std::string(a->name) + " on <" + kProvisioningRoot + ">"});
  }
  return walk.outcome;
}
