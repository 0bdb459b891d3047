// The thin file layer: every system call on files and directories that the
// program makes goes through here. Each failure is an IoFailure that keeps the
// system error's kind and carries the fixed "failed to {operation} `{path}`"
// text with the path in its lossy display form. Paths are byte strings, as
// Linux file names are.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "error/error.hpp"

namespace quarn {

// An open file descriptor with the path it was opened by (for messages).
class File {
 public:
  File() = default;
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Open for reading, links followed: "failed to open file `{path}`".
  static IoResult<File> open_read(const std::string& path);
  // The same, `path` taken relative to the directory open as `dirfd`, for a
  // thread that must not depend on the working directory.
  static IoResult<File> open_read_at(int dirfd, const std::string& path);
  // Create for writing, 0666 before the umask. `exclusive` fails when anything
  // exists at the path (links not followed); otherwise an existing file is
  // truncated. "failed to create file `{path}`".
  static IoResult<File> create(const std::string& path, bool exclusive);

  // Reads up to buf.size() bytes; 0 at the end. Interrupted reads are retried.
  IoResult<size_t> read(std::span<uint8_t> buf);
  // Reads at an offset without moving the file position. Not counted in
  // file_traffic: its caller counts what it hands on.
  IoResult<size_t> read_at(uint64_t offset, std::span<uint8_t> buf);
  // Writes a prefix of data and says how many bytes were written.
  IoResult<size_t> write(std::span<const uint8_t> data);
  IoResult<void> write_all(std::span<const uint8_t> data);
  // Moves the file position, also past the end, where a write leaves a hole:
  // "failed to seek in file `{path}`".
  IoResult<void> seek(uint64_t offset);
  // Cuts or extends the file to `size` bytes, an extension reading as zeros
  // without taking space: "failed to write to file `{path}`".
  IoResult<void> set_size(uint64_t size);
  IoResult<struct stat> status() const;
  // Closes the descriptor; a failure is reported as a failed write.
  IoResult<void> close();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// An owned bare descriptor, such as a directory handle, closed on destruction.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The bytes File::read has read and File::write has written (plus what
// count_file_read adds) while counting is on: the status line's figures.
// Off, each read and write pays one load.
struct FileTraffic {
  uint64_t read = 0;
  uint64_t written = 0;
};
void count_file_traffic(bool on);
FileTraffic file_traffic();
// Counts bytes read by other means than File::read (reads at offsets).
void count_file_read(size_t bytes);

// File status, following links or not; nothing when the query fails.
std::optional<struct stat> stat_follow(const std::string& path);
std::optional<struct stat> stat_nofollow(const std::string& path);

// Device and inode: which file a name leads to, so that two names of one file
// are told apart from two files.
struct FileId {
  dev_t dev;
  ino_t ino;
  static FileId of(const struct stat& st) { return {st.st_dev, st.st_ino}; }
  bool operator==(const FileId&) const = default;
};
// The FileId of a path, links followed; nothing when the query fails.
std::optional<FileId> file_id_of(const std::string& path);
bool is_directory(const std::string& path);  // links followed
bool is_symlink(const std::string& path);

// Removes a directory with everything in it, never following a link; a
// symbolic link is removed as the link. "failed to remove directory `{path}`".
IoResult<void> remove_dir_all(const std::string& path);
// The same for `name` in the directory open as `dirfd`; `shown` is the path
// the failure names.
IoResult<void> remove_dir_all_at(int dirfd, const std::string& name, const std::string& shown);
// Creates the directory and its missing parents, 0777 before the umask;
// succeeds when the path is a directory afterwards.
// "failed to create directory `{path}`".
IoResult<void> create_dir_all(const std::string& path);
// Absolute path with all links resolved: "failed to canonicalize path `{path}`".
IoResult<std::string> canonicalize(const std::string& path);
// The current working directory; a plain system error on failure.
IoResult<std::string> current_directory();
IoResult<void> change_directory(const std::string& path);

// Puts /dev/null, opened read-only, on each of the descriptors 0, 1 and 2
// that is closed, so that no file opened later takes that number (progress
// lines would land in it, answers would be read from it). Reads then end at
// once and writes fail, as on the closed descriptor.
void reserve_standard_descriptors();

}  // namespace quarn
