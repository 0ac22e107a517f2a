// The watch's reading of the store's change history (service/history.h):
// each change entry becomes the CommittedChange the watch documents are
// written from. A setting that was removed is a removal, a group created
// or removed is told as a group, and a secret carries no value, as the
// history keeps none.
#include "service/watch_changes.h"

#include "platform/qxapi.h"
#include "service/history.h"

namespace kestro {
namespace detail {

uint32_t ReadCommittedChanges(uint64_t after, std::vector<CommittedChange>* changes, uint64_t* current,
                              uint64_t* oldest) {
  ChangeLog log;
  std::string detail;
  uint32_t result = ReadChanges(after, &log, &detail);
  if (result != 0) return result;
  *current = log.current;
  *oldest = log.oldest;
  changes->clear();
  changes->reserve(log.entries.size());
  for (const ChangeEntry& entry : log.entries) {
    CommittedChange change;
    change.sequence = entry.sequence;
    for (const SettingChange& setting : entry.settings) {
      WatchedChange watched;
      watched.path = setting.path;
      watched.group = setting.group;
      watched.removed = !setting.hasNew;
      watched.secret = setting.secret;
      watched.valueKnown = !setting.secret;
      if (setting.hasNew && !setting.secret) watched.value = setting.newValue;
      change.settings.push_back(std::move(watched));
    }
    changes->push_back(std::move(change));
  }
  return 0;
}

}  // namespace detail
}  // namespace kestro
