// The ZIP writer: appends entries to an archive held in a growable byte
// buffer and writes the central directory when finished. Every entry has the
// fixed properties quarn's archives use: version made by Unix 4.6, the time
// 1980-01-01 00:00:00, no encryption, no comments; regular files are deflated
// with mode 0100644, directories stored with mode 040755. ZIP64 end records
// and offset fields are written only when the archive needs them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace quarn::zip {

// Builds one archive into a caller-owned buffer, which must be empty at the start.
class ZipWriter {
 public:
  explicit ZipWriter(std::vector<uint8_t>& buffer);
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Appends a deflated regular-file entry holding `content`. A content or
  // compressed size of 4 GiB or more fails with "Large file option has not
  // been set" and leaves the buffer as it was.
  IoResult<void> add_file(std::string_view name, std::span<const uint8_t> content);
  // Appends a stored directory entry; "/" is added unless the name already
  // ends in "/" or a backslash.
  IoResult<void> add_directory(std::string_view name);
  // Writes the central directory and the end records. Called once, last.
  void finish();

 private:
  struct CentralEntry {
    std::string name;
    uint16_t flags;
    uint16_t method;
    uint32_t crc32;
    uint32_t compressed_size;
    uint32_t uncompressed_size;
    uint64_t local_header_offset;
    uint32_t external_attributes;
  };

  // Appends the local header; its CRC and sizes are filled in by `seal`.
  size_t begin_entry(std::string_view name, uint16_t method, uint32_t external_attributes);
  void seal(size_t header_offset, uint32_t crc32, uint64_t compressed_size,
            uint64_t uncompressed_size);
  void write_central_entry(const CentralEntry& entry);
  void write_end_records(uint64_t central_offset, uint64_t central_size);

  std::vector<uint8_t>& buffer_;
  std::vector<CentralEntry> entries_;
};

}  // namespace quarn::zip
