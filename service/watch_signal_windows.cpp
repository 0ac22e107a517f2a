// The wake-up of a watch on Windows: a change notification of the store's
// folder, signalled when a file in it is written, made, renamed or removed.
// It carries no names, so every notification counts as a possible commit;
// the watch then asks the store, which tells whether anything was
// committed.
#include "service/watch_signal.h"

#include <windows.h>

namespace kestro {
namespace detail {

// Bells are not listened to here (service/commit_bells_windows.cpp).
int WatchSignal::Open(const std::vector<std::string>& commitFiles, const std::string&, const std::vector<uint32_t>&) {
  if (commitFiles.empty()) return ERROR_INVALID_PARAMETER;
  const std::string& file = commitFiles.front();
  size_t slash = file.find_last_of("/\\");
  std::string folder = slash == std::string::npos ? std::string(".") : file.substr(0, slash == 0 ? 1 : slash);
  names = commitFiles;
  // The store's paths are text of the code page, as its other calls take them.
  HANDLE handle = FindFirstChangeNotificationA(
      folder.c_str(), FALSE, FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE);
  if (handle == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
  descriptor = reinterpret_cast<intptr_t>(handle);
  return 0;
}

WatchWake WatchSignal::Drain() {
  if (descriptor == -1) return WatchWakeNone;
  HANDLE handle = reinterpret_cast<HANDLE>(descriptor);
  if (WaitForSingleObject(handle, 0) != WAIT_OBJECT_0) return WatchWakeNone;
  FindNextChangeNotification(handle);  // quiet again until the next change
  return WatchWakeChanged;
}

// Windows makes no children by fork.
bool WatchSignal::Forked() const { return false; }
int WatchSignal::Renew() { return 0; }

void WatchSignal::Close() {
  if (descriptor != -1) FindCloseChangeNotification(reinterpret_cast<HANDLE>(descriptor));
  descriptor = -1;
}

}  // namespace detail
}  // namespace kestro
