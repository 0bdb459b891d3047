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

// Each pool keeps a buffer for every full chunk in flight and the one being
// filled.
ParallelDeflate::ParallelDeflate(IoFailure out_of_memory, Put put)
    : limits_(limits()),
      put_(std::move(put)),
      spare_inputs_(limits_.full_jobs() + 1),
      spare_outputs_(limits_.full_jobs() + 1),
      jobs_(limits_, std::move(out_of_memory),
            [this](Compressed result) { return this->put(std::move(result)); }) {}

IoResult<size_t> ParallelDeflate::write(std::span<const uint8_t> data) {
  if (data.empty()) return size_t{0};
  if (chunk_.size() == kDeflateChunkSize) TRY(submit(ChunkEnd::Sync));
  const size_t n = std::min(data.size(), kDeflateChunkSize - chunk_.size());
  if (chunk_.capacity() < kDeflateChunkSize && chunk_.size() + n >= kPooledFrom) {
    std::vector<uint8_t> pooled = spare_inputs_.take();
    pooled.reserve(kDeflateChunkSize);
    pooled.assign(chunk_.begin(), chunk_.end());
    chunk_.swap(pooled);
  }
  chunk_.insert(chunk_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

IoResult<void> ParallelDeflate::flush() {
  if (chunk_.empty() && stream_started_) return {};
  return submit(ChunkEnd::Sync);
}

IoResult<void> ParallelDeflate::end() {
  TRY(submit(ChunkEnd::Final));
  stream_started_ = false;
  return {};
}

IoResult<void> ParallelDeflate::drain() { return jobs_.drain(); }

IoResult<void> ParallelDeflate::submit(ChunkEnd end) {
  stream_started_ = true;
  ++chunks_;
  const size_t weight = std::max(chunk_.size(), kLightestJob);
  std::vector<uint8_t> out =
      chunk_.size() >= kPooledFrom ? spare_outputs_.take() : std::vector<uint8_t>();
  return jobs_.submit(
      [input = std::move(chunk_), out = std::move(out), end]() mutable {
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
