// Store file: every operating-system call the settings service makes on
// files, folders and locks, behind one small surface, so that another
// system's version of this file is all a port needs. Results are 0 or the
// system's error number (errno values); nothing here knows XML.
//
// The test seam at the end fails a chosen call of one step with a chosen
// error, so that every failure path of a Set can be driven from a test.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/qxapi.h"
#include "service/commit_bells.h"
#include "service/commit_ring.h"
#include "service/store_file_checks.h"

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
  int64_t changedNs;  // of the inode (a chmod too); 0 where the system gives none

  bool operator==(const StoreFileIdentity& other) const;
  bool operator!=(const StoreFileIdentity& other) const { return !(*this == other); }
};

// The store's path from the environment: KESTRO_STORE, then QXAPI_STORE,
// when set and not empty;
// else $XDG_STATE_HOME/kestro/settings.xml when XDG_STATE_HOME is an absolute
// path; else $HOME/.local/state/kestro/settings.xml (HOME from the user
// database when unset). False when none of them gives a path.
bool ResolveStorePath(std::string* path);
// The file a change of the store at path goes to: path itself, or where the
// symbolic link at path leads (followed on purpose, link after link), in a
// folder named without links. The link stays; the journal, the lock and the
// temporary files live beside the target, so two links to one store share
// them. A link in a sticky folder that others may write to is followed only
// when the effective user or root owns it; a link in a folder others may
// write to that is not sticky is not followed at all (kStoreFileUntrusted).
int ResolveStoreTarget(const std::string& path, std::string* target, FileCheck* check);
// The folder that holds target passes the checks of store_file_checks.h
// (kStoreFileUntrusted with check filled when it does not).
int CheckStoreFolder(const std::string& target, FileCheck* check);
// Takes every right of others away from the store file at path, when it is
// still the file of expected (same device and inode): a store written by
// hand under umask 022 becomes mode 0600. Windows: nothing to do (0).
int MakeStorePrivate(const std::string& path, const StoreFileIdentity& expected);
// What the system says of the file at path (not following a link).
int ReadFileFacts(const std::string& path, FileFacts* facts);
// Creates every missing folder above path's last component with mode 0700;
// folders that exist are left as they are.
int MakeParentFolders(const std::string& path);
// ENOENT leaves identity->exists false and returns 0.
int StatStoreFile(const std::string& path, StoreFileIdentity* identity);
// The whole file; ENOENT when it does not exist. With identity, also the
// identity of the file that was read (of the open file, not of the path).
int ReadWholeFile(const std::string& path, std::string* bytes, StoreFileIdentity* identity);
// ReadWholeFile for the store (role FileRoleStore) and the journal: opened
// without blocking (and for the journal without following a link), and
// checked before a byte is read; kStoreFileUntrusted with check filled when
// the file fails the checks. On success check->facts are the file's, so the
// caller sees whether others may read it.
int ReadStoreFile(const std::string& path, FileRole role, std::string* bytes,
                  StoreFileIdentity* identity, FileCheck* check);
// A file beside the store opened for reading at offsets, checked as
// ReadStoreFile checks it before a byte is read: for reading only the part
// of the journal that is new. Closed by Close or its end.
struct StoreFileReader {
  int handle = -1;

  StoreFileReader() = default;
  ~StoreFileReader() { Close(); }
  StoreFileReader(const StoreFileReader&) = delete;
  StoreFileReader& operator=(const StoreFileReader&) = delete;

  // ReadStoreFile's results; identity is the open file's. times false: the
  // identity's time stamps are left 0 and the file's own are not looked at,
  // so that a reader beside a writer does not make the writer's next write
  // take a fine-grained stamp that its flush must then write as well.
  int Open(const std::string& path, FileRole role, StoreFileIdentity* identity, FileCheck* check,
           bool times = true);
  // Up to count bytes from offset into *bytes (fewer at the end of the file).
  int ReadAt(uint64_t offset, size_t count, std::string* bytes);
  // Flushes the file's data to disk, whoever wrote it (the step
  // StoreFileFlush): a reader's part in a group commit.
  int Flush();
  void Close();
};
// Puts bytes in place of the file at path, all or nothing: written to a new
// file of a unique name in the same folder (created exclusively, never
// through a symbolic link, mode 0600), flushed, renamed over path, and the
// folder flushed. On failure the temporary file is removed, *failedStep says
// which step failed and the file at path is as it was (except after a failed
// folder flush, when the rename has happened and may not be durable).
// With heldLock, the lock is checked to be still the file at its name just
// before the rename: kStoreFileLockLost when it is not, and nothing replaced.
struct StoreLockFile;
constexpr int kStoreFileLockLost = -3;
int ReplaceFile(const std::string& path, const char* bytes, size_t count,
                StoreFileStep* failedStep, const StoreLockFile* heldLock = nullptr);
// ReplaceFile for a file that is only a cache of the store (the snapshot):
// the same temporary, checks, mode and rename, but nothing flushed. After a
// crash it may be missing, empty, cut short or hold zeros, all of which its
// reader refuses and rebuilds; it never holds what a Set needs to survive.
int ReplaceCacheFile(const std::string& path, const char* bytes, size_t count, StoreFileStep* failedStep);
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
// An answer file. Its path is resolved through links first. A regular file
// (or none) gets its answer beside it: a new file of a unique name is made
// when the answer file is opened, so that a folder that cannot be written
// fails before anything is applied, and it is written, flushed and renamed
// into place when the answer is there; the old answer file is never
// truncated first. Anything else (a pipe, a terminal, /dev/stdout) is
// written in place.
struct AnswerOutput {
  int handle = -1;
  bool inPlace = false;
  std::string path;              // resolved
  std::string temporary;         // beside path, until it is renamed
  StoreFileIdentity identity{};  // of the file at path when it was opened

  AnswerOutput() = default;
  ~AnswerOutput() { Close(); }
  AnswerOutput(const AnswerOutput&) = delete;
  AnswerOutput& operator=(const AnswerOutput&) = delete;

  int Open(const std::string& answerPath);
  int Finish(const char* bytes, size_t count);
  // Removes a temporary file that was not renamed into place.
  void Close();
};

// Returned by StoreLockFile's locks in place of an errno value when the lock
// was not had within LockTimeoutMilliseconds; lastHolder names who has it.
constexpr int kStoreFileBusy = -2;
// How long a request waits for the lock: KESTRO_LOCK_TIMEOUT seconds
// (fractions allowed; 0: not at all), 10 s when unset or not a number.
uint32_t LockTimeoutMilliseconds();
// A new incarnation for a lock file's page: random, never 0.
uint64_t NewIncarnation();

// The lock file beside the store (path + ".lock", mode 0600): an advisory
// lock between processes for every read-modify-write of the store, and a
// shared page, mapped, that says what another process needs to know:
//
//   bytes 0-7    the generation counter, raised by every writer while it
//                holds the lock, so that a process sees another's Set with
//                one memory read
//   bytes 8-11   the process id of the exclusive holder while it holds the
//                lock (0 when none); read by a process that timed out
//   bytes 12-15  the process id of the last process that took the lock
//                shared (for reading)
//   bytes 16-23  the page's incarnation: a random number written by the
//                first process to take the lock after the page was made or
//                cut short (0 until then); a generation is the counter plus
//                it, so that a counter that starts again from zero never
//                gives a value a cache already holds
//   bytes 24-31  the counter's value while the Set that raised it to that
//                value holds the lock (written just before the counter, cleared
//                before the lock is let go and by whoever takes the lock
//                next when its holder died), 0 otherwise; POSIX systems
//   bytes 32-35  the wake word: changed by every Unlock, which then wakes
//                the processes sleeping on it (a futex on Linux) until the
//                lock is let go; POSIX systems
//   bytes 36-39  the process id of a writer waiting for the exclusive lock
//                (0 when none): a reader that holds nothing yet lets a
//                living one in first; POSIX systems
//   bytes 40-63  kept for the lock's waiting, 0
//   bytes 64-79  the last record appended to the journal: its counter value
//                (low 40 bits) and the journal's instance (high 24 bits),
//                then a check of it; written by the exclusive holder after
//                the record
//   bytes 80-95  the durable counter: every Set up to it is on disk; then a
//                check of it (raised, never lowered, by whoever holds the
//                flush-only lock); a reader one or more Sets behind catches
//                up from the journal with what it covers, without the lock
//   bytes 96-111 device and inode of the journal that the instance names
//   bytes 112-119 the instance: raised whenever records go to another
//                journal file than the last ones did
//   bytes 120-127 the counter's value at the last raise whose committer rang
//                the commit bells (service/commit_bells.h); a raise that
//                rang none (a library without bells) makes the next one
//                ring every watch; POSIX systems
//   bytes 128-135 kept for the bells, 0
//   byte 64      also the flush-only lock's range (an open-file lock, not
//                the flock of the whole file); service/journal_commit.h
//                says how bytes 64-119 make Sets that arrive together share
//                one flush; POSIX systems
//   bytes 256-4095 the commit ring: which groups each of the last 119
//                raises of the counter touched, written by the raiser
//                before the counter (service/commit_ring.h has the slots),
//                so that a watch of other groups sleeps on without reading
//                the store; POSIX systems
//
// Taking the lock follows the lock-file discipline: once locked, the open
// file must still be the one at the path, with one name and its full size,
// else it is opened again and locked again. On POSIX systems the folder
// that holds the files is locked first, the same way (flock): a folder
// cannot be removed while the store is in it, so a lock file removed under
// a holder lets no second writer in. Where the folder cannot be locked
// (some network file systems) the lock file alone excludes, and a Set that
// finds its lock file gone from its name is made again. A Get without the
// lock reads the words it needs (PeekWords) right after LongEnough, which
// checks the open file's size (a lock file cut short would fault the mapped
// read); its name (StillUsable) is looked at as the store file's identity
// is, at most once in kIdentityRecheckMilliseconds (store_freshness.h). A
// lock file removed or replaced by hand no longer carries other writers'
// counter: it is seen within that bound, as an edit of the store by hand
// is, and gives no signal (the mapped file lives on). A lock file truncated
// between the size check and the loads that follow it at once is the one
// event left that ends in SIGBUS (only the user who owns the file, or root,
// can truncate it). Those loads are memory reads on purpose: a pread of the
// page costs a Get several times an lseek when many processes read it at
// once (each takes and drops a reference to the same cached page).
//
// The words a Get reads without the lock, in the order it reads them: a
// word read later is no older than one read before it.
struct LockPageWords {
  uint64_t counter;        // bytes 0-7
  uint64_t incarnation;    // bytes 16-23
  uint64_t underWay;       // bytes 24-31
  uint64_t appended;       // bytes 64-71, the last ticket
  uint64_t appendedCheck;  // bytes 72-79
  uint64_t durable;        // bytes 80-87, the durable counter
  uint64_t durableCheck;   // bytes 88-95
  bool flushesShared;      // the page keeps the last five (POSIX systems)
};
// Where the group commit keeps the ticket and the durable counter, each
// followed by its check (service/journal_commit.cpp writes them).
constexpr size_t kLockTicketAt = 64;
constexpr size_t kLockDurableAt = 80;
struct StoreLockFile {
  int handle = -1;
  void* mapping = nullptr;  // null when the counter could not be mapped
  uint32_t forkCount = 0;   // of the process when it was opened
  std::string path;         // of the lock file
  int folderHandle = -1;    // the folder's, locked first where the system allows it
  bool exclusive = false;   // the lock held is the exclusive one
  bool held = false;        // a lock is held, shared or exclusive
  uint32_t lastHolder = 0;  // after kStoreFileBusy: the holder's pid, 0 when unknown
  // What the next raise of the counter records of its commit in the ring:
  // every group, unless the committer says more before it raises. Put back
  // by Unlock.
  kestro::detail::CommitMark mark;
  uint64_t markedCounter = 0;  // the counter the last raise under mark gave
  // Rung by every raise, for the groups of mark, after the counter.
  kestro::detail::CommitBells bells;
  // SetUnderWayAfter's last finding that the Set's holder lives: for which
  // counter value, and when (monotonic ns).
  mutable uint64_t holderAliveFor = 0;
  mutable int64_t holderAliveAt = 0;

  StoreLockFile() = default;
  // Closed when the library is unloaded, which on Windows a process does
  // without ending: a mapped lock file left behind could not be deleted.
  ~StoreLockFile() { Close(); }
  StoreLockFile(const StoreLockFile&) = delete;
  StoreLockFile& operator=(const StoreLockFile&) = delete;

  // storePath is the store's target (ResolveStoreTarget). kStoreFileUntrusted
  // with check filled when the file there fails the checks.
  int Open(const std::string& storePath, FileCheck* check);
  void Close();
  // False in a child process made by fork after the file was opened: a lock
  // taken through the parent's open file would be the parent's own lock, so
  // the child must open the file again.
  bool IsOpen() const;
  // 0, an errno value, kStoreFileUntrusted (a lock file put in the old
  // one's place fails the checks) or kStoreFileBusy.
  int LockShared(FileCheck* check);
  int LockExclusive(FileCheck* check);
  void Unlock();
  // The open file is still the lock file: it has a name and its full size.
  bool StillUsable() const;
  // The open file still has its full size, so that the mapped counter can be
  // read without a fault; says nothing of its name. One lseek on POSIX
  // systems (a fraction of StillUsable's fstat); on Windows a mapped file
  // cannot be cut short, so only an open file is asked for.
  bool LongEnough() const;
  // The open file is the one at the lock file's name, with no other name
  // (an fstat and an lstat: for the lock's holder, before and after a write).
  bool IsAtPath() const;
  // Generation 0 is never read from a page with an incarnation; a process
  // that could not map the counter, or finds no incarnation, reads 0 and
  // must not trust it (a page without an incarnation gives no generation a
  // cache may hold). Generation and RaiseGeneration are for the lock's
  // holder and read and write the file itself (pread and pwrite on POSIX
  // systems), so that a lock file cut short under a holder gives a reopen,
  // not a signal.
  uint64_t Generation() const;
  void RaiseGeneration();
  // The commit of the last raise is durable: its slot in the ring says so,
  // with mark's sequence (nothing when mark has none).
  void ConfirmCommit();
  // The words of a Get that takes no lock: its only memory reads of the
  // page, in LockPageWords' order right after LongEnough. Under the lock,
  // through the file, as its holder reads. False when there is no mapping
  // or the file is cut short.
  bool PeekWords(LockPageWords* words) const;
  // In words: one Set alone has raised the counter since generation was
  // read, and it still holds the lock, alive: it has not answered, so a
  // cache of generation is still a state a Get may answer from. The lock
  // file's name is the caller's to look at.
  bool SetUnderWayAfter(const LockPageWords& words, uint64_t generation) const;
  // Flushes are shared (service/journal_commit.h): the page is mapped and
  // the file still usable. Never on Windows, where a Set flushes under the
  // exclusive lock.
  bool SharesFlushes() const;
  // The page's 64-bit word at byte at, read and written through the file
  // like Generation (0 where it is shorter): a lock file cut short gives
  // zeros, never a signal. Not atomic against a concurrent write: the group
  // commit's shared words carry a check (service/journal_commit.cpp).
  uint64_t FileWord(size_t at) const;
  void PutFileWord(size_t at, uint64_t value);
  // count words from byte at in one read or one write (one system call
  // where a Set would otherwise make one a word); a read past the end
  // gives zeros.
  void FileWords(size_t at, uint64_t* words, size_t count) const;
  void PutFileWords(size_t at, const uint64_t* words, size_t count);
  // The flush-only lock (byte 64), without waiting: 0 when taken,
  // kStoreFileBusy when another open file holds it, else an errno value.
  // The system lets it go when its holder dies.
  int TryLockFlushes();
  void UnlockFlushes();
};

// The journal file beside the store (the store's path + ".journal", mode
// 0600). Open makes it size bytes long, every byte written (zeros), flushed
// with its folder when it was new, so that a later write into it and one data
// flush make that write durable; making it is all or nothing (a journal it
// made and could not fill is removed, one it could not extend is cut back).
// It is opened without blocking or following a link and checked before use
// (kStoreFileUntrusted); one that others may read is made private. Only
// under the exclusive lock. On POSIX systems Open asks for no memory: it
// may run after a new store took its place.
struct StoreJournalFile {
  int handle = -1;
  bool created = false;  // the last Open made the file (zeros only, no header)
  uint32_t forkCount = 0;  // as in StoreLockFile

  StoreJournalFile() = default;
  ~StoreJournalFile() { Close(); }  // as StoreLockFile's
  StoreJournalFile(const StoreJournalFile&) = delete;
  StoreJournalFile& operator=(const StoreJournalFile&) = delete;

  int Open(const std::string& journalPath, uint32_t size, FileCheck* check);
  void Close();
  bool IsOpen() const;
  // The open file is the one at journalPath (same device and inode) and has
  // no other name: a write into it is a write into the journal.
  bool IsAt(const std::string& journalPath) const;
  // Device and inode of the open file (exists false when none is open).
  StoreFileIdentity Identity() const;
  // Takes away every right of others to read it (they were given by hand).
  void KeepPrivate();
  int WriteAt(uint32_t offset, const char* bytes, size_t count);
  int Flush();
};

// Asked by the system's own file before each step's call: the error the
// test seam below has armed for this call of step, or 0 to go ahead.
int InjectedStoreFileFault(StoreFileStep step);
// While one of these lives, the calls of its thread are neither counted nor
// failed by the seam: the history file beside the store is written with the
// same calls, and the seam's counts are the store's own.
struct StoreFileFaultsPaused {
  StoreFileFaultsPaused();
  ~StoreFileFaultsPaused();
  StoreFileFaultsPaused(const StoreFileFaultsPaused&) = delete;
  StoreFileFaultsPaused& operator=(const StoreFileFaultsPaused&) = delete;
};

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
