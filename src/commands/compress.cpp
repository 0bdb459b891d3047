#include <algorithm>
#include <new>

#include "archive/tar/tar.hpp"
#include "archive/zip/zip.hpp"
#include "commands/commands.hpp"
#include "streams/stacks/stacks.hpp"
#include "term/term.hpp"
#include "text/path_text.hpp"
#include "utils/paths.hpp"

namespace quarn {

namespace {

ErrorReport cannot_compress_to(const std::string& output) {
  return ErrorReport::with_title("Cannot compress to '" + path_text(output) + "'.");
}

// The output with ".tar" inserted before the dot that starts its extension
// chain: out.gz gives out.tar.gz.
std::string tar_suggestion(const std::string& output, const std::string& stem) {
  // Trailing slashes and "/." are stepped over so that the last real name is edited: "dir/out.gz/"
  // with stem "out" has its name end at 10 and becomes "dir/out.tar.gz/".
  size_t name_end = output.size();
  while (name_end > 0) {
    if (output[name_end - 1] == '/') {
      --name_end;
    } else if (name_end >= 2 && output[name_end - 1] == '.' && output[name_end - 2] == '/') {
      name_end -= 2;
    } else {
      break;
    }
  }
  const size_t name_start = output.rfind('/', name_end == 0 ? 0 : name_end - 1);
  const size_t insert_at = (name_start == std::string::npos ? 0 : name_start + 1) + stem.size();
  std::string suggestion = output;
  // The clamp keeps the insertion inside the name, even if the stem is longer than what was found
  // there.
  suggestion.insert(std::min(insert_at, name_end), ".tar");
  return suggestion;
}

bool is_directory_with_entries(const std::string& path) {
  return is_directory(path) && !dir_is_empty(path);
}

Result<void> check_stream_inputs(const std::vector<std::string>& files, const std::string& output,
                                 const SplitName& split) {
  // An archive format in front can take any number of files and directories. The chain must not be
  // empty here; `compress_files` has rejected that case before.
  if (starts_with_archive(split.chain.front())) return {};
  // A directory with entries counts as multiple files even when it is the only input; an empty one
  // does not.
  const bool refused =
      std::any_of(files.begin(), files.end(), is_directory_with_entries) || files.size() >= 2;
  if (!refused) return {};
  const std::string& first = split.chain.front().display_text();
  const std::string shown = path_text(output);
  return unexpected(
      cannot_compress_to(output)
          .detail("You are trying to compress multiple files.")
          .detail("The compression format '" + first + "' cannot receive multiple files.")
          .detail("The only supported formats that archive files into an archive "
                  "are .tar and .zip.")
          .hint("Try inserting '.tar' or '.zip' before '" + first + "'.")
          .hint("From: " + shown)
          .hint("To:   " + path_text(tar_suggestion(output, split.stem))));
}

Result<void> check_archive_position(const std::string& output, const ExtensionChain& chain) {
  // Position 0 is where an archive belongs, so the search starts at 1: "out.tar.gz" passes, while
  // "out.gz.tar" is refused for its "tar".
  for (size_t i = 1; i < chain.size(); ++i) {
    if (!starts_with_archive(chain[i])) continue;
    const std::string& ext = chain[i].display_text();
    return unexpected(
        cannot_compress_to(output)
            .detail("Found the format '" + ext + "' in an incorrect position.")
            .detail("'" + ext + "' can only be used at the start of the file extension.")
            .hint("If you wish to compress multiple files, start the extension with '" + ext + "'.")
            .hint("Otherwise, remove the last '" + ext + "' from '" + path_text(output) + "'."));
  }
  return {};
}

// Truncating the output would destroy an input before it is read.
Result<void> check_output_not_input(const std::vector<std::string>& files,
                                    const std::string& output) {
  // Files are compared by id rather than by path text, so the same file spelled differently is
  // still found. An output without an id has nothing to collide with.
  const auto output_id = file_id_of(output);
  if (!output_id) return {};
  for (const auto& file : files) {
    if (file_id_of(file) == output_id)
      return unexpected(
          cannot_compress_to(output).detail("The output file is also one of the inputs."));
  }
  return {};
}

// The input chain covers the output chain when it is at least as long and
// their formats agree at every position of the output chain.
bool covers(const ExtensionChain& input, const ExtensionChain& output) {
  if (input.size() < output.size()) return false;
  for (size_t i = 0; i < output.size(); ++i)
    if (input[i].formats() != output[i].formats()) return false;
  return true;
}

// What is left to apply when the input already carries a leading part of the
// output's formats: the output chain without those formats, an extension cut
// in two keeping its display text. Otherwise the whole output chain.
ExtensionChain remaining_chain(const ExtensionChain& input, const ExtensionChain& output) {
  const auto carried = flatten(input);
  const auto wanted = flatten(output);
  // Past this test the input carries strictly fewer formats than wanted, so the result below is
  // never empty, which `compress_inputs` requires.
  if (carried.size() >= wanted.size() ||
      !std::equal(carried.begin(), carried.end(), wanted.begin()))
    return output;
  ExtensionChain rest;
  // Counts the carried formats still to drop. For "a.tar" into "out.tar.gz" it starts at 1, the
  // "tar" extension uses it up, and only "gz" is kept.
  size_t skip = carried.size();
  for (const auto& ext : output) {
    const auto& kinds = ext.formats();
    if (skip >= kinds.size()) {
      skip -= kinds.size();
      continue;
    }
    // Reached with a nonzero skip only when the carried formats end inside this extension: one of
    // two formats with a skip of 1 keeps just its second.
    rest.emplace_back(std::vector<FormatKind>(kinds.begin() + static_cast<long>(skip), kinds.end()),
                      ext.display_text());
    skip = 0;
  }
  return rest;
}

ExtensionChain adjust_for_partial_compression(const std::vector<std::string>& files,
                                              const std::string& output,
                                              const ExtensionChain& chain) {
  // Only a single input can stand for an already begun chain; a directory with entries still has
  // to be archived, whatever its name ends in.
  if (files.size() != 1 || is_directory_with_entries(files.front())) return chain;
  const ExtensionChain input_chain = split_known_extensions(files.front()).chain;
  if (input_chain.empty() || covers(input_chain, chain)) return chain;
  print_info("Partial compression detected. Compressing " +
             path_text(path_file_name(files.front())) + " into " + path_text(output));
  return remaining_chain(input_chain, chain);
}

// Removes the output this run created, by its name in its directory (the
// working directory may have moved meanwhile).
void remove_failed_output(const std::string& output, RemoveOnSignal& created) {
  // A failed removal is only reported here; the caller still returns the compression error that
  // led to it.
  const int err = created.remove_now();
  if (err == 0) return;
  const IoFailure removal = IoFailure::file_operation(err, "remove file", output);
  const std::string shown = path_text(output);
  print_err(color::red() + "FATAL ERROR:\n\n");
  print_err("  Please manually delete '" + shown + "'.\n");
  print_err("  Compression failed and we could not delete '" + shown + "'.\n");
  print_err("  Error:" + color::reset() + " " + removal.text + color::red() + "." + color::reset() +
            "\n\n");
}

void print_zip_memory_warning(const ExtensionChain& chain) {
  print_warning_heading();
  print_err("\tCompressing .zip entirely in memory.\n");
  print_err("\tIf the file is too big, your PC might freeze!\n");
  print_err("\tThis is a limitation for formats like '" + chain_text(chain) + "'.\n");
  print_err("\tThe design of .zip makes it impossible to compress via stream.\n");
}

}  // namespace

Result<void> compress_inputs(const std::vector<std::string>& files, const ExtensionChain& chain,
                             File output) {
  QUARN_ASSERT(!chain.empty() && !files.empty());
  std::optional<FileId> output_id;
  // Taken before the file is moved into the sink below, after which `output` can no longer be
  // asked. The archive writers receive it.
  if (auto st = output.status()) output_id = FileId::of(*st);
  const ChainFormats formats = chain_formats(chain);
  TRY_ASSIGN(std::unique_ptr<ByteSink> sink,
             encoder_stack(formats.streams, std::make_unique<FileSink>(std::move(output))));
  // Reading only the first file loses nothing: `compress_files` lets several inputs through only
  // with a leading archive format, and that format is dropped only for a single input.
  if (!formats.archive) {
    TRY_ASSIGN(std::unique_ptr<FileSource> input, FileSource::open(files.front()));
    TRY(copy_all(*input, *sink));
  } else if (*formats.archive == FormatKind::Tar) {
    // The tar writer takes the sink over and hands it back, so that it can still be flushed and
    // finished here.
    TRY_ASSIGN(sink, write_tar_archive(files, std::move(sink), output_id));
    // One flush before the end of stream puts each codec's data at a flush
    // point right after the archive's end blocks (for gzip the 00 00 FF FF
    // marker), so a copy cut off before the stream's trailer still decodes
    // to the whole archive.
    TRY(sink->flush());
  } else {
    print_zip_memory_warning(chain);
    // The archive is built completely before any byte reaches the sink, because the ZIP writer
    // goes back to fill in local headers.
    std::vector<uint8_t> archive;
    TRY(write_zip_archive(files, archive, output_id));
    TRY(sink->write_all(archive));
  }
  // Ends the encoders' streams; a failure here counts as a failed compression, so the caller
  // removes the output.
  TRY(sink->finish());
  return {};
}

Result<void> compress_files(const std::vector<std::string>& files, const std::string& output,
                            PromptPolicy policy) {
  const SplitName split = split_known_extensions(output);
  if (split.chain.empty()) {
    const std::string shown = path_text(output);
    return unexpected(cannot_compress_to(output)
                          .detail("You shall supply the compression format")
                          .hint("Try adding supported extensions (see --help):")
                          .hint("  quarn compress <FILES>... " + shown + ".tar.gz")
                          .hint("  quarn compress <FILES>... " + shown + ".zip"));
  }
  TRY(check_stream_inputs(files, output, split));
  TRY(check_archive_position(output, split.chain));
  TRY(check_output_not_input(files, output));

  TRY_ASSIGN(std::optional<NewFile> created,
             create_output_file(output, policy, OutputKind::Compressed));
  if (!created) return {};

  const ExtensionChain chain = adjust_for_partial_compression(files, output, split.chain);
  // Memory the archive writers cannot have on this thread is a failure as
  // it is in the codecs, so that the output is removed all the same.
  Result<void> compressed = [&]() -> Result<void> {
    try {
      return compress_inputs(files, chain, std::move(created->file));
    } catch (const std::bad_alloc&) {
      return unexpected(AppError(IoFailure::message("out of memory")));
    }
  }();
  if (!compressed) {
    remove_failed_output(output, created->unfinished);
    return compressed;
  }
  created->unfinished.release();
  print_info("Successfully compressed '" + path_text(output) + "'.");
  return {};
}

}  // namespace quarn
