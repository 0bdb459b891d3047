// The walk of a compression's inputs, shared by the tar and ZIP writers. It
// owns everything around each walked path: entering each input's parent
// directory (so that entry names are relative) and coming back, the directory
// walk, leaving out the archive's own output file, skipping what cannot be
// archived with a notice on standard error, and the "Compressing '{name}'."
// progress line; and, with codec workers, opening and reading ahead the
// files the walk is about to hand on. The writers only say what becomes of
// each file and directory.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "streams/streams.hpp"
#include "utils/fs.hpp"

namespace quarn {

// A file to archive, opened for reading with links followed: its status as
// taken right after the open, then its content. Its first bytes may have
// been read on a codec worker: `read` hands those out, then the failure that
// stopped that reading if one did, then reads on from the file.
class InputFile final : public ByteSource {
 public:
  // Opens `path`, relative to the working directory; nothing is read yet.
  // "failed to open file `{path}`".
  static IoResult<InputFile> open(const std::string& path);
  // The same, `path` relative to the directory open as `dirfd`.
  static IoResult<InputFile> open_at(int dirfd, const std::string& path);
  // Once, before any `read`: reads as much as the status says the file
  // holds (and one byte more, to see its end), at most `limit` bytes; a file
  // read to its end, or whose reading failed, is closed at once.
  void read_ahead(size_t limit);
  // How many bytes were read ahead.
  size_t ahead() const { return head_.size(); }
  // Whether the descriptor is closed: nothing more is read from the file.
  bool closed() const { return file_.fd() < 0; }

  // The status taken at the open, or why it could not be taken.
  IoResult<struct stat> status() const;
  IoResult<size_t> read(std::span<uint8_t> buf) override;
  const std::string& path() const { return file_.path(); }

 private:
  explicit InputFile(File file);
  File file_;
  struct stat status_ {};
  std::optional<IoFailure> status_failure_;
  std::vector<uint8_t> head_;  // read ahead, from the start
  size_t head_taken_ = 0;
  std::optional<IoFailure> read_failure_;  // what stopped the reading ahead
  bool at_end_ = false;                    // the reading ahead saw the end
};

// One walked path to archive, relative to its input's parent directory.
struct WalkedPath {
  const std::string& name;
  // Links followed; nothing when the status could not be read, in which case
  // the writer's own open reports why.
  std::optional<struct stat> status;
  // The file as a worker opened it ahead, when one did; taken by `open_file`.
  std::optional<IoResult<InputFile>>* opened = nullptr;

  bool is_directory() const { return status && S_ISDIR(status->st_mode); }
  // The file opened for reading: the one opened ahead, or else opened now.
  IoResult<InputFile> open_file() const;
};

using WalkVisitor = std::function<Result<void>(const WalkedPath&)>;

// Walks every input (absolute, canonical) in order, a directory before its
// content, and calls `visit` for each path to archive after its progress line.
// Left out, each with a line "Skipping '{path}': {reason}" on standard error:
// the file `output` (the archive being written), named pipes, sockets and
// devices (links followed: opening a pipe waits for a writer, a device has no
// size to store), and symbolic links below an input that lead nowhere. A
// symbolic link to a directory below an input is visited as a directory but
// not walked into, with the line "Skipping the contents of '{path}': it is a
// symbolic link to a directory." on standard error after its progress line.
// An input without a parent directory fails with CompressingRootFolder. The first
// failure, the walker's or `visit`'s, ends the walk; the working directory is
// restored on every way out.
// With more than one codec thread, the walk runs a bounded way ahead of the
// visits and the workers open and read the regular files it finds (up to a
// bound a file, through a handle on the input's parent directory); every
// line, open failure and visit still comes in walk order, at the visit's
// turn, as on one thread.
Result<void> walk_inputs(const std::vector<std::string>& files, const std::optional<FileId>& output,
                         const WalkVisitor& visit);

}  // namespace quarn
