// The commit bells on Windows: none. A watch there waits on a change
// notification of the store's folder (service/watch_signal_windows.cpp),
// which tells no file from another, so a bell could wake no one alone; a
// committer rings nothing and a watch listens to no bell.
#include "service/commit_bells.h"

#include <errno.h>

namespace kestro {
namespace detail {

CommitBells::CommitBells() {
  for (uint32_t i = 0; i <= kGroupBells; ++i) {
    handles[i] = -1;
    devices[i] = inodes[i] = 0;
  }
}

void CommitBells::Ring(int, const std::string&, uint64_t, const GroupBits&) {}

void CommitBells::Close() { folder.clear(); }

bool BellsFolderTrusted(const std::string&) { return false; }

int PrepareBell(const std::string&, uint32_t, uint64_t*, uint64_t*) { return ENOSYS; }

}  // namespace detail
}  // namespace kestro
