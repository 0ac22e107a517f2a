// The file calls on Windows: the C runtime's descriptors (_open, _read,
// _write, _commit), and MoveFileExA for a rename that replaces its target
// and writes through, which the runtime's rename cannot do. Paths are narrow
// text in the current code page, as the rest of the library's texts are.
#include "platform/file_system.h"

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <climits>

#include "platform/file_fault.h"

using kestro::detail::FileFault;

namespace {

// Puts the system's error into the errno values the other calls return. Unlisted codes become EIO,
// so a failure never turns into 0, which means success.
int FromWindowsError(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    default:
      return EIO;
  }
}

}  // namespace

int FileOpenForReading(const char* path, FileHandle* file) {
  // A nonzero fault is returned before the system is asked, so the file is untouched and the
  // output stays unset.
  if (int fault = FileFault()) return fault;
  int fd = _open(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) return errno;
  *file = fd;
  return 0;
}

int FileMeasure(FileHandle file, uint64_t* size, bool* regular) {
  if (int fault = FileFault()) return fault;
  struct _stati64 status;
  if (_fstati64(file, &status) != 0) return errno;
  *regular = (status.st_mode & _S_IFMT) == _S_IFREG;
  *size = *regular && status.st_size > 0 ? static_cast<uint64_t>(status.st_size) : 0;
  return 0;
}

int FileRead(FileHandle file, void* buffer, size_t capacity, size_t* count) {
  if (int fault = FileFault()) return fault;
  // _read returns an int, so a larger request is cut to INT_MAX. One call may give less than
  // capacity, and a count of 0 with capacity left means end of file.
  unsigned piece = capacity > INT_MAX ? INT_MAX : static_cast<unsigned>(capacity);
  int got = _read(file, buffer, piece);
  if (got < 0) return errno;
  *count = static_cast<size_t>(got);
  return 0;
}

int FileCreate(const char* path, FileCreation how, FileHandle* file) {
  if (int fault = FileFault()) return fault;
  // Binary mode keeps newline bytes as they are. With FileExclusive an existing file fails with
  // EEXIST; otherwise its content is dropped.
  int flags = _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT | (how == FileExclusive ? _O_EXCL : _O_TRUNC);
  int fd = _open(path, flags, _S_IREAD | _S_IWRITE);
  if (fd < 0) return errno;
  *file = fd;
  return 0;
}

int FileTakeModeOf(FileHandle, const char*) { return FileFault(); }

int FileWrite(FileHandle file, const void* bytes, size_t count) {
  if (int fault = FileFault()) return fault;
  const char* next = static_cast<const char*>(bytes);
  // _write may take only part of a piece, so the loop goes on from what was taken: 3000000000
  // bytes need at least two calls, 2147483647 and then 852516353.
  while (count > 0) {
    unsigned piece = count > INT_MAX ? INT_MAX : static_cast<unsigned>(count);
    int written = _write(file, next, piece);
    if (written < 0) return errno;
    // Without this, a write that makes no progress would loop forever.
    if (written == 0) return EIO;
    next += written;
    count -= static_cast<size_t>(written);
  }
  return 0;
}

int FileFlush(FileHandle file) {
  if (int fault = FileFault()) return fault;
  return _commit(file) == 0 ? 0 : errno;
}

int FileClose(FileHandle file) {
  if (int fault = FileFault()) {
    // The descriptor is released even when a fault is reported, so callers must not close it
    // again.
    _close(file);
    return fault;
  }
  return _close(file) == 0 ? 0 : errno;
}

int FileReplace(const char* from, const char* to) {
  if (int fault = FileFault()) return fault;
  // Copying is not allowed by the flags, so a move to another volume fails and comes back as
  // EXDEV.
  if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
  return FromWindowsError(GetLastError());
}

int FileRemove(const char* path) {
  if (int fault = FileFault()) return fault;
  return _unlink(path) == 0 ? 0 : errno;
}

int FileFlushFolderOf(const char*) { return FileFault(); }

uint32_t FileProcessNumber() { return static_cast<uint32_t>(_getpid()); }
