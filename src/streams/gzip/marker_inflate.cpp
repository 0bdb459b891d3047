#include "streams/gzip/marker_inflate.hpp"

#include <algorithm>
#include <array>
#include <cstring>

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

constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                      15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                      67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistanceBase[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

uint32_t reverse_bits(uint32_t code, unsigned length) {
  uint32_t r = 0;
  for (unsigned i = 0; i < length; ++i) {
    r = (r << 1) | (code & 1);
    code >>= 1;
  }
  return r;
}

struct FixedCodes {
  HuffmanCode literals;
  HuffmanCode distances;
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

HuffmanCode::Kind HuffmanCode::build(std::span<const uint8_t> lengths, bool table) {
  std::fill(std::begin(count_), std::end(count_), uint16_t{0});
  for (const uint8_t l : lengths) ++count_[l];
  count_[0] = 0;
  int left = 1;
  unsigned max = 0;
  for (unsigned len = 1; len <= kMaxBits; ++len) {
    left = left * 2 - count_[len];
    if (left < 0) return Kind::Invalid;
    if (count_[len] != 0) max = len;
  }
  Kind kind = Kind::Complete;
  if (left > 0) {
    if (max == 0) {
      kind = Kind::Empty;
    } else if (max == 1) {
      kind = Kind::Single;
    } else {
      return Kind::Invalid;
    }
  }
  if (!table) return kind;
  uint16_t offset[kMaxBits + 2] = {};
  for (unsigned len = 1; len <= kMaxBits; ++len)
    offset[len + 1] = static_cast<uint16_t>(offset[len] + count_[len]);
  uint16_t next[kMaxBits + 2];
  std::copy(std::begin(offset), std::end(offset), std::begin(next));
  for (size_t s = 0; s < lengths.size(); ++s)
    if (lengths[s] != 0) symbols_[next[lengths[s]]++] = static_cast<uint16_t>(s);
  std::fill(std::begin(fast_), std::end(fast_), uint16_t{0});
  // Canonical codes: by length, then by symbol; the table is indexed by the
  // bits as they arrive, the code's first bit lowest.
  uint32_t code = 0;
  for (unsigned len = 1; len <= kFastBits; ++len) {
    for (unsigned i = 0; i < count_[len]; ++i) {
      const uint16_t symbol = symbols_[offset[len] + i];
      const auto entry = static_cast<uint16_t>(unsigned{symbol} << 4 | len);
      for (uint32_t k = reverse_bits(code, len); k < (1u << kFastBits); k += 1u << len)
        fast_[k] = entry;
      ++code;
    }
    code <<= 1;
  }
  return kind;
}

int HuffmanCode::decode_slow(BitReader& bits, uint32_t window) const {
  int code = 0;
  int first = 0;
  int index = 0;
  for (unsigned len = 1; len <= kMaxBits; ++len) {
    code |= static_cast<int>((window >> (len - 1)) & 1u);
    const int count = count_[len];
    if (code - first < count) {
      if (len > bits.available()) return -1;
      bits.drop(len);
      return symbols_[index + code - first];
    }
    index += count;
    first = (first + count) << 1;
    code <<= 1;
  }
  return -1;
}

bool read_dynamic_codes(BitReader& bits, HuffmanCode& literals, HuffmanCode& distances,
                        bool strict) {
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
  HuffmanCode precode;
  if (precode.build(pre) != HuffmanCode::Kind::Complete) return false;
  uint8_t lengths[kMaxLiteralCodes + kMaxDistanceCodes] = {};
  unsigned have = 0;
  while (have < nlit + ndist) {
    bits.refill();
    const int sym = precode.decode(bits);
    if (sym < 0) return false;
    if (sym < 16) {
      lengths[have++] = static_cast<uint8_t>(sym);
      continue;
    }
    uint8_t value = 0;
    uint32_t repeat = 0;
    if (sym == 16) {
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
    if (have + repeat > nlit + ndist) return false;
    std::fill_n(lengths + have, repeat, value);
    have += repeat;
  }
  if (lengths[kEndOfBlock] == 0) return false;
  const auto lit_kind = literals.build({lengths, nlit}, !strict);
  const auto dist_kind = distances.build({lengths + nlit, ndist}, !strict);
  if (strict)
    return lit_kind == HuffmanCode::Kind::Complete && dist_kind == HuffmanCode::Kind::Complete;
  // zlib takes one code of length 1 for either, and no distance codes at all.
  return lit_kind != HuffmanCode::Kind::Invalid && lit_kind != HuffmanCode::Kind::Empty &&
         dist_kind != HuffmanCode::Kind::Invalid;
}

MarkerInflater::MarkerInflater(std::span<const uint8_t> in, uint64_t bit, size_t max_symbols,
                               SymbolBuffer buffer)
    : bits_(in, bit), out_(std::move(buffer)), max_symbols_(max_symbols) {
  // Reserved whole: only what is written takes memory.
  if (out_.size() < max_symbols + kMaxMatch) out_.resize(max_symbols + kMaxMatch);
}

bool MarkerInflater::make_room(size_t n) {
  if (used_ + n <= out_.size()) return true;
  if (used_ + n > max_symbols_ + kMaxMatch) return false;
  out_.resize(std::min(std::max(out_.size() * 2, used_ + n), max_symbols_ + kMaxMatch));
  return true;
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
    case 2:
      ok = read_dynamic_codes(bits_, literals_, distances_, false) &&
           coded_block(literals_, distances_);
      break;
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
  if (at + len > in.size() || used_ + len > max_symbols_ || !make_room(len)) return false;
  for (size_t i = 0; i < len; ++i) out_[used_ + i] = in[at + i];
  used_ += len;
  bits_.seek((at + len) * 8);
  return true;
}

bool MarkerInflater::coded_block(const HuffmanCode& literals, const HuffmanCode& distances) {
  // The state in locals, so that the stores of symbols do not make the
  // compiler reload it.
  BitReader bits = bits_;
  size_t used = used_;
  size_t marker_end = marker_end_;
  size_t lowest_marker = lowest_marker_;
  size_t room = std::min(out_.size(), max_symbols_ + kMaxMatch);
  uint16_t* out = out_.data();
  bool ok = false;
  for (;;) {
    if (used + kMaxMatch > room) {
      used_ = used;
      if (used > max_symbols_ || !make_room(kMaxMatch)) break;
      out = out_.data();
      room = std::min(out_.size(), max_symbols_ + kMaxMatch);
    }
    bits.refill();
    const int sym = literals.decode(bits);
    if (sym < 0) break;
    if (sym < 256) {
      out[used++] = static_cast<uint16_t>(sym);
      continue;
    }
    if (sym == kEndOfBlock) {
      ok = true;
      break;
    }
    const auto code = static_cast<unsigned>(sym - 257);
    if (code >= 29) break;
    uint32_t extra = 0;
    if (!bits.take(kLengthExtra[code], extra)) break;
    const size_t length = kLengthBase[code] + extra;
    const int dsym = distances.decode(bits);
    if (dsym < 0 || dsym >= static_cast<int>(kMaxDistanceCodes)) break;
    const auto dcode = static_cast<unsigned>(dsym);
    if (!bits.take(kDistanceExtra[dcode], extra)) break;
    const size_t distance = kDistanceBase[dcode] + extra;
    uint16_t* to = out + used;
    if (distance <= used) {
      const uint16_t* from = to - distance;
      if (used - distance < marker_end) {
        for (size_t i = 0; i < length; ++i) {
          const uint16_t v = from[i];
          to[i] = v;
          if (is_marker(v)) marker_end = used + i + 1;
        }
      } else if (distance >= length) {
        std::memcpy(to, from, length * sizeof(uint16_t));
      } else {
        // The copy overlaps itself: element by element, forwards.
        for (size_t i = 0; i < length; ++i) to[i] = from[i];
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
  }
  bits_ = bits;
  used_ = used;
  marker_end_ = marker_end;
  lowest_marker_ = lowest_marker;
  return ok;
}

bool resolve_markers(std::span<const uint16_t> symbols, std::span<const uint8_t> window,
                     uint8_t* out) {
  const size_t have = std::min(window.size(), kDeflateWindow);
  // The window's last bytes stand at marker indexes 32768 - have .. 32767.
  const uint8_t* last = window.data() + window.size();
  const size_t lowest = kDeflateWindow - have;
  for (size_t i = 0; i < symbols.size(); ++i) {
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
}

}  // namespace quarn
