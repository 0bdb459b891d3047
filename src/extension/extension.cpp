/*
 * Turns the end of a file name into a chain of known extensions, and such a chain into a list of
 * formats. The splitter looks up one text at a time in a fixed table and copies the matching
 * entries. The chain it returns can then be flattened, divided into archive and streams, or joined
 * for display. The table is the one shared state, built on first use and constant afterwards.
 */
#include "extension/extension.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "error/error.hpp"
#include "text/utf8.hpp"
#include "utils/paths.hpp"

namespace quarn {

namespace {

using enum FormatKind;

struct TableRow {
  std::string_view text;
  Extension extension;
};

const std::vector<TableRow>& extension_table() {
  static const std::vector<TableRow> table = {
      {"gz", Extension({Gzip}, "gz")},
      {"bz", Extension({Bzip2}, "bz")},
      {"bz2", Extension({Bzip2}, "bz2")},
      {"xz", Extension({Xz}, "xz")},
      {"lz", Extension({Xz}, "lz")},
      {"lzma", Extension({Xz}, "lzma")},
      {"zst", Extension({Zstd}, "zst")},
      {"tar", Extension({Tar}, "tar")},
      {"zip", Extension({Zip}, "zip")},
      {"tgz", Extension({Tar, Gzip}, "tgz")},
      {"tbz", Extension({Tar, Bzip2}, "tbz")},
      {"tbz2", Extension({Tar, Bzip2}, "tbz2")},
      {"txz", Extension({Tar, Xz}, "txz")},
      {"tlz", Extension({Tar, Xz}, "tlz")},
      {"tlzma", Extension({Tar, Xz}, "tlzma")},
      {"tzst", Extension({Tar, Zstd}, ".tzst")},
  };
  return table;
}

}  // namespace

Extension::Extension(std::vector<FormatKind> formats, std::string display_text)
    : formats_(std::move(formats)), display_text_(std::move(display_text)) {
  QUARN_ASSERT(!formats_.empty());
}

// front() needs a non-empty list, which the constructor's assertion provides.
bool starts_with_archive(const Extension& ext) { return is_archive_format(ext.formats().front()); }

std::string chain_text(const ExtensionChain& chain) {
  std::string text;
  for (const auto& ext : chain) text += ext.display_text();
  return text;
}

std::vector<FormatKind> flatten(const ExtensionChain& chain) {
  std::vector<FormatKind> kinds;
  for (const auto& ext : chain)
    kinds.insert(kinds.end(), ext.formats().begin(), ext.formats().end());
  return kinds;
}

ChainFormats chain_formats(const ExtensionChain& chain) {
  ChainFormats formats{std::nullopt, flatten(chain)};
  // Only the very first format can become the archive, even inside one extension: tgz gives Tar
  // and leaves Gzip. For a chain of gz then tar nothing is moved, and streams is Gzip, Tar.
  if (!formats.streams.empty() && is_archive_format(formats.streams.front())) {
    formats.archive = formats.streams.front();
    formats.streams.erase(formats.streams.begin());
  }
  return formats;
}

// The pointer leads into the static table, so it outlives the call; null means the text is
// unknown.
const Extension* find_extension(std::string_view text) {
  for (const auto& row : extension_table())
    if (row.text == text) return &row.extension;
  return nullptr;
}

SplitName split_known_extensions(const std::string& path) {
  std::string current = path;
  ExtensionChain chain;
  for (;;) {
    const std::string name = path_file_name(current);
    const size_t dot = name.rfind('.');
    // A dot at position 0 starts a hidden file's name, so ".gz" has no extension.
    if (name.empty() || dot == std::string::npos || dot == 0) break;
    const std::string_view text = std::string_view(name).substr(dot + 1);
    if (!is_valid_utf8(text)) break;
    const Extension* ext = find_extension(text);
    if (ext == nullptr) break;
    chain.push_back(*ext);
    // For "a/out.tar.gz" the first round leaves "out.tar" and the second "out", where no dot is
    // left.
    current = name.substr(0, dot);
  }
  // Extensions were collected from the right, as gz, tar, and callers expect tar, gz.
  std::reverse(chain.begin(), chain.end());
  return {std::move(current), std::move(chain)};
}

}  // namespace quarn
