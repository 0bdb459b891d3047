#include "utils/signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

namespace quarn {

namespace {

constexpr int kFatalSignals[] = {SIGINT, SIGTERM, SIGHUP};

// One registered file per slot: the main thread's output, or an entry file
// each unpacking worker writes. The plain fields are written while the slot
// is claimed and read only once it is armed, so the handler never sees them
// half written; registering and releasing happen under `HoldSignals`, so the
// handler never runs while one is under way.
enum SlotState : int { kFree, kClaimed, kArmed };
struct Registered {
  std::atomic<int> state{kFree};
  int dir = -1;
  bool has_id = false;
  FileId id{};
  char leaf[NAME_MAX + 1] = {};
};

constexpr size_t kSlots = kMaxRegisteredFiles;
Registered g_files[kSlots];
std::atomic<int> g_holds{0};
std::atomic<int> g_pending{0};
// Set once the process is dying of a signal: no new hold begins.
std::atomic<bool> g_dying{false};

static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

bool still_registered_file(const Registered& file) {
  if (!file.has_id) return true;
  struct stat st {};
  return ::fstatat(file.dir, file.leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         st.st_dev == file.id.dev && st.st_ino == file.id.ino;
}

// Disarms the slot and removes its file; the errno of a failed removal, or
// 0. Async-signal-safe.
int remove_registered(Registered& file) {
  int armed = kArmed;
  if (!file.state.compare_exchange_strong(armed, kClaimed)) return 0;
  int err = 0;
  if (still_registered_file(file) && ::unlinkat(file.dir, file.leaf, 0) != 0 && errno != ENOENT)
    err = errno;
  file.state.store(kFree);
  return err;
}

[[noreturn]] void die_by(int sig) {
  // Holds under way (a worker registering or releasing a file) end first;
  // none begins after this.
  g_dying.store(true);
  while (g_holds.load() > 0) {
  }
  for (Registered& file : g_files) (void)remove_registered(file);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(sig, &default_action, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // not reached: the default action ends the process
}

void on_fatal_signal(int sig) {
  if (g_holds.load() > 0) {
    g_pending.store(sig);
    return;
  }
  die_by(sig);
}

}  // namespace

void install_signal_handlers() {
  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  // A second signal waits until the first has been handled; a held signal
  // returns, and the system call it interrupted goes on.
  sigemptyset(&action.sa_mask);
  for (const int sig : kFatalSignals) sigaddset(&action.sa_mask, sig);
  action.sa_flags = SA_RESTART;
  for (const int sig : kFatalSignals) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &action, nullptr);
  }
}

HoldSignals::HoldSignals() {
  g_holds.fetch_add(1);
  if (!g_dying.load()) return;
  // The process is about to die by a signal, on another thread: this one
  // waits for it rather than touch the registrations being removed.
  g_holds.fetch_sub(1);
  for (;;) ::pause();
}

HoldSignals::~HoldSignals() {
  if (g_holds.fetch_sub(1) != 1) return;
  if (const int sig = g_pending.exchange(0); sig != 0) die_by(sig);
}

RemoveOnSignal::RemoveOnSignal(std::shared_ptr<const UniqueFd> dir, std::string_view leaf,
                               std::optional<FileId> id)
    : dir_(std::move(dir)) {
  QUARN_ASSERT(dir_ && dir_->get() >= 0 && leaf.size() < sizeof g_files[0].leaf);
  for (size_t i = 0; i < kSlots; ++i) {
    Registered& file = g_files[i];
    int free = kFree;
    if (!file.state.compare_exchange_strong(free, kClaimed)) continue;
    std::memcpy(file.leaf, leaf.data(), leaf.size());
    file.leaf[leaf.size()] = '\0';
    file.has_id = id.has_value();
    if (id) file.id = *id;
    file.dir = dir_->get();
    file.state.store(kArmed);
    slot_ = i;
    return;
  }
  QUARN_ASSERT(!"more files registered at once than there are slots");
}

RemoveOnSignal::RemoveOnSignal(RemoveOnSignal&& other) noexcept
    : dir_(std::move(other.dir_)), slot_(other.slot_) {
  other.dir_.reset();
}

RemoveOnSignal& RemoveOnSignal::operator=(RemoveOnSignal&& other) noexcept {
  if (this != &other) {
    release();
    dir_ = std::move(other.dir_);
    slot_ = other.slot_;
    other.dir_.reset();
  }
  return *this;
}

RemoveOnSignal::~RemoveOnSignal() { release(); }

void RemoveOnSignal::release() {
  if (!dir_) return;
  const HoldSignals hold;
  int armed = kArmed;
  if (g_files[slot_].state.compare_exchange_strong(armed, kClaimed))
    g_files[slot_].state.store(kFree);
  dir_.reset();
}

int RemoveOnSignal::remove_now() {
  if (!dir_) return 0;
  const HoldSignals hold;
  const int err = remove_registered(g_files[slot_]);
  dir_.reset();
  return err;
}

}  // namespace quarn
