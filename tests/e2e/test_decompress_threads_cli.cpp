// Decompression with one codec thread and with several, end to end: intact,
// damaged and cut files made by the parallel peers give the same output,
// the same messages, the same exit status and the same files left behind.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace quarn::test {
namespace {

struct Unpacked {
  RunResult run;
  std::string tree;  // what the output directory holds afterwards
};

class DecompressThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    s.write("tree/text.txt", sample_bytes(3 << 20, 4));
    s.write("tree/sub/more.bin", sample_bytes(2 << 20, 5));
    s.write("tree/sub/small.txt", "a small file\n");
    ASSERT_EQ(sh("tar -cf t.tar tree && cat t.tar t.tar > big", s.dir()).status, 0);
  }

  // Decompresses into `out`, which is then renamed to kept-THREADS-INPUT,
  // so that every run prints the same directory name.
  Unpacked decompress(const std::string& input, unsigned threads) {
    RunOptions options;
    options.cwd = s.dir();
    options.env = {"QUARN_THREADS=" + std::to_string(threads)};
    Unpacked u{run_quarn({"decompress", input, "-o", "out"}, options), ""};
    u.tree = tree_listing(s.path("out"), false);
    const std::string kept = "kept-" + std::to_string(threads) + "-" + input;
    EXPECT_EQ(sh("mv out " + shell_quote(kept), s.dir()).status, 0);
    return u;
  }

  // One thread and `many` (four by default) give the same result; returns it.
  Unpacked expect_same_with_threads(const std::string& input, unsigned many = 4) {
    SCOPED_TRACE(input + ", " + std::to_string(many) + " threads");
    const Unpacked one = decompress(input, 1);
    const Unpacked four = decompress(input, many);
    EXPECT_EQ(four.run.status, one.run.status);
    EXPECT_EQ(four.run.out, one.run.out);
    EXPECT_EQ(four.run.err, one.run.err);
    EXPECT_EQ(four.tree, one.tree);
    return one;
  }

  // `name` with byte `at` (negative: from the end) flipped.
  void write_damaged(const std::string& from, const std::string& name, long at) {
    std::string bytes = s.read(from);
    const size_t pos = at < 0 ? bytes.size() - static_cast<size_t>(-at) : static_cast<size_t>(at);
    bytes[pos] = static_cast<char>(bytes[pos] ^ 0x21);
    s.write(name, bytes);
  }

  Scratch s;
};

TEST_F(DecompressThreads, PeerFilesUnpackTheSame) {
  ASSERT_EQ(
      sh("pigz -i -c t.tar > a.tar.gz && lbzip2 -n3 -c t.tar > a.tar.bz2 && "
         "pbzip2 -p3 -c t.tar > p.tar.bz2 && xz -T3 --block-size=400000 -c t.tar > a.tar.xz && "
         "pigz -c big > big.gz && lbzip2 -c big > big.bz2",
         s.dir())
          .status,
      0);
  const std::string original = tree_listing(s.path("tree"), false);
  for (const std::string input : {"a.tar.gz", "a.tar.bz2", "p.tar.bz2", "a.tar.xz"}) {
    const Unpacked u = expect_same_with_threads(input);
    EXPECT_EQ(u.run.status, 0) << u.run.out;
    EXPECT_NE(u.tree.find("text.txt"), std::string::npos);
  }
  for (const std::string input : {"big.gz", "big.bz2"}) {
    const Unpacked u = expect_same_with_threads(input);
    EXPECT_EQ(u.run.status, 0) << u.run.out;
    EXPECT_EQ(s.read("kept-4-" + input + "/big"), s.read("big"));
  }
}

// Damage in the middle of a file: the same entries come out before the same
// report; a damaged stream output is removed with one thread and with four.
TEST_F(DecompressThreads, DamageStopsAtTheSamePlace) {
  ASSERT_EQ(sh("pigz -i -c t.tar > a.tar.gz && lbzip2 -n3 -c t.tar > a.tar.bz2 && "
               "pigz -i -c big > big.gz && bzip2 -c big > big.bz2",
               s.dir())
                .status,
            0);
  // A tar stack stops reading at the end of the archive, so damage that
  // only a trailer would show (stored data) may go unseen there: only the
  // stream cases must fail.
  struct Case {
    std::string from, name;
    long at;
    bool fails;
    const char* report;
  };
  const Case cases[] = {
      {"a.tar.gz", "d1.tar.gz", 2000000, false, nullptr},
      {"big.gz", "d2.gz", -6, true, "corrupt gzip stream does not have a matching checksum"},
      {"a.tar.bz2", "d3.tar.bz2", 1500000, true, "bzip2: invalid data"},
      {"big.gz", "d4.gz", 3000000, true, nullptr},
      {"big.bz2", "d5.bz2", 2500000, true, "bzip2: invalid data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_damaged(c.from, c.name, c.at);
    const Unpacked u = expect_same_with_threads(c.name);
    if (c.fails) {
      EXPECT_EQ(u.run.status, 1) << u.run.out;
    }
    if (c.report != nullptr) {
      EXPECT_NE(u.run.out.find(c.report), std::string::npos) << u.run.out;
    }
  }
  // The damaged stream outputs are gone.
  EXPECT_FALSE(s.exists("kept-4-d2.gz/big"));
  EXPECT_FALSE(s.exists("kept-4-d4.gz/big"));
  EXPECT_FALSE(s.exists("kept-4-d5.bz2/big"));
}

// gzip and igzip files without flush points (nothing to decode ahead):
// intact, damaged, cut, several members and garbage after them.
TEST_F(DecompressThreads, FilesWithoutFlushPointsTheSame) {
  ASSERT_EQ(sh("gzip -6 -c big > g6.gz && igzip -1 -c big > i1.gz && gzip -6 -c t.tar > g.tar.gz "
               "&& cat g6.gz i1.gz > two.gz && cat g6.gz t.tar > garbage.gz",
               s.dir())
                .status,
            0);
  ASSERT_GT(s.read("g6.gz").size(), size_t{5} << 20);
  const std::string big = s.read("big");
  for (const std::string input : {"g6.gz", "i1.gz", "two.gz", "garbage.gz"}) {
    const Unpacked u = expect_same_with_threads(input);
    EXPECT_EQ(u.run.status, 0) << u.run.out;
    const std::string out = s.read("kept-4-" + input + "/" + input.substr(0, input.size() - 3));
    EXPECT_TRUE(out == (input == "two.gz" ? big + big : big)) << input;
  }
  EXPECT_EQ(expect_same_with_threads("g.tar.gz").run.status, 0);
  write_damaged("g6.gz", "d1.gz", 3000000);
  write_damaged("g6.gz", "d2.gz", -6);
  const std::string whole = s.read("g6.gz");
  s.write("c1.gz", whole.substr(0, whole.size() / 2));
  s.write("c2.gz", whole.substr(0, whole.size() - 3));
  for (const std::string input : {"d1.gz", "d2.gz", "c1.gz", "c2.gz"}) {
    const Unpacked u = expect_same_with_threads(input);
    EXPECT_EQ(u.run.status, 1) << u.run.out;
  }
}

// ZIP archives whose large entry has no flush points, read from the file and
// from memory (under gzip), intact and damaged in that entry with entries
// after it: the large entry is decoded on the codec workers from six
// threads on, with one thread's files, messages and status.
TEST_F(DecompressThreads, LargeZipEntriesTheSame) {
  ASSERT_EQ(sh("zip -q -6 -r z.zip big tree && gzip -6 -c z.zip > z.zip.gz", s.dir()).status, 0);
  const std::string whole = s.read("z.zip");
  ASSERT_GT(whole.size(), size_t{4} << 20);
  // Inside the large entry, which comes first, late in its data.
  write_damaged("z.zip", "d.zip", static_cast<long>(whole.size() * 3 / 5));
  for (const unsigned threads : {6u, 8u}) {
    for (const std::string input : {"z.zip", "z.zip.gz"}) {
      const Unpacked u = expect_same_with_threads(input, threads);
      EXPECT_EQ(u.run.status, 0) << u.run.out;
      EXPECT_TRUE(s.read("kept-" + std::to_string(threads) + "-" + input + "/big") ==
                  s.read("big"));
    }
    const Unpacked u = expect_same_with_threads("d.zip", threads);
    EXPECT_EQ(u.run.status, 1) << u.run.out;
    EXPECT_EQ(u.tree.find("text.txt"), std::string::npos) << u.tree;
  }
}

// A .tar.gz without flush points under the tar unpacker, whose entry jobs
// leave half the codec threads to the gzip decoder: with enough of them it
// decodes in chunks of its own (from eleven threads on), with one thread's
// entries, messages and status, intact, damaged late and cut.
TEST_F(DecompressThreads, TarGzWithoutFlushPointsTheSame) {
  ASSERT_EQ(sh("tar -cf w.tar tree big && gzip -6 -c w.tar > w.tar.gz", s.dir()).status, 0);
  const std::string whole = s.read("w.tar.gz");
  ASSERT_GT(whole.size(), size_t{5} << 20);
  write_damaged("w.tar.gz", "d.tar.gz", static_cast<long>(whole.size() * 3 / 5));
  s.write("c.tar.gz", whole.substr(0, whole.size() * 2 / 3));
  for (const unsigned threads : {12u, 15u}) {
    const Unpacked u = expect_same_with_threads("w.tar.gz", threads);
    EXPECT_EQ(u.run.status, 0) << u.run.out;
    EXPECT_TRUE(s.read("kept-" + std::to_string(threads) + "-w.tar.gz/big") == s.read("big"));
    for (const std::string input : {"d.tar.gz", "c.tar.gz"}) {
      EXPECT_EQ(expect_same_with_threads(input, threads).run.status, 1) << input;
    }
  }
}

// Files cut where the parallel decoders split them, and elsewhere.
TEST_F(DecompressThreads, CutsStopAtTheSamePlace) {
  ASSERT_EQ(sh("pigz -i -c t.tar > a.tar.gz && lbzip2 -n3 -c t.tar > a.tar.bz2 && "
               "xz -T3 --block-size=400000 -c t.tar > a.tar.xz",
               s.dir())
                .status,
            0);
  for (const std::string input : {"a.tar.gz", "a.tar.bz2", "a.tar.xz"}) {
    const std::string whole = s.read(input);
    // After the first sync marker of the gzip file, and at thirds of each.
    const size_t marker = whole.find(std::string("\x00\x00\xFF\xFF", 4));
    for (const size_t keep : {marker + 4, whole.size() / 3, 2 * whole.size() / 3}) {
      if (keep >= whole.size()) continue;
      const std::string name = "cut" + std::to_string(keep) + "-" + input;
      s.write(name, whole.substr(0, keep));
      const Unpacked u = expect_same_with_threads(name);
      EXPECT_EQ(u.run.status, 1) << name;
    }
  }
}

}  // namespace
}  // namespace quarn::test
