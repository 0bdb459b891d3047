// ZIP record layouts shared by the ZIP writer and reader (PKWARE APPNOTE):
// the fixed part of each record as a table of little-endian fields, the
// signatures, flag bits, methods and limits, and `load`/`store` over them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quarn::zip {

// One little-endian field of a record: byte offset and width (2, 4 or 8).
struct Field {
  size_t offset;
  size_t size;
  constexpr size_t end() const { return offset + size; }
};

// Reads the field from a record that is at least field.end() bytes long.
inline uint64_t load(std::span<const uint8_t> record, Field field) {
  uint64_t value = 0;
  for (size_t i = field.size; i-- > 0;) value = (value << 8) | record[field.offset + i];
  return value;
}

// Writes the low field.size bytes of `value` into the record.
inline void store(std::span<uint8_t> record, Field field, uint64_t value) {
  for (size_t i = 0; i < field.size; ++i)
    record[field.offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

namespace local_header {
constexpr uint32_t kSignature = 0x04034b50;
constexpr Field kSignatureField{0, 4}, kVersionNeeded{4, 2}, kFlags{6, 2}, kMethod{8, 2},
    kTime{10, 2}, kDate{12, 2}, kCrc32{14, 4}, kCompressedSize{18, 4}, kUncompressedSize{22, 4},
    kNameLength{26, 2}, kExtraLength{28, 2};
constexpr size_t kSize = 30;
static_assert(kExtraLength.end() == kSize);
}  // namespace local_header

namespace central_header {
constexpr uint32_t kSignature = 0x02014b50;
constexpr Field kSignatureField{0, 4}, kVersionMadeBy{4, 2}, kVersionNeeded{6, 2}, kFlags{8, 2},
    kMethod{10, 2}, kTime{12, 2}, kDate{14, 2}, kCrc32{16, 4}, kCompressedSize{20, 4},
    kUncompressedSize{24, 4}, kNameLength{28, 2}, kExtraLength{30, 2}, kCommentLength{32, 2},
    kDiskStart{34, 2}, kInternalAttributes{36, 2}, kExternalAttributes{38, 4},
    kLocalHeaderOffset{42, 4};
constexpr size_t kSize = 46;
static_assert(kLocalHeaderOffset.end() == kSize);
}  // namespace central_header

namespace end_record {
constexpr uint32_t kSignature = 0x06054b50;
constexpr Field kSignatureField{0, 4}, kDiskNumber{4, 2}, kCentralDisk{6, 2}, kDiskEntries{8, 2},
    kTotalEntries{10, 2}, kCentralSize{12, 4}, kCentralOffset{16, 4}, kCommentLength{20, 2};
constexpr size_t kSize = 22;
static_assert(kCommentLength.end() == kSize);
// The record with the longest possible archive comment.
constexpr size_t kMaxSearch = kSize + 0xFFFF;
}  // namespace end_record

namespace zip64_end_record {
constexpr uint32_t kSignature = 0x06064b50;
constexpr Field kSignatureField{0, 4}, kRecordSize{4, 8}, kVersionMadeBy{12, 2},
    kVersionNeeded{14, 2}, kDiskNumber{16, 4}, kCentralDisk{20, 4}, kDiskEntries{24, 8},
    kTotalEntries{32, 8}, kCentralSize{40, 8}, kCentralOffset{48, 8};
constexpr size_t kSize = 56;
static_assert(kCentralOffset.end() == kSize);
}  // namespace zip64_end_record

namespace zip64_locator {
constexpr uint32_t kSignature = 0x07064b50;
constexpr Field kSignatureField{0, 4}, kEndRecordDisk{4, 4}, kEndRecordOffset{8, 8},
    kTotalDisks{16, 4};
constexpr size_t kSize = 20;
static_assert(kTotalDisks.end() == kSize);
}  // namespace zip64_locator

// Extra-field blocks: a 2-byte id and a 2-byte data length before the data.
constexpr size_t kExtraBlockHeader = 4;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint16_t kUnicodePathExtraId = 0x7075;

constexpr uint16_t kFlagEncrypted = 1 << 0;
constexpr uint16_t kFlagUtf8Name = 1 << 11;

constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflate = 8;

constexpr uint16_t kHostMsDos = 0;
constexpr uint16_t kHostUnix = 3;
constexpr uint16_t kMadeByUnix46 = (kHostUnix << 8) | 46;
constexpr uint16_t kNeedsDeflate = 20;
constexpr uint16_t kNeedsZip64 = 45;

// 1980-01-01 00:00:00 in DOS form.
constexpr uint16_t kDosDate1980 = 0x0021;
constexpr uint16_t kDosTimeMidnight = 0;

// A 16- or 32-bit field holding its maximum says "see the ZIP64 record".
constexpr uint64_t kMax16 = 0xFFFF;
constexpr uint64_t kMax32 = 0xFFFFFFFF;

}  // namespace quarn::zip
