#include "archive/zip/zip.hpp"

#include <algorithm>
#include <array>

#include "archive/extract.hpp"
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

std::string join_components(const std::vector<std::string>& components) {
  std::string out;
  for (const auto& component : components) out = path_join(out, component);
  return out;
}

// Where an entry goes below the output directory. Its ".." components are
// resolved by name, never through the file system, so a link in the output
// directory cannot redirect them: a/../b is b.
struct EntryPath {
  std::string rel;                       // no "..", no trailing "/"
  std::vector<std::string> passed_dirs;  // each directory a ".." steps back out of
  std::string target;                    // the output directory joined with the name
};

// Nothing when the name resolves to the output directory itself. The safe
// name guarantees that no ".." climbs above the start.
std::optional<EntryPath> resolve_entry_path(const std::string& output_dir,
                                            const std::string& safe_name, bool is_dir) {
  EntryPath path;
  std::vector<std::string> stack;
  for (auto& component : path_components(safe_name)) {
    if (component == "..") {
      path.passed_dirs.push_back(join_components(stack));
      stack.pop_back();
    } else if (component != ".") {
      stack.push_back(std::move(component));
    }
  }
  if (stack.empty()) return std::nullopt;
  path.rel = join_components(stack);
  const std::string shown = path.passed_dirs.empty() ? safe_name : path.rel + (is_dir ? "/" : "");
  path.target = path_join(output_dir, shown);
  return path;
}

// What the entry would touch on the way: each passed directory (named by a
// child, so that it counts as a parent) and the entry itself.
std::vector<std::string> confined_names(const EntryPath& path) {
  const std::string leaf = path_file_name(path.rel);
  std::vector<std::string> names;
  for (const auto& dir : path.passed_dirs) names.push_back(path_join(dir, leaf));
  names.push_back(path.rel);
  return names;
}

Result<void> copy_content(ByteSource& content, File& file) {
  std::array<uint8_t, 8192> piece;
  for (;;) {
    TRY_ASSIGN(const size_t n, content.read(piece));
    if (n == 0) return {};
    TRY(file.write_all(std::span(piece).first(n)));
  }
}

// Writes one entry that is not passed over; false when `clear_target` says to leave it.
Result<bool> extract_entry(ExtractRoot& root, zip::Entry& entry, uint64_t index,
                           const EntryPath& path, PromptPolicy policy) {
  const auto names = confined_names(path);
  for (const auto& name : names)
    if (!root.parent_is_inside(name)) return unexpected(root.outside_error());
  if (root.may_exist(path.rel)) {
    TRY_ASSIGN(const bool cleared, clear_target(path.target, policy));
    if (!cleared) return false;
  }
  const zip::EntryInfo& info = entry.info;
  if (!info.comment.empty())
    print_info("Found comment in " + lossy_display(info.name) + ": " + lossy_display(info.comment));
  // As the plain system call would, make the directories a ".." passes through.
  for (size_t i = 0; i + 1 < names.size(); ++i) TRY(root.create_parent_directories(names[i]));
  const EntryMetadata meta{info.unix_mode(), std::nullopt};
  if (info.is_directory()) {
    print_out("File " + std::to_string(index) + " extracted to \"" + lossy_display(path.target) +
              "\"\n");
    TRY(root.create_directory(path.rel, meta));
    return true;
  }
  print_info(quoted_path(strip_dot_prefix(path.target)) + " extracted. (" +
             HumanBytes{info.uncompressed_size}.to_string() + ")");
  TRY_ASSIGN(File file, root.create_file(path.rel));
  TRY(copy_content(*entry.content, file));
  TRY(ExtractRoot::apply_metadata(file, meta));
  TRY(file.close());
  return true;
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

Result<uint64_t> unpack_zip_archive(RandomAccessSource& source, const std::string& output_dir,
                                    PromptPolicy policy) {
  TRY_ASSIGN(zip::ZipReader reader, zip::ZipReader::open(source));
  TRY_ASSIGN(ExtractRoot root, ExtractRoot::open(output_dir));
  uint64_t files_unpacked = 0;
  for (uint64_t i = 0; i < reader.entry_count(); ++i) {
    TRY_ASSIGN(zip::Entry entry, reader.entry(i));
    const auto safe_name = entry.info.safe_name();
    if (!safe_name) continue;
    const auto path = resolve_entry_path(output_dir, *safe_name, entry.info.is_directory());
    if (!path) continue;
    TRY_ASSIGN(const bool extracted, extract_entry(root, entry, i, *path, policy));
    if (extracted) ++files_unpacked;
  }
  TRY(root.apply_directory_metadata());
  return files_unpacked;
}

}  // namespace quarn
