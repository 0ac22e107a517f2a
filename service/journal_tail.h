// Journal tail: the records a journal gained after the end a cache knows,
// read without reading what stands before that end, so that a refresh costs
// what is new and a journal that has not grown costs one small read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "service/store_file.h"

struct JournalTail {
  std::vector<std::string> payloads;  // the new records, in order
  uint32_t end = 0;                   // just past the last of them
};

// True with *tail filled when the journal at journalPath is still the file
// of known (same device and inode, checked as every file beside the store,
// its full size), its header is still the one of (signature, epoch), and
// after end stand good records of epoch and then zeros, or bytes that are no
// record of epoch below staleEnd (what a whole reading already found to hold
// no record of epoch). False when only a whole reading can tell: a record of
// epoch cut short or not checking out, anything unknown past staleEnd, a
// file that cannot be read. With maxRecords, the reading stops after that
// many good records, whatever follows them (a record being written).
bool ReadJournalTail(const std::string& journalPath, const StoreFileIdentity& known, uint64_t signature,
                     uint64_t epoch, uint32_t end, uint32_t staleEnd, JournalTail* tail,
                     size_t maxRecords = SIZE_MAX);
