#include "streams/threaded/threaded.hpp"

#include <algorithm>
#include <cstring>

#include "utils/threads.hpp"

namespace quarn {

namespace {

// The only chunks a layer has: a writer or reader waits for a spare one.
BufferPool make_chunks(size_t count, size_t size) {
  BufferPool chunks(count);
  for (size_t i = 0; i < count; ++i) {
    std::vector<uint8_t> chunk;
    chunk.reserve(size);
    chunks.give(std::move(chunk));
  }
  return chunks;
}

// Tells the worker to leave and waits for it.
void stop_worker(std::mutex& mutex, std::condition_variable& changed, bool& stopping,
                 std::thread& worker) {
  {
    std::lock_guard lock(mutex);
    stopping = true;
  }
  changed.notify_all();
  if (worker.joinable()) worker.join();
}

}  // namespace

WorkerSink::WorkerSink(std::unique_ptr<ByteSink> inner)
    : inner_(std::move(inner)), spare_(make_chunks(kChunkCount, kChunkSize)) {
  if (auto thread = start_thread([this] { run(); })) worker_ = std::move(*thread);
}

WorkerSink::~WorkerSink() { stop(); }

void WorkerSink::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return !queued_.empty() || stopping_; });
    if (stopping_) return;
    std::vector<uint8_t> chunk = std::move(queued_.front());
    queued_.pop_front();
    busy_ = true;
    lock.unlock();
    IoResult<void> written = inner_->write_all(chunk);
    lock.lock();
    busy_ = false;
    if (!written && !failure_) failure_ = std::move(written).error();
    // After a failure nothing more is written: the caller gives up.
    if (failure_) queued_.clear();
    chunk.clear();
    spare_.give(std::move(chunk));
    changed_.notify_all();
  }
}

IoResult<size_t> WorkerSink::write(std::span<const uint8_t> data) {
  if (data.empty()) return size_t{0};
  if (!worker_.joinable()) return inner_->write(data);
  if (filling_.capacity() == 0) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !spare_.empty() || failure_; });
    if (failure_) return unexpected(*failure_);
    filling_ = spare_.take();
  }
  // The chunk being filled is this thread's alone: copy without the lock.
  const size_t n = std::min(data.size(), kChunkSize - filling_.size());
  filling_.insert(filling_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
  if (filling_.size() == kChunkSize) {
    std::unique_lock lock(mutex_);
    if (failure_) return unexpected(*failure_);
    submit(lock);
  }
  return n;
}

void WorkerSink::submit(std::unique_lock<std::mutex>&) {
  if (filling_.capacity() == 0) return;
  if (filling_.empty()) {
    spare_.give(std::move(filling_));
  } else {
    queued_.push_back(std::move(filling_));
  }
  filling_ = std::vector<uint8_t>();
  changed_.notify_all();
}

IoResult<void> WorkerSink::drain() {
  std::unique_lock lock(mutex_);
  submit(lock);
  changed_.wait(lock, [&] { return (queued_.empty() && !busy_) || failure_; });
  if (failure_) return unexpected(*failure_);
  return {};
}

IoResult<void> WorkerSink::flush() {
  if (!worker_.joinable()) return inner_->flush();
  TRY(drain());
  // The worker is idle until the next chunk: the sink below is ours meanwhile.
  return inner_->flush();
}

IoResult<void> WorkerSink::finish() {
  if (!worker_.joinable()) return inner_->finish();
  TRY(drain());
  stop();
  return inner_->finish();
}

void WorkerSink::stop() { stop_worker(mutex_, changed_, stopping_, worker_); }

ReadAheadSource::ReadAheadSource(std::unique_ptr<ByteSource> inner)
    : inner_(std::move(inner)), spare_(make_chunks(kChunkCount, kChunkSize)) {
  if (auto thread = start_thread([this] { run(); })) worker_ = std::move(*thread);
}

ReadAheadSource::~ReadAheadSource() { stop_worker(mutex_, changed_, stopping_, worker_); }

void ReadAheadSource::run() {
  std::unique_lock lock(mutex_);
  std::vector<uint8_t> chunk;  // being filled when it has memory
  size_t used = 0;
  for (;;) {
    changed_.wait(lock, [&] {
      return stopping_ ||
             (ready_.size() < kChunkCount && (chunk.capacity() > 0 || !spare_.empty()));
    });
    if (stopping_) return;
    if (chunk.capacity() == 0) {
      chunk = spare_.take();
      used = 0;
    }
    lock.unlock();
    // Fill the chunk, up to a piece the source hands over whole; bytes read
    // before a failure are still delivered.
    chunk.resize(kChunkSize);
    SourcePiece piece;
    std::optional<IoFailure> failed;
    bool ended = false;
    while (used < chunk.size()) {
      auto got = inner_->read_piece(std::span(chunk).subspan(used));
      if (!got) {
        failed = std::move(got).error();
        break;
      }
      if (got->bytes.empty()) {
        ended = true;
        break;
      }
      if (got->keep) {
        piece = std::move(*got);
        break;
      }
      used += got->bytes.size();
    }
    const bool last = failed || ended;
    lock.lock();
    if (used > 0 && (used == chunk.size() || piece.keep || last)) {
      chunk.resize(used);
      ready_.push_back({std::move(chunk), {}});
      chunk = std::vector<uint8_t>();
    }
    if (piece.keep) ready_.push_back({{}, std::move(piece)});
    if (last) {
      // The source is not read again after its end.
      failure_ = std::move(failed);
      ended_ = true;
    }
    changed_.notify_all();
    if (last) {
      spare_.give(std::move(chunk));
      return;
    }
  }
}

IoResult<bool> ReadAheadSource::next_ready() {
  if (current_pos_ < current_.bytes().size()) return true;
  // Dropped before the lock: giving a piece back may take its source's.
  current_.piece = SourcePiece{};
  std::unique_lock lock(mutex_);
  if (current_.chunk.capacity() != 0) {
    // Kept at its size, so that refilling it does not clear it first.
    spare_.give(std::move(current_.chunk));
    current_.chunk = std::vector<uint8_t>();
  }
  current_pos_ = 0;
  changed_.wait(lock, [&] { return !ready_.empty() || ended_; });
  if (ready_.empty()) {
    if (failure_) return unexpected(*failure_);
    return false;
  }
  current_ = std::move(ready_.front());
  ready_.pop_front();
  changed_.notify_all();
  return true;
}

IoResult<size_t> ReadAheadSource::read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  if (!worker_.joinable()) return inner_->read(buf);
  TRY_ASSIGN(const bool any, next_ready());
  if (!any) return size_t{0};
  // The entry being handed out is this thread's alone.
  const auto bytes = current_.bytes().subspan(current_pos_);
  const size_t n = std::min(buf.size(), bytes.size());
  std::memcpy(buf.data(), bytes.data(), n);
  current_pos_ += n;
  return n;
}

IoResult<SourcePiece> ReadAheadSource::read_piece(std::span<uint8_t> scratch) {
  if (!worker_.joinable()) return inner_->read_piece(scratch);
  TRY_ASSIGN(const bool any, next_ready());
  if (!any) return SourcePiece{};
  if (!current_.piece.keep) {
    TRY_ASSIGN(const size_t n, read(scratch));
    return SourcePiece{scratch.first(n), nullptr};
  }
  // A piece is passed on whole, or what is left of it.
  SourcePiece piece{current_.piece.bytes.subspan(current_pos_), std::move(current_.piece.keep)};
  current_.piece = SourcePiece{};
  current_pos_ = 0;
  return piece;
}

}  // namespace quarn
