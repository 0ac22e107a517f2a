// SettingsStore: the cached store and the read-modify-write of a Set. The
// order of a Set is what keeps its promises: take the exclusive lock, bring
// the cache up to date, edit it, measure the answer, make the change durable
// (one journal record and one data flush, or the whole store rewritten),
// raise the generation, and only then answer. Any failure on the way forgets
// the cache, so the next request reads what is really on disk, and a store
// that does not parse is never written.
//
// What is on disk is the store file plus the journal records that belong to
// it; the journal is folded into the store file (rewritten whole) when it is
// full and when the last session of a process closes.
#include "service/settings_store.h"

#include <cerrno>
#include <cstring>

#include "platform/qxapi.h"
#include "service/journal.h"
#include "service/schema_files.h"

namespace {

// The store and the journal's records are read and written as any XML
// reader reads them: character references decoded, and tab, line feed and
// carriage return in values written as references.
constexpr uint16_t kStoreOptions = ParseCharacterReferences | WriteControlReferences;

// Strings replaced by Sets stay in the document's string blocks until they
// are compacted; this many Sets between compactions keeps that bounded.
constexpr uint32_t kSetsPerCompaction = 256;

std::string SystemError(const char* what, const std::string& path, int error) {
  return std::string(what) + " " + path + ": " + strerror(error);
}

SettingsStore theStore;

// The lock between processes is let go however the request ends, also when
// memory runs out half way.
struct HeldLock {
  StoreLockFile* lock;
  ~HeldLock() { Release(); }
  void Release() {
    if (lock != nullptr) lock->Unlock();
    lock = nullptr;
  }
};

}  // namespace

SettingsStore& TheSettingsStore() { return theStore; }

// Finds the store's path and opens the lock file beside it; a new path
// (QXAPI_STORE changed) starts from nothing.
uint32_t SettingsStore::Prepare(std::string* detail) {
  std::string wanted;
  if (!ResolveStorePath(&wanted)) return QxResultStorePathUnavailable;
  if (wanted != path) {
    std::string wantedJournal = wanted + ".journal";
    lock.Close();
    journal.Close();
    loaded = false;
    path.swap(wanted);
    journalPath.swap(wantedJournal);
  }
  if (lock.IsOpen()) return 0;
  if (int error = MakeParentFolders(path)) {
    *detail = SystemError("making the folder of", path, error);
    return QxResultStoreFolderFailed;
  }
  if (int error = lock.Open(path)) {
    *detail = SystemError("opening the lock file of", path, error);
    return QxResultStoreLockFailed;
  }
  sweptTemporaries = false;
  return 0;
}

// Called with the lock held (shared or exclusive).
uint32_t SettingsStore::Load(std::string* detail) {
  loaded = false;
  index.Clear();
  uint64_t seen = lock.Generation();
  std::string text;
  StoreFileIdentity read{};
  int error = ReadWholeFile(path, &text, &read);
  if (error == ENOENT) {
    read = StoreFileIdentity{};
    text = kFactoryDefaults;
  } else if (error != 0) {
    *detail = SystemError("reading", path, error);
    return QxResultStoreReadFailed;
  }
  document.options = kStoreOptions;
  if (!document.ParseText(text.c_str())) {
    if (document.lastError == ParseErrorOutOfMemory) return QxResultOutOfMemory;
    *detail = path + ": " + DescribeParseError(document, text.c_str());
    return QxResultStoreMalformed;
  }
  if (strcmp(document.root->name, kProvisioningRoot) != 0) {
    *detail = path + ": the root element is <" + document.root->name + ">, not <" +
              kProvisioningRoot + ">";
    document.Reset();
    return QxResultStoreMalformed;
  }
  storeSignature = read.exists ? StoreSignature(text.data(), text.size()) : 0;
  journalEnd = kJournalHeaderSize;
  journalRecords = 0;
  journalHeaderValid = false;
  if (read.exists) {
    std::string journalBytes;
    error = ReadWholeFile(journalPath, &journalBytes, nullptr);
    if (error != 0 && error != ENOENT) {
      *detail = SystemError("reading", journalPath, error);
      return QxResultStoreReadFailed;
    }
    JournalContents journal = ReadJournal(journalBytes, storeSignature);
    journalHeaderValid = journal.headerMatches;
    journalEpoch = journal.epoch;
    journalEnd = journal.end;
    // Each record is a Set that succeeded on exactly this state, so it
    // succeeds again; its answer is not needed. A record that cannot be
    // replayed leaves no cache at all: one without it would be written over
    // the store by the next Set. A record whose checksum holds but whose text
    // does not parse is damage on disk, reported as a malformed store.
    std::shared_ptr<const Schema> schema = journal.payloads.empty() ? nullptr : CurrentSchema();
    for (const std::string& payload : journal.payloads) {
      XmlDocument record;
      record.options = kStoreOptions;
      bool parsed = record.ParseText(payload.c_str());
      if (parsed && !ApplyRequest(&record, &document, RequestSet, nullptr, schema.get()).outOfMemory) {
        journalRecords++;
        continue;
      }
      document.Reset();
      index.Clear();
      if (parsed || record.lastError == ParseErrorOutOfMemory) return QxResultOutOfMemory;
      *detail = journalPath + ": record " + std::to_string(journalRecords + 1) + ": " +
                DescribeParseError(record, payload.c_str());
      return QxResultStoreMalformed;
    }
  }
  identity = read;
  generation = seen;
  loaded = true;
  setsSinceCompact = 0;
  return 0;
}

// The cache matches the file: no writer has raised the generation since it
// was read, and the file is the one that was read (an edit by hand makes a
// new file or changes size or modification time).
bool SettingsStore::IsFresh() {
  // Without the shared counter another process's journal record would go
  // unseen (the store file does not change): every request reads again.
  if (!loaded || lock.mapping == nullptr || lock.Generation() != generation) return false;
  StoreFileIdentity now{};
  return StatStoreFile(path, &now) == 0 && now == identity;
}

// Another process's Sets that went only to the journal are caught up with
// by replaying the records after the last one the cache has; anything else
// (the store file rewritten, a new epoch, a record gone) reads everything
// again. Called with the lock held.
uint32_t SettingsStore::Refresh(std::string* detail) {
  if (IsFresh()) return 0;
  if (loaded && journalHeaderValid && identity.exists) {
    uint64_t seen = lock.Generation();
    StoreFileIdentity now{};
    std::string bytes;
    if (StatStoreFile(path, &now) == 0 && now == identity &&
        ReadWholeFile(journalPath, &bytes, nullptr) == 0) {
      JournalContents journal = ReadJournal(bytes, storeSignature);
      size_t known = kJournalHeaderSize;
      bool same = journal.headerMatches && journal.epoch == journalEpoch && journal.payloads.size() >= journalRecords;
      for (uint32_t i = 0; same && i < journalRecords; ++i) known += JournalRecordSize(journal.payloads[i].size());
      if (same && known == journalEnd) {
        // A replay cut short (memory ran out) leaves no cache to trust.
        loaded = false;
        bool replayed = true;
        std::shared_ptr<const Schema> schema = CurrentSchema();
        for (size_t i = journalRecords; replayed && i < journal.payloads.size(); ++i) {
          XmlDocument record;
          record.options = kStoreOptions;
          replayed = record.ParseText(journal.payloads[i].c_str()) &&
                     !ApplyRequest(&record, &document, RequestSet, nullptr, schema.get()).outOfMemory;
        }
        index.Clear();
        if (replayed) {
          loaded = true;
          journalRecords = static_cast<uint32_t>(journal.payloads.size());
          journalEnd = journal.end;
          generation = seen;
          return 0;
        }
      }
    }
  }
  return Load(detail);
}

// The whole store written anew; the journal header then names the new
// store, which retires every record (a crash between the two leaves a
// header that names no store, so the records are retired as well).
uint32_t SettingsStore::Rewrite(std::string* detail) {
  uint32_t length = 0;
  uint16_t flags = document.formatFlags;
  document.formatFlags &= static_cast<uint16_t>(~FormatNoDeclaration);
  const char* text = document.WriteText(&length, 0);
  document.formatFlags = flags;
  if (text == nullptr) return QxResultOutOfMemory;
  // Everything that asks for memory is done before the new file takes its
  // place: from then on the Set is durable, and nothing may fail it.
  uint64_t signature = StoreSignature(text, length);
  uint64_t epoch = NewJournalEpoch();
  std::string header = JournalHeader(signature, epoch);
  // Raised before the new file takes its place: a reader that sees the old
  // number has read the old file, and a writer that dies after the rename
  // still leaves the number changed.
  lock.RaiseGeneration();
  StoreFileStep failed = StoreFileWrite;
  int error = ReplaceFile(path, text, length, &failed);
  if (error != 0) {
    *detail = SystemError("writing", path, error);
    switch (failed) {
      case StoreFileFlush: return QxResultStoreFlushFailed;
      case StoreFileRename: return QxResultStoreRenameFailed;
      default: return QxResultStoreWriteFailed;
    }
  }
  storeSignature = signature;
  journalEnd = kJournalHeaderSize;
  journalRecords = 0;
  journalHeaderValid = false;
  if (journal.IsOpen() || journal.Open(journalPath, kJournalSize) == 0) {
    journalEpoch = epoch;
    // Without the new header the old one names no store: the records are
    // retired all the same, and the next Set writes the header first.
    journalHeaderValid = journal.WriteAt(0, header.data(), header.size()) == 0 && journal.Flush() == 0;
  }
  if (StatStoreFile(path, &identity) != 0) return QxResultStoreReadFailed;
  return 0;
}

// One record after the last: the Set is durable once it is flushed. A
// record that could not be written or flushed is overwritten with zeros as
// far as possible, so that no later reading takes it for an acknowledged Set.
uint32_t SettingsStore::Append(const char* requestText, std::string* detail) {
  // The header and the record are made before anything is written, and the
  // record is cleared in place, so memory running out changes nothing.
  uint64_t epoch = journalHeaderValid ? journalEpoch : NewJournalEpoch();
  std::string header = journalHeaderValid ? std::string() : JournalHeader(storeSignature, epoch);
  std::string record = JournalRecord(epoch, requestText, strlen(requestText));
  lock.RaiseGeneration();
  int error = 0;
  if (!journalHeaderValid) {
    journalEpoch = epoch;
    error = journal.WriteAt(0, header.data(), header.size());
  }
  if (error == 0) error = journal.WriteAt(journalEnd, record.data(), record.size());
  uint32_t result = error != 0 ? static_cast<uint32_t>(QxResultStoreWriteFailed) : 0;
  if (error == 0 && (error = journal.Flush()) != 0) result = QxResultStoreFlushFailed;
  if (error != 0) {
    record.assign(record.size(), '\0');
    journal.WriteAt(journalEnd, record.data(), record.size());
    *detail = SystemError("writing", journalPath, error);
    return result;
  }
  journalHeaderValid = true;
  journalEnd += static_cast<uint32_t>(record.size());
  journalRecords++;
  return 0;
}

uint32_t SettingsStore::Commit(const char* requestText, std::string* detail) {
  // A store that exists only as the defaults is written whole, so that the
  // file is there after the first Set; so is one whose journal is full or
  // cannot be had.
  bool journaled = identity.exists && (journal.IsOpen() || journal.Open(journalPath, kJournalSize) == 0) &&
                   journalEnd + JournalRecordSize(strlen(requestText)) <= kJournalSize;
  uint32_t result = journaled ? Append(requestText, detail) : Rewrite(detail);
  if (result != 0) return result;
  generation = lock.Generation();
  if (++setsSinceCompact >= kSetsPerCompaction) {
    // A compaction that fails leaves the document as it was; one that
    // succeeds moves every string the tables point to.
    document.CompactStrings();
    index.Clear();
    setsSinceCompact = 0;
  }
  return 0;
}

void SettingsStore::Fold() {
  std::lock_guard<std::mutex> guard(mutex);
  if (path.empty() || !lock.IsOpen() || journalRecords == 0) return;
  if (lock.LockExclusive() != 0) return;
  HeldLock held = {&lock};
  std::string detail;
  // Another process may have folded or added records since; only a fresh
  // cache that still has records is worth writing.
  if (Refresh(&detail) == 0 && journalRecords != 0) {
    if (Rewrite(&detail) == 0) generation = lock.Generation();
    else loaded = false;
  }
}

uint32_t SettingsStore::ResetToDefaults(std::string* detail) {
  std::lock_guard<std::mutex> guard(mutex);
  uint32_t result = Prepare(detail);
  if (result != 0) return result;
  if (int error = lock.LockExclusive()) {
    *detail = SystemError("locking", path + ".lock", error);
    return QxResultStoreLockFailed;
  }
  HeldLock held = {&lock};
  // Whatever is there, readable or not, is replaced; the cache follows the
  // new file only once it is written.
  loaded = false;
  index.Clear();
  document.options = kStoreOptions;
  if (!document.ParseText(kFactoryDefaults)) {
    result = QxResultOutOfMemory;
  } else {
    lock.RaiseGeneration();
    result = Rewrite(detail);
  }
  if (result == 0) {
    generation = lock.Generation();
    loaded = true;
    setsSinceCompact = 0;
  }
  return result;
}

uint32_t SettingsStore::Serve(const char* requestText, XmlDocument* request, RequestKind kind,
                              bool dryRun, const AnswerTarget& target) {
  std::lock_guard<std::mutex> guard(mutex);
  std::string detail;
  uint32_t result = Prepare(&detail);
  if (result != 0) return DeliverFailure(target, result, detail);
  // Sets are checked against the schema, and Gets read it to describe; a
  // broken schema file stops Sets only.
  bool changing = kind == RequestSet;
  std::shared_ptr<const Schema> schema;
  if (changing || strstr(requestText, "describe") != nullptr) schema = CurrentSchema();
  if (changing && !schema->broken.empty()) return DeliverFailure(target, QxResultSchemaBroken, schema->broken);

  // A Get of a fresh cache takes no lock: the generation it read is the one
  // a writer raises before its file takes the old one's place.
  HeldLock held = {nullptr};
  if (changing || !IsFresh()) {
    int error = changing ? lock.LockExclusive() : lock.LockShared();
    if (error != 0) {
      return DeliverFailure(target, QxResultStoreLockFailed,
                            SystemError("locking", path + ".lock", error));
    }
    held.lock = &lock;
    // A writer that died mid-write left its temporary file; the first Set
    // of this process clears such files away.
    if (changing && !sweptTemporaries) {
      RemoveStaleTemporaries(path);
      sweptTemporaries = true;
    }
    result = Refresh(&detail);
    if (result != 0 || !changing) held.Release();
    if (result != 0) return DeliverFailure(target, result, detail);
  }

  // Until a Set's edit is written, or known not to have happened, the cache
  // is not the file's: memory running out half way through the walk leaves
  // it forgotten.
  if (changing) loaded = false;
  ProvisioningOutcome outcome = ApplyRequest(request, &document, kind, &index, schema.get(), true);
  if (outcome.storeChanged) index.Clear();
  if (!AddWarnings(request, outcome.warnings)) outcome.outOfMemory = true;
  uint32_t length = 0;
  const char* answer = WriteAnswer(request, &length);
  if (outcome.outOfMemory || answer == nullptr) result = QxResultOutOfMemory;
  else if (outcome.failures != 0) result = QxResultPartFailed;

  if (changing) {
    bool commit = result == 0 && !dryRun && outcome.storeChanged && AnswerFits(target, length);
    if (commit) {
      // The answer file's copy gets its room now: once the Set is durable,
      // delivering its answer must not ask for memory.
      if (target.copy != nullptr) target.copy->reserve(length);
      result = Commit(requestText, &detail);
    }
    // Whatever was edited and not written must not be served again.
    loaded = !outcome.storeChanged || (commit && result == 0);
    held.Release();
  }
  if (result == QxResultOutOfMemory && answer == nullptr) return result;
  if (result != 0 && result != QxResultPartFailed) return DeliverFailure(target, result, detail);
  return DeliverAnswer(target, answer, length, result);
}
