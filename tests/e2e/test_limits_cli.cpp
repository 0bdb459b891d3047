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

// `args` run by quarn on `threads` codec threads under an address-space
// limit of `kib`, as `ulimit -v` sets it.
RunResult quarn_limited(const std::string& dir, unsigned kib, unsigned threads,
                        const std::string& args) {
  return sh("ulimit -v " + std::to_string(kib) + " && QUARN_THREADS=" + std::to_string(threads) +
                " " + shell_quote(quarn_binary()) + " -y " + args,
            dir);
}

// Zeros with a few sample bytes every 4 KiB: many blocks of every codec,
// quick to make.
std::string sprinkled(size_t size) {
  std::string out(size, '\0');
  const std::string sprinkles = sample_bytes(size / 4096 * 16 + 16, 11);
  for (size_t at = 0, i = 0; at < size; at += 4096, i += 16) out.replace(at, 16, sprinkles, i, 16);
  return out;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_SANITIZERS() GTEST_SKIP() << "the sanitizers need more address space"
#else
#define SKIP_UNDER_SANITIZERS()
#endif

// Under an address-space limit, fifteen threads and their heaps do not fit:
// as many start as fit, down to one, and the run gives the bytes one thread
// gives (it aborted on a thread that could not start and left an empty
// output). Where one thread cannot have its memory either, the run fails
// with the codec's text and removes its output.
TEST(Limits, AnAddressSpaceLimitLowersTheThreadCount) {
  SKIP_UNDER_SANITIZERS();
  Scratch s;
  s.write("t.txt", sample_bytes(20 << 20, 5));
  s.write("tree/t.txt", s.read("t.txt"));
  for (const std::string out : {"o.gz", "o.bz2"}) {
    SCOPED_TRACE(out);
    ASSERT_EQ(quarn_in(s.dir(), 1, {"-y", "compress", "t.txt", "one-" + out}).status, 0);
    const RunResult r = quarn_limited(s.dir(), 150000, 15, "compress t.txt " + out);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(s.read(out), s.read("one-" + out));
  }
  ASSERT_EQ(quarn_in(s.dir(), 4, {"-y", "compress", "tree", "o.tar.gz"}).status, 0);
  for (const std::string in : {"o.gz", "o.bz2", "o.tar.gz"}) {
    for (const unsigned kib : {100000u, 200000u}) {
      SCOPED_TRACE(in + " under " + std::to_string(kib) + " KiB");
      const RunResult r = quarn_limited(s.dir(), kib, 15, "decompress " + in + " -o out");
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(s.read(in == "o.tar.gz" ? "out/tree/t.txt" : "out/o"), s.read("t.txt"));
      ASSERT_EQ(sh("rm -rf out", s.dir()).status, 0);
    }
  }
  // Limits below what one thread of the codec needs (xz's preset 6 alone
  // takes some 94 MB).
  const std::pair<std::string, unsigned> too_little[] = {
      {"small.bz2", 20000}, {"small.xz", 40000}, {"small.zst", 40000}};
  for (const auto& [out, kib] : too_little) {
    SCOPED_TRACE(out);
    const RunResult r = quarn_limited(s.dir(), kib, 15, "compress t.txt " + out);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(report_of(r.out).substr(0, 8), "[ERROR] ") << r.out;
    EXPECT_EQ(r.err.find("terminate"), std::string::npos) << r.err;
    EXPECT_FALSE(s.exists(out));
  }
}

// liblzma's threaded decoder holds a block's buffers per thread: under a
// limit it decodes on the threads that fit, or on one (it failed with
// "lzma data error", which one thread decodes).
TEST(Limits, XzDecodesOnTheThreadsItsMemoryAllows) {
  SKIP_UNDER_SANITIZERS();
  Scratch s;
  s.write("sp.bin", sprinkled(64 << 20));
  ASSERT_EQ(sh("xz -T4 -0 --block-size=16MiB -k sp.bin", s.dir()).status, 0);
  for (const unsigned kib : {100000u, 150000u}) {
    SCOPED_TRACE(kib);
    const RunResult r = quarn_limited(s.dir(), kib, 8, "decompress sp.bin.xz -o out");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(s.read("out/sp.bin"), s.read("sp.bin"));
    ASSERT_EQ(sh("rm -rf out", s.dir()).status, 0);
  }
}

}  // namespace
}  // namespace quarn::test
