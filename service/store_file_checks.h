// Store file checks: which files beside the store the service will use.
// The store, its journal and its lock file are trusted only when each is a
// regular file of the effective user that nobody else may write, the
// journal and the lock have no second name (a hard link would carry a write
// into another file), and the folder that holds them is the user's own or a
// sticky one. What the system says of a file (FileFacts) is gathered by
// store_file_posix.cpp or store_file_windows.cpp; the judgement and the
// words for a refusal are the same on every system, and here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What the system says of one file or folder, from an open handle where
// there is one.
struct FileFacts {
  enum Kind : uint8_t { KindRegular, KindFolder, KindLink, KindPipe, KindOther };
  Kind kind = KindRegular;
  bool ownedByUser = true;       // by the effective user
  bool ownedByRoot = false;      // by root (POSIX) or the system (Windows)
  bool ownerKnown = false;       // owner holds the owner's number
  uint64_t owner = 0;            // the uid on POSIX
  bool othersMayWrite = false;   // group or other write bits; a DACL entry for another user
  bool othersMayRead = false;    // group or other read bits
  bool sticky = false;           // a folder whose entries only their owners may remove
  uint64_t links = 1;            // names the file has
  uint32_t mode = 0;             // the permission bits, for messages (POSIX)
};

// What a file is to the store.
enum FileRole : uint8_t {
  FileRoleStore,    // settings.xml, read and replaced whole by rename
  FileRoleJournal,  // settings.xml.journal, written in place
  FileRoleLock,     // settings.xml.lock, written in place
  FileRoleFolder,   // the folder that holds them, and each folder a link of the store's path sits in
  FileRoleLink,     // a symbolic link on the store's path, in a sticky folder others may write to
};

enum FileVerdict : uint8_t {
  FileTrusted = 0,
  FileNotRegular,
  FileForeignOwner,
  FileWritableByOthers,
  FileHardLinked,
  FileSharedFolder,
};

// A refusal as the store-file calls report it: they return
// kStoreFileUntrusted and fill one of these.
struct FileCheck {
  FileVerdict verdict = FileTrusted;
  FileRole role = FileRoleStore;
  FileFacts facts;
};

// Returned by a store-file call in place of an errno value when the file is
// there but fails JudgeFile; the FileCheck passed in says why.
constexpr int kStoreFileUntrusted = -1;

FileVerdict JudgeFile(const FileFacts& facts, FileRole role);

// The result code of a refusal (QxResultStoreFile*, QxResultStoreFolderShared).
uint32_t CheckResult(const FileCheck& check);
// The refusal in words a user can act on, naming the file:
// "/home/ann/.local/state/kestro/settings.xml.journal is owned by uid 65534; remove it".
std::string DescribeCheck(const FileCheck& check, const std::string& path);

// The store at storeTarget and its journal, when others may read them:
// "/x/settings.xml can be read by other users (mode 0644); the next change
// makes it private". Empty when neither can be.
std::string DescribeExposure(const std::string& storeTarget);

// Whether path (resolved, with identity when it exists) is the store at
// storeTarget, its journal, its lock file, its snapshot, one of its
// temporary files or its commit bells: by name, and by device and inode against the files that
// exist.
struct StoreFileIdentity;
bool IsStoreOwnFile(const std::string& storeTarget, const std::string& path,
                    const StoreFileIdentity& identity);

// The files a commit of the store at storeTarget writes (the store, replaced
// whole, and its journal, written in place), all in its folder: what a watch
// of the store is woken by (never the snapshot, which a reading writes).
// The store comes first: a watch takes a write into it in place for an edit
// by hand, a write into any other for a commit's. Kept beside IsStoreOwnFile
// so that the two name the same files.
std::vector<std::string> StoreCommitFiles(const std::string& storeTarget);
