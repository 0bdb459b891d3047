// The pieces of decoding one deflate stream in chunks: the block finder, the
// decoder without the window and its markers, a chunk's job; against zlib's
// own decoding of the same streams.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include "harness.hpp"
#include "raw_deflate.hpp"
#include "streams/gzip/block_finder.hpp"
#include "streams/gzip/marker_inflate.hpp"
#include "streams/gzip/parallel_inflate.hpp"

namespace quarn {
namespace {

using Bytes = std::vector<uint8_t>;

// Text-like sample bytes with runs and stretches of random bytes, so that
// streams hold dynamic, stored and fixed blocks and long matches.
Bytes sample(size_t size, uint32_t seed) {
  const std::string text = test::sample_bytes(size, seed);
  Bytes out(text.begin(), text.end());
  std::mt19937 rng(seed);
  for (size_t at = 5000; at + 70000 < out.size(); at += 150000 + rng() % 50000) {
    const size_t n = 1000 + rng() % 60000;
    for (size_t i = 0; i < n; ++i) out[at + i] = static_cast<uint8_t>(rng());
  }
  return out;
}

using test::deflate_raw;

// A block of a stream as zlib saw it: where it starts, its type, and how
// much output came before it.
struct Block {
  uint64_t bit;
  unsigned type;
  bool final;
  size_t out_before;
};

struct Inflated {
  Bytes out;
  std::vector<Block> blocks;
  uint64_t end_bit = 0;
};

Inflated zlib_blocks(const Bytes& in) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  Inflated r;
  r.out.resize(in.size() * 20 + 1024);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = r.out.data();
  z.avail_out = static_cast<uInt>(r.out.size());
  auto record = [&] {
    const uint64_t bit = z.total_in * 8 - static_cast<unsigned>(z.data_type & 7);
    const auto at = static_cast<size_t>(bit / 8);
    const unsigned bits =
        (unsigned{in[at]} | (at + 1 < in.size() ? unsigned{in[at + 1]} << 8 : 0u)) >> (bit % 8);
    r.blocks.push_back({bit, (bits >> 1) & 3, (bits & 1) != 0, z.total_out});
  };
  record();
  for (;;) {
    const int rc = inflate(&z, Z_BLOCK);
    if (rc == Z_STREAM_END) break;
    EXPECT_EQ(rc, Z_OK);
    if (rc != Z_OK) break;
    if ((z.data_type & 128) != 0 && (z.data_type & 64) == 0) record();
  }
  r.end_bit = z.total_in * 8;
  r.out.resize(z.total_out);
  inflateEnd(&z);
  return r;
}

// Decodes with markers from `bit` to the stream's end, or to the first
// block end past `enough` symbols.
SymbolBuffer marker_decode(const Bytes& in, uint64_t bit, uint64_t* end = nullptr,
                           size_t enough = SIZE_MAX) {
  MarkerInflater m(in, bit, size_t{64} << 20);
  for (;;) {
    const auto status = m.next_block();
    EXPECT_NE(status, MarkerInflater::Status::Failed);
    if (status != MarkerInflater::Status::Block || m.symbols().size() > enough) break;
  }
  if (end != nullptr) *end = m.position();
  return m.take_symbols();
}

Bytes resolved(std::span<const uint16_t> symbols, std::span<const uint8_t> window) {
  Bytes out(symbols.size());
  EXPECT_TRUE(resolve_markers(symbols, window, out.data()));
  return out;
}

struct Stream {
  std::string name;
  Bytes deflated;
};

std::vector<Stream> streams(const Bytes& data) {
  return {{"level 1", deflate_raw(data, 1)},
          {"level 6", deflate_raw(data, 6)},
          {"level 9", deflate_raw(data, 9)},
          {"stored", deflate_raw(data, 0)},
          {"fixed codes", deflate_raw(data, 6, Z_FIXED)},
          {"Huffman only", deflate_raw(data, 6, Z_HUFFMAN_ONLY)},
          {"runs", deflate_raw(data, 6, Z_RLE)}};
}

TEST(MarkerInflater, DecodesWholeStreamsAsZlib) {
  const Bytes data = sample(700000, 1);
  for (const Stream& s : streams(data)) {
    SCOPED_TRACE(s.name);
    uint64_t end = 0;
    const auto symbols = marker_decode(s.deflated, 0, &end);
    EXPECT_TRUE(std::none_of(symbols.begin(), symbols.end(), is_marker));
    EXPECT_EQ(resolved(symbols, {}), data);
    EXPECT_EQ((end + 7) / 8, s.deflated.size());
  }
}

// From every block start, without the window: the markers, once replaced by
// the bytes before the block, give zlib's output from there.
TEST(MarkerInflater, FromEveryBlockStartWithTheWindowLaterSubstituted) {
  const Bytes data = sample(400000, 2);
  size_t with_markers = 0;
  for (const Stream& s : streams(data)) {
    SCOPED_TRACE(s.name);
    const Inflated z = zlib_blocks(s.deflated);
    ASSERT_EQ(z.out, data);
    ASSERT_GE(z.blocks.size(), 3u);
    // Some ten blocks of each stream, the first and the last among them.
    const size_t step = std::max<size_t>(1, z.blocks.size() / 10);
    for (size_t i = 0; i < z.blocks.size();
         i += (i + step < z.blocks.size() || i + 1 == z.blocks.size()) ? step
                                                                       : z.blocks.size() - 1 - i) {
      const Block& b = z.blocks[i];
      SCOPED_TRACE(b.bit);
      const auto symbols = marker_decode(s.deflated, b.bit, nullptr, 100000);
      if (std::any_of(symbols.begin(), symbols.end(), is_marker)) ++with_markers;
      const std::span<const uint8_t> before(z.out.data(), b.out_before);
      const auto from = z.out.begin() + static_cast<std::ptrdiff_t>(b.out_before);
      ASSERT_LE(symbols.size(), static_cast<size_t>(z.out.end() - from));
      EXPECT_EQ(resolved(symbols, before.last(std::min<size_t>(before.size(), 32768))),
                Bytes(from, from + static_cast<std::ptrdiff_t>(symbols.size())));
    }
  }
  EXPECT_GT(with_markers, 10u);
}

TEST(MarkerInflater, MarkersBeforeTheStreamStartAreRefused) {
  const Bytes data = sample(300000, 3);
  const Bytes deflated = deflate_raw(data, 6);
  const Inflated z = zlib_blocks(deflated);
  // The first block whose decoding needs the window.
  SymbolBuffer symbols;
  const auto b = std::find_if(z.blocks.begin() + 1, z.blocks.end(), [&](const Block& block) {
    symbols = marker_decode(deflated, block.bit);
    return std::any_of(symbols.begin(), symbols.end(), is_marker);
  });
  ASSERT_NE(b, z.blocks.end());
  // The lowest window byte any marker needs.
  size_t lowest = 32768;
  for (const uint16_t s : symbols)
    if (is_marker(s)) lowest = std::min<size_t>(lowest, s - kMarkerBase);
  const size_t needed = 32768 - lowest;
  ASSERT_LE(needed, b->out_before);
  Bytes out(symbols.size());
  const std::span<const uint8_t> before(z.out.data(), b->out_before);
  EXPECT_TRUE(resolve_markers(symbols, before.last(needed), out.data()));
  EXPECT_FALSE(resolve_markers(symbols, before.last(needed - 1), out.data()));
}

// Damage zlib refuses is refused: no block decodes where zlib fails.
TEST(MarkerInflater, RefusesWhatZlibRefuses) {
  const Bytes data = sample(60000, 4);
  for (const Stream& s : streams(data)) {
    SCOPED_TRACE(s.name);
    for (size_t at = 0; at < s.deflated.size(); at += 13) {
      Bytes damaged = s.deflated;
      damaged[at] ^= static_cast<uint8_t>(1u << (at % 8));
      z_stream z{};
      ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
      Bytes out(data.size() * 2 + 65536);
      z.next_in = damaged.data();
      z.avail_in = static_cast<uInt>(damaged.size());
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      const int rc = inflate(&z, Z_FINISH);
      inflateEnd(&z);
      if (rc == Z_STREAM_END) continue;
      MarkerInflater m(damaged, 0, out.size());
      MarkerInflater::Status status;
      while ((status = m.next_block()) == MarkerInflater::Status::Block) {
      }
      // From the stream's start, a marker is a distance too far back.
      Bytes bytes(m.symbols().size());
      const bool resolves = resolve_markers(m.symbols(), {}, bytes.data());
      EXPECT_FALSE(status == MarkerInflater::Status::Final && resolves) << "flip at " << at;
    }
  }
}

// Deflate written bit by bit, for what zlib's deflate never makes: codes of
// every length, chosen distances, codes zlib refuses.
class DeflateWriter {
 public:
  // `n` bits of `value`, least significant first (header fields, extra bits).
  void bits(uint32_t value, unsigned n) {
    for (unsigned i = 0; i < n; ++i) put((value >> i) & 1);
  }
  // A Huffman code, its first bit the code's most significant.
  void code(uint32_t code, unsigned length) {
    for (unsigned i = length; i-- > 0;) put((code >> i) & 1);
  }
  void align() {
    while (count_ % 8 != 0) put(0);
  }
  uint64_t position() const { return count_; }
  const Bytes& bytes() const { return bytes_; }

 private:
  void put(uint32_t bit) {
    if (count_ % 8 == 0) bytes_.push_back(0);
    bytes_.back() = static_cast<uint8_t>(bytes_.back() | bit << (count_ % 8));
    ++count_;
  }
  Bytes bytes_;
  uint64_t count_ = 0;
};

// A code: its lengths and canonical codes, one per symbol.
struct Code {
  std::vector<uint8_t> lengths;
  std::vector<uint32_t> codes;
  explicit Code(std::vector<uint8_t> l) : lengths(std::move(l)), codes(lengths.size()) {
    uint32_t next = 0;
    for (unsigned len = 1; len <= 15; ++len) {
      for (size_t s = 0; s < lengths.size(); ++s)
        if (lengths[s] == len) codes[s] = next++;
      next <<= 1;
    }
  }
  void put(DeflateWriter& w, unsigned symbol) const { w.code(codes[symbol], lengths[symbol]); }
};

Code fixed_literals() {
  std::vector<uint8_t> l(288, 8);
  std::fill(l.begin() + 144, l.begin() + 256, uint8_t{9});
  std::fill(l.begin() + 256, l.begin() + 280, uint8_t{7});
  return Code(l);
}

// A dynamic block's header; its code lengths sent with a code length code
// of symbols 0-15, 4 bits each.
void dynamic_header(DeflateWriter& w, bool final, const Code& literals, const Code& distances) {
  constexpr unsigned kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                   11, 4,  12, 3, 13, 2, 14, 1, 15};
  w.bits(final ? 1 : 0, 1);
  w.bits(2, 2);
  w.bits(static_cast<uint32_t>(literals.lengths.size() - 257), 5);
  w.bits(static_cast<uint32_t>(distances.lengths.size() - 1), 5);
  w.bits(19 - 4, 4);
  for (const unsigned s : kOrder) w.bits(s < 16 ? 4 : 0, 3);
  for (const uint8_t l : literals.lengths) w.code(l, 4);
  for (const uint8_t l : distances.lengths) w.code(l, 4);
}

// A match of `length` and `distance`, each with its extra bits.
void put_match(DeflateWriter& w, const Code& literals, const Code& distances, unsigned length,
               unsigned distance) {
  unsigned l = 28;
  while (kLengthBase[l] > length) --l;
  if (length == 258) l = 28;
  literals.put(w, 257 + l);
  w.bits(length - kLengthBase[l], kLengthExtra[l]);
  unsigned d = 29;
  while (kDistanceBase[d] > distance) --d;
  distances.put(w, d);
  w.bits(distance - kDistanceBase[d], kDistanceExtra[d]);
}

// More than the streams made here decode to (a match of 258 may take two
// bits; the largest decode to 1.6 MB); both decoders refuse output past it.
size_t max_output(const Bytes& in) { return std::min(in.size() * 1100, size_t{4} << 20) + 65536; }

// What zlib makes of a raw deflate stream: its output, if it decodes.
std::optional<Bytes> zlib_inflate(const Bytes& in, size_t room = 0) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  Bytes out(room != 0 ? room : max_output(in));
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// The stream decoded by the marker decoder from its start, like zlib:
// accepted only where zlib accepts it, to the same bytes.
void expect_zlib_verdict(const Bytes& in) {
  const auto want = zlib_inflate(in);
  MarkerInflater m(in, 0, max_output(in));
  MarkerInflater::Status status;
  while ((status = m.next_block()) == MarkerInflater::Status::Block) {
  }
  Bytes got(m.symbols().size());
  const bool accepted =
      status == MarkerInflater::Status::Final && resolve_markers(m.symbols(), {}, got.data());
  ASSERT_EQ(accepted, want.has_value());
  if (accepted) {
    EXPECT_EQ(got, *want);
  }
}

// Codes of every length from 1 to 15 for literals, lengths and distances
// (deep subtables; two literals an entry where two short codes meet),
// matches of every length class and distance class, after a 32 KiB stored
// block: decoded from the dynamic block without the window, the first
// match names the window's first byte, and with one byte less of window
// the markers cannot be replaced.
TEST(MarkerInflater, CodesOfEveryLengthAndMatchesIntoTheWindow) {
  constexpr uint8_t kLengths[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 15};
  // Literals, the end of the block, lengths of each extra bit count and 258.
  constexpr unsigned kLiteralSymbols[16] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h',
                                            256, 257, 265, 269, 273, 277, 281, 285};
  constexpr unsigned kDistanceSymbols[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 14, 18, 22, 26, 28, 29};
  std::mt19937 rng(11);
  for (unsigned k = 0; k < 16; ++k) {
    SCOPED_TRACE(k);
    std::vector<uint8_t> lit(286, 0);
    std::vector<uint8_t> dist(30, 0);
    for (unsigned i = 0; i < 16; ++i) {
      lit[kLiteralSymbols[i]] = kLengths[(i + k) % 16];
      dist[kDistanceSymbols[i]] = kLengths[(i + 5 * k) % 16];
    }
    const Code literals(lit);
    const Code distances(dist);
    DeflateWriter w;
    w.bits(0, 3);  // a stored block of the window
    w.align();
    w.bits(32768, 16);
    w.bits(32768 ^ 0xFFFF, 16);
    for (size_t i = 0; i < 32768; ++i) w.bits(static_cast<uint32_t>(rng()) & 0xFF, 8);
    const uint64_t block = w.position();
    dynamic_header(w, true, literals, distances);
    put_match(w, literals, distances, 258, 32768);
    for (unsigned op = 0; op < 6000; ++op) {
      const unsigned s = kLiteralSymbols[rng() % 16];
      if (s == 256) continue;
      if (s < 256) {
        literals.put(w, s);
        continue;
      }
      literals.put(w, s);
      const unsigned l = s - 257;
      w.bits(static_cast<uint32_t>(rng()) & ((1u << kLengthExtra[l]) - 1), kLengthExtra[l]);
      const unsigned d = kDistanceSymbols[rng() % 16];
      distances.put(w, d);
      w.bits(static_cast<uint32_t>(rng()) & ((1u << kDistanceExtra[d]) - 1), kDistanceExtra[d]);
    }
    literals.put(w, 256);
    const Bytes& stream = w.bytes();
    const auto want = zlib_inflate(stream);
    ASSERT_TRUE(want.has_value());
    expect_zlib_verdict(stream);

    MarkerInflater m(stream, block, size_t{64} << 20);
    ASSERT_EQ(m.next_block(), MarkerInflater::Status::Final);
    EXPECT_EQ((m.position() + 7) / 8, stream.size());
    EXPECT_EQ(m.lowest_marker(), 0u);
    const std::span<const uint8_t> window(want->data(), 32768);
    Bytes got(m.symbols().size());
    ASSERT_TRUE(resolve_markers(m.symbols(), window, got.data()));
    EXPECT_EQ(got, Bytes(want->begin() + 32768, want->end()));
    EXPECT_FALSE(resolve_markers(m.symbols(), window.last(32767), got.data()));
  }
}

// Blocks at the edges of what zlib accepts, each decoded as zlib does; and
// every cut of them, which zlib refuses.
TEST(MarkerInflater, TakesAndRefusesWhatZlibDoes) {
  const Code fixed = fixed_literals();
  const Code fixed_distances(std::vector<uint8_t>(32, 5));
  struct Case {
    std::string name;
    bool accepted;  // by zlib
    Bytes stream;
  };
  std::vector<Case> cases;
  const auto add = [&](std::string name, bool accepted,
                       const std::function<void(DeflateWriter&)>& body) {
    DeflateWriter w;
    body(w);
    cases.push_back({std::move(name), accepted, w.bytes()});
  };
  const auto fixed_block = [&](DeflateWriter& w, unsigned symbol, unsigned distance_symbol) {
    w.bits(1, 1);
    w.bits(1, 2);
    for (const char c : std::string("abcabc")) fixed.put(w, static_cast<unsigned>(c));
    fixed.put(w, symbol);
    if (symbol > 256) {
      fixed_distances.put(w, distance_symbol);
      if (distance_symbol < 30) w.bits(0, kDistanceExtra[distance_symbol]);
    }
    fixed.put(w, 256);
  };
  add("fixed, a match", true, [&](DeflateWriter& w) { fixed_block(w, 258, 2); });
  add("fixed, literal symbol 286", false, [&](DeflateWriter& w) { fixed_block(w, 286, 0); });
  add("fixed, literal symbol 287", false, [&](DeflateWriter& w) { fixed_block(w, 287, 0); });
  add("fixed, distance symbol 30", false, [&](DeflateWriter& w) { fixed_block(w, 257, 30); });
  add("fixed, distance symbol 31", false, [&](DeflateWriter& w) { fixed_block(w, 257, 31); });
  add("fixed, a distance before the start", false,
      [&](DeflateWriter& w) { fixed_block(w, 257, 6); });
  // Literal codes: 'a' 'b' 'c' and the end of the block, a length code.
  std::vector<uint8_t> lit(286, 0);
  lit['a'] = 2;
  lit['b'] = 2;
  lit[256] = 2;
  lit[257] = 2;
  const Code literals(lit);
  const auto dynamic = [&](DeflateWriter& w, const Code& l, const Code& d, bool match) {
    dynamic_header(w, true, l, d);
    l.put(w, 'a');
    l.put(w, 'b');
    if (match) put_match(w, l, d, 3, 1);
    l.put(w, 256);
  };
  const Code one_distance({1});
  add("one distance code of length 1", true,
      [&](DeflateWriter& w) { dynamic(w, literals, one_distance, true); });
  add("one distance code of length 1, the other used", false, [&](DeflateWriter& w) {
    dynamic_header(w, true, literals, one_distance);
    literals.put(w, 'a');
    literals.put(w, 257);
    w.code(1, 1);
    literals.put(w, 256);
  });
  const Code no_distances({0});
  add("no distance codes, literals", true,
      [&](DeflateWriter& w) { dynamic(w, literals, no_distances, false); });
  add("no distance codes, a match", false,
      [&](DeflateWriter& w) { dynamic(w, literals, no_distances, true); });
  std::vector<uint8_t> only_end(257, 0);
  only_end[256] = 1;
  add("one literal code of length 1", true, [&](DeflateWriter& w) {
    dynamic_header(w, true, Code(only_end), one_distance);
    w.code(0, 1);
  });
  std::vector<uint8_t> incomplete = lit;
  incomplete[257] = 0;
  add("an incomplete literal code", false,
      [&](DeflateWriter& w) { dynamic(w, Code(incomplete), one_distance, false); });
  std::vector<uint8_t> over = lit;
  over['c'] = 2;
  add("an over-subscribed literal code", false,
      [&](DeflateWriter& w) { dynamic(w, Code(over), one_distance, false); });
  std::vector<uint8_t> no_end = lit;
  no_end[256] = 0;
  no_end['c'] = 2;
  add("no end-of-block code", false,
      [&](DeflateWriter& w) { dynamic(w, Code(no_end), one_distance, false); });
  const Code over_distances({1, 1, 1});
  add("an over-subscribed distance code", false,
      [&](DeflateWriter& w) { dynamic(w, literals, over_distances, true); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(zlib_inflate(c.stream).has_value(), c.accepted);
    expect_zlib_verdict(c.stream);
    for (size_t cut = 0; cut < c.stream.size(); ++cut) {
      SCOPED_TRACE(cut);
      expect_zlib_verdict(
          Bytes(c.stream.begin(), c.stream.begin() + static_cast<std::ptrdiff_t>(cut)));
    }
  }
}

// Streams damaged in a few places at once: what the decoder accepts, zlib
// accepts with the same bytes (the decoder may refuse more, never less).
TEST(MarkerInflater, AcceptsDamagedStreamsOnlyAsZlibDecodesThem) {
  const Bytes data = sample(30000, 12);
  // Output past this is refused, by both decoders alike.
  const size_t room = data.size() * 4;
  std::mt19937 rng(12);
  size_t accepted = 0;
  for (const Stream& s : streams(data)) {
    SCOPED_TRACE(s.name);
    for (unsigned round = 0; round < 150; ++round) {
      Bytes damaged = s.deflated;
      for (unsigned n = 1 + rng() % 4; n > 0; --n) {
        const size_t at = rng() % damaged.size();
        switch (rng() % 3) {
          case 0: damaged[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
          case 1: damaged[at] = static_cast<uint8_t>(rng()); break;
          default: damaged.resize(std::max<size_t>(1, at)); break;
        }
      }
      SCOPED_TRACE(round);
      MarkerInflater m(damaged, 0, room);
      MarkerInflater::Status status;
      while ((status = m.next_block()) == MarkerInflater::Status::Block) {
      }
      Bytes got(m.symbols().size());
      if (status != MarkerInflater::Status::Final || !resolve_markers(m.symbols(), {}, got.data()))
        continue;
      ++accepted;
      const auto want =
          zlib_inflate(Bytes(damaged.begin(),
                             damaged.begin() + static_cast<std::ptrdiff_t>((m.position() + 7) / 8)),
                       room + 1024);
      ASSERT_TRUE(want.has_value());
      EXPECT_EQ(got, *want);
    }
  }
  EXPECT_GT(accepted, 20u);
}

TEST(BlockFinder, FindsEveryDynamicAndStoredBlockStart) {
  const Bytes data = sample(700000, 5);
  for (const Stream& s : streams(data)) {
    SCOPED_TRACE(s.name);
    const Inflated z = zlib_blocks(s.deflated);
    std::vector<BlockStart> found;
    uint64_t at = 0;
    while (auto c = find_block_start(s.deflated, at, s.deflated.size() * 8)) {
      found.push_back(*c);
      at = c->last_bit + 1;
    }
    size_t real = 0;
    for (const Block& b : z.blocks) {
      if (b.final || (b.type != 0 && b.type != 2)) continue;
      ++real;
      const bool hit = std::any_of(found.begin(), found.end(), [&](const BlockStart& c) {
        return c.bit <= b.bit && b.bit <= c.last_bit;
      });
      EXPECT_TRUE(hit) << "block at bit " << b.bit;
    }
    EXPECT_GT(real, 0u);
    // A candidate that is no block start does not decode to the stream's end.
    for (const BlockStart& c : found) {
      const bool is_real = std::any_of(z.blocks.begin(), z.blocks.end(), [&](const Block& b) {
        return c.bit <= b.bit && b.bit <= c.last_bit;
      });
      if (is_real) continue;
      MarkerInflater m(s.deflated, c.bit, size_t{64} << 20);
      MarkerInflater::Status status;
      while ((status = m.next_block()) == MarkerInflater::Status::Block) {
      }
      EXPECT_FALSE(status == MarkerInflater::Status::Final &&
                   (m.position() + 7) / 8 == s.deflated.size())
          << "false start at " << c.bit;
    }
  }
}

// The finder's candidates one bit position at a time, as the format
// defines them: the reference the finder's word-at-a-time search must match.
std::optional<BlockStart> reference_block_start(const Bytes& in, uint64_t from, uint64_t to) {
  const auto bit = [&](uint64_t at) {
    return at / 8 < in.size() ? (unsigned{in[static_cast<size_t>(at / 8)]} >> (at % 8)) & 1u : 0u;
  };
  const auto bits = [&](uint64_t at, unsigned n) {
    unsigned v = 0;
    for (unsigned i = 0; i < n; ++i) v |= bit(at + i) << i;
    return v;
  };
  to = std::min<uint64_t>(to, uint64_t{in.size()} * 8);
  for (uint64_t at = from; at < to; ++at) {
    if (bits(at, 3) == 4 && bits(at + 3, 5) <= 29 && bits(at + 8, 5) <= 29) {
      BitReader reader(in, at + 3);
      DynamicLengths header;
      if (read_dynamic_lengths(reader, header, true)) return BlockStart{at, at};
    }
    const uint64_t boundary = (at + 3 + 7) / 8;
    if (boundary + 4 > in.size() || bits(at, static_cast<unsigned>(boundary * 8 - at)) != 0)
      continue;
    if ((bits(boundary * 8, 16) ^ 0xFFFFu) != bits(boundary * 8 + 16, 16)) continue;
    BlockStart start{at, boundary * 8 - 3};
    while (start.bit > 0 && start.bit > boundary * 8 - 10 && bit(start.bit - 1) == 0) --start.bit;
    return start;
  }
  return std::nullopt;
}

// The same candidates as the reference, from every kind of stream and from
// random bytes (whose false candidates are many), with searches starting
// and ending anywhere.
TEST(BlockFinder, FindsWhatABitByBitSearchFinds) {
  std::vector<Stream> inputs = streams(sample(300000, 9));
  std::mt19937 rng(9);
  Bytes noise(200000);
  for (uint8_t& b : noise) b = static_cast<uint8_t>(rng());
  // Stored block headers, after from 0 to 15 zero bits.
  for (size_t at = 1000; at + 8 < noise.size(); at += 2001) {
    const auto len = static_cast<uint16_t>(rng());
    noise[at - 2] &= static_cast<uint8_t>(0xFF >> std::max<int>(0, static_cast<int>(at % 16) - 8));
    noise[at - 1] &= static_cast<uint8_t>(0xFF >> std::min<size_t>(8, at % 16));
    noise[at] = static_cast<uint8_t>(len);
    noise[at + 1] = static_cast<uint8_t>(len >> 8);
    noise[at + 2] = static_cast<uint8_t>(~len);
    noise[at + 3] = static_cast<uint8_t>(~len >> 8);
  }
  inputs.push_back({"noise", noise});
  size_t found = 0;
  for (const Stream& s : inputs) {
    SCOPED_TRACE(s.name);
    const uint64_t end = uint64_t{s.deflated.size()} * 8;
    for (uint64_t at = rng() % 64; at < end;) {
      const uint64_t to = std::min(end + 8, at + 1 + rng() % 60000);
      const auto got = find_block_start(s.deflated, at, to);
      const auto want = reference_block_start(s.deflated, at, to);
      ASSERT_EQ(got.has_value(), want.has_value()) << "from " << at << " to " << to;
      if (!got) {
        at = to;
        continue;
      }
      ASSERT_EQ(got->bit, want->bit) << "from " << at;
      ASSERT_EQ(got->last_bit, want->last_bit) << "from " << at;
      ++found;
      at = got->last_bit + 1 + rng() % 3;
    }
  }
  EXPECT_GT(found, 150u);
}

// A chunk's job starts at the first block start in its chunk that decodes
// and ends at the first block start past it, with zlib's bytes in between.
// A false start can decode too (a stored or fixed-code block accepts most
// bits): its result names a start no block has, which the caller's check
// refuses.
TEST(InflateChunk, DecodesFromTheFirstBlockStartToTheFirstPastItsChunk) {
  const Bytes data = sample(600000, 6);
  for (const Stream& s : streams(data)) {
    SCOPED_TRACE(s.name);
    const Inflated z = zlib_blocks(s.deflated);
    const size_t chunk = std::max<size_t>(s.deflated.size() / 9, 20000);
    size_t verified = 0;
    for (size_t from = chunk; from < s.deflated.size(); from += chunk) {
      SCOPED_TRACE(from);
      const size_t end = std::min(s.deflated.size(), from + chunk + 100000);
      const Bytes input(s.deflated.begin() + static_cast<std::ptrdiff_t>(from),
                        s.deflated.begin() + static_cast<std::ptrdiff_t>(end));
      const InflatedChunk r = inflate_chunk(input, from, 0, uint64_t{chunk} * 8, size_t{64} << 20);
      if (!r.ok) {
        // Only a chunk with no dynamic or stored block start in it, or
        // whose end is out of the job's input.
        continue;
      }
      const auto start = std::find_if(z.blocks.begin(), z.blocks.end(), [&](const Block& b) {
        return r.start <= b.bit && b.bit <= r.start_last;
      });
      if (start == z.blocks.end()) continue;
      ++verified;
      EXPECT_GE(start->bit, from * 8);
      uint64_t expected_end = z.end_bit;
      size_t out_end = z.out.size();
      for (const Block& b : z.blocks)
        if (b.bit >= (from + chunk) * 8) {
          expected_end = b.bit;
          out_end = b.out_before;
          break;
        }
      EXPECT_EQ(r.end, expected_end);
      EXPECT_EQ(r.final, expected_end == z.end_bit);
      const std::span<const uint8_t> before(z.out.data(), start->out_before);
      Bytes got = resolved(r.symbols, before.last(std::min<size_t>(before.size(), 32768)));
      EXPECT_EQ(crc32(0, r.bytes.data(), static_cast<uInt>(r.bytes.size())), r.bytes_crc);
      got.insert(got.end(), r.bytes.begin(), r.bytes.end());
      EXPECT_EQ(got, Bytes(z.out.begin() + static_cast<std::ptrdiff_t>(start->out_before),
                           z.out.begin() + static_cast<std::ptrdiff_t>(out_end)));
    }
    // Only fixed-code blocks leave nothing to find.
    if (s.name != "fixed codes") {
      EXPECT_GT(verified, 3u);
    }
  }
}

}  // namespace
}  // namespace quarn
