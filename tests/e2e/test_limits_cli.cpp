// Limits end to end: input that would make a decoder hold or read without
// bound, and runs under an address-space limit where threads and their
// memory cannot all be had. Each ends as the sequential run ends, with the
// codec's own text when it fails, never an abort, and no output left.
#include <gtest/gtest.h>

#include <unistd.h>

#include "harness.hpp"

namespace quarn::test {
namespace {

RunResult quarn_in(const std::string& dir, unsigned threads, const std::vector<std::string>& args) {
  RunOptions options;
  options.cwd = dir;
  options.env = {"QUARN_THREADS=" + std::to_string(threads)};
  return run_quarn(args, options);
}

// A bzip2 header, or a whole block, and then a gigabyte of zeros (a sparse
// file): libbzip2 fails where it reads no magic, at once, and so does
// quarn, in a few megabytes, not reading on for the next magic.
TEST(Limits, Bzip2WithNoMagicAfterItFailsAtOnce) {
  Scratch s;
  s.write("block", sample_bytes(50000, 3));
  ASSERT_EQ(sh("bzip2 -c block > block.bz2 && head -c 4 block.bz2 > header.bz2", s.dir()).status,
            0);
  // The block's end magic and CRC are the last ten bytes.
  const std::string block = s.read("block.bz2");
  s.write("block-then-zeros.bz2", block.substr(0, block.size() - 10));
  for (const std::string name : {"header.bz2", "block-then-zeros.bz2"}) {
    ASSERT_EQ(::truncate(s.path(name).c_str(), off_t{1} << 30), 0);
    ASSERT_NE(sh("bzip2 -t " + name, s.dir()).status, 0);
    for (const unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(name + ", " + std::to_string(threads) + " threads");
      const RunResult r = quarn_in(s.dir(), threads, {"-y", "decompress", name, "-o", "out"});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(report_of(r.out), "[ERROR] bzip2: invalid data\n\n");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
      EXPECT_LT(r.max_rss_kib, 64 << 10);
#endif
      EXPECT_FALSE(s.exists("out/" + name.substr(0, name.size() - 4)));
    }
  }
}

}  // namespace
}  // namespace quarn::test
