// The raw deflate streams that gzip members and ZIP entries hold, with one set
// of settings: zlib at level 6, a 32 KiB window without the zlib wrapper,
// memory level 8, the default strategy. Both formats check their data with
// the same CRC-32. A long stream is cut into chunks of kDeflateChunkSize
// input bytes, each deflated on its own with no preset dictionary and ended
// with a sync flush, the last with the final block: chunks that do not refer
// to each other can be compressed, and decoded, on several threads. A stream
// of at most one chunk is the single deflate stream of its bytes.
//
// A long segment (the bytes up to a flush or the end) ends in pieces of
// kDeflatePieceSize instead: its last deflate_fine_tail(length) bytes, 8 MiB
// from 128 MiB on, less from 120 MiB. The chunks that run last then take a
// quarter of a chunk's time, so the workers run out of work together (200
// MiB on 15 workers: the last round of whole chunks left most of them idle
// for a chunk's time). The extra chunk starts cost under a tenth of a
// percent of the output of such a segment; a shorter one is cut as before.
// Where the cut falls depends only on the bytes and the flushes, never on
// the threads.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error/error.hpp"

struct z_stream_s;

namespace quarn {

// deflateInit2 and inflateInit2 on `zs` with the settings above; zlib's code.
int init_raw_deflate(z_stream_s& zs);
int init_raw_inflate(z_stream_s& zs);

// The CRC-32 of `bytes` continued from `crc` (0 to start).
uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> bytes);

inline constexpr size_t kDeflateChunkSize = size_t{1} << 20;
inline constexpr size_t kDeflatePieceSize = 256 * 1024;
inline constexpr uint64_t kDeflateTailLimit = uint64_t{8} << 20;
inline constexpr uint64_t kDeflateTailFrom = uint64_t{120} << 20;

// How far from its end the fine tail of a segment `length` bytes long may
// start. The segment less its reach never shrinks as the segment grows, so
// a chunk that ends farther back than this from what has come so far is a
// whole chunk: up to 8 MiB of a long segment are held back before they go
// to the workers, none of one under 120 MiB.
constexpr uint64_t deflate_tail_reach(uint64_t length) {
  if (length < kDeflateTailFrom) return 0;
  return length - kDeflateTailFrom < kDeflateTailLimit ? length - kDeflateTailFrom
                                                       : kDeflateTailLimit;
}

// The fine tail of a segment `length` bytes long: whole pieces, within its
// reach.
constexpr uint64_t deflate_fine_tail(uint64_t length) {
  return deflate_tail_reach(length) / kDeflatePieceSize * kDeflatePieceSize;
}

// The deflate data of one chunk and the CRC-32 and length of its input.
struct DeflatedChunk {
  std::vector<uint8_t> data;
  uint32_t crc = 0;
  size_t size = 0;
};

enum class ChunkEnd {
  Sync,   // more chunks follow: ends byte-aligned with the sync-flush marker
  Final,  // the last chunk: ends with the final block
};

// Deflates `input` (less than 4 GiB) as a stream of its own into `out`,
// whose capacity is reused (a buffer of an earlier chunk). Fails only when
// zlib cannot allocate its state ("deflate: insufficient memory").
IoResult<DeflatedChunk> deflate_chunk(std::span<const uint8_t> input, ChunkEnd end,
                                      std::vector<uint8_t> out = {});

// The CRC-32 of the bytes behind `crc` followed by those of `chunk`.
uint32_t crc32_append(uint32_t crc, const DeflatedChunk& chunk);

}  // namespace quarn
