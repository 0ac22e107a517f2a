// Change entries: what one committed change of the store did, who made it
// and from where. Every change the store takes (a Set, a configuration
// file, a reset, an import, a rollback, the replay of Sets onto a store
// edited by hand) gets one, numbered by the store's sequence: one number
// per store, rising across folds, rewrites and resets, never given twice.
//
// An entry is written as one line of XML, so the history file beside the
// store is a list of lines and a journal record can carry its entry after
// its request:
//
//   <change seq="42" time="2026-12-25T10:04:11Z" kind="set" uid="0"
//     user="root" pid="812" program="kestro" session="QXAPI_0A1B2C3D"
//     [requester="fleet/42" request-id="r-17"] [reverts="41"]>
//     <parm path="Display/Brightness" old="80" new="40" [datatype="integer"]/>
//     <parm path="Network/WiFi/Passphrase" secret="true" [created|removed="true"]/>
//     <group path="Kiosk" created="true"/>   (or removed="true")
//   </change>
//
// A parm without old was created, one without new was removed; a secret's
// values are never written, only that it changed. The whole line stays one
// line: tab, line feed and carriage return in values are character
// references.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/provisioning.h"
#include "xml/document.h"

struct Schema;

namespace kestro {
namespace detail {

enum ChangeKind : uint8_t {
  ChangeSet,         // a Set request
  ChangeConfigFile,  // a configuration file applied
  ChangeReset,       // the factory defaults in place of the store
  ChangeImport,      // an exported document applied (kestro import)
  ChangeRollback,    // settings put back as they were before an entry
  ChangeUndo,        // the most recent change taken back
  ChangeReplay,      // Sets of the journal applied again onto a store edited by hand
};

// "set", "config-file", "reset", "import", "rollback", "undo", "replay".
const char* ChangeKindName(ChangeKind kind);
// False for a name that is none of those.
bool ChangeKindFromName(const char* name, ChangeKind* kind);

struct SettingChange {
  std::string path;      // Group/Sub/Name (a group's: Group/Sub)
  bool group = false;    // a group created or removed
  bool hadOld = false;   // the setting or group was there before
  bool hasNew = false;   // ... and after
  bool secret = false;   // values not recorded
  std::string oldValue;  // when hadOld and not secret
  std::string newValue;  // when hasNew and not secret
  std::string datatype;  // of the new value, or of the old one when removed
};

struct ChangeEntry {
  uint64_t sequence = 0;
  int64_t time = 0;  // seconds since 1970, UTC
  ChangeKind kind = ChangeSet;
  uint64_t uid = 0;
  std::string user;     // the user's name, or empty when unknown
  uint64_t pid = 0;
  std::string program;  // the process's short name
  std::string session;  // the name the session was opened with
  // Origin: empty for a local change; else the remote requester and its
  // request id, as the local program that relayed it said.
  std::string requester;
  std::string requestId;
  uint64_t reverts = 0;  // undo and rollback: the entry taken back
  std::vector<SettingChange> settings;
};

// Appends ` name="value"` with value escaped as XML carries it, on one line.
void AppendXmlAttribute(std::string* out, const char* name, const std::string& value);

// The one line (no line feed at its end). Throws std::bad_alloc.
std::string WriteChangeEntry(const ChangeEntry& entry);
// Reads a line WriteChangeEntry wrote; false when it is not one.
bool ReadChangeEntry(const char* text, ChangeEntry* entry);
// The sequence of a line, read without parsing it whole (0 when none).
uint64_t ChangeEntrySequence(const char* text);

// Who changes the store, as this process sees itself: uid and user name,
// pid and program name; session and origin are the caller's.
void FillChangeAuthor(ChangeEntry* entry);

// What a Set request's changes touch, read from the store before the Set
// and again after it, so that the entry names old and new values of what
// really changed and nothing else. Costs a look-up per element of the
// request (and a walk of each group a nocharacteristic removes).
struct ChangeRecorder {
  struct Touched {
    std::vector<std::string> keys;  // the path's steps
    bool group = false;
    bool had = false;
    std::string value;
    std::string datatype;
    bool secret = false;
  };
  std::vector<Touched> touched;

  // Before the Set walk. schema: null, or the schema that says which
  // settings are secret. Throws std::bad_alloc.
  void Before(const XmlDocument& request, XmlDocument* store, StoreIndex* index, const Schema* schema);
  // After a walk that changed the store: the settings that differ.
  std::vector<SettingChange> After(XmlDocument* store, StoreIndex* index) const;
};

// Every setting and group that differs between two stores, in the order of
// after's walk and then what only before holds. Secrets by schema.
std::vector<SettingChange> DiffStores(const XmlDocument& before, const XmlDocument& after, const Schema* schema);

// The root attributes by which a Set names what it is, for tools that make
// Sets of their own kind: change="import|rollback|undo" and, for the last
// two, reverts="SEQ". Any other value leaves fallback.
constexpr char kChangeAttribute[] = "change";
constexpr char kRevertsAttribute[] = "reverts";
ChangeKind KindOfRequest(const XmlDocument& request, ChangeKind fallback, uint64_t* reverts);

// Whether the setting at path (Group/Sub/Name) is a secret of schema.
bool IsSecretPath(const Schema* schema, const std::vector<std::string>& keys);

}  // namespace detail
}  // namespace kestro
