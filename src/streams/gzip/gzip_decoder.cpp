// gzip decompression: the member framing (header, CRC-32 and length trailer)
// is read and checked here, the deflate data decoded by `Inflater`.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>

#include "streams/codecs.hpp"
#include "streams/engine/jobs.hpp"
#include "streams/gzip/deflate.hpp"
#include "streams/gzip/inflate.hpp"
#include "streams/gzip/marker_inflate.hpp"
#include "streams/gzip/parallel_inflate.hpp"

namespace quarn {
namespace {

constexpr size_t kInputCapacity = 65536;
constexpr size_t kTrailerSize = 8;
constexpr uint8_t kMagic[] = {0x1F, 0x8B};
constexpr uint8_t kMethodDeflate = 8;

enum HeaderFlag : uint8_t { kFhcrc = 0x02, kFextra = 0x04, kFname = 0x08, kFcomment = 0x10 };

constexpr const char* kInvalidHeader = "invalid gzip header";
constexpr const char* kCorruptDeflate = "corrupt deflate stream";
constexpr const char* kChecksumMismatch = "corrupt gzip stream does not have a matching checksum";
constexpr const char* kUnexpectedEof = "unexpected end of file";
constexpr const char* kOutOfMemory = "gzip: out of memory";

using Bytes = std::vector<uint8_t>;

uint32_t get_le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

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

// Whether the deflate data in `data` has a sync flush: then its chunks may be
// independent ones, which ChunksAhead decodes without the data before them.
bool has_sync_flush(std::span<const uint8_t> data) {
  const auto* end = data.data() + data.size();
  return std::search(data.data(), end, std::begin(kSyncMarker), std::end(kSyncMarker)) != end;
}

// Decodes gzip members one after another; bytes after a member that do not
// start with the gzip magic end the data and are ignored. With more than one
// thread, the chunks of a member compressed independently are decoded ahead
// on the codec workers; any other member of at least two marker chunks is
// decoded in chunks found by their block starts (ParallelInflate). The
// result is the same bytes, failures included.
class GzipDecoder final : public ByteSource {
 public:
  GzipDecoder(std::unique_ptr<ByteSource> inner, unsigned threads, size_t job_input,
              size_t marker_chunk, bool wait_for_chunks)
      : in_(std::move(inner), kInputCapacity), marker_chunk_(marker_chunk) {
    if (threads > 1) {
      ahead_ = std::make_unique<ChunksAhead>(std::min(threads - 1, kMaxWorkers), job_input);
      if (marker_chunk > 0)
        parallel_ = std::make_unique<ParallelInflate>(threads - 1, marker_chunk, wait_for_chunks);
    }
  }

  IoResult<void> init() {
    TRY(inflater_.init());
    // Chunks decoded ahead start at block starts: every one must be seen.
    if (parallel_) inflater_.stop_at_every_block();
    return {};
  }

  IoResult<size_t> read(std::span<uint8_t> buf) override {
    if (buf.empty()) return size_t{0};
    for (;;) {
      switch (state_) {
        case State::Header:
          TRY(read_header());
          state_ = State::Body;
          break;
        case State::Body: {
          TRY_ASSIGN(const size_t n, inflate_into(buf));
          if (n > 0) return n;
          break;
        }
        case State::Trailer: {
          TRY(check_trailer());
          TRY_ASSIGN(const bool another, in_.starts_with(kMagic));
          state_ = another ? State::Header : State::Done;
          break;
        }
        case State::Done: return size_t{0};
      }
    }
  }

 private:
  enum class State { Header, Body, Trailer, Done };

  IoResult<void> need_input() {
    TRY_ASSIGN(const bool any, in_.fill());
    if (!any) return codec_failure(kUnexpectedEof);
    return {};
  }

  // The next header byte, counted into the header CRC.
  IoResult<uint8_t> header_byte() {
    TRY(need_input());
    const uint8_t b = in_.pending()[0];
    header_crc_ = crc32_update(header_crc_, {&b, 1});
    in_.consume(1);
    return b;
  }

  IoResult<void> expect_header_byte(uint8_t expected) {
    TRY_ASSIGN(const uint8_t b, header_byte());
    if (b != expected) return codec_failure(kInvalidHeader);
    return {};
  }

  IoResult<uint16_t> header_le16() {
    TRY_ASSIGN(const uint8_t lo, header_byte());
    TRY_ASSIGN(const uint8_t hi, header_byte());
    return static_cast<uint16_t>(lo | (hi << 8));
  }

  IoResult<void> skip_header_bytes(size_t n) {
    while (n > 0) {
      TRY(need_input());
      const auto p = in_.pending();
      const size_t k = std::min(n, p.size());
      header_crc_ = crc32_update(header_crc_, p.first(k));
      in_.consume(k);
      n -= k;
    }
    return {};
  }

  IoResult<void> skip_zero_terminated() {
    for (;;) {
      TRY(need_input());
      const auto p = in_.pending();
      const auto* nul = static_cast<const uint8_t*>(std::memchr(p.data(), 0, p.size()));
      const size_t k = nul ? static_cast<size_t>(nul - p.data()) + 1 : p.size();
      header_crc_ = crc32_update(header_crc_, p.first(k));
      in_.consume(k);
      if (nul) return {};
    }
  }

  IoResult<void> read_header() {
    header_crc_ = 0;
    TRY(expect_header_byte(kMagic[0]));
    TRY(expect_header_byte(kMagic[1]));
    TRY(expect_header_byte(kMethodDeflate));
    TRY_ASSIGN(const uint8_t flags, header_byte());
    TRY(skip_header_bytes(6));  // modification time, extra flags, operating system
    if (flags & kFextra) {
      TRY_ASSIGN(const uint16_t extra_len, header_le16());
      TRY(skip_header_bytes(extra_len));
    }
    if (flags & kFname) TRY(skip_zero_terminated());
    if (flags & kFcomment) TRY(skip_zero_terminated());
    if (flags & kFhcrc) {
      const auto expected = static_cast<uint16_t>(header_crc_ & 0xFFFF);
      TRY_ASSIGN(const uint16_t stored, header_le16());
      if (stored != expected) return codec_failure(kChecksumMismatch);
    }
    crc_ = 0;
    size_ = 0;
    inflater_.start();
    limit_from_ = in_.offset();
    if (ahead_) ahead_->member_starts(in_.offset());
    marker_chunks_ = false;
    final_taken_ = false;
    if (parallel_) {
      // Reading ahead never brings a read failure forward.
      in_.read_ahead(2 * marker_chunk_);
      const auto pending = in_.pending();
      if (pending.size() >= 2 * marker_chunk_ &&
          !has_sync_flush(pending.first(2 * marker_chunk_))) {
        marker_chunks_ = true;
        parallel_->begin(in_.offset());
      }
    }
    return {};
  }

  // Inflates into `buf`; 0 only when the member's deflate data ended.
  IoResult<size_t> inflate_into(std::span<uint8_t> buf) {
    for (;;) {
      if (chunk_pos_ < chunk_.size()) {
        const size_t n = std::min(chunk_.size() - chunk_pos_, buf.size());
        std::memcpy(buf.data(), chunk_.data() + chunk_pos_, n);
        chunk_pos_ += n;
        return n;
      }
      if (const size_t n = read_marker_chunk(buf); n > 0) return n;
      const auto out = inflater_.output().subspan(taken_);
      if (!out.empty()) {
        const size_t n = std::min(out.size(), buf.size());
        std::memcpy(buf.data(), out.data(), n);
        crc_ = crc32_update(crc_, buf.first(n));
        size_ += static_cast<uint32_t>(n);
        taken_ += n;
        return n;
      }
      inflater_.clear_output();
      taken_ = 0;
      if (chunk_final_) {
        chunk_final_ = false;
        state_ = State::Trailer;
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
  bool use_chunk_ahead() {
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
    history.insert(
        history.end(),
        r->output.end() - static_cast<std::ptrdiff_t>(std::min(n, Inflater::kWindowSize)),
        r->output.end());
    crc_ = static_cast<uint32_t>(crc32_combine(crc_, r->crc, static_cast<z_off_t>(n)));
    size_ += static_cast<uint32_t>(n);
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
  bool use_marker_chunks() {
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
      size_ += static_cast<uint32_t>(r->symbols.size() + r->bytes.size());
      in_.consume(static_cast<size_t>(end / 8 - in_.offset()));
      parallel_->resolve(std::move(*r), before);
      took = true;
      final_taken_ = final;
      if (!final) inflater_.start(history_, static_cast<unsigned>(end % 8));
    }
    return took;
  }

  // Serves the marker chunks taken, in order: each one's head (its markers
  // replaced), then its tail, counting their CRCs; 0 when none is left.
  size_t read_marker_chunk(std::span<uint8_t> buf) {
    for (;;) {
      const std::span<const uint8_t> head =
          current_.resolved ? current_.head() : std::span<const uint8_t>{};
      if (head_pos_ < head.size()) {
        const size_t n = std::min(head.size() - head_pos_, buf.size());
        std::memcpy(buf.data(), head.data() + head_pos_, n);
        head_pos_ += n;
        return n;
      }
      if (tail_pos_ < current_.bytes.size()) {
        const size_t n = std::min(current_.bytes.size() - tail_pos_, buf.size());
        std::memcpy(buf.data(), current_.bytes.data() + tail_pos_, n);
        tail_pos_ += n;
        return n;
      }
      if (parallel_ == nullptr || parallel_->resolving() == 0) return 0;
      // More chunks taken while these are read keep the workers busy; the
      // inflater has no output meanwhile, since it starts anew with each.
      use_marker_chunks();
      parallel_->recycle(std::move(current_));
      current_ = parallel_->take_resolved();
      head_pos_ = tail_pos_ = 0;
      const std::span<const uint8_t> taken = current_.head();
      crc_ = static_cast<uint32_t>(
          crc32_combine(crc_, current_.head_crc, static_cast<z_off_t>(taken.size())));
      crc_ = static_cast<uint32_t>(
          crc32_combine(crc_, current_.bytes_crc, static_cast<z_off_t>(current_.bytes.size())));
      if (current_.final) chunk_final_ = true;
    }
  }

  // One step of this thread's own decoding. With chunks decoded ahead, it
  // is given the input only up to the next chunk start, where it may use the
  // chunk's result. True when the deflate data ended.
  IoResult<bool> inflate_step() {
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
      case Inflater::Status::End: state_ = State::Trailer; return true;
      case Inflater::Status::Corrupt: return codec_failure(kCorruptDeflate);
      case Inflater::Status::Truncated: return codec_failure(kUnexpectedEof);
    }
    return false;
  }

  IoResult<void> check_trailer() {
    TRY_ASSIGN(const bool complete, in_.ensure(kTrailerSize));
    if (!complete) return codec_failure(kUnexpectedEof);
    const uint8_t* t = in_.pending().data();
    const bool match = get_le32(t) == crc_ && get_le32(t + 4) == size_;
    in_.consume(kTrailerSize);
    if (!match) return codec_failure(kChecksumMismatch);
    return {};
  }

  DecoderInput in_;
  Inflater inflater_;
  size_t taken_ = 0;  // bytes of the inflater's output already delivered
  std::unique_ptr<ChunksAhead> ahead_;
  const size_t marker_chunk_;
  std::unique_ptr<ParallelInflate> parallel_;
  bool marker_chunks_ = false;  // this member is decoded with ParallelInflate
  // The marker chunk being read, its CRC counted: its head, then its tail.
  InflatedChunk current_;
  size_t head_pos_ = 0;
  size_t tail_pos_ = 0;
  bool final_taken_ = false;  // the chunk with the final block was taken
  Bytes history_;
  uint64_t limit_from_ = 0;  // the next input limit is the first chunk start from here
  Bytes chunk_;              // the output of a chunk decoded ahead, its CRC counted
  size_t chunk_pos_ = 0;
  bool chunk_final_ = false;  // the deflate data ended with that chunk
  int misses_ = 0;
  State state_ = State::Header;
  uint32_t header_crc_ = 0;
  uint32_t crc_ = 0;
  uint32_t size_ = 0;  // the member's length modulo 2^32
};

}  // namespace

Result<std::unique_ptr<ByteSource>> make_gzip_decoder(std::unique_ptr<ByteSource> inner,
                                                      unsigned threads, size_t job_input,
                                                      size_t marker_chunk, bool wait_for_chunks) {
  if (marker_chunk == kGzipMarkerChunkAuto)
    marker_chunk = threads >= kGzipMarkerThreads ? kGzipMarkerChunk : 0;
  threads = threads_within_memory(
      threads, marker_chunk > 0
                   ? std::max(kMemoryPerWorker, ParallelInflate::memory_per_worker(marker_chunk))
                   : kMemoryPerWorker);
  auto decoder = std::make_unique<GzipDecoder>(std::move(inner), threads, job_input, marker_chunk,
                                               wait_for_chunks);
  TRY(decoder->init());
  return std::unique_ptr<ByteSource>(std::move(decoder));
}

}  // namespace quarn
