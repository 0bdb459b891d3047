#include "archive/zip/zip_writer.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

#include "archive/zip/zip_format.hpp"
#include "streams/deflate.hpp"

namespace quarn::zip {

namespace {

constexpr uint32_t kFileAttributes = 0100644u << 16;
constexpr uint32_t kDirectoryAttributes = 040755u << 16;

IoFailure large_file_error() { return IoFailure::message("Large file option has not been set"); }

bool has_non_ascii(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char c) { return (c & 0x80) != 0; });
}

uint16_t name_flags(std::string_view name) { return has_non_ascii(name) ? kFlagUtf8Name : 0; }

template <size_t N>
void append(std::vector<uint8_t>& buffer, const std::array<uint8_t, N>& record) {
  buffer.insert(buffer.end(), record.begin(), record.end());
}

void append(std::vector<uint8_t>& buffer, std::string_view bytes) {
  buffer.insert(buffer.end(), bytes.begin(), bytes.end());
}

// Owns a raw deflate stream with quarn's settings.
class Deflater {
 public:
  Deflater() { rc_ = init_raw_deflate(zs_); }
  ~Deflater() {
    if (rc_ == Z_OK) deflateEnd(&zs_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Appends the whole compressed form of `content` to `out`; returns its size.
  IoResult<uint64_t> compress_into(std::vector<uint8_t>& out, std::span<const uint8_t> content) {
    if (rc_ != Z_OK) return unexpected(IoFailure::message("deflate: " + std::string(zError(rc_))));
    constexpr uInt kMaxChunk = std::numeric_limits<uInt>::max();
    const size_t base = out.size();
    const size_t bound = deflateBound(&zs_, content.size());
    out.resize(base + bound);
    zs_.next_in = const_cast<Bytef*>(content.data());
    zs_.avail_in = static_cast<uInt>(content.size());  // below 4 GiB, checked by the caller
    size_t written = 0;
    int rc;
    do {
      zs_.next_out = out.data() + base + written;
      zs_.avail_out = static_cast<uInt>(std::min<size_t>(bound - written, kMaxChunk));
      rc = deflate(&zs_, Z_FINISH);
      written = static_cast<size_t>(zs_.next_out - (out.data() + base));
    } while (rc == Z_OK);
    // deflateBound leaves room for the whole stream, so it always ends here.
    QUARN_ASSERT(rc == Z_STREAM_END);
    out.resize(base + written);
    return static_cast<uint64_t>(written);
  }

 private:
  z_stream zs_{};
  int rc_;
};

}  // namespace

ZipWriter::ZipWriter(std::vector<uint8_t>& buffer) : buffer_(buffer) {
  QUARN_ASSERT(buffer_.empty());
}

IoResult<void> ZipWriter::add_file(std::string_view name, std::span<const uint8_t> content) {
  if (content.size() >= kMax32) return unexpected(large_file_error());
  if (name.size() > kMax16) return unexpected(IoFailure::from_errno(ENAMETOOLONG));
  const size_t header_offset = begin_entry(name, kMethodDeflate, kFileAttributes);
  Deflater deflater;
  auto compressed = deflater.compress_into(buffer_, content);
  if (!compressed || *compressed >= kMax32) {
    buffer_.resize(header_offset);
    entries_.pop_back();
    if (!compressed) return unexpected(std::move(compressed).error());
    return unexpected(large_file_error());
  }
  seal(header_offset, crc32_update(0, content), *compressed, content.size());
  return {};
}

IoResult<void> ZipWriter::add_directory(std::string_view name) {
  std::string dir_name(name);
  if (!dir_name.ends_with('/') && !dir_name.ends_with('\\')) dir_name += '/';
  if (dir_name.size() > kMax16) return unexpected(IoFailure::from_errno(ENAMETOOLONG));
  const size_t header_offset = begin_entry(dir_name, kMethodStored, kDirectoryAttributes);
  seal(header_offset, 0, 0, 0);
  return {};
}

size_t ZipWriter::begin_entry(std::string_view name, uint16_t method,
                              uint32_t external_attributes) {
  using namespace local_header;
  const size_t offset = buffer_.size();
  const uint16_t flags = name_flags(name);
  std::array<uint8_t, kSize> header{};
  store(header, kSignatureField, kSignature);
  store(header, kVersionNeeded, kNeedsDeflate);
  store(header, kFlags, flags);
  store(header, kMethod, method);
  store(header, kTime, kDosTimeMidnight);
  store(header, kDate, kDosDate1980);
  store(header, kNameLength, name.size());
  store(header, kExtraLength, 0);
  append(buffer_, header);
  append(buffer_, name);
  entries_.push_back({std::string(name), flags, method, 0, 0, 0, offset, external_attributes});
  return offset;
}

void ZipWriter::seal(size_t header_offset, uint32_t crc32, uint64_t compressed_size,
                     uint64_t uncompressed_size) {
  using namespace local_header;
  const std::span<uint8_t> header(buffer_.data() + header_offset, kSize);
  store(header, kCrc32, crc32);
  store(header, kCompressedSize, compressed_size);
  store(header, kUncompressedSize, uncompressed_size);
  CentralEntry& entry = entries_.back();
  entry.crc32 = crc32;
  entry.compressed_size = static_cast<uint32_t>(compressed_size);
  entry.uncompressed_size = static_cast<uint32_t>(uncompressed_size);
}

void ZipWriter::finish() {
  const uint64_t central_offset = buffer_.size();
  for (const auto& entry : entries_) write_central_entry(entry);
  write_end_records(central_offset, buffer_.size() - central_offset);
}

void ZipWriter::write_central_entry(const CentralEntry& entry) {
  using namespace central_header;
  // Only the offset can overflow: entry sizes are kept below 4 GiB.
  const bool zip64 = entry.local_header_offset >= kMax32;
  std::array<uint8_t, kSize> header{};
  store(header, kSignatureField, kSignature);
  store(header, kVersionMadeBy, kMadeByUnix46);
  store(header, kVersionNeeded, zip64 ? kNeedsZip64 : kNeedsDeflate);
  store(header, kFlags, entry.flags);
  store(header, kMethod, entry.method);
  store(header, kTime, kDosTimeMidnight);
  store(header, kDate, kDosDate1980);
  store(header, kCrc32, entry.crc32);
  store(header, kCompressedSize, entry.compressed_size);
  store(header, kUncompressedSize, entry.uncompressed_size);
  store(header, kNameLength, entry.name.size());
  store(header, kExtraLength, zip64 ? kExtraBlockHeader + 8 : 0);
  store(header, kExternalAttributes, entry.external_attributes);
  store(header, kLocalHeaderOffset, std::min(entry.local_header_offset, kMax32));
  append(buffer_, header);
  append(buffer_, entry.name);
  if (zip64) {
    std::array<uint8_t, kExtraBlockHeader + 8> extra{};
    store(extra, {0, 2}, kZip64ExtraId);
    store(extra, {2, 2}, 8);
    store(extra, {4, 8}, entry.local_header_offset);
    append(buffer_, extra);
  }
}

void ZipWriter::write_end_records(uint64_t central_offset, uint64_t central_size) {
  const uint64_t count = entries_.size();
  if (count >= kMax16 || central_offset >= kMax32 || central_size >= kMax32) {
    const uint64_t zip64_offset = buffer_.size();
    {
      using namespace zip64_end_record;
      std::array<uint8_t, kSize> record{};
      store(record, kSignatureField, kSignature);
      store(record, kRecordSize, kSize - kVersionMadeBy.offset);
      store(record, kVersionMadeBy, kMadeByUnix46);
      store(record, kVersionNeeded, kNeedsZip64);
      store(record, kDiskEntries, count);
      store(record, kTotalEntries, count);
      store(record, kCentralSize, central_size);
      store(record, kCentralOffset, central_offset);
      append(buffer_, record);
    }
    using namespace zip64_locator;
    std::array<uint8_t, kSize> locator{};
    store(locator, kSignatureField, kSignature);
    store(locator, kEndRecordOffset, zip64_offset);
    store(locator, kTotalDisks, 1);
    append(buffer_, locator);
  }
  using namespace end_record;
  std::array<uint8_t, kSize> record{};
  store(record, kSignatureField, kSignature);
  store(record, kDiskEntries, std::min(count, kMax16));
  store(record, kTotalEntries, std::min(count, kMax16));
  store(record, kCentralSize, std::min(central_size, kMax32));
  store(record, kCentralOffset, std::min(central_offset, kMax32));
  append(buffer_, record);
}

}  // namespace quarn::zip
