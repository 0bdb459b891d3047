// Trees through tar and ZIP chains, end to end: progress lines, closing
// lines, byte-level properties of what is written, round trips, the peers,
// and the archive never holding its own output.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "harness.hpp"

namespace quarn::test {
namespace {

class ArchiveCli : public ::testing::Test {
 protected:
  void SetUp() override {
    s.write("docs/a.txt", "alpha\n");
    s.write("docs/sub/b.txt", sample_bytes(70000));
    s.mkdir("docs/empty");
    s.write("notes.txt", "notes\n", 0600);
    ::chmod(s.path("docs/sub").c_str(), 0750);
  }
  RunResult quarn(const std::vector<std::string>& args, std::optional<std::string> answers = {}) {
    return run_quarn_in(s.dir(), args, std::move(answers));
  }
  Scratch s;
};

TEST_F(ArchiveCli, SingleFileTarShowsItsLines) {
  auto r = quarn({"compress", "notes.txt", "n.tar"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "[INFO] Compressing 'notes.txt'.\n[INFO] Successfully compressed 'n.tar'.\n");
  // One entry: a header, one block of content, then exactly two zero blocks.
  const std::string tar = s.read("n.tar");
  ASSERT_EQ(tar.size(), 512u * 4);
  EXPECT_EQ(tar.substr(0, 9), std::string("notes.txt"));
  EXPECT_EQ(tar.substr(257, 8), std::string("ustar  \0", 8));
  EXPECT_EQ(tar.substr(1024), std::string(1024, '\0'));

  r = quarn({"decompress", "n.tar", "-o", "out"});
  EXPECT_EQ(r.out,
            "[INFO] directory out created.\n"
            "[INFO] \"out/notes.txt\" extracted. (6.00 B)\n"
            "[INFO] Successfully decompressed archive in 'out'.\n"
            "[INFO] Files unpacked: 1\n");
  EXPECT_EQ(s.read("out/notes.txt"), "notes\n");
}

// Every kTarChainShards-th chain per shard, so that the shards run side by
// side: each is slow under valgrind.
constexpr size_t kTarChainShards = 3;

class ArchiveCliTarChains : public ArchiveCli, public ::testing::WithParamInterface<size_t> {};

TEST_P(ArchiveCliTarChains, TarChainsRoundTripWithModes) {
  const std::string original = tree_listing(s.path("docs"));
  const std::string exts[] = {"tar", "tar.gz", "tgz", "tar.zst", "tzst",      "tar.bz2",
                              "tbz", "tar.xz", "txz", "tlzma",   "tar.gz.xz", "tgz.zst"};
  for (size_t i = GetParam(); i < std::size(exts); i += kTarChainShards) {
    const std::string& ext = exts[i];
    SCOPED_TRACE(ext);
    const auto c = quarn({"compress", "docs", "notes.txt", "t." + ext});
    ASSERT_EQ(c.status, 0) << c.out;
    const auto d = quarn({"decompress", "t." + ext, "-o", "x-" + ext});
    ASSERT_EQ(d.status, 0) << d.out;
    EXPECT_EQ(tree_listing(s.path("x-" + ext + "/docs")), original);
    EXPECT_EQ(s.read("x-" + ext + "/notes.txt"), "notes\n");
    EXPECT_NE(d.out.find("[INFO] Files unpacked: 6\n"), std::string::npos) << d.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, ArchiveCliTarChains, testing::Range(size_t{0}, kTarChainShards));

// Megabytes of input keep the codec thread and the archive side busy at
// once: each chain still gives the tree back, and a cut through the middle
// ends the run with the decoder's failure.
TEST_F(ArchiveCli, ThreadedChainsRoundTripAndStopAtATruncation) {
  s.write("big/text.txt", sample_bytes(3 << 20, 2));
  s.write("big/sub/more.bin", sample_bytes(2 << 20, 3));
  const std::string original = tree_listing(s.path("big"));
  const std::pair<std::string, std::string> chains[] = {{"tar.gz", "unexpected end of file"},
                                                        {"tar.zst.xz", "premature eof"}};
  for (const auto& [ext, cut_report] : chains) {
    SCOPED_TRACE(ext);
    const auto c = quarn({"compress", "big", "b." + ext});
    ASSERT_EQ(c.status, 0) << c.out;
    const auto d = quarn({"decompress", "b." + ext, "-o", "x-" + ext});
    ASSERT_EQ(d.status, 0) << d.out;
    EXPECT_EQ(tree_listing(s.path("x-" + ext + "/big")), original);

    const std::string whole = s.read("b." + ext);
    s.write("cut." + ext, whole.substr(0, whole.size() / 2));
    const auto t = quarn({"decompress", "cut." + ext, "-o", "cut-" + ext});
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.out.substr(t.out.find("[ERROR]")), "[ERROR] " + cut_report + "\n\n");
  }
}

TEST_F(ArchiveCli, TgzEqualsTarGzAndEndsWithTheSyncFlush) {
  ASSERT_EQ(quarn({"compress", "docs", "a.tgz"}).status, 0);
  ASSERT_EQ(quarn({"compress", "docs", "a.tar.gz"}).status, 0);
  const std::string tgz = s.read("a.tgz");
  EXPECT_EQ(tgz, s.read("a.tar.gz"));
  ASSERT_GT(tgz.size(), 18u);
  EXPECT_EQ(tgz.substr(tgz.size() - 14, 6), std::string("\x00\x00\xFF\xFF\x03\x00", 6));
  EXPECT_EQ(sh("tar -tzf a.tgz | sort", s.dir()).out,
            "docs\ndocs/a.txt\ndocs/empty\ndocs/sub\ndocs/sub/b.txt\n");
}

TEST_F(ArchiveCli, PeersUnpackOursAndWeUnpackTheirs) {
  ASSERT_EQ(quarn({"compress", "docs", "ours.tar.xz"}).status, 0);
  ASSERT_EQ(sh("mkdir gnu && tar -xJf ours.tar.xz -C gnu", s.dir()).status, 0);
  EXPECT_EQ(tree_listing(s.path("gnu/docs")), tree_listing(s.path("docs")));

  ASSERT_EQ(
      sh("tar -czf theirs.tar.gz docs && bsdtar --zstd -cf theirs.tar.zst docs", s.dir()).status,
      0);
  for (const std::string in : {"theirs.tar.gz", "theirs.tar.zst"}) {
    SCOPED_TRACE(in);
    ASSERT_EQ(quarn({"decompress", in, "-o", "x-" + in}).status, 0);
    EXPECT_EQ(tree_listing(s.path("x-" + in + "/docs")), tree_listing(s.path("docs")));
  }
}

TEST_F(ArchiveCli, ArchiveNeverHoldsItsOwnOutput) {
  for (const std::string out : {"self.tar.gz", "self.zip"}) {
    SCOPED_TRACE(out);
    RunOptions o;
    o.cwd = s.path("docs");
    const auto r = run_quarn({"compress", ".", out}, o);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("Compressing '" + s.path("docs").substr(s.dir().size() + 1) + "/" + out),
              std::string::npos);
    EXPECT_NE(r.err.find("Skipping '"), std::string::npos) << r.err;
    const auto listing = out == "self.zip" ? sh("unzip -Z1 docs/self.zip", s.dir())
                                           : sh("tar -tzf docs/self.tar.gz", s.dir());
    EXPECT_EQ(listing.out.find("self."), std::string::npos) << listing.out;
    ::unlink(s.path("docs/" + out).c_str());
  }
}

TEST_F(ArchiveCli, PipesAndLinksToNothingInsideATreeAreSkipped) {
  // Opening a named pipe would wait for a writer, and a link that leads
  // nowhere (or only to itself) has nothing to follow: each is passed over
  // with a notice in both formats, and everything else is archived. A link
  // to a directory is not walked into: it is an empty directory in a tar,
  // nothing in a ZIP, and a notice says its contents are left out.
  ASSERT_EQ(::mkfifo(s.path("docs/pipe").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("missing", s.path("docs/broken").c_str()), 0);
  ASSERT_EQ(::symlink("loop", s.path("docs/loop").c_str()), 0);
  ASSERT_EQ(::symlink("sub/b.txt", s.path("docs/link").c_str()), 0);
  ASSERT_EQ(::symlink("sub", s.path("docs/dirlink").c_str()), 0);
  const std::string skipped =
      "Skipping 'docs/broken': it is a symbolic link to nothing.\n"
      "Skipping 'docs/loop': it is a symbolic link to nothing.\n"
      "Skipping 'docs/pipe': it is not a regular file or a directory.\n"
      "Skipping the contents of 'docs/dirlink': it is a symbolic link to a directory.\n";
  // The notices, in name order: the walk takes names in directory order.
  const auto notices = [](const std::string& err) {
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("Skipping ")) lines.push_back(line + "\n");
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const auto& line : lines) text += line;
    return text;
  };
  const std::pair<std::string, std::string> cases[] = {
      {"d.tar", "tar -tf d.tar"},
      {"d.zip", "unzip -Z1 d.zip"},
  };
  for (const auto& [out, list] : cases) {
    SCOPED_TRACE(out);
    RunOptions o;
    o.cwd = s.dir();
    const auto r = run({"timeout", "60", quarn_binary(), "compress", "docs", out}, o);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(notices(r.err), skipped);
    for (const char* name : {"pipe", "broken", "loop"})
      EXPECT_EQ(r.out.find(name), std::string::npos) << r.out;
    const std::string listing = sh(list + " | LC_ALL=C sort", s.dir()).out;
    const std::string expected = out == "d.tar"
                                     ? "docs\ndocs/a.txt\ndocs/dirlink\ndocs/empty\ndocs/link\n"
                                       "docs/sub\ndocs/sub/b.txt\n"
                                     : "docs/a.txt\ndocs/empty/\ndocs/link\ndocs/sub/b.txt\n";
    EXPECT_EQ(listing, expected);
  }
  // Named on the command line, a link to nothing is still an error.
  const auto r = quarn({"compress", "docs/broken", "b.tar"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "[ERROR] file \"docs/broken\" not found!\n\n");
  EXPECT_FALSE(s.exists("b.tar"));
}

TEST_F(ArchiveCli, RootFolderIsRefusedAndTheOutputRemoved) {
  const auto r = quarn({"compress", "notes.txt", "/", "r.tar"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "[INFO] Compressing 'notes.txt'.\n"
            "[ERROR] It seems you're trying to compress the root folder.\n"
            " - This is unadvisable since quarn does compressions in-memory.\n\n"
            "hint: Use a more appropriate tool for this, such as rsync.\n\n");
  EXPECT_FALSE(s.exists("r.tar"));
}

TEST_F(ArchiveCli, UnreadableFileFailsTheArchiveAndTheRelativeOutputIsRemoved) {
  s.write("docs/secret", "s", 0);
  ::chmod(s.dir().c_str(), 0777);
  RunOptions o;
  o.cwd = s.dir();
  o.in_child = drop_root;
  const auto r = run_quarn({"compress", "docs", "out.tar"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("[ERROR] failed to open file `docs/secret`\n - Permission denied\n"),
            std::string::npos)
      << r.out;
  // The output is removed by its relative name: the working directory is back.
  EXPECT_FALSE(s.exists("out.tar"));
}

TEST_F(ArchiveCli, ExistingTargetsUnderEachPolicy) {
  ASSERT_EQ(quarn({"compress", "notes.txt", "docs", "t.tar"}).status, 0);
  s.write("x/notes.txt", "mine");
  auto r = quarn({"-n", "decompress", "t.tar", "-o", "x"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(s.read("x/notes.txt"), "mine");
  EXPECT_NE(r.out.find("Files unpacked: 5\n"), std::string::npos) << r.out;
  r = quarn({"decompress", "t.tar", "-o", "x"}, "y\n");
  EXPECT_EQ(s.read("x/notes.txt"), "notes\n");
  EXPECT_NE(r.out.find("Do you want to overwrite 'x/notes.txt'? [Y/n] "), std::string::npos);
}

// Bytes that no codec can shrink, so that gzip and Zstandard store them as
// they are.
std::string noise(size_t size) {
  std::string out(size, '\0');
  uint64_t x = 0x2545F4914F6CDD1Dull;
  for (char& c : out) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x >> 56);
  }
  return out;
}

// The last byte of the check an .xz stream stores after its one block: the
// byte before the index, which the stream footer's backward size locates.
size_t xz_block_check_end(const std::string& xz) {
  const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(xz[i])); };
  const size_t at = xz.size() - 8;
  const uint32_t backward = byte(at) | byte(at + 1) << 8 | byte(at + 2) << 16 | byte(at + 3) << 24;
  return xz.size() - 12 - (static_cast<size_t>(backward) + 1) * 4 - 1;
}

// The checks of the codecs behind a tar: the archive ends 2 MiB before its
// stream does (zero padding after the end-of-archive block, which is fine),
// so a stored check or a cut tail is only met by reading the stream to its
// end. A damaged stream fails with the codec's text after the entries before
// the damage are written; the closing lines are not printed.
TEST_F(ArchiveCli, CodecChecksBehindTheTarEnd) {
  const std::string content = noise(100000);
  s.write("tree/first.txt", "first\n");
  s.write("tree/noise.bin", content);
  ASSERT_EQ(quarn({"compress", "tree", "t.tar"}).status, 0);
  write_file(s.path("t.tar"), s.read("t.tar") + std::string(2 << 20, '\0'));
  const std::string needle = content.substr(50000, 32);
  // Where a flip hurts only what the check covers: a content byte where the
  // codec stores it as it is, else a byte of the stored check itself (the
  // bzip2 block CRC at offset 10, the xz block check).
  const auto content_byte = [&](const std::string& data) { return data.find(needle) + 5; };
  struct Case {
    std::string ext, make;
    std::function<size_t(const std::string&)> flip_at;
    std::string flipped, cut;
  };
  const Case cases[] = {
      {"tar.gz", "gzip -c t.tar", content_byte,
       "corrupt gzip stream does not have a matching checksum", "unexpected end of file"},
      {"tar.bz2", "bzip2 -c t.tar", [](const std::string&) { return size_t{10}; },
       "bzip2: invalid data", "decompression not finished but EOF reached"},
      {"tar.xz", "xz -c t.tar", xz_block_check_end, "lzma data error", "premature eof"},
      {"tar.zst", "zstd -q -c t.tar", content_byte, "Restored data doesn't match checksum",
       "incomplete frame"},
      {"tar.gz.xz", "gzip -c t.tar | xz -c", xz_block_check_end, "lzma data error",
       "premature eof"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    ASSERT_EQ(sh(c.make + " > whole." + c.ext, s.dir()).status, 0);
    const std::string whole = s.read("whole." + c.ext);
    const auto fine = quarn({"-y", "decompress", "whole." + c.ext, "-o", "whole"});
    ASSERT_EQ(fine.status, 0) << fine.out;
    EXPECT_EQ(s.read("whole/tree/noise.bin"), content);

    std::string flipped = whole;
    const size_t at = c.flip_at(whole);
    ASSERT_LT(at, whole.size());
    flipped[at] = static_cast<char>(flipped[at] ^ 0x01);
    write_file(s.path("flipped." + c.ext), flipped);
    auto r = quarn({"-y", "decompress", "flipped." + c.ext, "-o", "flipped"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(report_of(r.out), "[ERROR] " + c.flipped + "\n\n");
    EXPECT_EQ(r.out.find("Successfully decompressed"), std::string::npos);
    EXPECT_EQ(s.read("flipped/tree/first.txt"), "first\n");

    for (size_t cut = 1; cut <= 30; ++cut) {
      SCOPED_TRACE(cut);
      write_file(s.path("cut." + c.ext), whole.substr(0, whole.size() - cut));
      r = quarn({"-y", "decompress", "cut." + c.ext, "-o", "cut"});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(report_of(r.out), "[ERROR] " + c.cut + "\n\n");
    }
  }
}

// Sparse files of GNU tar and bsdtar through gzip: written with their holes
// under their real names, which the lines and the question show.
TEST_F(ArchiveCli, SparseMembersThroughGzip) {
  ASSERT_EQ(sh("mkdir sparse && truncate -s 4M sparse/disk.img && printf boot | "
               "dd of=sparse/disk.img bs=1 seek=1048576 conv=notrunc status=none && "
               "printf end >> sparse/disk.img",
               s.dir())
                .status,
            0);
  struct stat source {};
  ASSERT_EQ(::stat(s.path("sparse/disk.img").c_str(), &source), 0);
  if (source.st_blocks * 512 >= 1 << 20) GTEST_SKIP() << "the file system keeps no holes";
  const std::string makers[] = {"tar --format=posix -S -czf", "tar --format=gnu -S -czf",
                                "bsdtar -czf"};
  for (size_t i = 0; i < std::size(makers); ++i) {
    SCOPED_TRACE(makers[i]);
    const std::string out = "out" + std::to_string(i);
    ASSERT_EQ(sh(makers[i] + " s.tar.gz sparse", s.dir()).status, 0);
    auto r = quarn({"decompress", "s.tar.gz", "-o", out});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("[INFO] \"" + out + "/sparse/disk.img\" extracted. (4.19 MB)\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(sh("cmp sparse/disk.img " + out + "/sparse/disk.img", s.dir()).status, 0);
    struct stat unpacked {};
    ASSERT_EQ(::stat(s.path(out + "/sparse/disk.img").c_str(), &unpacked), 0);
    EXPECT_LE(unpacked.st_blocks, source.st_blocks);

    r = quarn({"decompress", "s.tar.gz", "-o", out}, "n\nn\n");
    EXPECT_NE(r.out.find("Do you want to overwrite '" + out + "/sparse/disk.img'? [Y/n] "),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("GNUSparseFile"), std::string::npos) << r.out;
    ::unlink(s.path("s.tar.gz").c_str());
  }
}

TEST_F(ArchiveCli, ZipWarningsAndClosingLines) {
  auto r = quarn({"compress", "notes.txt", "n.zip"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "Warning:\n"
            "\tCompressing .zip entirely in memory.\n"
            "\tIf the file is too big, your PC might freeze!\n"
            "\tThis is a limitation for formats like 'zip'.\n"
            "\tThe design of .zip makes it impossible to compress via stream.\n");
  EXPECT_EQ(r.out, "[INFO] Compressing 'notes.txt'.\n[INFO] Successfully compressed 'n.zip'.\n");
  EXPECT_EQ(sh("unzip -tq n.zip", s.dir()).status, 0);

  r = quarn({"decompress", "n.zip", "-o", "plain"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "[INFO] directory plain created.\n"
            "[INFO] \"plain/notes.txt\" extracted. (6.00 B)\n"
            "[INFO] Successfully decompressed archive in 'plain'.\n");

  r = quarn({"compress", "docs", "d.zip.gz"});
  EXPECT_NE(r.err.find("\tThis is a limitation for formats like 'zipgz'.\n"), std::string::npos);
  r = quarn({"decompress", "d.zip.gz", "-o", "wrapped"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.err,
            "Compressing first into .zip.\n"
            "Warning: .zip archives with extra extensions have a downside.\n"
            "The only way is loading everything into the RAM while compressing, and then write "
            "everything down.\n"
            "this means that by compressing .zip with extra compression formats, you can run out "
            "of RAM if the file is too large!\n");
  EXPECT_NE(r.out.find("[INFO] Files unpacked: 3\n"), std::string::npos) << r.out;
  EXPECT_EQ(s.read("wrapped/docs/sub/b.txt"), s.read("docs/sub/b.txt"));
  EXPECT_TRUE(s.exists("wrapped/docs/empty"));
}

TEST_F(ArchiveCli, ZipChainsRoundTripAndPassThePeers) {
  for (const std::string ext : {"zip", "zip.gz", "zip.bz2.zst", "zip.xz"}) {
    SCOPED_TRACE(ext);
    ASSERT_EQ(quarn({"compress", "docs", "notes.txt", "z." + ext}).status, 0);
    ASSERT_EQ(quarn({"decompress", "z." + ext, "-o", "x-" + ext}).status, 0);
    EXPECT_EQ(s.read("x-" + ext + "/docs/sub/b.txt"), s.read("docs/sub/b.txt"));
    EXPECT_EQ(s.read("x-" + ext + "/notes.txt"), "notes\n");
  }
  EXPECT_EQ(sh("7z t z.zip >/dev/null", s.dir()).status, 0);
  EXPECT_EQ(sh("python3 -c 'import zipfile,sys; sys.exit(zipfile.ZipFile(\"z.zip\").testzip() is "
               "not None)'",
               s.dir())
                .status,
            0);
}

TEST_F(ArchiveCli, ZipsWithUnflaggedUtf8NamesAndWithDataInFront) {
  // Info-ZIP stores the name's UTF-8 bytes without flagging them as UTF-8.
  // The self-extractors carry the extractor stub in front, with offsets that
  // do not count it (unless adjusted with -A), and so do the script and the
  // padding.
  s.write("caf\xC3\xA9.txt", "accent\n");
  ASSERT_EQ(sh("zip -q names.zip caf\xC3\xA9.txt && zip -q -fz names64.zip caf\xC3\xA9.txt && "
               "cat /usr/bin/unzipsfx names.zip > sfx.zip && "
               "cat /usr/bin/unzipsfx names64.zip > sfx64.zip && "
               "cp sfx.zip adjusted.zip && zip -qA adjusted.zip && "
               "{ printf '#!/bin/sh\\nexit 0\\n'; cat names.zip; } > script.zip && "
               "{ head -c 4096 /dev/zero; cat names.zip; } > padded.zip && "
               "for z in *.zip; do gzip -k $z; done",
               s.dir())
                .status,
            0);
  // unzip warns of the bytes in front where the offsets do not count them.
  EXPECT_EQ(sh("unzip -tqq sfx.zip", s.dir()).status, 1);
  EXPECT_EQ(sh("unzip -tqq adjusted.zip", s.dir()).status, 0);
  for (const std::string name :
       {"names", "names64", "sfx", "sfx64", "adjusted", "script", "padded"}) {
    for (const std::string& archive : {name + ".zip", name + ".zip.gz"}) {
      SCOPED_TRACE(archive);
      const auto r = quarn({"decompress", archive, "-o", "x-" + archive});
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_NE(r.out.find("[INFO] \"x-" + archive + "/caf\xC3\xA9.txt\" extracted. (7.00 B)\n"),
                std::string::npos)
          << r.out;
      EXPECT_EQ(s.read("x-" + archive + "/caf\xC3\xA9.txt"), "accent\n");
    }
  }
}

}  // namespace
}  // namespace quarn::test
