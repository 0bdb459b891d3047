// path_text and quoted_path on arbitrary bytes: the result is printable
// UTF-8 with no control character, and the quoted form can be undone, so two
// different paths never show the same. path_text is the quoted form with
// every double quote at either end taken off (even an escaped one's).
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "text/path_text.hpp"
#include "text/utf8.hpp"
#include "utils/paths.hpp"

namespace {

// Appends the UTF-8 encoding of a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reverses the escaping: \t \r \n \\ \" \' \xHH \u{hex}; everything else is
// taken as it stands.
std::string unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    FUZZ_CHECK(i + 1 < text.size());
    const char c = text[++i];
    if (c == 't')
      out += '\t';
    else if (c == 'r')
      out += '\r';
    else if (c == 'n')
      out += '\n';
    else if (c == '\\' || c == '"' || c == '\'')
      out += c;
    else if (c == 'x') {
      FUZZ_CHECK(i + 2 < text.size());
      out += static_cast<char>(std::stoul(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      FUZZ_CHECK(c == 'u' && i + 1 < text.size() && text[i + 1] == '{');
      const size_t close = text.find('}', i);
      FUZZ_CHECK(close != std::string_view::npos);
      append_utf8(out, static_cast<char32_t>(std::stoul(
                           std::string(text.substr(i + 2, close - i - 2)), nullptr, 16)));
      i = close;
    }
  }
  return out;
}

// C0 controls, DEL, and the C1 controls (UTF-8 C2 80 to C2 9F).
bool has_control_bytes(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F)
      return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const std::string quoted = quarn::quoted_path(path);
  FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  const std::string_view inner = std::string_view(quoted).substr(1, quoted.size() - 2);
  const std::string text = quarn::path_text(path);
  FUZZ_CHECK(!text.starts_with('"') && !text.ends_with('"'));
  FUZZ_CHECK(inner.find(text) != std::string_view::npos);
  FUZZ_CHECK(quoted.find_first_not_of('"') == std::string::npos ||
             quoted.substr(quoted.find_first_not_of('"'),
                           quoted.find_last_not_of('"') - quoted.find_first_not_of('"') + 1) ==
                 text);
  FUZZ_CHECK(quarn::is_valid_utf8(quoted));
  FUZZ_CHECK(!has_control_bytes(quoted));
  FUZZ_CHECK(unescape(inner) == path);

  const std::string lossy = quarn::lossy_display(path);
  FUZZ_CHECK(quarn::is_valid_utf8(lossy));
  FUZZ_CHECK(!has_control_bytes(lossy));
  (void)quarn::directory_label(path);
  const std::string stripped = quarn::strip_dot_prefix(path);
  FUZZ_CHECK(path.ends_with(stripped));
  return 0;
}
