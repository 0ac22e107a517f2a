// The wake-up of a watch on Linux: one inotify instance per watch. The
// store's folder is watched for files made, renamed and removed (the store
// file is replaced by a rename, so a watch of the file alone would stay on
// the old one), and each commit file is watched itself for writes in place,
// watched again whenever a file takes its name. The folder's writes are
// not watched: the lock file beside the store is written by every request,
// and each of those writes would wake every watcher of the store. Where a
// commit file cannot be watched (the system's limit of watches reached),
// the folder's writes are watched instead, filtered by name in Drain.
//
// A watch of a few groups listens to their commit bells
// (service/commit_bells.h) in place of the journal's writes: every Set
// writes the journal, and each of those writes would wake every watch of
// the store inside the writer's own system call, while a bell is rung only
// for the groups the commit touched. A bell is listened to only once the
// bells' folder and the bell itself are watched and then found to pass the
// checks, so that whatever could keep a ring from reaching the watch from
// then on - the bell removed, renamed, replaced, cut short, its mode or
// owner changed, its folder moved - is itself a notification, after which
// the bells are looked at again. Where a bell is missing and cannot be made,
// or fails the checks, the watch listens to the journal's writes as before:
// never a commit that wakes nobody.
//
// A child made by fork inherits the descriptor, which is the same inotify
// instance as its parent's: Renew gives the child its own, put on the same
// descriptor number, so that a child that polls the number it had still
// waits on its own notifications.
#include "service/watch_signal.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>

#include "service/commit_bells.h"

namespace kestro {
namespace detail {

namespace {

std::atomic<uint32_t> forks{0};
void CountFork() { forks.fetch_add(1, std::memory_order_relaxed); }
const int forkHandler = pthread_atfork(nullptr, nullptr, CountFork);

constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE_SELF |
                                   IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t kFileEvents = IN_MODIFY | IN_DONT_FOLLOW;
// A bell's ring is an access; anything else done to it may stop the rings.
constexpr uint32_t kBellEvents = IN_ACCESS | IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;
constexpr uint32_t kBellsFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_ATTRIB |
                                        IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

// Watches the file of names[index] on fd, as it is now. A file that is not
// there is not watched (its making is a folder event); any other failure
// turns the folder's writes on.
void WatchFile(WatchSignal* signal, int fd, size_t index) {
  std::string path = signal->folder + "/" + signal->names[index];
  int watch = inotify_add_watch(fd, path.c_str(), kFileEvents);
  if (watch < 0) {
    if (errno != ENOENT && errno != ENOTDIR && !signal->folderSeesWrites) {
      signal->folderSeesWrites = true;
      inotify_add_watch(fd, signal->folder.c_str(), kFolderEvents | IN_MODIFY);
    }
    return;
  }
  for (std::pair<int, size_t>& known : signal->fileWatches)
    if (known.first == watch) {
      known.second = index;
      return;
    }
  signal->fileWatches.emplace_back(watch, index);
}

void StopBells(WatchSignal* signal, int fd) {
  for (const std::pair<int, uint32_t>& bell : signal->bellWatches) inotify_rm_watch(fd, bell.first);
  signal->bellWatches.clear();
  if (signal->bellsFolderWatch >= 0) inotify_rm_watch(fd, signal->bellsFolderWatch);
  signal->bellsFolderWatch = -1;
  signal->bellsHeard = false;
}

// Listens to the watch's bells: made where missing, watched, then checked.
// False, with nothing of them watched, when any of them cannot be.
bool ListenToBells(WatchSignal* signal, int fd) {
  StopBells(signal, fd);
  if (signal->bells.empty()) return false;
  uint64_t device = 0;
  uint64_t inode = 0;
  for (uint32_t bell : signal->bells)
    if (PrepareBell(signal->bellsFolder, bell, &device, &inode) != 0) return false;
  signal->bellsFolderWatch = inotify_add_watch(fd, signal->bellsFolder.c_str(), kBellsFolderEvents);
  if (signal->bellsFolderWatch < 0) return false;
  for (uint32_t bell : signal->bells) {
    std::string path = signal->bellsFolder + "/" + CommitBellName(bell);
    int watch = inotify_add_watch(fd, path.c_str(), kBellEvents);
    if (watch < 0) {
      StopBells(signal, fd);
      return false;
    }
    signal->bellWatches.emplace_back(watch, bell);
  }
  // Checked once watched: what is watched is what passed, or a change
  // since is a notification already queued.
  for (uint32_t bell : signal->bells)
    if (PrepareBell(signal->bellsFolder, bell, &device, &inode) != 0) {
      StopBells(signal, fd);
      return false;
    }
  signal->bellsHeard = true;
  return true;
}

// The bells listened to, or else the journal's writes: the commit files
// other than the store.
void ListenForCommits(WatchSignal* signal, int fd) {
  if (ListenToBells(signal, fd)) {
    for (size_t i = 0; i < signal->fileWatches.size();) {
      if (signal->fileWatches[i].second == 0) {
        ++i;
        continue;
      }
      inotify_rm_watch(fd, signal->fileWatches[i].first);
      signal->fileWatches.erase(signal->fileWatches.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return;
  }
  for (size_t i = 1; i < signal->names.size(); ++i) WatchFile(signal, fd, i);
}

// The folder and every commit file watched on a new instance; its
// descriptor, or -1 with errno set.
int StartWatching(WatchSignal* signal) {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return -1;
  signal->fileWatches.clear();
  signal->bellWatches.clear();
  signal->bellsFolderWatch = -1;
  signal->bellsHeard = false;
  signal->folderSeesWrites = false;
  int watch = inotify_add_watch(fd, signal->folder.c_str(), kFolderEvents);
  if (watch < 0) {
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  signal->folderWatch = watch;
  WatchFile(signal, fd, 0);
  ListenForCommits(signal, fd);
  return fd;
}

}  // namespace

int WatchSignal::Open(const std::vector<std::string>& commitFiles, const std::string& bellsAt,
                      const std::vector<uint32_t>& bellsHeardFor) {
  if (commitFiles.empty()) return EINVAL;
  folder.clear();
  names.clear();
  bells = bellsHeardFor;
  bellsFolder = bellsAt;
  size_t bellsSlash = bellsAt.rfind('/');
  bellsFolderName = bellsSlash == std::string::npos ? bellsAt : bellsAt.substr(bellsSlash + 1);
  for (const std::string& file : commitFiles) {
    size_t slash = file.rfind('/');
    std::string at = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    if (!folder.empty() && at != folder) return EINVAL;
    folder = at;
    names.push_back(slash == std::string::npos ? file : file.substr(slash + 1));
  }
  forkCount = forks.load(std::memory_order_relaxed);
  int fd = StartWatching(this);
  if (fd < 0) return errno;
  descriptor = fd;
  return 0;
}

bool WatchSignal::Forked() const {
  return descriptor >= 0 && forkCount != forks.load(std::memory_order_relaxed);
}

int WatchSignal::Renew() {
  forkCount = forks.load(std::memory_order_relaxed);
  int fd = StartWatching(this);
  if (fd < 0) return errno;
  // The inherited descriptor is this process's copy: replacing it leaves
  // the parent's instance alone.
  if (descriptor >= 0 && dup3(fd, static_cast<int>(descriptor), O_CLOEXEC) >= 0) {
    close(fd);
    return 0;
  }
  if (descriptor >= 0) close(static_cast<int>(descriptor));
  descriptor = fd;
  return 0;
}

WatchWake WatchSignal::Drain() {
  if (descriptor < 0) return WatchWakeNone;
  WatchWake wake = WatchWakeNone;
  auto raise = [&wake](WatchWake to) {
    if (to > wake) wake = to;
  };
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  int fd = static_cast<int>(descriptor);
  bool relisten = false;
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // EAGAIN: nothing more
    for (ssize_t at = 0; at < got;) {
      inotify_event event;
      memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof event;
      at += static_cast<ssize_t>(sizeof event + event.len);
      if ((event.mask & IN_Q_OVERFLOW) != 0) {
        raise(WatchWakeChanged);
        WatchFile(this, fd, 0);
        relisten = true;
        continue;
      }
      if (event.wd == folderWatch) {
        if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) raise(WatchWakeChanged);
        if (event.len == 0) continue;
        if (!bells.empty() && bellsFolderName == name) {
          raise(WatchWakeChanged);
          relisten = true;
          continue;
        }
        for (size_t i = 0; i < names.size(); ++i) {
          if (names[i] != name) continue;
          if ((event.mask & IN_MODIFY) != 0) raise(i == 0 ? WatchWakeChanged : WatchWakeWritten);
          if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) WatchFile(this, fd, i);
          if ((event.mask & (IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM)) != 0) raise(WatchWakeChanged);
        }
        continue;
      }
      if (event.wd == bellsFolderWatch) {
        // The folder itself, or one of this watch's bells in it; other
        // names there are other watches' bells, or bells being made.
        bool mine = event.len == 0;
        for (size_t i = 0; i < bells.size() && !mine; ++i) mine = CommitBellName(bells[i]) == name;
        if (mine) {
          raise(WatchWakeChanged);
          relisten = true;
        }
        continue;
      }
      bool rung = false;
      for (const std::pair<int, uint32_t>& bell : bellWatches) {
        if (bell.first != event.wd) continue;
        rung = true;
        // A ring: a library committer raised the counter before it rang.
        if ((event.mask & IN_ACCESS) != 0) raise(WatchWakeWritten);
        if ((event.mask & ~static_cast<uint32_t>(IN_ACCESS)) != 0) {
          raise(WatchWakeChanged);
          relisten = true;
        }
        break;
      }
      if (rung) continue;
      for (size_t i = 0; i < fileWatches.size(); ++i) {
        if (fileWatches[i].first != event.wd) continue;
        if ((event.mask & IN_MODIFY) != 0) raise(fileWatches[i].second == 0 ? WatchWakeChanged : WatchWakeWritten);
        // The file it watched is gone for good (the watch with it).
        if ((event.mask & IN_IGNORED) != 0) fileWatches.erase(fileWatches.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
  }
  // After the notifications taken: those the bells' new watches bring are
  // the next Drain's.
  if (relisten) ListenForCommits(this, fd);
  return wake;
}

void WatchSignal::Close() {
  if (descriptor >= 0) close(static_cast<int>(descriptor));
  descriptor = -1;
  folderWatch = -1;
  fileWatches.clear();
  bellWatches.clear();
  bellsFolderWatch = -1;
  bellsHeard = false;
}

}  // namespace detail
}  // namespace kestro
