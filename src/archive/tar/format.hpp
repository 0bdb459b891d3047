// The tar header block: its field layout (one table, checked at compile time),
// the two number encodings a field may hold (octal text, or GNU base-256 for
// values too large or negative), the checksum, the magic texts that tell GNU,
// POSIX ustar and old v7 headers apart, and the sparse map a GNU sparse member
// carries. Shared by the tar writer and reader.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::tar {

inline constexpr size_t kBlockSize = 512;
using Block = std::array<uint8_t, kBlockSize>;

struct Field {
  size_t offset;
  size_t size;
};

// The POSIX ustar layout; GNU headers share every field up to `gname` and use
// the `prefix` area for fields this program does not write.
inline constexpr Field kName{0, 100};
inline constexpr Field kMode{100, 8};
inline constexpr Field kUid{108, 8};
inline constexpr Field kGid{116, 8};
inline constexpr Field kSize{124, 12};
inline constexpr Field kMtime{136, 12};
inline constexpr Field kChecksum{148, 8};
inline constexpr Field kTypeflag{156, 1};
inline constexpr Field kLinkname{157, 100};
inline constexpr Field kMagic{257, 6};
inline constexpr Field kVersion{263, 2};
inline constexpr Field kUname{265, 32};
inline constexpr Field kGname{297, 32};
inline constexpr Field kDevmajor{329, 8};
inline constexpr Field kDevminor{337, 8};
inline constexpr Field kPrefix{345, 155};

inline constexpr Field kLayout[] = {kName,     kMode,     kUid,      kGid,   kSize,    kMtime,
                                    kChecksum, kTypeflag, kLinkname, kMagic, kVersion, kUname,
                                    kGname,    kDevmajor, kDevminor, kPrefix};

constexpr bool fields_are_contiguous() {
  size_t end = 0;
  for (const Field& f : kLayout) {
    if (f.offset != end) return false;
    end = f.offset + f.size;
  }
  return end == 500;
}
static_assert(fields_are_contiguous(), "tar header fields must tile bytes 0..500");
static_assert(kBlockSize == 512);

// The magic and version fields together (8 bytes): GNU "ustar " " \0",
// POSIX "ustar\0" "00" (the escape \000 is followed by the two digits).
inline constexpr std::string_view kGnuMagic{"ustar  \0", 8};
inline constexpr std::string_view kUstarMagic{"ustar\00000", 8};
static_assert(kUstarMagic[5] == '\0' && kUstarMagic[6] == '0' && kUstarMagic[7] == '0');

// The old GNU sparse header (type 'S') keeps in the area POSIX gives to
// `prefix` a map of four slots, each an offset and a size field; a flag that
// says extension blocks of 21 more slots follow the header; and the real
// size of the file. An extension block has its own flag at byte 504.
inline constexpr size_t kSparseSlotSize = 24;
inline constexpr Field kGnuSparseSlots{386, 4 * kSparseSlotSize};
inline constexpr Field kGnuIsExtended{482, 1};
inline constexpr Field kGnuRealSize{483, 12};
inline constexpr Field kSparseExtensionSlots{0, 21 * kSparseSlotSize};
inline constexpr Field kSparseExtensionIsExtended{504, 1};
static_assert(kGnuSparseSlots.offset + kGnuSparseSlots.size == kGnuIsExtended.offset);
static_assert(kGnuRealSize.offset + kGnuRealSize.size <= kBlockSize);
static_assert(kSparseExtensionSlots.size == kSparseExtensionIsExtended.offset);

// Entry type flags.
inline constexpr char kRegular = '0';
inline constexpr char kOldRegular = '\0';
inline constexpr char kHardLink = '1';
inline constexpr char kSymlink = '2';
inline constexpr char kCharDevice = '3';
inline constexpr char kBlockDevice = '4';
inline constexpr char kDirectory = '5';
inline constexpr char kFifo = '6';
inline constexpr char kContiguous = '7';
inline constexpr char kGnuSparse = 'S';
inline constexpr char kGnuLongName = 'L';
inline constexpr char kGnuLongLink = 'K';
inline constexpr char kPaxHeader = 'x';
inline constexpr char kPaxGlobal = 'g';

// One data region of a sparse file: `size` bytes stored at `offset`; what
// lies between regions is a hole.
struct SparseRegion {
  int64_t offset = 0;
  int64_t size = 0;
};
// A sparse member's map: the regions in file order and the file's real size,
// of which the regions are a part (a trailing hole included).
struct SparseMap {
  int64_t real_size = 0;
  std::vector<SparseRegion> regions;
};

// The zero bytes that fill the last block of `size` bytes of content.
constexpr uint64_t padding_for(uint64_t size) {
  return (kBlockSize - size % kBlockSize) % kBlockSize;
}

inline std::span<uint8_t> field(Block& b, Field f) { return {b.data() + f.offset, f.size}; }
inline std::span<const uint8_t> field(const Block& b, Field f) {
  return {b.data() + f.offset, f.size};
}

// Writes `value` as zero-padded octal digits ending in a NUL when it fits,
// otherwise in GNU base-256: a leading byte with the top bit set (0x80, or
// 0xFF for a negative value) and the two's complement value big-endian in the
// remaining bytes. Any value fits a 12-byte field; an 8-byte one holds
// non-negative values below 2^56.
void encode_number(std::span<uint8_t> out, int64_t value);
// Reads a number field in either encoding (octal with leading blanks and
// trailing NUL or space, as old writers leave it); nothing when it is
// malformed or does not fit 64 bits. An empty field is 0.
std::optional<int64_t> decode_number(std::span<const uint8_t> in);

// A text field: its bytes up to the first NUL, or all of them.
std::string decode_text(std::span<const uint8_t> in);

// Sums of the block's bytes with the checksum field read as spaces: as
// unsigned bytes (what writers use) and as signed ones (what some old ones did).
int64_t unsigned_checksum(const Block& b);
int64_t signed_checksum(const Block& b);
// Fills the checksum field as GNU tar does: six octal digits, NUL, space.
void set_checksum(Block& b);

}  // namespace quarn::tar
