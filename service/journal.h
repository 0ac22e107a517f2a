// Journal: the format of the file beside the store that makes a Set durable
// with one flush. A header names the store version the journal belongs to (a
// hash of the store file's bytes) and an epoch, a number of its own that is
// new each time the header is written; each record after it holds one
// applied Set request, with that epoch and a CRC-32 of its own. Reading stops
// at the first record that is torn, belongs to another epoch or does not
// check out, so a crash in the middle of a write costs only the Set that was
// never acknowledged. When the store is rewritten the header is rewritten
// with the new version's hash and a new epoch, which retires every record at
// once - also when the new store's bytes equal an older one's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The whole journal file, written with zeros when it is made: records are
// written into room that already exists, so flushing one flushes data only.
constexpr uint32_t kJournalSize = 1u << 20;
// Records start here; the header takes the first bytes.
constexpr uint32_t kJournalHeaderSize = 512;

// 64-bit FNV-1a of a store file's bytes; never 0, which stands for "no
// store file".
uint64_t StoreSignature(const char* bytes, size_t count);

// A number for a new epoch: unlike any this journal had before (time, process
// and a counter mixed), never 0.
uint64_t NewJournalEpoch();
std::string JournalHeader(uint64_t signature, uint64_t epoch);
std::string JournalRecord(uint64_t epoch, const char* payload, size_t count);
// Bytes a record of a payload of count bytes takes.
size_t JournalRecordSize(size_t count);

struct JournalContents {
  bool headerMatches;                 // the header names this store version
  uint64_t epoch;                     // the header's, when it does
  std::vector<std::string> payloads;  // the records in order, when it does
  uint32_t end;                       // where the next record goes
};

// Reads a journal file's bytes for the store version signature.
JournalContents ReadJournal(const std::string& bytes, uint64_t signature);
