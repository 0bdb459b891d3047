// Single files through stream chains, end to end: round trips, layer order
// checked with the peer tools, the questions, partial compression, and what
// is left on disk after failures.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace quarn::test {
namespace {

class StreamCli : public ::testing::Test {
 protected:
  RunResult quarn(const std::vector<std::string>& args, std::optional<std::string> answers = {}) {
    return run_quarn_in(s.dir(), args, std::move(answers));
  }
  Scratch s;
};

// Every kStreamTextShards-th text per shard, so that the shards run side by
// side: each is slow under valgrind.
constexpr size_t kStreamTextShards = 3;

class StreamCliTexts : public StreamCli, public ::testing::WithParamInterface<size_t> {};

TEST_P(StreamCliTexts, RoundTripsThroughEveryStreamText) {
  const std::string data = sample_bytes(300000);
  s.write("data.bin", data);
  const std::string exts[] = {"gz",  "bz",    "bz2",   "xz",         "lz",    "lzma",
                              "zst", "gz.xz", "xz.gz", "zst.bz2.gz", "lz.zst"};
  for (size_t i = GetParam(); i < std::size(exts); i += kStreamTextShards) {
    const std::string& ext = exts[i];
    SCOPED_TRACE(ext);
    const std::string out = "data.bin." + ext;
    const auto c = quarn({"compress", "data.bin", out});
    ASSERT_EQ(c.status, 0) << c.out;
    EXPECT_EQ(c.out, "[INFO] Successfully compressed '" + out + "'.\n");
    const auto d = quarn({"decompress", out, "-o", "back-" + ext});
    ASSERT_EQ(d.status, 0) << d.out;
    EXPECT_EQ(d.out, "[INFO] directory back-" + ext +
                         " created.\n"
                         "[INFO] Successfully decompressed archive in 'back-" +
                         ext +
                         "'.\n"
                         "[INFO] Files unpacked: 1\n");
    EXPECT_EQ(s.read("back-" + ext + "/data.bin"), data);
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, StreamCliTexts, testing::Range(size_t{0}, kStreamTextShards));

TEST_F(StreamCli, LayersAreInNameOrderForThePeers) {
  s.write("a.txt", "layered\n");
  ASSERT_EQ(quarn({"compress", "a.txt", "a.gz.xz"}).status, 0);
  ASSERT_EQ(quarn({"compress", "a.txt", "a.xz.gz"}).status, 0);
  ASSERT_EQ(quarn({"compress", "a.txt", "a.bz2.zst"}).status, 0);
  EXPECT_EQ(sh("xz -dc a.gz.xz | gzip -dc", s.dir()).out, "layered\n");
  EXPECT_EQ(sh("gzip -dc a.xz.gz | xz -dc", s.dir()).out, "layered\n");
  EXPECT_EQ(sh("zstd -dc a.bz2.zst | bzip2 -dc", s.dir()).out, "layered\n");
}

TEST_F(StreamCli, PeersOutputDecodes) {
  const std::string data = sample_bytes(100000, 7);
  s.write("p", data);
  ASSERT_EQ(
      sh("gzip -k -c p > p.gz && bzip2 -c p > p.bz2 && xz -c p > p.xz && zstd -q -c p > p.zst",
         s.dir())
          .status,
      0);
  for (const std::string ext : {"gz", "bz2", "xz", "zst"}) {
    SCOPED_TRACE(ext);
    const auto d = quarn({"decompress", "p." + ext, "-o", ext});
    ASSERT_EQ(d.status, 0) << d.out;
    EXPECT_EQ(s.read(ext + "/p"), data);
  }
}

TEST_F(StreamCli, ConcatenatedMembersAllDecode) {
  s.write("one", "first\n");
  s.write("two", "second\n");
  ASSERT_EQ(sh("gzip -c one > a.gz && gzip -c two >> a.gz && "
               "xz -c one > a.xz && xz -c two >> a.xz && "
               "bzip2 -c one > a.bz2 && bzip2 -c two >> a.bz2",
               s.dir())
                .status,
            0);
  for (const std::string ext : {"gz", "xz", "bz2"}) {
    SCOPED_TRACE(ext);
    ASSERT_EQ(quarn({"decompress", "a." + ext, "-o", ext}).status, 0);
    EXPECT_EQ(s.read(ext + "/a"), "first\nsecond\n");
  }
}

TEST_F(StreamCli, OverwriteQuestion) {
  s.write("a.txt", "new");
  ASSERT_EQ(quarn({"compress", "a.txt", "a.txt.gz"}).status, 0);
  s.write("a.txt", "old");

  // Declined: nothing changes, status 0, no closing lines.
  auto r = quarn({"decompress", "a.txt.gz"}, "n\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Do you want to overwrite 'a.txt'? [Y/n] ");
  EXPECT_EQ(s.read("a.txt"), "old");
  r = quarn({"-n", "decompress", "a.txt.gz"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(s.read("a.txt"), "old");

  // Accepted after a repeated question.
  r = quarn({"decompress", "a.txt.gz"}, "what\ny\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Do you want to overwrite 'a.txt'? [Y/n] Do you want to overwrite 'a.txt'? [Y/n] "
            "[INFO] Successfully decompressed archive in current directory.\n"
            "[INFO] Files unpacked: 1\n");
  EXPECT_EQ(s.read("a.txt"), "new");

  // The compress side: no keeps the old output; end of input means yes.
  s.write("a.txt.gz", "precious");
  r = quarn({"compress", "a.txt", "a.txt.gz"}, "no\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(s.read("a.txt.gz"), "precious");
  r = quarn({"compress", "a.txt", "a.txt.gz"}, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(s.read("a.txt.gz"), "precious");
}

TEST_F(StreamCli, ExistingDirectoryOrLinkAtTheOutputIsReplacedAfterYes) {
  s.write("a.txt", "content");
  ASSERT_EQ(quarn({"compress", "a.txt", "a.txt.zst"}).status, 0);
  ::unlink(s.path("a.txt").c_str());
  s.write("a.txt/inside", "x");
  ASSERT_EQ(quarn({"-y", "decompress", "a.txt.zst"}).status, 0);
  EXPECT_EQ(s.read("a.txt"), "content");

  // A link there is removed, not written through.
  s.write("elsewhere", "untouched");
  ::unlink(s.path("a.txt").c_str());
  ASSERT_EQ(::symlink(s.path("elsewhere").c_str(), s.path("a.txt").c_str()), 0);
  ASSERT_EQ(quarn({"-y", "decompress", "a.txt.zst"}).status, 0);
  EXPECT_EQ(s.read("elsewhere"), "untouched");
  EXPECT_EQ(s.read("a.txt"), "content");
  ::unlink(s.path("a.txt").c_str());
  ASSERT_EQ(::symlink(s.path("nowhere").c_str(), s.path("a.txt").c_str()), 0);
  ASSERT_EQ(quarn({"-y", "decompress", "a.txt.zst"}).status, 0);
  EXPECT_FALSE(s.exists("nowhere"));
  EXPECT_EQ(s.read("a.txt"), "content");
}

TEST_F(StreamCli, SameStemFromTwoInputsAsksTheSecondTime) {
  s.write("d1/data", "one");
  s.write("d2/data", "two");
  ASSERT_EQ(quarn({"compress", "d1/data", "d1/data.gz"}).status, 0);
  ASSERT_EQ(quarn({"compress", "d2/data", "d2/data.gz"}).status, 0);
  const auto r = quarn({"decompress", "d1/data.gz", "d2/data.gz"}, "n\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Do you want to overwrite 'data'? [Y/n] "), std::string::npos);
  EXPECT_EQ(s.read("data"), "one");
}

TEST_F(StreamCli, PartialCompression) {
  const std::string tarball = sample_bytes(5000, 3);
  s.write("backup.tar", tarball);
  auto r = quarn({"compress", "backup.tar", "backup.tar.gz"});
  EXPECT_EQ(r.out,
            "[INFO] Partial compression detected. Compressing backup.tar into backup.tar.gz\n"
            "[INFO] Successfully compressed 'backup.tar.gz'.\n");
  EXPECT_EQ(sh("gzip -dc backup.tar.gz", s.dir()).out, tarball);

  r = quarn({"compress", "backup.tar", "b.tgz"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sh("gzip -dc b.tgz", s.dir()).out, tarball);

  r = quarn({"compress", "backup.tar.gz", "c.tgz.xz"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sh("xz -dc c.tgz.xz | gzip -dc", s.dir()).out, tarball);

  s.write("data.bin", "plain");
  r = quarn({"compress", "data.bin", "data.bin.gz"});
  EXPECT_EQ(r.out, "[INFO] Successfully compressed 'data.bin.gz'.\n");
}

TEST_F(StreamCli, DecoderErrorsReachTheUserAndLeaveNoOutput) {
  s.write("a.txt", sample_bytes(20000));
  ASSERT_EQ(quarn({"compress", "a.txt", "a.txt.gz"}).status, 0);
  ::unlink(s.path("a.txt").c_str());
  const std::string whole = s.read("a.txt.gz");
  s.write("cut.txt.gz", whole.substr(0, whole.size() / 2));
  s.write("empty.gz", "");
  s.write("junk.xz", "not xz at all");
  const std::pair<std::string, std::string> cases[] = {
      {"cut.txt.gz", "[ERROR] unexpected end of file\n\n"},
      {"junk.xz", "[ERROR] lzma data error\n\n"},
  };
  for (const auto& [input, report] : cases) {
    SCOPED_TRACE(input);
    const auto r = quarn({"decompress", input, "-o", "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.substr(r.out.find("[ERROR]")), report);
    EXPECT_TRUE(s.exists("out"));  // the directory is made before decoding
    EXPECT_EQ(tree_listing(s.path("out")), "");
  }
}

TEST_F(StreamCli, WriteFailureUnderAFileSizeLimitLeavesNoOutput) {
  s.write("big", sample_bytes(3 << 20));
  for (const std::string out : {"big.gz", "big.xz.zst", "big.bz2"}) {
    SCOPED_TRACE(out);
    RunOptions o;
    o.cwd = s.dir();
    o.file_size_limit = 100000;
    const auto r = run_quarn({"compress", "big", out}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "[ERROR] failed to write to file `" + out + "`\n - File too large\n\n");
    EXPECT_FALSE(s.exists(out));
  }
}

TEST_F(StreamCli, TrailerFailureIsNotSuccess) {
  // An empty input: everything but the headers and trailers fits under the limit.
  s.write("empty", "");
  RunOptions o;
  o.cwd = s.dir();
  o.file_size_limit = 5;
  const auto r = run_quarn({"compress", "empty", "empty.gz"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "[ERROR] failed to write to file `empty.gz`\n - File too large\n\n");
  EXPECT_FALSE(s.exists("empty.gz"));
}

// The run creates its output in `locked` and waits for its input, a named
// pipe; the test then makes `locked` read-only and feeds more than the
// file-size limit lets the output hold. Under root the run is nobody, whom
// the read-only directory binds.
TEST_F(StreamCli, FatalErrorWhenTheFailedOutputCannotBeRemoved) {
  ::chmod(s.dir().c_str(), 0755);
  open_to_everyone(s.mkdir("locked"));
  ASSERT_EQ(::mkfifo(s.path("in").c_str(), 0666), 0);
  ::chmod(s.path("in").c_str(), 0666);
  RunOptions o;
  o.cwd = s.dir();
  o.file_size_limit = 100000;
  o.in_child = drop_root;
  Started q({quarn_binary(), "compress", "in", "locked/out.gz"}, o);
  // The input is opened once the output exists.
  const int in = open_pipe_writer(s.path("in"));
  ASSERT_GE(in, 0);
  ASSERT_TRUE(s.exists("locked/out.gz"));
  ::chmod(s.path("locked").c_str(), 0555);
  const std::string data = sample_bytes(1 << 20);
  // The run stops reading at the limit.
  (void)!::write(in, data.data(), data.size());
  ::close(in);
  const auto r = q.wait();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "FATAL ERROR:\n\n"
            "  Please manually delete 'locked/out.gz'.\n"
            "  Compression failed and we could not delete 'locked/out.gz'.\n"
            "  Error: failed to remove file `locked/out.gz`.\n\n");
  EXPECT_EQ(r.out, "[ERROR] failed to write to file `locked/out.gz`\n - File too large\n\n");
  EXPECT_TRUE(s.exists("locked/out.gz"));
}

}  // namespace
}  // namespace quarn::test
