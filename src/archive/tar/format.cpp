#include "archive/tar/format.hpp"

#include <algorithm>
#include <cstring>

#include "error/error.hpp"

namespace quarn::tar {

namespace {

bool fits_octal(int64_t value, size_t digits) {
  if (value < 0) return false;
  // Also keeps the shift below 64 bits. With 11 digits the largest value that fits is 8^11 - 1 =
  // 8589934591.
  if (digits >= 21) return true;  // 8^21 > 2^63
  return static_cast<uint64_t>(value) < (uint64_t{1} << (3 * digits));
}

std::optional<int64_t> decode_base256(std::span<const uint8_t> in) {
  const bool negative = (in[0] & 0x40) != 0;
  // The leading byte's low bits belong to the value; sign-extend them.
  uint64_t value = negative ? ~uint64_t{0} : 0;
  value = (value << 6) | (in[0] & 0x3F);
  for (size_t i = 1; i < in.size(); ++i) {
    // Nine bits: the eight about to leave and the one that becomes the new top bit, so the sign
    // cannot flip.
    const uint64_t top = value >> 55;
    // Every bit shifted out must be a copy of the sign.
    if (top != (negative ? 0x1FF : 0)) return std::nullopt;
    value = (value << 8) | in[i];
  }
  const auto result = static_cast<int64_t>(value);
  if ((result < 0) != negative) return std::nullopt;
  return result;
}

std::optional<int64_t> decode_octal(std::span<const uint8_t> in) {
  size_t i = 0;
  // A field of blanks, NULs or both reads as 0.
  while (i < in.size() && (in[i] == ' ' || in[i] == 0)) {
    if (in[i] == 0 && std::all_of(in.begin() + static_cast<std::ptrdiff_t>(i), in.end(),
                                  [](uint8_t b) { return b == 0; }))
      return 0;
    ++i;
  }
  uint64_t value = 0;
  for (; i < in.size() && in[i] >= '0' && in[i] <= '7'; ++i) {
    // From 2^60 up, another digit would reach 2^63 and no longer fit int64_t.
    if (value >> 60) return std::nullopt;
    value = (value << 3) | (in[i] - '0');
  }
  for (; i < in.size(); ++i)
    if (in[i] != ' ' && in[i] != 0) return std::nullopt;
  if (value > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(value);
}

}  // namespace

void encode_number(std::span<uint8_t> out, int64_t value) {
  const size_t digits = out.size() - 1;
  if (fits_octal(value, digits)) {
    auto v = static_cast<uint64_t>(value);
    // Filled from the last digit back: 420 in an 8-byte field becomes "0000644" and a NUL.
    for (size_t i = digits; i-- > 0; v >>= 3) out[i] = static_cast<uint8_t>('0' + (v & 7));
    out[digits] = 0;
    return;
  }
  // Seven value bytes hold any id or mode; twelve-byte fields hold any int64.
  QUARN_ASSERT(out.size() >= 12 || (value >= 0 && value < (int64_t{1} << 56)));
  auto v = static_cast<uint64_t>(value);
  // The signed shift copies the sign down, so the bytes above the low eight become 0xFF for a
  // negative value.
  for (size_t i = out.size(); i-- > 1; v = static_cast<uint64_t>(static_cast<int64_t>(v) >> 8))
    out[i] = static_cast<uint8_t>(v & 0xFF);
  out[0] = value < 0 ? 0xFF : 0x80;
}

std::optional<int64_t> decode_number(std::span<const uint8_t> in) {
  if (in.empty()) return 0;
  if (in[0] & 0x80) return decode_base256(in);
  return decode_octal(in);
}

std::string decode_text(std::span<const uint8_t> in) {
  const auto end = std::find(in.begin(), in.end(), uint8_t{0});
  return std::string(in.begin(), end);
}

namespace {

// The block's bytes read as `Byte` and summed, the checksum field as spaces.
// Summed whole, then the field taken out: a loop with no test per byte,
// which the compiler turns into vector adds (every header is summed).
template <class Byte>
int64_t checksum_as(const Block& b) {
  int32_t sum = 0;  // 512 bytes of at most 255 each
  for (const uint8_t byte : b) sum += static_cast<Byte>(byte);
  for (size_t i = kChecksum.offset; i < kChecksum.offset + kChecksum.size; ++i)
    sum += ' ' - static_cast<Byte>(b[i]);
  return sum;
}

}  // namespace

int64_t unsigned_checksum(const Block& b) { return checksum_as<uint8_t>(b); }

int64_t signed_checksum(const Block& b) { return checksum_as<int8_t>(b); }

void set_checksum(Block& b) {
  auto out = field(b, kChecksum);
  // The sum is at most 504 * 255 + 8 * 32 = 128776, below 8^6, so six digits suffice.
  encode_number(out.first(7), unsigned_checksum(b));
  out[7] = ' ';
}

}  // namespace quarn::tar
