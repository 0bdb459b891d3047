#include "term/status_line.hpp"

#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace quarn {

namespace {

// Carriage return, then erase to the end of the line.
constexpr std::string_view kErase = "\r\x1b[K";

struct StatusLine {
  std::atomic<bool> on{false};
  // Also read and changed by the signal path, which takes no lock: whether
  // the line is on the screen, whether it is off for good, and how many
  // draws are being written.
  std::atomic<bool> shown{false};
  std::atomic<bool> killed{false};
  std::atomic<int> drawing{0};
  // Fixed by status_line_on before `on` is set.
  bool stdout_on_terminal = false;

  std::mutex mutex;
  // Under `mutex`:
  std::string text;  // what is shown, or was last
  bool at_line_start = true;
  int holds = 0;
  std::chrono::steady_clock::time_point held_since;  // while holds > 0
  std::chrono::nanoseconds held{0};                  // by the holds that ended
};

StatusLine g_line;

void write_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a terminal that is gone takes nothing more
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// The callers below hold g_line.mutex.
void erase_locked() {
  if (g_line.shown.exchange(false)) write_fd(STDERR_FILENO, kErase);
}

// False when the process runs in the background of the terminal (started
// with &, or stopped and sent on with bg): the screen is the shell's then.
// A terminal that is not the controlling one has no say.
bool in_foreground() {
  const pid_t foreground = ::tcgetpgrp(STDERR_FILENO);
  return foreground < 0 || foreground == ::getpgrp();
}

void draw_locked() {
  if (!g_line.on.load(std::memory_order_relaxed) || g_line.holds > 0 || !g_line.at_line_start)
    return;
  if (!in_foreground()) {
    // Whatever was drawn before has scrolled away under the shell's lines;
    // erasing it now would erase what the user is typing.
    g_line.shown.store(false);
    return;
  }
  std::string bytes = "\r";
  bytes += g_line.text;
  bytes += "\x1b[K";
  // Counted before `killed` is read, so that the signal path, which sets
  // `killed` before it reads the count, either stops this draw or waits for it.
  g_line.drawing.fetch_add(1);
  if (!g_line.killed.load()) {
    write_fd(STDERR_FILENO, bytes);
    g_line.shown.store(true);
  }
  g_line.drawing.fetch_sub(1);
}

// Whether the user's Enter left the cursor at the start of a new line: the
// terminal on standard input echoes the line end of a line it collects.
bool answer_ends_on_a_new_line() {
  termios mode{};
  if (::isatty(STDIN_FILENO) == 0 || ::tcgetattr(STDIN_FILENO, &mode) != 0) return false;
  return (mode.c_lflag & ICANON) != 0 && (mode.c_lflag & (ECHO | ECHONL)) != 0;
}

std::string format(const char* spec, auto... values) {
  char buf[64];
  std::snprintf(buf, sizeof buf, spec, values...);
  return buf;
}

std::optional<std::string> time_left(const StatusFigures& f) {
  if (!f.total || f.rate <= 0 || f.read >= *f.total) return std::nullopt;
  const double seconds = std::ceil(static_cast<double>(*f.total - f.read) / f.rate);
  // Beyond 99 hours the estimate says nothing.
  if (seconds >= 99.0 * 3600) return std::nullopt;
  const auto s = static_cast<unsigned>(seconds);
  if (s >= 3600) return format("%u:%02u:%02u", s / 3600, s / 60 % 60, s % 60);
  return format("%u:%02u", s / 60, s % 60);
}

unsigned percent(uint64_t read, uint64_t total) {
  if (read >= total) return 100;
  return static_cast<unsigned>(static_cast<double>(read) * 100 / static_cast<double>(total));
}

}  // namespace

std::string binary_size(double bytes) {
  if (bytes < 1024) return format("%.0f B", bytes);
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  size_t unit = 0;
  double v = bytes / 1024;
  while (v >= 1024 && unit + 1 < std::size(kUnits)) v /= 1024, ++unit;
  return format("%.*f %s", v < 10 ? 2 : 1, v, kUnits[unit]);
}

std::string status_text(const StatusFigures& f, size_t columns) {
  std::vector<std::string> fields;
  const std::string read = binary_size(static_cast<double>(f.read));
  if (f.total) {
    fields.push_back(format("%4u%% ", percent(f.read, *f.total)) + read + " / " +
                     binary_size(static_cast<double>(*f.total)));
  } else {
    fields.push_back(read);
  }
  fields.push_back(binary_size(f.rate) + "/s");
  fields.push_back("out " + binary_size(static_cast<double>(f.written)));
  if (const auto eta = time_left(f)) fields.push_back("ETA " + *eta);

  const size_t limit = columns > 0 ? columns - 1 : 0;
  std::string text = fields.front().substr(0, limit);
  for (size_t i = 1; i < fields.size() && text.size() + 2 + fields[i].size() <= limit; ++i)
    text += "  " + fields[i];
  return text;
}

bool status_line_wanted() {
  const char* setting = std::getenv("QUARN_PROGRESS");
  const char* term = std::getenv("TERM");
  // A dumb terminal has no erase to the end of the line.
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  return ::isatty(STDERR_FILENO) != 0 && (setting == nullptr || std::string_view(setting) != "0");
}

size_t terminal_columns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
  return size.ws_col;
}

void status_line_on() {
  const std::lock_guard lock(g_line.mutex);
  g_line.stdout_on_terminal = ::isatty(STDOUT_FILENO) != 0;
  g_line.at_line_start = true;
  g_line.on.store(true, std::memory_order_release);
}

void status_line_off() {
  const std::lock_guard lock(g_line.mutex);
  erase_locked();
  g_line.on.store(false, std::memory_order_release);
}

void draw_status_line(std::string_view text) {
  const std::lock_guard lock(g_line.mutex);
  g_line.text = text;
  draw_locked();
}

void erase_status_line_now() noexcept {
  g_line.killed.store(true);
  // A draw being written finishes first, so the erase comes after it. The
  // wait is bounded: the signal may have stopped the very thread that draws.
  for (int i = 0; i < 100 && g_line.drawing.load() > 0; ++i) {
    const timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
  if (g_line.shown.exchange(false)) (void)!::write(STDERR_FILENO, kErase.data(), kErase.size());
}

std::chrono::nanoseconds status_line_held_time() {
  const std::lock_guard lock(g_line.mutex);
  if (g_line.holds == 0) return g_line.held;
  return g_line.held + (std::chrono::steady_clock::now() - g_line.held_since);
}

StatusLineHold::StatusLineHold() {
  const std::lock_guard lock(g_line.mutex);
  if (g_line.holds++ == 0) g_line.held_since = std::chrono::steady_clock::now();
  erase_locked();
}

StatusLineHold::~StatusLineHold() {
  const std::lock_guard lock(g_line.mutex);
  if (--g_line.holds == 0) g_line.held += std::chrono::steady_clock::now() - g_line.held_since;
  // The question ends without a line end; what follows the answer on the
  // screen is on a new line only when the terminal echoed the user's Enter.
  if (answer_ends_on_a_new_line()) {
    g_line.at_line_start = true;
  } else if (g_line.stdout_on_terminal) {
    g_line.at_line_start = false;
  }
}

void write_around_status_line(std::FILE* stream, std::string_view text) {
  // What goes to standard output does not reach the screen when standard
  // output is not the terminal.
  if (!g_line.on.load(std::memory_order_acquire) ||
      (stream == stdout && !g_line.stdout_on_terminal)) {
    std::fwrite(text.data(), 1, text.size(), stream);
    return;
  }
  const std::lock_guard lock(g_line.mutex);
  const bool was_shown = g_line.shown.load();
  erase_locked();
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
  if (!text.empty()) g_line.at_line_start = text.back() == '\n';
  if (was_shown) draw_locked();
}

}  // namespace quarn
