// Store file on POSIX systems: paths from the environment, folders, reading,
// the atomic replace and the lock file with its mapping, each step's call
// behind its test fault (store_file.cpp), and the facts that the checks of
// store_file_checks.cpp judge (from fstat of the open file, so that what is
// judged is what is read or written). Every call that touches the file
// system is in this file.
#include "service/store_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#ifdef __linux__
#include <linux/futex.h>
#endif
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "service/file_look_posix.h"

using kestro::detail::LookWithoutTimes;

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

FileFacts FactsOf(const struct stat& status) {
  FileFacts facts;
  if (S_ISREG(status.st_mode)) facts.kind = FileFacts::KindRegular;
  else if (S_ISDIR(status.st_mode)) facts.kind = FileFacts::KindFolder;
  else if (S_ISLNK(status.st_mode)) facts.kind = FileFacts::KindLink;
  else if (S_ISFIFO(status.st_mode)) facts.kind = FileFacts::KindPipe;
  else facts.kind = FileFacts::KindOther;
  facts.ownedByUser = status.st_uid == geteuid();
  facts.ownedByRoot = status.st_uid == 0;
  facts.ownerKnown = true;
  facts.owner = status.st_uid;
  facts.othersMayWrite = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  facts.othersMayRead = (status.st_mode & (S_IRGRP | S_IROTH)) != 0;
  facts.sticky = (status.st_mode & S_ISVTX) != 0;
  facts.links = static_cast<uint64_t>(status.st_nlink);
  facts.mode = static_cast<uint32_t>(status.st_mode & 07777);
  return facts;
}

// Judges what status says of a file in role: 0 or kStoreFileUntrusted with
// check filled (check may be null: the verdict is still kept from use).
int Judge(const struct stat& status, FileRole role, FileCheck* check) {
  FileCheck found;
  found.role = role;
  found.facts = FactsOf(status);
  found.verdict = JudgeFile(found.facts, role);
  if (check != nullptr) *check = found;
  return found.verdict == FileTrusted ? 0 : kStoreFileUntrusted;
}

// Judges the open file fd in role, through fstat. A journal or lock file
// removed between its opening and the fstat (no name left) is ENOENT, as if
// it had been removed a moment sooner; a store replaced meanwhile is read
// as the version that was opened.
// times false: through LookWithoutTimes.
int JudgeOpened(int fd, FileRole role, FileCheck* check, struct stat* status, bool times = true) {
  if (times ? fstat(fd, status) != 0 : LookWithoutTimes(fd, nullptr, status) != 0) return errno;
  if (status->st_nlink == 0 && role != FileRoleStore) return ENOENT;
  return Judge(*status, role, check);
}

void FillIdentity(const struct stat& status, StoreFileIdentity* identity) {
  identity->exists = true;
  identity->device = static_cast<uint64_t>(status.st_dev);
  identity->inode = static_cast<uint64_t>(status.st_ino);
  identity->size = static_cast<uint64_t>(status.st_size);
  identity->modifiedNs = static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 +
                         status.st_mtim.tv_nsec;
  identity->changedNs = static_cast<int64_t>(status.st_ctim.tv_sec) * 1000000000 +
                        status.st_ctim.tv_nsec;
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

namespace {

// The folder's name resolved through its links by the system, so that two
// paths to one store give one target; the folder as given when it cannot be.
std::string ResolvedFolder(const std::string& folder) {
  char resolved[PATH_MAX];
  if (realpath(folder.c_str(), resolved) == nullptr) return folder;
  return resolved;
}

std::string NameInFolder(const std::string& folder, const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// Follows the links at path to the file they lead to, each link first
// judged by the folder it sits in (when check is not null); the target's
// folder is named without links.
int FollowLinks(const std::string& path, std::string* target, FileCheck* check) {
  std::string at = path;
  for (int hops = 0;; ++hops) {
    struct stat status;
    if (lstat(at.c_str(), &status) != 0) {
      if (errno != ENOENT) return errno;
      break;  // a new file: the change makes it here
    }
    if (!S_ISLNK(status.st_mode)) break;
    if (hops == 40) return ELOOP;
    std::string folder = FolderOf(at);
    if (check != nullptr) {
      struct stat folderStatus;
      if (stat(folder.c_str(), &folderStatus) != 0) return errno;
      FileFacts facts = FactsOf(folderStatus);
      if (facts.othersMayWrite) {
        // Anyone may swap a link in a folder others write to: in a sticky one
        // only a link of the user or root is followed, in any other none.
        if (int error = Judge(facts.sticky ? status : folderStatus,
                              facts.sticky ? FileRoleLink : FileRoleFolder, check))
          return error;
      }
    }
    char link[PATH_MAX];
    ssize_t length = readlink(at.c_str(), link, sizeof link - 1);
    if (length < 0) return errno;
    link[length] = '\0';
    at = link[0] == '/' ? std::string(link) : (folder == "/" ? "/" : folder + "/") + link;
  }
  *target = NameInFolder(ResolvedFolder(FolderOf(at)), at);
  return 0;
}

}  // namespace

int ResolveStoreTarget(const std::string& path, std::string* target, FileCheck* check) {
  FileCheck unused;
  return FollowLinks(path, target, check != nullptr ? check : &unused);
}

int MakeStorePrivate(const std::string& path, const StoreFileIdentity& expected) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat status;
  int error = 0;
  if (fstat(fd, &status) != 0) error = errno;
  else if (!S_ISREG(status.st_mode) || static_cast<uint64_t>(status.st_dev) != expected.device ||
           static_cast<uint64_t>(status.st_ino) != expected.inode)
    error = ESTALE;
  else if ((status.st_mode & 077) != 0 && fchmod(fd, status.st_mode & 0700) != 0)
    error = errno;
  close(fd);
  return error;
}

int ReadFileFacts(const std::string& path, FileFacts* facts) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) return errno;
  *facts = FactsOf(status);
  return 0;
}

int CheckStoreFolder(const std::string& target, FileCheck* check) {
  struct stat status;
  if (stat(FolderOf(target).c_str(), &status) != 0) return errno;
  return Judge(status, FileRoleFolder, check);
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

namespace {

// Reads the open file fd of status whole.
int ReadOpened(int fd, const struct stat& status, std::string* bytes, StoreFileIdentity* identity) {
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

// Closed however the read ends: growing bytes may throw when memory runs out.
struct Closer {
  int fd;
  ~Closer() { close(fd); }
};

}  // namespace

int ReadWholeFile(const std::string& path, std::string* bytes, StoreFileIdentity* identity) {
  int fd = -1;
  if (int error = OpenFile(path.c_str(), O_RDONLY, 0, &fd)) return error;
  Closer closer = {fd};
  struct stat status;
  if (fstat(fd, &status) != 0) return errno;
  if (!S_ISREG(status.st_mode)) return EISDIR;
  return ReadOpened(fd, status, bytes, identity);
}

int ReadStoreFile(const std::string& path, FileRole role, std::string* bytes,
                  StoreFileIdentity* identity, FileCheck* check) {
  int fd = -1;
  // The store's target is resolved already (ResolveStoreTarget): a link put
  // in its place since is refused like one at the journal's name.
  if (int error = OpenFile(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW, 0, &fd)) {
    if (error == ELOOP) {
      FileCheck link;
      link.role = role;
      link.verdict = FileNotRegular;
      link.facts.kind = FileFacts::KindLink;
      if (check != nullptr) *check = link;
      return kStoreFileUntrusted;
    }
    return error;
  }
  Closer closer = {fd};
  struct stat status;
  if (int error = JudgeOpened(fd, role, check, &status)) return error;
  return ReadOpened(fd, status, bytes, identity);
}

int StoreFileReader::Open(const std::string& path, FileRole role, StoreFileIdentity* identity,
                          FileCheck* check, bool times) {
  Close();
  int fd = -1;
  if (int error = OpenFile(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW, 0, &fd)) {
    if (error != ELOOP) return error;
    FileCheck link;
    link.role = role;
    link.verdict = FileNotRegular;
    link.facts.kind = FileFacts::KindLink;
    if (check != nullptr) *check = link;
    return kStoreFileUntrusted;
  }
  struct stat status;
  if (int error = JudgeOpened(fd, role, check, &status, times)) {
    close(fd);
    return error;
  }
  if (identity != nullptr) FillIdentity(status, identity);
  handle = fd;
  return 0;
}

int StoreFileReader::ReadAt(uint64_t offset, size_t count, std::string* bytes) {
  bytes->resize(count);
  size_t filled = 0;
  int error = InjectedStoreFileFault(StoreFileRead);
  while (error == 0 && filled < count) {
    ssize_t got = pread(handle, &(*bytes)[filled], count - filled, static_cast<off_t>(offset + filled));
    if (got < 0) {
      if (errno != EINTR) error = errno;
    } else if (got == 0) {
      break;
    } else {
      filled += static_cast<size_t>(got);
    }
  }
  bytes->resize(filled);
  return error;
}

int StoreFileReader::Flush() { return ::Flush(handle); }

void StoreFileReader::Close() {
  if (handle >= 0) close(handle);
  handle = -1;
}

namespace {

// ReplaceFile, and with durable false ReplaceCacheFile: the same steps
// without the flushes.
int Replace(const std::string& path, const char* bytes, size_t count, StoreFileStep* failedStep,
            const StoreLockFile* heldLock, bool durable) {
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
  } else if (durable && (error = Flush(fd)) != 0) {
    *failedStep = StoreFileFlush;
  }
  if (close(fd) != 0 && error == 0) {
    // A close that fails may have lost written data (NFS reports it here).
    error = errno;
    *failedStep = StoreFileWrite;
  }
  if (error == 0 && heldLock != nullptr && !heldLock->IsAtPath()) {
    error = kStoreFileLockLost;
    *failedStep = StoreFileLock;
  }
  if (error == 0) {
    error = InjectedStoreFileFault(StoreFileRename);
    // A cache's old file is unlinked first: a rename over a file there
    // makes ext4 (auto_da_alloc) write the new file out before it returns,
    // the flush a cache goes without (4-5 ms for a 5 MB snapshot, against
    // 0.4). Meanwhile a reader finds no cache and reads the store.
    if (error == 0 && !durable) unlink(path.c_str());
    if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) *failedStep = StoreFileRename;
  }
  if (error != 0) {
    unlink(temporary.c_str());
    return error;
  }
  if (durable && (error = FlushFolderOf(path)) != 0) *failedStep = StoreFileFlush;
  return error;
}

}  // namespace

int ReplaceFile(const std::string& path, const char* bytes, size_t count,
                StoreFileStep* failedStep, const StoreLockFile* heldLock) {
  return Replace(path, bytes, count, failedStep, heldLock, true);
}

int ReplaceCacheFile(const std::string& path, const char* bytes, size_t count, StoreFileStep* failedStep) {
  return Replace(path, bytes, count, failedStep, nullptr, false);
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

int AnswerOutput::Open(const std::string& answerPath) {
  Close();
  identity = StoreFileIdentity{};
  struct stat status;
  if (stat(answerPath.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    // A pipe or a terminal is written in place, through the name as given
    // (/dev/stdout leads to a link of /proc that only the system follows);
    // a FIFO without a reader yet is the caller's own choice to wait for.
    if (S_ISDIR(status.st_mode)) return EISDIR;
    FillIdentity(status, &identity);
    inPlace = true;
    path = answerPath;
    return OpenFile(path.c_str(), O_WRONLY, 0, &handle);
  }
  if (int error = FollowLinks(answerPath, &path, nullptr)) return error;
  if (stat(path.c_str(), &status) == 0) FillIdentity(status, &identity);
  inPlace = false;
  temporary = TemporaryName(path);
  return OpenFile(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, &handle);
}

int AnswerOutput::Finish(const char* bytes, size_t count) {
  if (handle < 0) return EBADF;
  int error = WriteAll(handle, bytes, count);
  if (inPlace) return error;
  if (error == 0) error = Flush(handle);
  if (close(handle) != 0 && error == 0) error = errno;
  handle = -1;
  if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error == 0) temporary.clear();
  return error;
}

void AnswerOutput::Close() {
  if (handle >= 0) close(handle);
  handle = -1;
  if (!temporary.empty()) unlink(temporary.c_str());
  temporary.clear();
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

int StoreLockFile::Open(const std::string& storePath, FileCheck* check) {
  Close();
  forkCount = forks.load(std::memory_order_relaxed);
  path = storePath + ".lock";
  int fd = -1;
  struct stat status;
  // Made where missing; one removed again between the open and the fstat
  // is opened anew.
  for (int attempt = 0;; ++attempt) {
    if (int error = OpenFile(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600, &fd)) {
      if (error == ELOOP && check != nullptr) {
        *check = FileCheck{FileNotRegular, FileRoleLock, {}};
        check->facts.kind = FileFacts::KindLink;
        return kStoreFileUntrusted;
      }
      return error;
    }
    int error = JudgeOpened(fd, FileRoleLock, check, &status);
    if (error == 0) break;
    close(fd);
    if (error != ENOENT || attempt == 64) return error;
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
  // Not a step of its own for the test faults: without it the lock file
  // alone excludes.
  folderHandle = open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return 0;
}

void StoreLockFile::Close() {
  holderAliveFor = 0;
  held = false;
  if (folderHandle >= 0) close(folderHandle);
  folderHandle = -1;
  if (mapping != nullptr) munmap(mapping, kLockFileSize);
  mapping = nullptr;
  // In a forked child, closing the inherited descriptor leaves the parent's
  // lock alone: flock locks go with the open file, which the parent keeps.
  if (handle >= 0) close(handle);
  handle = -1;
  bells.Close();
}

namespace {

constexpr size_t kExclusiveHolderAt = 8;
constexpr size_t kSharedHolderAt = 12;
constexpr size_t kIncarnationAt = 16;
constexpr size_t kSetUnderWayAt = 24;
constexpr size_t kWakeAt = 32;
constexpr size_t kWriterWaitingAt = 36;

// How long a waiter sleeps on the wake word before it tries again anyway
// (a holder that died wakes no one), and how long a reader gives way to a
// waiting writer in one request.
constexpr int64_t kWakeSliceNs = 2 * 1000 * 1000;
constexpr int64_t kGiveWayNs = 100 * 1000 * 1000;
// How long a waiter keeps trying before its first sleep: about two Sets'
// hold of the lock (measured: 300 us gave 4 and 5 writer processes 1.2x
// the Sets/s of no trying, 1,000 us no more than 300).
constexpr int64_t kTryingNs = 300 * 1000;
// How long a Get beside a Set under way trusts that its holder lives.
constexpr int64_t kHolderRecheckNs = 1000 * 1000;

int64_t NowNs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

void PutWord(int fd, size_t at, uint64_t value) {
  if (pwrite(fd, &value, sizeof value, static_cast<off_t>(at)) != static_cast<ssize_t>(sizeof value)) {
    // The word only ever lets a Get answer sooner; unwritten, Gets wait.
  }
}

// A 64-bit word of the lock file's page, 0 where the file is shorter.
uint64_t WordOf(int fd, size_t at) {
  uint64_t value = 0;
  if (pread(fd, &value, sizeof value, static_cast<off_t>(at)) != static_cast<ssize_t>(sizeof value)) return 0;
  return value;
}

uint32_t Word32Of(int fd, size_t at) {
  uint32_t value = 0;
  if (pread(fd, &value, sizeof value, static_cast<off_t>(at)) != static_cast<ssize_t>(sizeof value)) return 0;
  return value;
}

// The wake word is only read and written with pread and pwrite, and handed
// to the kernel by address: a lock file cut short under a waiter makes the
// futex call fail (EFAULT), never a signal.
uint32_t* WakeWord(const StoreLockFile& lock) {
  return reinterpret_cast<uint32_t*>(static_cast<char*>(lock.mapping) + kWakeAt);
}

// How a sleep on the wake word ended.
enum WakeWait { WakeWaitNone, WakeWaitWoken, WakeWaitOver };

// Sleeps until the wake word is no longer seen, it is woken, or ns have
// passed; WakeWaitNone when it could not sleep that way (the caller pauses).
WakeWait WaitForWake(const StoreLockFile& lock, uint32_t seen, int64_t ns) {
#ifdef __linux__
  if (lock.mapping == nullptr) return WakeWaitNone;
  struct timespec slice = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  if (syscall(SYS_futex, WakeWord(lock), FUTEX_WAIT, seen, &slice, nullptr, 0) == 0) return WakeWaitWoken;
  return errno == EAGAIN || errno == ETIMEDOUT || errno == EINTR ? WakeWaitOver : WakeWaitNone;
#else
  (void)lock, (void)seen, (void)ns;
  return WakeWaitNone;
#endif
}

// Wakes one sleeper on the wake word.
void WakeOne(const StoreLockFile& lock) {
#ifdef __linux__
  if (lock.mapping != nullptr) syscall(SYS_futex, WakeWord(lock), FUTEX_WAKE, 1, nullptr, nullptr, 0);
#else
  (void)lock;
#endif
}

// After the lock is let go: the word changes, so that a waiter about to
// sleep on the value it read does not sleep, and one sleeper wakes, not all
// of them (they would all race for the lock that one of them gets). A
// sleeper woken that does not take the lock for itself alone passes the
// wake on (TakeLock). Two processes letting go at once (readers) write
// different values, their process ids being mixed in.
void WakeWaiters(const StoreLockFile& lock) {
  uint32_t next = Word32Of(lock.handle, kWakeAt) + 1 + (static_cast<uint32_t>(getpid()) << 8);
  if (pwrite(lock.handle, &next, sizeof next, kWakeAt) != static_cast<ssize_t>(sizeof next)) {
    // Waiters then wake at the end of their slice.
  }
  WakeOne(lock);
}

bool ProcessAlive(uint32_t pid) {
  return pid != 0 && !(kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
}

// The holder named in the lock file's page, read with pread: a waiter does
// not hold the lock, so it does not touch the mapping.
uint32_t HolderOf(int fd, size_t at) {
  uint32_t pid = 0;
  if (pread(fd, &pid, sizeof pid, static_cast<off_t>(at)) != static_cast<ssize_t>(sizeof pid)) return 0;
  // A holder that died has let the lock go; its number was left behind.
  return ProcessAlive(pid) ? pid : 0;
}

void PutHolder(int fd, size_t at, uint32_t pid) {
  if (pwrite(fd, &pid, sizeof pid, static_cast<off_t>(at)) != static_cast<ssize_t>(sizeof pid)) {
    // Only a waiter's message names the holder; the lock holds without it.
  }
}

// flock without waiting, tried again until the deadline: a holder that is
// stopped or hung makes a request fail, not wait forever. Between tries a
// waiter sleeps on the page's wake word (a futex shared by every process
// that maps the file), which each Unlock changes, waking one sleeper, so a
// waiter tries again as soon as the holder lets go; one woken that then
// takes the lock shared, gives way, or gives up wakes the next. A holder that dies wakes no one: the
// sleep is cut into slices of kWakeSliceNs, after which the waiter tries
// again (the kernel let the dead holder's lock go). Without a mapping, or
// where the futex cannot be used, the waiter sleeps in growing pauses.
//
// A writer that has to wait names itself in the page (kWriterWaitingAt),
// and a reader that may give way (one that holds nothing yet) lets a living
// one in first, for at most kGiveWayNs a request: a stream of readers
// cannot keep a writer out, and a writer that waits for ever (stopped)
// cannot keep readers out.
int TakeLock(int fd, int operation, const StoreLockFile& lock, bool mayGiveWay) {
  int64_t start = NowNs();
  uint32_t timeout = 0;
  bool timeoutRead = false;
  bool named = false;  // this process is in the page as a waiting writer
  uint32_t self = static_cast<uint32_t>(getpid());
  long pauseNs = 50 * 1000;
  int result = 0;
  bool woken = false;  // the last sleep ended by a wake
  for (;;) {
    uint32_t seen = Word32Of(lock.handle, kWakeAt);
    uint32_t writer = mayGiveWay && operation == LOCK_SH && NowNs() - start < kGiveWayNs
                          ? Word32Of(lock.handle, kWriterWaitingAt)
                          : 0;
    bool givingWay = writer != 0 && writer != self && ProcessAlive(writer);
    if (!givingWay) {
      if (flock(fd, operation | LOCK_NB) == 0) break;
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        result = errno;
        break;
      }
    }
    if (!timeoutRead) {
      timeout = LockTimeoutMilliseconds();
      timeoutRead = true;
    }
    int64_t left = int64_t{timeout} * 1000000 - (NowNs() - start);
    if (left <= 0) {
      result = kStoreFileBusy;
      break;
    }
    // One living waiting writer named is enough for the readers: the page
    // is written only when none is.
    if (operation == LOCK_EX && !named) {
      uint32_t waiting = Word32Of(lock.handle, kWriterWaitingAt);
      if (waiting == 0 || !ProcessAlive(waiting)) {
        PutHolder(lock.handle, kWriterWaitingAt, self);
        named = true;
      }
    }
    // Before its first sleep a writer tries again and again for a while: a
    // holder lets go within a Set (a tenth of a millisecond or so), and a
    // sleeper the futex wakes reaches the lock tens of microseconds after
    // one that keeps trying. The tries touch the lock alone, not the page
    // the holder writes; yielding between them lets a holder that shares
    // the core run. Readers do not: they give way to a waiting writer,
    // which a reader that kept trying would pass.
    if (operation == LOCK_EX && !woken) {
      int64_t deadline = start + int64_t{timeout} * 1000000;
      int64_t until = start + kTryingNs < deadline ? start + kTryingNs : deadline;
      if (NowNs() < until) {
        bool had = false;
        while (NowNs() < until) {
          sched_yield();
          if (flock(fd, operation | LOCK_NB) == 0) {
            had = true;
            break;
          }
          if (errno != EWOULDBLOCK && errno != EINTR) break;
        }
        if (had) break;
        continue;
      }
    }
    // A wake this process was given and does not use is passed on: it
    // gives way, so the writer it gives way to is to wake.
    if (woken && givingWay) WakeOne(lock);
    WakeWait wait = WaitForWake(lock, seen, left < kWakeSliceNs ? left : kWakeSliceNs);
    woken = wait == WakeWaitWoken;
    if (wait == WakeWaitNone) {
      struct timespec pause = {0, left < pauseNs ? left : pauseNs};
      nanosleep(&pause, nullptr);
      if (pauseNs < 5 * 1000 * 1000) pauseNs *= 2;
    }
  }
  if (named && Word32Of(lock.handle, kWriterWaitingAt) == self) PutHolder(lock.handle, kWriterWaitingAt, 0);
  // Woken and gone without the lock, or with a shared one that others may
  // share too: the next sleeper wakes.
  if (woken && (result != 0 || operation == LOCK_SH)) WakeOne(lock);
  return result;
}

}  // namespace

// Without the time stamps: a fine-grained stamp given to the lock file's
// next pwrite would also move the floor under every coarse stamp, the
// journal's included (LookWithoutTimes).
bool StoreLockFile::StillUsable() const {
  struct stat status;
  return LookWithoutTimes(handle, nullptr, &status) == 0 && status.st_nlink >= 1 &&
         static_cast<size_t>(status.st_size) >= kLockFileSize;
}

// The lock file's offset moves to its end; nothing reads or writes it by
// offset (pread and pwrite only), so that is harmless.
bool StoreLockFile::LongEnough() const {
  off_t end = handle >= 0 ? lseek(handle, 0, SEEK_END) : -1;
  return end >= 0 && static_cast<size_t>(end) >= kLockFileSize;
}

namespace {

// Without the time stamps (LookWithoutTimes): a Set asks this of its journal
// between its records.
bool SameFileAsPath(int fd, const std::string& path, struct stat* opened) {
  struct stat atPath;
  return LookWithoutTimes(fd, nullptr, opened) == 0 && LookWithoutTimes(-1, path.c_str(), &atPath) == 0 &&
         opened->st_dev == atPath.st_dev &&
         opened->st_ino == atPath.st_ino && opened->st_nlink == 1;
}

}  // namespace

bool StoreLockFile::IsAtPath() const {
  struct stat opened;
  return handle >= 0 && SameFileAsPath(handle, path, &opened);
}

namespace {

// Locks lock (open) with operation, opening the file at its path again
// whenever the locked file is no longer the one there: a lock on a file
// that was removed or replaced keeps no one else out.
int LockFollowingPath(StoreLockFile* lock, int operation, FileCheck* check) {
  if (int injected = InjectedStoreFileFault(StoreFileLock)) return injected;
  std::string storePath = lock->path.substr(0, lock->path.size() - 5);
  // Bounded all the same: a name that is replaced for ever gives EAGAIN.
  for (int attempt = 0; attempt < 1024; ++attempt) {
    if (!lock->IsOpen()) {
      if (int error = lock->Open(storePath, check)) return error;
    }
    int error = 0;
    if (lock->folderHandle >= 0) {
      error = TakeLock(lock->folderHandle, operation, *lock, true);
      // A file system that has no locks on folders leaves the lock file alone.
      if (error == EBADF || error == ENOLCK || error == EOPNOTSUPP || error == EINVAL) {
        close(lock->folderHandle);
        lock->folderHandle = -1;
        error = 0;
      }
    }
    if (error == 0) {
      error = TakeLock(lock->handle, operation, *lock, lock->folderHandle < 0);
      if (error != 0 && lock->folderHandle >= 0) flock(lock->folderHandle, LOCK_UN);
    }
    if (error == kStoreFileBusy) {
      lock->lastHolder = HolderOf(lock->handle, kExclusiveHolderAt);
      if (lock->lastHolder == 0) lock->lastHolder = HolderOf(lock->handle, kSharedHolderAt);
      return error;
    }
    if (error != 0) return error;
    struct stat opened;
    if (SameFileAsPath(lock->handle, lock->path, &opened) && static_cast<size_t>(opened.st_size) >= kLockFileSize) {
      // A page made or cut short since gets its incarnation now (two shared
      // holders may both write one: either will do).
      if (WordOf(lock->handle, kIncarnationAt) == 0) {
        uint64_t incarnation = NewIncarnation();
        if (pwrite(lock->handle, &incarnation, sizeof incarnation, kIncarnationAt) != sizeof incarnation) {
          // Without it Generation reads 0, which no cache trusts.
        }
      }
      // A Set under way that no one holds the lock for any more died: its
      // word is cleared, so that no Get trusts it.
      if (WordOf(lock->handle, kSetUnderWayAt) != 0) PutWord(lock->handle, kSetUnderWayAt, 0);
      lock->exclusive = operation == LOCK_EX;
      lock->held = true;
      PutHolder(lock->handle, lock->exclusive ? kExclusiveHolderAt : kSharedHolderAt,
                static_cast<uint32_t>(getpid()));
      return 0;
    }
    flock(lock->handle, LOCK_UN);
    if (lock->folderHandle >= 0) flock(lock->folderHandle, LOCK_UN);
    WakeWaiters(*lock);
    lock->Close();
  }
  return EAGAIN;
}

}  // namespace

uint64_t StoreLockFile::Generation() const {
  if (mapping == nullptr) return 0;
  uint64_t incarnation = WordOf(handle, kIncarnationAt);
  return incarnation != 0 ? incarnation + WordOf(handle, 0) : 0;
}

void StoreLockFile::RaiseGeneration() {
  if (mapping == nullptr) return;
  uint64_t next = WordOf(handle, 0) + 1;
  if (next == 0) next = 1;
  // The ring's slot first: a watch that sees the counter finds it.
  kestro::detail::WriteCommitSlot(handle, next, mark);
  markedCounter = next;
  // Then the word, still before the counter: a Get that reads the new counter then finds the word
  // that says its Set is under way, and one that still reads the old
  // counter finds its cache fresh, so no Get falls between the two.
  PutWord(handle, kSetUnderWayAt, next);
  if (pwrite(handle, &next, sizeof next, 0) != static_cast<ssize_t>(sizeof next)) {
    // A counter that cannot be written leaves the others' caches to the
    // store file's identity; the holder sees the failure at its next lock.
  }
  // Last, the bells of the groups it touched: a watch they wake finds the
  // counter raised and the slot written.
  bells.Ring(handle, path, next, mark.bells);
}

bool StoreLockFile::PeekWords(LockPageWords* words) const {
  words->flushesShared = true;
  if (mapping == nullptr) return false;
  // The holder reads the file itself: a lock file cut short under it then
  // gives a reopen at its next lock, not a signal.
  if (held) {
    words->counter = WordOf(handle, 0);
    words->incarnation = WordOf(handle, kIncarnationAt);
    words->underWay = WordOf(handle, kSetUnderWayAt);
    words->appended = WordOf(handle, kLockTicketAt);
    words->appendedCheck = WordOf(handle, kLockTicketAt + 8);
    words->durable = WordOf(handle, kLockDurableAt);
    words->durableCheck = WordOf(handle, kLockDurableAt + 8);
    return true;
  }
  // Nothing between the size check and the loads: the less time between
  // them, the less room for a truncation to fall into.
  if (!LongEnough()) return false;
  auto* page = static_cast<const std::atomic<uint64_t>*>(mapping);
  words->counter = page[0].load(std::memory_order_acquire);
  words->incarnation = page[kIncarnationAt / 8].load(std::memory_order_acquire);
  words->underWay = page[kSetUnderWayAt / 8].load(std::memory_order_acquire);
  words->appended = page[kLockTicketAt / 8].load(std::memory_order_acquire);
  words->appendedCheck = page[kLockTicketAt / 8 + 1].load(std::memory_order_acquire);
  words->durable = page[kLockDurableAt / 8].load(std::memory_order_acquire);
  words->durableCheck = page[kLockDurableAt / 8 + 1].load(std::memory_order_acquire);
  return true;
}

bool StoreLockFile::SetUnderWayAfter(const LockPageWords& words, uint64_t generation) const {
  if (words.incarnation == 0 || words.underWay != words.counter || words.incarnation + words.counter != generation + 1)
    return false;
  // The holder is looked for once per Set and then at most every
  // kHolderRecheckNs, not at every Get beside it: a Set's flush takes long
  // enough for many Gets. One that died since is noticed within that bound.
  int64_t now = NowNs();
  if (holderAliveFor == generation + 1 && now - holderAliveAt < kHolderRecheckNs) return true;
  if (HolderOf(handle, kExclusiveHolderAt) == 0) return false;
  holderAliveFor = generation + 1;
  holderAliveAt = now;
  return true;
}

bool StoreLockFile::SharesFlushes() const { return mapping != nullptr && StillUsable(); }

uint64_t StoreLockFile::FileWord(size_t at) const { return WordOf(handle, at); }
void StoreLockFile::PutFileWord(size_t at, uint64_t value) { PutWord(handle, at, value); }

void StoreLockFile::FileWords(size_t at, uint64_t* words, size_t count) const {
  ssize_t bytes = static_cast<ssize_t>(count * sizeof *words);
  if (pread(handle, words, count * sizeof *words, static_cast<off_t>(at)) != bytes)
    for (size_t i = 0; i < count; ++i) words[i] = 0;
}

void StoreLockFile::PutFileWords(size_t at, const uint64_t* words, size_t count) {
  if (pwrite(handle, words, count * sizeof *words, static_cast<off_t>(at)) != static_cast<ssize_t>(count * sizeof *words)) {
    // As PutWord: a word unwritten only ever costs a wait or a flush.
  }
}

namespace {
// The flush-only lock's byte: an open-file lock, which the system lets go
// when the file is closed, also by a process that dies, and which never
// meets the flock that excludes writers.
constexpr off_t kFlushLockAt = 64;

int FlushLock(int fd, short type) {
  struct flock range{};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = kFlushLockAt;
  range.l_len = 1;
  for (;;) {
    if (fcntl(fd, F_OFD_SETLK, &range) == 0) return 0;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EACCES ? kStoreFileBusy : errno;
  }
}
}  // namespace

int StoreLockFile::TryLockFlushes() {
  if (int injected = InjectedStoreFileFault(StoreFileLock)) return injected;
  return FlushLock(handle, F_WRLCK);
}

void StoreLockFile::UnlockFlushes() { FlushLock(handle, F_UNLCK); }

int StoreLockFile::LockShared(FileCheck* check) { return LockFollowingPath(this, LOCK_SH, check); }
int StoreLockFile::LockExclusive(FileCheck* check) { return LockFollowingPath(this, LOCK_EX, check); }
void StoreLockFile::Unlock() {
  // Cleared before the lock is let go, and so before the Set answers.
  if (exclusive) PutWord(handle, kSetUnderWayAt, 0);
  if (exclusive) PutHolder(handle, kExclusiveHolderAt, 0);
  exclusive = false;
  mark = kestro::detail::CommitMark();
  markedCounter = 0;
  held = false;
  flock(handle, LOCK_UN);
  if (folderHandle >= 0) flock(folderHandle, LOCK_UN);
  WakeWaiters(*this);
}

// --- Journal file ---

bool StoreJournalFile::IsOpen() const {
  return handle >= 0 && forkCount == forks.load(std::memory_order_relaxed);
}

int StoreJournalFile::Open(const std::string& path, uint32_t size, FileCheck* check) {
  Close();
  int fd = -1;
  bool made = false;
  int error = OpenFile(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK, 0, &fd);
  if (error == ENOENT) {
    error = OpenFile(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK, 0600, &fd);
    made = true;
  }
  if (error == ELOOP) {
    if (check != nullptr) {
      *check = FileCheck{FileNotRegular, FileRoleJournal, {}};
      check->facts.kind = FileFacts::KindLink;
    }
    return kStoreFileUntrusted;
  }
  if (error != 0) return error;
  struct stat status;
  if ((error = JudgeOpened(fd, FileRoleJournal, check, &status)) != 0) {
    close(fd);
    return error;
  }
  // It holds the settings that were set: readable by the user alone.
  if ((status.st_mode & 077) != 0) fchmod(fd, 0600);
  if (static_cast<uint64_t>(status.st_size) < size) {
    // Written, not just sized: blocks that exist but were never written would
    // make the first write into them a change of the file's layout as well.
    if (lseek(fd, status.st_size, SEEK_SET) < 0) error = errno;
    if (error == 0) error = WriteZeros(fd, size - static_cast<size_t>(status.st_size));
    if (error == 0 && fsync(fd) != 0) error = errno;
    if (error == 0 && made) error = FlushFolderOf(path);
    if (error != 0) {
      // All or nothing: a journal cut short by a full disk would hold the
      // room the store needs. Under the exclusive lock no one else made it.
      if (made) unlink(path.c_str());
      else if (ftruncate(fd, status.st_size) != 0) {
        // The zeros past the old end are harmless: reading stops at them.
      }
      close(fd);
      return error;
    }
  }
  handle = fd;
  created = made;
  forkCount = forks.load(std::memory_order_relaxed);
  return 0;
}

bool StoreJournalFile::IsAt(const std::string& path) const {
  struct stat opened;
  return handle >= 0 && SameFileAsPath(handle, path, &opened);
}

StoreFileIdentity StoreJournalFile::Identity() const {
  StoreFileIdentity identity{};
  struct stat status;
  if (handle >= 0 && LookWithoutTimes(handle, nullptr, &status) == 0) {
    identity.exists = true;
    identity.device = static_cast<uint64_t>(status.st_dev);
    identity.inode = static_cast<uint64_t>(status.st_ino);
  }
  return identity;
}

void StoreJournalFile::KeepPrivate() {
  struct stat status;
  if (handle >= 0 && LookWithoutTimes(handle, nullptr, &status) == 0 && (status.st_mode & 077) != 0)
    fchmod(handle, 0600);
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
