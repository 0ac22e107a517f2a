// Store file checks: the judgement of a file's facts, and the words of a
// refusal. Nothing here calls the system; the facts come from
// store_file_posix.cpp or store_file_windows.cpp.
//
// Why each rule: a file another user owns or may write was put there or can
// be changed by that user (a journal record with a valid checksum is served
// as a Set); a journal or lock file with a second name would carry this
// process's writes into a file elsewhere; anything but a regular file (a
// pipe, a device) can block an open or a read while the lock is held. A
// store that others can only read is used, and made private by the next
// change (the caller's part).
#include "service/store_file_checks.h"

#include <cstdio>

#include "platform/qxapi.h"
#include "service/store_file.h"

FileVerdict JudgeFile(const FileFacts& facts, FileRole role) {
  switch (role) {
    case FileRoleFolder:
      if (facts.kind != FileFacts::KindFolder) return FileNotRegular;
      if (!facts.ownedByUser && !facts.ownedByRoot) return FileForeignOwner;
      if (facts.othersMayWrite && !facts.sticky) return FileSharedFolder;
      return FileTrusted;
    case FileRoleLink:
      return facts.ownedByUser || facts.ownedByRoot ? FileTrusted : FileForeignOwner;
    case FileRoleStore:
    case FileRoleJournal:
    case FileRoleLock:
      break;
  }
  if (facts.kind != FileFacts::KindRegular) return FileNotRegular;
  if (!facts.ownedByUser) return FileForeignOwner;
  if (facts.othersMayWrite) return FileWritableByOthers;
  // The store is only ever replaced by a rename, which leaves another name
  // of the old file as it was; the journal and the lock are written in place.
  if (role != FileRoleStore && facts.links != 1) return FileHardLinked;
  return FileTrusted;
}

uint32_t CheckResult(const FileCheck& check) {
  switch (check.verdict) {
    case FileTrusted: return QxResultOk;
    case FileNotRegular: return QxResultStoreFileNotRegular;
    case FileForeignOwner: return QxResultStoreFileForeign;
    case FileWritableByOthers: return QxResultStoreFileWritableByOthers;
    case FileHardLinked: return QxResultStoreFileLinked;
    case FileSharedFolder: return QxResultStoreFolderShared;
  }
  return QxResultStoreReadFailed;
}

namespace {

const char* KindWords(FileFacts::Kind kind) {
  switch (kind) {
    case FileFacts::KindRegular: return "a regular file";
    case FileFacts::KindFolder: return "a folder";
    case FileFacts::KindLink: return "a symbolic link";
    case FileFacts::KindPipe: return "a pipe";
    case FileFacts::KindOther: return "a device or socket";
  }
  return "not a regular file";
}

std::string OwnerWords(const FileFacts& facts) {
  if (!facts.ownerKnown) return "another user";
  return "uid " + std::to_string(facts.owner);
}

std::string ModeWords(const FileFacts& facts) {
  char text[8];
  snprintf(text, sizeof text, "%04o", static_cast<unsigned>(facts.mode & 07777));
  return text;
}

// What to do about it: the files beside the store are the service's own and
// are made again when removed; the store holds the settings, so the advice
// keeps them.
const char* Remedy(FileRole role) {
  switch (role) {
    case FileRoleStore: return "check its content, then make it your own (cp it to a new file)";
    case FileRoleFolder: return "use a folder of your own (chmod 700)";
    default: return "remove it";
  }
}

}  // namespace

std::string DescribeCheck(const FileCheck& check, const std::string& path) {
  const FileFacts& facts = check.facts;
  switch (check.verdict) {
    case FileTrusted: return path;
    case FileNotRegular:
      return path + " is " + KindWords(facts.kind) + ", not " +
             (check.role == FileRoleFolder ? "a folder" : "a regular file") + "; " +
             (check.role == FileRoleFolder ? Remedy(check.role) : "remove it");
    case FileForeignOwner:
      if (check.role == FileRoleLink)
        return path + " is a symbolic link owned by " + OwnerWords(facts) +
               " in a folder others may write to; remove it";
      if (check.role == FileRoleFolder)
        return path + " is owned by " + OwnerWords(facts) + "; use a folder of your own";
      return path + " is owned by " + OwnerWords(facts) + "; " + Remedy(check.role);
    case FileWritableByOthers:
      return path + " can be written by other users" +
             (facts.mode != 0 ? " (mode " + ModeWords(facts) + ")" : std::string()) + "; " +
             Remedy(check.role);
    case FileHardLinked:
      return path + " has " + std::to_string(facts.links) + " names (hard links); remove it";
    case FileSharedFolder:
      return path + " can be written by other users and is not sticky; " + Remedy(FileRoleFolder);
  }
  return path;
}

std::string DescribeExposure(const std::string& storeTarget) {
  std::string notice;
  for (const char* suffix : {"", ".journal"}) {
    FileFacts facts;
    std::string path = storeTarget + suffix;
    if (ReadFileFacts(path, &facts) != 0 || facts.kind != FileFacts::KindRegular || !facts.othersMayRead) continue;
    if (!notice.empty()) notice += "; ";
    notice += path + " can be read by other users" +
              (facts.mode != 0 ? " (mode " + ModeWords(facts) + ")" : std::string()) +
              "; the next change makes it private";
  }
  return notice;
}

bool IsStoreOwnFile(const std::string& storeTarget, const std::string& path,
                    const StoreFileIdentity& identity) {
  const std::string prefix = storeTarget + ".";
  if (path == storeTarget || path == storeTarget + ".journal" || path == storeTarget + ".lock" ||
      path == storeTarget + ".snapshot")
    return true;
  if (path.size() > prefix.size() + 4 && path.compare(0, prefix.size(), prefix) == 0 &&
      path.compare(path.size() - 4, 4, ".tmp") == 0)
    return true;
  // The commit bells' folder and everything in it (service/commit_bells.h).
  const std::string bells = storeTarget + ".bells";
  if (path == bells || (path.size() > bells.size() && path.compare(0, bells.size(), bells) == 0 &&
                        path[bells.size()] == '/'))
    return true;
  if (!identity.exists) return false;
  for (const char* suffix : {"", ".journal", ".lock", ".snapshot"}) {
    StoreFileIdentity own{};
    if (StatStoreFile(storeTarget + suffix, &own) == 0 && own.exists && own.device == identity.device &&
        own.inode == identity.inode)
      return true;
  }
  return false;
}

std::vector<std::string> StoreCommitFiles(const std::string& storeTarget) {
  return {storeTarget, storeTarget + ".journal"};
}
