#include "utils/progress.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <thread>

#include "term/status_line.hpp"
#include "utils/fs.hpp"
#include "utils/threads.hpp"

namespace quarn {

InputSizes::InputSizes(std::vector<std::string> inputs) : inputs_(std::move(inputs)) {}

InputSizes::~InputSizes() = default;

// Each input gets its own walker, whose first path is the input itself; `at_root` marks that path,
// because only there does a wrong kind of file spoil the total. Deeper down, a pipe or a failed
// stat adds nothing, but an error from the walk itself makes the total unknown at any depth.
bool InputSizes::step() {
  if (settled_) return false;
  const bool at_root = !walker_;
  if (at_root) {
    if (next_input_ == inputs_.size()) {
      settled_ = true;
      return false;
    }
    walker_ = std::make_unique<DirectoryWalker>(inputs_[next_input_++]);
  }
  const auto path = walker_->next();
  // The walk of this input has ended: dropping the walker makes the next step open the next input.
  if (path && !*path) {
    walker_.reset();
    return true;
  }
  const auto st = path ? stat_follow(**path) : std::nullopt;
  if (st && S_ISREG(st->st_mode)) {
    sum_ += static_cast<uint64_t>(st->st_size);
  } else if (!path || (at_root && !(st && S_ISDIR(st->st_mode)))) {
    known_ = false;
    settled_ = true;
    walker_.reset();
    return false;
  }
  return true;
}

// A partial sum is withheld, so a draw that comes before sizing ends has no total.
std::optional<uint64_t> InputSizes::total() const {
  if (!settled_ || !known_) return std::nullopt;
  return sum_;
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kFirstDraw = std::chrono::seconds(1);
constexpr auto kRedrawEvery = std::chrono::milliseconds(250);
// The rate is taken over this much of the recent past, so that it follows a
// change of pace within seconds.
constexpr auto kRateWindow = std::chrono::seconds(5);

constexpr int kErasingSignals[] = {SIGINT, SIGTERM, SIGHUP};
// What each signal did before the meter started; read by the handler.
struct sigaction g_action_before[std::size(kErasingSignals)];
bool g_erasing[std::size(kErasingSignals)];

// The earlier action is put back before the raise; otherwise the second delivery would land here
// again.
void erase_then_pass_on(int signal) {
  erase_status_line_now();
  for (size_t i = 0; i < std::size(kErasingSignals); ++i)
    if (kErasingSignals[i] == signal) ::sigaction(signal, &g_action_before[i], nullptr);
  // Blocked until this handler returns, then handled as it was before.
  ::raise(signal);
}

// The flag is tested first because `sa_handler` is meaningful only without SA_SIGINFO.
bool is_ignored(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
}

// A signal that was ignored stays ignored.
void erase_on_signals() {
  struct sigaction erasing {};
  erasing.sa_handler = erase_then_pass_on;
  sigemptyset(&erasing.sa_mask);
  erasing.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(kErasingSignals); ++i) {
    // The chain first saves the current action and installs the handler last, so the handler finds
    // its saved entry filled. The flag is true only where the handler really was installed.
    g_erasing[i] = ::sigaction(kErasingSignals[i], nullptr, &g_action_before[i]) == 0 &&
                   !is_ignored(g_action_before[i]) &&
                   ::sigaction(kErasingSignals[i], &erasing, nullptr) == 0;
  }
}

// Puts back what was there, unless something else has taken the signal
// since.
void stop_erasing_on_signals() {
  // An entry the handler has already handed back fails this check too and is left alone.
  for (size_t i = 0; i < std::size(kErasingSignals); ++i) {
    struct sigaction now {};
    if (g_erasing[i] && ::sigaction(kErasingSignals[i], nullptr, &now) == 0 &&
        (now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == erase_then_pass_on)
      ::sigaction(kErasingSignals[i], &g_action_before[i], nullptr);
    g_erasing[i] = false;
  }
}

}  // namespace

ReadRate::ReadRate(Clock::time_point start) : start_(start) { samples_.push_back({{}, 0}); }

double ReadRate::sample(Clock::time_point now, std::chrono::nanoseconds held, uint64_t read) {
  const Clock::duration active = now - start_ - held;
  samples_.push_back({active, read});
  // The oldest sample kept is the newest one at least a window old.
  while (samples_.size() > 2 && active - samples_[1].active >= kRateWindow) samples_.pop_front();
  const std::chrono::duration<double> span = active - samples_.front().active;
  if (span.count() <= 0) return 0;
  return static_cast<double>(read - samples_.front().read) / span.count();
}

class StatusMeter::Worker {
 public:
  explicit Worker(const std::vector<std::string>& inputs)
      : sizes_(inputs), start_(Clock::now()), held_before_(status_line_held_time()), rate_(start_) {
    count_file_traffic(true);
    base_ = file_traffic();
    status_line_on();
    erase_on_signals();
    // Without a thread of its own the line is not drawn; the run goes on.
    if (auto thread = start_thread([this] { run(); })) thread_ = std::move(*thread);
  }

  ~Worker() {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    stop_erasing_on_signals();
    status_line_off();
    count_file_traffic(false);
  }

  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

 private:
  // Sums the sizes while the time to draw has not come, then draws and
  // waits by turns.
  void run() {
    Clock::time_point due = start_ + kFirstDraw;
    bool sizing = true;
    for (;;) {
      if (sizing) {
        sizing = sizes_.step();
        // One step handles one path, so a stop is noticed between paths even in a huge tree. This
        // test takes no lock, which is why the flag is atomic.
        if (stop_.load(std::memory_order_relaxed)) return;
        if (Clock::now() < due) continue;
      } else {
        std::unique_lock lock(mutex_);
        if (wake_.wait_until(lock, due, [this] { return stop_.load(); })) return;
      }
      const Clock::time_point now = Clock::now();
      draw(now);
      due = now + kRedrawEvery;
    }
  }

  void draw(Clock::time_point now) {
    const FileTraffic traffic = file_traffic();
    StatusFigures figures;
    figures.read = traffic.read - base_.read;
    figures.written = traffic.written - base_.written;
    figures.total = sizes_.total();
    figures.rate = rate_.sample(now, status_line_held_time() - held_before_, figures.read);
    draw_status_line(status_text(figures, terminal_columns()));
  }

  InputSizes sizes_;
  const Clock::time_point start_;
  const std::chrono::nanoseconds held_before_;  // by questions before this meter
  ReadRate rate_;
  FileTraffic base_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

StatusMeter::StatusMeter(const std::vector<std::string>& inputs) {
  if (status_line_wanted()) worker_ = std::make_unique<Worker>(inputs);
}

// Defined here, where `Worker` is a complete type, as `unique_ptr` needs to delete it.
StatusMeter::~StatusMeter() = default;

}  // namespace quarn
