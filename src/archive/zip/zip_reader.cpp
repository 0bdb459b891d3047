#include "archive/zip/zip_reader.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>
#include <vector>

#include "archive/zip/zip_format.hpp"
#include "streams/deflate.hpp"
#include "text/utf8.hpp"
#include "utils/paths.hpp"

namespace quarn::zip {

namespace {

#include "archive/zip/cp437_table.inc"

constexpr size_t kContentChunk = 8192;

AppError invalid(const char* description) { return AppError::InvalidZipArchive{description}; }
AppError unsupported(const char* description) {
  return AppError::UnsupportedZipArchive{description};
}

// Reads exactly out.size() bytes at `offset`; false when the source ends first.
IoResult<bool> read_exact(RandomAccessSource& source, uint64_t offset, std::span<uint8_t> out) {
  if (offset > source.size() || source.size() - offset < out.size()) return false;
  TRY_ASSIGN(const size_t n, source.read_at(offset, out));
  return n == out.size();
}

std::string decode_cp437(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80)
      out += c;
    else
      out += kCp437UpperHalf[b - 0x80];
  }
  return out;
}

// UTF-8 text with every invalid byte replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    char32_t cp = 0;
    const size_t len = decode_utf8(bytes, i, cp);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string decode_text(std::string_view bytes, uint16_t flags) {
  return (flags & kFlagUtf8Name) != 0 ? decode_utf8_lossy(bytes) : decode_cp437(bytes);
}

std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The fields of the end record that locate the central directory, from the
// plain record or its ZIP64 counterpart.
struct DirectoryLocation {
  uint64_t disk;
  uint64_t central_disk;
  uint64_t disk_entries;
  uint64_t total_entries;
  uint64_t central_size;
  uint64_t central_offset;
  uint64_t records_start;  // where the end records begin: the directory ends before
};

DirectoryLocation plain_location(std::span<const uint8_t> record, uint64_t position) {
  using namespace end_record;
  return {load(record, kDiskNumber),
          load(record, kCentralDisk),
          load(record, kDiskEntries),
          load(record, kTotalEntries),
          load(record, kCentralSize),
          load(record, kCentralOffset),
          position};
}

// The location the end record gives: the record closest to the end whose
// comment fits in the source.
Result<DirectoryLocation> find_end_record(RandomAccessSource& source) {
  using namespace end_record;
  const uint64_t size = source.size();
  const size_t tail_size = static_cast<size_t>(std::min<uint64_t>(size, kMaxSearch));
  const uint64_t tail_start = size - tail_size;
  std::vector<uint8_t> tail(tail_size);
  TRY_ASSIGN(const bool complete, read_exact(source, tail_start, tail));
  if (!complete) return unexpected(invalid("Could not find central directory end"));
  for (size_t pos = tail_size - kSize + 1; pos-- > 0;) {
    const std::span<const uint8_t> record(tail.data() + pos, kSize);
    if (load(record, kSignatureField) == kSignature &&
        pos + kSize + load(record, kCommentLength) <= tail_size)
      return plain_location(record, tail_start + pos);
  }
  return unexpected(invalid("Could not find central directory end"));
}

// Replaces `location` by the ZIP64 end record's when a locator precedes the end record.
Result<void> apply_zip64_records(RandomAccessSource& source, DirectoryLocation& location) {
  const uint64_t end_position = location.records_start;
  std::array<uint8_t, zip64_locator::kSize> locator{};
  bool found = false;
  if (end_position >= locator.size()) {
    TRY_ASSIGN(found, read_exact(source, end_position - locator.size(), locator));
    found = found && load(locator, zip64_locator::kSignatureField) == zip64_locator::kSignature;
  }
  if (!found) {
    if (location.central_size == kMax32 || location.central_offset == kMax32)
      return unexpected(invalid("Could not find ZIP64 central directory end"));
    return {};
  }
  if (load(locator, zip64_locator::kEndRecordDisk) != 0 ||
      load(locator, zip64_locator::kTotalDisks) > 1)
    return unexpected(unsupported("Support for multi-disk files is not implemented"));
  using namespace zip64_end_record;
  const uint64_t locator_position = end_position - locator.size();
  const uint64_t record_offset = load(locator, zip64_locator::kEndRecordOffset);
  if (locator_position < kSize || record_offset > locator_position - kSize)
    return unexpected(invalid("File cannot contain ZIP64 central directory end"));
  std::array<uint8_t, kSize> record{};
  TRY_ASSIGN(const bool complete, read_exact(source, record_offset, record));
  if (!complete || load(record, kSignatureField) != kSignature)
    return unexpected(invalid("Invalid digital signature header"));
  location = {load(record, kDiskNumber),
              load(record, kCentralDisk),
              load(record, kDiskEntries),
              load(record, kTotalEntries),
              load(record, kCentralSize),
              load(record, kCentralOffset),
              record_offset};
  return {};
}

Result<void> check_location(const DirectoryLocation& location, uint64_t source_size) {
  if (location.disk != 0 || location.central_disk != 0 ||
      location.disk_entries != location.total_entries)
    return unexpected(unsupported("Support for multi-disk files is not implemented"));
  if (location.central_offset > source_size)
    return unexpected(invalid("Could not seek to start of central directory"));
  if (location.central_size > location.records_start ||
      location.central_offset > location.records_start - location.central_size ||
      location.total_entries > location.central_size / central_header::kSize)
    return unexpected(invalid("Invalid central directory size or offset"));
  return {};
}

// Reads the ZIP64 extended-information block: the 64-bit values of exactly
// the fields whose 32-bit form is saturated, in their fixed order.
bool apply_zip64_extra(std::span<const uint8_t> data, EntryInfo& info) {
  size_t pos = 0;
  for (uint64_t* field :
       {&info.uncompressed_size, &info.compressed_size, &info.local_header_offset}) {
    if (*field != kMax32) continue;
    if (data.size() - pos < 8) return false;
    *field = load(data.subspan(pos), {0, 8});
    pos += 8;
  }
  return true;
}

// The Info-ZIP Unicode Path block names the entry when it was made from
// exactly these header name bytes.
std::optional<std::string> unicode_path(std::span<const uint8_t> data,
                                        std::span<const uint8_t> header_name) {
  constexpr Field kVersion{0, 1}, kNameCrc32{1, 4};
  if (data.size() < kNameCrc32.end() || load(data, kVersion) != 1) return std::nullopt;
  if (load(data, kNameCrc32) != crc32_update(0, header_name)) return std::nullopt;
  return decode_utf8_lossy(as_text(data.subspan(kNameCrc32.end())));
}

// Applies the extra blocks of a central header; false when a needed ZIP64
// value is missing.
bool apply_extra_fields(std::span<const uint8_t> extra, std::span<const uint8_t> header_name,
                        EntryInfo& info) {
  bool zip64_seen = false;
  while (extra.size() >= kExtraBlockHeader) {
    const auto id = load(extra, {0, 2});
    const auto length = load(extra, {2, 2});
    if (length > extra.size() - kExtraBlockHeader) break;
    const auto data = extra.subspan(kExtraBlockHeader, length);
    if (id == kZip64ExtraId && !zip64_seen) {
      zip64_seen = true;
      if (!apply_zip64_extra(data, info)) return false;
    } else if (id == kUnicodePathExtraId) {
      if (auto name = unicode_path(data, header_name)) info.name = std::move(*name);
    }
    extra = extra.subspan(kExtraBlockHeader + length);
  }
  return zip64_seen || (info.uncompressed_size != kMax32 && info.compressed_size != kMax32 &&
                        info.local_header_offset != kMax32);
}

// Entry data read in order from [position, end) of the source, with the
// CRC-32 of what was produced checked once the data ends.
class ContentBase : public ByteSource {
 protected:
  ContentBase(RandomAccessSource& source, uint64_t position, uint64_t end, uint32_t expected_crc)
      : source_(source), position_(position), end_(end), expected_crc_(expected_crc) {}

  // Reads the next raw piece into `buf`; 0 at the end of the data.
  IoResult<size_t> read_raw(std::span<uint8_t> buf) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), end_ - position_));
    if (want == 0) return size_t{0};
    TRY_ASSIGN(const size_t n, source_.read_at(position_, buf.first(want)));
    position_ += n;
    if (n == 0) end_ = position_;  // the source is shorter than it said
    return n;
  }
  bool raw_exhausted() const { return position_ == end_; }
  void count(std::span<const uint8_t> produced) { crc_ = crc32_update(crc_, produced); }
  // At the end of the content: 0, or the checksum failure.
  IoResult<size_t> finish_content() {
    if (crc_ != expected_crc_) return unexpected(IoFailure::message("Invalid checksum"));
    return size_t{0};
  }

 private:
  RandomAccessSource& source_;
  uint64_t position_;
  uint64_t end_;
  uint32_t expected_crc_;
  uint32_t crc_ = 0;
};

class StoredContent final : public ContentBase {
 public:
  StoredContent(RandomAccessSource& source, uint64_t position, uint64_t end, uint32_t crc)
      : ContentBase(source, position, end, crc) {}
  IoResult<size_t> read(std::span<uint8_t> buf) override {
    if (buf.empty()) return size_t{0};
    TRY_ASSIGN(const size_t n, read_raw(buf));
    if (n == 0) return finish_content();
    count(buf.first(n));
    return n;
  }
};

class DeflateContent final : public ContentBase {
 public:
  DeflateContent(RandomAccessSource& source, uint64_t position, uint64_t end, uint32_t crc)
      : ContentBase(source, position, end, crc) {
    init_rc_ = init_raw_inflate(zs_);
  }
  ~DeflateContent() override {
    if (init_rc_ == Z_OK) inflateEnd(&zs_);
  }

  IoResult<size_t> read(std::span<uint8_t> buf) override {
    if (buf.empty()) return size_t{0};
    if (init_rc_ != Z_OK) return unexpected(corrupt());
    if (ended_) return finish_content();
    buf = buf.first(std::min<size_t>(buf.size(), std::numeric_limits<uInt>::max()));
    for (;;) {
      if (zs_.avail_in == 0 && !raw_exhausted()) {
        TRY_ASSIGN(const size_t n, read_raw(input_));
        zs_.next_in = input_.data();
        zs_.avail_in = static_cast<uInt>(n);
      }
      zs_.next_out = buf.data();
      zs_.avail_out = static_cast<uInt>(buf.size());
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      const size_t produced = buf.size() - zs_.avail_out;
      count(buf.first(produced));
      if (rc == Z_STREAM_END) ended_ = true;
      if (produced > 0) return produced;
      if (rc == Z_STREAM_END) return finish_content();
      const bool starved = zs_.avail_in == 0 && raw_exhausted();
      if ((rc != Z_OK && rc != Z_BUF_ERROR) || starved) return unexpected(corrupt());
    }
  }

 private:
  static IoFailure corrupt() { return IoFailure::message("corrupt deflate stream"); }
  z_stream zs_{};
  int init_rc_;
  bool ended_ = false;
  std::array<uint8_t, kContentChunk> input_{};
};

}  // namespace

std::optional<std::string> EntryInfo::safe_name() const {
  if (name.find('\0') != std::string::npos || name.starts_with('/')) return std::nullopt;
  size_t depth = 0;
  for (const auto& component : path_components(name)) {
    if (component == "..") {
      if (depth == 0) return std::nullopt;
      --depth;
    } else if (component != ".") {
      ++depth;
    }
  }
  return name;
}

std::optional<mode_t> EntryInfo::unix_mode() const {
  if (external_attributes == 0) return std::nullopt;
  switch (version_made_by >> 8) {
    case kHostUnix: return static_cast<mode_t>(external_attributes >> 16);
    case kHostMsDos: {
      constexpr uint32_t kDosReadOnly = 0x01, kDosDirectory = 0x10;
      mode_t mode = (external_attributes & kDosDirectory) != 0 ? 040775 : 0100664;
      if ((external_attributes & kDosReadOnly) != 0) mode &= 0555;
      return mode;
    }
    default: return std::nullopt;
  }
}

struct ZipReader::CentralRecord {
  EntryInfo info;
  uint64_t next;  // where the following header starts
};

Result<ZipReader> ZipReader::open(RandomAccessSource& source) {
  using namespace end_record;
  if (source.size() < kSize) return unexpected(invalid("Invalid zip header"));
  TRY_ASSIGN(DirectoryLocation location, find_end_record(source));
  TRY(apply_zip64_records(source, location));
  TRY(check_location(location, source.size()));
  ZipReader reader(source, location.central_offset, location.central_offset + location.central_size,
                   location.total_entries);
  // Every header is checked now, so a damaged directory fails before any
  // entry is extracted; only the position is kept.
  uint64_t offset = reader.central_offset_;
  for (uint64_t i = 0; i < reader.count_; ++i) {
    TRY_ASSIGN(const CentralRecord header, reader.read_central_header(offset));
    offset = header.next;
  }
  return reader;
}

Result<ZipReader::CentralRecord> ZipReader::read_central_header(uint64_t offset) const {
  using namespace central_header;
  std::array<uint8_t, kSize> fixed{};
  if (offset > central_end_ || central_end_ - offset < kSize)
    return unexpected(invalid("Invalid Central Directory header"));
  TRY_ASSIGN(const bool complete, read_exact(*source_, offset, fixed));
  if (!complete || load(fixed, kSignatureField) != kSignature)
    return unexpected(invalid("Invalid Central Directory header"));
  const size_t name_length = load(fixed, kNameLength);
  const size_t extra_length = load(fixed, kExtraLength);
  const size_t comment_length = load(fixed, kCommentLength);
  std::vector<uint8_t> variable(name_length + extra_length + comment_length);
  if (central_end_ - offset - kSize < variable.size())
    return unexpected(invalid("Invalid Central Directory header"));
  TRY_ASSIGN(const bool have_variable, read_exact(*source_, offset + kSize, variable));
  if (!have_variable) return unexpected(invalid("Invalid Central Directory header"));
  const std::span<const uint8_t> all(variable);
  const auto name = all.first(name_length);
  const auto extra = all.subspan(name_length, extra_length);
  const auto comment = all.subspan(name_length + extra_length);

  EntryInfo info;
  info.version_made_by = static_cast<uint16_t>(load(fixed, kVersionMadeBy));
  info.flags = static_cast<uint16_t>(load(fixed, kFlags));
  info.method = static_cast<uint16_t>(load(fixed, kMethod));
  info.crc32 = static_cast<uint32_t>(load(fixed, kCrc32));
  info.external_attributes = static_cast<uint32_t>(load(fixed, kExternalAttributes));
  info.compressed_size = load(fixed, kCompressedSize);
  info.uncompressed_size = load(fixed, kUncompressedSize);
  info.local_header_offset = load(fixed, kLocalHeaderOffset);
  info.name = decode_text(as_text(name), info.flags);
  info.comment = decode_text(as_text(comment), info.flags);
  if (!apply_extra_fields(extra, name, info))
    return unexpected(invalid("Invalid Central Directory header"));
  return CentralRecord{std::move(info), offset + kSize + variable.size()};
}

Result<Entry> ZipReader::entry(uint64_t index) {
  QUARN_ASSERT(index < count_);
  if (index < next_index_) {
    next_index_ = 0;
    cursor_ = central_offset_;
  }
  for (;;) {
    TRY_ASSIGN(CentralRecord header, read_central_header(cursor_));
    cursor_ = header.next;
    if (next_index_++ == index) return open_entry(std::move(header.info));
  }
}

Result<Entry> ZipReader::open_entry(EntryInfo info) const {
  using namespace local_header;
  std::array<uint8_t, kSize> header{};
  TRY_ASSIGN(const bool complete, read_exact(*source_, info.local_header_offset, header));
  if (!complete || load(header, kSignatureField) != kSignature)
    return unexpected(invalid("Invalid local file header"));
  const uint64_t size = source_->size();
  const uint64_t data_start =
      info.local_header_offset + kSize + load(header, kNameLength) + load(header, kExtraLength);
  if (data_start > size) return unexpected(invalid("Invalid local file header"));
  if ((info.flags & kFlagEncrypted) != 0)
    return unexpected(unsupported("Password required to decrypt file"));
  if (info.method != kMethodStored && info.method != kMethodDeflate)
    return unexpected(unsupported("Compression method not supported"));
  // A size running past the source ends at the source's end; the CRC tells.
  const uint64_t data_end = data_start + std::min(info.compressed_size, size - data_start);
  std::unique_ptr<ByteSource> content;
  if (info.method == kMethodStored)
    content = std::make_unique<StoredContent>(*source_, data_start, data_end, info.crc32);
  else
    content = std::make_unique<DeflateContent>(*source_, data_start, data_end, info.crc32);
  return Entry{std::move(info), std::move(content)};
}

}  // namespace quarn::zip
