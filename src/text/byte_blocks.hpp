// Byte scans sixteen bytes at a time, in the compiler's vector types (SSE2 on
// x86-64, plain code where a target has no vectors): every entry's name passes
// through a few such scans, and names may be tens of kilobytes long.
#pragma once

#include <cstdint>
#include <cstring>

namespace quarn {

// Sixteen bytes as signed chars: bytes from 0x80 are negative. A comparison
// gives -1 in each byte where it holds and 0 elsewhere.
using Bytes16 = signed char __attribute__((vector_size(16)));

inline Bytes16 load_bytes16(const char* bytes) {
  Bytes16 v;
  std::memcpy(&v, bytes, sizeof v);
  return v;
}

// Whether any byte of a comparison's result is set.
inline bool any_byte_set(Bytes16 mask) {
  uint64_t halves[2];
  std::memcpy(halves, &mask, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

}  // namespace quarn
