// The process entry point: parse, run, and print any failure exactly once.
#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "commands/commands.hpp"
#include "opts/opts.hpp"
#include "term/term.hpp"
#include "text/path_text.hpp"
#include "utils/fs.hpp"
#include "utils/signals.hpp"
#include "utils/threads.hpp"

namespace {

// An archive of long names allocates and frees several strings of tens of
// kilobytes per entry; with glibc's defaults every free at the top of the heap
// hands memory back (brk) and the next entry faults it in again. Free memory
// at the top is kept up to a bound instead. Setting it also fixes glibc's
// mmap threshold at 128 KiB, where it would otherwise rise with each large
// free: the codec workers' buffers stay mapped on their own and go back to
// the system when freed, rather than staying in a worker's heap.
//
// Under an address-space limit (ulimit -v) every thread allocates from the
// one heap: glibc gives each thread a heap of its own that reserves 64 MiB
// of address space, and a few of those leave nothing for the codecs.
void set_heap_policy() {
  constexpr int kMiB = 1 << 20;
  mallopt(M_TRIM_THRESHOLD, 32 * kMiB);
  mallopt(M_TOP_PAD, 1 * kMiB);
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) mallopt(M_ARENA_MAX, 1);
}

// A thread count that cannot be used is a usage error, refused before
// anything is read or created.
int refuse_thread_count() {
  const std::string text = "quarn: QUARN_THREADS must be a whole number from 0 to " +
                           std::to_string(quarn::kMaxCodecThreads) + ", not '" +
                           quarn::path_text(std::getenv("QUARN_THREADS")) + "'\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  return 2;
}

int report_failure(const quarn::AppError& error) {
  const std::string text = error.render() + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  set_heap_policy();
  quarn::reserve_standard_descriptors();
  quarn::install_signal_handlers();
  if (!quarn::load_codec_threads()) return refuse_thread_count();
  auto parsed = quarn::parse_command_line(argc, argv);
  if (!parsed) return report_failure(parsed.error());
  const auto& [options, policy] = *parsed;
  auto result = quarn::run(options.command, policy);
  if (!result) return report_failure(result.error());
  return 0;
}
