// Deflate decoding without the window: a piece of a deflate stream decoded
// from a block start inside it, before the 32 KiB that precede it are known.
// The output is 16-bit symbols: a byte, or a marker naming the position in
// the unknown window that a back-reference copied. `resolve_markers` turns
// them into bytes once the window is known. Also the pieces the block finder
// shares with the decoder: the bit reader, canonical Huffman codes and the
// dynamic block header, each refusing at least what zlib's inflate refuses,
// so that data this decoder accepts is data zlib decodes the same way.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "streams/gzip/big_buffer.hpp"

namespace quarn {

static_assert(std::endian::native == std::endian::little);

inline constexpr size_t kDeflateWindow = 32768;

// Symbols from 0x8000 on are markers: 0x8000 + i stands for byte i of the
// 32 KiB window before the piece (i = 32767 being the last byte before it).
inline constexpr uint16_t kMarkerBase = 0x8000;
constexpr bool is_marker(uint16_t symbol) { return symbol >= kMarkerBase; }

// Reads bits least significant first from a span. Reading past the end
// yields zero bits that `available` does not count.
class BitReader {
 public:
  BitReader(std::span<const uint8_t> in, uint64_t bit) : in_(in) { seek(bit); }

  // The position of the next bit, from bit 0 of the span.
  uint64_t position() const { return uint64_t{byte_} * 8 - count_; }
  void seek(uint64_t bit);
  // At least 56 bits available unless the input ends first.
  void refill() {
    if (count_ >= 56) return;
    if (byte_ + 8 <= in_.size()) {
      refill_word();
      return;
    }
    while (count_ <= 56 && byte_ < in_.size()) {
      buf_ |= uint64_t{in_[byte_++]} << count_;
      count_ += 8;
    }
  }
  // Whether `refill_word` may be called: 8 more bytes to read.
  bool can_refill_word() const { return byte_ + 8 <= in_.size(); }
  // Tops the buffer up to at least 56 bits with one load, whatever it holds.
  // Precondition: can_refill_word().
  void refill_word() {
    uint64_t word = 0;
    std::memcpy(&word, in_.data() + byte_, sizeof word);  // little-endian only
    buf_ |= word << count_;
    byte_ += (63 - count_) >> 3;
    count_ |= 56;
  }
  unsigned available() const { return count_; }
  // The next 64 bits buffered (past `available`: zeros).
  uint64_t bits() const { return buf_; }
  uint32_t peek(unsigned n) const { return static_cast<uint32_t>(buf_ & ((uint64_t{1} << n) - 1)); }
  void drop(unsigned n) {
    buf_ >>= n;
    count_ -= n;
  }
  // False when fewer than `n` bits are left.
  bool take(unsigned n, uint32_t& value) {
    if (count_ < n) refill();
    if (count_ < n) return false;
    value = peek(n);
    drop(n);
    return true;
  }
  std::span<const uint8_t> input() const { return in_; }

 private:
  std::span<const uint8_t> in_;
  uint64_t buf_ = 0;
  unsigned count_ = 0;
  size_t byte_ = 0;  // the next byte to load
};

// What a set of code lengths describes, as zlib's inflate judges it.
enum class CodeKind {
  Complete,
  Single,   // one code of length 1: incomplete, but zlib accepts it
  Empty,    // no codes: zlib accepts it for distances, until one is used
  Invalid,  // over-subscribed or otherwise incomplete: zlib refuses it
};
// `lengths`: one per symbol, each at most 15.
CodeKind code_kind(std::span<const uint8_t> lengths);

// The format's length and distance codes: each symbol's base and its
// count of extra bits.
inline constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                             15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                             67, 83, 99, 115, 131, 163, 195, 227, 258};
inline constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                             2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
inline constexpr uint16_t kDistanceBase[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
inline constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                               6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// The decoding table of a literal/length code: indexed by the next
// kRootBits bits of the input, with subtables for longer codes. An entry
// that holds literals has the sign bit set and may hold two (when both codes
// fit in the root bits); a length entry carries its base and extra bits, so
// that one lookup decodes the length; the end-of-block code, a code no
// symbol has and symbols 286 and 287 (which zlib refuses) are special
// entries. The layout is marker_inflate.cpp's.
class LiteralTable {
 public:
  static constexpr unsigned kRootBits = 11;
  // Builds the table for `lengths` (at most 288); false unless zlib would
  // decode with them (a complete code, or one code of length 1).
  bool build(std::span<const uint8_t> lengths);
  const uint32_t* entries() const { return entries_; }

 private:
  // The root, then at most one subtable of 2^(15 - kRootBits) per long code.
  uint32_t entries_[(1u << kRootBits) + 286 * (1u << (15 - kRootBits))];
};

// The decoding table of a distance code, laid out like LiteralTable's length
// entries; distance symbols 30 and 31 (which zlib refuses) and codes no
// symbol has are special entries.
class DistanceTable {
 public:
  static constexpr unsigned kRootBits = 10;
  // Builds the table for `lengths` (at most 32); false where zlib refuses
  // them (an empty code is accepted: every lookup then fails).
  bool build(std::span<const uint8_t> lengths);
  const uint32_t* entries() const { return entries_; }

 private:
  uint32_t entries_[(1u << kRootBits) + 30 * (1u << (15 - kRootBits))];
};

// A dynamic block's code lengths: `count` of `lengths`, the first
// `literals` of them for the literal/length code, the rest for distances.
struct DynamicLengths {
  uint8_t lengths[286 + 30];
  unsigned literals = 0;
  unsigned count = 0;
  std::span<const uint8_t> literal_lengths() const { return {lengths, literals}; }
  std::span<const uint8_t> distance_lengths() const {
    return {lengths + literals, count - literals};
  }
};

// Reads a dynamic block's code lengths, from just after the block type;
// false where zlib's inflate would refuse them (or the input ends). `strict`
// (the block finder) also refuses incomplete codes.
bool read_dynamic_lengths(BitReader& bits, DynamicLengths& out, bool strict);

// Decodes a deflate stream from a block start, one block at a time, into
// symbols. Every failure (damage, a false block start, the input or the
// room running out) is the same to its caller: the piece cannot be used.
class MarkerInflater {
 public:
  enum class Status { Block, Final, Failed };

  // Decodes from bit `bit` of `in`, at most `max_symbols` symbols, into
  // `buffer` (one of an earlier piece, so that its memory is used again).
  MarkerInflater(std::span<const uint8_t> in, uint64_t bit, size_t max_symbols,
                 SymbolBuffer buffer = {});

  // Decodes the next block; Final after the last block of the stream.
  Status next_block();
  // Where the next block starts (after Final: where the last one ended).
  uint64_t position() const { return bits_.position(); }
  std::span<const uint16_t> symbols() const { return {out_.data(), used_}; }
  // How many of the last symbols are certainly bytes, not markers.
  size_t marker_free() const { return used_ - marker_end_; }
  // The lowest window byte a marker names (kDeflateWindow: none).
  size_t lowest_marker() const { return lowest_marker_; }
  // The symbols, leaving the inflater empty.
  SymbolBuffer take_symbols();

 private:
  // The buffer's room past the limit: a match that starts at it, and what
  // copies write past their end.
  static constexpr size_t kRoom = 258 + 16;

  bool stored_block();
  bool coded_block(const LiteralTable& literals, const DistanceTable& distances);

  BitReader bits_;
  LiteralTable literals_;
  DistanceTable distances_;
  SymbolBuffer out_;
  size_t used_ = 0;
  size_t marker_end_ = 0;  // no marker at or after this symbol
  size_t lowest_marker_ = kDeflateWindow;
  size_t max_symbols_;
};

// Turns `symbols` into bytes with `window`, the output before them (its last
// 32 KiB count; at a stream's start fewer). False when a marker names a byte
// before `window`'s start: zlib refuses such a distance.
bool resolve_markers(std::span<const uint16_t> symbols, std::span<const uint8_t> window,
                     uint8_t* out);

}  // namespace quarn
