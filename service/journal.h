// Journal: the format of the file beside the store that makes a Set durable
// with one flush. A header names the store version the journal belongs to
// (a hash of the store file's bytes); each record after it holds one applied
// Set request, with that hash and a CRC-32 of its own. Reading stops at the
// first record that is torn, belongs to another store version or does not
// check out, so a crash in the middle of a write costs only the Set that was
// never acknowledged. When the store is rewritten the header is rewritten
// with the new version's hash, which retires every record at once.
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

std::string JournalHeader(uint64_t signature);
std::string JournalRecord(uint64_t signature, const char* payload, size_t count);

struct JournalContents {
  bool headerMatches;                 // the header names this store version
  std::vector<std::string> payloads;  // the records in order, when it does
  uint32_t end;                       // where the next record goes
};

// Reads a journal file's bytes for the store version signature.
JournalContents ReadJournal(const std::string& bytes, uint64_t signature);
