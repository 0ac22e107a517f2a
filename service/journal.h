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
//
// A journal is born whole (kJournalSize bytes, its header in place) under a
// temporary name, so the file at the journal's name always had a header and
// its full size. Anything else is damage, never mistaken for a short or empty
// journal: a header that does not check out, a file shorter than kJournalSize,
// or a record that does not check out with good records of the same epoch
// after it. A bad record with nothing good after it is the torn tail a crash
// leaves; its bytes are cleared before the next record is written, so that no
// record behind it can ever be read again.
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

// The whole file as a journal is born: the header, then zeros.
std::string NewJournalFile(uint64_t signature, uint64_t epoch);

// A record's payload: the Set request's text, and after a zero byte what the
// settings it changes held before it (see service/hand_edit.h). The part
// after the zero is optional; a reader that parses the payload as text stops
// at the zero and sees the request alone.
//
// A third part, after a second zero byte, is the change entry of the Set
// (service/change_entry.h): it travels in the record, so that it is as
// durable as the Set without a write of its own. Older records have none.
std::string JournalPayload(const char* request, size_t requestBytes, const std::string& prior,
                           const std::string& entry = std::string());
// The change entry a payload carries, or empty.
std::string PayloadEntry(const std::string& payload);

struct JournalContents {
  bool headerValid;                   // a header that checks out
  bool headerMatches;                 // ... and names this store version
  uint64_t signature;                 // the header's store version, when valid
  uint64_t epoch;                     // the header's, when valid
  std::vector<std::string> payloads;  // the records in order, when valid
  uint32_t end;                       // where the next record goes
  uint32_t dirtyEnd;                  // just past the last non-zero byte from end on
  bool damaged;                       // see the head of this file
  uint32_t damageOffset;              // where, when damaged
  std::string damage;                 // what, in words, when damaged
};

// Reads a journal file's bytes for the store version signature. Records of
// a valid header are read whether or not it names this store version.
JournalContents ReadJournal(const std::string& bytes, uint64_t signature);

// How a reading of the records after a known end stopped (ScanJournalRecords).
enum JournalScanStop : uint32_t {
  JournalScanZeros,     // at a record head of zeros: the records end there
  JournalScanNeedsMore, // the bytes end inside a record or its head
  JournalScanTorn,      // at a record of the epoch that is cut short or does not check out
  JournalScanOther,     // at bytes that are no record of the epoch
};

struct JournalScan {
  JournalScanStop stop;
  size_t used;    // bytes of the good records read
  size_t wanted;  // for JournalScanNeedsMore: bytes needed from the start
};

// Reads the good records of epoch from bytes, which hold the journal from a
// record's start on, adding their payloads. atFileEnd: the file ends where
// the bytes do, so running out is where the records end (zeros) or not.
JournalScan ScanJournalRecords(const char* bytes, size_t count, uint64_t epoch, bool atFileEnd,
                               std::vector<std::string>* payloads);
// The bytes a header takes (its first, of kJournalHeaderSize).
size_t JournalHeaderBytes();
