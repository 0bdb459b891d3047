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

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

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

// The open parent directory of an entry and the entry's last component.
struct ExtractRoot::Parent {
  UniqueFd fd;
  std::string leaf;
  std::string canonical_rel;  // the parent below the root, free of links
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
      directories_(std::move(other.directories_)) {}

ExtractRoot::~ExtractRoot() {
  if (fd_ >= 0) ::close(fd_);
}

std::string ExtractRoot::target_path(std::string_view rel) const { return path_join(given_, rel); }

IoFailure ExtractRoot::outside_error() const {
  return IoFailure::message("trying to unpack outside of destination path: " +
                            lossy_display(canonical_));
}

namespace {

// How far the parent directories of an entry exist: the number of leading
// components found and that directory's canonical path.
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

bool ExtractRoot::parent_is_inside(std::string_view rel) const {
  auto comps = relative_components(rel);
  if (!comps) return false;
  comps->pop_back();
  const auto existing = existing_part(canonical_, *comps);
  // A parent that cannot be resolved is no escape; creating the entry reports it.
  return !existing || lies_within(existing->canonical, canonical_);
}

IoResult<ExtractRoot::Parent> ExtractRoot::open_parent(std::string_view rel, bool create) const {
  auto comps = relative_components(rel);
  if (!comps) return unexpected(outside_error());
  Parent parent;
  parent.leaf = std::move(comps->back());
  comps->pop_back();
  const auto failed = [&](int err, size_t count) {
    return unexpected(
        IoFailure::file_operation(err, "create directory", target_path(join(*comps, count))));
  };
  auto existing = existing_part(canonical_, *comps);
  if (!existing) return failed(existing.error().code.value(), comps->size());
  if (!lies_within(existing->canonical, canonical_)) return unexpected(outside_error());
  parent.canonical_rel =
      existing->canonical.substr(std::min(canonical_.size(), existing->canonical.size()));
  while (!parent.canonical_rel.empty() && parent.canonical_rel.front() == '/')
    parent.canonical_rel.erase(0, 1);
  parent.fd = UniqueFd(open_confined(fd_, parent.canonical_rel, O_PATH | O_DIRECTORY));
  if (parent.fd.get() < 0) {
    if (is_escape(errno)) return unexpected(outside_error());
    return failed(errno, existing->count);
  }
  for (size_t k = existing->count; k < comps->size(); ++k) {
    const std::string& comp = (*comps)[k];
    if (!create) return failed(ENOENT, k + 1);
    if (::mkdirat(parent.fd.get(), comp.c_str(), 0777) != 0 && errno != EEXIST)
      return failed(errno, k + 1);
    UniqueFd child(open_confined(parent.fd.get(), comp, O_PATH | O_DIRECTORY));
    if (child.get() < 0) {
      if (is_escape(errno)) return unexpected(outside_error());
      return failed(errno, k + 1);
    }
    parent.fd = std::move(child);
    parent.canonical_rel = path_join(parent.canonical_rel, comp);
  }
  return parent;
}

IoResult<void> ExtractRoot::create_parent_directories(std::string_view rel) {
  TRY(open_parent(rel, true));
  return {};
}

IoResult<void> ExtractRoot::remove_non_directory(const Parent& parent, std::string_view rel) const {
  struct stat st {};
  if (::fstatat(parent.fd.get(), parent.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return unexpected(IoFailure::file_operation(errno, "remove file", target_path(rel)));
  }
  if (S_ISDIR(st.st_mode)) return {};
  if (::unlinkat(parent.fd.get(), parent.leaf.c_str(), 0) != 0)
    return unexpected(IoFailure::file_operation(errno, "remove file", target_path(rel)));
  return {};
}

IoResult<File> ExtractRoot::create_file(std::string_view rel) {
  TRY_ASSIGN(Parent parent, open_parent(rel, true));
  TRY(remove_non_directory(parent, rel));
  const int fd = ::openat(parent.fd.get(), parent.leaf.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return unexpected(IoFailure::file_operation(errno, "create file", target_path(rel)));
  return File(fd, target_path(rel));
}

IoResult<void> ExtractRoot::create_directory(std::string_view rel, const EntryMetadata& meta) {
  TRY_ASSIGN(Parent parent, open_parent(rel, true));
  TRY(remove_non_directory(parent, rel));
  if (::mkdirat(parent.fd.get(), parent.leaf.c_str(), 0777) != 0 && errno != EEXIST)
    return unexpected(IoFailure::file_operation(errno, "create directory", target_path(rel)));
  const UniqueFd dir(open_confined(parent.fd.get(), parent.leaf, O_PATH | O_DIRECTORY));
  if (dir.get() < 0) {
    if (is_escape(errno)) return unexpected(outside_error());
    return unexpected(IoFailure::file_operation(errno, "create directory", target_path(rel)));
  }
  if (meta.mode || meta.mtime) directories_[path_join(parent.canonical_rel, parent.leaf)] = meta;
  return {};
}

IoResult<void> ExtractRoot::create_symlink(std::string_view rel, const std::string& link_target,
                                           const EntryMetadata& meta) {
  TRY_ASSIGN(Parent parent, open_parent(rel, true));
  TRY(remove_non_directory(parent, rel));
  if (::symlinkat(link_target.c_str(), parent.fd.get(), parent.leaf.c_str()) != 0)
    return unexpected(IoFailure::file_operation(errno, "create symbolic link", target_path(rel)));
  if (!meta.mtime) return {};
  const struct timespec times[2] = {{0, UTIME_OMIT}, *meta.mtime};
  if (::utimensat(parent.fd.get(), parent.leaf.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    return unexpected(
        IoFailure::file_operation(errno, "set modification time for file", target_path(rel)));
  return {};
}

IoResult<void> ExtractRoot::create_hard_link(std::string_view rel, std::string_view source_name) {
  auto source = open_parent(source_name, false);
  if (!source) {
    // The refusal carries no system error; everything else is the link failing.
    if (!source.error().code) return unexpected(std::move(source).error());
    return unexpected(IoFailure::file_operation(source.error().code.value(), "create hard link",
                                                target_path(rel)));
  }
  TRY_ASSIGN(Parent parent, open_parent(rel, true));
  struct stat src {
  }, dst{};
  if (::fstatat(source->fd.get(), source->leaf.c_str(), &src, AT_SYMLINK_NOFOLLOW) == 0 &&
      ::fstatat(parent.fd.get(), parent.leaf.c_str(), &dst, AT_SYMLINK_NOFOLLOW) == 0 &&
      src.st_dev == dst.st_dev && src.st_ino == dst.st_ino)
    return {};  // already the same file; unlinking it first would lose it
  TRY(remove_non_directory(parent, rel));
  if (::linkat(source->fd.get(), source->leaf.c_str(), parent.fd.get(), parent.leaf.c_str(), 0) !=
      0)
    return unexpected(IoFailure::file_operation(errno, "create hard link", target_path(rel)));
  return {};
}

IoResult<void> ExtractRoot::create_fifo(std::string_view rel, const EntryMetadata& meta) {
  TRY_ASSIGN(Parent parent, open_parent(rel, true));
  TRY(remove_non_directory(parent, rel));
  if (::mkfifoat(parent.fd.get(), parent.leaf.c_str(), 0666) != 0)
    return unexpected(IoFailure::file_operation(errno, "create file", target_path(rel)));
  // Opening a pipe for reading without blocking needs no writer.
  const int fd = ::openat(parent.fd.get(), parent.leaf.c_str(),
                          O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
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
