#include "archive/zip/zip_reader.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>
#include <vector>

#include "archive/zip/zip_format.hpp"
#include "streams/gzip/deflate.hpp"
#include "streams/gzip/inflate.hpp"
#include "streams/gzip/raw_inflate.hpp"
#include "text/utf8.hpp"
#include "utils/paths.hpp"

namespace quarn::zip {

namespace {

#include "archive/zip/cp437_table.inc"

constexpr size_t kContentChunk = 65536;

AppError invalid(const char* description) { return AppError::InvalidZipArchive{description}; }
AppError unsupported(const char* description) {
  return AppError::UnsupportedZipArchive{description};
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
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

// Bit 11 says UTF-8. Unix tools store the bytes of the file name as they
// are, without the bit, so there valid UTF-8 is taken as such; anything else
// is code page 437, the format's default.
std::string decode_text(std::string_view bytes, uint16_t flags, uint16_t version_made_by) {
  if ((flags & kFlagUtf8Name) != 0) return decode_utf8_lossy(bytes);
  if ((version_made_by >> 8) == kHostUnix && is_valid_utf8(bytes)) return std::string(bytes);
  return decode_cp437(bytes);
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
  // How far past its recorded offset the ZIP64 end record was found.
  uint64_t records_shift = 0;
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

// Reads a ZIP64 end record at `offset`; false when there is none.
IoResult<bool> read_zip64_end_record(RandomAccessSource& source, uint64_t offset,
                                     std::span<uint8_t, zip64_end_record::kSize> record) {
  TRY_ASSIGN(const bool complete, read_exact(source, offset, record));
  return complete &&
         load(record, zip64_end_record::kSignatureField) == zip64_end_record::kSignature;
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
  // With data in front of the archive the recorded offset falls short; a
  // record without extensible data then sits right before the locator.
  uint64_t found_at = record_offset;
  TRY_ASSIGN(bool found_record, read_zip64_end_record(source, found_at, record));
  if (!found_record && record_offset != locator_position - kSize) {
    found_at = locator_position - kSize;
    TRY_ASSIGN(found_record, read_zip64_end_record(source, found_at, record));
    found_record = found_record && load(record, kRecordSize) == kSize - kRecordSize.end();
  }
  if (!found_record) return unexpected(invalid("Invalid digital signature header"));
  location = {load(record, kDiskNumber),
              load(record, kCentralDisk),
              load(record, kDiskEntries),
              load(record, kTotalEntries),
              load(record, kCentralSize),
              load(record, kCentralOffset),
              found_at,
              found_at - record_offset};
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

IoResult<bool> has_central_header_at(RandomAccessSource& source, uint64_t offset) {
  std::array<uint8_t, 4> signature{};
  TRY_ASSIGN(const bool complete, read_exact(source, offset, signature));
  return complete && load(signature, central_header::kSignatureField) == central_header::kSignature;
}

// The size of data in front of the archive that its offsets do not count (a
// stub prepended to make a self-extractor, a script, padding): the directory
// then ends where the end records begin, and its recorded offset falls short
// by that much. 0 when the directory is at its recorded offset, and when it
// is not at the shifted place either.
Result<uint64_t> front_data_size(RandomAccessSource& source, const DirectoryLocation& location) {
  if (location.total_entries == 0) return uint64_t{0};
  uint64_t shift = 0;
  TRY_ASSIGN(const bool at_recorded, has_central_header_at(source, location.central_offset));
  if (!at_recorded) {
    // check_location keeps this from going below 0.
    const uint64_t gap = location.records_start - location.central_size - location.central_offset;
    TRY_ASSIGN(const bool at_shifted, has_central_header_at(source, location.central_offset + gap));
    if (at_shifted) shift = gap;
  }
  // A ZIP64 end record found away from its recorded offset is explained by
  // the same data in front, or the records contradict each other.
  if (location.records_shift != 0 && location.records_shift != shift)
    return unexpected(invalid("Invalid digital signature header"));
  return shift;
}

// Where the data of the entry whose local header is at `offset` begins;
// none when no local header is there. Its own name and extra lengths count,
// which may differ from the central header's.
IoResult<std::optional<uint64_t>> local_data_start(RandomAccessSource& source, uint64_t offset) {
  using namespace local_header;
  std::array<uint8_t, kSize> header{};
  TRY_ASSIGN(const bool complete, read_exact(source, offset, header));
  if (!complete || load(header, kSignatureField) != kSignature) return std::optional<uint64_t>{};
  const uint64_t data_start =
      offset + kSize + load(header, kNameLength) + load(header, kExtraLength);
  if (data_start > source.size()) return std::optional<uint64_t>{};
  return std::optional<uint64_t>{data_start};
}

// Where an entry's local header starts and how much data follows it; 16
// bytes for each entry while the archive is opened.
struct LocalRecord {
  uint64_t offset;
  uint64_t compressed_size;
};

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

// [position, end) of a source, read in order; a source shorter than it
// said ends the range where it ends.
struct SourceRange {
  RandomAccessSource& source;
  bool concurrent;  // read with read_at_concurrently
  uint64_t position;
  uint64_t end;

  // Reads into `buf` what lies before `until` (and the range's end); 0
  // once there.
  IoResult<size_t> read(std::span<uint8_t> buf, uint64_t until) {
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(buf.size(), std::min(until, end) - position));
    if (want == 0) return size_t{0};
    TRY_ASSIGN(const size_t n, concurrent ? source.read_at_concurrently(position, buf.first(want))
                                          : source.read_at(position, buf.first(want)));
    position += n;
    if (n == 0) end = position;
    return n;
  }
};

// Entry data read in order from [position, end) of the source and decoded
// by `decode`. What it produces is held to the declared uncompressed size,
// so a lying header never makes it write more; at the end the size is
// checked before the CRC-32, since a short or long entry fails both.
class ContentBase : public ByteSource {
 public:
  IoResult<size_t> read(std::span<uint8_t> buf) final {
    if (buf.empty()) return size_t{0};
    if (remaining_ == 0) return finish_content();
    TRY_ASSIGN(const size_t n,
               decode(buf.first(static_cast<size_t>(std::min<uint64_t>(buf.size(), remaining_)))));
    if (n == 0) return unexpected(size_mismatch());
    remaining_ -= n;
    if (counts_crc_) crc_ = crc32_update(crc_, buf.first(n));
    return n;
  }

 protected:
  // `counts_crc`: false when decoded_crc() gives the CRC-32 instead.
  ContentBase(RandomAccessSource& source, uint64_t position, uint64_t end, uint64_t size,
              uint32_t expected_crc, bool concurrent, bool counts_crc = true)
      : range_{source, concurrent, position, end},
        counts_crc_(counts_crc),
        remaining_(size),
        expected_crc_(expected_crc) {}

  // Decodes the next piece into `buf`; 0 once the data has ended.
  virtual IoResult<size_t> decode(std::span<uint8_t> buf) = 0;
  // The CRC-32 of all that decode() produced, once it returned 0.
  virtual uint32_t decoded_crc() const { return crc_; }

  // Reads the next raw piece into `buf`; 0 at the end of the data.
  IoResult<size_t> read_raw(std::span<uint8_t> buf) { return range_.read(buf, range_.end); }
  bool raw_exhausted() const { return range_.position == range_.end; }
  uint64_t raw_left() const { return range_.end - range_.position; }

 private:
  static IoFailure size_mismatch() {
    return IoFailure::invalid_zip("entry size does not match its header");
  }
  // With the declared size produced: 0 when the data ends there and its
  // checksum matches, else the failure.
  IoResult<size_t> finish_content() {
    std::array<uint8_t, 1> beyond{};
    TRY_ASSIGN(const size_t extra, decode(beyond));
    if (extra != 0) return unexpected(size_mismatch());
    if (decoded_crc() != expected_crc_) return unexpected(IoFailure::message("Invalid checksum"));
    return size_t{0};
  }

  SourceRange range_;
  bool counts_crc_;
  uint64_t remaining_;
  uint32_t expected_crc_;
  uint32_t crc_ = 0;
};

class StoredContent final : public ContentBase {
 public:
  StoredContent(RandomAccessSource& source, uint64_t position, uint64_t end, uint64_t size,
                uint32_t crc, bool concurrent)
      : ContentBase(source, position, end, size, crc, concurrent) {}

 private:
  IoResult<size_t> decode(std::span<uint8_t> buf) override { return read_raw(buf); }
};

}  // namespace

// Deflate data decoded by the Inflater (ISA-L, zlib's verdicts), whose input
// grows while a block is held back. Both come from the decoder, which keeps
// them for the next entry.
class DeflateContent final : public ContentBase {
 public:
  DeflateContent(RandomAccessSource& source, uint64_t position, uint64_t end, uint64_t size,
                 uint32_t crc, bool concurrent, EntryDecoder& decoder)
      : ContentBase(source, position, end, size, crc, concurrent),
        decoder_(decoder),
        input_(decoder.input_) {
    QUARN_ASSERT(!decoder_.busy_);
    decoder_.busy_ = true;
    input_.clear();
    if (!decoder_.inflater_) {
      decoder_.inflater_ = std::make_unique<Inflater>();
      decoder_.ready_ = static_cast<bool>(decoder_.inflater_->init());
    }
    if (decoder_.ready_) decoder_.inflater_->start();
  }
  ~DeflateContent() override { decoder_.busy_ = false; }
  DeflateContent(const DeflateContent&) = delete;
  DeflateContent& operator=(const DeflateContent&) = delete;

 private:
  IoResult<size_t> decode(std::span<uint8_t> buf) override {
    if (!decoder_.ready_) return unexpected(corrupt());
    Inflater& inflater = *decoder_.inflater_;
    for (;;) {
      const auto out = inflater.output().subspan(taken_);
      if (!out.empty()) {
        const size_t n = std::min(out.size(), buf.size());
        std::copy_n(out.begin(), n, buf.begin());
        taken_ += n;
        return n;
      }
      inflater.clear_output();
      taken_ = 0;
      if (ended_) return size_t{0};
      const std::span<const uint8_t> pending(input_.data() + used_, input_.size() - used_);
      const Inflater::Step step = inflater.decode(pending, raw_exhausted());
      used_ += step.consumed;
      switch (step.status) {
        case Inflater::Status::Output: break;
        case Inflater::Status::NeedInput: TRY(read_input()); break;
        case Inflater::Status::End: ended_ = true; break;
        case Inflater::Status::Corrupt:
        case Inflater::Status::Truncated: return unexpected(corrupt());
      }
    }
  }

  // Appends the next raw piece to the unconsumed input: no more than the
  // data has left, so a small entry grows the buffer only by its own size.
  IoResult<void> read_input() {
    // The consumed front goes only once it is at least half: a held block's
    // input is not moved for each piece read.
    if (used_ >= input_.size() / 2) {
      input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(used_));
      used_ = 0;
    }
    const size_t before = input_.size();
    input_.resize(before + static_cast<size_t>(std::min<uint64_t>(kContentChunk, raw_left())));
    TRY_ASSIGN(const size_t n, read_raw(std::span(input_).subspan(before)));
    input_.resize(before + n);
    return {};
  }

  static IoFailure corrupt() { return IoFailure::message("corrupt deflate stream"); }
  EntryDecoder& decoder_;
  std::vector<uint8_t>& input_;
  bool ended_ = false;
  size_t taken_ = 0;  // of the inflater's output
  size_t used_ = 0;   // of input_
};

namespace {

// Entry data as a stream for a decoder's input, read in the pieces
// DeflateContent reads (kContentChunk bytes from the data's start), so that
// a read failure cuts the data where it cuts it there.
class EntryData final : public ByteSource {
 public:
  EntryData(RandomAccessSource& source, uint64_t position, uint64_t end, bool concurrent)
      : range_{source, concurrent, position, end}, start_(position) {}

  IoResult<size_t> read(std::span<uint8_t> buf) override {
    const uint64_t read = range_.position - start_;
    return range_.read(buf, start_ + (read / kContentChunk + 1) * kContentChunk);
  }

 private:
  SourceRange range_;
  uint64_t start_;
};

constexpr size_t kParallelInputCapacity = 65536;
constexpr const char* kCorruptDeflate = "corrupt deflate stream";

// Deflate data decoded by RawInflate, on the codec workers where it can be:
// the same bytes and failures as DeflateContent's. RawInflate counts the
// CRC-32, of the pieces decoded on workers there.
class ParallelDeflateContent final : public ContentBase {
 public:
  ParallelDeflateContent(RandomAccessSource& source, const LocatedEntry& entry, bool concurrent,
                         ParallelEntries& parallel)
      : ContentBase(source, entry.data_start, entry.data_end, entry.info.uncompressed_size,
                    entry.info.crc32, concurrent, false),
        taken_(parallel),
        in_(std::make_unique<EntryData>(source, entry.data_start, entry.data_end, concurrent),
            kParallelInputCapacity),
        raw_(in_, parallel.threads(), kGzipJobInput, parallel.marker_chunk(),
             parallel.wait_for_chunks(), kCorruptDeflate) {}

  // False when the decoder cannot be set up (no memory).
  bool init() {
    if (!raw_.init()) return false;
    raw_.begin();
    return true;
  }

 private:
  IoResult<size_t> decode(std::span<uint8_t> buf) override { return raw_.read(buf); }
  uint32_t decoded_crc() const override { return raw_.crc(); }

  // Gives the decoder back once the rest, whose workers are joined first, is gone.
  struct Taken {
    explicit Taken(ParallelEntries& p) : parallel(p) {}
    ~Taken() { parallel.release(); }
    Taken(const Taken&) = delete;
    Taken& operator=(const Taken&) = delete;
    ParallelEntries& parallel;
  };
  Taken taken_;
  DecoderInput in_;
  RawInflate raw_;
};

}  // namespace

bool ParallelEntries::take(uint64_t start, uint64_t end) {
  const uint64_t compressed = end - start;
  const uint64_t rest = data_end_ > start ? data_end_ - start : 0;
  if (threads_ < kGzipMarkerThreads || compressed < 2 * uint64_t{marker_chunk_} ||
      compressed < rest / 2)
    return false;
  bool expected = false;
  return busy_.compare_exchange_strong(expected, true, std::memory_order_acquire);
}

EntryDecoder::EntryDecoder() = default;
EntryDecoder::~EntryDecoder() = default;

std::unique_ptr<ByteSource> open_content(RandomAccessSource& source, const LocatedEntry& entry,
                                         EntryDecoder& decoder, Reads reads,
                                         ParallelEntries* parallel) {
  const EntryInfo& info = entry.info;
  const bool concurrent = reads == Reads::Concurrent;
  if (info.method == kMethodStored)
    return std::make_unique<StoredContent>(source, entry.data_start, entry.data_end,
                                           info.uncompressed_size, info.crc32, concurrent);
  if (parallel != nullptr && parallel->take(entry.data_start, entry.data_end)) {
    auto content = std::make_unique<ParallelDeflateContent>(source, entry, concurrent, *parallel);
    if (content->init()) return content;
  }
  return std::make_unique<DeflateContent>(source, entry.data_start, entry.data_end,
                                          info.uncompressed_size, info.crc32, concurrent, decoder);
}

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
  TRY_ASSIGN(const uint64_t front_data, front_data_size(source, location));
  const uint64_t central_offset = location.central_offset + front_data;
  ZipReader reader(source, central_offset, central_offset + location.central_size,
                   location.total_entries, front_data);
  // Every header is checked now, so a damaged directory or a zip bomb fails
  // before any entry is extracted; nothing of it is kept.
  TRY(reader.check_entry_extents());
  return reader;
}

Result<void> ZipReader::check_entry_extents() const {
  // The directory in its order first; then the local headers in file order,
  // each for where its data begins (its own name and extra lengths).
  std::vector<LocalRecord> records;
  records.reserve(count_);
  uint64_t offset = central_offset_;
  for (uint64_t i = 0; i < count_; ++i) {
    TRY_ASSIGN(const CentralRecord header, read_central_header(offset));
    records.push_back({header.info.local_header_offset, header.info.compressed_size});
    offset = header.next;
  }
  std::sort(records.begin(), records.end(),
            [](const LocalRecord& a, const LocalRecord& b) { return a.offset < b.offset; });
  uint64_t reached = 0;  // the furthest end of the records before
  for (const auto& [start, compressed_size] : records) {
    TRY_ASSIGN(const std::optional<uint64_t> data_start, local_data_start(*source_, start));
    // Without a valid local header the entry fails when it is opened.
    if (!data_start) continue;
    const uint64_t end = saturating_add(*data_start, compressed_size);
    if (start < reached || (start < central_end_ && end > central_offset_))
      return unexpected(invalid("overlapping entries (possible zip bomb)"));
    reached = std::max(reached, end);
  }
  return {};
}

IoResult<bool> ZipReader::read_central(uint64_t offset, std::span<uint8_t> out) const {
  if (offset > central_end_ || central_end_ - offset < out.size()) return false;
  if (out.size() > kContentChunk) return read_exact(*source_, offset, out);
  if (offset < central_window_offset_ ||
      offset + out.size() > central_window_offset_ + central_window_.size()) {
    central_window_.resize(
        static_cast<size_t>(std::min<uint64_t>(kContentChunk, central_end_ - offset)));
    auto filled = source_->read_at_concurrently(offset, central_window_);
    if (!filled) {
      central_window_.clear();
      return unexpected(std::move(filled).error());
    }
    central_window_.resize(*filled);
    central_window_offset_ = offset;
    if (*filled < out.size()) return false;
  }
  std::copy_n(
      central_window_.begin() + static_cast<std::ptrdiff_t>(offset - central_window_offset_),
      out.size(), out.begin());
  return true;
}

Result<ZipReader::CentralRecord> ZipReader::read_central_header(uint64_t offset) const {
  using namespace central_header;
  std::array<uint8_t, kSize> fixed{};
  if (offset > central_end_ || central_end_ - offset < kSize)
    return unexpected(invalid("Invalid Central Directory header"));
  TRY_ASSIGN(const bool complete, read_central(offset, fixed));
  if (!complete || load(fixed, kSignatureField) != kSignature)
    return unexpected(invalid("Invalid Central Directory header"));
  const size_t name_length = load(fixed, kNameLength);
  const size_t extra_length = load(fixed, kExtraLength);
  const size_t comment_length = load(fixed, kCommentLength);
  std::vector<uint8_t> variable(name_length + extra_length + comment_length);
  if (central_end_ - offset - kSize < variable.size())
    return unexpected(invalid("Invalid Central Directory header"));
  TRY_ASSIGN(const bool have_variable, read_central(offset + kSize, variable));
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
  info.name = decode_text(as_text(name), info.flags, info.version_made_by);
  info.comment = decode_text(as_text(comment), info.flags, info.version_made_by);
  if (!apply_extra_fields(extra, name, info))
    return unexpected(invalid("Invalid Central Directory header"));
  info.local_header_offset = saturating_add(info.local_header_offset, front_data_);
  return CentralRecord{std::move(info), offset + kSize + variable.size()};
}

Result<LocatedEntry> ZipReader::locate(uint64_t index) {
  QUARN_ASSERT(index < count_);
  if (index < next_index_) {
    next_index_ = 0;
    cursor_ = central_offset_;
  }
  for (;;) {
    TRY_ASSIGN(CentralRecord header, read_central_header(cursor_));
    cursor_ = header.next;
    if (next_index_++ == index) return locate_entry(std::move(header.info));
  }
}

Result<Entry> ZipReader::entry(uint64_t index) {
  TRY_ASSIGN(LocatedEntry located, locate(index));
  std::unique_ptr<ByteSource> content = this->content(located);
  return Entry{std::move(located.info), std::move(content)};
}

std::unique_ptr<ByteSource> ZipReader::content(const LocatedEntry& entry,
                                               ParallelEntries* parallel) {
  return open_content(*source_, entry, *decoder_, Reads::Windowed, parallel);
}

Result<LocatedEntry> ZipReader::locate_entry(EntryInfo info) const {
  TRY_ASSIGN(const std::optional<uint64_t> found_start,
             local_data_start(*source_, info.local_header_offset));
  if (!found_start) return unexpected(invalid("Invalid local file header"));
  const uint64_t data_start = *found_start;
  const uint64_t size = source_->size();
  if ((info.flags & kFlagEncrypted) != 0)
    return unexpected(unsupported("Password required to decrypt file"));
  if (info.method != kMethodStored && info.method != kMethodDeflate)
    return unexpected(unsupported("Compression method not supported"));
  // A size running past the source ends at the source's end; the size and
  // CRC checks tell.
  const uint64_t data_end = data_start + std::min(info.compressed_size, size - data_start);
  return LocatedEntry{std::move(info), data_start, data_end};
}

}  // namespace quarn::zip
