// The walk of a compression's inputs, shared by the tar and ZIP writers. It
// owns everything around each walked path: entering each input's parent
// directory (so that entry names are relative) and coming back, the directory
// walk, leaving out the archive's own output file, skipping what cannot be
// archived with a notice on standard error, and the "Compressing '{name}'."
// progress line. The writers only say what becomes of each file and directory.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "utils/fs.hpp"

namespace quarn {

// One walked path to archive, relative to its input's parent directory.
struct WalkedPath {
  const std::string& name;
  // Links followed; nothing when the status could not be read, in which case
  // the writer's own open reports why.
  std::optional<struct stat> status;

  bool is_directory() const { return status && S_ISDIR(status->st_mode); }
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
Result<void> walk_inputs(const std::vector<std::string>& files, const std::optional<FileId>& output,
                         const WalkVisitor& visit);

}  // namespace quarn
