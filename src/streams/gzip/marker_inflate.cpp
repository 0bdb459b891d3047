#include "streams/gzip/marker_inflate.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quarn {

namespace {

constexpr unsigned kLiteralSymbols = 288;
constexpr unsigned kDistanceSymbols = 32;
constexpr unsigned kEndOfBlock = 256;
// zlib refuses a header announcing more than these.
constexpr unsigned kMaxLiteralCodes = 286;
constexpr unsigned kMaxDistanceCodes = 30;
constexpr unsigned kPrecodeSymbols = 19;
constexpr size_t kMaxMatch = 258;
constexpr uint8_t kPrecodeOrder[kPrecodeSymbols] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                    11, 4,  12, 3, 13, 2, 14, 1, 15};

uint32_t reverse_bits(uint32_t code, unsigned length) {
  uint32_t r = 0;
  for (unsigned i = 0; i < length; ++i) {
    r = (r << 1) | (code & 1);
    code >>= 1;
  }
  return r;
}

uint64_t low_bits(uint64_t value, unsigned n) { return value & ((uint64_t{1} << n) - 1); }

// Literal/length table entries. Every entry but a subtable's holds in bits
// 8-12 the bits it takes from the input (its code lengths, and extra bits).
// Literals: the sign bit; the first byte in bits 0-7, a second one (kPair)
// in bits 16-23, so that the entry masked with kLiteralBytes is the one or
// two symbols as they are stored; the first code's length in bits 24-27.
// Lengths: the code's length in bits 0-3, the base length in bits 16-24.
// Special entries (kSpecial): the end of the block, a subtable (its index
// bits in bits 0-3, its start in bits 14-26), or else a code zlib refuses.
constexpr uint32_t kLiteral = 1u << 31;
constexpr uint32_t kSpecial = 1u << 29;
constexpr uint32_t kSubtable = 1u << 28;
constexpr uint32_t kEndFlag = 1u << 27;
constexpr uint32_t kPair = 1u << 13;
constexpr uint32_t kLiteralBytes = 0x00FF00FF;
// Distance table entries: the code's length in bits 0-3, the bits taken in
// bits 8-12, the base distance in bits 16-30; special (kDistanceSpecial): a
// subtable (kDistanceSubtable; index bits in bits 0-3, start in bits 16-28)
// or a code zlib refuses.
constexpr uint32_t kDistanceSpecial = 1u << 31;
constexpr uint32_t kDistanceSubtable = 1u << 13;

constexpr unsigned taken_bits(uint32_t entry) { return (entry >> 8) & 31; }

uint32_t literal_entry(unsigned symbol, unsigned length) {
  if (symbol < 256) return kLiteral | symbol | length << 8 | length << 24;
  if (symbol == kEndOfBlock) return kSpecial | kEndFlag | length << 8;
  if (symbol >= kMaxLiteralCodes) return kSpecial;
  const unsigned code = symbol - 257;
  return uint32_t{kLengthBase[code]} << 16 | (length + kLengthExtra[code]) << 8 | length;
}

uint32_t literal_subtable(size_t start, unsigned bits) {
  return kSpecial | kSubtable | static_cast<uint32_t>(start) << 14 | bits;
}

uint32_t distance_entry(unsigned symbol, unsigned length) {
  if (symbol >= kMaxDistanceCodes) return kDistanceSpecial;
  return uint32_t{kDistanceBase[symbol]} << 16 | (length + kDistanceExtra[symbol]) << 8 | length;
}

uint32_t distance_subtable(size_t start, unsigned bits) {
  return kDistanceSpecial | kDistanceSubtable | static_cast<uint32_t>(start) << 16 | bits;
}

CodeKind kind_of_counts(const uint16_t (&count)[16]) {
  int left = 1;
  unsigned max = 0;
  for (unsigned len = 1; len <= 15; ++len) {
    left = left * 2 - count[len];
    if (left < 0) return CodeKind::Invalid;
    if (count[len] != 0) max = len;
  }
  if (left == 0) return CodeKind::Complete;
  if (max == 0) return CodeKind::Empty;
  return max == 1 ? CodeKind::Single : CodeKind::Invalid;
}

// Fills `table` (the root of 2^Root entries, then the subtables) for the
// code of `lengths`, `entry(symbol, length)` making an entry, `subtable(start,
// bits)` a root entry that leads to a subtable; codes no symbol has get
// `invalid`. The kind of the code; no table for an invalid one.
template <unsigned Root, class Entry, class Subtable>
CodeKind build_table(std::span<const uint8_t> lengths, uint32_t* table, uint32_t invalid,
                     Entry entry, Subtable subtable) {
  uint16_t count[16] = {};
  for (const uint8_t l : lengths) ++count[l];
  count[0] = 0;
  const CodeKind kind = kind_of_counts(count);
  if (kind == CodeKind::Invalid) return kind;
  uint16_t offset[17] = {};
  for (unsigned len = 1; len <= 15; ++len)
    offset[len + 1] = static_cast<uint16_t>(offset[len] + count[len]);
  // The symbols in canonical order (by length, then by symbol), each with
  // its code reversed: the table is indexed by the bits as they arrive.
  uint16_t symbols[288];
  uint16_t reversed[288];
  uint8_t code_length[288];
  for (size_t s = 0; s < lengths.size(); ++s)
    if (lengths[s] != 0) symbols[offset[lengths[s]]++] = static_cast<uint16_t>(s);
  const unsigned n = offset[16];
  uint32_t code = 0;
  for (unsigned len = 1, i = 0; len <= 15; ++len) {
    for (unsigned k = 0; k < count[len]; ++k, ++i) {
      reversed[i] = static_cast<uint16_t>(reverse_bits(code++, len));
      code_length[i] = static_cast<uint8_t>(len);
    }
    code <<= 1;
  }
  constexpr uint32_t kRootSize = 1u << Root;
  std::fill(table, table + kRootSize, invalid);
  size_t next = kRootSize;
  for (unsigned i = 0; i < n;) {
    const unsigned len = code_length[i];
    if (len <= Root) {
      const uint32_t e = entry(symbols[i], len);
      for (uint32_t k = reversed[i]; k < kRootSize; k += 1u << len) table[k] = e;
      ++i;
      continue;
    }
    // The codes that share these first Root bits follow each other; the
    // last is the longest and sets the subtable's size.
    const uint32_t prefix = reversed[i] & (kRootSize - 1);
    unsigned end = i;
    while (end < n && (reversed[end] & (kRootSize - 1)) == prefix) ++end;
    const unsigned bits = code_length[end - 1] - Root;
    uint32_t* const sub = table + next;
    std::fill(sub, sub + (1u << bits), invalid);
    table[prefix] = subtable(next, bits);
    next += size_t{1} << bits;
    for (; i < end; ++i) {
      const uint32_t e = entry(symbols[i], code_length[i]);
      for (uint32_t k = uint32_t{reversed[i]} >> Root; k < (1u << bits);
           k += 1u << (code_length[i] - Root))
        sub[k] = e;
    }
  }
  return kind;
}

struct FixedCodes {
  LiteralTable literals;
  DistanceTable distances;
  FixedCodes() {
    std::array<uint8_t, kLiteralSymbols> lit{};
    std::fill(lit.begin(), lit.begin() + 144, uint8_t{8});
    std::fill(lit.begin() + 144, lit.begin() + 256, uint8_t{9});
    std::fill(lit.begin() + 256, lit.begin() + 280, uint8_t{7});
    std::fill(lit.begin() + 280, lit.end(), uint8_t{8});
    literals.build(lit);
    std::array<uint8_t, kDistanceSymbols> dist{};
    dist.fill(5);
    distances.build(dist);
  }
};

const FixedCodes& fixed_codes() {
  static const FixedCodes codes;
  return codes;
}

// The code length code's decoding table: 7 bits, symbol << 4 | length.
struct Precode {
  uint32_t table[128];
  // False unless `lengths` make a complete code (zlib refuses any other).
  bool build(const uint8_t (&lengths)[kPrecodeSymbols]) {
    return build_table<7>(
               lengths, table, 0,
               [](unsigned symbol, unsigned length) { return symbol << 4 | length; },
               [](size_t, unsigned) { return 0u; }) == CodeKind::Complete;
  }
};

}  // namespace

void BitReader::seek(uint64_t bit) {
  byte_ = static_cast<size_t>(std::min<uint64_t>(bit / 8, in_.size()));
  buf_ = 0;
  count_ = 0;
  refill();
  const auto skip = static_cast<unsigned>(bit - uint64_t{byte_} * 8 + count_);
  // A position past the end leaves nothing to read.
  drop(std::min(skip, count_));
}

CodeKind code_kind(std::span<const uint8_t> lengths) {
  uint16_t count[16] = {};
  for (const uint8_t l : lengths) ++count[l];
  count[0] = 0;
  return kind_of_counts(count);
}

bool LiteralTable::build(std::span<const uint8_t> lengths) {
  const CodeKind kind =
      build_table<kRootBits>(lengths, entries_, kSpecial, literal_entry, literal_subtable);
  if (kind == CodeKind::Invalid || kind == CodeKind::Empty) return false;
  // Two literals in one entry where both codes fit in the root bits. From
  // the top down, so that the entry the second code reads is still single.
  constexpr uint32_t kRootSize = 1u << kRootBits;
  for (uint32_t i = kRootSize; i-- > 0;) {
    const uint32_t first = entries_[i];
    if ((first & kLiteral) == 0) continue;
    const unsigned l1 = taken_bits(first);
    if (l1 >= kRootBits) continue;
    const uint32_t second = entries_[i >> l1];
    if ((second & kLiteral) == 0 || (second & kPair) != 0) continue;
    const unsigned both = l1 + taken_bits(second);
    if (both > kRootBits) continue;
    entries_[i] = (first & ~(31u << 8)) | kPair | (second & 0xFF) << 16 | both << 8;
  }
  return true;
}

bool DistanceTable::build(std::span<const uint8_t> lengths) {
  return build_table<kRootBits>(lengths, entries_, kDistanceSpecial, distance_entry,
                                distance_subtable) != CodeKind::Invalid;
}

bool read_dynamic_lengths(BitReader& bits, DynamicLengths& out, bool strict) {
  uint32_t hlit = 0;
  uint32_t hdist = 0;
  uint32_t hclen = 0;
  if (!bits.take(5, hlit) || !bits.take(5, hdist) || !bits.take(4, hclen)) return false;
  const unsigned nlit = hlit + 257;
  const unsigned ndist = hdist + 1;
  if (nlit > kMaxLiteralCodes || ndist > kMaxDistanceCodes) return false;
  uint8_t pre[kPrecodeSymbols] = {};
  for (unsigned i = 0; i < hclen + 4; ++i) {
    uint32_t l = 0;
    if (!bits.take(3, l)) return false;
    pre[kPrecodeOrder[i]] = static_cast<uint8_t>(l);
  }
  Precode precode;
  if (!precode.build(pre)) return false;
  uint8_t* const lengths = out.lengths;
  const unsigned total = nlit + ndist;
  // Each code's share of the code space so far, in units of 2^-15: past
  // 2^15 the code is over-subscribed, which zlib refuses; most false block
  // starts the finder tries end here early.
  uint32_t space[2] = {0, 0};
  unsigned have = 0;
  while (have < total) {
    bits.refill();
    const uint32_t e = precode.table[bits.peek(7)];
    const unsigned length = e & 15u;
    if (length > bits.available()) return false;
    bits.drop(length);
    const unsigned sym = e >> 4;
    uint8_t value = 0;
    uint32_t repeat = 1;
    if (sym < 16) {
      value = static_cast<uint8_t>(sym);
    } else if (sym == 16) {
      if (have == 0 || !bits.take(2, repeat)) return false;
      value = lengths[have - 1];
      repeat += 3;
    } else if (sym == 17) {
      if (!bits.take(3, repeat)) return false;
      repeat += 3;
    } else {
      if (!bits.take(7, repeat)) return false;
      repeat += 11;
    }
    if (have + repeat > total) return false;
    std::fill_n(lengths + have, repeat, value);
    if (value != 0) {
      const unsigned in_literals = have < nlit ? std::min(repeat, nlit - have) : 0;
      space[0] += in_literals << (15 - value);
      space[1] += (repeat - in_literals) << (15 - value);
      if (space[0] > (1u << 15) || space[1] > (1u << 15)) return false;
    }
    have += repeat;
  }
  if (lengths[kEndOfBlock] == 0) return false;
  out.literals = nlit;
  out.count = total;
  if (strict) return space[0] == (1u << 15) && space[1] == (1u << 15);
  // zlib takes one code of length 1 for either, and no distance codes at
  // all; LiteralTable and DistanceTable judge the rest.
  return true;
}

// cppcheck-suppress uninitMemberVar ; the tables are built for each block before use
MarkerInflater::MarkerInflater(std::span<const uint8_t> in, uint64_t bit, size_t max_symbols,
                               SymbolBuffer buffer)
    : bits_(in, bit), out_(std::move(buffer)), max_symbols_(max_symbols) {
  // A match may start at the limit; copies and literal stores write up to 15
  // symbols past what they decode.
  static_assert(kRoom >= kMaxMatch + 15);
  // Reserved whole: only what is written takes memory.
  if (out_.size() < max_symbols + kRoom) out_.resize(max_symbols + kRoom);
}

SymbolBuffer MarkerInflater::take_symbols() {
  out_.resize(used_);
  SymbolBuffer symbols = std::move(out_);
  out_.clear();
  used_ = marker_end_ = 0;
  lowest_marker_ = kDeflateWindow;
  return symbols;
}

MarkerInflater::Status MarkerInflater::next_block() {
  uint32_t header = 0;
  if (!bits_.take(3, header)) return Status::Failed;
  bool ok = false;
  switch (header >> 1) {
    case 0: ok = stored_block(); break;
    case 1: ok = coded_block(fixed_codes().literals, fixed_codes().distances); break;
    case 2: {
      DynamicLengths lengths;
      ok = read_dynamic_lengths(bits_, lengths, false) &&
           literals_.build(lengths.literal_lengths()) &&
           distances_.build(lengths.distance_lengths()) && coded_block(literals_, distances_);
      break;
    }
    default: break;
  }
  if (!ok) return Status::Failed;
  if ((header & 1) == 0) return Status::Block;
  return Status::Final;
}

bool MarkerInflater::stored_block() {
  bits_.drop(bits_.available() & 7);
  uint32_t len = 0;
  uint32_t nlen = 0;
  if (!bits_.take(16, len) || !bits_.take(16, nlen) || (len ^ 0xFFFF) != nlen) return false;
  const uint64_t at = bits_.position() / 8;
  const auto in = bits_.input();
  if (at + len > in.size() || used_ + len > max_symbols_) return false;
  for (size_t i = 0; i < len; ++i) out_[used_ + i] = in[at + i];
  used_ += len;
  bits_.seek((at + len) * 8);
  return true;
}

namespace {

// Copies `length` symbols from `distance` back to `to`, forwards, as deflate
// does when the two overlap. Writes up to 15 symbols past the copy's end.
inline void copy_match(uint16_t* to, size_t distance, size_t length) {
  const uint16_t* from = to - distance;
  uint16_t* const end = to + length;
  if (distance >= 16) {
    do {
      std::memcpy(to, from, 32);
      to += 16;
      from += 16;
    } while (to < end);
  } else if (distance >= 8) {
    do {
      std::memcpy(to, from, 16);
      to += 8;
      from += 8;
    } while (to < end);
  } else {
    // A pattern of 8 symbols repeating every `distance`: stored again and
    // again, each time as many whole periods on as fit in 8.
    static constexpr uint8_t kStep[8] = {0, 8, 8, 6, 8, 5, 6, 7};  // 8 - 8 % distance
    uint16_t pattern[8] = {};
    for (size_t i = 0; i < 8; ++i) pattern[i] = i < distance ? from[i] : pattern[i - distance];
    const size_t step = kStep[distance];
    do {
      std::memcpy(to, pattern, 16);
      to += step;
    } while (to < end);
  }
}

// Which of the 16 symbols from `p` are markers, one bit each.
inline uint32_t marker_bits(const uint16_t* p) {
#if defined(__SSE2__)
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));
  // Signed saturation keeps the sign of each symbol: set for markers only.
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(low, high)));
#else
  uint32_t bits = 0;
  for (unsigned i = 0; i < 16; ++i) bits |= (is_marker(p[i]) ? 1u : 0u) << i;
  return bits;
#endif
}

// One past the last marker among `n` symbols from `p`; 0 when none is.
// Reads up to 15 symbols past them.
inline size_t last_marker_end(const uint16_t* p, size_t n) {
  size_t group = (n - 1) & ~size_t{15};
  uint32_t bits = marker_bits(p + group) & ((2u << ((n - 1) & 15)) - 1);
  while (bits == 0) {
    if (group == 0) return 0;
    group -= 16;
    bits = marker_bits(p + group);
  }
  return group + 32 - static_cast<size_t>(std::countl_zero(bits));
}

}  // namespace

bool MarkerInflater::coded_block(const LiteralTable& literals, const DistanceTable& distances) {
  const uint32_t* const lt = literals.entries();
  const uint32_t* const dt = distances.entries();
  constexpr uint64_t kLiteralMask = (1u << LiteralTable::kRootBits) - 1;
  constexpr uint64_t kDistanceMask = (1u << DistanceTable::kRootBits) - 1;
  // The state in locals, so that the stores of symbols do not make the
  // compiler reload it.
  BitReader bits = bits_;
  size_t used = used_;
  size_t marker_end = marker_end_;
  size_t lowest_marker = lowest_marker_;
  const size_t max_symbols = max_symbols_;
  uint16_t* const out = out_.data();

  const auto copy = [&](size_t length, size_t distance) __attribute__((always_inline)) {
    uint16_t* to = out + used;
    if (distance <= used) [[likely]] {
      copy_match(to, distance, length);
      // Only a copy from before the last marker can carry markers on.
      if (used - distance < marker_end) {
        const size_t end = last_marker_end(to, length);
        if (end != 0) marker_end = used + end;
      }
    } else {
      // The oldest window byte this copy names, the first.
      lowest_marker = std::min(lowest_marker, kDeflateWindow - (distance - used));
      for (size_t i = 0; i < length; ++i) {
        const size_t at = used + i;
        to[i] = at < distance
                    ? static_cast<uint16_t>(kMarkerBase + kDeflateWindow - (distance - at))
                    : out[at - distance];
      }
      marker_end = used + length;
    }
    used += length;
  };
  // A subtable's entry for the root entry `e` that leads to it.
  const auto literal_subentry = [&](uint32_t e, uint64_t b) {
    return lt[((e >> 14) & 0x1FFF) + low_bits(b >> LiteralTable::kRootBits, e & 15)];
  };
  const auto distance_subentry = [&](uint32_t d, uint64_t b) {
    return dt[((d >> 16) & 0x1FFF) + low_bits(b >> DistanceTable::kRootBits, d & 15)];
  };

  enum class End { Input, Block, Failed };
  End end = End::Input;
  // While 8 more bytes are there to read, one load gives every bit a symbol
  // and its distance take (at most 48), and the next symbol's entry is
  // looked up before the match is copied.
  if (bits.can_refill_word()) {
    bits.refill_word();
    uint32_t e = lt[bits.bits() & kLiteralMask];
    for (;;) {
      if (used > max_symbols) {
        end = End::Failed;
        break;
      }
      uint64_t b = bits.bits();
      if ((e & kSpecial) != 0) [[unlikely]] {
        if ((e & kSubtable) != 0) e = literal_subentry(e, b);
        if ((e & kSpecial) != 0) {
          end = End::Failed;
          if ((e & kEndFlag) != 0) {
            bits.drop(taken_bits(e));
            end = End::Block;
          }
          break;
        }
      }
      if ((e & kLiteral) != 0) {
        uint32_t pair = e & kLiteralBytes;
        std::memcpy(out + used, &pair, sizeof pair);
        used += 1 + ((e & kPair) != 0 ? 1u : 0u);
        bits.drop(taken_bits(e));
        // The bits left (at least 45) hold another literal entry: taken
        // without a refill.
        e = lt[bits.bits() & kLiteralMask];
        if ((e & kLiteral) != 0) {
          pair = e & kLiteralBytes;
          std::memcpy(out + used, &pair, sizeof pair);
          used += 1 + ((e & kPair) != 0 ? 1u : 0u);
          bits.drop(taken_bits(e));
        } else if (bits.can_refill_word()) {
          bits.refill_word();
          continue;
        } else {
          break;
        }
        if (!bits.can_refill_word()) break;
        bits.refill_word();
        e = lt[bits.bits() & kLiteralMask];
        continue;
      }
      const unsigned length_take = taken_bits(e);
      const size_t length = ((e >> 16) & 0x1FF) + (low_bits(b, length_take) >> (e & 15));
      b >>= length_take;
      uint32_t d = dt[b & kDistanceMask];
      if ((d & kDistanceSpecial) != 0) [[unlikely]] {
        if ((d & kDistanceSubtable) != 0) d = distance_subentry(d, b);
        if ((d & kDistanceSpecial) != 0) {
          end = End::Failed;
          break;
        }
      }
      const unsigned distance_take = taken_bits(d);
      const size_t distance = (d >> 16) + (low_bits(b, distance_take) >> (d & 15));
      bits.drop(length_take + distance_take);
      const bool more = bits.can_refill_word();
      if (more) {
        bits.refill_word();
        e = lt[bits.bits() & kLiteralMask];
      }
      copy(length, distance);
      if (!more) break;
    }
  }
  // Near the input's end: each step checked against the bits left.
  while (end == End::Input) {
    if (used > max_symbols) {
      end = End::Failed;
      break;
    }
    bits.refill();
    uint64_t b = bits.bits();
    uint32_t e = lt[b & kLiteralMask];
    if ((e & kSpecial) != 0) {
      if ((e & kSubtable) != 0) e = literal_subentry(e, b);
      if ((e & kSpecial) != 0) {
        end = End::Failed;
        if ((e & kEndFlag) != 0 && taken_bits(e) <= bits.available()) {
          bits.drop(taken_bits(e));
          end = End::Block;
        }
        break;
      }
    }
    if ((e & kLiteral) != 0) {
      unsigned take = taken_bits(e);
      if (take > bits.available()) {
        // Only the first of a pair may be there.
        take = (e >> 24) & 15;
        e &= ~kPair;
        if (take > bits.available()) {
          end = End::Failed;
          break;
        }
      }
      out[used++] = static_cast<uint16_t>(e & 0xFF);
      if ((e & kPair) != 0) out[used++] = static_cast<uint16_t>((e >> 16) & 0xFF);
      bits.drop(take);
      continue;
    }
    const unsigned length_take = taken_bits(e);
    const size_t length = ((e >> 16) & 0x1FF) + (low_bits(b, length_take) >> (e & 15));
    b >>= length_take;
    uint32_t d = dt[b & kDistanceMask];
    if ((d & kDistanceSpecial) != 0 && (d & kDistanceSubtable) != 0) d = distance_subentry(d, b);
    const unsigned distance_take = taken_bits(d);
    if ((d & kDistanceSpecial) != 0 || length_take + distance_take > bits.available()) {
      end = End::Failed;
      break;
    }
    const size_t distance = (d >> 16) + (low_bits(b, distance_take) >> (d & 15));
    bits.drop(length_take + distance_take);
    copy(length, distance);
  }
  bits_ = bits;
  used_ = used;
  marker_end_ = marker_end;
  lowest_marker_ = lowest_marker;
  return end == End::Block;
}

bool resolve_markers(std::span<const uint16_t> symbols, std::span<const uint8_t> window,
                     uint8_t* out) {
  const size_t have = std::min(window.size(), kDeflateWindow);
  // The window's last bytes stand at marker indexes 32768 - have .. 32767.
  const uint8_t* last = window.data() + window.size();
  const size_t lowest = kDeflateWindow - have;
  const auto resolve = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const uint16_t s = symbols[i];
      if (!is_marker(s)) {
        out[i] = static_cast<uint8_t>(s);
        continue;
      }
      const size_t index = s - kMarkerBase;
      if (index < lowest) return false;
      out[i] = *(last - (kDeflateWindow - index));
    }
    return true;
  };
  size_t i = 0;
#if defined(__SSE2__)
  // 16 symbols a step: without markers they are bytes, narrowed at once.
  for (; i + 16 <= symbols.size(); i += 16) {
    const uint16_t* p = symbols.data() + i;
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));
    if (_mm_movemask_epi8(_mm_packs_epi16(low, high)) == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(low, high));
    } else if (!resolve(i, i + 16)) {
      return false;
    }
  }
#endif
  return resolve(i, symbols.size());
}

}  // namespace quarn
