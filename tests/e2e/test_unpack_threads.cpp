// Unpacking with one thread and with several, end to end: the entry files
// are written by workers, and everything a user sees must stay what one
// thread shows. Each archive is unpacked at 1, 2 and 8 threads into fresh
// directories prepared alike; the lines, messages, exit status and the files
// left (names, types, modes, link counts, sizes, contents, and times where
// the archive stores them) are compared with one thread's.
#include <gtest/gtest.h>

#include <functional>

#include "harness.hpp"

namespace quarn::test {
namespace {

struct Unpacked {
  RunResult run;
  std::string tree;
};

struct Unpack {
  std::string archive{};             // absolute, so that every run prints the same name
  std::vector<std::string> flags{};  // before the subcommand: -y, -n
  std::optional<std::string> answers{};
  std::optional<uint64_t> file_size_limit{};
  bool with_times = true;  // the archive stores the times of every entry
  // Directory sizes are compared: a directory where workers made files that
  // were removed after a failure keeps the size it grew to.
  bool dir_sizes = true;
};

// The first line where two listings differ, and the line it replaces.
std::string first_difference(const std::string& got, const std::string& expected) {
  size_t at = 0;
  while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
  const size_t from = got.rfind('\n', at == 0 ? 0 : at - 1);
  const size_t start = from == std::string::npos ? 0 : from + 1;
  return "got: " + got.substr(start, got.find('\n', start) - start) +
         "\nexpected: " + expected.substr(start, expected.find('\n', start) - start);
}

class UnpackThreads : public ::testing::Test {
 protected:
  // What the output directory holds: every entry's type, mode, link count
  // and size (and time), then each file's digest.
  std::string listing(const std::string& dir, bool with_times, bool dir_sizes = true) {
    const std::string times = with_times ? " %T@" : "";
    const std::string sizes = dir_sizes ? "" : " | awk '$2 == \"d\" { $5 = \"-\" } 1'";
    return sh_output("find . -mindepth 1 -printf '%P %y %m %n %s" + times + " %l\\n'" + sizes +
                         " | LC_ALL=C sort; "
                         "find . -type f -exec md5sum {} + | LC_ALL=C sort",
                     dir);
  }

  // Unpacks into run/out, prepared by `prepare` (given out's path) first;
  // run is then kept as run-N, so that every run names the same paths.
  Unpacked unpack(const Unpack& u, unsigned threads,
                  const std::function<void(const std::string&)>& prepare) {
    s.mkdir("run/out");
    if (prepare) prepare(s.path("run/out"));
    RunOptions options;
    options.cwd = s.path("run");
    options.env = {"QUARN_THREADS=" + std::to_string(threads)};
    options.stdin_text = u.answers;
    options.file_size_limit = u.file_size_limit;
    std::vector<std::string> args = u.flags;
    for (const std::string& a :
         {std::string("decompress"), u.archive, std::string("-o"), std::string("out")})
      args.push_back(a);
    Unpacked got{run_quarn(args, options), ""};
    got.tree = listing(s.path("run/out"), u.with_times, u.dir_sizes);
    const std::string kept = "run-" + std::to_string(++runs_);
    EXPECT_EQ(sh("mv run " + kept, s.dir()).status, 0);
    return got;
  }

  // 1, 2 and 8 threads give the same result; returns one thread's.
  Unpacked expect_same(const Unpack& u,
                       const std::function<void(const std::string&)>& prepare = {}) {
    SCOPED_TRACE(u.archive);
    const Unpacked one = unpack(u, 1, prepare);
    for (const unsigned threads : {2u, 8u}) {
      SCOPED_TRACE(threads);
      const Unpacked many = unpack(u, threads, prepare);
      EXPECT_EQ(many.run.status, one.run.status);
      EXPECT_EQ(many.run.out, one.run.out);
      EXPECT_EQ(many.run.err, one.run.err);
      EXPECT_TRUE(many.tree == one.tree) << first_difference(many.tree, one.tree);
    }
    return one;
  }

  // A tree of many small files in several directories, files too large for
  // a job to hold, empty files, modes and times, hard and symbolic links,
  // and a deep branch.
  void make_tree(bool with_large = true) {
    for (int d = 0; d < 4; ++d) {
      for (int f = 0; f < 60; ++f) {
        s.write(
            "tree/d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt",
            sample_bytes(static_cast<size_t>(200 + 37 * f), static_cast<unsigned>(d * 100 + f)));
      }
    }
    if (with_large) {
      s.write("tree/big.bin", sample_bytes(3 << 20, 7));
      s.write("tree/just-over.bin", sample_bytes((1 << 20) + 1, 8));
    }
    s.write("tree/empty", "");
    std::string deep = "tree";
    for (int i = 0; i < 40; ++i) deep += "/n" + std::to_string(i);
    s.write(deep + "/leaf.txt", "deep\n");
    ASSERT_EQ(sh("chmod 0600 tree/d0/f1.txt && chmod 0755 tree/d1/f2.txt && "
                 "chmod 0750 tree/d2 && ln tree/d0/f3.txt tree/hard && "
                 "ln -s d1/f4.txt tree/sym && "
                 "find tree -exec touch -h -d '2020-02-03 04:05:06' {} +",
                 s.dir())
                  .status,
              0);
  }

  Scratch s;
  int runs_ = 0;
};

TEST_F(UnpackThreads, TreesUnpackTheSame) {
  make_tree();
  // The same names twice in one tar (the later wins), each version in order.
  ASSERT_EQ(sh("tar -cf t.tar tree && tar -czf t.tar.gz tree && zip -q -r -6 i.zip tree && "
               "cp t.tar dup.tar && echo second > tree/d0/f5.txt && "
               "tar -rf dup.tar tree/d0/f5.txt tree/d0 && echo third > tree/d0/f5.txt && "
               "tar -rf dup.tar tree/d0/f5.txt",
               s.dir())
                .status,
            0);
  ASSERT_EQ(run_quarn_in(s.dir(), {"compress", "tree", "q.zip"}).status, 0);
  // Entries that depend on the one right before them: the same name twice
  // (the later one is asked about and wins), a hard link to a file just
  // written, a file below a name that is a file just written (a failure).
  ASSERT_EQ(sh("python3 -c \"\n"
               "import io, tarfile\n"
               "def add(t, name, data, kind=tarfile.REGTYPE, link=''):\n"
               "    i = tarfile.TarInfo(name); i.type = kind; i.linkname = link\n"
               "    i.size = len(data) if kind == tarfile.REGTYPE else 0; i.mtime = 1000000\n"
               "    t.addfile(i, io.BytesIO(data) if kind == tarfile.REGTYPE else None)\n"
               "with tarfile.open('pairs.tar', 'w', format=tarfile.GNU_FORMAT) as t:\n"
               "    for n in range(40):\n"
               "        add(t, 'f%d' % n, b'first %d' % n)\n"
               "        add(t, 'f%d' % n, b'second %d' % n * 50)\n"
               "        add(t, 'h%d' % n, b'', tarfile.LNKTYPE, 'f%d' % n)\n"
               "with tarfile.open('below.tar', 'w', format=tarfile.GNU_FORMAT) as t:\n"
               "    for n in range(20): add(t, 'g%d' % n, b'x' * n)\n"
               "    add(t, 'p', b'a file')\n"
               "    add(t, 'p/q', b'below a file')\n"
               "\"",
               s.dir())
                .status,
            0);
  for (const std::string archive : {"pairs.tar", "below.tar"}) {
    const Unpacked one = expect_same({.archive = s.path(archive)});
    EXPECT_EQ(one.run.status, archive == "pairs.tar" ? 0 : 1) << one.run.out;
  }
  for (const auto& [archive, times] :
       {std::pair{"t.tar", true}, std::pair{"t.tar.gz", true}, std::pair{"dup.tar", true},
        std::pair{"i.zip", false}, std::pair{"q.zip", false}}) {
    const Unpacked one = expect_same({.archive = s.path(archive), .with_times = times});
    EXPECT_EQ(one.run.status, 0) << one.run.out << one.run.err;
    EXPECT_NE(one.tree.find("d3/f59.txt"), std::string::npos);
  }
}

// Damage and cuts at many places: the same entries come out before the same
// report, and nothing of an entry after the failure is left.
TEST_F(UnpackThreads, DamageAndCutsStopAtTheSamePlace) {
  make_tree();
  ASSERT_EQ(
      sh("tar -cf t.tar tree && tar -czf t.tar.gz tree && zip -q -r -6 i.zip tree", s.dir()).status,
      0);
  for (const std::string archive : {"t.tar", "t.tar.gz", "i.zip"}) {
    const std::string bytes = s.read(archive);
    for (const size_t at :
         {bytes.size() / 7, bytes.size() / 3, bytes.size() / 2, bytes.size() * 9 / 10}) {
      SCOPED_TRACE(at);
      std::string damaged = bytes;
      for (size_t i = at; i < at + 64 && i < damaged.size(); ++i)
        damaged[i] = static_cast<char>(damaged[i] ^ 0x5A);
      const std::string name = "damaged-" + std::to_string(at) + "-" + archive;
      s.write(name, damaged);
      // A file cut short keeps the time it was written at.
      expect_same({.archive = s.path(name), .with_times = false});
      if (archive == "i.zip") continue;  // a cut ZIP has no directory to read
      const std::string cut = "cut-" + std::to_string(at) + "-" + archive;
      s.write(cut, bytes.substr(0, at));
      const Unpacked one = expect_same({.archive = s.path(cut), .with_times = false});
      EXPECT_EQ(one.run.status, 1);
    }
  }
}

// Names already taken in the output directory: asked about and answered yes
// and no, or decided by -y and -n; the questions come one at a time, after
// the lines of every entry before them.
TEST_F(UnpackThreads, QuestionsAndPoliciesDecideAlike) {
  make_tree();
  ASSERT_EQ(sh("tar -cf t.tar tree && zip -q -r -6 i.zip tree", s.dir()).status, 0);
  const auto prepare = [&](const std::string& out) {
    ASSERT_EQ(sh("mkdir -p tree/d1 tree/d2/f7.txt && echo old > tree/d1/f3.txt && "
                 "echo old > tree/d1/f30.txt && ln -s /nonexistent tree/d2/f8.txt && "
                 "echo old > tree/big.bin",
                 out)
                  .status,
              0);
  };
  for (const std::string archive : {"t.tar", "i.zip"}) {
    // What is left alone keeps the time the preparation gave it.
    for (const std::string flag : {"-y", "-n"}) {
      expect_same({.archive = s.path(archive), .flags = {flag}, .with_times = false}, prepare);
    }
    for (const std::string answers : {"y\ny\ny\ny\ny\ny\n", "n\nn\nn\nn\nn\nn\n", "y\nn\ny\nn\n"}) {
      const Unpacked one = expect_same(
          {.archive = s.path(archive), .answers = answers, .with_times = false}, prepare);
      EXPECT_NE(one.run.out.find("Do you want to overwrite"), std::string::npos) << one.run.out;
    }
  }
}

// Writes failing past a file-size limit: the first failure in archive order
// is told, the entries before it are complete, and no file of an entry after
// it is left. Small files only, so that the failing ones are jobs.
TEST_F(UnpackThreads, WriteFailuresStopAtTheFirstInArchiveOrder) {
  make_tree(false);
  ASSERT_EQ(sh("tar -cf t.tar tree && zip -q -r -6 i.zip tree", s.dir()).status, 0);
  for (const std::string archive : {"t.tar", "i.zip"}) {
    for (const uint64_t limit : {uint64_t{1000}, uint64_t{2000}, uint64_t{2300}}) {
      SCOPED_TRACE(limit);
      const Unpacked one =
          expect_same({.archive = s.path(archive), .file_size_limit = limit, .with_times = false});
      EXPECT_EQ(one.run.status, 1) << one.run.out;
    }
  }
}

// Names found taken only by the jobs that were to create them, far into a
// run with many files in flight: each comes back to be asked about and
// written in its turn, and when it fails there (the archive being read at
// its name, a write past the file-size limit, a directory in its way that
// a "no" keeps), the later files the workers made are gone.
TEST_F(UnpackThreads, TakenNamesComeBackInTheirTurn) {
  make_tree(false);
  ASSERT_EQ(sh("tar -cf t.tar tree && zip -q -r -6 i.zip tree", s.dir()).status, 0);
  const auto taken = [&](const std::string& out) {
    ASSERT_EQ(sh("mkdir -p tree/d1/f10.txt/inner tree/d2 && echo old > tree/d1/f10.txt/inner/x && "
                 "echo old > tree/d2/f33.txt && ln -s ../d1 tree/d2/f34.txt",
                 out)
                  .status,
              0);
  };
  for (const std::string archive : {"t.tar", "i.zip"}) {
    for (const std::string flag : {"-y", "-n"}) {
      const Unpacked one =
          expect_same({.archive = s.path(archive), .flags = {flag}, .with_times = false}, taken);
      EXPECT_EQ(one.run.status, 0) << one.run.err;
    }
    const Unpacked asked = expect_same(
        {.archive = s.path(archive), .answers = "n\ny\nn\n", .with_times = false}, taken);
    EXPECT_NE(asked.run.out.find("Do you want to overwrite"), std::string::npos);
    // The archive itself (a hard link to it) at an entry's name is refused
    // in that entry's turn.
    const Unpacked refused = expect_same(
        {.archive = s.path("run/" + archive), .flags = {"-y"}, .with_times = false},
        [&](const std::string& out) {
          taken(out);
          ASSERT_EQ(
              sh("cp " + s.path(archive) + " .. && ln ../" + archive + " tree/d2/f40.txt", out)
                  .status,
              0);
        });
    EXPECT_EQ(refused.run.status, 1);
    EXPECT_NE(refused.run.out.find("Cannot decompress to"), std::string::npos) << refused.run.out;
    // f49 of d0 is the first file over 2000 bytes; its name is taken.
    const Unpacked too_large = expect_same(
        {.archive = s.path(archive), .flags = {"-y"}, .file_size_limit = 2000, .with_times = false},
        [&](const std::string& out) {
          ASSERT_EQ(sh("mkdir -p tree/d0 && echo old > tree/d0/f49.txt", out).status, 0);
        });
    EXPECT_NE(too_large.run.status, 0);
    EXPECT_EQ(too_large.tree.find("tree/d3/"), std::string::npos) << too_large.tree;
  }
  // A file entry named as the directory the files just before it went
  // into, after a link that had every entry before it complete: the files
  // after it in that directory wait for its question.
  ASSERT_EQ(
      sh("python3 -c \"\n"
         "import io, tarfile\n"
         "with tarfile.open('replaced.tar', 'w', format=tarfile.GNU_FORMAT) as t:\n"
         "    d = tarfile.TarInfo('t/a'); d.type = tarfile.DIRTYPE; d.mode = 0o755\n"
         "    t.addfile(d)\n"
         "    for name in ['t/a/f%d' % n for n in range(40)] + ['t/l', 't/a', 't/a/g', 't/b']:\n"
         "        i = tarfile.TarInfo(name); i.size = 3; i.mtime = 1000000\n"
         "        if name == 't/l': i.type = tarfile.SYMTYPE; i.linkname = 'a'; i.size = 0\n"
         "        t.addfile(i, io.BytesIO(b'abc'))\n"
         "\"",
         s.dir())
          .status,
      0);
  for (const std::string flag : {"-y", "-n"}) {
    const Unpacked one =
        expect_same({.archive = s.path("replaced.tar"), .flags = {flag}, .with_times = false});
    EXPECT_EQ(one.run.status, flag == "-y" ? 1 : 0) << one.run.out;
  }
}

// A crowded directory followed by many small ones: workers go on to the
// files of the later directories while those of the crowded one are still
// queued, and whatever fails or is found taken in either, the run ends as
// one thread's does. crowd/f400.txt and o5/f10.txt are the only files over
// 2000 bytes, the first of them the smaller.
TEST_F(UnpackThreads, ACrowdedDirectoryAndTheDirectoriesAfterIt) {
  for (int f = 0; f < 600; ++f) {
    const size_t size = f == 400 ? 2500 : static_cast<size_t>(100 + (f * 7) % 1400);
    s.write("tree/crowd/f" + std::to_string(f) + ".txt",
            sample_bytes(size, static_cast<unsigned>(f)));
  }
  for (int d = 0; d < 10; ++d) {
    for (int f = 0; f < 30; ++f) {
      const size_t size = d == 5 && f == 10 ? 3000 : static_cast<size_t>(50 + 31 * f);
      s.write("tree/o" + std::to_string(d) + "/f" + std::to_string(f) + ".txt",
              sample_bytes(size, static_cast<unsigned>(1000 + d * 100 + f)));
    }
  }
  ASSERT_EQ(
      sh("tar --sort=name -cf t.tar tree && find tree | LC_ALL=C sort | zip -q -@ i.zip", s.dir())
          .status,
      0);
  const auto taken = [&](const std::string& out) {
    ASSERT_EQ(sh("mkdir -p tree/crowd tree/o2 && echo old > tree/crowd/f450.txt && "
                 "mkdir -p tree/crowd/f460.txt/inner && echo old > tree/o2/f5.txt",
                 out)
                  .status,
              0);
  };
  const struct {
    std::vector<std::string> flags;
    std::optional<std::string> answers;
    std::optional<uint64_t> limit;
    bool prepared;
    int status;
  } cases[] = {
      {{}, std::nullopt, std::nullopt, false, 0},
      {{}, std::nullopt, uint64_t{2000}, false, 1},  // fails in the crowded directory
      {{}, std::nullopt, uint64_t{2800}, false, 1},  // fails in a later one
      {{"-y"}, std::nullopt, std::nullopt, true, 0},
      {{"-n"}, std::nullopt, std::nullopt, true, 0},
      {{}, std::string("y\nn\ny\n"), std::nullopt, true, 0},
      {{"-y"}, std::nullopt, uint64_t{2000}, true, 1},
      {{"-n"}, std::nullopt, uint64_t{2800}, true, 1},
  };
  for (const std::string archive : {"t.tar", "i.zip"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << (c.flags.empty() ? "" : c.flags[0]) << " "
                                      << c.answers.value_or("") << " " << c.limit.value_or(0));
      const Unpacked one =
          expect_same({.archive = s.path(archive),
                       .flags = c.flags,
                       .answers = c.answers,
                       .file_size_limit = c.limit,
                       .with_times = false,
                       .dir_sizes = false},
                      c.prepared ? std::function<void(const std::string&)>(taken) : nullptr);
      EXPECT_EQ(one.run.status, c.status) << one.run.out << one.run.err;
      // Nothing after the failure is left: with the limit that stops the run
      // in the crowded directory, no later directory has a file.
      if (c.limit == uint64_t{2000}) {
        EXPECT_EQ(one.tree.find("tree/o0"), std::string::npos) << one.tree;
      }
      if (c.limit == uint64_t{2800}) {
        EXPECT_NE(one.tree.find("tree/crowd/f599.txt"), std::string::npos);
        EXPECT_EQ(one.tree.find("tree/o6"), std::string::npos);
      }
    }
  }
}

// Every hostile archive gives what one thread gives; each shard unpacks
// every kHostileShards-th of them, so that the shards run side by side.
constexpr size_t kHostileShards = 4;

class UnpackThreadsHostile : public UnpackThreads, public ::testing::WithParamInterface<size_t> {};

TEST_P(UnpackThreadsHostile, HostileArchivesUnpackTheSame) {
  s.mkdir("sentinel");
  s.write("sentinel/secret.txt", "secret\n");
  const auto made = sh("python3 " QUARN_SOURCE_DIR "/tests/hostile/make_hostile.py " +
                       s.path("archives") + " " + s.path("sentinel"));
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string names = sh_output("ls archives | LC_ALL=C sort", s.dir());
  size_t count = 0;
  for (size_t at = 0; at < names.size(); ++count) {
    const size_t end = names.find('\n', at);
    const std::string name = names.substr(at, end - at);
    at = end + 1;
    if (count % kHostileShards != GetParam()) continue;
    expect_same({.archive = s.path("archives/" + name), .flags = {"-y"}, .with_times = false});
  }
  EXPECT_GT(count, 10u);
  EXPECT_EQ(s.read("sentinel/secret.txt"), "secret\n");
}

INSTANTIATE_TEST_SUITE_P(Shards, UnpackThreadsHostile, testing::Range(size_t{0}, kHostileShards));

}  // namespace
}  // namespace quarn::test
