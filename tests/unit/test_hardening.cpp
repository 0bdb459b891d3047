// Regressions found by fuzzing and fault injection, at the unit level.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "streams/streams.hpp"
#include "utils/fs.hpp"

namespace quarn {
namespace {

// The ZIP reader asks for zero bytes (an empty name or extra field); with an
// empty vector the span has no data pointer, which memcpy must not see.
TEST(HardeningRegressions, MemorySourceReadsNothingIntoAnEmptySpan) {
  MemorySource empty(std::vector<uint8_t>{});
  MemorySource some(std::vector<uint8_t>{1, 2, 3});
  std::span<uint8_t> none;
  EXPECT_EQ(empty.read_at(0, none).value(), 0u);
  EXPECT_EQ(some.read_at(1, none).value(), 0u);
  uint8_t buf[4];
  EXPECT_EQ(some.read_at(1, buf).value(), 2u);
  EXPECT_EQ(buf[0], 2);
}

// A closed standard descriptor gets /dev/null, read-only: the next file
// opened does not take its number, reads end, writes fail.
TEST(HardeningRegressions, ClosedStandardDescriptorsAreReserved) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(1);
    reserve_standard_descriptors();
    const int fd = ::open("/dev/null", O_RDONLY);
    char c;
    const bool ok = fd > 2 && ::write(1, "x", 1) < 0 && ::read(1, &c, 1) == 0;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace quarn
