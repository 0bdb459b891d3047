#include "archive/zip/zip.hpp"

#include <algorithm>

#include "archive/extract.hpp"
#include "archive/inputs.hpp"
#include "archive/zip/zip_reader.hpp"
#include "archive/zip/zip_writer.hpp"
#include "term/term.hpp"
#include "text/path_text.hpp"
#include "text/utf8.hpp"
#include "utils/fs.hpp"
#include "utils/paths.hpp"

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

Result<void> check_utf8_inputs(const std::vector<std::string>& files) {
  std::vector<std::string> invalid;
  std::copy_if(files.begin(), files.end(), std::back_inserter(invalid),
               [](const std::string& path) { return !is_valid_utf8(path); });
  if (!invalid.empty()) return unexpected(invalid_unicode_error(invalid));
  return {};
}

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

// Writes one entry that is not passed over; false when `clear_target` says to
// leave it. `shown` is the output directory joined with the safe name: what
// the lines and the question name, while the file written is the one the
// name resolves to.
Result<bool> extract_entry(Extraction& run, zip::Entry& entry, uint64_t index,
                           const std::string& safe_name, const ResolvedName& name,
                           std::string shown) {
  ExtractRoot& root = run.root();
  const zip::EntryInfo& info = entry.info;
  const EntryKind kind = info.is_directory() ? EntryKind::Directory : EntryKind::Other;
  if (name.passes_through) TRY(root.pass_through(safe_name, Missing::Stop));
  TRY_ASSIGN(Target target, root.prepare(name.rel, kind, std::move(shown)));
  TRY_ASSIGN(const bool cleared, run.clear_target(target));
  if (!cleared) return false;
  if (!info.comment.empty())
    print_info("Found comment in " + lossy_display(info.name) + ": " + lossy_display(info.comment));
  // As the plain system call would, make the directories a ".." passes through.
  if (name.passes_through) TRY(root.pass_through(safe_name, Missing::Create));
  const EntryMetadata meta{info.unix_mode(), std::nullopt};
  if (info.is_directory()) {
    print_out("File " + std::to_string(index) + " extracted to \"" + lossy_display(target.shown()) +
              "\"\n");
    TRY(root.create_directory(target, meta));
    return true;
  }
  print_extracted(strip_dot_prefix(target.shown()), info.uncompressed_size);
  TRY_ASSIGN(NewFile created, root.create_file(target));
  FileSink file(std::move(created.file));
  TRY(copy_all(*entry.content, file));
  TRY(ExtractRoot::apply_metadata(file.file(), meta));
  created.unfinished.release();
  TRY(file.finish());
  return true;
}

Result<void> extract_entries(zip::ZipReader& reader, Extraction& run,
                             const std::string& output_dir) {
  for (uint64_t i = 0; i < reader.entry_count(); ++i) {
    TRY_ASSIGN(zip::Entry entry, reader.entry(i));
    const auto safe_name = entry.info.safe_name();
    if (!safe_name) continue;
    const auto name = resolve_by_name(*safe_name);
    if (!name) continue;
    TRY_ASSIGN(const bool extracted,
               extract_entry(run, entry, i, *safe_name, *name, path_join(output_dir, *safe_name)));
    if (extracted) run.count_entry();
  }
  return {};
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
  return run.finish(extract_entries(reader, run, output_dir));
}

}  // namespace quarn
