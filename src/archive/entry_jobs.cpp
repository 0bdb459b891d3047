#include "archive/entry_jobs.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "term/term.hpp"
#include "utils/threads.hpp"

namespace quarn {

namespace {

// Full jobs waiting behind each running one: the main thread reads ahead
// while the oldest job, a slow one, keeps the next from completing.
constexpr size_t kQueuedPerWorker = 2;

// Whether `sig` would take its default action on this thread.
bool signal_takes_default_action(int sig) {
  struct sigaction current {};
  sigset_t blocked;
  if (::sigaction(sig, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return false;
  return ::pthread_sigmask(SIG_BLOCK, nullptr, &blocked) == 0 && sigismember(&blocked, sig) == 0;
}

void print_lines(std::vector<EntryLine>& lines) {
  for (EntryLine& line : lines) {
    if (line.info) {
      print_info_line(line.text);
    } else {
      print_out(line.text);
    }
  }
}

}  // namespace

EntryJobs::EntryJobs(Extraction& run, unsigned threads) : run_(run) {
  if (threads <= 1) return;
  const unsigned workers =
      std::min(threads, codec_threads_within_memory((kQueuedPerWorker + 1) * kMaxHeldEntry));
  if (workers <= 1) return;
  run_.defer_file_creation();
  jobs_ = std::make_unique<OrderedJobs<Done>>(
      JobLimits{workers, kQueuedPerWorker * workers, kMaxHeldEntry}, IoFailure::from_errno(ENOMEM),
      [this](Done done) { return put(std::move(done)); });
}

EntryJobs::~EntryJobs() {
  // Running jobs finish, the others are dropped.
  jobs_.reset();
  if (!failure_) return;
  remove_after_failure();
  // One thread's write past the file-size limit raises SIGXFSZ, whose default
  // action ends the process; a worker, with every signal blocked, gets EFBIG.
  // The run ends as one thread's would, now that the later files are gone.
  if (failure_->code == std::errc::file_too_large && signal_takes_default_action(SIGXFSZ))
    ::raise(SIGXFSZ);
}

bool EntryJobs::must_wait(const Target& target) const {
  if (records_.empty()) return false;
  if (!target.parent_exists() || target.existing()) return true;
  // The name itself, or a directory on its way, is a file being written.
  const std::string name = target.resolved_name();
  for (size_t end = name.find('/'); end != std::string::npos; end = name.find('/', end + 1))
    if (in_flight_.count(name.substr(0, end)) > 0) return true;
  return in_flight_.count(name) > 0;
}

Result<void> EntryJobs::drain() {
  if (failure_) return unexpected(*failure_);
  if (!jobs_) return {};
  TRY(jobs_->drain());
  return {};
}

Result<void> EntryJobs::in_order(Result<void> work) {
  if (!work) TRY(drain());
  return work;
}

Result<void> EntryJobs::submit(Room room, const EntryMetadata& meta, std::vector<EntryLine> lines,
                               bool lines_first, size_t weight, Write write,
                               std::vector<uint8_t> buffer) {
  QUARN_ASSERT(jobs_ && room.target().parent_exists() && !failure_);
  const uint64_t seq = next_seq_++;
  std::string name = room.target().resolved_name();
  in_flight_.insert(name);
  records_.push_back({std::move(lines), lines_first, std::move(name)});
  // A std::function is copied: the move-only parts are shared.
  auto state = std::make_shared<Room>(std::move(room));
  auto data = std::make_shared<std::vector<uint8_t>>(std::move(buffer));
  auto job = [this, seq, state, data, meta, write = std::move(write)]() -> IoResult<Done> {
    Done done{seq, {}, {}};
    done.written = [&]() -> IoResult<void> {
      TRY_ASSIGN(NewFile file, ExtractRoot::create_file_in_parent(*state));
      remember_created(seq, state->target(), file.file);
      TRY(write(file.file, *data));
      return ExtractRoot::finish_file(std::move(file), meta);
    }();
    done.buffer = std::move(*data);
    return done;
  };
  TRY(jobs_->submit(std::move(job), weight));
  return {};
}

IoResult<void> EntryJobs::put(Done done) {
  QUARN_ASSERT(!records_.empty() && !failure_);
  Record record = std::move(records_.front());
  records_.pop_front();
  in_flight_.erase(in_flight_.find(record.name));
  {
    const std::lock_guard lock(created_mutex_);
    created_.erase(done.seq);
  }
  pool_.give(std::move(done.buffer));
  if (record.lines_first) print_lines(record.lines);
  if (!done.written) {
    failure_ = done.written.error();
    failed_seq_ = done.seq;
    return unexpected(std::move(done.written).error());
  }
  if (!record.lines_first) print_lines(record.lines);
  run_.count_entry();
  return {};
}

void EntryJobs::remember_created(uint64_t seq, const Target& target, const File& file) {
  struct stat st {};
  std::optional<FileId> id;
  if (::fstat(file.fd(), &st) == 0) id = FileId::of(st);
  const std::lock_guard lock(created_mutex_);
  created_[seq] = Created{target.parent_handle(), target.leaf(), id};
}

void EntryJobs::remove_after_failure() {
  const std::lock_guard lock(created_mutex_);
  for (const auto& [seq, created] : created_) {
    if (seq <= failed_seq_) continue;
    struct stat st {};
    const int dir = created.dir->get();
    if (::fstatat(dir, created.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (created.id && !(FileId::of(st) == *created.id)) continue;
    (void)::unlinkat(dir, created.leaf.c_str(), 0);
  }
  created_.clear();
}

}  // namespace quarn
