// Files a run creates to write into: the output of a compression or of a
// stream decompression, and the files of archive entries. Each is created new
// (O_CREAT | O_EXCL | O_NOFOLLOW), so nothing that was at its name is ever
// opened for writing, and stays registered with the signal handler until it
// is finished, so that a fatal signal does not leave it half written.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "utils/fs.hpp"
#include "utils/signals.hpp"

namespace quarn {

// A file this run has just created and not finished writing.
struct NewFile {
  File file;
  RemoveOnSignal unfinished;
  std::optional<FileId> id;  // what the file is, when its status could be read

  // The file is complete: a signal leaves it from now on; then it is closed.
  IoResult<void> finish();
};

// Wraps `fd`, just created as `leaf` in the directory `dir`, and registers it
// for removal on a signal; `shown` names it in messages. Call it under
// `HoldSignals`, together with the call that created the file.
NewFile adopt_new_file(int fd, std::shared_ptr<const UniqueFd> dir, std::string_view leaf,
                       std::string shown);

// Creates the file at `path` through a handle on its parent directory, by
// which it is removed later, wherever the working directory is then. Fails
// with the already-exists kind when anything is at the path, a dangling link
// included. "failed to create file `{path}`".
IoResult<NewFile> create_new_output(const std::string& path);

// After a yes: removes whatever is at `path` (a symbolic link as the link,
// a directory with its content only when `remove_directory`; otherwise a
// directory fails as EISDIR) and creates the file anew, again when something
// has reappeared in between. "failed to remove file `{path}`", "failed to
// remove directory `{path}`" or "failed to create file `{path}`".
IoResult<NewFile> replace_output(const std::string& path, bool remove_directory);

}  // namespace quarn
