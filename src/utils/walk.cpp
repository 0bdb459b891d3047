#include "utils/walk.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

#include "text/path_text.hpp"
#include "utils/fs.hpp"
#include "utils/paths.hpp"

namespace quarn {

// One directory being walked. Its names are read in full when it is opened,
// so no descriptor stays open however deep the tree goes.
struct DirectoryWalker::Level {
  std::string path;
  std::vector<std::pair<std::string, unsigned char>> entries;  // name, d_type
  size_t next = 0;
};

DirectoryWalker::DirectoryWalker(std::string root) : root_(std::move(root)) {}

DirectoryWalker::~DirectoryWalker() = default;

namespace {

AppError walk_error(const std::string& path, int err) {
  return AppError::DirectoryWalkError{"IO error for operation on " + lossy_display(path) + ": " +
                                      IoFailure::from_errno(err).text};
}

Result<std::vector<std::pair<std::string, unsigned char>>> list_directory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return unexpected(walk_error(path, errno));
  std::vector<std::pair<std::string, unsigned char>> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") entries.emplace_back(name, entry->d_type);
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return unexpected(walk_error(path, err));
  return entries;
}

}  // namespace

Result<std::optional<std::string>> DirectoryWalker::next() {
  listed_regular_ = false;
  if (!started_) {
    started_ = true;
    const auto st = stat_nofollow(root_);
    if (!st) return unexpected(walk_error(root_, errno));
    if (S_ISDIR(st->st_mode)) pending_dir_ = root_;
    return std::optional<std::string>(root_);
  }
  // A directory is yielded before it is opened, so an unreadable one still
  // gets its own entry before the error.
  if (pending_dir_) {
    const std::string path = std::move(*pending_dir_);
    pending_dir_.reset();
    TRY_ASSIGN(auto entries, list_directory(path));
    stack_.push_back({path, std::move(entries), 0});
  }
  while (!stack_.empty()) {
    Level& top = stack_.back();
    if (top.next == top.entries.size()) {
      stack_.pop_back();
      continue;
    }
    const auto& [name, type] = top.entries[top.next++];
    std::string path = path_join(top.path, name);
    bool is_dir = type == DT_DIR;
    if (type == DT_UNKNOWN) {
      const auto st = stat_nofollow(path);
      is_dir = st && S_ISDIR(st->st_mode);
    }
    if (is_dir) pending_dir_ = path;
    listed_regular_ = type == DT_REG;
    return std::optional<std::string>(std::move(path));
  }
  return std::optional<std::string>();
}

}  // namespace quarn
