// Confined extraction, shared by the archive unpackers. This module owns every
// write an unpacker makes: each one goes through an `ExtractRoot` opened on
// the output directory, which resolves parents beneath that directory only,
// never follows a symbolic link at the entry itself, creates missing parents,
// sets modes and times on the handle of the entry it just created, and applies
// directory modes and times last, deepest first. Any attempt to leave the
// output directory fails with "trying to unpack outside of destination path:
// {dir}".
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "utils/fs.hpp"

namespace quarn {

// The path an entry named `name` is unpacked to, relative to the output
// directory: the stored name without its leading "/"s. Nothing for a name
// with a ".." component or with no normal component (only "/" and "." parts),
// which the unpackers pass over.
std::optional<std::string> extraction_name(std::string_view name);

// What an entry restores on the file it creates. Only the permission bits of
// `mode` are applied (no set-user-id, set-group-id or sticky bit).
struct EntryMetadata {
  std::optional<mode_t> mode;
  std::optional<struct timespec> mtime;
};

// The output directory of one unpacking run. Relative names (`rel`) are
// extraction names: no leading "/", no ".." component; any other name is
// refused as lying outside.
class ExtractRoot {
 public:
  // Opens the existing directory `output_dir`; its canonical path is kept for
  // the refusal text. "failed to canonicalize path `{path}`" or "failed to
  // open file `{path}`" on failure.
  static IoResult<ExtractRoot> open(const std::string& output_dir);
  ExtractRoot(ExtractRoot&& other) noexcept;
  ExtractRoot& operator=(ExtractRoot&&) = delete;
  ExtractRoot(const ExtractRoot&) = delete;
  ~ExtractRoot();

  // The output directory with symbolic links resolved.
  const std::string& canonical_path() const { return canonical_; }
  // The target path messages name: the output directory as given, joined with `rel`.
  std::string target_path(std::string_view rel) const;
  // "trying to unpack outside of destination path: {dir}".
  IoFailure outside_error() const;

  // False when the deepest existing directory on the way to `rel`'s parent
  // resolves, links followed, outside the output directory. Changes nothing
  // on disk; an existing parent is kept for creating `rel` next.
  bool parent_is_inside(std::string_view rel);
  // False when nothing, not even a dangling link, is at `rel`, as seen from
  // its parent as `parent_is_inside` just found it; true when unsure. Lets an
  // unpacker skip clearing a target that is not there.
  bool may_exist(std::string_view rel) const;
  // Creates the missing parent directories of `rel` (0777 before the umask),
  // refusing to pass through a link that leads outside or dangles.
  IoResult<void> create_parent_directories(std::string_view rel);

  // Creates the regular file `rel` for writing (0666 before the umask),
  // parents included. Whatever non-directory is at `rel` is unlinked first,
  // so neither a symbolic link nor a hard-linked file is written through.
  IoResult<File> create_file(std::string_view rel);
  // Creates the regular file `rel` like `create_file` when nothing is at
  // `rel`; nothing, and no change, when the name is taken.
  IoResult<std::optional<File>> create_new_file(std::string_view rel);
  // Creates the directory `rel` (an existing directory is accepted, a link is
  // not) and records `meta` for `apply_directory_metadata`.
  IoResult<void> create_directory(std::string_view rel, const EntryMetadata& meta);
  // Creates the symbolic link `rel` holding `link_target` unchanged; `meta`'s
  // time is set on the link itself.
  IoResult<void> create_symlink(std::string_view rel, const std::string& link_target,
                                const EntryMetadata& meta);
  // Creates `rel` as a hard link to the entry named `source_name` as stored
  // in the archive; an absolute source, one climbing with "..", or one whose
  // parent resolves outside is refused with the outside error.
  IoResult<void> create_hard_link(std::string_view rel, std::string_view source_name);
  // Creates the named pipe `rel` with `meta` applied.
  IoResult<void> create_fifo(std::string_view rel, const EntryMetadata& meta);

  // Sets `meta` on an open file just created (permission bits, then time).
  // "failed to set permissions for file `{path}`" or "failed to set
  // modification time for file `{path}`".
  static IoResult<void> apply_metadata(const File& file, const EntryMetadata& meta);
  // Applies the recorded directory modes and times, deepest first; called
  // once after the last entry, so a read-only directory does not block its
  // own content.
  IoResult<void> apply_directory_metadata();

 private:
  struct Parent;
  struct Located;
  ExtractRoot(int fd, std::string given, std::string canonical)
      : fd_(fd), given_(std::move(given)), canonical_(std::move(canonical)) {}
  // The parent of `rel`, created when `create` says so. With `cache`, the
  // handle is the parent cache's and stays valid until the next lookup.
  IoResult<Parent> open_parent(std::string_view rel, bool create, bool cache);
  Located locate(const std::vector<std::string>& dirs) const;
  Located locate_through_links(const std::vector<std::string>& dirs) const;
  void remember_parent(std::string dirs, UniqueFd fd, std::string canonical_rel);
  // Whether the cached handle is that of the directory named `parent`.
  bool caches(const std::string& parent) const;
  IoResult<void> remove_non_directory(const Parent& parent, std::string_view rel) const;
  // Runs `make`, a call creating `rel` that fails with EEXIST when the name is
  // taken; a non-directory in the way is removed and `make` runs once more, so
  // neither a link nor a hard-linked file is written through. `operation`
  // names a failure.
  template <class Make>
  IoResult<int> create_replacing(const Parent& parent, std::string_view rel, const char* operation,
                                 Make make) const;

  int fd_;
  std::string given_;
  std::string canonical_;
  // Symlink-free path below the root -> what to restore on it.
  std::map<std::string, EntryMetadata> directories_;
  // The last parent looked up: archives list a directory's entries together,
  // so most lookups repeat the previous one. It stays valid because the only
  // removal between lookups is of the entry's own target (by the unpacker's
  // clearing, or of a non-directory here), which never holds its parent.
  struct {
    std::string dirs;  // the extraction name of the directory
    UniqueFd fd;
    std::string canonical_rel;
  } cached_;
};

}  // namespace quarn
