// The gzip encoder: one member with the fixed header, the deflate data cut
// into chunks compressed on the codec workers (parallel_deflate.hpp), and the
// CRC-32 and length trailer, the chunks' CRCs joined in order.
#include "streams/codecs.hpp"
#include "streams/gzip/parallel_deflate.hpp"

namespace quarn {
namespace {

// Method 8, no flags, modification time 0, extra flags 0, operating system 255.
constexpr uint8_t kHeader[] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF};
constexpr size_t kTrailerSize = 8;

void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

class GzipEncoder final : public ByteSink {
 public:
  explicit GzipEncoder(std::unique_ptr<ByteSink> inner)
      : inner_(std::move(inner)),
        deflate_(IoFailure::message("deflate: insufficient memory"),
                 [this](const DeflatedChunk& chunk) { return put(chunk); }) {}

  IoResult<size_t> write(std::span<const uint8_t> data) override { return deflate_.write(data); }

  IoResult<void> flush() override {
    TRY(deflate_.flush());
    TRY(deflate_.drain());
    return inner_->flush();
  }

  IoResult<void> finish() override {
    TRY(deflate_.end());
    TRY(deflate_.drain());
    uint8_t trailer[kTrailerSize];
    put_le32(trailer, crc_);
    put_le32(trailer + 4, size_);
    TRY(inner_->write_all(trailer));
    return inner_->finish();
  }

 private:
  // The header goes down with the first chunk, so nothing is written before
  // there is data (or the finish).
  IoResult<void> put(const DeflatedChunk& chunk) {
    if (!header_written_) {
      TRY(inner_->write_all(kHeader));
      header_written_ = true;
    }
    crc_ = crc32_append(crc_, chunk);
    size_ += static_cast<uint32_t>(chunk.size);
    return inner_->write_all(chunk.data);
  }

  std::unique_ptr<ByteSink> inner_;
  bool header_written_ = false;
  uint32_t crc_ = 0;
  uint32_t size_ = 0;        // the input length modulo 2^32
  ParallelDeflate deflate_;  // last: its workers are joined first
};

}  // namespace

Result<std::unique_ptr<ByteSink>> make_gzip_encoder(std::unique_ptr<ByteSink> inner) {
  return std::unique_ptr<ByteSink>(std::make_unique<GzipEncoder>(std::move(inner)));
}

}  // namespace quarn
