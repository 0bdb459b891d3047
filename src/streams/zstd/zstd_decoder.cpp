// The Zstandard decoder through libzstd's streaming API: it decodes frames one
// after another until the input ends; the library itself skips skippable
// frames. The encoder is in zstd_encoder.cpp.
#include <zstd.h>

#include "streams/codecs.hpp"

namespace quarn {
namespace {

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

Result<std::unique_ptr<ByteSource>> make_zstd_decoder(std::unique_ptr<ByteSource> inner) {
  return make_layer<ZstdDecoder, ByteSource>(std::move(inner));
}

}  // namespace quarn
