// Entry files written on the codec workers while the main thread goes on
// reading the archive. The main thread still resolves every name, asks every
// question, makes room and creates every directory, link and pipe, in
// archive order; a regular file whose place is ready becomes a job that
// creates the file through its parent's handle, writes it and sets its mode
// and time. Jobs complete in archive order: their lines are printed and
// they are counted as they are taken back, so what the user sees is what
// one thread shows.
//
// The rules that keep results those of one thread:
//  - a file whose parent exists is queued without a look at its name: its
//    job creates it only if the name is free (O_CREAT | O_EXCL), changing
//    nothing otherwise, and a name found taken comes back to the main thread,
//    which asks about it, makes room and writes the file in its turn, once
//    every entry before it has completed (`put`). So whatever an entry
//    removes or replaces, it does so after the entries before it;
//  - an entry whose parent is still missing, or whose name or a directory
//    on its way is a file still queued, waits until every entry before it
//    has completed (`must_wait`), and so does a directory whose name is
//    found taken (`Extraction::room_if_free`);
//  - every entry the main thread handles itself waits the same way (the
//    unpackers `drain` first), but a directory whose name is free: it is made
//    at once (`made_here`), its line printed in its turn, and removed should
//    an entry before it fail;
//  - entries are queued in batches, one job each, so that the engine's cost
//    is paid once for many small files; a batch keeps a directory's entries
//    together as far as it can, so that workers seldom create files in one
//    directory at once, and stops at its first failure;
//  - a failure of the main thread's own work waits for the entries before it,
//    whose first failure wins (`in_order`); after a failure, the files that
//    jobs of later entries created are removed, and the failing entry's file
//    stays as one thread leaves it.
// With one codec thread nothing runs elsewhere: every entry is the main
// thread's, as it always was.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "archive/extract.hpp"
#include "error/error.hpp"
#include "streams/engine/jobs.hpp"
#include "utils/bytes.hpp"
#include "utils/fs.hpp"

namespace quarn {

// One line an entry prints once it is complete: a progress line through
// `print_info_line` (its prefix included), or text through `print_out`.
struct EntryLine {
  bool info = true;
  std::string text;
};

// Prints `lines` in order.
void print_entry_lines(std::vector<EntryLine>& lines);

class EntryJobs {
 public:
  // The largest entry whose data a job holds; a larger one is written by the
  // main thread as it reads it.
  static constexpr size_t kMaxHeldEntry = size_t{1} << 20;

  // Jobs for `run`'s entries on up to `threads` workers; with one, none.
  EntryJobs(Extraction& run, unsigned threads);
  // Joins the workers; after a failure, removes the files of the entries
  // after it.
  ~EntryJobs();
  EntryJobs(const EntryJobs&) = delete;
  EntryJobs& operator=(const EntryJobs&) = delete;

  // Whether file entries may go to the workers.
  bool parallel() const { return jobs_ != nullptr; }
  // Whether the entry at `target`, a file or a directory, must wait for the
  // entries before it (see above). Never looks at what is at the name.
  bool must_wait(const Target& target);
  // Completes every entry queued, in order: prints its lines, counts it, and
  // returns the first failure, which stays the answer from then on.
  Result<void> drain();
  // The main thread's own work on an entry: when it failed, the entries
  // before it complete first, and their first failure wins.
  Result<void> in_order(Result<void> work);
  // Makes an entry's place, the same way for both unpackers: a file for the
  // workers (`to_worker`) gets a room whose name its job looks at; a
  // directory made at once (`directory_here`) gets one if its name is free;
  // any other entry, and one whose name is taken, waits for every entry
  // before it and gets its room from `make_room`. `prepare` resolves the
  // entry's target, again whenever entries before it completed in between.
  // No room: the entry is left alone.
  Result<std::optional<Room>> place(Extraction& run, bool to_worker, bool directory_here,
                                    const std::function<IoResult<Target>()>& prepare,
                                    std::optional<std::string_view> link_source = std::nullopt);

  // What a job writes into the file it created, given the job's buffer; runs
  // on a worker.
  using Write = std::function<IoResult<void>(File&, std::span<const uint8_t>)>;
  // Queues the file entry `room` (a file whose parent exists, usually of
  // `Extraction::presume_free`): created, written by `write`, given `meta`
  // and finished on a worker; if its name is taken, on the main thread in
  // its turn, as one thread would. `lines` are
  // printed when it completes, or, with `lines_first`, also before its
  // failure. `weight`: the memory the job holds, up to kMaxHeldEntry.
  // `buffer`, if any, is handed to `write`, and comes back to `take_buffer`
  // once the job is done.
  Result<void> submit(Room room, const EntryMetadata& meta, std::vector<EntryLine> lines,
                      bool lines_first, size_t weight, Write write, UninitializedBytes buffer = {});
  // An entry the main thread has just made at `target` (a directory whose
  // name was free, `id` what it is) while jobs are in flight: its lines are
  // printed and it is counted in order, and it is removed should an entry
  // before it fail. With nothing in flight, at once.
  Result<void> made_here(const Target& target, std::optional<FileId> id,
                         std::vector<EntryLine> lines, bool lines_first);
  // A buffer of a finished job, empty but with its capacity, or a new one.
  UninitializedBytes take_buffer(size_t size) { return pool_.take(size); }

 private:
  // Entries queued together run as one job, so that the engine's cost is
  // paid once for many small files: up to this much data or this many, the
  // entries of one directory kept together up to the larger bounds.
  static constexpr size_t kBatchWeight = size_t{64} << 10;
  static constexpr size_t kBatchEntries = 32;
  static constexpr size_t kDirectoryBatchWeight = size_t{256} << 10;
  static constexpr size_t kDirectoryBatchEntries = 128;

  static uint64_t name_key(std::string_view name) { return std::hash<std::string_view>{}(name); }

  struct Item {
    uint64_t seq;
    std::optional<Room> room;  // nothing: an entry the main thread made
    EntryMetadata meta;
    Write write;
    UninitializedBytes buffer;
  };
  // What became of one entry of a job: written (or failed), or found taken,
  // in which case the job gives back what the main thread needs to write it.
  struct Outcome {
    IoResult<void> written;
    std::optional<Room> taken;
    EntryMetadata meta;
    Write write;
    UninitializedBytes buffer;
  };
  // A job's result, always taken back: the outcome of each entry it ran, in
  // order, up to its first failure.
  struct Done {
    uint64_t first_seq = 0;
    std::vector<Outcome> outcomes;
  };
  struct Record {
    std::vector<EntryLine> lines;
    bool lines_first;
    std::optional<uint64_t> name;  // the key of its resolved name, while in flight
  };
  struct Created {
    std::shared_ptr<const UniqueFd> dir;
    std::string leaf;
    std::optional<FileId> id;
    bool directory;
  };
  // Entries queued together, and what they made: written by the one worker
  // that runs them (or by the main thread before), read once it is done.
  struct Batch {
    uint64_t first_seq = 0;                             // its first entry's number
    std::vector<Item> items;                            // let go by its job once they ran
    std::vector<std::pair<uint64_t, Created>> created;  // by entry number
  };
  // An empty batch with room for the entries most batches hold, so that
  // they are not moved as it grows.
  static std::shared_ptr<Batch> new_batch() {
    auto batch = std::make_shared<Batch>();
    batch->items.reserve(kBatchEntries);
    return batch;
  }
  // Queues the entries gathered so far as one job.
  IoResult<void> flush_batch();
  IoResult<void> put(Done done);
  // The entry of `record`, whose name its job found taken, written by the
  // main thread as one thread would: asked about, room made, written.
  Result<void> write_in_turn(Record& record, Outcome& outcome);
  // A failure passed on by the engine, as the entries' first failure.
  Result<void> settled(IoResult<void> outcome) const;
  void remove_after_failure();

  Extraction& run_;
  SizedBufferPool<UninitializedBytes> pool_{0};
  std::deque<Record> records_;                  // of the entries queued, oldest first
  std::shared_ptr<Batch> batch_ = new_batch();  // queued, not yet a job
  std::deque<std::shared_ptr<Batch>> batches_;  // jobs not yet taken back, oldest first
  size_t batch_weight_ = 0;
  // The names of the files in flight, as keys (name_key), each with how
  // many entries of that name are in flight. Two names with one key make an
  // entry wait that need not: slower, never wrong.
  std::unordered_map<uint64_t, uint32_t> in_flight_;
  bool in_flight(std::string_view name) const { return in_flight_.count(name_key(name)) > 0; }
  // A parent no name in flight lies on the way to, or is: most entries share
  // the last one's parent, whose way need not be looked up again. Nothing
  // once a name queued since might be on it.
  std::optional<std::string> clear_parent_;
  uint64_t next_seq_ = 0;
  const void* batch_dir_ = nullptr;  // the parent of the batch's last file
  // The batch's group in the engine: its first file's parent; 0, none yet.
  uint64_t batch_group_ = 0;
  std::optional<AppError> failure_;
  bool failed_too_large_ = false;  // the failure was a write past the file-size limit
  uint64_t failed_seq_ = 0;
  // Last, so its workers are joined before the rest goes.
  std::unique_ptr<PutInOrder<Done>> jobs_;
};

}  // namespace quarn
