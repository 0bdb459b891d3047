#include "streams/gzip/parallel_inflate.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "streams/gzip/block_finder.hpp"
#include "streams/gzip/deflate.hpp"
#include "streams/gzip/inflate.hpp"
#include "streams/gzip/marker_inflate.hpp"

namespace quarn {

namespace {

// How far past its chunk a job's input reaches: the block that crosses the
// chunk's end must end inside it (gzip's blocks take tens of KiB).
constexpr size_t kMaxOverrun = size_t{512} << 10;
constexpr size_t kMinOverrun = size_t{16} << 10;
// A job stops at the first block start once its output takes this much
// memory (two bytes a symbol), and fails when one block takes it a quarter
// further (a stream that expands a thousandfold): what it leaves, the caller
// decodes itself, streaming. The buffers are reserved at their largest; only
// what is written takes memory.
constexpr size_t kMinOutput = size_t{256} << 10;
constexpr size_t kOutputPerInput = 32;
constexpr size_t with_slack(size_t max_output) { return max_output + max_output / 4; }
// A job's failure, never seen: a job without memory is one of no use.
constexpr const char* kOutOfMemory = "gzip: insufficient memory";
// Chunks whose results were taken, over the process.
std::atomic<uint64_t> chunks_taken{0};
// A job a caller is this many chunks ahead of at most: the farthest the
// input is read for the jobs past the ones in flight.
constexpr size_t kMaxLead = 8;
// Chunks taken whose markers are being replaced at most.
constexpr size_t kResolving = 4;

Inflater* worker_inflater() {
  thread_local Inflater inflater;
  thread_local bool ready = [] {
    if (!inflater.init()) return false;
    inflater.stop_at_every_block();
    return true;
  }();
  return ready ? &inflater : nullptr;
}

// One job's decoding: its input and bounds, and where the caller stands.
struct ChunkJob {
  std::span<const uint8_t> in;
  uint64_t base_bit;  // the absolute bit of the input's bit 0
  uint64_t to;        // relative: the first block start at or past it ends the job
  size_t max_output;
  const std::atomic<uint64_t>* passed;

  // The caller has passed `last` (relative): a result from there is of no use.
  bool behind(uint64_t last) const {
    return passed != nullptr && passed->load(std::memory_order_relaxed) > base_bit + last;
  }
};

// Goes on from `at` (relative bit, a block start) with the Inflater, the
// last 32 KiB of symbols being known bytes; `last`: the job's latest start.
bool inflate_rest(const ChunkJob& job, uint64_t at, uint64_t last, InflatedChunk& r) {
  Inflater* inflater = worker_inflater();
  if (inflater == nullptr) return false;
  uint8_t window[kDeflateWindow];
  const auto tail = std::span(r.symbols).last(kDeflateWindow);
  std::transform(tail.begin(), tail.end(), window,
                 [](uint16_t s) { return static_cast<uint8_t>(s); });
  inflater->start(window, static_cast<unsigned>(at % 8));
  auto used = static_cast<size_t>(at / 8);
  const size_t held = r.symbols.size() * 2;
  for (;;) {
    const Inflater::Step step = inflater->decode(job.in.subspan(used), false);
    used += step.consumed;
    switch (step.status) {
      case Inflater::Status::Output: {
        const auto out = inflater->output();
        if (held + r.bytes.size() + out.size() > with_slack(job.max_output)) return false;
        r.bytes.insert(r.bytes.end(), out.begin(), out.end());
        r.bytes_crc = crc32_update(r.bytes_crc, out);
        inflater->clear_output();
        if (!inflater->at_block_boundary()) break;
        const uint64_t position = uint64_t{used} * 8 + inflater->boundary_bit();
        if (position >= job.to || held + r.bytes.size() >= job.max_output) {
          r.end = position;
          return true;
        }
        if (job.behind(last)) {
          r.late = true;
          return false;
        }
        break;
      }
      case Inflater::Status::End:
        r.final = true;
        r.end = uint64_t{used} * 8;
        return true;
      case Inflater::Status::NeedInput:
      case Inflater::Status::Corrupt:
      case Inflater::Status::Truncated: return false;
    }
  }
}

// Decodes from block start `at` (relative bit); false when that fails.
bool inflate_from(const ChunkJob& job, uint64_t at, uint64_t last, InflatedChunk& r) {
  r.bytes.clear();
  r.bytes_crc = 0;
  r.final = false;
  MarkerInflater markers(job.in, at, with_slack(job.max_output) / 2, std::move(r.symbols));
  for (;;) {
    const MarkerInflater::Status status = markers.next_block();
    if (status == MarkerInflater::Status::Failed) {
      r.symbols = markers.take_symbols();
      return false;
    }
    const uint64_t position = markers.position();
    r.lowest_marker = markers.lowest_marker();
    if (status == MarkerInflater::Status::Final) {
      r.final = true;
      r.end = (position + 7) / 8 * 8;
      r.symbols = markers.take_symbols();
      return true;
    }
    if (position >= job.to || markers.symbols().size() * 2 >= job.max_output) {
      r.end = position;
      r.symbols = markers.take_symbols();
      return true;
    }
    if (job.behind(last)) {
      r.symbols = markers.take_symbols();
      r.late = true;
      return false;
    }
    if (markers.marker_free() >= kDeflateWindow) {
      r.symbols = markers.take_symbols();
      r.bytes.reserve(with_slack(job.max_output));
      return inflate_rest(job, position, last, r);
    }
  }
}

}  // namespace

InflatedChunk inflate_chunk(std::vector<uint8_t> input, uint64_t base, uint64_t from, uint64_t to,
                            size_t max_output, InflatedChunk spare,
                            const std::atomic<uint64_t>* passed) {
  InflatedChunk r;
  r.symbols = std::move(spare.symbols);
  r.bytes = std::move(spare.bytes);
  const ChunkJob job{input, base * 8, to, max_output, passed};
  uint64_t at = from;
  while (!job.behind(to)) {
    const auto start = find_block_start(job.in, at, to);
    if (!start) break;
    if (inflate_from(job, start->bit, start->last_bit, r)) {
      r.ok = true;
      r.start = base * 8 + start->bit;
      r.start_last = base * 8 + start->last_bit;
      r.end += base * 8;
      break;
    }
    if (r.late) break;
    at = start->last_bit + 1;
  }
  if (!r.ok) {
    r.symbols.clear();
    r.bytes.clear();
  }
  r.input = std::move(input);
  return r;
}

bool resolve_in_place(InflatedChunk& chunk, std::span<const uint8_t> window) {
  QUARN_ASSERT(!chunk.resolved);
  if (window.size() + chunk.lowest_marker < kDeflateWindow) return false;
  const auto last = window.last(std::min(window.size(), kDeflateWindow));
  // One table maps every symbol, byte or marker, to its byte: marker
  // kMarkerBase + i names last[i - missing]. A lookup per symbol, without a
  // branch, whatever the share of markers (on text they never end).
  thread_local std::array<uint8_t, 65536> byte_of = [] {
    std::array<uint8_t, 65536> table{};
    for (size_t b = 0; b < 256; ++b) table[b] = static_cast<uint8_t>(b);
    return table;
  }();
  const size_t missing = kDeflateWindow - last.size();
  std::memcpy(byte_of.data() + kMarkerBase + missing, last.data(), last.size());
  const uint16_t* in = chunk.symbols.data();
  // Byte i overwrites half of symbol i / 2, which is read before it: each
  // block of symbols is copied out first, so that the lookups need not wait
  // for the stores before them.
  auto* out = reinterpret_cast<uint8_t*>(chunk.symbols.data());
  const size_t count = chunk.symbols.size();
  constexpr size_t kBlock = 256;
  size_t i = 0;
  for (; i + kBlock <= count; i += kBlock) {
    uint16_t block[kBlock];
    std::memcpy(block, in + i, sizeof block);
    uint8_t bytes[kBlock];
    for (size_t j = 0; j < kBlock; ++j) bytes[j] = byte_of[block[j]];
    std::memcpy(out + i, bytes, kBlock);
  }
  for (; i < count; ++i) out[i] = byte_of[in[i]];
  chunk.resolved = true;
  chunk.head_crc = crc32_update(0, chunk.head());
  return true;
}

// Of the workers, one in four replaces markers (at least one), the others
// decode: the replacing is on the caller's path and must not wait for a CPU.
unsigned decoders(unsigned workers) {
  return workers < 2 ? 1 : workers - std::max(1u, workers / 4);
}

uint64_t marker_chunks_taken() { return chunks_taken.load(std::memory_order_relaxed); }

ParallelInflate::ParallelInflate(unsigned workers, size_t chunk, bool wait)
    : chunk_(chunk),
      overrun_(std::clamp(chunk, kMinOverrun, kMaxOverrun)),
      max_output_(std::max(kMinOutput, chunk * kOutputPerInput)),
      limit_(size_t{decoders(workers)} + 1 + kResolving),
      wait_(wait),
      spare_inputs_(limit_ + kResolving + kShared),
      spare_symbols_(limit_ + kShared),
      spare_bytes_(limit_ + kShared),
      returned_(std::make_shared<Returned>()),
      passed_(std::make_shared<std::atomic<uint64_t>>(0)),
      // Every job weighs one: what it holds is known only once it is done.
      jobs_({decoders(workers), 1, 1}, IoFailure::message(kOutOfMemory)),
      resolver_({std::max(1u, workers - decoders(workers)), kResolving, 1},
                IoFailure::message(kOutOfMemory)) {
  returned_->chunks.reserve(kShared);
}

ParallelInflate::~ParallelInflate() { passed_->store(UINT64_MAX, std::memory_order_relaxed); }

uint64_t ParallelInflate::memory_per_worker(size_t chunk) {
  const size_t output = with_slack(std::max(kMinOutput, chunk * kOutputPerInput));
  const size_t input = chunk + std::clamp(chunk, kMinOverrun, kMaxOverrun);
  // Of each of two jobs (one running, one done or waiting, or being
  // resolved) the input and the output; and the input read ahead for the
  // jobs, as far as kMaxLead chunks past the caller.
  return 2 * uint64_t{input + output} + (1 + kMaxLead) * uint64_t{chunk};
}

void ParallelInflate::begin(uint64_t at) {
  // Jobs of the member before give up at once.
  passed_->store(UINT64_MAX, std::memory_order_relaxed);
  while (jobs_.pending() > 0) {
    IoResult<InflatedChunk> r = jobs_.take();
    if (r) recycle(std::move(*r));
  }
  passed_->store(at * 8, std::memory_order_relaxed);
  front_.reset();
  // The caller decodes the first chunks itself.
  next_ = at + lead_ * chunk_;
}

size_t ParallelInflate::wanted_input(uint64_t base) const {
  if (!jobs_.has_room(1) || file_ != nullptr) return 0;
  const uint64_t next = std::max(next_, base + lead_ * chunk_);
  return static_cast<size_t>(next + chunk_ + overrun_ - base);
}

void ParallelInflate::read_from(FileSource* file) { file_ = file; }

void ParallelInflate::submit(std::span<const uint8_t> window, uint64_t base, bool ended) {
  take_returned();
  // With the file, a job reads its input itself, as far as the file goes.
  const uint64_t window_end = file_ != nullptr ? file_->size() : base + window.size();
  if (file_ != nullptr) ended = true;
  // Chunks the caller is at, or will be at before a job could decode them,
  // are of no use.
  next_ = std::max(next_, base + lead_ * chunk_);
  while (jobs_.has_room(1) && next_ < window_end) {
    const uint64_t end = std::min(window_end, next_ + chunk_ + overrun_);
    if (end < next_ + chunk_ + overrun_ && !ended) return;
    std::vector<uint8_t> input = spare_inputs_.take();
    if (file_ == nullptr) {
      input.assign(window.begin() + static_cast<std::ptrdiff_t>(next_ - base),
                   window.begin() + static_cast<std::ptrdiff_t>(end - base));
    }
    InflatedChunk spare;
    spare.symbols = spare_symbols_.take();
    spare.bytes = spare_bytes_.take();
    const uint64_t start = next_;
    // OrderedJobs turns running out of memory into a failure, which take_at
    // treats as a job of no use.
    jobs_.submit(
        [input = std::move(input), spare = std::move(spare), start,
         length = static_cast<size_t>(end - start), file = file_, chunk = chunk_,
         max_output = max_output_, passed = passed_]() mutable -> IoResult<InflatedChunk> {
          if (file != nullptr) {
            // A read that fails leaves a job of no use: the caller reads
            // the same bytes itself and meets the failure in order.
            input.resize(length);
            const IoResult<size_t> got = file->read_ahead_at(start, input);
            input.resize(got ? *got : 0);
          }
          return inflate_chunk(std::move(input), start, 0, uint64_t{chunk} * 8, max_output,
                               std::move(spare), passed.get());
        },
        1, start);
    next_ += chunk_;
  }
}

std::optional<InflatedChunk> ParallelInflate::take_at(uint64_t position) {
  passed_->store(position, std::memory_order_relaxed);
  for (;;) {
    if (!front_) {
      // A job cannot have started before its chunk.
      if (jobs_.pending() == 0 || jobs_.oldest_at() * 8 > position) return std::nullopt;
      if (!wait_ && !jobs_.front_done()) return std::nullopt;
      IoResult<InflatedChunk> r = jobs_.take();
      // Out of memory on a worker: a job of no use.
      front_ = r ? std::move(*r) : InflatedChunk{};
    }
    if (front_->ok && position < front_->start) return std::nullopt;
    if (front_->ok && position <= front_->start_last) {
      chunks_taken.fetch_add(1, std::memory_order_relaxed);
      InflatedChunk r = std::move(*front_);
      front_.reset();
      return r;
    }
    // Decoded, or given up, after the caller had passed its start: later
    // jobs start further ahead of the caller.
    if (front_->late || front_->ok) lead_ = std::min(lead_ + 1, kMaxLead);
    recycle(std::move(*front_));
    front_.reset();
  }
}

void ParallelInflate::resolve(InflatedChunk&& chunk, std::span<const uint8_t> window) {
  // The job's input, of no more use, holds the window.
  std::vector<uint8_t> last = std::move(chunk.input);
  last.assign(window.end() - static_cast<std::ptrdiff_t>(std::min(window.size(), kDeflateWindow)),
              window.end());
  QUARN_ASSERT(resolver_.has_room(1));
  resolver_.submit(
      [chunk = std::move(chunk), last = std::move(last)]() mutable -> IoResult<InflatedChunk> {
        const bool resolved = resolve_in_place(chunk, last);
        // The caller checked the window's size.
        QUARN_ASSERT(resolved);
        chunk.input = std::move(last);
        return std::move(chunk);
      },
      1);
}

InflatedChunk ParallelInflate::take_resolved() {
  IoResult<InflatedChunk> r = resolver_.take();
  // Replacing allocates nothing; only a copy of the job could fail.
  QUARN_ASSERT(r.has_value());
  return std::move(*r);
}

void ParallelInflate::recycle(InflatedChunk&& used) {
  spare_inputs_.give(std::move(used.input));
  spare_symbols_.give(std::move(used.symbols));
  spare_bytes_.give(std::move(used.bytes));
}

std::shared_ptr<const InflatedChunk> ParallelInflate::share(InflatedChunk&& chunk) {
  // Should the control block not be had, the deleter is called at once.
  return std::shared_ptr<InflatedChunk>(new InflatedChunk(std::move(chunk)),
                                        [returned = returned_](InflatedChunk* dropped) {
                                          const std::unique_ptr<InflatedChunk> done(dropped);
                                          const std::lock_guard lock(returned->mutex);
                                          // Kept within the room reserved, so that dropping one
                                          // never allocates; beyond it the buffers are freed.
                                          if (returned->chunks.size() < kShared)
                                            returned->chunks.push_back(std::move(*done));
                                        });
}

void ParallelInflate::take_returned() {
  const std::lock_guard lock(returned_->mutex);
  for (InflatedChunk& chunk : returned_->chunks) recycle(std::move(chunk));
  returned_->chunks.clear();
}

}  // namespace quarn
