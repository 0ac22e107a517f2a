// The commit ring on POSIX systems: the committer's writes into the lock
// file (pwrite, as every word of the page a holder writes, so that a lock
// file cut short under it gives a failed write, not a signal), and a
// watch's read-only mapping of the page. The writes of a slot are ordered
// as the reader's sequence lock needs them: its counter word cleared, the
// rest written, its counter word set, and only then, by the caller, the
// page's own counter raised; each write is a system call of its own, whose
// stores are seen by other processors before those of the next.
#include "service/commit_ring.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "service/file_look_posix.h"
#include "service/store_file.h"

namespace kestro {
namespace detail {

namespace {

constexpr size_t kPageSize = 4096;

off_t SlotAt(uint64_t g) {
  return static_cast<off_t>(kCommitRingAt + (g % kCommitRingSlots) * kCommitRingSlotSize);
}

bool PutWords(int fd, off_t at, const uint64_t* words, size_t count) {
  return pwrite(fd, words, count * sizeof *words, at) == static_cast<ssize_t>(count * sizeof *words);
}

}  // namespace

void WriteCommitSlot(int fd, uint64_t g, const CommitMark& mark) {
  // A slot left half written (a write failed) keeps its counter word 0,
  // which no reader takes for any commit.
  const uint64_t cleared = 0;
  const uint64_t body[3] = {mark.sequence | (mark.confirmed ? kCommitConfirmed : 0), mark.groups.words[0],
                            mark.groups.words[1]};
  if (PutWords(fd, SlotAt(g), &cleared, 1) && PutWords(fd, SlotAt(g) + 8, body, 3)) PutWords(fd, SlotAt(g), &g, 1);
}

void ConfirmCommitSlot(int fd, uint64_t g, uint64_t sequence) {
  // Made after the flush, without the lock: the slot may have been taken by
  // a later commit since (the ring went round), and then it is that one's.
  uint64_t now = 0;
  if (pread(fd, &now, sizeof now, SlotAt(g)) != static_cast<ssize_t>(sizeof now) || now != g) return;
  const uint64_t word = sequence | kCommitConfirmed;
  PutWords(fd, SlotAt(g) + 8, &word, 1);
}

bool CommitRingReader::Open(const std::string& storeTarget) {
  Close();
  path = storeTarget + ".lock";
  // A watch's look at the page is none of the store's own steps.
  StoreFileFaultsPaused paused;
  StoreFileReader file;
  FileCheck check;
  StoreFileIdentity identity{};
  if (file.Open(path, FileRoleLock, &identity, &check, false) != 0 || identity.size < kPageSize) return false;
  void* mapped = mmap(nullptr, kPageSize, PROT_READ, MAP_SHARED, file.handle, 0);
  if (mapped == MAP_FAILED) return false;
  handle = file.handle;
  file.handle = -1;  // kept open: Page looks at it
  page = mapped;
  return true;
}

void CommitRingReader::Close() {
  if (page != nullptr) munmap(const_cast<void*>(page), kPageSize);
  page = nullptr;
  if (handle >= 0) close(handle);
  handle = -1;
}

const void* CommitRingReader::Page() const {
  if (page == nullptr) return nullptr;
  // Still at its name with its one name and its full size: a lock file
  // removed, replaced or cut short is another page (or none).
  // Looked at without its times, which would give the writer's next word a
  // fine-grained stamp (service/file_look_posix.h).
  struct stat opened;
  struct stat atPath;
  if (LookWithoutTimes(handle, nullptr, &opened) != 0 || opened.st_nlink != 1 ||
      static_cast<size_t>(opened.st_size) < kPageSize || LookWithoutTimes(-1, path.c_str(), &atPath) != 0 ||
      atPath.st_dev != opened.st_dev || atPath.st_ino != opened.st_ino)
    return nullptr;
  return page;
}

}  // namespace detail
}  // namespace kestro
