// gzip decompression: the member framing (header, CRC-32 and length trailer)
// is read and checked here, the deflate data decoded by `RawInflate`.
#include <cstring>

#include "streams/codecs.hpp"
#include "streams/gzip/deflate.hpp"
#include "streams/gzip/raw_inflate.hpp"

namespace quarn {
namespace {

constexpr size_t kInputCapacity = 65536;
constexpr size_t kTrailerSize = 8;
constexpr uint8_t kMagic[] = {0x1F, 0x8B};
constexpr uint8_t kMethodDeflate = 8;

enum HeaderFlag : uint8_t { kFhcrc = 0x02, kFextra = 0x04, kFname = 0x08, kFcomment = 0x10 };

constexpr const char* kInvalidHeader = "invalid gzip header";
constexpr const char* kChecksumMismatch = "corrupt gzip stream does not have a matching checksum";
// Also handed to raw_, so a cut in the deflate data can be reported in the same words as one in
// the header or trailer.
constexpr const char* kUnexpectedEof = "unexpected end of file";

// Assembles the value byte by byte, so neither the alignment of `p` nor the host's byte order
// matters: 78 56 34 12 gives 0x12345678. Each byte is widened before its shift, which keeps a top
// byte of 0x80 or more out of the sign bit of an int.
uint32_t get_le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Decodes gzip members one after another; bytes after a member that do not
// start with the gzip magic end the data and are ignored. Each member's
// deflate data is decoded by RawInflate, on the codec workers where it can
// be; the result is the same bytes, failures included.
class GzipDecoder final : public ByteSource {
 public:
  GzipDecoder(std::unique_ptr<ByteSource> inner, unsigned threads, size_t job_input,
              size_t marker_chunk, bool wait_for_chunks, unsigned marker_threads)
      : in_(std::move(inner), kInputCapacity),
        raw_(in_, threads, job_input, marker_chunk, wait_for_chunks, kUnexpectedEof,
             marker_threads) {}

  IoResult<void> init() { return raw_.init(); }

  IoResult<size_t> read(std::span<uint8_t> buf) override {
    // Must come before the state machine: in Body a count of 0 means the deflate data has ended,
    // and an empty buffer would bring that about too early.
    if (buf.empty()) return size_t{0};
    // Runs on until there are bytes to return, since 0 tells the caller that all data has ended. A
    // member that decodes to nothing is therefore passed over within one call: Body, Trailer, then
    // the next member's Header and Body.
    for (;;) {
      switch (state_) {
        case State::Header:
          TRY(read_header());
          state_ = State::Body;
          break;
        case State::Body: {
          TRY_ASSIGN(const size_t n, raw_.read(buf));
          if (n > 0) return n;
          state_ = State::Trailer;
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

  // An empty piece from raw_ ends only this member, so it is not returned: the trailer and perhaps
  // another member come next, and the base class's path takes over from there.
  IoResult<SourcePiece> read_piece(std::span<uint8_t> scratch) override {
    if (state_ == State::Body) {
      TRY_ASSIGN(SourcePiece piece, raw_.read_piece(scratch));
      if (!piece.bytes.empty()) return piece;
      state_ = State::Trailer;
    }
    return ByteSource::read_piece(scratch);
  }

 private:
  enum class State { Header, Body, Trailer, Done };

  // On success at least one byte is pending, which header_byte relies on when it takes the first.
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

  // The bytes may span several refills, as an extra field can be 65535 long. With `n` 0 no input
  // is asked for.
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
      // The terminator is counted in, so it enters the CRC and the next field starts right after
      // it: "a.txt" takes 6 bytes. Without one, all pending bytes belong to the field and the
      // search goes on in the next.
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
    // The optional fields carry no tag of their own, so they must be read in the order the format
    // fixes: extra, name, comment, CRC.
    if (flags & kFextra) {
      TRY_ASSIGN(const uint16_t extra_len, header_le16());
      TRY(skip_header_bytes(extra_len));
    }
    if (flags & kFname) TRY(skip_zero_terminated());
    if (flags & kFcomment) TRY(skip_zero_terminated());
    if (flags & kFhcrc) {
      // Taken before the stored value is read, because header_le16 runs those two bytes through
      // header_crc_ as well.
      const auto expected = static_cast<uint16_t>(header_crc_ & 0xFFFF);
      TRY_ASSIGN(const uint16_t stored, header_le16());
      if (stored != expected) return codec_failure(kChecksumMismatch);
    }
    raw_.begin();
    return {};
  }

  // Runs after the member's output has been returned, so a mismatch reaches the caller only behind
  // the data it concerns.
  IoResult<void> check_trailer() {
    TRY_ASSIGN(const bool complete, in_.ensure(kTrailerSize));
    if (!complete) return codec_failure(kUnexpectedEof);
    const uint8_t* t = in_.pending().data();
    // The stored length is modulo 2^32, hence the cast: 5 GiB of output is stored as 1073741824.
    // Compared before the consume, while `t` still points at pending bytes.
    const bool match =
        get_le32(t) == raw_.crc() && get_le32(t + 4) == static_cast<uint32_t>(raw_.size());
    in_.consume(kTrailerSize);
    if (!match) return codec_failure(kChecksumMismatch);
    return {};
  }

  // Declared before raw_, which reads through it: members are constructed in this order and
  // destroyed in reverse.
  DecoderInput in_;
  RawInflate raw_;  // the deflate data of each member
  // The first member goes straight to its header, so input without the magic fails here, while
  // after a complete member it just ends the data.
  State state_ = State::Header;
  uint32_t header_crc_ = 0;
};

}  // namespace

Result<std::unique_ptr<ByteSource>> make_gzip_decoder(std::unique_ptr<ByteSource> inner,
                                                      unsigned threads, size_t job_input,
                                                      size_t marker_chunk, bool wait_for_chunks,
                                                      unsigned marker_threads) {
  auto decoder = std::make_unique<GzipDecoder>(std::move(inner), threads, job_input, marker_chunk,
                                               wait_for_chunks, marker_threads);
  TRY(decoder->init());
  return std::unique_ptr<ByteSource>(std::move(decoder));
}

}  // namespace quarn
