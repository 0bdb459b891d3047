// The ZIP writer: appends entries to an archive held in a growable byte
// buffer and writes the central directory when finished. Every entry has the
// fixed properties quarn's archives use: version made by Unix 4.6, the time
// 1980-01-01 00:00:00, no encryption, no comments; regular files are deflated
// with mode 0100644, directories stored with mode 040755. ZIP64 end records
// and offset fields are written only when the archive needs them.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "streams/gzip/parallel_deflate.hpp"
#include "streams/streams.hpp"

namespace quarn::zip {

// Builds one archive into a caller-owned buffer, which must be empty at the
// start. File entries are deflated on the codec workers, several small files
// or the chunks of a large one at once, and go into the buffer in the order
// they were begun, so the archive does not depend on the thread count. A
// file of at most one chunk (1 MiB) is one plain deflate stream.
class ZipWriter {
 public:
  explicit ZipWriter(std::vector<uint8_t>& buffer);
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Begins a deflated regular-file entry: its content is written to the
  // returned sink, whose `finish` ends the entry; no other entry may begin
  // before. A content of 4 GiB or more fails with "Large file option has not
  // been set" before any of it is compressed. The sink lives as long as the
  // writer.
  IoResult<ByteSink*> begin_file(std::string_view name);
  // Appends a stored directory entry; "/" is added unless the name already
  // ends in "/" or a backslash.
  IoResult<void> add_directory(std::string_view name);
  // Waits for the entries still being compressed, then writes the central
  // directory and the end records. Called once, last. A compressed entry of
  // 4 GiB or more fails here with "Large file option has not been set".
  IoResult<void> finish();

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

  // An entry begun whose compressed data has not all come back yet; a
  // directory waits here only behind a file entry.
  struct PendingEntry {
    std::string name;
    bool is_file;
    uint64_t first_chunk = 0;  // the number of its first chunk
    uint64_t chunks = 0;       // how many, known once the content has ended
    bool ended = false;
    uint64_t received = 0;
    size_t header_offset = 0;
    bool header_written = false;
    uint32_t crc32 = 0;
    uint64_t compressed_size = 0;
    uint64_t uncompressed_size = 0;
  };

  // The content of the file entry being written.
  class FileContent final : public ByteSink {
   public:
    explicit FileContent(ZipWriter& writer) : writer_(writer) {}
    IoResult<size_t> write(std::span<const uint8_t> data) override;
    IoResult<void> flush() override { return {}; }
    IoResult<void> finish() override;

   private:
    ZipWriter& writer_;
  };

  // A chunk of the oldest pending file entry, in order.
  IoResult<void> put(const DeflatedChunk& chunk);
  // Writes out the entries at the front that are complete.
  IoResult<void> complete_ready_entries();
  // Appends the local header; its CRC and sizes are filled in by `seal`.
  size_t begin_entry(std::string_view name, uint16_t method, uint32_t external_attributes);
  void seal(size_t header_offset, uint32_t crc32, uint64_t compressed_size,
            uint64_t uncompressed_size);
  void write_central_entry(const CentralEntry& entry);
  void write_end_records(uint64_t central_offset, uint64_t central_size);

  std::vector<uint8_t>& buffer_;
  std::vector<CentralEntry> entries_;
  std::deque<PendingEntry> pending_;
  uint64_t content_size_ = 0;  // of the file entry being written
  FileContent content_{*this};
  ParallelDeflate deflate_;  // last: its workers are joined first
};

}  // namespace quarn::zip
