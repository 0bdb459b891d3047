// quarn's bzip2 block decoder against libbzip2: the same bytes and the same
// verdicts on valid streams of every level and peer, on blocks written field
// by field (code length sets over-subscribed or incomplete, odd selectors),
// on damage at every byte and cuts at every length; and a randomised block,
// which it leaves to libbzip2.
#include <bzlib.h>
#include <gtest/gtest.h>
#include <isa-l/crc.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>

#include "harness.hpp"
#include "libbzip2_reference.hpp"
#include "memory_streams.hpp"
#include "streams/bzip2/block_decoder.hpp"
#include "streams/bzip2/bzip2_bits.hpp"
#include "streams/codecs.hpp"

namespace quarn::bzip2 {
namespace {

using test::Bytes;

struct Rng {
  explicit Rng(uint32_t seed) : engine(seed) {}
  uint32_t operator()() { return static_cast<uint32_t>(engine()); }
  std::mt19937 engine;
};

Bytes compress(const Bytes& data, int level) {
  auto size = static_cast<unsigned>(data.size() + data.size() / 50 + 1000);
  Bytes out(size);
  Bytes in = data;
  in.push_back(0);  // libbzip2 refuses a null source, even for no bytes
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size,
                                     reinterpret_cast<char*>(in.data()),
                                     static_cast<unsigned>(data.size()), level, 0, 30),
            BZ_OK);
  out.resize(size);
  return out;
}

// What a decoder made of one stream: its bytes (libbzip2's up to where it
// failed) and whether the stream ended with every CRC matching.
using Outcome = test::Libbzip2Outcome;

Outcome libbzip2(const Bytes& in) { return test::libbzip2_decode(in); }

// The block decoder on each block of one stream, in output pieces of
// `piece` bytes; not ok where it refuses or fails a block.
Outcome own(const Bytes& in, size_t piece = 1 << 16) {
  Outcome o;
  if (in.size() < 4 || !std::equal(kStreamMagic, kStreamMagic + 3, in.begin()) || !is_level(in[3]))
    return o;
  const uint64_t total = uint64_t{in.size()} * 8;
  BlockDecoder d;
  uint32_t combined = 0;
  for (uint64_t at = kStreamHeaderBits;;) {
    if (at + kMagicBits + kCrcBits > total) return o;
    if (read_bits(in, at, kMagicBits) == kEndMagic) {
      o.ok = read_bits(in, at + kMagicBits, kCrcBits) == combined;
      return o;
    }
    if (!d.read(in, at, static_cast<unsigned>(in[3] - '0')) || d.end_bit() > total) return o;
    Bytes buf(piece);
    for (;;) {
      size_t n = 0;
      const auto status = d.output(buf, n);
      o.bytes.insert(o.bytes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      if (status == BlockDecoder::Status::Failed) return o;
      if (status == BlockDecoder::Status::Ended) break;
    }
    combined = combine_crc(combined, d.stored_crc());
    at = d.end_bit();
  }
}

void expect_same_verdict(const Bytes& stream, const std::string& what) {
  SCOPED_TRACE(what);
  const Outcome lib = libbzip2(stream);
  const Outcome mine = own(stream);
  ASSERT_EQ(mine.ok, lib.ok);
  if (lib.ok) {
    ASSERT_EQ(mine.bytes, lib.bytes);
  }
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Data that exercises each stage: text, noise, long runs (RUNA/RUNB and the
// first run-length stage's counts), runs of every length up to 300.
std::vector<std::pair<std::string, Bytes>> samples() {
  Rng rng(7);
  Bytes noise(70000);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  Bytes runs;
  for (unsigned len = 1; len <= 300; ++len) runs.insert(runs.end(), len, static_cast<uint8_t>(len));
  Bytes two_values;
  for (size_t i = 0; i < 50000; ++i) two_values.push_back(rng() % 7 == 0 ? 'b' : 'a');
  return {{"empty", {}},
          {"one byte", {'x'}},
          {"four alike", {'x', 'x', 'x', 'x'}},
          {"text", bytes_of(test::sample_bytes(400000, 3))},
          {"noise", noise},
          {"zeros", Bytes(2000000, 0)},
          {"runs of every length", runs},
          {"two values", two_values}};
}

TEST(Bzip2BlockDecoder, ValidStreamsOfEveryLevelDecodeAsLibbzip2Does) {
  for (const auto& [name, data] : samples()) {
    for (int level = 1; level <= 9; ++level) {
      const Bytes stream = compress(data, level);
      SCOPED_TRACE(name + " at level " + std::to_string(level));
      const Outcome mine = own(stream, level % 2 == 0 ? 1 << 16 : 7);
      ASSERT_TRUE(mine.ok);
      ASSERT_EQ(mine.bytes, data);
    }
  }
}

TEST(Bzip2BlockDecoder, PeerStreamsDecodeAsLibbzip2Does) {
  const test::Scratch s;
  const Bytes data = bytes_of(test::sample_bytes(2500000, 9));
  s.write("data", std::string(data.begin(), data.end()));
  for (const std::string command :
       {"pbzip2 -p2 -b3 -c data", "lbzip2 -n2 -9 -c data", "lbzip2 -n2 -1 -c data"}) {
    SCOPED_TRACE(command);
    ASSERT_EQ(test::sh(command + " > out", s.dir()).status, 0);
    const std::string bz = s.read("out");
    // pbzip2 writes a stream per block; each is one of ours.
    Bytes rest(bz.begin(), bz.end());
    Bytes decoded;
    while (!rest.empty()) {
      const Outcome mine = own(rest);
      ASSERT_TRUE(mine.ok);
      decoded.insert(decoded.end(), mine.bytes.begin(), mine.bytes.end());
      bz_stream probe{};
      ASSERT_EQ(BZ2_bzDecompressInit(&probe, 0, 0), BZ_OK);
      probe.next_in = as_bz_input(rest.data());
      probe.avail_in = static_cast<unsigned>(rest.size());
      Bytes sink(mine.bytes.size() + 1);
      probe.next_out = reinterpret_cast<char*>(sink.data());
      probe.avail_out = static_cast<unsigned>(sink.size());
      ASSERT_EQ(BZ2_bzDecompress(&probe), BZ_STREAM_END);
      rest.erase(rest.begin(), rest.end() - probe.avail_in);
      BZ2_bzDecompressEnd(&probe);
    }
    ASSERT_EQ(decoded, data);
  }
}

// Small streams of one or a few blocks, each byte after the header damaged
// three ways and the stream cut at every length; the places are shared out
// over shards that run side by side.
class Bzip2BlockDamage : public testing::TestWithParam<size_t> {};
constexpr size_t kBlockDamageShards = 4;

TEST_P(Bzip2BlockDamage, DamageAtEveryByteAndCutsAtEveryLengthGetLibbzip2sVerdict) {
  const size_t shard = GetParam();
  Bytes runs;
  for (unsigned len = 1; len <= 40; ++len)
    runs.insert(runs.end(), len, static_cast<uint8_t>(len % 5));
  const std::vector<std::pair<std::string, Bytes>> streams = {
      {"text", compress(bytes_of(test::sample_bytes(3000, 5)), 9)},
      {"runs", compress(runs, 1)},
      {"two streams", [&] {
         Bytes a = compress(bytes_of(test::sample_bytes(700, 8)), 2);
         const Bytes b = compress(Bytes(300, 'q'), 5);
         a.insert(a.end(), b.begin(), b.end());
         return a;
       }()}};
  for (const auto& [name, stream] : streams) {
    for (size_t at = 4 + shard; at < stream.size(); at += kBlockDamageShards) {
      for (const unsigned mask : {0x01u, 0x40u, 0xFFu}) {
        Bytes damaged = stream;
        damaged[at] = static_cast<uint8_t>(damaged[at] ^ mask);
        expect_same_verdict(damaged, name + " damaged at " + std::to_string(at));
      }
    }
    for (size_t cut = shard; cut < stream.size(); cut += kBlockDamageShards)
      expect_same_verdict(Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut)),
                          name + " cut at " + std::to_string(cut));
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, Bzip2BlockDamage, testing::Range(size_t{0}, kBlockDamageShards));

// What the whole decoder must give for an input of streams one after
// another, from libbzip2 alone: each stream decoded in turn while the next
// starts with "BZh" (else the data ends there); bytes up to where libbzip2
// stopped, and its failure as the decoder words it.
struct Reference {
  Bytes bytes;
  std::string failure;
};

Reference libbzip2_streams(const Bytes& input) {
  Reference r;
  Bytes rest = input;
  for (bool first = true;; first = false) {
    const bool magic = rest.size() >= 3 && std::equal(kStreamMagic, kStreamMagic + 3, rest.begin());
    if (!first && !magic) return r;
    if (rest.size() < 4) {
      r.failure = "decompression not finished but EOF reached";
      return r;
    }
    if (!magic || !is_level(rest[3])) {
      r.failure = "bzip2: bz2 header missing";
      return r;
    }
    bz_stream bz{};
    EXPECT_EQ(BZ2_bzDecompressInit(&bz, 0, 0), BZ_OK);
    bz.next_in = as_bz_input(rest.data());
    bz.avail_in = static_cast<unsigned>(rest.size());
    Bytes buf(1 << 16);
    int rc;
    for (;;) {
      bz.next_out = reinterpret_cast<char*>(buf.data());
      bz.avail_out = static_cast<unsigned>(buf.size());
      rc = BZ2_bzDecompress(&bz);
      r.bytes.insert(r.bytes.end(), buf.begin(),
                     buf.begin() + static_cast<std::ptrdiff_t>(buf.size() - bz.avail_out));
      if (rc != BZ_OK || (bz.avail_in == 0 && bz.avail_out > 0)) break;
    }
    const unsigned left = bz.avail_in;
    BZ2_bzDecompressEnd(&bz);
    if (rc == BZ_OK) r.failure = "decompression not finished but EOF reached";
    if (rc != BZ_OK && rc != BZ_STREAM_END) r.failure = "bzip2: invalid data";
    if (rc != BZ_STREAM_END) return r;
    rest.erase(rest.begin(), rest.end() - left);
  }
}

// The whole decoder (the parallel one, at one thread and at three) on
// damaged and cut inputs of one-block streams: libbzip2's verdict and, as
// no failing block is delivered, libbzip2's bytes up to the end of a
// stream before the one that fails. Every place is damaged and cut; the
// places are shared out over shards that run side by side.
class Bzip2WholeDecoder : public testing::TestWithParam<size_t> {};
constexpr size_t kWholeDecoderShards = 8;

TEST_P(Bzip2WholeDecoder, GivesLibbzip2sBytesAndFailures) {
  const size_t shard = GetParam();
  Bytes runs;
  for (unsigned len = 1; len <= 30; ++len)
    runs.insert(runs.end(), len, static_cast<uint8_t>(len % 3));
  const std::vector<Bytes> parts = {compress(bytes_of(test::sample_bytes(700, 8)), 2),
                                    compress(Bytes(300, 'q'), 5), compress(runs, 1)};
  Bytes input;
  std::vector<size_t> part_end;         // in the input
  std::vector<size_t> output_at = {0};  // cumulative output at each stream's end
  for (const Bytes& p : parts) {
    input.insert(input.end(), p.begin(), p.end());
    part_end.push_back(input.size());
    output_at.push_back(output_at.back() + libbzip2(p).bytes.size());
  }
  const auto check = [&](const Bytes& damaged, size_t intact_streams, const std::string& what) {
    SCOPED_TRACE(what);
    const Reference ref = libbzip2_streams(damaged);
    for (const unsigned threads : {1u, 3u}) {
      auto decoder =
          make_bzip2_decoder(std::make_unique<test::ChunkedSource>(damaged, 97, false), threads);
      ASSERT_TRUE(decoder);
      Bytes got;
      std::string failure;
      Bytes buf(4096);
      for (;;) {
        auto n = (*decoder)->read(buf);
        if (!n) {
          failure = n.error().text;
          break;
        }
        if (*n == 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      ASSERT_EQ(failure, ref.failure) << threads;
      if (ref.failure.empty()) {
        ASSERT_EQ(got, ref.bytes) << threads;
        continue;
      }
      ASSERT_LE(got.size(), ref.bytes.size()) << threads;
      ASSERT_TRUE(std::equal(got.begin(), got.end(), ref.bytes.begin())) << threads;
      ASSERT_NE(std::find(output_at.begin(), output_at.end(), got.size()), output_at.end())
          << threads;
      ASSERT_GE(got.size(), output_at[intact_streams]) << threads;
    }
  };
  for (size_t at = 4 + shard; at < input.size(); at += kWholeDecoderShards) {
    const auto intact = static_cast<size_t>(std::upper_bound(part_end.begin(), part_end.end(), at) -
                                            part_end.begin());
    for (const unsigned mask : {0x01u, 0xFFu}) {
      Bytes damaged = input;
      damaged[at] = static_cast<uint8_t>(damaged[at] ^ mask);
      check(damaged, intact, "damaged at " + std::to_string(at));
    }
  }
  for (size_t cut = shard; cut <= input.size(); cut += kWholeDecoderShards) {
    const auto intact = static_cast<size_t>(
        std::upper_bound(part_end.begin(), part_end.end(), cut) - part_end.begin());
    check(Bytes(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(cut)),
          std::min(intact, parts.size()), "cut at " + std::to_string(cut));
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, Bzip2WholeDecoder, testing::Range(size_t{0}, kWholeDecoderShards));

// The fast table gives, for every 20 bits, what libbzip2's search through
// limit, base and perm gives, whatever the code length set.
TEST(Bzip2BlockDecoder, TablesDecodeEveryBitPatternAsTheSearchDoes) {
  Rng rng(11);
  std::vector<std::vector<uint8_t>> sets = {
      {1, 1, 2},                    // over-subscribed
      {1, 2, 3, 3},                 // complete
      {2, 2, 3, 4, 5},              // incomplete
      {20, 20, 20, 20},             // every code beyond the table
      {11, 11, 1, 12, 12, 12, 12},  // codes on both sides of the table's width
  };
  for (int k = 0; k < 40; ++k) {
    std::vector<uint8_t> set(3 + rng() % 255);
    const unsigned spread = 1 + rng() % 20;
    for (auto& l : set) l = static_cast<uint8_t>(1 + rng() % spread);
    sets.push_back(set);
  }
  auto table = std::make_unique<BlockDecoder::Table>();
  for (const auto& set : sets) {
    BlockDecoder::build_table(set, *table);
    for (uint32_t bits = 0; bits < (1u << 20); bits += 1 + (bits & 3)) {
      // The search: the first length whose value is within the limit.
      int found = -1;
      unsigned length = 0;
      for (auto zn = static_cast<unsigned>(table->min_len); zn <= 20; ++zn) {
        const auto zvec = static_cast<int32_t>(bits >> (20 - zn));
        if (zvec <= table->limit[zn]) {
          const int32_t idx = zvec - table->base[zn];
          if (idx >= 0 && idx < 258) found = table->perm[idx];
          length = zn;
          break;
        }
      }
      const uint16_t e = table->fast[bits >> (20 - BlockDecoder::kFastBits)];
      if (e != 0) {
        ASSERT_GE(found, 0) << bits;
        ASSERT_EQ(e >> 5, found) << bits;
        ASSERT_EQ(e & 31u, length) << bits;
      } else {
        ASSERT_TRUE(found < 0 || length > BlockDecoder::kFastBits) << bits;
      }
    }
  }
}

void set_bits(Bytes& bytes, uint64_t at, uint64_t value, unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    const uint64_t bit = at + i;
    const auto mask = static_cast<uint8_t>(0x80u >> (bit % 8));
    const bool one = (value >> (count - 1 - i)) & 1;
    bytes[bit / 8] = static_cast<uint8_t>(one ? bytes[bit / 8] | mask : bytes[bit / 8] & ~mask);
  }
}

// A one-block stream written field by field, with raw symbol bits.
struct Craft {
  unsigned level = 9;
  bool randomised = false;
  uint32_t orig_ptr = 0;
  std::vector<uint8_t> values;                // the symbol map, ascending
  std::vector<std::vector<uint8_t>> lengths;  // per table
  std::vector<uint8_t> selector_mtf;
  Bytes symbols;
  uint64_t symbol_bits = 0;

  // The stream, and where its symbols start.
  std::pair<Bytes, uint64_t> stream(uint32_t crc) const {
    BitWriter w;
    for (const uint8_t b : kStreamMagic) w.put(b, 8);
    w.put('0' + level, 8);
    w.put(kBlockMagic, kMagicBits);
    w.put(crc, 32);
    w.put(randomised, 1);
    w.put(orig_ptr, 24);
    bool used[256] = {};
    for (const uint8_t v : values) used[v] = true;
    for (unsigned i = 0; i < 16; ++i)
      w.put(std::any_of(used + 16 * i, used + 16 * i + 16, [](bool u) { return u; }), 1);
    for (unsigned i = 0; i < 16; ++i)
      if (std::any_of(used + 16 * i, used + 16 * i + 16, [](bool u) { return u; }))
        for (unsigned j = 0; j < 16; ++j) w.put(used[16 * i + j], 1);
    w.put(lengths.size(), 3);
    w.put(selector_mtf.size(), 15);
    for (const uint8_t m : selector_mtf) {
      for (unsigned k = 0; k < m; ++k) w.put(1, 1);
      w.put(0, 1);
    }
    for (const auto& set : lengths) {
      unsigned curr = set[0];
      w.put(curr, 5);
      for (const uint8_t l : set) {
        for (; curr != l; curr = curr < l ? curr + 1 : curr - 1) w.put(curr < l ? 2 : 3, 2);
        w.put(0, 1);
      }
    }
    const uint64_t start = w.bits();
    w.append(symbols, 0, symbol_bits);
    w.put(kEndMagic, kMagicBits);
    w.put(crc, 32);
    return {std::move(w).take(), start};
  }
};

// Random blocks, cut where the block decoder finds their end and given the
// CRC of what it makes of them: libbzip2 must accept each with the same
// bytes, or, where the block decoder refuses the cut block, refuse it too.
TEST(Bzip2BlockDecoder, CraftedBlocksGetLibbzip2sBytesAndVerdicts) {
  Rng rng(5);
  BlockDecoder d;
  unsigned accepted = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    Craft c;
    c.level = 1 + rng() % 9;
    const unsigned n_values = trial % 5 == 0 ? 1 + rng() % 256 : 1 + rng() % 4;
    std::vector<uint8_t> all(256);
    for (unsigned i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
    std::shuffle(all.begin(), all.end(), rng.engine);
    c.values.assign(all.begin(), all.begin() + n_values);
    std::sort(c.values.begin(), c.values.end());
    const unsigned groups = 2 + rng() % 5;
    const unsigned spread = 1 + rng() % (trial % 3 == 0 ? 20 : 4);
    for (unsigned g = 0; g < groups; ++g) {
      std::vector<uint8_t> set(n_values + 2);
      for (auto& l : set) l = static_cast<uint8_t>(1 + rng() % spread);
      c.lengths.push_back(set);
    }
    c.selector_mtf.resize(1 + rng() % 40);
    for (auto& m : c.selector_mtf) m = static_cast<uint8_t>(rng() % 3 == 0 ? rng() % groups : 0);
    c.symbol_bits = 200 + rng() % 3000;
    c.symbols.resize((c.symbol_bits + 7) / 8);
    for (auto& b : c.symbols) b = static_cast<uint8_t>(rng());
    c.orig_ptr = rng() % 8 == 0 ? rng() % 100000 : rng() % 3;

    const auto [whole, start] = c.stream(0);
    if (!d.read(whole, kStreamHeaderBits, c.level) || d.end_bit() > start + c.symbol_bits) {
      // Refused with the end magic anywhere: libbzip2 cannot end the stream.
      ASSERT_FALSE(libbzip2(whole).ok) << trial;
      continue;
    }
    c.symbol_bits = d.end_bit() - start;
    const Bytes cut = c.stream(0).first;
    Outcome lib = libbzip2(cut);
    ASSERT_FALSE(lib.ok) << trial;  // the CRC
    const Outcome mine = own(cut);
    ASSERT_FALSE(mine.ok) << trial;
    const auto [fixed, unused] = c.stream(crc32_ieee(0, mine.bytes.data(), mine.bytes.size()));
    lib = libbzip2(fixed);
    const Outcome mine_fixed = own(fixed);
    ASSERT_EQ(mine_fixed.ok, lib.ok) << trial;
    if (lib.ok) {
      ASSERT_EQ(mine_fixed.bytes, lib.bytes) << trial;
      ++accepted;
    }
  }
  // A good share of the cut blocks decode; the test means nothing if none did.
  EXPECT_GT(accepted, 300u);
}

// libbzip2 1.0.8 writes no randomised block: one made from an ordinary block
// by setting its bit and the CRCs of what libbzip2 then makes of it.
TEST(Bzip2BlockDecoder, RandomisedBlocksAreLeftToLibbzip2) {
  const Bytes data = bytes_of(test::sample_bytes(5000, 4));
  Bytes stream = compress(data, 3);
  BlockDecoder d;
  ASSERT_TRUE(d.read(stream, kStreamHeaderBits, 3));
  const uint64_t end = d.end_bit();
  set_bits(stream, kStreamHeaderBits + kMagicBits + kCrcBits, 1, 1);
  const Outcome derandomised = libbzip2(stream);
  ASSERT_FALSE(derandomised.ok);
  ASSERT_EQ(derandomised.bytes.size(), data.size());
  ASSERT_NE(derandomised.bytes, data);
  const uint32_t crc = crc32_ieee(0, derandomised.bytes.data(), derandomised.bytes.size());
  set_bits(stream, kStreamHeaderBits + kMagicBits, crc, kCrcBits);
  set_bits(stream, end + kMagicBits, crc, kCrcBits);
  ASSERT_TRUE(libbzip2(stream).ok);
  EXPECT_FALSE(d.read(stream, kStreamHeaderBits, 3));
  for (const unsigned threads : {1u, 3u}) {
    auto decoder =
        make_bzip2_decoder(std::make_unique<test::ChunkedSource>(stream, 1000, false), threads);
    ASSERT_TRUE(decoder);
    Bytes out(1 << 16);
    Bytes got;
    for (;;) {
      auto n = (*decoder)->read(out);
      ASSERT_TRUE(n);
      if (*n == 0) break;
      got.insert(got.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    EXPECT_EQ(got, derandomised.bytes) << threads;
  }
}

}  // namespace
}  // namespace quarn::bzip2
