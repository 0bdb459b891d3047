// quarn's own decoder of one bzip2 block, faster than libbzip2's and with
// its verdicts: every check libbzip2 makes on a block (the mapping table, the
// number of tables and selectors and their values, the code lengths, the
// origPtr bounds, run lengths and the block size, the block CRC) fails here
// too, and every bit pattern decodes to what libbzip2's decoding tables
// give, over-subscribed and incomplete code length sets included. A block
// this decoder refuses may still be one libbzip2 has a different word on
// (a randomised block, which is left to it), so a caller that must have
// libbzip2's verdict and failure decodes a refused block again with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

namespace quarn::bzip2 {

// Decodes one block at a time; its buffer (3.6 MB for a 900k block) is kept
// for the next block.
class BlockDecoder {
 public:
  enum class Status {
    More,   // the output span is full, more output follows
    Ended,  // the block's output is complete and its CRC matched
    Failed  // the block fails: a run length cut off at its end, or its CRC
  };

  // Reads the block whose magic starts at bit `from` of `bytes` (most
  // significant bit of each byte first) in a stream of block size `level`
  // (1 to 9, hundreds of kB): everything up to the inverse BWT. False where
  // libbzip2 fails on the block and for a randomised block; output() may
  // follow only a true. Bits past the end of `bytes` read as zeros: a block
  // that ends past it (end_bit()) is the caller's to refuse.
  bool read(std::span<const uint8_t> bytes, uint64_t from, unsigned level);

  // The bit after the block's end-of-block symbol, valid after a true read().
  uint64_t end_bit() const { return end_bit_; }

  // Writes the next output bytes of the block read into `out` and sets
  // `written` to their count: More when `out` is full, else Ended or
  // Failed. The CRC is checked over everything written since read().
  Status output(std::span<uint8_t> out, size_t& written);

  // The block's stored CRC, valid after a true read().
  uint32_t stored_crc() const { return stored_crc_; }

  static constexpr unsigned kMaxGroups = 6;
  static constexpr unsigned kMaxAlpha = 258;
  static constexpr unsigned kMaxCodeLen = 23;  // the size of libbzip2's limit and base arrays
  static constexpr unsigned kFastBits = 10;

  // One coding table, as libbzip2's limit, base and perm arrays and a
  // lookup table on the next kFastBits bits: (symbol << 5) | length, or 0
  // where the code is longer or invalid (decoded through the arrays).
  struct Table {
    int32_t limit[kMaxCodeLen];
    int32_t base[kMaxCodeLen];
    int32_t perm[kMaxAlpha];
    int32_t min_len;
    uint16_t fast[1u << kFastBits];
  };

  // Builds `table` from `lengths` (each 1 to 20) as libbzip2 does.
  static void build_table(std::span<const uint8_t> lengths, Table& table);

 private:
  struct Reader;
  bool decode_symbols(Reader& in, unsigned level);

  struct Free {
    void operator()(uint32_t* p) const { std::free(p); }
  };
  // Room for `words` in tt_; false when the memory cannot be had.
  bool reserve(size_t words);

  // The block's bytes (low 8 bits) and the inverse BWT links.
  std::unique_ptr<uint32_t[], Free> tt_;
  size_t tt_capacity_ = 0;
  uint32_t nblock_ = 0;
  uint32_t counts_[256];  // of each byte value in the block
  uint32_t stored_crc_ = 0;
  uint64_t end_bit_ = 0;
  uint32_t orig_ptr_ = 0;
  uint8_t selectors_[18002];
  unsigned n_selectors_ = 0;
  unsigned n_groups_ = 0;
  unsigned alpha_size_ = 0;
  uint8_t seq_to_unseq_[256];
  unsigned n_in_use_ = 0;
  Table tables_[kMaxGroups];

  // Output state.
  uint32_t pos_ = 0;     // the next place of the walk
  uint32_t left_ = 0;    // bytes of the walk still to read
  unsigned last_ = 256;  // the byte of the current run, 256 (none) after a run's count
  unsigned run_ = 0;     // its length so far
  uint8_t pending_byte_ = 0;
  unsigned pending_ = 0;  // copies of pending_byte_ still to write
  uint32_t crc_ = 0;
};

}  // namespace quarn::bzip2
