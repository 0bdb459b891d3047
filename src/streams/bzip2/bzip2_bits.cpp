#include "streams/bzip2/bzip2_bits.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace quarn::bzip2 {
namespace {

uint64_t load_be64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

void store_be64(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

// The pieces a thread freed, each with its size in a header in front of it.
// Four cover the largest set one stream holds (a compressor's state, its two
// sorting arrays and its frequency table).
class KeptPieces {
 public:
  static constexpr size_t kKept = 4;

  ~KeptPieces() {
    for (void* p : kept_) std::free(p);
  }

  void* get(size_t size) {
    for (size_t i = 0; i < kept_.size(); ++i) {
      if (size_of(kept_[i]) != size) continue;
      void* p = kept_[i];
      kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
      return data_of(p);
    }
    void* p = std::malloc(kHeader + size);
    if (p == nullptr) return nullptr;
    std::memcpy(p, &size, sizeof size);
    return data_of(p);
  }

  void put(void* data) {
    void* p = static_cast<uint8_t*>(data) - kHeader;
    if (kept_.size() == kKept) {
      std::free(kept_.front());
      kept_.erase(kept_.begin());
    }
    kept_.push_back(p);
  }

  static KeptPieces& local() {
    thread_local KeptPieces pieces;
    return pieces;
  }

 private:
  static constexpr size_t kHeader = alignof(std::max_align_t);
  static size_t size_of(void* p) {
    size_t size;
    std::memcpy(&size, p, sizeof size);
    return size;
  }
  static void* data_of(void* p) { return static_cast<uint8_t*>(p) + kHeader; }

  std::vector<void*> kept_;
};

void* allocate(void*, int items, int size) {
  return KeptPieces::local().get(static_cast<size_t>(items) * static_cast<size_t>(size));
}

void release(void*, void* data) {
  if (data != nullptr) KeptPieces::local().put(data);
}

}  // namespace

uint64_t read_bits(std::span<const uint8_t> bytes, uint64_t at, unsigned count) {
  QUARN_ASSERT(count <= 57);
  if (count == 0) return 0;
  const auto first = static_cast<size_t>(at / 8);
  const auto last = static_cast<size_t>((at + count + 7) / 8);
  uint64_t v = 0;
  for (size_t i = first; i < last; ++i) v = (v << 8) | bytes[i];
  v >>= last * 8 - (at + count);
  return v & ((uint64_t{1} << count) - 1);
}

void BitWriter::put(uint64_t value, unsigned count) {
  QUARN_ASSERT(count <= 56);
  if (count == 0) return;
  value &= (uint64_t{1} << count) - 1;
  // The held bits on top, then the new ones: at most 63 bits.
  uint64_t acc = (uint64_t{partial_} << 56) | (value << (64 - partial_bits_ - count));
  unsigned total = partial_bits_ + count;
  for (; total >= 8; total -= 8, acc <<= 8) bytes_.push_back(static_cast<uint8_t>(acc >> 56));
  partial_ = static_cast<unsigned>(acc >> 56);
  partial_bits_ = total;
}

void BitWriter::append(std::span<const uint8_t> bytes, uint64_t from, uint64_t to) {
  QUARN_ASSERT(from <= to && to <= uint64_t{bytes.size()} * 8);
  // Seven whole bytes out per step, loaded as eight from wherever `from`
  // is; each step stores eight and keeps seven, so the buffer has a byte
  // spare. Steps that could load past the end of `bytes` go bit by bit.
  uint64_t steps = (to - from) / 56;
  const uint64_t last_load = bytes.size() >= 8 ? (uint64_t{bytes.size()} - 8) * 8 + 7 : 0;
  steps = bytes.size() < 8 || from > last_load ? 0 : std::min(steps, (last_load - from) / 56 + 1);
  if (steps > 0) {
    size_t out = bytes_.size();
    bytes_.resize(out + static_cast<size_t>(steps) * 7 + 1);
    const unsigned held = partial_bits_;
    uint64_t acc = uint64_t{partial_} << 56;
    for (uint64_t i = 0; i < steps; ++i, from += 56, out += 7) {
      const uint64_t word = load_be64(bytes.data() + from / 8) << (from % 8);
      acc |= (word >> 8) << (8 - held);  // the next 56 bits after the held ones
      store_be64(bytes_.data() + out, acc);
      acc <<= 56;
    }
    bytes_.resize(out);
    partial_ = static_cast<unsigned>(acc >> 56);
  }
  for (; to - from >= 56; from += 56) put(read_bits(bytes, from, 56), 56);
  if (to > from)
    put(read_bits(bytes, from, static_cast<unsigned>(to - from)), static_cast<unsigned>(to - from));
}

IoResult<void> BitWriter::write_to(ByteSink& sink) {
  TRY(sink.write_all(bytes_));
  bytes_.clear();
  return {};
}

void use_reusing_allocator(bz_stream& bz) {
  bz.bzalloc = allocate;
  bz.bzfree = release;
  bz.opaque = nullptr;
}

}  // namespace quarn::bzip2
