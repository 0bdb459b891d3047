// The bit reading and writing the bzip2 encoder and decoder share, against
// a plain list of bits: every pair of bit offsets, pieces shorter and longer
// than one word, pieces that end at the last bit of their buffer.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "streams/bzip2/bzip2_bits.hpp"

namespace quarn {
namespace {

using Bits = std::vector<bool>;

Bits bits_of(const std::vector<uint8_t>& bytes, uint64_t from, uint64_t to) {
  Bits out;
  for (uint64_t i = from; i < to; ++i) out.push_back((bytes[i / 8] >> (7 - i % 8)) & 1);
  return out;
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (uint8_t& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

TEST(Bzip2Bits, ReadBitsAtEveryOffset) {
  const auto bytes = random_bytes(16, 1);
  for (uint64_t at = 0; at < 64; ++at) {
    for (unsigned count = 0; count <= 57 && at + count <= 128; ++count) {
      const Bits want = bits_of(bytes, at, at + count);
      uint64_t v = 0;
      for (const bool b : want) v = (v << 1) | (b ? 1 : 0);
      ASSERT_EQ(bzip2::read_bits(bytes, at, count), v) << at << " " << count;
    }
  }
}

TEST(Bzip2Bits, AppendKeepsEveryBitWhateverTheOffsets) {
  const auto source = random_bytes(200, 2);
  for (unsigned held = 0; held < 16; ++held) {
    for (uint64_t from = 0; from < 16; ++from) {
      for (const uint64_t length : {0u, 1u, 7u, 55u, 56u, 57u, 113u, 800u}) {
        // Pieces inside the buffer and pieces that end at its last bit.
        for (const uint64_t end : {from + length, uint64_t{source.size()} * 8 - from}) {
          const uint64_t start = end - length;
          SCOPED_TRACE(std::to_string(held) + " held, bits " + std::to_string(start) + " to " +
                       std::to_string(end));
          bzip2::BitWriter writer(std::vector<uint8_t>(3, 0xAA));
          writer.put(0x5A5A, held);
          writer.append(source, start, end);
          writer.put(1, 1);
          EXPECT_EQ(writer.bits(), held + length + 1);
          const std::vector<uint8_t> out = std::move(writer).take();
          ASSERT_EQ(out.size(), (held + length + 1 + 7) / 8);
          Bits want = bits_of({0x5A, 0x5A}, 16 - held, 16);
          const Bits piece = bits_of(source, start, end);
          want.insert(want.end(), piece.begin(), piece.end());
          want.push_back(true);
          while (want.size() % 8 != 0) want.push_back(false);
          EXPECT_EQ(bits_of(out, 0, out.size() * 8), want);
        }
      }
    }
  }
}

}  // namespace
}  // namespace quarn
