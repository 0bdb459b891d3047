/*
 * Moves bytes between sources and sinks that may take or give fewer than asked, with loops on top
 * that finish the job. Memory, files and buffers in front of another layer implement the same read
 * and write calls, so the copying loops work on any of them. A read of 0 bytes ends the loops, and
 * failures are passed straight up. Buffered output reaches the inner sink only when the buffer
 * fills or on flush or finish.
 */
#include "streams/streams.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace quarn {

// The assertion guards the loop: a sink that accepted 0 bytes of a non-empty span would keep it
// running forever.
IoResult<void> ByteSink::write_all(std::span<const uint8_t> data) {
  while (!data.empty()) {
    TRY_ASSIGN(const size_t n, write(data));
    QUARN_ASSERT(n > 0 && n <= data.size());
    data = data.subspan(n);
  }
  return {};
}

// Less than `buf.size()` comes back only when the source ended first, so a caller detects a short
// input by comparing the two.
IoResult<size_t> ByteSource::read_full(std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    TRY_ASSIGN(const size_t n, read(buf.subspan(done)));
    if (n == 0) break;
    done += n;
  }
  return done;
}

IoResult<SourcePiece> ByteSource::read_piece(std::span<uint8_t> scratch) {
  TRY_ASSIGN(const size_t n, read(scratch));
  // The bytes lie in the caller's `scratch`, so the piece has no owner and holds only until
  // `scratch` is reused.
  return SourcePiece{scratch.first(n), nullptr};
}

IoResult<void> copy_all(ByteSource& source, ByteSink& sink) {
  std::array<uint8_t, kCopyBufferSize> buf;
  for (;;) {
    TRY_ASSIGN(const SourcePiece piece, source.read_piece(buf));
    if (piece.bytes.empty()) return {};
    // A piece handed over whole can be larger than `buf`, so it is written in parts of at most
    // `kMaxCopyWrite`.
    for (auto rest = piece.bytes; !rest.empty();) {
      const auto part = rest.first(std::min(rest.size(), kMaxCopyWrite));
      TRY(sink.write_all(part));
      rest = rest.subspan(part.size());
    }
  }
}

IoResult<void> discard_all(ByteSource& source) {
  std::array<uint8_t, kCopyBufferSize> buf;
  for (;;) {
    TRY_ASSIGN(const size_t n, source.read(buf));
    if (n == 0) return {};
  }
}

IoResult<size_t> MemorySink::write(std::span<const uint8_t> data) {
  TRY(grow_zip_buffer([&] { bytes_.insert(bytes_.end(), data.begin(), data.end()); }));
  return data.size();
}

IoResult<size_t> FileSink::write(std::span<const uint8_t> data) {
  TRY_ASSIGN(const size_t n, file_.write(data));
  // Without this, a write that makes no progress would trip the assertion in `write_all` instead
  // of being reported as a full disk.
  if (n == 0 && !data.empty())
    return unexpected(IoFailure::file_operation(ENOSPC, "write to file", file_.path()));
  return n;
}

IoResult<std::unique_ptr<FileSource>> FileSource::open(const std::string& path) {
  TRY_ASSIGN(File file, File::open_read(path));
  TRY_ASSIGN(const struct stat st, file.status());
  const bool regular = S_ISREG(st.st_mode);
  // Only a regular file's `st_size` is used; anything else gets size 0, with `regular` telling it
  // from an empty file.
  const uint64_t size = regular ? static_cast<uint64_t>(st.st_size) : 0;
  return std::make_unique<FileSource>(std::move(file), size, FileId::of(st), regular);
}

IoResult<size_t> FileSource::read_at(uint64_t offset, std::span<uint8_t> buf) {
  TRY_ASSIGN(const size_t n, read_at_uncounted(offset, buf));
  // What was asked for, not what was read ahead: the window reads some bytes
  // more than once.
  count_file_read(n);
  return n;
}

// Leaves the window alone, which `read_at` changes without a lock.
IoResult<size_t> FileSource::read_at_concurrently(uint64_t offset, std::span<uint8_t> buf) {
  TRY_ASSIGN(const size_t n, file_.read_at(offset, buf));
  count_file_read(n);
  return n;
}

IoResult<size_t> FileSource::read_at_uncounted(uint64_t offset, std::span<uint8_t> buf) {
  if (buf.size() >= kReadAheadSize) return file_.read_at(offset, buf);
  const bool in_window = offset >= window_offset_ && offset - window_offset_ < window_.size();
  // A request running past the window's end reloads from its own offset: with 100 bytes held from
  // 1000, 20 bytes at 1090 need 110, so the window moves to 1090.
  if (!in_window || offset - window_offset_ + buf.size() > window_.size()) {
    // Small reads at nearby offsets (a ZIP's headers, names and short
    // entries) come from one read of the region ahead.
    window_.resize(kReadAheadSize);
    auto filled = file_.read_at(offset, window_);
    if (!filled) {
      // The window was already resized for the read, so its contents must not be served later.
      window_.clear();
      return unexpected(std::move(filled).error());
    }
    window_.resize(*filled);
    window_offset_ = offset;
  }
  const size_t n = std::min<uint64_t>(buf.size(), window_.size() - (offset - window_offset_));
  std::memcpy(buf.data(), window_.data() + (offset - window_offset_), n);
  return n;
}

IoResult<size_t> MemorySource::read_at(uint64_t offset, std::span<uint8_t> buf) {
  if (offset >= bytes_.size() || buf.empty()) return size_t{0};
  const size_t n = std::min<uint64_t>(buf.size(), bytes_.size() - offset);
  std::memcpy(buf.data(), bytes_.data() + offset, n);
  return n;
}

BufferedWriter::BufferedWriter(std::unique_ptr<ByteSink> inner, size_t capacity)
    : inner_(std::move(inner)), buf_(capacity) {}

IoResult<void> BufferedWriter::drain() {
  if (used_ > 0) {
    TRY(inner_->write_all({buf_.data(), used_}));
    // Reset only after the write succeeded.
    used_ = 0;
  }
  return {};
}

// May take only part of `data`. With 10 KiB free in a 64 KiB buffer, a 100 KiB write takes 10 KiB
// and drains; the next call from `write_all` passes the other 90 KiB straight through.
IoResult<size_t> BufferedWriter::write(std::span<const uint8_t> data) {
  // Large writes bypass the buffer once it is empty: no copy, one system call.
  if (used_ == 0 && data.size() >= buf_.size()) {
    TRY(inner_->write_all(data));
    return data.size();
  }
  const size_t n = std::min(data.size(), buf_.size() - used_);
  std::memcpy(buf_.data() + used_, data.data(), n);
  used_ += n;
  if (used_ == buf_.size()) TRY(drain());
  return n;
}

IoResult<void> BufferedWriter::flush() {
  TRY(drain());
  return inner_->flush();
}

// Draining comes first, as the inner sink must have every byte before it is finished.
IoResult<void> BufferedWriter::finish() {
  TRY(drain());
  return inner_->finish();
}

BufferedReader::BufferedReader(std::unique_ptr<ByteSource> inner, size_t capacity)
    : inner_(std::move(inner)), buf_(capacity, 0) {}

IoResult<size_t> BufferedReader::read(std::span<uint8_t> buf) {
  if (pos_ == end_) {
    // A request at least as large as the buffer goes straight to the source.
    if (buf.size() >= buf_.size()) return inner_->read(buf);
    TRY_ASSIGN(end_, inner_->read(buf_));
    // At the end both positions are 0, so a further read asks the source again.
    pos_ = 0;
    if (end_ == 0) return size_t{0};
  }
  const size_t n = std::min(buf.size(), end_ - pos_);
  std::memcpy(buf.data(), buf_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace quarn
