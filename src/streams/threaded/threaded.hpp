// Stream layers that run the layers below them on a thread of their own, so
// that a codec works on one core while the caller reads files, walks a tree or
// writes entries on another (the pipeline two processes joined by a pipe
// give). This module owns `WorkerSink` and `ReadAheadSource`: each passes the
// bytes through a few fixed-size chunks, so memory stays bounded, and hands
// back the failure of the layer below unchanged. When the system gives no
// thread, each passes the calls straight to the layer below.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "streams/engine/jobs.hpp"
#include "streams/streams.hpp"

namespace quarn {

// Writes to the sink below from a worker thread. `write` copies into a chunk
// and returns; a failure below is returned by a later write, flush or finish.
// `flush` and `finish` wait for every chunk to reach the sink below first.
// Destroyed without `finish`, it drops what is still queued.
class WorkerSink final : public ByteSink {
 public:
  static constexpr size_t kChunkSize = 131072;
  static constexpr size_t kChunkCount = 4;
  explicit WorkerSink(std::unique_ptr<ByteSink> inner);
  ~WorkerSink() override;
  WorkerSink(const WorkerSink&) = delete;
  WorkerSink& operator=(const WorkerSink&) = delete;

  IoResult<size_t> write(std::span<const uint8_t> data) override;
  IoResult<void> flush() override;
  IoResult<void> finish() override;

 private:
  void run();
  // Queues the chunk being filled, if it holds anything.
  void submit(std::unique_lock<std::mutex>& lock);
  // Waits until the worker has written everything queued; its failure if any.
  IoResult<void> drain();
  void stop();

  std::unique_ptr<ByteSink> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<uint8_t>> queued_;
  BufferPool spare_;  // the chunks not queued nor being filled
  std::vector<uint8_t> filling_;
  bool busy_ = false;      // the worker is writing a chunk
  bool stopping_ = false;  // no more chunks will come
  std::optional<IoFailure> failure_;
  std::thread worker_;
};

// Reads the source below ahead of the caller from a worker thread, a few
// chunks at most. Pieces the source below hands over whole (`read_piece`)
// pass through as they are, one of the few entries queued each, and
// `read_piece` hands them on whole; bytes the source copies go through this
// layer's chunks. A failure below is returned once the bytes read before it
// have been delivered.
class ReadAheadSource final : public ByteSource {
 public:
  static constexpr size_t kChunkSize = 131072;
  static constexpr size_t kChunkCount = 4;
  explicit ReadAheadSource(std::unique_ptr<ByteSource> inner);
  ~ReadAheadSource() override;
  ReadAheadSource(const ReadAheadSource&) = delete;
  ReadAheadSource& operator=(const ReadAheadSource&) = delete;

  IoResult<size_t> read(std::span<uint8_t> buf) override;
  IoResult<SourcePiece> read_piece(std::span<uint8_t> scratch) override;

 private:
  // A chunk of this layer's, filled, or a piece handed over by the source.
  struct Ready {
    std::vector<uint8_t> chunk;
    SourcePiece piece;  // with `keep`: the piece, else the chunk holds the bytes
    std::span<const uint8_t> bytes() const { return piece.keep ? piece.bytes : chunk; }
  };
  void run();
  // Makes `current_` hold bytes still to hand out, waiting for the worker;
  // false at the end of the data.
  IoResult<bool> next_ready();

  std::unique_ptr<ByteSource> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Ready> ready_;  // in order, at most kChunkCount
  BufferPool spare_;         // the chunks to fill
  Ready current_;            // the entry being handed out
  size_t current_pos_ = 0;
  bool ended_ = false;     // the worker read the end or a failure
  bool stopping_ = false;  // the reader has gone
  std::optional<IoFailure> failure_;
  std::thread worker_;
};

}  // namespace quarn
