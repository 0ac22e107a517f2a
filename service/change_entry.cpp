// Change entries: their one-line form, the recorder that reads what a Set
// touches before and after it, and the difference of two whole stores (a
// reset, an edit by hand caught up with). The line is written by hand, not
// through a document: an entry is made for every Set and must cost little
// beside the Set's own walk; it is read back with the document library.
#include "service/change_entry.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unordered_map>
#include <unordered_set>

#include "service/schema.h"

namespace kestro {
namespace detail {

namespace {

// Turns store changes into lists of path-level changes and converts them to and from one-line XML.
// For a request, Before walks the request and copies the old state of what it names; once the
// request has been applied, After looks up the same paths and keeps the net differences, so the
// two calls must bracket the change. DiffStores instead compares two complete trees, with no
// request to guide it. The resulting changes travel in a ChangeEntry, which WriteChangeEntry and
// ReadChangeEntry carry to text and back. Secret values are left out as the changes are built, so
// they never reach the line.
constexpr const char* kKindNames[] = {"set", "config-file", "reset", "import", "rollback", "undo", "replay"};

bool Named(const XmlNode* node, const char* name) { return strcmp(node->name, name) == 0; }

// The result points into the node's own attribute, so it is good only as long as the document
// keeps that attribute; code that needs the value after a change copies it into a string. Null
// means the attribute is absent, which differs from an empty value.
const char* AttributeOf(const XmlNode* node, const char* name) {
  for (const XmlAttribute* a = node->firstAttribute; a != nullptr; a = a->next)
    if (strcmp(a->name, name) == 0) return a->value;
  return nullptr;
}

// A setting without a datatype counts as "string", so a parm that leaves it out and one that
// spells it out compare as equal.
const char* DatatypeOf(const XmlNode* parm) {
  const char* datatype = AttributeOf(parm, "datatype");
  return datatype != nullptr ? datatype : "string";
}

// An attribute value as XML carries it, on one line.
void PutEscaped(std::string* out, const std::string& text) {
  for (char c : text) {
    switch (c) {
      case '&': *out += "&amp;"; break;
      case '<': *out += "&lt;"; break;
      case '>': *out += "&gt;"; break;
      case '"': *out += "&quot;"; break;
      // A raw line break would split the entry over two lines, and XML parsers turn raw tabs and
      // line breaks in attribute values into spaces. As character references they survive, and
      // ReadChangeEntry parses with ParseCharacterReferences to get them back.
      case '\t': *out += "&#9;"; break;
      case '\n': *out += "&#10;"; break;
      case '\r': *out += "&#13;"; break;
      default: *out += c;
    }
  }
}

// Only the value is escaped; name goes out as it stands and must already be a valid XML name. The
// leading space lets calls follow one another directly after the element name.
void PutAttribute(std::string* out, const char* name, const std::string& value) {
  *out += ' ';
  *out += name;
  *out += "=\"";
  PutEscaped(out, value);
  *out += '"';
}

void PutNumber(std::string* out, const char* name, uint64_t value) { PutAttribute(out, name, std::to_string(value)); }

// The text is UTC, so ParseTimeText can reverse it without knowing a time zone. A time the C
// library cannot break down is written as the epoch, which keeps the attribute readable.
std::string TimeText(int64_t seconds) {
  time_t at = static_cast<time_t>(seconds);
  struct tm utc {};
#ifdef _WIN32
  if (gmtime_s(&utc, &at) != 0) return "1970-01-01T00:00:00Z";
#else
  if (gmtime_r(&at, &utc) == nullptr) return "1970-01-01T00:00:00Z";
#endif
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that a leap day falls at the end of its year: January and
  // February belong to the year before. For 1970-01-01, y becomes 1969, era 4 and yoe 369; doy is
  // 306 and doe 135080, and 4 * 146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // For March and later months the -3 is converted to unsigned and wraps, and the sum wraps back
  // to m - 3, so March counts as month 0 and February as month 11. The 153 / 5 step spreads the 31
  // and 30 day months: April, month 1, starts at day (153 + 2) / 5 = 31.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool ParseTimeText(const char* text, int64_t* seconds) {
  int y, mo, d, h, mi, s;
  char z = 0;
  // All seven conversions must succeed: a text that stops after the seconds yields six and is
  // refused, as is one with another letter in place of the Z.
  if (sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &z) != 7 || z != 'Z') return false;
  *seconds = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + s;
  return true;
}

// An absent attribute and one without leading digits both read as 0. The callers rely on this: a
// sequence of 0 makes an entry invalid, and a reverts of 0 means that none was given.
uint64_t NumberOf(const XmlNode* node, const char* name) {
  const char* text = AttributeOf(node, name);
  return text != nullptr ? strtoull(text, nullptr, 10) : 0;
}

bool Flag(const XmlNode* node, const char* name) {
  const char* text = AttributeOf(node, name);
  return text != nullptr && strcmp(text, "true") == 0;
}

// The keys are joined without a leading slash: "Network" and "WiFi" give "Network/WiFi", and no
// keys give an empty path.
std::string JoinPath(const std::vector<std::string>& keys) {
  std::string path;
  for (const std::string& key : keys) path += (path.empty() ? "" : "/") + key;
  return path;
}

// A null parent gives null, so a walk can go on below a group the store does not have, and
// everything beneath it counts as absent.
const XmlNode* FindChild(StoreIndex* index, const XmlNode* parent, bool group, const char* key) {
  return parent != nullptr ? FindStoreChild(index, parent, group, key) : nullptr;
}

// Every group and setting below a store group, for a nocharacteristic that
// removes it.
void RecordBelow(const XmlNode* group, std::vector<std::string>* keys, const Schema* schema,
                 std::vector<ChangeRecorder::Touched>* touched) {
  // The request names only the group it removes, so the settings that vanish with it must be
  // collected here, while they still exist. Parents are recorded before their children.
  for (const XmlNode* child = group->firstChild; child != nullptr; child = child->nextSibling) {
    bool isGroup = Named(child, "characteristic");
    if (!isGroup && !Named(child, "parm")) continue;
    const char* key = AttributeOf(child, isGroup ? "type" : "name");
    if (key == nullptr) continue;
    // keys is one shared path: each push is matched by the pop at the end of the same round, and
    // the skips above come before the push. A new early exit between the two would leave a stale
    // key in every later path.
    keys->push_back(key);
    ChangeRecorder::Touched t;
    t.keys = *keys;
    t.group = isGroup;
    t.had = true;
    if (!isGroup) {
      const char* value = AttributeOf(child, "value");
      t.value = value != nullptr ? value : "";
      t.datatype = DatatypeOf(child);
      t.secret = IsSecretPath(schema, *keys);
    }
    touched->push_back(std::move(t));
    if (isGroup) RecordBelow(child, keys, schema, touched);
    keys->pop_back();
  }
}

// Walks the request and the store side by side. The request decides which paths are visited and
// the store supplies their old state; elements other than the four kinds tested here, and those
// without a key, are passed over.
void RecordLevel(const XmlNode* requestParent, const XmlNode* storeNode, StoreIndex* index, const Schema* schema,
                 std::vector<std::string>* keys, std::vector<ChangeRecorder::Touched>* touched) {
  for (const XmlNode* element = requestParent->firstChild; element != nullptr; element = element->nextSibling) {
    bool group = Named(element, "characteristic") || Named(element, "nocharacteristic");
    bool setting = Named(element, "parm") || Named(element, "noparm");
    if (!group && !setting) continue;
    const char* key = AttributeOf(element, group ? "type" : "name");
    if (key == nullptr) continue;
    const XmlNode* found = FindChild(index, storeNode, group, key);
    keys->push_back(key);
    // The record holds copies, not node pointers, because the store's nodes may be altered or gone
    // by the time After reads it.
    ChangeRecorder::Touched t;
    t.keys = *keys;
    t.group = group;
    t.had = found != nullptr;
    if (setting && found != nullptr) {
      const char* value = AttributeOf(found, "value");
      t.value = value != nullptr ? value : "";
      t.datatype = DatatypeOf(found);
    }
    // Secrecy comes from the schema and not from the store, so a setting that does not exist yet
    // is marked too. Its old value is still kept in the record, since After needs it to tell
    // whether anything changed.
    if (setting) t.secret = IsSecretPath(schema, *keys);
    touched->push_back(std::move(t));
    // found may be null here, when the request creates the group; the settings below it are then
    // recorded with had false.
    if (Named(element, "characteristic")) RecordLevel(element, found, index, schema, keys, touched);
    else if (Named(element, "nocharacteristic") && found != nullptr) RecordBelow(found, keys, schema, touched);
    keys->pop_back();
  }
}

// Null stands for the side on which the node is absent. For a setting at least one side must be
// given, because the datatype is read from the new node or, for a removal, from the old one.
SettingChange MakeChange(const std::string& path, bool group, const XmlNode* before, const XmlNode* after,
                         bool secret) {
  SettingChange change;
  change.path = path;
  change.group = group;
  change.hadOld = before != nullptr;
  change.hasNew = after != nullptr;
  change.secret = secret;
  if (!group) {
    const XmlNode* typed = after != nullptr ? after : before;
    change.datatype = DatatypeOf(typed);
    // A secret setting keeps hadOld, hasNew and its datatype, but neither value is copied.
    if (!secret && before != nullptr) change.oldValue = AttributeOf(before, "value") ? AttributeOf(before, "value") : "";
    if (!secret && after != nullptr) change.newValue = AttributeOf(after, "value") ? AttributeOf(after, "value") : "";
  }
  return change;
}

bool SameSetting(const XmlNode* a, const XmlNode* b) {
  const char* va = AttributeOf(a, "value");
  const char* vb = AttributeOf(b, "value");
  return strcmp(va != nullptr ? va : "", vb != nullptr ? vb : "") == 0 && strcmp(DatatypeOf(a), DatatypeOf(b)) == 0;
}

// Collects the differences of two trees into changes. At each level, additions and alterations
// come first, in the order of the new tree, then removals in the order of the old one.
struct StoreDiff {
  const Schema* schema;
  std::vector<SettingChange> changes;

  // Everything below one side's group, as created (after) or removed.
  void OneSided(const XmlNode* group, std::vector<std::string>* keys, bool created) {
    for (const XmlNode* child = group->firstChild; child != nullptr; child = child->nextSibling) {
      bool isGroup = Named(child, "characteristic");
      if (!isGroup && !Named(child, "parm")) continue;
      const char* key = AttributeOf(child, isGroup ? "type" : "name");
      if (key == nullptr) continue;
      keys->push_back(key);
      // The group itself is listed and then its contents, so a removed group with two settings
      // gives three changes.
      changes.push_back(MakeChange(JoinPath(*keys), isGroup, created ? nullptr : child, created ? child : nullptr,
                                   !isGroup && IsSecretPath(schema, *keys)));
      if (isGroup) OneSided(child, keys, created);
      keys->pop_back();
    }
  }

  // Both nodes must be non-null and stand at the same path, which keys holds. A group present on
  // both sides yields no change of its own, only those found below it.
  void Level(const XmlNode* before, const XmlNode* after, std::vector<std::string>* keys) {
    // Keys of before's children; the first of two equal keys counts, as
    // in a look-up.
    std::unordered_map<std::string, const XmlNode*> groups, parms;
    // Groups and settings have separate tables, since a group and a setting may share a key at one
    // level. The tables spare a scan of all the old children for each new one.
    for (const XmlNode* child = before->firstChild; child != nullptr; child = child->nextSibling) {
      bool isGroup = Named(child, "characteristic");
      if (!isGroup && !Named(child, "parm")) continue;
      const char* key = AttributeOf(child, isGroup ? "type" : "name");
      if (key != nullptr) (isGroup ? groups : parms).emplace(key, child);
    }
    // Holds the old nodes that were paired with a new one; whatever is not in it after the next
    // loop is reported as removed by the last.
    std::unordered_set<const XmlNode*> matched;
    for (const XmlNode* child = after->firstChild; child != nullptr; child = child->nextSibling) {
      bool isGroup = Named(child, "characteristic");
      if (!isGroup && !Named(child, "parm")) continue;
      const char* key = AttributeOf(child, isGroup ? "type" : "name");
      if (key == nullptr) continue;
      auto& table = isGroup ? groups : parms;
      auto it = table.find(key);
      const XmlNode* old = it != table.end() && matched.count(it->second) == 0 ? it->second : nullptr;
      if (old != nullptr) matched.insert(old);
      keys->push_back(key);
      if (isGroup) {
        if (old == nullptr) {
          changes.push_back(MakeChange(JoinPath(*keys), true, nullptr, child, false));
          OneSided(child, keys, true);
        } else {
          Level(old, child, keys);
        }
      } else if (old == nullptr || !SameSetting(old, child)) {
        // With old null this is a creation, otherwise a new value or datatype: Brightness going
        // from 40 to 55 gives one change with both values.
        changes.push_back(MakeChange(JoinPath(*keys), false, old, child, IsSecretPath(schema, *keys)));
      }
      keys->pop_back();
    }
    for (const XmlNode* child = before->firstChild; child != nullptr; child = child->nextSibling) {
      bool isGroup = Named(child, "characteristic");
      if ((!isGroup && !Named(child, "parm")) || matched.count(child) != 0) continue;
      const char* key = AttributeOf(child, isGroup ? "type" : "name");
      if (key == nullptr) continue;
      keys->push_back(key);
      changes.push_back(MakeChange(JoinPath(*keys), isGroup, child, nullptr, !isGroup && IsSecretPath(schema, *keys)));
      if (isGroup) OneSided(child, keys, false);
      keys->pop_back();
    }
  }
};

}  // namespace

void AppendXmlAttribute(std::string* out, const char* name, const std::string& value) {
  PutAttribute(out, name, value);
}

// The number of a kind is its place in kKindNames, here and in ChangeKindFromName. A new kind
// therefore needs its name at the matching position, or entries would be written under the wrong
// name. A number beyond the table is written as "set".
const char* ChangeKindName(ChangeKind kind) {
  return kind < sizeof kKindNames / sizeof kKindNames[0] ? kKindNames[kind] : "set";
}

bool ChangeKindFromName(const char* name, ChangeKind* kind) {
  for (size_t i = 0; i < sizeof kKindNames / sizeof kKindNames[0]; ++i) {
    if (strcmp(kKindNames[i], name) == 0) {
      *kind = static_cast<ChangeKind>(i);
      return true;
    }
  }
  return false;
}

// A request may name its own kind only as import, rollback or undo; any other name, such as
// "reset", leaves the caller's fallback in force and reverts at 0.
ChangeKind KindOfRequest(const XmlDocument& request, ChangeKind fallback, uint64_t* reverts) {
  *reverts = 0;
  if (request.root == nullptr) return fallback;
  const char* named = AttributeOf(request.root, kChangeAttribute);
  ChangeKind kind = fallback;
  if (named != nullptr && ChangeKindFromName(named, &kind) &&
      (kind == ChangeImport || kind == ChangeRollback || kind == ChangeUndo)) {
    *reverts = NumberOf(request.root, kRevertsAttribute);
    return kind;
  }
  // kind cannot be returned here: a known but disallowed name has already overwritten it.
  return fallback;
}

// Every key but the last is looked up as a group and the last as a setting, so for
// "Network/WiFi/Key" the setting Key is sought in Network, then WiFi. Without a schema, or when
// the schema does not know the path, the answer is false.
bool IsSecretPath(const Schema* schema, const std::vector<std::string>& keys) {
  if (schema == nullptr || keys.empty()) return false;
  const SchemaGroup* group = &schema->root;
  for (size_t i = 0; i + 1 < keys.size() && group != nullptr; ++i) group = group->FindGroup(keys[i].c_str());
  const SchemaSetting* setting = group != nullptr ? group->FindSetting(keys.back().c_str()) : nullptr;
  return setting != nullptr && setting->secret;
}

std::string WriteChangeEntry(const ChangeEntry& entry) {
  std::string line = "<change";
  PutNumber(&line, "seq", entry.sequence);
  PutAttribute(&line, "time", TimeText(entry.time));
  PutAttribute(&line, "kind", ChangeKindName(entry.kind));
  PutNumber(&line, "uid", entry.uid);
  PutAttribute(&line, "user", entry.user);
  PutNumber(&line, "pid", entry.pid);
  PutAttribute(&line, "program", entry.program);
  PutAttribute(&line, "session", entry.session);
  // The two are written together when either is set, so one of them may appear empty. Reading
  // takes an absent attribute as empty, so leaving both out loses nothing.
  if (!entry.requester.empty() || !entry.requestId.empty()) {
    PutAttribute(&line, "requester", entry.requester);
    PutAttribute(&line, "request-id", entry.requestId);
  }
  if (entry.reverts != 0) PutNumber(&line, "reverts", entry.reverts);
  if (entry.settings.empty()) return line + "/>";
  line += '>';
  for (const SettingChange& change : entry.settings) {
    line += change.group ? "<group" : "<parm";
    PutAttribute(&line, "path", change.path);
    if (change.group) {
      line += change.hasNew ? " created=\"true\"" : " removed=\"true\"";
    } else {
      // Without values, the existence of a secret setting before and after needs flags; neither
      // flag means it was altered in place. For other settings the presence of old and new says
      // the same: a creation with value 40 has only new="40", while an empty former value is still
      // written as old="".
      if (change.secret) {
        line += " secret=\"true\"";
        if (!change.hadOld) line += " created=\"true\"";
        if (!change.hasNew) line += " removed=\"true\"";
      } else {
        if (change.hadOld) PutAttribute(&line, "old", change.oldValue);
        if (change.hasNew) PutAttribute(&line, "new", change.newValue);
      }
      if (!change.datatype.empty()) PutAttribute(&line, "datatype", change.datatype);
    }
    line += "/>";
  }
  return line + "</change>";
}

// Fills a local entry and moves it out at the end, so on failure the caller's entry is unchanged.
// The sequence, time and a known kind are required; an absent user, program or similar text reads
// as empty.
bool ReadChangeEntry(const char* text, ChangeEntry* entry) {
  XmlDocument document;
  document.options = ParseCharacterReferences;
  if (!document.ParseText(text) || document.root == nullptr || !Named(document.root, "change")) return false;
  const XmlNode* root = document.root;
  ChangeEntry read;
  read.sequence = NumberOf(root, "seq");
  const char* time = AttributeOf(root, "time");
  const char* kind = AttributeOf(root, "kind");
  if (read.sequence == 0 || time == nullptr || !ParseTimeText(time, &read.time) || kind == nullptr ||
      !ChangeKindFromName(kind, &read.kind))
    return false;
  read.uid = NumberOf(root, "uid");
  read.pid = NumberOf(root, "pid");
  read.reverts = NumberOf(root, "reverts");
  auto text_of = [&](const char* name) {
    const char* value = AttributeOf(root, name);
    return std::string(value != nullptr ? value : "");
  };
  read.user = text_of("user");
  read.program = text_of("program");
  read.session = text_of("session");
  read.requester = text_of("requester");
  read.requestId = text_of("request-id");
  for (const XmlNode* child = root->firstChild; child != nullptr; child = child->nextSibling) {
    bool group = Named(child, "group");
    if (!group && !Named(child, "parm")) continue;
    const char* path = AttributeOf(child, "path");
    // One change without a path refuses the whole entry, whereas child elements of other names are
    // ignored.
    if (path == nullptr) return false;
    SettingChange change;
    change.path = path;
    change.group = group;
    change.secret = Flag(child, "secret");
    if (group || change.secret) {
      // This reverses the flags of WriteChangeEntry: a removed group has no created flag, so
      // hadOld is true and hasNew false.
      change.hadOld = !Flag(child, "created");
      change.hasNew = !Flag(child, "removed");
    } else {
      const char* oldValue = AttributeOf(child, "old");
      const char* newValue = AttributeOf(child, "new");
      change.hadOld = oldValue != nullptr;
      change.hasNew = newValue != nullptr;
      if (oldValue != nullptr) change.oldValue = oldValue;
      if (newValue != nullptr) change.newValue = newValue;
    }
    const char* datatype = AttributeOf(child, "datatype");
    if (datatype != nullptr) change.datatype = datatype;
    read.settings.push_back(std::move(change));
  }
  *entry = std::move(read);
  return true;
}

// Reads the number without parsing the document. The search cannot stop inside a value, because
// PutEscaped writes quotes as &quot;, so the pattern with its bare quote matches only the
// attribute itself. The 6 is the length of the pattern; a text without it gives 0, which no valid
// entry carries.
uint64_t ChangeEntrySequence(const char* text) {
  const char* at = strstr(text, " seq=\"");
  return at != nullptr ? strtoull(at + 6, nullptr, 10) : 0;
}

// Must run before the request is applied, and the request must have a root. Clearing first lets
// one recorder serve several requests.
void ChangeRecorder::Before(const XmlDocument& request, XmlDocument* store, StoreIndex* index, const Schema* schema) {
  touched.clear();
  std::vector<std::string> keys;
  RecordLevel(request.root, store->root, index, schema, &keys, &touched);
}

// Must see the store after the request was applied. Nodes are looked up afresh by path, and a path
// whose state ended as it began gives no change.
std::vector<SettingChange> ChangeRecorder::After(XmlDocument* store, StoreIndex* index) const {
  std::vector<SettingChange> changes;
  std::unordered_set<std::string> seen;
  for (const Touched& t : touched) {
    std::string path = JoinPath(t.keys);
    // A path the request names twice is reported once, with its net effect: Brightness at 40, set
    // to 50 and then 55, gives 40 to 55. The prefix keeps a group and a setting of the same path
    // apart.
    if (!seen.insert((t.group ? "g:" : "p:") + path).second) continue;
    const XmlNode* node = store->root;
    for (size_t i = 0; node != nullptr && i < t.keys.size(); ++i)
      node = FindChild(index, node, t.group || i + 1 < t.keys.size(), t.keys[i].c_str());
    if (t.group) {
      // A group counts only when it appeared or vanished. One that was removed and created again
      // within the request gives no change itself, but its settings are still compared.
      if (t.had != (node != nullptr)) {
        SettingChange change;
        change.path = path;
        change.group = true;
        change.hadOld = t.had;
        change.hasNew = node != nullptr;
        changes.push_back(std::move(change));
      }
      continue;
    }
    if (!t.had && node == nullptr) continue;
    const char* value = node != nullptr ? AttributeOf(node, "value") : nullptr;
    std::string now = value != nullptr ? value : "";
    if (t.had && node != nullptr && now == t.value && t.datatype == DatatypeOf(node)) continue;
    SettingChange change;
    change.path = path;
    change.hadOld = t.had;
    change.hasNew = node != nullptr;
    change.secret = t.secret;
    change.datatype = node != nullptr ? DatatypeOf(node) : t.datatype;
    if (!t.secret) {
      // For a created or removed setting the missing side is an empty string here, so readers must
      // go by hadOld and hasNew, not by an empty value.
      change.oldValue = t.value;
      change.newValue = now;
    }
    changes.push_back(std::move(change));
  }
  return changes;
}

// When either document has no root the list is empty, which looks the same as two equal stores.
std::vector<SettingChange> DiffStores(const XmlDocument& before, const XmlDocument& after, const Schema* schema) {
  StoreDiff diff{schema, {}};
  std::vector<std::string> keys;
  if (before.root != nullptr && after.root != nullptr) diff.Level(before.root, after.root, &keys);
  // A member of a local object is not moved by a plain return, so without std::move the whole list
  // would be copied.
  return std::move(diff.changes);
}

}  // namespace detail
}  // namespace kestro
