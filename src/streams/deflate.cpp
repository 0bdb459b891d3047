/*
 * Sets up raw deflate streams through zlib and continues a CRC-32 through ISA-L.
 */
#include "streams/deflate.hpp"

#include <isa-l/crc.h>

#define ZLIB_CONST
#include <zlib.h>

namespace quarn {

namespace {

constexpr int kLevel = 6;
// The minus sign tells zlib to use no header or trailer; the 15 gives a window of 2^15 = 32,768
// bytes.
constexpr int kRawWindowBits = -15;
constexpr int kMemLevel = 8;

}  // namespace

int init_raw_deflate(z_stream_s& zs) {
  return deflateInit2(&zs, kLevel, Z_DEFLATED, kRawWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
}

int init_raw_inflate(z_stream_s& zs) { return inflateInit2(&zs, kRawWindowBits); }

// ISA-L's CRC-32 is zlib's, several times faster.
uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return crc;
  return crc32_gzip_refl(crc, bytes.data(), bytes.size());
}

}  // namespace quarn
