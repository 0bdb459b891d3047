// The raw deflate streams that gzip members and ZIP entries hold, with one set
// of settings: zlib at level 6, a 32 KiB window without the zlib wrapper,
// memory level 8, the default strategy. Both formats check their data with
// the same CRC-32.
#pragma once

#include <cstdint>
#include <span>

struct z_stream_s;

namespace quarn {

// deflateInit2 and inflateInit2 on `zs` with the settings above; zlib's code.
int init_raw_deflate(z_stream_s& zs);
int init_raw_inflate(z_stream_s& zs);

// The CRC-32 of `bytes` continued from `crc` (0 to start).
uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> bytes);

}  // namespace quarn
