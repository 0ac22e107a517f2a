// SettingsStore: the cached store and the read-modify-write of a Set. The
// order of a Set is what keeps its promises: take the exclusive lock, bring
// the cache up to date, edit it, measure the answer, make the change durable
// (one journal record and one data flush, or the whole store rewritten),
// raise the generation, and only then answer. The journal record's flush
// comes after the lock is let go, shared with the Sets of other processes
// that wrote behind it (service/journal_commit.h); the answer still waits
// for it, and no reading serves a record before it. Any failure on the way
// forgets the cache, so the next request reads what is really on disk, and a
// store that does not parse is never written.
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
#include <memory>
#include <new>
#include <thread>

#include "platform/qxapi.h"
#include "service/change_entry.h"
#include "service/commit_ring.h"
#include "service/direct_answer.h"
#include "service/hand_edit.h"
#include "service/history.h"
#include "service/journal.h"
#include "service/journal_commit.h"
#include "service/journal_tail.h"
#include "service/schema_files.h"
#include "service/store_check.h"
#include "service/store_freshness.h"
#include "service/store_snapshot_file.h"
#include "xml/cursor.h"

namespace {

bool SameFile(const StoreFileIdentity& a, const StoreFileIdentity& b) {
  return a.exists && b.exists && a.device == b.device && a.inode == b.inode;
}

// Commit's answer when guardedWrites found the lock file gone from its name
// before anything was written: not a result code of the table, never
// delivered (the Set is made again).
constexpr uint32_t kLockLost = 1;
// The store and the journal's records are read and written as any XML
// reader reads them: character references decoded, and tab, line feed and
// carriage return in values written as references.
constexpr uint16_t kStoreOptions = ParseCharacterReferences | WriteControlReferences;

// Strings replaced by Sets stay in the document's string blocks until they
// are compacted, which copies every live string and so costs what the
// document's size does (the look-up tables only re-read their keys).
// Compacting once the Sets since the last compaction have brought as many
// bytes as the strings held then (at least kCompactionFloorBytes) keeps the
// document within about twice its live size, at a cost per byte Set that
// does not grow with the store.
constexpr uint64_t kCompactionFloorBytes = 64 * 1024;

// No journal holds as many records as it has bytes: a cache further behind
// is of another incarnation of the lock file's page, read again under the lock.
constexpr uint64_t kCatchUpRecords = kJournalSize;

uint64_t StringBlockBytes(const XmlDocument& document) {
  uint64_t bytes = 0;
  for (const XmlBlock* block = document.stringBlocks; block != nullptr; block = block->next) bytes += block->capacity;
  return bytes;
}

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

// The root attribute that names the sequence of the latest change the
// store file holds; the journal's records carry later ones.
constexpr char kSequenceAttribute[] = "history-sequence";

uint64_t StoreSequence(const XmlDocument& document) {
  for (const XmlAttribute* a = document.root->firstAttribute; a != nullptr; a = a->next)
    if (strcmp(a->name, kSequenceAttribute) == 0) return strtoull(a->value, nullptr, 10);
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
  // Resolved into a string kept for it, which asks for no memory once it
  // has held the path, and from the environment only when that changed:
  // this runs for every request.
  if (!pathMemo.Resolve(&wantedPath)) return QxResultStorePathUnavailable;
  if (wantedPath != path) {
    lock.Close();
    journal.file.Close();
    cache.Forget();
    path = wantedPath;
    targetPath.clear();
  }
  if (lock.IsOpen()) return 0;
  return OpenStoreFiles(detail);
}

// Follows a link at the store's path to its target, checks the folder that
// holds it and opens the lock file beside it (store_file_checks.h says what
// passes).
uint32_t SettingsStore::OpenStoreFiles(std::string* detail) {
  lock.Close();
  if (int error = MakeParentFolders(path)) {
    *detail = SystemError("making the folder of", path, error);
    return QxResultStoreFolderFailed;
  }
  std::string resolved;
  FileCheck check;
  int error = ResolveStoreTarget(path, &resolved, &check);
  if (error == kStoreFileUntrusted) {
    *detail = DescribeCheck(check, check.role == FileRoleFolder ? "the folder of " + path : path);
    return CheckResult(check);
  }
  if (error != 0) {
    *detail = SystemError("following the link", path, error);
    return QxResultStoreReadFailed;
  }
  if (resolved != targetPath) {
    journal.file.Close();
    cache.Forget();
    targetPath = resolved;
    journalPath = targetPath + ".journal";
  }
  if ((error = CheckStoreFolder(targetPath, &check)) != 0) {
    if (error != kStoreFileUntrusted) {
      *detail = SystemError("reading the folder of", targetPath, error);
      return QxResultStoreFolderFailed;
    }
    *detail = DescribeCheck(check, "the folder of " + targetPath);
    return CheckResult(check);
  }
  if ((error = lock.Open(targetPath, &check)) != 0) {
    if (error == kStoreFileUntrusted) {
      *detail = DescribeCheck(check, targetPath + ".lock");
      return CheckResult(check);
    }
    *detail = SystemError("opening the lock file of", targetPath, error);
    return QxResultStoreLockFailed;
  }
  sweptTemporaries = false;
  return 0;
}

// A link at the store's path may lead elsewhere since the lock file was
// opened: then the lock, the journal and the cache are the new target's.
// Only on the way to the lock, where a Set's flushes dwarf the look-up.
uint32_t SettingsStore::FollowStoreLink(std::string* detail) {
  std::string resolved;
  FileCheck check;
  if (ResolveStoreTarget(path, &resolved, &check) == 0 && resolved == targetPath) return 0;
  return OpenStoreFiles(detail);
}

uint32_t SettingsStore::LockFailure(int error, const FileCheck& check, std::string* detail) {
  if (error == kStoreFileBusy) {
    char waited[32];
    snprintf(waited, sizeof waited, "%.1f", LockTimeoutMilliseconds() / 1000.0);
    *detail = lock.path + " is held by " +
              (lock.lastHolder != 0 ? "pid " + std::to_string(lock.lastHolder) : std::string("another process")) +
              "; waited " + waited + " s (KESTRO_LOCK_TIMEOUT)";
    return QxResultStoreBusy;
  }
  if (error == kStoreFileUntrusted) {
    *detail = DescribeCheck(check, lock.path);
    return CheckResult(check);
  }
  *detail = SystemError("locking", lock.path, error);
  return QxResultStoreLockFailed;
}

// Called with the lock held (shared or exclusive).
uint32_t SettingsStore::Load(std::string* detail, bool exclusive) {
  cache.Forget();
  cache.index.Clear();
  journal.damage.clear();
  uint64_t seen = lock.Generation();
  std::string text;
  StoreFileIdentity read{};
  FileCheck check;
  // Taken before the file is read: an identity is racy when the file was
  // modified within a tick of this (store_freshness.h).
  int64_t readAt = WallClockNs();
  int error = ReadStoreFile(targetPath, FileRoleStore, &text, &read, &check);
  if (error == kStoreFileUntrusted) {
    *detail = DescribeCheck(check, targetPath);
    return CheckResult(check);
  }
  bool exposed = error == 0 && check.facts.othersMayRead;
  if (error == ENOENT) {
    read = StoreFileIdentity{};
    text = kFactoryDefaults;
  } else if (error != 0) {
    *detail = SystemError("reading", targetPath, error);
    return QxResultStoreReadFailed;
  }
  // A journal this process wrote into that is no longer the one at its
  // name is let go: the next Set makes a new one.
  if (journal.file.IsOpen() && !journal.file.IsAt(journalPath)) journal.file.Close();
  // The journal is checked also when there is no store to replay it on:
  // a planted one is refused before anything is written beside it.
  std::string journalBytes;
  StoreFileIdentity journalRead{};
  error = ReadStoreFile(journalPath, FileRoleJournal, &journalBytes, &journalRead, &check);
  if (error == kStoreFileUntrusted) {
    *detail = DescribeCheck(check, journalPath);
    return CheckResult(check);
  }
  if (error != 0 && error != ENOENT) {
    *detail = SystemError("reading", journalPath, error);
    return QxResultStoreReadFailed;
  }
  exposed = exposed || (error == 0 && check.facts.othersMayRead);
  cache.document.options = kStoreOptions;
  if (!cache.document.ParseText(text.c_str())) {
    if (cache.document.lastError == ParseErrorOutOfMemory) return QxResultOutOfMemory;
    *detail = path + ": " + DescribeParseError(cache.document, text.c_str());
    return QxResultStoreMalformed;
  }
  if (strcmp(cache.document.root->name, kProvisioningRoot) != 0) {
    *detail = path + ": the root element is <" + cache.document.root->name + ">, not <" +
              kProvisioningRoot + ">";
    cache.document.Reset();
    return QxResultStoreMalformed;
  }
  std::string repeated;
  if (!CheckStoreKeys(cache.document, text.c_str(), &repeated)) {
    *detail = path + ": " + repeated;
    cache.document.Reset();
    return QxResultStoreMalformed;
  }
  journal.signature = read.exists ? StoreSignature(text.data(), text.size()) : 0;
  NoteStoreSequence();
  journal.StartEmpty();
  if (read.exists) {
    JournalContents contents = error == ENOENT ? JournalContents{} : ReadJournal(journalBytes, journal.signature);
    if (contents.damaged) journal.damage = journalPath + ": " + contents.damage;
    if (contents.headerMatches) {
      journal.headerValid = true;
      journal.epoch = contents.epoch;
      journal.end = contents.end;
      journal.dirtyEnd = contents.dirtyEnd;
      // Each record is a Set that succeeded on exactly this state, so it
      // succeeds again; its answer is not needed. A record that cannot be
      // replayed leaves no cache at all: one without it would be written over
      // the store by the next Set. A record whose checksum holds but whose
      // text does not parse is damage on disk, reported as a malformed store.
      std::shared_ptr<const Schema> schema = contents.payloads.empty() ? nullptr : CurrentSchema();
      for (const std::string& payload : contents.payloads) {
        XmlDocument record;
        record.options = kStoreOptions;
        bool parsed = record.ParseText(payload.c_str());
        if (parsed && !ApplyRequest(&record, &cache.document, RequestSet, &cache.index, schema.get()).outOfMemory) {
          journal.records++;
          NoteRecordEntry(payload);
          continue;
        }
        cache.document.Reset();
        cache.index.Clear();
        if (parsed || record.lastError == ParseErrorOutOfMemory) return QxResultOutOfMemory;
        *detail = journalPath + ": record " + std::to_string(journal.records + 1) + ": " +
                  DescribeParseError(record, payload.c_str());
        return QxResultStoreMalformed;
      }
    } else if (contents.headerValid && !contents.damaged && !contents.payloads.empty() &&
               FoldedEpoch(cache.document) != contents.epoch) {
      // Records the store does not hold, and a store that is not the one
      // they were written for: an edit by hand to catch up with, which
      // writes, so only under the exclusive lock.
      if (!exclusive) return kNeedsExclusiveLock;
      uint32_t result = CatchUpWithHandEdit(text, contents.payloads, contents.epoch, detail);
      if (result != 0) return result;
      read = cache.identity;
      readAt = cache.identityReadAt;
      seen = lock.Generation();
    }
  }
  // A Get's reading leaves a snapshot for the next process's Gets; a Set
  // would make it stale at once. One of records not yet on disk would serve
  // them before their flush (service/journal_commit.h): the next reading
  // makes it.
  uint64_t counter = 0;
  if (!exclusive && journal.damage.empty() && pendingWarnings.empty() && JournalDurableNow(lock, &counter))
    KeepStoreSnapshot(targetPath, cache.document, read, journalRead, readAt, snapshotDamaged);
  snapshotDamaged = false;
  cache.identity = read;
  cache.freshness.Noted(read, readAt, MonotonicNs());
  cache.generation = seen;
  storeExposed = exposed;
  journal.identity = journalRead;
  cache.valid = true;
  setBytesSinceCompact = 0;
  compactedBytes = StringBlockBytes(cache.document);
  return 0;
}

// The records applied in order onto the edited store, the rejected ones kept
// in the rejects file, and the result written whole as the new store, which
// names the epoch it folded: from then on the records are retired.
uint32_t SettingsStore::CatchUpWithHandEdit(const std::string& storeText, const std::vector<std::string>& payloads,
                                            uint64_t epoch, std::string* detail) {
  std::shared_ptr<const Schema> schema = CurrentSchema();
  // The store as edited, to tell in the history what the replay changed.
  XmlDocument edited;
  edited.options = kStoreOptions;
  bool editedRead = edited.ParseText(storeText.c_str());
  ReplayOutcome replay = ReplayOntoEditedStore(&cache.document, storeText.c_str(), payloads, &cache.index, schema.get());
  if (replay.outOfMemory) {
    cache.document.Reset();
    cache.index.Clear();
    return QxResultOutOfMemory;
  }
  // Every record was an acknowledged Set: its entry goes to the history,
  // and the replay is a change of its own.
  for (const std::string& payload : payloads) NoteRecordEntry(payload);
  kestro::detail::ChangeEntry entry;
  kestro::detail::FillChangeAuthor(&entry);
  entry.sequence = historySequence + 1;
  entry.kind = kestro::detail::ChangeReplay;
  if (editedRead) entry.settings = kestro::detail::DiffStores(edited, cache.document, schema.get());
  journalEntries.push_back(kestro::detail::WriteChangeEntry(entry));
  historySequence = entry.sequence;
  std::string rejectsPath = path + ".rejects";
  if (!replay.rejected.empty()) {
    std::string kept;
    for (size_t i = 0; i < replay.rejected.size(); ++i)
      kept += RejectNote(replay.reasons[i]) + replay.rejected[i] + "\n";
    if (int error = AppendToFile(rejectsPath, kept.data(), kept.size())) {
      cache.document.Reset();
      cache.index.Clear();
      *detail = SystemError("writing", rejectsPath, error);
      return QxResultRejectsFileFailed;
    }
  }
  journal.epoch = epoch;
  journal.headerValid = true;
  uint32_t result = Rewrite(detail);
  if (result != 0) {
    cache.document.Reset();
    cache.index.Clear();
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
  // What the history's write said stays after these.
  for (AnswerWarning& warning : pendingWarnings) warnings.push_back(std::move(warning));
  pendingWarnings.swap(warnings);
  return 0;
}

void SettingsStore::NoteStoreSequence() {
  journalEntries.clear();
  historySequence = StoreSequence(cache.document);
  // The history file may be ahead: a store without the number (the
  // defaults, an older store, one edited by hand or copied), or a rewrite
  // whose entry was flushed and whose store never took its place. Numbers
  // go on from the higher, so none is given twice.
  uint64_t kept = kestro::detail::LastHistorySequence(targetPath);
  if (kept > historySequence) historySequence = kept;
}

void SettingsStore::NoteRecordEntry(const std::string& payload) {
  std::string entry = PayloadEntry(payload);
  if (entry.empty()) return;
  uint64_t sequence = kestro::detail::ChangeEntrySequence(entry.c_str());
  if (sequence > historySequence) historySequence = sequence;
  journalEntries.push_back(std::move(entry));
}

bool SettingsStore::FlushHistory() {
  if (journalEntries.empty()) return true;
  bool written = false;
  std::vector<AnswerWarning> warnings;
  try {
    written = kestro::detail::WriteHistory(targetPath, journalEntries, &warnings);
  } catch (const std::bad_alloc&) {
    warnings.push_back({QxWarningHistoryNotWritten, "memory ran out"});
  }
  for (AnswerWarning& warning : warnings) pendingWarnings.push_back(std::move(warning));
  // Once in the file they are kept there, whatever happens to the records.
  if (written) journalEntries.clear();
  return written;
}

// The cache matches the file: no writer has raised the generation since it
// was read, and the file is the one that was read (an edit by hand makes a
// new file or changes size or modification time). Under the lock the
// counter is read from the file, as its holder reads it: a lock file cut
// short meanwhile gives a mismatch, not a signal.
bool SettingsStore::IsFresh() {
  // Without the shared counter another process's journal record would go
  // unseen (the store file does not change): every request reads again.
  if (!cache.valid || lock.mapping == nullptr || !lock.StillUsable()) return false;
  uint64_t counted = lock.Generation();
  if (counted == 0 || counted != cache.generation) return false;
  return StoreFileUnchanged(true, MonotonicNs());
}

// Only an edit by hand changes the files without the counter: a Get looks
// for one once in kIdentityRecheckMilliseconds, with the lock file's name
// (one removed or replaced no longer carries the other writers' counter).
// Its size, which guards the mapped read of words, PeekWords checked.
bool SettingsStore::IsFresh(const LockPageWords& words) {
  if (!cache.valid || words.incarnation == 0 || words.incarnation + words.counter != cache.generation) return false;
  int64_t monotonic = MonotonicNs();
  if (cache.freshness.Trusted(monotonic)) return true;
  return lock.StillUsable() && StoreFileUnchanged(false, monotonic);
}

bool SettingsStore::StoreFileUnchanged(bool exact, int64_t monotonic) {
  StoreFileIdentity now{};
  if (StatStoreFile(path, &now) != 0 || now != cache.identity) return false;
  if (cache.freshness.racy) {
    // Within the file's tick an edit may leave its identity as it was; once
    // the tick has passed, a Get's bytes say whether one came. A Set, which
    // holds the lock, goes by the identity alone, so that what it reads and
    // writes does not hang on the clock.
    int64_t wall = WallClockNs();
    if (exact || !cache.freshness.TickPassed(cache.identity, wall)) return true;
    std::string text;
    StoreFileIdentity read{};
    FileCheck check;
    if (ReadStoreFile(targetPath, FileRoleStore, &text, &read, &check) != 0 || read != cache.identity ||
        StoreSignature(text.data(), text.size()) != journal.signature) {
      cache.Forget();
      return false;
    }
    cache.freshness.Noted(read, wall, monotonic);
    return true;
  }
  cache.freshness.Checked(monotonic);
  return true;
}

// The store file's identity after this process wrote it or changed its
// mode, with the moment before it was looked at (store_freshness.h).
bool SettingsStore::NoteStoreIdentity() {
  cache.identityReadAt = WallClockNs();
  if (StatStoreFile(targetPath, &cache.identity) != 0) return false;
  cache.freshness.Noted(cache.identity, cache.identityReadAt, MonotonicNs());
  return true;
}

// Like IsFresh, but for a cache one Set behind a writer that has not
// answered yet (StoreLockFile::SetUnderWayAfter), or behind Sets that all
// still wait for their flush (OnlyUnansweredSetsAfter), in words read
// before the store file's identity and the lock file's name are looked at,
// which a Get trusts as long as IsFresh does.
bool SettingsStore::OnlyASetUnderWay(const LockPageWords& words) {
  if (!cache.valid) return false;
  if (!lock.SetUnderWayAfter(words, cache.generation) && !OnlyUnansweredSetsAfter(words, cache.generation))
    return false;
  int64_t monotonic = MonotonicNs();
  if (cache.freshness.Trusted(monotonic)) return true;
  return lock.StillUsable() && StoreFileUnchanged(false, monotonic);
}

// A Get may answer from the cache without taking the lock: it is fresh, one
// Set behind a Set under way, or it could be brought up to either without
// the lock (CatchUpWithoutLock). Each try reads the page's words once (one
// size check, then memory reads). A writer's next flush may land while a
// catch-up replays the last one: a few tries before the lock. A flusher
// writes the durable counter and then its check, so a Get that reads the
// page while another process flushes meets the two apart now and then:
// it reads them again a moment later (giving way, in case that process
// waits for this core), rather than taking the counter as unknown, which
// would send it to the lock.
bool SettingsStore::AnswerableWithoutLock() {
  constexpr int kTries = 3;
  constexpr int kRereads = 64;
  int rereads = 0;
  for (int tries = 0; tries < kTries;) {
    LockPageWords words;
    if (!cache.valid || !lock.PeekWords(&words)) return false;
    if (IsFresh(words)) return true;
    if (!JournalWordsWhole(words) && rereads++ < kRereads) {
      std::this_thread::yield();
      continue;
    }
    if (OnlyASetUnderWay(words)) return true;
    if (!CatchUpWithoutLock(words)) return false;
    ++tries;
  }
  return false;
}

// The records of the journal's tail replayed onto the cache, which then
// stands for generation seen; false (the cache forgotten) when memory ran
// out on the way.
bool SettingsStore::ReplayTail(const JournalTail& tail, uint64_t seen) {
  cache.Forget();
  std::shared_ptr<const Schema> schema = tail.payloads.empty() ? nullptr : CurrentSchema();
  for (const std::string& payload : tail.payloads) {
    XmlDocument record;
    record.options = kStoreOptions;
    if (!record.ParseText(payload.c_str()) ||
        ApplyRequest(&record, &cache.document, RequestSet, &cache.index, schema.get()).outOfMemory)
      return false;
    NoteRecordEntry(payload);
  }
  cache.valid = true;
  journal.records += static_cast<uint32_t>(tail.payloads.size());
  journal.end = tail.end;
  if (journal.dirtyEnd < journal.end) journal.dirtyEnd = journal.end;
  cache.generation = seen;
  return true;
}

// A cache a few Sets behind a writer is brought up to the page's durable
// counter without the lock, so that a reader never waits for a writer's
// flush. Every Set up to that counter is on disk, and each Set since the
// cache's generation added one record after the end the cache knows (a
// Set that failed added none, a rewrite made a new store file or header):
// exactly that many records are read, never one more, which may be a Set
// not yet flushed. The durable counter is in words read before anything
// else, so what is served is a state the store held when the Get began, and
// no older than any Set answered by then. Anything that does not fit (the store file not
// the one read, another journal, fewer good records than Sets) is left to
// the reading under the lock.
bool SettingsStore::CatchUpWithoutLock(const LockPageWords& words) {
  if (!cache.valid || !journal.headerValid || !cache.identity.exists || !journal.damage.empty() ||
      lock.mapping == nullptr || !lock.StillUsable())
    return false;
  uint64_t durable = JournalDurableGeneration(words);
  uint64_t behind = durable - cache.generation;
  if (durable == 0 || behind == 0 || behind > kCatchUpRecords) return false;
  StoreFileIdentity now{};
  if (StatStoreFile(path, &now) != 0 || now != cache.identity) return false;
  if (journal.file.IsOpen() && !journal.file.IsAt(journalPath)) return false;
  JournalTail tail;
  if (!ReadJournalTail(journalPath, journal.identity, journal.signature, journal.epoch, journal.end,
                       journal.dirtyEnd, &tail, static_cast<size_t>(behind)) ||
      tail.payloads.size() != behind)
    return false;
  return ReplayTail(tail, durable);
}

// Another process's Sets that went only to the journal are caught up with
// by reading and replaying only the records after the last one the cache has
// (service/journal_tail.h); anything else (the store file rewritten, a new
// epoch, a record that does not check out) reads everything again. Called
// with the lock held.
uint32_t SettingsStore::Refresh(std::string* detail, bool exclusive, bool forSet) {
  uint32_t result = CatchUp(detail, exclusive);
  if (result != 0 || forSet) return result;
  // What was read is served only once it is on disk: a writer may still be
  // on its way to the flush that covers its record, or have died before it.
  // The request waits for it after letting the lock go (FinishRead).
  uint64_t counter = 0;
  // (No page to tell, counter 0: the journal is flushed all the same.)
  if (!JournalDurableNow(lock, &counter)) readCounter = counter != 0 ? counter : 1;
  return 0;
}

uint32_t SettingsStore::FinishRead(std::string* detail) {
  uint64_t counter = readCounter;
  readCounter = 0;
  if (counter == 0) return 0;
  if (int error = EnsureJournalDurable(&lock, journalPath, counter)) {
    cache.Forget();
    *detail = SystemError("flushing", journalPath, error);
    return error == kStoreFileBusy ? QxResultStoreBusy : QxResultStoreFlushFailed;
  }
  return 0;
}

uint32_t SettingsStore::CatchUp(std::string* detail, bool exclusive) {
  if (IsFresh()) return 0;
  if (cache.valid && journal.headerValid && cache.identity.exists && journal.damage.empty()) {
    uint64_t seen = lock.Generation();
    StoreFileIdentity now{};
    JournalTail tail;
    // A replay cut short (memory ran out) leaves no cache to trust.
    if (StatStoreFile(path, &now) == 0 && now == cache.identity &&
        (!journal.file.IsOpen() || journal.file.IsAt(journalPath)) &&
        ReadJournalTail(journalPath, journal.identity, journal.signature, journal.epoch, journal.end,
                        journal.dirtyEnd, &tail) &&
        ReplayTail(tail, seen))
      return 0;
  }
  return Load(detail, exclusive);
}

// The journal file, opened; one that is not there is first made whole
// under a temporary name, with a header for (signature, epoch) (*made).
int SettingsStore::EnsureJournal(uint64_t signature, uint64_t epoch, bool* made) {
  *made = false;
  // One open that is no longer at its name is appended to all the same:
  // Append finds it out after the flush and writes the store whole, with
  // the records that were only in it.
  if (journal.file.IsOpen()) return 0;
  StoreFileIdentity there{};
  if (int error = StatStoreFile(journalPath, &there)) return error;
  if (!there.exists) {
    std::string whole = NewJournalFile(signature, epoch);
    StoreFileStep failed = StoreFileWrite;
    if (int error = ReplaceFile(journalPath, whole.data(), whole.size(), &failed, guardedWrites ? &lock : nullptr))
      return error;
    *made = true;
  }
  int error = journal.file.Open(journalPath, kJournalSize, nullptr);
  // The file made above was removed before it was opened, and Open made a
  // new one of zeros: it has no header.
  if (error == 0 && journal.file.created) *made = false;
  return error;
}

// The whole store written anew; the journal header then names the new
// store, which retires every record (a crash between the two leaves a
// header that names another store version, and the new store's root names
// the epoch it folded, so the records are retired as well).
uint32_t SettingsStore::Rewrite(std::string* detail) {
  if (journal.headerValid) {
    char folded[17];
    snprintf(folded, sizeof folded, "%016llX", static_cast<unsigned long long>(journal.epoch));
    XmlCursor root;
    if (!root.AttachToRoot(&cache.document) || root.SetAttribute(kFoldedAttribute, folded) == nullptr)
      return QxResultOutOfMemory;
  }
  if (historySequence != 0) {
    char sequence[24];
    snprintf(sequence, sizeof sequence, "%llu", static_cast<unsigned long long>(historySequence));
    XmlCursor root;
    if (!root.AttachToRoot(&cache.document) || root.SetAttribute(kSequenceAttribute, sequence) == nullptr)
      return QxResultOutOfMemory;
  }
  uint32_t length = 0;
  uint16_t flags = cache.document.formatFlags;
  cache.document.formatFlags &= static_cast<uint16_t>(~FormatNoDeclaration);
  const char* text = cache.document.WriteText(&length, 0);
  cache.document.formatFlags = flags;
  if (text == nullptr) return QxResultOutOfMemory;
  // Everything that asks for memory is done before the new file takes its
  // place: from then on the Set is durable, and nothing may fail it.
  uint64_t signature = StoreSignature(text, length);
  uint64_t epoch = NewJournalEpoch();
  std::string header = JournalHeader(signature, epoch);
  // Without a journal there are no records to retire; one is made after
  // the new store is in place.
  StoreFileIdentity journalThere{};
  // A journal open here that is no longer the one at its name is let go.
  bool journalOpen = journal.file.IsOpen() && journal.file.IsAt(journalPath);
  if (journal.file.IsOpen() && !journalOpen) journal.file.Close();
  bool journalExists = journalOpen || (StatStoreFile(journalPath, &journalThere) == 0 && journalThere.exists);
  // Raised before the new file takes its place: a reader that sees the old
  // number has read the old file, and a writer that dies after the rename
  // still leaves the number changed.
  // The entries of the records this store retires are in the history
  // before it takes the old one's place.
  FlushHistory();
  lock.RaiseGeneration();
  StoreFileStep failed = StoreFileWrite;
  int error = ReplaceFile(targetPath, text, length, &failed, guardedWrites ? &lock : nullptr);
  if (error == kStoreFileLockLost) return kLockLost;
  if (error != 0) {
    *detail = SystemError("writing", targetPath, error);
    switch (failed) {
      case StoreFileFlush: return QxResultStoreFlushFailed;
      case StoreFileRename: return QxResultStoreRenameFailed;
      default: return QxResultStoreWriteFailed;
    }
  }
  // Every Set so far is in the new store, on disk.
  NoteStoreDurable(&lock);
  journal.signature = signature;
  journal.StartEmpty();
  // The new store file is the user's alone; the journal is made so by Open.
  storeExposed = false;
  if (journalExists && (journalOpen || journal.file.Open(journalPath, kJournalSize, nullptr) == 0)) {
    journal.epoch = epoch;
    // Without the new header the old one names another store version: the
    // records are retired all the same, and the next Set writes the header
    // first.
    journal.headerValid = journal.file.WriteAt(0, header.data(), header.size()) == 0 && journal.file.Flush() == 0;
    journal.identity = journal.file.Identity();
  } else if (!journalExists) {
    // The Set is durable already: a journal that cannot be made now (for
    // want of memory as for any other reason) is made by the next Set.
    bool made = false;
    try {
      made = EnsureJournal(signature, epoch, &made) == 0 && made;
    } catch (const std::bad_alloc&) {
      made = false;
    }
    journal.epoch = epoch;
    journal.headerValid = made;
    journal.identity = journal.file.Identity();
  }
  if (!NoteStoreIdentity()) return QxResultStoreReadFailed;
  return 0;
}

// One record after the last: the Set is durable once it is flushed. A
// record that could not be written or flushed is overwritten with zeros as
// far as possible, so that no later reading takes it for an acknowledged Set.
uint32_t SettingsStore::Append(const std::string& payload, std::string* detail) {
  // The header and the record are made before anything is written, and the
  // record is cleared in place, so memory running out changes nothing.
  uint64_t epoch = journal.headerValid ? journal.epoch : NewJournalEpoch();
  std::string header = journal.headerValid ? std::string() : JournalHeader(journal.signature, epoch);
  std::string record = JournalRecord(epoch, payload.data(), payload.size());
  if (guardedWrites && !lock.IsAtPath()) return kLockLost;
  lock.RaiseGeneration();
  int error = 0;
  // What a torn record left after the last good one is cleared first, and
  // the clearing is on disk before the record: a record written over part
  // of it must never make what follows readable.
  if (journal.dirtyEnd > journal.end) {
    static const char kZeros[65536] = {};
    for (uint32_t at = journal.end; error == 0 && at < journal.dirtyEnd; at += sizeof kZeros) {
      uint32_t count = journal.dirtyEnd - at < sizeof kZeros ? journal.dirtyEnd - at : sizeof kZeros;
      error = journal.file.WriteAt(at, kZeros, count);
    }
    if (error == 0) error = journal.file.Flush();
    if (error != 0) {
      *detail = SystemError("clearing the end of", journalPath, error);
      return QxResultStoreWriteFailed;
    }
    journal.dirtyEnd = journal.end;
  }
  if (!journal.headerValid) {
    journal.epoch = epoch;
    error = journal.file.WriteAt(0, header.data(), header.size());
  }
  if (error == 0) error = journal.file.WriteAt(journal.end, record.data(), record.size());
  uint32_t result = error != 0 ? static_cast<uint32_t>(QxResultStoreWriteFailed) : 0;
  // The flush comes after the lock is let go, shared with the Sets that
  // arrive meanwhile (FinishCommit); where flushes are not shared, now.
  uint64_t ticket = error == 0 ? NoteJournalAppend(&lock, journal.identity) : 0;
  if (error == 0 && ticket == 0 && (error = journal.file.Flush()) != 0) result = QxResultStoreFlushFailed;
  if (error == 0 && ticket == 0) NoteStoreDurable(&lock);
  if (error != 0) {
    record.assign(record.size(), '\0');
    journal.file.WriteAt(journal.end, record.data(), record.size());
    *detail = SystemError("writing", journalPath, error);
    return result;
  }
  // A write into a journal that was removed, replaced or given a second name
  // since it was opened is not a Set on disk: the store is written whole
  // instead, and the journal at the name is opened anew.
  if (!journal.file.IsAt(journalPath)) {
    journal.file.Close();
    journal.headerValid = false;
    return Rewrite(detail);
  }
  journal.headerValid = true;
  commitTicket = ticket;
  commitRecordAt = journal.end;
  commitRecordSize = static_cast<uint32_t>(record.size());
  journal.end += static_cast<uint32_t>(record.size());
  journal.dirtyEnd = journal.end;
  journal.records++;
  return 0;
}

uint32_t SettingsStore::Commit(const std::string& payload, std::string* detail) {
  // A store that exists only as the defaults is written whole, so that the
  // file is there after the first Set; so is one whose journal is full or
  // cannot be had.
  // A store or journal that others could read loses their rights; the
  // store's new change time is its identity from now on.
  if (storeExposed && cache.identity.exists && MakeStorePrivate(targetPath, cache.identity) == 0)
    NoteStoreIdentity();
  storeExposed = false;
  if (journal.file.IsOpen()) journal.file.KeepPrivate();
  bool journaled = false;
  if (cache.identity.exists) {
    uint64_t epoch = NewJournalEpoch();
    bool made = false;
    journaled = EnsureJournal(journal.signature, epoch, &made) == 0 &&
                journal.end + JournalRecordSize(payload.size()) <= kJournalSize;
    if (made) {
      journal.StartEmpty();
      journal.headerValid = true;
      journal.epoch = epoch;
      journal.identity = journal.file.Identity();
    }
    // A journal that is not the file the cache read (removed and made again
    // by someone else meanwhile) holds none of what the cache says of it:
    // the store is written whole, with a new header for that journal.
    if (journaled && !SameFile(journal.file.Identity(), journal.identity)) journaled = false;
  }
  uint32_t result = journaled ? Append(payload, detail) : Rewrite(detail);
  if (result != 0) return result;
  cache.generation = lock.Generation();
  setBytesSinceCompact += payload.size();
  if (setBytesSinceCompact >= kCompactionFloorBytes && setBytesSinceCompact >= compactedBytes) {
    // A compaction that fails leaves the document as it was; one that
    // succeeds moves every string, and the tables take their keys' new places.
    if (cache.document.CompactStrings()) cache.index.StringsMoved();
    setBytesSinceCompact = 0;
    compactedBytes = StringBlockBytes(cache.document);
  }
  return 0;
}

void SettingsStore::Fold() {
  std::lock_guard<std::mutex> guard(mutex);
  if (path.empty() || !lock.IsOpen() || journal.records == 0) return;
  FileCheck check;
  if (lock.LockExclusive(&check) != 0) return;
  HeldLock held = {&lock};
  std::string detail;
  // Another process may have folded or added records since; only a fresh
  // cache that still has records, of a journal that is not damaged, is
  // worth writing.
  bool fresh = Refresh(&detail, true) == 0;
  // No answer carries what this reading did; the rejects file keeps it.
  // What the history's write says waits for this process's next answer.
  pendingWarnings.clear();
  // A history that cannot take the records' entries keeps them in the
  // journal: the fold waits for a later one.
  if (fresh && journal.records != 0 && journal.damage.empty() && FlushHistory()) {
    // The settings stay as they are: the ring says so, and no watch reads.
    lock.mark = kestro::detail::CommitMark{kestro::detail::GroupBits(), historySequence, true};
    if (Rewrite(&detail) == 0) cache.generation = lock.Generation();
    else cache.Forget();
  }
  // A cache of records still on their way to their flush is not kept
  // unflushed past the mutex.
  FinishRead(&detail);
}

uint32_t SettingsStore::ResetToDefaults(std::string* detail, const kestro::detail::ChangeOrigin* origin) {
  std::lock_guard<std::mutex> guard(mutex);
  uint32_t result = Prepare(detail);
  if (result != 0) return result;
  FileCheck check;
  if (int error = lock.LockExclusive(&check)) return LockFailure(error, check, detail);
  HeldLock held = {&lock};
  // The reset's history entry names what it puts back, when the store as
  // it stands can be read; the history keeps what came before.
  std::string unread;
  std::shared_ptr<const Schema> schema = CurrentSchema();
  kestro::detail::ChangeEntry entry;
  kestro::detail::FillChangeAuthor(&entry);
  entry.kind = kestro::detail::ChangeReset;
  if (origin != nullptr) entry.session = origin->session;
  bool readable = Refresh(&unread, true) == 0 && cache.valid;
  pendingWarnings.clear();
  if (readable) {
    XmlDocument defaults;
    defaults.options = kStoreOptions;
    if (defaults.ParseText(kFactoryDefaults)) entry.settings = kestro::detail::DiffStores(cache.document, defaults, schema.get());
  }
  // Whatever is there, readable or not, is replaced; the cache follows the
  // new file only once it is written.
  cache.Forget();
  cache.index.Clear();
  // The new store names the epoch of the journal as it is, so that a crash
  // before the new header never brings those records back onto the defaults.
  std::string journalBytes;
  FileCheck journalCheck;
  JournalContents old = ReadStoreFile(journalPath, FileRoleJournal, &journalBytes, nullptr, &journalCheck) == 0
                            ? ReadJournal(journalBytes, 0)
                            : JournalContents{};
  journal.headerValid = old.headerValid;
  journal.epoch = old.epoch;
  journal.damage.clear();
  if (!readable) {
    // The records' entries are kept all the same, numbered on from the
    // history file.
    journalEntries.clear();
    historySequence = kestro::detail::LastHistorySequence(targetPath);
    for (const std::string& payload : old.payloads) NoteRecordEntry(payload);
  }
  entry.sequence = historySequence + 1;
  journalEntries.push_back(kestro::detail::WriteChangeEntry(entry));
  historySequence = entry.sequence;
  cache.document.options = kStoreOptions;
  if (!cache.document.ParseText(kFactoryDefaults)) {
    result = QxResultOutOfMemory;
  } else {
    lock.RaiseGeneration();
    result = Rewrite(detail);
  }
  if (result == 0) {
    cache.generation = lock.Generation();
    cache.valid = true;
    setBytesSinceCompact = 0;
    compactedBytes = StringBlockBytes(cache.document);
  }
  return result;
}

uint32_t SettingsStore::Serve(const char* requestText, XmlDocument* request, RequestKind kind,
                              bool dryRun, const AnswerTarget& target, const kestro::detail::ChangeOrigin* origin) {
  std::lock_guard<std::mutex> guard(mutex);
  std::unique_ptr<XmlDocument> again;
  for (int attempt = 0;; ++attempt) {
    bool lockLost = false;
    uint32_t result = ServeOnce(requestText, request, kind, dryRun, target, attempt < 3, &lockLost, origin);
    if (!lockLost) return result;
    // The lock file was removed or replaced while this Set held it, so
    // another process may have worked beside it: the Set is made again,
    // from what is on disk, under the lock now at the name.
    again.reset(new XmlDocument);
    if (!again->ParseText(requestText)) return DeliverFailure(target, QxResultOutOfMemory, "");
    request = again.get();
  }
}

bool SettingsStore::ServeDirectly(const char* requestText, const AnswerTarget& target, uint32_t* result) {
  std::lock_guard<std::mutex> guard(mutex);
  // Whatever stands in the way (no path yet, a reading to make, damage or
  // warnings to report) is Serve's to say.
  std::string detail;
  if (Prepare(&detail) != 0 || !pendingWarnings.empty()) return false;
  // A process that has not read the store yet answers from the snapshot
  // beside it when that was made from the files as they are.
  if (!cache.valid) {
    if (!AnswerFromStoreSnapshot(targetPath, journalPath, requestText, &directAnswer, &snapshotDamaged)) return false;
  } else if (!AnswerableWithoutLock() || !journal.damage.empty() ||
             !AnswerDirectly(requestText, cache.document, &cache.index, &directAnswer)) {
    return false;
  }
  *result = DeliverAnswer(target, directAnswer.data(), static_cast<uint32_t>(directAnswer.size()), QxResultOk);
  return true;
}

uint32_t SettingsStore::ServeOnce(const char* requestText, XmlDocument* request, RequestKind kind,
                                  bool dryRun, const AnswerTarget& target, bool mayRetry, bool* lockLost,
                                  const kestro::detail::ChangeOrigin* origin) {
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
  // a writer raises before its file takes the old one's place. Nor does one
  // that finds a single Set under way since the cache was read: that Set has
  // not answered, so the cache is what the store held before it, and the Get
  // does not wait for its flush.
  // Nor does a description of the schema alone in a process that has not
  // read the store, when the snapshot beside it says the store reads
  // cleanly as it is: the walk answers it from an empty store.
  XmlDocument bare;
  XmlDocument* store = &cache.document;
  StoreIndex* index = &cache.index;
  if (!changing && !cache.valid && journal.damage.empty() && pendingWarnings.empty() &&
      DescribesSchemaOnly(*request) && StoreSnapshotCurrent(targetPath, journalPath)) {
    if (bare.CreateRoot(kProvisioningRoot) == nullptr) return DeliverFailure(target, QxResultOutOfMemory, "");
    store = &bare;
    index = nullptr;
  }
  HeldLock held = {nullptr};
  if (changing || (store == &cache.document && !AnswerableWithoutLock())) {
    result = FollowStoreLink(&detail);
    if (result != 0) return DeliverFailure(target, result, detail);
    // A Get takes the shared lock, unless its reading finds an edit by
    // hand to catch up with, which needs the exclusive one.
    bool exclusive = changing;
    for (;;) {
      FileCheck check;
      int error = exclusive ? lock.LockExclusive(&check) : lock.LockShared(&check);
      if (error != 0) {
        result = LockFailure(error, check, &detail);
        return DeliverFailure(target, result, detail);
      }
      held.lock = &lock;
      // A writer that died mid-write left its temporary file; the first Set
      // of this process clears such files away.
      if (exclusive && !sweptTemporaries) {
        RemoveStaleTemporaries(targetPath);
        sweptTemporaries = true;
      }
      result = Refresh(&detail, exclusive, changing);
      if (result != kNeedsExclusiveLock || exclusive) break;
      held.Release();
      exclusive = true;
    }
    // Records this process wrote into a journal that was since removed or
    // replaced are in its fresh cache alone: the store is written whole
    // with them before anything else happens.
    if (result == 0 && changing && cache.valid && journal.records != 0 && journal.file.IsOpen() &&
        !journal.file.IsAt(journalPath)) {
      journal.file.Close();
      result = Rewrite(&detail);
      if (result == 0) cache.generation = lock.Generation();
      else cache.Forget();
    }
    if (result != 0 || !changing) held.Release();
    if (result == 0 && !changing) result = FinishRead(&detail);
    if (result != 0) return DeliverFailure(target, result, detail);
  }
  // Damage is reported on every request until it is repaired; a Set would
  // write after records that cannot be trusted, so it is refused.
  if (changing && !journal.damage.empty()) {
    // What this reading found stays cached only once it is on disk.
    if (EnsureJournalDurable(&lock, journalPath) != 0) cache.Forget();
    return DeliverFailure(target, QxResultJournalDamaged, journal.damage);
  }
  std::vector<AnswerWarning> warnings;
  warnings.swap(pendingWarnings);
  if (!journal.damage.empty()) warnings.insert(warnings.begin(), {QxWarningJournalDamaged, journal.damage});

  // What the Set's settings hold before it, for its journal record: it
  // tells an edit by hand from this Set if the store is edited later.
  std::string prior;
  kestro::detail::ChangeRecorder recorder;
  if (changing && !dryRun) {
    prior = DescribePrior(*request, &cache.document, &cache.index);
    recorder.Before(*request, &cache.document, &cache.index, schema.get());
  }
  // Until a Set's edit is written, or known not to have happened, the cache
  // is not the file's: memory running out half way through the walk leaves
  // it forgotten.
  if (changing) cache.Forget();
  ProvisioningOutcome outcome = ApplyRequest(request, store, kind, index, schema.get(), true);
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
      // Checked before the write and after it: a lock file gone from its
      // name keeps no one out, and a write made while another process
      // worked beside this one may have been written over.
      guardedWrites = mayRetry;
      // The change entry travels in the record, numbered after the latest
      // change the fresh cache knows.
      kestro::detail::ChangeEntry entry;
      kestro::detail::FillChangeAuthor(&entry);
      entry.sequence = historySequence + 1;
      entry.kind = kestro::detail::KindOfRequest(*request, origin != nullptr ? origin->kind : kestro::detail::ChangeSet,
                                                 &entry.reverts);
      if (origin != nullptr) {
        entry.session = origin->session;
        entry.requester = origin->requester;
        entry.requestId = origin->requestId;
      }
      entry.settings = recorder.After(&cache.document, &cache.index);
      std::string line = kestro::detail::WriteChangeEntry(entry);
      uint64_t previous = historySequence;
      historySequence = entry.sequence;
      journalEntries.push_back(line);
      // The groups it touched go into the ring with the counter's raise, so
      // that watches of others sleep on.
      lock.mark = kestro::detail::MarkOfChanges(entry.settings, entry.sequence);
      result = Commit(JournalPayload(requestText, strlen(requestText), prior, line), &detail);
      guardedWrites = false;
      if (result != 0) {
        historySequence = previous;
        if (!journalEntries.empty() && journalEntries.back() == line) journalEntries.pop_back();
      }
      *lockLost = result == kLockLost || (result == 0 && mayRetry && !lock.IsAtPath());
      if (*lockLost) {
        // The page that would have told of this record's flush is not the
        // lock's any more: the record is flushed before the Set is made again.
        if (commitTicket != 0) journal.file.Flush();
        commitTicket = 0;
        cache.Forget();
        journal.file.Close();
        held.Release();
        lock.Close();
        return 0;
      }
      // The commit ring's slot says durable only once the flush covers the
      // record (below, for a record whose flush is shared).
      if (result == 0 && commitTicket == 0) lock.ConfirmCommit();
    }
    // Whatever was edited and not written must not be served again.
    cache.valid = !outcome.storeChanged || (commit && result == 0);
    // An answer of a Set that wrote nothing is of what its reading found,
    // which is served only once on disk, as a Get's.
    readCounter = 0;
    if (!commit) {
      if (int error = EnsureJournalDurable(&lock, journalPath)) {
        cache.Forget();
        if (result == 0 || result == QxResultPartFailed) {
          detail = SystemError("flushing", journalPath, error);
          result = error == kStoreFileBusy ? QxResultStoreBusy : QxResultStoreFlushFailed;
        }
      }
    }
    held.Release();
    if (commitTicket != 0) {
      uint32_t flushed = FinishCommit(&detail);
      if (flushed != 0) result = flushed;
      // Without the lock: the slot is the Set's until 119 more raises.
      else if (result == 0) lock.ConfirmCommit();
    }
  }
  if (result == QxResultOutOfMemory && answer == nullptr) return result;
  if (result != 0 && result != QxResultPartFailed) return DeliverFailure(target, result, detail);
  return DeliverAnswer(target, answer, length, result);
}
