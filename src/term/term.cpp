/*
 * Terminal messages are put together here and handed to write_around_status_line, so they never
 * mix with a status line on the screen. The colour switch is read once, and each colour string and
 * the info prefix are built from it on first use and then kept. Changing NO_COLOR after that has
 * no effect.
 */
#include "term/term.hpp"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "error/error.hpp"
#include "term/status_line.hpp"

namespace quarn {

bool colors_disabled() {
  static const bool disabled = std::getenv("NO_COLOR") != nullptr || ::isatty(STDOUT_FILENO) == 0 ||
                               ::isatty(STDERR_FILENO) == 0;
  return disabled;
}

namespace color {
namespace {
const std::string& pick(const std::string& sequence) {
  // Must be static: the function returns a reference, which a local string would leave dangling.
  static const std::string none;
  return colors_disabled() ? none : sequence;
}
}  // namespace

const std::string& reset() {
  static const std::string s = pick("\x1b[39m");
  return s;
}
const std::string& green() {
  static const std::string s = pick("\x1b[38;5;10m");
  return s;
}
const std::string& red() {
  static const std::string s = pick("\x1b[38;5;9m");
  return s;
}
const std::string& white() {
  static const std::string s = pick("\x1b[38;5;15m");
  return s;
}
const std::string& yellow() {
  static const std::string s = pick("\x1b[38;5;11m");
  return s;
}
}  // namespace color

void print_out(std::string_view text) { write_around_status_line(stdout, text); }

void print_err(std::string_view text) { write_around_status_line(stderr, text); }

const std::string& info_prefix() {
  static const std::string prefix = color::yellow() + "[INFO]" + color::reset() + " ";
  return prefix;
}

// Changes the caller's string, so passing the same one twice would print two line ends.
void print_info_line(std::string& line) {
  line += '\n';
  print_out(line);
}

void print_info(std::string_view line) {
  std::string text = info_prefix();
  text += line;
  print_info_line(text);
}

void print_warning_heading() { print_err(color::yellow() + "Warning:" + color::reset() + "\n"); }

std::string HumanBytes::to_string() const {
  const double x = static_cast<double>(bytes);
  // Only 0 gets here; its logarithm is minus infinity, which has no int value.
  if (x < 1) return "0 B";
  // 6.90775 is just below ln(1000), so counts just under a power of 1000
  // already take the next unit.
  const double e_real = std::floor(std::log(x) / 6.90775);
  // Capped at the last unit: 5e15 bytes give 5, cut to 4, and show as "5000.00 TB".
  const int e = e_real > 4 ? 4 : static_cast<int>(e_real);
  const double v = x / std::pow(1000.0, e);
  static constexpr std::string_view kUnits[] = {" B", " kB", " MB", " GB", " TB"};
  // As "%.2f" prints it, without printf's cost: every entry's line has one.
  char buf[64];
  // The largest count gives "18446744.07", well within the buffer; to_chars writes no terminator,
  // hence `end`.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  QUARN_ASSERT(ec == std::errc());
  std::string text(buf, end);
  text += kUnits[e];
  return text;
}

}  // namespace quarn
