// What the bzip2 encoder and decoder share: the stream's framing (its header,
// the block and end magics, the combined CRC), bits read and written most
// significant first as bzip2 stores them, and the one allocator every
// libbzip2 stream of quarn uses.
#pragma once

#include <bzlib.h>

#include <cstdint>
#include <span>
#include <vector>

#include "error/error.hpp"
#include "streams/streams.hpp"

namespace quarn::bzip2 {

// A stream starts with "BZh" and its level, '1' to '9' (100,000 bytes of
// block per step); blocks and the end marker follow at any bit offset.
inline constexpr uint8_t kStreamMagic[] = {'B', 'Z', 'h'};
inline constexpr uint64_t kStreamHeaderBits = 32;
inline constexpr bool is_level(uint8_t b) { return b >= '1' && b <= '9'; }

// Each block opens with this magic and its CRC; the stream ends with the end
// magic and the combined CRC, then zero bits up to a byte boundary.
inline constexpr uint64_t kBlockMagic = 0x314159265359;
inline constexpr uint64_t kEndMagic = 0x177245385090;
inline constexpr unsigned kMagicBits = 48;
inline constexpr unsigned kCrcBits = 32;

// The stream's CRC after a block with CRC `block`, starting from 0.
inline constexpr uint32_t combine_crc(uint32_t combined, uint32_t block) {
  return ((combined << 1) | (combined >> 31)) ^ block;
}

// libbzip2 takes its input through a non-const pointer it never writes through.
inline char* as_bz_input(const uint8_t* p) {
  return const_cast<char*>(reinterpret_cast<const char*>(p));
}

// Bits [at, at + count) of `bytes` as a number, the first bit highest.
// Precondition: count <= 57, the bits lie within `bytes`.
uint64_t read_bits(std::span<const uint8_t> bytes, uint64_t at, unsigned count);

// Bits appended most significant first into a buffer it owns; the bits of a
// byte not yet full are held apart until it is.
class BitWriter {
 public:
  BitWriter() = default;
  // Starts empty in `buffer`'s memory.
  explicit BitWriter(std::vector<uint8_t> buffer) : bytes_(std::move(buffer)) { bytes_.clear(); }

  // Appends the low `count` bits of `value`, the highest first. count <= 56.
  void put(uint64_t value, unsigned count);
  // Appends bits [from, to) of `bytes`, whatever the two bit offsets.
  void append(std::span<const uint8_t> bytes, uint64_t from, uint64_t to);
  // The whole bytes appended since the last write_to.
  std::span<const uint8_t> bytes() const { return bytes_; }
  // The bits appended since the last write_to.
  uint64_t bits() const { return uint64_t{bytes_.size()} * 8 + partial_bits_; }

  // Fills the last byte up with zero bits.
  void pad() {
    if (partial_bits_ > 0) put(0, 8 - partial_bits_);
  }
  // Every bit appended, the last byte padded with zero bits.
  std::vector<uint8_t> take() && {
    pad();
    return std::move(bytes_);
  }
  // Writes the whole bytes so far into `sink`; a partial byte stays.
  IoResult<void> write_to(ByteSink& sink);

 private:
  std::vector<uint8_t> bytes_;
  unsigned partial_ = 0;  // the bits of the byte not yet full, from its top
  unsigned partial_bits_ = 0;
};

// Installs quarn's allocator in `bz` before its Init call. libbzip2 allocates
// a stream's state (megabytes for a compressor's sorting arrays or a
// decompressor's block) when the stream starts and frees it when it ends:
// the same sizes, block after block. Each thread keeps the last few pieces it
// freed and gives them back to a request of the same size, so that a worker
// coding one block after another does not map and fault in new memory for
// each. What a thread keeps goes when the thread ends.
void use_reusing_allocator(bz_stream& bz);

}  // namespace quarn::bzip2
