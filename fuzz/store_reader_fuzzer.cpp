// Fuzz target for the settings service's reading of its files: an arbitrary
// store file and journal, then a Get, a Set and a Get again through the
// module against the real libqxapi.so. A store that does not parse is
// reported as such and never written; one that does is read, changed and
// written back as a store that parses and holds the change. A damaged
// journal is reported in every answer and refuses the Set, with nothing
// written, until QX_RepairStore keeps its good records or discards it;
// then the Set goes through like any other.
//
// One input in four also gets what a user or a neighbour may do to the
// files, picked by a hash of the whole input (so that the layout below
// stays as it is): a store others may read is served and made private by
// the Set; a store or journal others may write, a journal with a second
// name, a FIFO or a link at the journal's name are refused with their own
// codes and left as they are; a lock file cut short is opened again.
//
// Before the requests, the reading of records after a known end is held
// against the whole reading of the same journal bytes.
//
// Input: byte 0 picks the journal's form (its value % 6: 0, the bytes as
// they are; 1, a header that names this store, then the bytes as the record
// area; 2, that header, then one record for each zero-separated piece of the
// bytes; 3, as 2 with one bit flipped; 4, as 2 cut short; 5, as 2 with
// its end torn off, as a crash would leave it) and, with its high bits,
// where the damage of forms 3 to 5 goes; bit 7 picks the repair. Every form
// but 0 and 4 is padded with zeros to a whole journal. Bytes 1-2 are the store file's
// length (little-endian), the store's bytes follow, and the rest is the
// journal's material (none: no journal file).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "api/kestro_api.h"
#include "fuzz/fuzz_store.h"
#include "platform/qxapi.h"
#include "service/journal.h"

namespace {

void Expect(bool holds) {
  if (!holds) __builtin_trap();
}

const char kQuery[] =
    "<wap-provisioningdoc><characteristic type=\"Display\"><parm-query name=\"Brightness\"/>"
    "</characteristic><characteristic-query type=\"Network\"/></wap-provisioningdoc>";
const char kChange[] =
    "<wap-provisioningdoc><characteristic type=\"Display\"><parm name=\"Brightness\" value=\"17\"/>"
    "</characteristic></wap-provisioningdoc>";

struct Reply {
  ResultCode result;
  std::string answer;
};

Reply Request(ResultCode (*function)(const char*, char*, uint32_t*, uint32_t), const char* text) {
  std::vector<char> answer(1 << 16, '#');
  uint32_t length = uint32_t(answer.size());
  Reply reply{function(text, answer.data(), &length, 0), ""};
  Expect(reply.result != QxResultAnswerTooSmall);
  Expect(std::memchr(answer.data(), 0, answer.size()) != nullptr);
  reply.answer = answer.data();
  if (!fuzzstore::Parses(reply.answer.c_str())) {
    std::fprintf(stderr, "result 0x%08X, answer that does not parse:\n%s\n", reply.result, reply.answer.c_str());
    __builtin_trap();
  }
  return reply;
}

std::string JournalOf(uint8_t selector, const std::string& store, const std::string& material) {
  int form = selector % 6;
  if (form == 0) return material;
  uint64_t epoch = 7;
  std::string journal = JournalHeader(StoreSignature(store.data(), store.size()), epoch);
  journal.resize(kJournalHeaderSize, '\0');
  if (form == 1) {
    journal += material;
  } else {
    size_t at = 0;
    while (at < material.size()) {
      size_t end = material.find('\0', at);
      if (end == std::string::npos) end = material.size();
      journal += JournalRecord(epoch, material.data() + at, end - at);
      at = end + 1;
    }
  }
  // The damage goes somewhere in what was written, header included.
  size_t where = (size_t(selector / 6) * 2654435761u + material.size()) % journal.size();
  if (form == 3) journal[where] = char(journal[where] ^ (1 << (selector % 8)));
  if (form == 4) journal.resize(where);
  if (form == 5) journal.resize(where > kJournalHeaderSize ? where : kJournalHeaderSize);
  if (form != 4 && journal.size() < kJournalSize) journal.resize(kJournalSize, '\0');
  return journal;
}

enum Event {
  EventNone,
  EventStoreReadable,       // the store 0644: served, then made private
  EventStoreWritable,       // the store 0666: refused
  EventJournalWritable,     // the journal 0666: refused
  EventJournalLinked,       // the journal has a second name: refused
  EventJournalFifo,         // a FIFO in the journal's place: refused
  EventJournalSymlink,      // a link in the journal's place: refused
  EventLockShort,           // the lock file cut to a few bytes: opened again
};

// A hash of the input (FNV-1a, mixed): events 1 to 7 for a quarter of all inputs.
Event EventOf(const uint8_t* data, size_t size) {
  uint64_t hash = 0xCBF29CE484222325ull;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 0x100000001B3ull;
  // SplitMix64's last step: FNV alone leaves the high bits of a change in
  // the last bytes in steps of 256.
  hash = (hash ^ (hash >> 30)) * 0xBF58476D1CE4E5B9ull;
  hash = (hash ^ (hash >> 27)) * 0x94D049BB133111EBull;
  hash ^= hash >> 31;
  uint64_t pick = hash % 28;
  return pick < 7 ? static_cast<Event>(pick + 1) : EventNone;
}

// What the first request must answer when the event refuses the files.
uint32_t RefusalOf(Event event) {
  switch (event) {
    case EventStoreWritable:
    case EventJournalWritable: return QxResultStoreFileWritableByOthers;
    case EventJournalLinked: return QxResultStoreFileLinked;
    case EventJournalFifo:
    case EventJournalSymlink: return QxResultStoreFileNotRegular;
    default: return QxResultOk;
  }
}

// Does event to the files just written; false when it does not apply
// (there is no such file).
bool Apply(Event event, const std::string& store, bool haveJournal, const std::string& lockBytes) {
  std::string journal = store + ".journal";
  switch (event) {
    case EventNone: return true;
    case EventStoreReadable: return chmod(store.c_str(), 0644) == 0;
    case EventStoreWritable: return chmod(store.c_str(), 0666) == 0;
    case EventJournalWritable: return haveJournal && chmod(journal.c_str(), 0666) == 0;
    case EventJournalLinked: return haveJournal && link(journal.c_str(), (store + ".other").c_str()) == 0;
    case EventJournalFifo: return unlink(journal.c_str()), mkfifo(journal.c_str(), 0600) == 0;
    case EventJournalSymlink:
      fuzzstore::WriteFile(store + ".other", "");
      return unlink(journal.c_str()), symlink((store + ".other").c_str(), journal.c_str()) == 0;
    case EventLockShort:
      fuzzstore::WriteFile(store + ".lock", lockBytes.substr(0, 24));
      return chmod((store + ".lock").c_str(), 0600) == 0;
  }
  return false;
}

// The reading of records after a known end (what a process does to catch
// up with another's Sets) finds exactly the records the whole reading finds,
// read at once or cut anywhere: cut, it asks for more and has read a prefix.
void CheckScanAgainstWholeReading(const std::string& journal, uint64_t signature, size_t cut) {
  JournalContents whole = ReadJournal(journal, signature);
  if (!whole.headerValid || journal.size() < kJournalHeaderSize) return;
  const char* records = journal.data() + kJournalHeaderSize;
  size_t count = journal.size() - kJournalHeaderSize;
  std::vector<std::string> payloads;
  JournalScan scan = ScanJournalRecords(records, count, whole.epoch, true, &payloads);
  Expect(payloads == whole.payloads);
  Expect(kJournalHeaderSize + scan.used == whole.end);
  Expect(scan.stop != JournalScanNeedsMore);
  cut %= count + 1;
  std::vector<std::string> part;
  JournalScan partial = ScanJournalRecords(records, cut, whole.epoch, false, &part);
  Expect(part.size() <= payloads.size() && std::equal(part.begin(), part.end(), payloads.begin()));
  Expect(partial.used <= scan.used);
  if (partial.stop == JournalScanNeedsMore) Expect(partial.wanted > cut);
  else Expect(part.size() == payloads.size() && partial.stop == scan.stop);
}

bool Warns(const Reply& reply, uint32_t code) {
  char text[32];
  std::snprintf(text, sizeof text, "<warning code=\"0x%08X\"", code);
  return reply.answer.find(text) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::setlocale(LC_ALL, "C.UTF-8");
  fuzzstore::MakeFolder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  size_t storeLength = data[1] | (size_t(data[2]) << 8);
  if (storeLength > size - 3) storeLength = size - 3;
  std::string storeBytes(reinterpret_cast<const char*>(data + 3), storeLength);
  std::string material(reinterpret_cast<const char*>(data + 3 + storeLength), size - 3 - storeLength);

  std::string store = fuzzstore::NextStore();
  fuzzstore::WriteFile(store, storeBytes);
  chmod(store.c_str(), 0600);
  if (!material.empty()) {
    std::string journal = JournalOf(data[0], storeBytes, material);
    CheckScanAgainstWholeReading(journal, StoreSignature(storeBytes.data(), storeBytes.size()),
                                 material.size() * 31 + data[0]);
    fuzzstore::WriteFile(store + ".journal", journal);
    chmod((store + ".journal").c_str(), 0600);
  }
  Event event = EventOf(data, size);
  if (!Apply(event, store, !material.empty(), material)) event = EventNone;
  fuzzstore::Snapshot written = fuzzstore::Take(store);

  Reply first = Request(KestroGetA, kQuery);
  // A file that is not the service's to use is refused, by every request,
  // before a byte of it is read, and nothing is written.
  if (uint32_t refusal = RefusalOf(event)) {
    Expect(first.result == refusal);
    Expect(Request(KestroSetA, kChange).result == refusal);
    Expect(fuzzstore::Take(store) == written);
    return 0;
  }
  // A store that does not parse is refused; so is one with a journal record
  // that checks out but does not parse, or cannot be replayed for memory.
  // Either way nothing is written.
  if (first.result == QxResultStoreMalformed || first.result == QxResultOutOfMemory) {
    Expect(Request(KestroSetA, kChange).result == first.result);
    Expect(fuzzstore::Take(store) == written);
    return 0;
  }
  Expect(first.result == QxResultOk || first.result == QxResultPartFailed);
  // Only catching up with an edit by hand writes on a Get.
  if (!Warns(first, QxWarningHandEditReplayed)) Expect(fuzzstore::Take(store) == written);
  written = fuzzstore::Take(store);

  if (Warns(first, QxWarningJournalDamaged)) {
    // Every request says so, and a Set is refused with nothing written.
    Expect(Warns(Request(KestroGetA, kQuery), QxWarningJournalDamaged));
    Expect(Request(KestroSetA, kChange).result == QxResultJournalDamaged);
    Expect(fuzzstore::Take(store) == written);
    QxHandle session = 0;
    Expect(QX_ConnectA(&session, "fuzz-repair", 0) == QxResultOk);
    std::vector<char> answer(1 << 16);
    uint32_t length = uint32_t(answer.size());
    uint32_t choice = (data[0] & 0x80) != 0 ? QX_REPAIR_DISCARD_JOURNAL : QX_REPAIR_KEEP_GOOD_RECORDS;
    uint32_t repaired = QX_RepairStore(session, choice, answer.data(), &length);
    QX_Disconnect(session);
    if (repaired == QxResultOutOfMemory) return 0;
    Expect(repaired == QxResultOk);
    Reply after = Request(KestroGetA, kQuery);
    Expect(!Warns(after, QxWarningJournalDamaged));
    written = fuzzstore::Take(store);
  }

  // What the Set writes parses, and a reader that starts afresh (here: the
  // journal folded by Uninit, and the store read again) sees the change.
  Reply set = Request(KestroSetA, kChange);
  if (set.result == QxResultRejectsFileFailed || set.result == QxResultOutOfMemory) return 0;
  Expect(set.result == QxResultOk || set.result == QxResultPartFailed);
  if (set.result != QxResultOk) Expect(fuzzstore::Take(store) == written);
  Uninit();
  std::string after = fuzzstore::ReadFile(store);
  if (fuzzstore::Exists(store) || set.result == QxResultOk) Expect(fuzzstore::ParsesAsStore(after));
  if (set.result == QxResultOk) {
    Expect(after.find("value=\"17\"") != std::string::npos);
    // Whatever others could read, the change made private.
    Expect(fuzzstore::ModeOf(store) == 0600);
    Reply again = Request(KestroGetA, kQuery);
    if (again.answer.find("<parm name=\"Brightness\" value=\"17\"") == std::string::npos) {
      std::fprintf(stderr, "the Set is lost; the Get after it, 0x%08X:\n%s\n", again.result,
                   again.answer.c_str());
      __builtin_trap();
    }
  }
  return 0;
}
