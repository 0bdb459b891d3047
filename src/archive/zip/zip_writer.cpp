/*
 * Builds a ZIP archive in memory by queueing entries and draining that queue strictly from the
 * front. Content written to the sink goes to the deflater, whose compressed chunks come back
 * through `put`, which appends them behind the front entry's local header.
 * `complete_ready_entries` seals and pops finished entries, so just one entry at a time has a
 * header still lacking its CRC and sizes. Sealed entries are remembered in `entries_`, from which
 * `finish` writes the central directory after the deflater has drained.
 */
#include "archive/zip/zip_writer.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

#include "archive/zip/zip_format.hpp"
#include "streams/gzip/deflate.hpp"

namespace quarn::zip {

namespace {

// The Unix mode sits in the upper 16 bits of the external attributes: 0100644 is 0x81A4, giving
// 0x81A40000. The u suffix matters, because that value does not fit a signed 32-bit int.
constexpr uint32_t kFileAttributes = 0100644u << 16;
constexpr uint32_t kDirectoryAttributes = 040755u << 16;

IoFailure large_file_error() { return IoFailure::message("Large file option has not been set"); }

bool has_non_ascii(std::string_view name) {
  // Masking the top bit works whether char is signed or not. One byte of 0x80 or above is enough
  // to set the UTF-8 flag.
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

}  // namespace

ZipWriter::ZipWriter(std::vector<uint8_t>& buffer)
    : buffer_(buffer), deflate_(IoFailure::zip_out_of_memory(), [this](const DeflatedChunk& chunk) {
        return put(chunk);
      }) {
  // Header offsets are taken straight from the buffer size, so archive byte 0 has to be buffer
  // byte 0.
  QUARN_ASSERT(buffer_.empty());
}

IoResult<ByteSink*> ZipWriter::begin_file(std::string_view name) {
  if (name.size() > kMax16) return unexpected(IoFailure::from_errno(ENAMETOOLONG));
  PendingEntry entry{std::string(name), true};
  // The chunk counter runs on across files: if it reads 3 here and 5 when the content ends, this
  // entry owns 2 chunks.
  entry.first_chunk = deflate_.chunks();
  pending_.push_back(std::move(entry));
  content_size_ = 0;
  return &content_;
}

IoResult<size_t> ZipWriter::FileContent::write(std::span<const uint8_t> data) {
  ZipWriter& w = writer_;
  // Counts uncompressed bytes. The limit value itself is refused too, since in a 32-bit size field
  // it marks a ZIP64 value.
  if (w.content_size_ + data.size() >= kMax32) return unexpected(large_file_error());
  TRY_ASSIGN(const size_t n, w.deflate_.write(data));
  w.content_size_ += n;
  return n;
}

IoResult<void> ZipWriter::FileContent::finish() {
  ZipWriter& w = writer_;
  TRY(w.deflate_.end());
  // The back of the queue is this file only because no other entry may begin before its sink is
  // finished.
  PendingEntry& entry = w.pending_.back();
  entry.chunks = w.deflate_.chunks() - entry.first_chunk;
  entry.ended = true;
  // Chunks may all have arrived before `ended` was set, in which case no later `put` would
  // complete the entry.
  return w.complete_ready_entries();
}

IoResult<void> ZipWriter::put(const DeflatedChunk& chunk) {
  QUARN_ASSERT(!pending_.empty() && pending_.front().is_file);
  PendingEntry& entry = pending_.front();
  // Every entry before this one is complete: its local header goes here.
  if (!entry.header_written) {
    entry.header_offset = begin_entry(entry.name, kMethodDeflate, kFileAttributes);
    entry.header_written = true;
  }
  buffer_.insert(buffer_.end(), chunk.data.begin(), chunk.data.end());
  entry.crc32 = crc32_append(entry.crc32, chunk);
  // `chunk.data` holds the deflated bytes, while `chunk.size` is the length of the input they came
  // from.
  entry.compressed_size += chunk.data.size();
  entry.uncompressed_size += chunk.size;
  ++entry.received;
  return complete_ready_entries();
}

IoResult<void> ZipWriter::complete_ready_entries() {
  while (!pending_.empty()) {
    PendingEntry& entry = pending_.front();
    if (!entry.is_file) {
      seal(begin_entry(entry.name, kMethodStored, kDirectoryAttributes), 0, 0, 0);
    } else if (entry.ended && entry.received == entry.chunks) {
      // The content was limited as it was written, but deflate can enlarge incompressible data, so
      // the compressed size needs its own check.
      if (entry.compressed_size >= kMax32) return unexpected(large_file_error());
      seal(entry.header_offset, entry.crc32, entry.compressed_size, entry.uncompressed_size);
    } else {
      // Stopping at the first unfinished file keeps later directories queued and preserves the
      // order of entries.
      return {};
    }
    pending_.pop_front();
  }
  return {};
}

IoResult<void> ZipWriter::add_directory(std::string_view name) {
  std::string dir_name(name);
  if (!dir_name.ends_with('/') && !dir_name.ends_with('\\')) dir_name += '/';
  // Checked after the slash is added, so a name of exactly kMax16 bytes without one is refused.
  if (dir_name.size() > kMax16) return unexpected(IoFailure::from_errno(ENAMETOOLONG));
  pending_.push_back(PendingEntry{std::move(dir_name), false});
  return complete_ready_entries();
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
  // CRC and sizes start as zero here and in the header; `seal` fills in both copies.
  entries_.push_back({std::string(name), flags, method, 0, 0, 0, offset, external_attributes});
  return offset;
}

void ZipWriter::seal(size_t header_offset, uint32_t crc32, uint64_t compressed_size,
                     uint64_t uncompressed_size) {
  using namespace local_header;
  // Entries keep an offset rather than a pointer, because appending chunks can reallocate the
  // buffer.
  const std::span<uint8_t> header(buffer_.data() + header_offset, kSize);
  store(header, kCrc32, crc32);
  store(header, kCompressedSize, compressed_size);
  store(header, kUncompressedSize, uncompressed_size);
  // The last entry is the one being sealed, as the next header is not begun until this entry
  // leaves the queue.
  CentralEntry& entry = entries_.back();
  entry.crc32 = crc32;
  entry.compressed_size = static_cast<uint32_t>(compressed_size);
  entry.uncompressed_size = static_cast<uint32_t>(uncompressed_size);
}

IoResult<void> ZipWriter::finish() {
  // Draining delivers the outstanding chunks through `put`, so the central directory offset can be
  // read only afterwards.
  TRY(deflate_.drain());
  QUARN_ASSERT(pending_.empty());
  const uint64_t central_offset = buffer_.size();
  for (const auto& entry : entries_) write_central_entry(entry);
  write_end_records(central_offset, buffer_.size() - central_offset);
  return {};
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
  // A capped offset tells readers to take the real one from the ZIP64 extra field appended after
  // the name.
  store(header, kLocalHeaderOffset, std::min(entry.local_header_offset, kMax32));
  append(buffer_, header);
  append(buffer_, entry.name);
  if (zip64) {
    std::array<uint8_t, kExtraBlockHeader + 8> extra{};
    // Each pair is a byte offset and width: the id, then the payload length of 8, then the 64-bit
    // offset.
    store(extra, {0, 2}, kZip64ExtraId);
    store(extra, {2, 2}, 8);
    store(extra, {4, 8}, entry.local_header_offset);
    append(buffer_, extra);
  }
}

void ZipWriter::write_end_records(uint64_t central_offset, uint64_t central_size) {
  const uint64_t count = entries_.size();
  // Equality counts as overflow because a field holding its maximum means the value is in the
  // ZIP64 record.
  if (count >= kMax16 || central_offset >= kMax32 || central_size >= kMax32) {
    const uint64_t zip64_offset = buffer_.size();
    {
      using namespace zip64_end_record;
      std::array<uint8_t, kSize> record{};
      store(record, kSignatureField, kSignature);
      // The size leaves out the signature and the size field itself, so it counts from the version
      // field onward.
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
  // Values that fit are stored as they are; larger ones become the maximum, which sends readers to
  // the ZIP64 record.
  store(record, kDiskEntries, std::min(count, kMax16));
  store(record, kTotalEntries, std::min(count, kMax16));
  store(record, kCentralSize, std::min(central_size, kMax32));
  store(record, kCentralOffset, std::min(central_offset, kMax32));
  append(buffer_, record);
}

}  // namespace quarn::zip
