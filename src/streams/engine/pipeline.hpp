// The ordered job pipeline the parallel codecs share. Jobs cut from a stream
// in order (chunks to compress, blocks to decode) run on a fixed set of worker
// threads in any order; their results are taken back strictly in the order
// the jobs were submitted. Output therefore never depends on the number of
// workers or on timing, and the first failure in stream order is the first
// failed result taken. It bounds nothing: the layers submit through
// `OrderedJobs` (jobs.hpp), which bounds what is in flight by weight.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "error/error.hpp"
#include "utils/threads.hpp"

namespace quarn {

// `T` is what a job returns (for instance an IoResult of a buffer). Jobs must
// not throw. One thread submits and takes. The worker threads start with the
// first job and are joined when the pipeline is destroyed, so none outlives
// it. As many start as the system gives, down to none: then `take` runs each
// job on the calling thread, and results are the same.
template <class T>
class OrderedPipeline {
 public:
  explicit OrderedPipeline(unsigned workers) : workers_(workers == 0 ? 1 : workers) {}
  OrderedPipeline(const OrderedPipeline&) = delete;
  OrderedPipeline& operator=(const OrderedPipeline&) = delete;

  // Jobs not yet started are dropped; running ones finish; the threads are joined.
  ~OrderedPipeline() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      while (slots_.size() > started_) slots_.pop_back();
    }
    work_.notify_all();
    for (auto& thread : threads_) thread.join();
  }

  unsigned workers() const { return workers_; }

  // Queues `job` behind every job submitted before it.
  void submit(std::function<T()> job) {
    {
      std::lock_guard lock(mutex_);
      slots_.push_back(Slot{std::move(job), std::nullopt});
    }
    if (!started_threads_) {
      started_threads_ = true;
      threads_.reserve(workers_);
      for (unsigned i = 0; i < workers_; ++i) {
        auto thread = start_thread([this] { run(); });
        if (!thread) break;
        threads_.push_back(std::move(*thread));
      }
    }
    // One job wakes one worker: waking them all for every small job (a ZIP
    // of many small files) costs more than the jobs.
    work_.notify_one();
  }

  // Jobs submitted and not yet taken.
  size_t pending() const {
    std::lock_guard lock(mutex_);
    return slots_.size();
  }

  // Whether the oldest job not yet taken has finished on a worker, so that
  // `take` would not wait.
  bool front_done() const {
    std::lock_guard lock(mutex_);
    return !slots_.empty() && slots_.front().result.has_value();
  }

  // The result of the oldest job not yet taken, waiting for it to finish.
  // Precondition: pending() > 0.
  T take() {
    std::unique_lock lock(mutex_);
    QUARN_ASSERT(!slots_.empty());
    if (threads_.empty()) {
      Slot slot = std::move(slots_.front());
      slots_.pop_front();
      ++front_seq_;
      lock.unlock();
      return slot.job();
    }
    done_.wait(lock, [&] { return slots_.front().result.has_value(); });
    T result = std::move(*slots_.front().result);
    slots_.pop_front();
    --started_;
    ++front_seq_;
    return result;
  }

 private:
  struct Slot {
    std::function<T()> job;
    std::optional<T> result;
  };

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return stopping_ || started_ < slots_.size(); });
      if (started_ == slots_.size()) return;  // stopping, nothing left to start
      const uint64_t seq = front_seq_ + started_++;
      std::function<T()> job = std::move(slots_[started_ - 1].job);
      lock.unlock();
      T result = job();
      lock.lock();
      // Slots before this one may have been taken meanwhile; its own cannot.
      slots_[static_cast<size_t>(seq - front_seq_)].result.emplace(std::move(result));
      // Only the oldest result can end a wait in `take`.
      if (seq == front_seq_) done_.notify_one();
    }
  }

  const unsigned workers_;
  mutable std::mutex mutex_;
  std::condition_variable work_;  // a job to start, or stopping
  std::condition_variable done_;  // the oldest job has finished
  std::deque<Slot> slots_;        // in submission order, the oldest untaken first
  size_t started_ = 0;            // the leading slots handed to a worker
  uint64_t front_seq_ = 0;        // submission number of slots_.front()
  bool stopping_ = false;
  bool started_threads_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quarn
