// The decoder stack (`make_decoder`) over one stream format or a chain of
// two, reading arbitrary bytes through short reads of every size; and, for a
// quarter of the inputs, a round trip: the bytes encoded through the chain
// with `make_encoder` must decode back to themselves. Decoding alone also
// runs on one thread and on the codec workers (gzip in jobs as small as one
// chunk, and members without flushes in chunks of 1 KiB found by their block
// starts), which must give the same bytes and the same failure.
//
// Input layout: byte 0 picks the mode and formats, byte 1 the read sizes,
// the rest is the data.
//   byte 0 bits 0-1: the outer format (read first), bits 2-3: the inner one,
//   bit 4: two layers, bits 5-7: 0 = round trip, otherwise decode only.
//   byte 1 bits 0-3: the source's piece size (0: unlimited, else 2^(n-1)),
//   bits 4-7: the caller's read size (2^n, at most 32 KiB).
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "streams/codecs.hpp"
#include "streams/streams.hpp"

namespace {

using quarn::fuzz::VectorSink;

using quarn::FormatKind;

// Decoded output beyond this is not looked at: past a few MiB a codec only
// repeats what it did before, and bombs would make the run slow.
constexpr size_t kOutputCap = 1 << 20;

constexpr FormatKind kStreamFormats[] = {FormatKind::Gzip, FormatKind::Bzip2, FormatKind::Xz,
                                         FormatKind::Zstd};

struct Plan {
  std::vector<FormatKind> outer_first;  // decode order
  size_t source_piece;
  size_t read_size;
  bool round_trip;
};

Plan read_plan(uint8_t mode, uint8_t sizes) {
  Plan plan;
  plan.outer_first.push_back(kStreamFormats[mode & 3]);
  if (mode & 0x10) plan.outer_first.push_back(kStreamFormats[(mode >> 2) & 3]);
  const unsigned piece = sizes & 0x0F;
  plan.source_piece = piece == 0 ? 0 : size_t{1} << (piece - 1);
  plan.read_size = size_t{1} << std::min(sizes >> 4, 15);
  plan.round_trip = (mode >> 5) == 0;
  return plan;
}

// Builds the decoders, the outermost first, on the source.
std::unique_ptr<quarn::ByteSource> decoder_stack(const Plan& plan,
                                                 std::unique_ptr<quarn::ByteSource> source) {
  for (const FormatKind kind : plan.outer_first) {
    auto next = quarn::make_decoder(kind, std::move(source));
    FUZZ_CHECK(next.has_value());
    source = std::move(*next);
  }
  return source;
}

// Reads to the end, an error, or the cap; true at a clean end. A source
// that reported its end must keep reporting it.
bool drain(quarn::ByteSource& source, size_t read_size, std::vector<uint8_t>* keep) {
  std::vector<uint8_t> buf(read_size);
  size_t total = 0;
  while (total < kOutputCap) {
    auto n = source.read(buf);
    if (!n) {
      if (keep != nullptr) std::fprintf(stderr, "decode failed: %s\n", n.error().text.c_str());
      return false;
    }
    FUZZ_CHECK(*n <= buf.size());
    if (*n == 0) {
      auto again = source.read(buf);
      FUZZ_CHECK(!again || *again == 0);
      return true;
    }
    if (keep != nullptr)
      keep->insert(keep->end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    total += *n;
  }
  return false;
}

std::vector<uint8_t> encode(const Plan& plan, std::span<const uint8_t> data) {
  std::vector<uint8_t> encoded;
  std::unique_ptr<quarn::ByteSink> sink = std::make_unique<VectorSink>(encoded);
  // The outermost encoder sits right on the bytes kept; the data meets the
  // innermost one first.
  for (const FormatKind kind : plan.outer_first) {
    auto next = quarn::make_encoder(kind, std::move(sink));
    FUZZ_CHECK(next.has_value());
    sink = std::move(*next);
  }
  // Write in pieces, with a flush in the middle, as the writer chain may.
  const size_t half = data.size() / 2;
  FUZZ_CHECK(sink->write_all(data.subspan(0, half)).has_value());
  FUZZ_CHECK(sink->flush().has_value());
  FUZZ_CHECK(sink->write_all(data.subspan(half)).has_value());
  FUZZ_CHECK(sink->finish().has_value());
  return encoded;
}

void round_trip(const Plan& plan, std::span<const uint8_t> data) {
  const std::vector<uint8_t> encoded = encode(plan, data);
  auto source =
      decoder_stack(plan, std::make_unique<quarn::fuzz::SpanSource>(encoded, plan.source_piece));
  std::vector<uint8_t> decoded;
  FUZZ_CHECK(drain(*source, plan.read_size, &decoded));
  FUZZ_CHECK(decoded.size() == data.size() &&
             std::equal(decoded.begin(), decoded.end(), data.begin()));
}

constexpr unsigned kWorkers = 3;
constexpr size_t kMarkerChunk = 1024;

// The decoders of the plan with `threads` codec threads each.
std::unique_ptr<quarn::ByteSource> threaded_stack(const Plan& plan,
                                                  std::unique_ptr<quarn::ByteSource> source,
                                                  unsigned threads) {
  for (const FormatKind kind : plan.outer_first) {
    quarn::Result<std::unique_ptr<quarn::ByteSource>> next = std::unique_ptr<quarn::ByteSource>();
    switch (kind) {
      case FormatKind::Gzip:
        // Waiting for every chunk's job, so that each input covers their use.
        next = quarn::make_gzip_decoder(std::move(source), threads, 1, kMarkerChunk, true);
        break;
      case FormatKind::Bzip2: next = quarn::make_bzip2_decoder(std::move(source), threads); break;
      case FormatKind::Xz: next = quarn::make_xz_decoder(std::move(source), threads); break;
      default: next = quarn::make_zstd_decoder(std::move(source)); break;
    }
    FUZZ_CHECK(next.has_value());
    source = std::move(*next);
  }
  return source;
}

// Everything read up to the end, a failure or the cap, and the failure.

void one_thread_and_many_agree(const Plan& plan, std::span<const uint8_t> body) {
  using quarn::fuzz::SpanSource;
  auto one = threaded_stack(plan, std::make_unique<SpanSource>(body, plan.source_piece), 1);
  // The same piece and read sizes: how much liblzma delivers before a
  // failure depends on them, whatever the threads.
  auto many = threaded_stack(plan, std::make_unique<SpanSource>(body, plan.source_piece), kWorkers);
  const quarn::fuzz::ReadOutcome a = quarn::fuzz::read_all(*one, plan.read_size, kOutputCap);
  const quarn::fuzz::ReadOutcome b = quarn::fuzz::read_all(*many, plan.read_size, kOutputCap);
  const size_t common = std::min(a.bytes.size(), b.bytes.size());
  FUZZ_CHECK(std::equal(a.bytes.begin(), a.bytes.begin() + static_cast<std::ptrdiff_t>(common),
                        b.bytes.begin()));
  if (!a.capped && !b.capped)
    FUZZ_CHECK(a.bytes.size() == b.bytes.size() && a.failure == b.failure);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const Plan plan = read_plan(data[0], data[1]);
  const std::span<const uint8_t> body(data + 2, size - 2);
  if (plan.round_trip) {
    round_trip(plan, body);
    return 0;
  }
  auto source =
      decoder_stack(plan, std::make_unique<quarn::fuzz::SpanSource>(body, plan.source_piece));
  (void)drain(*source, plan.read_size, nullptr);
  one_thread_and_many_agree(plan, body);
  return 0;
}
