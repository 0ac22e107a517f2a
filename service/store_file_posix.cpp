// Store file on POSIX systems: paths from the environment, folders, reading,
// the atomic replace and the lock file with its mapping, each step's call
// behind its test fault (store_file.cpp). Every call that touches the file
// system is in this file.
#include "service/store_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// --- Small wrappers: each step's system call with its fault in front ---

int OpenFile(const char* path, int flags, mode_t mode, int* handle) {
  if (int injected = InjectedStoreFileFault(StoreFileOpen)) return injected;
  int fd;
  do fd = open(path, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  *handle = fd;
  return 0;
}

int WriteBytes(int fd, const char* bytes, size_t count) {
  while (count > 0) {
    ssize_t written = write(fd, bytes, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes += written;
    count -= static_cast<size_t>(written);
  }
  return 0;
}

int WriteAll(int fd, const char* bytes, size_t count) {
  if (int injected = InjectedStoreFileFault(StoreFileWrite)) return injected;
  return WriteBytes(fd, bytes, count);
}

// count zero bytes from a block of its own, one step like WriteAll: making
// the journal asks for no memory, also when it is made after a new store
// took its place.
int WriteZeros(int fd, size_t count) {
  if (int injected = InjectedStoreFileFault(StoreFileWrite)) return injected;
  static const char zeros[4096] = {};
  for (size_t chunk; count > 0; count -= chunk) {
    chunk = count < sizeof zeros ? count : sizeof zeros;
    if (int error = WriteBytes(fd, zeros, chunk)) return error;
  }
  return 0;
}

int Flush(int fd) {
  if (int injected = InjectedStoreFileFault(StoreFileFlush)) return injected;
  // The data and the size are what a reader needs; other metadata can wait.
  if (fdatasync(fd) != 0) return errno;
  return 0;
}

// The folder that holds path, without allocating: "." for a bare name, "/"
// for a name in the root.
std::string_view FolderPart(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return std::string_view(path.data(), slash == 0 ? 1 : slash);
}

std::string FolderOf(const std::string& path) { return std::string(FolderPart(path)); }

// Flushes the folder that holds path. The folder's name is made on the stack:
// this runs after a new store took its place, when the Set is durable and
// must not fail for want of memory. A name longer than that could not be
// opened anyway.
int FlushFolderOf(const std::string& path) {
  char folder[PATH_MAX];
  std::string_view part = FolderPart(path);
  if (part.size() >= sizeof folder) return ENAMETOOLONG;
  memcpy(folder, part.data(), part.size());
  folder[part.size()] = '\0';
  int fd = -1;
  if (int error = OpenFile(folder, O_RDONLY | O_DIRECTORY, 0, &fd)) return error;
  int error = 0;
  if (int injected = InjectedStoreFileFault(StoreFileFlush)) error = injected;
  else if (fsync(fd) != 0) error = errno;
  close(fd);
  return error;
}

void FillIdentity(const struct stat& status, StoreFileIdentity* identity) {
  identity->exists = true;
  identity->device = static_cast<uint64_t>(status.st_dev);
  identity->inode = static_cast<uint64_t>(status.st_ino);
  identity->size = static_cast<uint64_t>(status.st_size);
  identity->modifiedNs = static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 +
                         status.st_mtim.tv_nsec;
}

// Enough to keep two writers of one folder (threads of one process, or
// processes) from ever picking the same temporary name; O_EXCL catches the
// rest, including a name planted by someone else.
std::string TemporaryName(const std::string& path) {
  static std::atomic<uint32_t> counter{0};
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  char suffix[64];
  snprintf(suffix, sizeof suffix, ".%ld.%u.%lx.tmp", static_cast<long>(getpid()),
           counter.fetch_add(1), static_cast<unsigned long>(now.tv_nsec ^ now.tv_sec));
  return path + suffix;
}

}  // namespace

bool ResolveStorePath(std::string* path) {
  // KESTRO_STORE first; QXAPI_STORE is kept for what already sets it.
  for (const char* name : {"KESTRO_STORE", "QXAPI_STORE"}) {
    const char* explicitPath = getenv(name);
    if (explicitPath != nullptr && explicitPath[0] != '\0') {
      *path = explicitPath;
      return true;
    }
  }
  // A relative XDG_STATE_HOME is to be ignored, as the base directory rules say.
  const char* stateHome = getenv("XDG_STATE_HOME");
  if (stateHome != nullptr && stateHome[0] == '/') {
    *path = std::string(stateHome) + "/kestro/settings.xml";
    return true;
  }
  const char* home = getenv("HOME");
  if (home == nullptr || home[0] == '\0') {
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr)
      return false;
    home = found->pw_dir;
    if (home == nullptr || home[0] == '\0') return false;
    *path = std::string(home) + "/.local/state/kestro/settings.xml";
    return true;
  }
  *path = std::string(home) + "/.local/state/kestro/settings.xml";
  return true;
}

int MakeParentFolders(const std::string& path) {
  std::string folder = FolderOf(path);
  struct stat status;
  if (stat(folder.c_str(), &status) == 0) return S_ISDIR(status.st_mode) ? 0 : ENOTDIR;
  // Walk down from the top, making each missing level; a level made by
  // someone else in the meantime is as good as our own.
  for (size_t at = 1; at <= folder.size(); ++at) {
    if (at != folder.size() && folder[at] != '/') continue;
    std::string level = folder.substr(0, at);
    if (mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

int StatStoreFile(const std::string& path, StoreFileIdentity* identity) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) {
    *identity = StoreFileIdentity{};
    return errno == ENOENT ? 0 : errno;
  }
  FillIdentity(status, identity);
  return 0;
}

int ReadWholeFile(const std::string& path, std::string* bytes, StoreFileIdentity* identity) {
  int fd = -1;
  // O_NONBLOCK: opening a named pipe would wait for a writer; it is
  // refused below as what is not a regular file.
  if (int error = OpenFile(path.c_str(), O_RDONLY | O_NONBLOCK, 0, &fd)) return error;
  // Closed however the read ends: growing bytes may throw when memory runs out.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer = {fd};
  struct stat status;
  if (fstat(fd, &status) != 0) return errno;
  if (!S_ISREG(status.st_mode)) return EISDIR;
  if (identity != nullptr) FillIdentity(status, identity);
  bytes->clear();
  bytes->resize(static_cast<size_t>(status.st_size));
  size_t filled = 0;
  int error = InjectedStoreFileFault(StoreFileRead);
  while (error == 0) {
    // Read past the size fstat gave, so a file that grew is still read whole.
    if (filled == bytes->size()) bytes->resize(bytes->size() + 4096);
    ssize_t got = read(fd, &(*bytes)[filled], bytes->size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      error = errno;
    } else if (got == 0) {
      break;
    } else {
      filled += static_cast<size_t>(got);
    }
  }
  bytes->resize(filled);
  return error;
}

int ReplaceFile(const std::string& path, const char* bytes, size_t count,
                StoreFileStep* failedStep) {
  std::string temporary = TemporaryName(path);
  int fd = -1;
  // O_EXCL with O_CREAT never follows a symbolic link and never opens a file
  // that is already there, whoever made it.
  if (int error = OpenFile(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, &fd)) {
    *failedStep = StoreFileOpen;
    return error;
  }
  int error = WriteAll(fd, bytes, count);
  if (error != 0) {
    *failedStep = StoreFileWrite;
  } else if ((error = Flush(fd)) != 0) {
    *failedStep = StoreFileFlush;
  }
  if (close(fd) != 0 && error == 0) {
    // A close that fails may have lost written data (NFS reports it here).
    error = errno;
    *failedStep = StoreFileWrite;
  }
  if (error == 0) {
    error = InjectedStoreFileFault(StoreFileRename);
    if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) *failedStep = StoreFileRename;
  }
  if (error != 0) {
    unlink(temporary.c_str());
    return error;
  }
  if ((error = FlushFolderOf(path)) != 0) *failedStep = StoreFileFlush;
  return error;
}

void RemoveStaleTemporaries(const std::string& path) {
  std::string folder = FolderOf(path);
  size_t slash = path.find_last_of('/');
  std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".";
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    size_t length = strlen(entry->d_name);
    if (length <= prefix.size() + 4 || strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0 ||
        strcmp(entry->d_name + length - 4, ".tmp") != 0)
      continue;
    unlinkat(dirfd(dir), entry->d_name, 0);
  }
  closedir(dir);
}

int AppendToFile(const std::string& path, const char* bytes, size_t count) {
  int fd = -1;
  bool made = false;
  int error = OpenFile(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW, 0, &fd);
  if (error == ENOENT) {
    error = OpenFile(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, &fd);
    made = true;
  }
  if (error == ELOOP) return EPERM;
  if (error != 0) return error;
  struct stat status;
  if (fstat(fd, &status) != 0) error = errno;
  else if (!S_ISREG(status.st_mode) || status.st_uid != geteuid() || (status.st_mode & 077) != 0) error = EPERM;
  if (error == 0) error = WriteAll(fd, bytes, count);
  if (error == 0) error = Flush(fd);
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && made) error = FlushFolderOf(path);
  return error;
}

int OpenOutputFile(const std::string& path, int* handle) {
  return OpenFile(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600, handle);
}

int WriteOutputFile(int handle, const char* bytes, size_t count) {
  return WriteAll(handle, bytes, count);
}

void CloseOutputFile(int handle) {
  if (handle >= 0) close(handle);
}

// --- Lock file ---

namespace {
// The counter sits at the start of the lock file; the file is made one page
// long so the mapping is always backed.
constexpr size_t kLockFileSize = 4096;
}  // namespace

namespace {
// Raised in every child that fork makes; see StoreLockFile::IsOpen.
std::atomic<uint32_t> forks{0};
void CountFork() { forks.fetch_add(1, std::memory_order_relaxed); }
const int forkHandler = pthread_atfork(nullptr, nullptr, CountFork);
}  // namespace

bool StoreLockFile::IsOpen() const {
  return handle >= 0 && forkCount == forks.load(std::memory_order_relaxed);
}

int StoreLockFile::Open(const std::string& storePath) {
  Close();
  forkCount = forks.load(std::memory_order_relaxed);
  std::string lockPath = storePath + ".lock";
  int fd = -1;
  if (int error = OpenFile(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600, &fd))
    return error;
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return EINVAL;
  }
  // Growing it twice (two processes at once) is harmless: both write zeros.
  if (static_cast<size_t>(status.st_size) < kLockFileSize && ftruncate(fd, kLockFileSize) != 0) {
    int error = errno;
    close(fd);
    return error;
  }
  void* mapped = mmap(nullptr, kLockFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  mapping = mapped == MAP_FAILED ? nullptr : mapped;
  handle = fd;
  return 0;
}

void StoreLockFile::Close() {
  if (mapping != nullptr) munmap(mapping, kLockFileSize);
  mapping = nullptr;
  // In a forked child, closing the inherited descriptor leaves the parent's
  // lock alone: flock locks go with the open file, which the parent keeps.
  if (handle >= 0) close(handle);
  handle = -1;
}

namespace {
int TakeLock(int fd, int operation) {
  if (int injected = InjectedStoreFileFault(StoreFileLock)) return injected;
  while (flock(fd, operation) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}
}  // namespace

int StoreLockFile::LockShared() { return TakeLock(handle, LOCK_SH); }
int StoreLockFile::LockExclusive() { return TakeLock(handle, LOCK_EX); }
void StoreLockFile::Unlock() { flock(handle, LOCK_UN); }

// --- Journal file ---

bool StoreJournalFile::IsOpen() const {
  return handle >= 0 && forkCount == forks.load(std::memory_order_relaxed);
}

int StoreJournalFile::Open(const std::string& path, uint32_t size) {
  Close();
  int fd = -1;
  bool made = false;
  int error = OpenFile(path.c_str(), O_RDWR | O_NOFOLLOW, 0, &fd);
  if (error == ENOENT) {
    error = OpenFile(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, &fd);
    made = true;
  }
  if (error != 0) return error;
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return EINVAL;
  }
  if (static_cast<uint64_t>(status.st_size) < size) {
    // Written, not just sized: blocks that exist but were never written would
    // make the first write into them a change of the file's layout as well.
    if (lseek(fd, status.st_size, SEEK_SET) < 0) error = errno;
    if (error == 0) error = WriteZeros(fd, size - static_cast<size_t>(status.st_size));
    if (error == 0 && fsync(fd) != 0) error = errno;
    if (error == 0 && made) error = FlushFolderOf(path);
    if (error != 0) {
      close(fd);
      return error;
    }
  }
  handle = fd;
  forkCount = forks.load(std::memory_order_relaxed);
  return 0;
}

void StoreJournalFile::Close() {
  if (handle >= 0) close(handle);
  handle = -1;
}

int StoreJournalFile::WriteAt(uint32_t offset, const char* bytes, size_t count) {
  if (int injected = InjectedStoreFileFault(StoreFileWrite)) return injected;
  while (count > 0) {
    ssize_t written = pwrite(handle, bytes, count, offset);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes += written;
    count -= static_cast<size_t>(written);
    offset += static_cast<uint32_t>(written);
  }
  return 0;
}

int StoreJournalFile::Flush() { return ::Flush(handle); }
