#include "streams/deflate.hpp"

#define ZLIB_CONST
#include <zlib.h>

namespace quarn {

namespace {

constexpr int kLevel = 6;
constexpr int kRawWindowBits = -15;
constexpr int kMemLevel = 8;

}  // namespace

int init_raw_deflate(z_stream_s& zs) {
  return deflateInit2(&zs, kLevel, Z_DEFLATED, kRawWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
}

int init_raw_inflate(z_stream_s& zs) { return inflateInit2(&zs, kRawWindowBits); }

uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> bytes) {
  // zlib takes a null buffer as a request for the initial value.
  if (bytes.empty()) return crc;
  return static_cast<uint32_t>(crc32_z(crc, bytes.data(), bytes.size()));
}

}  // namespace quarn
