// The six formats on their own, without the extension table, so that the
// stream layers can name a codec while only the flows read file names.
#pragma once

#include <cstdint>

namespace quarn {

enum class FormatKind : uint8_t { Gzip, Bzip2, Xz, Tar, Zstd, Zip };

// True for Tar and Zip, false for the four stream formats.
constexpr bool is_archive_format(FormatKind kind) {
  return kind == FormatKind::Tar || kind == FormatKind::Zip;
}

}  // namespace quarn
