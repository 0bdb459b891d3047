/*
 * Checks the text a status line is built from, size formatting first and then whole lines fitted
 * to a terminal width, and the running total of time that open questions hold the line off. The
 * formatting tests are tables of figures against expected strings. The last test sleeps for real
 * and reads a total that goes on counting from earlier holds, so it compares differences against a
 * reading taken at its start.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "term/status_line.hpp"

namespace quarn {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kGiB = 1024 * kMiB;

TEST(StatusText, BinarySizes) {
  // Plain bytes show no decimals, scaled values under 10 show two and larger ones one, as in 1.95
  // GiB against 10.0 KiB. UINT64_MAX has no exact double and rounds up to 2^64, which is 16 EiB.
  const std::pair<double, std::string> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KiB"},
      {1536, "1.50 KiB"},
      {10 * 1024, "10.0 KiB"},
      {812.3 * kMiB, "812.3 MiB"},
      {1.95 * kGiB, "1.95 GiB"},
      {1024.0 * kGiB, "1.00 TiB"},
      {static_cast<double>(UINT64_MAX), "16.0 EiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(binary_size(bytes), text) << bytes;
}

TEST(StatusText, FieldsAndWidths) {
  // 41% of 2 GiB read at 100 MiB/s: 1208 MiB left, 12.08 s.
  const StatusFigures running{840 * kMiB, 2 * kGiB, 213'280'358, 100.0 * kMiB};
  const StatusFigures unknown_total{5000, std::nullopt, 20, 0};
  struct Case {
    const char* what;
    StatusFigures figures;
    size_t columns;
    std::string text;
  };
  // The full line is 64 characters and one column has to stay free, so it fits 65 columns, and at
  // 64 the last field goes. 12.08 s shows as 0:13 because the time left is rounded up.
  const Case cases[] = {
      {"every field", running, 80,
       "  41% 840.0 MiB / 2.00 GiB  100.0 MiB/s  out 203.4 MiB  ETA 0:13"},
      {"exactly one column spare", running, 65,
       "  41% 840.0 MiB / 2.00 GiB  100.0 MiB/s  out 203.4 MiB  ETA 0:13"},
      {"last field left out", running, 64,
       "  41% 840.0 MiB / 2.00 GiB  100.0 MiB/s  out 203.4 MiB"},
      {"later fields left out too", running, 50, "  41% 840.0 MiB / 2.00 GiB  100.0 MiB/s"},
      {"first field cut", running, 20, "  41% 840.0 MiB / 2"},
      {"no room at all", running, 1, ""},
      {"no total: no percentage and no time left", unknown_total, 80, "4.88 KiB  0 B/s  out 20 B"},
      {"nothing moved yet", {0, std::nullopt, 0, 0}, 80, "0 B  0 B/s  out 0 B"},
      {"read past the total", {1500, 1000, 0, 10}, 80, " 100% 1.46 KiB / 1000 B  10 B/s  out 0 B"},
      {"empty input", {0, 0, 20, 0}, 80, " 100% 0 B / 0 B  0 B/s  out 20 B"},
      {"stalled: no time left",
       {kMiB, 2 * kMiB, 0, 0},
       80,
       "  50% 1.00 MiB / 2.00 MiB  0 B/s  out 0 B"},
      {"hours",
       {0, 10 * kGiB, 0, 1.0 * kMiB},
       80,
       "   0% 0 B / 10.0 GiB  1.00 MiB/s  out 0 B  ETA 2:50:40"},
      {"beyond 99 hours", {0, 10 * kGiB, 0, 1000}, 80, "   0% 0 B / 10.0 GiB  1000 B/s  out 0 B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = status_text(c.figures, c.columns);
    EXPECT_EQ(text, c.text);
    EXPECT_LT(text.size(), std::max<size_t>(c.columns, 1));
  }
}

// The time questions hold the line off adds up, also while one waits, and
// stops when none does.
TEST(StatusLine, HeldTimeCountsWhileAQuestionWaits) {
  using namespace std::chrono_literals;
  const auto before = status_line_held_time();
  {
    const StatusLineHold hold;
    std::this_thread::sleep_for(30ms);
    const auto waiting = status_line_held_time() - before;
    EXPECT_GE(waiting, 30ms);
    {
      const StatusLineHold nested;  // counted once
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_LT(status_line_held_time() - before, waiting + 1s);
  }
  const auto held = status_line_held_time() - before;
  EXPECT_GE(held, 40ms);
  std::this_thread::sleep_for(20ms);
  // With no hold open the total stands still, so equality can be exact even after the 20 ms sleep.
  EXPECT_EQ(status_line_held_time() - before, held);
}

}  // namespace
}  // namespace quarn
