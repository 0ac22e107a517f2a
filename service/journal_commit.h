// Journal commit: Sets of several processes that arrive together share one
// flush of the journal. A writer appends its record under the exclusive
// lock without flushing, notes it in the lock file's page, lets the lock go
// and only then waits for a flush that covers its record: its own, or one
// another writer or reader made after the record was written. Every
// reading serves only what a flush covers. service/journal_commit.cpp says
// why this keeps every acknowledged Set and serves nothing unflushed.
#pragma once

#include <cstdint>
#include <string>

#include "service/store_file.h"

// Under the exclusive lock, once a Set's record is written into journal
// (the file of identity) and the counter raised for it: the ticket the
// writer waits on after letting the lock go. 0 where flushes are not shared
// (Windows, a page that is not mapped): the writer flushes before it lets
// the lock go.
uint64_t NoteJournalAppend(StoreLockFile* lock, const StoreFileIdentity& identity);

// Without the exclusive lock: returns once the record of ticket is on disk
// and the page says so, flushed by journal->Flush() here (beside whatever
// flushes others make at the time) unless a flush made after it was
// written already covered it. 0, the flush's errno value, or
// kStoreFileBusy when the page's durable word could not be raised within
// LockTimeoutMilliseconds (a process stopped while raising it).
int AwaitJournalFlush(StoreLockFile* lock, StoreJournalFile* journal, uint64_t ticket);

// Under the lock: true when every record up to the counter's value is on
// disk; else false with *counter set, for EnsureJournalDurable after the lock
// is let go.
bool JournalDurableNow(const StoreLockFile& lock, uint64_t* counter);
// Before what a reading found is served: every record up to counter (0: the
// counter's value now, under the lock) of the journal at journalPath is on
// disk. A writer may still be on its way to its flush, or have died before
// it: the flush is then made here. With or without the lock. 0 or as
// AwaitJournalFlush.
int EnsureJournalDurable(StoreLockFile* lock, const std::string& journalPath, uint64_t counter = 0);

// Under the exclusive lock, once the store was written whole and flushed:
// every Set up to the counter's value is on disk.
void NoteStoreDurable(StoreLockFile* lock);

// In words read without the lock (StoreLockFile::PeekWords): the cache of
// generation is the latest state that any answered Set left, because every
// Set after it is still waiting for its flush (none can have answered). A
// Get may answer from such a cache.
bool OnlyUnansweredSetsAfter(const LockPageWords& words, uint64_t generation);

// The ticket and the durable counter in words each match their check, or
// were never written (zeros), or the page keeps neither: no write of them
// was met half done.
bool JournalWordsWhole(const LockPageWords& words);

// Incarnation plus the durable counter, in words read without the lock:
// every Set up to it is on disk; 0 when the page tells none (no page, no
// incarnation, none noted yet, or a write of it half done).
uint64_t JournalDurableGeneration(const LockPageWords& words);

// Where the durable counter sits in the page, and the check written after
// it (the next 8 bytes), for a test that writes the page as a writer would.
constexpr size_t kJournalDurableAt = kLockDurableAt;
uint64_t JournalWordCheck(uint64_t value);

// The page's words, for tests and for the record a failed flush takes back.
struct JournalCommitWords {
  uint64_t counter;   // the generation counter (the page's bytes 0-7)
  uint64_t appended;  // the last ticket
  uint64_t durable;   // the counter value up to which all is on disk
};
// False where flushes are not shared.
bool ReadJournalCommitWords(const StoreLockFile& lock, JournalCommitWords* words);
// The counter value a ticket names.
uint64_t TicketCounter(uint64_t ticket);
