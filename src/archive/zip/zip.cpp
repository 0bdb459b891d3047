#include "archive/zip/zip.hpp"

#include <algorithm>

#include "archive/zip/zip_reader.hpp"
#include "archive/zip/zip_writer.hpp"
#include "utils/fs.hpp"
#include "utils/paths.hpp"
#include "utils/term.hpp"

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

IoResult<std::vector<uint8_t>> read_whole_file(const std::string& path) {
  TRY_ASSIGN(File file, File::open_read(path));
  TRY_ASSIGN(const struct stat st, file.status());
  // One byte beyond the reported size, so a file that has not grown ends in
  // the first pass.
  std::vector<uint8_t> content(static_cast<size_t>(std::max<off_t>(st.st_size, 0)) + 1);
  size_t used = 0;
  for (;;) {
    if (used == content.size()) content.resize(content.size() * 2);
    TRY_ASSIGN(const size_t n, file.read(std::span(content).subspan(used)));
    if (n == 0) break;
    used += n;
  }
  content.resize(used);
  return content;
}

// Adds the entries of one walked input; the working directory is its parent.
Result<void> add_walked_input(zip::ZipWriter& writer, const std::string& root,
                              std::optional<FileId> output) {
  DirectoryWalker walker(root);
  for (;;) {
    TRY_ASSIGN(const std::optional<std::string> next, walker.next());
    if (!next) return {};
    const std::string& path = *next;
    if (output && file_id_of(path) == output) {
      print_skipped_output(path);
      continue;
    }
    print_info("Compressing '" + path_text(path) + "'.");
    if (!is_valid_utf8(path)) return unexpected(invalid_unicode_error({path}));
    if (is_directory(path)) {
      if (dir_is_empty(path)) TRY(writer.add_directory(path));
      continue;
    }
    TRY_ASSIGN(const std::vector<uint8_t> content, read_whole_file(path));
    TRY(writer.add_file(path, content));
  }
}

}  // namespace

Result<void> write_zip_archive(const std::vector<std::string>& files, std::vector<uint8_t>& buffer,
                               std::optional<FileId> output) {
  TRY(check_utf8_inputs(files));
  zip::ZipWriter writer(buffer);
  for (const auto& input : files) {
    TRY_ASSIGN(WorkingDirGuard guard, enter_parent_directory(input));
    TRY(add_walked_input(writer, path_file_name(input), output));
    TRY(guard.restore());
  }
  writer.finish();
  return {};
}

}  // namespace quarn
