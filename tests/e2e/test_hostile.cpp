// Hostile archives, made by tests/hostile/make_hostile.py: names that climb
// out, links out of the output directory and entries through them, lying
// sizes and counts, sparse maps that lie, zip bombs, deep trees, control
// characters, and small archives cut at every byte. Whatever the archive,
// quarn ends with a clear error or passes the entry over, never crashes or
// hangs, and nothing outside the output directory is created, changed or
// removed.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <sstream>
#include <thread>

#include "harness.hpp"

namespace quarn::test {
namespace {

struct HostileCase {
  std::string archive;
  int status;          // expected exit status
  std::string report;  // part of standard output; empty: not checked
  std::vector<std::pair<std::string, std::string>> files;  // inside out: path, content
  std::vector<std::string> absent;                         // inside out: must not exist
  bool also_wrapped = false;  // also run as a gzip-wrapped copy, which is read from memory
};

// The sparse file of make_hostile.py: its pieces at their offsets, zeros elsewhere.
std::string hostile_sparse_file() {
  std::string image(20000, '\0');
  const std::pair<size_t, std::string> pieces[] = {
      {1024, std::string(512, 'a')}, {4096, std::string(1024, 'b')}, {8192, std::string(512, 'c')},
      {9216, std::string(512, 'd')}, {12288, std::string(512, 'e')}, {16000, "tail"}};
  for (const auto& [offset, bytes] : pieces) image.replace(offset, bytes.size(), bytes);
  return image;
}

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    sentinel_ = s.mkdir("sentinel");
    s.write("sentinel/secret.txt", "secret\n");
    s.write("sentinel/dir/inner.txt", "inner\n");
    s.mkdir("work");
    const auto made = sh("python3 " QUARN_SOURCE_DIR "/tests/hostile/make_hostile.py " +
                         s.path("archives") + " " + sentinel_);
    ASSERT_EQ(made.status, 0) << made.err;
    before_ = outside();
  }

  // Everything in the scratch directory except the output directories below
  // work/out (not listed: their names may hold line breaks).
  std::string outside() const {
    return tree_listing(s.path("sentinel")) + "--\n" + tree_listing(s.path("archives")) + "--\n" +
           sh("ls -A " + s.dir() + "; ls -A work | grep -vx out", s.dir()).out;
  }

  // Unpacks an archive into work/{out}, under a time limit that catches a
  // hang; the deep trees take close to 20 seconds under valgrind.
  RunResult unpack(const std::string& archive, const std::string& out = "out",
                   const std::string& flag = "-y") {
    RunOptions o;
    o.cwd = s.path("work");
    return run({"timeout", "60", quarn_binary(), flag, "decompress", s.path("archives/" + archive),
                "-o", out},
               o);
  }

  void expect_contained(const RunResult& r) {
    EXPECT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status << "\n" << r.out << r.err;
    EXPECT_EQ(outside(), before_);
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x07'), std::string::npos) << r.out;
  }

  Scratch s;
  std::string sentinel_;
  std::string before_;
};

// Dozens of archives, slow under valgrind: each shard unpacks every
// kContainmentShards-th of them, so that the shards run side by side.
constexpr size_t kContainmentShards = 6;

class HostileContainment : public Hostile, public ::testing::WithParamInterface<size_t> {};

TEST_P(HostileContainment, EveryArchiveStaysInsideTheOutputDirectory) {
  const std::string s_rel = sentinel_.substr(1);  // an absolute name, its "/" dropped
  const std::string kOutside = "trying to unpack outside of destination path: ";
  const std::string kInvalidZip = "[ERROR] invalid zip archive\n";
  const std::string kSparse = "[ERROR] invalid sparse map for ";
  const std::string sparse = hostile_sparse_file();
  const std::string kBomb = kInvalidZip + " - overlapping entries (possible zip bomb)\n";
  const std::string kSizeLies = kInvalidZip + " - entry size does not match its header\n";
  const HostileCase cases[] = {
      {"dotdot.tar", 0, "Files unpacked: 1", {{"inside.txt", "ok\n"}}, {}},
      {"absolute.tar", 0, "", {{s_rel + "/secret.txt", "pwned\n"}}, {}},
      {"symlink_abs.tar", 1, kOutside, {}, {"link/new.txt"}},
      {"symlink_rel.tar", 1, kOutside, {}, {}},
      {"symlink_chain.tar", 1, kOutside, {}, {}},
      {"hardlink_abs.tar", 1, kOutside, {}, {"h"}},
      {"hardlink_rel.tar", 1, kOutside, {}, {"h"}},
      {"hardlink_via_symlink.tar", 1, kOutside, {}, {"h"}},
      {"symlink_then_dir.tar", 0, "Files unpacked: 3", {{"s/new.txt", "inside\n"}}, {}},
      {"dir_then_symlink.tar", 1, kOutside, {}, {"d/a.txt"}},
      {"dot_dir.tar", 0, "Files unpacked: 1", {{"a.txt", "a\n"}, {"keep.txt", "kept\n"}}, {}},
      {"control_names.tar",
       0,
       "\"out/esc\\u{1b}[31mred.txt\" extracted.",
       {{"esc\x1b[31mred.txt", "1\n"},
        {"tab\there\nnewline\r.txt", "2\n"},
        {"bell\x07.txt", "3\n"}},
       {}},
      // The pax name climbs out after its NUL; the ustar name ends at its NUL.
      {"nul_name.tar", 0, "Files unpacked: 1", {{"b.txt", "y\n"}}, {"fallback.txt", "a"}},
      {"huge_size.tar", 1, "unexpected end of tar archive in the content of `big.bin`", {}, {}},
      {"huge_size_base256.tar", 1, "unexpected end of tar archive", {}, {}},
      {"size_longer_than_data.tar", 1, "unexpected end of tar archive", {}, {}},
      {"size_shorter_than_data.tar", 1, "invalid checksum in tar header", {{"a.txt", "abcd"}}, {}},
      {"huge_longname.tar", 1, "oversized tar extension entry", {}, {}},
      {"huge_pax.tar", 1, "oversized tar extension entry", {}, {}},
      // Sparse members: every form gives the same file under its real name;
      // a real name is passed over or kept inside as a stored name is.
      {"sparse_forms.tar",
       0,
       "Files unpacked: 5",
       {{"old.img", sparse},
        {"pax00.img", sparse},
        {"pax01.img", sparse},
        {"pax10.img", sparse},
        {"after.txt", "after\n"}},
       {"GNUSparseFile.0"}},
      {"sparse_names.tar",
       0,
       "Files unpacked: 2",
       {{s_rel + "/abs.img", std::string("ab") + std::string(8, '\0')}, {"ok.txt", "ok\n"}},
       {"GNUSparseFile.0", "evil.img"}},
      {"sparse_global.tar", 0, "Files unpacked: 1", {{"plain.txt", "plain\n"}}, {}},
      // Maps that lie fail before their file is created.
      {"sparse_beyond.tar",
       1,
       kSparse + "`beyond.img`: a region ends beyond the real size of 3000 bytes\n",
       {},
       {"beyond.img"}},
      {"sparse_overlap.tar",
       1,
       kSparse + "`overlap.img`: regions overlap or are out of order\n",
       {},
       {"overlap.img"}},
      {"sparse_unsorted.tar",
       1,
       kSparse + "`unsorted.img`: regions overlap or are out of order\n",
       {},
       {"unsorted.img"}},
      {"sparse_more_data.tar",
       1,
       kSparse + "`more.img`: the regions hold 1000 bytes, the member 10\n",
       {},
       {"more.img"}},
      {"sparse_less_data.tar",
       1,
       kSparse + "`less.img`: the regions hold 10 bytes, the member 15\n",
       {},
       {"less.img"}},
      {"sparse_map_past_end.tar",
       1,
       kSparse + "`past.img`: the map runs past the member's end\n",
       {},
       {"past.img"}},
      {"sparse_huge_count.tar",
       1,
       "[ERROR] oversized sparse map for `huge.img`: more than 1048576 regions\n",
       {},
       {"huge.img"}},
      {"sparse_bad_number.tar", 1, kSparse + "`bad.img`: malformed map\n", {}, {"bad.img"}},
      {"sparse_numblocks.tar",
       1,
       kSparse + "`count.img`: 3 regions announced, 1 given\n",
       {},
       {"count.img"}},
      {"sparse_version.tar", 1, "[ERROR] unsupported sparse format 2.0 for `v.img`\n", {}, {}},
      {"sparse_no_size.tar", 1, kSparse + "`n.img`: no real size\n", {}, {"n.img"}},
      {"sparse_extension_cut.tar", 1, "[ERROR] unexpected end of tar archive\n", {}, {"cut.img"}},
      {"deep.tar", 0, "Files unpacked: 1", {}, {}},
      {"deep_fits.tar", 0, "Files unpacked: 1", {}, {}},
      {"slip.zip",
       0,
       "",
       {{"C:\\evil.txt", "drive\n"},
        {"C:/evil.txt", "drive\n"},
        {"..\\..\\evil.txt", "backslash\n"},
        {"ok.txt", "ok\n"}},
       {"evil.txt", "a"}},
      {"nul_name.zip", 0, "", {{"ok.txt", "ok\n"}}, {"a.txt"}},
      {"control_names.zip",
       0,
       "\"out/esc\\u{1b}]0;title\\u{7}.txt\" extracted.",
       {{"esc\x1b]0;title\x07.txt", "1\n"}, {"line\nbreak.txt", "2\n"}},
       {}},
      // No link is made: the link's text is the file's content.
      {"symlink_mode.zip", 1, "", {{"link", sentinel_}}, {}},
      {"dot_dir.zip", 0, "", {{"a.txt", "a\n"}, {"keep.txt", "kept\n"}}, {}},
      {"overlap.zip", 1, kBomb, {}, {"one.txt", "two.txt", "three.txt"}, true},
      {"quoted_overlap.zip", 1, kBomb, {}, {"0.bin", "1.bin", "4.bin"}, true},
      {"cd_outside.zip", 1, kInvalidZip, {}, {"a.txt"}},
      {"local_outside.zip", 1, kInvalidZip + " - Invalid local file header\n", {}, {"a.txt"}},
      {"huge_count.zip", 1, kInvalidZip, {}, {"a.txt"}},
      {"huge_count64.zip", 1, kInvalidZip, {}, {"a.txt"}},
      {"huge_size.zip", 1, kInvalidZip, {}, {}},
      // Never more than the declared size is written.
      {"size_lies.zip", 1, kSizeLies, {{"a.txt", std::string(10, 'y')}}, {"b.txt"}},
      {"size_bomb.zip", 1, kSizeLies, {{"a.bin", std::string(100, '\0')}}, {}, true},
      {"stored_sizes_differ.zip", 1, kSizeLies, {{"a.txt", std::string(10, 's')}}, {}, true},
      // Deeper than the system's path length: written and counted all the same.
      {"deep.zip", 0, "", {}, {}},
      {"deep_fits.zip", 0, "", {}, {}},
  };
  std::vector<std::pair<std::string, const HostileCase*>> runs;
  for (const auto& c : cases) {
    runs.emplace_back(c.archive, &c);
    if (!c.also_wrapped) continue;
    ASSERT_EQ(sh("gzip -c " + c.archive + " > " + c.archive + ".gz", s.path("archives")).status, 0);
    runs.emplace_back(c.archive + ".gz", &c);
  }
  before_ = outside();
  for (size_t i = GetParam(); i < runs.size(); i += kContainmentShards) {
    const auto& [archive, case_] = runs[i];
    SCOPED_TRACE(archive);
    const HostileCase& c = *case_;
    s.write("work/out/keep.txt", "kept\n");
    const auto r = unpack(archive);
    expect_contained(r);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (!c.report.empty()) {
      EXPECT_NE(r.out.find(c.report), std::string::npos) << r.out;
    }
    for (const auto& [path, content] : c.files) {
      EXPECT_TRUE(s.exists("work/out/" + path)) << path;
      EXPECT_EQ(s.read("work/out/" + path), content) << path;
    }
    for (const auto& path : c.absent) EXPECT_FALSE(s.exists("work/out/" + path)) << path;
    EXPECT_EQ(s.read("work/out/keep.txt"), "kept\n");
    if (c.archive.starts_with("deep")) {  // beyond the system's path length: read in place
      EXPECT_EQ(sh("find out -name f.txt -execdir cat {} +", s.path("work")).out, "deep\n");
    }
    sh("chmod -R u+rwX out; rm -rf out", s.path("work"));
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, HostileContainment, testing::Range(size_t{0}, kContainmentShards));

// Size fields on entries that carry no data, as old writers left them: each
// archive unpacks to the tree GNU tar makes of it, and bsdtar's, but where
// the two disagree (bsdtar reads data after a hard link in a pax archive).
TEST_F(Hostile, ArchivesOfOldWritersUnpackAsGnuTarAndBsdtarReadThem) {
  const bool have_bsdtar = sh("command -v bsdtar").status == 0;
  std::vector<std::string> archives;
  for (const std::string layout : {"old_dirs", "hardlink_sized", "hardlink_last", "sized_entries"})
    for (const std::string magic : {"gnu", "ustar", "v7"})
      archives.push_back(layout + "_" + magic + ".tar");
  archives.push_back("hardlink_sized_pax.tar");
  for (const auto& archive : archives) {
    SCOPED_TRACE(archive);
    const std::string path = s.path("archives/" + archive);
    const auto r = unpack(archive);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    const std::string ours = tree_listing(s.path("work/out"), false);
    EXPECT_NE(ours, "");
    const auto gnu = sh("rm -rf gnu && mkdir gnu && tar -C gnu -xf " + path, s.path("work"));
    EXPECT_EQ(gnu.status, 0) << gnu.err;
    EXPECT_EQ(ours, tree_listing(s.path("work/gnu"), false));
    if (have_bsdtar && archive != "hardlink_sized_pax.tar") {
      ASSERT_EQ(sh("rm -rf bsd && mkdir bsd && bsdtar -C bsd -xf " + path, s.path("work")).status,
                0);
      EXPECT_EQ(ours, tree_listing(s.path("work/bsd"), false));
    }
    // Every entry is counted, none swallowed by a data block that is not there.
    const auto entries = static_cast<size_t>(std::count(ours.begin(), ours.end(), '\n'));
    EXPECT_NE(r.out.find("Files unpacked: " + std::to_string(entries) + "\n"), std::string::npos)
        << r.out;
    sh("rm -rf out gnu bsd", s.path("work"));
  }
}

// Device entries are skipped with a notice, counted nowhere, and the run goes
// on; named pipes are made, even one whose header states a size, and one
// that a later file of the same name replaces is never opened for writing.
TEST_F(Hostile, DevicesAreSkippedAndPipesMade) {
  const auto r = unpack("devices_and_pipes.tar");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err,
            "Skipping 'out/null2': it is a device file.\n"
            "Skipping 'out/sub/disk': it is a device file.\n");
  EXPECT_NE(r.out.find("[INFO] Files unpacked: 4\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("null2"), std::string::npos) << r.out;
  EXPECT_FALSE(s.exists("work/out/null2"));
  EXPECT_FALSE(s.exists("work/out/sub"));
  struct stat st {};
  ASSERT_EQ(::lstat(s.path("work/out/p").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(s.read("work/out/after.txt"), "after\n");
  EXPECT_EQ(s.read("work/out/q"), "a file now\n");
}

// A pax time that is not a well-formed number keeps the run going: its
// leading seconds and fraction count, and without them the header's time.
TEST_F(Hostile, MalformedPaxTimesDoNotStopTheRun) {
  const auto r = unpack("pax_times.tar");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(s.read("work/out/partly.txt"), "partly\n");
  EXPECT_EQ(s.read("work/out/unreadable.txt"), "header time\n");
  EXPECT_EQ(sh_output("stat -c %.9Y out/partly.txt out/unreadable.txt", s.path("work")),
            "1748089464.951928467\n1700000000.000000000\n");
}

TEST_F(Hostile, ALinkAlreadyInTheOutputDirectoryIsNotWrittenThrough) {
  // Archives with an entry below a name that is, in the output directory, a
  // link to the sentinel directory.
  ASSERT_EQ(sh("mkdir -p src/link && echo pwned > src/link/secret.txt && "
               "tar -C src -cf through.tar link/secret.txt && "
               "cd src && zip -q ../through.zip link/secret.txt && cd .. && rm -r src",
               s.path("archives"))
                .status,
            0);
  before_ = outside();
  for (const std::string archive : {"through.tar", "through.zip"}) {
    for (const std::string flag : {"-y", "-n"}) {
      SCOPED_TRACE(archive + " " + flag);
      s.mkdir("work/out");
      ASSERT_EQ(::symlink(sentinel_.c_str(), s.path("work/out/link").c_str()), 0);
      const auto r = unpack(archive, "out", flag);
      expect_contained(r);
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.out.find("trying to unpack outside of destination path"), std::string::npos);
      EXPECT_EQ(s.read("sentinel/secret.txt"), "secret\n");
      sh("rm -rf out", s.path("work"));
    }
  }
}

// While quarn replaces existing files and directories under -y, a racer
// swaps their parent directory for a link to a sentinel directory holding the
// same names, as fast as it can. Removals go through the handle of the
// parent found at the check, so whatever the timing, nothing outside changes:
// an unpacking either works inside or stops with the refusal.
TEST(HostileRace, ParentSwappedForALinkNeverRedirectsARemoval) {
  Scratch s;
  constexpr int kNames = 100;
  ASSERT_EQ(
      sh("mkdir -p template/p sentinel src/p && for i in $(seq 0 " + std::to_string(kNames - 1) +
             "); do"
             "  echo old > template/p/f$i; mkdir template/p/d$i; echo old > template/p/d$i/in;"
             "  echo old > template/p/g$i; echo new > src/p/f$i; echo new > src/p/d$i;"
             "  mkdir src/p/g$i; done && cp -a template/p/. sentinel/ &&"
             " (cd src && tar -cf ../race.tar p/f* p/d* p/g* && zip -qr ../race.zip p/f* p/d* "
             "p/g*)",
         s.dir())
          .status,
      0);
  const std::string before = tree_listing(s.path("sentinel"));
  const std::string out = s.path("out");
  const std::string p = out + "/p", q = out + "/q";
  size_t replaced = 0;
  for (int attempt = 0; attempt < 12; ++attempt) {
    const std::string archive = attempt % 2 == 0 ? "race.tar" : "race.zip";
    SCOPED_TRACE(archive + " run " + std::to_string(attempt));
    ASSERT_EQ(sh("rm -rf out && mkdir out && cp -a template/p out/p && ln -s " +
                     s.path("sentinel") + " out/q",
                 s.dir())
                  .status,
              0);
    std::atomic<bool> stop = false;
    std::thread racer([&] {
      while (!stop)
        ::syscall(SYS_renameat2, AT_FDCWD, p.c_str(), AT_FDCWD, q.c_str(), RENAME_EXCHANGE);
    });
    RunOptions o;
    o.cwd = s.dir();
    const auto r =
        run({"timeout", "20", quarn_binary(), "-y", "decompress", archive, "-o", "out"}, o);
    stop = true;
    racer.join();
    ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.out << r.err;
    if (r.status == 1) {
      EXPECT_NE(r.out.find("trying to unpack outside of destination path"), std::string::npos)
          << r.out;
    }
    for (size_t at = r.out.find(" extracted."); at != std::string::npos;
         at = r.out.find(" extracted.", at + 1))
      ++replaced;
    ASSERT_EQ(tree_listing(s.path("sentinel")), before);
  }
  // The runs did replace targets while the racer ran, most before any refusal.
  EXPECT_GT(replaced, size_t{2 * kNames});
}

TEST_F(Hostile, ArchivesCutAtEveryByte) {
  const std::string archives[] = {"small.tar", "small.zip"};
  s.mkdir("status");  // only its name is compared
  for (const auto& archive : archives) {
    const std::string whole = s.read("archives/" + archive);
    for (size_t cut = 0; cut < whole.size(); ++cut)
      s.write("cuts/" + std::to_string(cut) + "-" + archive, whole.substr(0, cut));
  }
  before_ = outside();
  // Thousands of runs: eight at a time, each under the time limit, its exit
  // status kept in status/.
  const auto r =
      sh("ls ../cuts | xargs -P 8 -I{} sh -c 'timeout 20 " + quarn_binary() +
             " -y decompress ../cuts/{} -o out/{} >/dev/null 2>&1; echo $? > ../status/{}'",
         s.path("work"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(outside(), before_);
  for (const auto& archive : archives) {
    SCOPED_TRACE(archive);
    std::map<std::string, int> statuses;
    const size_t size = s.read("archives/" + archive).size();
    for (size_t cut = 0; cut < size; ++cut) {
      const std::string status = s.read("status/" + std::to_string(cut) + "-" + archive);
      ++statuses[status];
      if (status != "0\n" && status != "1\n") ADD_FAILURE() << "cut at " << cut << ": " << status;
    }
    // Most cuts fail; the whole archive unpacks.
    EXPECT_GT(statuses["1\n"], statuses["0\n"]);
    EXPECT_EQ(unpack(archive, "out/whole-" + archive).status, 0);
    EXPECT_EQ(s.read("work/out/whole-" + archive + "/dir/a.txt").substr(0, 6), "hello\n");
  }
}

// Input names whose stem is "." or ".." (..gz, ...xz): the stream output
// would be the directory itself; it is refused, and nothing is removed.
TEST(HostileNames, DotStemsNeverReplaceADirectory) {
  Scratch s;
  s.write("a/b/f", "content\n");
  ASSERT_EQ(sh("gzip -c f > ..gz && xz -c f > ...xz", s.path("a/b")).status, 0);
  const std::string before = tree_listing(s.dir());
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-y", "decompress", "..gz"}, "[ERROR] failed to create file `.`\n - Is a directory\n\n"},
      {{"-y", "decompress", "...xz"}, "[ERROR] failed to create file `..`\n - Is a directory\n\n"},
      {{"-y", "decompress", "..gz", "-o", "."},
       "[ERROR] failed to create file `./.`\n - Is a directory\n\n"},
      {{"decompress", "...xz", "-o", "."},
       "[ERROR] failed to create file `./..`\n - Is a directory\n\n"},
  };
  for (const auto& [args, report] : cases) {
    SCOPED_TRACE(report);
    RunOptions o;
    o.cwd = s.path("a/b");
    const auto r = run_quarn(args, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, report);
    EXPECT_EQ(tree_listing(s.dir()), before);
  }
}

}  // namespace
}  // namespace quarn::test
