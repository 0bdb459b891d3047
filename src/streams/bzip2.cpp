// bzip2 through libbzip2. The decoder reads streams one after another, as
// parallel compressors write one stream per block.
#include <bzlib.h>

#include <algorithm>

#include "streams/codecs.hpp"

namespace quarn {
namespace {

constexpr int kBlockSize = 6;
constexpr int kWorkFactor = 30;
constexpr size_t kInputCapacity = 8192;
constexpr uint8_t kStreamMagic[] = {'B', 'Z', 'h'};

char* as_bz_input(const uint8_t* p) { return const_cast<char*>(reinterpret_cast<const char*>(p)); }

class Bzip2Encoder final : public StreamEncoder {
 public:
  explicit Bzip2Encoder(std::unique_ptr<ByteSink> inner) : StreamEncoder(std::move(inner)) {}
  ~Bzip2Encoder() override {
    if (ready_) BZ2_bzCompressEnd(&bz_);
  }

  IoResult<void> init() {
    if (BZ2_bzCompressInit(&bz_, kBlockSize, 0, kWorkFactor) != BZ_OK)
      return codec_failure("failed to initialise the bzip2 encoder");
    ready_ = true;
    return {};
  }

 private:
  IoResult<Step> code(std::span<const uint8_t> in, std::span<uint8_t> out, Action action) override {
    bz_.next_in = as_bz_input(in.data());
    bz_.avail_in = static_cast<unsigned>(in.size());
    bz_.next_out = reinterpret_cast<char*>(out.data());
    bz_.avail_out = static_cast<unsigned>(out.size());
    const int mode = action == Action::Run     ? BZ_RUN
                     : action == Action::Flush ? BZ_FLUSH
                                               : BZ_FINISH;
    const int ret = BZ2_bzCompress(&bz_, mode);
    if (ret != BZ_RUN_OK && ret != BZ_FLUSH_OK && ret != BZ_FINISH_OK && ret != BZ_STREAM_END)
      return codec_failure("bzip2 compression failed");
    // libbzip2 goes back to BZ_RUN_OK once a flush is complete.
    const bool done = action == Action::Finish ? ret == BZ_STREAM_END : ret == BZ_RUN_OK;
    return Step{in.size() - bz_.avail_in, out.size() - bz_.avail_out, done};
  }

  bz_stream bz_{};
  bool ready_ = false;
};

class Bzip2Decoder final : public SequenceDecoder {
 public:
  explicit Bzip2Decoder(std::unique_ptr<ByteSource> inner)
      : SequenceDecoder(std::move(inner), kInputCapacity,
                        "decompression not finished but EOF reached") {}
  ~Bzip2Decoder() override {
    if (ready_) BZ2_bzDecompressEnd(&bz_);
  }

  IoResult<void> init() {
    bz_ = bz_stream{};
    if (BZ2_bzDecompressInit(&bz_, 0, 0) != BZ_OK)
      return codec_failure("failed to initialise the bzip2 decoder");
    ready_ = true;
    return {};
  }

 private:
  IoResult<Step> decode(std::span<const uint8_t> in, std::span<uint8_t> out) override {
    bz_.next_in = as_bz_input(in.data());
    bz_.avail_in = static_cast<unsigned>(in.size());
    bz_.next_out = reinterpret_cast<char*>(out.data());
    bz_.avail_out = static_cast<unsigned>(std::min(out.size(), kMaxCodecChunk));
    const unsigned out_before = bz_.avail_out;
    const int ret = BZ2_bzDecompress(&bz_);
    if (ret != BZ_OK && ret != BZ_STREAM_END) return codec_failure(error_text(ret));
    return Step{in.size() - bz_.avail_in, out_before - bz_.avail_out, ret == BZ_STREAM_END};
  }

  static std::string error_text(int ret) {
    switch (ret) {
      case BZ_DATA_ERROR_MAGIC: return "bzip2: bz2 header missing";
      case BZ_DATA_ERROR: return "bzip2: invalid data";
      case BZ_MEM_ERROR: return "bzip2: out of memory";
      default: return "bzip2: decompression failed";
    }
  }

  // Another stream follows only when the next bytes are its magic; anything
  // else ends the data.
  IoResult<bool> next_stream() override {
    TRY_ASSIGN(const bool another, input().starts_with(kStreamMagic));
    BZ2_bzDecompressEnd(&bz_);
    ready_ = false;
    if (!another) return false;
    TRY(init());
    return true;
  }

  bz_stream bz_{};
  bool ready_ = false;
};

}  // namespace

Result<std::unique_ptr<ByteSink>> make_bzip2_encoder(std::unique_ptr<ByteSink> inner) {
  return make_layer<Bzip2Encoder, ByteSink>(std::move(inner));
}

Result<std::unique_ptr<ByteSource>> make_bzip2_decoder(std::unique_ptr<ByteSource> inner) {
  return make_layer<Bzip2Decoder, ByteSource>(std::move(inner));
}

}  // namespace quarn
