// The ZIP reader: finds the end records (ZIP64 included) and walks the
// central directory of an archive read at offsets from a RandomAccessSource,
// also when data in front of the archive shifts every offset, and refuses
// entries whose records overlap (zip bombs). It then opens entries one at a
// time: their local header is checked and their content streamed from
// stored or deflate data, held to the declared size, CRC-32 checked at the
// end. Deflate entries share one `EntryDecoder` (an Inflater and its input
// buffer), set up once, so that a small entry costs what its data needs; a
// large one may go to the parallel decoder (`ParallelEntries`). No declared size, offset
// or count makes it read, seek, allocate or produce beyond the source and the headers: besides 16
// bytes per entry while it opens, memory stays bounded whatever the archive holds.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "streams/codecs.hpp"
#include "streams/streams.hpp"

namespace quarn {
class Inflater;
}

namespace quarn::zip {

// One entry as its central-directory header describes it.
struct EntryInfo {
  // UTF-8 when bit 11 is set or a Unix host stored valid UTF-8, else code
  // page 437; as UTF-8 text.
  std::string name;
  std::string comment;  // decoded like the name
  uint16_t version_made_by = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc32 = 0;
  uint32_t external_attributes = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint64_t local_header_offset = 0;  // in the source: data in front included

  // The name when it is safe to join to an output directory: no NUL, not
  // absolute, and its ".." components never climb above its start.
  std::optional<std::string> safe_name() const;
  // The Unix mode: the upper attribute bits for Unix hosts, a mode derived
  // from the MS-DOS attributes for MS-DOS hosts, none otherwise or when the
  // attributes are 0.
  std::optional<mode_t> unix_mode() const;
  bool is_directory() const { return name.ends_with('/'); }
};

// What decoding deflate entries keeps from one entry to the next: the
// Inflater, set up on first use, and the buffer of its input. One entry's
// content uses it at a time; a thread decoding entries keeps its own.
class EntryDecoder {
 public:
  EntryDecoder();
  ~EntryDecoder();
  EntryDecoder(const EntryDecoder&) = delete;
  EntryDecoder& operator=(const EntryDecoder&) = delete;

 private:
  friend class DeflateContent;
  std::unique_ptr<Inflater> inflater_;
  bool ready_ = false;
  bool busy_ = false;  // a content is using it
  std::vector<uint8_t> input_;
};

// An entry whose local header was found and checked: its description and
// where its data lies in the source.
struct LocatedEntry {
  EntryInfo info;
  uint64_t data_start = 0;
  uint64_t data_end = 0;  // clamped to the source's end
};

// How entry data is read from the source: with its read-ahead, by the one
// thread reading the archive, or concurrently with other threads.
enum class Reads { Windowed, Concurrent };

// Which deflate entries are decoded by the parallel decoder (RawInflate:
// the chunks after sync flushes and the marker chunks on the codec
// workers), as gzip members are: those of at least two marker chunks of
// compressed data, from kGzipMarkerThreads codec threads on, that hold at
// least half of the entry data from their start on. Where smaller entries
// follow, the unpacker's workers decode those meanwhile, each on its own
// thread, and the cores are busy already: marker chunks would only add the
// work of their speculation. One entry at a time, so that the threads at
// work stay within twice the codec threads and the memory within one
// decoder's.
class ParallelEntries {
 public:
  // `data_end`: where the archive's entry data ends (its central
  // directory). `marker_chunk` and `wait_for_chunks` as for
  // make_gzip_decoder (other chunks and waiting in tests).
  ParallelEntries(unsigned threads, uint64_t data_end, size_t marker_chunk = kGzipMarkerChunk,
                  bool wait_for_chunks = false)
      : threads_(threads),
        data_end_(data_end),
        marker_chunk_(marker_chunk),
        wait_for_chunks_(wait_for_chunks) {}

  // Whether the deflate data [start, end) is decoded in parallel; then the
  // decoder is taken until `release`.
  bool take(uint64_t start, uint64_t end);
  void release() { busy_.store(false, std::memory_order_release); }
  unsigned threads() const { return threads_; }
  size_t marker_chunk() const { return marker_chunk_; }
  bool wait_for_chunks() const { return wait_for_chunks_; }

 private:
  unsigned threads_;
  uint64_t data_end_;
  size_t marker_chunk_;
  bool wait_for_chunks_;
  std::atomic<bool> busy_{false};
};

// The decoded content of a located entry, read from `source` at offsets and,
// for deflate data, through `decoder`, or through the parallel decoder when
// `parallel` takes the entry; it uses them until it is destroyed and must
// outlive none. Read failures are "corrupt deflate stream", "entry size does
// not match its header" (it converts to InvalidZipArchive) and "Invalid
// checksum", or the source's own; the same bytes come before them either way.
std::unique_ptr<ByteSource> open_content(RandomAccessSource& source, const LocatedEntry& entry,
                                         EntryDecoder& decoder, Reads reads,
                                         ParallelEntries* parallel = nullptr);

// An opened entry: its description and its decoded content, read from the
// reader's source through the reader's decoder; `content` must not outlive
// the reader, nor be alive when the next entry is opened.
struct Entry {
  EntryInfo info;
  std::unique_ptr<ByteSource> content;
};

// An archive opened over a source the caller keeps alive.
class ZipReader {
 public:
  // Finds and checks the end records, every central-directory header and
  // where the entries lie. Fails with InvalidZipArchive or
  // UnsupportedZipArchive and the reader's description ("overlapping
  // entries (possible zip bomb)" among them), or with the source's read
  // failure.
  static Result<ZipReader> open(RandomAccessSource& source);

  uint64_t entry_count() const { return count_; }
  // Where the central directory starts in the source, after the entries.
  uint64_t central_offset() const { return central_offset_; }
  // Locates entry `index` (< entry_count()); in-order access reads each
  // central header once. Fails with "Invalid local file header", "Password
  // required to decrypt file" or "Compression method not supported".
  Result<LocatedEntry> locate(uint64_t index);
  // `locate`, then its `content`.
  Result<Entry> entry(uint64_t index);
  // The content of a located entry through the reader's own decoder, or
  // `parallel`'s, read on the calling thread.
  std::unique_ptr<ByteSource> content(const LocatedEntry& entry,
                                      ParallelEntries* parallel = nullptr);
  RandomAccessSource& source() const { return *source_; }

 private:
  ZipReader(RandomAccessSource& source, uint64_t central_offset, uint64_t central_end,
            uint64_t count, uint64_t front_data)
      : source_(&source),
        central_offset_(central_offset),
        central_end_(central_end),
        count_(count),
        front_data_(front_data),
        cursor_(central_offset),
        decoder_(std::make_unique<EntryDecoder>()) {}
  struct CentralRecord;
  Result<CentralRecord> read_central_header(uint64_t offset) const;
  // Reads exactly out.size() bytes of the central directory at `offset`;
  // false when the directory or the source ends first. Through a window of
  // its own, so that reading the directory in order does not evict the
  // entries' local headers and data from the source's.
  IoResult<bool> read_central(uint64_t offset, std::span<uint8_t> out) const;
  // Reads every central header, then refuses local records and data that
  // overlap each other or the directory.
  Result<void> check_entry_extents() const;
  Result<LocatedEntry> locate_entry(EntryInfo info) const;

  RandomAccessSource* source_;
  uint64_t central_offset_;
  uint64_t central_end_;
  uint64_t count_;
  // Bytes in front of the archive, added to every local header offset.
  uint64_t front_data_;
  // The central header of entry `next_index_` starts at `cursor_`.
  uint64_t next_index_ = 0;
  uint64_t cursor_;
  std::unique_ptr<EntryDecoder> decoder_;  // kept where a move leaves it
  mutable std::vector<uint8_t> central_window_;
  mutable uint64_t central_window_offset_ = 0;
};

}  // namespace quarn::zip
