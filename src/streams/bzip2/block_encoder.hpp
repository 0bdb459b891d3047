// quarn's own bzip2 block encoder: one block, as the bytes libbzip2's first
// run-length stage put into it, to the bits libbzip2 1.0.8 writes for it,
// bit for bit. The Burrows-Wheeler transform comes from a suffix sorter
// (libdivsufsort) run on the block's least rotation; the second run-length
// stage, the choice of Huffman tables, the selectors and the bit layout are
// libbzip2's own. A block whose rotations are not all distinct (a proper
// power, u^k with k >= 2) is left to libbzip2: the order libbzip2 gives
// equal rotations is its sorter's, not one any other sorter reproduces.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quarn::bzip2 {

// One encoded block: `bits` bits in `bytes`, most significant bit first,
// from the block magic to the last Huffman code; the last byte is filled up
// with zero bits. `crc` is the block CRC (of the bytes before the first
// run-length stage), the one the stream's combined CRC folds in.
struct EncodedBlock {
  std::vector<uint8_t> bytes;
  size_t bits = 0;
  uint32_t crc = 0;
};

// The most bytes a block holds after the first run-length stage: 900,000 at
// level 9, less 19, and up to 5 bytes that the run closing it may add.
inline constexpr size_t kMaxBlockBytes = 900000 - 19 + 5;

// Where a block's encoding spent its time, in seconds, added to by each
// encode_block given one: for measurements.
struct BlockEncoderTimes {
  double prepare = 0;  // the least rotation, the CRC
  double sort = 0;     // the suffix sort
  double mtf = 0;      // the transform read out, MTF and the second run-length stage
  double tables = 0;   // the Huffman tables and selectors
  double output = 0;   // the bits written
};

// Encodes `block` (1 to kMaxBlockBytes bytes, as libbzip2's first stage
// writes them: runs of 4 to 255 equal bytes as four bytes and a count, the
// counts at the ascending offsets `counts`) as libbzip2 would. Returns nothing for a block that is
// a proper power, or when the sorter finds no memory: that block is libbzip2's to encode. Throws
// std::bad_alloc when memory runs out.
std::optional<EncodedBlock> encode_block(std::span<const uint8_t> block,
                                         std::span<const uint32_t> counts,
                                         BlockEncoderTimes* times = nullptr);

}  // namespace quarn::bzip2
