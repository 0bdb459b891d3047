#include "archive/zip/zip.hpp"

#include <algorithm>

#include "archive/entry_jobs.hpp"
#include "archive/extract.hpp"
#include "archive/inputs.hpp"
#include "archive/zip/zip_reader.hpp"
#include "archive/zip/zip_writer.hpp"
#include "term/term.hpp"
#include "text/path_text.hpp"
#include "text/utf8.hpp"
#include "utils/fs.hpp"
#include "utils/paths.hpp"
#include "utils/threads.hpp"

namespace quarn {

namespace {

// "invalid unicode filenames found, ..." with the paths as a multi-line list.
AppError invalid_unicode_error(const std::vector<std::string>& paths) {
  std::string list = "[";
  for (const auto& path : paths) list += "\n    " + quoted_path(path) + ",";
  list += "\n]";
  return ErrorReport::with_title("invalid unicode filenames found, cannot be supported by Zip:\n " +
                                 list);
}

// Collects every bad input before failing, so that one error names them all.
Result<void> check_utf8_inputs(const std::vector<std::string>& files) {
  std::vector<std::string> invalid;
  std::copy_if(files.begin(), files.end(), std::back_inserter(invalid),
               [](const std::string& path) { return !is_valid_utf8(path); });
  if (!invalid.empty()) return unexpected(invalid_unicode_error(invalid));
  return {};
}

// Copies and finishes in one call, so that `add_walked` can run both under a single
// `grow_zip_buffer`.
IoResult<void> copy_entry(ByteSource& input, ByteSink& content) {
  TRY(copy_all(input, content));
  return content.finish();
}

Result<void> add_walked(zip::ZipWriter& writer, const WalkedPath& walked) {
  if (!is_valid_utf8(walked.name)) return unexpected(invalid_unicode_error({walked.name}));
  if (walked.is_directory()) {
    if (dir_is_empty(walked.name))
      TRY(grow_zip_buffer([&] { return writer.add_directory(walked.name); }));
    return {};
  }
  TRY_ASSIGN(InputFile input, walked.open_file());
  TRY(input.status());
  TRY_ASSIGN(ByteSink * content, writer.begin_file(walked.name));
  // The archive grows as the entry's compressed data comes back.
  TRY(grow_zip_buffer([&] { return copy_entry(input, *content); }));
  return {};
}

IoResult<void> write_content(ByteSource& content, File& file) {
  std::array<uint8_t, kCopyBufferSize> buf;
  for (;;) {
    TRY_ASSIGN(const size_t n, content.read(buf));
    if (n == 0) return {};
    TRY(file.write_all({buf.data(), n}));
  }
}

// Writes one entry that is not passed over, unless it is to be left alone.
// `shown` is the output directory joined with the safe name: what the lines
// and the question name, while the file written is the one the name
// resolves to. A file goes to the workers once its place is ready, to be
// inflated, checked and written there; a directory, or a name whose ".."
// passes through directories, is made here once the entries before it are
// complete.
Result<void> extract_entry(zip::ZipReader& reader, zip::ParallelEntries& parallel, Extraction& run,
                           EntryJobs& jobs, const zip::LocatedEntry& entry, uint64_t index,
                           const std::string& safe_name, const ResolvedName& name,
                           std::string shown) {
  ExtractRoot& root = run.root();
  const zip::EntryInfo& info = entry.info;
  const EntryKind kind = info.is_directory() ? EntryKind::Directory : EntryKind::File;
  const bool to_worker = jobs.parallel() && kind == EntryKind::File && !name.passes_through;
  // A directory whose name is free is made at once, even with jobs in flight.
  const bool directory_here =
      jobs.parallel() && kind == EntryKind::Directory && !name.passes_through;
  const auto prepare = [&](std::string shown_as) -> IoResult<Target> {
    if (name.passes_through)
      return root.prepare_through(safe_name, name.rel, kind, std::move(shown_as));
    return root.prepare(name.rel, kind, std::move(shown_as));
  };
  TRY_ASSIGN(std::optional<Room> room,
             jobs.place(run, to_worker, directory_here, [&] { return prepare(shown); }));
  if (!room) return {};
  std::vector<EntryLine> lines;
  if (!info.comment.empty())
    lines.push_back({true, info_prefix() + "Found comment in " + lossy_display(info.name) + ": " +
                               lossy_display(info.comment)});
  const EntryMetadata meta{info.unix_mode(), std::nullopt};
  if (info.is_directory()) {
    lines.push_back({false, "File " + std::to_string(index) + " extracted to \"" +
                                lossy_display(room->target().shown()) + "\"\n"});
  } else {
    lines.push_back(
        {true, extracted_line(strip_dot_prefix(room->target().shown()), info.uncompressed_size)});
  }
  if (directory_here) {
    if (auto made = root.create_directory(*room, meta); !made) {
      // As on one thread, its line comes before its failure.
      TRY(jobs.drain());
      print_entry_lines(lines);
      return unexpected(std::move(made).error());
    }
    return jobs.made_here(room->target(), root.last_directory_id(), std::move(lines), true);
  }
  if (to_worker) {
    // A worker reads the data itself: what a job holds is its decoder.
    const size_t weight =
        std::min<uint64_t>(info.compressed_size, EntryJobs::kMaxHeldEntry / 16) + 512;
    RandomAccessSource& source = reader.source();
    return jobs.submit(std::move(*room), meta, std::move(lines), true, weight,
                       [&source, &parallel, entry](File& file, std::span<const uint8_t>) {
                         thread_local zip::EntryDecoder decoder;
                         const auto content = zip::open_content(source, entry, decoder,
                                                                zip::Reads::Concurrent, &parallel);
                         return write_content(*content, file);
                       });
  }
  print_entry_lines(lines);
  if (info.is_directory()) {
    TRY(root.create_directory(*room, meta));
  } else {
    TRY_ASSIGN(NewFile created, root.create_file(*room));
    TRY(write_content(*reader.content(entry, &parallel), created.file));
    TRY(ExtractRoot::finish_file(std::move(created), meta));
  }
  run.count_entry();
  return {};
}

Result<void> extract_entries(zip::ZipReader& reader, zip::ParallelEntries& parallel,
                             Extraction& run, EntryJobs& jobs, const std::string& output_dir) {
  for (uint64_t i = 0; i < reader.entry_count(); ++i) {
    TRY_ASSIGN(const zip::LocatedEntry entry, reader.locate(i));
    const auto safe_name = entry.info.safe_name();
    if (!safe_name) continue;
    const auto name = resolve_by_name(*safe_name);
    if (!name) continue;
    TRY(extract_entry(reader, parallel, run, jobs, entry, i, *safe_name, *name,
                      path_join(output_dir, *safe_name)));
  }
  return jobs.drain();
}

}  // namespace

Result<void> write_zip_archive(const std::vector<std::string>& files, std::vector<uint8_t>& buffer,
                               std::optional<FileId> output) {
  TRY(check_utf8_inputs(files));
  zip::ZipWriter writer(buffer);
  TRY(walk_inputs(files, output,
                  [&writer](const WalkedPath& walked) { return add_walked(writer, walked); }));
  TRY(grow_zip_buffer([&] { return writer.finish(); }));
  return {};
}

Result<uint64_t> unpack_zip_archive(RandomAccessSource& source, const std::string& output_dir,
                                    PromptPolicy policy, std::optional<FileId> input) {
  TRY_ASSIGN(zip::ZipReader reader, zip::ZipReader::open(source));
  TRY_ASSIGN(Extraction run, Extraction::begin(output_dir, policy, input));
  Result<void> entries;
  {
    // A large deflate entry is decoded on the codec workers, one at a time,
    // while the entry jobs decode the others each on its own thread.
    zip::ParallelEntries parallel(codec_threads(), reader.central_offset());
    EntryJobs jobs(run, codec_threads());
    entries = jobs.in_order(extract_entries(reader, parallel, run, jobs, output_dir));
  }
  return run.finish(std::move(entries));
}

}  // namespace quarn
