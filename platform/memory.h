// The one allocator of the library. Every allocating call - LocalAlloc's
// blocks, the conversion buffers of the request functions and the Java
// bridge, the tokenizer's copies and tokens, the Java string holders - comes
// here, so
// one fault switch fails "the k-th allocation" of any operation, whatever
// kind it is. Memory comes from malloc and goes back through MemoryFree.
//
// The switch costs the library one predictable branch per call while no test
// watches: counting and faults happen only once MemoryWatch(true) was called,
// which the test programs do before main.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

// What a failure of the allocation means to its caller.
enum MemoryNeed : uint8_t {
  MemoryNeeded,    // the operation fails with it
  MemoryOptional,  // the caller goes on without it and gives the same result
};

// Null when memory runs out (or the switch fails the call). Zero bytes give
// a block of their own, as malloc(1) would.
void* MemoryAllocate(size_t bytes, MemoryNeed need = MemoryNeeded);
// count * size bytes, all zero; null also when the product overflows.
void* MemoryAllocateZeroed(size_t count, size_t size);
// Null is accepted and ignored.
void MemoryFree(void* memory);

// A T constructed in memory from MemoryAllocate; null when it cannot be had.
template <typename T, typename... Args>
T* MemoryNew(Args&&... args) {
  void* memory = MemoryAllocate(sizeof(T));
  return memory != nullptr ? new (memory) T(std::forward<Args>(args)...) : nullptr;
}

template <typename T>
void MemoryDelete(T* object) {
  if (object == nullptr) return;
  object->~T();
  MemoryFree(object);
}

// count uninitialised elements of a plain type, given back with MemoryFree;
// null when memory runs out or the size overflows.
template <typename T>
T* MemoryNewArray(size_t count) {
  static_assert(std::is_trivially_destructible<T>::value, "the array is freed without destructors");
  if (count > SIZE_MAX / sizeof(T)) return nullptr;
  return static_cast<T*>(MemoryAllocate(count * sizeof(T)));
}

// For what callers release with delete or delete[] (tokens, node lists): the
// same switch, over operator new (std::nothrow). These are counted and failed
// like every other call but are not among the blocks counted live.
// True when the switch fails this call of bytes.
bool MemoryRefuses(size_t bytes, MemoryNeed need = MemoryNeeded);
// For blocks of an allocator of the system's own (LocalAlloc on Windows),
// asked for after MemoryRefuses: counted live like the others (null ignored).
void MemoryCountLive(void* memory, bool allocated);

template <typename T, typename... Args>
T* MemoryNewObject(Args&&... args) {
  if (MemoryRefuses(sizeof(T))) return nullptr;
  return new (std::nothrow) T(std::forward<Args>(args)...);
}

// new T[count] (uninitialised for plain types), released with delete[].
template <typename T>
T* MemoryNewObjects(size_t count) {
  if (count > SIZE_MAX / sizeof(T) || MemoryRefuses(count * sizeof(T))) return nullptr;
  return new (std::nothrow) T[count];
}

// new T[count]() (value-initialised: zero for plain types), released with delete[].
template <typename T>
T* MemoryNewZeroedObjects(size_t count) {
  if (count > SIZE_MAX / sizeof(T) || MemoryRefuses(count * sizeof(T))) return nullptr;
  return new (std::nothrow) T[count]();
}

// --- The fault switch, for tests ---
// Counting starts with MemoryWatch(true); the blocks counted live are those
// allocated since then, so a program watches from its start or not at all.
void MemoryWatch(bool on);
// Calls are counted from the last MemoryFailAt or MemoryResetFault.
// MemoryFailAt(n, false): only the n-th call from now fails (n counts from 1).
// MemoryFailAt(n, true): the n-th call and every later one fail.
void MemoryFailAt(uint32_t n, bool everyLater);
void MemoryResetFault();
// Calls made since the last MemoryFailAt or MemoryResetFault, failed ones
// included.
uint32_t MemoryCallCount();
// Calls the switch failed since then, by what they were to their callers.
uint32_t MemoryFailedNeeded();
uint32_t MemoryFailedOptional();
// Bytes asked for by the latest call, failed or not; 0 before any call.
size_t MemoryLastBytes();
// Blocks handed out and not yet freed since watching began.
int64_t MemoryLiveBlocks();
