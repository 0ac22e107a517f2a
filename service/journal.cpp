// Journal format: header and records, little-endian, each checked by a
// CRC-32 (the polynomial of zlib and PNG) over everything in it but the CRC.
//
//   header: "KSJH" | u32 version (1) | u64 signature | u64 epoch | u32 crc
//   record: "KSJR" | u32 payload bytes | u64 epoch | u32 crc | payload
#include "service/journal.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>

namespace {

// Builds and parses the journal's bytes in memory; reading and writing the file itself is left to
// the callers. A Set's parts are joined by JournalPayload and framed by JournalRecord, which must
// be given the epoch of the header in place. ReadJournal takes a whole file, while
// ScanJournalRecords goes on from a known record start. Both accept a record only when its magic,
// length, epoch and CRC agree, and stop at the first that fails. The one state that changes
// between calls is the counter in NewJournalEpoch.
constexpr char kHeaderMagic[4] = {'K', 'S', 'J', 'H'};
constexpr char kRecordMagic[4] = {'K', 'S', 'J', 'R'};
constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderBytes = 4 + 4 + 8 + 8 + 4;
// 20 bytes, with the CRC at offset 16: it covers those first 16 and then the payload.
constexpr size_t kRecordHeadBytes = 4 + 4 + 8 + 4;

// One entry per byte value, holding the effect of eight single-bit steps, so Crc32 needs one
// lookup per byte. A constructor fills it, so a static initializer in another file must not count
// on it.
struct CrcTable {
  uint32_t entries[256];
  CrcTable() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entries[i] = c;
    }
  }
};
const CrcTable kCrc;

// Pass 0 to start, or an earlier result to go on: the inversion on entry undoes the one on exit,
// so chained calls over two pieces equal one call over both joined.
uint32_t Crc32(uint32_t crc, const char* bytes, size_t count) {
  crc = ~crc;
  for (size_t i = 0; i < count; ++i) crc = kCrc.entries[(crc ^ static_cast<uint8_t>(bytes[i])) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void Put32(std::string* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void Put64(std::string* out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

uint32_t Get32(const char* at) {
  uint32_t value = 0;
  // Without the cast a byte of 0x80 or more could sign-extend and set every higher bit.
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(at[i]);
  return value;
}

uint64_t Get64(const char* at) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(at[i]);
  return value;
}

}  // namespace

uint64_t StoreSignature(const char* bytes, size_t count) {
  uint64_t hash = 0xCBF29CE484222325ull;
  for (size_t i = 0; i < count; ++i) {
    hash ^= static_cast<uint8_t>(bytes[i]);
    hash *= 0x100000001B3ull;
  }
  // An empty file hashes to the start value, so it too stays distinct from no file.
  return hash != 0 ? hash : 1;
}

// The counter keeps calls apart that read the same clock ticks in one process, also from several
// threads. The mixing steps are reversible, so they never make two different inputs equal.
uint64_t NewJournalEpoch() {
  static std::atomic<uint64_t> counter{0};
  uint64_t mixed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                   (static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) << 1) ^
                   (static_cast<uint64_t>(getpid()) << 40) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
  // The last step of SplitMix64, so that near numbers give far epochs.
  mixed = (mixed ^ (mixed >> 30)) * 0xBF58476D1CE4E5B9ull;
  mixed = (mixed ^ (mixed >> 27)) * 0x94D049BB133111EBull;
  mixed ^= mixed >> 31;
  return mixed != 0 ? mixed : 1;
}

std::string JournalHeader(uint64_t signature, uint64_t epoch) {
  std::string header(kHeaderMagic, 4);
  Put32(&header, kVersion);
  Put64(&header, signature);
  Put64(&header, epoch);
  Put32(&header, Crc32(0, header.data(), header.size()));
  return header;
}

std::string JournalRecord(uint64_t epoch, const char* payload, size_t count) {
  std::string record(kRecordMagic, 4);
  Put32(&record, static_cast<uint32_t>(count));
  Put64(&record, epoch);
  uint32_t crc = Crc32(Crc32(0, record.data(), record.size()), payload, count);
  Put32(&record, crc);
  record.append(payload, count);
  return record;
}

size_t JournalRecordSize(size_t count) { return kRecordHeadBytes + count; }

std::string NewJournalFile(uint64_t signature, uint64_t epoch) {
  std::string file = JournalHeader(signature, epoch);
  file.resize(kJournalSize, '\0');
  return file;
}

// The zero before prior is written even when prior is empty but entry is not, so the entry is
// always the third part: "R", "", "E" gives R 00 00 E. Request and prior must hold no zero byte,
// or PayloadEntry would split too early; the entry may.
std::string JournalPayload(const char* request, size_t requestBytes, const std::string& prior,
                           const std::string& entry) {
  std::string payload(request, requestBytes);
  if (!prior.empty() || !entry.empty()) {
    payload.push_back('\0');
    payload += prior;
  }
  if (!entry.empty()) {
    payload.push_back('\0');
    payload += entry;
  }
  return payload;
}

std::string PayloadEntry(const std::string& payload) {
  size_t first = payload.find('\0');
  if (first == std::string::npos) return std::string();
  size_t second = payload.find('\0', first + 1);
  return second == std::string::npos ? std::string() : payload.substr(second + 1);
}

namespace {

// The record at offset at when it is whole, of epoch and checks out: its
// payload's size, or -1.
int64_t GoodRecordAt(const std::string& bytes, size_t at, uint64_t epoch) {
  if (at + kRecordHeadBytes > bytes.size()) return -1;
  const char* head = bytes.data() + at;
  if (memcmp(head, kRecordMagic, 4) != 0) return -1;
  uint32_t count = Get32(head + 4);
  // The size is unproven until the CRC matches, so it is bounded before the CRC reads that far.
  // The check above keeps this subtraction from wrapping.
  if (count > bytes.size() - at - kRecordHeadBytes) return -1;
  if (Get64(head + 8) != epoch) return -1;
  if (Crc32(Crc32(0, head, 16), head + kRecordHeadBytes, count) != Get32(head + 16)) return -1;
  return count;
}

}  // namespace

JournalContents ReadJournal(const std::string& bytes, uint64_t signature) {
  JournalContents contents{false, false, 0, 0, {}, kJournalHeaderSize, kJournalHeaderSize, false, 0, {}};
  contents.dirtyEnd = kJournalHeaderSize;
  // The length test must come first, since the others read up to byte 28.
  if (bytes.size() < kHeaderBytes || memcmp(bytes.data(), kHeaderMagic, 4) != 0 ||
      Get32(bytes.data() + 4) != kVersion || Get32(bytes.data() + 24) != Crc32(0, bytes.data(), 24)) {
    contents.damaged = true;
    contents.damage = bytes.size() < kHeaderBytes
                          ? "the journal ends at offset " + std::to_string(bytes.size()) + ", inside its header"
                          : std::string("its header at offset 0 does not check out");
    return contents;
  }
  contents.headerValid = true;
  contents.signature = Get64(bytes.data() + 8);
  contents.headerMatches = contents.signature == signature;
  contents.epoch = Get64(bytes.data() + 16);
  size_t at = kJournalHeaderSize;
  // An empty payload gives 0 and goes on; only -1 stops. A 100-byte payload at 512 puts the next
  // record at 632.
  for (int64_t count; (count = GoodRecordAt(bytes, at, contents.epoch)) >= 0;) {
    contents.payloads.emplace_back(bytes.data() + at + kRecordHeadBytes, static_cast<size_t>(count));
    at += kRecordHeadBytes + static_cast<size_t>(count);
  }
  // A file of 300 bytes can have a valid header, yet at starts at 512; unclamped, last - at below
  // would wrap.
  if (at > bytes.size()) at = bytes.size();
  contents.end = static_cast<uint32_t>(at);
  // The zeros at the end, a block at a time first: most of a journal is zeros.
  static const char kZeros[256] = {};
  // Stops at at, so zeros that end the last good payload are not trimmed.
  size_t last = bytes.size();
  while (last - at >= sizeof kZeros && memcmp(bytes.data() + last - sizeof kZeros, kZeros, sizeof kZeros) == 0)
    last -= sizeof kZeros;
  while (last > at && bytes[last - 1] == '\0') --last;
  if (bytes.size() < kJournalSize) {
    contents.damaged = true;
    contents.damageOffset = static_cast<uint32_t>(bytes.size());
    contents.damage = "the journal ends at offset " + std::to_string(bytes.size()) + ", short of the " +
                      std::to_string(kJournalSize) + " bytes its header gives";
  }
  // What follows the last good record: zeros, records of older epochs (never
  // read again), a torn record, or damage when a good record of this epoch
  // comes after. Whatever is not zeros is cleared before the next record
  // goes there.
  contents.dirtyEnd = static_cast<uint32_t>(last);
  // Steps one byte at a time because the magic may also occur inside a payload. With a bad record
  // at 632 and a good one at 752, damageOffset and end are both 632.
  for (size_t next = bytes.find(kRecordMagic, at + 1, 4); !contents.damaged && next != std::string::npos && next < last;
       next = bytes.find(kRecordMagic, next + 1, 4)) {
    if (GoodRecordAt(bytes, next, contents.epoch) < 0) continue;
    contents.damaged = true;
    contents.damageOffset = static_cast<uint32_t>(at);
    contents.damage = "the record at offset " + std::to_string(at) +
                      " does not check out, and a good record follows it at offset " + std::to_string(next);
  }
  return contents;
}

size_t JournalHeaderBytes() { return kHeaderBytes; }

// Payloads are appended without clearing the vector, and those read before a stop stay there
// whatever the stop is. Offsets in the result count from bytes, not from the file's start.
JournalScan ScanJournalRecords(const char* bytes, size_t count, uint64_t epoch, bool atFileEnd,
                               std::vector<std::string>* payloads) {
  size_t at = 0;
  for (;;) {
    const char* head = bytes + at;
    size_t left = count - at;
    if (left < kRecordHeadBytes) {
      bool zeros = true;
      for (size_t i = 0; i < left && zeros; ++i) zeros = head[i] == '\0';
      // Even zeros are no verdict here, as the rest of the head may still hold something.
      if (!atFileEnd) return {JournalScanNeedsMore, at, at + kRecordHeadBytes};
      return {zeros ? JournalScanZeros : JournalScanOther, at, 0};
    }
    bool zeros = true;
    for (size_t i = 0; i < kRecordHeadBytes && zeros; ++i) zeros = head[i] == '\0';
    if (zeros) return {JournalScanZeros, at, 0};
    // The epoch is checked before the size is used, so a stale record cannot make the caller fetch
    // more bytes.
    if (memcmp(head, kRecordMagic, 4) != 0 || Get64(head + 8) != epoch) return {JournalScanOther, at, 0};
    uint32_t size = Get32(head + 4);
    // With 60 bytes at hand and a size of 100 at offset 0, wanted is 120.
    if (size > left - kRecordHeadBytes) {
      if (atFileEnd) return {JournalScanTorn, at, 0};
      return {JournalScanNeedsMore, at, at + kRecordHeadBytes + size};
    }
    if (Crc32(Crc32(0, head, 16), head + kRecordHeadBytes, size) != Get32(head + 16))
      return {JournalScanTorn, at, 0};
    payloads->emplace_back(head + kRecordHeadBytes, size);
    at += kRecordHeadBytes + size;
  }
}
