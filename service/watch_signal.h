// The wake-up of a watch: a descriptor of the system's that becomes
// readable when a file of the store that a commit writes changes, made by
// the system's file notifications (inotify on Linux, a change notification
// of the store's folder on Windows). Nothing runs while nobody commits, and
// a writer pays nothing for it: the system tells the watchers of its own
// accord. The files are the store's commit files (StoreCommitFiles in
// service/store_file_checks.h, the store first), so the watch knows nothing
// of their format. On Linux a watch of a few groups listens to their commit
// bells (service/commit_bells.h) in place of the journal's writes, so that
// other groups' commits do not wake it at all.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestro {
namespace detail {

// What the notifications taken say.
enum WatchWake {
  WatchWakeNone,     // nothing that a commit does
  // Only commit files other than the store written in place (the journal):
  // a writer of this library raised the lock file's counter before it wrote
  // them, so the counter tells whether a commit is new.
  WatchWakeWritten,
  // Anything else: a commit file made, replaced or removed, the store file
  // written in place (an edit by hand, which raises no counter), the folder
  // gone, notifications lost. Only a reading of the store tells.
  WatchWakeChanged,
};

struct WatchSignal {
  intptr_t descriptor = -1;  // the inotify descriptor; a HANDLE on Windows
  int folderWatch = -1;      // inotify's watch of the folder
  std::string folder;
  std::vector<std::string> names;  // of the commit files in the folder, the store's first
  // inotify's watches of the files themselves: (watch, index into names).
  std::vector<std::pair<int, size_t>> fileWatches;
  bool folderSeesWrites = false;  // a file could not be watched: the folder's writes count
  uint32_t forkCount = 0;         // of the process when the descriptor was made
  // The bells listened to in place of the journal's writes (none: the
  // journal), their folder's path and its name in the store's folder.
  std::vector<uint32_t> bells;
  std::string bellsFolder;
  std::string bellsFolderName;
  bool bellsHeard = false;  // listening to the bells now (else to the journal)
  int bellsFolderWatch = -1;
  std::vector<std::pair<int, uint32_t>> bellWatches;  // (watch, bell)

  // Starts watching the folder of the files in commitFiles (one folder),
  // and the bells in bellsFolder where they can be listened to. Returns 0
  // or an errno value.
  int Open(const std::vector<std::string>& commitFiles, const std::string& bellsFolder,
           const std::vector<uint32_t>& bells);
  // Takes every notification the system holds, so that the descriptor is
  // quiet again until the next one.
  WatchWake Drain();
  // A child made by fork shares its parent's notifications (a reading of
  // either would take the other's): true until Renew has given this process
  // its own.
  bool Forked() const;
  // Notifications of this process's own, on the same descriptor number
  // where the system allows it. 0 or an errno value.
  int Renew();
  void Close();
};

}  // namespace detail
}  // namespace kestro
