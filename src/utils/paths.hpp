// File-system and path helpers shared by the command flows: `strip_dot_prefix`,
// creating an output directory, moving into an input's parent directory while
// an archive is built (with a guard that moves back), and small lexical
// helpers on byte-string paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace quarn {

// The path without a leading "." component: ./docs/a.txt gives docs/a.txt.
std::string strip_dot_prefix(std::string_view path);

// Creates the directory (and parents) when nothing exists at the path, then
// prints "directory {path} created."; succeeds silently when something exists.
Result<void> ensure_directory(const std::string& path);

// Holds the working directory to return to; restores it when destroyed,
// unless `restore()` already did (which reports a failure).
class WorkingDirGuard {
 public:
  explicit WorkingDirGuard(std::string saved) : saved_(std::move(saved)) {}
  WorkingDirGuard(WorkingDirGuard&& other) noexcept;
  WorkingDirGuard& operator=(WorkingDirGuard&&) = delete;
  WorkingDirGuard(const WorkingDirGuard&) = delete;
  ~WorkingDirGuard();
  Result<void> restore();
  const std::string& saved() const { return saved_; }

 private:
  std::string saved_;
  bool active_ = true;
};

// Moves into the parent directory of an absolute path and returns the guard
// holding the previous working directory. The root and the empty path have no
// parent: CompressingRootFolder, with nothing changed.
Result<WorkingDirGuard> enter_parent_directory(const std::string& path);

// True only when the path is a directory that can be listed and has no entry.
bool dir_is_empty(const std::string& path);

// Lexical helpers (no file-system access).
// Components: repeated separators count as one, inner "." skipped, a leading
// "/" is the component "/", a leading "." kept.
std::vector<std::string> path_components(std::string_view path);
// The last component ("" for "/", "." alone or the empty path).
std::string path_file_name(std::string_view path);
// The path without its last component; empty when it has no parent.
std::string path_parent(std::string_view path);
// Appends `component` to `path`, with a "/" between unless `path` is empty or
// already ends in one.
void append_component(std::string& path, std::string_view component);
// `base` joined with `rel`; an absolute `rel` replaces `base`.
std::string path_join(std::string_view base, std::string_view rel);

}  // namespace quarn
