// Test support: the two ends of a stream stack held in memory. `RecordingSink`
// records what reaches the bottom of a sink stack and can fail after a
// budget; `ChunkedSource` serves bytes in short reads and can fail where
// they end, so that the layers above meet short reads and failures below.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "streams/streams.hpp"

namespace quarn::test {

using Bytes = std::vector<uint8_t>;

// The failures the two ends report, worded as a file at the bottom would.
inline constexpr const char* kSinkFailure = "failed to write to file `out.test`";
inline constexpr const char* kSourceFailure = "failed to read from file `in.test`";

// What reached a RecordingSink.
struct SinkLog {
  Bytes bytes;
  std::vector<size_t> writes;  // the size of each write accepted
  int flushes = 0;
  int finishes = 0;
};

// Where a RecordingSink fails: after `accept` bytes every write fails, and
// finish fails when `fail_finish`.
struct SinkFaults {
  size_t accept = std::numeric_limits<size_t>::max();
  bool fail_finish = false;
};

// Appends what it accepts to `log`, which must outlive it.
class RecordingSink final : public ByteSink {
 public:
  explicit RecordingSink(SinkLog& log, SinkFaults faults = {})
      : log_(&log), left_(faults.accept), fail_finish_(faults.fail_finish) {}
  IoResult<size_t> write(std::span<const uint8_t> data) override;
  IoResult<void> flush() override;
  IoResult<void> finish() override;

 private:
  SinkLog* log_;
  size_t left_;
  bool fail_finish_;
};

// Serves `bytes` at most `chunk` bytes per read; at their end it fails with
// kSourceFailure instead of reporting the end when `fail_at_end`.
class ChunkedSource final : public ByteSource {
 public:
  explicit ChunkedSource(Bytes bytes, size_t chunk = std::numeric_limits<size_t>::max(),
                         bool fail_at_end = false)
      : bytes_(std::move(bytes)), chunk_(chunk), fail_at_end_(fail_at_end) {}
  IoResult<size_t> read(std::span<uint8_t> buf) override;

 private:
  Bytes bytes_;
  size_t pos_ = 0;
  size_t chunk_;
  bool fail_at_end_;
};

}  // namespace quarn::test
