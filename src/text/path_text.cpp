#include "text/path_text.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "text/byte_blocks.hpp"
#include "text/utf8.hpp"

namespace quarn {

namespace {

struct CodeRange {
  char32_t lo;
  char32_t hi;
};

#include "text/unicode_tables.inc"

template <size_t N>
bool in_table(const CodeRange (&table)[N], char32_t cp) {
  const auto it = std::upper_bound(std::begin(table), std::end(table), cp,
                                   [](char32_t c, const CodeRange& r) { return c < r.lo; });
  return it != std::begin(table) && cp <= std::prev(it)->hi;
}

bool needs_code_point_escape(char32_t cp) {
  return in_table(kGraphemeExtend, cp) || in_table(kNotPrintable, cp);
}

// The ASCII characters written unchanged, taken once from the tables: most
// names are all ASCII, and a run of them needs no lookup per character.
bool is_plain_ascii(unsigned char c) {
  static const std::array<bool, 128> plain = [] {
    std::array<bool, 128> t{};
    for (char32_t cp = 0; cp < t.size(); ++cp)
      t[cp] = cp != '\\' && cp != '"' && cp != '\'' && !needs_code_point_escape(cp);
    return t;
  }();
  return c < plain.size() && plain[c];
}

// Whether each of sixteen bytes is printable ASCII (0x20 to 0x7E) other than
// the quotes and the backslash: the plain ASCII characters, as long as the
// tables keep them so.
bool block_is_plain(const char* bytes) {
  const Bytes16 v = load_bytes16(bytes);
  return !any_byte_set((v < 0x20) | (v == 0x7F) | (v == '"') | (v == '\'') | (v == '\\'));
}

// The block test stands in for the table only if the two agree on every byte.
bool blocks_match_table() {
  static const bool match = [] {
    for (unsigned c = 0; c < 256; ++c) {
      char block[sizeof(Bytes16)];
      std::memset(block, static_cast<int>(c), sizeof block);
      if (block_is_plain(block) != is_plain_ascii(static_cast<unsigned char>(c))) return false;
    }
    return true;
  }();
  return match;
}

// Where the run of plain ASCII characters starting at `i` ends: long names
// are mostly such runs.
size_t plain_run_end(std::string_view path, size_t i) {
  if (blocks_match_table()) {
    while (i + sizeof(Bytes16) <= path.size() && block_is_plain(path.data() + i))
      i += sizeof(Bytes16);
  }
  while (i < path.size() && is_plain_ascii(static_cast<unsigned char>(path[i]))) ++i;
  return i;
}

// Tab, carriage return and line feed by their letters, anything else as \u{hex}.
void append_code_point_escape(std::string& out, char32_t cp) {
  switch (cp) {
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    default: {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      out += buf;
    }
  }
}

void append_escaped(std::string& out, std::string_view path) {
  size_t i = 0;
  while (i < path.size()) {
    const size_t run = plain_run_end(path, i);
    if (run > i) {
      out.append(path.substr(i, run - i));
      i = run;
      continue;
    }
    char32_t cp = 0;
    const size_t len = decode_utf8(path, i, cp);
    if (len == 0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(path[i]));
      out += buf;
      ++i;
      continue;
    }
    if (cp == '\\' || cp == '"' || cp == '\'') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (needs_code_point_escape(cp)) {
      append_code_point_escape(out, cp);
    } else {
      out.append(path.substr(i, len));
    }
    i += len;
  }
}

}  // namespace

void append_quoted_path(std::string& out, std::string_view path) {
  out += '"';
  append_escaped(out, path);
  out += '"';
}

std::string quoted_path(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 2);
  append_quoted_path(out, path);
  return out;
}

std::string path_text(std::string_view path) {
  const std::string quoted = quoted_path(path);
  std::string_view t = quoted;
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  return std::string(t);
}

std::string directory_label(std::string_view path) {
  const std::string t = path_text(path);
  if (t == ".") return "current directory";
  return "'" + t + "'";
}

std::string lossy_display(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  size_t i = 0;
  while (i < path.size()) {
    char32_t cp = 0;
    const size_t len = decode_utf8(path, i, cp);
    if (len == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      ++i;
      continue;
    }
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
      append_code_point_escape(out, cp);
    else
      out.append(path.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace quarn
