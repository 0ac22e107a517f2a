// The wake-up of a watch: a descriptor of the system's that becomes
// readable when a file of the store that a commit writes changes, made by
// the system's file notifications (inotify on Linux, a change notification
// of the store's folder on Windows). Nothing runs while nobody commits, and
// a writer pays nothing for it: the system tells the watchers of its own
// accord. The files are the store's commit files (StoreCommitFiles in
// service/store_file_checks.h), so the watch knows nothing of their format.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestro {
namespace detail {

struct WatchSignal {
  intptr_t descriptor = -1;  // the inotify descriptor; a HANDLE on Windows
  int folderWatch = -1;      // inotify's watch of the folder
  std::vector<std::string> names;  // of the commit files in the folder

  // Starts watching the folder of the files in commitFiles (one folder).
  // Returns 0 or an errno value.
  int Open(const std::vector<std::string>& commitFiles);
  // Takes every notification the system holds, so that the descriptor is
  // quiet again until the next one. True when one of them may mean a commit
  // (a commit file written, replaced or removed, or notifications lost).
  bool Drain();
  void Close();
};

}  // namespace detail
}  // namespace kestro
