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
  for (;;) {
    changed_.wait(lock, [&] { return !spare_.empty() || stopping_; });
    if (stopping_) return;
    std::vector<uint8_t> chunk = spare_.take();
    lock.unlock();
    // Fill the chunk; bytes read before a failure are still delivered.
    chunk.resize(kChunkSize);
    size_t used = 0;
    std::optional<IoFailure> failed;
    while (used < chunk.size()) {
      auto n = inner_->read(std::span(chunk).subspan(used));
      if (!n) {
        failed = std::move(n).error();
        break;
      }
      if (*n == 0) break;
      used += *n;
    }
    chunk.resize(used);
    lock.lock();
    if (used > 0) ready_.push_back(std::move(chunk));
    // A short chunk means the data ended: the source is not read again.
    const bool last = failed || used < kChunkSize;
    if (last) {
      failure_ = std::move(failed);
      ended_ = true;
    }
    changed_.notify_all();
    if (last) return;
  }
}

IoResult<size_t> ReadAheadSource::read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  if (!worker_.joinable()) return inner_->read(buf);
  if (current_pos_ == current_.size()) {
    std::unique_lock lock(mutex_);
    if (current_.capacity() != 0) {
      // Kept at its size, so that refilling it does not clear it first.
      spare_.give(std::move(current_));
      current_ = std::vector<uint8_t>();
      current_pos_ = 0;
      changed_.notify_all();
    }
    changed_.wait(lock, [&] { return !ready_.empty() || ended_; });
    if (ready_.empty()) {
      if (failure_) return unexpected(*failure_);
      return size_t{0};
    }
    current_ = std::move(ready_.front());
    ready_.pop_front();
    current_pos_ = 0;
  }
  // The chunk being handed out is this thread's alone.
  const size_t n = std::min(buf.size(), current_.size() - current_pos_);
  std::memcpy(buf.data(), current_.data() + current_pos_, n);
  current_pos_ += n;
  return n;
}

}  // namespace quarn
