// Fuzz target for the commit ring's reading: the lock file's page is shared
// with every process of the user, so whatever bytes it holds, a reading must
// stay inside the page and may skip the store only when a plain reading of
// the same bytes finds every commit since the reader's position in its slot
// and none of them of the reader's groups.
//
// Input: 8 bytes of the reader's counter, 1 byte choosing its incarnation
// (odd: the page's own, even: another), 16 bytes of the groups watched,
// then the page from byte 0 (the rest zeros). The counter's and the slots'
// words are pulled near the reader's counter by the low bits of the input,
// so that the fuzzer reaches slots that match.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "service/commit_ring.h"

using namespace kestro::detail;

namespace {

struct alignas(4096) Page {
  uint64_t words[512];
};

uint64_t Word(const Page& page, size_t at) { return page.words[at / 8]; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 25) return 0;
  CommitRingPosition from;
  memcpy(&from.counter, data, 8);
  from.counter %= 1000;
  GroupBits watched;
  memcpy(watched.words, data + 9, 16);
  static Page page;
  memset(&page, 0, sizeof page);
  memcpy(&page, data + 25, size - 25 < sizeof page ? size - 25 : sizeof page);
  // Near the reader: the counter within a ring and a half, each slot's
  // counter one of the values its index may hold there.
  page.words[0] = from.counter + page.words[0] % 180;
  for (uint64_t i = 0; i < kCommitRingSlots; ++i) {
    uint64_t* slot = &page.words[(kCommitRingAt + i * kCommitRingSlotSize) / 8];
    uint64_t base = from.counter - from.counter % kCommitRingSlots + i;
    if (slot[0] % 4 != 0) slot[0] = base + (slot[0] % 3) * kCommitRingSlots;
  }
  from.incarnation = (data[8] & 1) != 0 ? Word(page, 16) : Word(page, 16) + 1;

  CommitRingPosition to;
  uint64_t sequence = 0;
  CommitRingVerdict verdict = ReadCommitRing(&page, from, watched, &to, &sequence);
  if (verdict == CommitRingRead) return 0;
  // The plain reading.
  uint64_t counter = Word(page, 0);
  if (Word(page, 16) == 0 || Word(page, 16) != from.incarnation || to.counter != counter) abort();
  if (verdict == CommitRingNothingNew && counter != from.counter) abort();
  if (verdict == CommitRingUntouched) {
    if (counter <= from.counter || counter - from.counter > kCommitRingSlots) abort();
    for (uint64_t g = from.counter + 1; g <= counter; ++g) {
      size_t at = kCommitRingAt + static_cast<size_t>(g % kCommitRingSlots) * kCommitRingSlotSize;
      GroupBits groups;
      groups.words[0] = Word(page, at + 16);
      groups.words[1] = Word(page, at + 24);
      if (Word(page, at) != g || groups.Meets(watched)) abort();
      uint64_t word = Word(page, at + 8);
      uint64_t vouched = (word >> 63) != 0 ? word & ~(uint64_t{1} << 63) : word > 0 ? word - 1 : 0;
      if (vouched > sequence) abort();
    }
  }
  return 0;
}
