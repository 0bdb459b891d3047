#include "streams/gzip/parallel_deflate.hpp"

#include <algorithm>

#include "utils/threads.hpp"

namespace quarn {

namespace {

// Two chunks in flight per worker (the running one's input and output, the
// waiting one's input) and the worker's zlib state.
constexpr uint64_t kMemoryPerWorker = 3 * kDeflateChunkSize + 512 * 1024;
// What the smallest job counts for in flight: its buffers and zlib's state.
constexpr size_t kLightestJob = 4096;
// Streams this long or longer (most of a gzip stream, the larger ZIP
// entries) take the buffers of earlier chunks; a small ZIP entry gets buffers
// of its own size, so that thousands in flight hold little memory.
constexpr size_t kPooledFrom = 64 * 1024;

JobLimits limits() {
  const unsigned workers = codec_threads_within_memory(kMemoryPerWorker);
  // As many chunks wait as there are workers. A chunk's time depends on its
  // bytes (10 to 67 ms for the MiBs of text, source and binaries of one
  // file), so a slow chunk at the front holds back the results of several
  // fast ones behind it; with a quarter more the workers ran out of chunks
  // behind it (13.5 of 15 busy at best, 14.2 with as many).
  return {workers, workers, kDeflateChunkSize};
}

}  // namespace

// Held chunks at most: the fine tail's reach and the chunk it ends in.
constexpr size_t kMostHeld = kDeflateTailLimit / kDeflateChunkSize + 1;

// Each pool keeps a buffer for every full chunk in flight or held and the
// one being filled.
ParallelDeflate::ParallelDeflate(IoFailure out_of_memory, Put put)
    : limits_(limits()),
      put_(std::move(put)),
      spare_inputs_(limits_.full_jobs() + kMostHeld + 1),
      spare_outputs_(limits_.full_jobs() + 1),
      jobs_(limits_, std::move(out_of_memory),
            [this](Compressed result) { return this->put(std::move(result)); }) {}

IoResult<size_t> ParallelDeflate::write(std::span<const uint8_t> data) {
  if (data.empty()) return size_t{0};
  if (chunk_.size() == kDeflateChunkSize) {
    held_.push_back(std::move(chunk_));
    chunk_ = std::vector<uint8_t>();
  }
  const size_t n = std::min(data.size(), kDeflateChunkSize - chunk_.size());
  if (chunk_.capacity() < kDeflateChunkSize && chunk_.size() + n >= kPooledFrom) {
    std::vector<uint8_t> pooled = spare_inputs_.take();
    pooled.reserve(kDeflateChunkSize);
    pooled.assign(chunk_.begin(), chunk_.end());
    chunk_.swap(pooled);
  }
  chunk_.insert(chunk_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
  segment_ += n;
  TRY(submit_whole_chunks());
  return n;
}

IoResult<void> ParallelDeflate::submit_whole_chunks() {
  while (!held_.empty() &&
         submitted_ + kDeflateChunkSize + deflate_tail_reach(segment_) <= segment_) {
    std::vector<uint8_t> chunk = std::move(held_.front());
    held_.pop_front();
    TRY(submit(std::move(chunk), ChunkEnd::Sync));
  }
  return {};
}

IoResult<void> ParallelDeflate::flush() {
  if (segment_ == 0 && stream_started_) return {};
  return end_segment(ChunkEnd::Sync);
}

IoResult<void> ParallelDeflate::end() {
  TRY(end_segment(ChunkEnd::Final));
  stream_started_ = false;
  return {};
}

IoResult<void> ParallelDeflate::drain() { return jobs_.drain(); }

IoResult<void> ParallelDeflate::end_segment(ChunkEnd end) {
  held_.push_back(std::move(chunk_));
  chunk_ = std::vector<uint8_t>();
  const uint64_t fine_from = segment_ - deflate_fine_tail(segment_);
  std::vector<uint8_t> piece;  // of the fine tail, being gathered
  while (!held_.empty()) {
    std::vector<uint8_t> buffer = std::move(held_.front());
    held_.pop_front();
    const bool last = held_.empty();
    if (submitted_ + buffer.size() <= fine_from) {
      // Before the fine tail, which is then empty if this is the last one.
      TRY(submit(std::move(buffer), last ? end : ChunkEnd::Sync));
      continue;
    }
    size_t at = 0;
    if (submitted_ < fine_from) {
      // The chunk the fine tail starts in: its head is a chunk of its own.
      at = static_cast<size_t>(fine_from - submitted_);
      TRY(submit(
          std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(at)),
          ChunkEnd::Sync));
    }
    while (at < buffer.size()) {
      if (piece.capacity() == 0) piece.reserve(kDeflatePieceSize);
      const size_t n = std::min(kDeflatePieceSize - piece.size(), buffer.size() - at);
      const auto from = buffer.begin() + static_cast<std::ptrdiff_t>(at);
      piece.insert(piece.end(), from, from + static_cast<std::ptrdiff_t>(n));
      at += n;
      // The fine tail is whole pieces: the last one ends with the segment.
      if (piece.size() == kDeflatePieceSize) {
        TRY(submit(std::move(piece), last && at == buffer.size() ? end : ChunkEnd::Sync));
        piece = std::vector<uint8_t>();
      }
    }
    // Freed, not kept: the tail's pieces hold its bytes now.
    QUARN_ASSERT(piece.empty() || !last);
  }
  segment_ = 0;
  submitted_ = 0;
  return {};
}

IoResult<void> ParallelDeflate::submit(std::vector<uint8_t> input, ChunkEnd end) {
  stream_started_ = true;
  ++chunks_;
  submitted_ += input.size();
  const size_t weight = std::max(input.size(), kLightestJob);
  std::vector<uint8_t> out =
      input.size() >= kPooledFrom ? spare_outputs_.take() : std::vector<uint8_t>();
  return jobs_.submit(
      [input = std::move(input), out = std::move(out), end]() mutable {
        auto chunk = deflate_chunk(input, end, std::move(out));
        if (!chunk) return IoResult<Compressed>(unexpected(std::move(chunk).error()));
        return IoResult<Compressed>(Compressed{std::move(*chunk), std::move(input)});
      },
      weight);
}

IoResult<void> ParallelDeflate::put(Compressed result) {
  TRY(put_(result.chunk));
  if (result.input.size() >= kPooledFrom) spare_outputs_.give(std::move(result.chunk.data));
  if (result.input.capacity() >= kDeflateChunkSize) spare_inputs_.give(std::move(result.input));
  return {};
}

}  // namespace quarn
