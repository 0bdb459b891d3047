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

// The registered file. The plain fields are written before `dir` is set and
// read only while it is, so the handler never sees them half written.
struct Registered {
  std::atomic<int> dir{-1};
  bool has_id = false;
  FileId id{};
  char leaf[NAME_MAX + 1] = {};
};

Registered g_file;
std::atomic<int> g_holds{0};
std::atomic<int> g_pending{0};

static_assert(std::atomic<int>::is_always_lock_free);

bool still_registered_file(int dir) {
  if (!g_file.has_id) return true;
  struct stat st {};
  return ::fstatat(dir, g_file.leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == g_file.id.dev &&
         st.st_ino == g_file.id.ino;
}

// Forgets the registered file and removes it; the errno of a failed
// removal, or 0. Async-signal-safe.
int remove_registered() {
  const int dir = g_file.dir.exchange(-1);
  if (dir < 0 || !still_registered_file(dir)) return 0;
  if (::unlinkat(dir, g_file.leaf, 0) == 0 || errno == ENOENT) return 0;
  return errno;
}

[[noreturn]] void die_by(int sig) {
  (void)remove_registered();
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

HoldSignals::HoldSignals() { g_holds.fetch_add(1); }

HoldSignals::~HoldSignals() {
  if (g_holds.fetch_sub(1) != 1) return;
  if (const int sig = g_pending.exchange(0); sig != 0) die_by(sig);
}

RemoveOnSignal::RemoveOnSignal(std::shared_ptr<const UniqueFd> dir, std::string_view leaf,
                               std::optional<FileId> id)
    : dir_(std::move(dir)) {
  QUARN_ASSERT(dir_ && dir_->get() >= 0 && leaf.size() < sizeof g_file.leaf);
  QUARN_ASSERT(g_file.dir.load() < 0);
  std::memcpy(g_file.leaf, leaf.data(), leaf.size());
  g_file.leaf[leaf.size()] = '\0';
  g_file.has_id = id.has_value();
  if (id) g_file.id = *id;
  g_file.dir.store(dir_->get());
}

RemoveOnSignal::RemoveOnSignal(RemoveOnSignal&& other) noexcept : dir_(std::move(other.dir_)) {
  other.dir_.reset();
}

RemoveOnSignal& RemoveOnSignal::operator=(RemoveOnSignal&& other) noexcept {
  if (this != &other) {
    release();
    dir_ = std::move(other.dir_);
    other.dir_.reset();
  }
  return *this;
}

RemoveOnSignal::~RemoveOnSignal() { release(); }

void RemoveOnSignal::release() {
  if (!dir_) return;
  g_file.dir.store(-1);
  dir_.reset();
}

int RemoveOnSignal::remove_now() {
  if (!dir_) return 0;
  const HoldSignals hold;
  const int err = remove_registered();
  dir_.reset();
  return err;
}

}  // namespace quarn
