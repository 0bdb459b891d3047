// Ordered jobs with a bound on what they hold: a codec cuts its stream into
// jobs that run on the codec workers and takes their results back in stream
// order (gzip and ZIP entries through gzip/parallel_deflate.hpp, bzip2), so
// the output depends only on the input and on where `flush` is called.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <new>
#include <vector>

#include "error/error.hpp"
#include "streams/engine/pipeline.hpp"

namespace quarn {

// Buffers of finished jobs kept for the next ones, so that the large buffers
// of a stream are allocated once: the pool never holds more than the jobs in
// flight gave back. For the thread that submits.
class BufferPool {
 public:
  // A spare buffer, empty but with its capacity, or a new one.
  std::vector<uint8_t> take() {
    if (spare_.empty()) return {};
    std::vector<uint8_t> buffer = std::move(spare_.back());
    spare_.pop_back();
    return buffer;
  }
  void give(std::vector<uint8_t> buffer) {
    buffer.clear();
    spare_.push_back(std::move(buffer));
  }

 private:
  std::vector<std::vector<uint8_t>> spare_;
};

// Jobs cut from a stream, run on the codec workers, their results passed in
// stream order to `put` on the thread that submits. Results in flight are
// bounded by weight, the memory a job holds (its input): `queued` full jobs
// wait behind the `workers` running ones, or as many lighter ones as weigh as
// much, so that the workers go on while the oldest job, a slow one, keeps the
// next results from being passed on, and a long job at the front does not
// leave them idle behind many small ones. Destroyed unfinished, it drops the
// jobs not started, waits for the running ones and passes nothing on.
struct JobLimits {
  unsigned workers;  // jobs running at once
  size_t queued;     // full jobs waiting behind them
  size_t full_job;   // the weight of the largest job
};

template <class Piece>
class OrderedJobs {
 public:
  using Job = std::function<IoResult<Piece>()>;
  using Put = std::function<IoResult<void>(Piece)>;

  // A job that runs out of memory fails with `out_of_memory`, the codec's
  // own text, instead of ending the process from a worker thread.
  OrderedJobs(const JobLimits& limits, IoFailure out_of_memory, Put put)
      : weight_limit_((limits.workers + limits.queued) * limits.full_job),
        full_job_(limits.full_job),
        out_of_memory_(std::move(out_of_memory)),
        put_(std::move(put)),
        pipeline_(limits.workers) {}

  // Queues `job` behind the ones before it, first passing on the oldest
  // results while those in flight weigh too much.
  IoResult<void> submit(Job job, size_t weight) {
    QUARN_ASSERT(weight <= full_job_);
    while (!weights_.empty() && pending_weight_ + weight > weight_limit_) TRY(put_oldest());
    pipeline_.submit([job = std::move(job), failure = out_of_memory_]() -> IoResult<Piece> {
      try {
        return job();
      } catch (const std::bad_alloc&) {
        return unexpected(failure);
      }
    });
    weights_.push_back(weight);
    pending_weight_ += weight;
    return {};
  }

  // Passes on every result still pending, in order.
  IoResult<void> drain() {
    while (!weights_.empty()) TRY(put_oldest());
    return {};
  }

 private:
  IoResult<void> put_oldest() {
    pending_weight_ -= weights_.front();
    weights_.pop_front();
    TRY_ASSIGN(Piece piece, pipeline_.take());
    return put_(std::move(piece));
  }

  size_t weight_limit_;
  size_t full_job_;
  IoFailure out_of_memory_;
  std::deque<size_t> weights_;  // of the jobs not yet passed on, oldest first
  size_t pending_weight_ = 0;
  Put put_;
  // Declared last, so its workers are joined before anything else goes.
  OrderedPipeline<IoResult<Piece>> pipeline_;
};

}  // namespace quarn
