// The xz encoder: liblzma at preset 6 with CRC64. A stream longer than one
// block goes through liblzma's multi-threaded encoder with a fixed block
// size, whose output does not depend on its thread count; a shorter one
// through the single-threaded encoder, as it always has. liblzma starts its
// threads with every signal blocked.
#include <lzma.h>

#include "streams/codecs.hpp"
#include "streams/engine/threshold.hpp"
#include "utils/threads.hpp"

namespace quarn {
namespace {

constexpr uint32_t kPreset = 6;
// liblzma's own block size for preset 6: three times its 8 MiB dictionary.
// Fixed here, so that the blocks and with them the bytes never depend on the
// number of threads.
constexpr uint64_t kBlockSize = 3 * (uint64_t{8} << 20);

lzma_mt mt_options(unsigned threads) {
  lzma_mt mt{};
  mt.threads = threads;
  mt.block_size = kBlockSize;
  mt.timeout = 0;
  mt.preset = kPreset;
  mt.check = LZMA_CHECK_CRC64;
  return mt;
}

// The threads to use: the codec threads, as many as a quarter of physical
// memory holds at about 95 MiB each.
unsigned xz_threads() {
  const lzma_mt one = mt_options(1);
  return codec_threads_within_memory(lzma_stream_encoder_mt_memusage(&one));
}

class XzEncoder final : public StreamEncoder {
 public:
  // `threads` 0 is the single-threaded encoder.
  XzEncoder(std::unique_ptr<ByteSink> inner, unsigned threads)
      : StreamEncoder(std::move(inner)), threads_(threads) {}
  ~XzEncoder() override { lzma_end(&strm_); }

  IoResult<void> init() {
    const lzma_mt mt = mt_options(threads_);
    const lzma_ret ret = threads_ == 0 ? lzma_easy_encoder(&strm_, kPreset, LZMA_CHECK_CRC64)
                                       : lzma_stream_encoder_mt(&strm_, &mt);
    if (ret != LZMA_OK) return codec_failure("failed to initialise the xz encoder");
    return {};
  }

 private:
  IoResult<Step> code(std::span<const uint8_t> in, std::span<uint8_t> out, Action action) override {
    strm_.next_in = in.data();
    strm_.avail_in = in.size();
    strm_.next_out = out.data();
    strm_.avail_out = out.size();
    const lzma_action mode = action == Action::Run     ? LZMA_RUN
                             : action == Action::Flush ? LZMA_FULL_FLUSH
                                                       : LZMA_FINISH;
    const lzma_ret ret = lzma_code(&strm_, mode);
    if (ret != LZMA_OK && ret != LZMA_STREAM_END) return codec_failure("xz compression failed");
    // Both the full flush and the finish report their completion as LZMA_STREAM_END.
    return Step{in.size() - strm_.avail_in, out.size() - strm_.avail_out, ret == LZMA_STREAM_END};
  }

  unsigned threads_;
  lzma_stream strm_ = LZMA_STREAM_INIT;
};

}  // namespace

Result<std::unique_ptr<ByteSink>> make_xz_encoder(std::unique_ptr<ByteSink> inner) {
  return make_threshold_encoder<XzEncoder>(std::move(inner), kBlockSize, xz_threads);
}

}  // namespace quarn
