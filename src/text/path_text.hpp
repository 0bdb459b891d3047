// How paths are shown. Paths are byte strings, as Linux file names are; every
// message shows one through these functions, so a name never controls the
// terminal and bytes that are not UTF-8 stay visible. Depends on the UTF-8
// helpers only, so the error module can render paths.
#pragma once

#include <string>
#include <string_view>

namespace quarn {

// The path text every message shows: invalid UTF-8 bytes as \xFF, tab/CR/LF
// as \t \r \n, backslash and both quotes escaped, grapheme extenders and
// non-printable characters as \u{hex}; enclosing double quotes removed.
std::string path_text(std::string_view path);
// The quoted (debug) form: path_text's escaping inside double quotes.
std::string quoted_path(std::string_view path);
// Appends the quoted form to `out`, for a message built in one string.
void append_quoted_path(std::string& out, std::string_view path);
// "current directory" for ".", otherwise 'path_text' in single quotes.
std::string directory_label(std::string_view path);
// The path as file-operation texts show it: invalid UTF-8 becomes U+FFFD, and
// control characters (U+0000..U+001F, U+007F..U+009F) are escaped as
// path_text writes them (\t, \n, \r, \u{1b}); everything else is unchanged.
std::string lossy_display(std::string_view path);

}  // namespace quarn
