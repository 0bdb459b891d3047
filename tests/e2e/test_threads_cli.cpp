// QUARN_THREADS as a user sets it: a usable count runs, anything else is a
// usage error before any file is read or created; whatever the count, the
// bytes written stay the same and memory stays bounded.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

#include "harness.hpp"

namespace quarn::test {
namespace {

struct Outcome {
  RunResult run;
  bool output_created;
};

Outcome compress_with_threads(const std::string& value) {
  Scratch s;
  s.write("in.txt", "hello\n");
  RunOptions options;
  options.cwd = s.dir();
  options.env = {"QUARN_THREADS=" + value};
  RunResult r = run_quarn({"compress", "in.txt", "out.gz"}, options);
  return {std::move(r), s.exists("out.gz")};
}

TEST(ThreadsCli, RefusedValuesCreateNothing) {
  for (const std::string value : {"-2", "-0", "abc", "3x", "1e3", "99999", " 2", "257"}) {
    SCOPED_TRACE(value);
    const Outcome o = compress_with_threads(value);
    EXPECT_EQ(o.run.status, 2);
    EXPECT_EQ(o.run.out, "");
    EXPECT_EQ(o.run.err,
              "quarn: QUARN_THREADS must be a whole number from 0 to 256, not '" + value + "'\n");
    EXPECT_FALSE(o.output_created);
  }
}

TEST(ThreadsCli, UsableValuesRun) {
  for (const std::string value : {"", "0", "1", "3", "256"}) {
    SCOPED_TRACE(value);
    const Outcome o = compress_with_threads(value);
    EXPECT_EQ(o.run.status, 0) << o.run.out << o.run.err;
    EXPECT_EQ(o.run.err, "");
    EXPECT_TRUE(o.output_created);
  }
}

// Zeros with a few sample bytes every 4 KiB: beyond every codec's first
// block and quick to compress, even for xz.
std::string sparse_bytes(size_t size, unsigned seed) {
  std::string out(size, '\0');
  const std::string sprinkles = sample_bytes(size / 4096 * 16 + 16, seed);
  for (size_t at = 0, i = 0; at < size; at += 4096, i += 16)
    out.replace(at, std::min<size_t>(16, size - at), sprinkles, i, 16);
  return out;
}

// `size` bytes of 1 MiB sample blocks, each with its number in front.
std::string sample_blocks(size_t size) {
  const std::string block = sample_bytes(1 << 20, 8);
  std::string out;
  for (unsigned n = 0; out.size() < size; ++n) out += std::to_string(n) + block;
  out.resize(size);
  return out;
}

RunResult quarn_with_threads(const std::string& dir, unsigned threads,
                             const std::vector<std::string>& args) {
  RunOptions options;
  options.cwd = dir;
  options.env = {"QUARN_THREADS=" + std::to_string(threads)};
  return run_quarn(args, options);
}

// Each output, one per shard so that they run side by side: the bytes at 2,
// 3 and 8 threads are those of one thread, and the peer tool reads them.
struct ThreadedOutput {
  std::string input;
  std::string name;
  std::string check;      // the peer's test of the 8-thread output, "%" for its path
  std::string same_as{};  // another name for the same format: one thread writes the same bytes
};

const ThreadedOutput kThreadedOutputs[] = {
    {"tree/big", "big.gz", "gzip -t %"},        {"tree/big", "big.bz2", "bzip2 -t %"},
    {"tree/big", "big.xz", "xz -t %"},          {"tree/big", "big.zst", "zstd -qt %"},
    {"tree", "t.tar.gz", "tar -tf %"},          {"tree", "t.tar.bz2", "tar -tf %"},
    {"tree", "t.tar.xz", "tar -tf %"},          {"tree", "t.tar.zst", "tar -tf %"},
    {"tree", "t.zip", "unzip -tq %"},           {"tree", "t.zip.gz", "gzip -t %"},
    {"tree", "t.tgz", "tar -tf %", "t.tar.gz"},
};

class ThreadsCliOutputs : public ::testing::TestWithParam<size_t> {};

TEST_P(ThreadsCliOutputs, OutputsDoNotDependOnTheThreadCount) {
  const ThreadedOutput& o = kThreadedOutputs[GetParam()];
  SCOPED_TRACE(o.name);
  Scratch s;
  s.write("tree/big", sparse_bytes(26 << 20, 3) + sample_bytes(1 << 20, 4));
  s.write("tree/a.txt", "alpha\n");
  s.write("tree/sub/b.bin", sample_bytes(300000, 5));
  s.mkdir("tree/empty");
  std::string first;
  for (const unsigned threads : {1u, 2u, 3u, 8u}) {
    const std::string out = std::to_string(threads) + "/" + o.name;
    s.mkdir(std::to_string(threads));
    const RunResult r = quarn_with_threads(s.dir(), threads, {"compress", o.input, out});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    if (threads == 1) {
      first = s.read(out);
    } else {
      EXPECT_TRUE(s.read(out) == first) << threads << " threads";
    }
  }
  if (!o.same_as.empty()) {
    const std::string other = "1/" + o.same_as;
    ASSERT_EQ(quarn_with_threads(s.dir(), 1, {"compress", o.input, other}).status, 0);
    EXPECT_TRUE(s.read(other) == first) << o.same_as;
  }
  std::string check = o.check;
  check.replace(check.find('%'), 1, "8/" + o.name);
  EXPECT_EQ(sh(check + " > /dev/null", s.dir()).status, 0) << check;
}

INSTANTIATE_TEST_SUITE_P(Shards, ThreadsCliOutputs,
                         testing::Range(size_t{0}, std::size(kThreadedOutputs)));

// The peak memory of a compression is that of its jobs in flight, whatever
// the input size. Sizes past the point where the jobs in flight are at their
// most: a few deflate chunks or bzip2 blocks, three xz blocks, sixteen
// Zstandard jobs.
TEST(ThreadsCli, PeakMemoryDoesNotGrowWithTheInput) {
#if defined(QUARN_TEST_ASAN) || defined(QUARN_TEST_TSAN)
  GTEST_SKIP() << "the sanitizers hold on to freed memory";
#endif
  constexpr size_t MiB = 1 << 20;
  struct Case {
    std::string name;
    bool sparse;
    size_t small, large;
    long tolerance_kib;
  };
  // libzstd's workers take job buffers from a pool that grows with their
  // timing, by up to two of them more in one run than in another.
  const Case cases[] = {
      {"out.gz", false, 16 * MiB, 64 * MiB, 2048},
      {"out.bz2", false, 8 * MiB, 32 * MiB, 2048},
      {"out.xz", true, 72 * MiB, 192 * MiB, 2048},
      {"out.zst", true, 128 * MiB, 256 * MiB, 4096},
  };
  Scratch s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    long peak[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
      const size_t size = i == 0 ? c.small : c.large;
      s.write("in", c.sparse ? sparse_bytes(size, 9) : sample_blocks(size));
      const RunResult r = quarn_with_threads(s.dir(), 2, {"-y", "compress", "in", c.name});
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      peak[i] = r.max_rss_kib;
    }
    EXPECT_LE(peak[1] - peak[0], c.tolerance_kib) << peak[0] << " KiB, then " << peak[1];
  }
}

// Decoding ahead holds a few jobs' output, however far the data expands: a
// parallel gzip stream of zeros (1 MiB chunks of about 1 KiB each) decodes in
// the same memory at 32 MiB and at 256 MiB.
TEST(ThreadsCli, DecodingAheadDoesNotHoldWhatTheInputExpandsTo) {
#if defined(QUARN_TEST_ASAN) || defined(QUARN_TEST_TSAN)
  GTEST_SKIP() << "the sanitizers hold on to freed memory";
#endif
  constexpr size_t MiB = 1 << 20;
  Scratch s;
  long peak[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    s.write("zeros", std::string(i == 0 ? 32 * MiB : 256 * MiB, '\0'));
    RunResult r = quarn_with_threads(s.dir(), 4, {"-y", "compress", "zeros", "zeros.gz"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::filesystem::remove(s.path("zeros"));
    r = quarn_with_threads(s.dir(), 4, {"-y", "decompress", "zeros.gz"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(std::filesystem::file_size(s.path("zeros")), i == 0 ? 32 * MiB : 256 * MiB);
    peak[i] = r.max_rss_kib;
  }
  EXPECT_LE(peak[1] - peak[0], 2048) << peak[0] << " KiB, then " << peak[1];
}

// The same for a member without flush points, which decodes in marker chunks
// (from 6 threads on, members of at least two 1 MiB chunks): after 8 MiB of
// varied data, zeros that expand a thousandfold, into which the job of the
// last chunk runs, as far as its output limit or until the decoding thread
// gets there, the rest decoded by that thread itself. 64 MiB or 256 MiB of
// zeros: the same memory. What the jobs hold when the decoding thread takes
// them depends on their timing, by up to about 20 MiB from run to run here.
TEST(ThreadsCli, MarkerChunksDoNotHoldWhatTheInputExpandsTo) {
#if defined(QUARN_TEST_ASAN) || defined(QUARN_TEST_TSAN)
  GTEST_SKIP() << "the sanitizers hold on to freed memory";
#endif
  constexpr size_t MiB = 1 << 20;
  Scratch s;
  s.write("head", sample_bytes(8 * MiB, 5));
  long peak[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    const size_t zeros = i == 0 ? 64 * MiB : 256 * MiB;
    const RunResult made =
        sh("{ cat head; head -c " + std::to_string(zeros) + " /dev/zero; } | gzip -9 > zeros.gz",
           s.dir());
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_GT(std::filesystem::file_size(s.path("zeros.gz")), 4 * MiB);
    const RunResult r = quarn_with_threads(s.dir(), 8, {"-y", "decompress", "zeros.gz"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(std::filesystem::file_size(s.path("zeros")), 8 * MiB + zeros);
    peak[i] = r.max_rss_kib;
  }
  EXPECT_LE(peak[1] - peak[0], 48 * 1024) << peak[0] << " KiB, then " << peak[1];
}

// Many small files (a few of them empty) in a few directories, for the walk
// to run ahead of and the workers to read.
void write_small_files(const Scratch& s, const std::string& dir, unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    const std::string name = dir + "/d" + std::to_string(i % 7) + "/f" + std::to_string(i);
    s.write(name, i % 13 == 0 ? "" : sample_bytes(1 + i * 37 % 5000, i));
  }
}

// Runs `args` at 1, 2 and 8 threads; everything a user sees must be that of
// one thread: status, the lines of both streams in the order they came (the
// two are one pipe) and the archive's bytes. `output` is removed after each
// run, so that the next one starts from the same tree.
void expect_packing_as_on_one_thread(const Scratch& s, const std::vector<std::string>& args,
                                     const std::string& output, int status, bool as_nobody) {
  RunResult first;
  std::string first_bytes;
  for (const unsigned threads : {1u, 2u, 8u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    RunOptions options;
    options.cwd = s.dir();
    options.env = {"QUARN_THREADS=" + std::to_string(threads)};
    options.in_child = [as_nobody] {
      if (as_nobody) drop_root();
      ::dup2(1, 2);
    };
    const RunResult r = run_quarn(args, options);
    ASSERT_EQ(r.status, status) << r.out << r.err;
    const std::string bytes = s.exists(output) ? s.read(output) : "";
    std::filesystem::remove(s.path(output));
    if (threads == 1) {
      first = r;
      first_bytes = bytes;
      continue;
    }
    EXPECT_EQ(r.out, first.out);
    EXPECT_TRUE(bytes == first_bytes);
  }
}

// The workers open and read the files ahead of the walk; the archive, the
// "Compressing" lines and the notices stay those of one thread: small and
// empty files, a file past what is read ahead of it, one whose status says
// it is empty but which has content (/proc), links to a file, to a
// directory and to nothing, a named pipe, and the output file in the tree.
TEST(ThreadsCli, PackingReadsAheadAsOneThreadReads) {
  Scratch s;
  write_small_files(s, "tree/many", 400);
  s.write("tree/large", sample_bytes(700000, 3));
  s.write("tree/z/after", "after the large one\n");
  ASSERT_EQ(::symlink("many/d1/f1", s.path("tree/link-file").c_str()), 0);
  ASSERT_EQ(::symlink("many/d2", s.path("tree/link-dir").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", s.path("tree/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("/proc/version", s.path("tree/proc-version").c_str()), 0);
  ASSERT_EQ(::mkfifo(s.path("tree/pipe").c_str(), 0644), 0);
  // The output reached through a link in the tree: created beside the tree,
  // so that the tree's own time stays the same from run to run; and a ZIP
  // (whose entries keep no times) created in the tree.
  ASSERT_EQ(::symlink("../self.tar.gz", s.path("tree/many/self").c_str()), 0);
  for (const std::string name :
       {"t.tar", "t.tar.gz", "t.tar.zst", "t.zip", "t.zip.xz", "self.tar.gz", "tree/many/in.zip"}) {
    SCOPED_TRACE(name);
    expect_packing_as_on_one_thread(s, {"compress", "tree", name}, name, 0, false);
  }
  // Several inputs, each opened through its own parent directory.
  expect_packing_as_on_one_thread(s, {"compress", "tree/many/d3", "tree/large", "tree/z", "t.tar"},
                                  "t.tar", 0, false);
}

// A file that cannot be read fails where and as it fails on one thread,
// whatever the workers have read after it: the first failure in walk order
// wins (an unreadable file before an unreadable directory and another
// unreadable file), and a file whose status states more than it holds
// fails the tar as one that shrank.
TEST(ThreadsCli, PackingFailsAtTheFileOneThreadFailsAt) {
  Scratch s;
  write_small_files(s, "tree/a", 200);
  write_small_files(s, "tree/b", 200);
  const std::string sys_file = "/sys/kernel/mm/transparent_hugepage/enabled";
  if (const auto st = std::filesystem::status(sys_file); std::filesystem::exists(st)) {
    ASSERT_EQ(::symlink(sys_file.c_str(), s.path("tree/b/shrinks").c_str()), 0);
    for (const std::string name : {"t.tar", "t.tar.gz"}) {
      SCOPED_TRACE(name);
      expect_packing_as_on_one_thread(s, {"compress", "tree", name}, name, 1, false);
    }
  }
  if (::geteuid() != 0) GTEST_SKIP() << "sets up files nobody may read; needs root";
  open_to_everyone(s.dir());
  std::filesystem::remove(s.path("tree/b/shrinks"));
  ::chmod(s.path("tree/a/d3/f101").c_str(), 0);
  ::chmod(s.path("tree/b/d5").c_str(), 0);
  ::chmod(s.path("tree/b/d1/f8").c_str(), 0);
  for (const std::string name : {"t.tar", "t.tar.gz", "t.zip", "t.zip.xz"}) {
    SCOPED_TRACE(name);
    expect_packing_as_on_one_thread(s, {"compress", "tree", name}, name, 1, true);
  }
  RunOptions options;
  options.cwd = s.dir();
  options.env = {"QUARN_THREADS=8"};
  options.in_child = drop_root;
  const RunResult r = run_quarn({"compress", "tree", "t.tar.gz"}, options);
  // Which comes first is the file system's listing order.
  const std::string report = report_of(r.out);
  EXPECT_TRUE(
      report == "[ERROR] failed to open file `tree/a/d3/f101`\n - Permission denied\n\n" ||
      report == "[ERROR] failed to open file `tree/b/d1/f8`\n - Permission denied\n\n" ||
      report == "[ERROR] IO error for operation on tree/b/d5: Permission denied (os error 13)\n\n")
      << report;
}

}  // namespace
}  // namespace quarn::test
