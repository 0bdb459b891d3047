#include "utils/threads.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>

#include "codec_threads.hpp"
#include "streams/engine/jobs.hpp"
#include "streams/engine/pipeline.hpp"

namespace quarn {
namespace {

TEST(CodecThreads, ValuesOfTheVariable) {
  const unsigned cpus = std::min(available_cpus(), kMaxCodecThreads);
  const struct {
    const char* value;
    std::optional<unsigned> expected;
  } cases[] = {
      {nullptr, cpus},
      {"", cpus},
      {"1", 1u},
      {"8", 8u},
      {"256", 256u},
      {"007", 7u},
      {"0", cpus},
      {"00", cpus},
      {"257", std::nullopt},
      {"-2", {}},
      {"+2", {}},
      {"abc", {}},
      {"3x", {}},
      {"1e3", {}},
      {"99999", {}},
      {" 4", {}},
      {"4 ", {}},
      {"2.0", {}},
      {"99999999999999999999999", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EQ(parse_codec_threads(c.value), c.expected);
  }
  EXPECT_GE(available_cpus(), 1u);
}

// The cap by memory lowers the loaded count, never raises it, never below 1.
TEST(CodecThreads, CappedToAQuarterOfPhysicalMemory) {
  const test::CodecThreads threads(8);
  const uint64_t quarter = physical_memory() / 4;
  ASSERT_GT(quarter, 1000u);
  EXPECT_EQ(codec_threads_within_memory(quarter / 100), 8u);
  EXPECT_EQ(codec_threads_within_memory(quarter / 3), 3u);
  EXPECT_EQ(codec_threads_within_memory(quarter * 2), 1u);
  // A layer's own count, as the decoders pass it, is capped the same way.
  EXPECT_EQ(threads_within_memory(5, quarter / 100), 5u);
  EXPECT_EQ(threads_within_memory(200, quarter / 3), 3u);
  EXPECT_EQ(threads_within_memory(0, quarter / 100), 1u);
}

TEST(CodecThreads, WorkersStartWithSignalsBlocked) {
  bool blocked = false;
  std::optional<std::thread> thread = start_thread([&] {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    blocked = sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1 &&
              sigismember(&mask, SIGHUP) == 1;
  });
  ASSERT_TRUE(thread);
  thread->join();
  EXPECT_TRUE(blocked);
  sigset_t mine;
  pthread_sigmask(SIG_SETMASK, nullptr, &mine);
  EXPECT_EQ(sigismember(&mine, SIGINT), 0);
}

// Jobs that finish in a scrambled order still come back in submission order.
TEST(OrderedPipeline, ResultsComeBackInSubmissionOrder) {
  for (const unsigned workers : {1u, 2u, 3u, 8u}) {
    SCOPED_TRACE(workers);
    OrderedPipeline<int> pipeline(workers);
    // Seeding with the worker count repeats the same pauses of 0 to 299 microseconds on each run.
    std::mt19937 rng(workers);
    std::vector<int> taken;
    const int kJobs = 200;
    // With 8 workers, the submission that brings pending() to 16 is followed by one take(),
    // leaving 15 in flight.
    for (int i = 0; i < kJobs; ++i) {
      const auto pause = std::chrono::microseconds(rng() % 300);
      pipeline.submit([i, pause] {
        std::this_thread::sleep_for(pause);
        return i;
      });
      // Bounded in flight, as the codecs use it.
      while (pipeline.pending() >= 2 * workers) taken.push_back(pipeline.take());
    }
    while (pipeline.pending() > 0) taken.push_back(pipeline.take());
    // Stops here on a wrong count, so the indexing below can't run past the end.
    ASSERT_EQ(taken.size(), static_cast<size_t>(kJobs));
    for (int i = 0; i < kJobs; ++i) EXPECT_EQ(taken[static_cast<size_t>(i)], i);
  }
}

TEST(OrderedPipeline, MoveOnlyResultsAndFailures) {
  OrderedPipeline<IoResult<std::unique_ptr<int>>> pipeline(4);
  // All ten jobs are queued before the first take(), more than the four workers can hold at once.
  // Jobs 2, 5 and 8 fail, and each failure arrives in its own place without stopping later jobs.
  for (int i = 0; i < 10; ++i) {
    pipeline.submit([i]() -> IoResult<std::unique_ptr<int>> {
      if (i % 3 == 2) return unexpected(IoFailure::message("job " + std::to_string(i)));
      return std::make_unique<int>(i);
    });
  }
  for (int i = 0; i < 10; ++i) {
    auto result = pipeline.take();
    if (i % 3 == 2) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text, "job " + std::to_string(i));
    } else {
      ASSERT_TRUE(result);
      EXPECT_EQ(**result, i);
    }
  }
  EXPECT_EQ(pipeline.pending(), 0u);
}

// Destroying a pipeline with work in flight neither hangs nor runs the jobs
// that had not started, and every thread is gone afterwards.
TEST(OrderedPipeline, DestroyedEarlyDropsQueuedJobs) {
  // Each job holds a copy of this pointer, so a use count of 1 at the end proves that finished and
  // dropped jobs alike were destroyed.
  auto ran = std::make_shared<std::atomic<int>>(0);
  {
    OrderedPipeline<int> pipeline(2);
    // On two workers these jobs need about 100 ms, while the single take() returns after the
    // first, so the destructor runs with most still queued.
    for (int i = 0; i < 100; ++i) {
      pipeline.submit([ran] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return ++*ran;
      });
    }
    (void)pipeline.take();
  }
  const int after = ran->load();
  EXPECT_LT(after, 100);
  // Long enough for a surviving worker to run several more jobs and move the counter.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ran->load(), after);
  EXPECT_EQ(ran.use_count(), 1);
}

// A job whose group is full is passed over: the job of another group behind
// it starts while the first of its group runs, and it starts only after.
// Submitted in order alone, the second of the group would take the second
// worker, and the first would wait in vain for the other group's job.
TEST(OrderedPipeline, FullGroupLetsALaterGroupStart) {
  OrderedPipeline<int> pipeline(2, 1);
  std::atomic<bool> other_done{false};
  std::atomic<int> running_in_group{0};
  std::atomic<int> most_in_group{0};
  auto in_group = [&](auto work) {
    const int now = ++running_in_group;
    most_in_group = std::max(most_in_group.load(), now);
    const int result = work();
    --running_in_group;
    return result;
  };
  pipeline.submit(
      [&] {
        return in_group([&] {
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
          while (!other_done && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          return other_done ? 1 : -1;
        });
      },
      7);
  pipeline.submit([&] { return in_group([] { return 2; }); }, 7);
  pipeline.submit(
      [&] {
        other_done = true;
        return 3;
      },
      9);
  EXPECT_EQ(pipeline.take(), 1);
  EXPECT_EQ(pipeline.take(), 2);
  EXPECT_EQ(pipeline.take(), 3);
  EXPECT_EQ(most_in_group.load(), 1);
}

// Jobs of random groups, and of none, with random lengths: never more than
// the bound of one group at once, every result in submission order, through
// the weight-bounded jobs the layers use.
TEST(OrderedPipeline, GroupsRunAtMostTheirBoundAtOnce) {
  for (const unsigned workers : {1u, 2u, 3u, 8u}) {
    for (const unsigned per_group : {1u, 2u}) {
      SCOPED_TRACE(testing::Message() << workers << " workers, " << per_group << " per group");
      OrderedJobs<int> jobs({workers, workers, 1, per_group},
                            IoFailure::message("codec: out of memory"));
      constexpr int kGroups = 4;  // group 0 is none
      std::array<std::atomic<unsigned>, kGroups> running{};
      std::array<std::atomic<unsigned>, kGroups> most{};
      std::mt19937 rng(workers * 10 + per_group);
      std::vector<int> taken;
      const int kJobs = 300;
      for (int i = 0; i < kJobs; ++i) {
        const auto group = static_cast<size_t>(rng() % kGroups);
        const auto pause = std::chrono::microseconds(rng() % 200);
        while (!jobs.has_room(1)) taken.push_back(*jobs.take());
        jobs.submit(
            [&, i, group, pause]() -> IoResult<int> {
              const unsigned now = ++running[group];
              unsigned seen = most[group];
              while (now > seen && !most[group].compare_exchange_weak(seen, now)) {
              }
              std::this_thread::sleep_for(pause);
              --running[group];
              return i;
            },
            1, 0, group);
      }
      while (jobs.pending() > 0) taken.push_back(*jobs.take());
      ASSERT_EQ(taken.size(), static_cast<size_t>(kJobs));
      for (int i = 0; i < kJobs; ++i) EXPECT_EQ(taken[static_cast<size_t>(i)], i);
      for (size_t g = 1; g < kGroups; ++g) EXPECT_LE(most[g].load(), per_group) << "group " << g;
    }
  }
}

// Pulled one at a time, results come in submission order with the place each
// job was submitted for, a job out of memory failing in its place; what is
// in flight is bounded by weight, light jobs counting for less.
TEST(OrderedJobs, PulledInOrderWithinTheWeightBound) {
  OrderedJobs<int> jobs({2, 1, 10}, IoFailure::message("codec: out of memory"));
  EXPECT_TRUE(jobs.has_room(10));
  std::mt19937 rng(7);
  for (int i = 0; i < 3; ++i) {
    const auto pause = std::chrono::microseconds(rng() % 500);
    jobs.submit(
        [i, pause]() -> IoResult<int> {
          std::this_thread::sleep_for(pause);
          if (i == 1) throw std::bad_alloc();
          return i;
        },
        10, uint64_t{100} * static_cast<uint64_t>(i));
  }
  EXPECT_FALSE(jobs.has_room(1));
  EXPECT_EQ(jobs.pending(), 3u);
  EXPECT_EQ(jobs.oldest_at(), 0u);
  auto first = jobs.take();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 0);
  EXPECT_TRUE(jobs.has_room(10));
  EXPECT_FALSE(jobs.has_room(11));
  EXPECT_EQ(jobs.oldest_at(), 100u);
  auto second = jobs.take();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "codec: out of memory");
  for (int i = 0; i < 20; ++i) jobs.submit([i] { return IoResult<int>(10 + i); }, 1);
  EXPECT_FALSE(jobs.has_room(1));
  auto third = jobs.take();
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, 2);
  for (int i = 0; i < 20; ++i) {
    auto r = jobs.take();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 10 + i);
  }
  EXPECT_EQ(jobs.pending(), 0u);
  // With nothing in flight a job always fits.
  EXPECT_TRUE(jobs.has_room(10));
}

// The pool keeps at most its cap, and only buffers that have memory; a
// buffer comes back as it was given.
TEST(BufferPool, KeepsAtMostItsCap) {
  BufferPool pool(2);
  EXPECT_TRUE(pool.empty());
  pool.give(std::vector<uint8_t>());
  EXPECT_TRUE(pool.empty());
  for (uint8_t i = 1; i <= 3; ++i) pool.give(std::vector<uint8_t>(100, i));
  std::vector<uint8_t> a = pool.take(), b = pool.take(), c = pool.take();
  EXPECT_EQ(a, std::vector<uint8_t>(100, 2));
  EXPECT_EQ(b, std::vector<uint8_t>(100, 1));
  EXPECT_EQ(c.capacity(), 0u);
  EXPECT_TRUE(pool.empty());
}

// A sized pool hands a kept buffer only to a size it holds, and no more than
// four times larger; new buffers get a power-of-two capacity; it keeps at
// most its cap.
TEST(SizedBufferPool, HandsOutBuffersThatFit) {
  SizedBufferPool<std::vector<uint8_t>> pool(2);
  std::vector<uint8_t> fresh = pool.take(3000);
  EXPECT_EQ(fresh.size(), 3000u);
  EXPECT_EQ(fresh.capacity(), 4096u);
  const uint8_t* memory = fresh.data();
  pool.give(std::move(fresh));
  // Too small for the kept one, then too large for it.
  EXPECT_EQ(pool.take(1000).capacity(), 1024u);
  EXPECT_EQ(pool.take(5000).capacity(), 8192u);
  // Within four times: the kept buffer, with its memory.
  std::vector<uint8_t> reused = pool.take(1500);
  EXPECT_EQ(reused.size(), 1500u);
  EXPECT_EQ(reused.data(), memory);
  EXPECT_EQ(pool.take(1500).data() == memory, false);
  // Kept by capacity: one of 200 holds 128 to 200, and is kept for 100
  // (whose class is 128); one of 100 may not hold 100 and serves nothing
  // of its class. Two are kept, the third let go, an empty one never kept.
  for (const size_t size : {100u, 200u, 300u}) pool.give(std::vector<uint8_t>(size));
  pool.give(std::vector<uint8_t>());
  EXPECT_EQ(pool.take(100).capacity(), 200u);
  EXPECT_EQ(pool.take(100).capacity(), 128u);
  EXPECT_EQ(pool.take(40).capacity(), 100u);
}

}  // namespace
}  // namespace quarn
