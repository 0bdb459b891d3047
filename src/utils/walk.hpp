// The recursive directory walk used to build archives: a directory before its
// content, symbolic links not followed, entries in the order the file system
// lists them, no depth limit.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"

namespace quarn {

// Walks `root` (a relative or absolute path): yields the root, then, when the
// root is a directory, everything below it, each directory before its content.
// Paths are `root` joined with the names below it by "/".
class DirectoryWalker {
 public:
  explicit DirectoryWalker(std::string root);
  DirectoryWalker(const DirectoryWalker&) = delete;
  DirectoryWalker& operator=(const DirectoryWalker&) = delete;
  ~DirectoryWalker();

  // The next path, nothing at the end, or a DirectoryWalkError
  // ("IO error for operation on {path}: {error}").
  Result<std::optional<std::string>> next();
  // Whether the path `next` gave last was listed as a regular file (not a
  // link): its status need not be read to know what it is.
  bool listed_regular() const { return listed_regular_; }

 private:
  struct Level;
  std::string root_;
  bool started_ = false;
  bool listed_regular_ = false;
  std::optional<std::string> pending_dir_;
  std::vector<Level> stack_;
};

}  // namespace quarn
