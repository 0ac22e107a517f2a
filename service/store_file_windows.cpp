// Store file on Windows: paths from the environment, folders, reading, the
// durable replace (a write-through temporary file, FlushFileBuffers, then
// MoveFileExW with write-through over the store), the lock file with
// LockFileEx and its mapping, and the journal file, each step's call behind
// its test fault
// (store_file.cpp). Every call that touches the file system is in this file.
// Paths are narrow text in the process's code page, as the A functions of
// the system take them, and reach the system as UTF-16 through the W ones.
// Results are errno values, as on every system, so that messages read alike.
//
// The checks of store_file_checks.h in this system's terms: a regular file
// is one that is neither a folder nor a reparse point (journal and lock
// files are opened as themselves, FILE_FLAG_OPEN_REPARSE_POINT, and refused
// when they are links), the owner is the security descriptor's owner
// against the process token's user, "others may write" is an allowing ACE
// with write rights for a SID other than the user, SYSTEM, Administrators
// and the creator-owner ones, and a second name is nNumberOfLinks. Windows
// folders have no sticky bit: a folder others may write to is refused.
#include "service/store_file.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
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
  identity->changedNs = 0;
}

// --- What the checks judge ---

// The process token's user, read once.
PSID TokenUser() {
  static PSID user = [] () -> PSID {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
    DWORD size = 0;
    GetTokenInformation(token, ::TokenUser, nullptr, 0, &size);
    auto* info = static_cast<TOKEN_USER*>(LocalAlloc(LMEM_FIXED, size));
    PSID sid = nullptr;
    if (info != nullptr && GetTokenInformation(token, ::TokenUser, info, size, &size)) sid = info->User.Sid;
    CloseHandle(token);
    return sid;  // kept for the life of the process
  }();
  return user;
}

bool IsWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type) != FALSE; }

// Whether the process's token holds the Administrators group, enabled.
bool IsAdministrator() {
  static const bool administrator = [] {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    BOOL member = FALSE;
    if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size)) return false;
    return CheckTokenMembership(nullptr, sid, &member) && member;
  }();
  return administrator;
}

// The SIDs whose write rights do not make a file another user's to change.
bool IsTrustedWriter(PSID sid) {
  PSID user = TokenUser();
  return (user != nullptr && EqualSid(sid, user)) || IsWellKnown(sid, WinLocalSystemSid) ||
         IsWellKnown(sid, WinBuiltinAdministratorsSid) || IsWellKnown(sid, WinCreatorOwnerSid) ||
         IsWellKnown(sid, WinCreatorOwnerRightsSid);
}

FileFacts FactsOf(HANDLE file, const BY_HANDLE_FILE_INFORMATION& info) {
  FileFacts facts;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) facts.kind = FileFacts::KindLink;
  else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) facts.kind = FileFacts::KindFolder;
  else if (GetFileType(file) != FILE_TYPE_DISK) facts.kind = FileFacts::KindOther;
  facts.links = info.nNumberOfLinks;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // A file system without security (FAT) has no owner to judge: it is the
  // user's as far as the system can tell.
  if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                      &owner, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
    return facts;
  PSID user = TokenUser();
  if (owner != nullptr && user != nullptr) {
    // A process running elevated makes its files owned by Administrators,
    // not by its user: those are its own too.
    facts.ownedByUser = EqualSid(owner, user) != FALSE ||
                        (IsWellKnown(owner, WinBuiltinAdministratorsSid) && IsAdministrator());
    facts.ownedByRoot = IsWellKnown(owner, WinLocalSystemSid) || IsWellKnown(owner, WinBuiltinAdministratorsSid);
  }
  if (dacl == nullptr) {
    facts.othersMayWrite = true;  // no DACL: everyone may do anything
    facts.othersMayRead = true;
  } else {
    const ACCESS_MASK kWrite = FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL | WRITE_DAC |
                               WRITE_OWNER;
    const ACCESS_MASK kRead = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* entry = nullptr;
      if (!GetAce(dacl, i, &entry)) continue;
      auto* header = static_cast<ACE_HEADER*>(entry);
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
      PSID sid = &allowed->SidStart;
      if (IsTrustedWriter(sid)) continue;
      if ((allowed->Mask & kWrite) != 0) facts.othersMayWrite = true;
      if ((allowed->Mask & kRead) != 0) facts.othersMayRead = true;
    }
  }
  LocalFree(descriptor);
  return facts;
}

int Judge(HANDLE file, FileRole role, FileCheck* check, BY_HANDLE_FILE_INFORMATION* info) {
  if (!GetFileInformationByHandle(file, info)) return LastError();
  FileCheck found;
  found.role = role;
  found.facts = FactsOf(file, *info);
  found.verdict = JudgeFile(found.facts, role);
  if (check != nullptr) *check = found;
  return found.verdict == FileTrusted ? 0 : kStoreFileUntrusted;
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

namespace {

int ReadOpened(HANDLE file, const BY_HANDLE_FILE_INFORMATION& info, std::string* bytes,
               StoreFileIdentity* identity);

}  // namespace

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
  return ReadOpened(file, info, bytes, identity);
}

int ReadStoreFile(const std::string& path, FileRole role, std::string* bytes,
                  StoreFileIdentity* identity, FileCheck* check) {
  HANDLE file = INVALID_HANDLE_VALUE;
  if (int error = OpenStoreFile(path, GENERIC_READ | READ_CONTROL,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, &file))
    return error;
  BY_HANDLE_FILE_INFORMATION info;
  if (int error = Judge(file, role, check, &info)) {
    CloseHandle(file);
    return error;
  }
  return ReadOpened(file, info, bytes, identity);
}

namespace {

// Reads the open file whole and closes it.
int ReadOpened(HANDLE file, const BY_HANDLE_FILE_INFORMATION& info, std::string* bytes,
               StoreFileIdentity* identity) {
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

}  // namespace

namespace {

// The name the system gives the open file, without the "\\?\" of a
// long path; false when it gives none.
bool FinalName(HANDLE file, std::string* name) {
  wchar_t wide[MAX_PATH * 2];
  DWORD length = GetFinalPathNameByHandleW(file, wide, MAX_PATH * 2, FILE_NAME_NORMALIZED);
  if (length == 0 || length >= MAX_PATH * 2) return false;
  const wchar_t* start = wide;
  if (wcsncmp(start, L"\\\\?\\UNC\\", 8) == 0) return false;
  if (wcsncmp(start, L"\\\\?\\", 4) == 0) start += 4;
  int units = WideCharToMultiByte(CP_ACP, 0, start, -1, nullptr, 0, nullptr, nullptr);
  if (units <= 0) return false;
  name->assign(size_t(units), '\0');
  WideCharToMultiByte(CP_ACP, 0, start, -1, &(*name)[0], units, nullptr, nullptr);
  name->resize(size_t(units) - 1);
  return true;
}

// The file at path, links followed: its final name when it exists, else
// path itself (a new store is made there).
int FollowLinks(const std::string& path, std::string* target) {
  DWORD attributes = AttributesOf(path);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    *target = path;
    return 0;
  }
  HANDLE file = INVALID_HANDLE_VALUE;
  if (int error = OpenStoreFile(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, &file))
    return error;
  bool named = FinalName(file, target);
  CloseHandle(file);
  if (!named) *target = path;
  return 0;
}

}  // namespace

int ResolveStoreTarget(const std::string& path, std::string* target, FileCheck*) {
  return FollowLinks(path, target);
}

// The store's DACL is the folder's, as it was made: nothing to take back.
int MakeStorePrivate(const std::string&, const StoreFileIdentity&) { return 0; }

int ReadFileFacts(const std::string& path, FileFacts* facts) {
  HANDLE file = INVALID_HANDLE_VALUE;
  if (int error = OpenStoreFile(path, FILE_READ_ATTRIBUTES | READ_CONTROL,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, &file))
    return error;
  BY_HANDLE_FILE_INFORMATION info;
  int error = GetFileInformationByHandle(file, &info) ? 0 : LastError();
  if (error == 0) *facts = FactsOf(file, info);
  CloseHandle(file);
  return error;
}

int CheckStoreFolder(const std::string& target, FileCheck* check) {
  HANDLE folder = INVALID_HANDLE_VALUE;
  if (int error = OpenStoreFile(FolderOf(target), FILE_READ_ATTRIBUTES | READ_CONTROL,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, &folder))
    return error;
  BY_HANDLE_FILE_INFORMATION info;
  int error = Judge(folder, FileRoleFolder, check, &info);
  CloseHandle(folder);
  return error;
}

int StoreFileReader::Open(const std::string& path, FileRole role, StoreFileIdentity* identity,
                          FileCheck* check, bool /*times: looking leaves Windows's stamps alone*/) {
  Close();
  HANDLE file = INVALID_HANDLE_VALUE;
  if (int error = OpenStoreFile(path, GENERIC_READ | READ_CONTROL,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, &file))
    return error;
  BY_HANDLE_FILE_INFORMATION info;
  if (int error = Judge(file, role, check, &info)) {
    CloseHandle(file);
    return error;
  }
  if (identity != nullptr) FillIdentity(info, identity);
  handle = ToHandleNumber(file);
  return 0;
}

int StoreFileReader::ReadAt(uint64_t offset, size_t count, std::string* bytes) {
  bytes->resize(count);
  size_t filled = 0;
  int error = InjectedStoreFileFault(StoreFileRead);
  while (error == 0 && filled < count) {
    OVERLAPPED at{};
    at.Offset = DWORD(offset + filled);
    at.OffsetHigh = DWORD((offset + filled) >> 32);
    size_t room = count - filled;
    DWORD got = 0;
    if (!ReadFile(FromHandleNumber(handle), &(*bytes)[filled], room > 0x40000000u ? 0x40000000u : DWORD(room),
                  &got, &at)) {
      error = GetLastError() == ERROR_HANDLE_EOF ? 0 : LastError();
      break;
    }
    if (got == 0) break;
    filled += got;
  }
  bytes->resize(filled);
  return error;
}

// A reader's handle may not flush here (FlushFileBuffers wants write
// access), and needs not: every record is flushed by its writer before the
// exclusive lock goes (StoreLockFile::SharesFlushes is false).
int StoreFileReader::Flush() { return 0; }

void StoreFileReader::Close() {
  if (handle >= 0) CloseHandle(FromHandleNumber(handle));
  handle = -1;
}

namespace {

// ReplaceFile, and with durable false ReplaceCacheFile: the same steps
// without write-through or flushes.
int Replace(const std::string& path, const char* bytes, size_t count, StoreFileStep* failedStep,
            const StoreLockFile* heldLock, bool durable) {
  std::string temporary = TemporaryName(path);
  HANDLE file = INVALID_HANDLE_VALUE;
  // CREATE_NEW never opens a file (or a link) that is already there, whoever
  // made it.
  if (int error = OpenStoreFile(temporary, GENERIC_WRITE, 0, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | (durable ? FILE_FLAG_WRITE_THROUGH : 0), &file)) {
    *failedStep = StoreFileOpen;
    return error;
  }
  int error = WriteAll(file, bytes, count);
  if (error != 0) {
    *failedStep = StoreFileWrite;
  } else if (durable && (error = Flush(file)) != 0) {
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
  if (error == 0 && heldLock != nullptr && !heldLock->IsAtPath()) {
    DeleteFileW(wideTemporary.c_str());
    *failedStep = StoreFileLock;
    return kStoreFileLockLost;
  }
  if (error == 0) {
    // Write-through: the call returns once the rename is on disk, which is
    // what flushing the folder does elsewhere.
    error = InjectedStoreFileFault(StoreFileRename);
    DWORD flags = MOVEFILE_REPLACE_EXISTING | (durable ? MOVEFILE_WRITE_THROUGH : 0);
    if (error == 0 && !MoveFileExW(wideTemporary.c_str(), widePath.c_str(), flags)) error = LastError();
    if (error != 0) *failedStep = StoreFileRename;
  }
  if (error != 0) DeleteFileW(wideTemporary.c_str());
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

int AnswerOutput::Open(const std::string& answerPath) {
  Close();
  if (int error = FollowLinks(answerPath, &path)) return error;
  if (int error = StatStoreFile(path, &identity)) return error;
  DWORD attributes = AttributesOf(path);
  HANDLE file = INVALID_HANDLE_VALUE;
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EISDIR;
    // A console or a pipe ("CON", "\\.\pipe\...") is written in place.
    if (int error = OpenStoreFile(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, &file))
      return error;
    if (GetFileType(file) != FILE_TYPE_DISK) {
      inPlace = true;
      handle = ToHandleNumber(file);
      return 0;
    }
    CloseHandle(file);
  }
  inPlace = false;
  temporary = TemporaryName(path);
  if (int error = OpenStoreFile(temporary, GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, &file))
    return error;
  handle = ToHandleNumber(file);
  return 0;
}

int AnswerOutput::Finish(const char* bytes, size_t count) {
  if (handle < 0) return EBADF;
  HANDLE file = FromHandleNumber(handle);
  int error = WriteAll(file, bytes, count);
  if (inPlace) return error;
  if (error == 0) error = Flush(file);
  if (!CloseHandle(file) && error == 0) error = LastError();
  handle = -1;
  std::wstring wideTemporary, widePath;
  if (error == 0 && (!WidePath(temporary, &wideTemporary) || !WidePath(path, &widePath))) error = EINVAL;
  if (error == 0 && !MoveFileExW(wideTemporary.c_str(), widePath.c_str(),
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    error = LastError();
  if (error == 0) temporary.clear();
  return error;
}

void AnswerOutput::Close() {
  if (handle >= 0) CloseHandle(FromHandleNumber(handle));
  handle = -1;
  std::wstring wide;
  if (!temporary.empty() && WidePath(temporary, &wide)) DeleteFileW(wide.c_str());
  temporary.clear();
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

constexpr size_t kExclusiveHolderAt = 8;
constexpr size_t kSharedHolderAt = 12;

// LockFileEx without waiting, tried again with growing pauses until the
// deadline, as on POSIX systems.
int TakeLock(HANDLE file, DWORD flags) {
  ULONGLONG start = GetTickCount64();
  uint32_t timeout = 0;
  bool timeoutRead = false;
  DWORD pauseMs = 1;
  for (;;) {
    OVERLAPPED range = LockedRange();
    if (LockFileEx(file, flags | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range)) return 0;
    DWORD error = GetLastError();
    if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) return ErrnoOf(error);
    if (!timeoutRead) {
      timeout = LockTimeoutMilliseconds();
      timeoutRead = true;
    }
    if (GetTickCount64() - start >= timeout) return kStoreFileBusy;
    Sleep(pauseMs);
    if (pauseMs < 8) pauseMs *= 2;
  }
}

// The page's words: Windows refuses to cut short a file that is mapped, so
// the mapping is safe to use here for every read and write.
std::atomic<uint32_t>* PageWord(void* mapping, size_t at) {
  return reinterpret_cast<std::atomic<uint32_t>*>(static_cast<char*>(mapping) + at);
}

bool SameFileAsPath(HANDLE file, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION opened;
  if (!GetFileInformationByHandle(file, &opened) || opened.nNumberOfLinks != 1) return false;
  HANDLE other = INVALID_HANDLE_VALUE;
  if (OpenStoreFile(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, &other) != 0)
    return false;
  BY_HANDLE_FILE_INFORMATION atPath;
  bool same = GetFileInformationByHandle(other, &atPath) &&
              atPath.dwVolumeSerialNumber == opened.dwVolumeSerialNumber &&
              atPath.nFileIndexHigh == opened.nFileIndexHigh && atPath.nFileIndexLow == opened.nFileIndexLow;
  CloseHandle(other);
  return same;
}

}  // namespace

// Windows has no fork, so an open file stays this process's own.
bool StoreLockFile::IsOpen() const { return handle >= 0; }

int StoreLockFile::Open(const std::string& storePath, FileCheck* check) {
  Close();
  forkCount = 0;
  path = storePath + ".lock";
  HANDLE file = INVALID_HANDLE_VALUE;
  // A reparse point (a link) is opened as itself and then refused, so the
  // lock file is never one reached through a link.
  if (int error = OpenStoreFile(path, GENERIC_READ | GENERIC_WRITE | READ_CONTROL,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                &file))
    return error;
  BY_HANDLE_FILE_INFORMATION info;
  if (int error = Judge(file, FileRoleLock, check, &info)) {
    CloseHandle(file);
    return error;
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
  held = false;
  if (mapping != nullptr) UnmapViewOfFile(mapping);
  mapping = nullptr;
  if (handle >= 0) CloseHandle(FromHandleNumber(handle));
  handle = -1;
}

bool StoreLockFile::StillUsable() const {
  BY_HANDLE_FILE_INFORMATION info;
  return handle >= 0 && GetFileInformationByHandle(FromHandleNumber(handle), &info) && info.nNumberOfLinks >= 1;
}

// A file with a view mapped cannot be cut short (SetEndOfFile fails), so the
// mapped counter can always be read.
bool StoreLockFile::LongEnough() const { return handle >= 0; }

bool StoreLockFile::IsAtPath() const { return handle >= 0 && SameFileAsPath(FromHandleNumber(handle), path); }

namespace {

// Locks lock with flags, opening the file at its path again whenever the
// locked file is no longer the one there.
int LockFollowingPath(StoreLockFile* lock, DWORD flags, FileCheck* check) {
  if (int injected = InjectedStoreFileFault(StoreFileLock)) return injected;
  std::string storePath = lock->path.substr(0, lock->path.size() - 5);
  for (int attempt = 0; attempt < 1024; ++attempt) {
    if (!lock->IsOpen()) {
      if (int error = lock->Open(storePath, check)) return error;
    }
    int error = TakeLock(FromHandleNumber(lock->handle), flags);
    if (error == kStoreFileBusy) {
      lock->lastHolder = 0;
      if (lock->mapping != nullptr) {
        lock->lastHolder = PageWord(lock->mapping, kExclusiveHolderAt)->load();
        if (lock->lastHolder == 0) lock->lastHolder = PageWord(lock->mapping, kSharedHolderAt)->load();
      }
      return error;
    }
    if (error != 0) return error;
    if (SameFileAsPath(FromHandleNumber(lock->handle), lock->path)) {
      if (lock->mapping != nullptr) {
        auto* incarnation = &reinterpret_cast<std::atomic<uint64_t>*>(lock->mapping)[2];
        uint64_t none = 0;
        incarnation->compare_exchange_strong(none, NewIncarnation());
      }
      lock->exclusive = (flags & LOCKFILE_EXCLUSIVE_LOCK) != 0;
      lock->held = true;
      if (lock->mapping != nullptr)
        PageWord(lock->mapping, lock->exclusive ? kExclusiveHolderAt : kSharedHolderAt)->store(GetCurrentProcessId());
      return 0;
    }
    OVERLAPPED range = LockedRange();
    UnlockFileEx(FromHandleNumber(lock->handle), 0, 1, 0, &range);
    lock->Close();
  }
  return EAGAIN;
}

}  // namespace

int StoreLockFile::LockShared(FileCheck* check) { return LockFollowingPath(this, 0, check); }
int StoreLockFile::LockExclusive(FileCheck* check) {
  return LockFollowingPath(this, LOCKFILE_EXCLUSIVE_LOCK, check);
}
void StoreLockFile::Unlock() {
  if (exclusive && mapping != nullptr) PageWord(mapping, kExclusiveHolderAt)->store(0);
  exclusive = false;
  mark = kestro::detail::CommitMark();
  markedCounter = 0;
  held = false;
  OVERLAPPED range = LockedRange();
  UnlockFileEx(FromHandleNumber(handle), 0, 1, 0, &range);
}

uint64_t StoreLockFile::Generation() const {
  if (mapping == nullptr) return 0;
  uint64_t incarnation = reinterpret_cast<std::atomic<uint64_t>*>(mapping)[2].load();
  return incarnation != 0 ? incarnation + reinterpret_cast<std::atomic<uint64_t>*>(mapping)[0].load() : 0;
}

StoreFileIdentity StoreJournalFile::Identity() const {
  StoreFileIdentity identity{};
  BY_HANDLE_FILE_INFORMATION info;
  if (handle >= 0 && GetFileInformationByHandle(FromHandleNumber(handle), &info)) {
    identity.exists = true;
    identity.device = info.dwVolumeSerialNumber;
    identity.inode = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  }
  return identity;
}

// The journal's DACL is the folder's, as it was made: nothing to take back.
void StoreJournalFile::KeepPrivate() {}

// A file with a view mapped cannot be cut short: the counter is read from
// the mapping. The page keeps no word of a Set under way and no words of
// shared flushes here, so those read as none.
bool StoreLockFile::PeekWords(LockPageWords* words) const {
  *words = LockPageWords{};
  if (mapping == nullptr) return false;
  auto* page = static_cast<const std::atomic<uint64_t>*>(mapping);
  words->counter = page[0].load();
  words->incarnation = page[2].load();
  return true;
}

// The word of a Set under way is not kept here: every Get that finds the
// counter raised waits for the lock.
bool StoreLockFile::SetUnderWayAfter(const LockPageWords&, uint64_t) const { return false; }

// Every Set flushes its record before it lets the exclusive lock go: there
// is no group commit to keep words for.
bool StoreLockFile::SharesFlushes() const { return false; }
int StoreLockFile::TryLockFlushes() { return ENOSYS; }
uint64_t StoreLockFile::FileWord(size_t at) const {
  return mapping != nullptr ? reinterpret_cast<std::atomic<uint64_t>*>(static_cast<char*>(mapping) + at)->load() : 0;
}
void StoreLockFile::PutFileWord(size_t at, uint64_t value) {
  if (mapping != nullptr) reinterpret_cast<std::atomic<uint64_t>*>(static_cast<char*>(mapping) + at)->store(value);
}
void StoreLockFile::FileWords(size_t at, uint64_t* words, size_t count) const {
  for (size_t i = 0; i < count; ++i) words[i] = FileWord(at + i * sizeof *words);
}
void StoreLockFile::PutFileWords(size_t at, const uint64_t* words, size_t count) {
  for (size_t i = 0; i < count; ++i) PutFileWord(at + i * sizeof *words, words[i]);
}
void StoreLockFile::UnlockFlushes() {}

void StoreLockFile::RaiseGeneration() {
  if (mapping == nullptr) return;
  auto* counter = reinterpret_cast<std::atomic<uint64_t>*>(mapping);
  uint64_t next = counter->load(std::memory_order_relaxed) + 1;
  if (next == 0) next = 1;
  counter->store(next, std::memory_order_release);
}

// --- Journal file ---

bool StoreJournalFile::IsOpen() const { return handle >= 0; }

int StoreJournalFile::Open(const std::string& path, uint32_t size, FileCheck* check) {
  Close();
  forkCount = 0;
  HANDLE file = INVALID_HANDLE_VALUE;
  // Write-through, so that a new file's size and blocks reach the disk with
  // the data flush that follows their writing.
  const DWORD access = GENERIC_READ | GENERIC_WRITE | READ_CONTROL;
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_DELETE;
  const DWORD flags =
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH | FILE_FLAG_OPEN_REPARSE_POINT;
  bool made = false;
  int error = OpenStoreFile(path, access, share, OPEN_EXISTING, flags, &file);
  if (error == ENOENT) {
    error = OpenStoreFile(path, access, share, CREATE_NEW, flags, &file);
    made = true;
  }
  if (error != 0) return error;
  BY_HANDLE_FILE_INFORMATION info;
  if ((error = Judge(file, FileRoleJournal, check, &info)) != 0) {
    CloseHandle(file);
    return error;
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
      // All or nothing, as on POSIX systems: a journal cut short is removed,
      // or brought back to its old length.
      if (!made) {
        SetFilePointerEx(file, end, nullptr, FILE_BEGIN);
        SetEndOfFile(file);
      }
      CloseHandle(file);
      if (made) {
        std::wstring wide;
        if (WidePath(path, &wide)) DeleteFileW(wide.c_str());
      }
      return error;
    }
  }
  handle = ToHandleNumber(file);
  created = made;
  return 0;
}

bool StoreJournalFile::IsAt(const std::string& path) const {
  return handle >= 0 && SameFileAsPath(FromHandleNumber(handle), path);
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
