// The xz decoder through liblzma: it reads .xz streams one after another with
// the stream padding between them, handling the concatenation itself so that
// bytes after the last stream can be ignored. The encoder is in xz_encoder.cpp.
#include <lzma.h>

#include <algorithm>

#include "streams/codecs.hpp"

namespace quarn {
namespace {

constexpr size_t kInputCapacity = 8192;
constexpr uint8_t kStreamMagic[] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
constexpr size_t kPaddingAlignment = 4;
constexpr const char* kDataError = "lzma data error";

// With more than one thread, liblzma decodes the blocks of a stream whose
// block headers carry their sizes on that many threads; other streams, and
// single-block ones, it decodes on one. It is never given a memory limit it
// could fail on: the threading limit only lowers the number of threads.
class XzDecoder final : public SequenceDecoder {
 public:
  XzDecoder(std::unique_ptr<ByteSource> inner, unsigned threads)
      : SequenceDecoder(std::move(inner), kInputCapacity, "premature eof"), threads_(threads) {}
  ~XzDecoder() override { lzma_end(&strm_); }

  IoResult<void> init() {
    lzma_ret ret = LZMA_OK;
    if (threads_ > 1) {
      lzma_mt mt{};
      mt.threads = threads_;
      mt.memlimit_threading = threading_limit();
      mt.memlimit_stop = UINT64_MAX;
      ret = lzma_stream_decoder_mt(&strm_, &mt);
    } else {
      ret = lzma_stream_decoder(&strm_, UINT64_MAX, 0);
    }
    if (ret != LZMA_OK) return codec_failure("failed to initialise the xz decoder");
    return {};
  }

 private:
  IoResult<Step> decode(std::span<const uint8_t> in, std::span<uint8_t> out) override {
    strm_.next_in = in.data();
    strm_.avail_in = in.size();
    strm_.next_out = out.data();
    strm_.avail_out = out.size();
    // Once the source has ended, LZMA_FINISH lets a truncated stream show.
    const lzma_ret ret = lzma_code(&strm_, input().exhausted() ? LZMA_FINISH : LZMA_RUN);
    Step s{in.size() - strm_.avail_in, out.size() - strm_.avail_out, ret == LZMA_STREAM_END, {}};
    // LZMA_BUF_ERROR is no progress, which the caller sees as truncation.
    if (ret != LZMA_OK && ret != LZMA_STREAM_END && ret != LZMA_BUF_ERROR) s.failure = kDataError;
    return s;
  }

  // Skips the stream padding (NUL bytes); another stream follows only when
  // its magic comes next, and then the padding must be whole 4-byte words.
  IoResult<bool> next_stream() override {
    DecoderInput& in = input();
    size_t padding = 0;
    for (;;) {
      TRY_ASSIGN(const bool any, in.fill());
      if (!any) break;
      const auto p = in.pending();
      const auto zeros = static_cast<size_t>(
          std::find_if(p.begin(), p.end(), [](uint8_t b) { return b != 0; }) - p.begin());
      in.consume(zeros);
      padding += zeros;
      if (zeros < p.size()) break;
    }
    TRY_ASSIGN(const bool another, in.starts_with(kStreamMagic));
    if (!another) return false;
    if (padding % kPaddingAlignment != 0) return codec_failure(kDataError);
    TRY(init());
    return true;
  }

  // What xz itself allows threads by default, a quarter of the memory, and
  // under an address-space limit what the process can still have: beyond it
  // liblzma decodes on fewer threads, or on one, instead of failing to
  // allocate their buffers.
  static uint64_t threading_limit() {
    const uint64_t physical = lzma_physmem();
    const uint64_t quarter = physical > 0 ? physical / 4 : uint64_t{1} << 30;
    return std::min(quarter, memory_for_threads());
  }

  lzma_stream strm_ = LZMA_STREAM_INIT;
  unsigned threads_;
};

}  // namespace

Result<std::unique_ptr<ByteSource>> make_xz_decoder(std::unique_ptr<ByteSource> inner,
                                                    unsigned threads) {
  auto decoder = std::make_unique<XzDecoder>(std::move(inner), threads);
  TRY(decoder->init());
  return std::unique_ptr<ByteSource>(std::move(decoder));
}

}  // namespace quarn
