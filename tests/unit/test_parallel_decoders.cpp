// The decoders that run on several cores against the same decoders on one:
// intact, damaged and truncated inputs give the same bytes before the same
// failure, whatever the number of workers and the read sizes.
#include <bzlib.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <deque>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "harness.hpp"
#include "memory_streams.hpp"
#include "streams/bzip2/bzip2_bits.hpp"
#include "streams/codecs.hpp"
#include "streams/gzip/parallel_inflate.hpp"

namespace quarn {
namespace {

using test::Bytes;
using test::ChunkedSource;
using test::kSourceFailure;

struct Rng {
  explicit Rng(uint32_t seed) : engine(seed) {}
  uint32_t operator()() { return static_cast<uint32_t>(engine()); }
  std::mt19937 engine;
};

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The harness's sample bytes with runs of one byte between them, which
// bzip2 codes apart.
Bytes mixed(size_t size, uint32_t seed) {
  const std::string sample = test::sample_bytes(size, seed);
  Bytes out(sample.begin(), sample.end());
  Rng rng(seed);
  for (size_t at = rng() % 5000; at + 3000 < out.size(); at += 20000 + rng() % 20000)
    std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(at), rng() % 3000,
                static_cast<uint8_t>(rng()));
  return out;
}

// Bytes drawn from `values`, never two alike in a row, so that a block's
// symbol map lists exactly these values.
Bytes drawn_from(const std::vector<uint8_t>& values, size_t size, uint32_t seed) {
  Rng rng(seed);
  Bytes out;
  while (out.size() < size) {
    const uint8_t b = values[rng() % values.size()];
    if (out.empty() || b != out.back()) out.push_back(b);
  }
  return out;
}

// The byte values whose symbol map, in three 16-bit words, reads `words`.
std::vector<uint8_t> values_spelling(std::initializer_list<uint16_t> words) {
  std::vector<uint8_t> values;
  unsigned group = 0;
  for (const uint16_t w : words) {
    for (unsigned j = 0; j < 16; ++j)
      if ((w >> (15 - j)) & 1) values.push_back(static_cast<uint8_t>(16 * group + j));
    ++group;
  }
  return values;
}

Bytes bzip2(const Bytes& data, int level) {
  unsigned size = static_cast<unsigned>(data.size() + data.size() / 50 + 1024);
  Bytes out(size);
  // libbzip2 refuses a null source, even for no bytes.
  char none = 0;
  char* source =
      data.empty() ? &none : const_cast<char*>(reinterpret_cast<const char*>(data.data()));
  const int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size, source,
                                          static_cast<unsigned>(data.size()), level, 0, 30);
  EXPECT_EQ(rc, BZ_OK);
  out.resize(size);
  return out;
}

struct Decoded {
  Bytes data;
  std::string error;
  bool operator==(const Decoded& o) const { return data == o.data && error == o.error; }
};

std::ostream& operator<<(std::ostream& os, const Decoded& d) {
  return os << d.data.size() << " bytes, then \"" << d.error << "\"";
}

using Factory =
    std::function<Result<std::unique_ptr<ByteSource>>(std::unique_ptr<ByteSource>, unsigned)>;

Decoded decode(const Factory& make, const Bytes& input, unsigned threads, size_t piece,
               size_t read_size, bool fail = false) {
  auto decoder = make(std::make_unique<ChunkedSource>(input, piece, fail), threads);
  EXPECT_TRUE(decoder);
  Decoded d;
  Bytes buf(read_size);
  for (;;) {
    auto n = (*decoder)->read(buf);
    if (!n) {
      d.error = n.error().text;
      return d;
    }
    if (*n == 0) return d;
    d.data.insert(d.data.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Decodes `input` from a file, as the program's stacks read one (the file
// below a buffer, which the decoder's jobs may read at offsets themselves),
// through read_piece and read in turn. The last few pieces handed over are
// held while reading on and their bytes taken only as they are dropped, so
// that a piece whose memory the decoder reuses too early shows.
Decoded decode_file(const Factory& make, const Bytes& input, unsigned threads, size_t read_size) {
  const test::Scratch s;
  s.write("in", std::string(input.begin(), input.end()));
  auto file = FileSource::open(s.path("in"));
  EXPECT_TRUE(file);
  auto decoder = make(std::make_unique<BufferedReader>(std::move(*file)), threads);
  EXPECT_TRUE(decoder);
  Decoded d;
  Bytes buf(read_size);
  std::deque<SourcePiece> held;
  const auto drop_oldest = [&] {
    d.data.insert(d.data.end(), held.front().bytes.begin(), held.front().bytes.end());
    held.pop_front();
  };
  for (size_t i = 0;; ++i) {
    IoResult<SourcePiece> piece = SourcePiece{};
    if (i % 3 == 2) {
      auto n = (*decoder)->read(buf);
      if (n) piece = SourcePiece{std::span(buf).first(*n), nullptr};
      if (!n) piece = unexpected(std::move(n).error());
    } else {
      piece = (*decoder)->read_piece(buf);
    }
    if (!piece || piece->bytes.empty()) {
      while (!held.empty()) drop_oldest();
      if (!piece) d.error = piece.error().text;
      return d;
    }
    if (piece->keep) {
      held.push_back(std::move(*piece));
      if (held.size() > 6) drop_oldest();
    } else {
      while (!held.empty()) drop_oldest();
      d.data.insert(d.data.end(), piece->bytes.begin(), piece->bytes.end());
    }
  }
}

// One thread: the blocks decoded one after another on the caller's thread.
Decoded serial_bzip2(const Bytes& input) {
  return decode(make_bzip2_decoder, input, 1, std::numeric_limits<size_t>::max(), 1 << 16);
}

// Parallel decoding with a few worker counts and read sizes equals `expected`.
void expect_parallel_bzip2(const Bytes& input, const Decoded& expected, const std::string& what) {
  struct Mode {
    unsigned threads;
    size_t piece, read_size;
  };
  for (const Mode m :
       {Mode{2, std::numeric_limits<size_t>::max(), 1 << 17}, Mode{5, 70001, 3000}}) {
    SCOPED_TRACE(what + ", " + std::to_string(m.threads) + " workers");
    EXPECT_EQ(decode(make_bzip2_decoder, input, m.threads, m.piece, m.read_size), expected);
  }
}

Bytes with_flipped(Bytes b, size_t at, uint8_t mask = 0x10) {
  b.at(at) ^= mask;
  return b;
}

Bytes truncated(const Bytes& b, size_t keep) {
  return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(keep));
}

// Bit offsets of the block magic in a bzip2 stream, first byte first.
std::vector<size_t> block_offsets(const Bytes& bz) {
  std::vector<size_t> found;
  for (size_t bit = 32; bit + 48 <= bz.size() * 8; ++bit) {
    uint64_t v = 0;
    for (size_t i = 0; i < 48; ++i) v = (v << 1) | ((bz[(bit + i) / 8] >> (7 - (bit + i) % 8)) & 1);
    if (v == 0x314159265359) found.push_back(bit);
  }
  return found;
}

TEST(ParallelBzip2, IntactStreamsDecodeLikeOneStreamDecoder) {
  const Bytes a = mixed(1200000, 1), b = mixed(350000, 2);
  const Bytes zeros(12 << 20, 0);  // blocks of 5 MB of output at level 1
  struct Case {
    const char* name;
    Bytes input;
  };
  const Case cases[] = {
      {"one stream of many blocks", bzip2(a, 1)},
      {"level 9", bzip2(a, 9)},
      {"streams one after another", concat({bzip2(a, 2), bzip2({}, 9), bzip2(b, 7), bzip2(b, 1)})},
      {"empty stream", bzip2({}, 4)},
      {"garbage after", concat({bzip2(b, 3), {'B', 'Z', 'x', 1, 2, 3}})},
      {"blocks of large output", bzip2(zeros, 1)},
  };
  for (const Case& c : cases) {
    const Decoded expected = serial_bzip2(c.input);
    EXPECT_EQ(expected.error, "") << c.name;
    expect_parallel_bzip2(c.input, expected, c.name);
  }
}

// A false magic in every block: the symbol map of data using only these
// byte values spells a block magic, or an end magic, inside the block.
TEST(ParallelBzip2, MagicsInsideBlocksAreNotBlockStarts) {
  const Bytes block_spelled = drawn_from(values_spelling({0x3141, 0x5926, 0x5359}), 900000, 3);
  const Bytes end_spelled = drawn_from(values_spelling({0x1772, 0x4538, 0x5090}), 900000, 4);
  for (const Bytes* data : {&block_spelled, &end_spelled}) {
    const Bytes bz = bzip2(*data, 1);
    ASSERT_GT(block_offsets(bz).size(), 4u);
    const Decoded expected = serial_bzip2(bz);
    ASSERT_EQ(expected.data, *data);
    expect_parallel_bzip2(bz, expected, "intact");
    const std::vector<size_t> blocks = block_offsets(bz);
    expect_parallel_bzip2(with_flipped(bz, blocks[3] / 8 + 300),
                          serial_bzip2(with_flipped(bz, blocks[3] / 8 + 300)),
                          "damaged after a false magic");
  }
}

// One stream of libbzip2's blocks, each of `data`'s pieces compressed on
// its own at level 1, with `copies` block magics back to back after each
// block's selectors: selectors that no group of symbols uses, which
// libbzip2 reads and passes over.
Bytes blocks_with_false_magics(const std::vector<Bytes>& pieces, unsigned copies) {
  using bzip2::read_bits;
  unsigned magic_zeros = 0;
  for (unsigned i = 0; i < bzip2::kMagicBits; ++i)
    magic_zeros += static_cast<unsigned>((~bzip2::kBlockMagic >> i) & 1);
  bzip2::BitWriter out;
  const uint8_t header[] = {'B', 'Z', 'h', '1'};
  out.append(header, 0, 32);
  uint32_t combined = 0;
  for (const Bytes& piece : pieces) {
    const Bytes one = bzip2(piece, 1);
    uint64_t at = 32 + 48 + 32 + 1 + 24;  // magic, CRC, randomised, origPtr
    const uint64_t in_use = read_bits(one, at, 16);
    at += 16 + 16 * static_cast<uint64_t>(std::popcount(in_use));
    const uint64_t groups = read_bits(one, at, 3);
    EXPECT_GE(groups, 3u);  // so that no selector of a magic's bits has too many ones
    at += 3;
    const uint64_t count_at = at;
    const uint64_t selectors = read_bits(one, at, 15);
    at += 15;
    for (uint64_t i = 0; i < selectors; ++i)
      while (read_bits(one, at++, 1) == 1) {
      }
    uint64_t end = one.size() * 8 - 80;
    while (read_bits(one, end, 48) != bzip2::kEndMagic) --end;
    // The magics and a closing zero bit: one selector per zero bit.
    const uint64_t added = uint64_t{copies} * magic_zeros + 1;
    EXPECT_LT(selectors + added, 32768u);
    out.append(one, 32, count_at);
    out.put(selectors + added, 15);
    out.append(one, count_at + 15, at);
    for (unsigned i = 0; i < copies; ++i) out.put(bzip2::kBlockMagic, bzip2::kMagicBits);
    out.put(0, 1);
    out.append(one, at, end);
    combined = bzip2::combine_crc(combined, static_cast<uint32_t>(read_bits(one, 32 + 48, 32)));
  }
  out.put(bzip2::kEndMagic, bzip2::kMagicBits);
  out.put(combined, bzip2::kCrcBits);
  return std::move(out).take();
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// 1,100 block magics in every block, where libbzip2 passes over
// them: decoded as libbzip2 decodes it, in time linear in the input, not in
// the magics times the block's length (then it took two orders of magnitude
// longer than the same blocks without them).
TEST(ParallelBzip2, FalseMagicsCostTimeLinearInTheInput) {
  std::vector<Bytes> pieces;
  Bytes data;
  for (uint32_t i = 0; i < 60; ++i) {
    pieces.push_back(mixed(3000, 100 + i));
    data.insert(data.end(), pieces.back().begin(), pieces.back().end());
  }
  const Bytes clean = blocks_with_false_magics(pieces, 0);
  const Bytes hostile = blocks_with_false_magics(pieces, 1100);
  ASSERT_GT(block_offsets(hostile).size(), 60u * 1100);
  // libbzip2 accepts both.
  for (const Bytes* bz : {&clean, &hostile}) {
    Bytes out(data.size() + 1);
    unsigned size = static_cast<unsigned>(out.size());
    ASSERT_EQ(
        BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.data()), &size,
                                   const_cast<char*>(reinterpret_cast<const char*>(bz->data())),
                                   static_cast<unsigned>(bz->size()), 0, 0),
        BZ_OK);
    ASSERT_EQ(size, data.size());
  }
  for (const unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    const double t0 = cpu_seconds();
    EXPECT_EQ(decode(make_bzip2_decoder, clean, threads, 70001, 1 << 16), (Decoded{data, ""}));
    const double t1 = cpu_seconds();
    EXPECT_EQ(decode(make_bzip2_decoder, hostile, threads, 70001, 1 << 16), (Decoded{data, ""}));
    const double t2 = cpu_seconds();
    EXPECT_LT(t2 - t1, 20 * (t1 - t0) + 0.5);
  }
}

// The cases are shared out over shards that run side by side.
constexpr size_t kDamageShards = 4;
class ParallelBzip2Damage : public testing::TestWithParam<size_t> {};

TEST_P(ParallelBzip2Damage, FailsAsOneStreamDecoderFails) {
  const Bytes first = bzip2(mixed(900000, 5), 1);
  const Bytes bz = concat({first, bzip2(mixed(250000, 6), 2)});
  const std::vector<size_t> blocks = block_offsets(bz);
  ASSERT_GE(blocks.size(), 6u);
  std::vector<std::pair<std::string, Bytes>> inputs = {
      {"stream header", with_flipped(bz, 3, 0x0F)},
      {"first magic", with_flipped(bz, 5)},
      {"block crc", with_flipped(bz, blocks[4] / 8 + 7)},
      {"middle block data", with_flipped(bz, blocks[4] / 8 + 5000)},
      {"end of the middle block", with_flipped(bz, blocks[5] / 8 - 3)},
      {"combined crc", with_flipped(bz, bz.size() - 3)},
      {"second stream level", with_flipped(bz, first.size() + 3, 0x0F)},
      {"second stream magic", with_flipped(bz, first.size() + 1, 0x01)},
      {"empty", {}},
      {"two bytes", truncated(bz, 2)},
      {"header only", truncated(bz, 4)},
      {"garbage after", concat({bz, {'B', 'Z', 'h'}})},
      {"cut header after", concat({bz, {'B', 'Z'}})},
  };
  // Cut at every block start, a little before and after, and at the ends.
  for (const size_t bit : blocks)
    for (const long delta : {-9L, -1L, 0L, 1L, 6L, 7L, 100L})
      if (static_cast<long>(bit / 8) + delta > 0)
        inputs.emplace_back("cut " + std::to_string(bit / 8) + std::to_string(delta),
                            truncated(bz, static_cast<size_t>(static_cast<long>(bit / 8) + delta)));
  for (const size_t keep : {bz.size() - 1, bz.size() - 4, bz.size() - 10})
    inputs.emplace_back("cut near the end " + std::to_string(keep), truncated(bz, keep));
  for (size_t i = GetParam(); i < inputs.size(); i += kDamageShards) {
    const auto& [name, input] = inputs[i];
    expect_parallel_bzip2(input, serial_bzip2(input), name);
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, ParallelBzip2Damage, testing::Range(size_t{0}, kDamageShards));

// Reading ahead does not bring a read failure forward: the blocks before it
// come first, as decoding one block after another gives them.
TEST(ParallelBzip2, ReadFailureComesAfterTheBlocksBeforeIt) {
  const Bytes data = mixed(1500000, 8);
  const Bytes bz = bzip2(data, 1);
  const std::vector<size_t> blocks = block_offsets(bz);
  ASSERT_GE(blocks.size(), 8u);
  for (const size_t cut : {blocks[6] / 8 + 2, blocks[6] / 8 - 1, bz.size() / 3}) {
    SCOPED_TRACE(cut);
    const Bytes part = truncated(bz, cut);
    const Decoded one = decode(make_bzip2_decoder, part, 1, 50000, 1 << 16, true);
    EXPECT_EQ(one.error, kSourceFailure);
    EXPECT_GT(one.data.size(), 200000u);
    EXPECT_TRUE(std::equal(one.data.begin(), one.data.end(), data.begin()));
    for (const unsigned threads : {2u, 6u})
      EXPECT_EQ(decode(make_bzip2_decoder, part, threads, 50000, 1 << 16, true), one);
  }
}

// The peers' files: several streams (pbzip2), many blocks (lbzip2, bzip2).
TEST(ParallelBzip2, PeerFilesDecode) {
  const test::Scratch s;
  const Bytes data = mixed(3000000, 7);
  s.write("data", std::string(data.begin(), data.end()));
  for (const std::string command :
       {"bzip2 -9 -c data", "pbzip2 -p3 -b2 -c data", "lbzip2 -n3 -1 -c data"}) {
    SCOPED_TRACE(command);
    ASSERT_EQ(test::sh(command + " > out", s.dir()).status, 0);
    const std::string bz = s.read("out");
    expect_parallel_bzip2(Bytes(bz.begin(), bz.end()), Decoded{data, ""}, command);
  }
}

// A gzip member of `data` whose deflate data is cut every `chunk` bytes by a
// full flush (the chunks after it need nothing before them) or, with `sync`,
// a sync flush (they may refer back across it).
Bytes chunked_gzip(const Bytes& data, size_t chunk, bool sync = false, int level = 6) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // Each flush adds an empty stored block and at most a byte of padding.
  Bytes out(deflateBound(&z, data.size()) + 16 * (data.size() / std::max<size_t>(chunk, 1) + 2));
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  size_t pos = 0;
  do {
    const size_t n = std::min(chunk, data.size() - pos);
    z.next_in = const_cast<Bytef*>(data.data() + pos);
    z.avail_in = static_cast<uInt>(n);
    pos += n;
    const int flush = pos == data.size() ? Z_FINISH : sync ? Z_SYNC_FLUSH : Z_FULL_FLUSH;
    EXPECT_NE(deflate(&z, flush), Z_STREAM_ERROR);
  } while (pos < data.size());
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Factory gzip_in_jobs_of(size_t job_input) {
  return [job_input](std::unique_ptr<ByteSource> inner, unsigned threads) {
    return make_gzip_decoder(std::move(inner), threads, job_input);
  };
}
const Factory gzip_decoder = gzip_in_jobs_of(kGzipJobInput);

Decoded serial_gzip(const Bytes& input) {
  return decode(gzip_decoder, input, 1, std::numeric_limits<size_t>::max(), 1 << 16);
}

// Also in jobs of one chunk each, so that small inputs have many jobs.
void expect_parallel_gzip(const Bytes& input, const Decoded& expected, const std::string& what) {
  struct Mode {
    unsigned threads;
    size_t job_input, piece, read_size;
  };
  for (const Mode m : {Mode{2, kGzipJobInput, std::numeric_limits<size_t>::max(), 1 << 17},
                       Mode{5, 1, 30001, 5000}}) {
    SCOPED_TRACE(what + ", " + std::to_string(m.threads) + " workers");
    EXPECT_EQ(decode(gzip_in_jobs_of(m.job_input), input, m.threads, m.piece, m.read_size),
              expected);
  }
}

// Offsets just after each sync marker (00 00 FF FF), where chunks start.
std::vector<size_t> chunk_starts(const Bytes& gz) {
  std::vector<size_t> found;
  const Bytes marker = {0x00, 0x00, 0xFF, 0xFF};
  for (auto it = gz.begin();
       (it = std::search(it, gz.end(), marker.begin(), marker.end())) != gz.end(); ++it)
    found.push_back(static_cast<size_t>(it - gz.begin()) + marker.size());
  return found;
}

TEST(ParallelGzip, ChunkLayoutsDecodeLikeOneThread) {
  const Bytes data = mixed(3000000, 11);
  // Stored blocks of random bytes that hold the marker: chunk starts that
  // are not block boundaries.
  Bytes marked = mixed(800000, 12);
  for (size_t at = 1000; at + 4 < marked.size(); at += 9973)
    std::copy_n(std::begin({0x00, 0x00, 0xFF, 0xFF}), 4,
                marked.begin() + static_cast<std::ptrdiff_t>(at));
  struct Case {
    std::string name;
    Bytes input;
  };
  const std::vector<Case> cases = {
      {"1 MiB chunks", chunked_gzip(data, 1 << 20)},
      {"many small chunks", chunked_gzip(data, 7000)},
      {"chunks of 1 byte", chunked_gzip(Bytes(data.begin(), data.begin() + 3000), 1)},
      {"sync flushes refer back", chunked_gzip(data, 300000, true)},
      {"false markers in stored data", chunked_gzip(marked, 100000, false, 0)},
      {"false markers, compressed", chunked_gzip(marked, 150000)},
      {"one chunk", chunked_gzip(data, data.size())},
      {"empty", chunked_gzip({}, 1000)},
      {"members one after another",
       concat({chunked_gzip(data, 400000), chunked_gzip({}, 10), chunked_gzip(marked, 90000, true),
               chunked_gzip(data, 1 << 20)})},
  };
  for (const Case& c : cases) {
    const Decoded expected = serial_gzip(c.input);
    EXPECT_EQ(expected.error, "") << c.name;
    expect_parallel_gzip(c.input, expected, c.name);
  }
}

// A full flush every 16 bytes: chunks too small to be worth a job each are
// taken many to a job, so decoding ahead costs no more than it saves (it
// took more than three times the time of one thread).
#if defined(QUARN_TEST_TSAN)
constexpr bool kUnderThreadSanitizer = true;
#else
constexpr bool kUnderThreadSanitizer = false;
#endif

TEST(ParallelGzip, TinyChunksCostNoMoreThanOneThread) {
  const Bytes data = mixed(1000000, 13);
  const Bytes gz = chunked_gzip(data, 16);
  for (const unsigned threads : {2u, 4u}) {
    SCOPED_TRACE(threads);
    const double t0 = cpu_seconds();
    EXPECT_EQ(decode(gzip_decoder, gz, 1, 70001, 1 << 16), (Decoded{data, ""}));
    const double t1 = cpu_seconds();
    EXPECT_EQ(decode(gzip_decoder, gz, threads, 70001, 1 << 16), (Decoded{data, ""}));
    const double t2 = cpu_seconds();
    // ThreadSanitizer makes every hand-over between threads cost many times
    // what decoding a chunk costs, so the bound means nothing there.
    if (!kUnderThreadSanitizer) {
      EXPECT_LT(t2 - t1, 1.5 * (t1 - t0) + 0.2);
    }
  }
}

class ParallelGzipDamage : public testing::TestWithParam<size_t> {};

TEST_P(ParallelGzipDamage, FailsAsOneThreadFails) {
  const Bytes data = mixed(2500000, 13);
  const Bytes gz = concat({chunked_gzip(data, 200000), chunked_gzip(data, 150000)});
  const std::vector<size_t> starts = chunk_starts(gz);
  ASSERT_GE(starts.size(), 20u);
  std::vector<std::pair<std::string, Bytes>> inputs;
  for (const size_t k : {size_t{2}, size_t{7}, starts.size() - 2}) {
    const size_t at = starts[k];
    inputs.emplace_back("damage in chunk " + std::to_string(k), with_flipped(gz, at + 900));
    inputs.emplace_back("damage at chunk " + std::to_string(k) + "'s start",
                        with_flipped(gz, at, 0x02));
    inputs.emplace_back("damage in the marker before chunk " + std::to_string(k),
                        with_flipped(gz, at - 2, 0x01));
  }
  // A chunk made to refer back to the one before it: its first literal
  // turned into a long match is what damage most often looks like.
  for (const size_t at : starts)
    for (const long delta : {-5L, -1L, 0L, 1L, 3L})
      inputs.emplace_back("cut at " + std::to_string(at) + std::to_string(delta),
                          truncated(gz, static_cast<size_t>(static_cast<long>(at) + delta)));
  inputs.emplace_back("trailer crc", with_flipped(gz, gz.size() / 2 - 8 - 0));
  inputs.emplace_back("cut in the trailer", truncated(gz, gz.size() - 3));
  for (size_t i = GetParam(); i < inputs.size(); i += kDamageShards) {
    const auto& [name, input] = inputs[i];
    expect_parallel_gzip(input, serial_gzip(input), name);
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, ParallelGzipDamage, testing::Range(size_t{0}, kDamageShards));

// A read failure while reading ahead comes only where the bytes are needed.
TEST(ParallelGzip, ReadFailureComesWhereTheBytesAreNeeded) {
  const Bytes data = mixed(2000000, 14);
  const Bytes gz = chunked_gzip(data, 100000);
  for (const size_t cut : {gz.size() / 2, gz.size() - 5}) {
    SCOPED_TRACE(cut);
    const Bytes part = truncated(gz, cut);
    const Decoded one = decode(gzip_decoder, part, 1, 20000, 1 << 16, true);
    EXPECT_EQ(one.error, kSourceFailure);
    EXPECT_TRUE(std::equal(one.data.begin(), one.data.end(), data.begin()));
    EXPECT_EQ(decode(gzip_decoder, part, 4, 20000, 1 << 16, true), one);
  }
}

// A gzip member of `data` as zlib writes it: one deflate stream, no flushes;
// with `block`, each `block` bytes end a deflate block (Z_BLOCK: no marker,
// no byte alignment), so that small members hold many blocks.
Bytes plain_gzip(const Bytes& data, int level, int strategy = Z_DEFAULT_STRATEGY,
                 size_t block = 0) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 31, 8, strategy), Z_OK);
  Bytes out(deflateBound(&z, data.size()) + 64 + (block == 0 ? 0 : 8 * data.size() / block));
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  size_t pos = 0;
  const size_t piece = block == 0 ? data.size() : block;
  do {
    const size_t n = std::min(piece, data.size() - pos);
    z.next_in = const_cast<Bytef*>(data.data() + pos);
    z.avail_in = static_cast<uInt>(n);
    pos += n;
    const int rc = deflate(&z, pos == data.size() ? Z_FINISH : Z_BLOCK);
    EXPECT_EQ(rc, pos == data.size() ? Z_STREAM_END : Z_OK);
  } while (pos < data.size());
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Words of a small vocabulary: zlib codes even small blocks of them with
// dynamic codes.
Bytes words(size_t size, uint32_t seed) {
  static const std::vector<std::string> vocabulary = {"alpha ", "beta ", "gamma\n", "delta ",
                                                      "eps, ",  "zeta ", "eta. ",   "theta "};
  Rng rng(seed);
  Bytes out;
  while (out.size() < size) {
    const std::string& w = vocabulary[rng() % vocabulary.size()];
    out.insert(out.end(), w.begin(), w.end());
    if (rng() % 7 == 0) out.push_back(static_cast<uint8_t>('A' + rng() % 26));
  }
  return out;
}

// `wait`: the decoding thread waits for the jobs, so that their results are
// used whatever the machine's speed (under a sanitizer the decoder without
// the window is far slower than ISA-L); without, as the program decodes.
Factory gzip_in_marker_chunks(size_t chunk, bool wait = true) {
  return [chunk, wait](std::unique_ptr<ByteSource> inner, unsigned threads) {
    return make_gzip_decoder(std::move(inner), threads, kGzipJobInput, chunk, wait);
  };
}

// Decoded in marker chunks of `chunk` bytes on a few worker counts and read
// sizes, equal to one thread's decoding.
void expect_marker_chunks(const Bytes& input, size_t chunk, const std::string& what) {
  const Decoded expected = serial_gzip(input);
  struct Mode {
    unsigned threads;
    size_t piece, read_size;
  };
  for (const Mode m : {Mode{2, std::numeric_limits<size_t>::max(), 1 << 17}, Mode{4, 7001, 1000},
                       Mode{9, 65536, 1 << 16}}) {
    SCOPED_TRACE(what + ", " + std::to_string(m.threads) + " threads");
    EXPECT_EQ(decode(gzip_in_marker_chunks(chunk), input, m.threads, m.piece, m.read_size),
              expected);
  }
  SCOPED_TRACE(what + ", not waiting for the jobs");
  EXPECT_EQ(decode(gzip_in_marker_chunks(chunk, false), input, 5, 30000, 1 << 16), expected);
  SCOPED_TRACE(what + ", from a file, the jobs reading it");
  EXPECT_EQ(decode_file(gzip_in_marker_chunks(chunk), input, 4, 1 << 16), expected);
}

// Every kMarkerShards-th case per shard, so that the shards run side by side.
constexpr size_t kMarkerShards = 4;

class GzipMarkerChunkShards : public ::testing::TestWithParam<size_t> {};

TEST_P(GzipMarkerChunkShards, StreamsWithoutFlushesDecodeLikeOneThread) {
  const Bytes data = mixed(700000, 21);
  const Bytes text(data.begin(), data.begin() + 200000);
  struct Case {
    std::string name;
    Bytes input;
  };
  std::vector<Case> cases = {
      {"level 1", plain_gzip(data, 1)},
      {"level 6", plain_gzip(data, 6)},
      {"level 9", plain_gzip(data, 9)},
      {"stored only", plain_gzip(data, 0)},
      {"fixed codes only", plain_gzip(data, 6, Z_FIXED)},
      {"runs", plain_gzip(data, 6, Z_RLE)},
      {"small blocks", plain_gzip(data, 6, Z_DEFAULT_STRATEGY, 3000)},
      {"empty member", plain_gzip({}, 6)},
      {"members one after another",
       concat({plain_gzip(text, 6), plain_gzip({}, 6), plain_gzip(data, 1), plain_gzip(text, 9)})},
      {"garbage after the member", concat({plain_gzip(data, 6), Bytes(5000, 0x55)})},
      {"a member after sync flushes",
       concat({chunked_gzip(text, 50000, true), plain_gzip(data, 6)})},
      // Thousandfold: the jobs stop at their output limit.
      {"zeros", plain_gzip(Bytes(40u << 20, 0), 9)},
  };
  for (size_t i = GetParam(); i < cases.size(); i += kMarkerShards) {
    const Case& c = cases[i];
    EXPECT_EQ(serial_gzip(c.input).error, "") << c.name;
    for (const size_t chunk : {size_t{8192}, size_t{60000}})
      expect_marker_chunks(c.input, chunk, c.name);
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, GzipMarkerChunkShards, testing::Range(size_t{0}, kMarkerShards));

TEST(GzipMarkerChunks, DamageAtEveryByteAndCutsAtEveryLength) {
  // Small blocks, so that small chunks have block starts: dynamic ones,
  // then stored ones.
  const Bytes gz = concat({plain_gzip(words(3500, 22), 6, Z_DEFAULT_STRATEGY, 1000),
                           plain_gzip(mixed(1000, 22), 0, Z_DEFAULT_STRATEGY, 300),
                           plain_gzip(words(1000, 23), 1)});
  ASSERT_GT(gz.size(), 2000u);
  const Factory parallel = gzip_in_marker_chunks(100);
  size_t failures = 0;
  for (size_t at = 0; at < gz.size(); ++at) {
    for (const Bytes& input :
         {with_flipped(gz, at, static_cast<uint8_t>(1u << (at % 8))), truncated(gz, at)}) {
      const Decoded one = serial_gzip(input);
      if (!one.error.empty()) ++failures;
      const Decoded many = decode(parallel, input, 3, std::numeric_limits<size_t>::max(), 1 << 16);
      ASSERT_EQ(many, one) << "at " << at << (input.size() == gz.size() ? " flipped" : " cut");
      ASSERT_EQ(decode_file(parallel, input, 3, 1 << 16), one)
          << "from a file, at " << at << (input.size() == gz.size() ? " flipped" : " cut");
    }
  }
  EXPECT_GT(failures, gz.size());
}

TEST(GzipMarkerChunks, PeerFilesDecodeLikeOneThread) {
  const test::Scratch s;
  const Bytes data = mixed(1200000, 23);
  s.write("data", std::string(data.begin(), data.end()));
  std::vector<std::string> commands;
  for (int level = 1; level <= 9; ++level)
    commands.push_back("gzip -" + std::to_string(level) + " -c data");
  commands.push_back("pigz -p 3 -c data");
  for (int level = 0; level <= 3; ++level)
    commands.push_back("igzip -" + std::to_string(level) + " -c data");
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    ASSERT_EQ(test::sh(command + " > out", s.dir()).status, 0);
    const std::string made = s.read("out");
    const Bytes gz(made.begin(), made.end());
    const Decoded one = serial_gzip(gz);
    EXPECT_EQ(one.data, data);
    EXPECT_EQ(one.error, "");
    expect_marker_chunks(gz, 50000, command);
  }
}

// The decoder as the program builds it: large members go through the
// chunks from kGzipMarkerThreads threads on, and their results are used (not
// decoded again by the caller), intact or not; below that, none are. One
// case per shard, so that the shards run side by side.
constexpr size_t kDefaultChunkCases = 7;
class GzipMarkerChunkDefaults : public ::testing::TestWithParam<size_t> {};

TEST_P(GzipMarkerChunkDefaults, LargeMembersTakeThemByDefault) {
  const Bytes data = mixed(24u << 20, 24);
  const Bytes gz = plain_gzip(data, 6);
  ASSERT_GE(gz.size() / kGzipMarkerChunk, 6u);
  const Bytes small = plain_gzip(Bytes(data.begin(), data.begin() + 100000), 6);
  // pigz's chunks go on from the data before them (without -i): the decoder
  // gives up on them as independent chunks and takes marker chunks instead.
  const test::Scratch s;
  s.write("data", std::string(data.begin(), data.end()));
  ASSERT_EQ(test::sh("pigz -p 4 -c data > data.gz", s.dir()).status, 0);
  const std::string made = s.read("data.gz");
  const Bytes pigz(made.begin(), made.end());
  const Factory by_default = [](std::unique_ptr<ByteSource> inner, unsigned threads) {
    return make_gzip_decoder(std::move(inner), threads);
  };
  // With the default chunks, waiting for the jobs: whether they are used at
  // all does not then depend on the machine's speed.
  const Factory waiting = [](std::unique_ptr<ByteSource> inner, unsigned threads) {
    return make_gzip_decoder(std::move(inner), threads, kGzipJobInput, kGzipMarkerChunkAuto, true);
  };
  struct Case {
    std::string name;
    Bytes input;
    bool intact;
  };
  const std::vector<Case> cases = {
      {"intact", gz, true},
      {"made by pigz", pigz, true},
      {"members one after another, garbage after", concat({gz, small, gz, Bytes(3000, 0x42)}),
       true},
      {"damaged in a late chunk", with_flipped(gz, gz.size() - gz.size() / 5, 0x08), false},
      {"damaged in the last bytes", with_flipped(gz, gz.size() - 100, 0x01), false},
      {"cut inside a chunk", truncated(gz, gz.size() / 2 + 12345), false},
      {"trailer damaged", with_flipped(gz, gz.size() - 3), false},
  };
  ASSERT_EQ(cases.size(), kDefaultChunkCases);
  {
    const Case& c = cases[GetParam()];
    SCOPED_TRACE(c.name);
    const Decoded one = serial_gzip(c.input);
    EXPECT_EQ(one.error.empty(), c.intact);
    for (const unsigned threads : {kGzipMarkerThreads - 1, kGzipMarkerThreads, 15u}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      EXPECT_EQ(decode(by_default, c.input, threads, std::numeric_limits<size_t>::max(), 1 << 17),
                one);
      const uint64_t before = marker_chunks_taken();
      EXPECT_EQ(decode(waiting, c.input, threads, 100000, 1 << 16), one);
      const uint64_t taken = marker_chunks_taken() - before;
      // From a file, the jobs reading it themselves.
      EXPECT_EQ(decode_file(waiting, c.input, threads, 1 << 16), one);
      const uint64_t taken_from_file = marker_chunks_taken() - before - taken;
      if (threads < kGzipMarkerThreads) {
        EXPECT_EQ(taken, 0u);
        EXPECT_EQ(taken_from_file, 0u);
      } else if (c.intact) {
        // All but the first of each member, which the caller decodes
        // itself, and pigz's first, tried as independent chunks.
        EXPECT_GE(taken + 3, c.input.size() / kGzipMarkerChunkAlone);
        EXPECT_GE(taken_from_file + 3, c.input.size() / kGzipMarkerChunkAlone);
      }
    }
  }
}
INSTANTIATE_TEST_SUITE_P(Shards, GzipMarkerChunkDefaults,
                         testing::Range(size_t{0}, kDefaultChunkCases));

// liblzma's threaded decoder on streams of many blocks (xz -T): the same
// bytes before the same failure as the decoder of one thread.
TEST(ThreadedXz, DamageAndTruncationFailAsOneThreadFails) {
  const test::Scratch s;
  const Bytes data = mixed(2000000, 9);
  s.write("data", std::string(data.begin(), data.end()));
  ASSERT_EQ(test::sh("xz -T3 --block-size=150000 -c data > a.xz", s.dir()).status, 0);
  const std::string made = s.read("a.xz");
  const Bytes xz(made.begin(), made.end());
  std::vector<std::pair<std::string, Bytes>> inputs = {
      {"intact", xz},
      {"two streams", concat({xz, Bytes(4, 0), xz})},
      {"garbage after", concat({xz, {'x', 'y'}})},
      {"stream header", with_flipped(xz, 7)},
      {"index", with_flipped(xz, xz.size() - 20)},
      {"footer", with_flipped(xz, xz.size() - 5)},
  };
  for (size_t at = 100; at < xz.size(); at += xz.size() / 9) {
    inputs.emplace_back("damage at " + std::to_string(at), with_flipped(xz, at));
    inputs.emplace_back("cut at " + std::to_string(at), truncated(xz, at));
  }
  const Factory make = make_xz_decoder;
  for (const auto& [name, input] : inputs) {
    const Decoded one = decode(make, input, 1, std::numeric_limits<size_t>::max(), 1 << 16);
    if (name == "intact") {
      EXPECT_EQ(one, (Decoded{data, ""}));
    }
    for (const unsigned threads : {2u, 4u}) {
      SCOPED_TRACE(name + ", " + std::to_string(threads) + " threads");
      EXPECT_EQ(decode(make, input, threads, 40000, 7000), one);
    }
  }
}

// liblzma delivers less of a damaged block when each call has little output
// space: the bytes before a failure must not depend on the reads above.
TEST(ThreadedXz, BytesBeforeAFailureDoNotDependOnTheReadSize) {
  const test::Scratch s;
  const Bytes data = mixed(120000, 4);
  s.write("data", std::string(data.begin(), data.end()));
  ASSERT_EQ(test::sh("xz -T2 --block-size=40000 -c data > a.xz", s.dir()).status, 0);
  const std::string made = s.read("a.xz");
  const Bytes xz(made.begin(), made.end());
  const Factory make = make_xz_decoder;
  for (size_t at = 40; at < xz.size(); at += xz.size() / 61) {
    const Bytes damaged = with_flipped(xz, at, 0x04);
    const Decoded one = decode(make, damaged, 1, std::numeric_limits<size_t>::max(), 1 << 16);
    for (const size_t read_size : {size_t{1}, size_t{5}}) {
      SCOPED_TRACE("damage at " + std::to_string(at) + ", reads of " + std::to_string(read_size));
      EXPECT_EQ(decode(make, damaged, 1, std::numeric_limits<size_t>::max(), read_size), one);
      EXPECT_EQ(decode(make, damaged, 3, std::numeric_limits<size_t>::max(), read_size), one);
    }
  }
}

}  // namespace
}  // namespace quarn
