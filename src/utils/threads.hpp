// Threads of the program: how many codec worker threads a run uses
// (QUARN_THREADS, or the CPUs the process may run on, and never more than a
// quarter of physical memory holds) and how every thread other than the main
// one is started: with all signals blocked, so that a signal is always
// delivered to the main thread.
#pragma once

#include <signal.h>

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace quarn {

inline constexpr unsigned kMaxCodecThreads = 256;

// The CPUs the process may run on: its affinity mask, lowered to the CPU
// quota of its cgroup when one is set. At least 1.
unsigned available_cpus();

// The thread count a value of QUARN_THREADS asks for (`value` null when the
// variable is unset): unset, empty or 0 gives available_cpus(), at most
// kMaxCodecThreads; a whole number from 1 to kMaxCodecThreads gives itself;
// anything else nothing.
std::optional<unsigned> parse_codec_threads(const char* value);

// Reads QUARN_THREADS for the run; false when its value is refused, and then
// the run uses 1 thread. Called once, first thing in the process.
bool load_codec_threads();

// The codec worker threads of this run: the loaded count, 1 before loading.
unsigned codec_threads();

// The threads a parallel layer may use when each needs `bytes_per_thread`
// of memory: `threads`, lowered so that together they stay under a quarter of
// physical memory, and under an address-space limit (ulimit -v) within half
// of what the process may still map, their stacks counted; at least 1. Every parallel layer
// (encoders, decoders) applies it, and none has output that depends on its thread count, so the cap
// never changes what a user sees.
unsigned threads_within_memory(unsigned threads, uint64_t bytes_per_thread);
// The memory the threads of one parallel layer may take together: a
// quarter of physical memory, and under an address-space limit no more than
// half of what the process may still map. For a library that sizes its own
// threads by a memory limit (liblzma).
uint64_t memory_for_threads();
// threads_within_memory(codec_threads(), bytes_per_thread).
unsigned codec_threads_within_memory(uint64_t bytes_per_thread);

// The physical memory of the machine in bytes.
uint64_t physical_memory();

// Blocks every signal in the calling thread while it lives, so that threads
// started meanwhile (also by a library) start with every signal blocked.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

// Starts `fn` on a new thread with every signal blocked in it; nothing when
// the system cannot start one (no memory for its stack, a limit on
// threads), and then the caller goes on with fewer. The caller's signal
// mask is unchanged afterwards.
template <class F>
std::optional<std::thread> start_thread(F&& fn) {
  const SignalsBlocked blocked;
  try {
    return std::thread(std::forward<F>(fn));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

}  // namespace quarn
