// Files, as the document library reads and writes them: open, measure and
// read a file; create, write, flush and close one; rename one over another;
// remove one; flush a folder. Each call returns 0 or the errno value of its
// failure (Windows' own errors are mapped onto errno values), so a caller
// can name the cause with strerror on every system.
//
// Every call passes one fault switch first, for tests: FileFailAt makes the
// n-th call from then on fail with a chosen error without touching the disk.
#pragma once

#include <cstddef>
#include <cstdint>

// A descriptor of the C runtime (POSIX open, or the Windows runtime's _open).
typedef int FileHandle;

// What FileCreate does when the file exists.
enum FileCreation : uint8_t {
  FileTruncate,   // empties it
  FileExclusive,  // fails with EEXIST
};

int FileOpenForReading(const char* path, FileHandle* file);
// The size of an open file, and whether it is a regular file (a pipe or a
// device has no size to go by).
int FileMeasure(FileHandle file, uint64_t* size, bool* regular);
// Up to capacity bytes; *count is 0 at the end of the file.
int FileRead(FileHandle file, void* buffer, size_t capacity, size_t* count);
// Opened for writing; a new file gets the mode 0666 less the umask.
int FileCreate(const char* path, FileCreation how, FileHandle* file);
// Gives the open file the permission bits of the file at path, when there is
// one (nothing to do on Windows).
int FileTakeModeOf(FileHandle file, const char* path);
// All count bytes, or a failure.
int FileWrite(FileHandle file, const void* bytes, size_t count);
// The file's data and size to the device.
int FileFlush(FileHandle file);
int FileClose(FileHandle file);
// Renames from to to, replacing what is at to.
int FileReplace(const char* from, const char* to);
int FileRemove(const char* path);
// The folder holding path to the device, so that a rename into it lasts
// (nothing to do on Windows, whose rename writes through).
int FileFlushFolderOf(const char* path);
// A number that tells this process from others, for names of temporary files.
uint32_t FileProcessNumber();

// --- The fault switch, for tests ---
// Only the n-th call from now fails, with error (n counts from 1); calls are
// counted from the last FileFailAt or FileResetFault.
void FileFailAt(uint32_t n, int error);
void FileResetFault();
uint32_t FileCallCount();
