#include "streams/gzip/block_finder.hpp"

#include <algorithm>
#include <cstring>

#include "streams/gzip/marker_inflate.hpp"

namespace quarn {

namespace {

// 64 bits of `in` from bit `at`, zeros past its end.
uint64_t bits_at(std::span<const uint8_t> in, uint64_t at) {
  const auto byte = static_cast<size_t>(at / 8);
  uint64_t word = 0;
  if (byte + 8 <= in.size()) {
    std::memcpy(&word, in.data() + byte, sizeof word);
  } else {
    for (size_t i = byte; i < in.size(); ++i) word |= uint64_t{in[i]} << (8 * (i - byte));
  }
  return word >> (at % 8);
}

bool bit_is_zero(std::span<const uint8_t> in, uint64_t at) {
  return ((unsigned{in[static_cast<size_t>(at / 8)]} >> (at % 8)) & 1u) == 0;
}

// A stored block whose header starts at `at`: the header and the padding up
// to the byte boundary all zero, then LEN and its complement.
std::optional<BlockStart> stored_at(std::span<const uint8_t> in, uint64_t at) {
  const uint64_t boundary = (at + 3 + 7) / 8;
  if (boundary + 4 > in.size()) return std::nullopt;
  const auto bits = static_cast<unsigned>(boundary * 8 - at);
  if ((bits_at(in, at) & ((uint64_t{1} << bits) - 1)) != 0) return std::nullopt;
  const auto b = static_cast<size_t>(boundary);
  const unsigned len = in[b] | unsigned{in[b + 1]} << 8;
  const unsigned nlen = in[b + 2] | unsigned{in[b + 3]} << 8;
  if ((len ^ 0xFFFFu) != nlen) return std::nullopt;
  BlockStart start{at, boundary * 8 - 3};
  // The earliest start: the zero bits before `at` still in the header's reach.
  while (start.bit > 0 && start.bit > boundary * 8 - 10 && bit_is_zero(in, start.bit - 1))
    --start.bit;
  return start;
}

// The cheap checks of a dynamic header, then the whole header.
bool dynamic_at(std::span<const uint8_t> in, uint64_t at) {
  const uint64_t w = bits_at(in, at);
  if ((w & 7) != 4) return false;  // not final, type 2
  if (((w >> 3) & 31) > 29 || ((w >> 8) & 31) > 29) return false;
  const auto precode_count = static_cast<unsigned>((w >> 13) & 15) + 4;
  // The code length code must be complete: the lengths' shares sum to 2^7.
  const uint64_t lengths = bits_at(in, at + 17);
  unsigned sum = 0;
  for (unsigned i = 0; i < precode_count; ++i) {
    const auto l = static_cast<unsigned>((lengths >> (3 * i)) & 7);
    if (l != 0) sum += 128u >> l;
  }
  if (sum != 128) return false;
  BitReader bits(in, at + 3);
  DynamicLengths header;
  return read_dynamic_lengths(bits, header, true);
}

}  // namespace

std::optional<BlockStart> find_block_start(std::span<const uint8_t> in, uint64_t from,
                                           uint64_t to) {
  to = std::min<uint64_t>(to, uint64_t{in.size()} * 8);
  for (uint64_t at = from; at < to; ++at) {
    if (dynamic_at(in, at)) return BlockStart{at, at};
    if (auto stored = stored_at(in, at)) return stored;
  }
  return std::nullopt;
}

}  // namespace quarn
