#include "streams/engine/jobs.hpp"
#include "streams/engine/threshold.hpp"
#include "streams/gzip/parallel_deflate.hpp"
#include "streams/stacks/stacks.hpp"
#include "streams/streams.hpp"
#include "streams/threaded/threaded.hpp"

#include <bzlib.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <random>
#include <string>

#include "codec_threads.hpp"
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
    // A run is 0 to 4999 bytes long, so a round may add nothing and the loop simply draws again.
    const auto run = static_cast<uint32_t>(rng() % 5000);
    switch (rng() % 3) {
      case 0:
        for (uint32_t i = 0; i < run; ++i) out.push_back(static_cast<uint8_t>(rng()));
        break;
      case 1:
        // A run of 4999 gives 4999 / 40 = 124 lines of about 31 bytes each.
        for (uint32_t i = 0; i < run / 40; ++i) {
          const Bytes line = bytes_of("line " + std::to_string(i) + " of a quarn stream test\n");
          out.insert(out.end(), line.begin(), line.end());
        }
        break;
      default: out.insert(out.end(), run, 0); break;
    }
  }
  // The last run usually overshoots, so the result is cut to the exact size.
  out.resize(size);
  return out;
}

using test::CodecThreads;

// Zeros with 16 random bytes every 4 KiB: compressed quickly by every codec
// (xz takes a second for 26 MiB), yet no codec sees only one byte value.
Bytes sparse_data(size_t size, uint32_t seed = 5) {
  std::mt19937 rng(seed);
  Bytes out(size, 0);
  // Only the first 16 bytes of each 4 KiB step are random. The minimum keeps the last group inside
  // the buffer: with a size of 4100, the group at 4096 gets 4 bytes.
  for (size_t at = 0; at < size; at += 4096)
    for (size_t i = at; i < std::min(at + 16, size); ++i) out[i] = static_cast<uint8_t>(rng());
  return out;
}

// The input size beyond which each encoder works on several threads: one
// deflate chunk, one bzip2 block of bytes without runs, one xz block, one
// Zstandard job.
size_t first_chunk(FormatKind kind) {
  // These sizes have to agree with the encoders' own. If an encoder's chunk grew beyond the value
  // here, the tests meant for several threads could pass while using a single chunk.
  switch (kind) {
    case FormatKind::Gzip: return size_t{1} << 20;
    // libbzip2 fills a block up to 100,000 bytes times the level, less 19. At level 6 that is
    // 600,000 - 19 = 599,981.
    case FormatKind::Bzip2: return 599981;
    case FormatKind::Xz: return size_t{24} << 20;
    default: return size_t{8} << 20;
  }
}

// Input that takes each encoder beyond its first chunk: varied bytes first,
// then sparse ones, which even xz compresses quickly.
Bytes long_input(FormatKind kind, uint32_t seed) {
  // The length is 2,000,000 bytes more than the first chunk, whatever the codec. For gzip that is
  // 1,048,576 + 2,000,000 = 3,048,576 bytes, which makes three chunks, the last one short. The
  // parts take different seeds so that they do not draw the same random sequence.
  return concat({mixed_data(2000000, seed), sparse_data(first_chunk(kind), seed + 1)});
}

// The encoders for `kinds` over `bottom`, the last kind next to it, as an
// output name lists them.
std::unique_ptr<ByteSink> codec_stack(const std::vector<FormatKind>& kinds,
                                      std::unique_ptr<ByteSink> bottom) {
  // Built from the bottom up. For {Gzip, Xz} the xz encoder goes round the bottom sink first and
  // gzip round that, so written bytes are gzipped and then xz-compressed. Each encoder takes
  // ownership of the sink below it, which is why a caller holds, and finishes, just the top one.
  // An empty list gives back the bottom sink itself.
  for (auto it = kinds.rbegin(); it != kinds.rend(); ++it) {
    auto made = make_encoder(*it, std::move(bottom));
    QUARN_ASSERT(made.has_value());
    bottom = std::move(made).value();
  }
  return bottom;
}

// The log is declared before the sink so that it outlives the RecordingSink writing to it. It is
// read only after finish, because an encoder may hold data back until then. Empty data makes no
// write at all, just the finish, and that has to reach the bottom exactly once however many
// encoders lie between.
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
  // Empty when the source came to its end without a failure.
  std::string error;
};

// Undoes codec_stack: the last kind is the outermost layer of the bytes, so its decoder sits next
// to the source. The chunk size limits what the source hands over per read, and read_size is the
// caller's buffer. It must be at least 1, because a read of zero bytes is taken for the end.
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

// Each byte is widened to 32 unsigned bits before its shift, since a plain int shifted by 24 could
// run into the sign bit. The caller makes sure that four bytes are there.
uint32_t le32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} | (uint32_t{b[at + 1]} << 8) | (uint32_t{b[at + 2]} << 16) |
         (uint32_t{b[at + 3]} << 24);
}

// Works on a copy, so the caller's stream can be damaged in several ways one after another. An
// offset outside the bytes throws from at().
Bytes with_flipped(Bytes b, size_t at, uint8_t mask = 0x01) {
  b.at(at) ^= mask;
  return b;
}

// The length to keep must not exceed the size, because resize would then append zeros instead of
// cutting.
Bytes truncated(Bytes b, size_t keep) {
  b.resize(keep);
  return b;
}

// The CRC64 field of a one-block .xz stream: it ends where the index starts,
// whose size the stream footer gives.
size_t xz_check_offset(const Bytes& xz) {
  // The footer is 12 bytes long and stores the index size at offset 4 as a count of four-byte
  // units less one. A stored 1 means (1 + 1) * 4 = 8 bytes of index, so the check starts 8 + 8 =
  // 16 bytes before the footer. The last 8 is the width of a CRC64; another check type would need
  // another number.
  const size_t footer = xz.size() - 12;
  const size_t index_size = (le32(xz, footer + 4) + 1) * 4;
  return footer - index_size - 8;
}

// A gzip member whose header carries an extra field, a name, a comment and a
// header CRC (wrong when `bad_crc`), around our own deflate data and trailer.
Bytes gzip_with_all_header_fields(const Bytes& data, bool bad_crc = false) {
  // The flag byte 0x1E announces all four optional parts, so the decoder has to step over each of
  // them in the order in which they are appended here. The two bytes before the letters are the
  // length of the extra field, low byte first.
  Bytes header = {0x1F, 0x8B, 0x08, 0x1E, 1, 2, 3, 4, 0, 3, 4, 0, 'a', 'b', 'c', 'd'};
  // The zero terminators are added as separate characters, since one inside the literal would end
  // the conversion to std::string early.
  const Bytes strings = bytes_of(std::string("name.txt") + '\0' + "a comment" + '\0');
  header.insert(header.end(), strings.begin(), strings.end());
  // The header CRC is the low half of the CRC-32 over every header byte before it, so it can be
  // computed only once the strings are in place. Flipping its lowest bit spoils the check and
  // leaves the fields readable.
  uint32_t crc = static_cast<uint32_t>(crc32(0, header.data(), static_cast<uInt>(header.size())));
  if (bad_crc) crc ^= 1;
  header.push_back(static_cast<uint8_t>(crc));
  header.push_back(static_cast<uint8_t>(crc >> 8));
  const Bytes member = encode(FormatKind::Gzip, data);
  // Our encoder's own header is always 10 bytes, so skipping 10 leaves the deflate data and the
  // trailer, which do not depend on the header.
  header.insert(header.end(), member.begin() + 10, member.end());
  return header;
}

// A zstd frame with a content checksum, which our encoder does not write.
Bytes zstd_with_checksum(const Bytes& data) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  // With room for the worst case, the single call below cannot run out of space, and the buffer is
  // then cut to what was written.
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
  // The order matters, since the window left by one read is what the next one meets: neighbouring
  // small reads, a jump back from 65530 to 10, a read from 0 larger than 64 KiB, then reads
  // touching or passing the end at 300,000.
  const Read reads[] = {{0, 30},      {30, 46},    {76, 8192},      {65530, 20},  {10, 100},
                        {65536, 4},   {0, 200000}, {150000, 65536}, {299990, 30}, {300000, 10},
                        {400000, 10}, {299999, 1}, {131000, 9000}};
  for (const Read& r : reads) {
    SCOPED_TRACE(std::to_string(r.offset) + "+" + std::to_string(r.size));
    Bytes buf(r.size);
    auto n = (*source)->read_at(r.offset, buf);
    ASSERT_TRUE(n);
    // Both ends are clamped to the file size, which covers every case. {299990, 30} expects
    // 300,000 - 299,990 = 10 bytes, and {400000, 10} expects 300,000 - 300,000 = 0, a successful
    // read of nothing rather than an error.
    const uint64_t begin = std::min<uint64_t>(r.offset, content.size());
    const uint64_t end = std::min<uint64_t>(r.offset + r.size, content.size());
    ASSERT_EQ(*n, end - begin);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + static_cast<long>(*n),
                           content.begin() + static_cast<long>(begin)));
  }
}

TEST(StreamEncoder, EmptyInputGivesFixedBytes) {
  // With no input there is a header, a deflate block without data and a zero CRC and length. No
  // time or file name is stored, so the bytes are the same on every run.
  EXPECT_EQ(encode(FormatKind::Gzip, {}),
            (Bytes{0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0xFF, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(encode(FormatKind::Bzip2, {}),
            (Bytes{0x42, 0x5A, 0x68, 0x36, 0x17, 0x72, 0x45, 0x38, 0x50, 0x90, 0, 0, 0, 0}));
}

TEST(GzipEncoder, FixedHeaderAndCrcTrailer) {
  const Bytes data = mixed_data(100000);
  const Bytes gz = encode(FormatKind::Gzip, data);
  EXPECT_EQ(Bytes(gz.begin(), gz.begin() + 10), (Bytes{0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0xFF}));
  // The trailer is the CRC-32 and then the input length, both low byte first, so they start 8 and
  // 4 bytes before the end.
  EXPECT_EQ(le32(gz, gz.size() - 8), crc32(0, data.data(), static_cast<uInt>(data.size())));
  EXPECT_EQ(le32(gz, gz.size() - 4), data.size());
}

TEST(XzEncoder, StreamHeaderNamesCrc64) {
  const Bytes xz = encode(FormatKind::Xz, bytes_of("some text"));
  EXPECT_EQ(Bytes(xz.begin(), xz.begin() + 6), (Bytes{0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00}));
  // Two flag bytes follow the six magic bytes, and the second one names the type of check.
  EXPECT_EQ(xz[6], 0x00);
  EXPECT_EQ(xz[7], 0x04);
}

TEST(ZstdEncoder, FrameHasNoContentChecksum) {
  for (const Bytes& data : {Bytes{}, mixed_data(200000)}) {
    SCOPED_TRACE(data.size());
    const Bytes zst = encode(FormatKind::Zstd, data);
    EXPECT_EQ(Bytes(zst.begin(), zst.begin() + 4), (Bytes{0x28, 0xB5, 0x2F, 0xFD}));
    // The byte after the magic describes the frame header, and its bit 2 announces a checksum
    // after the data.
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
  // Nothing, a single byte, and 307,207 bytes. The last is no multiple of 8192, so the first mode
  // ends with a short write, while the second hands over everything in one call.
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

// Flushed after a short input or after one that keeps several threads busy,
// as the tar writer flushes once before the end.
TEST(StreamFlush, FlushedPrefixDecodesToEverythingWrittenBefore) {
  const CodecThreads threads(4);
  for (FormatKind kind : kStreamKinds) {
    for (const bool long_stream : {false, true}) {
      SCOPED_TRACE(std::string(kind_name(kind)) + (long_stream ? " long" : " short"));
      const Bytes data =
          long_stream ? concat({long_input(kind, 41), mixed_data(1500, 43)}) : mixed_data(150000);
      // The short case flushes in the middle, after 75,000 bytes. The long one flushes 1,500 bytes
      // before the end, well past the first chunk, when jobs may still be running. The flush then
      // has to wait for them, or the prefix would be incomplete.
      const size_t split = long_stream ? data.size() - 1500 : data.size() / 2;
      SinkLog log;
      auto sink = codec_stack({kind}, std::make_unique<RecordingSink>(log));
      ASSERT_TRUE(sink->write_all({data.data(), split}));
      ASSERT_TRUE(sink->flush());
      EXPECT_EQ(log.flushes, 1);
      // A copy, because the log grows again with the writes below.
      const Bytes prefix = log.bytes;
      // A deflate flush ends with an empty stored block. Its length fields are these four bytes,
      // and they finish on a byte boundary.
      if (kind == FormatKind::Gzip) {
        EXPECT_EQ(Bytes(prefix.end() - 4, prefix.end()), (Bytes{0x00, 0x00, 0xFF, 0xFF}));
      }
      const Decoded partial = decode(kind, prefix);
      EXPECT_NE(partial.error, "");  // the stream has not ended yet
      // A bzip2 flush closes the block but keeps its last bits until more
      // output follows, so only the other codecs decode the flushed part whole.
      const size_t decodable = kind == FormatKind::Bzip2 ? partial.data.size() : split;
      EXPECT_TRUE(partial.data ==
                  Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(decodable)))
          << partial.data.size() << " bytes, " << partial.error;

      ASSERT_TRUE(sink->write_all({data.data() + split, data.size() - split}));
      ASSERT_TRUE(sink->flush());
      ASSERT_TRUE(sink->finish());
      // After the second flush only an empty last block of two bytes and the 8-byte trailer may
      // follow. The flush marker therefore starts 4 + 2 + 8 = 14 bytes before the end.
      if (kind == FormatKind::Gzip) {
        const Bytes& gz = log.bytes;
        EXPECT_EQ(Bytes(gz.end() - 14, gz.end() - 8), (Bytes{0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00}));
      }
      const Decoded whole = decode(kind, log.bytes);
      EXPECT_EQ(whole.error, "");
      EXPECT_TRUE(whole.data == data);
    }
  }
}

TEST(GzipDecoder, HonoursHeaderFields) {
  const Bytes data = mixed_data(5000);
  // With one byte per source read the decoder has to pause and resume inside every header field;
  // with no limit it gets the header at once.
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
  // What may follow a complete stream differs by codec. For gzip, bzip2 and xz, bytes that start
  // no stream are ignored, while zstd reports them. A lone first magic byte of gzip is ignored
  // too, but both magic bytes with a wrong method are an error. Padding between xz streams has to
  // come in fours, so three zeros fail after the first stream was delivered. The flip six bytes
  // before the end of a gzip member lands in its CRC.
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
      // An assertion that stops the test, since the comparison below reads that many bytes from
      // the decoded data.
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
  // Most offsets aim at one field. In a gzip member, byte 2 is the method, and 8 ^ 0x0F = 7 is not
  // one it may have; the CRC starts 8 bytes before the end and the length 4. Texts are compared
  // whole, so a decoder that rewords a message, or finds another fault first, fails here.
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
    // The source gives half of the stream and then fails instead of ending. A decoder that mistook
    // the failure for the end would report its own text for truncated input.
    const Decoded back = decode({kind}, truncated(encoded, encoded.size() / 2),
                                std::numeric_limits<size_t>::max(), 65536, true);
    EXPECT_EQ(back.error, kSourceFailure);
  }
}

TEST(StreamErrors, WriteFailureBelowPropagates) {
  // More than a bzip2 block (600 kB). xz and Zstandard hold a stream's
  // first block back, so their failure may come only with the finish.
  const Bytes big = mixed_data(1500000);
  const Bytes small = bytes_of("fits in the encoder's buffer");
  for (FormatKind kind : kStreamKinds) {
    SCOPED_TRACE(kind_name(kind));
    SinkLog log;
    {
      auto sink = codec_stack({kind}, std::make_unique<RecordingSink>(log, SinkFaults{100}));
      IoResult<void> written;
      // The result starts out as success, so the loop is entered, and it ends with the first
      // failing write or after 10 rounds, 15 MB in all. An encoder working on other threads may
      // report a failure some writes late, so no particular round is required.
      for (int round = 0; round < 10 && written; ++round) written = sink->write_all(big);
      if (written) written = sink->finish();
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().text, kSinkFailure);
    }
    {
      // This sink refuses even the first byte. The write still succeeds because the short text
      // stays in the encoder, and finish, which has to push it out, meets the failure.
      auto sink = codec_stack({kind}, std::make_unique<RecordingSink>(log, SinkFaults{0}));
      ASSERT_TRUE(sink->write_all(small));
      auto finished = sink->finish();
      ASSERT_FALSE(finished);
      EXPECT_EQ(finished.error().text, kSinkFailure);
    }
    {
      // The limit of 2^30 bytes is never reached, so the only fault is the finish at the very
      // bottom. It has to come up through two encoders, which requires each to finish the sink
      // below it and to return the result.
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
  // The commands give the decoders different layouts of the same bytes. pbzip2 writes several
  // streams, the second xz command cuts blocks of 500,000 bytes, five for this input, and zstd
  // adds a content checksum unless told not to.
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
  // Looks for the stream header together with the block magic behind it, since the short header
  // alone could turn up by chance in compressed data. Streams start on whole bytes, so a byte
  // search finds them. The step after each match keeps it from being found again.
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
  // The older format lacks the .xz magic. The decoder must not fall back to it, and gives the same
  // text as for any other input that is not .xz.
  EXPECT_EQ(decode(FormatKind::Xz, read_file("out.lzma")).error, "lzma data error");
}

}  // namespace
}  // namespace quarn

namespace quarn {
namespace {

// Writes `data` in pieces of the given sizes, cycling through them.
IoResult<void> write_in_pieces(ByteSink& sink, const Bytes& data, std::vector<size_t> sizes) {
  // The sizes must not be empty or all zero, or the loop would divide by zero or never advance.
  // Sizes {1, 7} cut 10 bytes into 1, 7, 1 and 1. The first failed write returns at once with its
  // error and leaves the rest unwritten, and empty data makes no call at all.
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
    // Reading the log from this thread, with the worker still there, relies on flush returning
    // only after the worker has delivered everything written so far.
    EXPECT_EQ(log.bytes, data);
    ASSERT_TRUE(sink.write_all(bytes_of("tail")));
    ASSERT_TRUE(sink.finish());
  }
  // Counted after the sink is gone, so this also shows that destroying a finished sink does not
  // finish the one below a second time.
  EXPECT_EQ(log.finishes, 1);
  EXPECT_EQ(log.bytes, concat({data, bytes_of("tail")}));
}

TEST(WorkerSink, FailureBelowReachesTheWriter) {
  struct Case {
    size_t accept;
    bool fail_finish;
  };
  // The sink below fails on its first byte, after 200,000 of the 1,000,000 bytes, or, as 5,000,000
  // is never reached, only when finished. The writer runs ahead of the worker, so the failure may
  // come back from a later write or from finish, and either is accepted.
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
  // A finish here would make a broken-off stream look complete to whoever reads it. How many bytes
  // the worker had passed on by then depends on timing, so only the upper bound is checked.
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
    // Declared outside the loop because its last value, the end or the failure, is judged after
    // it.
    IoResult<size_t> n = size_t{0};
    for (size_t i = 0;; ++i) {
      // Reads of 3 and 70,001 bytes take turns, one far smaller and one far larger than the
      // 10,000-byte pieces below. A read may return less than it asked for, so only the returned
      // count is appended.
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
  // The read-ahead lies over the decoder, not under it, so what is queued when the test ends early
  // is decoded data.
  ReadAheadSource source(std::move(*decoder));
  Bytes first(1000);
  ASSERT_TRUE(source.read_full(first));
  EXPECT_TRUE(std::equal(first.begin(), first.end(), data.begin()));
  // Destroyed here with chunks still queued: the worker stops.
}

// A source that hands over every third read as a piece of its own (of a
// size no chunk fits), copies the others, and counts the pieces not yet
// given back.
class PieceSource final : public ByteSource {
 public:
  PieceSource(Bytes bytes, bool fail_at_end, std::shared_ptr<std::atomic<int>> alive,
              std::shared_ptr<std::atomic<int>> most_alive)
      : bytes_(std::move(bytes)),
        fail_at_end_(fail_at_end),
        alive_(std::move(alive)),
        most_alive_(std::move(most_alive)) {}
  IoResult<size_t> read(std::span<uint8_t> buf) override {
    const size_t n = std::min(buf.size(), std::min<size_t>(7000, left()));
    if (n == 0 && fail_at_end_) return unexpected(IoFailure::message(kSourceFailure));
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }
  IoResult<SourcePiece> read_piece(std::span<uint8_t> scratch) override {
    if (++reads_ % 3 != 0 || left() == 0) return ByteSource::read_piece(scratch);
    auto owned = std::make_shared<Bytes>(
        bytes_.begin() + static_cast<std::ptrdiff_t>(pos_),
        bytes_.begin() + static_cast<std::ptrdiff_t>(pos_ + std::min<size_t>(300001, left())));
    pos_ += owned->size();
    const int now = ++*alive_;
    int most = most_alive_->load();
    while (now > most && !most_alive_->compare_exchange_weak(most, now)) {
    }
    const std::span<const uint8_t> bytes(*owned);
    std::shared_ptr<const void> keep(owned.get(),
                                     [owned, alive = alive_](const void*) { --*alive; });
    return SourcePiece{bytes, std::move(keep)};
  }

 private:
  size_t left() const { return bytes_.size() - pos_; }
  Bytes bytes_;
  size_t pos_ = 0;
  int reads_ = 0;
  bool fail_at_end_;
  std::shared_ptr<std::atomic<int>> alive_, most_alive_;
};

// Pieces handed over below pass through whole, between the bytes copied,
// through read and read_piece alike; a few at most are held at once, and
// every one is given back, also when the reader leaves early.
TEST(ReadAheadSource, PassesPiecesOnWholeAndGivesThemBack) {
  const Bytes data = mixed_data(3000000, 8);
  for (const int mode : {0, 1, 2}) {  // read_piece, read, both; failing at the end
    SCOPED_TRACE(mode);
    auto alive = std::make_shared<std::atomic<int>>(0);
    auto most = std::make_shared<std::atomic<int>>(0);
    Bytes got;
    size_t whole = 0;
    IoResult<size_t> last = size_t{0};
    {
      ReadAheadSource source(std::make_unique<PieceSource>(data, mode == 2, alive, most));
      Bytes scratch(50000);
      for (size_t i = 0;; ++i) {
        if (mode == 0 || (mode == 2 && i % 2 == 0)) {
          auto piece = source.read_piece(scratch);
          if (!piece) {
            last = unexpected(std::move(piece).error());
            break;
          }
          if (piece->bytes.empty()) break;
          if (piece->keep) {
            ++whole;
            EXPECT_GT(piece->bytes.size(), scratch.size());
          }
          got.insert(got.end(), piece->bytes.begin(), piece->bytes.end());
        } else {
          last = source.read(std::span(scratch).first(i % 3 ? 50000 : 5));
          if (!last || *last == 0) break;
          got.insert(got.end(), scratch.begin(), scratch.begin() + static_cast<long>(*last));
        }
      }
    }
    EXPECT_EQ(got, data);
    ASSERT_EQ(last.has_value(), mode != 2);
    if (mode == 2) {
      EXPECT_EQ(last.error().text, kSourceFailure);
    }
    if (mode != 1) {
      EXPECT_GT(whole, 2u);
    }
    EXPECT_EQ(alive->load(), 0);
    EXPECT_LE(most->load(), static_cast<int>(ReadAheadSource::kChunkCount) + 2);
  }
  // Left early with pieces queued: they are given back as the layer goes.
  auto alive = std::make_shared<std::atomic<int>>(0);
  auto most = std::make_shared<std::atomic<int>>(0);
  {
    ReadAheadSource source(std::make_unique<PieceSource>(data, false, alive, most));
    Bytes first(1000);
    ASSERT_TRUE(source.read_full(first));
    EXPECT_TRUE(std::equal(first.begin(), first.end(), data.begin()));
  }
  EXPECT_EQ(alive->load(), 0);
}

// copy_all writes the pieces a source hands over as they are, without a copy.
TEST(CopyAll, WritesPiecesWhole) {
  const Bytes data = mixed_data(2000000, 4);
  auto alive = std::make_shared<std::atomic<int>>(0);
  auto most = std::make_shared<std::atomic<int>>(0);
  PieceSource source(data, false, alive, most);
  SinkLog log;
  RecordingSink sink(log);
  ASSERT_TRUE(copy_all(source, sink));
  EXPECT_EQ(log.bytes, data);
  EXPECT_EQ(alive->load(), 0);
  EXPECT_EQ(most->load(), 1);
  EXPECT_TRUE(std::find(log.writes.begin(), log.writes.end(), 300001u) != log.writes.end());
}

// The program's stacks (buffers, codecs, worker thread) write exactly the
// bytes of the bare codecs, in name order, and read them back.
TEST(Stacks, WriteTheCodecBytesAndReadThemBack) {
  using K = FormatKind;
  const Bytes data = mixed_data(700000, 3);
  const Bytes first_half(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(data.size() / 2));
  // Both sinks get exactly the same calls. The flush belongs to them, because it leaves traces in
  // the compressed bytes: outputs can be equal only if they were flushed at the same place.
  const auto feed = [&](ByteSink& sink) {
    EXPECT_TRUE(write_in_pieces(sink, first_half, {1, 5000, 200000}));
    EXPECT_TRUE(sink.flush());
    EXPECT_TRUE(sink.write_all({data.data() + first_half.size(), data.size() - first_half.size()}));
    EXPECT_TRUE(sink.finish());
  };
  // With no formats the bare side is the recording sink alone, so the program's stack has to pass
  // the plain bytes through unchanged.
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
    // With fail_finish the limit is 2^30 bytes, so all 300,000 pass and only the finish fails.
    // Otherwise the first byte is refused.
    auto sink = encoder_stack(std::vector{FormatKind::Zstd},
                              std::make_unique<RecordingSink>(
                                  log, SinkFaults{fail_finish ? size_t{1} << 30 : 0, fail_finish}));
    ASSERT_TRUE(sink);
    IoResult<void> done = (*sink)->write_all(data);
    // Buffers lie between the caller and the fault, so the write may succeed and the failure come
    // only now.
    if (done) done = (*sink)->finish();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text, kSinkFailure);
  }
  // The source hands over the complete gzip stream and fails where it should end. The decoder has
  // to look for a further member behind the trailer, so it reads on and meets the failure even
  // though all the data was intact.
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

// The multi-threaded encoders against the libraries' own single-stream
// calls: which bytes they write, for which inputs and call patterns, with
// how many threads.
namespace quarn {
namespace {

// Random bytes of which no two neighbours are equal: libbzip2's first stage
// passes them through one for one.
Bytes no_runs(size_t size, uint32_t seed) {
  // As libbzip2 codes only runs of four or more equal bytes, each of these bytes takes exactly one
  // place in a block. Tests can thus choose by size alone where a block fills up.
  std::mt19937 rng(seed);
  Bytes out(size);
  for (size_t i = 0; i < size; ++i) {
    do out[i] = static_cast<uint8_t>(rng());
    while (i > 0 && out[i] == out[i - 1]);
  }
  return out;
}

// Runs of random bytes with random lengths up to `longest`.
Bytes runs_data(size_t size, unsigned longest, uint32_t seed) {
  // The longest run must not be 0, as it is a divisor; a value of 3 gives runs of 1 to 3 bytes.
  // Two neighbouring runs may draw the same byte and join into a longer one.
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < size) out.insert(out.end(), 1 + rng() % longest, static_cast<uint8_t>(rng()));
  out.resize(size);
  return out;
}

// The segments written one after another with a flush after each but the last,
// then finished, through our encoder.
Bytes encode_segments(FormatKind kind, const std::vector<Bytes>& segments, size_t piece = 131072) {
  SinkLog log;
  auto sink = codec_stack({kind}, std::make_unique<RecordingSink>(log));
  // A segment boundary is a flush; the piece size only divides the writes. An empty segment writes
  // nothing, so {input, {}} means a write, a flush and a finish, and an empty segment between two
  // others gives two flushes in a row.
  for (size_t i = 0; i < segments.size(); ++i) {
    EXPECT_TRUE(write_in_pieces(*sink, segments[i], {piece}));
    if (i + 1 < segments.size()) {
      EXPECT_TRUE(sink->flush());
    }
  }
  EXPECT_TRUE(sink->finish());
  return log.bytes;
}

// The same through the library's single-stream encoder, called directly with
// quarn's settings: each segment in one call, then a flush or the end.
// Calls `step(buffer, size)` with a fresh buffer until it says it is done,
// appending what each call wrote; a step returns {bytes written, done}.
template <class Step>
void collect(Bytes& out, Step step) {
  for (;;) {
    uint8_t buf[65536];
    const auto [produced, done] = step(buf, sizeof buf);
    // The last step may both write bytes and say it is done, so appending comes before the check.
    out.insert(out.end(), buf, buf + produced);
    if (done) return;
  }
}

Bytes reference_gzip(const std::vector<Bytes>& segments) {
  z_stream z{};
  // Negative window bits ask zlib for bare deflate data, which leaves the fixed header and the
  // trailer to this function.
  QUARN_ASSERT(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK);
  Bytes out = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0xFF};
  uLong crc = crc32(0, nullptr, 0);
  uint32_t size = 0;
  for (size_t i = 0; i < segments.size(); ++i) {
    const Bytes& in = segments[i];
    // A null buffer would ask crc32 for its initial value.
    if (!in.empty()) crc = crc32_z(crc, in.data(), in.size());
    // The trailer holds the length modulo 2^32, which this unsigned sum gives by wrapping round.
    size += static_cast<uint32_t>(in.size());
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    const int flush = i + 1 < segments.size() ? Z_SYNC_FLUSH : Z_FINISH;
    collect(out, [&](uint8_t* buf, size_t n) {
      z.next_out = buf;
      z.avail_out = static_cast<uInt>(n);
      const int ret = deflate(&z, flush);
      // When finishing, zlib says itself that the stream has ended. A flush has no such code: it
      // is complete once a call leaves room in the buffer, while a full buffer may mean that more
      // is waiting.
      const bool done = flush == Z_FINISH ? ret == Z_STREAM_END : z.avail_out > 0;
      return std::pair(n - z.avail_out, done);
    });
  }
  deflateEnd(&z);
  for (const uint32_t v : {static_cast<uint32_t>(crc), size})
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

Bytes reference_bzip2(const std::vector<Bytes>& segments) {
  bz_stream bz{};
  QUARN_ASSERT(BZ2_bzCompressInit(&bz, 6, 0, 30) == BZ_OK);
  Bytes out;
  // The second argument is the return code that ends a flush or a finish. BZ_RUN ignores it,
  // because that action returns the same code after every successful call; it is done when the
  // input is used up. An empty segment thus ends after one call, whatever that call returns.
  auto run = [&](int action, int until) {
    collect(out, [&](uint8_t* buf, size_t n) {
      bz.next_out = reinterpret_cast<char*>(buf);
      bz.avail_out = static_cast<unsigned>(n);
      const int ret = BZ2_bzCompress(&bz, action);
      return std::pair(n - bz.avail_out, action == BZ_RUN ? bz.avail_in == 0 : ret == until);
    });
  };
  for (size_t i = 0; i < segments.size(); ++i) {
    bz.next_in = const_cast<char*>(reinterpret_cast<const char*>(segments[i].data()));
    bz.avail_in = static_cast<unsigned>(segments[i].size());
    run(BZ_RUN, BZ_RUN_OK);
    if (i + 1 < segments.size()) run(BZ_FLUSH, BZ_RUN_OK);
  }
  run(BZ_FINISH, BZ_STREAM_END);
  BZ2_bzCompressEnd(&bz);
  return out;
}

Bytes reference_xz(const std::vector<Bytes>& segments) {
  lzma_stream strm = LZMA_STREAM_INIT;
  QUARN_ASSERT(lzma_easy_encoder(&strm, 6, LZMA_CHECK_CRC64) == LZMA_OK);
  Bytes out;
  for (size_t i = 0; i < segments.size(); ++i) {
    strm.next_in = segments[i].data();
    strm.avail_in = segments[i].size();
    // A full flush closes the current block. liblzma reports a completed flush with
    // LZMA_STREAM_END, just as it does the end of the stream, so one test for being done serves
    // both actions.
    const lzma_action action = i + 1 < segments.size() ? LZMA_FULL_FLUSH : LZMA_FINISH;
    collect(out, [&](uint8_t* buf, size_t n) {
      strm.next_out = buf;
      strm.avail_out = n;
      const lzma_ret ret = lzma_code(&strm, action);
      QUARN_ASSERT(ret == LZMA_OK || ret == LZMA_STREAM_END);
      return std::pair(n - strm.avail_out, ret == LZMA_STREAM_END);
    });
  }
  lzma_end(&strm);
  return out;
}

Bytes reference_zstd(const std::vector<Bytes>& segments) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  // Zstandard takes level 0 as its default level.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 0);
  Bytes out;
  auto run = [&](ZSTD_inBuffer& in, ZSTD_EndDirective mode) {
    collect(out, [&](uint8_t* buf, size_t n) {
      ZSTD_outBuffer o{buf, n, 0};
      const size_t left = ZSTD_compressStream2(cctx, &o, &in, mode);
      QUARN_ASSERT(!ZSTD_isError(left));
      // While data is being fed, the return value is only a hint about the next input size, so
      // being done is read from the input position. For a flush or the end it counts what is still
      // buffered, and 0 means everything is out.
      return std::pair(o.pos, mode == ZSTD_e_continue ? in.pos == in.size : left == 0);
    });
  };
  for (size_t i = 0; i < segments.size(); ++i) {
    // As our encoder does, nothing to compress is no call.
    ZSTD_inBuffer in{segments[i].data(), segments[i].size(), 0};
    if (in.size > 0) run(in, ZSTD_e_continue);
    ZSTD_inBuffer none{nullptr, 0, 0};
    // The end is a call of its own, after the data. If the first call already ended the frame,
    // zstd would know the whole size and could write it into the frame header, and the bytes would
    // differ from a streamed frame.
    run(none, i + 1 < segments.size() ? ZSTD_e_flush : ZSTD_e_end);
  }
  ZSTD_freeCCtx(cctx);
  return out;
}

Bytes reference(FormatKind kind, const std::vector<Bytes>& segments) {
  switch (kind) {
    case FormatKind::Gzip: return reference_gzip(segments);
    case FormatKind::Bzip2: return reference_bzip2(segments);
    case FormatKind::Xz: return reference_xz(segments);
    default: return reference_zstd(segments);
  }
}

TEST(ParallelEncoders, StreamsUpToOneChunkKeepTheSingleStreamBytes) {
  const CodecThreads threads(8);
  for (FormatKind kind : kStreamKinds) {
    const size_t chunk = first_chunk(kind);
    const Bytes data = concat({no_runs(300000, 3), sparse_data(chunk - 300000)});
    // The edges of the one-chunk case. Even with eight threads set, an input of exactly one chunk
    // still has to give the library's own bytes. Beyond that only bzip2 is compared byte for byte,
    // in a later test.
    for (const size_t size : {size_t{0}, size_t{1}, chunk - 1, chunk}) {
      SCOPED_TRACE(std::string(kind_name(kind)) + " " + std::to_string(size));
      const Bytes input(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(size));
      EXPECT_TRUE(encode_segments(kind, {input}) == reference(kind, {input}));
      // The tar writer's one flush before the end.
      EXPECT_TRUE(encode_segments(kind, {input, {}}) == reference(kind, {input, {}}));
    }
  }
}

TEST(ParallelEncoders, OutputDependsOnlyOnTheInputNotOnThreadsOrWriteSizes) {
  using K = FormatKind;
  // Every input is longer than the first chunk of its encoder, for instance 30 MiB against 24 MiB
  // for xz, since otherwise there would be no work to divide among threads.
  const std::pair<K, Bytes> cases[] = {
      {K::Gzip, mixed_data(3500000, 21)},
      {K::Bzip2, concat({mixed_data(1500000, 22), runs_data(500000, 300, 23)})},
      {K::Xz, concat({sparse_data(30 << 20, 24), mixed_data(100000, 25)})},
      {K::Zstd, concat({mixed_data(3000000, 26), sparse_data(20 << 20, 27)})},
  };
  // The first run, on one thread, sets the bytes that the others have to repeat. Writes of 4,093
  // bytes share no factor with the power-of-two sizes, so they end at ever shifting offsets within
  // a chunk.
  const std::pair<unsigned, size_t> runs[] = {{1, 131072}, {2, 4093}, {3, 1 << 20}, {8, 65536}};
  for (const auto& [kind, data] : cases) {
    Bytes first;
    for (const auto& [threads, piece] : runs) {
      SCOPED_TRACE(std::string(kind_name(kind)) + " threads " + std::to_string(threads));
      const CodecThreads use(threads);
      const Bytes out = encode_segments(kind, {data}, piece);
      // No format encodes to zero bytes, so an empty value means that this is the first run.
      // Decoding once is enough, because later runs must equal these bytes.
      if (first.empty()) {
        first = out;
        const Decoded back = decode(kind, out);
        EXPECT_EQ(back.error, "");
        EXPECT_TRUE(back.data == data);
      } else {
        EXPECT_TRUE(out == first) << out.size() << " bytes against " << first.size();
      }
    }
  }
}

// libbzip2 ends a block when its first stage has put 599,981 bytes in; the
// byte that gets it there waits for the next block. Every kBzip2ByteShards-th
// case per shard, so that the shards run side by side.
constexpr size_t kBzip2ByteShards = 4;

class Bzip2ByteForByte : public ::testing::TestWithParam<size_t> {};

TEST_P(Bzip2ByteForByte, Bzip2IsLibbzip2ByteForByte) {
  const CodecThreads threads(3);
  constexpr size_t kFull = 599981;
  struct Case {
    std::string name;
    std::vector<Bytes> segments;
  };
  std::vector<Case> cases = {
      {"a block of single bytes less one", {no_runs(kFull, 1)}},
      {"the last byte fills the block", {no_runs(kFull + 1, 2)}},
      {"one byte after a full block", {no_runs(kFull + 2, 3)}},
      {"incompressible, several blocks", {no_runs(2 * kFull + 12345, 4)}},
      {"mixed", {mixed_data(3000000, 5)}},
      {"runs up to 300", {runs_data(2500000, 300, 6)}},
      {"zeros, two blocks of runs", {Bytes(40 << 20, 0)}},
      {"flushes between", {mixed_data(700000, 7), no_runs(900000, 8), {}, runs_data(10, 3, 9)}},
      {"flush on a full block", {no_runs(kFull + 1, 10), no_runs(100, 11)}},
      // Runs of 255 zeros are blocks that are proper powers, which libbzip2
      // encodes, between blocks that ours does.
      {"proper powers between other blocks",
       {mixed_data(700000, 14), Bytes(255 * 120000, 0), mixed_data(300000, 15)}},
  };
  // Runs of 4 to 256 bytes that end, or are still pending, where the block fills.
  for (const size_t before : {kFull - 4, kFull - 1, kFull})
    for (const size_t run : {4u, 5u, 255u, 256u, 1000u}) {
      Bytes data = no_runs(before, 12);
      data.insert(data.end(), run, static_cast<uint8_t>(data.back() + 1));
      const Bytes tail = no_runs(300, 13);
      data.insert(data.end(), tail.begin(), tail.end());
      cases.push_back({"run of " + std::to_string(run) + " after " + std::to_string(before),
                       {std::move(data)}});
    }
  for (size_t i = GetParam(); i < cases.size(); i += kBzip2ByteShards) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(encode_segments(FormatKind::Bzip2, c.segments) ==
                reference(FormatKind::Bzip2, c.segments));
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, Bzip2ByteForByte, testing::Range(size_t{0}, kBzip2ByteShards));

// One gzip member with the fixed header, one bzip2 stream, one .xz stream,
// one Zstandard frame, each ending exactly where the output ends.
size_t single_stream_length(FormatKind kind, const Bytes& out) {
  // Returns how many bytes the library uses for the first stream alone. Equality with the output
  // size therefore proves that nothing follows it, while a second stream would make the result
  // smaller. A gzip, bzip2 or xz stream that does not decode to its end gives 0.
  switch (kind) {
    case FormatKind::Gzip: {
      z_stream z{};
      inflateInit2(&z, -15);
      // inflate gets a single call, so the buffer must hold everything it produces. Test data that
      // compresses far better than 20 to 1 would not fit, and the result would be 0.
      Bytes buf(out.size() * 20 + 1024);
      z.next_in = const_cast<Bytef*>(out.data() + 10);
      z.avail_in = static_cast<uInt>(out.size() - 10);
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      const int ret = inflate(&z, Z_FINISH);
      inflateEnd(&z);
      // The 10 header bytes were skipped by hand and are already included in the size less the
      // unread rest. The trailer is still unread, so 8 is added: 1,000 bytes with 8 left over give
      // 1000 - 8 + 8 = 1000.
      return ret == Z_STREAM_END ? out.size() - z.avail_in + 8 : 0;
    }
    case FormatKind::Bzip2: {
      bz_stream bz{};
      BZ2_bzDecompressInit(&bz, 0, 0);
      bz.next_in = const_cast<char*>(reinterpret_cast<const char*>(out.data()));
      bz.avail_in = static_cast<unsigned>(out.size());
      int ret;
      do {
        char buf[65536];
        bz.next_out = buf;
        bz.avail_out = sizeof buf;
        ret = BZ2_bzDecompress(&bz);
      } while (ret == BZ_OK);
      BZ2_bzDecompressEnd(&bz);
      return ret == BZ_STREAM_END ? out.size() - bz.avail_in : 0;
    }
    case FormatKind::Xz: {
      lzma_stream strm = LZMA_STREAM_INIT;
      // Without the flag for concatenated streams the decoder stops after the first one, and a
      // second would remain in avail_in.
      QUARN_ASSERT(lzma_stream_decoder(&strm, UINT64_MAX, 0) == LZMA_OK);
      strm.next_in = out.data();
      strm.avail_in = out.size();
      lzma_ret ret;
      do {
        uint8_t buf[65536];
        strm.next_out = buf;
        strm.avail_out = sizeof buf;
        ret = lzma_code(&strm, LZMA_FINISH);
      } while (ret == LZMA_OK);
      lzma_end(&strm);
      return ret == LZMA_STREAM_END ? out.size() - strm.avail_in : 0;
    }
    // This measures the first frame only. An error comes back as a value near the top of size_t,
    // which cannot equal the real size.
    default: return ZSTD_findFrameCompressedSize(out.data(), out.size());
  }
}

TEST(ParallelEncoders, LongStreamsKeepTheirFramingAndTheirSize) {
  const CodecThreads threads(4);
  for (FormatKind kind : kStreamKinds) {
    SCOPED_TRACE(kind_name(kind));
    const Bytes data = long_input(kind, 31);
    const Bytes out = encode_segments(kind, {data});
    EXPECT_EQ(single_stream_length(kind, out), out.size());
    if (kind == FormatKind::Gzip) {
      EXPECT_EQ(Bytes(out.begin(), out.begin() + 10),
                (Bytes{0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 0xFF}));
    }
    // Dividing the input into jobs may cost some compression. The limit is half a percent over the
    // library's single stream, such as 1,005,000 bytes against 1,000,000.
    const double ratio =
        static_cast<double>(out.size()) / static_cast<double>(reference(kind, {data}).size());
    EXPECT_LE(ratio, 1.005);
  }
}

// A failing sink below stops the encoder wherever it fails, the trailer
// included, with the sink's own text.
TEST(ParallelEncoders, AWriteFailureAnywhereBelowIsTheResult) {
  const CodecThreads threads(4);
  for (FormatKind kind : kStreamKinds) {
    const Bytes data = long_input(kind, 51);
    // A run without faults gives the exact length, which the runs below can rely on because the
    // output depends only on the input.
    const size_t total = encode_segments(kind, {data}).size();
    struct Case {
      size_t accept;
      bool fail_finish;
    };
    // The sink fails on the first byte, after a third, on the very last byte, and finally in its
    // finish, once every byte has been taken.
    for (const Case c :
         {Case{0, false}, Case{total / 3, false}, Case{total - 1, false}, Case{total, true}}) {
      SCOPED_TRACE(std::string(kind_name(kind)) + " after " + std::to_string(c.accept));
      SinkLog log;
      auto sink = codec_stack(
          {kind}, std::make_unique<RecordingSink>(log, SinkFaults{c.accept, c.fail_finish}));
      IoResult<void> done = write_in_pieces(*sink, data, {131072});
      if (done) done = sink->finish();
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().text, kSinkFailure);
      // Everything up to the limit has arrived and nothing after it, even if later jobs had their
      // results ready.
      EXPECT_EQ(log.bytes.size(), c.accept);
    }
  }
}

// A job that runs out of memory on a worker is a failure in stream order,
// with the codec's text, not the end of the process.
// Where a gzip stream's chunks end, by their input lengths: whole chunks,
// then, in a segment of more than 120 MiB, the fine tail (what passes 120
// MiB, at most 8 MiB, in whole 256 KiB pieces) after a shorter chunk up to
// where it starts.
std::vector<size_t> expected_cut(size_t length) {
  constexpr size_t kChunk = size_t{1} << 20, kPiece = 256 * 1024, kFrom = size_t{120} << 20;
  const size_t reach = length < kFrom ? 0 : std::min(length - kFrom, size_t{8} << 20);
  const size_t fine = reach / kPiece * kPiece;
  std::vector<size_t> sizes(static_cast<size_t>((length - fine) / kChunk), kChunk);
  if ((length - fine) % kChunk != 0) sizes.push_back((length - fine) % kChunk);
  sizes.insert(sizes.end(), fine / kPiece, kPiece);
  if (sizes.empty()) sizes.push_back(0);
  return sizes;
}

TEST(ParallelDeflate, SegmentsEndInFinePiecesAndEachChunkDecodesAlone) {
  const CodecThreads threads(3);
  constexpr size_t kMiB = size_t{1} << 20;
  struct Case {
    std::vector<size_t> segments;  // a flush between two, the end after the last
    std::vector<size_t> writes;    // the sizes written at a time
  };
  const Case cases[] = {
      {{0}, {4093}},
      {{kMiB}, {4093, kMiB}},
      {{kMiB + 1, 0, 13 * kMiB + 4093}, {4093, 3 * kMiB}},
      // A tail of 4 MiB and 3 bytes: a chunk of 3 bytes short before it.
      {{124 * kMiB + 3, 0, 120 * kMiB + 262143}, {65536, 3 * kMiB}},
      // Past 128 MiB the tail stays at 8 MiB.
      {{200 * kMiB}, {kMiB}},
  };
  for (const Case& c : cases) {
    std::vector<Bytes> data;
    for (size_t i = 0; i < c.segments.size(); ++i)
      data.push_back(sparse_data(c.segments[i], static_cast<uint32_t>(i + 3)));
    for (const size_t piece : c.writes) {
      SCOPED_TRACE("first segment " + std::to_string(c.segments.front()) + ", writes of " +
                   std::to_string(piece));
      std::vector<DeflatedChunk> chunks;
      ParallelDeflate deflate(IoFailure::message("no memory"), [&](const DeflatedChunk& chunk) {
        chunks.push_back(chunk);
        return IoResult<void>();
      });
      std::vector<size_t> expected;
      std::vector<std::span<const uint8_t>> inputs;
      for (size_t i = 0; i < data.size(); ++i) {
        for (size_t at = 0; at < data[i].size();) {
          auto n =
              deflate.write(std::span(data[i]).subspan(at, std::min(piece, data[i].size() - at)));
          ASSERT_TRUE(n);
          at += *n;
        }
        ASSERT_TRUE(i + 1 < data.size() ? deflate.flush() : deflate.end());
        // As zlib's, a flush with nothing new since the last chunk adds nothing.
        if (data[i].empty() && i > 0 && i + 1 < data.size()) continue;
        size_t at = 0;
        for (const size_t size : expected_cut(data[i].size())) {
          expected.push_back(size);
          inputs.push_back(std::span(data[i]).subspan(at, size));
          at += size;
        }
      }
      ASSERT_TRUE(deflate.drain());
      std::vector<size_t> sizes;
      for (const DeflatedChunk& chunk : chunks) sizes.push_back(chunk.size);
      ASSERT_EQ(sizes, expected);
      EXPECT_EQ(deflate.chunks(), expected.size());
      // Every chunk inflates on its own to its input: none refers to another.
      for (size_t i = 0; i < chunks.size(); ++i) {
        z_stream z{};
        ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
        Bytes out(inputs[i].size() + 1);
        z.next_in = chunks[i].data.data();
        z.avail_in = static_cast<uInt>(chunks[i].data.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        const int ret = inflate(&z, Z_SYNC_FLUSH);
        inflateEnd(&z);
        EXPECT_TRUE(ret == Z_OK || ret == Z_STREAM_END) << "chunk " << i << ": " << ret;
        EXPECT_EQ(z.avail_in, 0u) << "chunk " << i;
        out.resize(out.size() - z.avail_out);
        EXPECT_TRUE(std::equal(out.begin(), out.end(), inputs[i].begin(), inputs[i].end()))
            << "chunk " << i;
      }
    }
  }
}

// A thread's deflate stream is reset between chunks: a chunk compresses to
// the same bytes whatever the thread compressed before it.
TEST(ParallelDeflate, AChunkIsTheSameBytesAfterOthersOnTheSameThread) {
  const Bytes a = mixed_data(300000, 61);
  const Bytes b = mixed_data(90000, 62);
  auto first = deflate_chunk(a, ChunkEnd::Final);
  ASSERT_TRUE(first);
  ASSERT_TRUE(deflate_chunk(b, ChunkEnd::Sync));
  ASSERT_TRUE(deflate_chunk({}, ChunkEnd::Final));
  auto again = deflate_chunk(a, ChunkEnd::Final);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->data == first->data);
  // And the single stream zlib makes of it.
  const Bytes member = reference_gzip({a});
  EXPECT_TRUE(Bytes(member.begin() + 10, member.end() - 8) == first->data);
}

TEST(OrderedJobs, AJobOutOfMemoryFailsInStreamOrder) {
  std::vector<int> passed;
  PutInOrder<int> jobs({2, 1, 1}, IoFailure::message("codec: out of memory"),
                       [&](int value) -> IoResult<void> {
                         passed.push_back(value);
                         return {};
                       });
  ASSERT_TRUE(jobs.submit([] { return IoResult<int>(1); }, 1));
  ASSERT_TRUE(jobs.submit([]() -> IoResult<int> { throw std::bad_alloc(); }, 1));
  ASSERT_TRUE(jobs.submit([] { return IoResult<int>(3); }, 1));
  const auto drained = jobs.drain();
  ASSERT_FALSE(drained);
  EXPECT_EQ(drained.error().text, "codec: out of memory");
  EXPECT_EQ(passed, std::vector<int>{1});
}

// Destroyed in the middle of a stream, an encoder waits for its running jobs
// and writes nothing more.
TEST(ParallelEncoders, DestroyedUnfinishedTheyWriteNothingMore) {
  const CodecThreads threads(4);
  for (FormatKind kind : kStreamKinds) {
    SCOPED_TRACE(kind_name(kind));
    const Bytes data = long_input(kind, 61);
    SinkLog log;
    size_t written = 0;
    {
      auto sink = codec_stack({kind}, std::make_unique<RecordingSink>(log));
      ASSERT_TRUE(write_in_pieces(*sink, data, {131072}));
      // Taken after the last write, when jobs may still be running. The same count has to hold
      // after destruction, so results that become ready by then are dropped. There must be no
      // finish either, which would pass off a partial stream as whole.
      written = log.bytes.size();
    }
    EXPECT_EQ(log.bytes.size(), written);
    EXPECT_EQ(log.finishes, 0);
    EXPECT_EQ(log.flushes, 0);
  }
}

// Every peer that reads the format decodes the multi-threaded output.
TEST_F(StreamInterop, EveryPeerDecodesLongStreams) {
  const CodecThreads threads(4);
  // Builds a shell command around a Python standard module. The script stands in single quotes for
  // the shell, so the strings inside it use double ones.
  const auto py = [](const char* module) {
    return std::string("python3 -c 'import ") + module + ", sys; sys.stdout.buffer.write(" +
           module + ".decompress(open(\"in\", \"rb\").read()))' > out";
  };
  struct Case {
    FormatKind kind;
    std::vector<std::string> commands;
  };
  const Case cases[] = {
      {FormatKind::Gzip,
       {"gzip -dc in > out", "pigz -dc in > out", py("gzip"), "7z x -so in > out 2>/dev/null",
        "bsdcat in > out"}},
      {FormatKind::Bzip2,
       {"bzip2 -dc in > out", "lbzip2 -dc in > out", "pbzip2 -dc in > out", py("bz2"),
        "7z x -so in > out 2>/dev/null", "bsdcat in > out"}},
      {FormatKind::Xz,
       {"xz -dc in > out", py("lzma"), "7z x -so in > out 2>/dev/null", "bsdcat in > out"}},
      {FormatKind::Zstd, {"zstd -qdc in > out", "bsdcat in > out"}},
  };
  for (const Case& c : cases) {
    // Longer than the first chunk, so the tools read output joined from several jobs. It is
    // encoded once per format, and each command decodes the same file and overwrites the result of
    // the one before.
    const Bytes data = long_input(c.kind, 71);
    write_file("in", encode_segments(c.kind, {data}));
    for (const std::string& command : c.commands) {
      SCOPED_TRACE(command);
      ASSERT_TRUE(run(command));
      EXPECT_TRUE(read_file("out") == data);
    }
  }
}

}  // namespace
}  // namespace quarn
