// The bzip2 encoder: blocks compressed on the codec workers, each as a
// one-block stream of its own, whose bits are spliced into one stream with
// the combined CRC. Blocks end exactly where libbzip2 itself would end them,
// so the stream is byte for byte the one single-threaded libbzip2 writes
// when it is given the same bytes, flushes and finish.
#include <bzlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "streams/bzip2/bzip2_bits.hpp"
#include "streams/codecs.hpp"
#include "streams/engine/jobs.hpp"
#include "utils/threads.hpp"

namespace quarn {
namespace {

using namespace bzip2;

constexpr int kBlockSize = 6;
constexpr int kWorkFactor = 30;
// libbzip2's nblockMAX (100000 * blockSize100k - 19): it ends a block once
// its run-length stage has put this many bytes in.
constexpr size_t kBlockFull = 100000 * kBlockSize - 19;
// The last run can add up to 5 bytes beyond full.
constexpr size_t kBlockCapacity = kBlockFull + 5;
// libbzip2's sorting arrays, a block's run-length bytes and its output.
constexpr uint64_t kMemoryPerWorker = 8 << 20;

constexpr size_t kOutputStep = 64 * 1024;

constexpr uint8_t kStreamHeader[] = {kStreamMagic[0], kStreamMagic[1], kStreamMagic[2],
                                     '0' + kBlockSize};
constexpr size_t kBlockStartBit = 8 * sizeof(kStreamHeader);
constexpr size_t kBlockCrcBit = kBlockStartBit + kMagicBits;
constexpr size_t kStreamEndBits = kMagicBits + kCrcBits;  // magic and combined CRC

// A block after libbzip2's first stage: runs of 4 to 255 equal bytes are
// four bytes and a count. Never more bytes than a block holds, so a block of
// long runs stays small until a worker expands it again.
struct RunLengthBlock {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> counts;  // where the count bytes are
};

// libbzip2's first stage, replayed to find where it ends each block. A tight
// byte loop: it runs on the thread that writes.
class BlockCutter {
 public:
  BlockCutter() { start_block(); }

  // Takes bytes from `data` (not empty) until they end or the block is full;
  // returns how many it took. The byte that fills a block stays pending, as
  // in libbzip2: it opens the next block.
  size_t take(std::span<const uint8_t> data) {
    uint8_t* out = block_.bytes.data();
    size_t len = len_;
    unsigned ch = ch_, run = run_;
    size_t i = 0;
    while (i < data.size()) {
      if (run == 1) i = take_singles(data, i, len, ch);
      if (i == data.size()) break;
      const unsigned b = data[i++];
      if (b == ch && run < 255) {
        ++run;
        continue;
      }
      if (run == 1) {
        out[len++] = static_cast<uint8_t>(ch);
      } else if (run > 1) {
        len = put_run(len, ch, run);
      }
      ch = b;
      run = 1;
      if (len >= kBlockFull) break;
    }
    len_ = len;
    ch_ = ch;
    run_ = run;
    return i;
  }

  bool full() const { return len_ >= kBlockFull; }

  // Ends the run pending, as libbzip2 does on a flush or at the end.
  void close_run() {
    if (run_ > 0) len_ = put_run(len_, ch_, run_);
    ch_ = kNoByte;
    run_ = 0;
  }

  bool empty() const { return len_ == 0; }

  // The block so far; the cutter goes on with an empty one.
  RunLengthBlock take_block() {
    RunLengthBlock block = std::move(block_);
    block.bytes.resize(len_);
    start_block();
    return block;
  }

 private:
  static constexpr unsigned kNoByte = 256;

  void start_block() {
    block_.bytes.resize(kBlockCapacity);
    block_.counts.clear();
    len_ = 0;
  }

  // While no byte equals the one before it, each goes into the block as it
  // is: eight at a time, the pending byte `ch` first, up to the first byte
  // that repeats its predecessor. Returns where the bytes taken end.
  size_t take_singles(std::span<const uint8_t> data, size_t i, size_t& len, unsigned& ch) {
    if constexpr (std::endian::native == std::endian::little) {
      constexpr uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
      uint8_t* out = block_.bytes.data();
      while (data.size() - i >= 8 && len + 8 < kBlockFull) {
        uint64_t word;
        std::memcpy(&word, data.data() + i, 8);
        const uint64_t before = (word << 8) | ch;  // each byte's predecessor
        const uint64_t same = word ^ before;
        const uint64_t zero_bytes = (same - kOnes) & ~same & kHighs;
        const auto taken =
            static_cast<size_t>(zero_bytes == 0 ? 8 : std::countr_zero(zero_bytes) / 8);
        std::memcpy(out + len, &before, 8);  // the block has room beyond what is kept
        len += taken;
        i += taken;
        if (taken == 0) break;
        ch = data[i - 1];
        if (taken < 8) break;
      }
    }
    return i;
  }

  size_t put_run(size_t len, unsigned ch, unsigned run) {
    uint8_t* out = block_.bytes.data();
    const auto byte = static_cast<uint8_t>(ch);
    const unsigned copies = std::min(run, 4u);
    for (unsigned k = 0; k < copies; ++k) out[len++] = byte;
    if (run >= 4) {
      block_.counts.push_back(static_cast<uint32_t>(len));
      out[len++] = static_cast<uint8_t>(run - 4);
    }
    return len;
  }

  RunLengthBlock block_;
  size_t len_ = 0;
  unsigned ch_ = kNoByte;  // the byte of the pending run
  unsigned run_ = 0;       // its length so far, 0 to 255
};

// A block compressed as a one-block stream: the block's bits start at
// kBlockStartBit of `stream`.
struct CompressedBlock {
  std::vector<uint8_t> stream;
  size_t bits = 0;
  uint32_t crc = 0;
};

// Owns a libbzip2 compressor with quarn's settings.
class Compressor {
 public:
  Compressor()
      : bz_(with_reusing_allocator()), rc_(BZ2_bzCompressInit(&bz_, kBlockSize, 0, kWorkFactor)) {}
  ~Compressor() {
    if (rc_ == BZ_OK) BZ2_bzCompressEnd(&bz_);
  }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  bool ready() const { return rc_ == BZ_OK; }

  // Runs `action` over `input` (all of it), appending to `out`; for
  // BZ_FINISH until the stream has ended.
  IoResult<void> run(std::span<const uint8_t> input, int action, std::vector<uint8_t>& out) {
    if (action == BZ_RUN && input.empty()) return {};
    bz_.next_in = as_bz_input(input.data());
    bz_.avail_in = static_cast<unsigned>(input.size());
    for (;;) {
      if (out.size() - used_ < kOutputStep / 2) out.resize(used_ + kOutputStep);
      bz_.next_out = reinterpret_cast<char*>(out.data() + used_);
      bz_.avail_out = static_cast<unsigned>(out.size() - used_);
      const int ret = BZ2_bzCompress(&bz_, action);
      used_ = out.size() - bz_.avail_out;
      if (ret != BZ_RUN_OK && ret != BZ_FINISH_OK && ret != BZ_STREAM_END)
        return codec_failure("bzip2 compression failed");
      if (action == BZ_RUN ? bz_.avail_in == 0 : ret == BZ_STREAM_END) return {};
    }
  }

  size_t used() const { return used_; }

 private:
  static bz_stream with_reusing_allocator() {
    bz_stream bz{};
    use_reusing_allocator(bz);
    return bz;
  }

  bz_stream bz_;
  int rc_;
  size_t used_ = 0;
};

// Finds the block in a one-block stream: it ends where the end-of-stream
// magic starts, 80 bits and the zero padding (0 to 7 bits) before the end.
CompressedBlock cut_out_block(std::vector<uint8_t> stream) {
  const size_t total = 8 * stream.size();
  for (unsigned pad = 0; pad < 8; ++pad) {
    const size_t magic_at = total - pad - kStreamEndBits;
    if (read_bits(stream, magic_at, kMagicBits) != kEndMagic) continue;
    CompressedBlock block;
    block.bits = magic_at - kBlockStartBit;
    block.crc = static_cast<uint32_t>(read_bits(stream, kBlockCrcBit, kCrcBits));
    block.stream = std::move(stream);
    return block;
  }
  QUARN_UNREACHABLE("libbzip2 wrote a stream without its end-of-stream magic");
}

// The block's bytes with their runs expanded again, gathered in pieces of
// 64 KiB for libbzip2: the bytes up to each count copied, the rest of the
// run filled in. Few calls into libbzip2, since each one costs as much as
// copying a few hundred bytes.
class BlockFeeder {
 public:
  BlockFeeder(Compressor& compressor, std::vector<uint8_t>& out)
      : compressor_(compressor), out_(out) {}

  IoResult<void> feed(const RunLengthBlock& block) {
    const uint8_t* bytes = block.bytes.data();
    size_t pos = 0;
    for (const uint32_t at : block.counts) {
      TRY(copy(bytes + pos, at - pos));
      TRY(fill(bytes[at - 1], bytes[at]));
      pos = at + 1;
    }
    TRY(copy(bytes + pos, block.bytes.size() - pos));
    return pass_on();
  }

 private:
  IoResult<void> copy(const uint8_t* bytes, size_t n) {
    while (n > 0) {
      if (filled_ == raw_.size()) TRY(pass_on());
      const size_t k = std::min(n, raw_.size() - filled_);
      std::memcpy(raw_.data() + filled_, bytes, k);
      filled_ += k;
      bytes += k;
      n -= k;
    }
    return {};
  }

  IoResult<void> fill(uint8_t byte, size_t n) {
    if (raw_.size() - filled_ < n) TRY(pass_on());
    std::memset(raw_.data() + filled_, byte, n);
    filled_ += n;
    return {};
  }

  IoResult<void> pass_on() {
    TRY(compressor_.run({raw_.data(), filled_}, BZ_RUN, out_));
    filled_ = 0;
    return {};
  }

  Compressor& compressor_;
  std::vector<uint8_t>& out_;
  std::array<uint8_t, 65536> raw_;
  size_t filled_ = 0;
};

// Compresses a block on its own.
IoResult<CompressedBlock> compress_block(RunLengthBlock block) {
  Compressor compressor;
  if (!compressor.ready()) return codec_failure("failed to initialise the bzip2 encoder");
  std::vector<uint8_t> out;
  TRY(BlockFeeder(compressor, out).feed(block));
  // libbzip2 holds the block now; its sorting needs the memory more.
  block = RunLengthBlock();
  TRY(compressor.run({}, BZ_FINISH, out));
  out.resize(compressor.used());
  return cut_out_block(std::move(out));
}

JobLimits limits() {
  const unsigned workers = codec_threads_within_memory(kMemoryPerWorker);
  // As many blocks wait as there are workers: the time libbzip2 takes for a
  // block varies with its bytes several times over, and a slow block at the
  // front must not leave the workers idle. Every block is a full job: its
  // bytes fill the block.
  return {workers, workers + 1, 1};
}

class Bzip2Encoder final : public ByteSink {
 public:
  explicit Bzip2Encoder(std::unique_ptr<ByteSink> inner)
      : inner_(std::move(inner)),
        jobs_(limits(), IoFailure::message("bzip2: out of memory"),
              [this](CompressedBlock block) { return put(std::move(block)); }) {
    bits_.append(kStreamHeader, 0, kBlockStartBit);
  }

  IoResult<size_t> write(std::span<const uint8_t> data) override {
    if (data.empty()) return size_t{0};
    const size_t n = cutter_.take(data);
    if (cutter_.full()) TRY(submit_block());
    return n;
  }

  IoResult<void> flush() override {
    TRY(end_block());
    TRY(jobs_.drain());
    TRY(bits_.write_to(*inner_));
    return inner_->flush();
  }

  IoResult<void> finish() override {
    TRY(end_block());
    TRY(jobs_.drain());
    bits_.put(kEndMagic, kMagicBits);
    bits_.put(combined_crc_, kCrcBits);
    bits_.pad();
    TRY(bits_.write_to(*inner_));
    return inner_->finish();
  }

 private:
  IoResult<void> end_block() {
    cutter_.close_run();
    if (cutter_.empty()) return {};
    return submit_block();
  }

  IoResult<void> submit_block() {
    return jobs_.submit(
        [block = cutter_.take_block()]() mutable { return compress_block(std::move(block)); }, 1);
  }

  IoResult<void> put(CompressedBlock block) {
    bits_.append(block.stream, kBlockStartBit, kBlockStartBit + block.bits);
    combined_crc_ = combine_crc(combined_crc_, block.crc);
    return bits_.write_to(*inner_);
  }

  std::unique_ptr<ByteSink> inner_;
  BlockCutter cutter_;
  BitWriter bits_;
  uint32_t combined_crc_ = 0;
  PutInOrder<CompressedBlock> jobs_;  // last: its workers are joined first
};

}  // namespace

Result<std::unique_ptr<ByteSink>> make_bzip2_encoder(std::unique_ptr<ByteSink> inner) {
  return std::unique_ptr<ByteSink>(std::make_unique<Bzip2Encoder>(std::move(inner)));
}

}  // namespace quarn
