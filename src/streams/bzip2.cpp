// bzip2 compression through libbzip2. The decoder is in bzip2_decoder.cpp.
#include <bzlib.h>

#include <algorithm>

#include "streams/codecs.hpp"

namespace quarn {
namespace {

// libbzip2 counts this in units of 100,000 bytes, so a block takes up to 600,000 bytes of input.
constexpr int kBlockSize = 6;
constexpr int kWorkFactor = 30;

// libbzip2 declares its input pointer without const but only reads through it.
char* as_bz_input(const uint8_t* p) { return const_cast<char*>(reinterpret_cast<const char*>(p)); }

class Bzip2Encoder final : public StreamEncoder {
 public:
  explicit Bzip2Encoder(std::unique_ptr<ByteSink> inner) : StreamEncoder(std::move(inner)) {}
  ~Bzip2Encoder() override {
    // Only a stream whose initialisation succeeded may be ended; `ready_` records that.
    if (ready_) BZ2_bzCompressEnd(&bz_);
  }

  IoResult<void> init() {
    if (BZ2_bzCompressInit(&bz_, kBlockSize, 0, kWorkFactor) != BZ_OK)
      return codec_failure("failed to initialise the bzip2 encoder");
    ready_ = true;
    return {};
  }

 private:
  // Makes one libbzip2 call and reports bytes consumed, bytes produced and whether the action is
  // complete. An unfinished flush or finish must be repeated with more output room.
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
    // libbzip2 counts down what is left: 100 bytes given and 40 remaining means 60 consumed.
    return Step{in.size() - bz_.avail_in, out.size() - bz_.avail_out, done};
  }

  // Zeroed, so the null allocator fields make libbzip2 use malloc and free.
  bz_stream bz_{};
  bool ready_ = false;
};

}  // namespace

Result<std::unique_ptr<ByteSink>> make_bzip2_encoder(std::unique_ptr<ByteSink> inner) {
  return make_layer<Bzip2Encoder, ByteSink>(std::move(inner));
}

}  // namespace quarn
