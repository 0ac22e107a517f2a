// SettingsStore: the settings of this process's store file and its journal,
// parsed once and kept in memory, and every request that reads or changes
// them. A request re-reads the files only when another writer has changed
// them (the lock file's generation counter, or the store file's identity for
// an edit by hand). A Set runs as one read-modify-write under the process's
// mutex and the exclusive lock between processes, and is on disk before it
// answers success.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "service/answer.h"
#include "service/history.h"
#include "service/provisioning.h"
#include "service/store_cache.h"
#include "service/store_file.h"
#include "service/store_path_memo.h"
#include "xml/document.h"

struct JournalTail;

struct SettingsStore {
  std::mutex mutex;
  std::string path;       // of the store below; empty before the first request
  std::string wantedPath;  // Prepare's reading of the environment
  StorePathMemo pathMemo;  // which it reads again only when the environment changed
  std::string targetPath;   // the file path leads to (ResolveStoreTarget)
  std::string journalPath;  // targetPath + ".journal"
  StoreCache cache;
  JournalState journal;
  StoreLockFile lock;
  uint64_t setBytesSinceCompact = 0;  // of the Sets' records since the strings were compacted
  uint64_t compactedBytes = 0;        // of the string blocks then
  bool sweptTemporaries = false;  // since the lock file was opened
  bool storeExposed = false;  // others may read the store or journal: the next Set makes them private
  bool guardedWrites = false;  // a Set's writes check the lock file is still at its name first
  bool snapshotDamaged = false;  // a Get found a record of the snapshot that does not check out
  // What the last reading did that the next answer reports (an edit by hand
  // caught up with).
  std::vector<AnswerWarning> pendingWarnings;
  // ServeDirectly's answer text, kept so that a Get asks for no memory.
  std::string directAnswer;
  // The change history (service/history.h): the sequence of the latest
  // change the cache holds, and the entries of the journal's records that
  // the history file may not hold yet.
  uint64_t historySequence = 0;
  std::vector<std::string> journalEntries;
  // The Set's record appended and not yet known to be on disk
  // (service/journal_commit.h): its ticket (0: none), where it starts and
  // its size.
  uint64_t commitTicket = 0;
  uint32_t commitRecordAt = 0;
  uint32_t commitRecordSize = 0;
  // A reading's counter value not yet known to be on disk (0: none): the
  // request waits for it once it has let the lock go (FinishRead).
  uint64_t readCounter = 0;

  // Carries out a parsed request (root already checked; requestText is the
  // text it was parsed from) and delivers its answer. dryRun: a Set is
  // checked and answered, nothing stored.
  // origin: who asks besides this process (session name, a remote
  // requester), for the change entry; null for none.
  uint32_t Serve(const char* requestText, XmlDocument* request, RequestKind kind, bool dryRun,
                 const AnswerTarget& target, const kestro::detail::ChangeOrigin* origin = nullptr);
  // A Get whose text service/direct_answer.h takes, answered from a fresh
  // cache without a lock or a parse: true with *result set when it was;
  // false, nothing done, when it must be parsed and Served.
  bool ServeDirectly(const char* requestText, const AnswerTarget& target, uint32_t* result);
  // Writes the journal's records into the store file, when there are any.
  void Fold();
  // The factory defaults in place of the store, written whole.
  uint32_t ResetToDefaults(std::string* detail, const kestro::detail::ChangeOrigin* origin = nullptr);
  // The user's decision on a damaged journal (service/journal_repair.cpp):
  // choice is one of QX_REPAIR_*; the answer says what was found and done.
  uint32_t Repair(uint32_t choice, const AnswerTarget& target);
  // The history's lines, oldest first, and the current sequence, read as a
  // Get reads (service/history.cpp).
  // notes: what a reader should be told (ChangeLog::notes). With after,
  // a reader that wants only the entries after that sequence: when all of
  // them are still in the journal (a watch that keeps up), lines holds only
  // the journal's entries and the history file is not read.
  uint32_t ReadChangeLines(std::vector<std::string>* lines, uint64_t* current, std::string* detail,
                           std::vector<std::string>* notes, const uint64_t* after = nullptr);

 private:
  uint32_t ServeOnce(const char* requestText, XmlDocument* request, RequestKind kind, bool dryRun,
                     const AnswerTarget& target, bool mayRetry, bool* lockLost,
                     const kestro::detail::ChangeOrigin* origin);
  // The history entries of a new document (Load, Refresh): the sequence a
  // store names, then each record's entry.
  void NoteStoreSequence();
  void NoteRecordEntry(const std::string& payload);
  // journalEntries into the history file; false when it could not be
  // written (a warning then waits in pendingWarnings).
  bool FlushHistory();
  uint32_t Prepare(std::string* detail);
  uint32_t OpenStoreFiles(std::string* detail);
  uint32_t FollowStoreLink(std::string* detail);
  uint32_t LockFailure(int error, const FileCheck& check, std::string* detail);
  // Under the lock: the counter read from the file, and the store file
  // looked at whatever the last look found.
  bool IsFresh();
  // Without the lock, in the page's words just read: a Get may trust a
  // recent look at the store file.
  bool IsFresh(const LockPageWords& words);
  // The store file is still the one the cache read (exact: looked at
  // whatever the last look found, as a Set and a reading under the lock do).
  bool StoreFileUnchanged(bool exact, int64_t monotonic);
  bool NoteStoreIdentity();
  bool OnlyASetUnderWay(const LockPageWords& words);
  bool AnswerableWithoutLock();
  bool CatchUpWithoutLock(const LockPageWords& words);
  bool ReplayTail(const JournalTail& tail, uint64_t seen);
  // exclusive: the lock held is the exclusive one. Without it, a reading
  // that must write (an edit by hand to catch up with) returns
  // kNeedsExclusiveLock and changes nothing on disk.
  // forSet: the reading of a Set, which may build on records not yet on
  // disk (its own flush covers them); any other serves only what is.
  uint32_t Refresh(std::string* detail, bool exclusive, bool forSet = false);
  uint32_t CatchUp(std::string* detail, bool exclusive);
  // After the exclusive lock went: the Set's record on disk, or taken back
  // (service/journal_commit.cpp).
  uint32_t FinishCommit(std::string* detail);
  uint32_t FinishRead(std::string* detail);
  uint32_t Load(std::string* detail, bool exclusive);
  uint32_t CatchUpWithHandEdit(const std::string& storeText, const std::vector<std::string>& payloads,
                               uint64_t epoch, std::string* detail);
  uint32_t Commit(const std::string& payload, std::string* detail);
  uint32_t Append(const std::string& payload, std::string* detail);
  uint32_t Rewrite(std::string* detail);
  int EnsureJournal(uint64_t signature, uint64_t epoch, bool* made);

};

// Refresh's answer when it must write and holds only the shared lock.
constexpr uint32_t kNeedsExclusiveLock = 0xFFFFFFFFu;

// The lock between processes, let go however a request ends, also when
// memory runs out half way.
struct HeldLock {
  StoreLockFile* lock;
  ~HeldLock() { Release(); }
  void Release() {
    if (lock != nullptr) lock->Unlock();
    lock = nullptr;
  }
};

// Now in UTC as 20261225T130501Z, for the names and notes of files beside
// the store.
std::string UtcTimeStamp();

// The store of this process.
SettingsStore& TheSettingsStore();

// The factory defaults that a missing store starts from (generated from
// service/factory_defaults.xml).
extern const char kFactoryDefaults[];
