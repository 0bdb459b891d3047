// Raw deflate decoding for gzip members and ZIP entries. ISA-L decodes the
// data, one deflate block at a time; zlib reads every block header first and
// decodes a block again whenever ISA-L reports damage or runs out of input.
// A damaged stream therefore fails where zlib's inflate fails: with the same
// output before the failure and the same kind of failure, while intact data
// is decoded at ISA-L's speed. That holds for blocks of up to kMaxHeldBlock
// bytes of input and output, which can be decoded again; inside a larger
// block the verdict is ISA-L's alone: the same kind of failure, but its
// output may end a little before or after zlib's (ISA-L can decode a few
// damaged codes before it stops). A run of small blocks (flushed often) is
// decoded by zlib alone, its stream going on from block to block with its own
// window, since ISA-L's per-block set-up (a fresh state and a 32 KiB
// dictionary) would cost more than the block. This module owns `Inflater`.
#pragma once

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <cstdint>
#include <span>
#include <vector>

#include "error/error.hpp"

namespace quarn {

// One raw deflate stream at a time; `start` begins the next one with the
// state and buffers kept (the output buffer stays as large as the largest
// block held needed it). The caller keeps the input: `decode` is
// given every byte not consumed yet and says how many it consumed. While a
// block is being decoded its input stays unconsumed and its output held back
// (up to kMaxHeldBlock bytes of each), so that zlib can decode the block
// again from its start.
class Inflater {
 public:
  static constexpr size_t kWindowSize = 32768;
  // Above this much input or output a block is decoded by ISA-L alone: its
  // output is passed on as it comes and its input consumed.
  static constexpr size_t kMaxHeldBlock = size_t{8} << 20;

  enum class Status {
    Output,     // output() holds bytes to take before the next call
    NeedInput,  // `in` is used up; call again with more (or with `ended`)
    End,        // the final block is complete; nothing more comes out
    Corrupt,    // damaged data (zlib's verdict)
    Truncated,  // the input ended inside the stream
  };
  struct Step {
    size_t consumed = 0;  // bytes to drop from the front of `in`
    Status status = Status::NeedInput;
  };

  Inflater();
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Sets up zlib's state, the one step that can fail (no memory).
  IoResult<void> init();
  // Starts a stream at bit `bit` (0 to 7) of the next input, `history`
  // being the data before it (the last 32 KiB count): a block start where
  // decoding from the stream's start would stand there with that history.
  void start(std::span<const uint8_t> history = {}, unsigned bit = 0);
  // From now on `decode` returns Output at the end of every block, also of
  // one that decoded to nothing, so that the caller sees every block start.
  void stop_at_every_block() { every_block_ = true; }
  // Decodes from `in`, the unconsumed input; `ended` says none follows it.
  // Precondition: output() is empty. Corrupt and Truncated come only once
  // the output before them has been taken, and then stay.
  Step decode(std::span<const uint8_t> in, bool ended);

  std::span<const uint8_t> output() const { return {out_.data() + pos_, handed_ ? used_ : 0}; }
  // The caller has taken output() (held output stays).
  void clear_output() {
    if (!handed_) return;
    pos_ += used_;
    used_ = 0;
    handed_ = false;
  }
  // Between two blocks at a byte boundary, nothing held: where a stream can
  // be cut into independently decoded pieces.
  bool at_byte_boundary() const { return phase_ == Phase::Boundary && bit_ == 0; }
  // Between two blocks, the next one starting at bit boundary_bit() of the
  // next input byte.
  bool at_block_boundary() const { return phase_ == Phase::Boundary; }
  unsigned boundary_bit() const { return bit_; }
  // The last 32 KiB (or fewer) of the stream's output; meaningful between
  // blocks.
  std::span<const uint8_t> history() const {
    return {out_.data() + pos_ + (handed_ ? used_ : 0) - history_, history_};
  }
  // Bytes of history copied so far (dictionaries given to either library and
  // the buffer's moves): what a block costs beyond its own decoding.
  uint64_t history_copied() const { return copied_; }

 private:
  enum class Phase { Boundary, Header, Quick, Body, Replay, Failed, Ended };

  // Each returns nothing to continue with the next phase, or the step.
  bool read_header(std::span<const uint8_t> in, bool ended, Step& step);
  bool decode_body(std::span<const uint8_t> in, bool ended, Step& step);
  bool replay(std::span<const uint8_t> in, bool ended, Step& step);
  bool quick(std::span<const uint8_t> in, bool ended, Step& step);
  // zlib reads the current block's header afresh, at bit_ of in[0].
  void restart_zlib(std::span<const uint8_t> in);
  void start_body(std::span<const uint8_t> in);
  void start_replay();
  // The block ended at bit `end_bit` of `in`; false when output waits.
  bool finish_block(size_t end_bit, Step& step);
  // Passes the output on: it becomes history and is never replayed.
  void hand_over(Step& step);
  void fail(Status status, Step& step);
  // Room for at least one more output byte; false when the block outgrew
  // what may be held back.
  bool make_room();
  void keep_history();
  void set_zlib_dictionary();

  inflate_state isal_{};
  z_stream zlib_{};
  bool zlib_ready_ = false;
  Phase phase_ = Phase::Boundary;
  unsigned bit_ = 0;        // where the current block starts in in[0]
  bool last_ = false;       // the current block is the final one
  bool held_ = true;        // the block's input and output are kept for a replay
  size_t zlib_in_ = 0;      // bytes of `in` given to zlib
  size_t isal_in_ = 0;      // bytes of `in` given to ISA-L
  size_t history_ = 0;      // valid history bytes before the output
  bool quick_ = false;      // zlib decodes the block alone
  unsigned small_run_ = 0;  // small blocks in a row before this one
  // zlib's window holds the history: its stream goes on from the block
  // before, with no reset and no dictionary.
  bool zlib_window_ = false;
  uint64_t copied_ = 0;
  Status failure_ = Status::Corrupt;
  // The history, then the block's output from pos_: the history slides on
  // with the output and is moved back to the front only when the room after
  // it runs short, as zlib's window does.
  std::vector<uint8_t> out_;
  size_t pos_ = kWindowSize;
  size_t used_ = 0;
  bool handed_ = false;  // the output is the caller's to take
  bool every_block_ = false;
};

}  // namespace quarn
