// Counting allocator and the program's operator new and delete over it. The
// header is 16 bytes so that every block keeps malloc's alignment.
#include "bench/counting_alloc.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Sits right in front of the pointer the caller gets: header + 1 hands a block out, and memory - 1
// finds its size and flag again.
struct alignas(16) BlockHeader {
  size_t bytes;
  size_t counted;
};

bool counting = false;
int64_t held = 0;
int64_t peak = 0;

// The peak moves only when held passes it. After +100, +50, -100 and +20, held is 70 and the peak
// stays 150.
void Tally(int64_t delta) {
  held += delta;
  if (held > peak) peak = held;
}

}  // namespace

void* CountingMalloc(size_t bytes) {
  auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + bytes));
  if (header == nullptr) return nullptr;
  header->bytes = bytes;
  header->counted = counting ? 1 : 0;
  if (counting) Tally(static_cast<int64_t>(bytes));
  return header + 1;
}

void CountingFree(void* memory) {
  if (memory == nullptr) return;
  BlockHeader* header = static_cast<BlockHeader*>(memory) - 1;
  // The block's own flag decides, not the current switch, so a counted block freed after
  // StopCounting still lowers held.
  if (header->counted != 0) Tally(-static_cast<int64_t>(header->bytes));
  std::free(header);
}

void* CountingRealloc(void* memory, size_t bytes) {
  if (memory == nullptr) return CountingMalloc(bytes);
  BlockHeader* header = static_cast<BlockHeader*>(memory) - 1;
  // Read before realloc, which may release the old header.
  size_t oldBytes = header->bytes;
  bool wasCounted = header->counted != 0;
  auto* moved = static_cast<BlockHeader*>(std::realloc(header, sizeof(BlockHeader) + bytes));
  // On failure the old block stays valid and still tallied, so nothing is changed.
  if (moved == nullptr) return nullptr;
  // The old size leaves before the new one enters: a lone block grown from 100 to 150 bytes peaks
  // at 150, not 250.
  if (wasCounted) Tally(-static_cast<int64_t>(oldBytes));
  moved->bytes = bytes;
  moved->counted = counting ? 1 : 0;
  if (counting) Tally(static_cast<int64_t>(bytes));
  return moved + 1;
}

char* CountingStrdup(const char* text) {
  size_t length = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(CountingMalloc(length));
  if (copy != nullptr) std::memcpy(copy, text, length);
  return copy;
}

void StartCounting() {
  held = 0;
  peak = 0;
  counting = true;
}

void StopCounting() { counting = false; }

int64_t CountedBytesHeld() { return held; }

int64_t CountedBytesPeak() { return peak; }

// Tallies even while counting is off; a negative amount takes bytes back.
void CountExternalBytes(int64_t bytes) { Tally(bytes); }

// A request for zero bytes still allocates the header, so null here means malloc failed.
void* operator new(size_t bytes) {
  void* memory = CountingMalloc(bytes);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}
void* operator new[](size_t bytes) { return operator new(bytes); }
void* operator new(size_t bytes, const std::nothrow_t&) noexcept { return CountingMalloc(bytes); }
void* operator new[](size_t bytes, const std::nothrow_t&) noexcept { return CountingMalloc(bytes); }
void operator delete(void* memory) noexcept { CountingFree(memory); }
void operator delete[](void* memory) noexcept { CountingFree(memory); }
void operator delete(void* memory, size_t) noexcept { CountingFree(memory); }
void operator delete[](void* memory, size_t) noexcept { CountingFree(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { CountingFree(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { CountingFree(memory); }
