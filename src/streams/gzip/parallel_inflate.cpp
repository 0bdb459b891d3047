#include "streams/gzip/parallel_inflate.hpp"

#include <algorithm>
#include <new>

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
constexpr size_t kOutputPerInput = 16;
constexpr size_t with_slack(size_t max_output) { return max_output + max_output / 4; }
// A job's failure, never seen: a job without memory is one of no use.
constexpr const char* kOutOfMemory = "gzip: insufficient memory";
// Of the workers, one in six replaces markers (at least one), the others
// decode: the replacing is on the caller's path and must not wait for a CPU.
unsigned decoders(unsigned workers) {
  return workers < 2 ? 1 : workers - std::max(1u, workers / 6);
}

Inflater* worker_inflater() {
  thread_local Inflater inflater;
  thread_local bool ready = [] {
    if (!inflater.init()) return false;
    inflater.stop_at_every_block();
    return true;
  }();
  return ready ? &inflater : nullptr;
}

// Goes on from `at` (relative bit, a block start) with the Inflater, the
// last 32 KiB of symbols being known bytes.
bool inflate_rest(std::span<const uint8_t> in, uint64_t at, uint64_t to, size_t max_output,
                  InflatedChunk& r) {
  Inflater* inflater = worker_inflater();
  if (inflater == nullptr) return false;
  std::vector<uint8_t> window(kDeflateWindow);
  const auto tail = std::span(r.symbols).last(kDeflateWindow);
  std::transform(tail.begin(), tail.end(), window.begin(),
                 [](uint16_t s) { return static_cast<uint8_t>(s); });
  inflater->start(window, static_cast<unsigned>(at % 8));
  auto used = static_cast<size_t>(at / 8);
  const size_t held = r.symbols.size() * 2;
  for (;;) {
    const Inflater::Step step = inflater->decode(in.subspan(used), false);
    used += step.consumed;
    switch (step.status) {
      case Inflater::Status::Output: {
        const auto out = inflater->output();
        if (held + r.bytes.size() + out.size() > with_slack(max_output)) return false;
        r.bytes.insert(r.bytes.end(), out.begin(), out.end());
        r.bytes_crc = crc32_update(r.bytes_crc, out);
        inflater->clear_output();
        if (!inflater->at_block_boundary()) break;
        const uint64_t position = uint64_t{used} * 8 + inflater->boundary_bit();
        if (position >= to || held + r.bytes.size() >= max_output) {
          r.end = position;
          return true;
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
bool inflate_from(std::span<const uint8_t> in, uint64_t at, uint64_t to, size_t max_output,
                  InflatedChunk& r) {
  r.bytes.clear();
  r.bytes_crc = 0;
  r.final = false;
  MarkerInflater markers(in, at, with_slack(max_output) / 2, std::move(r.symbols));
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
    if (position >= to || markers.symbols().size() * 2 >= max_output) {
      r.end = position;
      r.symbols = markers.take_symbols();
      return true;
    }
    if (markers.marker_free() >= kDeflateWindow) {
      r.symbols = markers.take_symbols();
      r.bytes.reserve(with_slack(max_output));
      return inflate_rest(in, position, to, max_output, r);
    }
  }
}

}  // namespace

InflatedChunk inflate_chunk(std::vector<uint8_t> input, uint64_t base, uint64_t from, uint64_t to,
                            size_t max_output, InflatedChunk spare) {
  InflatedChunk r;
  r.symbols = std::move(spare.symbols);
  r.bytes = std::move(spare.bytes);
  const std::span<const uint8_t> in(input);
  uint64_t at = from;
  while (auto start = find_block_start(in, at, to)) {
    if (inflate_from(in, start->bit, to, max_output, r)) {
      r.ok = true;
      r.start = base * 8 + start->bit;
      r.start_last = base * 8 + start->last_bit;
      r.end += base * 8;
      break;
    }
    at = start->last_bit + 1;
  }
  if (!r.ok) {
    r.symbols.clear();
    r.bytes.clear();
  }
  r.input = std::move(input);
  return r;
}

ParallelInflate::ParallelInflate(unsigned workers, size_t chunk)
    : chunk_(chunk),
      overrun_(std::clamp(chunk, kMinOverrun, kMaxOverrun)),
      max_output_(std::max(kMinOutput, chunk * kOutputPerInput)),
      limit_(size_t{decoders(workers)} + 1),
      // Every job weighs one: what it holds is known only once it is done.
      jobs_({decoders(workers), 1, 1}, IoFailure::message(kOutOfMemory)),
      resolver_({std::max(1u, workers - decoders(workers)), kResolving, 1},
                IoFailure::message(kOutOfMemory)) {}

void ParallelInflate::resolve(InflatedChunk&& chunk, std::span<const uint8_t> window) {
  ByteBuffer head;
  if (!spare_heads_.empty()) {
    head = std::move(spare_heads_.back());
    spare_heads_.pop_back();
  }
  if (chunk.input.capacity() > 0 && spare_inputs_.size() < limit_)
    spare_inputs_.push_back(std::move(chunk.input));
  const size_t have = std::min(window.size(), kDeflateWindow);
  std::vector<uint8_t> last(window.end() - static_cast<std::ptrdiff_t>(have), window.end());
  QUARN_ASSERT(resolver_.has_room(1));
  resolver_.submit(
      [chunk = std::move(chunk), head = std::move(head),
       last = std::move(last)]() mutable -> IoResult<ResolvedChunk> {
        ResolvedChunk r;
        r.head = std::move(head);
        try {
          r.head.resize(chunk.symbols.size());
          r.resolved = resolve_markers(chunk.symbols, last, r.head.data());
          QUARN_ASSERT(r.resolved);
          r.head_crc = crc32_update(0, r.head);
        } catch (const std::bad_alloc&) {
          r.head.clear();
        }
        r.window = std::move(last);
        r.tail = std::move(chunk.bytes);
        r.tail_crc = chunk.bytes_crc;
        r.final = chunk.final;
        r.symbols = std::move(chunk.symbols);
        return r;
      },
      1);
}

ResolvedChunk ParallelInflate::take_resolved() {
  IoResult<ResolvedChunk> r = resolver_.take();
  // The job catches running out of memory itself.
  QUARN_ASSERT(r.has_value());
  return std::move(*r);
}

void ParallelInflate::recycle(ResolvedChunk&& used) {
  if (used.head.capacity() > 0 && spare_heads_.size() < limit_)
    spare_heads_.push_back(std::move(used.head));
  recycle(std::move(used.tail));
  recycle(std::move(used.symbols));
}

void ParallelInflate::begin(uint64_t at) {
  while (jobs_.pending() > 0) {
    IoResult<InflatedChunk> r = jobs_.take();
    if (r) recycle(std::move(*r));
  }
  front_.reset();
  // The caller decodes the first chunk itself.
  next_ = at + chunk_;
}

size_t ParallelInflate::wanted_input(uint64_t base) const {
  if (!jobs_.has_room(1) || base > next_) return 0;
  return static_cast<size_t>(next_ + chunk_ + overrun_ - base);
}

void ParallelInflate::submit(std::span<const uint8_t> window, uint64_t base, bool ended) {
  const uint64_t window_end = base + window.size();
  // Chunks the caller has passed are of no use.
  if (next_ < base) next_ += (base - next_ + chunk_ - 1) / chunk_ * chunk_;
  while (jobs_.has_room(1) && next_ >= base && next_ < window_end) {
    const uint64_t end = std::min(window_end, next_ + chunk_ + overrun_);
    if (end < next_ + chunk_ + overrun_ && !ended) return;
    std::vector<uint8_t> input;
    if (!spare_inputs_.empty()) {
      input = std::move(spare_inputs_.back());
      spare_inputs_.pop_back();
    }
    input.assign(window.begin() + static_cast<std::ptrdiff_t>(next_ - base),
                 window.begin() + static_cast<std::ptrdiff_t>(end - base));
    InflatedChunk spare;
    if (!spare_outputs_.empty()) {
      spare = std::move(spare_outputs_.back());
      spare_outputs_.pop_back();
    }
    const uint64_t start = next_;
    // OrderedJobs turns running out of memory into a failure, which take_at
    // treats as a job of no use.
    jobs_.submit(
        [input = std::move(input), spare = std::move(spare), start, chunk = chunk_,
         max_output = max_output_]() mutable -> IoResult<InflatedChunk> {
          return inflate_chunk(std::move(input), start, 0, uint64_t{chunk} * 8, max_output,
                               std::move(spare));
        },
        1, start);
    next_ += chunk_;
  }
}

std::optional<InflatedChunk> ParallelInflate::take_at(uint64_t position) {
  for (;;) {
    if (!front_) {
      // A job cannot have started before its chunk.
      if (jobs_.pending() == 0 || jobs_.oldest_at() * 8 > position) return std::nullopt;
      IoResult<InflatedChunk> r = jobs_.take();
      // Out of memory on a worker: a job of no use.
      front_ = r ? std::move(*r) : InflatedChunk{};
    }
    if (front_->ok && position < front_->start) return std::nullopt;
    if (front_->ok && position <= front_->start_last) {
      InflatedChunk r = std::move(*front_);
      front_.reset();
      return r;
    }
    recycle(std::move(*front_));
    front_.reset();
  }
}

void ParallelInflate::recycle(InflatedChunk&& used) {
  if (used.input.capacity() > 0 && spare_inputs_.size() < limit_)
    spare_inputs_.push_back(std::move(used.input));
  recycle(std::move(used.symbols));
  recycle(std::move(used.bytes));
}

void ParallelInflate::recycle(ByteBuffer&& bytes) {
  if (bytes.capacity() == 0) return;
  for (InflatedChunk& spare : spare_outputs_) {
    if (spare.bytes.capacity() == 0) {
      spare.bytes = std::move(bytes);
      return;
    }
  }
  if (spare_outputs_.size() < limit_) {
    spare_outputs_.emplace_back();
    spare_outputs_.back().bytes = std::move(bytes);
  }
}

void ParallelInflate::recycle(SymbolBuffer&& symbols) {
  if (symbols.capacity() == 0) return;
  for (InflatedChunk& spare : spare_outputs_) {
    if (spare.symbols.capacity() == 0) {
      spare.symbols = std::move(symbols);
      return;
    }
  }
  if (spare_outputs_.size() < limit_) {
    spare_outputs_.emplace_back();
    spare_outputs_.back().symbols = std::move(symbols);
  }
}

}  // namespace quarn
