// One deflate stream decoded on the codec workers without flush points: the
// stream's input is cut into fixed chunks; each job looks for the first block
// start in its chunk (block_finder.hpp), decodes from there without the
// window (marker_inflate.hpp) until the last 32 KiB decoded are known bytes,
// then with the Inflater, and stops at the first block start past its chunk.
// The caller, which decodes the stream itself from its start, uses a job's
// result only where its own position, a block start, is where the job
// started, and never waits for one: a job not done when the caller gets
// there is of no use, and later jobs are cut further ahead. A result taken
// has its markers replaced on workers of their own, with the known window,
// in place. So a false start, damaged data or a slow worker costs time,
// never bytes: what the caller does not take from a job it decodes itself,
// with zlib's verdicts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "streams/engine/jobs.hpp"
#include "streams/gzip/big_buffer.hpp"
#include "streams/streams.hpp"

namespace quarn {

// What a job decoded. Positions are absolute bits of the input.
struct InflatedChunk {
  uint64_t start = 0;          // where decoding started
  uint64_t start_last = 0;     // the latest start that decodes the same (stored blocks)
  uint64_t end = 0;            // the block start it stopped at; after the final block, byte-aligned
  bool ok = false;             // it decoded from `start` to `end`
  bool final = false;          // the stream's final block ended at `end`
  bool late = false;           // given up: the caller had passed its start
  SymbolBuffer symbols;        // the first part of the output, with markers
  size_t lowest_marker = 0;    // the oldest window byte they name (32768: none)
  ByteBuffer bytes;            // the rest
  uint32_t bytes_crc = 0;      // the CRC-32 of `bytes`
  std::vector<uint8_t> input;  // the job's input, for reuse
  // Once resolved: the symbols' bytes, in place, and their CRC-32.
  bool resolved = false;
  uint32_t head_crc = 0;
  std::span<const uint8_t> head() const {
    QUARN_ASSERT(resolved);
    return {reinterpret_cast<const uint8_t*>(symbols.data()), symbols.size()};
  }
};

// Decodes the chunk of `input` (whose byte 0 is absolute byte `base`) that
// starts at bit `from`: from the first block start found before bit `to`
// that decodes, to the first block start at or past `to` (or the final
// block), with at most `max_output` bytes of output. `spare` lends its
// output buffers. It gives up, late, once `passed` (an absolute bit, where
// the caller stands) is past its start.
InflatedChunk inflate_chunk(std::vector<uint8_t> input, uint64_t base, uint64_t from, uint64_t to,
                            size_t max_output, InflatedChunk spare = {},
                            const std::atomic<uint64_t>* passed = nullptr);

// Replaces the markers of `chunk` with bytes of `window`, the output before
// it (its last 32 KiB count), in place, and counts their CRC-32. False when
// a marker names a byte before `window`'s start (zlib refuses such a
// distance); the chunk is then unchanged.
bool resolve_in_place(InflatedChunk& chunk, std::span<const uint8_t> window);

// How many jobs' results callers have taken, over the process: for tests
// that check the parallel path is the one taken.
uint64_t marker_chunks_taken();

// The jobs of one stream, submitted ahead of the caller's position.
class ParallelInflate {
 public:
  // `chunk`: input bytes per job; `workers` codec workers. With `wait`
  // (tests), take_at waits for the job at the caller's position.
  ParallelInflate(unsigned workers, size_t chunk, bool wait = false);
  // Running jobs give up; the workers are joined.
  ~ParallelInflate();
  ParallelInflate(const ParallelInflate&) = delete;
  ParallelInflate& operator=(const ParallelInflate&) = delete;

  // The memory one worker and its jobs may hold at most, for `chunk`; the
  // kShared chunks the readers may hold come on top, once per stream.
  static uint64_t memory_per_worker(size_t chunk);

  // The deflate data starts at absolute byte `at`; no jobs before it.
  void begin(uint64_t at);
  // The jobs read their input from `file` (whose byte k is absolute byte
  // k), each on its worker, instead of from the windows given to `submit`.
  // The file must outlive this object.
  void read_from(FileSource* file);
  // Submits the jobs whose chunks `window` (the input from absolute byte
  // `base` on) holds, or with read_from, the file, while fewer than the
  // limit are pending.
  void submit(std::span<const uint8_t> window, uint64_t base, bool ended);
  // How far the input should be read ahead of `base` for the next job (not
  // at all with read_from).
  size_t wanted_input(uint64_t base) const;
  // At block start `position` (absolute bit): the result of the job that
  // decoded from there, if it is done. Results the caller can no longer use
  // are dropped, and running jobs behind it give up; one it has not reached
  // yet is kept. Waits for a worker only when made to.
  std::optional<InflatedChunk> take_at(uint64_t position);
  // Has the markers of `chunk`, a result taken, replaced on a worker,
  // `window` being the output before it (at least what its markers name).
  // Precondition: can_resolve().
  void resolve(InflatedChunk&& chunk, std::span<const uint8_t> window);
  bool can_resolve() const { return resolver_.has_room(1); }
  // Chunks given to `resolve` and not taken back.
  size_t resolving() const { return resolver_.pending(); }
  // The oldest chunk given to `resolve`, resolved, waiting for it.
  // Precondition: resolving() > 0.
  InflatedChunk take_resolved();
  // Buffers of a result taken, for the next jobs.
  void recycle(InflatedChunk&& used);
  // `chunk`, a result resolved, shared by the readers of its bytes (the
  // stream's reader and the layers above it, on any thread): its buffers
  // come back for the next jobs once the last one drops it, also after
  // this object has gone.
  std::shared_ptr<const InflatedChunk> share(InflatedChunk&& chunk);
  // Chunks shared that their readers may still hold at once: the one being
  // read and those a read-ahead layer above queues (threaded.hpp).
  static constexpr size_t kShared = 6;

 private:
  size_t chunk_;
  size_t overrun_;
  size_t max_output_;
  size_t limit_;
  bool wait_;
  uint64_t next_ = 0;  // the absolute byte where the next job's chunk starts
  // How many chunks past the caller the next job starts at least: one more
  // each time a job was not done when the caller got there.
  size_t lead_ = 1;
  FileSource* file_ = nullptr;          // where jobs read their input, if set
  std::optional<InflatedChunk> front_;  // the oldest result, not yet reached
  BufferPool spare_inputs_;             // and the windows of chunks being resolved
  BasicBufferPool<SymbolBuffer> spare_symbols_;
  BasicBufferPool<ByteBuffer> spare_bytes_;
  // Chunks whose readers have dropped them, for `recycle`.
  struct Returned {
    std::mutex mutex;
    std::vector<InflatedChunk> chunks;
  };
  void take_returned();
  std::shared_ptr<Returned> returned_;
  // Where the caller stands, for the jobs to give up behind it.
  std::shared_ptr<std::atomic<uint64_t>> passed_;
  OrderedJobs<InflatedChunk> jobs_;  // each at its chunk's start
  // Replacing markers waits for nothing: its own workers, so that it is never
  // queued behind the decoding of chunks far ahead.
  OrderedJobs<InflatedChunk> resolver_;
};

}  // namespace quarn
