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

}  // namespace

void print_entry_lines(std::vector<EntryLine>& lines) {
  for (EntryLine& line : lines) {
    if (line.info) {
      print_info_line(line.text);
    } else {
      print_out(line.text);
    }
  }
}

EntryJobs::EntryJobs(Extraction& run, unsigned threads) : run_(run) {
  if (threads <= 1) return;
  const unsigned workers = threads_within_memory(threads, (kQueuedPerWorker + 1) * kMaxHeldEntry);
  if (workers <= 1) return;
  run_.defer_file_creation();
  const JobLimits limits{workers, kQueuedPerWorker * workers, kMaxHeldEntry};
  // Enough for the buffers of every entry that jobs in flight may hold.
  pool_ = BufferPool(limits.full_jobs() * kBatchEntries);
  jobs_ = std::make_unique<PutInOrder<Done>>(limits, IoFailure::from_errno(ENOMEM),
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
  TRY(flush_batch());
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
  QUARN_ASSERT(jobs_ && room.target().parent_exists() && !failure_ && weight <= kMaxHeldEntry);
  if (batch_weight_ + weight > kMaxHeldEntry) TRY(flush_batch());
  std::string name = room.target().resolved_name();
  in_flight_.insert(name);
  records_.push_back({std::move(lines), lines_first, std::move(name)});
  batch_.push_back({next_seq_++, std::move(room), meta, std::move(write), std::move(buffer)});
  batch_weight_ += weight;
  if (batch_weight_ >= kBatchWeight || batch_.size() >= kBatchEntries) TRY(flush_batch());
  return {};
}

Result<void> EntryJobs::made_here(const Target& target, std::vector<EntryLine> lines,
                                  bool lines_first) {
  if (records_.empty()) {
    print_entry_lines(lines);
    run_.count_entry();
    return {};
  }
  const uint64_t seq = next_seq_++;
  // Removed, should an entry before it fail; nothing written waits for it.
  struct stat st {};
  std::optional<FileId> id;
  if (::fstatat(target.parent_fd(), target.leaf().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    id = FileId::of(st);
  {
    const std::lock_guard lock(created_mutex_);
    created_[seq] = Created{target.parent_handle(), target.leaf(), id, true};
  }
  records_.push_back({std::move(lines), lines_first, std::string()});
  batch_.push_back({seq, std::nullopt, {}, nullptr, {}});
  if (batch_.size() >= kBatchEntries) TRY(flush_batch());
  return {};
}

IoResult<void> EntryJobs::flush_batch() {
  if (batch_.empty()) return {};
  // A std::function is copied: the move-only items are shared.
  auto items = std::make_shared<std::vector<Item>>(std::move(batch_));
  batch_.clear();
  const size_t weight = std::max<size_t>(batch_weight_, 1);
  batch_weight_ = 0;
  auto job = [this, items]() -> IoResult<Done> {
    Done done;
    done.first_seq = items->front().seq;
    for (Item& item : *items) {
      if (!item.room) {
        done.written.emplace_back();  // made by the main thread
        continue;
      }
      IoResult<void> written = [&]() -> IoResult<void> {
        TRY_ASSIGN(NewFile file, ExtractRoot::create_file_in_parent(*item.room));
        remember_created(item.seq, item.room->target(), file.file);
        TRY(item.write(file.file, item.buffer));
        return ExtractRoot::finish_file(std::move(file), item.meta);
      }();
      done.buffers.push_back(std::move(item.buffer));
      const bool failed = !written;
      done.written.push_back(std::move(written));
      // As on one thread, nothing after a failure is created.
      if (failed) break;
    }
    return done;
  };
  return jobs_->submit(std::move(job), std::min(weight, kMaxHeldEntry));
}

IoResult<void> EntryJobs::put(Done done) {
  QUARN_ASSERT(!failure_);
  for (std::vector<uint8_t>& buffer : done.buffers) pool_.give(std::move(buffer));
  for (size_t i = 0; i < done.written.size(); ++i) {
    QUARN_ASSERT(!records_.empty());
    Record record = std::move(records_.front());
    records_.pop_front();
    if (!record.name.empty()) in_flight_.erase(in_flight_.find(record.name));
    const uint64_t seq = done.first_seq + i;
    {
      const std::lock_guard lock(created_mutex_);
      created_.erase(seq);
    }
    if (record.lines_first) print_entry_lines(record.lines);
    IoResult<void>& written = done.written[i];
    if (!written) {
      failure_ = written.error();
      failed_seq_ = seq;
      return unexpected(std::move(written).error());
    }
    if (!record.lines_first) print_entry_lines(record.lines);
    run_.count_entry();
  }
  return {};
}

void EntryJobs::remember_created(uint64_t seq, const Target& target, const File& file) {
  struct stat st {};
  std::optional<FileId> id;
  if (::fstat(file.fd(), &st) == 0) id = FileId::of(st);
  const std::lock_guard lock(created_mutex_);
  created_[seq] = Created{target.parent_handle(), target.leaf(), id, false};
}

void EntryJobs::remove_after_failure() {
  const std::lock_guard lock(created_mutex_);
  // The latest first: a directory goes after the files made in it.
  for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
    const auto& [seq, created] = *it;
    if (seq <= failed_seq_) continue;
    struct stat st {};
    const int dir = created.dir->get();
    if (::fstatat(dir, created.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (created.id && !(FileId::of(st) == *created.id)) continue;
    (void)::unlinkat(dir, created.leaf.c_str(), created.directory ? AT_REMOVEDIR : 0);
  }
  created_.clear();
}

}  // namespace quarn
