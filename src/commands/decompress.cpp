#include <algorithm>

#include "archive/extract.hpp"
#include "archive/tar/tar.hpp"
#include "archive/zip/zip.hpp"
#include "commands/commands.hpp"
#include "streams/stacks/stacks.hpp"
#include "term/term.hpp"
#include "text/path_text.hpp"
#include "utils/paths.hpp"
#include "utils/progress.hpp"

namespace quarn {

namespace {

struct InputRecord {
  const std::string* input;
  SplitName split;
};

Result<void> refuse_inputs_without_extensions(const std::vector<InputRecord>& records) {
  std::string list;
  for (const auto& record : records) {
    if (!record.split.chain.empty()) continue;
    if (!list.empty()) list += ", ";
    list += path_text(*record.input);
  }
  if (list.empty()) return {};
  return unexpected(
      ErrorReport::with_title("Cannot decompress files without extensions")
          .detail("Files without supported extensions: " + list)
          .detail("Decompression formats are detected automatically by the file extension")
          .hint("Provide a file with a supported extension:")
          .hint("  quarn decompress example.tar.gz"));
}

// An archive format can only be the innermost layer; anywhere else there is
// no decoder for it.
Result<void> refuse_misplaced_archives(const std::vector<InputRecord>& records) {
  for (const auto& record : records) {
    const auto kinds = flatten(record.split.chain);
    if (std::none_of(kinds.begin() + 1, kinds.end(), is_archive_format)) continue;
    size_t seen = 0;
    for (const auto& ext : record.split.chain) {
      bool misplaced = false;
      for (const auto kind : ext.formats()) misplaced |= seen++ > 0 && is_archive_format(kind);
      if (!misplaced) continue;
      const std::string& shown = ext.display_text();
      return unexpected(
          ErrorReport::with_title("Cannot decompress '" + path_text(*record.input) + "'.")
              .detail("Found the format '" + shown + "' in an incorrect position.")
              .detail("'" + shown + "' can only be used at the start of the file extension."));
    }
  }
  return {};
}

void print_closing_lines(const std::string& output_dir, std::optional<uint64_t> count) {
  print_info("Successfully decompressed archive in " + directory_label(output_dir) + ".");
  if (count) print_info("Files unpacked: " + std::to_string(*count));
}

// Refuses an output path that is the input file itself under another name
// (a hard link): replacing it would take the input's name away.
Result<void> check_output_not_input(const std::string& path, const FileId& input) {
  const auto st = stat_nofollow(path);
  if (st && FileId::of(*st) == input) return unexpected(output_is_input_error(path));
  return {};
}

// Copies the decoded stream into a new file; a failed copy removes the file,
// so no truncated output is left under its real name.
Result<bool> decode_to_file(ByteSource& decoder, const std::string& path, PromptPolicy policy,
                            const FileId& input) {
  TRY(check_output_not_input(path, input));
  TRY_ASSIGN(std::optional<NewFile> created,
             create_output_file(path, policy, OutputKind::Decompressed));
  if (!created) return false;
  FileSink file(std::move(created->file));
  IoResult<void> written = copy_all(decoder, file);
  if (written) written = file.finish();
  if (!written) {
    (void)file.file().close();
    (void)created->unfinished.remove_now();
    return unexpected(std::move(written).error());
  }
  created->unfinished.release();
  return true;
}

void print_wrapped_zip_warning() {
  print_err("Compressing first into .zip.\n");
  print_err("Warning: .zip archives with extra extensions have a downside.\n");
  print_err(
      "The only way is loading everything into the RAM while compressing, and then write "
      "everything down.\n");
  print_err(
      "this means that by compressing .zip with extra compression formats, you can run out of RAM "
      "if the file is too large!\n");
}

}  // namespace

Result<std::optional<NewFile>> create_output_file(const std::string& path, PromptPolicy policy,
                                                  OutputKind kind) {
  auto created = create_new_output(path);
  if (created) return std::optional<NewFile>(std::move(*created));
  if (!created.error().is_already_exists()) {
    if (kind == OutputKind::Compressed) return unexpected(std::move(created).error());
    return unexpected(IoFailure::file_operation(created.error().code.value(), "open file", path));
  }
  TRY_ASSIGN(const bool yes, confirm_overwrite(path, policy));
  if (!yes) return std::optional<NewFile>();
  TRY_ASSIGN(NewFile replaced, replace_output(path, kind == OutputKind::Decompressed));
  return std::optional<NewFile>(std::move(replaced));
}

Result<void> decompress_input(const std::string& input, const ExtensionChain& chain,
                              const std::optional<std::string>& output_dir, const std::string& stem,
                              PromptPolicy policy) {
  QUARN_ASSERT(!chain.empty());
  TRY_ASSIGN(std::unique_ptr<FileSource> file, FileSource::open(input));
  const FileId input_id = file->id();
  const std::string out_dir = output_dir.value_or(".");
  const std::string output_path = output_dir ? path_join(*output_dir, stem) : stem;

  const ChainFormats formats = chain_formats(chain);
  if (formats.archive == FormatKind::Zip && formats.streams.empty()) {
    TRY(ensure_directory(out_dir));
    TRY(unpack_zip_archive(*file, out_dir, policy, input_id));
    print_closing_lines(out_dir, std::nullopt);
    return {};
  }

  // The parallel decoders read ahead of what they need; from a pipe that
  // could wait for data that nothing needs yet, so such input decodes on
  // one codec thread.
  const unsigned threads = file->regular() ? codec_threads() : 1;
  // The tar unpacker's workers create and write the files, which is what
  // unpacking waits for: speculative decoding may take only half the cores.
  const DecoderCores cores =
      formats.archive == FormatKind::Tar ? DecoderCores::Spare : DecoderCores::All;
  TRY_ASSIGN(std::unique_ptr<ByteSource> source,
             decoder_stack(formats.streams, std::move(file), threads, cores));
  TRY(ensure_directory(out_dir));
  uint64_t count = 0;
  if (!formats.archive) {
    // The stem of ..gz or ...gz names a directory holding the output, not a
    // file: replacing it would remove that directory with its content.
    if (stem == "." || stem == "..")
      return unexpected(IoFailure::file_operation(EISDIR, "create file", output_path));
    TRY_ASSIGN(const bool written, decode_to_file(*source, output_path, policy, input_id));
    if (!written) return {};
    count = 1;
  } else if (*formats.archive == FormatKind::Tar) {
    TRY_ASSIGN(count, unpack_tar_archive(*source, out_dir, policy, input_id));
    // The tar reader stops at the end-of-archive block; only a decoder read
    // to its end checks its trailer (a CRC, a length, a cut-off tail).
    if (!formats.streams.empty()) TRY(discard_all(*source));
  } else {
    print_wrapped_zip_warning();
    MemorySink decoded;
    TRY(copy_all(*source, decoded));
    MemorySource archive(decoded.take());
    TRY_ASSIGN(count, unpack_zip_archive(archive, out_dir, policy, input_id));
  }
  print_closing_lines(out_dir, count);
  return {};
}

Result<void> decompress_files(const std::vector<std::string>& files,
                              const std::optional<std::string>& output_dir, PromptPolicy policy) {
  std::vector<InputRecord> records;
  records.reserve(files.size());
  for (const auto& file : files) records.push_back({&file, split_known_extensions(file)});
  TRY(refuse_inputs_without_extensions(records));
  TRY(refuse_misplaced_archives(records));
  for (const auto& record : records)
    TRY(decompress_input(*record.input, record.split.chain, output_dir, record.split.stem, policy));
  return {};
}

Result<void> run(const Command& command, PromptPolicy policy) {
  const StatusMeter meter(std::visit(
      [](const auto& c) -> const std::vector<std::string>& { return c.files; }, command));
  if (const auto* c = std::get_if<CompressCommand>(&command))
    return compress_files(c->files, c->output, policy);
  const auto& d = std::get<DecompressCommand>(command);
  return decompress_files(d.files, d.output_dir, policy);
}

}  // namespace quarn
