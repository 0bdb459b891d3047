// Zstandard through libzstd's streaming API. The decoder decodes frames one
// after another until the input ends; the library itself skips skippable frames.
#include <zstd.h>

#include "streams/codecs.hpp"

namespace quarn {
namespace {

// Level 0 is the library's default level.
constexpr int kLevel = 0;

class ZstdEncoder final : public StreamEncoder {
 public:
  explicit ZstdEncoder(std::unique_ptr<ByteSink> inner) : StreamEncoder(std::move(inner)) {}
  ~ZstdEncoder() override { ZSTD_freeCCtx(cctx_); }

  IoResult<void> init() {
    cctx_ = ZSTD_createCCtx();
    if (cctx_ == nullptr ||
        ZSTD_isError(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, kLevel)))
      return codec_failure("failed to initialise the zstd encoder");
    return {};
  }

 private:
  IoResult<Step> code(std::span<const uint8_t> in, std::span<uint8_t> out, Action action) override {
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    const ZSTD_EndDirective mode = action == Action::Run     ? ZSTD_e_continue
                                   : action == Action::Flush ? ZSTD_e_flush
                                                             : ZSTD_e_end;
    const size_t remaining = ZSTD_compressStream2(cctx_, &output, &input, mode);
    if (ZSTD_isError(remaining)) return codec_failure(ZSTD_getErrorName(remaining));
    // For a flush or the end of frame, 0 bytes left in the library means complete.
    return Step{input.pos, output.pos, remaining == 0};
  }

  ZSTD_CCtx* cctx_ = nullptr;
};

class ZstdDecoder final : public ByteSource {
 public:
  explicit ZstdDecoder(std::unique_ptr<ByteSource> inner)
      : in_(std::move(inner), ZSTD_DStreamInSize()) {}
  ~ZstdDecoder() override { ZSTD_freeDCtx(dctx_); }

  IoResult<void> init() {
    dctx_ = ZSTD_createDCtx();
    if (dctx_ == nullptr) return codec_failure("failed to initialise the zstd decoder");
    return {};
  }

  IoResult<size_t> read(std::span<uint8_t> buf) override {
    if (buf.empty()) return size_t{0};
    for (;;) {
      TRY(in_.fill());
      // The data may end only where a frame ends; an empty input has no frame.
      if (in_.exhausted() && frame_complete_) return size_t{0};
      const auto p = in_.pending();
      ZSTD_inBuffer input{p.data(), p.size(), 0};
      ZSTD_outBuffer output{buf.data(), buf.size(), 0};
      const size_t ret = ZSTD_decompressStream(dctx_, &output, &input);
      if (ZSTD_isError(ret)) return codec_failure(ZSTD_getErrorName(ret));
      in_.consume(input.pos);
      frame_complete_ = ret == 0;
      if (output.pos > 0) return output.pos;
      if (in_.exhausted() && !frame_complete_) return codec_failure("incomplete frame");
    }
  }

 private:
  DecoderInput in_;
  ZSTD_DCtx* dctx_ = nullptr;
  bool frame_complete_ = false;
};

}  // namespace

Result<std::unique_ptr<ByteSink>> make_zstd_encoder(std::unique_ptr<ByteSink> inner) {
  return make_layer<ZstdEncoder, ByteSink>(std::move(inner));
}

Result<std::unique_ptr<ByteSource>> make_zstd_decoder(std::unique_ptr<ByteSource> inner) {
  return make_layer<ZstdDecoder, ByteSource>(std::move(inner));
}

}  // namespace quarn
