// The status line of a run (term/status_line.hpp) and what feeds it. While a
// `StatusMeter` lives, and only when the line is wanted (standard error is a
// terminal, QUARN_PROGRESS is not 0), a thread of its own first sums the
// inputs' sizes, then, from one second after the start, redraws the line
// four times a second from the file traffic (fs.hpp): bytes read, the total,
// the rate over the last few seconds (not counting those a question was
// open), the output so far. The thread reads
// file status only, by absolute paths; it never opens a file for its data.
// SIGINT, SIGTERM and SIGHUP erase the line, then take the course they had
// before the meter started.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "utils/walk.hpp"

namespace quarn {

// The summed sizes of a run's inputs, taken a step at a time: a regular file
// gives its size, a directory those of the regular files below it, links
// followed as the archive walk follows them (to files, not into
// directories). An input that is neither (a named pipe) or cannot be walked
// leaves the total unknown; what the archive walk would skip below an input
// adds nothing.
class InputSizes {
 public:
  explicit InputSizes(std::vector<std::string> inputs);
  InputSizes(const InputSizes&) = delete;
  InputSizes& operator=(const InputSizes&) = delete;
  ~InputSizes();

  // Takes the next step (one path); false once the total is settled.
  bool step();
  // The total once it is settled and known.
  std::optional<uint64_t> total() const;

 private:
  std::vector<std::string> inputs_;
  size_t next_input_ = 0;
  std::unique_ptr<DirectoryWalker> walker_;
  uint64_t sum_ = 0;
  bool settled_ = false;
  bool known_ = true;
};

// The rate the status line shows: bytes read per second over the last few
// seconds of the run's active time, a clock that stands still while a
// question waits, so that the time a question was open does not lower it.
class ReadRate {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ReadRate(Clock::time_point start);
  // Takes the bytes read by `now`, questions having held the line off for
  // `held` in all by then; returns the rate (0 before any active time).
  double sample(Clock::time_point now, std::chrono::nanoseconds held, uint64_t read);

 private:
  struct Sample {
    Clock::duration active;
    uint64_t read;
  };
  Clock::time_point start_;
  std::deque<Sample> samples_;
};

// Shows the status line for as long as it lives (see above); erases it when
// destroyed.
class StatusMeter {
 public:
  // `inputs`: the run's input paths, absolute.
  explicit StatusMeter(const std::vector<std::string>& inputs);
  StatusMeter(const StatusMeter&) = delete;
  StatusMeter& operator=(const StatusMeter&) = delete;
  ~StatusMeter();

 private:
  class Worker;
  std::unique_ptr<Worker> worker_;
};

}  // namespace quarn
