// The wake-up of a watch on Linux: one inotify instance per watch, watching
// the store's folder (the store file is replaced by a rename, so a watch of
// the file itself would stay on the old one). The folder's events are
// filtered by name in Drain: a change of another file of the folder, or of
// the lock file, which a reader writes too, costs a wake-up and no reading.
#include "service/watch_signal.h"

#include <errno.h>
#include <limits.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>

namespace kestro {
namespace detail {

int WatchSignal::Open(const std::vector<std::string>& commitFiles) {
  if (commitFiles.empty()) return EINVAL;
  std::string folder;
  names.clear();
  for (const std::string& file : commitFiles) {
    size_t slash = file.rfind('/');
    std::string at = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    if (!folder.empty() && at != folder) return EINVAL;
    folder = at;
    names.push_back(slash == std::string::npos ? file : file.substr(slash + 1));
  }
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return errno;
  // Written in place (the journal), replaced (the store), made, removed, or
  // the folder itself gone.
  int watch = inotify_add_watch(fd, folder.c_str(),
                                IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE |
                                    IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
  if (watch < 0) {
    int error = errno;
    close(fd);
    return error;
  }
  descriptor = fd;
  folderWatch = watch;
  return 0;
}

bool WatchSignal::Drain() {
  if (descriptor < 0) return false;
  bool commit = false;
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  for (;;) {
    ssize_t got = read(static_cast<int>(descriptor), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // EAGAIN: nothing more
    for (ssize_t at = 0; at < got;) {
      inotify_event event;
      memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof event;
      if ((event.mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) commit = true;
      if (event.len > 0) {
        for (const std::string& own : names)
          if (own == name) commit = true;
      }
      at += static_cast<ssize_t>(sizeof event + event.len);
    }
  }
  return commit;
}

void WatchSignal::Close() {
  if (descriptor >= 0) close(static_cast<int>(descriptor));
  descriptor = -1;
  folderWatch = -1;
}

}  // namespace detail
}  // namespace kestro
