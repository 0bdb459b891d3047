#include "streams/gzip/inflate.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "streams/gzip/deflate.hpp"

namespace quarn {

namespace {

constexpr size_t kInitialOutput = 256 * 1024;
// Less room than this after the output moves the history back to the front.
constexpr size_t kMinRoom = 32 * 1024;
// A block that took less input than this is small: after two small blocks
// in a row (one alone is often the tail of a flushed chunk) the next block
// goes to zlib alone, which gives it up (and ISA-L takes the block from its
// start) once it has read this much input or written kQuickOutput bytes.
constexpr size_t kQuickInput = 1024;
constexpr size_t kQuickOutput = 16 * 1024;
constexpr unsigned kQuickRun = 2;
// zlib's data_type on return: the bits left in the last byte taken, plus
// these flags.
constexpr int kZlibLastBlock = 64;
constexpr int kZlibBlockEnd = 128;
constexpr int kZlibHeaderEnd = 256;
constexpr int kZlibUnusedBits = 7;

// Both libraries count in 32 bits.
uint32_t clamp32(size_t n) {
  return static_cast<uint32_t>(std::min<size_t>(n, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

Inflater::Inflater() : out_(kWindowSize + kInitialOutput) {}

Inflater::~Inflater() {
  if (zlib_ready_) inflateEnd(&zlib_);
}

IoResult<void> Inflater::init() {
  if (init_raw_inflate(zlib_) != Z_OK)
    return unexpected(IoFailure::message("failed to initialise the deflate decoder"));
  zlib_ready_ = true;
  isal_inflate_init(&isal_);
  start();
  return {};
}

void Inflater::start(std::span<const uint8_t> history, unsigned bit) {
  QUARN_ASSERT(bit < 8);
  phase_ = Phase::Boundary;
  bit_ = bit;
  used_ = 0;
  handed_ = false;
  small_run_ = 0;
  zlib_window_ = false;
  pos_ = kWindowSize;
  history_ = std::min(history.size(), kWindowSize);
  if (history_ > 0)
    std::memcpy(out_.data() + kWindowSize - history_, history.data() + history.size() - history_,
                history_);
}

Inflater::Step Inflater::decode(std::span<const uint8_t> in, bool ended) {
  QUARN_ASSERT(!handed_);
  Step step;
  for (;;) {
    const std::span<const uint8_t> rest = in.subspan(step.consumed);
    bool go_on = false;
    switch (phase_) {
      case Phase::Boundary:
        if (rest.empty()) {
          if (ended) fail(Status::Truncated, step);
          return step;
        }
        held_ = true;
        quick_ = small_run_ >= kQuickRun;
        if (quick_ && zlib_window_) {
          // zlib stands at this block, holding the bits left of rest[0].
          zlib_in_ = bit_ > 0 ? 1 : 0;
          phase_ = Phase::Header;
        } else {
          restart_zlib(rest);
        }
        go_on = true;
        break;
      case Phase::Header: go_on = read_header(rest, ended, step); break;
      case Phase::Quick: go_on = quick(rest, ended, step); break;
      case Phase::Body: go_on = decode_body(rest, ended, step); break;
      case Phase::Replay: go_on = replay(rest, ended, step); break;
      case Phase::Failed: step.status = failure_; return step;
      case Phase::Ended: step.status = Status::End; return step;
    }
    if (!go_on) return step;
  }
}

// zlib reads the header alone (Z_TREES stops right after it): a header it
// refuses fails the block before ISA-L could decode anything of it.
bool Inflater::read_header(std::span<const uint8_t> in, bool ended, Step& step) {
  uint8_t none = 0;
  zlib_.next_in = const_cast<Bytef*>(in.data() + zlib_in_);
  zlib_.avail_in = clamp32(in.size() - zlib_in_);
  zlib_.next_out = &none;
  zlib_.avail_out = 0;
  const int rc = inflate(&zlib_, Z_TREES);
  zlib_in_ = static_cast<size_t>(zlib_.next_in - in.data());
  if (rc == Z_DATA_ERROR || rc == Z_MEM_ERROR) {
    fail(Status::Corrupt, step);
    return false;
  }
  if ((zlib_.data_type & kZlibHeaderEnd) == 0) {
    if (ended && zlib_in_ == in.size()) {
      fail(Status::Truncated, step);
    } else {
      step.status = Status::NeedInput;
    }
    return false;
  }
  last_ = (zlib_.data_type & kZlibLastBlock) != 0;
  if (quick_) {
    if (!zlib_window_) set_zlib_dictionary();
    zlib_window_ = true;
    phase_ = Phase::Quick;
  } else {
    start_body(in);
  }
  return true;
}

void Inflater::restart_zlib(std::span<const uint8_t> in) {
  inflateReset(&zlib_);
  inflatePrime(&zlib_, static_cast<int>(8 - bit_), in[0] >> bit_);
  zlib_in_ = 1;
  zlib_window_ = false;
  phase_ = Phase::Header;
}

void Inflater::set_zlib_dictionary() {
  if (history_ == 0) return;
  inflateSetDictionary(&zlib_, out_.data() + pos_ - history_, static_cast<uInt>(history_));
  copied_ += history_;
}

// zlib decodes a block that is expected to be small, whole: its output is
// final. A block that turns out larger is given to ISA-L from its start.
bool Inflater::quick(std::span<const uint8_t> in, bool ended, Step& step) {
  for (;;) {
    if (zlib_in_ >= kQuickInput || used_ >= kQuickOutput) {
      used_ = 0;
      quick_ = false;
      restart_zlib(in);
      return true;
    }
    const bool room = make_room();
    QUARN_ASSERT(room);
    zlib_.next_in = const_cast<Bytef*>(in.data() + zlib_in_);
    zlib_.avail_in = clamp32(std::min(in.size(), kQuickInput) - zlib_in_);
    zlib_.next_out = out_.data() + pos_ + used_;
    zlib_.avail_out = clamp32(std::min(out_.size() - pos_, kQuickOutput) - used_);
    const uInt space = zlib_.avail_out;
    const int rc = inflate(&zlib_, Z_BLOCK);
    zlib_in_ = static_cast<size_t>(zlib_.next_in - in.data());
    used_ += space - zlib_.avail_out;
    // A block that ends where its header does (an empty stored block) comes
    // back as Z_BUF_ERROR: nothing was consumed or written.
    const bool going = rc == Z_OK || rc == Z_BUF_ERROR;
    if (rc == Z_STREAM_END || (going && (zlib_.data_type & kZlibBlockEnd) != 0))
      return finish_block(zlib_in_ * 8 - static_cast<size_t>(zlib_.data_type & kZlibUnusedBits),
                          step);
    if (rc == Z_DATA_ERROR || rc == Z_MEM_ERROR) {
      fail(Status::Corrupt, step);
      return false;
    }
    if (zlib_.avail_out == 0 || zlib_in_ < in.size()) continue;
    if (ended) {
      fail(Status::Truncated, step);
    } else {
      step.status = Status::NeedInput;
    }
    return false;
  }
}

// ISA-L decodes one block: its stream restarts at the block with the history
// as dictionary, and the block is marked final so that ISA-L stops at its end.
void Inflater::start_body(std::span<const uint8_t> in) {
  isal_inflate_reset(&isal_);
  if (history_ > 0) {
    auto* dict = out_.data() + pos_ - history_;
    const int rc = isal_inflate_set_dict(&isal_, dict, static_cast<uint32_t>(history_));
    QUARN_ASSERT(rc == COMP_OK);
    copied_ += history_;
  }
  isal_.read_in = (static_cast<unsigned>(in[0]) >> bit_) | 1u;
  isal_.read_in_length = static_cast<int32_t>(8 - bit_);
  isal_in_ = 1;
  phase_ = Phase::Body;
}

bool Inflater::decode_body(std::span<const uint8_t> in, bool ended, Step& step) {
  for (;;) {
    if (isal_in_ > kMaxHeldBlock) held_ = false;
    if (!make_room()) {
      held_ = false;
      hand_over(step);
      return false;
    }
    isal_.next_in = const_cast<uint8_t*>(in.data() + isal_in_);
    isal_.avail_in = clamp32(in.size() - isal_in_);
    isal_.next_out = out_.data() + pos_ + used_;
    isal_.avail_out = clamp32(out_.size() - pos_ - used_);
    const uint32_t room = isal_.avail_out;
    const int rc = isal_inflate(&isal_);
    isal_in_ = static_cast<size_t>(isal_.next_in - in.data());
    used_ += room - isal_.avail_out;
    if (rc < 0) {
      if (!held_) {
        fail(Status::Corrupt, step);
        return false;
      }
      start_replay();
      return true;
    }
    if (isal_.block_state == ISAL_BLOCK_FINISH)
      return finish_block(isal_in_ * 8 - static_cast<size_t>(isal_.read_in_length), step);
    if (isal_.avail_out == 0 || isal_.avail_in > 0) continue;
    // ISA-L has taken every byte: the block goes on past `in`.
    if (!held_) {
      step.consumed += isal_in_;
      isal_in_ = 0;
    }
    if (ended && held_) {
      start_replay();
      return true;
    }
    if (ended) {
      fail(Status::Truncated, step);
    } else if (!held_ && used_ > 0) {
      hand_over(step);
    } else {
      step.status = Status::NeedInput;
    }
    return false;
  }
}

// zlib decodes the block from the end of its header, which it read before,
// with the same history; its result stands, ISA-L's output is dropped.
void Inflater::start_replay() {
  used_ = 0;
  set_zlib_dictionary();
  phase_ = Phase::Replay;
}

bool Inflater::replay(std::span<const uint8_t> in, bool ended, Step& step) {
  for (;;) {
    // zlib's output is final: it can be passed on whenever the buffer fills.
    if (!make_room()) {
      hand_over(step);
      return false;
    }
    zlib_.next_in = const_cast<Bytef*>(in.data() + zlib_in_);
    zlib_.avail_in = clamp32(in.size() - zlib_in_);
    zlib_.next_out = out_.data() + pos_ + used_;
    zlib_.avail_out = clamp32(out_.size() - pos_ - used_);
    const uInt room = zlib_.avail_out;
    const int rc = inflate(&zlib_, Z_BLOCK);
    zlib_in_ = static_cast<size_t>(zlib_.next_in - in.data());
    used_ += room - zlib_.avail_out;
    if (rc == Z_STREAM_END || (rc == Z_OK && (zlib_.data_type & kZlibBlockEnd) != 0))
      return finish_block(zlib_in_ * 8 - static_cast<size_t>(zlib_.data_type & kZlibUnusedBits),
                          step);
    if (rc == Z_DATA_ERROR || rc == Z_MEM_ERROR) {
      fail(Status::Corrupt, step);
      return false;
    }
    if (zlib_.avail_out == 0 || zlib_in_ < in.size()) continue;
    if (ended) {
      fail(Status::Truncated, step);
    } else if (used_ > 0) {
      hand_over(step);
    } else {
      step.status = Status::NeedInput;
    }
    return false;
  }
}

bool Inflater::finish_block(size_t end_bit, Step& step) {
  // A block with no output (the empty stored block of a flush) says nothing
  // of the blocks around it.
  if (used_ > 0 || !held_) small_run_ = held_ && end_bit < kQuickInput * 8 ? small_run_ + 1 : 0;
  // Only a block zlib decoded whole leaves zlib's window right.
  if (phase_ != Phase::Quick) zlib_window_ = false;
  if (last_) {
    step.consumed += (end_bit + 7) / 8;
    phase_ = Phase::Ended;
  } else {
    step.consumed += end_bit / 8;
    bit_ = static_cast<unsigned>(end_bit % 8);
    phase_ = Phase::Boundary;
  }
  if (used_ == 0 && !every_block_) return true;
  hand_over(step);
  return false;
}

void Inflater::hand_over(Step& step) {
  keep_history();
  handed_ = true;
  step.status = Status::Output;
}

void Inflater::fail(Status status, Step& step) {
  failure_ = status;
  phase_ = Phase::Failed;
  handed_ = used_ > 0;
  step.status = handed_ ? Status::Output : status;
}

bool Inflater::make_room() {
  if (out_.size() - pos_ - used_ >= kMinRoom) return true;
  if (pos_ > kWindowSize) {
    // The history and the held output go back to the front.
    const size_t n = history_ + used_;
    std::memmove(out_.data() + kWindowSize - history_, out_.data() + pos_ - history_, n);
    copied_ += n;
    pos_ = kWindowSize;
  }
  const size_t capacity = out_.size() - kWindowSize;
  if (used_ + kMinRoom <= capacity) return true;
  if (capacity < kMaxHeldBlock) {
    out_.resize(kWindowSize + std::min(capacity * 2, kMaxHeldBlock));
    return true;
  }
  return used_ < capacity;
}

// The last kWindowSize bytes of history and output become the history: the
// output stays where it is and the history ends after it.
void Inflater::keep_history() { history_ = std::min(kWindowSize, history_ + used_); }

}  // namespace quarn
