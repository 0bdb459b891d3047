#include "streams/gzip/parallel_deflate.hpp"

#include <algorithm>

#include "utils/threads.hpp"

namespace quarn {

namespace {

// A chunk's input and its output at once, with zlib's own state.
constexpr uint64_t kMemoryPerWorker = 2 * kDeflateChunkSize + 512 * 1024;
// What the smallest job counts for in flight: its buffers and zlib's state.
constexpr size_t kLightestJob = 4096;
// Streams this long or longer (most of a gzip stream, the larger ZIP
// entries) take the buffers of earlier chunks; a small ZIP entry gets buffers
// of its own size, so that thousands in flight hold little memory.
constexpr size_t kPooledFrom = 64 * 1024;

JobLimits limits() {
  const unsigned workers = codec_threads_within_memory(kMemoryPerWorker);
  // A quarter more chunks wait than there are workers: deflate takes about
  // the same time for every chunk, so few are needed to keep them busy.
  return {workers, workers / 4 + 1, kDeflateChunkSize};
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
