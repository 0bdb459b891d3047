// quarn's bzip2 block decoder against libbzip2 on one stream: the same
// verdict, and the same bytes where both accept it. Block CRCs rarely match
// in fuzzed data, so for half of the inputs each block's stored CRC (and the
// stream's) is first set to the CRC of what the block decoder makes of the
// block: the blocks then pass or fail on everything else libbzip2 checks.
//
// Input layout: byte 0 bit 0 sets the CRCs; the rest is the stream.
#include <isa-l/crc.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "fuzz_support.hpp"
#include "libbzip2_reference.hpp"
#include "streams/bzip2/block_decoder.hpp"
#include "streams/bzip2/bzip2_bits.hpp"

namespace {

using namespace quarn::bzip2;
using Bytes = std::vector<uint8_t>;

// Output beyond this is not compared: a block may expand to 45 MB, and past
// a few MiB only the same stages repeat.
constexpr size_t kOutputCap = size_t{4} << 20;

using Outcome = quarn::test::Libbzip2Outcome;

void write_bits(Bytes& bytes, uint64_t at, uint32_t value) {
  for (unsigned i = 0; i < kCrcBits; ++i) {
    const uint64_t bit = at + i;
    const auto mask = static_cast<uint8_t>(0x80u >> (bit % 8));
    const bool one = (value >> (kCrcBits - 1 - i)) & 1;
    bytes[bit / 8] = static_cast<uint8_t>(one ? bytes[bit / 8] | mask : bytes[bit / 8] & ~mask);
  }
}

// The level of a stream that starts with a valid header, else 0.
unsigned level_of(const Bytes& in) {
  if (in.size() < 4 || !std::equal(kStreamMagic, kStreamMagic + 3, in.begin()) || !is_level(in[3]))
    return 0;
  return static_cast<unsigned>(in[3] - '0');
}

// Walks the blocks of the stream with the block decoder, handing each
// block's output to `take`, until a block is refused or fails, the data
// ends or the end marker comes (its position returned, else 0). `until_crc`
// lets a block through whose only fault is its CRC.
template <typename Take>
uint64_t walk(const Bytes& in, bool until_crc, Take take) {
  const unsigned level = level_of(in);
  if (level == 0) return 0;
  const uint64_t total = uint64_t{in.size()} * 8;
  // Kept from input to input, as a codec worker keeps its own.
  static BlockDecoder d;
  Bytes buf(1 << 16);
  for (uint64_t at = kStreamHeaderBits;;) {
    if (at + kMagicBits + kCrcBits > total) return 0;
    if (read_bits(in, at, kMagicBits) == kEndMagic) return at;
    if (!d.read(in, at, level) || d.end_bit() > total) return 0;
    uint32_t crc = 0;
    BlockDecoder::Status status;
    do {
      size_t n = 0;
      status = d.output(buf, n);
      crc = crc32_ieee(crc, buf.data(), n);
      if (!take(at, std::span<const uint8_t>(buf.data(), n), false)) return 0;
    } while (status == BlockDecoder::Status::More);
    if (status != BlockDecoder::Status::Ended && !(until_crc && crc != d.stored_crc())) return 0;
    if (!take(at, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&crc), 4), true))
      return 0;
    at = d.end_bit();
  }
}

// Sets each block's CRC to that of its output as the block decoder makes
// it, and the stream's to their combination.
void set_crcs(Bytes& in) {
  std::vector<std::pair<uint64_t, uint32_t>> crcs;
  const uint64_t end = walk(in, true, [&](uint64_t at, std::span<const uint8_t> bytes, bool done) {
    if (done) {
      uint32_t crc;
      std::memcpy(&crc, bytes.data(), sizeof crc);
      crcs.emplace_back(at, crc);
    }
    return true;
  });
  uint32_t combined = 0;
  for (const auto& [at, crc] : crcs) {
    write_bits(in, at + kMagicBits, crc);
    combined = combine_crc(combined, crc);
  }
  if (end != 0) write_bits(in, end + kMagicBits, combined);
}

Outcome own(const Bytes& in) {
  Outcome o;
  uint32_t combined = 0;
  const uint64_t end = walk(in, false, [&](uint64_t at, std::span<const uint8_t> bytes, bool done) {
    if (done) {
      combined =
          combine_crc(combined, static_cast<uint32_t>(read_bits(in, at + kMagicBits, kCrcBits)));
      return true;
    }
    o.bytes.insert(o.bytes.end(), bytes.begin(), bytes.end());
    o.capped = o.bytes.size() >= kOutputCap;
    return !o.capped;
  });
  o.ok = end != 0 && read_bits(in, end + kMagicBits, kCrcBits) == combined;
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Bytes stream(data + 1, data + size);
  if ((data[0] & 1) != 0) set_crcs(stream);
  const Outcome mine = own(stream);
  const Outcome lib = quarn::test::libbzip2_decode(stream, kOutputCap);
  if (mine.capped || lib.capped) {
    const size_t common = std::min(mine.bytes.size(), lib.bytes.size());
    FUZZ_CHECK(std::equal(mine.bytes.begin(),
                          mine.bytes.begin() + static_cast<std::ptrdiff_t>(common),
                          lib.bytes.begin()));
    return 0;
  }
  FUZZ_CHECK(mine.ok == lib.ok);
  if (lib.ok) FUZZ_CHECK(mine.bytes == lib.bytes);
  return 0;
}
