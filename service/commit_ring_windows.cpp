// The commit ring on Windows: not kept. The lock file's page there holds
// no slots, so a watch always reads the store after a notification, as the
// reader's Open says by failing.
#include "service/commit_ring.h"

namespace kestro {
namespace detail {

void WriteCommitSlot(int, uint64_t, const CommitMark&) {}
void ConfirmCommitSlot(int, uint64_t, uint64_t) {}

bool CommitRingReader::Open(const std::string& storeTarget) {
  Close();
  path = storeTarget + ".lock";
  return false;
}

void CommitRingReader::Close() {
  page = nullptr;
  handle = -1;
}

const void* CommitRingReader::Page() const { return nullptr; }

}  // namespace detail
}  // namespace kestro
