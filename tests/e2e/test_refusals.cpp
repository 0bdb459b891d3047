// Requests refused from names and status queries alone: the exact reports,
// status 1, and nothing created or changed.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace quarn::test {
namespace {

struct RefusalCase {
  std::string name;
  std::vector<std::string> args;
  std::string report;
};

class Refusals : public ::testing::Test {
 protected:
  void SetUp() override {
    s.write("a.txt", "a");
    s.write("b.txt", "b");
    s.write("dir/x", "x");
    s.mkdir("empty");
  }
  RunResult quarn(const std::vector<std::string>& args) { return run_quarn_in(s.dir(), args); }
  Scratch s;
};

TEST_F(Refusals, CompressReports) {
  const RefusalCase cases[] = {
      {"no extension",
       {"compress", "a.txt", "backup"},
       "[ERROR] Cannot compress to 'backup'.\n"
       " - You shall supply the compression format\n\n"
       "hint: Try adding supported extensions (see --help):\n"
       "hint:   quarn compress <FILES>... backup.tar.gz\n"
       "hint:   quarn compress <FILES>... backup.zip\n\n"},
      {"unknown extension", {"compress", "a.txt", "notes.TXT"}, ""},
      {"several files into a stream",
       {"compress", "a.txt", "b.txt", "out.gz"},
       "[ERROR] Cannot compress to 'out.gz'.\n"
       " - You are trying to compress multiple files.\n"
       " - The compression format 'gz' cannot receive multiple files.\n"
       " - The only supported formats that archive files into an archive are .tar and .zip.\n\n"
       "hint: Try inserting '.tar' or '.zip' before 'gz'.\n"
       "hint: From: out.gz\n"
       "hint: To:   out.tar.gz\n\n"},
      {"directory into a stream",
       {"compress", "dir", "sub/out.zst.xz"},
       "[ERROR] Cannot compress to 'sub/out.zst.xz'.\n"
       " - You are trying to compress multiple files.\n"
       " - The compression format 'zst' cannot receive multiple files.\n"
       " - The only supported formats that archive files into an archive are .tar and .zip.\n\n"
       "hint: Try inserting '.tar' or '.zip' before 'zst'.\n"
       "hint: From: sub/out.zst.xz\n"
       "hint: To:   sub/out.tar.zst.xz\n\n"},
      {"archive later",
       {"compress", "a.txt", "out.gz.tar"},
       "[ERROR] Cannot compress to 'out.gz.tar'.\n"
       " - Found the format 'tar' in an incorrect position.\n"
       " - 'tar' can only be used at the start of the file extension.\n\n"
       "hint: If you wish to compress multiple files, start the extension with 'tar'.\n"
       "hint: Otherwise, remove the last 'tar' from 'out.gz.tar'.\n\n"},
      {"tzst later",
       {"compress", "a.txt", "a.gz.tzst"},
       "[ERROR] Cannot compress to 'a.gz.tzst'.\n"
       " - Found the format '.tzst' in an incorrect position.\n"
       " - '.tzst' can only be used at the start of the file extension.\n\n"
       "hint: If you wish to compress multiple files, start the extension with '.tzst'.\n"
       "hint: Otherwise, remove the last '.tzst' from 'a.gz.tzst'.\n\n"},
      {"tar.tar", {"compress", "a.txt", "out.tar.tar"}, ""},
      {"output is an input",
       {"compress", "a.txt", "a.txt.tar", "a.txt.tar"},
       "[ERROR] Cannot compress to 'a.txt.tar'.\n - The output file is also one of the "
       "inputs.\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "output is an input") s.write("a.txt.tar", "keep");
    const std::string before = tree_listing(s.dir());
    const auto r = quarn(c.args);
    EXPECT_EQ(r.status, 1);
    if (!c.report.empty()) {
      EXPECT_EQ(r.out, c.report);
    } else {
      EXPECT_EQ(r.out.rfind("[ERROR] Cannot compress to '", 0), 0u) << r.out;
    }
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(tree_listing(s.dir()), before);
  }
}

TEST_F(Refusals, SeveralFilesBeatArchivePosition) {
  const auto r = quarn({"compress", "a.txt", "b.txt", "out.gz.tar"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("You are trying to compress multiple files."), std::string::npos);
}

TEST_F(Refusals, DecompressReports) {
  s.write("good.tar.gz", "not really");
  s.write("x.dat", "");
  s.write("a.gz.tar", "");
  s.write("x.zip.tgz", "");
  const RefusalCase cases[] = {
      {"no extensions",
       {"decompress", "good.tar.gz", "a.txt", "x.dat"},
       "[ERROR] Cannot decompress files without extensions\n"
       " - Files without supported extensions: " +
           s.path("a.txt") + ", " + s.path("x.dat") +
           "\n"
           " - Decompression formats are detected automatically by the file extension\n\n"
           "hint: Provide a file with a supported extension:\n"
           "hint:   quarn decompress example.tar.gz\n\n"},
      {"archive after the first format",
       {"decompress", "good.tar.gz", "a.gz.tar"},
       "[ERROR] Cannot decompress '" + s.path("a.gz.tar") +
           "'.\n"
           " - Found the format 'tar' in an incorrect position.\n"
           " - 'tar' can only be used at the start of the file extension.\n\n"},
      {"tgz after zip",
       {"decompress", "x.zip.tgz"},
       "[ERROR] Cannot decompress '" + s.path("x.zip.tgz") +
           "'.\n"
           " - Found the format 'tgz' in an incorrect position.\n"
           " - 'tgz' can only be used at the start of the file extension.\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = tree_listing(s.dir());
    const auto r = quarn(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.report);
    EXPECT_EQ(tree_listing(s.dir()), before);
  }
}

}  // namespace
}  // namespace quarn::test
