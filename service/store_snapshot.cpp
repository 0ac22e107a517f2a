// Store snapshot (store_snapshot.h): made from the parsed store by one walk
// that gathers every setting's key into one buffer, a sort of their places,
// and one pass that writes header, records and strings; read by a binary
// search that asks its source for one record and one key at a time, so a
// look-up reads about twice log2(count) small pieces of the file and
// nothing else. Every number read from the file is checked before it is
// used as an offset or a length.
#include "service/store_snapshot.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

constexpr char kMagic[4] = {'K', 'S', 'N', 'P'};
constexpr uint32_t kVersion = 1;
constexpr uint32_t kHasValue = 1;
constexpr uint32_t kHasDatatype = 2;
// Where the header's checksum sits: it covers the bytes before it.
constexpr uint32_t kHeaderCheckAt = kSnapshotHeaderSize - 8;

uint64_t Mix(uint64_t hash, const void* bytes, size_t count) {
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  for (size_t i = 0; i < count; ++i) {
    hash ^= p[i];
    hash *= 0x100000001B3ull;
  }
  return hash;
}
constexpr uint64_t kHashStart = 0xCBF29CE484222325ull;

void Put32(char* at, uint32_t value) { memcpy(at, &value, 4); }
void Put64(char* at, uint64_t value) { memcpy(at, &value, 8); }
uint32_t Get32(const char* at) {
  uint32_t value;
  memcpy(&value, at, 4);
  return value;
}
uint64_t Get64(const char* at) {
  uint64_t value;
  memcpy(&value, at, 8);
  return value;
}

// An identity as 48 bytes: exists, device, inode, size, the two times.
void PutIdentity(char* at, const StoreFileIdentity& identity) {
  Put64(at, identity.exists ? 1 : 0);
  Put64(at + 8, identity.exists ? identity.device : 0);
  Put64(at + 16, identity.exists ? identity.inode : 0);
  Put64(at + 24, identity.exists ? identity.size : 0);
  Put64(at + 32, identity.exists ? static_cast<uint64_t>(identity.modifiedNs) : 0);
  Put64(at + 40, identity.exists ? static_cast<uint64_t>(identity.changedNs) : 0);
}

StoreFileIdentity GetIdentity(const char* at) {
  StoreFileIdentity identity{};
  identity.exists = Get64(at) == 1;
  identity.device = Get64(at + 8);
  identity.inode = Get64(at + 16);
  identity.size = Get64(at + 24);
  identity.modifiedNs = static_cast<int64_t>(Get64(at + 32));
  identity.changedNs = static_cast<int64_t>(Get64(at + 40));
  return identity;
}

// A record's checksum: its first 24 bytes, its place among the records
// (a record copied elsewhere does not check out) and its strings.
uint64_t RecordCheck(const char* record, uint64_t place, const char* strings, size_t length) {
  uint64_t hash = Mix(kHashStart, &place, sizeof place);
  hash = Mix(hash, record, 24);
  return Mix(hash, strings, length);
}

const char* AttributeOf(const XmlNode* node, const char* name) {
  for (const XmlAttribute* a = node->firstAttribute; a != nullptr; a = a->next)
    if (strcmp(a->name, name) == 0) return a->value;
  return nullptr;
}

struct Gathered {
  uint32_t keyAt;  // in keys
  uint32_t keyLength;
  const char* value;
  const char* datatype;
};

// Every setting under parent, with the path so far in path (as a key is
// written): the groups and settings a look-up of the tables finds, that is
// the elements named characteristic (by their first type) and parm (by
// their first name).
// Of two siblings with one key only the first is found, and so only the
// first is gathered (a group's settings with it).
bool Gather(const XmlNode* parent, std::string* path, std::string* keys, std::vector<Gathered>* settings) {
  std::unordered_set<std::string_view> groups, names;
  for (const XmlNode* child = parent->firstChild; child != nullptr; child = child->nextSibling) {
    bool group = strcmp(child->name, "characteristic") == 0;
    if (!group && strcmp(child->name, "parm") != 0) continue;
    const char* key = AttributeOf(child, group ? "type" : "name");
    if (key == nullptr || !(group ? groups : names).insert(key).second) continue;
    size_t mark = path->size();
    path->append(key);
    if (group) {
      path->push_back('\0');
      if (!Gather(child, path, keys, settings)) return false;
    } else {
      if (keys->size() + path->size() > UINT32_MAX) return false;
      settings->push_back({static_cast<uint32_t>(keys->size()), static_cast<uint32_t>(path->size()), AttributeOf(child, "value"),
                           AttributeOf(child, "datatype")});
      keys->append(*path);
    }
    path->resize(mark);
  }
  return true;
}

bool Read(const SnapshotSource& source, uint64_t offset, size_t count, char* into) {
  if (offset > source.size || count > source.size - offset) return false;
  return source.read(source.context, offset, count, into);
}

bool ReadMemory(void* context, uint64_t offset, size_t count, char* into) {
  memcpy(into, static_cast<const std::string*>(context)->data() + offset, count);
  return true;
}

int CompareKeys(const char* a, size_t aLength, const std::string& b) {
  int order = memcmp(a, b.data(), std::min(aLength, b.size()));
  if (order != 0) return order;
  return aLength < b.size() ? -1 : aLength > b.size() ? 1 : 0;
}

}  // namespace

bool BuildStoreSnapshot(const XmlDocument& store, const StoreFileIdentity& storeFile,
                        const StoreFileIdentity& journalFile, std::string* bytes) {
  if (store.root == nullptr) return false;
  try {
    std::string keys;
    std::string path;
    std::vector<Gathered> settings;
    if (!Gather(store.root, &path, &keys, &settings)) return false;
    std::sort(settings.begin(), settings.end(), [&keys](const Gathered& a, const Gathered& b) {
      return std::string_view(keys.data() + a.keyAt, a.keyLength) <
             std::string_view(keys.data() + b.keyAt, b.keyLength);
    });
    uint64_t stringsAt = kSnapshotHeaderSize + settings.size() * uint64_t{kSnapshotEntrySize};
    uint64_t size = stringsAt;
    for (const Gathered& g : settings)
      size += g.keyLength + (g.value != nullptr ? strlen(g.value) : 0) + (g.datatype != nullptr ? strlen(g.datatype) : 0);
    if (size > UINT32_MAX) return false;
    bytes->assign(static_cast<size_t>(size), '\0');
    char* out = &(*bytes)[0];
    memcpy(out, kMagic, 4);
    Put32(out + 4, kVersion);
    PutIdentity(out + 8, storeFile);
    PutIdentity(out + 56, journalFile);
    Put64(out + 104, settings.size());
    Put64(out + 112, stringsAt);
    Put64(out + 120, size);
    Put64(out + kHeaderCheckAt, Mix(kHashStart, out, kHeaderCheckAt));
    uint64_t at = stringsAt;
    for (size_t i = 0; i < settings.size(); ++i) {
      const Gathered& g = settings[i];
      uint32_t valueLength = g.value != nullptr ? static_cast<uint32_t>(strlen(g.value)) : 0;
      uint32_t datatypeLength = g.datatype != nullptr ? static_cast<uint32_t>(strlen(g.datatype)) : 0;
      char* record = out + kSnapshotHeaderSize + i * kSnapshotEntrySize;
      Put64(record, at);
      Put32(record + 8, g.keyLength);
      Put32(record + 12, valueLength);
      Put32(record + 16, datatypeLength);
      Put32(record + 20, (g.value != nullptr ? kHasValue : 0) | (g.datatype != nullptr ? kHasDatatype : 0));
      char* strings = out + at;
      memcpy(strings, keys.data() + g.keyAt, g.keyLength);
      if (valueLength != 0) memcpy(strings + g.keyLength, g.value, valueLength);
      if (datatypeLength != 0) memcpy(strings + g.keyLength + valueLength, g.datatype, datatypeLength);
      size_t length = size_t{g.keyLength} + valueLength + datatypeLength;
      Put64(record + 24, RecordCheck(record, i, strings, length));
      at += length;
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

SnapshotSource MemorySnapshot(const std::string& bytes) {
  return SnapshotSource{const_cast<std::string*>(&bytes), bytes.size(), ReadMemory};
}

bool StoreSnapshotView::Open(const SnapshotSource& from) {
  source = from;
  count = 0;
  char header[kSnapshotHeaderSize];
  if (!Read(source, 0, sizeof header, header)) return false;
  if (memcmp(header, kMagic, 4) != 0 || Get32(header + 4) != kVersion) return false;
  if (Get64(header + kHeaderCheckAt) != Mix(kHashStart, header, kHeaderCheckAt)) return false;
  uint64_t entries = Get64(header + 104);
  uint64_t strings = Get64(header + 112);
  if (Get64(header + 120) != source.size) return false;
  if (entries > (source.size - kSnapshotHeaderSize) / kSnapshotEntrySize) return false;
  if (strings != kSnapshotHeaderSize + entries * kSnapshotEntrySize) return false;
  storeFile = GetIdentity(header + 8);
  journalFile = GetIdentity(header + 56);
  count = entries;
  stringsAt = strings;
  return true;
}

namespace {

// The record at index and its strings (key, value, datatype) into text,
// checked against the record's checksum: false when it does not check out.
bool CheckedRecord(const StoreSnapshotView& view, uint64_t index, char* record, std::string* text) {
  if (!Read(view.source, kSnapshotHeaderSize + index * kSnapshotEntrySize, kSnapshotEntrySize, record)) return false;
  uint64_t at = Get64(record);
  uint64_t length = uint64_t{Get32(record + 8)} + Get32(record + 12) + Get32(record + 16);
  if (at < view.stringsAt || length > view.source.size) return false;
  text->resize(static_cast<size_t>(length));
  if (!Read(view.source, at, static_cast<size_t>(length), &(*text)[0])) return false;
  if (Get64(record + 24) != RecordCheck(record, index, text->data(), text->size())) return false;
  return (Get32(record + 20) & ~(kHasValue | kHasDatatype)) == 0;
}

}  // namespace

SnapshotFind StoreSnapshotView::Find(const std::string& key, SnapshotSetting* setting) const {
  // The first record whose key is not below key.
  uint64_t low = 0;
  uint64_t high = count;
  char record[kSnapshotEntrySize];
  std::string text;
  while (low < high) {
    uint64_t middle = low + (high - low) / 2;
    if (!Read(source, kSnapshotHeaderSize + middle * kSnapshotEntrySize, sizeof record, record)) return SnapshotDamaged;
    uint64_t at = Get64(record);
    uint32_t keyLength = Get32(record + 8);
    if (at < stringsAt || keyLength > source.size) return SnapshotDamaged;
    text.resize(keyLength);
    if (!Read(source, at, keyLength, &text[0])) return SnapshotDamaged;
    if (CompareKeys(text.data(), keyLength, key) < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  // The search went by keys it did not check. Missing is believed only when
  // the two records it ended between (both compared with key on the way)
  // check out: then key lies between two adjacent keys as written, sorted,
  // and is not there. Otherwise a damaged key may have led it astray (zeros
  // a crash left in the strings do), and the snapshot is to be made again.
  if (low > 0 && !CheckedRecord(*this, low - 1, record, &text)) return SnapshotDamaged;
  if (low == count) return SnapshotMissing;
  if (!CheckedRecord(*this, low, record, &text)) return SnapshotDamaged;
  uint64_t keyLength = Get32(record + 8);
  uint64_t valueLength = Get32(record + 12);
  uint64_t datatypeLength = Get32(record + 16);
  uint32_t flags = Get32(record + 20);
  if (CompareKeys(text.data(), keyLength, key) != 0) return SnapshotMissing;
  setting->value.assign(text, keyLength, valueLength);
  setting->datatype.assign(text, keyLength + valueLength, datatypeLength);
  setting->hasValue = (flags & kHasValue) != 0;
  setting->hasDatatype = (flags & kHasDatatype) != 0;
  return SnapshotFound;
}

namespace {

const void* SnapshotGroup(void* context, const void* parent, const char* type) {
  SnapshotLookup* lookup = static_cast<SnapshotLookup*>(context);
  const std::string* from = static_cast<const std::string*>(parent);
  size_t level = static_cast<size_t>(from - lookup->paths);
  if (level + 1 >= sizeof lookup->paths / sizeof lookup->paths[0]) return nullptr;
  std::string& path = lookup->paths[level + 1];
  path.assign(*from).append(type).push_back('\0');
  return &path;
}

bool SnapshotSettingOf(void* context, const void* parent, const char* name, const char** value,
                       const char** datatype) {
  SnapshotLookup* lookup = static_cast<SnapshotLookup*>(context);
  std::string key = *static_cast<const std::string*>(parent) + name;
  SnapshotFind found = lookup->view->Find(key, &lookup->found);
  if (found == SnapshotDamaged) lookup->damaged = true;
  if (found != SnapshotFound) return false;
  *value = lookup->found.hasValue ? lookup->found.value.c_str() : nullptr;
  *datatype = lookup->found.hasDatatype ? lookup->found.datatype.c_str() : nullptr;
  return true;
}

}  // namespace

DirectLookup SnapshotLookup::AsLookup() {
  paths[0].clear();
  damaged = false;
  return DirectLookup{this, &paths[0], SnapshotGroup, SnapshotSettingOf};
}
