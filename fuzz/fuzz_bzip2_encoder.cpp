// quarn's bzip2 encoder against libbzip2: the same bytes, written with
// flushes at the same places, must give the same stream, byte for byte, as
// one BZ2_bzCompress stream at level 6 (BZ_RUN, BZ_FLUSH at each flush,
// BZ_FINISH). The input can be stretched, so that blocks fill and end where
// libbzip2 ends them and long runs, periods and proper powers occur.
//
// Input layout: byte 0 picks the stretch, byte 1 the number of flushes (its
// low 3 bits), then two bytes for each flush (where it falls, as a fraction
// of the stretched data), then the data.
//   byte 0 bits 0-2: s; the data is repeated until it is about 4^s times as
//   long (at most 1.5 MiB), bit 3: every copy after the first gets one byte
//   changed (else the copies are exact: periodic input), bits 4-7: runs of
//   the first byte, 0 to 15 times 100 bytes long, put after each copy.
#include <bzlib.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz_support.hpp"
#include "streams/streams.hpp"

namespace {

using quarn::fuzz::VectorSink;

constexpr size_t kMaxStretched = 3 << 19;

std::vector<uint8_t> stretch(uint8_t how, std::span<const uint8_t> data) {
  std::vector<uint8_t> out(data.begin(), data.end());
  if (data.empty()) return out;
  const size_t target = std::min(kMaxStretched, data.size() << (2 * (how & 7)));
  const size_t run = size_t{100} * (how >> 4);
  for (size_t copy = 1; out.size() < target; ++copy) {
    out.insert(out.end(), run, data[0]);
    const size_t at = out.size();
    out.insert(out.end(), data.begin(), data.end());
    if ((how & 8) != 0) out[at + copy % data.size()] ^= static_cast<uint8_t>(copy | 1);
  }
  return out;
}

std::vector<uint8_t> ours(const std::vector<std::span<const uint8_t>>& segments) {
  std::vector<uint8_t> out;
  auto encoder = quarn::make_encoder(quarn::FormatKind::Bzip2, std::make_unique<VectorSink>(out));
  FUZZ_CHECK(encoder.has_value());
  for (size_t i = 0; i < segments.size(); ++i) {
    FUZZ_CHECK((*encoder)->write_all(segments[i]).has_value());
    if (i + 1 < segments.size()) FUZZ_CHECK((*encoder)->flush().has_value());
  }
  FUZZ_CHECK((*encoder)->finish().has_value());
  return out;
}

std::vector<uint8_t> libbzip2(const std::vector<std::span<const uint8_t>>& segments) {
  bz_stream bz{};
  FUZZ_CHECK(BZ2_bzCompressInit(&bz, 6, 0, 30) == BZ_OK);
  std::vector<uint8_t> out;
  auto run = [&](int action, int until) {
    for (;;) {
      char buf[65536];
      bz.next_out = buf;
      bz.avail_out = sizeof buf;
      const int ret = BZ2_bzCompress(&bz, action);
      FUZZ_CHECK(ret >= 0);
      out.insert(out.end(), buf, buf + (sizeof buf - bz.avail_out));
      if (action == BZ_RUN ? bz.avail_in == 0 : ret == until) return;
    }
  };
  for (size_t i = 0; i < segments.size(); ++i) {
    bz.next_in = const_cast<char*>(reinterpret_cast<const char*>(segments[i].data()));
    bz.avail_in = static_cast<unsigned>(segments[i].size());
    // BZ_RUN with nothing to take is a parameter error.
    if (!segments[i].empty()) run(BZ_RUN, BZ_RUN_OK);
    if (i + 1 < segments.size()) run(BZ_FLUSH, BZ_RUN_OK);
  }
  run(BZ_FINISH, BZ_STREAM_END);
  BZ2_bzCompressEnd(&bz);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t flushes = data[1] & 7;
  if (size < 2 + 2 * flushes) return 0;
  const std::vector<uint8_t> input =
      stretch(data[0], std::span<const uint8_t>(data + 2 + 2 * flushes, size - 2 - 2 * flushes));
  std::vector<size_t> cuts;
  for (size_t i = 0; i < flushes; ++i) {
    const size_t fraction = size_t{data[2 + 2 * i]} << 8 | data[3 + 2 * i];
    cuts.push_back(input.size() * fraction >> 16);
  }
  std::sort(cuts.begin(), cuts.end());
  std::vector<std::span<const uint8_t>> segments;
  size_t from = 0;
  for (const size_t cut : cuts) {
    segments.emplace_back(input.data() + from, cut - from);
    from = cut;
  }
  segments.emplace_back(input.data() + from, input.size() - from);
  FUZZ_CHECK(ours(segments) == libbzip2(segments));
  return 0;
}
