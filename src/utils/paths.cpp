/*
 * Handles paths as text and moves the working directory for a limited time. Splitting into
 * components underlies the file name and parent functions, which look only at the characters and
 * never at the file system. Entering a parent directory yields a guard holding the old directory,
 * which goes back on restore() or, failing that, on destruction.
 */
#include "utils/paths.hpp"

#include <dirent.h>

#include <memory>

#include "term/term.hpp"
#include "text/path_text.hpp"
#include "utils/fs.hpp"

namespace quarn {

std::string strip_dot_prefix(std::string_view path) {
  if (path == ".") return {};
  if (path.size() >= 2 && path[0] == '.' && path[1] == '/') {
    // Starts at the first slash and skips the whole run: ".//a" gives "a" and "./" gives an empty
    // string. Only one such prefix goes, so "././a" gives "./a".
    size_t i = 1;
    while (i < path.size() && path[i] == '/') ++i;
    return std::string(path.substr(i));
  }
  return std::string(path);
}

Result<void> ensure_directory(const std::string& path) {
  if (stat_follow(path)) return {};
  TRY(create_dir_all(path));
  print_info("directory " + path_text(path) + " created.");
  return {};
}

WorkingDirGuard::WorkingDirGuard(WorkingDirGuard&& other) noexcept
    : saved_(std::move(other.saved_)), active_(other.active_) {
  // Otherwise the moved-from guard would change the directory back as soon as it is destroyed.
  other.active_ = false;
}

WorkingDirGuard::~WorkingDirGuard() {
  if (active_) (void)change_directory(saved_);
}

Result<void> WorkingDirGuard::restore() {
  if (!active_) return {};
  // Cleared before the attempt, so the destructor does not repeat a restore that failed and was
  // reported.
  active_ = false;
  TRY(change_directory(saved_));
  return {};
}

Result<WorkingDirGuard> enter_parent_directory(const std::string& path) {
  TRY_ASSIGN(std::string saved, current_directory());
  const std::string parent = path_parent(path);
  // A bare name such as "a" has an empty parent too, so `path` needs a directory part. The working
  // directory is still unchanged here.
  if (parent.empty()) return unexpected(AppError::CompressingRootFolder{});
  TRY(change_directory(parent));
  return WorkingDirGuard(std::move(saved));
}

bool dir_is_empty(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return false;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    // Null means the end only if errno is still 0; a read error gives false, so an unreadable
    // directory is not reported as empty.
    if (entry == nullptr) return errno == 0;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") return false;
  }
}

std::vector<std::string> path_components(std::string_view path) {
  std::vector<std::string> comps;
  size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    comps.emplace_back("/");
    while (i < path.size() && path[i] == '/') ++i;
  }
  bool first = true;
  while (i < path.size()) {
    const size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    const std::string_view comp = path.substr(start, i - start);
    while (i < path.size() && path[i] == '/') ++i;
    // A "." is kept only at the very start: "./a/./b" gives ".", "a", "b", while "/./a" gives "/",
    // "a". A ".." stays, as resolving it would need the file system.
    if (comp == "." && !(first && start == 0)) {
      first = false;
      continue;
    }
    first = false;
    comps.emplace_back(comp);
  }
  return comps;
}

std::string path_file_name(std::string_view path) {
  const auto comps = path_components(path);
  if (comps.empty()) return {};
  const std::string& last = comps.back();
  if (last == "/" || last == ".") return {};
  return last;
}

std::string path_parent(std::string_view path) {
  auto comps = path_components(path);
  if (comps.empty() || (comps.size() == 1 && comps[0] == "/")) return {};
  comps.pop_back();
  std::string parent;
  // Rebuilding also normalises the text: "a//b/c/" gives "a/b", and "/a" gives "/".
  for (const auto& comp : comps) append_component(parent, comp);
  return parent;
}

void append_component(std::string& path, std::string_view component) {
  if (!path.empty() && path.back() != '/') path += '/';
  path += component;
}

std::string path_join(std::string_view base, std::string_view rel) {
  // An absolute `rel` replaces the base altogether.
  if (!rel.empty() && rel[0] == '/') return std::string(rel);
  std::string out;
  out.reserve(base.size() + 1 + rel.size());
  out += base;
  append_component(out, rel);
  return out;
}

}  // namespace quarn
