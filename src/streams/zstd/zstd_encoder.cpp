// The Zstandard encoder: libzstd at its default level, one frame without a
// content checksum. A stream longer than one job goes to libzstd's workers,
// whose output does not depend on their number; a shorter one is compressed
// by the caller's thread, as it always has been.
#include <zstd.h>

#include <algorithm>
#include <optional>

#include "streams/codecs.hpp"
#include "streams/engine/threshold.hpp"
#include "utils/threads.hpp"

namespace quarn {
namespace {

// Level 0 is the library's default level.
constexpr int kLevel = 0;
// The job size libzstd picks itself for the default level (four times its
// 2 MiB window), fixed here so that the jobs never depend on anything but the
// input.
constexpr size_t kJobSize = size_t{8} << 20;
// A job's input, output and the overlap it reloads, with the context.
constexpr uint64_t kMemoryPerWorker = 3 * kJobSize + (uint64_t{4} << 20);

unsigned zstd_workers() {
  const ZSTD_bounds bounds = ZSTD_cParam_getBounds(ZSTD_c_nbWorkers);
  const auto most = static_cast<unsigned>(std::max(bounds.upperBound, 1));
  return std::min(codec_threads_within_memory(kMemoryPerWorker), most);
}

class ZstdEncoder final : public StreamEncoder {
 public:
  // `workers` 0 compresses on the caller's thread.
  ZstdEncoder(std::unique_ptr<ByteSink> inner, unsigned workers)
      : StreamEncoder(std::move(inner)), workers_(workers) {}
  ~ZstdEncoder() override { ZSTD_freeCCtx(cctx_); }

  IoResult<void> init() {
    cctx_ = ZSTD_createCCtx();
    if (cctx_ == nullptr || !set(ZSTD_c_compressionLevel, kLevel) ||
        (workers_ > 0 && (!set(ZSTD_c_nbWorkers, static_cast<int>(workers_)) ||
                          !set(ZSTD_c_jobSize, static_cast<int>(kJobSize)))))
      return codec_failure("failed to initialise the zstd encoder");
    return {};
  }

 private:
  bool set(ZSTD_cParameter parameter, int value) {
    return !ZSTD_isError(ZSTD_CCtx_setParameter(cctx_, parameter, value));
  }

  IoResult<Step> code(std::span<const uint8_t> in, std::span<uint8_t> out, Action action) override {
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    const ZSTD_EndDirective mode = action == Action::Run     ? ZSTD_e_continue
                                   : action == Action::Flush ? ZSTD_e_flush
                                                             : ZSTD_e_end;
    // The first call starts libzstd's workers, which must not take signals.
    std::optional<SignalsBlocked> blocked;
    if (workers_ > 0 && !started_) blocked.emplace();
    started_ = true;
    const size_t remaining = ZSTD_compressStream2(cctx_, &output, &input, mode);
    if (ZSTD_isError(remaining)) return codec_failure(ZSTD_getErrorName(remaining));
    // For a flush or the end of frame, 0 bytes left in the library means complete.
    return Step{input.pos, output.pos, remaining == 0};
  }

  unsigned workers_;
  bool started_ = false;
  ZSTD_CCtx* cctx_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<ByteSink>> make_zstd_encoder(std::unique_ptr<ByteSink> inner) {
  return make_threshold_encoder<ZstdEncoder>(std::move(inner), kJobSize, zstd_workers);
}

}  // namespace quarn
