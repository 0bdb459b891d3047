// Formats and extension chains. This module owns the six formats, the fixed
// table of sixteen extension texts, the `Extension` record one recognised text
// becomes, and `split_known_extensions`, which peels the chain of recognised
// extensions off the end of a file name. No file content is ever inspected:
// every format decision comes from names.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "extension/format_kind.hpp"

namespace quarn {

// One recognised extension: the formats it stands for (archive first, never
// empty: "tgz" holds Tar, Gzip) and the text shown for it in messages.
class Extension {
 public:
  // Aborts on an empty `formats` list (no input can cause it).
  Extension(std::vector<FormatKind> formats, std::string display_text);

  const std::vector<FormatKind>& formats() const { return formats_; }
  const std::string& display_text() const { return display_text_; }
  bool operator==(const Extension&) const = default;

 private:
  std::vector<FormatKind> formats_;
  std::string display_text_;
};

// Leftmost first; == compares the formats and display texts position by position.
using ExtensionChain = std::vector<Extension>;

// Whether the first format of `ext` is Tar or Zip.
bool starts_with_archive(const Extension& ext);
// The display texts concatenated with no separator ("tar" and "gz" give targz).
std::string chain_text(const ExtensionChain& chain);
// Every extension's formats, extensions left to right.
std::vector<FormatKind> flatten(const ExtensionChain& chain);

// A chain's formats as the stacks take them: the archive format it starts
// with, if any, and the stream formats in name order (out.tar.gz.xz gives Tar
// and Gzip, Xz; notes.gz gives no archive and Gzip).
struct ChainFormats {
  std::optional<FormatKind> archive;
  std::vector<FormatKind> streams;
};
ChainFormats chain_formats(const ExtensionChain& chain);

// The table entry for an extension text, matched exactly (case-sensitive).
const Extension* find_extension(std::string_view text);

struct SplitName {
  std::string stem;
  ExtensionChain chain;  // leftmost first; may be empty
};

// Reads recognised extensions from the right end of the path's file name,
// stopping at the first text that is not in the table. With at least one
// extension the stem is a bare file name; with none it is the path unchanged.
SplitName split_known_extensions(const std::string& path);

}  // namespace quarn
