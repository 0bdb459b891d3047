// One deflate stream decoded on the codec workers without flush points: the
// stream's input is cut into fixed chunks; each job looks for the first block
// start in its chunk (block_finder.hpp), decodes from there without the
// window (marker_inflate.hpp) until the last 32 KiB decoded are known bytes,
// then with the Inflater, and stops at the first block start past its chunk.
// The caller, which decodes the stream itself from its start, uses a job's
// result only where its own position, a block start, is where the job
// started; the job's markers are then replaced with the known window. So a
// false start or damaged data costs time, never bytes: what the caller does
// not take from a job it decodes itself, with zlib's verdicts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "streams/engine/jobs.hpp"
#include "streams/gzip/big_buffer.hpp"

namespace quarn {

// What a job decoded. Positions are absolute bits of the input.
struct InflatedChunk {
  uint64_t start = 0;          // where decoding started
  uint64_t start_last = 0;     // the latest start that decodes the same (stored blocks)
  uint64_t end = 0;            // the block start it stopped at; after the final block, byte-aligned
  bool ok = false;             // it decoded from `start` to `end`
  bool final = false;          // the stream's final block ended at `end`
  SymbolBuffer symbols;        // the first part of the output, with markers
  size_t lowest_marker = 0;    // the oldest window byte they name (32768: none)
  ByteBuffer bytes;            // the rest
  uint32_t bytes_crc = 0;      // the CRC-32 of `bytes`
  std::vector<uint8_t> input;  // the job's input, for reuse
};

// Decodes the chunk of `input` (whose byte 0 is absolute byte `base`) that
// starts at bit `from`: from the first block start found before bit `to`
// that decodes, to the first block start at or past `to` (or the final
// block), with at most `max_output` bytes of output.
// `spare` lends its output buffers.
InflatedChunk inflate_chunk(std::vector<uint8_t> input, uint64_t base, uint64_t from, uint64_t to,
                            size_t max_output, InflatedChunk spare = {});

// A chunk taken by the caller, its markers replaced on a worker: `head`
// (the symbols as bytes), then `tail` (the bytes decoded after them).
// Without memory for `head` on the worker, `resolved` is false and the
// caller replaces the markers of `symbols` with `window` itself.
struct ResolvedChunk {
  bool resolved = false;
  ByteBuffer head;
  uint32_t head_crc = 0;
  ByteBuffer tail;
  uint32_t tail_crc = 0;
  bool final = false;
  SymbolBuffer symbols;
  std::vector<uint8_t> window;
};

// The jobs of one stream, submitted ahead of the caller's position, and the
// jobs that replace the markers of the chunks taken.
class ParallelInflate {
 public:
  // `chunk`: input bytes per job; `workers` codec workers.
  ParallelInflate(unsigned workers, size_t chunk);

  // The deflate data starts at absolute byte `at`; no jobs before it.
  void begin(uint64_t at);
  // Submits the jobs whose chunks `window` (the input from absolute byte
  // `base` on) holds, while fewer than the limit are pending.
  void submit(std::span<const uint8_t> window, uint64_t base, bool ended);
  // How far the input should be read ahead of `base` for the next job.
  size_t wanted_input(uint64_t base) const;
  // At block start `position` (absolute bit): the result of the job that
  // decoded from there, if any. Results the caller can no longer use are
  // dropped; one it has not reached yet is kept.
  std::optional<InflatedChunk> take_at(uint64_t position);
  // Replaces the markers of `chunk`, a result taken, on a worker, `window`
  // being the output before it (at least what its markers name).
  void resolve(InflatedChunk&& chunk, std::span<const uint8_t> window);
  // Chunks given to `resolve` and not taken back.
  size_t resolving() const { return resolver_.pending(); }
  // How many may be resolving at once.
  size_t resolve_limit() const { return kResolving; }
  // The oldest chunk given to `resolve`, waiting for it. Precondition:
  // resolving() > 0.
  ResolvedChunk take_resolved();
  // Buffers of a result taken, for the next jobs.
  void recycle(ResolvedChunk&& used);
  void recycle(InflatedChunk&& used);
  void recycle(ByteBuffer&& bytes);
  void recycle(SymbolBuffer&& symbols);

 private:
  size_t chunk_;
  size_t overrun_;
  size_t max_output_;
  static constexpr size_t kResolving = 4;
  size_t limit_;
  uint64_t next_ = 0;                   // the absolute byte where the next job's chunk starts
  std::optional<InflatedChunk> front_;  // the oldest result, not yet reached
  std::vector<std::vector<uint8_t>> spare_inputs_;
  std::vector<InflatedChunk> spare_outputs_;  // their symbol and byte buffers
  std::vector<ByteBuffer> spare_heads_;
  OrderedJobs<InflatedChunk> jobs_;  // each at its chunk's start
  // Replacing markers waits for nothing: its own workers, so that it is never
  // queued behind the decoding of chunks far ahead.
  OrderedJobs<ResolvedChunk> resolver_;
};

}  // namespace quarn
