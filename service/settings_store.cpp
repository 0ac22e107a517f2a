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
// full and when the last session of a process closes. The store's root says
// which epoch's records it holds (journal-folded), so that a journal whose
// header names an older store version is told apart: its records are in the
// store (a fold that crashed before the new header), or the store was edited
// by hand and they are applied to it again (service/hand_edit.h). A damaged
// journal is never repaired here: it is reported until the user decides
// (service/journal_repair.cpp).
#include "service/settings_store.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "platform/qxapi.h"
#include "service/hand_edit.h"
#include "service/journal.h"
#include "service/schema_files.h"
#include "service/store_check.h"
#include "xml/cursor.h"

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

// The root attribute that names the journal epoch whose records the store
// file holds.
constexpr char kFoldedAttribute[] = "journal-folded";

uint64_t FoldedEpoch(const XmlDocument& document) {
  for (const XmlAttribute* a = document.root->firstAttribute; a != nullptr; a = a->next) {
    if (strcmp(a->name, kFoldedAttribute) != 0) continue;
    char* end = nullptr;
    unsigned long long value = strtoull(a->value, &end, 16);
    return end != a->value && *end == '\0' ? value : 0;
  }
  return 0;
}

// What a person reads in the rejects file above each rejected request: an
// XML comment, which may not hold "--".
std::string RejectNote(const std::string& reason) {
  std::string note = "<!-- rejected " + UtcTimeStamp() + ": ";
  for (char c : reason) {
    if (c == '-' && !note.empty() && note.back() == '-') note += ' ';
    note += c;
  }
  if (note.back() == '-') note += ' ';
  return note + " -->\n";
}

}  // namespace

SettingsStore& TheSettingsStore() { return theStore; }

std::string UtcTimeStamp() {
  time_t now = time(nullptr);
  char text[32] = "";
  if (const struct tm* utc = gmtime(&now)) strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", utc);
  return text;
}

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
uint32_t SettingsStore::Load(std::string* detail, bool exclusive) {
  loaded = false;
  index.Clear();
  journalDamage.clear();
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
  std::string repeated;
  if (!CheckStoreKeys(document, text.c_str(), &repeated)) {
    *detail = path + ": " + repeated;
    document.Reset();
    return QxResultStoreMalformed;
  }
  storeSignature = read.exists ? StoreSignature(text.data(), text.size()) : 0;
  journalEnd = kJournalHeaderSize;
  journalDirtyEnd = kJournalHeaderSize;
  journalRecords = 0;
  journalHeaderValid = false;
  if (read.exists) {
    std::string journalBytes;
    error = ReadWholeFile(journalPath, &journalBytes, nullptr);
    if (error != 0 && error != ENOENT) {
      *detail = SystemError("reading", journalPath, error);
      return QxResultStoreReadFailed;
    }
    JournalContents journal = error == ENOENT ? JournalContents{} : ReadJournal(journalBytes, storeSignature);
    if (journal.damaged) journalDamage = journalPath + ": " + journal.damage;
    if (journal.headerMatches) {
      journalHeaderValid = true;
      journalEpoch = journal.epoch;
      journalEnd = journal.end;
      journalDirtyEnd = journal.dirtyEnd;
      // Each record is a Set that succeeded on exactly this state, so it
      // succeeds again; its answer is not needed. A record that cannot be
      // replayed leaves no cache at all: one without it would be written over
      // the store by the next Set. A record whose checksum holds but whose
      // text does not parse is damage on disk, reported as a malformed store.
      std::shared_ptr<const Schema> schema = journal.payloads.empty() ? nullptr : CurrentSchema();
      for (const std::string& payload : journal.payloads) {
        XmlDocument record;
        record.options = kStoreOptions;
        bool parsed = record.ParseText(payload.c_str());
        if (parsed && !ApplyRequest(&record, &document, RequestSet, &index, schema.get()).outOfMemory) {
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
    } else if (journal.headerValid && !journal.damaged && !journal.payloads.empty() &&
               FoldedEpoch(document) != journal.epoch) {
      // Records the store does not hold, and a store that is not the one
      // they were written for: an edit by hand to catch up with, which
      // writes, so only under the exclusive lock.
      if (!exclusive) return kNeedsExclusiveLock;
      uint32_t result = CatchUpWithHandEdit(text, journal.payloads, journal.epoch, detail);
      if (result != 0) return result;
      read = identity;
      seen = lock.Generation();
    }
  }
  identity = read;
  generation = seen;
  loaded = true;
  setsSinceCompact = 0;
  return 0;
}

// The records applied in order onto the edited store, the rejected ones kept
// in the rejects file, and the result written whole as the new store, which
// names the epoch it folded: from then on the records are retired.
uint32_t SettingsStore::CatchUpWithHandEdit(const std::string& storeText, const std::vector<std::string>& payloads,
                                            uint64_t epoch, std::string* detail) {
  std::shared_ptr<const Schema> schema = CurrentSchema();
  ReplayOutcome replay = ReplayOntoEditedStore(&document, storeText.c_str(), payloads, &index, schema.get());
  if (replay.outOfMemory) {
    document.Reset();
    index.Clear();
    return QxResultOutOfMemory;
  }
  std::string rejectsPath = path + ".rejects";
  if (!replay.rejected.empty()) {
    std::string kept;
    for (size_t i = 0; i < replay.rejected.size(); ++i)
      kept += RejectNote(replay.reasons[i]) + replay.rejected[i] + "\n";
    if (int error = AppendToFile(rejectsPath, kept.data(), kept.size())) {
      document.Reset();
      index.Clear();
      *detail = SystemError("writing", rejectsPath, error);
      return QxResultRejectsFileFailed;
    }
  }
  journalEpoch = epoch;
  journalHeaderValid = true;
  uint32_t result = Rewrite(detail);
  if (result != 0) {
    document.Reset();
    index.Clear();
    return result;
  }
  std::vector<AnswerWarning> warnings;
  warnings.push_back({QxWarningHandEditReplayed, std::to_string(replay.applied) + " of " +
                                                     std::to_string(payloads.size()) + " Sets of " + journalPath +
                                                     " applied to " + path});
  if (!replay.conflicts.empty()) {
    std::string list;
    for (size_t i = 0; i < replay.conflicts.size(); ++i) {
      bool listed = false;
      for (size_t k = 0; k < i && !listed; ++k) listed = replay.conflicts[k] == replay.conflicts[i];
      if (!listed) list += (list.empty() ? "" : ", ") + replay.conflicts[i];
    }
    warnings.push_back({QxWarningHandEditConflict, list});
  }
  for (const std::string& reason : replay.reasons)
    warnings.push_back({QxWarningSetRejected, reason + "; kept in " + rejectsPath});
  pendingWarnings.swap(warnings);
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
uint32_t SettingsStore::Refresh(std::string* detail, bool exclusive) {
  if (IsFresh()) return 0;
  if (loaded && journalHeaderValid && identity.exists) {
    uint64_t seen = lock.Generation();
    StoreFileIdentity now{};
    std::string bytes;
    if (StatStoreFile(path, &now) == 0 && now == identity &&
        ReadWholeFile(journalPath, &bytes, nullptr) == 0) {
      JournalContents journal = ReadJournal(bytes, storeSignature);
      size_t known = kJournalHeaderSize;
      bool same = journal.headerMatches && !journal.damaged && journalDamage.empty() &&
                  journal.epoch == journalEpoch && journal.payloads.size() >= journalRecords;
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
                     !ApplyRequest(&record, &document, RequestSet, &index, schema.get()).outOfMemory;
        }
        if (replayed) {
          loaded = true;
          journalRecords = static_cast<uint32_t>(journal.payloads.size());
          journalEnd = journal.end;
          journalDirtyEnd = journal.dirtyEnd;
          generation = seen;
          return 0;
        }
      }
    }
  }
  return Load(detail, exclusive);
}

// The journal file, opened; one that is not there is first made whole
// under a temporary name, with a header for (signature, epoch) (*made).
int SettingsStore::EnsureJournal(uint64_t signature, uint64_t epoch, bool* made) {
  *made = false;
  if (journal.IsOpen()) return 0;
  StoreFileIdentity there{};
  if (int error = StatStoreFile(journalPath, &there)) return error;
  if (!there.exists) {
    std::string whole = NewJournalFile(signature, epoch);
    StoreFileStep failed = StoreFileWrite;
    if (int error = ReplaceFile(journalPath, whole.data(), whole.size(), &failed)) return error;
    *made = true;
  }
  return journal.Open(journalPath, kJournalSize);
}

// The whole store written anew; the journal header then names the new
// store, which retires every record (a crash between the two leaves a
// header that names another store version, and the new store's root names
// the epoch it folded, so the records are retired as well).
uint32_t SettingsStore::Rewrite(std::string* detail) {
  if (journalHeaderValid) {
    char folded[17];
    snprintf(folded, sizeof folded, "%016llX", static_cast<unsigned long long>(journalEpoch));
    XmlCursor root;
    if (!root.AttachToRoot(&document) || root.SetAttribute(kFoldedAttribute, folded) == nullptr)
      return QxResultOutOfMemory;
  }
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
  // Without a journal there are no records to retire; one is made after
  // the new store is in place.
  StoreFileIdentity journalThere{};
  bool journalOpen = journal.IsOpen();
  bool journalExists = journalOpen || (StatStoreFile(journalPath, &journalThere) == 0 && journalThere.exists);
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
  journalEnd = journalDirtyEnd = kJournalHeaderSize;
  journalRecords = 0;
  journalHeaderValid = false;
  if (journalExists && (journalOpen || journal.Open(journalPath, kJournalSize) == 0)) {
    journalEpoch = epoch;
    // Without the new header the old one names another store version: the
    // records are retired all the same, and the next Set writes the header
    // first.
    journalHeaderValid = journal.WriteAt(0, header.data(), header.size()) == 0 && journal.Flush() == 0;
  } else if (!journalExists) {
    // The Set is durable already: a journal that cannot be made now (for
    // want of memory as for any other reason) is made by the next Set.
    bool made = false;
    try {
      made = EnsureJournal(signature, epoch, &made) == 0 && made;
    } catch (const std::bad_alloc&) {
      made = false;
    }
    journalEpoch = epoch;
    journalHeaderValid = made;
  }
  if (StatStoreFile(path, &identity) != 0) return QxResultStoreReadFailed;
  return 0;
}

// One record after the last: the Set is durable once it is flushed. A
// record that could not be written or flushed is overwritten with zeros as
// far as possible, so that no later reading takes it for an acknowledged Set.
uint32_t SettingsStore::Append(const std::string& payload, std::string* detail) {
  // The header and the record are made before anything is written, and the
  // record is cleared in place, so memory running out changes nothing.
  uint64_t epoch = journalHeaderValid ? journalEpoch : NewJournalEpoch();
  std::string header = journalHeaderValid ? std::string() : JournalHeader(storeSignature, epoch);
  std::string record = JournalRecord(epoch, payload.data(), payload.size());
  lock.RaiseGeneration();
  int error = 0;
  // What a torn record left after the last good one is cleared first, and
  // the clearing is on disk before the record: a record written over part
  // of it must never make what follows readable.
  if (journalDirtyEnd > journalEnd) {
    static const char kZeros[65536] = {};
    for (uint32_t at = journalEnd; error == 0 && at < journalDirtyEnd; at += sizeof kZeros) {
      uint32_t count = journalDirtyEnd - at < sizeof kZeros ? journalDirtyEnd - at : sizeof kZeros;
      error = journal.WriteAt(at, kZeros, count);
    }
    if (error == 0) error = journal.Flush();
    if (error != 0) {
      *detail = SystemError("clearing the end of", journalPath, error);
      return QxResultStoreWriteFailed;
    }
    journalDirtyEnd = journalEnd;
  }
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
  journalDirtyEnd = journalEnd;
  journalRecords++;
  return 0;
}

uint32_t SettingsStore::Commit(const std::string& payload, std::string* detail) {
  // A store that exists only as the defaults is written whole, so that the
  // file is there after the first Set; so is one whose journal is full or
  // cannot be had.
  bool journaled = false;
  if (identity.exists) {
    uint64_t epoch = NewJournalEpoch();
    bool made = false;
    journaled = EnsureJournal(storeSignature, epoch, &made) == 0 &&
                journalEnd + JournalRecordSize(payload.size()) <= kJournalSize;
    if (made) {
      journalHeaderValid = true;
      journalEpoch = epoch;
      journalEnd = journalDirtyEnd = kJournalHeaderSize;
    }
  }
  uint32_t result = journaled ? Append(payload, detail) : Rewrite(detail);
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
  // cache that still has records, of a journal that is not damaged, is
  // worth writing.
  if (Refresh(&detail, true) == 0 && journalRecords != 0 && journalDamage.empty()) {
    if (Rewrite(&detail) == 0) generation = lock.Generation();
    else loaded = false;
  }
  // No answer carries what this reading did; the rejects file keeps it.
  pendingWarnings.clear();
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
  // The new store names the epoch of the journal as it is, so that a crash
  // before the new header never brings those records back onto the defaults.
  std::string journalBytes;
  JournalContents old = ReadWholeFile(journalPath, &journalBytes, nullptr) == 0 ? ReadJournal(journalBytes, 0)
                                                                               : JournalContents{};
  journalHeaderValid = old.headerValid;
  journalEpoch = old.epoch;
  journalDamage.clear();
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
    // A Get takes the shared lock, unless its reading finds an edit by
    // hand to catch up with, which needs the exclusive one.
    bool exclusive = changing;
    for (;;) {
      int error = exclusive ? lock.LockExclusive() : lock.LockShared();
      if (error != 0) {
        return DeliverFailure(target, QxResultStoreLockFailed,
                              SystemError("locking", path + ".lock", error));
      }
      held.lock = &lock;
      // A writer that died mid-write left its temporary file; the first Set
      // of this process clears such files away.
      if (exclusive && !sweptTemporaries) {
        RemoveStaleTemporaries(path);
        sweptTemporaries = true;
      }
      result = Refresh(&detail, exclusive);
      if (result != kNeedsExclusiveLock || exclusive) break;
      held.Release();
      exclusive = true;
    }
    if (result != 0 || !changing) held.Release();
    if (result != 0) return DeliverFailure(target, result, detail);
  }
  // Damage is reported on every request until it is repaired; a Set would
  // write after records that cannot be trusted, so it is refused.
  if (changing && !journalDamage.empty()) return DeliverFailure(target, QxResultJournalDamaged, journalDamage);
  std::vector<AnswerWarning> warnings;
  warnings.swap(pendingWarnings);
  if (!journalDamage.empty()) warnings.insert(warnings.begin(), {QxWarningJournalDamaged, journalDamage});

  // What the Set's settings hold before it, for its journal record: it
  // tells an edit by hand from this Set if the store is edited later.
  std::string prior;
  if (changing && !dryRun) prior = DescribePrior(*request, &document, &index);
  // Until a Set's edit is written, or known not to have happened, the cache
  // is not the file's: memory running out half way through the walk leaves
  // it forgotten.
  if (changing) loaded = false;
  ProvisioningOutcome outcome = ApplyRequest(request, &document, kind, &index, schema.get(), true);
  for (const ProvisioningWarning& warning : outcome.warnings) warnings.push_back({warning.code, warning.detail});
  if (!AddWarnings(request, warnings)) outcome.outOfMemory = true;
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
      result = Commit(JournalPayload(requestText, strlen(requestText), prior), &detail);
    }
    // Whatever was edited and not written must not be served again.
    loaded = !outcome.storeChanged || (commit && result == 0);
    held.Release();
  }
  if (result == QxResultOutOfMemory && answer == nullptr) return result;
  if (result != 0 && result != QxResultPartFailed) return DeliverFailure(target, result, detail);
  return DeliverAnswer(target, answer, length, result);
}
