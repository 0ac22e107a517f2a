// Journal tail: the journal is opened and checked as ReadStoreFile checks it,
// its header read and compared with the one the cache knows, and then the
// bytes from the known end are read a block at a time, more only while a
// record runs on past what was read. Each new record is checked once here
// and never read again by this process.
#include "service/journal_tail.h"

#include "service/journal.h"

namespace {

bool SameFile(const StoreFileIdentity& a, const StoreFileIdentity& b) {
  return a.exists && b.exists && a.device == b.device && a.inode == b.inode;
}

// Most Sets add one record of well under this.
constexpr size_t kTailBlock = 4096;

}  // namespace

bool ReadJournalTail(const std::string& journalPath, const StoreFileIdentity& known, uint64_t signature,
                     uint64_t epoch, uint32_t end, uint32_t staleEnd, JournalTail* tail, size_t maxRecords) {
  StoreFileReader reader;
  StoreFileIdentity opened{};
  FileCheck check;
  // Without the times: a reader's look must not make the writer's next
  // record take a fine-grained stamp, which its flush would write too.
  if (reader.Open(journalPath, FileRoleJournal, &opened, &check, false) != 0 || !SameFile(opened, known) ||
      opened.size != kJournalSize || end < kJournalHeaderSize || end > kJournalSize)
    return false;
  std::string header = JournalHeader(signature, epoch);
  std::string bytes;
  if (reader.ReadAt(0, header.size(), &bytes) != 0 || bytes != header) return false;

  size_t room = kJournalSize - end;
  size_t want = room < kTailBlock ? room : kTailBlock;
  if (reader.ReadAt(end, want, &bytes) != 0) return false;
  tail->payloads.clear();
  size_t used = 0;
  for (;;) {
    bool atFileEnd = end + bytes.size() >= kJournalSize;
    JournalScan scan =
        ScanJournalRecords(bytes.data() + used, bytes.size() - used, epoch, atFileEnd, &tail->payloads);
    size_t from = used;
    used += scan.used;
    if (tail->payloads.size() >= maxRecords) {
      // Records are laid one after another: the end is after the last one kept.
      tail->payloads.resize(maxRecords);
      uint64_t after = end;
      for (const std::string& payload : tail->payloads) after += JournalRecordSize(payload.size());
      tail->end = static_cast<uint32_t>(after);
      return true;
    }
    if (scan.stop == JournalScanZeros) break;
    if (scan.stop == JournalScanTorn) return false;
    if (scan.stop == JournalScanOther) {
      if (end + used < staleEnd) break;
      return false;
    }
    // A record runs on past what was read: read up to its end, or a block
    // more, whichever is further, within the file.
    size_t needed = from + scan.wanted;
    if (needed < bytes.size() + kTailBlock) needed = bytes.size() + kTailBlock;
    if (needed > room) needed = room;
    std::string more;
    if (reader.ReadAt(end + bytes.size(), needed - bytes.size(), &more) != 0 || more.empty()) return false;
    bytes += more;
  }
  tail->end = static_cast<uint32_t>(end + used);
  return true;
}
