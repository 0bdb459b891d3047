// libbzip2 on one whole stream, the reference that the bzip2 block decoder's
// tests and fuzz target compare with: its bytes up to where it stopped and
// whether the stream ended with every CRC matching.
#pragma once

#include <bzlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "streams/bzip2/bzip2_bits.hpp"

namespace quarn::test {

struct Libbzip2Outcome {
  std::vector<uint8_t> bytes;
  bool ok = false;
  bool capped = false;  // stopped at `cap` bytes, before the stream's end
};

inline Libbzip2Outcome libbzip2_decode(const std::vector<uint8_t>& in,
                                       size_t cap = std::numeric_limits<size_t>::max()) {
  Libbzip2Outcome o;
  bz_stream bz{};
  if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) {
    std::fputs("libbzip2 could not start a decoder\n", stderr);
    std::abort();
  }
  bz.next_in = bzip2::as_bz_input(in.data());
  bz.avail_in = static_cast<unsigned>(in.size());
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    bz.next_out = reinterpret_cast<char*>(buf.data());
    bz.avail_out = static_cast<unsigned>(buf.size());
    const int rc = BZ2_bzDecompress(&bz);
    o.bytes.insert(o.bytes.end(), buf.begin(),
                   buf.begin() + static_cast<std::ptrdiff_t>(buf.size() - bz.avail_out));
    if (rc == BZ_STREAM_END) o.ok = true;
    if (rc != BZ_OK || (bz.avail_in == 0 && bz.avail_out > 0)) break;
    if (o.bytes.size() >= cap) {
      o.capped = true;
      break;
    }
  }
  BZ2_bzDecompressEnd(&bz);
  return o;
}

}  // namespace quarn::test
