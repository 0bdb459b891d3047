// Test support: scratch directories and running programs (quarn itself, a
// peer tool or a shell script) with their standard output, standard error and
// exit status captured, standard input fed from a string, optionally on a
// pseudo-terminal, optionally under a file-size limit.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Whether this binary, and so the quarn it runs, is built under
// AddressSanitizer or ThreadSanitizer: GCC defines the macros, Clang answers
// __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define QUARN_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUARN_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define QUARN_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUARN_TEST_TSAN 1
#endif
#endif

namespace quarn::test {

// A fresh directory under TMPDIR (/tmp without it), removed with everything
// in it on destruction.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::string& dir() const { return dir_; }
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
  // Writes a file (creating parent directories) and returns its path.
  std::string write(const std::string& rel, const std::string& content, int mode = 0644) const;
  std::string mkdir(const std::string& rel) const;
  std::string read(const std::string& rel) const;
  bool exists(const std::string& rel) const;

 private:
  std::string dir_;
};

struct RunOptions {
  std::string cwd;                          // default: the current directory
  std::optional<std::string> stdin_text;    // nothing: standard input is /dev/null
  std::vector<std::string> env;             // extra NAME=VALUE entries
  std::vector<std::string> unset_env;       // names removed from the environment
  bool pty = false;                         // standard input/output/error on one pseudo-terminal
  bool close_stdout = false;                // start with standard output closed
  std::optional<uint64_t> file_size_limit;  // writes past it fail with EFBIG, not SIGXFSZ
  std::function<void()> in_child;           // runs in the child before exec
  int stdout_capacity = 0;                  // the standard output pipe's size, if set (not pty)
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;  // standard output (everything, with pty)
  std::string err;
  long max_rss_kib = 0;  // the peak resident memory of the program run
};

RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// A program started in the background (not on a pty), for tests that act
// while it runs; `run` is this followed by `wait`. A child still running when
// it is destroyed is killed.
class Started {
 public:
  Started(const std::vector<std::string>& argv, const RunOptions& options = {});
  ~Started();
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  int pid() const { return pid_; }
  // Reads standard output until what was read holds `text`, or it ends;
  // returns whether `text` came. Standard error is not read meanwhile.
  bool read_out_until(const std::string& text);
  // Reads both outputs to their end and reaps the child.
  RunResult wait();

 private:
  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  bool waited_ = false;
};

// Opens the named pipe `path` for writing once its reader has opened it,
// waiting at most `timeout_ms`; -1 when nobody opened it in that time.
// SIGPIPE is ignored from then on, so a reader that stops makes writes fail.
int open_pipe_writer(const std::string& path, int timeout_ms = 20000);
// Waits at most `timeout_ms` until something exists at `path`.
bool wait_for_path(const std::string& path, int timeout_ms = 20000);
// Runs the quarn binary under test.
RunResult run_quarn(const std::vector<std::string>& args, const RunOptions& options = {});
// Runs quarn in `cwd`, answering its questions with `answers` when given.
RunResult run_quarn_in(const std::string& cwd, const std::vector<std::string>& args,
                       std::optional<std::string> answers = {});
// Runs `sh -c script`; for peers and quick set-ups.
RunResult sh(const std::string& script, const std::string& cwd = {});
// Runs `sh -c script` and returns its standard output; a non-zero status
// fails the calling test, naming the script and its standard error.
std::string sh_output(const std::string& script, const std::string& cwd = {});
// `text` as one word for sh, in single quotes.
std::string shell_quote(const std::string& text);

std::string quarn_binary();
// The error report at the end of a run's standard output, from "[ERROR]" on;
// the whole output when there is none.
std::string report_of(const std::string& out);
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
// A listing of a tree: one line per entry with its relative path, type, mode
// and, for files, content hash; for comparing trees before and after.
std::string tree_listing(const std::string& root, bool with_modes = true);
// Deterministic pseudo-random bytes, some compressible, some not.
std::string sample_bytes(size_t size, unsigned seed = 1);

}  // namespace quarn::test

namespace quarn::test {
// In a child about to exec: when running as root, become nobody, so that
// permission checks apply. Exits with 125 when that fails.
void drop_root();
// Makes `dir` and its ancestors up to the scratch root usable by nobody.
void open_to_everyone(const std::string& dir);
}  // namespace quarn::test
