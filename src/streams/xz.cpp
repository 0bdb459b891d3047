// xz through liblzma. The decoder reads .xz streams one after another with
// the stream padding between them, handling the concatenation itself so that
// bytes after the last stream can be ignored.
#include <lzma.h>

#include <algorithm>

#include "streams/codecs.hpp"

namespace quarn {
namespace {

constexpr uint32_t kPreset = 6;
constexpr size_t kInputCapacity = 8192;
constexpr uint8_t kStreamMagic[] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
constexpr size_t kPaddingAlignment = 4;
constexpr const char* kDataError = "lzma data error";

class XzEncoder final : public StreamEncoder {
 public:
  explicit XzEncoder(std::unique_ptr<ByteSink> inner) : StreamEncoder(std::move(inner)) {}
  ~XzEncoder() override { lzma_end(&strm_); }

  IoResult<void> init() {
    if (lzma_easy_encoder(&strm_, kPreset, LZMA_CHECK_CRC64) != LZMA_OK)
      return codec_failure("failed to initialise the xz encoder");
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

  lzma_stream strm_ = LZMA_STREAM_INIT;
};

class XzDecoder final : public ByteSource {
 public:
  explicit XzDecoder(std::unique_ptr<ByteSource> inner) : in_(std::move(inner), kInputCapacity) {}
  ~XzDecoder() override { lzma_end(&strm_); }

  IoResult<void> init() {
    if (lzma_stream_decoder(&strm_, UINT64_MAX, 0) != LZMA_OK)
      return codec_failure("failed to initialise the xz decoder");
    return {};
  }

  IoResult<size_t> read(std::span<uint8_t> buf) override {
    if (buf.empty()) return size_t{0};
    for (;;) {
      if (state_ == State::Done) return size_t{0};
      // The next stream is looked for only after the last one's bytes are out,
      // so a damaged follower fails after them.
      if (state_ == State::StreamEnded) {
        TRY(start_next_stream());
        continue;
      }
      TRY(in_.fill());
      const auto p = in_.pending();
      strm_.next_in = p.data();
      strm_.avail_in = p.size();
      strm_.next_out = buf.data();
      strm_.avail_out = buf.size();
      // Once the source has ended, LZMA_FINISH lets a truncated stream show.
      const lzma_ret ret = lzma_code(&strm_, in_.exhausted() ? LZMA_FINISH : LZMA_RUN);
      in_.consume(p.size() - strm_.avail_in);
      const size_t produced = buf.size() - strm_.avail_out;
      if (ret == LZMA_STREAM_END) {
        state_ = State::StreamEnded;
      } else if (ret != LZMA_OK && ret != LZMA_BUF_ERROR) {
        return codec_failure(kDataError);
      } else if (produced == 0 && in_.exhausted()) {
        return codec_failure("premature eof");
      }
      if (produced > 0) return produced;
    }
  }

 private:
  enum class State { InStream, StreamEnded, Done };

  // Skips the stream padding (NUL bytes); another stream follows only when
  // its magic comes next, and then the padding must be whole 4-byte words.
  IoResult<void> start_next_stream() {
    size_t padding = 0;
    for (;;) {
      TRY_ASSIGN(const bool any, in_.fill());
      if (!any) break;
      const auto p = in_.pending();
      const size_t zeros =
          std::find_if(p.begin(), p.end(), [](uint8_t b) { return b != 0; }) - p.begin();
      in_.consume(zeros);
      padding += zeros;
      if (zeros < p.size()) break;
    }
    TRY_ASSIGN(const bool another, in_.starts_with(kStreamMagic));
    if (!another) {
      state_ = State::Done;
      return {};
    }
    if (padding % kPaddingAlignment != 0) return codec_failure(kDataError);
    state_ = State::InStream;
    return init();
  }

  DecoderInput in_;
  lzma_stream strm_ = LZMA_STREAM_INIT;
  State state_ = State::InStream;
};

}  // namespace

Result<std::unique_ptr<ByteSink>> make_xz_encoder(std::unique_ptr<ByteSink> inner) {
  return make_layer<XzEncoder, ByteSink>(std::move(inner));
}

Result<std::unique_ptr<ByteSource>> make_xz_decoder(std::unique_ptr<ByteSource> inner) {
  return make_layer<XzDecoder, ByteSource>(std::move(inner));
}

}  // namespace quarn
