#include "archive/entry_jobs.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "term/term.hpp"
#include "utils/threads.hpp"

namespace quarn {

namespace {

// Full jobs waiting behind each running one: the main thread reads ahead
// while the oldest job, a slow one, keeps the next from completing.
constexpr size_t kQueuedPerWorker = 2;

// Workers creating files in one directory at once: the kernel creates them
// one at a time under the directory's lock, and more workers there only spin
// on it, where they could be writing the files of other directories. Each
// file's writing, mode and time are done outside the lock, which three keep
// busier than two (the small tree's 16,511-file directory at 15 CPUs: the
// whole unpacking 0.65 s with three, 0.66 with four, 0.70 with two).
constexpr unsigned kWorkersPerDirectory = 3;

// Whether `sig` would take its default action on this thread.
bool signal_takes_default_action(int sig) {
  struct sigaction current {};
  sigset_t blocked;
  if (::sigaction(sig, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return false;
  return ::pthread_sigmask(SIG_BLOCK, nullptr, &blocked) == 0 && sigismember(&blocked, sig) == 0;
}

// While one lives, a write past the file-size limit on this thread fails
// with EFBIG instead of ending the process, where it would.
class IgnoreFileSizeSignal {
 public:
  IgnoreFileSizeSignal() {
    if (!signal_takes_default_action(SIGXFSZ)) return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ignoring_ = ::sigaction(SIGXFSZ, &ignore, &previous_) == 0;
  }
  ~IgnoreFileSizeSignal() {
    if (ignoring_) ::sigaction(SIGXFSZ, &previous_, nullptr);
  }
  IgnoreFileSizeSignal(const IgnoreFileSizeSignal&) = delete;
  IgnoreFileSizeSignal& operator=(const IgnoreFileSizeSignal&) = delete;

 private:
  struct sigaction previous_ {};
  bool ignoring_ = false;
};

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
  const JobLimits limits{workers, kQueuedPerWorker * workers, kMaxHeldEntry, kWorkersPerDirectory};
  // Enough for the buffers of every entry that jobs in flight may hold.
  pool_ = SizedBufferPool<UninitializedBytes>(limits.full_jobs() * kBatchEntries);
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
  if (failed_too_large_ && signal_takes_default_action(SIGXFSZ)) ::raise(SIGXFSZ);
}

bool EntryJobs::must_wait(const Target& target) {
  if (records_.empty()) return false;
  if (!target.parent_exists()) return true;
  // A file's job, and a directory's `room_if_free`, find out themselves
  // whether the name is free. What is looked at: whether the name itself,
  // or a directory on its way, is a file being written.
  const std::string name = target.resolved_name();
  const std::string_view parent = std::string_view(name).substr(0, name.rfind('/') + 1);
  if (!clear_parent_ || *clear_parent_ != parent) {
    for (size_t end = name.find('/'); end != std::string::npos; end = name.find('/', end + 1))
      if (in_flight(std::string_view(name).substr(0, end))) return true;
    clear_parent_ = std::string(parent);
  }
  return in_flight(name);
}

Result<void> EntryJobs::settled(IoResult<void> outcome) const {
  if (outcome) return {};
  if (failure_) return unexpected(*failure_);
  return unexpected(std::move(outcome).error());
}

Result<std::optional<Room>> EntryJobs::place(Extraction& run, bool to_worker, bool directory_here,
                                             const std::function<IoResult<Target>()>& prepare,
                                             std::optional<std::string_view> link_source) {
  if (!to_worker && !directory_here) TRY(drain());
  TRY_ASSIGN(Target target, prepare());
  if ((to_worker || directory_here) && must_wait(target)) {
    TRY(drain());
    TRY_ASSIGN(target, prepare());
  }
  if (to_worker && target.parent_exists()) {
    // Its job finds out whether the name is free; if not, it comes back here.
    return std::optional<Room>(Extraction::presume_free(std::move(target)));
  }
  if (directory_here && target.parent_exists()) {
    if (std::optional<Room> room = run.room_if_free(target)) return room;
  }
  if (directory_here) {
    // Taken: asked about once the entries before it are complete.
    TRY(drain());
    TRY_ASSIGN(target, prepare());
  }
  return run.make_room(std::move(target), link_source);
}

Result<void> EntryJobs::drain() {
  if (failure_) return unexpected(*failure_);
  if (!jobs_) return {};
  TRY(settled(flush_batch()));
  TRY(settled(jobs_->drain()));
  return {};
}

Result<void> EntryJobs::in_order(Result<void> work) {
  if (!work) TRY(drain());
  return work;
}

Result<void> EntryJobs::submit(Room room, const EntryMetadata& meta, std::vector<EntryLine> lines,
                               bool lines_first, size_t weight, Write write,
                               UninitializedBytes buffer) {
  QUARN_ASSERT(jobs_ && room.target().parent_exists() && !failure_ && weight <= kMaxHeldEntry);
  const void* dir = room.target().parent_handle().get();
  if (!batch_->items.empty()) {
    // A batch that is full enough ends where a directory does.
    const bool full = batch_weight_ >= kBatchWeight || batch_->items.size() >= kBatchEntries;
    if (batch_weight_ + weight > kMaxHeldEntry || (full && dir != batch_dir_))
      TRY(settled(flush_batch()));
  }
  const std::string name = room.target().resolved_name();
  // A directory on the way to the clear parent, or the parent itself, is no
  // longer known to be clear.
  if (clear_parent_ && clear_parent_->size() > name.size() && clear_parent_->starts_with(name) &&
      (*clear_parent_)[name.size()] == '/')
    clear_parent_.reset();
  const uint64_t key = name_key(name);
  ++in_flight_[key];
  records_.push_back({std::move(lines), lines_first, key});
  batch_->items.push_back(
      {next_seq_++, std::move(room), meta, std::move(write), std::move(buffer)});
  batch_weight_ += weight;
  if (batch_group_ == 0) batch_group_ = reinterpret_cast<uintptr_t>(dir);
  batch_dir_ = dir;
  if (batch_weight_ >= kDirectoryBatchWeight || batch_->items.size() >= kDirectoryBatchEntries)
    TRY(settled(flush_batch()));
  return {};
}

Result<void> EntryJobs::made_here(const Target& target, std::optional<FileId> id,
                                  std::vector<EntryLine> lines, bool lines_first) {
  if (records_.empty()) {
    print_entry_lines(lines);
    run_.count_entry();
    return {};
  }
  const uint64_t seq = next_seq_++;
  IoResult<void> flushed;
  if (batch_->items.size() >= kBatchEntries || batch_weight_ >= kBatchWeight)
    flushed = flush_batch();
  // Removed, should an entry before it fail (this batch's or an earlier
  // one's, even the one whose flush failed); nothing written waits for it.
  batch_->created.push_back({seq, Created{target.parent_handle(), target.leaf(), id, true}});
  TRY(settled(std::move(flushed)));
  records_.push_back({std::move(lines), lines_first, std::nullopt});
  batch_->items.push_back({seq, std::nullopt, {}, nullptr, {}});
  batch_dir_ = nullptr;
  return {};
}

IoResult<void> EntryJobs::flush_batch() {
  if (batch_->items.empty()) return {};
  // A std::function is copied: the move-only batch is shared. It stays here
  // as well until its job is taken back, for what its entries made.
  std::shared_ptr<Batch> batch = std::exchange(batch_, new_batch());
  batch->first_seq = batch->items.front().seq;
  batches_.push_back(batch);
  const size_t weight = std::max<size_t>(batch_weight_, 1);
  batch_weight_ = 0;
  batch_dir_ = nullptr;
  const uint64_t group = std::exchange(batch_group_, 0);
  auto job = [batch]() -> IoResult<Done> {
    Done done;
    done.first_seq = batch->first_seq;
    done.outcomes.reserve(batch->items.size());
    for (Item& item : batch->items) {
      Outcome& outcome = done.outcomes.emplace_back();
      if (!item.room) continue;  // made by the main thread
      bool taken = false;
      outcome.written = [&]() -> IoResult<void> {
        std::optional<NewFile> file;
        if (item.room->unchecked()) {
          TRY_ASSIGN(file, ExtractRoot::create_free_file(*item.room));
          if (!file) return taken = true, IoResult<void>();
        } else {
          TRY_ASSIGN(NewFile made, ExtractRoot::create_file_in_parent(*item.room));
          file.emplace(std::move(made));
        }
        // Only this job's worker writes its batch's list while it runs.
        batch->created.push_back({item.seq, Created{item.room->target().parent_handle(),
                                                    item.room->target().leaf(), file->id, false}});
        TRY(item.write(file->file, item.buffer));
        return ExtractRoot::finish_file(std::move(*file), item.meta);
      }();
      outcome.buffer = std::move(item.buffer);
      if (!outcome.written) break;  // as on one thread, nothing after a failure is created
      if (!taken) continue;
      // Taken: the main thread writes it in its turn.
      outcome.taken = std::move(item.room);
      outcome.meta = item.meta;
      outcome.write = std::move(item.write);
    }
    // What the entries were is not needed once they ran, while the job may
    // wait long to be taken back behind a slow one.
    std::vector<Item>().swap(batch->items);
    return done;
  };
  TRY(jobs_->submit(std::move(job), std::min(weight, kMaxHeldEntry), group));
  // Finished entries are completed now: their lines come soon, their buffers
  // serve again, and fewer names are in flight.
  return jobs_->put_finished();
}

IoResult<void> EntryJobs::put(Done done) {
  QUARN_ASSERT(!failure_ && !batches_.empty() && batches_.front()->first_seq == done.first_seq);
  for (Outcome& outcome : done.outcomes)
    if (!outcome.taken) pool_.give(std::move(outcome.buffer));
  for (size_t i = 0; i < done.outcomes.size(); ++i) {
    QUARN_ASSERT(!records_.empty());
    Record record = std::move(records_.front());
    records_.pop_front();
    if (record.name) {
      const auto named = in_flight_.find(*record.name);
      if (--named->second == 0) in_flight_.erase(named);
    }
    const uint64_t seq = done.first_seq + i;
    Outcome& outcome = done.outcomes[i];
    if (outcome.taken) {
      Result<void> written = write_in_turn(record, outcome);
      pool_.give(std::move(outcome.buffer));
      if (written) continue;
      failure_ = written.error();
      failed_seq_ = seq;
      // What the engine passes on; `settled` answers with the failure itself.
      return unexpected(IoFailure::message("entry failed"));
    }
    if (record.lines_first) print_entry_lines(record.lines);
    IoResult<void>& written = outcome.written;
    if (!written) {
      failure_ = AppError(written.error());
      failed_too_large_ = written.error().code == std::errc::file_too_large;
      failed_seq_ = seq;
      return unexpected(std::move(written).error());
    }
    if (!record.lines_first) print_entry_lines(record.lines);
    run_.count_entry();
  }
  // Complete: nothing it made is removed now. (A failed batch stays, for
  // what its entries after the failure made.)
  batches_.pop_front();
  return {};
}

Result<void> EntryJobs::write_in_turn(Record& record, Outcome& outcome) {
  TRY_ASSIGN(Target target, run_.root().prepare_again(outcome.taken->target()));
  TRY_ASSIGN(std::optional<Room> room, run_.make_room(std::move(target)));
  if (!room) return {};
  if (record.lines_first) print_entry_lines(record.lines);
  TRY_ASSIGN(NewFile file, run_.root().create_file(*room));
  IoResult<void> written = [&]() -> IoResult<void> {
    // A write past the file-size limit fails here as on a worker, so that
    // the files of later entries go before the run ends by the signal.
    const IgnoreFileSizeSignal ignore;
    TRY(outcome.write(file.file, outcome.buffer));
    return ExtractRoot::finish_file(std::move(file), outcome.meta);
  }();
  if (!written) {
    failed_too_large_ = written.error().code == std::errc::file_too_large;
    return unexpected(std::move(written).error());
  }
  if (!record.lines_first) print_entry_lines(record.lines);
  run_.count_entry();
  return {};
}

void EntryJobs::remove_after_failure() {
  std::vector<const std::pair<uint64_t, Created>*> made;
  for (const auto& batch : batches_)
    for (const auto& entry : batch->created) made.push_back(&entry);
  for (const auto& entry : batch_->created) made.push_back(&entry);
  // The latest first: a directory goes after the files made in it.
  std::sort(made.begin(), made.end(),
            [](const auto* a, const auto* b) { return a->first > b->first; });
  for (const auto* entry : made) {
    const auto& [seq, created] = *entry;
    if (seq <= failed_seq_) continue;
    struct stat st {};
    const int dir = created.dir->get();
    if (::fstatat(dir, created.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (created.id && !(FileId::of(st) == *created.id)) continue;
    (void)::unlinkat(dir, created.leaf.c_str(), created.directory ? AT_REMOVEDIR : 0);
  }
  batches_.clear();
  batch_->created.clear();
}

}  // namespace quarn
