// The job engine of every parallel layer, and the one buffer pool their
// buffers come from. A layer cuts its stream into jobs (chunks and blocks to
// compress, chunks and blocks to decode ahead), submits each with its weight,
// the memory it holds, and takes the results back in the order it submitted
// them, on the thread that submits: pulled one at a time (`OrderedJobs`, for
// a decoder that reads results as it needs them) or passed to a callback as
// room is needed (`PutInOrder`, for an encoder that writes them out). Jobs
// in flight are bounded by weight, so memory stays that of a few jobs per
// worker; output depends only on the input, never on the number of workers.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <deque>
#include <functional>
#include <new>
#include <vector>

#include "error/error.hpp"
#include "streams/engine/pipeline.hpp"

namespace quarn {

// Buffers of finished jobs kept for the next ones, so that the large buffers
// of a stream are allocated once and memory stays that of the jobs in flight:
// at most `cap` are kept, a buffer given back beyond that is freed. Not
// locked: for one thread, or under the lock of the layer that owns it.
// `Buffer` is a vector of bytes (of any allocator) or of any element.
template <class Buffer>
class BasicBufferPool {
 public:
  explicit BasicBufferPool(size_t cap) : cap_(cap) {}

  // A kept buffer as it was given back (its size too, so one filled to the
  // same size again is not cleared first), or else a new empty one.
  Buffer take() {
    if (kept_.empty()) return {};
    Buffer buffer = std::move(kept_.back());
    kept_.pop_back();
    return buffer;
  }
  // Keeps `buffer` for a later take, unless it has no memory or the pool is full.
  void give(Buffer buffer) {
    if (buffer.capacity() > 0 && kept_.size() < cap_) kept_.push_back(std::move(buffer));
  }
  // No buffer is kept: take() would give a new one.
  bool empty() const { return kept_.empty(); }

 private:
  size_t cap_;
  std::vector<Buffer> kept_;
};

using BufferPool = BasicBufferPool<std::vector<uint8_t>>;

// Buffers of many sizes kept for the next ones, each handed to a use it is
// large enough for: a buffer that has to grow is memory the system gives
// anew, a page fault and a page cleared per 4 KiB. Buffers are made with a
// power-of-two capacity and kept by it; at most `cap` are kept. Not locked.
template <class Buffer>
class SizedBufferPool {
 public:
  explicit SizedBufferPool(size_t cap) : cap_(cap) {}

  // A buffer of `size` elements (their values undefined but for a kept
  // buffer's own), with a capacity of at least that rounded up to a power
  // of two. Throws std::bad_alloc when memory for a new one cannot be had.
  Buffer take(size_t size) {
    const unsigned fits = size_class(size);
    // One class up at most: a buffer holds no more than four times its data.
    for (unsigned c = fits; c < std::min(fits + 2, kClasses); ++c) {
      if (kept_[c].empty()) continue;
      Buffer buffer = std::move(kept_[c].back());
      kept_[c].pop_back();
      --count_;
      buffer.resize(size);
      return buffer;
    }
    Buffer buffer;
    buffer.reserve(size_t{1} << fits);
    buffer.resize(size);
    return buffer;
  }
  // Keeps `buffer` for a later take, unless the pool is full or the buffer
  // has no memory; its capacity says what it can serve.
  void give(Buffer buffer) {
    if (buffer.capacity() == 0 || count_ >= cap_) return;
    kept_[std::bit_width(buffer.capacity()) - 1].push_back(std::move(buffer));
    ++count_;
  }

 private:
  static constexpr unsigned kClasses = 64;
  // The class whose buffers all hold `size`: log2 of its power-of-two ceiling.
  static unsigned size_class(size_t size) {
    return size <= 1 ? 0 : static_cast<unsigned>(std::bit_width(size - 1));
  }
  size_t cap_;
  size_t count_ = 0;
  std::array<std::vector<Buffer>, kClasses> kept_;
};

// The bound on jobs in flight: `queued` full jobs wait behind the `workers`
// running ones, or as many lighter ones as weigh as much, so that the
// workers go on while the oldest job, a slow one, holds the results behind
// it, and a long job at the front does not leave them idle behind many small
// ones.
struct JobLimits {
  unsigned workers;  // jobs running at once
  size_t queued;     // full jobs waiting behind them
  size_t full_job;   // the weight of the largest job
  // Jobs of one group running at once (see OrderedPipeline); 0: any number.
  unsigned per_group = 0;

  // The most full jobs in flight: what a pool of their buffers need keep.
  size_t full_jobs() const { return workers + queued; }
};

// Jobs cut from a stream, run on the codec workers, their results taken in
// submission order by the thread that submits. A job that runs out of
// memory gives the failure `out_of_memory`, the codec's own text, instead of
// ending the process from a worker thread. Destroyed with jobs in flight, it
// drops those not started and waits for the running ones.
template <class Piece>
class OrderedJobs {
 public:
  using Job = std::function<IoResult<Piece>()>;

  OrderedJobs(const JobLimits& limits, IoFailure out_of_memory)
      : weight_limit_(limits.full_jobs() * limits.full_job),
        full_job_(limits.full_job),
        out_of_memory_(std::move(out_of_memory)),
        pipeline_(limits.workers, limits.per_group) {}

  unsigned workers() const { return pipeline_.workers(); }

  // Whether a job of `weight` fits beside the jobs in flight; always when
  // there are none.
  bool has_room(size_t weight) const {
    return jobs_.empty() || pending_weight_ + weight <= weight_limit_;
  }

  // Queues `job` behind the ones before it; `at` says where in the stream it
  // starts, for a caller that looks for a job by place (`oldest_at`);
  // `group`, the group it runs in, if any (see JobLimits::per_group).
  // Preconditions: has_room(weight), weight at most the full job's.
  void submit(Job job, size_t weight, uint64_t at = 0,
              uint64_t group = OrderedPipeline<IoResult<Piece>>::kNoGroup) {
    QUARN_ASSERT(weight <= full_job_ && has_room(weight));
    pipeline_.submit(
        [job = std::move(job), failure = out_of_memory_]() -> IoResult<Piece> {
          try {
            return job();
          } catch (const std::bad_alloc&) {
            return unexpected(failure);
          }
        },
        group);
    jobs_.push_back({weight, at});
    pending_weight_ += weight;
  }

  // Jobs submitted and not yet taken.
  size_t pending() const { return jobs_.size(); }
  // Where the oldest job not yet taken starts. Precondition: pending() > 0.
  uint64_t oldest_at() const {
    QUARN_ASSERT(!jobs_.empty());
    return jobs_.front().at;
  }

  // Whether the oldest job not yet taken has finished: `take` would not wait.
  bool front_done() const { return pipeline_.front_done(); }

  // The result of the oldest job not yet taken, waiting for it to finish.
  // Precondition: pending() > 0.
  IoResult<Piece> take() {
    QUARN_ASSERT(!jobs_.empty());
    pending_weight_ -= jobs_.front().weight;
    jobs_.pop_front();
    return pipeline_.take();
  }

 private:
  struct InFlight {
    size_t weight;
    uint64_t at;
  };

  size_t weight_limit_;
  size_t full_job_;
  IoFailure out_of_memory_;
  std::deque<InFlight> jobs_;  // not yet taken, oldest first
  size_t pending_weight_ = 0;
  // Declared last, so its workers are joined before anything else goes.
  OrderedPipeline<IoResult<Piece>> pipeline_;
};

// Ordered jobs whose results are passed to `put`, in stream order, on the
// thread that submits: a submit that finds no room passes on the oldest
// results first. Destroyed unfinished, it passes nothing more on.
template <class Piece>
class PutInOrder {
 public:
  using Job = typename OrderedJobs<Piece>::Job;
  using Put = std::function<IoResult<void>(Piece)>;

  PutInOrder(const JobLimits& limits, IoFailure out_of_memory, Put put)
      : put_(std::move(put)), jobs_(limits, std::move(out_of_memory)) {}

  // Queues `job` (of `group`, if any) behind the ones before it, first
  // passing on the oldest results while those in flight weigh too much; the
  // first failure, of a job or of `put`, in stream order.
  IoResult<void> submit(Job job, size_t weight,
                        uint64_t group = OrderedPipeline<IoResult<Piece>>::kNoGroup) {
    while (!jobs_.has_room(weight)) TRY(put_oldest());
    jobs_.submit(std::move(job), weight, 0, group);
    return {};
  }

  // Passes on the oldest results that are ready, without waiting for any:
  // for a caller whose results are better passed on soon (lines to print,
  // buffers to use again).
  IoResult<void> put_finished() {
    while (jobs_.pending() > 0 && jobs_.front_done()) TRY(put_oldest());
    return {};
  }

  // Passes on every result still pending, in order.
  IoResult<void> drain() {
    while (jobs_.pending() > 0) TRY(put_oldest());
    return {};
  }

 private:
  IoResult<void> put_oldest() {
    TRY_ASSIGN(Piece piece, jobs_.take());
    return put_(std::move(piece));
  }

  Put put_;
  OrderedJobs<Piece> jobs_;  // last: its workers are joined first
};

}  // namespace quarn
