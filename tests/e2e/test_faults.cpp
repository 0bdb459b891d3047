// Faults injected end to end: writes that fail under a file-size limit at
// every layer, inputs that cannot be read (inputs that change while being
// read are the tar writer's unit tests), a read-only output directory,
// standard input or output closed. Each ends with the right status and
// report; a failed compression leaves no output; existing files change only
// after a yes.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <bit>
#include <regex>

#include "harness.hpp"

namespace quarn::test {
namespace {

constexpr uint64_t kFileSizeLimit = 100000;

// A compression whose output stops taking bytes past the file-size limit:
// `report` is what it ends with, and no output is left behind.
struct WriteFailure {
  std::string input, out, report;
};

// The report of a failed write: the operation, the file and the system's reason.
std::string write_failure(const std::string& path, const std::string& reason = "File too large") {
  return "[ERROR] failed to write to file `" + path + "`\n - " + reason + "\n\n";
}

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    s.write("tree/a.txt", "alpha\n");
    s.write("tree/sub/big.bin", sample_bytes(1 << 20, 5));
    s.mkdir("tree/empty");
  }
  RunResult quarn(const std::vector<std::string>& args, RunOptions o = {}) {
    if (o.cwd.empty()) o.cwd = s.dir();
    std::vector<std::string> argv{"timeout", "60", quarn_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, o);
  }
  void expect_write_failures(const std::vector<WriteFailure>& cases,
                             std::vector<std::string> env = {}) {
    for (const WriteFailure& c : cases) {
      SCOPED_TRACE(c.out);
      RunOptions o;
      o.file_size_limit = kFileSizeLimit;
      o.env = env;
      const auto r = quarn({"compress", c.input, c.out}, o);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out.substr(r.out.find("[ERROR]")), c.report);
      EXPECT_FALSE(s.exists(c.out));
    }
  }
  // Compresses the tree (or one file) into `name`, which must succeed.
  void make(const std::string& input, const std::string& name) {
    const auto r = quarn({"compress", input, name});
    ASSERT_EQ(r.status, 0) << r.out;
  }
  Scratch s;
};

TEST_F(Faults, CompressionWriteFailuresLeaveNoOutput) {
  // The plain tar stream fails while a file's entry is appended, and says
  // so as the write failure it is. Through a codec the 1 MiB archive is one
  // chunk or held back whole, so the write fails at the archive's final
  // flush. ZIP is built in memory and fails when it is written out.
  expect_write_failures({
      {"tree", "t.tar", write_failure("t.tar")},
      {"tree", "t.tar.gz", write_failure("t.tar.gz")},
      {"tree", "t.tgz.xz", write_failure("t.tgz.xz")},
      {"tree", "t.zip", write_failure("t.zip")},
      {"tree", "t.zip.zst", write_failure("t.zip.zst")},
  });
}

// On two codec threads: through gzip the tar stream fails while a file's
// entry is appended, once the workers pass their first chunks down. A single
// file of several chunks fails while the workers are busy, or (xz, Zstandard,
// which hold the first block back) when the stream ends.
TEST_F(Faults, ParallelCompressionWriteFailuresLeaveNoOutput) {
  s.write("tree/sub/more.bin", sample_bytes(6 << 20, 7));
  s.write("large.bin", sample_bytes(3 << 20, 6));
  expect_write_failures(
      {
          {"tree", "t.tar.gz", write_failure("t.tar.gz")},
          {"large.bin", "l.gz", write_failure("l.gz")},
          {"large.bin", "l.bz2", write_failure("l.bz2")},
          {"large.bin", "l.xz", write_failure("l.xz")},
          {"large.bin", "l.zst", write_failure("l.zst")},
          {"large.bin", "l.gz.bz2", write_failure("l.gz.bz2")},
      },
      {"QUARN_THREADS=2"});
}

TEST_F(Faults, DecompressionWriteFailuresStopWithTheFileNamed) {
  make("tree", "t.tar.gz");
  make("tree", "t.zip");
  make("tree/sub/big.bin", "big.bin.xz");
  s.write("out/existing.txt", "keep me\n");
  const std::pair<std::string, std::string> cases[] = {
      {"big.bin.xz", write_failure("out/big.bin")},
      {"t.tar.gz", write_failure("out/tree/sub/big.bin")},
      {"t.zip", write_failure("out/tree/sub/big.bin")},
  };
  for (const auto& [input, report] : cases) {
    SCOPED_TRACE(input);
    RunOptions o;
    o.file_size_limit = kFileSizeLimit;
    const auto r = quarn({"-y", "decompress", input, "-o", "out"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.substr(r.out.find("[ERROR]")), report);
    EXPECT_EQ(s.read("out/existing.txt"), "keep me\n");
  }
}

// A full disk: a 256 KiB tmpfs, mounted in a mount namespace of the test's
// own (a user namespace where unprivileged users may make one). Every
// output fails with the system's reason and is removed.
TEST_F(Faults, AFullDiskIsNamedAsSuch) {
  if (sh("unshare -rm sh -c 'mount -t tmpfs -o size=256k tmpfs .'", s.dir()).status != 0)
    GTEST_SKIP() << "no mount namespace with a tmpfs can be made here";
  s.mkdir("full");
  make("tree", "t.tar.gz");
  for (const std::string& args :
       {std::string("compress tree full/t.tar"), std::string("compress tree full/t.tar.gz"),
        std::string("compress tree/sub/big.bin full/big.gz"),
        std::string("compress tree full/t.zip"), std::string("-y decompress t.tar.gz -o full")}) {
    SCOPED_TRACE(args);
    RunOptions o;
    o.env = {"QUARN=" + quarn_binary(), "NO_COLOR=1"};
    o.cwd = s.dir();
    const auto r = run({"unshare", "-rm", "sh", "-c",
                        "mount -t tmpfs -o size=256k tmpfs full && \"$QUARN\" " + args +
                            "; echo \"status $?\"; ls -A full"},
                       o);
    const std::string out =
        args.starts_with("compress") ? args.substr(args.rfind(' ') + 1) : "full/tree/sub/big.bin";
    EXPECT_EQ(report_of(r.out), write_failure(out, "No space left on device") + "status 1\n" +
                                    (args.starts_with("compress") ? "" : "tree\n"))
        << r.err;
  }
}

// Out of descriptors, unpacking names the operation that failed and why.
TEST_F(Faults, TooManyOpenFilesIsNamedAsSuch) {
#if defined(QUARN_TEST_ASAN)
  GTEST_SKIP() << "the sanitizers' own checks need descriptors the limit leaves none of";
#endif
  for (int i = 10; i < 30; ++i) s.write("deep/b" + std::to_string(i) + "/c/d/e/f", "x\n");
  make("deep", "deep.tar");
  RunOptions o;
  o.in_child = [] {
    const rlimit limit{7, 7};
    ::setrlimit(RLIMIT_NOFILE, &limit);
  };
  const auto r = quarn({"decompress", "deep.tar", "-o", "out"}, o);
  EXPECT_EQ(r.status, 1);
  const std::string report = report_of(r.out);
  EXPECT_TRUE(report.starts_with("[ERROR] failed to ")) << report;
  EXPECT_TRUE(report.ends_with("`\n - Too many open files\n\n")) << report;
}

TEST_F(Faults, UnreadableInputs) {
  if (::geteuid() != 0) GTEST_SKIP() << "sets up files nobody may read; needs root";
  open_to_everyone(s.dir());
  s.write("tree/secret.txt", "hidden", 0000);
  s.write("closed/x", "x");
  ::chmod(s.path("closed").c_str(), 0000);
  s.write("locked.txt.gz", "irrelevant", 0000);
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"compress", "tree", "t.tar.gz"},
       "[ERROR] failed to open file `tree/secret.txt`\n - Permission denied\n\n"},
      {{"compress", "tree", "t.zip"},
       "[ERROR] failed to open file `tree/secret.txt`\n - Permission denied\n\n"},
      {{"compress", "tree/a.txt", "closed", "t.tar"},
       "[ERROR] IO error for operation on closed: Permission denied (os error 13)\n\n"},
      {{"decompress", "locked.txt.gz", "-o", "out"},
       "[ERROR] failed to open file `" + s.path("locked.txt.gz") + "`\n - Permission denied\n\n"},
  };
  for (const auto& [args, report] : cases) {
    SCOPED_TRACE(args[2]);
    RunOptions o;
    o.in_child = drop_root;
    const auto r = quarn(args, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.substr(r.out.find("[ERROR]")), report);
    EXPECT_FALSE(s.exists("t.tar.gz") || s.exists("t.zip") || s.exists("t.tar") || s.exists("out"));
  }
}

TEST_F(Faults, ReadOnlyOutputDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "a read-only directory binds only non-root users";
  make("tree", "t.tar.gz");
  make("tree", "t.zip");
  make("tree/a.txt", "a.txt.gz");
  open_to_everyone(s.dir());
  s.write("ro/old.txt", "old\n");
  ::chmod(s.path("ro").c_str(), 0555);
  const std::string before = tree_listing(s.path("ro"));
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"decompress", "a.txt.gz", "-o", "ro"},
       "[ERROR] failed to open file `ro/a.txt`\n - Permission denied\n\n"},
      {{"decompress", "t.tar.gz", "-o", "ro"}, "Permission denied"},
      {{"decompress", "t.zip", "-o", "ro"},
       "[ERROR] failed to create directory `ro/tree`\n - Permission denied\n\n"},
      {{"compress", "tree", "ro/t.tar.gz"},
       "[ERROR] failed to create file `ro/t.tar.gz`\n - Permission denied\n\n"},
  };
  for (const auto& [args, report] : cases) {
    SCOPED_TRACE(args[1]);
    RunOptions o;
    o.in_child = drop_root;
    const auto r = quarn(args, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(report), std::string::npos) << r.out;
    EXPECT_EQ(tree_listing(s.path("ro")), before);
  }
}

// The in-memory ZIP paths under a 1 GiB address-space limit. A .zip.gz whose
// stream decodes to 2 GiB fails as an ordinary failure, no output left. A
// 1.5 GiB (sparse) file is not held whole: its content streams into its
// entry, and only the small archive is in memory. One codec thread, so that
// the thread stacks stay far below the limit.
TEST_F(Faults, InMemoryZipBeyondTheAddressSpaceLimit) {
#if defined(QUARN_TEST_ASAN)
  GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limit";
#endif
  constexpr off_t kHuge = off_t{3} << 29;
  ASSERT_EQ(::truncate(s.write("huge", "").c_str(), kHuge), 0);
  // 2,048 copies of 1 MiB of zeros, each deflated and ended with a full
  // flush, so that they follow each other as one stream. The decoder never
  // reaches the trailer, which is left as zeros.
  const auto made =
      sh("python3 -c 'import sys, zlib\n"
         "c = zlib.compressobj(9, zlib.DEFLATED, -15)\n"
         "chunk = c.compress(bytes(1 << 20)) + c.flush(zlib.Z_FULL_FLUSH)\n"
         "end = zlib.compressobj(9, zlib.DEFLATED, -15).flush()\n"
         "sys.stdout.buffer.write(bytes.fromhex(\"1f8b08000000000000ff\") + chunk * 2048 + end + "
         "bytes(8))' > zeros.zip.gz",
         s.dir());
  ASSERT_EQ(made.status, 0) << made.err;
  RunOptions o;
  o.env = {"QUARN_THREADS=1"};
  o.in_child = [] {
    const rlimit limit{rlim_t{1} << 30, rlim_t{1} << 30};
    ::setrlimit(RLIMIT_AS, &limit);
  };
  const auto decoded = quarn({"decompress", "zeros.zip.gz", "-o", "out"}, o);
  EXPECT_EQ(decoded.status, 1);
  EXPECT_EQ(report_of(decoded.out), "[ERROR] not enough memory to hold the .zip archive\n\n");
  EXPECT_EQ(tree_listing(s.path("out")), "");

  const auto built = quarn({"compress", "huge", "huge.zip"}, o);
  EXPECT_EQ(built.status, 0) << built.out;
  EXPECT_EQ(sh_output("python3 -c \"import zipfile; "
                      "print(zipfile.ZipFile('huge.zip').getinfo('huge').file_size)\"",
                      s.dir()),
            std::to_string(kHuge) + "\n");
}

// An entry that a worker would write, whose buffer cannot be allocated, is
// written in its turn through the copy buffer, as one thread writes every
// entry: the run goes on, and the files and lines are one thread's. The
// program's operator new fails at exactly the size of that entry's buffer,
// its size rounded up to a power of two.
TEST_F(Faults, EntryBufferThatCannotBeAllocated) {
#if defined(QUARN_TEST_ASAN)
  GTEST_SKIP() << "a preloaded operator new would stand in for the sanitizer's";
#endif
  constexpr size_t kSize = 300000;
  s.write("src/first.txt", "first\n");
  s.write("src/big.bin", sample_bytes(kSize, 9));
  s.write("src/last.txt", "last\n");
  const auto made = sh("tar -cf t.tar -C src first.txt big.bin last.txt", s.dir());
  ASSERT_EQ(made.status, 0) << made.err;
  RunResult one;
  for (const unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    const std::string out = "out-" + std::to_string(threads);
    RunOptions o;
    o.env = {"QUARN_THREADS=" + std::to_string(threads), "LD_PRELOAD=" QUARN_FAILING_NEW,
             "QUARN_TEST_FAILING_NEW=" + std::to_string(std::bit_ceil(kSize))};
    const auto r = quarn({"decompress", "t.tar", "-o", out}, o);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(tree_listing(s.path(out)), tree_listing(s.path("src")));
    if (threads == 1) {
      one = r;
    } else {
      EXPECT_EQ(r.out, std::regex_replace(one.out, std::regex("out-1"), "out-4"));
      EXPECT_EQ(r.err, one.err);
    }
  }
}

TEST_F(Faults, StandardInputEndsDuringTheQuestions) {
  s.write("other/b.txt", "beta\n");
  ASSERT_EQ(quarn({"compress", "tree/a.txt", "other/b.txt", "t.tar"}).status, 0);
  s.write("out/a.txt", "changed\n");
  s.write("out/b.txt", "changed\n");
  // The question for a.txt is declined; the input ends at the one for b.txt,
  // which counts as a yes.
  RunOptions o;
  o.stdin_text = "n\n";
  const auto r = quarn({"decompress", "t.tar", "-o", "out"}, o);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.substr(r.out.find("Files unpacked")), "Files unpacked: 1\n");
  EXPECT_EQ(s.read("out/a.txt"), "changed\n");
  EXPECT_EQ(s.read("out/b.txt"), "beta\n");
}

TEST_F(Faults, StandardInputClosedAnswersYesWithoutReadingAnyFile) {
  make("tree/a.txt", "a.txt.gz");
  make("tree", "t.zip");
  s.write("a.txt", "old\n");
  s.write("tree/a.txt", "old\n");
  RunOptions o;
  o.in_child = [] { ::close(0); };
  auto r = quarn({"decompress", "a.txt.gz"}, o);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(s.read("a.txt"), "alpha\n");
  r = quarn({"decompress", "t.zip"}, o);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(s.read("tree/a.txt"), "alpha\n");
}

TEST_F(Faults, StandardOutputClosed) {
  // Enough entries that the progress lines overflow any output buffer.
  for (int i = 0; i < 300; ++i) s.write("many/file" + std::to_string(i) + ".txt", "n\n");
  const std::string many = tree_listing(s.path("many"));
  RunOptions closed;
  closed.close_stdout = true;
  for (const std::string out : {"m.tar.gz", "m.zip", "m.tar"}) {
    SCOPED_TRACE(out);
    ASSERT_EQ(quarn({"compress", "many", out}, closed).status, 0);
    ASSERT_EQ(quarn({"decompress", out, "-o", "back-" + out}, closed).status, 0);
    EXPECT_EQ(tree_listing(s.path("back-" + out + "/many")), many);
  }
  ASSERT_EQ(quarn({"compress", "tree/a.txt", "a.txt.zst"}, closed).status, 0);
  ASSERT_EQ(quarn({"decompress", "a.txt.zst", "-o", "one"}, closed).status, 0);
  EXPECT_EQ(s.read("one/a.txt"), "alpha\n");

  // A failure still fails; a question that cannot be shown is not taken as
  // an answer.
  s.write("broken.gz", "not gzip");
  EXPECT_EQ(quarn({"decompress", "broken.gz"}, closed).status, 1);
  closed.stdin_text = "y\n";
  s.write("one/a.txt", "old\n");
  EXPECT_EQ(quarn({"decompress", "a.txt.zst", "-o", "one"}, closed).status, 1);
  EXPECT_EQ(s.read("one/a.txt"), "old\n");
}

}  // namespace
}  // namespace quarn::test
