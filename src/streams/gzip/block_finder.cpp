#include "streams/gzip/block_finder.hpp"

#include <algorithm>
#include <array>
#include <bit>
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

// The code length code's share of the code space for each four lengths of
// 3 bits: a complete code fills 128.
constexpr std::array<uint16_t, 4096> precode_space() {
  std::array<uint16_t, 4096> space{};
  for (unsigned v = 0; v < 4096; ++v) {
    for (unsigned i = 0; i < 4; ++i) {
      const unsigned l = (v >> (3 * i)) & 7;
      if (l != 0) space[v] = static_cast<uint16_t>(space[v] + (128u >> l));
    }
  }
  return space;
}
constexpr std::array<uint16_t, 4096> kPrecodeSpace = precode_space();

// A dynamic header at `at` that passed the checks of its first 13 bits,
// `hclen` its code length count field: the code length code complete, then
// the whole header.
bool dynamic_at(std::span<const uint8_t> in, uint64_t at, unsigned hclen) {
  const uint64_t lengths = bits_at(in, at + 17) & ((uint64_t{1} << (3 * (hclen + 4))) - 1);
  unsigned space = 0;
  for (unsigned shift = 0; shift < 60; shift += 12)
    space += kPrecodeSpace[(lengths >> shift) & 0xFFF];
  if (space != 128) return false;
  BitReader bits(in, at + 3);
  DynamicLengths header;
  return read_dynamic_lengths(bits, header, true);
}

// A stored block whose LEN and NLEN start at byte `boundary`: its earliest
// start, the header and the padding before the boundary all zero bits.
std::optional<BlockStart> stored_before(std::span<const uint8_t> in, size_t boundary) {
  if (boundary + 4 > in.size()) return std::nullopt;
  const unsigned len = in[boundary] | unsigned{in[boundary + 1]} << 8;
  const unsigned nlen = in[boundary + 2] | unsigned{in[boundary + 3]} << 8;
  if ((len ^ 0xFFFFu) != nlen) return std::nullopt;
  // The zero bits just before the boundary, at most the 10 a header and its
  // padding can take; bit 0 of the input ends them.
  const auto below = static_cast<uint16_t>(unsigned{in[boundary - 1]} << 8 |
                                           (boundary >= 2 ? in[boundary - 2] : 0xFFu));
  const auto zeros = std::min(static_cast<unsigned>(std::countl_zero(below)), 10u);
  if (zeros < 3) return std::nullopt;
  const uint64_t end = uint64_t{boundary} * 8;
  return BlockStart{end - zeros, end - 3};
}

}  // namespace

// 32 positions a step: the checks of a dynamic header's first 13 bits (not
// final, type 2, HLIT and HDIST at most 29) on all of them at once from one
// 64-bit load; the few that pass go on to dynamic_at. Stored blocks are
// looked for at the byte boundaries whose headers may start in the step.
std::optional<BlockStart> find_block_start(std::span<const uint8_t> in, uint64_t from,
                                           uint64_t to) {
  to = std::min<uint64_t>(to, uint64_t{in.size()} * 8);
  for (uint64_t step = from / 8 * 8; step < to; step += 32) {
    const uint64_t w = bits_at(in, step);
    uint64_t candidates = ~w & ~(w >> 1) & (w >> 2) & ~(w >> 4 & w >> 5 & w >> 6 & w >> 7) &
                          ~(w >> 9 & w >> 10 & w >> 11 & w >> 12) & 0xFFFFFFFF;
    const uint64_t first = std::max(step, from);
    const uint64_t last = std::min(step + 32, to);  // positions first..last-1
    candidates &= ~uint64_t{0} << (first - step);
    if (last - step < 32) candidates &= (uint64_t{1} << (last - step)) - 1;
    // A stored block's first start at or after `from`; the boundaries' ranges
    // of starts follow each other, so the first that is here is the least.
    std::optional<BlockStart> stored;
    uint64_t stored_at = last;
    for (size_t boundary = static_cast<size_t>(step / 8) + 1; boundary <= step / 8 + 5;
         ++boundary) {
      const auto s = stored_before(in, boundary);
      if (!s) continue;
      const uint64_t at = std::max(s->bit, from);
      if (at > s->last_bit || at < first) continue;
      if (at < last) {
        stored = s;
        stored_at = at;
      }
      break;
    }
    for (; candidates != 0; candidates &= candidates - 1) {
      const auto i = static_cast<unsigned>(std::countr_zero(candidates));
      const uint64_t at = step + i;
      if (at > stored_at) return stored;
      if (dynamic_at(in, at, static_cast<unsigned>(w >> (i + 13)) & 15)) return BlockStart{at, at};
    }
    if (stored) return stored;
  }
  return std::nullopt;
}

}  // namespace quarn
