// Store snapshot: a cache of the store's settings beside the store file
// (settings.xml.snapshot), so that a process that starts for one Get finds
// one setting without parsing the whole store. It is never the place a
// setting lives: it names the identities (store_file.h) of the store file
// and of the journal it was made from, and is used only while both files
// still have exactly those identities; anything else - missing, stale,
// damaged, not this user's - and the store is read as always, which is the
// definition, and the snapshot made again.
//
// The bytes, in the host's own order (a snapshot is never used on another
// file, let alone another machine):
//
//   header   136 bytes: "KSNP", version, the store's identity, the
//            journal's, the count of settings, where their strings start,
//            the file's size, and a checksum of the header's bytes before it
//   entries  count records of 32 bytes, sorted by key: where the setting's
//            strings are, the lengths of key, value and datatype, whether it
//            has a value and a datatype, and a checksum of the record, its
//            place and its strings
//   strings  key, value and datatype of each setting, one after the other
//
// A key is the setting's path: the type of each group from the root down,
// each followed by a zero byte, then the setting's name. Only the record a
// look-up finds is checked against its checksum: a damaged record the
// search passes leads it astray at worst, to "missing", which the caller
// answers from the store; a found record is its own setting or damage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "service/direct_answer.h"
#include "service/store_file.h"
#include "xml/document.h"

constexpr uint32_t kSnapshotHeaderSize = 136;
constexpr uint32_t kSnapshotEntrySize = 32;

// The snapshot's bytes for store (parsed, the journal's records applied),
// read from files of these identities; false only when memory ran out or a
// string is too long for the format.
bool BuildStoreSnapshot(const XmlDocument& store, const StoreFileIdentity& storeFile,
                        const StoreFileIdentity& journalFile, std::string* bytes);

// Where a snapshot's bytes are read from: size bytes, read at offsets by
// read (false when they could not be).
struct SnapshotSource {
  void* context;
  uint64_t size;
  bool (*read)(void* context, uint64_t offset, size_t count, char* into);
};
// A snapshot held in memory as a SnapshotSource.
SnapshotSource MemorySnapshot(const std::string& bytes);

enum SnapshotFind : uint8_t { SnapshotFound, SnapshotMissing, SnapshotDamaged };

struct SnapshotSetting {
  std::string value;
  std::string datatype;
  bool hasValue = false;
  bool hasDatatype = false;
};

struct StoreSnapshotView {
  SnapshotSource source{};
  StoreFileIdentity storeFile{};
  StoreFileIdentity journalFile{};
  uint64_t count = 0;
  uint64_t stringsAt = 0;

  // Reads and checks the header: false when it is not a whole snapshot of
  // this version (too short, another size than it says, a bad checksum,
  // entries that do not fit).
  bool Open(const SnapshotSource& from);
  // The setting at key (the path as above).
  SnapshotFind Find(const std::string& key, SnapshotSetting* setting) const;
};

// The snapshot as a DirectLookup for AnswerDirectlyFrom: groups are the
// paths so far, settings are looked up by their whole key. damaged is set
// when a look-up found a record that does not check out.
struct SnapshotLookup {
  const StoreSnapshotView* view;
  std::string paths[33];  // one per level the direct answer takes, and the root's
  SnapshotSetting found;
  bool damaged = false;

  DirectLookup AsLookup();
};
