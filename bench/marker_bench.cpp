// The window-less deflate decoder and the block finder timed on one thread,
// over a gzip file held in memory:
//
//   quarn_marker_bench FILE.gz [CHUNK_MIB [RUNS]]
//
// "whole": the marker decoder from the member's first block to its end (no
// markers can arise). "chunks": every CHUNK_MIB (default 4) of deflate input,
// the block finder from the chunk's start to its first candidate that decodes
// a block, then the marker decoder from there until a block ends past the
// chunk, all the way in the marker stage (as a chunk whose last 32 KiB never
// become marker-free), then its markers replaced with a made-up window.
// Rates are of output symbols, one per byte decoded.
// Each measure is printed for each of RUNS runs (default 3). Pin it to one core
// (taskset -c N): it measures one core's rate.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "streams/gzip/block_finder.hpp"
#include "streams/gzip/marker_inflate.hpp"

#include "bench_support.hpp"

namespace {

using quarn::bench::Bytes;
using quarn::bench::gzip_header_size;
using quarn::bench::read_whole;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quarn;
  if (argc < 2) {
    std::fprintf(stderr, "usage: quarn_marker_bench FILE.gz [CHUNK_MIB [RUNS]]\n");
    return 2;
  }
  const auto file = read_whole(argv[1]);
  if (!file) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const auto header = gzip_header_size(*file);
  if (!header) {
    std::fprintf(stderr, "not a gzip file\n");
    return 1;
  }
  const size_t chunk = (argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 4) << 20;
  const unsigned long runs = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 3;
  const std::span<const uint8_t> in(file->data() + *header, file->size() - *header);
  // Room for the whole output, touched once so that timing sees no page faults.
  SymbolBuffer buffer(in.size() * 12 + (size_t{1} << 20), 1);

  for (unsigned long run = 0; run < runs; ++run) {
    const auto t = Clock::now();
    const size_t room = buffer.size() - 1024;
    MarkerInflater m(in, 0, room, std::move(buffer));
    MarkerInflater::Status status;
    while ((status = m.next_block()) == MarkerInflater::Status::Block) {
    }
    const double s = seconds_since(t);
    const size_t n = m.symbols().size();
    std::printf("whole: %s, %zu symbols in %.3f s: %.1f MB/s\n",
                status == MarkerInflater::Status::Final ? "ok" : "FAILED", n, s,
                double(n) / s / 1e6);
    buffer = m.take_symbols();
    buffer.resize(buffer.capacity());
  }

  for (unsigned long run = 0; run < runs; ++run) {
    double find_s = 0;
    double decode_s = 0;
    size_t candidates = 0;
    size_t chunks = 0;
    size_t symbols = 0;
    size_t markers = 0;
    uint64_t scanned = 0;  // bit positions the finder went through
    double resolve_s = 0;
    const std::vector<uint8_t> window(kDeflateWindow, 'w');
    std::vector<uint8_t> bytes(buffer.size());
    for (size_t from = chunk; from < in.size(); from += chunk) {
      const uint64_t to = std::min<uint64_t>(uint64_t{from + chunk} * 8, uint64_t{in.size()} * 8);
      uint64_t at = uint64_t{from} * 8;
      for (;;) {
        auto t = Clock::now();
        const auto start = find_block_start(in, at, to);
        find_s += seconds_since(t);
        if (!start) break;
        ++candidates;
        t = Clock::now();
        const size_t room = buffer.size() - 1024;
        MarkerInflater m(in, start->bit, room, std::move(buffer));
        MarkerInflater::Status status = MarkerInflater::Status::Block;
        size_t blocks = 0;
        while (status == MarkerInflater::Status::Block && m.position() < to) {
          status = m.next_block();
          ++blocks;
        }
        const double s = seconds_since(t);
        const bool real = status != MarkerInflater::Status::Failed || blocks > 1;
        if (real) {
          scanned += start->bit - uint64_t{from} * 8;
          decode_s += s;
          ++chunks;
          symbols += m.symbols().size();
          for (const uint16_t v : m.symbols()) markers += is_marker(v) ? 1u : 0u;
          t = Clock::now();
          if (!resolve_markers(m.symbols(), window, bytes.data())) std::printf("unresolved\n");
          resolve_s += seconds_since(t);
        } else {
          find_s += s;
        }
        buffer = m.take_symbols();
        buffer.resize(buffer.capacity());
        if (real) break;
        at = start->last_bit + 1;
      }
    }
    std::printf("chunks: %zu of %zu MiB, %zu symbols (%.2f %% markers) in %.3f s: %.1f MB/s\n",
                chunks, chunk >> 20, symbols, 100.0 * double(markers) / double(symbols), decode_s,
                double(symbols) / decode_s / 1e6);
    std::printf("resolving markers: %.1f MB/s\n", double(symbols) / resolve_s / 1e6);
    std::printf(
        "finder: %zu candidates, %.3f s: %.3f ms a chunk, %.3f ms a candidate, %.2f ns a bit "
        "position\n",
        candidates, find_s, 1e3 * find_s / double(chunks), 1e3 * find_s / double(candidates),
        1e9 * find_s / double(scanned));
  }
  return 0;
}
