// bzip2 decompression, block by block, on the codec workers. bzip2 blocks are
// independent and each starts with a 48-bit magic at any bit offset: every
// block found by that magic is decoded on its own, its bits moved to a byte
// boundary and framed as a stream of one block, by quarn's block decoder or,
// where that refuses the block or the block fails, by libbzip2, whose verdict
// then stands. A magic counts as a block start only when the block before
// it, decoded, ended exactly there, so a magic inside block data is passed
// over. Blocks are delivered in input order and only once their CRC has
// matched; the first failure is the one a single libbzip2 stream meets
// first, with nothing of the failing block delivered. With one thread each
// block is decoded where it lies in the input, by the block decoder, else
// by libbzip2.
#include <bzlib.h>
#include <isa-l/crc.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "streams/bzip2/block_decoder.hpp"
#include "streams/bzip2/bzip2_bits.hpp"
#include "streams/codecs.hpp"
#include "streams/engine/jobs.hpp"

namespace quarn {
namespace {

using namespace bzip2;

constexpr size_t kReadSize = size_t{256} << 10;
constexpr size_t kDecodeStep = size_t{1} << 20;
// A block with more output is decoded by a worker only to check it; its
// output is made again as it is delivered.
constexpr size_t kJobOutputLimit = size_t{4} << 20;
// The most bits one block can take: up to 900,001 symbols of at most 20
// bits, the symbol map, 32,767 selectors and six coding tables.
constexpr uint64_t kMaxBlockBits = uint64_t{900001} * 20 + 300000;
// Fewer bits than the smallest block takes (its magic, CRC, origPtr, one
// group of the symbol map, one selector, two coding tables, one symbol): a
// candidate followed this closely by the next one gets no job.
constexpr uint64_t kMinBlockBits = 160;
// How far ahead of the current block the input is read for jobs.
constexpr size_t kMaxWindow = size_t{64} << 20;
// A worker's libbzip2 state (up to 3.6 MB for a level 9 block) and its two
// jobs in flight, each a block's input and at most kJobOutputLimit of output.
constexpr uint64_t kMemoryPerWorker = uint64_t{16} << 20;

constexpr const char* kInvalidData = "bzip2: invalid data";
constexpr const char* kHeaderMissing = "bzip2: bz2 header missing";
constexpr const char* kTruncated = "decompression not finished but EOF reached";
constexpr const char* kOutOfMemory = "bzip2: out of memory";
// Buffers kept beside the frame and output of each job in flight: those of
// the output being delivered and of the block decoded here.
constexpr size_t kSpareCap = 4;

using Bytes = std::vector<uint8_t>;

std::string error_text(int rc) { return rc == BZ_MEM_ERROR ? kOutOfMemory : kInvalidData; }

// The block at bits [from, to) of `bytes` as a stream of its own, made in
// `buffer`'s memory: the header, the block, the end marker with the block's
// CRC as the stream's.
Bytes frame_block(std::span<const uint8_t> bytes, uint64_t from, uint64_t to, uint8_t level,
                  Bytes buffer) {
  const uint8_t header[] = {kStreamMagic[0], kStreamMagic[1], kStreamMagic[2], level};
  BitWriter frame(std::move(buffer));
  frame.append(header, 0, kStreamHeaderBits);
  frame.append(bytes, from, to);
  frame.put(kEndMagic, kMagicBits);
  frame.put(read_bits(bytes, from + kMagicBits, kCrcBits), kCrcBits);
  return std::move(frame).take();
}

// One libbzip2 stream decoded from a buffer that outlives it.
class StreamDecoding {
 public:
  enum class State { More, Ended, Failed, Starved };

  StreamDecoding() = default;
  ~StreamDecoding() {
    if (ready_) BZ2_bzDecompressEnd(&bz_);
  }
  StreamDecoding(const StreamDecoding&) = delete;
  StreamDecoding& operator=(const StreamDecoding&) = delete;

  bool start(std::span<const uint8_t> input) {
    use_reusing_allocator(bz_);
    ready_ = BZ2_bzDecompressInit(&bz_, 0, 0) == BZ_OK;
    feed(input);
    return ready_;
  }

  // The input from here on; libbzip2 has used all it was given before.
  void feed(std::span<const uint8_t> input) {
    QUARN_ASSERT(bz_.avail_in == 0);
    bz_.next_in = as_bz_input(input.data());
    bz_.avail_in = static_cast<unsigned>(input.size());
  }

  // Appends up to `room` decoded bytes to `out`. More: `room` bytes came;
  // Ended: the stream ended; Failed: libbzip2 failed (failure()); Starved:
  // the input is used up before the stream's end.
  State run(Bytes& out, size_t room) {
    const size_t before = out.size();
    out.resize(before + room);
    size_t produced = 0;
    const State state = run_into(std::span(out).subspan(before), produced);
    out.resize(before + produced);
    return state;
  }

  // The same into `out`, with `produced` the bytes written there.
  State run_into(std::span<uint8_t> out, size_t& produced) {
    bz_.next_out = reinterpret_cast<char*>(out.data());
    bz_.avail_out = static_cast<unsigned>(out.size());
    State state = State::More;
    while (bz_.avail_out > 0) {
      const int rc = BZ2_bzDecompress(&bz_);
      if (rc == BZ_STREAM_END) {
        state = State::Ended;
        break;
      }
      if (rc != BZ_OK) {
        failure_ = rc;
        state = State::Failed;
        break;
      }
      if (bz_.avail_in == 0 && bz_.avail_out > 0) {
        state = State::Starved;
        break;
      }
    }
    produced = out.size() - bz_.avail_out;
    return state;
  }

  int failure() const { return failure_; }

 private:
  bz_stream bz_{};
  bool ready_ = false;
  int failure_ = BZ_OK;
};

// A framed block, decoded.
struct BlockResult {
  Bytes frame;
  Bytes output;
  uint64_t block_bits = 0;  // the block's length in the frame, after its header
  uint8_t level = 0;        // what the block was framed with
  bool ok = false;          // it decoded, its CRC matched and it ended where the frame ends
  bool too_large = false;   // ok, but its output was not kept
  bool own = false;         // ok by quarn's block decoder, else by libbzip2
};

// Decodes the block `decoder` has read into `result`: its output, or, past
// kJobOutputLimit, only whether it decodes. False when the block fails.
bool decode_read_block(BlockDecoder& decoder, BlockResult& result) {
  Bytes scratch;
  for (;;) {
    if (!result.too_large && result.output.size() >= kJobOutputLimit) {
      // Only whether the block decodes matters now.
      result.too_large = true;
      result.output.clear();
    }
    Bytes& into = result.too_large ? scratch : result.output;
    const size_t before = result.too_large ? 0 : into.size();
    into.resize(before + kDecodeStep);
    size_t written = 0;
    const auto status = decoder.output(std::span(into).subspan(before), written);
    into.resize(before + written);
    if (status == BlockDecoder::Status::Failed) {
      result.too_large = false;
      result.output.clear();
      return false;
    }
    if (status == BlockDecoder::Status::Ended) {
      result.ok = true;
      result.own = true;
      if (result.too_large) result.output.clear();
      return true;
    }
  }
}

// Reads the block of a frame with quarn's block decoder: false when the
// decoder refuses it or it does not end where the frame's end marker starts.
bool read_framed(BlockDecoder& decoder, const Bytes& frame, uint64_t block_bits, uint8_t level) {
  return decoder.read(frame, kStreamHeaderBits, static_cast<unsigned>(level - '0')) &&
         decoder.end_bit() == kStreamHeaderBits + block_bits;
}

// Decodes a framed block into `output`, whose memory is reused: with quarn's
// block decoder, and with libbzip2 where that refuses it or it fails, so
// that the verdict is libbzip2's.
BlockResult decode_framed(Bytes frame, Bytes output, uint8_t level, uint64_t block_bits) {
  BlockResult result;
  result.frame = std::move(frame);
  result.output = std::move(output);
  result.output.clear();
  result.level = level;
  result.block_bits = block_bits;
  thread_local BlockDecoder decoder;
  if (read_framed(decoder, result.frame, block_bits, level) && decode_read_block(decoder, result))
    return result;
  StreamDecoding decoding;
  if (!decoding.start(result.frame)) return result;
  for (;;) {
    if (result.output.size() >= kJobOutputLimit) {
      // Only whether the block decodes matters now.
      result.too_large = true;
      result.output.clear();
    }
    const auto state = decoding.run(result.output, kDecodeStep);
    if (state == StreamDecoding::State::Ended) {
      result.ok = true;
      if (result.too_large) result.output.clear();
      return result;
    }
    if (state != StreamDecoding::State::More) return result;
  }
}

struct Candidate {
  uint64_t bit;
  bool end;  // the end-of-stream magic, else a block's
};

// Finds both magics at every bit offset of input that grows at its end,
// looking at each byte once. A magic at bit offset s of byte k covers bytes
// k+1 and k+2 whole, so a table on those two bytes rules out most places.
class MagicScanner {
 public:
  MagicScanner() : filter_(65536, 0) {
    for (unsigned shift = 0; shift < 8; ++shift) {
      filter_[(kBlockMagic >> (24 + shift)) & 0xFFFF] |= static_cast<uint16_t>(1u << shift);
      filter_[(kEndMagic >> (24 + shift)) & 0xFFFF] |= static_cast<uint16_t>(0x100u << shift);
    }
  }

  // Scans on from the first byte not scanned yet; `bytes` starts at absolute
  // byte `base`, and `final` says that nothing follows it.
  void scan(std::span<const uint8_t> bytes, uint64_t base, bool final,
            std::deque<Candidate>& found) {
    for (;; ++next_) {
      const size_t at = static_cast<size_t>(next_ - base);
      const size_t left = bytes.size() - std::min(at, bytes.size());
      uint8_t padded[8] = {};
      const uint8_t* p = bytes.data() + at;
      if (left < 8) {
        if (!final || left < 6) return;
        std::memcpy(padded, p, left);
        p = padded;
      }
      const uint16_t hits = filter_[static_cast<size_t>(p[1] << 8 | p[2])];
      if (hits != 0) check(p, left, hits, found);
    }
  }

  uint64_t next() const { return next_; }

 private:
  void check(const uint8_t* p, size_t left, uint16_t hits, std::deque<Candidate>& found) const {
    uint64_t word = 0;
    for (int i = 0; i < 8; ++i) word = (word << 8) | p[i];
    for (unsigned shift = 0; shift < 8 && shift + kMagicBits <= left * 8; ++shift) {
      const uint64_t bits = (word >> (16 - shift)) & ((uint64_t{1} << kMagicBits) - 1);
      const uint64_t at = next_ * 8 + shift;
      if ((hits >> shift) & 1 && bits == kBlockMagic) found.push_back({at, false});
      if ((hits >> (8 + shift)) & 1 && bits == kEndMagic) found.push_back({at, true});
    }
  }

  std::vector<uint16_t> filter_;
  uint64_t next_ = 0;
};

// A block of a few bytes made by libbzip2, put in front of a block that is
// decoded as part of a stream so that the block's bits keep their place in
// each byte: the frame then ends with the input's last bit, not with padding
// the decoder could read.
struct AlignedPrefix {
  Bytes bits;
  uint64_t bit_count = 0;
  size_t output_size = 0;
};

AlignedPrefix one_block_of(const Bytes& data) {
  unsigned size = 1024;
  Bytes stream(size);
  const int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(stream.data()), &size,
                                          as_bz_input(data.data()),
                                          static_cast<unsigned>(data.size()), 1, 0, 30);
  AlignedPrefix p;
  if (rc != BZ_OK) return p;
  stream.resize(size);
  // The stream ends with the end magic, the CRC and fewer than 8 bits of padding.
  for (uint64_t pad = 0; pad < 8; ++pad) {
    const uint64_t end = stream.size() * 8 - pad - kMagicBits - kCrcBits;
    if (read_bits(stream, end, kMagicBits) != kEndMagic) continue;
    p.bit_count = end - kStreamHeaderBits;
    BitWriter bits;
    bits.append(stream, kStreamHeaderBits, end);
    p.bits = std::move(bits).take();
    p.output_size = data.size();
    break;
  }
  return p;
}

// Blocks of every bit count modulo 8: runs of 1 to 18 consecutive byte
// values cover them all.
std::vector<AlignedPrefix> make_aligned_prefixes() {
  std::vector<AlignedPrefix> prefixes(8);
  size_t found = 0;
  for (size_t k = 1; k <= 64 && found < 8; ++k) {
    Bytes data(k);
    for (size_t i = 0; i < k; ++i) data[i] = static_cast<uint8_t>(i);
    AlignedPrefix p = one_block_of(data);
    AlignedPrefix& slot = prefixes[p.bit_count % 8];
    if (p.output_size > 0 && slot.output_size == 0) {
      slot = std::move(p);
      ++found;
    }
  }
  // Fewer than eight only when libbzip2 could not have its memory.
  return prefixes;
}

// The prefixes, made once per process. A block holds no level: made with
// the smallest, whose memory is the least, they go in front of any block.
const std::vector<AlignedPrefix>& aligned_prefixes() {
  static std::once_flag made;
  static std::vector<AlignedPrefix> prefixes;
  std::call_once(made, [&] { prefixes = make_aligned_prefixes(); });
  return prefixes;
}

// A block decoded by libbzip2 as part of a stream, behind the aligned
// prefix of its bit offset, with the input fed as it comes: after the prefix
// every input byte from the block's start on is a byte of the frame. Keeps
// the block's output up to kJobOutputLimit, and its CRC.
class BlockDecoding {
 public:
  BlockDecoding(const AlignedPrefix& prefix, uint8_t level, uint64_t start, Bytes buffer)
      : prefix_output_(prefix.output_size), start_(start), frame_(std::move(buffer)) {
    const uint8_t header[] = {kStreamMagic[0], kStreamMagic[1], kStreamMagic[2], level};
    frame_.append(header, 0, kStreamHeaderBits);
    frame_.append(prefix.bits, 0, prefix.bit_count);
    appended_ = start;
    started_ = decoding_.start({});
  }

  bool started() const { return started_; }
  uint64_t start() const { return start_; }

  // Feeds the input up to absolute byte `end`, of `window` (which holds it
  // from absolute byte `base` on), and decodes all that it gives.
  StreamDecoding::State decode_to(std::span<const uint8_t> window, uint64_t base, uint64_t end) {
    if (end * 8 > appended_) {
      frame_.append(window, appended_ - base * 8, end * 8 - base * 8);
      appended_ = end * 8;
    }
    const auto bytes = frame_.bytes();
    decoding_.feed(bytes.subspan(fed_));
    fed_ = bytes.size();
    // A buffer of its own, not cleared for every candidate.
    piece_.resize(kDecodeStep);
    StreamDecoding::State state;
    do {
      size_t produced = 0;
      state = decoding_.run_into(piece_, produced);
      keep(std::span(piece_).first(produced));
    } while (state == StreamDecoding::State::More);
    if (state == StreamDecoding::State::Failed) failure_ = decoding_.failure();
    return state;
  }

  // libbzip2 has put out the block, so it has read all of it.
  bool block_ended() const { return produced_ > prefix_output_; }
  bool failed() const { return failure_ != BZ_OK; }
  int failure() const { return failure_; }
  uint32_t crc() const { return crc_; }
  // The output was longer than what is kept.
  bool too_large() const { return too_large_; }
  size_t prefix_output() const { return prefix_output_; }
  Bytes release_output() { return std::move(output_); }
  // The frame fed so far: decoded again, it gives the prefix's output, then
  // the block's.
  Bytes release_frame() { return std::move(frame_).take(); }

 private:
  void keep(std::span<const uint8_t> piece) {
    const size_t skip =
        std::min(piece.size(), prefix_output_ - std::min(produced_, prefix_output_));
    produced_ += piece.size();
    piece = piece.subspan(skip);
    crc_ = crc32_ieee(crc_, piece.data(), piece.size());
    if (too_large_) return;
    if (output_.size() + piece.size() > kJobOutputLimit) {
      too_large_ = true;
      output_ = Bytes();
      return;
    }
    output_.insert(output_.end(), piece.begin(), piece.end());
  }

  size_t prefix_output_;
  uint64_t start_;
  BitWriter frame_;
  uint64_t appended_;  // the absolute bit the frame holds the input up to
  size_t fed_ = 0;     // the frame's bytes given to libbzip2
  StreamDecoding decoding_;
  bool started_ = false;
  Bytes piece_;
  Bytes output_;
  size_t produced_ = 0;
  uint32_t crc_ = 0;
  bool too_large_ = false;
  int failure_ = BZ_OK;
};

class Bzip2Decoder final : public ByteSource {
 public:
  Bzip2Decoder(std::unique_ptr<ByteSource> inner, unsigned threads)
      : inner_(std::move(inner)), spare_(kSpareCap + (threads > 1 ? 4 * size_t{threads} : 0)) {
    // As many jobs wait as there are workers, so that none is idle while a
    // slow block holds up the ones after it. Every job counts as full.
    if (threads > 1)
      jobs_ = std::make_unique<OrderedJobs<BlockResult>>(JobLimits{threads, threads, 1},
                                                         IoFailure::message(kOutOfMemory));
  }

  IoResult<size_t> read(std::span<uint8_t> buf) override {
    if (buf.empty()) return size_t{0};
    for (;;) {
      if (out_pos_ < out_.size()) {
        const size_t n = std::min(buf.size(), out_.size() - out_pos_);
        std::memcpy(buf.data(), out_.data() + out_pos_, n);
        out_pos_ += n;
        return n;
      }
      out_.clear();
      out_pos_ = 0;
      if (streaming_ || own_streaming_) {
        stream_on();
      } else if (failure_) {
        return unexpected(*failure_);
      } else if (done_) {
        return size_t{0};
      } else {
        TRY(step());
      }
    }
  }

 private:
  uint64_t window_end() const { return base_ + window_.size(); }
  // Absolute bit `bit` as a bit of the window.
  uint64_t local(uint64_t bit) const { return bit - base_ * 8; }
  uint32_t stored_crc(uint64_t block) const {
    return static_cast<uint32_t>(read_bits(window_, local(block + kMagicBits), kCrcBits));
  }

  // Reads the next piece of input and scans it; false at the end.
  IoResult<bool> read_more() {
    if (input_ended_) return false;
    // Nothing before the current block is looked at again; it goes once it
    // is at least half the window, so that the window is not moved for
    // every piece read.
    const uint64_t keep = std::min(at_ / 8, scanner_.next());
    if (keep > base_ && keep - base_ >= window_.size() / 2) {
      window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(keep - base_));
      base_ = keep;
    }
    // One read: a pipe gives what it holds without waiting for the rest. It
    // goes through a buffer of its own, appended to the window: a short read
    // then costs what it brings, not a window grown and cleared by a whole
    // read's size.
    if (piece_.empty()) piece_.resize(kReadSize);
    auto got = inner_->read(piece_);
    // Reading ahead must not bring a failure forward: the input ends here,
    // and where decoding needs more, the failure is returned.
    if (!got) read_failure_ = std::move(got).error();
    const size_t n = got ? *got : 0;
    window_.insert(window_.end(), piece_.begin(), piece_.begin() + static_cast<std::ptrdiff_t>(n));
    input_ended_ = n == 0;
    scanner_.scan(window_, base_, input_ended_, candidates_);
    return true;
  }

  // What running out of input means: the stream is cut short, or the read
  // that ended it failed.
  IoFailure cut_short() const {
    return read_failure_ ? *read_failure_ : IoFailure::message(kTruncated);
  }

  // Reads until the input holds absolute byte `end` - 1; false when it ends
  // before.
  IoResult<bool> have(uint64_t end) {
    while (window_end() < end) {
      TRY_ASSIGN(const bool more, read_more());
      if (!more) return false;
    }
    return true;
  }

  // The leading candidates that have a job in flight.
  size_t submitted() const { return jobs_ ? jobs_->pending() : 0; }

  // The result of the first candidate's job; nothing when the job ran out
  // of memory, and then the block is decoded here.
  std::optional<BlockResult> take_job() {
    IoResult<BlockResult> r = jobs_->take();
    if (!r) return std::nullopt;
    return std::move(*r);
  }

  // Drops the first candidate, and its job's result if it has one.
  void drop_candidate() {
    if (submitted() > 0) {
      if (auto r = take_job()) recycle(std::move(*r));
    }
    candidates_.pop_front();
  }

  void recycle(BlockResult r) {
    spare_.give(std::move(r.frame));
    spare_.give(std::move(r.output));
  }

  // Queues a job for each candidate whose successor is known, in order, up
  // to the limit of jobs in flight. An end marker, and a candidate that
  // cannot be a block ending at the next one, get an empty job, so that jobs
  // and candidates stay in step.
  IoResult<void> submit_ahead() {
    while (jobs_ && jobs_->has_room(1)) {
      const size_t submitted = jobs_->pending();
      if (submitted + 1 >= candidates_.size()) {
        // A block is followed by a magic within its longest length: past
        // that, the next one is found by the block's own decoding, or the
        // stream fails there.
        const uint64_t last = candidates_.empty() ? at_ : candidates_.back().bit;
        if (input_ended_ || window_.size() > kMaxWindow ||
            window_end() * 8 > last + kMaxBlockBits + 2 * kMagicBits)
          return {};
        TRY(read_more());
        continue;
      }
      const Candidate& c = candidates_[submitted];
      const uint64_t next = candidates_[submitted + 1].bit;
      if (c.end) note_stream_start(c.bit);
      if (c.end || next - c.bit > kMaxBlockBits || next - c.bit < kMinBlockBits) {
        jobs_->submit([] { return IoResult<BlockResult>(BlockResult{}); }, 1);
      } else {
        const uint8_t level = ahead_level_;
        const uint64_t block_bits = next - c.bit;
        Bytes frame = frame_block(window_, local(c.bit), local(next), level, spare_.take());
        jobs_->submit(
            [frame = std::move(frame), output = spare_.take(), level, block_bits]() mutable {
              return IoResult<BlockResult>(
                  decode_framed(std::move(frame), std::move(output), level, block_bits));
            },
            1);
      }
    }
    return {};
  }

  // Blocks found ahead are framed with the level of the stream they seem to
  // be in: an end marker followed by a stream header starts a new one. A
  // result is used only when its level is the stream's.
  void note_stream_start(uint64_t end_marker) {
    const uint64_t start = (end_marker + kMagicBits + kCrcBits + 7) / 8;
    if (start + 4 > window_end()) return;
    const uint8_t* h = window_.data() + (start - base_);
    if (std::equal(std::begin(kStreamMagic), std::end(kStreamMagic), h) && is_level(h[3]))
      ahead_level_ = h[3];
  }

  IoResult<void> step() {
    if (!started_) {
      started_ = true;
      return start_stream(0, true);
    }
    TRY(submit_ahead());
    // Read until a magic at the current bit would have been found: libbzip2
    // reads one there and fails when it finds none, however long the input.
    for (;;) {
      while (!candidates_.empty() && candidates_.front().bit < at_) drop_candidate();
      if (!candidates_.empty() || input_ended_ || scanner_.next() > at_ / 8) break;
      TRY(read_more());
    }
    if (candidates_.empty() || candidates_.front().bit != at_) {
      // libbzip2 reads a magic here, byte by byte, and finds none.
      TRY_ASSIGN(const bool enough, have((at_ + kMagicBits + 7) / 8));
      failure_ = enough ? IoFailure::message(kInvalidData) : cut_short();
      return {};
    }
    if (candidates_.front().end) return end_stream();
    return next_block();
  }

  // Starts the stream whose header is at byte `at`. Another stream follows
  // only when its magic comes next; else the data ends there.
  IoResult<void> start_stream(uint64_t at, bool first) {
    TRY(have(at + 4));
    const auto h = std::span(window_).subspan(static_cast<size_t>(at - base_));
    const bool magic =
        h.size() >= 3 && std::equal(std::begin(kStreamMagic), std::end(kStreamMagic), h.begin());
    if (!first && !magic) {
      // A failed read is where the data ended; else it ends here.
      if (h.size() < 3 && read_failure_) failure_ = *read_failure_;
      done_ = true;
      return {};
    }
    for (size_t i = 0; i < 4; ++i) {
      if (i == h.size()) {
        failure_ = cut_short();
        return {};
      }
      if (i < 3 ? h[i] != kStreamMagic[i] : !is_level(h[i])) {
        failure_ = IoFailure::message(kHeaderMissing);
        return {};
      }
    }
    level_ = h[3];
    if (first) ahead_level_ = level_;
    at_ = at * 8 + kStreamHeaderBits;
    combined_ = 0;
    return {};
  }

  IoResult<void> end_stream() {
    const uint64_t end = (at_ + kMagicBits + kCrcBits + 7) / 8;
    TRY_ASSIGN(const bool whole, have(end));
    if (!whole) {
      failure_ = cut_short();
      return {};
    }
    if (read_bits(window_, local(at_ + kMagicBits), kCrcBits) != combined_) {
      failure_ = IoFailure::message(kInvalidData);
      return {};
    }
    drop_candidate();
    return start_stream(end, false);
  }

  // The block at the first candidate ends at the next candidate when its
  // job says so, else at a later one that ends it, else nowhere: then a
  // stream decoder's verdict on it stands.
  IoResult<void> next_block() {
    const uint64_t start = at_;
    std::optional<BlockResult> result;
    if (submitted() > 0) result = take_job();
    candidates_.pop_front();
    if (result && result->ok && result->level == level_)
      return accept(start, candidates_.front().bit, std::move(*result));
    if (result) recycle(std::move(*result));
    TRY_ASSIGN(const bool decoded, decode_own_here(start));
    if (decoded) return {};
    return decode_here(start);
  }

  // The block at `start`, which no job decoded (with one thread, every
  // block), decoded in the window by quarn's block decoder: accepted when it
  // decodes, its CRC matches and a magic follows it; false leaves it to
  // libbzip2.
  IoResult<bool> decode_own_here(uint64_t start) {
    while (!input_ended_ && window_end() * 8 < start + kMaxBlockBits + 2 * kMagicBits)
      TRY(read_more());
    if (here() == nullptr ||
        !here_->read(window_, local(start), static_cast<unsigned>(level_ - '0')))
      return false;
    const uint64_t end = base_ * 8 + here_->end_bit();
    if (end > window_end() * 8) return false;
    const auto next = std::find_if(candidates_.begin(), candidates_.end(),
                                   [end](const Candidate& c) { return c.bit >= end; });
    if (next == candidates_.end() || next->bit != end) return false;
    BlockResult result;
    result.output = spare_.take();
    result.output.clear();
    result.level = level_;
    result.block_bits = end - start;
    if (!decode_read_block(*here_, result)) {
      spare_.give(std::move(result.output));
      return false;
    }
    while (candidates_.front().bit < end) drop_candidate();
    if (result.too_large)
      result.frame = frame_block(window_, local(start), local(end), level_, spare_.take());
    TRY(accept(start, end, std::move(result)));
    return true;
  }

  IoResult<void> accept(uint64_t start, uint64_t end, BlockResult result) {
    combined_ = combine_crc(combined_, stored_crc(start));
    at_ = end;
    if (result.too_large) {
      spare_.give(std::move(result.output));
      if (result.own) {
        stream_own(std::move(result.frame), result.block_bits);
      } else {
        stream_frame(std::move(result.frame), 0, std::nullopt);
      }
    } else {
      spare_.give(std::move(out_));
      out_ = std::move(result.output);
      spare_.give(std::move(result.frame));
    }
    return {};
  }

  // Delivers a frame's output as it is decoded, after its first `skip`
  // bytes; `then` is the failure that follows it, if any.
  void stream_frame(Bytes frame, size_t skip, std::optional<IoFailure> then) {
    streaming_frame_ = std::move(frame);
    streaming_ = std::make_unique<StreamDecoding>();
    skip_ = skip;
    streaming_then_ = std::move(then);
    if (!streaming_->start(streaming_frame_)) {
      streaming_.reset();
      failure_ = IoFailure::message(kOutOfMemory);
    }
  }

  // Delivers a block quarn's block decoder accepted before, decoding it
  // again as it is delivered.
  void stream_own(Bytes frame, uint64_t block_bits) {
    own_streaming_ = here() != nullptr && read_framed(*here_, frame, block_bits, level_);
    // Without the memory for it, libbzip2 makes the same bytes, or fails
    // for want of memory itself.
    if (!own_streaming_) return stream_frame(std::move(frame), 0, std::nullopt);
    streaming_frame_ = std::move(frame);
  }

  // This thread's block decoder, made when first needed; null when its
  // memory cannot be had.
  BlockDecoder* here() {
    if (!here_) here_.reset(new (std::nothrow) BlockDecoder);
    return here_.get();
  }

  void stream_on() {
    if (own_streaming_) {
      out_.resize(kDecodeStep);
      size_t written = 0;
      const auto status = here_->output(out_, written);
      out_.resize(written);
      if (status == BlockDecoder::Status::More) return;
      // It ends as it did before.
      QUARN_ASSERT(status == BlockDecoder::Status::Ended);
      own_streaming_ = false;
      streaming_frame_ = Bytes();
      return;
    }
    const auto state = streaming_->run(out_, kDecodeStep);
    const size_t skipped = std::min(skip_, out_.size());
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(skipped));
    skip_ -= skipped;
    if (state == StreamDecoding::State::More) return;
    failure_ = std::move(streaming_then_);
    streaming_.reset();
    streaming_frame_ = Bytes();
  }

  // The block at `start`, which no job decoded, decoded once as a single
  // libbzip2 stream decodes it: behind the aligned prefix, with the input fed
  // up to one candidate after another, so that each candidate costs only
  // the bits up to it. libbzip2 puts out nothing of a block before it has
  // read all of it, and it pulls input a byte at a time as it needs bits:
  // once the block's output starts, the block ended within the byte before
  // the candidate fed up to, and it ended at that candidate when libbzip2
  // then takes the 56 bits from there as a magic's start. Magics are at
  // least 45 bits apart, so no other candidate is that near. Its output is
  // delivered only when it matches the block's CRC, that is, when a failure
  // comes after the block.
  IoResult<void> decode_here(uint64_t start) {
    const AlignedPrefix& prefix = aligned_prefixes()[start % 8];
    BlockDecoding block(prefix, level_, start, spare_.take());
    if (prefix.output_size == 0 || !block.started()) {
      failure_ = IoFailure::message(kOutOfMemory);
      return {};
    }
    for (size_t i = 0;; ++i) {
      while (i >= candidates_.size() && !input_ended_ &&
             window_end() * 8 < start + kMaxBlockBits + 2 * kMagicBits)
        TRY(read_more());
      if (i >= candidates_.size()) break;
      const uint64_t end = candidates_[i].bit;
      if (end - start > kMaxBlockBits) break;
      auto state = block.decode_to(window_, base_, (end + 7) / 8);
      if (state == StreamDecoding::State::Failed) return failed_block(block, false);
      if (!block.block_ended()) continue;
      // A magic read from any bit up to the byte's end, wholly.
      const uint64_t past_magic = (end + kMagicBits + 8 + 7) / 8;
      TRY(have(past_magic));
      state = block.decode_to(window_, base_, std::min(window_end(), past_magic));
      if (state == StreamDecoding::State::Failed) return failed_block(block, false);
      while (candidates_.front().bit < end) drop_candidate();
      BlockResult result;
      result.ok = true;
      result.too_large = block.too_large();
      result.output = block.release_output();
      spare_.give(block.release_frame());
      if (result.too_large)
        result.frame = frame_block(window_, local(start), local(end), level_, spare_.take());
      return accept(start, end, std::move(result));
    }
    // No candidate ends the block: the stream fails inside it or right after it.
    TRY(have((start + kMaxBlockBits + kMagicBits) / 8 + 1));
    const uint64_t stop = std::min(window_end(), (start + kMaxBlockBits + kMagicBits) / 8 + 1);
    block.decode_to(window_, base_, stop);
    return failed_block(block, input_ended_ && stop == window_end());
  }

  // The verdict on a block decoded here that ends no other way: its output,
  // when it is whole and its CRC matches, then libbzip2's failure, or, when
  // it did not fail, the input's end (`to_the_end`) or invalid data.
  IoResult<void> failed_block(BlockDecoding& block, bool to_the_end) {
    const IoFailure then = block.failed() ? IoFailure::message(error_text(block.failure()))
                           : to_the_end   ? cut_short()
                                          : IoFailure::message(kInvalidData);
    if (!block.block_ended() || block.crc() != stored_crc(block.start())) {
      failure_ = then;
      return {};
    }
    if (block.too_large()) {
      stream_frame(block.release_frame(), block.prefix_output(), then);
    } else {
      spare_.give(std::move(out_));
      out_ = block.release_output();
      failure_ = then;
    }
    return {};
  }

  std::unique_ptr<ByteSource> inner_;
  // Frames and outputs are made in buffers used again and again, so that
  // the memory stays that of the blocks in flight.
  BufferPool spare_;
  // The input from absolute byte base_ on.
  Bytes window_;
  Bytes piece_;  // what one read of the source brings, before it joins the window
  uint64_t base_ = 0;
  bool input_ended_ = false;
  MagicScanner scanner_;
  std::deque<Candidate> candidates_;  // in input order, from the current block on
  uint8_t ahead_level_ = '9';
  bool started_ = false;
  bool done_ = false;
  std::optional<IoFailure> failure_;
  std::optional<IoFailure> read_failure_;  // what ended the input, when not its end
  uint64_t at_ = 0;                        // the bit where the next block or end marker must start
  uint8_t level_ = '9';
  uint32_t combined_ = 0;
  Bytes out_;
  size_t out_pos_ = 0;
  std::unique_ptr<StreamDecoding> streaming_;
  // quarn's block decoder on this thread: blocks no job decoded, and blocks
  // of large output as they are delivered (own_streaming_).
  std::unique_ptr<BlockDecoder> here_;
  bool own_streaming_ = false;
  Bytes streaming_frame_;
  size_t skip_ = 0;
  std::optional<IoFailure> streaming_then_;
  // The workers, when there is more than one thread; last, so that they are
  // joined before anything they use goes.
  std::unique_ptr<OrderedJobs<BlockResult>> jobs_;
};

}  // namespace

Result<std::unique_ptr<ByteSource>> make_bzip2_decoder(std::unique_ptr<ByteSource> inner,
                                                       unsigned threads) {
  threads = threads_within_memory(threads, kMemoryPerWorker);
  return std::unique_ptr<ByteSource>(std::make_unique<Bzip2Decoder>(std::move(inner), threads));
}

}  // namespace quarn
