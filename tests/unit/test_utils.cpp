/*
 * Exercises general helpers: escaping of path text, splitting and joining paths, size and rate
 * figures, file system calls, traffic counting and the removal of half-written files on a signal.
 * The file tests build their trees in a scratch directory and check what is left on disk as well
 * as the returned value or error. Some of the tested state belongs to the whole process, namely
 * the working directory, the traffic counters and the signal handlers, so those tests restore it,
 * compare differences or run in a forked child.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>

#include "harness.hpp"
#include "streams/streams.hpp"
#include "term/term.hpp"
#include "text/path_text.hpp"
#include "utils/fs.hpp"
#include "utils/output.hpp"
#include "utils/paths.hpp"
#include "utils/progress.hpp"
#include "utils/signals.hpp"
#include "utils/threads.hpp"

namespace quarn {
namespace {

TEST(PathText, Escaping) {
  // Literals are split after some hex escapes because such an escape runs on through all the hex
  // digits that follow: \xFFb would be read as one escape, not as the byte FF and a letter b.
  const std::pair<std::string, std::string> cases[] = {
      {"docs/a b.txt", "docs/a b.txt"},
      {"/home/anna/\xC3\x9C"
       "bersicht.txt",
       "/home/anna/\xC3\x9C"
       "bersicht.txt"},
      {"it's", "it\\'s"},
      {"a\xFF"
       "b",
       "a\\xFFb"},
      {"tab\there", "tab\\there"},
      {"cr\rlf\n", "cr\\rlf\\n"},
      {"back\\slash", "back\\\\slash"},
      {"q\"uote", "q\\\"uote"},
      {"", ""},
      {"e\xCC\x81", "e\\u{301}"},  // combining acute: a grapheme extender
      {"\xC3\xA9", "\xC3\xA9"},    // precomposed e-acute stays
      {"bell\x07", "bell\\u{7}"},
      {"esc\x1b[0m", "esc\\u{1b}[0m"},
      {"del\x7f", "del\\u{7f}"},
      {"nbsp\xC2\xA0x", "nbsp\\u{a0}x"},      // Zs other than space
      {"zwsp\xE2\x80\x8B", "zwsp\\u{200b}"},  // Cf
      {"\xF3\xB0\x80\x80", "\\u{f0000}"},     // private use
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},    // an encoded surrogate is not UTF-8
      {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(path_text(in), out);
  }
  EXPECT_EQ(quoted_path("a\"b"), "\"a\\\"b\"");
  EXPECT_EQ(quoted_path(""), "\"\"");
}

// Every ASCII character, alone and inside a run of plain ones.
TEST(PathText, EveryAsciiCharacter) {
  for (int c = 0; c < 128; ++c) {
    SCOPED_TRACE(c);
    const std::string ch(1, static_cast<char>(c));
    std::string expected = ch;
    if (c == '\t') expected = "\\t";
    if (c == '\n') expected = "\\n";
    if (c == '\r') expected = "\\r";
    if (c == '\\' || c == '"' || c == '\'') expected = "\\" + ch;
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      expected = buf;
    }
    // Alone, an escaped quote loses its closing quote to the trimming of quotes.
    if (c != '"') {
      EXPECT_EQ(path_text(ch), expected);
    }
    EXPECT_EQ(path_text("ab" + ch + "cd"), "ab" + expected + "cd");
    // Long runs are scanned by blocks: the character at every place in one.
    const std::string run(40, 'r');
    // Offsets 0 to 17 put the character at each place of a 16-byte block and at the first two of
    // the next, with 40 plain characters following.
    for (size_t at = 0; at <= 17; ++at) {
      EXPECT_EQ(path_text(run.substr(0, at) + ch + run), run.substr(0, at) + expected + run) << at;
    }
  }
  const std::string run(33, 'r');
  EXPECT_EQ(path_text(run + "\xC3\xA9" + run + "\xFF"), run + "\xC3\xA9" + run + "\\xFF");
}

// The exact string . gets the words, while ./ is quoted like any other name. The prefix is dropped
// together with the slashes after it, but a later ./ and a name that merely begins with a dot
// stay.
TEST(PathText, LabelsAndDotPrefix) {
  EXPECT_EQ(directory_label("."), "current directory");
  EXPECT_EQ(directory_label("out"), "'out'");
  EXPECT_EQ(directory_label("./"), "'./'");
  EXPECT_EQ(directory_label(""), "''");
  const std::pair<std::string, std::string> strips[] = {
      {"./a.txt", "a.txt"},
      {"a.txt", "a.txt"},
      {".", ""},
      {"./", ""},
      {".//a", "a"},
      {"./a/./b", "a/./b"},
      {"docs/./a.txt", "docs/./a.txt"},
      {".hidden/a", ".hidden/a"},
      {"/abs/a", "/abs/a"},
  };
  for (const auto& [in, out] : strips) EXPECT_EQ(strip_dot_prefix(in), out) << in;
}

// None of these paths has to exist. The root is a component of its own, repeated slashes and an
// inner . vanish, but a leading . is kept, so ./a gives two components.
TEST(PathLexical, ComponentsParentsAndJoins) {
  EXPECT_EQ(path_parent("/home/anna/docs"), "/home/anna");
  EXPECT_EQ(path_parent("/notes.txt"), "/");
  EXPECT_EQ(path_parent("/"), "");
  EXPECT_EQ(path_parent(""), "");
  EXPECT_EQ(path_file_name("/a/b//"), "b");
  EXPECT_EQ(path_file_name("/"), "");
  EXPECT_EQ(path_join(".", "docs/a.txt"), "./docs/a.txt");
  EXPECT_EQ(path_join("out/", "a"), "out/a");
  // The extra parentheses keep the commas of the braced list from splitting the macro's arguments.
  EXPECT_EQ((path_components("/a//./b/")), (std::vector<std::string>{"/", "a", "b"}));
  EXPECT_EQ((path_components("./a")), (std::vector<std::string>{".", "a"}));
}

TEST(HumanBytesDisplay, Examples) {
  const std::pair<uint64_t, std::string> cases[] = {
      {0, "0 B"},
      {1, "1.00 B"},
      {999, "999.00 B"},
      {1000, "1.00 kB"},
      {1024, "1.02 kB"},
      {1500, "1.50 kB"},
      {999989, "999.99 kB"},
      {999990, "1.00 MB"},
      {1000000000000000ull, "1000.00 TB"},
      {UINT64_MAX, "18446744.07 TB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(HumanBytes{n}.to_string(), text) << n;
}

// Rounded as printf's "%.2f" rounds, halves included, at every unit.
TEST(HumanBytesDisplay, RoundedAsPrintfRounds) {
  static constexpr const char* kPrefixes[] = {"", "k", "M", "G", "T"};
  const auto printf_text = [](uint64_t n) {
    const double x = static_cast<double>(n);
    // 6.90775 lies just under ln 1000, so the unit changes a little before the power of 1000. ln
    // 999989 is 13.8154996 and falls short of 2 * 6.90775 = 13.8155, giving kB; ln 999990 is
    // 13.8155006 and reaches it, giving MB.
    const double e_real = std::floor(std::log(x) / 6.90775);
    const int e = e_real > 4 ? 4 : static_cast<int>(e_real);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f %sB", x / std::pow(1000.0, e), kPrefixes[e]);
    return std::string(buf);
  };
  std::vector<uint64_t> values;
  for (uint64_t n = 1; n < 1'100'000; ++n) values.push_back(n);
  std::mt19937_64 rng(5);
  // The random shift of 0 to 59 bits spreads the values over many magnitudes instead of leaving
  // nearly all of them near 2^64. It can also yield 0, which is skipped below because its
  // logarithm is not finite.
  for (int i = 0; i < 100'000; ++i) values.push_back(rng() >> (rng() % 60));
  // These land on the half between two printed values: n = 1230 at scale 10^6 gives 1'235'000,
  // which is 1.235 MB. The double nearest to it decides the direction, as in printf. The largest
  // product, 1999 * 10^15, still fits 64 bits.
  for (uint64_t scale = 1000; scale <= 1'000'000'000'000'000; scale *= 1000)
    for (uint64_t n = 1000; n < 2000; ++n) values.push_back(n * scale / 1000 + scale / 200);
  size_t wrong = 0;
  for (const uint64_t n : values) {
    if (n == 0 || HumanBytes{n}.to_string() == printf_text(n)) continue;
    if (++wrong <= 5)
      ADD_FAILURE() << n << ": " << HumanBytes{n}.to_string() << " vs " << printf_text(n);
  }
  EXPECT_EQ(wrong, 0u);
}

TEST(FileLayer, FailuresNameTheOperationAndKeepTheKind) {
  test::Scratch s;
  auto missing = File::open_read(s.path("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "failed to open file `" + s.path("nope") + "`");
  EXPECT_TRUE(missing.error().is_not_found());
  const AppError converted = missing.error();
  ASSERT_NE(converted.get_if<AppError::FileNotFound>(), nullptr);

  auto dir = File::create(s.dir(), false);
  ASSERT_FALSE(dir);
  EXPECT_EQ(AppError(dir.error()).render(),
            "[ERROR] failed to create file `" + s.dir() + "`\n - Is a directory\n");

  // A control character in a name never reaches the terminal raw.
  EXPECT_EQ(lossy_display("a\x1b"
                          "b\xFF\tc"),
            "a\\u{1b}b\xEF\xBF\xBD\\tc");
}

TEST(FileLayer, RemoveDirAllRemovesOnlyTheLink) {
  test::Scratch s;
  s.write("target/keep.txt", "keep");
  s.write("tree/sub/deep/f", "x");
  // One link lies inside the removed tree and one is removed by its own path; in both cases the
  // directory it points to has to keep its file.
  ASSERT_EQ(::symlink(s.path("target").c_str(), s.path("tree/sub/link").c_str()), 0);
  ASSERT_EQ(::symlink(s.path("target").c_str(), s.path("link").c_str()), 0);
  ASSERT_TRUE(remove_dir_all(s.path("tree")));
  ASSERT_TRUE(remove_dir_all(s.path("link")));
  EXPECT_FALSE(s.exists("tree"));
  EXPECT_FALSE(s.exists("link"));
  EXPECT_EQ(s.read("target/keep.txt"), "keep");
}

TEST(FsHelpers, EnsureDirectory) {
  test::Scratch s;
  s.mkdir("out");
  s.write("file", "x");
  const std::string before = test::tree_listing(s.dir());
  // A path that exists is accepted even if it is a plain file, and nothing on disk changes. The
  // failure comes when a directory has to be made beneath a file.
  ASSERT_TRUE(ensure_directory(s.path("file")));
  EXPECT_EQ(test::tree_listing(s.dir()), before);
  ASSERT_TRUE(ensure_directory(s.path("out/new/deep")));
  EXPECT_TRUE(is_directory(s.path("out/new/deep")));
  auto blocked = ensure_directory(s.path("file/sub"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().render(), "[ERROR] failed to create directory `" + s.path("file/sub") +
                                          "`\n - Not a directory\n");
}

TEST(FsHelpers, EnterParentDirectoryAndGuard) {
  test::Scratch s;
  s.mkdir("home/docs");
  const std::string start = *current_directory();
  {
    auto root = enter_parent_directory("/");
    ASSERT_FALSE(root);
    EXPECT_NE(root.error().get_if<AppError::CompressingRootFolder>(), nullptr);
    EXPECT_EQ(*current_directory(), start);
  }
  {
    auto guard = enter_parent_directory(s.path("home/docs"));
    ASSERT_TRUE(guard);
    EXPECT_EQ(guard->saved(), start);
    // Canonical on both sides of the comparison, since the working directory is reported with
    // links resolved and the scratch path might pass through one.
    EXPECT_EQ(*current_directory(), *canonicalize(s.path("home")));
  }
  EXPECT_EQ(*current_directory(), start);
}

TEST(FsHelpers, DirIsEmpty) {
  test::Scratch s;
  s.mkdir("empty");
  s.write("hidden/.x", "");
  s.write("file", "");
  EXPECT_TRUE(dir_is_empty(s.path("empty")));
  EXPECT_FALSE(dir_is_empty(s.path("hidden")));
  EXPECT_FALSE(dir_is_empty(s.path("file")));
  EXPECT_FALSE(dir_is_empty(s.path("missing")));
}

// The sizes the status line's total is made of: what the archive walk would
// read, and nothing for what it passes over.
TEST(InputSizes, SumWhatTheArchiveWalkReads) {
  test::Scratch s;
  s.write("tree/a", std::string(10, 'a'));
  s.write("tree/sub/b", std::string(20, 'b'));
  s.write("outside/c", std::string(30, 'c'));
  s.write("linked/d", std::string(40, 'd'));
  s.write("single", std::string(5, 's'));
  ASSERT_EQ(::symlink(s.path("outside/c").c_str(), s.path("tree/to_file").c_str()), 0);
  ASSERT_EQ(::symlink(s.path("linked").c_str(), s.path("tree/to_dir").c_str()), 0);
  ASSERT_EQ(::symlink(s.path("gone").c_str(), s.path("tree/dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(s.path("tree/pipe").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(s.path("pipe").c_str(), 0644), 0);

  // Runs the steps to the end: step() returns true while work remains and false afterwards, also
  // when called once more, and total() has no value before that, not even for an empty list of
  // inputs.
  const auto settle = [](std::vector<std::string> inputs) {
    InputSizes sizes(std::move(inputs));
    EXPECT_EQ(sizes.total(), std::nullopt);  // not before it is settled
    while (sizes.step()) {
    }
    EXPECT_FALSE(sizes.step());
    return sizes.total();
  };
  // The link to a file counts with its target's 30 bytes. The linked directory's 40, the dangling
  // link and the pipe inside the tree add nothing, leaving 10 + 20 + 30 + 5 = 65.
  EXPECT_EQ(settle({s.path("tree"), s.path("single")}), 10u + 20 + 30 + 5);
  EXPECT_EQ(settle({}), 0u);
  // A pipe or a missing path given as an input itself makes the whole total unknown, though a pipe
  // met inside a tree is merely passed over.
  for (const char* unknown : {"pipe", "missing"}) {
    SCOPED_TRACE(unknown);
    EXPECT_EQ(settle({s.path("single"), s.path(unknown)}), std::nullopt);
  }
}

// 1 MiB a second, then a question open for ten seconds, then 1 MiB a second
// again: right after the answer the rate is the pace of the reading, not
// lowered by the time the question waited.
TEST(ReadRate, LeavesOutTheTimeAQuestionWasOpen) {
  using std::chrono::seconds;
  constexpr uint64_t kMiB = 1 << 20;
  // Times are made up from this point, so the test need not sleep and the rates come out exact.
  const ReadRate::Clock::time_point start{};
  ReadRate rate(start);
  EXPECT_EQ(rate.sample(start, {}, 0), 0.0);
  for (uint64_t t = 1; t <= 3; ++t)
    EXPECT_DOUBLE_EQ(rate.sample(start + seconds(t), {}, t * kMiB), 1.0 * kMiB) << t;
  // Asked at 3 s, answered at 13 s; the line is sampled meanwhile.
  for (uint64_t t = 4; t <= 13; ++t) rate.sample(start + seconds(t), seconds(t - 3), 3 * kMiB);
  // The held time stays at 10 s from here on, so 14 s on the clock are 4 s of activity with 4 MiB
  // read. At 25 s there are 15 active seconds against 10 at the sample before, while the bytes
  // stay at 10 MiB, and the rate reaches zero.
  for (uint64_t t = 14; t <= 20; ++t) {
    SCOPED_TRACE(t);
    EXPECT_DOUBLE_EQ(rate.sample(start + seconds(t), seconds(10), (t - 10) * kMiB), 1.0 * kMiB);
  }
  // A reading that stalls shows as a falling rate, the window being active time.
  EXPECT_DOUBLE_EQ(rate.sample(start + seconds(25), seconds(10), 10 * kMiB), 0.0);
}

TEST(FileTraffic, CountedOnlyWhileOnAndOncePerByteAskedFor) {
  test::Scratch s;
  s.write("in", std::string(1000, 'x'));
  // The counters run on for the whole process, so a check takes the difference from an earlier
  // reading.
  const auto moved = [](const FileTraffic& before) {
    const FileTraffic now = file_traffic();
    return std::pair(now.read - before.read, now.written - before.written);
  };
  std::vector<uint8_t> buf(100);

  FileTraffic before = file_traffic();
  ASSERT_TRUE(File::open_read(s.path("in"))->read(buf));
  EXPECT_EQ(moved(before), std::pair(uint64_t{0}, uint64_t{0}));

  count_file_traffic(true);
  before = file_traffic();
  auto in = File::open_read(s.path("in"));
  auto out = File::create(s.path("out"), false);
  EXPECT_EQ(*in->read(buf), 100u);
  ASSERT_TRUE(out->write_all(std::span(buf).first(60)));
  // Small reads at offsets come from one read ahead of 64 KiB; what counts
  // is what they asked for.
  auto source = FileSource::open(s.path("in"));
  EXPECT_EQ(*(*source)->read_at(0, std::span(buf).first(10)), 10u);
  EXPECT_EQ(*(*source)->read_at(5, std::span(buf).first(10)), 10u);
  EXPECT_EQ(*(*source)->read_at(995, std::span(buf).first(10)), 5u);
  count_file_traffic(false);
  // Read: 100 from the plain read, then 10 + 10 + 5, since just 5 bytes lie past offset 995 of
  // 1000. Written: the 60 bytes.
  EXPECT_EQ(moved(before), std::pair(uint64_t{125}, uint64_t{60}));
}

// A fatal signal removes every file registered and not finished, whichever
// thread created it (the unpacking workers each write one), and keeps the
// finished ones; the process dies by the signal.
TEST(SignalRemovals, EveryUnfinishedFileOfEveryThreadGoes) {
  test::Scratch s;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit with a different code for each step that can fail, so that a
  // failed setup shows in the status and the test framework's own exit work does not run a second
  // time.
  if (child == 0) {
    install_signal_handlers();
    auto dir = std::make_shared<const UniqueFd>(::open(s.dir().c_str(), O_PATH | O_DIRECTORY));
    const auto create = [&](const std::string& leaf) {
      // Signals are held from the creation until adopt_new_file has taken the file over, as one
      // arriving in between would leave a file that nobody knows to remove.
      const HoldSignals hold;
      const int fd = ::openat(dir->get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd < 0) ::_exit(3);
      return adopt_new_file(fd, dir, leaf, leaf);
    };
    std::atomic<int> ready{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i) {
      std::optional<std::thread> worker = start_thread([&, i] {
        NewFile file = create("worker" + std::to_string(i));
        if (i == 0 && !file.finish()) ::_exit(4);
        // Counted after the file is registered, so once the count is 4 the signal finds the
        // workers' files in place.
        ready.fetch_add(1);
        for (;;) ::pause();  // holds the others unfinished
      });
      if (!worker) ::_exit(6);
      workers.push_back(std::move(*worker));
    }
    NewFile own = create("main");
    while (ready.load() < 4) std::this_thread::yield();
    ::raise(SIGTERM);
    ::_exit(5);  // not reached
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_TRUE(s.exists("worker0"));  // finished
  for (const std::string name : {"worker1", "worker2", "worker3", "main"}) {
    EXPECT_FALSE(s.exists(name)) << name;
  }
}

}  // namespace
}  // namespace quarn
