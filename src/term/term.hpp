// Terminal styling and progress messages: the colour switch (computed once),
// the five colour strings, the "[INFO]" progress prefix, the "Warning:"
// heading and `HumanBytes`, the display form of byte counts. The status line
// of long runs is in status_line.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quarn {

// True when NO_COLOR is present (even empty), or standard output or standard
// error is not a terminal. Evaluated on first use, then fixed for the run.
bool colors_disabled();

namespace color {
// Each is the escape sequence, or empty when colours are off.
const std::string& reset();
const std::string& green();
const std::string& red();
const std::string& white();
const std::string& yellow();
}  // namespace color

// Writes text to standard output / standard error as it is (around the
// status line, when one is shown).
void print_out(std::string_view text);
void print_err(std::string_view text);
// A progress line on standard output: YELLOW "[INFO]" RESET, one space,
// `line` and "\n", in one write.
void print_info(std::string_view line);
// The same for a line built in place, which spares a long one a copy: `line`
// starts with `info_prefix()`, and gets its "\n" here.
const std::string& info_prefix();
void print_info_line(std::string& line);
// YELLOW "Warning:" RESET "\n" on standard error.
void print_warning_heading();

// A byte count shown with decimal units: 0 B, 1.00 B, 1.02 kB ... up to T.
struct HumanBytes {
  uint64_t bytes;
  std::string to_string() const;
};

}  // namespace quarn
