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

// Without the exclusive lock: returns once the record of ticket is on disk,
// flushed by journal->Flush() here or by whoever flushed after it was
// written. 0, the flush's errno value, or kStoreFileBusy when no flush came
// within LockTimeoutMilliseconds (a flushing process stopped).
int AwaitJournalFlush(StoreLockFile* lock, StoreJournalFile* journal, uint64_t ticket);

// Under the lock (shared or exclusive), before what was read is served:
// every record the journal at journalPath holds is on disk (a writer that
// died between its append and its flush leaves one that is not: it is
// flushed here). 0 or as AwaitJournalFlush.
int EnsureJournalDurable(StoreLockFile* lock, const std::string& journalPath);

// Under the exclusive lock, once the store was written whole and flushed:
// every Set up to the counter's value is on disk.
void NoteStoreDurable(StoreLockFile* lock);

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
