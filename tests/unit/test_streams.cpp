#include "streams/stacks.hpp"
#include "streams/streams.hpp"
#include "streams/threaded.hpp"

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>

#include "harness.hpp"
#include "memory_streams.hpp"

namespace quarn {
namespace {

using test::Bytes;
using test::ChunkedSource;
using test::kSinkFailure;
using test::kSourceFailure;
using test::RecordingSink;
using test::SinkFaults;
using test::SinkLog;

constexpr FormatKind kStreamKinds[] = {FormatKind::Gzip, FormatKind::Bzip2, FormatKind::Xz,
                                       FormatKind::Zstd};

const char* kind_name(FormatKind kind) {
  switch (kind) {
    case FormatKind::Gzip: return "gzip";
    case FormatKind::Bzip2: return "bzip2";
    case FormatKind::Xz: return "xz";
    case FormatKind::Zstd: return "zstd";
    default: return "archive";
  }
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Runs of random bytes, repeated text lines and zeros, so every codec sees
// both compressible and incompressible input.
Bytes mixed_data(size_t size, uint32_t seed = 7) {
  std::mt19937 rng(seed);
  Bytes out;
  out.reserve(size);
  while (out.size() < size) {
    const auto run = static_cast<uint32_t>(rng() % 5000);
    switch (rng() % 3) {
      case 0:
        for (uint32_t i = 0; i < run; ++i) out.push_back(static_cast<uint8_t>(rng()));
        break;
      case 1:
        for (uint32_t i = 0; i < run / 40; ++i) {
          const Bytes line = bytes_of("line " + std::to_string(i) + " of a quarn stream test\n");
          out.insert(out.end(), line.begin(), line.end());
        }
        break;
      default: out.insert(out.end(), run, 0); break;
    }
  }
  out.resize(size);
  return out;
}

// The encoders for `kinds` over `bottom`, the last kind next to it, as an
// output name lists them.
std::unique_ptr<ByteSink> codec_stack(const std::vector<FormatKind>& kinds,
                                      std::unique_ptr<ByteSink> bottom) {
  for (auto it = kinds.rbegin(); it != kinds.rend(); ++it) {
    auto made = make_encoder(*it, std::move(bottom));
    QUARN_ASSERT(made.has_value());
    bottom = std::move(made).value();
  }
  return bottom;
}

Bytes encode(const std::vector<FormatKind>& kinds, const Bytes& data, size_t piece = 8192) {
  SinkLog log;
  auto sink = codec_stack(kinds, std::make_unique<RecordingSink>(log));
  for (size_t pos = 0; pos < data.size(); pos += piece) {
    const size_t n = std::min(piece, data.size() - pos);
    EXPECT_TRUE(sink->write_all({data.data() + pos, n}));
  }
  EXPECT_TRUE(sink->finish());
  EXPECT_EQ(log.finishes, 1);
  return log.bytes;
}

Bytes encode(FormatKind kind, const Bytes& data) { return encode(std::vector{kind}, data); }

// Everything decoded before the end or the first failure, and the failure text.
struct Decoded {
  Bytes data;
  std::string error;
};

Decoded decode(const std::vector<FormatKind>& kinds, Bytes bytes,
               size_t chunk = std::numeric_limits<size_t>::max(), size_t read_size = 65536,
               bool fail_at_end = false) {
  std::unique_ptr<ByteSource> source =
      std::make_unique<ChunkedSource>(std::move(bytes), chunk, fail_at_end);
  for (auto it = kinds.rbegin(); it != kinds.rend(); ++it) {
    auto made = make_decoder(*it, std::move(source));
    QUARN_ASSERT(made.has_value());
    source = std::move(made).value();
  }
  Decoded out;
  Bytes buf(read_size);
  for (;;) {
    auto n = source->read(buf);
    if (!n) {
      out.error = n.error().text;
      return out;
    }
    if (*n == 0) return out;
    out.data.insert(out.data.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

Decoded decode(FormatKind kind, Bytes bytes) { return decode(std::vector{kind}, std::move(bytes)); }

uint32_t le32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} | (uint32_t{b[at + 1]} << 8) | (uint32_t{b[at + 2]} << 16) |
         (uint32_t{b[at + 3]} << 24);
}

Bytes with_flipped(Bytes b, size_t at, uint8_t mask = 0x01) {
  b.at(at) ^= mask;
  return b;
}

Bytes truncated(Bytes b, size_t keep) {
  b.resize(keep);
  return b;
}

// The CRC64 field of a one-block .xz stream: it ends where the index starts,
// whose size the stream footer gives.
size_t xz_check_offset(const Bytes& xz) {
  const size_t footer = xz.size() - 12;
  const size_t index_size = (le32(xz, footer + 4) + 1) * 4;
  return footer - index_size - 8;
}

// A gzip member whose header carries an extra field, a name, a comment and a
// header CRC (wrong when `bad_crc`), around our own deflate data and trailer.
Bytes gzip_with_all_header_fields(const Bytes& data, bool bad_crc = false) {
  Bytes header = {0x1F, 0x8B, 0x08, 0x1E, 1, 2, 3, 4, 0, 3, 4, 0, 'a', 'b', 'c', 'd'};
  const Bytes strings = bytes_of(std::string("name.txt") + '\0' + "a comment" + '\0');
  header.insert(header.end(), strings.begin(), strings.end());
  uint32_t crc = static_cast<uint32_t>(crc32(0, header.data(), static_cast<uInt>(header.size())));
  if (bad_crc) crc ^= 1;
  header.push_back(static_cast<uint8_t>(crc));
  header.push_back(static_cast<uint8_t>(crc >> 8));
  const Bytes member = encode(FormatKind::Gzip, data);
  header.insert(header.end(), member.begin() + 10, member.end());
  return header;
}

// A zstd frame with a content checksum, which our encoder does not write.
Bytes zstd_with_checksum(const Bytes& data) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  Bytes out(ZSTD_compressBound(data.size()));
  const size_t n = ZSTD_compress2(cctx, out.data(), out.size(), data.data(), data.size());
  ZSTD_freeCCtx(cctx);
  QUARN_ASSERT(!ZSTD_isError(n));
  out.resize(n);
  return out;
}

// Small reads are served from a read-ahead window; every mix of small, large,
// overlapping and out-of-range reads must still return the file's bytes.
TEST(FileSourceReadAt, ReadsMatchTheFileAcrossTheWindow) {
  const Bytes content = mixed_data(300000, 3);
  const test::Scratch scratch;
  const std::string path = scratch.write("f", std::string(content.begin(), content.end()));
  auto source = FileSource::open(path);
  ASSERT_TRUE(source);
  struct Read {
    uint64_t offset;
    size_t size;
  };
  const Read reads[] = {{0, 30},      {30, 46},    {76, 8192},      {65530, 20},  {10, 100},
                        {65536, 4},   {0, 200000}, {150000, 65536}, {299990, 30}, {300000, 10},
                        {400000, 10}, {299999, 1}, {131000, 9000}};
  for (const Read& r : reads) {
    SCOPED_TRACE(std::to_string(r.offset) + "+" + std::to_string(r.size));
    Bytes buf(r.size);
    auto n = (*source)->read_at(r.offset, buf);
    ASSERT_TRUE(n);
    const uint64_t begin = std::min<uint64_t>(r.offset, content.size());
    const uint64_t end = std::min<uint64_t>(r.offset + r.size, content.size());
    ASSERT_EQ(*n, end - begin);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + static_cast<long>(*n),
                           content.begin() + static_cast<long>(begin)));
  }
}

TEST(StreamEncoder, EmptyInputGivesFixedBytes) {
  EXPECT_EQ(encode(FormatKind::Gzip, {}),
            (Bytes{0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0xFF, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(encode(FormatKind::Bzip2, {}),
            (Bytes{0x42, 0x5A, 0x68, 0x36, 0x17, 0x72, 0x45, 0x38, 0x50, 0x90, 0, 0, 0, 0}));
}

TEST(GzipEncoder, FixedHeaderAndCrcTrailer) {
  const Bytes data = mixed_data(100000);
  const Bytes gz = encode(FormatKind::Gzip, data);
  EXPECT_EQ(Bytes(gz.begin(), gz.begin() + 10), (Bytes{0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0xFF}));
  EXPECT_EQ(le32(gz, gz.size() - 8), crc32(0, data.data(), static_cast<uInt>(data.size())));
  EXPECT_EQ(le32(gz, gz.size() - 4), data.size());
}

TEST(XzEncoder, StreamHeaderNamesCrc64) {
  const Bytes xz = encode(FormatKind::Xz, bytes_of("some text"));
  EXPECT_EQ(Bytes(xz.begin(), xz.begin() + 6), (Bytes{0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00}));
  EXPECT_EQ(xz[6], 0x00);
  EXPECT_EQ(xz[7], 0x04);
}

TEST(ZstdEncoder, FrameHasNoContentChecksum) {
  for (const Bytes& data : {Bytes{}, mixed_data(200000)}) {
    SCOPED_TRACE(data.size());
    const Bytes zst = encode(FormatKind::Zstd, data);
    EXPECT_EQ(Bytes(zst.begin(), zst.begin() + 4), (Bytes{0x28, 0xB5, 0x2F, 0xFD}));
    EXPECT_EQ(zst[4] & 0x04, 0) << "content checksum flag set";
  }
}

TEST(StreamRoundTrip, EveryCodecAndStacks) {
  using K = FormatKind;
  const std::vector<std::vector<K>> stacks = {
      {K::Gzip}, {K::Bzip2},       {K::Xz},
      {K::Zstd}, {K::Gzip, K::Xz}, {K::Zstd, K::Bzip2, K::Gzip, K::Xz}};
  struct Mode {
    size_t write_piece, source_chunk, read_size;
  };
  // Large pieces, then byte-sized source reads and caller buffers to cross
  // every buffer boundary.
  const Mode modes[] = {{8192, std::numeric_limits<size_t>::max(), 65536}, {1 << 20, 1, 1}};
  for (const size_t size : {size_t{0}, size_t{1}, size_t{300 * 1024 + 7}}) {
    const Bytes data = mixed_data(size);
    for (const auto& stack : stacks) {
      for (const Mode& m : modes) {
        std::string trace = "size " + std::to_string(size) + " read " + std::to_string(m.read_size);
        for (K k : stack) trace += std::string(" ") + kind_name(k);
        SCOPED_TRACE(trace);
        const Decoded back =
            decode(stack, encode(stack, data, m.write_piece), m.source_chunk, m.read_size);
        EXPECT_EQ(back.error, "");
        EXPECT_TRUE(back.data == data);
      }
    }
  }
}

TEST(StreamFlush, FlushedPrefixDecodesToEverythingWrittenBefore) {
  const Bytes data = mixed_data(150000);
  const size_t half = data.size() / 2;
  for (FormatKind kind : kStreamKinds) {
    SCOPED_TRACE(kind_name(kind));
    SinkLog log;
    auto sink = codec_stack({kind}, std::make_unique<RecordingSink>(log));
    ASSERT_TRUE(sink->write_all({data.data(), half}));
    ASSERT_TRUE(sink->flush());
    EXPECT_EQ(log.flushes, 1);
    const Bytes prefix = log.bytes;
    if (kind == FormatKind::Gzip) {
      EXPECT_EQ(Bytes(prefix.end() - 4, prefix.end()), (Bytes{0x00, 0x00, 0xFF, 0xFF}));
    }
    const Decoded partial = decode(kind, prefix);
    EXPECT_NE(partial.error, "");  // the stream has not ended yet
    // A bzip2 flush closes the block but keeps its last bits until more
    // output follows, so only the other codecs decode the flushed part whole.
    const size_t decodable = kind == FormatKind::Bzip2 ? partial.data.size() : half;
    EXPECT_TRUE(partial.data ==
                Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(decodable)))
        << partial.data.size() << " bytes, " << partial.error;

    ASSERT_TRUE(sink->write_all({data.data() + half, data.size() - half}));
    ASSERT_TRUE(sink->flush());
    ASSERT_TRUE(sink->finish());
    if (kind == FormatKind::Gzip) {
      const Bytes& gz = log.bytes;
      EXPECT_EQ(Bytes(gz.end() - 14, gz.end() - 8), (Bytes{0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00}));
    }
    const Decoded whole = decode(kind, log.bytes);
    EXPECT_EQ(whole.error, "");
    EXPECT_TRUE(whole.data == data);
  }
}

TEST(GzipDecoder, HonoursHeaderFields) {
  const Bytes data = mixed_data(5000);
  for (const size_t chunk : {size_t{1}, std::numeric_limits<size_t>::max()}) {
    SCOPED_TRACE(chunk);
    const Decoded back = decode({FormatKind::Gzip}, gzip_with_all_header_fields(data), chunk);
    EXPECT_EQ(back.error, "");
    EXPECT_TRUE(back.data == data);
  }
}

TEST(StreamConcatenation, FollowingStreamsAndTrailingBytes) {
  using K = FormatKind;
  const Bytes a = bytes_of("first stream\n");
  const Bytes b = mixed_data(70000, 3);
  const Bytes ab = concat({a, b});
  const Bytes garbage = bytes_of("trailing bytes that start no stream");
  const Bytes zeros4(4, 0), zeros3(3, 0), zeros8(8, 0);
  struct Case {
    const char* name;
    K kind;
    Bytes input;
    Bytes expected;
    std::string error;
  };
  const Bytes gz_a = encode(K::Gzip, a), gz_b = encode(K::Gzip, b);
  const Bytes bz_a = encode(K::Bzip2, a), bz_b = encode(K::Bzip2, b);
  const Bytes xz_a = encode(K::Xz, a), xz_b = encode(K::Xz, b);
  const Bytes zst_a = encode(K::Zstd, a), zst_b = encode(K::Zstd, b);
  const Case cases[] = {
      {"two gzip members", K::Gzip, concat({gz_a, gz_b}), ab, ""},
      {"gzip, garbage", K::Gzip, concat({gz_a, garbage}), a, ""},
      {"gzip, lone magic byte", K::Gzip, concat({gz_a, {0x1F}}), a, ""},
      {"gzip, truncated member",
       K::Gzip,
       concat({gz_a, truncated(gz_b, 100)}),
       {},
       "unexpected end of file"},
      {"gzip, bad method", K::Gzip, concat({gz_a, {0x1F, 0x8B, 0x09, 0}}), a,
       "invalid gzip header"},
      {"gzip, damaged member",
       K::Gzip,
       concat({gz_a, with_flipped(gz_b, gz_b.size() - 6)}),
       {},
       "corrupt gzip stream does not have a matching checksum"},
      {"two bzip2 streams", K::Bzip2, concat({bz_a, bz_b}), ab, ""},
      {"bzip2, garbage", K::Bzip2, concat({bz_a, garbage}), a, ""},
      {"bzip2, truncated stream",
       K::Bzip2,
       concat({bz_a, truncated(bz_b, 200)}),
       {},
       "decompression not finished but EOF reached"},
      {"bzip2, damaged stream",
       K::Bzip2,
       concat({bz_a, with_flipped(bz_b, 40)}),
       {},
       "bzip2: invalid data"},
      {"two xz streams", K::Xz, concat({xz_a, xz_b}), ab, ""},
      {"xz, padded", K::Xz, concat({xz_a, zeros4, xz_b, zeros8}), ab, ""},
      {"xz, garbage", K::Xz, concat({xz_a, garbage}), a, ""},
      {"xz, padding, garbage", K::Xz, concat({xz_a, zeros4, garbage}), a, ""},
      {"xz, unaligned padding", K::Xz, concat({xz_a, zeros3, xz_b}), a, "lzma data error"},
      {"xz, truncated stream", K::Xz, concat({xz_a, truncated(xz_b, 100)}), {}, "premature eof"},
      {"xz, damaged stream",
       K::Xz,
       concat({xz_a, with_flipped(xz_b, xz_check_offset(xz_b))}),
       {},
       "lzma data error"},
      {"two zstd frames", K::Zstd, concat({zst_a, zst_b}), ab, ""},
      {"zstd, garbage", K::Zstd, concat({zst_a, garbage}), a, "Unknown frame descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded back = decode(c.kind, c.input);
    EXPECT_EQ(back.error, c.error);
    // A failing case keeps what came before the damage (or at least the first
    // stream); a clean case gives exactly the expected bytes.
    if (c.error.empty() || !c.expected.empty()) {
      EXPECT_TRUE(back.data == c.expected) << back.data.size() << " bytes";
    } else {
      ASSERT_GE(back.data.size(), a.size());
      EXPECT_TRUE(std::equal(a.begin(), a.end(), back.data.begin()));
    }
  }
}

TEST(StreamErrors, DamagedInputGivesTheCodecText) {
  using K = FormatKind;
  const Bytes data = mixed_data(60000);
  const Bytes gz = encode(K::Gzip, data), bz = encode(K::Bzip2, data);
  const Bytes xz = encode(K::Xz, data), zst = encode(K::Zstd, data);
  const Bytes zst_checked = zstd_with_checksum(data);
  const Bytes not_compressed = bytes_of("plain text, not compressed by anything at all");
  struct Case {
    const char* name;
    K kind;
    Bytes input;
    const char* error;
  };
  const Case cases[] = {
      {"gzip empty", K::Gzip, {}, "unexpected end of file"},
      {"gzip wrong magic", K::Gzip, not_compressed, "invalid gzip header"},
      {"gzip lone wrong byte", K::Gzip, {0x00}, "invalid gzip header"},
      {"gzip method 7", K::Gzip, with_flipped(gz, 2, 0x0F), "invalid gzip header"},
      {"gzip half header", K::Gzip, truncated(gz, 5), "unexpected end of file"},
      {"gzip header only", K::Gzip, truncated(gz, 10), "unexpected end of file"},
      {"gzip truncated data", K::Gzip, truncated(gz, gz.size() / 2), "unexpected end of file"},
      {"gzip truncated trailer", K::Gzip, truncated(gz, gz.size() - 3), "unexpected end of file"},
      {"gzip reserved block type", K::Gzip, with_flipped(gz, 10, 0x06), "corrupt deflate stream"},
      {"gzip crc", K::Gzip, with_flipped(gz, gz.size() - 8),
       "corrupt gzip stream does not have a matching checksum"},
      {"gzip length", K::Gzip, with_flipped(gz, gz.size() - 4),
       "corrupt gzip stream does not have a matching checksum"},
      {"gzip header crc", K::Gzip, gzip_with_all_header_fields(data, true),
       "corrupt gzip stream does not have a matching checksum"},
      {"bzip2 empty", K::Bzip2, {}, "decompression not finished but EOF reached"},
      {"bzip2 wrong magic", K::Bzip2, not_compressed, "bzip2: bz2 header missing"},
      {"bzip2 truncated", K::Bzip2, truncated(bz, bz.size() / 2),
       "decompression not finished but EOF reached"},
      {"bzip2 flipped", K::Bzip2, with_flipped(bz, bz.size() / 2), "bzip2: invalid data"},
      {"xz empty", K::Xz, {}, "premature eof"},
      {"xz wrong magic", K::Xz, not_compressed, "lzma data error"},
      {"xz truncated", K::Xz, truncated(xz, xz.size() / 2), "premature eof"},
      {"xz truncated footer", K::Xz, truncated(xz, xz.size() - 1), "premature eof"},
      {"xz flipped data", K::Xz, with_flipped(xz, xz.size() / 2), "lzma data error"},
      {"xz check mismatch", K::Xz, with_flipped(xz, xz_check_offset(xz)), "lzma data error"},
      {"zstd empty", K::Zstd, {}, "incomplete frame"},
      {"zstd wrong magic", K::Zstd, not_compressed, "Unknown frame descriptor"},
      {"zstd truncated", K::Zstd, truncated(zst, zst.size() / 2), "incomplete frame"},
      {"zstd checksum", K::Zstd, with_flipped(zst_checked, zst_checked.size() - 1),
       "Restored data doesn't match checksum"},
      // Window descriptor 0x90: a 2^28-byte window, above the default limit.
      {"zstd window too large",
       K::Zstd,
       {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x90, 0x01, 0x00, 0x00},
       "Frame requires too much memory for decoding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.kind, c.input).error, c.error);
  }
}

TEST(StreamErrors, ReadFailureBelowPropagates) {
  for (FormatKind kind : kStreamKinds) {
    SCOPED_TRACE(kind_name(kind));
    const Bytes encoded = encode(kind, mixed_data(50000));
    const Decoded back = decode({kind}, truncated(encoded, encoded.size() / 2),
                                std::numeric_limits<size_t>::max(), 65536, true);
    EXPECT_EQ(back.error, kSourceFailure);
  }
}

TEST(StreamErrors, WriteFailureBelowPropagates) {
  // More than a bzip2 block (600 kB); xz takes up to its dictionary (8 MiB)
  // in before it must pass output down, so that takes several writes.
  const Bytes big = mixed_data(1500000);
  const Bytes small = bytes_of("fits in the encoder's buffer");
  for (FormatKind kind : kStreamKinds) {
    SCOPED_TRACE(kind_name(kind));
    SinkLog log;
    {
      auto sink = codec_stack({kind}, std::make_unique<RecordingSink>(log, SinkFaults{100}));
      IoResult<void> written;
      for (int round = 0; round < 10 && written; ++round) written = sink->write_all(big);
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().text, kSinkFailure);
    }
    {
      auto sink = codec_stack({kind}, std::make_unique<RecordingSink>(log, SinkFaults{0}));
      ASSERT_TRUE(sink->write_all(small));
      auto finished = sink->finish();
      ASSERT_FALSE(finished);
      EXPECT_EQ(finished.error().text, kSinkFailure);
    }
    {
      auto sink = codec_stack({kind, FormatKind::Gzip},
                              std::make_unique<RecordingSink>(log, SinkFaults{1 << 30, true}));
      ASSERT_TRUE(sink->write_all(big));
      auto finished = sink->finish();
      ASSERT_FALSE(finished);
      EXPECT_EQ(finished.error().text, kSinkFailure);
    }
  }
}

// Tests that run the standard command-line tools, in a fresh directory each.
class StreamInterop : public ::testing::Test {
 protected:
  void write_file(const std::string& name, const Bytes& bytes) const {
    scratch_.write(name, std::string(bytes.begin(), bytes.end()));
  }

  Bytes read_file(const std::string& name) const {
    const std::string text = scratch_.read(name);
    return Bytes(text.begin(), text.end());
  }

  // Runs `command` in the test directory; true when it exits with 0.
  bool run(const std::string& command) const {
    return test::sh(command, scratch_.dir()).status == 0;
  }

  test::Scratch scratch_;
};

TEST_F(StreamInterop, PeerToolsDecodeOurOutput) {
  const Bytes data = mixed_data(400000);
  struct Case {
    FormatKind kind;
    const char* command;
  };
  const Case cases[] = {{FormatKind::Gzip, "gzip -dc in > out"},
                        {FormatKind::Bzip2, "bzip2 -dc in > out"},
                        {FormatKind::Xz, "xz -dc in > out"},
                        {FormatKind::Zstd, "zstd -qdc in > out"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    write_file("in", encode(c.kind, data));
    ASSERT_TRUE(run(c.command));
    EXPECT_TRUE(read_file("out") == data);
  }
}

TEST_F(StreamInterop, WeDecodePeerToolOutput) {
  const Bytes data = mixed_data(2500000);
  write_file("data", data);
  struct Case {
    FormatKind kind;
    const char* command;
  };
  const Case cases[] = {{FormatKind::Gzip, "gzip -c data > out"},
                        {FormatKind::Bzip2, "bzip2 -c data > out"},
                        {FormatKind::Bzip2, "pbzip2 -p4 -c data > out"},
                        {FormatKind::Xz, "xz -c data > out"},
                        {FormatKind::Xz, "xz -T4 --block-size=500000 -c data > out"},
                        {FormatKind::Zstd, "zstd -q -c data > out"},
                        {FormatKind::Zstd, "zstd -q --no-check -19 -c data > out"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_TRUE(run(c.command));
    const Decoded back = decode(c.kind, read_file("out"));
    EXPECT_EQ(back.error, "");
    EXPECT_TRUE(back.data == data);
  }
}

TEST_F(StreamInterop, ParallelBzip2WritesSeveralStreams) {
  const Bytes data = mixed_data(2500000, 11);
  write_file("data", data);
  ASSERT_TRUE(run("pbzip2 -p4 -c data > out"));
  const Bytes bz = read_file("out");
  const Bytes stream_start = {'B', 'Z', 'h', '9', 0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
  size_t streams = 0;
  for (auto it = bz.begin();
       (it = std::search(it, bz.end(), stream_start.begin(), stream_start.end())) != bz.end(); ++it)
    ++streams;
  EXPECT_GE(streams, 2u);
  const Decoded back = decode(FormatKind::Bzip2, bz);
  EXPECT_EQ(back.error, "");
  EXPECT_TRUE(back.data == data);
}

TEST_F(StreamInterop, LzmaAloneFileIsRejected) {
  write_file("data", mixed_data(10000));
  ASSERT_TRUE(run("xz --format=lzma -c data > out.lzma"));
  EXPECT_EQ(decode(FormatKind::Xz, read_file("out.lzma")).error, "lzma data error");
}

}  // namespace
}  // namespace quarn

namespace quarn {
namespace {

// Writes `data` in pieces of the given sizes, cycling through them.
IoResult<void> write_in_pieces(ByteSink& sink, const Bytes& data, std::vector<size_t> sizes) {
  size_t pos = 0;
  for (size_t i = 0; pos < data.size(); ++i) {
    const size_t n = std::min(sizes[i % sizes.size()], data.size() - pos);
    TRY(sink.write_all(std::span(data).subspan(pos, n)));
    pos += n;
  }
  return {};
}

TEST(WorkerSink, PassesEveryByteInOrderAndFlushesAndFinishesBelow) {
  const Bytes data = mixed_data(1500000, 11);
  SinkLog log;
  {
    WorkerSink sink(std::make_unique<RecordingSink>(log));
    ASSERT_TRUE(write_in_pieces(sink, data, {1, 7, 131072, 300000, 4096}));
    ASSERT_TRUE(sink.flush());
    // A flush reaches the bottom only after everything before it.
    EXPECT_EQ(log.flushes, 1);
    EXPECT_EQ(log.bytes, data);
    ASSERT_TRUE(sink.write_all(bytes_of("tail")));
    ASSERT_TRUE(sink.finish());
  }
  EXPECT_EQ(log.finishes, 1);
  EXPECT_EQ(log.bytes, concat({data, bytes_of("tail")}));
}

TEST(WorkerSink, FailureBelowReachesTheWriter) {
  struct Case {
    size_t accept;
    bool fail_finish;
  };
  for (const Case c : {Case{0, false}, Case{200000, false}, Case{5000000, true}}) {
    SCOPED_TRACE(c.accept);
    SinkLog log;
    WorkerSink sink(std::make_unique<RecordingSink>(log, SinkFaults{c.accept, c.fail_finish}));
    IoResult<void> done = write_in_pieces(sink, mixed_data(1000000), {65536});
    if (done) done = sink.finish();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text, kSinkFailure);
  }
}

TEST(WorkerSink, DroppedUnfinishedWithoutFinishingBelow) {
  SinkLog log;
  {
    WorkerSink sink(std::make_unique<RecordingSink>(log));
    ASSERT_TRUE(write_in_pieces(sink, mixed_data(700000), {100000}));
  }
  EXPECT_EQ(log.finishes, 0);
  EXPECT_LE(log.bytes.size(), 700000u);
}

TEST(ReadAheadSource, DeliversTheSourceThenItsEndOrItsFailure) {
  const Bytes data = mixed_data(1200000, 5);
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    ReadAheadSource source(std::make_unique<ChunkedSource>(data, 10000, fail));
    Bytes got;
    Bytes piece(70001);
    IoResult<size_t> n = size_t{0};
    for (size_t i = 0;; ++i) {
      n = source.read(std::span(piece).first(i % 2 ? 70001 : 3));
      if (!n || *n == 0) break;
      got.insert(got.end(), piece.begin(), piece.begin() + static_cast<long>(*n));
    }
    EXPECT_EQ(got, data);  // everything read before a failure comes first
    ASSERT_EQ(n.has_value(), !fail);
    if (fail) {
      EXPECT_EQ(n.error().text, kSourceFailure);
    } else {
      EXPECT_EQ(*source.read(piece), 0u);  // the end stays the end
    }
  }
}

TEST(ReadAheadSource, DecodesAStackAndCanBeLeftEarly) {
  const Bytes data = mixed_data(900000, 9);
  const Bytes encoded = encode(FormatKind::Zstd, data);
  auto decoder = make_decoder(FormatKind::Zstd, std::make_unique<ChunkedSource>(encoded));
  ASSERT_TRUE(decoder);
  ReadAheadSource source(std::move(*decoder));
  Bytes first(1000);
  ASSERT_TRUE(source.read_full(first));
  EXPECT_TRUE(std::equal(first.begin(), first.end(), data.begin()));
  // Destroyed here with chunks still queued: the worker stops.
}

// The program's stacks (buffers, codecs, worker thread) write exactly the
// bytes of the bare codecs, in name order, and read them back.
TEST(Stacks, WriteTheCodecBytesAndReadThemBack) {
  using K = FormatKind;
  const Bytes data = mixed_data(700000, 3);
  const Bytes first_half(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(data.size() / 2));
  const auto feed = [&](ByteSink& sink) {
    EXPECT_TRUE(write_in_pieces(sink, first_half, {1, 5000, 200000}));
    EXPECT_TRUE(sink.flush());
    EXPECT_TRUE(sink.write_all({data.data() + first_half.size(), data.size() - first_half.size()}));
    EXPECT_TRUE(sink.finish());
  };
  for (const std::vector<K>& formats :
       {std::vector<K>{}, {K::Gzip}, {K::Gzip, K::Xz}, {K::Zstd, K::Bzip2}}) {
    std::string trace = "formats:";
    for (K k : formats) trace += std::string(" ") + kind_name(k);
    SCOPED_TRACE(trace);
    SinkLog bare;
    auto codecs = codec_stack(formats, std::make_unique<RecordingSink>(bare));
    feed(*codecs);
    SinkLog stacked;
    auto sink = encoder_stack(formats, std::make_unique<RecordingSink>(stacked));
    ASSERT_TRUE(sink);
    feed(**sink);
    EXPECT_EQ(stacked.finishes, 1);
    EXPECT_TRUE(stacked.bytes == bare.bytes);

    auto source = decoder_stack(formats, std::make_unique<ChunkedSource>(stacked.bytes, 1000));
    ASSERT_TRUE(source);
    MemorySink back;
    ASSERT_TRUE(copy_all(**source, back));
    EXPECT_TRUE(back.take() == data);
  }
}

TEST(Stacks, FailuresBelowReachTheCaller) {
  const Bytes data = mixed_data(300000, 4);
  for (const bool fail_finish : {false, true}) {
    SCOPED_TRACE(fail_finish);
    SinkLog log;
    auto sink = encoder_stack(std::vector{FormatKind::Zstd},
                              std::make_unique<RecordingSink>(
                                  log, SinkFaults{fail_finish ? size_t{1} << 30 : 0, fail_finish}));
    ASSERT_TRUE(sink);
    IoResult<void> done = (*sink)->write_all(data);
    if (done) done = (*sink)->finish();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text, kSinkFailure);
  }
  auto source = decoder_stack(std::vector{FormatKind::Gzip},
                              std::make_unique<ChunkedSource>(encode(FormatKind::Gzip, data), 700,
                                                              /*fail_at_end=*/true));
  ASSERT_TRUE(source);
  MemorySink back;
  const auto copied = copy_all(**source, back);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().text, kSourceFailure);
}

}  // namespace
}  // namespace quarn
