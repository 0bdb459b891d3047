// Times bzip2 block encoding on one thread, block by block: a file is cut
// into the blocks libbzip2 makes at level 6 (its first run-length stage),
// and each block is encoded by quarn's block encoder, whose stages are timed
// apart (prepare: least rotation and CRC; sort; MTF; tables; output), and,
// for comparison, by libbzip2 as a one-block stream.
//
//   quarn_bzip2_blocks FILE [ours|libbzip2|both]
//
// Prints one line per encoder with the seconds it took.
#include <bzlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "streams/bzip2/block_encoder.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

struct Block {
  std::vector<uint8_t> raw;   // the bytes before the first stage
  std::vector<uint8_t> runs;  // after it
  std::vector<uint32_t> counts;
};

// libbzip2's first stage at level 6, and where it ends a block.
std::vector<Block> cut(const std::vector<uint8_t>& data) {
  constexpr size_t kFull = 600000 - 19;
  std::vector<Block> blocks(1);
  for (size_t i = 0; i < data.size();) {
    size_t run = 1;
    while (i + run < data.size() && run < 255 && data[i + run] == data[i]) ++run;
    Block& b = blocks.back();
    b.raw.insert(b.raw.end(), data.begin() + static_cast<std::ptrdiff_t>(i),
                 data.begin() + static_cast<std::ptrdiff_t>(i + run));
    b.runs.insert(b.runs.end(), std::min<size_t>(run, 4), data[i]);
    if (run >= 4) {
      b.counts.push_back(static_cast<uint32_t>(b.runs.size()));
      b.runs.push_back(static_cast<uint8_t>(run - 4));
    }
    i += run;
    if (b.runs.size() >= kFull && i < data.size()) blocks.emplace_back();
  }
  return blocks;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: quarn_bzip2_blocks FILE [ours|libbzip2|both]\n");
    return 2;
  }
  const std::string which = argc > 2 ? argv[2] : "both";
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), {});
  const std::vector<Block> blocks = cut(data);

  if (which != "libbzip2") {
    quarn::bzip2::BlockEncoderTimes t;
    size_t powers = 0, bits = 0;
    const auto start = Clock::now();
    for (const Block& b : blocks) {
      const auto out = quarn::bzip2::encode_block(b.runs, b.counts, &t);
      if (out)
        bits += out->bits;
      else
        ++powers;
    }
    std::printf(
        "ours: %.3f s for %zu blocks (%zu proper powers left out): prepare %.3f, sort %.3f, "
        "mtf %.3f, tables %.3f, output %.3f; %zu bytes\n",
        since(start), blocks.size(), powers, t.prepare, t.sort, t.mtf, t.tables, t.output,
        bits / 8);
  }
  if (which != "ours") {
    std::vector<char> out(1 << 21);
    size_t bytes = 0;
    const auto start = Clock::now();
    for (const Block& b : blocks) {
      auto len = static_cast<unsigned>(out.size());
      std::vector<uint8_t> raw = b.raw;
      if (BZ2_bzBuffToBuffCompress(out.data(), &len, reinterpret_cast<char*>(raw.data()),
                                   static_cast<unsigned>(raw.size()), 6, 0, 30) != BZ_OK)
        return 1;
      bytes += len;
    }
    std::printf("libbzip2: %.3f s for %zu blocks; %zu bytes\n", since(start), blocks.size(), bytes);
  }
  return 0;
}
