// The raw deflate streams that gzip members and ZIP entries hold, with one set
// of settings: zlib at level 6, a 32 KiB window without the zlib wrapper,
// memory level 8, the default strategy. Both formats check their data with
// the same CRC-32. A long stream is cut into chunks of kDeflateChunkSize
// input bytes, each deflated on its own with no preset dictionary and ended
// with a sync flush, the last with the final block: chunks that do not refer
// to each other can be compressed, and decoded, on several threads. A stream
// of at most one chunk is the single deflate stream of its bytes.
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
