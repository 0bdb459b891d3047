// Raw deflate decoding: this thread's Inflater, the independent chunks
// decoded ahead (ChunksAhead) and the marker chunks (ParallelInflate).
#include "streams/gzip/raw_inflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>

#include "streams/engine/jobs.hpp"
#include "streams/gzip/deflate.hpp"
#include "streams/gzip/marker_inflate.hpp"

namespace quarn {
namespace {

constexpr const char* kCorruptDeflate = "corrupt deflate stream";
constexpr const char* kOutOfMemory = "gzip: out of memory";

using Bytes = std::vector<uint8_t>;

// A sync flush ends with an empty stored block, whose length fields are
// these bytes; a chunk compressed on its own may start right after them.
constexpr uint8_t kSyncMarker[] = {0x00, 0x00, 0xFF, 0xFF};
// How far past the last chunk start the input is read for the next one;
// deflate data without sync flushes is thus read ahead this much at most.
constexpr size_t kChunkLookahead = size_t{1} << 20;
constexpr size_t kReadAheadStep = size_t{256} << 10;
// After this many chunks in a row that could not be used (they refer to the
// data before them), no more are decoded ahead.
constexpr int kMaxMisses = 4;
// ISA-L inflates faster than one thread can pass the output on: more workers
// than this only add memory. One of the codec threads is this decoder's own.
constexpr unsigned kMaxWorkers = 6;
// A worker's inflater and the jobs in flight per worker, each holding its
// input and at most kMaxJobOutput.
constexpr uint64_t kMemoryPerWorker = size_t{8} << 20;
// A job spans at most this many chunks, so that its output stays near that of
// the chunks of the parallel encoder (1 MiB each) however well they compress.
constexpr size_t kMaxJobChunks = 2;
// A job whose output grows past this (deflate expands data up to a thousand
// times) stops as one that could not be used: the caller decodes that part
// itself, streaming, so memory does not grow with what the input expands to.
constexpr size_t kMaxJobOutput = size_t{4} << 20;
// A job spans chunks until it holds at least this much input, however many:
// a job costs its taker a copy of the history and a hand-over between
// threads, more than a few tiny chunks (a full flush every few bytes) take
// to decode. Half of what could expand to kMaxJobOutput (deflate's largest
// ratio is 1032 to 1), so a job of the shortest input is never given up
// for its output.
constexpr size_t kMinJobInput = kMaxJobOutput / 1032 / 2;

// A piece of deflate data decoded on a worker from a chunk start, with no
// history.
struct ChunkResult {
  Bytes input;
  Bytes output;
  uint32_t crc = 0;
  uint64_t end = 0;    // where in the input decoding stopped
  bool ok = false;     // it ended at a block boundary at `end`, or at the data's end
  bool final = false;  // the deflate data ended at `end`
};

// Each worker keeps one inflater for all its chunks.
Inflater* worker_inflater() {
  thread_local Inflater inflater;
  thread_local bool ready = static_cast<bool>(inflater.init());
  return ready ? &inflater : nullptr;
}

ChunkResult decode_chunk(Bytes input, Bytes output, uint64_t start) {
  ChunkResult r;
  r.input = std::move(input);
  r.output = std::move(output);
  r.output.clear();
  // Deflate seldom shrinks data to a fifth; growing is the exception.
  r.output.reserve(std::min(r.input.size() * 5, kMaxJobOutput));
  Inflater* inflater = worker_inflater();
  if (inflater == nullptr) return r;
  inflater->start();
  size_t used = 0;
  for (;;) {
    const Inflater::Step step = inflater->decode(std::span(r.input).subspan(used), false);
    used += step.consumed;
    switch (step.status) {
      case Inflater::Status::Output: {
        const auto out = inflater->output();
        if (r.output.size() + out.size() > kMaxJobOutput) return r;
        r.output.insert(r.output.end(), out.begin(), out.end());
        r.crc = crc32_update(r.crc, out);
        inflater->clear_output();
        break;
      }
      case Inflater::Status::NeedInput:
        r.ok = used == r.input.size() && inflater->at_byte_boundary();
        r.end = start + used;
        return r;
      case Inflater::Status::End:
        r.ok = r.final = true;
        r.end = start + used;
        return r;
      case Inflater::Status::Corrupt:
      case Inflater::Status::Truncated: return r;
    }
  }
}

}  // namespace

// Chunks decoded ahead on the codec workers: the input is scanned for chunk
// starts, and pieces of at least the job input from one chunk start to a later
// one are decoded as jobs. The caller uses a job's result only where its own
// decoding, at a block boundary, has reached the job's start.
class ChunksAhead {
 public:
  // A job decodes at least `job_input` bytes: several small chunks (pigz -i
  // writes 128 KiB ones) are one job.
  // Each pool keeps a buffer for every job in flight and the one the
  // caller holds.
  ChunksAhead(unsigned workers, size_t job_input)
      : spare_inputs_(size_t{workers} + 3),
        spare_outputs_(size_t{workers} + 3),
        job_input_(job_input),
        // Two jobs wait behind the running ones, each counted as full: what
        // it holds is known only once it is done.
        jobs_({workers, 2, 1}, IoFailure::message(kOutOfMemory)) {}

  // Scans `window`, the input from absolute offset `base` on, for chunk
  // starts and queues jobs up to the limit; `ended`: no input follows.
  void scan_and_submit(std::span<const uint8_t> window, uint64_t base, bool ended) {
    scan(window, base);
    // Chunk starts behind the caller, and jobs starting there, are of no use.
    while (!starts_.empty() && starts_.front() < base) starts_.pop_front();
    next_job_ = std::max(next_job_, base);
    while (!stopped_ && jobs_.has_room(1)) {
      const auto first = std::lower_bound(starts_.begin(), starts_.end(), next_job_);
      if (first == starts_.end()) return;
      const uint64_t start = *first;
      const auto end = job_end(start, base + window.size(), ended);
      if (!end) return;
      Bytes input = spare_inputs_.take();
      input.assign(window.begin() + static_cast<std::ptrdiff_t>(start - base),
                   window.begin() + static_cast<std::ptrdiff_t>(*end - base));
      jobs_.submit(
          [input = std::move(input), output = spare_outputs_.take(), start]() mutable {
            return IoResult<ChunkResult>(decode_chunk(std::move(input), std::move(output), start));
          },
          1, start);
      next_job_ = *end;
    }
  }

  // Whether reading further ahead can give the next job: its start and end
  // are looked for kChunkLookahead past where they could be.
  bool wants_input(uint64_t window_end) const {
    if (stopped_ || !jobs_.has_room(1)) return false;
    const auto first = std::lower_bound(starts_.begin(), starts_.end(), next_job_);
    const uint64_t from =
        first == starts_.end() ? std::max(next_job_, last_start_) : *first + job_input_;
    return window_end < from + kChunkLookahead;
  }

  // The result of the job that starts at `at`, if there is one; those of
  // jobs starting before are dropped. A job that ran out of memory gives a
  // result that is of no use.
  std::optional<ChunkResult> take_at(uint64_t at) {
    while (jobs_.pending() > 0 && jobs_.oldest_at() < at) drop_job();
    if (jobs_.pending() == 0 || jobs_.oldest_at() != at) return std::nullopt;
    IoResult<ChunkResult> r = jobs_.take();
    if (!r) return ChunkResult{};
    spare_inputs_.give(std::move(r->input));
    return std::move(*r);
  }

  // The first chunk start at or after `from`, if one has been found.
  std::optional<uint64_t> next_start(uint64_t from) const {
    const auto it = std::lower_bound(starts_.begin(), starts_.end(), from);
    if (it != starts_.end()) return *it;
    return std::nullopt;
  }

  // A member starts at `at`: chunk starts are looked for from there.
  void member_starts(uint64_t at) { last_start_ = std::max(last_start_, at); }

  // Its results were of no use: no more jobs.
  void stop() { stopped_ = true; }

  // Gives back an output the caller took, for a later job.
  void recycle(Bytes output) { spare_outputs_.give(std::move(output)); }

 private:
  // Looks for the marker by its last byte, which is rare in deflate data.
  void scan(std::span<const uint8_t> window, uint64_t base) {
    const uint64_t end = base + window.size();
    scanned_ = std::max(scanned_, base + sizeof(kSyncMarker) - 1);
    while (scanned_ < end) {
      const uint8_t* from = window.data() + (scanned_ - base);
      const auto* hit = static_cast<const uint8_t*>(std::memchr(from, 0xFF, end - scanned_));
      if (hit == nullptr) {
        scanned_ = end;
        return;
      }
      scanned_ = base + static_cast<uint64_t>(hit - window.data()) + 1;
      if (std::memcmp(hit - (sizeof(kSyncMarker) - 1), kSyncMarker, sizeof(kSyncMarker)) != 0)
        continue;
      starts_.push_back(scanned_);
      last_start_ = std::max(last_start_, scanned_);
    }
  }

  // A job from `start` ends at the first chunk start job_input_ past it or
  // kMaxJobChunks chunks on, whichever comes first, but not before
  // kMinJobInput past it; or at the end of the input.
  std::optional<uint64_t> job_end(uint64_t start, uint64_t window_end, bool ended) const {
    const auto past_input = std::lower_bound(starts_.begin(), starts_.end(), start + job_input_);
    const auto past_least = std::lower_bound(starts_.begin(), starts_.end(),
                                             start + std::min(job_input_, kMinJobInput));
    const auto next = std::upper_bound(starts_.begin(), starts_.end(), start);
    const auto chunks_on = static_cast<size_t>(starts_.end() - next) >= kMaxJobChunks
                               ? next + static_cast<std::ptrdiff_t>(kMaxJobChunks - 1)
                               : starts_.end();
    const auto it = std::min(past_input, std::max(chunks_on, past_least));
    if (it != starts_.end()) return *it;
    if (ended && window_end > start) return window_end;
    return std::nullopt;
  }

  void drop_job() {
    IoResult<ChunkResult> r = jobs_.take();
    if (!r) return;
    spare_inputs_.give(std::move(r->input));
    spare_outputs_.give(std::move(r->output));
  }

  // Job buffers are used again and again, so that the memory stays that of
  // the chunks in flight.
  BufferPool spare_inputs_;
  BufferPool spare_outputs_;
  const size_t job_input_;
  std::deque<uint64_t> starts_;  // chunk starts found, in input order
  uint64_t scanned_ = 0;
  uint64_t next_job_ = 0;
  uint64_t last_start_ = 0;
  bool stopped_ = false;
  OrderedJobs<ChunkResult> jobs_;  // last: its workers are joined first
};

namespace {

// Whether the deflate data in `data` has a sync flush: then its chunks may be
// independent ones, which ChunksAhead decodes without the data before them.
bool has_sync_flush(std::span<const uint8_t> data) {
  const auto* end = data.data() + data.size();
  return std::search(data.data(), end, std::begin(kSyncMarker), std::end(kSyncMarker)) != end;
}

}  // namespace

RawInflate::RawInflate(DecoderInput& in, unsigned threads, size_t job_input, size_t marker_chunk,
                       bool wait_for_chunks, const char* truncated_text, unsigned marker_threads)
    : in_(in), truncated_text_(truncated_text) {
  const bool every_thread = marker_threads >= threads;
  marker_threads = std::min(threads, marker_threads);
  // A member of two chunks at least; by default of two 1 MiB chunks, as
  // smaller ones decode faster by this thread alone.
  if (marker_chunk == kGzipMarkerChunkAuto) {
    marker_chunk = marker_threads < kGzipMarkerThreads ? 0
                   : every_thread                      ? kGzipMarkerChunkAlone
                                                       : kGzipMarkerChunk;
    marker_member_ = 2 * kGzipMarkerChunk;
  } else {
    marker_member_ = 2 * marker_chunk;
  }
  threads = threads_within_memory(
      threads, marker_chunk > 0
                   ? std::max(kMemoryPerWorker, ParallelInflate::memory_per_worker(marker_chunk))
                   : kMemoryPerWorker);
  marker_chunk_ = marker_chunk;
  if (threads > 1) {
    ahead_ = std::make_unique<ChunksAhead>(std::min(threads - 1, kMaxWorkers), job_input);
    if (marker_chunk > 0) {
      parallel_ = std::make_unique<ParallelInflate>(std::min(threads, marker_threads) - 1,
                                                    marker_chunk, wait_for_chunks);
      // Reading their input on the workers, the jobs cost this thread
      // neither the reading ahead nor a copy of their input.
      parallel_->read_from(in_.offsets_file());
    }
  }
}

RawInflate::~RawInflate() = default;

IoResult<void> RawInflate::init() {
  TRY(inflater_.init());
  // Chunks decoded ahead start at block starts: every one must be seen.
  if (parallel_) inflater_.stop_at_every_block();
  return {};
}

void RawInflate::begin() {
  crc_ = 0;
  size_ = 0;
  inflater_.start();
  limit_from_ = in_.offset();
  if (ahead_) ahead_->member_starts(in_.offset());
  marker_chunks_ = false;
  final_taken_ = false;
  if (parallel_) {
    // Reading ahead never brings a read failure forward.
    in_.read_ahead(marker_member_);
    const auto pending = in_.pending();
    if (pending.size() >= marker_member_ && !has_sync_flush(pending.first(marker_member_))) {
      marker_chunks_ = true;
      parallel_->begin(in_.offset());
    }
  }
}

IoResult<size_t> RawInflate::read(std::span<uint8_t> buf) {
  for (;;) {
    if (chunk_pos_ < chunk_.size()) {
      const size_t n = std::min(chunk_.size() - chunk_pos_, buf.size());
      std::memcpy(buf.data(), chunk_.data() + chunk_pos_, n);
      chunk_pos_ += n;
      return n;
    }
    if (const auto bytes = marker_bytes(); !bytes.empty()) {
      const size_t n = std::min(bytes.size(), buf.size());
      std::memcpy(buf.data(), bytes.data(), n);
      served(n);
      return n;
    }
    const auto out = inflater_.output().subspan(taken_);
    if (!out.empty()) {
      const size_t n = std::min(out.size(), buf.size());
      std::memcpy(buf.data(), out.data(), n);
      crc_ = crc32_update(crc_, buf.first(n));
      size_ += n;
      taken_ += n;
      return n;
    }
    inflater_.clear_output();
    taken_ = 0;
    if (chunk_final_) {
      chunk_final_ = false;
      return size_t{0};
    }
    if (marker_chunks_) {
      if (use_marker_chunks()) continue;
    } else if (ahead_ && use_chunk_ahead()) {
      continue;
    }
    TRY_ASSIGN(const bool ended, inflate_step());
    if (ended) return size_t{0};
  }
}

// At a block boundary where a job started, takes its result when it
// decoded without needing the data before; true when it did.
bool RawInflate::use_chunk_ahead() {
  for (;;) {
    ahead_->scan_and_submit(in_.pending(), in_.offset(), in_.source_ended());
    if (!ahead_->wants_input(in_.offset() + in_.pending().size()) ||
        !in_.read_ahead(in_.pending().size() + kReadAheadStep))
      break;
  }
  if (!inflater_.at_byte_boundary()) return false;
  std::optional<ChunkResult> r = ahead_->take_at(in_.offset());
  if (!r) return false;
  if (!r->ok) {
    ahead_->recycle(std::move(r->output));
    if (++misses_ >= kMaxMisses) {
      ahead_->stop();
      // Chunks that go on from the data before them (pigz's, without -i):
      // the rest of the member is decoded in marker chunks instead.
      if (parallel_) {
        marker_chunks_ = true;
        parallel_->begin(in_.offset());
      }
    }
    return false;
  }
  misses_ = 0;
  const size_t n = r->output.size();
  // The history the next piece is decoded with: the last 32 KiB.
  const auto before = inflater_.history();
  Bytes history(before.begin(), before.end());
  history.insert(history.end(),
                 r->output.end() - static_cast<std::ptrdiff_t>(std::min(n, Inflater::kWindowSize)),
                 r->output.end());
  crc_ = static_cast<uint32_t>(crc32_combine(crc_, r->crc, static_cast<z_off_t>(n)));
  size_ += n;
  in_.consume(static_cast<size_t>(r->end - in_.offset()));
  limit_from_ = in_.offset();
  ahead_->recycle(std::move(chunk_));
  chunk_ = std::move(r->output);
  chunk_pos_ = 0;
  if (r->final) {
    chunk_final_ = true;
  } else {
    inflater_.start(history);
  }
  return true;
}

// At a block start where marker chunks' jobs started, takes their results
// that are done, one after another while each ends where the next starts,
// and has their markers replaced on the workers. True when it took one.
bool RawInflate::use_marker_chunks() {
  bool took = false;
  while (!final_taken_ && parallel_->can_resolve()) {
    for (;;) {
      parallel_->submit(in_.pending(), in_.offset(), in_.source_ended());
      const size_t wanted = parallel_->wanted_input(in_.offset());
      if (wanted <= in_.pending().size() || !in_.read_ahead(wanted)) break;
    }
    parallel_->submit(in_.pending(), in_.offset(), in_.source_ended());
    if (!inflater_.at_block_boundary()) break;
    const uint64_t position = in_.offset() * 8 + inflater_.boundary_bit();
    std::optional<InflatedChunk> r = parallel_->take_at(position);
    if (!r) break;
    // A job that read the file itself may end past what this thread has
    // read: that is read first, and a chunk it cannot reach (a read failure,
    // a file cut short) is left to this thread's decoding, which meets the
    // failure where it comes.
    const auto reach = static_cast<size_t>(r->end / 8 - in_.offset());
    if (in_.pending().size() < reach) (void)in_.read_ahead(reach);
    if (in_.pending().size() < reach) {
      parallel_->recycle(std::move(*r));
      break;
    }
    const auto before = inflater_.history();
    // A marker before the member's start: the distance is too far back, which
    // this thread's decoding reports where it meets it.
    if (before.size() + r->lowest_marker < Inflater::kWindowSize) {
      parallel_->recycle(std::move(*r));
      break;
    }
    // The history the next piece is decoded with: the last 32 KiB.
    const size_t from_tail = std::min(r->bytes.size(), Inflater::kWindowSize);
    const size_t from_symbols = std::min(r->symbols.size(), Inflater::kWindowSize - from_tail);
    const size_t from_window =
        std::min(before.size(), Inflater::kWindowSize - from_tail - from_symbols);
    history_.resize(from_window + from_symbols + from_tail);
    std::copy(before.end() - static_cast<std::ptrdiff_t>(from_window), before.end(),
              history_.begin());
    const bool resolved = resolve_markers(std::span(r->symbols).last(from_symbols), before,
                                          history_.data() + from_window);
    QUARN_ASSERT(resolved);
    std::copy(r->bytes.end() - static_cast<std::ptrdiff_t>(from_tail), r->bytes.end(),
              history_.begin() + static_cast<std::ptrdiff_t>(from_window + from_symbols));
    const uint64_t end = r->end;
    const bool final = r->final;
    size_ += r->symbols.size() + r->bytes.size();
    in_.consume(static_cast<size_t>(end / 8 - in_.offset()));
    parallel_->resolve(std::move(*r), before);
    took = true;
    final_taken_ = final;
    if (!final) inflater_.start(history_, static_cast<unsigned>(end % 8));
  }
  return took;
}

IoResult<SourcePiece> RawInflate::read_piece(std::span<uint8_t> scratch) {
  if (chunk_pos_ == chunk_.size()) {
    if (const auto bytes = marker_bytes(); !bytes.empty()) {
      served(bytes.size());
      return SourcePiece{bytes, current_};
    }
  }
  TRY_ASSIGN(const size_t n, read(scratch));
  return SourcePiece{scratch.first(n), nullptr};
}

std::span<const uint8_t> RawInflate::marker_bytes() {
  for (;;) {
    if (current_) {
      const std::span<const uint8_t> head = current_->head();
      if (head_pos_ < head.size()) return head.subspan(head_pos_);
      if (tail_pos_ < current_->bytes.size()) return std::span(current_->bytes).subspan(tail_pos_);
    }
    if (parallel_ == nullptr || parallel_->resolving() == 0) return {};
    // More chunks taken while these are read keep the workers busy; the
    // inflater has no output meanwhile, since it starts anew with each.
    use_marker_chunks();
    // Its buffers go back to the jobs once the pieces handed over are dropped too.
    current_.reset();
    current_ = parallel_->share(parallel_->take_resolved());
    head_pos_ = tail_pos_ = 0;
    crc_ = static_cast<uint32_t>(
        crc32_combine(crc_, current_->head_crc, static_cast<z_off_t>(current_->head().size())));
    crc_ = static_cast<uint32_t>(
        crc32_combine(crc_, current_->bytes_crc, static_cast<z_off_t>(current_->bytes.size())));
    if (current_->final) chunk_final_ = true;
  }
}

void RawInflate::served(size_t n) {
  if (head_pos_ < current_->head().size()) {
    head_pos_ += n;
  } else {
    tail_pos_ += n;
  }
}

// One step of this thread's own decoding. With chunks decoded ahead, it
// is given the input only up to the next chunk start, where it may use the
// chunk's result. True when the deflate data ended.
IoResult<bool> RawInflate::inflate_step() {
  const auto pending = in_.pending();
  size_t limit = pending.size();
  if (ahead_ && !marker_chunks_) {
    const auto next = ahead_->next_start(std::max(limit_from_, in_.offset() + 1));
    if (next && *next - in_.offset() < limit) limit = static_cast<size_t>(*next - in_.offset());
  }
  const bool ended = in_.source_ended() && limit == pending.size();
  const Inflater::Step step = inflater_.decode(pending.first(limit), ended);
  // The inflater keeps the input it has seen unconsumed in a block, so the
  // limit never moves back: it stays until the inflater has used the input
  // up to it, and then moves on to the next chunk start.
  const uint64_t end = in_.offset() + limit;
  limit_from_ = std::max(limit_from_, end);
  in_.consume(step.consumed);
  switch (step.status) {
    case Inflater::Status::Output: break;
    case Inflater::Status::NeedInput:
      if (limit == pending.size()) {
        TRY(in_.read_more());
      } else {
        limit_from_ = end + 1;
      }
      break;
    case Inflater::Status::End: return true;
    case Inflater::Status::Corrupt: return codec_failure(kCorruptDeflate);
    case Inflater::Status::Truncated: return codec_failure(truncated_text_);
  }
  return false;
}

}  // namespace quarn
