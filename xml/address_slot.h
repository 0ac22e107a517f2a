// Slots of the open-addressed tables that are keyed by record addresses (the
// node list's address set, the path evaluation's remembered answers).
// Records lie at a fixed stride, so the key's bits are mixed thoroughly
// before the low ones pick a slot.
#pragma once

#include <cstdint>

// capacity is a power of two.
inline uint32_t AddressSlot(uint64_t key, uint32_t capacity) {
  key ^= key >> 33;
  key *= 0xFF51AFD7ED558CCDull;
  key ^= key >> 33;
  key *= 0xC4CEB9FE1A85EC53ull;
  key ^= key >> 33;
  return static_cast<uint32_t>(key) & (capacity - 1);
}
