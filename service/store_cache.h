// StoreCache and JournalState: what a process knows of its store file and of
// the journal beside it, each with the rules that make it true written beside
// its fields. SettingsStore holds one of each; nothing else of the store's
// state is kept between requests.
#pragma once

#include <cstdint>
#include <string>

#include "service/journal.h"
#include "service/provisioning.h"
#include "service/store_file.h"
#include "service/store_freshness.h"
#include "xml/document.h"

// The parsed store as this process last read or wrote it.
//
// While valid: document is the store file of identity (or the factory
// defaults when it does not exist) with the journal's good records applied in
// order, as they stood when the lock file's counter read generation; index
// points into document or is empty. A request that finds valid set, the same
// counter and the same file serves from document without reading anything.
//
// Not valid: document and index are working memory only; the next request
// reads the files again (Load), which rebuilds both. Whatever edits document
// without the edit reaching the disk, or fails half way, forgets the cache.
struct StoreCache {
  XmlDocument document;  // the parsed store, or the factory defaults
  StoreIndex index;      // Gets' look-up tables into document
  StoreFileIdentity identity{};  // of the store file read; exists false: none
  uint64_t generation = 0;       // the lock file's counter when it was read
  // When a Get may trust identity without a stat (store_freshness.h), and
  // the wall-clock time just before identity was last read.
  StoreFreshness freshness;
  int64_t identityReadAt = 0;
  bool valid = false;

  // Nothing of this may be served again until the files are read.
  void Forget() { valid = false; }
};

// The journal file as the cache knows it.
//
// headerValid: the header at offset 0 is the one of (signature, epoch), and
// from kJournalHeaderSize up to end stand that epoch's good records, as many
// as records, all applied to the cache; the next record goes at end. Without it the next
// record first writes the header of a new epoch, and end is
// kJournalHeaderSize with no records. Bytes from end up to dirtyEnd are not
// zeros (a torn record): they are cleared, and the clearing flushed, before
// the next record is written.
struct JournalState {
  StoreJournalFile file;  // open once a Set wrote into it
  // The journal file the fields describe (device and inode; exists false:
  // none): a journal opened later that is another file is not appended to
  // on their word.
  StoreFileIdentity identity{};
  uint64_t signature = 0;  // of the store file read; 0: none
  uint64_t epoch = 0;      // of the header that belongs to it
  uint32_t end = 0;        // where the next record goes
  uint32_t dirtyEnd = 0;   // see above
  uint32_t records = 0;    // records that belong to the store file
  bool headerValid = false;
  // Damage found in the journal by the last reading (the journal's name, the
  // offset, what is wrong), or empty. While it stands every answer carries
  // it as a warning and Sets are refused; Repair ends it.
  std::string damage;

  // No records known: the next one goes first after the header, which is
  // written first.
  void StartEmpty() {
    end = dirtyEnd = kJournalHeaderSize;
    records = 0;
    headerValid = false;
  }
};
