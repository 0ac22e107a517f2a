// The commit bells on POSIX systems (service/commit_bells.h): the
// committer's ringing, and the making and checking of a bell for a watch.
//
// A bell is rung by a pread of its first byte, which makes the system queue
// an access event on every inotify instance that watches the file; nothing
// is written, so the ringing dirties no page and updates no time a disk
// must keep. The committer keeps each bell open once checked, and before
// each ring looks at the name (one lstat, without the time stamps, as every
// look of a Set: service/file_look_posix.h): a bell replaced since is
// another file, opened and checked anew, since the watches now listen to
// that one.
//
// A bell is made whole or not at all: written under a temporary name in the
// bells folder, flushed, then linked to its name (a bell that exists is
// kept) or, for a bell left empty by a crash, renamed over it.
#include "service/commit_bells.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "service/file_look_posix.h"
#include "service/store_file.h"
#include "service/store_file_checks.h"

namespace kestro {
namespace detail {

namespace {

// What a bell holds: for whoever opens one; no reader takes anything from it.
constexpr char kBellText[] = "kestro: reading this file wakes watches of the store; its contents mean nothing\n";

std::string BellPath(const std::string& folder, uint32_t bell) { return folder + "/" + CommitBellName(bell); }

// Makes the bell at path from a temporary file: linked to the name when
// replace is false (EEXIST when a bell is there), renamed over it otherwise.
int MakeBell(const std::string& path, bool replace) {
  static std::atomic<uint32_t> made{0};
  std::string temporary = path + "." + std::to_string(getpid()) + "." + std::to_string(made.fetch_add(1)) + ".tmp";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int error = 0;
  if (write(fd, kBellText, sizeof kBellText - 1) != static_cast<ssize_t>(sizeof kBellText - 1))
    error = errno != 0 ? errno : EIO;
  else if (fsync(fd) != 0)
    error = errno;
  close(fd);
  if (error == 0 && (replace ? rename(temporary.c_str(), path.c_str()) : link(temporary.c_str(), path.c_str())) != 0)
    error = errno;
  if (error != 0 || !replace) unlink(temporary.c_str());
  return error;
}

// Opens the bell at path with the checks of a file beside the store: 0 with
// the open file's identity and size, or an errno value, kStoreFileUntrusted.
int OpenBell(const std::string& path, StoreFileReader* file, StoreFileIdentity* identity) {
  // The store's test faults are for the store's own steps.
  StoreFileFaultsPaused paused;
  struct stat at;
  if (LookWithoutTimes(-1, path.c_str(), &at) != 0) return errno;
  // Never opened at all when it is not a regular file (a device's open may
  // act).
  if (!S_ISREG(at.st_mode)) return kStoreFileUntrusted;
  FileCheck check;
  if (int error = file->Open(path, FileRoleLock, identity, &check, false)) return error;
  if (identity->device != static_cast<uint64_t>(at.st_dev) || identity->inode != static_cast<uint64_t>(at.st_ino))
    return EAGAIN;
  return 0;
}

}  // namespace

CommitBells::CommitBells() {
  for (uint32_t i = 0; i <= kGroupBells; ++i) {
    handles[i] = -1;
    devices[i] = inodes[i] = 0;
  }
}

void CommitBells::Ring(int lockHandle, const std::string& lockPath, uint64_t counter, const GroupBits& groups) {
  uint64_t rungUpTo = 0;
  if (pread(lockHandle, &rungUpTo, sizeof rungUpTo, kBellsRungAt) != static_cast<ssize_t>(sizeof rungUpTo))
    rungUpTo = 0;
  std::vector<uint32_t> bells = BellsOfCommit(groups, counter, rungUpTo);
  if (pwrite(lockHandle, &counter, sizeof counter, kBellsRungAt) != static_cast<ssize_t>(sizeof counter)) {
    // The next committer rings every watch: nothing is missed for it.
  }
  if (folder.empty()) {
    static const char kLockSuffix[] = ".lock";
    size_t stem = lockPath.size() >= sizeof kLockSuffix - 1 ? lockPath.size() - (sizeof kLockSuffix - 1) : 0;
    folder = CommitBellsFolder(lockPath.substr(0, stem));
  }
  for (uint32_t bell : bells) {
    std::string path = BellPath(folder, bell);
    struct stat at;
    if (LookWithoutTimes(-1, path.c_str(), &at) != 0) {
      // No bell, no watch that listens to it.
      if (handles[bell] >= 0) close(handles[bell]);
      handles[bell] = -1;
      continue;
    }
    if (handles[bell] >= 0 && (static_cast<uint64_t>(at.st_dev) != devices[bell] ||
                               static_cast<uint64_t>(at.st_ino) != inodes[bell])) {
      close(handles[bell]);
      handles[bell] = -1;
    }
    if (handles[bell] < 0) {
      StoreFileReader file;
      StoreFileIdentity identity{};
      // A bell that fails the checks, or in a folder that does, is one no
      // watch listens to.
      if (!BellsFolderTrusted(folder) || OpenBell(path, &file, &identity) != 0) continue;
      handles[bell] = file.handle;
      file.handle = -1;
      devices[bell] = identity.device;
      inodes[bell] = identity.inode;
    }
    char byte;
    while (pread(handles[bell], &byte, 1, 0) < 0 && errno == EINTR) {
    }
  }
}

void CommitBells::Close() {
  for (uint32_t i = 0; i <= kGroupBells; ++i) {
    if (handles[i] >= 0) close(handles[i]);
    handles[i] = -1;
  }
  folder.clear();
}

bool BellsFolderTrusted(const std::string& folder) {
  FileFacts facts;
  return ReadFileFacts(folder, &facts) == 0 && JudgeFile(facts, FileRoleFolder) == FileTrusted;
}

int PrepareBell(const std::string& folder, uint32_t bell, uint64_t* device, uint64_t* inode) {
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  if (!BellsFolderTrusted(folder)) return kStoreFileUntrusted;
  std::string path = BellPath(folder, bell);
  for (int attempt = 0; attempt < 3; ++attempt) {
    StoreFileReader file;
    StoreFileIdentity identity{};
    int error = OpenBell(path, &file, &identity);
    if (error == 0 && identity.size > 0) {
      *device = identity.device;
      *inode = identity.inode;
      return 0;
    }
    if (error == ENOENT) error = MakeBell(path, false);
    else if (error == 0) error = MakeBell(path, true);  // the user's own, left empty by a crash
    if (error != 0 && error != EEXIST && error != EAGAIN) return error;
  }
  return EAGAIN;
}

}  // namespace detail
}  // namespace kestro
