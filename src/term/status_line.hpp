// The status line: one line of figures on standard error (bytes read, the
// total, the rate, the output so far, the time left), drawn over itself while
// a long run works. It is off the screen whenever anything else is printed:
// `print_out` and `print_err` erase it before they write and put it back
// after, a question holds it off until it is answered, and the paths that end
// the process erase it with `erase_status_line_now`. Until `status_line_on`
// every print goes straight out, with nothing but one load to decide so.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace quarn {

// What the line shows.
struct StatusFigures {
  uint64_t read = 0;
  std::optional<uint64_t> total;  // nothing while it is not known
  uint64_t written = 0;
  double rate = 0;  // bytes read per second
};

// A byte count in binary units with three or four figures: "512 B",
// "1.95 GiB", "812.3 MiB".
std::string binary_size(double bytes);

// "  41% 812.3 MiB / 1.95 GiB  97.1 MiB/s  out 203.4 MiB  ETA 0:12", or
// "812.3 MiB  97.1 MiB/s  out 203.4 MiB" without a total. Fields are left out
// from the end until the text fits in `columns` - 1 characters (the last
// column would make some terminals wrap); the first is cut if it alone does
// not fit.
std::string status_text(const StatusFigures& figures, size_t columns);

// Whether this run may show the line: standard error is a terminal that can
// erase a line (TERM is not "dumb") and QUARN_PROGRESS is not "0".
// NO_COLOR has no say: the line has no colour.
bool status_line_wanted();

// The width of the terminal on standard error, asked anew on every call (so
// a resized window is followed); 80 when it cannot be told.
size_t terminal_columns();

// From `status_line_on` to `status_line_off` prints pass around the line.
// `status_line_off` erases it.
void status_line_on();
void status_line_off();

// Shows `text` (one line, no line end) in place of the line. Not drawn while
// a question waits, when the cursor is not at the start of a line (after a
// question answered without echo), while the process is in the background of
// the terminal, or after `erase_status_line_now`.
void draw_status_line(std::string_view text);

// Erases the line when it is on the screen, with write(2) and no lock, and
// keeps it off for good: async-signal-safe, for the signal path and for a
// process that stops at once.
void erase_status_line_now() noexcept;

// How long holds have kept the line off so far, the one alive now included:
// the time questions waited for their answers, which the line's rate leaves
// out. On the steady clock.
std::chrono::nanoseconds status_line_held_time();

// While one lives (a question waits for its answer) the line is off the
// screen and is not drawn.
class StatusLineHold {
 public:
  StatusLineHold();
  ~StatusLineHold();
  StatusLineHold(const StatusLineHold&) = delete;
  StatusLineHold& operator=(const StatusLineHold&) = delete;
};

// Writes `text` to `stream` (stdout or stderr) around the line: erased
// before, drawn again after when it was shown. For print_out and print_err.
void write_around_status_line(std::FILE* stream, std::string_view text);

}  // namespace quarn
