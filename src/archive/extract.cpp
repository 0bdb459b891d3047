#include "archive/extract.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include "term/term.hpp"
#include "text/byte_blocks.hpp"
#include "text/path_text.hpp"
#include "utils/paths.hpp"
#include "utils/signals.hpp"

namespace quarn {

namespace {

// Every lookup below the root: no symbolic link anywhere, never above the root.
constexpr uint64_t kConfined = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
constexpr int kDirectoryHandle = O_PATH | O_DIRECTORY;

// Calls `f(component, end)` for each normal component of `path` in order,
// `end` being where the component ends in `path`; "." and empty components
// are skipped. Stops early when `f` returns false.
template <class F>
void for_each_component(std::string_view path, F&& f) {
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    const size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    const std::string_view comp = path.substr(start, i - start);
    if (comp.empty() || comp == ".") continue;
    if (!f(comp, i)) return;
  }
}

// The confined lookup one component at a time, for systems without openat2
// (kernels before 5.6, some sandboxes, valgrind): every step refuses a link
// (ELOOP) and "..", an absolute name (EXDEV). `flags` always opens a directory.
int open_confined_by_steps(int dirfd, std::string_view rel, int flags) {
  if (!rel.empty() && rel.front() == '/') return errno = EXDEV, -1;
  std::vector<std::string> comps;
  for_each_component(rel, [&](std::string_view comp, size_t) {
    comps.emplace_back(comp);
    return true;
  });
  if (comps.empty()) return ::openat(dirfd, ".", flags | O_CLOEXEC);
  int current = dirfd;
  for (size_t i = 0; i < comps.size(); ++i) {
    const bool last = i + 1 == comps.size();
    int fd = -1;
    if (comps[i] == "..") {
      errno = EXDEV;
    } else {
      const int step_flags = last ? flags : kDirectoryHandle;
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

int open_confined(int dirfd, const std::string& rel, int flags) {
  static bool have_openat2 = true;
  struct open_how how {};
  how.flags = static_cast<unsigned>(flags | O_CLOEXEC);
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

// `open_confined` for a name of any length: pieces shorter than the system's
// path limit, each opened confined from the one before.
int open_confined_long(int dirfd, std::string_view rel, int flags) {
  constexpr size_t kPiece = PATH_MAX / 2;
  if (rel.size() < kPiece) return open_confined(dirfd, std::string(rel), flags);
  UniqueFd current;
  std::string piece;
  int err = 0;
  size_t count = 0;
  for_each_component(rel, [&](std::string_view comp, size_t end) {
    append_component(piece, comp);
    ++count;
    const bool last = end >= rel.find_last_not_of('/') + 1;
    if (!last && piece.size() < kPiece) return true;
    const int base = current.get() >= 0 ? current.get() : dirfd;
    UniqueFd next(open_confined(base, piece, last ? flags : kDirectoryHandle));
    if (next.get() < 0) return err = errno, false;
    current = std::move(next);
    piece.clear();
    return true;
  });
  if (err != 0) return errno = err, -1;
  if (count == 0) return open_confined(dirfd, ".", flags);
  return current.release();
}

// A link met where the lookup refused to follow one, or a path leaving the root.
bool is_escape(int err) { return err == ELOOP || err == EXDEV; }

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

// Whether two "/" stand side by side in `s`, sixteen pairs at a time: names
// of many thousand components are read through here for every entry.
bool has_double_slash(std::string_view s) {
  size_t i = 0;
  for (; i + sizeof(Bytes16) < s.size(); i += sizeof(Bytes16)) {
    const Bytes16 slash = load_bytes16(s.data() + i) == '/';
    if (any_byte_set(slash & (load_bytes16(s.data() + i + 1) == '/'))) return true;
  }
  for (; i + 1 < s.size(); ++i) {
    if (s[i] == '/' && s[i + 1] == '/') return true;
  }
  return false;
}

// Whether `rel`, trailing "/"s aside, is already in normal form: relative,
// no empty, "." or ".." component.
bool is_normal(std::string_view rel) {
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  if (rel.empty() || rel.front() == '/' || has_double_slash(rel)) return false;
  for (size_t at = rel.find('.'); at != std::string_view::npos; at = rel.find('.', at + 1)) {
    if (at > 0 && rel[at - 1] != '/') continue;
    const std::string_view comp = rel.substr(at, rel.find('/', at) - at);
    if (comp == "." || comp == "..") return false;
  }
  return true;
}

// An extraction name split for lookups: its parent, normalised ("" for the
// output directory), and the leaf; nothing when the name is absolute, climbs
// with "..", or names no entry.
struct SplitName {
  std::string parent;
  std::string leaf;
};

std::optional<SplitName> split_name(std::string_view rel) {
  SplitName name;
  if (is_normal(rel)) {
    rel = rel.substr(0, rel.find_last_not_of('/') + 1);
    const size_t slash = rel.rfind('/');
    if (slash != std::string_view::npos) name.parent = std::string(rel.substr(0, slash));
    name.leaf = std::string(rel.substr(slash + 1));
    return name;
  }
  if (!rel.empty() && rel.front() == '/') return std::nullopt;
  bool climbs = false;
  std::string_view leaf;
  for_each_component(rel, [&](std::string_view comp, size_t) {
    if (comp == "..") return climbs = true, false;
    if (!leaf.empty()) append_component(name.parent, leaf);
    leaf = comp;
    return true;
  });
  if (climbs || leaf.empty()) return std::nullopt;
  name.leaf = std::string(leaf);
  return name;
}

std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Sets the permission bits `mask` keeps of `meta`'s mode, then its time;
// `path()` names a failure.
template <class Path>
IoResult<void> apply_to(int fd, const EntryMetadata& meta, mode_t mask, const Path& path) {
  if (meta.mode && ::fchmod(fd, *meta.mode & mask) != 0)
    return unexpected(IoFailure::file_operation(errno, "set permissions for file", path()));
  if (!meta.mtime) return {};
  const struct timespec times[2] = {{0, UTIME_OMIT}, *meta.mtime};
  if (::futimens(fd, times) != 0)
    return unexpected(IoFailure::file_operation(errno, "set modification time for file", path()));
  return {};
}

// A directory handle as the walks below the root open one: `rel` (link-free,
// of any length) below `dir`.
using OpenLevel = int (*)(int dir, std::string_view rel);

int open_directory_handle(int dir, std::string_view rel) {
  return open_confined_long(dir, rel, kDirectoryHandle);
}

// A path of open directories from the output directory down, holding a
// bounded number of descriptors however deep it goes: a level whose handle was
// let go is opened again (by `open_level`) from the nearest level above it
// that holds one, by the link-free names in between. The top levels and every
// `stride_`-th level keep theirs, so a walk back up opens each level about
// once.
class DirectoryStack {
 public:
  explicit DirectoryStack(std::shared_ptr<const UniqueFd> root,
                          OpenLevel open_level = open_directory_handle)
      : root_(std::move(root)), open_level_(open_level) {}

  size_t depth() const { return levels_.size(); }
  // The top directory's handle (the root's when empty); -1 with errno set
  // when it cannot be opened again.
  int top() {
    if (levels_.empty()) return root_->get();
    if (levels_.back().fd.get() < 0 && !reopen_top()) return -1;
    return levels_.back().fd.get();
  }
  // Enters `fd`, whose link-free name is `step` below the top level, or below
  // the root when `from_root`.
  void push(std::string step, bool from_root, UniqueFd fd) {
    levels_.push_back({std::move(step), from_root, std::move(fd)});
    ++held_;
    release_some();
  }
  void pop() {
    if (levels_.back().fd.get() >= 0) --held_;
    levels_.pop_back();
    thinned_ = std::min(thinned_, levels_.size());
  }
  // The top level's link-free path below the root.
  std::string canonical() const {
    size_t start = levels_.size();
    while (start > 0 && !levels_[start - 1].from_root) --start;
    if (start > 0) --start;
    std::string out;
    for (size_t i = start; i < levels_.size(); ++i) append_component(out, levels_[i].step);
    return out;
  }

 private:
  static constexpr size_t kWindow = 64;  // top levels that keep their handles
  static constexpr size_t kMaxHeld = 192;

  struct Level {
    std::string step;
    bool from_root;
    UniqueFd fd;
  };

  // Opens the top levels again, at most a window of them: the lowest by the
  // names joined from the nearest level holding a handle (or the root), the
  // others each from the one below it. The levels under the window stay let go.
  bool reopen_top() {
    size_t start = levels_.size() - 1;
    while (start > 0 && levels_[start].fd.get() < 0 && !levels_[start].from_root &&
           levels_[start - 1].fd.get() < 0)
      --start;
    const size_t first = std::max(start, levels_.size() - std::min(levels_.size(), kWindow));
    std::string way;
    for (size_t i = start; i <= first; ++i) append_component(way, levels_[i].step);
    const bool from_root = levels_[start].from_root || start == 0;
    for (size_t i = first; i < levels_.size(); ++i) {
      Level& level = levels_[i];
      if (level.fd.get() >= 0) continue;
      const int base = i == first ? (from_root ? root_->get() : levels_[start - 1].fd.get())
                                  : levels_[i - 1].fd.get();
      level.fd = UniqueFd(open_level_(base, i == first ? way : level.step));
      if (level.fd.get() < 0) return false;
      ++held_;
    }
    thinned_ = std::min(thinned_, first);
    release_some();
    return true;
  }

  // Lets go of the handles below the window but every `stride_`-th level's,
  // doubling the stride until few enough are held. Levels below `thinned_`
  // already hold no other handle.
  void release_some() {
    while (held_ > kMaxHeld) {
      for (; thinned_ + kWindow < levels_.size(); ++thinned_) {
        Level& level = levels_[thinned_];
        if ((thinned_ + 1) % stride_ == 0 || level.fd.get() < 0) continue;
        level.fd = UniqueFd();
        --held_;
      }
      if (held_ > kMaxHeld) {
        stride_ *= 2;
        thinned_ = 0;
      }
    }
  }

  std::shared_ptr<const UniqueFd> root_;
  OpenLevel open_level_;
  std::vector<Level> levels_;
  size_t held_ = 0;
  size_t stride_ = 1;
  size_t thinned_ = 0;
};

}  // namespace

// --- Entry names -----------------------------------------------------------

std::optional<std::string_view> extraction_name(std::string_view name) {
  if (is_normal(name)) return name;
  bool has_normal = false;
  bool climbs = false;
  for_each_component(name, [&](std::string_view comp, size_t) {
    if (comp == "..") return climbs = true, false;
    return has_normal = true;
  });
  if (climbs || !has_normal) return std::nullopt;
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  return name;
}

std::optional<ResolvedName> resolve_by_name(std::string_view safe_name) {
  ResolvedName resolved;
  std::vector<size_t> starts;  // where each component of `rel` begins
  for_each_component(safe_name, [&](std::string_view comp, size_t) {
    if (comp != "..") {
      starts.push_back(resolved.rel.empty() ? 0 : resolved.rel.size() + 1);
      append_component(resolved.rel, comp);
      return true;
    }
    resolved.passes_through = true;
    // The safe name never climbs above its start.
    QUARN_ASSERT(!starts.empty());
    resolved.rel.resize(starts.back() == 0 ? 0 : starts.back() - 1);
    starts.pop_back();
    return true;
  });
  if (resolved.rel.empty()) return std::nullopt;
  return resolved;
}

// --- Targets -----------------------------------------------------------------

const std::optional<struct stat>& Target::existing() const {
  if (!existing_) {
    struct stat st {};
    const bool found =
        parent_exists() && ::fstatat(parent_->get(), leaf_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    existing_ = found ? std::optional<struct stat>(st) : std::nullopt;
  }
  return *existing_;
}

std::string Target::resolved_name() const {
  QUARN_ASSERT(parent_exists());
  std::string name = canonical_;
  append_component(name, leaf_);
  return name;
}

bool Target::is_taken() const {
  const auto& st = existing();
  if (!st) return false;
  if (!S_ISLNK(st->st_mode)) return true;
  struct stat followed {};
  return ::fstatat(parent_->get(), leaf_.c_str(), &followed, 0) == 0;
}

IoResult<void> Target::clear() {
  const auto& st = existing();
  if (!st) return {};
  const int dir = parent_->get();
  if (S_ISDIR(st->st_mode)) {
    // A directory entry merges into the directory already there.
    if (kind_ == EntryKind::Directory) return {};
    TRY(remove_dir_all_at(dir, leaf_, without_trailing_slashes(shown_)));
  } else if (S_ISLNK(st->st_mode) || S_ISREG(st->st_mode)) {
    // A link is never written through: it goes, dangling or not.
    struct stat followed {};
    const bool to_directory = S_ISLNK(st->st_mode) &&
                              ::fstatat(dir, leaf_.c_str(), &followed, 0) == 0 &&
                              S_ISDIR(followed.st_mode);
    if (::unlinkat(dir, leaf_.c_str(), 0) != 0)
      return unexpected(IoFailure::file_operation(errno,
                                                  to_directory ? "remove directory" : "remove file",
                                                  without_trailing_slashes(shown_)));
  } else {
    return {};  // a pipe, socket or device is replaced when the entry is created
  }
  existing_ = std::optional<struct stat>();
  return {};
}

// --- ExtractRoot -------------------------------------------------------------

// Where one step down led: the directory's handle and its link-free name,
// relative to the directory stepped from, or to the root after a link.
struct ExtractRoot::Step {
  UniqueFd fd;
  std::string canonical;
  bool from_root = false;
  bool missing = false;
};

ExtractRoot::ExtractRoot(UniqueFd fd, std::string given, std::string canonical)
    : fd_(std::make_shared<const UniqueFd>(std::move(fd))),
      given_(std::move(given)),
      canonical_(std::move(canonical)) {
  nodes_.emplace_back();  // the output directory itself
}

IoResult<ExtractRoot> ExtractRoot::open(const std::string& output_dir) {
  TRY_ASSIGN(std::string canonical, canonicalize(output_dir));
  UniqueFd fd(::open(canonical.c_str(), kDirectoryHandle | O_CLOEXEC));
  if (fd.get() < 0) return unexpected(IoFailure::file_operation(errno, "open file", output_dir));
  return ExtractRoot(std::move(fd), output_dir, std::move(canonical));
}

std::string ExtractRoot::target_path(std::string_view rel) const { return path_join(given_, rel); }

IoFailure ExtractRoot::outside_error() const {
  return IoFailure::message("trying to unpack outside of destination path: " +
                            lossy_display(canonical_));
}

IoFailure ExtractRoot::create_directory_error(int err, std::string_view prefix) const {
  return IoFailure::file_operation(err, "create directory", target_path(prefix));
}

template <class Canonical>
IoResult<ExtractRoot::Step> ExtractRoot::descend(int dir, const Canonical& canonical,
                                                 const std::string& name,
                                                 std::string_view prefix) const {
  Step step;
  step.fd = UniqueFd(open_confined(dir, name, kDirectoryHandle));
  if (step.fd.get() >= 0) {
    step.canonical = name;
    return step;
  }
  if (errno == ENOENT) {
    step.missing = true;
    return step;
  }
  if (!is_escape(errno)) return unexpected(create_directory_error(errno, prefix));
  // A link: followed only when it resolves inside, and then opened by the
  // link-free name it resolves to.
  std::string through = canonical_;
  append_component(through, canonical());
  append_component(through, name);
  auto resolved = canonicalize(through);
  if (!resolved) {
    // Nothing is created through a dangling link.
    if (resolved.error().is_not_found()) return unexpected(outside_error());
    return unexpected(create_directory_error(resolved.error().code.value(), prefix));
  }
  if (!lies_within(*resolved, canonical_)) return unexpected(outside_error());
  step.canonical = resolved->substr(std::min(canonical_.size(), resolved->size()));
  while (!step.canonical.empty() && step.canonical.front() == '/') step.canonical.erase(0, 1);
  step.from_root = true;
  step.fd = UniqueFd(open_confined_long(fd_->get(), step.canonical, kDirectoryHandle));
  if (step.fd.get() < 0) {
    if (is_escape(errno)) return unexpected(outside_error());
    return unexpected(create_directory_error(errno, prefix));
  }
  return step;
}

IoResult<Target> ExtractRoot::prepare(std::string_view rel, EntryKind kind,
                                      std::optional<std::string> shown) {
  TRY_ASSIGN(Target target, lookup(rel, kind, std::move(shown)));
  // A parent that is the cached one is remembered already.
  if (target.parent_exists() && target.parent_ != cached_.fd) remember(target);
  return target;
}

IoResult<Target> ExtractRoot::prepare_again(const Target& target) {
  std::string rel = target.parent_name_;
  append_component(rel, target.leaf_);
  return prepare(rel, target.kind_, target.shown_);
}

IoResult<Target> ExtractRoot::prepare_through(std::string_view safe_name, std::string_view rel,
                                              EntryKind kind, std::string shown) {
  TRY(pass_through(safe_name, Missing::Stop));
  TRY_ASSIGN(Target target, prepare(rel, kind, std::move(shown)));
  target.passage_ = std::string(safe_name);
  return target;
}

IoResult<Target> ExtractRoot::lookup(std::string_view rel, EntryKind kind,
                                     std::optional<std::string> shown) {
  auto name = split_name(rel);
  if (!name) return unexpected(outside_error());
  Target target;
  target.kind_ = kind;
  target.leaf_ = std::move(name->leaf);
  target.shown_ = shown ? std::move(*shown) : target_path(rel);
  target.parent_name_ = std::move(name->parent);
  const std::string& parent = target.parent_name_;
  // Start from the cached parent when it is the parent or lies on its way.
  const std::string& cached = cached_.name;
  size_t from = 0;
  if (cached_.fd && parent.starts_with(cached) &&
      (cached.size() == parent.size() || parent[cached.size()] == '/')) {
    target.parent_ = cached_.fd;
    target.canonical_ = cached_.canonical;
    target.node_ = cached_.node;
    from = cached.size() + 1;
  } else {
    target.parent_ = fd_;
    target.node_ = &nodes_.front();
  }
  if (from >= parent.size()) return target;
  TRY(walk(target, from));
  return target;
}

IoResult<void> ExtractRoot::walk(Target& target, size_t from) {
  const std::string& parent = target.parent_name_;
  const std::string_view rest = std::string_view(parent).substr(from);
  // Most parents exist and hold no link: one confined lookup finds them.
  if (rest.size() < PATH_MAX) {
    UniqueFd fd(open_confined(target.parent_->get(), std::string(rest), kDirectoryHandle));
    if (fd.get() >= 0) {
      target.parent_ = std::make_shared<const UniqueFd>(std::move(fd));
      append_component(target.canonical_, rest);
      target.node_ = nullptr;
      return {};
    }
  }
  std::string comp;
  IoResult<void> outcome;
  for_each_component(rest, [&](std::string_view c, size_t end) {
    comp = c;
    const std::string_view prefix = std::string_view(parent).substr(0, from + end);
    auto step = descend(
        target.parent_->get(), [&] { return target.canonical_; }, comp, prefix);
    if (!step) return outcome = unexpected(std::move(step).error()), false;
    if (step->missing) {
      target.missing_from_ = from + end - comp.size();
      return false;
    }
    target.parent_ = std::make_shared<const UniqueFd>(std::move(step->fd));
    if (step->from_root) target.canonical_.clear();
    append_component(target.canonical_, step->canonical);
    target.node_ = nullptr;
    return true;
  });
  return outcome;
}

IoResult<void> ExtractRoot::create_parent(Target& target) {
  if (target.parent_exists()) return {};
  const std::string& parent = target.parent_name_;
  const size_t from = target.missing_from_;
  IoResult<void> outcome;
  std::string comp;
  for_each_component(std::string_view(parent).substr(from), [&](std::string_view c, size_t end) {
    comp = c;
    const std::string_view prefix = std::string_view(parent).substr(0, from + end);
    const int dir = target.parent_->get();
    if (::mkdirat(dir, comp.c_str(), 0777) != 0 && errno != EEXIST)
      return outcome = unexpected(create_directory_error(errno, prefix)), false;
    UniqueFd child(open_confined(dir, comp, kDirectoryHandle));
    if (child.get() < 0) {
      outcome =
          unexpected(is_escape(errno) ? outside_error() : create_directory_error(errno, prefix));
      return false;
    }
    target.parent_ = std::make_shared<const UniqueFd>(std::move(child));
    append_component(target.canonical_, comp);
    target.node_ = nullptr;
    return true;
  });
  TRY(outcome);
  target.missing_from_ = std::string::npos;
  target.existing_ = std::optional<struct stat>();  // the leaf's directory is new
  remember(target);
  return {};
}

void ExtractRoot::remember(const Target& target) {
  cached_.name = target.parent_name_;
  cached_.fd = target.parent_;
  cached_.canonical = target.canonical_;
  cached_.node = target.node_;
}

IoResult<void> ExtractRoot::pass_through(std::string_view safe_name, Missing missing) {
  DirectoryStack stack(fd_);
  size_t absent = 0;  // levels entered below a missing directory
  // The last component is the entry itself, unless the name steps back out.
  std::string_view last;
  for_each_component(safe_name, [&](std::string_view comp, size_t) { return last = comp, true; });
  const size_t walked = last == ".." ? safe_name.size() : safe_name.rfind(last);
  IoResult<void> outcome;
  std::string comp;
  for_each_component(safe_name.substr(0, walked), [&](std::string_view c, size_t end) {
    if (c == "..") {
      if (absent > 0) {
        --absent;
      } else {
        stack.pop();
      }
      return true;
    }
    if (absent > 0) return ++absent, true;
    comp = c;
    const std::string_view prefix = safe_name.substr(0, end);
    const int dir = stack.top();
    if (dir < 0) return outcome = unexpected(create_directory_error(errno, prefix)), false;
    if (missing == Missing::Create && ::mkdirat(dir, comp.c_str(), 0777) != 0 && errno != EEXIST)
      return outcome = unexpected(create_directory_error(errno, prefix)), false;
    auto step = descend(
        dir, [&] { return stack.canonical(); }, comp, prefix);
    if (!step) return outcome = unexpected(std::move(step).error()), false;
    if (step->missing) {
      absent = 1;
      return true;
    }
    stack.push(std::move(step->canonical), step->from_root, std::move(step->fd));
    return true;
  });
  return outcome;
}

namespace {

IoResult<void> remove_non_directory(const Target& target) {
  struct stat st {};
  const int dir = target.parent_fd();
  if (::fstatat(dir, target.leaf().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return unexpected(IoFailure::file_operation(errno, "remove file", target.shown()));
  }
  if (S_ISDIR(st.st_mode)) return {};
  if (::unlinkat(dir, target.leaf().c_str(), 0) != 0)
    return unexpected(IoFailure::file_operation(errno, "remove file", target.shown()));
  return {};
}

// Runs `make`, a call creating the target that fails with EEXIST when the name
// is taken; a non-directory in the way is removed and `make` runs once more,
// so neither a link nor a hard-linked file is written through. `operation`
// names a failure.
template <class Make>
IoResult<int> create_replacing(const Target& target, const char* operation, Make make) {
  // Trying first costs nothing extra when the name is free, as it mostly is.
  int made = make();
  if (made < 0 && errno == EEXIST) {
    TRY(remove_non_directory(target));
    made = make();
  }
  if (made < 0) return unexpected(IoFailure::file_operation(errno, operation, target.shown()));
  return made;
}

int create_exclusive(const Target& target) {
  return ::openat(target.parent_fd(), target.leaf().c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

}  // namespace

IoResult<NewFile> ExtractRoot::create_file(Room& room) {
  if (room.early_ && !room.file_) TRY(create_parent(room.target_));
  return create_file_in_parent(room);
}

IoResult<NewFile> ExtractRoot::create_file_in_parent(Room& room) {
  // Nothing that was at an unchecked name is replaced.
  QUARN_ASSERT(!room.unchecked_);
  TRY(room.early_);
  if (room.file_) return std::move(*room.file_);
  Target& target = room.target_;
  QUARN_ASSERT(target.parent_exists());
  const HoldSignals hold;
  TRY_ASSIGN(const int fd,
             create_replacing(target, "create file", [&] { return create_exclusive(target); }));
  return adopt_new_file(fd, target.parent_, target.leaf(), target.shown());
}

IoResult<std::optional<NewFile>> ExtractRoot::create_free_file(Room& room) {
  QUARN_ASSERT(room.unchecked_);
  const Target& target = room.target_;
  const HoldSignals hold;
  const int fd = create_exclusive(target);
  if (fd >= 0)
    return std::optional<NewFile>(
        adopt_new_file(fd, target.parent_, target.leaf(), target.shown()));
  if (errno == EEXIST) return std::optional<NewFile>();
  return unexpected(IoFailure::file_operation(errno, "create file", target.shown()));
}

IoResult<void> ExtractRoot::finish_file(NewFile file, const EntryMetadata& meta) {
  TRY(apply_metadata(file.file, meta));
  return file.finish();
}

IoResult<std::optional<NewFile>> ExtractRoot::create_new_file(Target& target) {
  TRY(create_parent(target));
  const HoldSignals hold;
  const int fd = create_exclusive(target);
  if (fd >= 0) {
    target.existing_ = std::optional<struct stat>();
    return std::optional<NewFile>(
        adopt_new_file(fd, target.parent_, target.leaf(), target.shown()));
  }
  if (errno == EEXIST) return std::optional<NewFile>();
  return unexpected(IoFailure::file_operation(errno, "create file", target.shown()));
}

DirNode* ExtractRoot::node_for(Target& target) {
  if (target.node_ != nullptr) return target.node_;
  DirNode* node = &nodes_.front();
  for_each_component(target.canonical_, [&](std::string_view comp, size_t) {
    const auto found = node->children.find(comp);
    if (found != node->children.end()) {
      node = found->second;
      return true;
    }
    DirNode& child = nodes_.emplace_back();
    child.name = std::string(comp);
    child.parent = node;
    node->children.emplace(child.name, &child);
    node = &child;
    return true;
  });
  return target.node_ = node;
}

IoResult<void> ExtractRoot::create_directory(Room& room, const EntryMetadata& meta) {
  TRY(room.early_);
  Target& target = room.target_;
  if (room.directory_made_) return enter_directory(target, meta);
  TRY(create_parent(target));
  const int dir = target.parent_fd();
  const std::string& leaf = target.leaf();
  // An existing directory is kept; the second attempt then finds it again.
  TRY(create_replacing(target, "create directory", [&] {
    if (::mkdirat(dir, leaf.c_str(), 0777) == 0) return 0;
    if (errno != EEXIST) return -1;
    if (is_directory_at(dir, leaf)) return 0;
    errno = EEXIST;
    return -1;
  }));
  return enter_directory(target, meta);
}

std::optional<FileId> ExtractRoot::last_directory_id() const {
  struct stat st {};
  if (!cached_.fd || ::fstat(cached_.fd->get(), &st) != 0) return std::nullopt;
  return FileId::of(st);
}

IoResult<bool> ExtractRoot::create_new_directory(Target& target) {
  TRY(create_parent(target));
  if (::mkdirat(target.parent_fd(), target.leaf().c_str(), 0777) != 0) {
    if (errno == EEXIST) return false;
    return unexpected(IoFailure::file_operation(errno, "create directory", target.shown()));
  }
  return true;
}

IoResult<void> ExtractRoot::enter_directory(Target& target, const EntryMetadata& meta) {
  const int dir = target.parent_fd();
  const std::string& leaf = target.leaf();
  UniqueFd made(open_confined(dir, leaf, kDirectoryHandle));
  if (made.get() < 0) {
    if (is_escape(errno)) return unexpected(outside_error());
    return unexpected(IoFailure::file_operation(errno, "create directory", target.shown()));
  }
  DirNode* node = nullptr;
  if (meta.mode || meta.mtime) {
    DirNode* parent = node_for(target);
    const auto found = parent->children.find(leaf);
    if (found != parent->children.end()) {
      node = found->second;
    } else {
      node = &nodes_.emplace_back();
      node->name = leaf;
      node->parent = parent;
      parent->children.emplace(node->name, node);
    }
    node->meta = meta;
  }
  // Its entries usually follow. A cached parent becomes the directory in
  // place: the names grow by the leaf, with no copy of a long way.
  if (target.parent_ != cached_.fd) {
    cached_.name = target.parent_name_;
    cached_.canonical = target.canonical_;
  }
  append_component(cached_.name, leaf);
  append_component(cached_.canonical, leaf);
  cached_.fd = std::make_shared<const UniqueFd>(std::move(made));
  cached_.node = node;
  return {};
}

IoResult<void> ExtractRoot::create_symlink(Room& room, const std::string& link_target,
                                           const EntryMetadata& meta) {
  TRY(room.early_);
  Target& target = room.target_;
  TRY(create_parent(target));
  const int dir = target.parent_fd();
  const char* leaf = target.leaf().c_str();
  TRY(create_replacing(target, "create symbolic link",
                       [&] { return ::symlinkat(link_target.c_str(), dir, leaf); }));
  if (!meta.mtime) return {};
  const struct timespec times[2] = {{0, UTIME_OMIT}, *meta.mtime};
  if (::utimensat(dir, leaf, times, AT_SYMLINK_NOFOLLOW) != 0)
    return unexpected(
        IoFailure::file_operation(errno, "set modification time for file", target.shown()));
  return {};
}

namespace {

bool same_file(const Target& a, const Target& b) {
  const auto& x = a.existing();
  const auto& y = b.existing();
  return x && y && x->st_dev == y->st_dev && x->st_ino == y->st_ino;
}

}  // namespace

bool ExtractRoot::links_to_itself(const Target& target, std::string_view source_name) {
  // The source is only looked at: the parent cache stays the target's.
  auto source = lookup(source_name, EntryKind::Other, std::nullopt);
  return source && same_file(*source, target);
}

std::optional<struct stat> ExtractRoot::status_of(std::string_view source_name) {
  auto source = lookup(source_name, EntryKind::Other, std::nullopt);
  if (!source) return std::nullopt;
  return source->existing();
}

IoResult<void> ExtractRoot::create_hard_link(Room& room, std::string_view source_name) {
  TRY(room.early_);
  Target& target = room.target_;
  auto source = lookup(source_name, EntryKind::Other, std::nullopt);
  if (!source) {
    // The refusal carries no system error; everything else is the link failing.
    if (!source.error().code) return unexpected(std::move(source).error());
    return unexpected(
        IoFailure::file_operation(source.error().code.value(), "create hard link", target.shown()));
  }
  if (!source->parent_exists())
    return unexpected(IoFailure::file_operation(ENOENT, "create hard link", target.shown()));
  TRY(create_parent(target));
  if (same_file(*source, target)) return {};  // unlinking it first would lose it
  TRY(create_replacing(target, "create hard link", [&] {
    return ::linkat(source->parent_fd(), source->leaf().c_str(), target.parent_fd(),
                    target.leaf().c_str(), 0);
  }));
  return {};
}

IoResult<void> ExtractRoot::create_fifo(Room& room, const EntryMetadata& meta) {
  TRY(room.early_);
  Target& target = room.target_;
  TRY(create_parent(target));
  const int dir = target.parent_fd();
  const char* leaf = target.leaf().c_str();
  TRY(create_replacing(target, "create file", [&] { return ::mkfifoat(dir, leaf, 0666); }));
  // Opening a pipe for reading without blocking needs no writer.
  const int fd = ::openat(dir, leaf, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return unexpected(IoFailure::file_operation(errno, "create file", target.shown()));
  return apply_metadata(File(fd, target.shown()), meta);
}

IoResult<void> ExtractRoot::apply_metadata(const File& file, const EntryMetadata& meta) {
  return apply_to(file.fd(), meta, 0777, [&] { return file.path(); });
}

namespace {

std::string node_path(const DirNode* node) {
  std::vector<const DirNode*> chain;
  for (; node->parent != nullptr; node = node->parent) chain.push_back(node);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) append_component(out, (*it)->name);
  return out;
}

}  // namespace

// The final pass opens each directory for reading, so that the same handle
// leads to its children and changes it; a directory that may not be read gets
// a path handle, which leads on but changes nothing.
int open_directory_to_change(int dir, std::string_view rel) {
  const int fd = open_confined_long(dir, rel, O_RDONLY | O_DIRECTORY);
  if (fd >= 0 || errno != EACCES) return fd;
  return open_directory_handle(dir, rel);
}

// Sets `meta` on the directory `dir` holds (its handle from
// `open_directory_to_change`); through a path handle (EBADF) it opens the
// directory for reading first, which fails as reading it did.
template <class Path>
IoResult<void> apply_to_directory(int dir, const EntryMetadata& meta, const Path& path) {
  // Only directories keep the sticky bit.
  constexpr mode_t kDirectoryBits = 01777;
  auto applied = apply_to(dir, meta, kDirectoryBits, path);
  if (applied || applied.error().code != std::errc::bad_file_descriptor) return applied;
  UniqueFd readable(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (readable.get() < 0)
    return unexpected(IoFailure::file_operation(errno, "set permissions for file", path()));
  return apply_to(readable.get(), meta, kDirectoryBits, path);
}

IoResult<void> ExtractRoot::apply_directory_metadata() {
  // Depth first, each directory after its children; a directory that a later
  // entry replaced or removed is passed over with everything below it.
  struct Visit {
    const DirNode* node;
    std::map<std::string_view, DirNode*>::const_iterator next;
  };
  DirectoryStack stack(fd_, open_directory_to_change);
  std::vector<Visit> visits{{&nodes_.front(), nodes_.front().children.begin()}};
  IoResult<void> first_failure;
  const auto fail = [&](IoFailure failure) {
    if (first_failure) first_failure = unexpected(std::move(failure));
  };
  while (!visits.empty()) {
    Visit& visit = visits.back();
    if (visit.next != visit.node->children.end()) {
      const DirNode* child = (visit.next++)->second;
      const int dir = stack.top();
      UniqueFd fd(dir < 0 ? -1 : open_directory_to_change(dir, child->name));
      if (fd.get() < 0) {
        if (errno != ENOENT && errno != ENOTDIR && !is_escape(errno))
          fail(IoFailure::file_operation(errno, "set permissions for file",
                                         target_path(node_path(child))));
        continue;
      }
      stack.push(child->name, false, std::move(fd));
      visits.push_back({child, child->children.begin()});
      continue;
    }
    if (visit.node->meta) {
      const auto path = [&] { return target_path(node_path(visit.node)); };
      if (auto applied = apply_to_directory(stack.top(), *visit.node->meta, path); !applied)
        fail(std::move(applied).error());
    }
    visits.pop_back();
    if (stack.depth() > 0) stack.pop();
  }
  nodes_.resize(1);
  nodes_.front().children.clear();
  cached_.node = nullptr;
  return first_failure;
}

// --- Extraction --------------------------------------------------------------

void print_extracted(std::string_view shown, uint64_t size) {
  std::string line = extracted_line(shown, size);
  print_info_line(line);
}

std::string extracted_line(std::string_view shown, uint64_t size) {
  constexpr std::string_view kExtracted = " extracted. (";
  const std::string amount = HumanBytes{size}.to_string();
  std::string line;
  // The quotes, the ")" and the line end; only escapes make it grow.
  line.reserve(info_prefix().size() + shown.size() + kExtracted.size() + amount.size() + 4);
  line += info_prefix();
  append_quoted_path(line, shown);
  line += kExtracted;
  line += amount;
  line += ')';
  return line;
}

AppError output_is_input_error(const std::string& path) {
  return ErrorReport::with_title("Cannot decompress to '" + path_text(path) + "'.")
      .detail("The output file is also one of the inputs.");
}

IoResult<Extraction> Extraction::begin(const std::string& output_dir, PromptPolicy policy,
                                       std::optional<FileId> input) {
  TRY_ASSIGN(ExtractRoot root, ExtractRoot::open(output_dir));
  return Extraction(std::move(root), policy, input);
}

bool Extraction::is_input(const std::optional<struct stat>& st) const {
  return input_ && st && FileId::of(*st) == *input_;
}

Result<std::optional<Room>> Extraction::make_room(Target target,
                                                  std::optional<std::string_view> link_source) {
  Room room(std::move(target));
  Target& t = room.target_;
  // A free name is taken by creating the entry; only a name that is taken
  // costs a look. A ".." passing through directories makes them first, which
  // waits for the question.
  if (t.passage_.empty() && t.kind_ == EntryKind::File && !defer_files_) {
    auto made = root_.create_new_file(t);
    if (!made) {
      room.early_ = unexpected(std::move(made).error());
      return room;
    }
    if (*made) {
      room.file_ = std::move(**made);
      return room;
    }
  } else if (t.passage_.empty() && t.kind_ == EntryKind::Directory) {
    auto made = root_.create_new_directory(t);
    if (!made) {
      room.early_ = unexpected(std::move(made).error());
      return room;
    }
    if (*made) {
      room.directory_made_ = true;
      return room;
    }
  }
  if (link_source) {
    if (input_ && is_input(root_.status_of(*link_source)))
      return unexpected(output_is_input_error(t.shown()));
    if (root_.links_to_itself(t, *link_source)) return room;
  }
  if (is_input(t.existing())) return unexpected(output_is_input_error(t.shown()));
  // A clear may remove a directory; the parent cache must not lie in it.
  QUARN_ASSERT(root_.caches_parent_of(t));
  TRY_ASSIGN(const bool yes, quarn::clear_target(t, policy_));
  if (!yes) return std::optional<Room>();
  if (!t.passage_.empty()) room.early_ = root_.pass_through(t.passage_, Missing::Create);
  if (room.early_ && t.kind_ == EntryKind::File && defer_files_)
    room.early_ = root_.create_parent(t);
  return room;
}

std::optional<Room> Extraction::room_if_free(Target& target) {
  QUARN_ASSERT(target.kind_ == EntryKind::Directory && target.parent_exists() &&
               target.passage_.empty());
  auto made = root_.create_new_directory(target);
  if (made && !*made) return std::nullopt;
  Room room(std::move(target));
  if (made) {
    room.directory_made_ = true;
  } else {
    room.early_ = unexpected(std::move(made).error());
  }
  return room;
}

Room Extraction::presume_free(Target target) {
  QUARN_ASSERT(target.kind_ == EntryKind::File && target.parent_exists() &&
               target.passage_.empty());
  Room room(std::move(target));
  room.unchecked_ = true;
  return room;
}

Result<uint64_t> Extraction::finish(Result<void> entries) {
  // Directory modes come last even after a failure, so none stays writable.
  const IoResult<void> modes = root_.apply_directory_metadata();
  TRY(entries);
  TRY(modes);
  return unpacked_;
}

}  // namespace quarn
