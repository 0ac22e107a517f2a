// The commit ring's reading and its sets of groups (service/commit_ring.h
// shows the layout). Reading is lock-free: the page is shared with the
// committer of another process, so every word is an atomic load, and a
// slot counts only when its counter word reads the same before and after
// the rest of it. Whatever cannot be vouched for - a page without
// incarnation or of another incarnation, a counter that went back, a
// reader that fell more than a ring behind, a slot of another commit (one
// overwritten since, or a raise by a library that writes no slots) or one
// read while it was rewritten - makes the verdict CommitRingRead.
#include "service/commit_ring.h"

#include <atomic>

#include "service/change_entry.h"

namespace kestro {
namespace detail {

namespace {

// The first name of path, as the watch's paths split it (empty names are
// skipped); empty for a path with none.
std::string TopName(const std::string& path) {
  size_t start = path.find_first_not_of('/');
  if (start == std::string::npos) return std::string();
  size_t end = path.find('/', start);
  return path.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

uint64_t Fnv1a(const std::string& name) {
  uint64_t hash = 0xCBF29CE484222325ull;
  for (unsigned char c : name) {
    hash ^= c;
    hash *= 0x100000001B3ull;
  }
  return hash;
}

uint32_t BitOf(const std::string& name) { return static_cast<uint32_t>(Fnv1a(name) >> 57); }  // 0..127

// The bells' bucket: the same hash, mixed (the finalizer of MurmurHash3) so
// that every letter reaches the top bits.
uint32_t BellBitOf(const std::string& name) {
  uint64_t hash = Fnv1a(name);
  hash ^= hash >> 33;
  hash *= 0xFF51AFD7ED558CCDull;
  hash ^= hash >> 33;
  hash *= 0xC4CEB9FE1A85EC53ull;
  hash ^= hash >> 33;
  return static_cast<uint32_t>(hash >> 57);
}

const std::atomic<uint64_t>* WordAt(const void* page, size_t at) {
  return reinterpret_cast<const std::atomic<uint64_t>*>(static_cast<const char*>(page) + at);
}

// The page's counter and incarnation words (bytes 0-7 and 16-23).
constexpr size_t kCounterAt = 0;
constexpr size_t kIncarnationAt = 16;

struct SlotReading {
  uint64_t sequence;
  GroupBits groups;
};

// Slot g read whole, or false.
bool ReadSlot(const void* page, uint64_t g, SlotReading* slot) {
  size_t at = kCommitRingAt + static_cast<size_t>(g % kCommitRingSlots) * kCommitRingSlotSize;
  if (WordAt(page, at)->load(std::memory_order_acquire) != g) return false;
  slot->sequence = WordAt(page, at + 8)->load(std::memory_order_relaxed);
  slot->groups.words[0] = WordAt(page, at + 16)->load(std::memory_order_relaxed);
  slot->groups.words[1] = WordAt(page, at + 24)->load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  return WordAt(page, at)->load(std::memory_order_relaxed) == g;
}

// The sequence a slot vouches for: its own once durable, the one before it
// until then (the committer's store held that one when it began).
uint64_t VouchedSequence(uint64_t word) {
  if ((word & kCommitConfirmed) != 0) return word & ~kCommitConfirmed;
  return word > 0 ? word - 1 : 0;
}

}  // namespace

void GroupBits::AddPath(const std::string& path, GroupHash hash) {
  std::string name = TopName(path);
  if (name.empty()) {
    *this = All();
    return;
  }
  uint32_t bit = hash == GroupHashBells ? BellBitOf(name) : BitOf(name);
  words[bit / 64] |= uint64_t{1} << (bit % 64);
}

CommitMark MarkOfChanges(const std::vector<SettingChange>& settings, uint64_t sequence) {
  CommitMark mark;
  mark.groups = GroupBits();
  mark.bells = GroupBits();
  for (const SettingChange& setting : settings) {
    mark.groups.AddPath(setting.path);
    mark.bells.AddPath(setting.path, GroupHashBells);
  }
  mark.sequence = sequence;
  return mark;
}

GroupBits GroupsOfWatch(const std::vector<WatchPath>& paths, GroupHash hash) {
  GroupBits groups;
  for (const WatchPath& path : paths) {
    if (path.names.empty()) return GroupBits::All();
    groups.AddPath(path.names.front(), hash);
  }
  return groups;
}

bool ReadCommitRingPosition(const void* page, CommitRingPosition* at) {
  if (page == nullptr) return false;
  at->incarnation = WordAt(page, kIncarnationAt)->load(std::memory_order_acquire);
  at->counter = WordAt(page, kCounterAt)->load(std::memory_order_acquire);
  return at->incarnation != 0;
}

CommitRingVerdict ReadCommitRing(const void* page, const CommitRingPosition& from, const GroupBits& watched,
                                 CommitRingPosition* to, uint64_t* sequence) {
  CommitRingPosition now;
  if (!ReadCommitRingPosition(page, &now) || now.incarnation != from.incarnation || now.counter < from.counter)
    return CommitRingRead;
  *sequence = 0;
  *to = now;
  SlotReading slot;
  // The last slot accounted for may have been confirmed since.
  if (from.counter != 0 && ReadSlot(page, from.counter, &slot)) *sequence = VouchedSequence(slot.sequence);
  if (now.counter == from.counter) return CommitRingNothingNew;
  if (now.counter - from.counter > kCommitRingSlots) return CommitRingRead;
  for (uint64_t g = from.counter + 1; g <= now.counter; ++g) {
    if (!ReadSlot(page, g, &slot) || slot.groups.Meets(watched)) return CommitRingRead;
    uint64_t vouched = VouchedSequence(slot.sequence);
    if (vouched > *sequence) *sequence = vouched;
  }
  // A page made again meanwhile is another page, whatever its slots say.
  std::atomic_thread_fence(std::memory_order_acquire);
  if (WordAt(page, kIncarnationAt)->load(std::memory_order_relaxed) != now.incarnation) return CommitRingRead;
  return CommitRingUntouched;
}

}  // namespace detail
}  // namespace kestro
