// Fuzz target for the store snapshot's reader (service/store_snapshot.h).
// The first byte chooses what the rest is: the snapshot's bytes as they
// stand (anything at all), or edits (offset, byte pairs) onto the snapshot of
// a fixed store. Every setting of that store is looked up: the reader must
// stay inside the bytes it was given, and on the unedited snapshot give
// every setting its own value.
// Runs under libFuzzer with clang, or replays files with replay_main.cpp.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "service/direct_answer.h"
#include "service/store_snapshot.h"
#include "xml/document.h"

namespace {

void Expect(bool holds) {
  if (!holds) __builtin_trap();
}

const char kStore[] =
    "<wap-provisioningdoc><characteristic type=\"G\"><parm name=\"a\" value=\"1\"/><parm name=\"b\"/>"
    "<characteristic type=\"H\"><parm name=\"a\" value=\"deep\" datatype=\"integer\"/></characteristic>"
    "</characteristic><parm name=\"top\" value=\"t\"/><characteristic type=\"K\"><parm name=\"z\" "
    "value=\"zz\"/></characteristic></wap-provisioningdoc>";

struct Known {
  const char* key;
  size_t keyLength;
  const char* value;
};
const Known kKnown[] = {{"G\0a", 3, "1"}, {"G\0b", 3, ""}, {"G\0H\0a", 5, "deep"}, {"top", 3, "t"}, {"K\0z", 3, "zz"}};

const char* const kRequests[] = {
    "<wap-provisioningdoc><characteristic type=\"G\"><parm-query name=\"a\"/><characteristic type=\"H\">"
    "<parm-query name=\"a\"/></characteristic></characteristic></wap-provisioningdoc>",
    "<wap-provisioningdoc><parm-query name=\"top\"/><characteristic type=\"K\"><parm-query name=\"z\"/>"
    "</characteristic></wap-provisioningdoc>",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  XmlDocument store;
  Expect(store.ParseText(kStore));
  StoreFileIdentity identity{};
  identity.exists = true;
  identity.inode = 42;
  std::string bytes;
  Expect(BuildStoreSnapshot(store, identity, StoreFileIdentity{}, &bytes));
  bool edited = (data[0] & 1) != 0;
  if (edited) {
    for (size_t i = 1; i + 2 < size; i += 3) {
      size_t at = (static_cast<size_t>(data[i]) << 8 | data[i + 1]) % (bytes.size() + 1);
      if (at == bytes.size()) bytes.resize(bytes.size() - data[i + 2] % 8);  // cut short
      else bytes[at] = static_cast<char>(data[i + 2]);
    }
  } else if (size > 1) {
    bytes.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  }
  bool unchanged = edited && size < 4;
  // The reader gets its own copy of exactly these bytes, so that a read
  // past them is a fault the sanitizer sees.
  std::string held(bytes);
  StoreSnapshotView view;
  if (!view.Open(MemorySnapshot(held))) {
    Expect(!unchanged);
    return 0;
  }
  for (const Known& known : kKnown) {
    SnapshotSetting setting;
    SnapshotFind found = view.Find(std::string(known.key, known.keyLength), &setting);
    if (unchanged) Expect(found == SnapshotFound && setting.value == known.value);
  }
  for (const char* request : kRequests) {
    SnapshotLookup lookup;
    lookup.view = &view;
    std::string answer;
    bool taken = AnswerDirectlyFrom(request, lookup.AsLookup(), &answer);
    if (unchanged) Expect(taken && !lookup.damaged);
  }
  return 0;
}
