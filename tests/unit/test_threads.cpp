#include "utils/threads.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>

#include "codec_threads.hpp"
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
}

TEST(CodecThreads, WorkersStartWithSignalsBlocked) {
  bool blocked = false;
  std::thread thread = start_thread([&] {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    blocked = sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1 &&
              sigismember(&mask, SIGHUP) == 1;
  });
  thread.join();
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
    std::mt19937 rng(workers);
    std::vector<int> taken;
    const int kJobs = 200;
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
    ASSERT_EQ(taken.size(), static_cast<size_t>(kJobs));
    for (int i = 0; i < kJobs; ++i) EXPECT_EQ(taken[static_cast<size_t>(i)], i);
  }
}

TEST(OrderedPipeline, MoveOnlyResultsAndFailures) {
  OrderedPipeline<IoResult<std::unique_ptr<int>>> pipeline(4);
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
  auto ran = std::make_shared<std::atomic<int>>(0);
  {
    OrderedPipeline<int> pipeline(2);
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
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ran->load(), after);
  EXPECT_EQ(ran.use_count(), 1);
}

}  // namespace
}  // namespace quarn
