// The ordered job pipeline the parallel codecs share. Jobs cut from a stream
// in order (chunks to compress, blocks to decode) run on a fixed set of worker
// threads in any order; their results are taken back strictly in the order
// the jobs were submitted. Output therefore never depends on the number of
// workers or on timing, and the first failure in stream order is the first
// failed result taken. It bounds nothing: the layers submit through
// `OrderedJobs` (jobs.hpp), which bounds what is in flight by weight.
#pragma once

#include <algorithm>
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
//
// Jobs start in submission order, but for their groups: with `per_group`,
// at most that many jobs of one group (a key the submitter gives, such as
// the directory its files go to) run at once, and a worker that finds the
// oldest waiting job's group full takes a later job of another group. Jobs
// whose work contends for one thing (a directory's lock) then leave the
// other workers to jobs that do not. Results still come back in order.
template <class T>
class OrderedPipeline {
 public:
  // A job of no group, never held back.
  static constexpr uint64_t kNoGroup = 0;

  explicit OrderedPipeline(unsigned workers, unsigned per_group = 0)
      : workers_(workers == 0 ? 1 : workers), per_group_(per_group) {}
  OrderedPipeline(const OrderedPipeline&) = delete;
  OrderedPipeline& operator=(const OrderedPipeline&) = delete;

  // Jobs not yet started are dropped; running ones finish; the threads are joined.
  ~OrderedPipeline() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (Slot& slot : slots_)
        if (!slot.started) slot.job = nullptr;
    }
    work_.notify_all();
    for (auto& thread : threads_) thread.join();
  }

  unsigned workers() const { return workers_; }

  // Queues `job` behind every job submitted before it; it starts before
  // them only if their group is full and its own is not (see above).
  void submit(std::function<T()> job, uint64_t group = kNoGroup) {
    {
      std::lock_guard lock(mutex_);
      slots_.push_back(Slot{std::move(job), std::nullopt, group, false});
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
      first_unstarted_ = ++front_seq_;
      lock.unlock();
      return slot.job();
    }
    done_.wait(lock, [&] { return slots_.front().result.has_value(); });
    T result = std::move(*slots_.front().result);
    slots_.pop_front();
    ++front_seq_;
    return result;
  }

 private:
  struct Slot {
    std::function<T()> job;
    std::optional<T> result;
    uint64_t group;
    bool started;
  };
  struct Running {
    uint64_t group;
    unsigned jobs;
  };

  // The running jobs of `group`'s entry in `running_`, or its end.
  typename std::vector<Running>::iterator running_of(uint64_t group) {
    return std::find_if(running_.begin(), running_.end(),
                        [&](const Running& r) { return r.group == group; });
  }

  // The index of the oldest slot a worker may start now, or slots_.size().
  size_t startable() {
    size_t i = static_cast<size_t>(first_unstarted_ - front_seq_);
    for (; i < slots_.size(); ++i) {
      const Slot& slot = slots_[i];
      if (slot.started) continue;
      if (per_group_ == 0 || slot.group == kNoGroup) break;
      const auto it = running_of(slot.group);
      if (it == running_.end() || it->jobs < per_group_) break;
    }
    return i;
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      size_t index = 0;
      work_.wait(lock, [&] { return stopping_ || (index = startable()) < slots_.size(); });
      if (stopping_) return;
      Slot& slot = slots_[index];
      const uint64_t seq = front_seq_ + index;
      const uint64_t group = slot.group;
      slot.started = true;
      std::function<T()> job = std::move(slot.job);
      while (first_unstarted_ - front_seq_ < slots_.size() &&
             slots_[static_cast<size_t>(first_unstarted_ - front_seq_)].started)
        ++first_unstarted_;
      const bool grouped = per_group_ != 0 && group != kNoGroup;
      if (grouped) {
        const auto it = running_of(group);
        if (it == running_.end()) {
          running_.push_back({group, 1});
        } else {
          ++it->jobs;
        }
      }
      lock.unlock();
      T result = job();
      job = nullptr;
      lock.lock();
      if (grouped) {
        const auto it = running_of(group);
        if (--it->jobs == 0) running_.erase(it);
      }
      // Slots before this one may have been taken meanwhile; its own cannot.
      slots_[static_cast<size_t>(seq - front_seq_)].result.emplace(std::move(result));
      // Only the oldest result can end a wait in `take`.
      if (seq == front_seq_) done_.notify_one();
    }
  }

  const unsigned workers_;
  const unsigned per_group_;  // jobs of one group running at once; 0: any number
  mutable std::mutex mutex_;
  std::condition_variable work_;  // a job to start, or stopping
  std::condition_variable done_;  // the oldest job has finished
  std::deque<Slot> slots_;        // in submission order, the oldest untaken first
  uint64_t front_seq_ = 0;        // submission number of slots_.front()
  uint64_t first_unstarted_ = 0;  // submission number of the oldest slot not started
  std::vector<Running> running_;  // groups with jobs running, with per_group
  bool stopping_ = false;
  bool started_threads_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quarn
