// The file calls on POSIX systems, straight onto open, read, write, fsync
// and rename. A call interrupted by a signal is made again; nothing here
// keeps state of its own.
#include "platform/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/file_fault.h"

using kestro::detail::FileFault;

int FileOpenForReading(const char* path, FileHandle* file) {
  if (int fault = FileFault()) return fault;
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  *file = fd;
  return 0;
}

// A pipe or device is no failure here: it returns 0 with *regular false and *size 0, so callers
// must check *regular before relying on the size.
int FileMeasure(FileHandle file, uint64_t* size, bool* regular) {
  if (int fault = FileFault()) return fault;
  struct stat status;
  if (fstat(file, &status) != 0) return errno;
  *regular = S_ISREG(status.st_mode);
  *size = *regular && status.st_size > 0 ? static_cast<uint64_t>(status.st_size) : 0;
  return 0;
}

// One successful read may deliver fewer bytes than capacity before the end of the file, so a
// caller wanting the whole file repeats until *count is 0.
int FileRead(FileHandle file, void* buffer, size_t capacity, size_t* count) {
  if (int fault = FileFault()) return fault;
  ssize_t got;
  do {
    got = read(file, buffer, capacity);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return errno;
  *count = static_cast<size_t>(got);
  return 0;
}

int FileCreate(const char* path, FileCreation how, FileHandle* file) {
  if (int fault = FileFault()) return fault;
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (how == FileExclusive ? O_EXCL : O_TRUNC);
  int fd;
  do {
    fd = open(path, flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  *file = fd;
  return 0;
}

int FileTakeModeOf(FileHandle file, const char* path) {
  if (int fault = FileFault()) return fault;
  struct stat status;
  // With no file at path there is no mode to copy, so ENOENT counts as success and the open file
  // keeps its own.
  if (stat(path, &status) != 0) return errno == ENOENT ? 0 : errno;
  // The mask drops the file type bits of st_mode; fchmod, unlike open, is not subject to the
  // umask.
  return fchmod(file, status.st_mode & 07777) == 0 ? 0 : errno;
}

// The fault switch is asked once per call, however many writes the loop needs. After a failure,
// part of the bytes may already be in the file.
int FileWrite(FileHandle file, const void* bytes, size_t count) {
  if (int fault = FileFault()) return fault;
  const char* next = static_cast<const char*>(bytes);
  while (count > 0) {
    // A write may be short: of 10 bytes with 4 taken, next moves on 4 and the loop goes round for
    // the other 6.
    ssize_t written = write(file, next, count);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    // Without this a write that takes nothing would repeat forever.
    if (written == 0) return EIO;
    next += written;
    count -= static_cast<size_t>(written);
  }
  return 0;
}

int FileFlush(FileHandle file) {
  if (int fault = FileFault()) return fault;
  int result;
  do {
    result = fsync(file);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : errno;
}

// Linux closes the descriptor even when close is interrupted, so EINTR is
// not a reason to close again.
int FileClose(FileHandle file) {
  if (int fault = FileFault()) {
    // A simulated failure still closes the descriptor, so the handle is gone whatever this call
    // returns.
    close(file);
    return fault;
  }
  return close(file) == 0 || errno == EINTR ? 0 : errno;
}

int FileReplace(const char* from, const char* to) {
  if (int fault = FileFault()) return fault;
  return rename(from, to) == 0 ? 0 : errno;
}

int FileRemove(const char* path) {
  if (int fault = FileFault()) return fault;
  return unlink(path) == 0 ? 0 : errno;
}

// Some file systems cannot flush a folder and say EINVAL: there is nothing
// more to be had from them.
int FileFlushFolderOf(const char* path) {
  if (int fault = FileFault()) return fault;
  // "a/b.xml" gives folder "a", "/b.xml" gives "/", and "b.xml" gives ".".
  const char* slash = std::strrchr(path, '/');
  char folder[4096];
  if (slash == nullptr) {
    std::strcpy(folder, ".");
  } else if (slash == path) {
    std::strcpy(folder, "/");
  } else {
    size_t length = static_cast<size_t>(slash - path);
    // The longest folder that fits is 4095 bytes, leaving one for the terminator.
    if (length >= sizeof folder) return ENAMETOOLONG;
    std::memcpy(folder, path, length);
    folder[length] = '\0';
  }
  int fd;
  do {
    fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  int result;
  do {
    result = fsync(fd);
  } while (result != 0 && errno == EINTR);
  // Taken before close, which may overwrite errno.
  int error = result == 0 || errno == EINVAL ? 0 : errno;
  close(fd);
  return error;
}

// Cannot fail, so it skips the fault switch and is not counted by FileCallCount.
uint32_t FileProcessNumber() { return static_cast<uint32_t>(getpid()); }
