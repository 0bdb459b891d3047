#include "archive/inputs.hpp"

#include <cerrno>

#include "term/term.hpp"
#include "text/path_text.hpp"
#include "utils/paths.hpp"
#include "utils/walk.hpp"

namespace quarn {

namespace {

// Links are followed when compressing, so a link whose target is missing (or
// is itself a loop of links) has nothing to archive. `err` is why following
// it failed.
bool leads_nowhere(const std::string& path, int err) {
  return (err == ENOENT || err == ENOTDIR || err == ELOOP) && is_symlink(path);
}

// Why `path` is left out of the archive, or nothing when it is archived.
// `stat_error` says why `st` is missing.
const char* skip_reason(const std::string& path, const std::optional<struct stat>& st,
                        int stat_error, bool is_root, const std::optional<FileId>& output) {
  if (!st) {
    // An input named on the command line is never passed over: its failure
    // is the writer's to report.
    if (!is_root && leads_nowhere(path, stat_error)) return "it is a symbolic link to nothing.";
    return nullptr;
  }
  if (output && FileId::of(*st) == *output) return "it is the output file.";
  if (!S_ISDIR(st->st_mode) && !S_ISREG(st->st_mode))
    return "it is not a regular file or a directory.";
  return nullptr;
}

Result<void> walk_input(const std::string& input, const std::optional<FileId>& output,
                        const WalkVisitor& visit) {
  TRY_ASSIGN(WorkingDirGuard guard, enter_parent_directory(input));
  const std::string root = path_file_name(input);
  DirectoryWalker walker(root);
  for (;;) {
    TRY_ASSIGN(const std::optional<std::string> path, walker.next());
    if (!path) break;
    const std::optional<struct stat> st = stat_follow(*path);
    const int stat_error = st ? 0 : errno;
    if (const char* reason = skip_reason(*path, st, stat_error, *path == root, output)) {
      print_err("Skipping '" + path_text(*path) + "': " + reason + "\n");
      continue;
    }
    print_info("Compressing '" + path_text(*path) + "'.");
    // The walk does not follow links into directories (a loop could not
    // end, a tree would be archived twice): the link gets the writer's entry
    // for an empty directory, or none, and its contents are said to be left.
    if (st && S_ISDIR(st->st_mode) && *path != root && is_symlink(*path)) {
      print_err("Skipping the contents of '" + path_text(*path) +
                "': it is a symbolic link to a directory.\n");
    }
    TRY(visit(WalkedPath{*path, st}));
  }
  return guard.restore();
}

}  // namespace

Result<void> walk_inputs(const std::vector<std::string>& files, const std::optional<FileId>& output,
                         const WalkVisitor& visit) {
  for (const std::string& input : files) TRY(walk_input(input, output, visit));
  return {};
}

}  // namespace quarn
