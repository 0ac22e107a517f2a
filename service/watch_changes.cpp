// The watch's reading of the store's record of changes.
#include "service/watch_changes.h"

#include "platform/qxapi.h"

namespace kestro {
namespace detail {

uint32_t ReadCommittedChanges(uint64_t, std::vector<CommittedChange>* changes, uint64_t* current,
                              uint64_t* oldest) {
  changes->clear();
  *current = 0;
  *oldest = 0;
  return QxResultOk;
}

}  // namespace detail
}  // namespace kestro
