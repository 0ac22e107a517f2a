// Compiler helpers of the library, each with the plain form a compiler
// without it gets: inlining and branch hints, prefetch, the lowest set bit,
// and whether sixteen-byte SIMD (SSE2) may be used. No other file tests for a
// compiler or calls a builtin itself.
#pragma once

#include <cstdint>

// Inlined wherever it is called: for the walk and output steps whose state
// must stay in registers across the calls.
#if defined(__GNUC__)
#define KESTRO_INLINE inline __attribute__((always_inline))
#elif defined(_MSC_VER)
#define KESTRO_INLINE __forceinline
#else
#define KESTRO_INLINE inline
#endif

// The branch taken nearly always (or nearly never), laid out as the straight
// path. Without the builtin the condition is all there is.
#if defined(__GNUC__)
#define KESTRO_LIKELY(condition) __builtin_expect(!!(condition), 1)
#define KESTRO_UNLIKELY(condition) __builtin_expect(!!(condition), 0)
#else
#define KESTRO_LIKELY(condition) (condition)
#define KESTRO_UNLIKELY(condition) (condition)
#endif

// Asks for the cache line at address to be loaded for reading; a hint only,
// never a fault, so any pointer (null included) may be given.
#if defined(__GNUC__)
#define KESTRO_PREFETCH(address) __builtin_prefetch(address)
#else
#define KESTRO_PREFETCH(address) ((void)(address))
#endif

// KESTRO_SSE2 is 1 where the sixteen-byte loads and compares of SSE2 may be
// used (and <emmintrin.h> is included), 0 where every scan takes its byte
// loop.
#if defined(__SSE2__) || defined(_M_X64)
#define KESTRO_SSE2 1
#include <emmintrin.h>
#else
#define KESTRO_SSE2 0
#endif

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif

// Index of the lowest set bit of mask, which must not be 0 (a SIMD compare's
// first matching lane).
inline unsigned CountTrailingZeros(uint32_t mask) {
#if defined(__GNUC__)
  return static_cast<unsigned>(__builtin_ctz(mask));
#elif defined(_MSC_VER)
  unsigned long index;
  _BitScanForward(&index, mask);
  return static_cast<unsigned>(index);
#else
  unsigned index = 0;
  for (; (mask & 1u) == 0; mask >>= 1) ++index;
  return index;
#endif
}
