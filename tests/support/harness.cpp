/*
 * Starts programs as child processes, captures what they print, how they end and their peak
 * memory, and gives tests scratch directories to do it in. A run goes either through a
 * pseudo-terminal, where both outputs arrive mixed on one descriptor, or through a `Started`,
 * which holds a pipe for each output. Both ways set up the child in exec_child and end in
 * wait_for, after the outputs have been read to their end. Runs of quarn first settle, once per
 * process, which binary to start. The remaining helpers make repeatable input and turn trees into
 * text that can be compared.
 */
#include "harness.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

namespace quarn::test {

namespace fs = std::filesystem;

Scratch::Scratch() {
  // mkdtemp fills in the six X in place, so the template must be a writable string; afterwards it
  // holds the real name.
  std::string tmpl = (fs::temp_directory_path() / "quarn-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
}

Scratch::~Scratch() {
  // Restore write and search bits so that read-only fixtures can be removed.
  std::error_code ec;
  // The walk enters a directory on the increment, after the loop body has given its bits back.
  // Links are passed over because chmod would follow them, perhaps out of the tree. The error_code
  // overloads keep the destructor from throwing.
  for (auto it = fs::recursive_directory_iterator(
           dir_, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
  ::chmod(dir_.c_str(), 0755);
  fs::remove_all(dir_, ec);
}

std::string Scratch::write(const std::string& rel, const std::string& content, int mode) const {
  const std::string p = path(rel);
  fs::create_directories(fs::path(p).parent_path());
  // Content first, mode second: a read-only fixture can still be filled, and chmod is not narrowed
  // by the umask.
  write_file(p, content);
  ::chmod(p.c_str(), static_cast<mode_t>(mode));
  return p;
}

std::string Scratch::mkdir(const std::string& rel) const {
  fs::create_directories(path(rel));
  return path(rel);
}

std::string Scratch::read(const std::string& rel) const { return read_file(path(rel)); }

bool Scratch::exists(const std::string& rel) const {
  struct stat st {};
  // lstat looks at the entry itself, so a dangling link counts as existing.
  return ::lstat(path(rel).c_str(), &st) == 0;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

namespace {

// Polls both pipes together: reading one to its end first could leave the child blocked on the
// other, full one. Takes over the descriptors and closes each at its end; a negative one is left
// out.
void drain_fds(int out_fd, int err_fd, RunResult& result) {
  std::vector<pollfd> fds;
  if (out_fd >= 0) fds.push_back({out_fd, POLLIN, 0});
  if (err_fd >= 0) fds.push_back({err_fd, POLLIN, 0});
  char buf[65536];
  while (!fds.empty()) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < fds.size();) {
      if (fds[i].revents == 0) {
        ++i;
        continue;
      }
      // A hang-up without data also lands here: read hands over what the pipe still holds, then
      // returns 0, which retires the descriptor.
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (fds[i].fd == out_fd ? result.out : result.err).append(buf, static_cast<size_t>(n));
        ++i;
      } else if (n < 0 && errno == EINTR) {
        ++i;
      } else {
        ::close(fds[i].fd);
        // The next entry moves into slot i, so i is not advanced.
        fds.erase(fds.begin() + static_cast<long>(i));
      }
    }
  }
}

// Waits for the child: its status, and its peak memory into `result`.
void wait_for(pid_t pid, RunResult& result) {
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  // Linux counts ru_maxrss in KiB, so no conversion is needed.
  result.max_rss_kib = usage.ru_maxrss;
  if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // As a shell reports it: a child ended by SIGKILL, signal 9, gives 137.
    result.status = 128 + WTERMSIG(status);
  }
}

// Runs between fork and exec. It leaves by _exit so that the child neither flushes the test's
// copied buffers nor runs its exit handlers: 126 when the set-up fails, 127 when the program
// cannot be started.
[[noreturn]] void exec_child(const std::vector<std::string>& argv, const RunOptions& options) {
  if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) _exit(126);
  // Removals come before additions, so a name in both lists ends up with its value from `env`.
  for (const auto& name : options.unset_env) ::unsetenv(name.c_str());
  for (const auto& entry : options.env) {
    // Splits at the first '=' only: A=b=c sets A to b=c.
    const auto eq = entry.find('=');
    ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
  }
  // An ignored signal stays ignored across exec, so the started program gets the failed write
  // instead of being killed.
  if (options.file_size_limit) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{*options.file_size_limit, *options.file_size_limit};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
  }
  // The hook comes last, so one that gives up root does so after the directory and the limit are
  // in place.
  if (options.in_child) options.in_child();
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  _exit(127);
}

RunResult run_on_pty(const std::vector<std::string>& argv, const RunOptions& options) {
  int master = -1;
  // A raw terminal neither echoes the answers into the captured output nor turns \n into \r\n.
  termios raw{};
  ::cfmakeraw(&raw);
  const pid_t pid = ::forkpty(&master, nullptr, &raw, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) exec_child(argv, options);
  if (options.stdin_text) {
    const std::string& text = *options.stdin_text;
    (void)!::write(master, text.data(), text.size());
  }
  RunResult result;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
      result.out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the child has gone
    }
  }
  ::close(master);
  wait_for(pid, result);
  return result;
}

}  // namespace

Started::Started(const std::vector<std::string>& argv, const RunOptions& options) {
  // Close-on-exec keeps the original pipe ends out of the started program; the copies dup2 makes
  // on 0, 1 and 2 do not carry the flag and survive.
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  // fcntl returns the size in force, which the kernel may round up: with 4 KiB pages, asking for
  // 5000 gives 8192. Only a smaller result, or -1, is a failure.
  if (options.stdout_capacity > 0 &&
      ::fcntl(out_pipe[0], F_SETPIPE_SZ, options.stdout_capacity) < options.stdout_capacity)
    throw std::runtime_error("F_SETPIPE_SZ failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    if (options.stdin_text) {
      ::dup2(in_pipe[0], 0);
    } else {
      const int null_fd = ::open("/dev/null", O_RDONLY);
      ::dup2(null_fd, 0);
    }
    if (options.close_stdout) {
      ::close(1);
    } else {
      ::dup2(out_pipe[1], 1);
    }
    ::dup2(err_pipe[1], 2);
    exec_child(argv, options);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent's write ends had to be closed first: while one stays open, reading these two would
  // never come to an end.
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  if (options.stdin_text) {
    // Answers are short; a pipe holds them without blocking.
    signal(SIGPIPE, SIG_IGN);
    (void)!::write(in_pipe[1], options.stdin_text->data(), options.stdin_text->size());
  }
  ::close(in_pipe[1]);
}

// Killing comes before wait(), which otherwise would read until the child ended by itself.
Started::~Started() {
  if (waited_) return;
  ::kill(pid_, SIGKILL);
  (void)wait();
}

// Searches everything gathered so far, so a text split over two reads is found. The bytes stay in
// out_, and wait() puts them in front of the rest.
bool Started::read_out_until(const std::string& text) {
  char buf[4096];
  while (out_.find(text) == std::string::npos) {
    const ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out_.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// To be called once: it gives away out_, has both descriptors closed and reaps the child. waited_
// then stops the destructor from signalling a pid that the system may have reused.
RunResult Started::wait() {
  RunResult result;
  result.out = std::move(out_);
  drain_fds(out_fd_, err_fd_, result);
  wait_for(pid_, result);
  waited_ = true;
  return result;
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  if (options.pty) return run_on_pty(argv, options);
  return Started(argv, options).wait();
}

int open_pipe_writer(const std::string& path, int timeout_ms) {
  // The reader may stop reading first: writes then fail instead of ending the test.
  signal(SIGPIPE, SIG_IGN);
  for (int waited = 0; waited < timeout_ms; ++waited) {
    // Without a reader a non-blocking open fails with ENXIO instead of waiting.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // Back to blocking mode, so that a full pipe makes writes wait instead of failing with EAGAIN.
    if (fd >= 0) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    // Other errors, such as a missing path, end the wait at once.
    if (errno != ENXIO) return -1;
    ::usleep(1000);
  }
  return -1;
}

bool wait_for_path(const std::string& path, int timeout_ms) {
  struct stat st {};
  for (int waited = 0; waited < timeout_ms; ++waited) {
    if (::lstat(path.c_str(), &st) == 0) return true;
    ::usleep(1000);
  }
  return false;
}

namespace {

// Whether a user without privileges may run `path`: the file executable by
// others, every directory above it searchable by them.
bool others_can_run(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
  // Climbs until a directory fails or the root has passed too: for /a/b/quarn it checks /a/b, /a
  // and /.
  for (fs::path dir = path.parent_path();; dir = dir.parent_path()) {
    if (::stat(dir.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    if (dir == dir.root_path()) return true;
  }
}

// Tests run as root start the program as nobody (drop_root), who cannot
// reach a build inside a private directory such as a fresh `mktemp -d`
// checkout. Then a link to the program (a copy across file systems) in a
// directory of this process's own under TMPDIR stands in for it.
std::string runnable_by_nobody(const std::string& program) {
  // A bare name is left to the PATH search of execvp.
  if (::geteuid() != 0 || program.find('/') == std::string::npos) return program;
  const fs::path path = fs::absolute(program);
  if (others_can_run(path)) return program;
  // Static, so the directory lasts as long as the returned path may be used. mkdtemp creates it
  // with mode 0700, hence the chmod.
  static const Scratch shared;
  ::chmod(shared.dir().c_str(), 0755);
  const std::string stand_in = shared.path(path.filename().string());
  if (::link(path.c_str(), stand_in.c_str()) != 0 || !others_can_run(stand_in)) {
    fs::copy_file(path, stand_in, fs::copy_options::overwrite_existing);
    ::chmod(stand_in.c_str(), 0755);
  }
  return stand_in;
}

std::string configured_binary() {
  // The environment wins over the path built in; without either, the name is looked up in PATH.
  if (const char* bin = std::getenv("QUARN_BIN")) return bin;
#ifdef QUARN_BIN
  return QUARN_BIN;
#else
  return "quarn";
#endif
}

}  // namespace

std::string quarn_binary() {
  // Settled on the first call; later changes to these variables have no effect. The setenv happens
  // before run_quarn forks, so the child inherits it.
  static const std::string binary = [] {
    // The valgrind wrapper runs the binary this names, as the same user.
    if (const char* real = std::getenv("QUARN_MEMCHECK_BIN"))
      ::setenv("QUARN_MEMCHECK_BIN", runnable_by_nobody(real).c_str(), 1);
    return runnable_by_nobody(configured_binary());
  }();
  return binary;
}

std::string report_of(const std::string& out) {
  const size_t at = out.find("[ERROR]");
  return at == std::string::npos ? out : out.substr(at);
}

RunResult run_quarn(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv{quarn_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, options);
}

RunResult run_quarn_in(const std::string& cwd, const std::vector<std::string>& args,
                       std::optional<std::string> answers) {
  RunOptions options;
  options.cwd = cwd;
  options.stdin_text = std::move(answers);
  return run_quarn(args, options);
}

RunResult sh(const std::string& script, const std::string& cwd) {
  RunOptions options;
  options.cwd = cwd;
  return run({"sh", "-c", script}, options);
}

std::string sh_output(const std::string& script, const std::string& cwd) {
  const RunResult r = sh(script, cwd);
  EXPECT_EQ(r.status, 0) << script << "\n" << r.err;
  return r.out;
}

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the word, adds an escaped quote
  // and reopens it: it's becomes 'it'\''s'.
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string tree_listing(const std::string& root, bool with_modes) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Lexically: fs::relative would resolve a link to where it points.
    const std::string rel = it->path().lexically_relative(root).string();
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::ostringstream line;
    line << rel << " ";
    if (S_ISLNK(st.st_mode)) {
      line << "link->" << fs::read_symlink(it->path(), ec).string();
    } else if (S_ISDIR(st.st_mode)) {
      line << "dir";
    } else {
      const std::string content = read_file(it->path().string());
      // std::hash promises equal results only within one execution, so compare listings made by
      // the same process and don't store them.
      line << "file:" << content.size() << ":" << std::hash<std::string>{}(content);
    }
    if (with_modes && !S_ISLNK(st.st_mode)) line << " " << std::oct << (st.st_mode & 07777);
    lines.push_back(line.str());
  }
  // Directory iteration has no fixed order; sorting makes equal trees give equal text.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::string sample_bytes(size_t size, unsigned seed) {
  std::string out;
  out.reserve(size);
  // An xorshift generator never leaves zero; adding 1 keeps seed 0 from starting there.
  uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
  static const char* kWords[] = {"alpha ", "beta ", "gamma\n", "delta ", "archive ", "stream\t"};
  while (out.size() < size) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    // The top four bits choose: 0 to 9 adds a word, 10 to 15 adds up to eight raw bytes. A last
    // word may overshoot `size`, which the final resize cuts off.
    if ((x >> 60) < 10) {
      out += kWords[(x >> 8) % 6];
    } else {
      for (int i = 0; i < 8 && out.size() < size; ++i)
        out += static_cast<char>((x >> (i * 8)) & 0xFF);
    }
  }
  out.resize(size);
  return out;
}

}  // namespace quarn::test

namespace quarn::test {

void drop_root() {
  // The group goes first: once the user is no longer root, setgid would be refused.
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(125);
}

void open_to_everyone(const std::string& dir) { ::chmod(dir.c_str(), 0777); }

}  // namespace quarn::test
