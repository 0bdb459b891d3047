// Byte streams. This module owns the two stream interfaces every layer of a
// compression or decompression stack implements (`ByteSink`, `ByteSource`),
// the file, memory and buffer layers, `copy_all`, and the factories for the
// four stream codecs (`make_encoder`, `make_decoder`), the one entry per
// codec; stacks.hpp puts them together. Each layer owns the one below it. A
// sink stack is finished explicitly with `finish()` on success; destructors
// only release resources.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "error/error.hpp"
#include "extension/format_kind.hpp"
#include "utils/fs.hpp"
#include "utils/threads.hpp"

namespace quarn {

// The piece size in which the commands copy a whole stream. With 8 KiB pieces
// a 200 MiB copy costs 25,600 system calls each way, a quarter of the wall
// time of a gzip or Zstandard decompression; 128 KiB is also the block size
// libzstd works in.
inline constexpr size_t kCopyBufferSize = 128 * 1024;
// The largest write of a piece a source hands over whole: writing 200 MiB
// to the page cache took 0.07 s in writes of 128 KiB to 1 MiB, 0.09 to
// 0.29 s in writes of 4 MiB.
inline constexpr size_t kMaxCopyWrite = size_t{1} << 20;

// A writable byte stream that owns the sink below it.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Accepts a non-empty prefix of `data` (unless data is empty) and says how
  // many bytes it took.
  virtual IoResult<size_t> write(std::span<const uint8_t> data) = 0;
  // Repeats `write` until every byte is accepted.
  IoResult<void> write_all(std::span<const uint8_t> data);
  // Pushes everything buffered down to the bottom of the stack (an encoder
  // emits its codec's flush marker), then flushes the sink below.
  virtual IoResult<void> flush() = 0;
  // Writes this layer's end of stream (trailer), then finishes the sink below.
  // Called once, on the success path; a failure here is a real failure.
  virtual IoResult<void> finish() = 0;
};

// The next bytes of a source, either copied into the caller's buffer or
// handed over where the source holds them: `keep` then owns the memory
// `bytes` views, and dropping it (on any thread, also after the source has
// gone) gives that memory back to the source. Empty bytes: the data ended.
struct SourcePiece {
  std::span<const uint8_t> bytes;
  std::shared_ptr<const void> keep;  // null: `bytes` are in the caller's buffer
};

class FileSource;

// A readable byte stream that owns the source below it.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills up to buf.size() bytes; 0 means the end of the data.
  virtual IoResult<size_t> read(std::span<uint8_t> buf) = 0;
  // Reads until `buf` is full or the data ends; returns how many bytes.
  IoResult<size_t> read_full(std::span<uint8_t> buf);
  // The same bytes as `read` into `scratch` (non-empty) would give, as a
  // piece: a source that holds large pieces of its output in buffers of its
  // own hands them over whole instead of copying them, of any size. By
  // default, `read` into `scratch`. Calls of `read` and `read_piece` may
  // alternate; the bytes follow one another either way.
  virtual IoResult<SourcePiece> read_piece(std::span<uint8_t> scratch);
  // A regular file whose byte k is this stream's byte k (the file read from
  // its start, through buffers), for readers ahead of the stream on other
  // threads (FileSource::read_ahead_at); null when there is none (a pipe, a
  // decoder's output).
  virtual FileSource* offsets_file() { return nullptr; }
};

// A source that can be read at any offset: a plain file or a memory buffer.
class RandomAccessSource {
 public:
  virtual ~RandomAccessSource() = default;
  virtual uint64_t size() const = 0;
  // Reads up to buf.size() bytes at `offset`; fewer only at the end.
  virtual IoResult<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) = 0;
  // The same, safe to call from several threads at once (and alongside
  // `read_at`): no read-ahead is kept or used.
  virtual IoResult<size_t> read_at_concurrently(uint64_t offset, std::span<uint8_t> buf) = 0;
};

// Copies `source` to its end into `sink` in kCopyBufferSize pieces, or in
// the pieces the source hands over whole; the first read or write failure
// ends the copy. The sink is not finished.
IoResult<void> copy_all(ByteSource& source, ByteSink& sink);

// Reads `source` to its end and drops the bytes, so that every decoder in it
// reaches its end of stream and checks its trailer; the first read failure
// is returned.
IoResult<void> discard_all(ByteSource& source);

// An output file as a sink, at the bottom of a stack or as the target of a
// copy; finishing closes it.
class FileSink final : public ByteSink {
 public:
  explicit FileSink(File file) : file_(std::move(file)) {}
  IoResult<size_t> write(std::span<const uint8_t> data) override;
  IoResult<void> flush() override { return {}; }
  IoResult<void> finish() override { return file_.close(); }
  File& file() { return file_; }

 private:
  File file_;
};

// Collects everything written into memory (a ZIP decoded whole before it is read).
class MemorySink final : public ByteSink {
 public:
  IoResult<size_t> write(std::span<const uint8_t> data) override;
  IoResult<void> flush() override { return {}; }
  IoResult<void> finish() override { return {}; }
  std::vector<uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
};

// An input file: read in order as a stream, or at offsets.
class FileSource final : public ByteSource, public RandomAccessSource {
 public:
  // Takes the file's size and identity once, for random access.
  static IoResult<std::unique_ptr<FileSource>> open(const std::string& path);
  FileSource(File file, uint64_t size, FileId id, bool regular = true)
      : file_(std::move(file)), size_(size), id_(id), regular_(regular) {}
  IoResult<size_t> read(std::span<uint8_t> buf) override { return file_.read(buf); }
  FileSource* offsets_file() override { return regular_ ? this : nullptr; }
  // Reads at `offset` ahead of the stream, safe from any thread alongside
  // every other call; not counted as read, since the stream counts those
  // bytes when it reads them.
  IoResult<size_t> read_ahead_at(uint64_t offset, std::span<uint8_t> buf) {
    return file_.read_at(offset, buf);
  }
  uint64_t size() const override { return size_; }
  IoResult<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) override;
  IoResult<size_t> read_at_concurrently(uint64_t offset, std::span<uint8_t> buf) override;
  const std::string& path() const { return file_.path(); }
  // Which file is being read, whatever name leads to it.
  const FileId& id() const { return id_; }
  // A regular file: reading it never waits for data to come (a pipe's does).
  bool regular() const { return regular_; }

 private:
  static constexpr size_t kReadAheadSize = 65536;
  IoResult<size_t> read_at_uncounted(uint64_t offset, std::span<uint8_t> buf);
  File file_;
  uint64_t size_;
  FileId id_;
  bool regular_;
  // What the last small read_at fetched: bytes from window_offset_ on.
  std::vector<uint8_t> window_;
  uint64_t window_offset_ = 0;
};

// A byte buffer read at offsets (a ZIP decoded into memory).
class MemorySource final : public RandomAccessSource {
 public:
  explicit MemorySource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  uint64_t size() const override { return bytes_.size(); }
  IoResult<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) override;
  IoResult<size_t> read_at_concurrently(uint64_t offset, std::span<uint8_t> buf) override {
    return read_at(offset, buf);
  }

 private:
  std::vector<uint8_t> bytes_;
};

// Collects small writes into one buffer (65,536 bytes by default) and writes
// it out when full, on flush and on finish.
class BufferedWriter final : public ByteSink {
 public:
  static constexpr size_t kDefaultCapacity = 65536;
  explicit BufferedWriter(std::unique_ptr<ByteSink> inner, size_t capacity = kDefaultCapacity);
  IoResult<size_t> write(std::span<const uint8_t> data) override;
  IoResult<void> flush() override;
  IoResult<void> finish() override;

 private:
  IoResult<void> drain();
  std::unique_ptr<ByteSink> inner_;
  std::vector<uint8_t> buf_;
  size_t used_ = 0;
};

// Reads the source below in large pieces (65,536 bytes by default).
class BufferedReader final : public ByteSource {
 public:
  static constexpr size_t kDefaultCapacity = 65536;
  explicit BufferedReader(std::unique_ptr<ByteSource> inner, size_t capacity = kDefaultCapacity);
  IoResult<size_t> read(std::span<uint8_t> buf) override;
  FileSource* offsets_file() override { return inner_->offsets_file(); }

 private:
  std::unique_ptr<ByteSource> inner_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// Wraps `inner` in the encoder of a stream format with the program's fixed
// settings. Tar and Zip are not stream formats: passing one is a broken
// invariant. Fails only when the codec cannot be initialised.
Result<std::unique_ptr<ByteSink>> make_encoder(FormatKind kind, std::unique_ptr<ByteSink> inner);

// How much of the cores a decoder may take: `Spare` where the decoded bytes
// go somewhere that wants cores of its own (an unpacker creating files):
// speculative decoding (gzip's marker chunks) there takes at most half the
// codec threads, and none where that half is too few for it to pay.
enum class DecoderCores { All, Spare };

// Wraps `inner` in the decoder of a stream format (same rules as above),
// decoding on up to `threads` codec threads. Decoding failures surface as
// read failures carrying the codec's text.
Result<std::unique_ptr<ByteSource>> make_decoder(FormatKind kind, std::unique_ptr<ByteSource> inner,
                                                 unsigned threads = codec_threads(),
                                                 DecoderCores cores = DecoderCores::All);

}  // namespace quarn
