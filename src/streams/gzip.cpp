// gzip compression: raw deflate through zlib, with the member framing
// (header, CRC-32 and length trailer) written here. The decoder is in
// gzip_decoder.cpp.
#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "streams/codecs.hpp"
#include "streams/deflate.hpp"

namespace quarn {
namespace {

constexpr size_t kTrailerSize = 8;

// Method 8, no flags, modification time 0, extra flags 0, operating system 255.
constexpr uint8_t kHeader[] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF};

void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

class GzipEncoder final : public StreamEncoder {
 public:
  explicit GzipEncoder(std::unique_ptr<ByteSink> inner) : StreamEncoder(std::move(inner)) {}
  ~GzipEncoder() override {
    if (ready_) deflateEnd(&z_);
  }

  IoResult<void> init() {
    if (init_raw_deflate(z_) != Z_OK) return codec_failure("failed to initialise the gzip encoder");
    ready_ = true;
    // The header waits in the output buffer, so it is passed down together with
    // the first compressed bytes, or at finish.
    return emit(kHeader);
  }

 private:
  IoResult<Step> code(std::span<const uint8_t> in, std::span<uint8_t> out, Action action) override {
    z_.next_in = in.data();
    z_.avail_in = static_cast<uInt>(in.size());
    z_.next_out = out.data();
    z_.avail_out = static_cast<uInt>(out.size());
    const int mode = action == Action::Run     ? Z_NO_FLUSH
                     : action == Action::Flush ? Z_SYNC_FLUSH
                                               : Z_FINISH;
    const int ret = deflate(&z_, mode);
    // Z_BUF_ERROR only says that a repeated flush had nothing to do.
    if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR)
      return codec_failure("gzip compression failed");
    Step s{in.size() - z_.avail_in, out.size() - z_.avail_out, false};
    crc_ = crc32_update(crc_, in.first(s.consumed));
    size_ += static_cast<uint32_t>(s.consumed);
    // A flush is complete once deflate leaves output space unused.
    s.done = action == Action::Finish ? ret == Z_STREAM_END : z_.avail_out != 0;
    return s;
  }

  IoResult<void> trailer() override {
    uint8_t bytes[kTrailerSize];
    put_le32(bytes, crc_);
    put_le32(bytes + 4, size_);
    return emit(bytes);
  }

  z_stream z_{};
  bool ready_ = false;
  uint32_t crc_ = 0;
  uint32_t size_ = 0;  // the input length modulo 2^32
};

}  // namespace

Result<std::unique_ptr<ByteSink>> make_gzip_encoder(std::unique_ptr<ByteSink> inner) {
  return make_layer<GzipEncoder, ByteSink>(std::move(inner));
}

}  // namespace quarn
