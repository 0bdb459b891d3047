#include "streams/gzip/inflate.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "raw_deflate.hpp"

namespace quarn {
namespace {

using Bytes = std::vector<uint8_t>;

// 32-bit draws, so that arithmetic on them needs no casts.
struct Rng {
  explicit Rng(uint32_t seed) : engine(seed) {}
  uint32_t operator()() { return static_cast<uint32_t>(engine()); }
  std::mt19937 engine;
};

using test::deflate_raw;

enum class Outcome { End, Corrupt, Truncated };

const char* outcome_name(Outcome o) {
  switch (o) {
    case Outcome::End: return "end";
    case Outcome::Corrupt: return "corrupt";
    case Outcome::Truncated: return "truncated";
  }
  return "?";
}

// What a decoder delivered before it stopped, why it stopped, and (at the
// end) how many input bytes the stream took.
struct Decoded {
  Bytes out;
  Outcome outcome = Outcome::End;
  size_t used = 0;

  bool operator==(const Decoded& o) const {
    return out == o.out && outcome == o.outcome && (outcome != Outcome::End || used == o.used);
  }
};

std::ostream& operator<<(std::ostream& os, const Decoded& d) {
  return os << outcome_name(d.outcome) << " after " << d.out.size() << " bytes, " << d.used
            << " used";
}

// zlib's inflate as the decoder before ISA-L used it: fed `piece` bytes at a
// time, any output returned first, stopping at the first error.
Decoded zlib_reference(const Bytes& in, size_t piece) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  Decoded d;
  Bytes buf(4096);
  size_t fed = 0;
  for (;;) {
    if (z.avail_in == 0 && fed < in.size()) {
      const size_t n = std::min(piece, in.size() - fed);
      z.next_in = const_cast<Bytef*>(in.data() + fed);
      z.avail_in = static_cast<uInt>(n);
      fed += n;
    }
    z.next_out = buf.data();
    z.avail_out = static_cast<uInt>(buf.size());
    const int rc = inflate(&z, Z_NO_FLUSH);
    const size_t produced = buf.size() - z.avail_out;
    d.out.insert(d.out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(produced));
    if (rc == Z_STREAM_END) {
      d.used = fed - z.avail_in;
      break;
    }
    if (rc == Z_DATA_ERROR) {
      d.outcome = Outcome::Corrupt;
      break;
    }
    if (produced == 0 && z.avail_in == 0 && fed == in.size()) {
      d.outcome = Outcome::Truncated;
      break;
    }
  }
  inflateEnd(&z);
  return d;
}

// The Inflater, its input arriving `piece` bytes at a time.
Decoded ours(const Bytes& in, size_t piece, const Bytes& history = {}) {
  Inflater inflater;
  EXPECT_TRUE(inflater.init());
  inflater.start(history);
  Decoded d;
  Bytes window;
  size_t fed = 0;
  for (;;) {
    const Inflater::Step step = inflater.decode(window, fed == in.size());
    window.erase(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(step.consumed));
    d.used += step.consumed;
    switch (step.status) {
      case Inflater::Status::Output: {
        const auto out = inflater.output();
        EXPECT_FALSE(out.empty());
        d.out.insert(d.out.end(), out.begin(), out.end());
        inflater.clear_output();
        break;
      }
      case Inflater::Status::NeedInput: {
        EXPECT_LT(fed, in.size());
        const size_t n = std::min(piece, in.size() - fed);
        window.insert(window.end(), in.begin() + static_cast<std::ptrdiff_t>(fed),
                      in.begin() + static_cast<std::ptrdiff_t>(fed + n));
        fed += n;
        break;
      }
      case Inflater::Status::End: return d;
      case Inflater::Status::Corrupt: d.outcome = Outcome::Corrupt; return d;
      case Inflater::Status::Truncated: d.outcome = Outcome::Truncated; return d;
    }
  }
}

Bytes sample(Rng& rng, size_t size) {
  Bytes d(size);
  const unsigned kind = rng() % 3;
  for (auto& b : d) {
    const uint32_t r = rng();
    b = kind == 0   ? static_cast<uint8_t>("abcab  \n"[r % 8])
        : kind == 1 ? static_cast<uint8_t>(r)
                    : static_cast<uint8_t>(r % 100 ? 'x' : r >> 8);
  }
  return d;
}

// Damaged deflate data of every kind zlib writes: the bytes delivered before
// the failure, the kind of failure and, for intact streams, where the stream
// ends, are zlib's, whatever the pieces the input arrives in.
TEST(Inflater, AgreesWithZlibOnDamagedStreams) {
  Rng rng(20240601);
  const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY, Z_RLE};
  int failures = 0;
  for (int i = 0; i < 3000 && failures < 5; ++i) {
    Bytes in = deflate_raw(sample(rng, rng() % 40000), static_cast<int>(rng() % 10),
                           strategies[rng() % 4]);
    for (unsigned flips = rng() % 4; flips > 0 && !in.empty(); --flips)
      in[rng() % in.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    if (rng() % 4 == 0 && !in.empty()) in.resize(rng() % in.size());
    if (rng() % 3 == 0)
      for (int k = 0; k < 5; ++k) in.push_back(static_cast<uint8_t>(rng()));
    const size_t piece = rng() % 2 ? size_t{1} << 20 : 1 + rng() % 300;
    const Decoded expected = zlib_reference(in, 65536);
    const Decoded got = ours(in, piece);
    if (!(got == expected)) {
      ++failures;
      ADD_FAILURE() << "case " << i << " piece " << piece << ": zlib " << expected << ", ours "
                    << got;
    }
  }
}

// Writes deflate bits, least significant first; Huffman codes go in from
// their first bit.
class BitWriter {
 public:
  void bits(uint32_t value, int count) {
    for (int i = 0; i < count; ++i) put((value >> i) & 1);
  }
  void code(uint32_t code, int length) {
    for (int i = length - 1; i >= 0; --i) put((code >> i) & 1);
  }
  Bytes done() const { return bytes_; }

 private:
  void put(uint32_t bit) {
    if (used_ % 8 == 0) bytes_.push_back(0);
    bytes_.back() = static_cast<uint8_t>(bytes_.back() | (bit << (used_ % 8)));
    ++used_;
  }
  Bytes bytes_;
  size_t used_ = 0;
};

// A final dynamic block whose literal/length code is incomplete (the literal
// 'a' with 1 bit, end of block with 2, nothing else), holding "aaa": ISA-L
// decodes it, zlib refuses the code set, and so must we, delivering nothing.
Bytes incomplete_code_block() {
  BitWriter w;
  w.bits(1, 1);   // final
  w.bits(2, 2);   // dynamic
  w.bits(0, 5);   // 257 literal/length codes
  w.bits(0, 5);   // 1 distance code
  w.bits(14, 4);  // 18 code length codes, in the format's order:
  const int order[] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1};
  for (const int symbol : order)
    w.bits(symbol == 0 || symbol == 1 || symbol == 2 || symbol == 18 ? 2 : 0, 3);
  // Code length codes (all 2 bits): 0 -> 00, 1 -> 01, 2 -> 10, 18 -> 11.
  const auto zeros = [&](int n) {
    w.code(3, 2);
    w.bits(static_cast<uint32_t>(n - 11), 7);
  };
  zeros(97);                                 // 0 .. 96
  w.code(1, 2);                              // 'a': length 1
  zeros(138);                                // 98 .. 235
  zeros(20);                                 // 236 .. 255
  w.code(2, 2);                              // end of block: length 2
  w.code(1, 2);                              // the distance code: length 1
  for (int i = 0; i < 3; ++i) w.code(0, 1);  // 'a'
  w.code(2, 2);                              // end of block
  return w.done();
}

TEST(Inflater, RefusesTheCodeSetsZlibRefuses) {
  const Bytes in = incomplete_code_block();
  const Decoded expected = zlib_reference(in, in.size());
  ASSERT_EQ(expected.outcome, Outcome::Corrupt);
  for (const size_t piece : {size_t{1}, in.size()}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(ours(in, piece), expected);
  }
  // Preceded by an intact block, that block's output is delivered first.
  Bytes stored = {0x00, 0x03, 0x00, 0xFC, 0xFF, 'x', 'y', 'z'};
  stored.insert(stored.end(), in.begin(), in.end());
  const Decoded after = ours(stored, 3);
  EXPECT_EQ(after, zlib_reference(stored, stored.size()));
  EXPECT_EQ(after.out, (Bytes{'x', 'y', 'z'}));
}

// A fixed-code block of 40,000 matches of 258 bytes, far more output than a
// block may hold back: it is passed on as it comes, and the end of the input
// inside it is still a truncation.
TEST(Inflater, BlocksTooLargeToHoldBackStream) {
  BitWriter w;
  w.bits(1, 1);
  w.bits(1, 2);           // fixed codes
  w.code(0x30 + 'q', 8);  // literal 'q'
  for (int i = 0; i < 40000; ++i) {
    w.code(0xC5, 8);  // length code 285: 258 bytes
    w.code(0, 5);     // distance code 0: 1 back
  }
  w.code(0, 7);  // end of block
  const Bytes in = w.done();
  const Decoded whole = ours(in, 4096);
  EXPECT_EQ(whole.outcome, Outcome::End);
  EXPECT_EQ(whole.out, Bytes(1 + 40000 * 258, 'q'));
  EXPECT_GT(whole.out.size(), Inflater::kMaxHeldBlock);
  EXPECT_EQ(ours(Bytes(in.begin(), in.end() - 1000), 4096).outcome, Outcome::Truncated);
}

// Damage inside a block too large to hold back is ISA-L's verdict alone: the
// same kind of failure as zlib's, and the same output up to the damage, but
// ISA-L may notice it a little later (here it decodes an invalid distance
// code and a few bytes more) or stop a little earlier.
TEST(Inflater, DamageInsideABlockTooLargeToHoldBack) {
  const auto block = [](int bad_at) {
    BitWriter w;
    w.bits(1, 1);
    w.bits(1, 2);  // fixed codes
    w.code(0x30 + 'q', 8);
    for (int i = 0; i < 40000; ++i) {
      w.code(0xC5, 8);                  // length code 285: 258 bytes
      w.code(i == bad_at ? 30 : 0, 5);  // distance code 30 is never valid
    }
    w.code(0, 7);
    return w.done();
  };
  // Past the output a block may hold back, and well before it.
  for (const int bad_at : {39000, 100}) {
    SCOPED_TRACE(bad_at);
    const Bytes in = block(bad_at);
    const Decoded expected = zlib_reference(in, in.size());
    ASSERT_EQ(expected.outcome, Outcome::Corrupt);
    for (const size_t piece : {size_t{4096}, in.size()}) {
      SCOPED_TRACE(piece);
      const Decoded got = ours(in, piece);
      EXPECT_EQ(got.outcome, Outcome::Corrupt);
      if (static_cast<size_t>(bad_at) * 258 > Inflater::kMaxHeldBlock) {
        const size_t common = std::min(got.out.size(), expected.out.size());
        EXPECT_TRUE(std::equal(got.out.begin(),
                               got.out.begin() + static_cast<std::ptrdiff_t>(common),
                               expected.out.begin()));
        EXPECT_GT(common, Inflater::kMaxHeldBlock);
        EXPECT_LT(std::max(got.out.size(), expected.out.size()) - common, size_t{64} << 10);
      } else {
        EXPECT_EQ(got, expected);  // held back: zlib's output exactly
      }
    }
  }
}

// History given at the start serves the back references of a stream cut
// out of a longer one.
TEST(Inflater, StartsWithHistory) {
  Rng rng(5);
  const Bytes data = sample(rng, 200000);
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&z, data.size()) + 64);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = 120000;
  ASSERT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
  const size_t cut = z.total_out;
  z.avail_in = static_cast<uInt>(data.size() - 120000);
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  const Bytes tail(out.begin() + static_cast<std::ptrdiff_t>(cut), out.end());
  const Decoded with = ours(tail, 1000, Bytes(data.begin(), data.begin() + 120000));
  EXPECT_EQ(with.outcome, Outcome::End);
  EXPECT_TRUE(with.out == Bytes(data.begin() + 120000, data.end()));
}

// `data` deflated with `flush` after every `every` bytes (an input of many
// small blocks, as a writer flushing often makes it).
Bytes deflate_flushed(const Bytes& data, size_t every, int flush, int level = 6) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&z, data.size()) + (data.size() / every + 2) * 16);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  for (size_t at = 0; at < data.size(); at += every) {
    z.next_in = const_cast<Bytef*>(data.data() + at);
    z.avail_in = static_cast<uInt>(std::min(every, data.size() - at));
    EXPECT_EQ(deflate(&z, flush), Z_OK);
  }
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Runs of small blocks (zlib decodes them alone) mixed with large ones
// (ISA-L's), damaged or not: zlib's bytes and verdicts throughout.
TEST(Inflater, AgreesWithZlibOnSmallBlocks) {
  Rng rng(77);
  const int flushes[] = {Z_FULL_FLUSH, Z_SYNC_FLUSH, Z_BLOCK, Z_PARTIAL_FLUSH};
  int failures = 0;
  for (int i = 0; i < 600 && failures < 5; ++i) {
    const Bytes data = sample(rng, rng() % 60000);
    const size_t every = rng() % 3 == 0 ? 1000 + rng() % 20000 : 1 + rng() % 40;
    Bytes in = deflate_flushed(data, every, flushes[rng() % 4], 1 + static_cast<int>(rng() % 9));
    if (rng() % 2 == 0) {
      // A large block in the middle of the small ones.
      const Bytes big = deflate_raw(sample(rng, 30000), 6);
      in.insert(in.begin(), big.begin(), big.end());
      in.front() = static_cast<uint8_t>(in.front() & ~1u);  // not final
    }
    if (rng() % 2 == 0)
      for (unsigned flips = 1 + rng() % 3; flips > 0 && !in.empty(); --flips)
        in[rng() % in.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    if (rng() % 4 == 0 && !in.empty()) in.resize(rng() % in.size());
    const size_t piece = rng() % 2 ? size_t{1} << 20 : 1 + rng() % 300;
    const Decoded expected = zlib_reference(in, 65536);
    const Decoded got = ours(in, piece);
    if (!(got == expected)) {
      ++failures;
      ADD_FAILURE() << "case " << i << " every " << every << " piece " << piece << ": zlib "
                    << expected << ", ours " << got;
    }
  }
}

// A small block costs no copy of the 32 KiB history: across 60,000 blocks
// of 16 bytes, the history copied averages well under a block's worth of
// window, and the history after them is the output's last 32 KiB.
TEST(Inflater, SmallBlocksCopyLittleHistory) {
  Rng rng(9);
  const Bytes data = sample(rng, 16 * 60000);
  const Bytes in = deflate_flushed(data, 16, Z_FULL_FLUSH);
  Inflater inflater;
  ASSERT_TRUE(inflater.init());
  inflater.start();
  Bytes out;
  size_t at = 0;
  bool checked_history = false;
  for (;;) {
    const auto step = inflater.decode(std::span(in).subspan(at), true);
    at += step.consumed;
    if (step.status != Inflater::Status::Output) {
      ASSERT_EQ(step.status, Inflater::Status::End);
      break;
    }
    const auto o = inflater.output();
    out.insert(out.end(), o.begin(), o.end());
    inflater.clear_output();
    if (out.size() > 500000 && !checked_history && inflater.at_byte_boundary()) {
      checked_history = true;
      const auto h = inflater.history();
      ASSERT_EQ(h.size(), Inflater::kWindowSize);
      EXPECT_TRUE(std::equal(h.begin(), h.end(), out.end() - Inflater::kWindowSize));
    }
  }
  EXPECT_TRUE(checked_history);
  EXPECT_EQ(at, in.size());
  ASSERT_TRUE(out == data);
  EXPECT_LT(inflater.history_copied() / 60000, 1024u) << inflater.history_copied();
}

}  // namespace
}  // namespace quarn
