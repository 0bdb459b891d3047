#include "archive/extract.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "utils/paths.hpp"

namespace quarn {

namespace {

// Every lookup below the root: no symbolic link anywhere, never above the root.
constexpr uint64_t kConfined = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

// The confined lookup one component at a time, for systems without openat2
// (kernels before 5.6, some sandboxes, valgrind): every step refuses a link
// (ELOOP) and "..", an absolute name (EXDEV). `flags` always opens a directory.
int open_confined_by_steps(int dirfd, const std::string& rel, uint64_t flags) {
  if (!rel.empty() && rel.front() == '/') return errno = EXDEV, -1;
  std::vector<std::string> comps;
  for (auto& comp : path_components(rel))
    if (comp != ".") comps.push_back(std::move(comp));
  if (comps.empty()) return ::openat(dirfd, ".", static_cast<int>(flags) | O_CLOEXEC);
  int current = dirfd;
  for (size_t i = 0; i < comps.size(); ++i) {
    const bool last = i + 1 == comps.size();
    int fd = -1;
    if (comps[i] == "..") {
      errno = EXDEV;
    } else {
      const int step_flags = last ? static_cast<int>(flags) : O_PATH | O_DIRECTORY;
      fd = ::openat(current, comps[i].c_str(), step_flags | O_NOFOLLOW | O_CLOEXEC);
      struct stat st {};
      if (fd < 0 && errno == ENOTDIR &&
          ::fstatat(current, comps[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        errno = ELOOP;
    }
    const int err = errno;
    if (current != dirfd) ::close(current);
    if (fd < 0) return errno = err, -1;
    current = fd;
  }
  return current;
}

int open_confined(int dirfd, const std::string& rel, uint64_t flags) {
  static bool have_openat2 = true;
  struct open_how how {};
  how.flags = flags | O_CLOEXEC;
  how.resolve = kConfined;
  while (have_openat2) {
    const long fd =
        ::syscall(SYS_openat2, dirfd, rel.empty() ? "." : rel.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN) {
      if (fd < 0 && errno == ENOSYS) break;
      return static_cast<int>(fd);
    }
  }
  have_openat2 = false;
  return open_confined_by_steps(dirfd, rel, flags);
}

// A link met where the lookup refused to follow one, or a path leaving the root.
bool is_escape(int err) { return err == ELOOP || err == EXDEV; }

std::string join(const std::vector<std::string>& comps, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (!out.empty()) out += '/';
    out += comps[i];
  }
  return out;
}

// The normal components of an extraction name; nothing when the name is
// absolute, climbs with "..", or names no entry.
std::optional<std::vector<std::string>> relative_components(std::string_view rel) {
  std::vector<std::string> out;
  for (auto& comp : path_components(rel)) {
    if (comp == "/" || comp == "..") return std::nullopt;
    if (comp != ".") out.push_back(std::move(comp));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// An extraction name split for lookups: its parent's components, the
// parent's own extraction name ("" for the output directory) and the leaf.
struct EntryName {
  std::vector<std::string> dirs;
  std::string parent;
  std::string leaf;
};

std::optional<EntryName> split_entry_name(std::string_view rel) {
  auto comps = relative_components(rel);
  if (!comps) return std::nullopt;
  EntryName name;
  name.leaf = std::move(comps->back());
  comps->pop_back();
  name.parent = join(*comps, comps->size());
  name.dirs = std::move(*comps);
  return name;
}

// Whether `name` in `dirfd` is a directory itself (not a link to one).
bool is_directory_at(int dirfd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

bool lies_within(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

}  // namespace

std::optional<std::string> extraction_name(std::string_view name) {
  bool has_normal = false;
  for (const auto& comp : path_components(name)) {
    if (comp == "..") return std::nullopt;
    if (comp != "/" && comp != ".") has_normal = true;
  }
  if (!has_normal) return std::nullopt;
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  return std::string(name);
}

// The open parent directory of an entry and the entry's last component. The
// descriptor is the parent cache's unless `owned` holds it.
struct ExtractRoot::Parent {
  UniqueFd owned;
  int fd = -1;
  std::string name;  // the parent's extraction name
  std::string leaf;
  std::string canonical_rel;  // the parent below the root, free of links
};

// How far the parent directories of an entry exist, the deepest one opened.
struct ExtractRoot::Located {
  UniqueFd fd;
  size_t count = 0;           // leading directories found
  std::string canonical_rel;  // the deepest found, below the root, free of links
  bool outside = false;       // a link on the way leads outside the root
  int error = 0;              // what stopped the lookup otherwise
  size_t error_count = 0;     // the directories the failure names
};

IoResult<ExtractRoot> ExtractRoot::open(const std::string& output_dir) {
  TRY_ASSIGN(std::string canonical, canonicalize(output_dir));
  const int fd = ::open(canonical.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return unexpected(IoFailure::file_operation(errno, "open file", output_dir));
  return ExtractRoot(fd, output_dir, std::move(canonical));
}

ExtractRoot::ExtractRoot(ExtractRoot&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      given_(std::move(other.given_)),
      canonical_(std::move(other.canonical_)),
      directories_(std::move(other.directories_)),
      cached_(std::move(other.cached_)) {}

ExtractRoot::~ExtractRoot() {
  if (fd_ >= 0) ::close(fd_);
}

std::string ExtractRoot::target_path(std::string_view rel) const { return path_join(given_, rel); }

IoFailure ExtractRoot::outside_error() const {
  return IoFailure::message("trying to unpack outside of destination path: " +
                            lossy_display(canonical_));
}

namespace {

// The deepest existing directory on the way to `dirs` and its canonical path,
// links followed: the number of leading components found.
struct ExistingPart {
  size_t count;
  std::string canonical;
};

IoResult<ExistingPart> existing_part(const std::string& root,
                                     const std::vector<std::string>& dirs) {
  for (size_t k = dirs.size();; --k) {
    const std::string rel = join(dirs, k);
    auto resolved = canonicalize(rel.empty() ? root : root + "/" + rel);
    if (resolved) return ExistingPart{k, std::move(*resolved)};
    if (!resolved.error().is_not_found() || k == 0) return unexpected(std::move(resolved).error());
  }
}

}  // namespace

ExtractRoot::Located ExtractRoot::locate(const std::vector<std::string>& dirs) const {
  // Most parents exist and hold no link: one confined lookup finds them.
  for (size_t k = dirs.size();; --k) {
    std::string rel = join(dirs, k);
    UniqueFd fd(open_confined(fd_, rel, O_PATH | O_DIRECTORY));
    if (fd.get() >= 0) return Located{std::move(fd), k, std::move(rel)};
    if (errno != ENOENT || k == 0) break;
  }
  return locate_through_links(dirs);
}

ExtractRoot::Located ExtractRoot::locate_through_links(const std::vector<std::string>& dirs) const {
  Located found;
  auto existing = existing_part(canonical_, dirs);
  if (!existing) {
    found.error = existing.error().code.value();
    found.error_count = dirs.size();
    return found;
  }
  if (!lies_within(existing->canonical, canonical_)) {
    found.outside = true;
    return found;
  }
  found.count = existing->count;
  found.canonical_rel =
      existing->canonical.substr(std::min(canonical_.size(), existing->canonical.size()));
  while (!found.canonical_rel.empty() && found.canonical_rel.front() == '/')
    found.canonical_rel.erase(0, 1);
  found.fd = UniqueFd(open_confined(fd_, found.canonical_rel, O_PATH | O_DIRECTORY));
  if (found.fd.get() < 0) {
    found.outside = is_escape(errno);
    found.error = errno;
    found.error_count = found.count;
  }
  return found;
}

bool ExtractRoot::caches(const std::string& parent) const {
  return cached_.fd.get() >= 0 && cached_.dirs == parent;
}

bool ExtractRoot::parent_is_inside(std::string_view rel) {
  auto name = split_entry_name(rel);
  if (!name) return false;
  if (caches(name->parent)) return true;
  Located found = locate(name->dirs);
  // The entry is created next, through the same parent.
  if (found.error == 0 && !found.outside && found.count == name->dirs.size())
    remember_parent(std::move(name->parent), std::move(found.fd), std::move(found.canonical_rel));
  // A parent that cannot be resolved is no escape; creating the entry reports it.
  return !found.outside;
}

bool ExtractRoot::may_exist(std::string_view rel) const {
  const auto name = split_entry_name(rel);
  if (!name || !caches(name->parent)) return true;
  struct stat st {};
  return ::fstatat(cached_.fd.get(), name->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
         errno != ENOENT;
}

IoResult<ExtractRoot::Parent> ExtractRoot::open_parent(std::string_view rel, bool create,
                                                       bool cache) {
  auto name = split_entry_name(rel);
  if (!name) return unexpected(outside_error());
  const std::vector<std::string>& dirs = name->dirs;
  Parent parent;
  parent.name = name->parent;
  parent.leaf = std::move(name->leaf);
  if (cache && caches(parent.name)) {
    parent.fd = cached_.fd.get();
    parent.canonical_rel = cached_.canonical_rel;
    return parent;
  }
  const auto failed = [&](int err, size_t count) {
    return unexpected(
        IoFailure::file_operation(err, "create directory", target_path(join(dirs, count))));
  };
  Located found = locate(dirs);
  if (found.outside) return unexpected(outside_error());
  if (found.error != 0) return failed(found.error, found.error_count);
  for (size_t k = found.count; k < dirs.size(); ++k) {
    const std::string& comp = dirs[k];
    if (!create) return failed(ENOENT, k + 1);
    if (::mkdirat(found.fd.get(), comp.c_str(), 0777) != 0 && errno != EEXIST)
      return failed(errno, k + 1);
    UniqueFd child(open_confined(found.fd.get(), comp, O_PATH | O_DIRECTORY));
    if (child.get() < 0) {
      if (is_escape(errno)) return unexpected(outside_error());
      return failed(errno, k + 1);
    }
    found.fd = std::move(child);
    found.canonical_rel = path_join(found.canonical_rel, comp);
  }
  parent.canonical_rel = found.canonical_rel;
  if (!cache) {
    parent.fd = found.fd.get();
    parent.owned = std::move(found.fd);
    return parent;
  }
  remember_parent(parent.name, std::move(found.fd), std::move(found.canonical_rel));
  parent.fd = cached_.fd.get();
  return parent;
}

void ExtractRoot::remember_parent(std::string dirs, UniqueFd fd, std::string canonical_rel) {
  cached_.dirs = std::move(dirs);
  cached_.fd = std::move(fd);
  cached_.canonical_rel = std::move(canonical_rel);
}

IoResult<void> ExtractRoot::create_parent_directories(std::string_view rel) {
  TRY(open_parent(rel, true, true));
  return {};
}

IoResult<void> ExtractRoot::remove_non_directory(const Parent& parent, std::string_view rel) const {
  struct stat st {};
  if (::fstatat(parent.fd, parent.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return unexpected(IoFailure::file_operation(errno, "remove file", target_path(rel)));
  }
  if (S_ISDIR(st.st_mode)) return {};
  if (::unlinkat(parent.fd, parent.leaf.c_str(), 0) != 0)
    return unexpected(IoFailure::file_operation(errno, "remove file", target_path(rel)));
  return {};
}

template <class Make>
IoResult<int> ExtractRoot::create_replacing(const Parent& parent, std::string_view rel,
                                            const char* operation, Make make) const {
  // Trying first costs nothing extra when the name is free, as it mostly is.
  int made = make();
  if (made < 0 && errno == EEXIST) {
    TRY(remove_non_directory(parent, rel));
    made = make();
  }
  if (made < 0) return unexpected(IoFailure::file_operation(errno, operation, target_path(rel)));
  return made;
}

IoResult<File> ExtractRoot::create_file(std::string_view rel) {
  TRY_ASSIGN(Parent parent, open_parent(rel, true, true));
  TRY_ASSIGN(const int fd, create_replacing(parent, rel, "create file", [&] {
               return ::openat(parent.fd, parent.leaf.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
             }));
  return File(fd, target_path(rel));
}

IoResult<std::optional<File>> ExtractRoot::create_new_file(std::string_view rel) {
  TRY_ASSIGN(Parent parent, open_parent(rel, true, true));
  const int fd = ::openat(parent.fd, parent.leaf.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd >= 0) return std::optional<File>(File(fd, target_path(rel)));
  if (errno == EEXIST) return std::optional<File>();
  return unexpected(IoFailure::file_operation(errno, "create file", target_path(rel)));
}

IoResult<void> ExtractRoot::create_directory(std::string_view rel, const EntryMetadata& meta) {
  TRY_ASSIGN(Parent parent, open_parent(rel, true, true));
  // An existing directory is kept; the second attempt then finds it again.
  TRY(create_replacing(parent, rel, "create directory", [&] {
    if (::mkdirat(parent.fd, parent.leaf.c_str(), 0777) == 0) return 0;
    if (errno != EEXIST) return -1;
    if (is_directory_at(parent.fd, parent.leaf)) return 0;
    errno = EEXIST;
    return -1;
  }));
  UniqueFd dir(open_confined(parent.fd, parent.leaf, O_PATH | O_DIRECTORY));
  if (dir.get() < 0) {
    if (is_escape(errno)) return unexpected(outside_error());
    return unexpected(IoFailure::file_operation(errno, "create directory", target_path(rel)));
  }
  std::string canonical_rel = path_join(parent.canonical_rel, parent.leaf);
  if (meta.mode || meta.mtime) directories_[canonical_rel] = meta;
  // Its entries usually follow.
  remember_parent(path_join(parent.name, parent.leaf), std::move(dir), std::move(canonical_rel));
  return {};
}

IoResult<void> ExtractRoot::create_symlink(std::string_view rel, const std::string& link_target,
                                           const EntryMetadata& meta) {
  TRY_ASSIGN(Parent parent, open_parent(rel, true, true));
  TRY(create_replacing(parent, rel, "create symbolic link", [&] {
    return ::symlinkat(link_target.c_str(), parent.fd, parent.leaf.c_str());
  }));
  if (!meta.mtime) return {};
  const struct timespec times[2] = {{0, UTIME_OMIT}, *meta.mtime};
  if (::utimensat(parent.fd, parent.leaf.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    return unexpected(
        IoFailure::file_operation(errno, "set modification time for file", target_path(rel)));
  return {};
}

IoResult<void> ExtractRoot::create_hard_link(std::string_view rel, std::string_view source_name) {
  auto source = open_parent(source_name, false, false);
  if (!source) {
    // The refusal carries no system error; everything else is the link failing.
    if (!source.error().code) return unexpected(std::move(source).error());
    return unexpected(IoFailure::file_operation(source.error().code.value(), "create hard link",
                                                target_path(rel)));
  }
  TRY_ASSIGN(Parent parent, open_parent(rel, true, true));
  struct stat src {
  }, dst{};
  if (::fstatat(source->fd, source->leaf.c_str(), &src, AT_SYMLINK_NOFOLLOW) == 0 &&
      ::fstatat(parent.fd, parent.leaf.c_str(), &dst, AT_SYMLINK_NOFOLLOW) == 0 &&
      src.st_dev == dst.st_dev && src.st_ino == dst.st_ino)
    return {};  // already the same file; unlinking it first would lose it
  TRY(create_replacing(parent, rel, "create hard link", [&] {
    return ::linkat(source->fd, source->leaf.c_str(), parent.fd, parent.leaf.c_str(), 0);
  }));
  return {};
}

IoResult<void> ExtractRoot::create_fifo(std::string_view rel, const EntryMetadata& meta) {
  TRY_ASSIGN(Parent parent, open_parent(rel, true, true));
  TRY(create_replacing(parent, rel, "create file",
                       [&] { return ::mkfifoat(parent.fd, parent.leaf.c_str(), 0666); }));
  // Opening a pipe for reading without blocking needs no writer.
  const int fd =
      ::openat(parent.fd, parent.leaf.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return unexpected(IoFailure::file_operation(errno, "create file", target_path(rel)));
  return apply_metadata(File(fd, target_path(rel)), meta);
}

IoResult<void> ExtractRoot::apply_metadata(const File& file, const EntryMetadata& meta) {
  if (meta.mode && ::fchmod(file.fd(), *meta.mode & 0777) != 0)
    return unexpected(IoFailure::file_operation(errno, "set permissions for file", file.path()));
  if (!meta.mtime) return {};
  const struct timespec times[2] = {{0, UTIME_OMIT}, *meta.mtime};
  if (::futimens(file.fd(), times) != 0)
    return unexpected(
        IoFailure::file_operation(errno, "set modification time for file", file.path()));
  return {};
}

IoResult<void> ExtractRoot::apply_directory_metadata() {
  std::vector<std::pair<std::string, EntryMetadata>> dirs(directories_.begin(), directories_.end());
  directories_.clear();
  const auto depth = [](const std::string& p) { return std::count(p.begin(), p.end(), '/'); };
  std::stable_sort(dirs.begin(), dirs.end(),
                   [&](const auto& a, const auto& b) { return depth(a.first) > depth(b.first); });
  for (const auto& [rel, meta] : dirs) {
    const int fd = open_confined(fd_, rel, O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
      // A later entry replaced or removed it: nothing left to restore.
      if (errno == ENOENT || errno == ENOTDIR || is_escape(errno)) continue;
      return unexpected(
          IoFailure::file_operation(errno, "set permissions for file", target_path(rel)));
    }
    TRY(apply_metadata(File(fd, target_path(rel)), meta));
  }
  return {};
}

}  // namespace quarn
