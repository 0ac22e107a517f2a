// Counting allocator for the memory measure: every block handed out while
// counting is on is tallied with its requested size, and the peak of the bytes
// held is kept. Each block carries a small header with its size and whether it
// was counted, so a block allocated before counting began and freed during it
// leaves the tally alone.
//
// The benchmark program routes operator new and delete through it, and, in its
// memory mode only, hands it to pugixml, libxml2, expat and RapidXML through
// their allocation hooks. Timed runs never install those hooks.
#pragma once

#include <cstddef>
#include <cstdint>

void* CountingMalloc(size_t bytes);
void* CountingRealloc(void* memory, size_t bytes);
void CountingFree(void* memory);
char* CountingStrdup(const char* text);

// Starts a measure: clears the tally and the peak, then counts until
// StopCounting.
void StartCounting();
void StopCounting();
int64_t CountedBytesHeld();
int64_t CountedBytesPeak();
// Adds bytes that were taken outside the allocator (a library's own blocks,
// an object on the stack) to the held bytes and the peak.
void CountExternalBytes(int64_t bytes);
