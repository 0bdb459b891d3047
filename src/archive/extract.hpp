// Confined extraction, shared by the archive unpackers. This module owns every
// write an unpacker makes and the rules that turn an entry name into a place
// below the output directory.
//
// The protocol, per archive, written in types: `Extraction::begin` opens the
// output directory. For every entry that is not passed over, the unpacker
//   1. calls `root().prepare(rel, kind)` (or `prepare_through` for a ZIP name
//      whose ".." passes through directories), which resolves the entry's
//      parent beneath the output directory and returns its `Target`: the
//      parent's handle, the leaf name and what is there. A parent leading
//      outside is refused here, before anything is asked or changed;
//   2. hands the target to `Extraction::make_room`, which returns the `Room`
//      token, or nothing when the entry is to be left alone: a file or
//      directory whose name is free is created right away, with nothing to
//      look at or ask; any other target that is taken is asked about (through
//      `clear_target`) and, after a yes, cleared through its parent's handle;
//   3. creates the entry with one `create_*` call, which takes only a `Room`
//      and first creates the missing parent directories (0777 before the
//      umask); a failure of the early creation is told here, as if the entry
//      were created now. A file is then written and `finish_file`d; then
//      `count_entry()`.
// `finish` then applies the directory modes and times of what was created,
// deepest first, on success and after a failure alike, and returns the first
// failure or the count. Any attempt to leave the output directory fails with
// "trying to unpack outside of destination path: {dir}".
//
// The invariant: every descriptor used to create, remove or change something
// comes from a confined open beneath the output directory (openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or the same lookup one component at a
// time where openat2 is missing), and every change is made through such a
// handle by one name that is never followed if it is a link. A link met on
// the way to a parent is resolved with realpath only to propose a link-free
// relative name, which is then opened confined like any other; so a link
// inside the output directory is followed and one leading outside is refused.
// No path string is ever resolved again after the check.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dialogs/dialogs.hpp"
#include "error/error.hpp"
#include "utils/fs.hpp"
#include "utils/output.hpp"

namespace quarn {

// --- Entry names -----------------------------------------------------------

// Tar: the path an entry named `name` is unpacked to, relative to the output
// directory: the stored name without its leading "/"s. Nothing for a name
// with a ".." component or with no normal component (only "/" and "."
// parts), which the unpacker passes over. The result views `name`.
std::optional<std::string_view> extraction_name(std::string_view name);

// ZIP: a safe name (one whose ".." never climbs above its start) with its
// ".." components resolved by name, never through the file system, so that a
// link in the output directory cannot redirect them: a/../b is b.
struct ResolvedName {
  std::string rel;              // no "..", no "." and no empty component
  bool passes_through = false;  // a ".." stepped back out of a directory
};
// Nothing when the name resolves to the output directory itself.
std::optional<ResolvedName> resolve_by_name(std::string_view safe_name);

// --- Targets -----------------------------------------------------------------

// What an entry restores on what it creates: the permission bits of `mode`
// (no set-user-id or set-group-id bit; the sticky bit on directories only)
// and the modification time.
struct EntryMetadata {
  std::optional<mode_t> mode;
  std::optional<struct timespec> mtime;
};

// What an entry creates: a directory (a yes keeps a directory already in its
// place, and replaces anything else), a regular file, or anything else (a
// link, a pipe). Files and directories are created at once when free.
enum class EntryKind { Directory, File, Other };

// A directory the final metadata pass visits: its own name below its parent,
// the recorded directories below it and what to restore on it.
struct DirNode {
  std::string name;
  DirNode* parent = nullptr;
  std::map<std::string_view, DirNode*> children;  // keys view the children's names
  std::optional<EntryMetadata> meta;
};

// Where one entry goes, as `ExtractRoot::prepare` found it: the handle of the
// deepest existing directory on the way (its parent once the missing
// directories are created), the leaf name, and what is at the leaf (links not
// followed), read once when first asked. Clearing goes through the parent's
// handle only.
class Target final : public EntryTarget {
 public:
  // The path messages name for the entry.
  const std::string& shown() const override { return shown_; }
  // What is at the leaf now; nothing when the name is free.
  const std::optional<struct stat>& existing() const;
  // The handle of the directory holding the leaf, and the leaf; the handle is
  // the parent's once a `create_*` call has made the missing directories.
  int parent_fd() const { return parent_->get(); }
  const std::shared_ptr<const UniqueFd>& parent_handle() const { return parent_; }
  const std::string& leaf() const { return leaf_; }

  bool is_taken() const override;
  IoResult<void> clear() override;

  EntryKind kind() const { return kind_; }
  // Whether every directory on the way exists.
  bool parent_exists() const { return missing_from_ == std::string::npos; }
  // The entry's link-free name below the output directory; for a target
  // whose parent exists. Two entries have the same place when these match.
  std::string resolved_name() const;

 private:
  friend class ExtractRoot;
  friend class Extraction;
  Target() = default;

  std::shared_ptr<const UniqueFd> parent_;
  std::string parent_name_;                  // the parent as the entry names it, normalised
  size_t missing_from_ = std::string::npos;  // where its missing part starts
  std::string canonical_;                    // the handle's directory below the root, link-free
  DirNode* node_ = nullptr;                  // its node among the recorded directories, if known
  std::string leaf_;
  EntryKind kind_ = EntryKind::Other;
  std::string shown_;
  std::string passage_;  // a ZIP safe name whose ".." passes through directories
  mutable std::optional<std::optional<struct stat>> existing_;
};

// The token of step 2: a target whose name was free or has been cleared after
// a yes, with what was created of the entry already. Only
// `Extraction::make_room` makes one, and every `create_*` call takes one, so
// no entry is created past its question.
class Room {
 public:
  const Target& target() const { return target_; }
  Target& target() { return target_; }
  // Whether the name was not looked at (`Extraction::presume_free`).
  bool unchecked() const { return unchecked_; }

 private:
  friend class ExtractRoot;
  friend class Extraction;
  explicit Room(Target target) : target_(std::move(target)) {}
  Target target_;
  std::optional<NewFile> file_;  // the entry's file, created already
  bool directory_made_ = false;  // the entry's directory was made already
  bool unchecked_ = false;       // the name was not looked at (`Extraction::presume_free`)
  IoResult<void> early_;         // the failure of creating it early, told by `create_*`
};

// Whether a lookup below the output directory stops at a missing directory
// or creates it.
enum class Missing { Stop, Create };

// The output directory of one unpacking run. Relative names (`rel`) are
// extraction names: no leading "/", no ".." component; any other name is
// refused as lying outside.
class ExtractRoot {
 public:
  // Opens the existing directory `output_dir`; its canonical path is kept for
  // the refusal text. "failed to canonicalize path `{path}`" or "failed to
  // open file `{path}`" on failure.
  static IoResult<ExtractRoot> open(const std::string& output_dir);

  // The output directory with symbolic links resolved.
  const std::string& canonical_path() const { return canonical_; }
  // The output directory as given, joined with `rel`.
  std::string target_path(std::string_view rel) const;
  // "trying to unpack outside of destination path: {dir}".
  IoFailure outside_error() const;

  // Resolves `rel`'s parent beneath the output directory, links inside it
  // followed, and creates nothing. Fails with the outside error when a link
  // on the way leads outside or dangles, or with "failed to create directory
  // `{path}`" when a part of the way is no directory. `shown` names the entry
  // in messages (default: `target_path(rel)`).
  IoResult<Target> prepare(std::string_view rel, EntryKind kind,
                           std::optional<std::string> shown = std::nullopt);
  // `prepare` once more for the entry of `target`, which a `presume_free`
  // room found taken: by the same names, so the same place.
  IoResult<Target> prepare_again(const Target& target);
  // `prepare` for a ZIP name `rel` resolved by name from `safe_name`, whose
  // ".." passes through directories: those must lie inside too
  // (`pass_through` with `Missing::Stop` first), and the room made for the
  // entry creates them after a yes.
  IoResult<Target> prepare_through(std::string_view safe_name, std::string_view rel, EntryKind kind,
                                   std::string shown);
  // Walks a ZIP safe name component by component as the system would,
  // stepping back out on "..", so that every directory the name passes
  // through lies inside; with `Missing::Create` those directories are made.
  IoResult<void> pass_through(std::string_view safe_name, Missing missing);

  // Creates the regular file for writing (0666 before the umask), or hands
  // over the one `make_room` created. Whatever non-directory is at the target
  // is unlinked first, so neither a symbolic link nor a hard-linked file is
  // written through. Until `finish_file`, a fatal signal removes it.
  IoResult<NewFile> create_file(Room& room);
  // `create_file` for a room whose parent exists, which makes no directory
  // and touches nothing of the root: callable from any thread.
  static IoResult<NewFile> create_file_in_parent(Room& room);
  // `create_file_in_parent` for a room of `Extraction::presume_free`: the
  // file is created only if nothing is at its name; nothing, and no change,
  // when the name is taken. Callable from any thread.
  static IoResult<std::optional<NewFile>> create_free_file(Room& room);
  // Sets `meta` on the file (see `apply_metadata`), then lets the signal
  // handler forget it and closes it.
  static IoResult<void> finish_file(NewFile file, const EntryMetadata& meta);
  // Creates the directory (an existing directory is kept, a link is not) and
  // records `meta` for the final pass.
  IoResult<void> create_directory(Room& room, const EntryMetadata& meta);
  // What the directory the last `create_directory` made is, read through its
  // handle; nothing when that fails.
  std::optional<FileId> last_directory_id() const;
  // Creates the symbolic link holding `link_target` unchanged; `meta`'s time
  // is set on the link itself.
  IoResult<void> create_symlink(Room& room, const std::string& link_target,
                                const EntryMetadata& meta);
  // Creates a hard link to the entry named `source_name` as stored in the
  // archive; an absolute source, one climbing with "..", or one whose parent
  // resolves outside is refused with the outside error. Nothing changes when
  // the target already is that file.
  IoResult<void> create_hard_link(Room& room, std::string_view source_name);
  // Whether the file at the target already is the one `source_name` names.
  bool links_to_itself(const Target& target, std::string_view source_name);
  // What is at `source_name` (links not followed); nothing when it cannot be
  // looked up.
  std::optional<struct stat> status_of(std::string_view source_name);
  // Creates the named pipe with `meta` applied.
  IoResult<void> create_fifo(Room& room, const EntryMetadata& meta);

  // Sets `meta` on a file just created (permission bits, then time).
  // "failed to set permissions for file `{path}`" or "failed to set
  // modification time for file `{path}`".
  static IoResult<void> apply_metadata(const File& file, const EntryMetadata& meta);
  // Applies the recorded directory modes and times, each directory after
  // everything below it, so that a read-only directory does not block its own
  // content; called once, after the last entry. Reaches directories at any
  // depth, one name at a time from the root.
  IoResult<void> apply_directory_metadata();

 private:
  friend class Extraction;
  struct Step;
  ExtractRoot(UniqueFd fd, std::string given, std::string canonical);
  // The early creations of `make_room`: the file or directory when the name
  // is free (its parents made first); nothing, false, and no change when it
  // is taken.
  IoResult<std::optional<NewFile>> create_new_file(Target& target);
  IoResult<bool> create_new_directory(Target& target);
  // Whether `target`'s parent is the cached one (see `cached_`).
  bool caches_parent_of(const Target& target) const {
    return !target.parent_exists() || target.parent_ == cached_.fd;
  }
  // `prepare` without touching the parent cache.
  IoResult<Target> lookup(std::string_view rel, EntryKind kind, std::optional<std::string> shown);
  // One name down from the directory `dir` (`canonical` below the root),
  // links inside followed; `prefix` is the way so far as the name says it.
  template <class Canonical>
  IoResult<Step> descend(int dir, const Canonical& canonical, const std::string& name,
                         std::string_view prefix) const;
  // Looks the parent up from where `target` stands, one name at a time.
  IoResult<void> walk(Target& target, size_t from);
  // Makes the missing directories of the target's parent.
  IoResult<void> create_parent(Target& target);
  void remember(const Target& target);
  DirNode* node_for(Target& target);
  // Records `meta` for the directory just made at the target and keeps its
  // handle as the parent of the entries that follow.
  IoResult<void> enter_directory(Target& target, const EntryMetadata& meta);
  IoFailure create_directory_error(int err, std::string_view prefix) const;

  std::shared_ptr<const UniqueFd> fd_;
  std::string given_;
  std::string canonical_;
  // The directories whose metadata the final pass restores, as a tree of
  // link-free names below the root: each node holds its own name only.
  std::deque<DirNode> nodes_;
  // The last parent looked up: archives list a directory's entries together,
  // so most lookups repeat the previous one or go below it. It stays valid,
  // though a yes may remove whole directories, only because `prepare`
  // re-points it at the target's parent before every clear: what a clear
  // removes lies below the cached directory, never above it (make_room
  // checks this before clearing). A lookup that clears nothing (`lookup`,
  // for hard-link sources) leaves it alone.
  struct {
    std::string name;  // as entries name it, normalised
    std::shared_ptr<const UniqueFd> fd;
    std::string canonical;
    DirNode* node = nullptr;
  } cached_;
};

// The progress line of an unpacked entry: `shown` quoted, then
// " extracted. ({size})", built in one string however long the name.
void print_extracted(std::string_view shown, uint64_t size);
// The same line, for `print_info_line` later.
std::string extracted_line(std::string_view shown, uint64_t size);

// "Cannot decompress to '{path}'." with "The output file is also one of the
// inputs.": the refusal of an output that is the file being read.
AppError output_is_input_error(const std::string& path);

// One unpacking run: owns the `ExtractRoot` and the policy, counts what was
// written, and applies directory metadata at the end on every path. `input`
// is the archive file being read, which no entry may replace.
class Extraction {
 public:
  static IoResult<Extraction> begin(const std::string& output_dir, PromptPolicy policy,
                                    std::optional<FileId> input);

  ExtractRoot& root() { return root_; }
  PromptPolicy policy() const { return policy_; }
  // Step 2 of the protocol. For a hard link, `link_source` is its source as
  // stored: a link to the archive being read is refused, and one whose name
  // already is its source is left as it is, with nothing asked. A target
  // that is the archive being read (its own name or another hard link to
  // it) is refused: "Cannot decompress to '{path}'.".
  Result<std::optional<Room>> make_room(Target target,
                                        std::optional<std::string_view> link_source = {});
  // Step 2 for a directory entry whose name was not looked at: the room of
  // the directory made at once when the name is free (as `make_room` makes
  // it); nothing, with no change and nothing asked, when the name is taken;
  // a failure to make it is told by `create_directory`, as after `make_room`.
  // Precondition: `target` is a directory whose parent exists, with no ".."
  // passing through directories.
  std::optional<Room> room_if_free(Target& target);
  // Step 2 for a file entry whose name is not looked at, for another thread
  // to create with `ExtractRoot::create_free_file`: should the name be
  // taken, the entry comes back through `make_room` in its turn. Nothing is
  // asked or changed. Precondition: `target` is a file whose parent exists,
  // with no ".." passing through directories.
  static Room presume_free(Target target);
  // From now on a file whose name is free is not created by `make_room`
  // (whose room then holds its parent, made here), but by its `create_file`:
  // for files written by other threads.
  void defer_file_creation() { defer_files_ = true; }
  void count_entry() { ++unpacked_; }
  // Applies the directory metadata of what was created, then returns the
  // first failure (`entries`'s before the final pass's) or the count.
  Result<uint64_t> finish(Result<void> entries);

 private:
  Extraction(ExtractRoot root, PromptPolicy policy, std::optional<FileId> input)
      : root_(std::move(root)), policy_(policy), input_(input) {}
  bool is_input(const std::optional<struct stat>& st) const;
  ExtractRoot root_;
  PromptPolicy policy_;
  std::optional<FileId> input_;
  uint64_t unpacked_ = 0;
  bool defer_files_ = false;
};

}  // namespace quarn
