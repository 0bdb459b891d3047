// gzip: raw deflate through zlib, with the member framing (header, CRC-32 and
// length trailer) written and checked here.
#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "streams/codecs.hpp"
#include "streams/deflate.hpp"

namespace quarn {
namespace {

constexpr size_t kInputCapacity = 32768;
constexpr size_t kTrailerSize = 8;

// Method 8, no flags, modification time 0, extra flags 0, operating system 255.
constexpr uint8_t kHeader[] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF};
constexpr uint8_t kMagic[] = {0x1F, 0x8B};
constexpr uint8_t kMethodDeflate = 8;

enum HeaderFlag : uint8_t { kFhcrc = 0x02, kFextra = 0x04, kFname = 0x08, kFcomment = 0x10 };

constexpr const char* kInvalidHeader = "invalid gzip header";
constexpr const char* kCorruptDeflate = "corrupt deflate stream";
constexpr const char* kChecksumMismatch = "corrupt gzip stream does not have a matching checksum";
constexpr const char* kUnexpectedEof = "unexpected end of file";

void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get_le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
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

// Decodes gzip members one after another; bytes after a member that do not
// start with the gzip magic end the data and are ignored.
class GzipDecoder final : public ByteSource {
 public:
  explicit GzipDecoder(std::unique_ptr<ByteSource> inner) : in_(std::move(inner), kInputCapacity) {}
  ~GzipDecoder() override {
    if (ready_) inflateEnd(&z_);
  }

  IoResult<void> init() {
    if (init_raw_inflate(z_) != Z_OK) return codec_failure("failed to initialise the gzip decoder");
    ready_ = true;
    return {};
  }

  IoResult<size_t> read(std::span<uint8_t> buf) override {
    if (buf.empty()) return size_t{0};
    for (;;) {
      switch (state_) {
        case State::Header:
          TRY(read_header());
          state_ = State::Body;
          break;
        case State::Body: {
          TRY_ASSIGN(const size_t n, inflate_into(buf));
          if (n > 0) return n;
          break;
        }
        case State::Trailer: {
          TRY(check_trailer());
          TRY_ASSIGN(const bool another, in_.starts_with(kMagic));
          state_ = another ? State::Header : State::Done;
          break;
        }
        case State::Done: return size_t{0};
      }
    }
  }

 private:
  enum class State { Header, Body, Trailer, Done };

  IoResult<void> need_input() {
    TRY_ASSIGN(const bool any, in_.fill());
    if (!any) return codec_failure(kUnexpectedEof);
    return {};
  }

  // The next header byte, counted into the header CRC.
  IoResult<uint8_t> header_byte() {
    TRY(need_input());
    const uint8_t b = in_.pending()[0];
    header_crc_ = crc32_update(header_crc_, {&b, 1});
    in_.consume(1);
    return b;
  }

  IoResult<void> expect_header_byte(uint8_t expected) {
    TRY_ASSIGN(const uint8_t b, header_byte());
    if (b != expected) return codec_failure(kInvalidHeader);
    return {};
  }

  IoResult<uint16_t> header_le16() {
    TRY_ASSIGN(const uint8_t lo, header_byte());
    TRY_ASSIGN(const uint8_t hi, header_byte());
    return static_cast<uint16_t>(lo | (hi << 8));
  }

  IoResult<void> skip_header_bytes(size_t n) {
    while (n > 0) {
      TRY(need_input());
      const auto p = in_.pending();
      const size_t k = std::min(n, p.size());
      header_crc_ = crc32_update(header_crc_, p.first(k));
      in_.consume(k);
      n -= k;
    }
    return {};
  }

  IoResult<void> skip_zero_terminated() {
    for (;;) {
      TRY(need_input());
      const auto p = in_.pending();
      const auto* nul = static_cast<const uint8_t*>(std::memchr(p.data(), 0, p.size()));
      const size_t k = nul ? static_cast<size_t>(nul - p.data()) + 1 : p.size();
      header_crc_ = crc32_update(header_crc_, p.first(k));
      in_.consume(k);
      if (nul) return {};
    }
  }

  IoResult<void> read_header() {
    header_crc_ = 0;
    TRY(expect_header_byte(kMagic[0]));
    TRY(expect_header_byte(kMagic[1]));
    TRY(expect_header_byte(kMethodDeflate));
    TRY_ASSIGN(const uint8_t flags, header_byte());
    TRY(skip_header_bytes(6));  // modification time, extra flags, operating system
    if (flags & kFextra) {
      TRY_ASSIGN(const uint16_t extra_len, header_le16());
      TRY(skip_header_bytes(extra_len));
    }
    if (flags & kFname) TRY(skip_zero_terminated());
    if (flags & kFcomment) TRY(skip_zero_terminated());
    if (flags & kFhcrc) {
      const auto expected = static_cast<uint16_t>(header_crc_ & 0xFFFF);
      TRY_ASSIGN(const uint16_t stored, header_le16());
      if (stored != expected) return codec_failure(kChecksumMismatch);
    }
    crc_ = 0;
    size_ = 0;
    const int reset = inflateReset(&z_);
    QUARN_ASSERT(reset == Z_OK);
    return {};
  }

  // Inflates into `buf`; 0 only when the member's deflate data ended.
  IoResult<size_t> inflate_into(std::span<uint8_t> buf) {
    for (;;) {
      TRY(in_.fill());
      const auto p = in_.pending();
      z_.next_in = p.data();
      z_.avail_in = static_cast<uInt>(p.size());
      z_.next_out = buf.data();
      z_.avail_out = static_cast<uInt>(std::min(buf.size(), kMaxCodecChunk));
      const uInt out_before = z_.avail_out;
      const int ret = inflate(&z_, Z_NO_FLUSH);
      in_.consume(p.size() - z_.avail_in);
      const size_t produced = out_before - z_.avail_out;
      crc_ = crc32_update(crc_, buf.first(produced));
      size_ += static_cast<uint32_t>(produced);
      if (ret == Z_STREAM_END) {
        state_ = State::Trailer;
        return produced;
      }
      if (ret == Z_DATA_ERROR || ret == Z_NEED_DICT) return codec_failure(kCorruptDeflate);
      if (ret == Z_MEM_ERROR) return codec_failure("gzip decoder out of memory");
      if (produced > 0) return produced;
      if (in_.exhausted()) return codec_failure(kUnexpectedEof);
    }
  }

  IoResult<void> check_trailer() {
    TRY_ASSIGN(const bool complete, in_.ensure(kTrailerSize));
    if (!complete) return codec_failure(kUnexpectedEof);
    const uint8_t* t = in_.pending().data();
    const bool match = get_le32(t) == crc_ && get_le32(t + 4) == size_;
    in_.consume(kTrailerSize);
    if (!match) return codec_failure(kChecksumMismatch);
    return {};
  }

  DecoderInput in_;
  z_stream z_{};
  bool ready_ = false;
  State state_ = State::Header;
  uint32_t header_crc_ = 0;
  uint32_t crc_ = 0;
  uint32_t size_ = 0;
};

}  // namespace

Result<std::unique_ptr<ByteSink>> make_gzip_encoder(std::unique_ptr<ByteSink> inner) {
  return make_layer<GzipEncoder, ByteSink>(std::move(inner));
}

Result<std::unique_ptr<ByteSource>> make_gzip_decoder(std::unique_ptr<ByteSource> inner) {
  return make_layer<GzipDecoder, ByteSource>(std::move(inner));
}

}  // namespace quarn
