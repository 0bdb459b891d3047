/*
 * Creates output files relative to a handle on their parent directory, so that creating, clearing
 * and later removal all act in the same directory even if the working directory changes. A path is
 * first split into a Place; create_at then makes the file and registers it for removal on a
 * signal, and replace_output alternates clear_place with create_at until the creation succeeds.
 * The caller writes through the returned NewFile and ends with finish().
 */
#include "utils/output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quarn {

namespace {

// How often `replace_output` removes what keeps reappearing before it gives up.
constexpr int kReplaceAttempts = 100;

// Where an output goes: a handle on its parent directory and its name there.
struct Place {
  std::shared_ptr<const UniqueFd> dir;
  std::string leaf;
  // A reference to the caller's string, so a Place must not outlive the path given to open_place.
  const std::string& path;
};

IoFailure create_failure(int err, const std::string& path) {
  return IoFailure::file_operation(err, "create file", path);
}

IoResult<Place> open_place(const std::string& path) {
  const size_t slash = path.rfind('/');
  std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  // What names a directory ("dir/", "a/..") cannot become a file, as an open
  // with O_CREAT says.
  if (leaf.empty() || leaf == "." || leaf == "..")
    return unexpected(create_failure(path.empty() ? ENOENT : EISDIR, path));
  // "out/a.txt" gives parent "out", "/a.txt" gives "/", and a bare "a.txt" gives ".".
  const std::string parent = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  // O_PATH needs no read permission on the directory; the handle serves only as the base of the
  // *at calls.
  const int fd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return unexpected(create_failure(errno, path));
  return Place{std::make_shared<const UniqueFd>(fd), std::move(leaf), path};
}

IoResult<NewFile> create_at(const Place& place) {
  // Held across both the creation and the registration: a signal between them would leave a file
  // that nothing knows to remove.
  const HoldSignals hold;
  const int fd = ::openat(place.dir->get(), place.leaf.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return unexpected(create_failure(errno, place.path));
  return adopt_new_file(fd, place.dir, place.leaf, place.path);
}

// Removes what is at the place, never following a link.
IoResult<void> clear_place(const Place& place, bool remove_directory) {
  const int dir = place.dir->get();
  struct stat st {};
  if (::fstatat(dir, place.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Nothing at the name is already the wanted state, so this is success; the unlink below
    // tolerates ENOENT likewise, for an entry that vanished after the status query.
    if (errno == ENOENT) return {};
    return unexpected(IoFailure::file_operation(errno, "remove file", place.path));
  }
  if (S_ISDIR(st.st_mode)) {
    if (!remove_directory) return unexpected(create_failure(EISDIR, place.path));
    return remove_dir_all_at(dir, place.leaf, place.path);
  }
  if (::unlinkat(dir, place.leaf.c_str(), 0) != 0 && errno != ENOENT)
    return unexpected(IoFailure::file_operation(errno, "remove file", place.path));
  return {};
}

}  // namespace

IoResult<void> NewFile::finish() {
  unfinished.release();
  // Closing here lets the caller see a late write error, which the destructor of File would drop.
  return file.close();
}

// Takes ownership of `fd`. A failed fstat is not an error: the file is still registered, only
// without an id.
NewFile adopt_new_file(int fd, std::shared_ptr<const UniqueFd> dir, std::string_view leaf,
                       std::string shown) {
  struct stat st {};
  const std::optional<FileId> id =
      ::fstat(fd, &st) == 0 ? std::optional<FileId>(FileId::of(st)) : std::nullopt;
  return NewFile{File(fd, std::move(shown)), RemoveOnSignal(std::move(dir), leaf, id), id};
}

IoResult<NewFile> create_new_output(const std::string& path) {
  TRY_ASSIGN(const Place place, open_place(path));
  return create_at(place);
}

IoResult<NewFile> replace_output(const std::string& path, bool remove_directory) {
  TRY_ASSIGN(const Place place, open_place(path));
  for (int attempt = 0; attempt < kReplaceAttempts; ++attempt) {
    TRY(clear_place(place, remove_directory));
    auto created = create_at(place);
    // Only the already-exists failure is worth another round, since something reappeared after the
    // clearing. Success and every other failure return at once.
    if (created || !created.error().is_already_exists()) return created;
  }
  // Reached only when all 100 rounds found the name taken again; the bound keeps a process that
  // recreates it from holding this one forever.
  return unexpected(create_failure(EEXIST, path));
}

}  // namespace quarn
