// Store file on Windows: paths from the environment, folders, reading, the
// durable replace (a write-through temporary file, FlushFileBuffers, then
// MoveFileExW with write-through over the store), the lock file with
// LockFileEx and its mapping, and the journal file, each step's call behind
// its test fault
// (store_file.cpp). Every call that touches the file system is in this file.
// Paths are narrow text in the process's code page, as the A functions of
// the system take them, and reach the system as UTF-16 through the W ones.
// Results are errno values, as on every system, so that messages read alike.
#include "service/store_file.h"

#include <windows.h>
// windows.h names its own ReplaceFile; this file defines the store's.
#undef ReplaceFile

#include <errno.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

// --- The system's errors and texts ---

int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_SUCCESS: return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT: return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE: return EINVAL;
    case ERROR_DIRECTORY: return ENOTDIR;
    default: return EIO;
  }
}

int LastError() { return ErrnoOf(GetLastError()); }

// The path in UTF-16; false (EINVAL) when it is not text of the code page.
bool WidePath(const std::string& path, std::wstring* wide) {
  if (path.empty()) return false;
  int units = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path.c_str(), -1, nullptr, 0);
  if (units <= 0) return false;
  wide->assign(size_t(units), L'\0');
  if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path.c_str(), -1, &(*wide)[0], units) !=
      units)
    return false;
  wide->resize(size_t(units) - 1);
  return true;
}

int ToHandleNumber(HANDLE file) { return int(intptr_t(file)); }
// Kernel handles fit in 32 bits on 64-bit Windows, so the number made by
// ToHandleNumber gives the handle back whole.
HANDLE FromHandleNumber(int handle) { return HANDLE(intptr_t(handle)); }

// --- Small wrappers: each step's system call with its fault in front ---

int OpenStoreFile(const std::string& path, DWORD access, DWORD share, DWORD disposition,
                  DWORD flags, HANDLE* file) {
  if (int injected = InjectedStoreFileFault(StoreFileOpen)) return injected;
  std::wstring wide;
  if (!WidePath(path, &wide)) return EINVAL;
  HANDLE opened = CreateFileW(wide.c_str(), access, share, nullptr, disposition, flags, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return LastError();
  *file = opened;
  return 0;
}

int WriteAll(HANDLE file, const char* bytes, size_t count) {
  if (int injected = InjectedStoreFileFault(StoreFileWrite)) return injected;
  while (count > 0) {
    DWORD chunk = count > 0x40000000u ? 0x40000000u : DWORD(count);
    DWORD written = 0;
    if (!WriteFile(file, bytes, chunk, &written, nullptr)) return LastError();
    bytes += written;
    count -= written;
  }
  return 0;
}

int Flush(HANDLE file) {
  if (int injected = InjectedStoreFileFault(StoreFileFlush)) return injected;
  if (!FlushFileBuffers(file)) return LastError();
  return 0;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of("\\/");
  if (slash == std::string::npos) return ".";
  // "C:\settings.xml" lives in "C:\", not in "C:".
  if (slash == 0 || (slash == 2 && path[1] == ':')) return path.substr(0, slash + 1);
  return path.substr(0, slash);
}

// The attributes of path, or INVALID_FILE_ATTRIBUTES.
DWORD AttributesOf(const std::string& path) {
  std::wstring wide;
  if (!WidePath(path, &wide)) return INVALID_FILE_ATTRIBUTES;
  return GetFileAttributesW(wide.c_str());
}

void FillIdentity(const BY_HANDLE_FILE_INFORMATION& info, StoreFileIdentity* identity) {
  identity->exists = true;
  identity->device = info.dwVolumeSerialNumber;
  identity->inode = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  identity->size = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  // FILETIME counts 100-nanosecond intervals.
  uint64_t ticks =
      (uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
  identity->modifiedNs = int64_t(ticks) * 100;
}

// Enough to keep two writers of one folder (threads of one process, or
// processes) from ever picking the same temporary name; CREATE_NEW catches
// the rest, including a name planted by someone else.
std::string TemporaryName(const std::string& path) {
  static std::atomic<uint32_t> counter{0};
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  char suffix[64];
  snprintf(suffix, sizeof suffix, ".%lu.%u.%llx.tmp", GetCurrentProcessId(), counter.fetch_add(1),
           static_cast<unsigned long long>(now.QuadPart));
  return path + suffix;
}

}  // namespace

// KESTRO_STORE, then QXAPI_STORE, when set and not empty; else %LOCALAPPDATA%\Kestro\settings.xml.
bool ResolveStorePath(std::string* path) {
  // KESTRO_STORE first; QXAPI_STORE is kept for what already sets it.
  for (const char* name : {"KESTRO_STORE", "QXAPI_STORE"}) {
    const char* explicitPath = getenv(name);
    if (explicitPath != nullptr && explicitPath[0] != '\0') {
      *path = explicitPath;
      return true;
    }
  }
  const char* localAppData = getenv("LOCALAPPDATA");
  if (localAppData == nullptr || localAppData[0] == '\0') return false;
  *path = std::string(localAppData) + "\\Kestro\\settings.xml";
  return true;
}

int MakeParentFolders(const std::string& path) {
  std::string folder = FolderOf(path);
  DWORD attributes = AttributesOf(folder);
  if (attributes != INVALID_FILE_ATTRIBUTES)
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? 0 : ENOTDIR;
  // Walk down from the top, making each missing level; a level made by
  // someone else in the meantime is as good as our own, and so is one that
  // cannot be made but is there (a drive, a share).
  for (size_t at = 1; at <= folder.size(); ++at) {
    if (at != folder.size() && !IsSeparator(folder[at])) continue;
    std::string level = folder.substr(0, at);
    std::wstring wide;
    if (!WidePath(level, &wide)) return EINVAL;
    if (CreateDirectoryW(wide.c_str(), nullptr)) continue;
    DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS) continue;
    DWORD existing = GetFileAttributesW(wide.c_str());
    if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    return ErrnoOf(error);
  }
  return 0;
}

int StatStoreFile(const std::string& path, StoreFileIdentity* identity) {
  *identity = StoreFileIdentity{};
  std::wstring wide;
  if (!WidePath(path, &wide)) return EINVAL;
  HANDLE file = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    int error = LastError();
    return error == ENOENT ? 0 : error;
  }
  BY_HANDLE_FILE_INFORMATION info;
  int error = GetFileInformationByHandle(file, &info) ? 0 : LastError();
  CloseHandle(file);
  if (error == 0) FillIdentity(info, identity);
  return error;
}

int ReadWholeFile(const std::string& path, std::string* bytes, StoreFileIdentity* identity) {
  HANDLE file = INVALID_HANDLE_VALUE;
  // Shared for deletion too, so that a writer's replace never waits on a reader.
  if (int error = OpenStoreFile(path, GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, &file))
    return error;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) {
    int error = LastError();
    CloseHandle(file);
    return error;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(file);
    return EISDIR;
  }
  uint64_t size = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size >= SIZE_MAX / 2) {
    CloseHandle(file);
    return EFBIG;
  }
  if (identity != nullptr) FillIdentity(info, identity);
  bytes->clear();
  bytes->resize(size_t(size));
  size_t filled = 0;
  int error = InjectedStoreFileFault(StoreFileRead);
  while (error == 0) {
    // Read past the size first seen, so a file that grew is still read whole.
    if (filled == bytes->size()) bytes->resize(bytes->size() + 4096);
    size_t room = bytes->size() - filled;
    DWORD got = 0;
    if (!ReadFile(file, &(*bytes)[filled], room > 0x40000000u ? 0x40000000u : DWORD(room), &got,
                  nullptr)) {
      error = LastError();
    } else if (got == 0) {
      break;
    } else {
      filled += got;
    }
  }
  CloseHandle(file);
  bytes->resize(filled);
  return error;
}

int ReplaceFile(const std::string& path, const char* bytes, size_t count,
                StoreFileStep* failedStep) {
  std::string temporary = TemporaryName(path);
  HANDLE file = INVALID_HANDLE_VALUE;
  // CREATE_NEW never opens a file (or a link) that is already there, whoever
  // made it.
  if (int error = OpenStoreFile(temporary, GENERIC_WRITE, 0, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, &file)) {
    *failedStep = StoreFileOpen;
    return error;
  }
  int error = WriteAll(file, bytes, count);
  if (error != 0) {
    *failedStep = StoreFileWrite;
  } else if ((error = Flush(file)) != 0) {
    *failedStep = StoreFileFlush;
  }
  if (!CloseHandle(file) && error == 0) {
    error = LastError();
    *failedStep = StoreFileWrite;
  }
  std::wstring wideTemporary, widePath;
  if (!WidePath(temporary, &wideTemporary) || !WidePath(path, &widePath)) {
    if (error == 0) *failedStep = StoreFileRename;
    return error != 0 ? error : EINVAL;
  }
  if (error == 0) {
    // Write-through: the call returns once the rename is on disk, which is
    // what flushing the folder does elsewhere.
    error = InjectedStoreFileFault(StoreFileRename);
    if (error == 0 && !MoveFileExW(wideTemporary.c_str(), widePath.c_str(),
                                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      error = LastError();
    if (error != 0) *failedStep = StoreFileRename;
  }
  if (error != 0) DeleteFileW(wideTemporary.c_str());
  return error;
}

void RemoveStaleTemporaries(const std::string& path) {
  std::string folder = FolderOf(path);
  std::wstring pattern;
  if (!WidePath(path + ".*.tmp", &pattern)) return;
  std::wstring wideFolder;
  if (!WidePath(folder, &wideFolder)) return;
  if (!wideFolder.empty() && wideFolder.back() != L'\\' && wideFolder.back() != L'/')
    wideFolder += L'\\';
  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileW(pattern.c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    DeleteFileW((wideFolder + entry.cFileName).c_str());
  } while (FindNextFileW(search, &entry));
  FindClose(search);
}

int AppendToFile(const std::string& path, const char* bytes, size_t count) {
  HANDLE file = INVALID_HANDLE_VALUE;
  // The folder of the store is the user's own; a link is not followed.
  if (int error = OpenStoreFile(path, FILE_APPEND_DATA, FILE_SHARE_READ, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, &file))
    return error;
  BY_HANDLE_FILE_INFORMATION info;
  int error = 0;
  if (!GetFileInformationByHandle(file, &info)) error = LastError();
  else if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) error = EPERM;
  if (error == 0) error = WriteAll(file, bytes, count);
  if (error == 0) error = ::Flush(file);
  CloseHandle(file);
  return error;
}

int OpenOutputFile(const std::string& path, int* handle) {
  HANDLE file = INVALID_HANDLE_VALUE;
  if (int error = OpenStoreFile(path, GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, &file))
    return error;
  *handle = ToHandleNumber(file);
  return 0;
}

int WriteOutputFile(int handle, const char* bytes, size_t count) {
  return WriteAll(FromHandleNumber(handle), bytes, count);
}

void CloseOutputFile(int handle) {
  if (handle >= 0) CloseHandle(FromHandleNumber(handle));
}

// --- Lock file ---

namespace {
// The counter sits at the start of the lock file; the file is made one page
// long so the mapping is always backed. The lock is taken on the byte after
// that page: Windows locks are mandatory, and one on the counter itself would
// keep other processes from reading it with ReadFile.
constexpr DWORD kLockFileSize = 4096;

OVERLAPPED LockedRange() {
  OVERLAPPED range{};
  range.Offset = kLockFileSize;
  return range;
}

int TakeLock(HANDLE file, DWORD flags) {
  if (int injected = InjectedStoreFileFault(StoreFileLock)) return injected;
  OVERLAPPED range = LockedRange();
  if (!LockFileEx(file, flags, 0, 1, 0, &range)) return LastError();
  return 0;
}
}  // namespace

// Windows has no fork, so an open file stays this process's own.
bool StoreLockFile::IsOpen() const { return handle >= 0; }

int StoreLockFile::Open(const std::string& storePath) {
  Close();
  forkCount = 0;
  HANDLE file = INVALID_HANDLE_VALUE;
  // A reparse point (a link) is opened as itself and then refused, so the
  // lock file is never one reached through a link.
  if (int error = OpenStoreFile(storePath + ".lock", GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                &file))
    return error;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    CloseHandle(file);
    return EINVAL;
  }
  // Growing it twice (two processes at once) is harmless: both write zeros.
  if (info.nFileSizeHigh == 0 && info.nFileSizeLow < kLockFileSize) {
    LARGE_INTEGER size;
    size.QuadPart = kLockFileSize;
    if (!SetFilePointerEx(file, size, nullptr, FILE_BEGIN) || !SetEndOfFile(file)) {
      int error = LastError();
      CloseHandle(file);
      return error;
    }
  }
  // The view keeps the mapping alive once its own handle is closed.
  HANDLE section = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, kLockFileSize, nullptr);
  mapping = nullptr;
  if (section != nullptr) {
    mapping = MapViewOfFile(section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, kLockFileSize);
    CloseHandle(section);
  }
  handle = ToHandleNumber(file);
  return 0;
}

void StoreLockFile::Close() {
  if (mapping != nullptr) UnmapViewOfFile(mapping);
  mapping = nullptr;
  if (handle >= 0) CloseHandle(FromHandleNumber(handle));
  handle = -1;
}

int StoreLockFile::LockShared() { return TakeLock(FromHandleNumber(handle), 0); }
int StoreLockFile::LockExclusive() {
  return TakeLock(FromHandleNumber(handle), LOCKFILE_EXCLUSIVE_LOCK);
}
void StoreLockFile::Unlock() {
  OVERLAPPED range = LockedRange();
  UnlockFileEx(FromHandleNumber(handle), 0, 1, 0, &range);
}

// --- Journal file ---

bool StoreJournalFile::IsOpen() const { return handle >= 0; }

int StoreJournalFile::Open(const std::string& path, uint32_t size) {
  Close();
  forkCount = 0;
  HANDLE file = INVALID_HANDLE_VALUE;
  // Write-through, so that a new file's size and blocks reach the disk with
  // the data flush that follows their writing.
  const DWORD access = GENERIC_READ | GENERIC_WRITE;
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_DELETE;
  const DWORD flags =
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH | FILE_FLAG_OPEN_REPARSE_POINT;
  int error = OpenStoreFile(path, access, share, OPEN_EXISTING, flags, &file);
  if (error == ENOENT) error = OpenStoreFile(path, access, share, CREATE_NEW, flags, &file);
  if (error != 0) return error;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    CloseHandle(file);
    return EINVAL;
  }
  uint64_t length = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (length < size) {
    // Written, not just sized: blocks that exist but were never written would
    // make the first write into them a change of the file's layout as well.
    std::string zeros(size_t(size - length), '\0');
    LARGE_INTEGER end;
    end.QuadPart = LONGLONG(length);
    if (!SetFilePointerEx(file, end, nullptr, FILE_BEGIN)) error = LastError();
    if (error == 0) error = WriteAll(file, zeros.data(), zeros.size());
    if (error == 0) error = ::Flush(file);
    if (error != 0) {
      CloseHandle(file);
      return error;
    }
  }
  handle = ToHandleNumber(file);
  return 0;
}

void StoreJournalFile::Close() {
  if (handle >= 0) CloseHandle(FromHandleNumber(handle));
  handle = -1;
}

int StoreJournalFile::WriteAt(uint32_t offset, const char* bytes, size_t count) {
  if (int injected = InjectedStoreFileFault(StoreFileWrite)) return injected;
  HANDLE file = FromHandleNumber(handle);
  while (count > 0) {
    // On a handle opened for synchronous use the offset names where to
    // write, and the call still waits for it.
    OVERLAPPED at{};
    at.Offset = offset;
    DWORD chunk = count > 0x40000000u ? 0x40000000u : DWORD(count);
    DWORD written = 0;
    if (!WriteFile(file, bytes, chunk, &written, &at)) return LastError();
    bytes += written;
    count -= written;
    offset += written;
  }
  return 0;
}

int StoreJournalFile::Flush() { return ::Flush(FromHandleNumber(handle)); }
