// The bzip2 block encoder. Every step but the sort follows libbzip2 1.0.8's
// compress.c and huffman.c decision for decision, since one different tie
// anywhere (a Huffman length, a selector) changes the bits.
#include "streams/bzip2/block_encoder.hpp"

#include <divsufsort.h>
#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "error/error.hpp"
#include "streams/bzip2/bzip2_bits.hpp"

namespace quarn::bzip2 {
namespace {

// The block CRC: CRC-32 with the polynomial 0x04C11DB7, most significant
// bit first. Eight tables, so eight bytes are folded in at a time.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr CrcTables make_crc_tables() {
  CrcTables t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t c = b << 24;
    for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) != 0 ? (c << 1) ^ 0x04C11DB7u : c << 1;
    t[0][b] = c;
  }
  for (size_t k = 1; k < 8; ++k)
    for (size_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] << 8) ^ t[0][t[k - 1][b] >> 24];
  return t;
}

constexpr CrcTables kCrc = make_crc_tables();

uint32_t crc_byte(uint32_t crc, uint8_t b) { return (crc << 8) ^ kCrc[0][(crc >> 24) ^ b]; }

uint32_t crc_bytes(uint32_t crc, const uint8_t* p, size_t n) {
  for (; n >= 8; n -= 8, p += 8) {
    const uint32_t hi =
        crc ^ (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]});
    crc = kCrc[7][hi >> 24] ^ kCrc[6][(hi >> 16) & 0xFF] ^ kCrc[5][(hi >> 8) & 0xFF] ^
          kCrc[4][hi & 0xFF] ^ kCrc[3][p[4]] ^ kCrc[2][p[5]] ^ kCrc[1][p[6]] ^ kCrc[0][p[7]];
  }
  for (; n > 0; --n) crc = crc_byte(crc, *p++);
  return crc;
}

// The CRC of the bytes the block stands for: the bytes up to each count,
// then that many more copies of the byte before it.
uint32_t block_crc(std::span<const uint8_t> block, std::span<const uint32_t> counts) {
  uint32_t crc = 0xFFFFFFFFu;
  const uint8_t* p = block.data();
  size_t from = 0;
  for (const uint32_t at : counts) {
    QUARN_ASSERT(at >= 4 && at < block.size() && at >= from);
    crc = crc_bytes(crc, p + from, at - from);
    for (unsigned k = p[at]; k > 0; --k) crc = crc_byte(crc, p[at - 1]);
    from = at + 1;
  }
  return ~crc_bytes(crc, p + from, block.size() - from);
}

// The first of tt[j, end) not above `c`, or end: sixteen bytes a step.
size_t skip_above(const uint8_t* tt, size_t j, size_t end, uint8_t c) {
  const __m128i limit = _mm_set1_epi8(static_cast<char>(c));
  for (; j + 16 <= end; j += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tt + j));
    const auto not_above =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, limit), v)));
    if (not_above != 0) return j + static_cast<size_t>(std::countr_zero(not_above));
  }
  while (j < end && tt[j] > c) ++j;
  return j;
}

// The least rotation of a block of n bytes, given as the bytes twice over
// (`tt`, 2n bytes): Duval's Lyndon factorisation of tt; the last factor
// that starts in the first copy starts the least rotation. `period` is that
// factor's length: n exactly when the least rotation is a Lyndon word, a
// proper divisor of n when the block is a proper power.
struct LeastRotation {
  size_t start;
  size_t period;
};

LeastRotation least_rotation(const uint8_t* tt, size_t n) {
  size_t i = 0;
  LeastRotation best{0, n};
  while (i < n) {
    best.start = i;
    size_t j = i + 1, k = i;
    // While k is i, every byte above tt[i] leaves it there.
    for (;;) {
      if (k == i) j = skip_above(tt, j, 2 * n, tt[i]);
      if (j == 2 * n || tt[k] > tt[j]) break;
      k = tt[k] < tt[j] ? i : k + 1;
      ++j;
    }
    best.period = j - k;
    while (i <= k) i += j - k;
  }
  return best;
}

constexpr int kRunA = 0;
constexpr int kRunB = 1;
constexpr int kMaxGroups = 6;
constexpr int kMaxAlpha = 258;
constexpr int kGroupSize = 50;
constexpr int kIterations = 4;
constexpr int kMaxCodeLength = 17;
constexpr uint8_t kLesserCost = 0;
constexpr uint8_t kGreaterCost = 15;

// Per worker thread, so that a block's arrays (9 bytes a block byte) are
// not faulted in again for every block.
struct Workspace {
  std::vector<uint8_t> twice;     // the block's last byte, then the block twice
  std::vector<uint8_t> last;      // the transform's output
  std::vector<int32_t> suffixes;  // its suffix array
  std::vector<uint16_t> mtf;      // the symbols after MTF and the second stage
};

Workspace& workspace() {
  thread_local Workspace w;
  return w;
}

// The move-to-front list of a block's symbols. Sixteen at a time: found by
// one comparison of sixteen bytes and, among the first sixteen, moved by
// one shift of them.
class MoveToFront {
 public:
  explicit MoveToFront(int symbols) {
    for (int i = 0; i < symbols; ++i) order_[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  }

  // Moves `sym` (in the list, not in front) to the front; returns where it was.
  size_t move(uint8_t sym) {
    const __m128i wanted = _mm_set1_epi8(static_cast<char>(sym));
    const __m128i head = _mm_load_si128(reinterpret_cast<const __m128i*>(order_.data()));
    const auto hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(head, wanted)));
    if (hits != 0) {
      const auto j = static_cast<unsigned>(std::countr_zero(hits));
      // Bytes 1 to j take their predecessor's place, byte 0 gets sym.
      const __m128i index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
      const __m128i upto = _mm_cmplt_epi8(index, _mm_set1_epi8(static_cast<char>(j + 1)));
      const __m128i first = _mm_cvtsi32_si128(0xFF);
      const __m128i shifted = _mm_or_si128(_mm_slli_si128(head, 1), _mm_and_si128(wanted, first));
      const __m128i moved =
          _mm_or_si128(_mm_and_si128(upto, shifted), _mm_andnot_si128(upto, head));
      _mm_store_si128(reinterpret_cast<__m128i*>(order_.data()), moved);
      return j;
    }
    size_t j = 16;
    for (;; j += 16) {
      const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(order_.data() + j));
      const auto m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, wanted)));
      if (m != 0) {
        j += static_cast<size_t>(std::countr_zero(m));
        break;
      }
    }
    std::memmove(order_.data() + 1, order_.data(), j);
    order_[0] = sym;
    return j;
  }

 private:
  alignas(16) std::array<uint8_t, 256> order_{};
};

// What the second run-length stage writes for a run of `z` (0 or more)
// zeros: z in bijective base 2, least significant digit first, RUNA for 1,
// RUNB for 2. Those are the bits of z + 1 below its highest, 0 for RUNA and
// 1 for RUNB. Up to three digits are written as one word from a table, so
// that no run, not even an empty one, takes a branch; `out` has room for
// four symbols more than are kept.
struct ZeroRuns {
  std::array<uint64_t, 16> digits{};  // for z + 1 below 16: the digits as four symbols
  std::array<uint8_t, 16> runb{};     // how many of them are RUNB
  constexpr ZeroRuns() {
    for (uint32_t v = 1; v < 16; ++v)
      for (unsigned k = 0; k + 1 < static_cast<unsigned>(std::bit_width(v)); ++k) {
        digits[v] |= uint64_t{(v >> k) & 1} << (16 * k);
        runb[v] = static_cast<uint8_t>(runb[v] + ((v >> k) & 1));
      }
  }
};

constexpr ZeroRuns kZeroRuns;

inline uint16_t* put_zero_run(uint16_t* out, uint32_t z, int32_t* freq) {
  const uint32_t v = z + 1;
  const auto count = static_cast<unsigned>(std::bit_width(v)) - 1;
  if (v < 16) {
    const unsigned runb = kZeroRuns.runb[v];
    freq[kRunA] += static_cast<int32_t>(count - runb);
    freq[kRunB] += static_cast<int32_t>(runb);
    std::memcpy(out, &kZeroRuns.digits[v], 8);
    return out + count;
  }
  for (unsigned k = 0; k < count; ++k) {
    const auto sym = static_cast<uint16_t>((v >> k) & 1);
    *out++ = sym;
    ++freq[sym];
  }
  return out;
}

// libbzip2's code lengths: Huffman's algorithm on a binary heap, each weight
// carrying the depth of its tree in its low 8 bits, so that of two equal
// counts the shallower tree goes first. When a code is longer than
// `max_len`, every count is halved (plus one) and it starts over. The heap's
// order of operations is part of the result: equal weights tie by it.
void make_code_lengths(uint8_t* len, const int32_t* freq, int alpha, int max_len) {
  std::array<int, kMaxAlpha + 2> heap{};
  std::array<uint32_t, kMaxAlpha * 2> weight{};
  std::array<int, kMaxAlpha * 2> parent{};
  for (int i = 0; i < alpha; ++i)
    weight[static_cast<size_t>(i + 1)] = static_cast<uint32_t>(freq[i] == 0 ? 1 : freq[i]) << 8;

  auto w = [&](int node) { return weight[static_cast<size_t>(node)]; };
  auto h = [&](int at) -> int& { return heap[static_cast<size_t>(at)]; };
  for (;;) {
    int nodes = alpha, size = 0;
    heap[0] = 0;
    weight[0] = 0;
    parent[0] = -2;
    auto up = [&](int at) {
      const int moving = h(at);
      while (w(moving) < w(h(at >> 1))) {
        h(at) = h(at >> 1);
        at >>= 1;
      }
      h(at) = moving;
    };
    auto down = [&](int at) {
      const int moving = h(at);
      for (;;) {
        int child = at << 1;
        if (child > size) break;
        if (child < size && w(h(child + 1)) < w(h(child))) ++child;
        if (w(moving) < w(h(child))) break;
        h(at) = h(child);
        at = child;
      }
      h(at) = moving;
    };
    for (int i = 1; i <= alpha; ++i) {
      parent[static_cast<size_t>(i)] = -1;
      h(++size) = i;
      up(size);
    }
    while (size > 1) {
      const int a = h(1);
      h(1) = h(size--);
      down(1);
      const int b = h(1);
      h(1) = h(size--);
      down(1);
      ++nodes;
      parent[static_cast<size_t>(a)] = parent[static_cast<size_t>(b)] = nodes;
      const uint32_t depth = std::max(w(a) & 0xFF, w(b) & 0xFF);
      weight[static_cast<size_t>(nodes)] =
          ((w(a) & 0xFFFFFF00u) + (w(b) & 0xFFFFFF00u)) | (1 + depth);
      parent[static_cast<size_t>(nodes)] = -1;
      h(++size) = nodes;
      up(size);
    }
    bool too_long = false;
    for (int i = 1; i <= alpha; ++i) {
      int depth = 0;
      for (int k = i; parent[static_cast<size_t>(k)] >= 0; k = parent[static_cast<size_t>(k)])
        ++depth;
      len[i - 1] = static_cast<uint8_t>(depth);
      too_long = too_long || depth > max_len;
    }
    if (!too_long) return;
    for (int i = 1; i <= alpha; ++i) {
      const uint32_t count = weight[static_cast<size_t>(i)] >> 8;
      weight[static_cast<size_t>(i)] = (1 + count / 2) << 8;
    }
  }
}

// Bits into a buffer sized beforehand, most significant first, 32 at a time.
class BitOut {
 public:
  explicit BitOut(uint8_t* out) : out_(out) {}

  // The low `n` (at most 32) bits of `v`; the bits above them are zero.
  void put(unsigned n, uint32_t v) {
    acc_ = (acc_ << n) | v;
    live_ += n;
    if (live_ >= 32) {
      live_ -= 32;
      const auto word = static_cast<uint32_t>(acc_ >> live_);
      const uint32_t be =
          std::endian::native == std::endian::little ? __builtin_bswap32(word) : word;
      std::memcpy(out_, &be, 4);
      out_ += 4;
    }
  }

  // The bits left, the last byte filled up with zeros; returns the end.
  uint8_t* finish() {
    while (live_ >= 8) {
      live_ -= 8;
      *out_++ = static_cast<uint8_t>(acc_ >> live_);
    }
    if (live_ > 0) *out_++ = static_cast<uint8_t>(acc_ << (8 - live_));
    live_ = 0;
    return out_;
  }

 private:
  uint8_t* out_;
  uint64_t acc_ = 0;
  unsigned live_ = 0;
};

struct Tables {
  int groups = 0;
  int alpha = 0;
  std::array<std::array<uint8_t, kMaxAlpha>, kMaxGroups> len{};
  std::array<std::array<uint32_t, kMaxAlpha>, kMaxGroups> code{};
  std::array<std::array<int32_t, kMaxAlpha>, kMaxGroups> freq{};  // symbols coded by each table
  std::vector<uint8_t> selectors;
};

// The number of tables, their first lengths from a partition of the symbol
// range into bands of about equal frequency, then four rounds of choosing a
// table for every 50 symbols and rebuilding each table from what it was
// chosen for. As libbzip2's sendMTFValues.
void choose_tables(const uint16_t* mtf, int n_mtf, int alpha, const int32_t* mtf_freq, Tables& t) {
  t.alpha = alpha;
  t.groups = n_mtf < 200 ? 2 : n_mtf < 600 ? 3 : n_mtf < 1200 ? 4 : n_mtf < 2400 ? 5 : 6;
  const int groups = t.groups;
  for (auto& row : t.len) row.fill(kGreaterCost);

  int parts = groups, rest = n_mtf, gs = 0;
  while (parts > 0) {
    const int target = rest / parts;
    int ge = gs - 1, got = 0;
    while (got < target && ge < alpha - 1) got += mtf_freq[++ge];
    if (ge > gs && parts != groups && parts != 1 && (groups - parts) % 2 == 1)
      got -= mtf_freq[ge--];
    auto& row = t.len[static_cast<size_t>(parts - 1)];
    for (int v = 0; v < alpha; ++v)
      row[static_cast<size_t>(v)] = v >= gs && v <= ge ? kLesserCost : kGreaterCost;
    --parts;
    gs = ge + 1;
    rest -= got;
  }

  const auto n_groups50 = static_cast<size_t>((n_mtf + kGroupSize - 1) / kGroupSize);
  t.selectors.resize(n_groups50);
  for (int iter = 0; iter < kIterations; ++iter) {
    for (auto& row : t.freq) row.fill(0);
    // Six costs of ten bits in one word: a group costs at most 50 * 17.
    std::array<uint64_t, kMaxAlpha> packed{};
    for (int g = 0; g < groups; ++g)
      for (int v = 0; v < alpha; ++v)
        packed[static_cast<size_t>(v)] |=
            uint64_t{t.len[static_cast<size_t>(g)][static_cast<size_t>(v)]} << (10 * g);
    // Counted in two halves, so that a symbol repeated does not wait for its
    // own count.
    std::array<std::array<int32_t, kMaxAlpha>, kMaxGroups> odd{};
    size_t sel = 0;
    for (int gs50 = 0; gs50 < n_mtf; gs50 += kGroupSize, ++sel) {
      const int ge50 = std::min(gs50 + kGroupSize, n_mtf);
      uint64_t costs = 0;
      for (int i = gs50; i < ge50; ++i) costs += packed[mtf[i]];
      // The first table of the least cost.
      int best = 0;
      uint64_t least = costs & 1023;
      for (int g = 1; g < groups; ++g) {
        const uint64_t cost = (costs >> (10 * g)) & 1023;
        if (cost < least) {
          least = cost;
          best = g;
        }
      }
      t.selectors[sel] = static_cast<uint8_t>(best);
      int32_t* even_f = t.freq[static_cast<size_t>(best)].data();
      int32_t* odd_f = odd[static_cast<size_t>(best)].data();
      int i = gs50;
      for (; i + 1 < ge50; i += 2) {
        ++even_f[mtf[i]];
        ++odd_f[mtf[i + 1]];
      }
      if (i < ge50) ++even_f[mtf[i]];
    }
    for (int g = 0; g < groups; ++g)
      for (int v = 0; v < alpha; ++v)
        t.freq[static_cast<size_t>(g)][static_cast<size_t>(v)] +=
            odd[static_cast<size_t>(g)][static_cast<size_t>(v)];
    for (int g = 0; g < groups; ++g)
      make_code_lengths(t.len[static_cast<size_t>(g)].data(), t.freq[static_cast<size_t>(g)].data(),
                        alpha, kMaxCodeLength);
  }

  // Canonical codes: by length, then by symbol.
  for (int g = 0; g < groups; ++g) {
    const auto& len = t.len[static_cast<size_t>(g)];
    auto& code = t.code[static_cast<size_t>(g)];
    const auto [lo, hi] = std::minmax_element(len.begin(), len.begin() + alpha);
    uint32_t next = 0;
    for (unsigned l = *lo; l <= *hi; ++l) {
      for (int v = 0; v < alpha; ++v)
        if (len[static_cast<size_t>(v)] == l) code[static_cast<size_t>(v)] = next++;
      next <<= 1;
    }
  }
}

// Adds the time since the last lap to a stage, when measuring.
class Laps {
 public:
  explicit Laps(BlockEncoderTimes* times) : times_(times) {
    if (times_ != nullptr) last_ = std::chrono::steady_clock::now();
  }
  void lap(double BlockEncoderTimes::*stage) {
    if (times_ == nullptr) return;
    const auto now = std::chrono::steady_clock::now();
    times_->*stage += std::chrono::duration<double>(now - last_).count();
    last_ = now;
  }

 private:
  BlockEncoderTimes* times_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace

std::optional<EncodedBlock> encode_block(std::span<const uint8_t> block,
                                         std::span<const uint32_t> counts,
                                         BlockEncoderTimes* times) {
  Laps laps(times);
  const size_t n = block.size();
  QUARN_ASSERT(n > 0 && n <= kMaxBlockBytes);
  Workspace& ws = workspace();

  // The block from its least rotation on is a Lyndon word unless the block
  // is a proper power; a Lyndon word's suffixes sort as its rotations do.
  ws.twice.resize(2 * n + 1);
  uint8_t* tt = ws.twice.data() + 1;
  std::memcpy(tt, block.data(), n);
  std::memcpy(tt + n, block.data(), n);
  tt[-1] = block[n - 1];
  const LeastRotation least = least_rotation(tt, n);
  if (least.period != n) return std::nullopt;
  const size_t r = least.start;
  // The rotation and, before it, its last byte.
  const uint8_t* w = tt + r;
  const uint32_t crc = block_crc(block, counts);
  laps.lap(&BlockEncoderTimes::prepare);

  ws.suffixes.resize(n);
  int32_t* sa = ws.suffixes.data();
  const auto n32 = static_cast<int32_t>(n);
  // The sorter allocates its buckets itself; without them libbzip2 has a go.
  if (divsufsort(w, sa, n32) != 0) return std::nullopt;
  laps.lap(&BlockEncoderTimes::sort);

  std::array<bool, 256> in_use{};
  for (size_t i = 0; i < n; ++i) in_use[w[i]] = true;
  std::array<uint8_t, 256> seq{};
  int n_in_use = 0;
  for (int c = 0; c < 256; ++c)
    if (in_use[static_cast<size_t>(c)])
      seq[static_cast<size_t>(c)] = static_cast<uint8_t>(n_in_use++);
  const int alpha = n_in_use + 2;
  const int eob = n_in_use + 1;

  // The transform read out in sorted order: the byte before each rotation.
  // The rotation that starts the block is where its text starts: origPtr.
  // Before it the byte whose symbol is first in the MTF list at the start,
  // after it room for a last read of sixteen bytes.
  ws.last.resize(n + 17);
  uint8_t* last = ws.last.data() + 1;
  last[-1] = static_cast<uint8_t>(std::find(in_use.begin(), in_use.end(), true) - in_use.begin());
  const int32_t start = static_cast<int32_t>((n - r) % n);
  uint32_t orig_ptr = 0;
  for (size_t i = 0; i < n; ++i) {
    const int32_t s = sa[i];
    orig_ptr = s == start ? static_cast<uint32_t>(i) : orig_ptr;
    last[i] = w[s - 1];
  }

  // Move-to-front and the second run-length stage. A byte equal to the one
  // before it is a zero, the symbol in front of the list: the bytes that
  // differ are found sixteen at a time, and the zeros between them counted.
  ws.mtf.resize(n + 1 + 4);
  uint16_t* mtf = ws.mtf.data();
  uint16_t* out = mtf;
  std::array<int32_t, kMaxAlpha> mtf_freq{};
  MoveToFront order(n_in_use);
  size_t next = 0;  // where the zeros pending start
  for (size_t base = 0; base < n; base += 16) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(last + base));
    const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(last + base - 1));
    auto differ = static_cast<uint32_t>(~_mm_movemask_epi8(_mm_cmpeq_epi8(here, before))) & 0xFFFFu;
    if (n - base < 16) differ &= (1u << (n - base)) - 1;
    while (differ != 0) {
      const size_t i = base + static_cast<size_t>(std::countr_zero(differ));
      differ &= differ - 1;
      out = put_zero_run(out, static_cast<uint32_t>(i - next), mtf_freq.data());
      next = i + 1;
      const size_t j = order.move(seq[last[i]]);
      *out++ = static_cast<uint16_t>(j + 1);
      ++mtf_freq[j + 1];
    }
  }
  out = put_zero_run(out, static_cast<uint32_t>(n - next), mtf_freq.data());
  *out++ = static_cast<uint16_t>(eob);
  ++mtf_freq[static_cast<size_t>(eob)];
  const auto n_mtf = static_cast<int>(out - mtf);
  laps.lap(&BlockEncoderTimes::mtf);

  Tables t;
  choose_tables(mtf, n_mtf, alpha, mtf_freq.data(), t);
  const int groups = t.groups;
  const size_t n_sel = t.selectors.size();

  std::array<uint8_t, kMaxGroups> sel_mtf_order{};
  for (int g = 0; g < groups; ++g) sel_mtf_order[static_cast<size_t>(g)] = static_cast<uint8_t>(g);
  std::vector<uint8_t> sel_mtf(n_sel);
  for (size_t i = 0; i < n_sel; ++i) {
    const uint8_t s = t.selectors[i];
    size_t j = 0;
    while (sel_mtf_order[j] != s) ++j;
    std::memmove(sel_mtf_order.data() + 1, sel_mtf_order.data(), j);
    sel_mtf_order[0] = s;
    sel_mtf[i] = static_cast<uint8_t>(j);
  }

  std::array<bool, 16> in_use16{};
  for (size_t i = 0; i < 256; ++i) in_use16[i / 16] = in_use16[i / 16] || in_use[i];

  // The exact size first, so that the buffer is allocated once.
  size_t bits = kMagicBits + kCrcBits + 1 + 24 + 16;
  for (bool used : in_use16) bits += used ? 16 : 0;
  bits += 3 + 15;
  for (uint8_t m : sel_mtf) bits += size_t{m} + 1;
  for (int g = 0; g < groups; ++g) {
    const auto& len = t.len[static_cast<size_t>(g)];
    bits += 5;
    int curr = len[0];
    for (int v = 0; v < alpha; ++v) {
      const int l = len[static_cast<size_t>(v)];
      bits += 2 * static_cast<size_t>(std::abs(l - curr)) + 1;
      curr = l;
    }
    for (int v = 0; v < alpha; ++v)
      bits += static_cast<size_t>(t.freq[static_cast<size_t>(g)][static_cast<size_t>(v)]) *
              len[static_cast<size_t>(v)];
  }

  laps.lap(&BlockEncoderTimes::tables);

  EncodedBlock result;
  result.crc = crc;
  result.bits = bits;
  result.bytes.resize((bits + 7) / 8 + 8);
  BitOut bo(result.bytes.data());
  bo.put(24, static_cast<uint32_t>(kBlockMagic >> 24));
  bo.put(24, static_cast<uint32_t>(kBlockMagic & 0xFFFFFF));
  bo.put(kCrcBits, result.crc);
  bo.put(1, 0);
  bo.put(24, orig_ptr);
  uint32_t map16 = 0;
  for (size_t i = 0; i < 16; ++i) map16 = (map16 << 1) | (in_use16[i] ? 1u : 0u);
  bo.put(16, map16);
  for (size_t i = 0; i < 16; ++i) {
    if (!in_use16[i]) continue;
    uint32_t map = 0;
    for (size_t k = 0; k < 16; ++k) map = (map << 1) | (in_use[i * 16 + k] ? 1u : 0u);
    bo.put(16, map);
  }
  bo.put(3, static_cast<uint32_t>(groups));
  bo.put(15, static_cast<uint32_t>(n_sel));
  for (uint8_t m : sel_mtf) bo.put(unsigned{m} + 1, ((1u << m) - 1) << 1);
  for (int g = 0; g < groups; ++g) {
    const auto& len = t.len[static_cast<size_t>(g)];
    int curr = len[0];
    bo.put(5, static_cast<uint32_t>(curr));
    for (int v = 0; v < alpha; ++v) {
      const int l = len[static_cast<size_t>(v)];
      for (; curr < l; ++curr) bo.put(2, 2);
      for (; curr > l; --curr) bo.put(2, 3);
      bo.put(1, 0);
    }
  }
  size_t sel = 0;
  for (int gs = 0; gs < n_mtf; gs += kGroupSize, ++sel) {
    const int ge = std::min(gs + kGroupSize, n_mtf);
    const auto& len = t.len[t.selectors[sel]];
    const auto& code = t.code[t.selectors[sel]];
    for (int i = gs; i < ge; ++i) bo.put(len[mtf[i]], code[mtf[i]]);
  }
  const uint8_t* end = bo.finish();
  QUARN_ASSERT(static_cast<size_t>(end - result.bytes.data()) == (bits + 7) / 8);
  result.bytes.resize((bits + 7) / 8);
  laps.lap(&BlockEncoderTimes::output);
  return result;
}

}  // namespace quarn::bzip2
