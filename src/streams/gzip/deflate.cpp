#include "streams/gzip/deflate.hpp"

#include <isa-l/crc.h>

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <string>

namespace quarn {

namespace {

constexpr int kLevel = 6;
constexpr int kRawWindowBits = -15;
constexpr int kMemLevel = 8;
constexpr size_t kOutputStep = 64 * 1024;

// Owns a raw deflate stream with the settings above, reset for each chunk:
// zlib allocates about 260 KiB of state for a stream, which a ZIP of small
// files would otherwise allocate and free once per entry.
class Deflater {
 public:
  Deflater() : rc_(init_raw_deflate(z_)) {}
  ~Deflater() {
    if (rc_ == Z_OK) deflateEnd(&z_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  int status() const { return rc_; }

  // Deflates all of `input` into `out`, which grows a step at a time
  // and ends up holding exactly the compressed bytes: a result waiting for
  // its turn holds no more memory than it needs. The stream is reset before,
  // so each input starts a new one, as a freshly initialized stream would.
  void run(std::span<const uint8_t> input, int flush, std::vector<uint8_t>& out) {
    // A small input gets small steps: thousands of small ZIP entries must not
    // each clear 64 KiB.
    const size_t step = std::min(kOutputStep, input.size() / 2 + 256);
    // Reset first: a run cut short by a failed allocation leaves the stream
    // in the middle of its input.
    const int reset = deflateReset(&z_);
    QUARN_ASSERT(reset == Z_OK);
    out.clear();
    z_.next_in = input.data();
    z_.avail_in = static_cast<uInt>(input.size());
    size_t used = 0;
    for (;;) {
      out.resize(used + step);
      z_.next_out = out.data() + used;
      z_.avail_out = static_cast<uInt>(step);
      const int ret = ::deflate(&z_, flush);
      QUARN_ASSERT(ret == Z_OK || ret == Z_STREAM_END || ret == Z_BUF_ERROR);
      used = out.size() - z_.avail_out;
      // With the input consumed, a sync flush is complete once output space
      // is left over; the final block once deflate says the stream ended.
      if (flush == Z_FINISH ? ret == Z_STREAM_END : z_.avail_out != 0) break;
    }
    out.resize(used);
  }

 private:
  z_stream z_{};
  int rc_;
};

// Each thread's stream, made on its first chunk; one that could not get its
// state is dropped, so the next chunk tries again.
Deflater* thread_deflater() {
  thread_local std::unique_ptr<Deflater> deflater;
  if (!deflater || deflater->status() != Z_OK) deflater = std::make_unique<Deflater>();
  return deflater.get();
}

}  // namespace

int init_raw_deflate(z_stream_s& zs) {
  return deflateInit2(&zs, kLevel, Z_DEFLATED, kRawWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
}

int init_raw_inflate(z_stream_s& zs) { return inflateInit2(&zs, kRawWindowBits); }

// ISA-L's CRC-32 is zlib's, several times faster.
uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return crc;
  return crc32_gzip_refl(crc, bytes.data(), bytes.size());
}

uint32_t crc32_append(uint32_t crc, const DeflatedChunk& chunk) {
  return static_cast<uint32_t>(crc32_combine(crc, chunk.crc, static_cast<z_off_t>(chunk.size)));
}

IoResult<DeflatedChunk> deflate_chunk(std::span<const uint8_t> input, ChunkEnd end,
                                      std::vector<uint8_t> out) {
  QUARN_ASSERT(input.size() <= UINT32_MAX);
  Deflater& deflater = *thread_deflater();
  if (deflater.status() != Z_OK)
    return unexpected(IoFailure::message("deflate: " + std::string(zError(deflater.status()))));
  DeflatedChunk chunk;
  chunk.data = std::move(out);
  deflater.run(input, end == ChunkEnd::Final ? Z_FINISH : Z_SYNC_FLUSH, chunk.data);
  chunk.crc = crc32_update(0, input);
  chunk.size = input.size();
  return chunk;
}

}  // namespace quarn
