// Huffman decoding through a lookup table on the next kFastBits bits, built
// from libbzip2's own limit and base arrays so that each entry is what
// libbzip2's bit-by-bit search gives for those bits; codes the table does
// not settle run that search itself. The block's bytes and the inverse BWT
// links share one array, as in libbzip2, so that the walk touches one word
// per byte.
#include "streams/bzip2/block_decoder.hpp"

#include <isa-l/crc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "streams/bzip2/bzip2_bits.hpp"

namespace quarn::bzip2 {
namespace {

constexpr unsigned kGroupSize = 50;
constexpr unsigned kMaxSelectors = 18002;  // libbzip2 keeps no more than this many
constexpr unsigned kLongestCode = 20;
// RUNA is 0, RUNB 1: the symbols that spell a run of the front byte.
constexpr unsigned kRunB = 1;
// No byte value: what a run's count leaves behind.
constexpr unsigned kNoByte = 256;
// The most bytes one byte of the walk writes: a run's count.
constexpr std::ptrdiff_t kRunRoom = 256;
// libbzip2 refuses a run of RUNA/RUNB symbols with this many or more.
constexpr uint32_t kMaxRunWeight = uint32_t{2} << 20;

// Moves mtf[nn] to the front; the first 16 bytes in one register, as most
// indexes are small.
inline void move_to_front(uint8_t* mtf, unsigned nn) {
#if defined(__SSE2__)
  if (nn < 16) {
    const __m128i x = _mm_load_si128(reinterpret_cast<const __m128i*>(mtf));
    const __m128i index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    // Places up to nn take the byte before them, the rest keep theirs.
    const __m128i keep = _mm_cmpgt_epi8(index, _mm_set1_epi8(static_cast<char>(nn)));
    const __m128i moved =
        _mm_or_si128(_mm_and_si128(keep, x), _mm_andnot_si128(keep, _mm_slli_si128(x, 1)));
    _mm_store_si128(reinterpret_cast<__m128i*>(mtf),
                    _mm_or_si128(moved, _mm_cvtsi32_si128(mtf[nn])));
    return;
  }
#endif
  const uint8_t v = mtf[nn];
  std::memmove(mtf + 1, mtf, nn);
  mtf[0] = v;
}

constexpr uint32_t kRunStep = 8;

// Writes `count` words of `value` and up to kRunStep - 1 more after them.
inline void fill_run(uint32_t* to, uint32_t count, uint32_t value) {
#if defined(__SSE2__)
  const __m128i v = _mm_set1_epi32(static_cast<int>(value));
  for (uint32_t k = 0; k < count; k += kRunStep) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + k), v);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + k + 4), v);
  }
#else
  std::fill(to, to + count, value);
#endif
}

uint64_t load_be64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_bswap64(v);
}

}  // namespace

// Bits most significant first, 57 to 64 of them at the top of a word after
// each refill; past the end of the bytes it reads zeros (the caller checks
// where the block ended).
struct BlockDecoder::Reader {
  Reader(std::span<const uint8_t> bytes, uint64_t from)
      : data(bytes.data()), size(bytes.size()), next(static_cast<size_t>(from / 8)) {
    refill();
    if (from % 8 != 0) consume(static_cast<unsigned>(from % 8));
  }

  void refill() {
    if (next + 8 <= size) {
      buf |= load_be64(data + next) >> count;
      next += (63 - count) >> 3;
      count |= 56;
      return;
    }
    while (count <= 56) {
      const uint64_t byte = next < size ? data[next] : 0;
      buf |= byte << (56 - count);
      ++next;
      count += 8;
    }
  }
  // 1 to 32 bits.
  uint32_t take(unsigned n) {
    if (count < n) refill();
    const auto v = static_cast<uint32_t>(buf >> (64 - n));
    consume(n);
    return v;
  }
  void consume(unsigned n) {
    buf <<= n;
    count -= n;
  }
  uint64_t position() const { return uint64_t{next} * 8 - count; }

  const uint8_t* data;
  size_t size;
  size_t next;
  uint64_t buf = 0;
  unsigned count = 0;
};

void BlockDecoder::build_table(std::span<const uint8_t> lengths, Table& t) {
  const auto alpha = static_cast<int32_t>(lengths.size());
  int32_t min_len = 32;
  int32_t max_len = 0;
  for (const uint8_t l : lengths) {
    min_len = std::min<int32_t>(min_len, l);
    max_len = std::max<int32_t>(max_len, l);
  }
  // libbzip2's arrays, entry for entry; perm entries it leaves unset are
  // marked, as libbzip2 would read whatever its memory held there.
  std::fill(std::begin(t.perm), std::end(t.perm), -1);
  int32_t pp = 0;
  for (int32_t i = min_len; i <= max_len; ++i)
    for (int32_t j = 0; j < alpha; ++j)
      if (lengths[static_cast<size_t>(j)] == i) t.perm[pp++] = j;
  std::fill(std::begin(t.base), std::end(t.base), 0);
  for (const uint8_t l : lengths) ++t.base[l + 1];
  for (unsigned i = 1; i < kMaxCodeLen; ++i) t.base[i] += t.base[i - 1];
  std::fill(std::begin(t.limit), std::end(t.limit), 0);
  int32_t vec = 0;
  for (int32_t i = min_len; i <= max_len; ++i) {
    vec += t.base[i + 1] - t.base[i];
    t.limit[i] = vec - 1;
    vec <<= 1;
  }
  for (int32_t i = min_len + 1; i <= max_len; ++i)
    t.base[i] = ((t.limit[i - 1] + 1) << 1) - t.base[i];
  t.min_len = min_len;

  // libbzip2's search stops at the first length zn whose code value zvec is
  // at most limit[zn]. The values still searching at a length are those at
  // or above `lo`, so each length settles the interval [lo, limit[zn]].
  std::fill(std::begin(t.fast), std::end(t.fast), uint16_t{0});
  int64_t lo = 0;
  for (int32_t zn = min_len; zn <= static_cast<int32_t>(kFastBits); ++zn) {
    const int64_t top = std::min<int64_t>(t.limit[zn], (int64_t{1} << zn) - 1);
    for (int64_t v = lo; v <= top; ++v) {
      const int64_t idx = v - t.base[zn];
      if (idx < 0 || idx >= static_cast<int64_t>(kMaxAlpha) || t.perm[idx] < 0) continue;
      const auto entry = static_cast<uint16_t>((t.perm[idx] << 5) | zn);
      const unsigned shift = kFastBits - static_cast<unsigned>(zn);
      const auto first = static_cast<size_t>(v << shift);
      std::fill(t.fast + first, t.fast + first + (size_t{1} << shift), entry);
    }
    lo = std::max<int64_t>(lo, int64_t{t.limit[zn]} + 1) << 1;
  }
}

bool BlockDecoder::reserve(size_t words) {
  if (tt_capacity_ >= words) return true;
  tt_.reset(static_cast<uint32_t*>(std::malloc(words * sizeof(uint32_t))));
  tt_capacity_ = tt_ ? words : 0;
  return tt_ != nullptr;
}

bool BlockDecoder::read(std::span<const uint8_t> bytes, uint64_t from, unsigned level) {
  if (level < 1 || level > 9) return false;
  Reader in(bytes, from);
  const uint64_t magic = uint64_t{in.take(24)} << 24 | in.take(24);
  if (magic != kBlockMagic) return false;
  stored_crc_ = in.take(32);
  // Randomised blocks, which no bzip2 since 0.9.5 writes, are left to libbzip2.
  if (in.take(1) != 0) return false;
  orig_ptr_ = in.take(24);
  if (orig_ptr_ > 10 + 100000 * level) return false;

  const uint32_t in_use16 = in.take(16);
  n_in_use_ = 0;
  for (unsigned i = 0; i < 16; ++i) {
    if (((in_use16 >> (15 - i)) & 1) == 0) continue;
    const uint32_t bits = in.take(16);
    for (unsigned j = 0; j < 16; ++j)
      if ((bits >> (15 - j)) & 1) seq_to_unseq_[n_in_use_++] = static_cast<uint8_t>(i * 16 + j);
  }
  if (n_in_use_ == 0) return false;
  alpha_size_ = n_in_use_ + 2;

  n_groups_ = in.take(3);
  if (n_groups_ < 2 || n_groups_ > kMaxGroups) return false;
  const uint32_t n_selectors = in.take(15);
  if (n_selectors < 1) return false;
  uint8_t order[kMaxGroups];
  for (unsigned g = 0; g < kMaxGroups; ++g) order[g] = static_cast<uint8_t>(g);
  for (uint32_t i = 0; i < n_selectors; ++i) {
    unsigned j = 0;
    while (in.take(1) != 0)
      if (++j >= n_groups_) return false;
    // Selectors past the most a block can use are read and dropped.
    if (i >= kMaxSelectors) continue;
    const uint8_t g = order[j];
    std::memmove(order + 1, order, j);
    order[0] = g;
    selectors_[i] = g;
  }
  n_selectors_ = std::min(n_selectors, uint32_t{kMaxSelectors});

  uint8_t lengths[kMaxAlpha];
  for (unsigned t = 0; t < n_groups_; ++t) {
    uint32_t curr = in.take(5);
    for (unsigned i = 0; i < alpha_size_; ++i) {
      for (;;) {
        if (curr < 1 || curr > kLongestCode) return false;
        if (in.take(1) == 0) break;
        curr = in.take(1) == 0 ? curr + 1 : curr - 1;
      }
      lengths[i] = static_cast<uint8_t>(curr);
    }
    build_table(std::span(lengths, alpha_size_), tables_[t]);
  }

  if (!decode_symbols(in, level)) return false;
  end_bit_ = in.position();
  if (orig_ptr_ >= nblock_) return false;

  // The inverse BWT links: the i-th byte's successor in the walk is at the
  // i-th place of its value's bucket.
  const uint32_t n = nblock_;
  uint32_t* const tt = tt_.get();
  uint32_t cftab[256];
  uint32_t sum = 0;
  for (unsigned c = 0; c < 256; ++c) {
    cftab[c] = sum;
    sum += counts_[c];
  }
  // Equal bytes come in runs; the place of the next within a run is kept
  // in a register rather than read back from cftab.
  unsigned prev = 0;
  uint32_t place = cftab[0];
  for (uint32_t i = 0; i < n; ++i) {
    const unsigned c = tt[i] & 0xFF;
    if (c != prev) {
      cftab[prev] = place;
      place = cftab[c];
      prev = c;
    }
    tt[place++] |= i << 8;
  }

  pos_ = tt[orig_ptr_] >> 8;
  left_ = n;
  last_ = kNoByte;
  run_ = 0;
  pending_ = 0;
  crc_ = 0;
  return true;
}

bool BlockDecoder::decode_symbols(Reader& reader, unsigned level) {
  const uint32_t max_block = 100000 * level;
  // Runs are written in steps of kRunStep, past their end.
  // Where the memory cannot be had, libbzip2 fails on its own allocation.
  if (!reserve(max_block + kRunStep)) return false;
  // A copy the compiler can keep in registers.
  Reader in = reader;
  uint32_t* const tt = tt_.get();
  const unsigned eob = n_in_use_ + 1;
  alignas(16) uint8_t mtf[256] = {};
  std::memcpy(mtf, seq_to_unseq_, n_in_use_);
  std::fill(std::begin(counts_), std::end(counts_), 0u);

  uint32_t n = 0;
  uint32_t run = 0;     // the run being read, in bytes
  uint32_t weight = 1;  // the weight of its next RUNA/RUNB digit
  unsigned group = 0;
  unsigned group_left = 0;
  const Table* t = nullptr;
  for (;;) {
    if (group_left == 0) {
      if (group >= n_selectors_) return false;
      t = &tables_[selectors_[group++]];
      group_left = kGroupSize;
    }
    --group_left;
    if (in.count < kLongestCode) in.refill();
    unsigned sym;
    const unsigned e = t->fast[in.buf >> (64 - kFastBits)];
    if (e != 0) {
      in.consume(e & 31);
      sym = e >> 5;
    } else {
      // libbzip2's search, one length after another.
      const auto bits = static_cast<uint32_t>(in.buf >> (64 - kLongestCode));
      int32_t zn = t->min_len;
      for (;; ++zn) {
        if (zn > static_cast<int32_t>(kLongestCode)) return false;
        const auto zvec = static_cast<int32_t>(bits >> (kLongestCode - static_cast<unsigned>(zn)));
        if (zvec <= t->limit[zn]) {
          const int32_t idx = zvec - t->base[zn];
          if (idx < 0 || idx >= static_cast<int32_t>(kMaxAlpha) || t->perm[idx] < 0) return false;
          sym = static_cast<unsigned>(t->perm[idx]);
          break;
        }
      }
      in.consume(static_cast<unsigned>(zn));
    }

    if (sym <= kRunB) {
      if (weight >= kMaxRunWeight) return false;
      run += (sym + 1) * weight;
      weight <<= 1;
      continue;
    }
    if (run > 0) {
      if (run > max_block - n) return false;
      fill_run(tt + n, run, mtf[0]);
      counts_[mtf[0]] += run;
      n += run;
      run = 0;
      weight = 1;
    }
    if (sym == eob) break;
    if (n >= max_block) return false;
    const unsigned nn = sym - 1;
    const uint8_t v = mtf[nn];
    move_to_front(mtf, nn);
    ++counts_[v];
    tt[n++] = v;
  }
  nblock_ = n;
  reader = in;
  return true;
}

BlockDecoder::Status BlockDecoder::output(std::span<uint8_t> out, size_t& written) {
  uint8_t* o = out.data();
  uint8_t* const end = o + out.size();
  const uint32_t* const tt = tt_.get();
  uint32_t pos = pos_;
  uint32_t left = left_;
  unsigned last = last_;
  unsigned run = run_;
  Status status = Status::More;
  // The next byte of the walk through the first run-length stage: a run's
  // count after four alike, written at once when there is room for it,
  // else left pending.
  const auto step = [&](bool room) {
    const uint32_t e = tt[pos];
    pos = e >> 8;
    --left;
    const unsigned c = e & 0xFF;
    if (run == 4) [[unlikely]] {
      if (room) {
        std::memset(o, static_cast<int>(last), c);
        o += c;
      } else {
        pending_byte_ = static_cast<uint8_t>(last);
        pending_ = c;
      }
      last = kNoByte;
      run = 0;
      return;
    }
    *o++ = static_cast<uint8_t>(c);
    run = c == last ? run + 1 : 1;
    last = c;
  };
  for (;;) {
    if (pending_ > 0) {
      const auto k =
          static_cast<unsigned>(std::min<size_t>(pending_, static_cast<size_t>(end - o)));
      std::memset(o, pending_byte_, k);
      o += k;
      pending_ -= k;
      if (pending_ > 0) break;
    }
    if (left == 0) {
      // A run of four with its count missing: libbzip2 reads one byte past
      // the block and fails.
      status = run == 4 ? Status::Failed : Status::Ended;
      break;
    }
    if (o == end) break;
    if (end - o < kRunRoom) {
      step(false);
      continue;
    }
    // Room for the longest run: no check on the way.
    while (end - o >= kRunRoom && left > 0) step(true);
  }
  pos_ = pos;
  left_ = left;
  last_ = last;
  run_ = run;
  written = static_cast<size_t>(o - out.data());
  crc_ = crc32_ieee(crc_, out.data(), written);
  if (status == Status::Ended && crc_ != stored_crc_) status = Status::Failed;
  return status;
}

}  // namespace quarn::bzip2
