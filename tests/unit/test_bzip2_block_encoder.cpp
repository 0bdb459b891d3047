#include "streams/bzip2/block_encoder.hpp"
#include "streams/bzip2/bzip2_bits.hpp"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <bit>
#include <optional>
#include <random>
#include <string>

#include "error/error.hpp"
#include "memory_streams.hpp"

namespace quarn {
namespace {

using test::Bytes;

// libbzip2's first stage over all of `raw`: runs of 4 to 255 equal bytes
// become four bytes and a count of the rest.
struct FirstStage {
  Bytes bytes;
  std::vector<uint32_t> counts;  // where the counts are
};

FirstStage first_stage(const Bytes& raw) {
  FirstStage out;
  for (size_t i = 0; i < raw.size();) {
    size_t run = 1;
    while (i + run < raw.size() && run < 255 && raw[i + run] == raw[i]) ++run;
    out.bytes.insert(out.bytes.end(), std::min<size_t>(run, 4), raw[i]);
    if (run >= 4) {
      out.counts.push_back(static_cast<uint32_t>(out.bytes.size()));
      out.bytes.push_back(static_cast<uint8_t>(run - 4));
    }
    i += run;
  }
  return out;
}

std::optional<bzip2::EncodedBlock> encode(const Bytes& raw) {
  const FirstStage block = first_stage(raw);
  return bzip2::encode_block(block.bytes, block.counts);
}

// The only block of libbzip2's stream for `raw`, as our encoder hands it
// out: from the block magic on, the last byte filled with zero bits.
bzip2::EncodedBlock libbzip2_block(const Bytes& raw, int level) {
  std::vector<char> out(raw.size() + raw.size() / 50 + 1024);
  auto len = static_cast<unsigned>(out.size());
  Bytes in = raw;
  QUARN_ASSERT(BZ2_bzBuffToBuffCompress(out.data(), &len, reinterpret_cast<char*>(in.data()),
                                        static_cast<unsigned>(in.size()), level, 0, 30) == BZ_OK);
  const Bytes stream(out.begin(), out.begin() + len);
  const size_t total = 8 * stream.size();
  for (size_t pad = 0; pad < 8; ++pad) {
    const size_t magic_at = total - pad - 80;
    if (bzip2::read_bits(stream, magic_at, 48) != 0x177245385090) continue;
    bzip2::EncodedBlock block;
    block.bits = magic_at - 32;
    block.crc = static_cast<uint32_t>(bzip2::read_bits(stream, 32 + 48, 32));
    EXPECT_EQ(block.crc, bzip2::read_bits(stream, magic_at + 48, 32))
        << "one block: the combined CRC is its CRC";
    for (size_t bit = 0; bit < block.bits; bit += 8) {
      const auto n = static_cast<unsigned>(std::min<size_t>(8, block.bits - bit));
      block.bytes.push_back(static_cast<uint8_t>(bzip2::read_bits(stream, 32 + bit, n) << (8 - n)));
    }
    return block;
  }
  QUARN_UNREACHABLE("no end-of-stream magic");
}

Bytes random_bytes(size_t n, uint32_t seed, unsigned range = 256) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng() % range);
  return out;
}

// Words of a small vocabulary with Zipf-like frequencies, as text has.
Bytes text_like(size_t n, uint32_t seed) {
  static const char* const kWords[] = {
      "the ",   "of ",     "and ",      "a ",     "to ",      "in ",      "is ",         "quarn ",
      "block ", "stream ", "compress ", "sort\n", "Burrows ", "Wheeler ", "transform, ", "\t{ }\n"};
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < n) {
    const size_t pick =
        std::min<size_t>(15, static_cast<size_t>(std::countr_zero(rng() | 0x8000u)));
    const std::string w = kWords[pick];
    out.insert(out.end(), w.begin(), w.end());
  }
  out.resize(n);
  return out;
}

// Bytes whose values are geometrically distributed (k with probability
// 2^-(k+1)), without runs: counts that far apart make Huffman codes longer
// than 17 bits, which libbzip2 then shortens by halving the counts.
Bytes skewed(size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) {
    const auto k = static_cast<unsigned>(std::countr_zero(rng() | (uint64_t{1} << 63)));
    out[i] = static_cast<uint8_t>(k * 37);
    if (i >= 3 && out[i] == out[i - 1] && out[i] == out[i - 2] && out[i] == out[i - 3]) out[i] ^= 1;
  }
  return out;
}

Bytes repeat(const Bytes& unit, size_t times) {
  Bytes out;
  for (size_t i = 0; i < times; ++i) out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

struct Case {
  std::string name;
  Bytes raw;
};

std::vector<Case> block_cases() {
  std::vector<Case> cases = {
      {"one byte", {'x'}},
      {"two bytes, descending", {'b', 'a'}},
      {"two bytes, ascending", {'a', 'b'}},
      {"a run of four", {7, 7, 7, 7}},
      {"a run of 1000", Bytes(1000, 0)},
      {"the first stage's counts among the bytes",
       [] {
         Bytes b = repeat({4, 4, 4, 4, 4, 4, 4, 4, 5}, 300);
         b.push_back(9);
         return b;
       }()},
      {"text-like", text_like(500000, 1)},
      {"random", random_bytes(850000, 2)},
      {"random, four values", random_bytes(300000, 3, 4)},
      {"geometric, long codes", skewed(800000, 4)},
      {"a power with one byte more",
       [] {
         Bytes b = repeat(text_like(777, 5), 300);
         b.push_back('!');
         return b;
       }()},
      {"a power with one byte changed",
       [] {
         Bytes b = repeat(random_bytes(1000, 6), 200);
         b[123456] ^= 1;
         return b;
       }()},
      {"two halves, the second a copy but one",
       [] {
         Bytes half = text_like(20000, 7);
         Bytes b = half;
         half.back() ^= 0x20;
         b.insert(b.end(), half.begin(), half.end());
         return b;
       }()},
  };
  // Small blocks, where libbzip2 sorts with its fallback sort and chooses
  // two to six tables by the number of symbols.
  std::mt19937 rng(8);
  for (size_t size : {3u, 17u, 150u, 199u, 200u, 420u, 599u, 600u, 1199u, 1200u, 2399u, 2400u,
                      9999u, 10000u, 30000u}) {
    const auto seed = static_cast<uint32_t>(rng());
    const auto range = static_cast<unsigned>(1 + rng() % 256);
    cases.push_back({"random, " + std::to_string(size), random_bytes(size, seed, range)});
    cases.push_back({"text, " + std::to_string(size), text_like(size, seed)});
  }
  return cases;
}

TEST(Bzip2BlockEncoder, WritesLibbzip2sBitsForEveryBlockThatIsNoPower) {
  for (const Case& c : block_cases()) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(first_stage(c.raw).bytes.size(), 899981u);
    const auto ours = encode(c.raw);
    ASSERT_TRUE(ours.has_value());
    const bzip2::EncodedBlock theirs = libbzip2_block(c.raw, 9);
    EXPECT_EQ(ours->crc, theirs.crc);
    EXPECT_EQ(ours->bits, theirs.bits);
    EXPECT_TRUE(ours->bytes == theirs.bytes);
  }
}

// Where a level's block is full, the largest blocks of each level.
TEST(Bzip2BlockEncoder, FullBlocksOfEachLevel) {
  for (int level : {1, 6, 9}) {
    SCOPED_TRACE(level);
    const size_t full = 100000 * static_cast<size_t>(level) - 19;
    for (Bytes raw : {random_bytes(full, 9, 255), text_like(full, 10)}) {
      // Bytes without runs of four, so that the block is the raw bytes.
      for (size_t i = 3; i < raw.size(); ++i)
        if (raw[i] == raw[i - 1] && raw[i] == raw[i - 2] && raw[i] == raw[i - 3]) raw[i] ^= 1;
      const auto ours = encode(raw);
      ASSERT_TRUE(ours.has_value());
      const bzip2::EncodedBlock theirs = libbzip2_block(raw, level);
      EXPECT_EQ(ours->bits, theirs.bits);
      EXPECT_TRUE(ours->bytes == theirs.bytes);
    }
  }
}

TEST(Bzip2BlockEncoder, LeavesProperPowersToLibbzip2) {
  const Case powers[] = {
      {"two equal bytes", {'a', 'a'}},
      {"three equal bytes", {'z', 'z', 'z'}},
      {"a period of two", repeat({'a', 'b'}, 1000)},
      {"text repeated", repeat(text_like(5000, 11), 7)},
      // 255 zeros are four zeros and a count of 251, five bytes each time.
      {"zeros, whole runs", Bytes(255 * 1000, 0)},
  };
  for (const Case& c : powers) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(encode(c.raw).has_value());
  }
}

}  // namespace
}  // namespace quarn
