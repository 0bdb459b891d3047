// SIGINT, SIGTERM and SIGHUP in the middle of a run, each sent while the test
// holds the run at a known point: reading an input that is a named pipe the
// test feeds, or writing progress lines into a small pipe the test has
// stopped reading. quarn removes the output it was writing (when unpacking,
// the entry being written; complete entries stay) and dies by the same
// signal, so the status is 128 + the signal.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace quarn::test {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

class Signals : public ::testing::Test {
 protected:
  // The run starts with the default action for the three signals, whatever
  // the test runner inherited, and `ignored` ignored.
  RunOptions in_scratch(int ignored = 0) const {
    RunOptions o;
    o.cwd = s.dir();
    o.in_child = [ignored] {
      sigset_t set;
      sigemptyset(&set);
      for (const int sig : kSignals) {
        ::signal(sig, sig == ignored ? SIG_IGN : SIG_DFL);
        sigaddset(&set, sig);
      }
      ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    };
    return o;
  }
  std::vector<std::string> quarn(std::vector<std::string> args) const {
    args.insert(args.begin(), quarn_binary());
    return args;
  }
  // Waits until the run opens the named pipe `pipe`, writes `data` into it
  // and returns the pipe's open end, which holds the run waiting for more.
  int feed(const std::string& pipe, const std::string& data) {
    const int fd = open_pipe_writer(s.path(pipe));
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
      EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }
    return fd;
  }
  // Runs quarn with `args` reading the named pipe `pipe`, fed with `data`;
  // once `written` exists, sends each signal in turn to a new run, which must
  // die by it with `written` removed.
  void interrupt_each(const std::vector<std::string>& args, const std::string& pipe,
                      const std::string& data, const std::string& written) {
    for (const int sig : kSignals) {
      SCOPED_TRACE(sig);
      Started q(quarn(args), in_scratch());
      const int fd = feed(pipe, data);
      EXPECT_TRUE(wait_for_path(s.path(written)));
      ::kill(q.pid(), sig);
      const auto r = q.wait();
      ::close(fd);
      EXPECT_EQ(r.status, 128 + sig);
      EXPECT_FALSE(s.exists(written));
    }
  }
  Scratch s;
};

// The input is opened once the output exists.
TEST_F(Signals, StreamCompressionOfAPipe) {
  ASSERT_EQ(::mkfifo(s.path("in").c_str(), 0644), 0);
  interrupt_each({"compress", "in", "in.zst"}, "in", sample_bytes(300000), "in.zst");
}

TEST_F(Signals, StreamDecompressionFromAPipe) {
  s.write("data", sample_bytes(2 << 20));
  ASSERT_EQ(sh("gzip -c data > whole.gz && mkfifo data.gz", s.dir()).status, 0);
  const std::string whole = s.read("whole.gz");
  interrupt_each({"decompress", "data.gz", "-o", "out"}, "data.gz",
                 whole.substr(0, whole.size() / 2), "out/data");
}

// Half of the stream holds all of first.txt and part of second.bin.
TEST_F(Signals, TarEntryBeingWrittenFromAPipe) {
  s.write("tree/first.txt", "first\n");
  s.write("tree/second.bin", sample_bytes(2 << 20, 3));
  ASSERT_EQ(sh("tar -cf - -C tree first.txt second.bin | gzip -c > whole.tar.gz &&"
               " mkfifo t.tar.gz",
               s.dir())
                .status,
            0);
  const std::string whole = s.read("whole.tar.gz");
  interrupt_each({"-y", "decompress", "t.tar.gz", "-o", "out"}, "t.tar.gz",
                 whole.substr(0, whole.size() / 2), "out/second.bin");
  EXPECT_EQ(s.read("out/first.txt"), "first\n");
}

// The walk prints a line per file; with the standard output pipe shrunk to
// one page and read only up to the first file's line, the run cannot finish
// before the signal: far more lines are still to come than the pipe holds.
TEST_F(Signals, TarCompressionWhileItPrints) {
  for (int i = 0; i < 500; ++i) s.write("tree/" + std::string(100, 'f') + std::to_string(i), "x");
  for (const int sig : kSignals) {
    SCOPED_TRACE(sig);
    RunOptions o = in_scratch();
    o.stdout_capacity = 4096;
    Started q(quarn({"compress", "tree", "t.tar.gz"}), o);
    ASSERT_TRUE(q.read_out_until("[INFO] Compressing 'tree/f"));
    EXPECT_TRUE(s.exists("t.tar.gz"));
    ::kill(q.pid(), sig);
    const auto r = q.wait();
    EXPECT_EQ(r.status, 128 + sig);
    EXPECT_FALSE(s.exists("t.tar.gz"));
  }
}

// What the signal removes is the file the run made: once something else has
// taken the output's name, it stays.
TEST_F(Signals, ANameTakenMeanwhileIsLeft) {
  ASSERT_EQ(::mkfifo(s.path("in").c_str(), 0644), 0);
  s.write("other", "other\n");
  Started q(quarn({"compress", "in", "in.gz"}), in_scratch());
  const int fd = feed("in", "some\n");
  ASSERT_EQ(::symlink("other", s.path("link").c_str()), 0);
  ASSERT_EQ(::rename(s.path("link").c_str(), s.path("in.gz").c_str()), 0);
  ::kill(q.pid(), SIGTERM);
  const auto r = q.wait();
  ::close(fd);
  EXPECT_EQ(r.status, 128 + SIGTERM);
  struct stat st {};
  ASSERT_EQ(::lstat(s.path("in.gz").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(s.read("other"), "other\n");
}

// A signal ignored when the run starts (nohup) stays ignored.
TEST_F(Signals, AnIgnoredSignalStaysIgnored) {
  ASSERT_EQ(::mkfifo(s.path("in").c_str(), 0644), 0);
  Started q(quarn({"compress", "in", "in.gz"}), in_scratch(SIGHUP));
  const int fd = feed("in", "some\n");
  ::kill(q.pid(), SIGHUP);
  ::close(fd);
  const auto r = q.wait();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(sh("gzip -dc in.gz", s.dir()).out, "some\n");
}

}  // namespace
}  // namespace quarn::test
