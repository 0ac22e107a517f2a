// Journal commit: one flush for the Sets that arrive together. Without it
// every Set holds the exclusive lock through its own fdatasync, so writers
// of several processes queue for the disk one flush at a time, although one
// fdatasync of the journal puts every record written before it on disk.
//
// The protocol, in the lock file's page (store_file.h):
//
//   append   under the exclusive lock the writer writes its record, raises
//            the counter to c, and stores the ticket (instance, c) in the
//            appended word; then it lets the lock go, unflushed.
//   flush    it fdatasyncs the journal at once, unless the durable word
//            already reaches c (a flush begun after its append covered
//            it). Flushes of several writers run side by side: the kernel
//            joins the ones that overlap into one trip to the disk, so the
//            next batch goes down while the last is still on its way, and
//            no writer waits for another's flush to end before its own
//            begins. Before its flush it reads the appended word (a).
//   raise    after the flush, under the flush-only lock (an open-file lock
//            on byte 64, held for one read and one write), it raises the
//            durable word to a's counter when a names its own instance,
//            else to c alone. Everyone whose c is at or below the new
//            durable word now answers without a flush of its own.
//   read     a reading under the lock (shared or exclusive) that would
//            serve records finds the durable word below the counter: it
//            makes the flush itself (the same steps, with the journal at
//            its name) before it serves, and raises the durable word to
//            the counter.
//
// Why nothing acknowledged is lost: a writer answers success only once the
// durable word is at or past its c, and the word is raised to a value v
// only by someone who, after every record up to v was written, flushed the
// file holding them (records are written before the counter is raised and
// the ticket stored, and the flusher reads the ticket before its
// fdatasync, which flushes the file's data whoever wrote it, also pages
// another process's flush is writing at the time: it waits for them). The
// raises are made one at a time, so the word never goes down. A journal
// only ever receives records while it is the file at the journal's name,
// and the
// instance changes whenever the records go to another file, so a flusher
// whose instance is the appended one flushed the file that holds every
// record since the instance began; the records before it are in a store
// written whole, or in a file no reading will ever see again. Folding the
// journal and every other rewrite of the store flushes the new store before
// it counts, so it raises the durable word to the counter too; a follower
// whose record was folded answers from that.
//
// Why nothing unflushed is served: readings run under the lock, where no
// record can be appended, and serve only once the durable word reaches the
// counter, flushing what lies beyond it themselves; a process keeps a cache
// of a counter value only once that value is durable (a writer keeps its
// process's mutex until its own wait ends), so an answer from a fresh cache
// without the lock is of a durable state too. A writer that died between
// its append and its flush leaves its record to the next reading, which
// flushes it: it was never acknowledged, and never answered as failed.
//
// A raiser that dies lets the flush lock go with its file; one that is
// stopped holding it makes the others' raises fail busy after the lock's
// timeout. A flush that fails is the failing writer's result (the caller
// takes its record back when it is still the last and no one flushed it);
// the others flush for themselves. Counters above 40 bits, Windows
// and a page that could not be mapped keep the flush under the exclusive
// lock.
//
// A power loss can now find several records of one flush written only in
// part; one that is cut short before a whole one reads as damage, which the
// user repairs. None of them was acknowledged.
#include "service/journal_commit.h"

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/qxapi.h"
#include "service/settings_store.h"

namespace {

constexpr size_t kCounterAt = 0;
constexpr size_t kIncarnationAt = 16;
constexpr size_t kAppendedAt = kLockTicketAt;  // the ticket, then its check
constexpr size_t kDurableAt = kJournalDurableAt;  // the durable counter, then its check
constexpr size_t kDeviceAt = 96;
constexpr size_t kInodeAt = 104;
constexpr size_t kInstanceAt = 112;

constexpr int kCounterBits = 40;
constexpr uint64_t kCounterMask = (uint64_t(1) << kCounterBits) - 1;
constexpr uint64_t kInstanceMask = (uint64_t(1) << (64 - kCounterBits)) - 1;

// Every word is read and written through the file (pread, pwrite), never
// through the mapping: a lock file cut short under a writer then reads as
// zeros instead of raising SIGBUS. Those calls are not atomic against each
// other, so the two words others read without the lock carry a check (a
// mixing of the value): a reading that meets a write half done finds the
// check wrong and takes the value as unknown, which only ever costs a flush.
uint64_t Check(uint64_t value) {
  value ^= 0x6A09E667F3BCC909ull;
  value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
  value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
  return value ^ (value >> 31);
}

bool ReadChecked(const StoreLockFile& lock, size_t at, uint64_t* value) {
  uint64_t words[2];
  lock.FileWords(at, words, 2);
  if (words[1] != Check(words[0])) return false;
  *value = words[0];
  return true;
}

void PutChecked(StoreLockFile* lock, size_t at, uint64_t value) {
  const uint64_t words[2] = {value, Check(value)};
  lock->PutFileWords(at, words, 2);
}

// 0 when unknown (none written yet, a write half done, a page cut short).
uint64_t Durable(const StoreLockFile& lock) {
  uint64_t durable = 0;
  return ReadChecked(lock, kDurableAt, &durable) ? durable : 0;
}

// After a flush that covers every record up to value: the durable word
// goes up to it. Flushes run side by side (the kernel joins the ones that
// overlap into one trip to the disk); only the word's raise is made one at
// a time, under the flush-only lock, which is held for a read and a write
// and so is had within a few tries. A holder that is stopped keeps it: the
// raise then fails busy after the lock's timeout (the record is on disk,
// but no one may be told so until the word says it). 0 or kStoreFileBusy
// or the lock's errno value.
int RaiseDurable(StoreLockFile* lock, uint64_t value) {
  if (Durable(*lock) >= value) return 0;
  auto start = std::chrono::steady_clock::now();
  uint32_t timeout = 0;
  bool timeoutRead = false;
  long pauseNs = 10 * 1000;
  for (int round = 0;; ++round) {
    int error = lock->TryLockFlushes();
    if (error == 0) break;
    if (error != kStoreFileBusy) return error;
    if (Durable(*lock) >= value) return 0;
    if (round < 16) {
      std::this_thread::yield();
      continue;
    }
    if (!timeoutRead) {
      timeout = LockTimeoutMilliseconds();
      timeoutRead = true;
    }
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (waited.count() >= static_cast<int64_t>(timeout)) return kStoreFileBusy;
    std::this_thread::sleep_for(std::chrono::nanoseconds(pauseNs));
    if (pauseNs < 200 * 1000) pauseNs *= 2;
  }
  if (value > Durable(*lock)) PutChecked(lock, kDurableAt, value);
  lock->UnlockFlushes();
  return 0;
}

}  // namespace

uint64_t TicketCounter(uint64_t ticket) { return ticket & kCounterMask; }
uint64_t JournalWordCheck(uint64_t value) { return Check(value); }

bool ReadJournalCommitWords(const StoreLockFile& lock, JournalCommitWords* out) {
  if (!lock.SharesFlushes()) return false;
  out->counter = lock.FileWord(kCounterAt);
  if (!ReadChecked(lock, kAppendedAt, &out->appended)) out->appended = 0;
  out->durable = Durable(lock);
  return true;
}

uint64_t NoteJournalAppend(StoreLockFile* lock, const StoreFileIdentity& identity) {
  if (!lock->SharesFlushes()) return 0;
  // The page's words up to the instance in one read, under the lock: the
  // exclusive holder is the only writer of all but the durable word, whose
  // check tells a write half done.
  uint64_t words[kInstanceAt / 8 + 1];
  lock->FileWords(0, words, sizeof words / sizeof *words);
  auto word = [&](size_t at) { return words[at / 8]; };
  auto checked = [&](size_t at, uint64_t* value) {
    if (word(at + 8) != Check(word(at))) return false;
    *value = word(at);
    return true;
  };
  uint64_t counter = word(kCounterAt);
  if (counter == 0 || counter > kCounterMask) return 0;
  // The raise before this one was a noted append too, or is on disk: else
  // it came from a writer that keeps no tickets (an older library, one that
  // died before its ticket), and this Set flushes before the lock goes, so
  // that every raise past the durable word stays a noted, unanswered Set.
  uint64_t previous = 0, durable = 0;
  if ((!checked(kAppendedAt, &previous) || TicketCounter(previous) != counter - 1) &&
      (!checked(kDurableAt, &durable) || durable < counter - 1))
    return 0;
  // Only exclusive holders write these three, one at a time; one that died
  // half way leaves words that match no file, and the next raises the
  // instance again.
  uint64_t instance = word(kInstanceAt) & kInstanceMask;
  if (instance == 0 || word(kDeviceAt) != identity.device || word(kInodeAt) != identity.inode) {
    instance = (instance + 1) & kInstanceMask;
    if (instance == 0) instance = 1;
    const uint64_t named[3] = {identity.device, identity.inode, instance};
    static_assert(kInodeAt == kDeviceAt + 8 && kInstanceAt == kInodeAt + 8, "one write for the three");
    lock->PutFileWords(kDeviceAt, named, 3);
  }
  uint64_t ticket = (instance << kCounterBits) | counter;
  PutChecked(lock, kAppendedAt, ticket);
  // A page cut short meanwhile keeps no ticket: the caller flushes now.
  uint64_t stored = 0;
  if (!ReadChecked(*lock, kAppendedAt, &stored) || stored != ticket) return 0;
  return ticket;
}

int AwaitJournalFlush(StoreLockFile* lock, StoreJournalFile* journal, uint64_t ticket) {
  // The page that would tell of a flush is gone: the record is flushed here.
  if (!lock->SharesFlushes()) return journal->Flush();
  uint64_t counter = TicketCounter(ticket);
  // A flush made since the append covers it.
  if (Durable(*lock) >= counter) return 0;
  // Read before the flush: every record up to it was written before it was
  // stored, so the flush covers them all.
  uint64_t appended = 0;
  bool known = ReadChecked(*lock, kAppendedAt, &appended);
  int error = journal->Flush();
  if (error != 0) return error;
  uint64_t reached = counter;
  if (known && (appended >> kCounterBits) == (ticket >> kCounterBits) && TicketCounter(appended) > reached)
    reached = TicketCounter(appended);
  return RaiseDurable(lock, reached);
}

bool JournalDurableNow(const StoreLockFile& lock, uint64_t* counter) {
  *counter = 0;
  if (!lock.SharesFlushes()) {
#ifdef _WIN32
    return true;
#else
    return false;
#endif
  }
  // Under the lock: the counter read as its holders read it.
  *counter = lock.FileWord(kCounterAt);
  return Durable(lock) >= *counter;
}

int EnsureJournalDurable(StoreLockFile* lock, const std::string& journalPath, uint64_t counter) {
  bool shared = lock->SharesFlushes();
  if (counter == 0 && shared) counter = lock->FileWord(kCounterAt);
#ifdef _WIN32
  // Every writer flushed its record before it let the exclusive lock go.
  if (!shared) return 0;
#endif
  if (shared && Durable(*lock) >= counter) return 0;
  // The journal at its name holds every record up to counter that is not in
  // a store written whole since (which its writer flushed before the
  // rename): under the lock no record is added to it, and without it
  // records are only added.
  StoreFileReader reader;
  StoreFileIdentity opened{};
  FileCheck check;
  int error = reader.Open(journalPath, FileRoleJournal, &opened, &check, false);
  if (error == ENOENT) error = 0;  // no journal: only a store written whole, flushed by its writer
  else if (error == 0) error = reader.Flush();
  if (error == 0 && shared) error = RaiseDurable(lock, counter);
  return error;
}

bool OnlyUnansweredSetsAfter(const LockPageWords& words, uint64_t generation) {
  // Read in this order: a ticket equal to the counter means the last raise
  // was a noted append, and every one before it past the durable word too;
  // the durable word read last still at the cache's value means none of
  // them had answered when the counter was read. A word whose check is
  // wrong was met half written: no verdict.
  if (!words.flushesShared || words.incarnation == 0 || words.appendedCheck != Check(words.appended) ||
      words.durableCheck != Check(words.durable))
    return false;
  return TicketCounter(words.appended) == words.counter && words.durable < words.counter &&
         words.incarnation + words.durable == generation;
}

bool JournalWordsWhole(const LockPageWords& words) {
  // Neither is ever written as 0: a word and check of zeros were never
  // written (a new page, an older library's writer), which is no write
  // half done either.
  auto whole = [](uint64_t value, uint64_t check) { return check == Check(value) || (value == 0 && check == 0); };
  return !words.flushesShared ||
         (whole(words.appended, words.appendedCheck) && whole(words.durable, words.durableCheck));
}

uint64_t JournalDurableGeneration(const LockPageWords& words) {
  if (!words.flushesShared || words.incarnation == 0 || words.durable == 0 ||
      words.durableCheck != Check(words.durable))
    return 0;
  return words.incarnation + words.durable;
}

void NoteStoreDurable(StoreLockFile* lock) {
  // Tried once: a holder that finds the flush-only lock taken (a raise
  // under way) leaves the word as it is; its followers flush for
  // themselves, and the next append, finding the raise before it neither
  // noted nor durable, flushes under the lock.
  if (!lock->SharesFlushes() || lock->TryLockFlushes() != 0) return;
  uint64_t counter = lock->FileWord(kCounterAt);
  if (counter > Durable(*lock)) PutChecked(lock, kDurableAt, counter);
  lock->UnlockFlushes();
}

// --- The Set's side ---

// The record's flush, after the exclusive lock went. One that fails takes
// its record back, under the lock again, when no one can have served it
// (the durable word is below it) and no record came after it (the counter
// is still its own): the journal is then as it was before the Set. Else
// the record stays, and may yet reach the disk with a later flush; the Set
// answers that its flush failed either way.
uint32_t SettingsStore::FinishCommit(std::string* detail) {
  uint64_t ticket = commitTicket;
  commitTicket = 0;
  int error = AwaitJournalFlush(&lock, &journal.file, ticket);
  if (error == 0) return 0;
  cache.Forget();
  *detail = "writing " + journalPath + ": " + (error == kStoreFileBusy ? "its flush could not be noted within the lock's timeout"
                                                                       : std::string(strerror(error)));
  FileCheck check;
  if (lock.LockExclusive(&check) == 0) {
    HeldLock held = {&lock};
    JournalCommitWords words{};
    if (ReadJournalCommitWords(lock, &words) && words.appended == ticket && words.durable < TicketCounter(ticket) &&
        words.counter == TicketCounter(ticket) && journal.file.IsOpen()) {
      std::string zeros(commitRecordSize, '\0');
      journal.file.WriteAt(commitRecordAt, zeros.data(), zeros.size());
    }
  }
  return error == kStoreFileBusy ? QxResultStoreBusy : QxResultStoreFlushFailed;
}
