// Store file: every operating-system call the settings service makes on
// files, folders and locks, behind one small surface, so that another
// system's version of this file is all a port needs. Results are 0 or the
// system's error number (errno values); nothing here knows XML.
//
// The test seam at the end fails a chosen call of one step with a chosen
// error, so that every failure path of a Set can be driven from a test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/qxapi.h"

// The steps a test can fail; a failed Set reports the first that failed.
enum StoreFileStep : uint32_t {
  StoreFileOpen = 0,    // opening or creating any file (the store, its temporary, the lock)
  StoreFileWrite = 1,   // writing bytes
  StoreFileFlush = 2,   // flushing a file or the folder to disk
  StoreFileRename = 3,  // the new store taking the old one's place
  StoreFileLock = 4,    // taking the lock between processes
  StoreFileRead = 5,    // reading bytes
  StoreFileStepCount = 6,
};

// What tells one version of the store file from another on disk. A rewrite
// always makes a new file, so the inode changes with every Set; size and
// modification time catch an editor that rewrites in place.
struct StoreFileIdentity {
  bool exists;
  uint64_t device;
  uint64_t inode;
  uint64_t size;
  int64_t modifiedNs;

  bool operator==(const StoreFileIdentity& other) const;
  bool operator!=(const StoreFileIdentity& other) const { return !(*this == other); }
};

// The store's path from the environment: KESTRO_STORE, then QXAPI_STORE,
// when set and not empty;
// else $XDG_STATE_HOME/kestro/settings.xml when XDG_STATE_HOME is an absolute
// path; else $HOME/.local/state/kestro/settings.xml (HOME from the user
// database when unset). False when none of them gives a path.
bool ResolveStorePath(std::string* path);
// Creates every missing folder above path's last component with mode 0700;
// folders that exist are left as they are.
int MakeParentFolders(const std::string& path);
// ENOENT leaves identity->exists false and returns 0.
int StatStoreFile(const std::string& path, StoreFileIdentity* identity);
// The whole file; ENOENT when it does not exist. With identity, also the
// identity of the file that was read (of the open file, not of the path).
int ReadWholeFile(const std::string& path, std::string* bytes, StoreFileIdentity* identity);
// Puts bytes in place of the file at path, all or nothing: written to a new
// file of a unique name in the same folder (created exclusively, never
// through a symbolic link, mode 0600), flushed, renamed over path, and the
// folder flushed. On failure the temporary file is removed, *failedStep says
// which step failed and the file at path is as it was (except after a failed
// folder flush, when the rename has happened and may not be durable).
int ReplaceFile(const std::string& path, const char* bytes, size_t count,
                StoreFileStep* failedStep);
// Removes temporary files that ReplaceFile left beside the store when its
// process died mid-write. Only sound under the exclusive lock, when no
// writer can be between creating its temporary file and renaming it.
void RemoveStaleTemporaries(const std::string& path);
// Adds bytes at the end of the file beside the store at path, durably (the
// file flushed, and its folder when the file is new). The file is created
// with mode 0600 when missing; one that is there must be a regular file of
// this user that no one else may read or write, reached without a link
// (EPERM otherwise). For the rejects file.
int AppendToFile(const std::string& path, const char* bytes, size_t count);
// Writes a whole file in place (created with mode 0600 when missing), for
// answer files. The file is opened first, so a path that cannot be written
// fails before anything is applied: OpenOutputFile, then WriteOutputFile.
int OpenOutputFile(const std::string& path, int* handle);
int WriteOutputFile(int handle, const char* bytes, size_t count);
void CloseOutputFile(int handle);

// The lock file beside the store (path + ".lock", mode 0600): an advisory
// lock between processes for every read-modify-write of the store, and a
// generation counter, shared through a memory mapping, that every writer
// raises while it holds the lock, so that a process sees another's Set with
// one memory read.
struct StoreLockFile {
  int handle = -1;
  void* mapping = nullptr;  // null when the counter could not be mapped
  uint32_t forkCount = 0;   // of the process when it was opened

  StoreLockFile() = default;
  // Closed when the library is unloaded, which on Windows a process does
  // without ending: a mapped lock file left behind could not be deleted.
  ~StoreLockFile() { Close(); }
  StoreLockFile(const StoreLockFile&) = delete;
  StoreLockFile& operator=(const StoreLockFile&) = delete;

  int Open(const std::string& storePath);
  void Close();
  // False in a child process made by fork after the file was opened: a lock
  // taken through the parent's open file would be the parent's own lock, so
  // the child must open the file again.
  bool IsOpen() const;
  int LockShared();
  int LockExclusive();
  void Unlock();
  // Generation 0 is never written; a process that could not map the
  // counter reads 0 and must not trust it.
  uint64_t Generation() const;
  void RaiseGeneration();
};

// The journal file beside the store (the store's path + ".journal", mode
// 0600). Open makes it size bytes long, every byte written (zeros), flushed
// with its folder when it was new, so that a later write into it and one data
// flush make that write durable. Only under the exclusive lock. On POSIX
// systems Open asks for no memory: it may run after a new store took its
// place.
struct StoreJournalFile {
  int handle = -1;
  uint32_t forkCount = 0;  // as in StoreLockFile

  StoreJournalFile() = default;
  ~StoreJournalFile() { Close(); }  // as StoreLockFile's
  StoreJournalFile(const StoreJournalFile&) = delete;
  StoreJournalFile& operator=(const StoreJournalFile&) = delete;

  int Open(const std::string& journalPath, uint32_t size);
  void Close();
  bool IsOpen() const;
  int WriteAt(uint32_t offset, const char* bytes, size_t count);
  int Flush();
};

// Asked by the system's own file before each step's call: the error the
// test seam below has armed for this call of step, or 0 to go ahead.
int InjectedStoreFileFault(StoreFileStep step);

#ifdef __cplusplus
extern "C" {
#endif
// Test support, reached only by programs linked with the test build of the
// service (qxapi_testing); libqxapi.so keeps these inside. The nth call of
// step from now (counting from 1) fails with error; nth 0 clears that step's
// fault. Calls are counted per step.
void QxTestFailStoreFile(uint32_t step, uint32_t nth, int error);
// Clears every fault and every count of calls.
void QxTestClearStoreFileFaults(void);
// Calls of step made since the last QxTestClearStoreFileFaults, failed or
// not: a clean run names every point at which a test can then fail step.
uint32_t QxTestStoreFileCalls(uint32_t step);
#ifdef __cplusplus
}
#endif
