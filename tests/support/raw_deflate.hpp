// Test support: raw deflate streams made by zlib itself, the reference the
// Inflater and the chunk decoders are checked against.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

namespace quarn::test {

// `data` as one raw deflate stream (window bits -15, memory level 8) at
// `level` with `strategy`, ended with the final block.
inline std::vector<uint8_t> deflate_raw(const std::vector<uint8_t>& data, int level,
                                        int strategy = Z_DEFAULT_STRATEGY) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
  std::vector<uint8_t> out(deflateBound(&z, data.size()));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace quarn::test
