#include "utils/threads.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>

namespace quarn {

namespace {

std::atomic<unsigned> g_codec_threads{1};

unsigned affinity_cpus() {
  // A set large enough for any machine the kernel supports today.
  constexpr int kMaxCpus = 8192;
  // Allocated by size because a plain `cpu_set_t` holds 1024 CPUs, and the call fails when the
  // kernel's mask is larger than the buffer.
  cpu_set_t* set = CPU_ALLOC(kMaxCpus);
  if (set == nullptr) return 1;
  const size_t size = CPU_ALLOC_SIZE(kMaxCpus);
  CPU_ZERO_S(size, set);
  int count = 0;
  if (sched_getaffinity(0, size, set) == 0) count = CPU_COUNT_S(size, set);
  CPU_FREE(set);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

std::optional<long long> parse_whole(std::string_view text) {
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be one number that fits: "max", "8x" and an overflowing value all give
  // nothing.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// CPUs a quota of `quota` microseconds per `period` allows, rounded up.
std::optional<unsigned> quota_cpus(std::string_view quota, std::string_view period) {
  const auto q = parse_whole(quota);
  const auto p = parse_whole(period);
  // A v1 quota of -1, which means no limit, ends here as no quota.
  if (!q || !p || *q <= 0 || *p <= 0) return std::nullopt;
  // 150000 per 100000 gives 249999 / 100000 = 2 CPUs; 50000 per 100000 gives 1.
  return static_cast<unsigned>(std::max<long long>(1, (*q + *p - 1) / *p));
}

std::optional<std::string> first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

// cgroup v2: the tightest "quota period" in cpu.max of the process's cgroup
// and its ancestors ("max" means no quota).
std::optional<unsigned> cgroup_v2_cpus() {
  std::ifstream in("/proc/self/cgroup");
  std::string line, group;
  while (std::getline(in, line))
    if (line.starts_with("0::")) group = line.substr(3);
  if (group.empty()) return std::nullopt;
  std::optional<unsigned> tightest;
  // A parent's quota binds its children as well, so /a/b is followed by /a and then /, and the
  // smallest count wins. A level without a readable cpu.max is passed over.
  for (;;) {
    if (auto max = first_line("/sys/fs/cgroup" + group + "/cpu.max")) {
      const size_t space = max->find(' ');
      if (space != std::string::npos) {
        const auto cpus = quota_cpus(std::string_view(*max).substr(0, space),
                                     std::string_view(*max).substr(space + 1));
        if (cpus && (!tightest || *cpus < *tightest)) tightest = cpus;
      }
    }
    if (group == "/" || group.empty()) return tightest;
    const size_t slash = group.rfind('/');
    // Cutting "/a" at its slash would leave an empty name, so the root is set explicitly and still
    // gets its turn.
    group = slash == 0 ? "/" : group.substr(0, slash);
  }
}

// cgroup v1: the CFS quota of the cpu controller's root as mounted here.
std::optional<unsigned> cgroup_v1_cpus() {
  for (const char* dir : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
    const auto quota = first_line(std::string(dir) + "/cpu.cfs_quota_us");
    const auto period = first_line(std::string(dir) + "/cpu.cfs_period_us");
    // The first directory with both files decides, even when its quota sets no limit.
    if (quota && period) return quota_cpus(*quota, *period);
  }
  return std::nullopt;
}

}  // namespace

unsigned available_cpus() {
  unsigned cpus = affinity_cpus();
  auto quota = cgroup_v2_cpus();
  if (!quota) quota = cgroup_v1_cpus();
  if (quota) cpus = std::min(cpus, *quota);
  return std::max(cpus, 1u);
}

std::optional<unsigned> parse_codec_threads(const char* value) {
  const unsigned all = std::min(available_cpus(), kMaxCodecThreads);
  if (value == nullptr || *value == '\0') return all;
  const std::string_view text(value);
  // Digits only: no sign, no blanks, no exponent.
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const auto n = parse_whole(text);
  if (!n || *n > kMaxCodecThreads) return std::nullopt;
  // 0 asks for the default, as xz -T0 and zstd -T0 do.
  if (*n == 0) return all;
  return static_cast<unsigned>(*n);
}

bool load_codec_threads() {
  const auto count = parse_codec_threads(std::getenv("QUARN_THREADS"));
  g_codec_threads = count.value_or(1);
  return count.has_value();
}

unsigned codec_threads() { return g_codec_threads; }

uint64_t physical_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  // Zero stands for an unknown size, and `codec_threads_within_memory` then applies no cap.
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

namespace {

// The address space a new thread takes for its stack: the default of new
// threads, which glibc takes from the stack size limit.
uint64_t thread_stack_size() {
  pthread_attr_t attr;
  size_t size = 0;
  if (pthread_getattr_default_np(&attr) != 0) return 8 << 20;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

// Half of what the process may still map under its address-space limit
// (ulimit -v); nothing when there is no limit.
std::optional<uint64_t> address_space_budget() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  if (!(statm >> pages)) return uint64_t{0};
  const uint64_t mapped = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return mapped >= limit.rlim_cur ? 0 : (limit.rlim_cur - mapped) / 2;
}

}  // namespace

uint64_t memory_for_threads() {
  const uint64_t memory = physical_memory();
  uint64_t most = memory == 0 ? UINT64_MAX : memory / 4;
  if (const auto budget = address_space_budget()) most = std::min(most, *budget);
  return most;
}

unsigned threads_within_memory(unsigned threads, uint64_t bytes_per_thread) {
  threads = std::max(threads, 1u);
  uint64_t fit = UINT64_MAX;
  const uint64_t memory = physical_memory();
  if (memory != 0 && bytes_per_thread != 0) fit = memory / 4 / bytes_per_thread;
  // Under an address-space limit each thread's stack counts as well, and
  // the threads share half of what is left, the rest being the run's own.
  if (const auto budget = address_space_budget())
    fit = std::min(fit, *budget / (bytes_per_thread + thread_stack_size()));
  return static_cast<unsigned>(std::clamp<uint64_t>(fit, 1, threads));
}

unsigned codec_threads_within_memory(uint64_t bytes_per_thread) {
  return threads_within_memory(codec_threads(), bytes_per_thread);
}

}  // namespace quarn
