#include "archive/tar/tar.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "archive/extract.hpp"
#include "archive/inputs.hpp"
#include "archive/tar/reader.hpp"
#include "archive/tar/writer.hpp"
#include "term/term.hpp"
#include "text/path_text.hpp"
#include "utils/fs.hpp"
#include "utils/paths.hpp"

namespace quarn {

namespace {

// A file that could not be read into its entry; a failed write of the
// archive is reported as the write failure it is.
AppError append_failure(const AppendFailure& failed) {
  if (!failed.reading) return failed.failure;
  return ErrorReport::with_title("Could not create archive")
      .detail("Unexpected error while trying to read file")
      .detail("Error: " + failed.failure.text + ".");
}

Result<void> append_walked(TarWriter& writer, const WalkedPath& walked) {
  if (walked.is_directory()) {
    TRY(writer.append_directory(walked.name, *walked.status));
    return {};
  }
  TRY_ASSIGN(InputFile file, walked.open_file());
  if (auto appended = writer.append_file(walked.name, file); !appended)
    return unexpected(append_failure(appended.error()));
  return {};
}

IoResult<void> copy_content(TarReader& reader, File& file, std::span<uint8_t> buf) {
  for (;;) {
    TRY_ASSIGN(const size_t n, reader.read_content(buf));
    if (n == 0) return {};
    TRY(file.write_all({buf.data(), n}));
  }
}

// Writes a sparse member's data regions at their offsets and seeks past the
// holes, so they take no space; the final size gives a trailing hole.
IoResult<void> write_sparse_content(TarReader& reader, File& file, const tar::SparseMap& map,
                                    std::span<uint8_t> buf) {
  for (const tar::SparseRegion& region : map.regions) {
    TRY(file.seek(static_cast<uint64_t>(region.offset)));
    for (auto left = static_cast<uint64_t>(region.size); left > 0;) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
      TRY_ASSIGN(const size_t n, reader.read_content(buf.first(want)));
      // The reader checked that the regions hold exactly the member's content.
      QUARN_ASSERT(n > 0);
      TRY(file.write_all({buf.data(), n}));
      left -= n;
    }
  }
  return file.set_size(static_cast<uint64_t>(map.real_size));
}

// Entries unpacked as regular files: unknown types count as files.
bool is_file_entry(char type) {
  return type != tar::kDirectory && type != tar::kSymlink && type != tar::kHardLink &&
         type != tar::kFifo && type != tar::kCharDevice && type != tar::kBlockDevice;
}

EntryMetadata metadata_of(const TarEntry& entry) {
  return {static_cast<mode_t>(entry.mode & 07777), entry.mtime};
}

// What `make_room` has already created of an entry.
struct Created {
  std::optional<NewFile> file;
  bool directory = false;
};

// Whether to write the entry: a file or directory whose name is free is
// created at once (into `created`), with nothing to ask or clear; a hard link
// to the file already at its name is left as it is; any other target that is
// taken is asked about.
Result<bool> make_room(Extraction& run, const TarEntry& entry, Target& target, Created& created) {
  if (is_file_entry(entry.type)) {
    TRY_ASSIGN(created.file, run.root().create_new_file(target));
    if (created.file) return true;
  }
  if (entry.type == tar::kDirectory) {
    TRY_ASSIGN(created.directory, run.root().create_new_directory(target, metadata_of(entry)));
    if (created.directory) return true;
  }
  if (entry.type == tar::kHardLink) {
    TRY(run.check_link_source(target, entry.link_name));
    if (run.root().links_to_itself(target, entry.link_name)) return true;
  }
  return run.clear_target(target);
}

// `buf` is the copy buffer, shared by all entries; `created` is what
// `make_room` already created of the entry.
IoResult<void> unpack_entry(TarReader& reader, ExtractRoot& root, const TarEntry& entry,
                            Target& target, std::span<uint8_t> buf, Created created) {
  const EntryMetadata meta = metadata_of(entry);
  switch (entry.type) {
    case tar::kDirectory:
      if (created.directory) return {};
      return root.create_directory(target, meta);
    case tar::kSymlink:
      return root.create_symlink(target, entry.link_name, {std::nullopt, entry.mtime});
    case tar::kHardLink: return root.create_hard_link(target, entry.link_name);
    case tar::kFifo: return root.create_fifo(target, meta);
    case tar::kCharDevice:
    case tar::kBlockDevice: QUARN_UNREACHABLE("device entries are skipped");
    default: break;
  }
  std::optional<NewFile>& made = created.file;
  if (!made) {
    TRY_ASSIGN(made, root.create_file(target));
  }
  File& file = made->file;
  if (entry.sparse) {
    TRY(write_sparse_content(reader, file, *entry.sparse, buf));
  } else {
    TRY(copy_content(reader, file, buf));
  }
  TRY(ExtractRoot::apply_metadata(file, meta));
  return made->finish();
}

Result<void> unpack_entries(TarReader& reader, Extraction& run) {
  std::vector<uint8_t> buf(kCopyBufferSize);
  for (;;) {
    TRY_ASSIGN(const std::optional<TarEntry> entry, reader.next());
    if (!entry) return {};
    const std::optional<std::string_view> rel = extraction_name(entry->name);
    if (!rel) continue;
    if (entry->type == tar::kCharDevice || entry->type == tar::kBlockDevice) {
      // An archive plants no device nodes: a device is left to the tools of
      // whoever may make one, and the run goes on.
      print_err("Skipping '" + path_text(run.root().target_path(*rel)) +
                "': it is a device file.\n");
      continue;
    }
    const EntryKind kind = entry->type == tar::kDirectory ? EntryKind::Directory : EntryKind::Other;
    TRY_ASSIGN(Target target, run.root().prepare(*rel, kind));
    Created created;
    TRY_ASSIGN(const bool write, make_room(run, *entry, target, created));
    if (!write) continue;
    TRY(unpack_entry(reader, run.root(), *entry, target, buf, std::move(created)));
    print_extracted(target.shown(), static_cast<uint64_t>(entry->size));
    run.count_entry();
  }
}

}  // namespace

Result<std::unique_ptr<ByteSink>> write_tar_archive(const std::vector<std::string>& files,
                                                    std::unique_ptr<ByteSink> sink,
                                                    std::optional<FileId> output) {
  TarWriter writer(std::move(sink));
  TRY(walk_inputs(files, output,
                  [&writer](const WalkedPath& walked) { return append_walked(writer, walked); }));
  TRY_ASSIGN(std::unique_ptr<ByteSink> finished, writer.finish());
  return finished;
}

Result<uint64_t> unpack_tar_archive(ByteSource& source, const std::string& output_dir,
                                    PromptPolicy policy, std::optional<FileId> input) {
  TRY_ASSIGN(Extraction run, Extraction::begin(output_dir, policy, input));
  TarReader reader(source);
  return run.finish(unpack_entries(reader, run));
}

}  // namespace quarn
