/*
 * Runs the Linux file calls and turns a failing errno into an IoFailure, while the stat queries
 * answer failure with an empty optional or false. File and UniqueFd each own one descriptor, with
 * -1 standing for none, so moves and explicit closes leave the destructor nothing to do.
 * File::read, File::write and count_file_read feed two process-wide counters that count only while
 * a shared flag is on; File::read_at leaves them alone. Directory trees are removed through open
 * directory descriptors and created by recursion on the parent path.
 */
#include "utils/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace quarn {

namespace {

// Reads errno when called, so it must come straight after the failed call: any library call in
// between could replace the value.
IoFailure op_failure(std::string_view operation, const std::string& path) {
  return IoFailure::file_operation(errno, operation, path);
}

// Apart, so that the thread that reads and the one that writes do not share
// a cache line.
std::atomic<bool> g_counting{false};
alignas(64) std::atomic<uint64_t> g_bytes_read{0};
alignas(64) std::atomic<uint64_t> g_bytes_written{0};

// Relaxed order is enough because the counters are only figures: no other data is published
// through them.
void count_bytes(std::atomic<uint64_t>& counter, size_t bytes) {
  if (g_counting.load(std::memory_order_relaxed))
    counter.fetch_add(bytes, std::memory_order_relaxed);
}

}  // namespace

void count_file_traffic(bool on) { g_counting.store(on, std::memory_order_relaxed); }

// The counters are never reset, so a caller takes a starting value and subtracts it, as the status
// meter does. The two loads are separate and need not show the same instant.
FileTraffic file_traffic() {
  return {g_bytes_read.load(std::memory_order_relaxed),
          g_bytes_written.load(std::memory_order_relaxed)};
}

void count_file_read(size_t bytes) { count_bytes(g_bytes_read, bytes); }

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  // With -1 left behind, the moved-from object closes nothing, and the descriptor has one owner.
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The old descriptor would leak if it were overwritten unclosed. The self-assignment test
    // above keeps this from closing the very descriptor about to be kept.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

// A failure here is dropped. A writer that needs to know of a late write error calls close()
// first.
File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

IoResult<File> File::open_read(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(op_failure("open file", path));
  return File(fd, path);
}

// An absolute path ignores `dirfd`, as openat defines it.
IoResult<File> File::open_read_at(int dirfd, const std::string& path) {
  const int fd = ::openat(dirfd, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(op_failure("open file", path));
  return File(fd, path);
}

IoResult<File> File::create(const std::string& path, bool exclusive) {
  // O_EXCL makes the existence test and the creation one atomic step, so two processes cannot both
  // create the file.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  const int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) return unexpected(op_failure("create file", path));
  return File(fd, path);
}

IoResult<size_t> File::read(std::span<uint8_t> buf) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) {
      count_file_read(static_cast<size_t>(n));
      return static_cast<size_t>(n);
    }
    if (errno != EINTR) return unexpected(op_failure("read from file", path_));
  }
}

// Repeats pread until the buffer is full, so a count below buf.size() means the file ended there.
// A failure midway returns the error and not the bytes already read.
IoResult<size_t> File::read_at(uint64_t offset, std::span<uint8_t> buf) {
  // No file reaches past the largest off_t, so such an offset reads as the end of the file, not as
  // an error.
  if (offset > static_cast<uint64_t>(LLONG_MAX)) return size_t{0};
  size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n =
        ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(op_failure("read from file", path_));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

IoResult<size_t> File::write(std::span<const uint8_t> data) {
  for (;;) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n >= 0) {
      count_bytes(g_bytes_written, static_cast<size_t>(n));
      return static_cast<size_t>(n);
    }
    if (errno != EINTR) return unexpected(op_failure("write to file", path_));
  }
}

IoResult<void> File::write_all(std::span<const uint8_t> data) {
  // A write may take only part of the data: of 10 bytes the first call may take 4, and the next is
  // then given the remaining 6.
  while (!data.empty()) {
    TRY_ASSIGN(const size_t n, write(data));
    // Zero bytes written sets no errno and would repeat this loop forever, so it is reported as an
    // I/O error.
    if (n == 0) {
      errno = EIO;
      return unexpected(op_failure("write to file", path_));
    }
    data = data.subspan(n);
  }
  return {};
}

IoResult<void> File::seek(uint64_t offset) {
  errno = EINVAL;  // the failure of an offset no off_t holds
  // The range test comes first and makes no system call, so it fails with the errno set above; a
  // failing lseek puts its own there.
  if (offset > static_cast<uint64_t>(LLONG_MAX) ||
      ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0)
    return unexpected(op_failure("seek in file", path_));
  return {};
}

IoResult<void> File::set_size(uint64_t size) {
  errno = EFBIG;  // the failure of a size no off_t holds
  if (size > static_cast<uint64_t>(LLONG_MAX) || ::ftruncate(fd_, static_cast<off_t>(size)) != 0)
    return unexpected(op_failure("write to file", path_));
  return {};
}

// Asks the descriptor, not the path, so the answer is about the open file even after a rename.
IoResult<struct stat> File::status() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return unexpected(op_failure("read from file", path_));
  return st;
}

IoResult<void> File::close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  // Cleared before the close, whatever its result: Linux frees the number even when close fails,
  // and a second close could hit a file opened since. For the same reason EINTR counts as closed.
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return unexpected(op_failure("write to file", path_));
  return {};
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<struct stat> stat_follow(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::optional<struct stat> stat_nofollow(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::optional<FileId> file_id_of(const std::string& path) {
  const auto st = stat_follow(path);
  if (!st) return std::nullopt;
  return FileId::of(*st);
}

bool is_directory(const std::string& path) {
  const auto st = stat_follow(path);
  return st && S_ISDIR(st->st_mode);
}

bool is_symlink(const std::string& path) {
  const auto st = stat_nofollow(path);
  return st && S_ISLNK(st->st_mode);
}

namespace {

// Removes everything inside the directory open as `dirfd`, never following
// links; returns the errno of the first failure, or 0.
int remove_contents(int dirfd) {
  // On success the stream owns `dirfd` and closedir closes it; on failure it is still ours and is
  // closed by hand. Either way the caller must not close it.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(dirfd), ::closedir);
  if (!dir) {
    const int err = errno;
    ::close(dirfd);
    return err;
  }
  for (;;) {
    // readdir returns null both at the end and on an error, and only a changed errno tells them
    // apart. Earlier calls in the loop may have left a value, so it is cleared each time.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) return errno;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Tries a plain unlink first, which spares a stat for each entry and removes a link as itself.
    // A directory is refused with EISDIR on Linux, EPERM by POSIX.
    if (::unlinkat(dirfd, entry->d_name, 0) == 0) continue;
    if (errno != EISDIR && errno != EPERM) return errno;
    // O_NOFOLLOW makes the open fail if the entry has become a link since the unlink, so the
    // removal cannot wander outside the tree.
    const int child =
        ::openat(dirfd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) return errno;
    // The recursion closes `child`. Each level keeps its own descriptor open meanwhile, so the
    // depth of the tree is bounded by the descriptor limit.
    if (const int err = remove_contents(child); err != 0) return err;
    if (::unlinkat(dirfd, entry->d_name, AT_REMOVEDIR) != 0) return errno;
  }
}

}  // namespace

IoResult<void> remove_dir_all(const std::string& path) {
  return remove_dir_all_at(AT_FDCWD, path, path);
}

IoResult<void> remove_dir_all_at(int dirfd, const std::string& name, const std::string& shown) {
  const auto failed = [&](int err) {
    return unexpected(IoFailure::file_operation(err, "remove directory", shown));
  };
  struct stat st {};
  // The link itself is examined, so a link to a directory is not S_ISDIR and takes the unlink
  // branch, leaving its target untouched.
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failed(errno);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirfd, name.c_str(), 0) != 0) return failed(errno);
    return {};
  }
  const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  if (const int err = remove_contents(fd); err != 0) return failed(err);
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) return failed(errno);
  return {};
}

namespace {

// Creates `path` after its missing parents; returns 0 or the errno of the
// step that failed.
int make_directories(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  // Kept in a variable because the later calls, is_directory included, may overwrite errno.
  int err = errno;
  if (err == ENOENT) {
    // For "a/b/c/" the trailing slash goes first, then the last component, leaving "a/b". Without
    // the trimming the parent would come out as "a/b/c", the same directory again.
    std::string parent = path;
    while (!parent.empty() && parent.back() == '/') parent.pop_back();
    const size_t slash = parent.rfind('/');
    // A single name or one directly under "/" has no parent to create, which also ends the
    // recursion.
    if (slash != std::string::npos && slash > 0) {
      if (const int parent_err = make_directories(parent.substr(0, slash)); parent_err != 0)
        return parent_err;
      if (::mkdir(path.c_str(), 0777) == 0) return 0;
      err = errno;
    }
  }
  // Another process may have created it meanwhile.
  return is_directory(path) ? 0 : err;
}

}  // namespace

IoResult<void> create_dir_all(const std::string& path) {
  const int err = path.empty() ? ENOENT : make_directories(path);
  if (err != 0) return unexpected(IoFailure::file_operation(err, "create directory", path));
  return {};
}

IoResult<std::string> canonicalize(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, hence std::free as the
  // deleter.
  std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), std::free);
  if (!resolved) return unexpected(op_failure("canonicalize path", path));
  return std::string(resolved.get());
}

IoResult<std::string> current_directory() {
  std::unique_ptr<char, void (*)(void*)> cwd(::getcwd(nullptr, 0), std::free);
  if (!cwd) return unexpected(IoFailure::from_errno(errno));
  return std::string(cwd.get());
}

IoResult<void> change_directory(const std::string& path) {
  if (::chdir(path.c_str()) != 0) return unexpected(IoFailure::from_errno(errno));
  return {};
}

void reserve_standard_descriptors() {
  // Counting upward matters: the lower numbers are already taken when `fd` is tried, so open
  // returns `fd` itself.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is taken, which is `fd` itself.
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0 && null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}

}  // namespace quarn
