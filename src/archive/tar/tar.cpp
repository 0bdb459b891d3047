#include "archive/tar/tar.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <new>
#include <optional>
#include <vector>

#include "archive/entry_jobs.hpp"
#include "archive/extract.hpp"
#include "archive/inputs.hpp"
#include "archive/tar/reader.hpp"
#include "archive/tar/writer.hpp"
#include "term/term.hpp"
#include "text/path_text.hpp"
#include "utils/fs.hpp"
#include "utils/paths.hpp"
#include "utils/threads.hpp"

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

EntryKind kind_of(char type) {
  if (type == tar::kDirectory) return EntryKind::Directory;
  return is_file_entry(type) ? EntryKind::File : EntryKind::Other;
}

// `buf` is the copy buffer, shared by all entries.
IoResult<void> unpack_entry(TarReader& reader, ExtractRoot& root, const TarEntry& entry, Room& room,
                            std::span<uint8_t> buf) {
  const EntryMetadata meta = metadata_of(entry);
  switch (entry.type) {
    case tar::kDirectory: return root.create_directory(room, meta);
    case tar::kSymlink:
      return root.create_symlink(room, entry.link_name, {std::nullopt, entry.mtime});
    case tar::kHardLink: return root.create_hard_link(room, entry.link_name);
    case tar::kFifo: return root.create_fifo(room, meta);
    case tar::kCharDevice:
    case tar::kBlockDevice: QUARN_UNREACHABLE("device entries are skipped");
    default: break;
  }
  TRY_ASSIGN(NewFile made, root.create_file(room));
  if (entry.sparse) {
    TRY(write_sparse_content(reader, made.file, *entry.sparse, buf));
  } else {
    TRY(copy_content(reader, made.file, buf));
  }
  return ExtractRoot::finish_file(std::move(made), meta);
}

// Reads the current entry's content, of `size` bytes, into `data`; on a
// failure `data` holds what was read before it.
IoResult<void> read_whole_content(TarReader& reader, UninitializedBytes& data, size_t size) {
  data.resize(size);
  size_t got = 0;
  for (;;) {
    auto n = reader.read_content(std::span(data).subspan(got));
    if (!n) {
      data.resize(got);
      return unexpected(std::move(n).error());
    }
    if (*n == 0) break;
    got += *n;
  }
  data.resize(got);
  return {};
}

// A buffer of `size` bytes for an entry a worker writes; nothing when the
// memory cannot be had.
std::optional<UninitializedBytes> buffer_for(EntryJobs& jobs, size_t size) {
  try {
    return jobs.take_buffer(size);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

// The entry of `room` written here, its line printed and counted.
Result<void> unpack_here(TarReader& reader, Extraction& run, const TarEntry& entry, Room& room,
                         std::span<uint8_t> buf) {
  TRY(unpack_entry(reader, run.root(), entry, room, buf));
  print_extracted(room.target().shown(), static_cast<uint64_t>(entry.size));
  run.count_entry();
  return {};
}

// The room of an entry meant for a worker, for writing it here instead, once
// the entries before it are complete: a name not looked at is asked about
// now. Nothing when the answer keeps what is there.
Result<std::optional<Room>> room_in_turn(Extraction& run, EntryJobs& jobs, Room room) {
  TRY(jobs.drain());
  if (!room.unchecked()) return std::optional<Room>(std::move(room));
  TRY_ASSIGN(Target again, run.root().prepare_again(room.target()));
  return run.make_room(std::move(again));
}

// One entry that is not passed over. A regular file no larger than a job may
// hold goes to the workers once its place is ready; everything else is
// written here, once the entries before it are complete.
Result<void> unpack_one(TarReader& reader, Extraction& run, EntryJobs& jobs, const TarEntry& entry,
                        std::string_view rel, std::span<uint8_t> buf) {
  const EntryKind kind = kind_of(entry.type);
  const bool to_worker = jobs.parallel() && kind == EntryKind::File && !entry.sparse &&
                         static_cast<uint64_t>(entry.size) <= EntryJobs::kMaxHeldEntry;
  // A directory whose name is free is made at once, even with jobs in flight.
  const bool directory_here = jobs.parallel() && kind == EntryKind::Directory;
  std::optional<std::string_view> link_source;
  if (entry.type == tar::kHardLink) link_source = entry.link_name;
  TRY_ASSIGN(std::optional<Room> room,
             jobs.place(
                 run, to_worker, directory_here, [&] { return run.root().prepare(rel, kind); },
                 link_source));
  if (!room) return {};
  if (directory_here) {
    TRY(run.root().create_directory(*room, metadata_of(entry)));
    std::vector<EntryLine> lines;
    lines.push_back({true, extracted_line(room->target().shown(), 0)});
    return jobs.made_here(room->target(), run.root().last_directory_id(), std::move(lines), false);
  }
  if (!to_worker) return unpack_here(reader, run, entry, *room, buf);
  std::optional<UninitializedBytes> held = buffer_for(jobs, static_cast<size_t>(entry.size));
  if (!held) {
    // No memory to hold it for a worker: written here in its turn, through
    // the copy buffer, as one thread writes every entry.
    TRY_ASSIGN(room, room_in_turn(run, jobs, std::move(*room)));
    if (!room) return {};
    return unpack_here(reader, run, entry, *room, buf);
  }
  UninitializedBytes& data = *held;
  if (auto read = read_whole_content(reader, data, static_cast<size_t>(entry.size)); !read) {
    // As on one thread: the file is made with what came before the failure,
    // once its name is asked about.
    TRY_ASSIGN(room, room_in_turn(run, jobs, std::move(*room)));
    if (!room) return unexpected(std::move(read).error());
    TRY_ASSIGN(NewFile made, run.root().create_file(*room));
    TRY(made.file.write_all(data));
    return unexpected(std::move(read).error());
  }
  std::vector<EntryLine> lines;
  lines.push_back(
      {true, extracted_line(room->target().shown(), static_cast<uint64_t>(entry.size))});
  // What it holds is the buffer, whose capacity may be up to four times the data.
  const size_t weight =
      std::min(std::max<size_t>(data.capacity(), tar::kBlockSize), EntryJobs::kMaxHeldEntry);
  return jobs.submit(
      std::move(*room), metadata_of(entry), std::move(lines), false, weight,
      [](File& file, std::span<const uint8_t> content) { return file.write_all(content); },
      std::move(data));
}

Result<void> unpack_entries(TarReader& reader, Extraction& run, EntryJobs& jobs) {
  std::vector<uint8_t> buf(kCopyBufferSize);
  for (;;) {
    TRY_ASSIGN(const std::optional<TarEntry> entry, reader.next());
    if (!entry) return jobs.drain();
    const std::optional<std::string_view> rel = extraction_name(entry->name);
    if (!rel) continue;
    if (entry->type == tar::kCharDevice || entry->type == tar::kBlockDevice) {
      // An archive plants no device nodes: a device is left to the tools of
      // whoever may make one, and the run goes on, its notice after the lines
      // of the entries before it.
      TRY(jobs.drain());
      print_err("Skipping '" + path_text(run.root().target_path(*rel)) +
                "': it is a device file.\n");
      continue;
    }
    TRY(unpack_one(reader, run, jobs, *entry, *rel, buf));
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
  Result<void> entries;
  {
    EntryJobs jobs(run, codec_threads());
    entries = jobs.in_order(unpack_entries(reader, run, jobs));
  }
  return run.finish(std::move(entries));
}

}  // namespace quarn
