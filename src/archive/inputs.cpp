#include "archive/inputs.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <new>

#include "streams/engine/jobs.hpp"
#include "term/term.hpp"
#include "text/path_text.hpp"
#include "utils/paths.hpp"
#include "utils/threads.hpp"
#include "utils/walk.hpp"

namespace quarn {

InputFile::InputFile(File file) : file_(std::move(file)) {
  if (auto st = file_.status()) {
    status_ = *st;
  } else {
    status_failure_ = std::move(st.error());
  }
}

IoResult<InputFile> InputFile::open(const std::string& path) {
  TRY_ASSIGN(File file, File::open_read(path));
  return InputFile(std::move(file));
}

IoResult<InputFile> InputFile::open_at(int dirfd, const std::string& path) {
  TRY_ASSIGN(File file, File::open_read_at(dirfd, path));
  return InputFile(std::move(file));
}

void InputFile::read_ahead(size_t limit) {
  QUARN_ASSERT(head_.empty() && head_taken_ == 0);
  if (status_failure_) return;
  const auto stated = static_cast<uint64_t>(std::max<off_t>(status_.st_size, 0));
  limit = static_cast<size_t>(std::min<uint64_t>(stated + 1, limit));
  head_.resize(limit);
  size_t filled = 0;
  while (filled < limit) {
    auto n = file_.read({head_.data() + filled, limit - filled});
    if (!n) {
      read_failure_ = std::move(n.error());
      break;
    }
    if (*n == 0) {
      at_end_ = true;
      break;
    }
    filled += *n;
  }
  head_.resize(filled);
  if (at_end_ || read_failure_) {
    // Nothing more will be read: the descriptor is closed here, off the
    // thread that writes the archive.
    std::string name = file_.path();
    file_ = File(-1, std::move(name));
  }
}

IoResult<struct stat> InputFile::status() const {
  if (status_failure_) return unexpected(*status_failure_);
  return status_;
}

IoResult<size_t> InputFile::read(std::span<uint8_t> buf) {
  if (head_taken_ < head_.size()) {
    const size_t n = std::min(buf.size(), head_.size() - head_taken_);
    std::memcpy(buf.data(), head_.data() + head_taken_, n);
    head_taken_ += n;
    return n;
  }
  if (read_failure_) return unexpected(*read_failure_);
  if (at_end_) return size_t{0};
  return file_.read(buf);
}

IoResult<InputFile> WalkedPath::open_file() const {
  if (opened && *opened) {
    IoResult<InputFile> file = std::move(**opened);
    opened->reset();
    return file;
  }
  return InputFile::open(name);
}

namespace {

// What a batch of files reads ahead at most, and so the most of a file read
// ahead; the rest of a larger one is read when its turn comes, as on one
// thread.
constexpr size_t kReadAheadLimit = size_t{256} << 10;
// The most files a worker opens in one job: a job for each small file would
// cost more in waking the workers than the files take to read.
constexpr size_t kBatchFiles = 128;
// Paths walked ahead of the visits, a worker: two batches each. A batch
// keeps open only a file it has not read to its end, of which there is one
// at most (after it, the batch's bytes are spent), so the descriptors held
// are those of the batches in flight.
constexpr size_t kPathsAheadPerWorker = 2 * kBatchFiles;

// A file as a worker opened it ahead. No file: the open is left to the visit
// (the batch's bytes were spent, or no descriptor or memory could be had
// now, which the visit may have).
struct OpenedAhead {
  std::optional<InputFile> file;
  bool is_output = false;  // the archive being written: left out
};

// A file queued to be opened ahead. `output`: the archive's file, for a file
// whose status the walk has not read, to be left out when it is that file.
struct QueuedFile {
  std::string path;
  std::optional<FileId> output;
};

// Opens `file` in `dir`, reading up to `budget` bytes of it.
IoResult<OpenedAhead> open_ahead(int dir, const QueuedFile& file, size_t budget) {
  if (budget == 0) return OpenedAhead{};
  try {
    auto opened = InputFile::open_at(dir, file.path);
    if (!opened && (opened.error().code == std::errc::too_many_files_open ||
                    opened.error().code == std::errc::too_many_files_open_in_system))
      return OpenedAhead{};
    TRY_ASSIGN(InputFile input, std::move(opened));
    if (const auto st = input.status(); st && file.output && FileId::of(*st) == *file.output)
      return OpenedAhead{std::nullopt, true};
    input.read_ahead(budget);
    return OpenedAhead{std::move(input)};
  } catch (const std::bad_alloc&) {
    return OpenedAhead{};
  }
}

// The workers that open and read files ahead of the walk's visits, in
// batches of files next to each other in walk order, each reading up to
// kReadAheadLimit bytes.
class ReadAhead {
 public:
  explicit ReadAhead(unsigned workers)
      : paths_limit_(kPathsAheadPerWorker * workers),
        jobs_({workers, workers, kReadAheadLimit}, IoFailure::from_errno(ENOMEM)) {}

  // Whether one more path may be walked ahead of the `waiting` ones.
  bool has_room(size_t waiting) const {
    return waiting < paths_limit_ && jobs_.has_room(kReadAheadLimit);
  }

  // Queues `file` in `dir` to be opened ahead, behind the files before it.
  // Precondition: has_room.
  void add(const std::shared_ptr<const UniqueFd>& dir, QueuedFile file) {
    if (!batch_.files.empty() && (batch_.dir != dir || batch_.files.size() == kBatchFiles))
      submit_batch();
    batch_.dir = dir;
    batch_.files.push_back(std::move(file));
  }

  // The oldest file queued and not yet taken, as it was opened.
  // Precondition: one is queued.
  IoResult<OpenedAhead> take() {
    if (ready_.empty()) {
      if (jobs_.pending() == 0) submit_batch();
      // A batch's job gives every file its own result.
      auto batch = jobs_.take();
      QUARN_ASSERT(batch.has_value());
      for (auto& opened : *batch) ready_.push_back(std::move(opened));
    }
    IoResult<OpenedAhead> opened = std::move(ready_.front());
    ready_.pop_front();
    return opened;
  }

 private:
  struct Batch {
    std::shared_ptr<const UniqueFd> dir;
    std::vector<QueuedFile> files;
  };
  using Results = std::vector<IoResult<OpenedAhead>>;

  void submit_batch() {
    QUARN_ASSERT(!batch_.files.empty());
    jobs_.submit(
        [batch = std::move(batch_)]() -> IoResult<Results> {
          Results results;
          results.reserve(batch.files.size());
          size_t budget = kReadAheadLimit;
          for (const QueuedFile& file : batch.files) {
            IoResult<OpenedAhead> opened = open_ahead(batch.dir->get(), file, budget);
            if (opened && opened->file) {
              const InputFile& input = *opened->file;
              // A file left open (not read to its end) spends what is left.
              budget = input.closed() ? budget - input.ahead() : 0;
            }
            results.push_back(std::move(opened));
          }
          return results;
        },
        kReadAheadLimit);
    batch_ = Batch{};
  }

  size_t paths_limit_;
  Batch batch_;                              // queued, not yet submitted
  std::deque<IoResult<OpenedAhead>> ready_;  // taken from their batch, in order
  OrderedJobs<Results> jobs_;
};

// Links are followed when compressing, so a link whose target is missing (or
// is itself a loop of links) has nothing to archive. `err` is why following
// it failed.
bool leads_nowhere(const std::string& path, int err) {
  return (err == ENOENT || err == ENOTDIR || err == ELOOP) && is_symlink(path);
}

// Why `path` is left out of the archive, or nothing when it is archived.
// `stat_error` says why `st` is missing.
const char* skip_reason(const std::string& path, const std::optional<struct stat>& st,
                        int stat_error, bool is_root, const std::optional<FileId>& output) {
  if (!st) {
    // An input named on the command line is never passed over: its failure
    // is the writer's to report.
    if (!is_root && leads_nowhere(path, stat_error)) return "it is a symbolic link to nothing.";
    return nullptr;
  }
  if (output && FileId::of(*st) == *output) return "it is the output file.";
  if (!S_ISDIR(st->st_mode) && !S_ISREG(st->st_mode))
    return "it is not a regular file or a directory.";
  return nullptr;
}

// A path the walk has found and not yet handed on.
struct Walked {
  std::string path;
  std::optional<struct stat> status;
  const char* skip_reason;  // left out, and why
  bool opening = false;     // a worker is opening it
  bool unstated = false;    // listed as a regular file; its worker reads its status
};

// The working directory as a handle, for the workers; nothing when it
// cannot be had, and the files are then opened at their visits.
std::shared_ptr<const UniqueFd> working_directory_handle() {
  const int fd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_shared<const UniqueFd>(fd);
}

// Prints the walk's lines for `item` and visits it, with the file a worker
// opened for it.
Result<void> hand_on(Walked& item, const std::string& root, const std::optional<FileId>& output,
                     const WalkVisitor& visit, ReadAhead* ahead) {
  std::optional<IoResult<InputFile>> opened;
  if (item.opening) {
    IoResult<OpenedAhead> taken = ahead->take();
    if (!taken) {
      opened = unexpected(std::move(taken.error()));
    } else if (taken->is_output) {
      item.skip_reason = "it is the output file.";
    } else if (taken->file) {
      opened = std::move(*taken->file);
      if (item.unstated) {
        if (const auto st = (*opened)->status()) item.status = *st;
      }
    } else if (item.unstated) {
      // Left to the visit: the walk's own look at it, as on one thread.
      item.status = stat_follow(item.path);
      const int stat_error = item.status ? 0 : errno;
      item.skip_reason = skip_reason(item.path, item.status, stat_error, false, output);
    }
  }
  if (item.skip_reason) {
    print_err("Skipping '" + path_text(item.path) + "': " + item.skip_reason + "\n");
    return {};
  }
  print_info("Compressing '" + path_text(item.path) + "'.");
  // The walk does not follow links into directories (a loop could not
  // end, a tree would be archived twice): the link gets the writer's entry
  // for an empty directory, or none, and its contents are said to be left.
  const std::optional<struct stat>& st = item.status;
  if (st && S_ISDIR(st->st_mode) && item.path != root && is_symlink(item.path)) {
    print_err("Skipping the contents of '" + path_text(item.path) +
              "': it is a symbolic link to a directory.\n");
  }
  return visit(WalkedPath{item.path, st, &opened});
}

// Walks one input and visits its paths in order. With `ahead`, the walk runs
// ahead of the visits while `ahead` has room, and the regular files it finds
// are opened by the workers; every one is visited before this returns, so
// no job refers to this input's directory afterwards.
Result<void> walk_input(const std::string& input, const std::optional<FileId>& output,
                        const WalkVisitor& visit, ReadAhead* ahead) {
  TRY_ASSIGN(WorkingDirGuard guard, enter_parent_directory(input));
  const std::string root = path_file_name(input);
  const std::shared_ptr<const UniqueFd> dir = ahead ? working_directory_handle() : nullptr;
  DirectoryWalker walker(root);
  std::deque<Walked> waiting;
  // A failure of the walk itself comes after the paths found before it.
  std::optional<AppError> walk_failure;
  bool walked_all = false;
  for (;;) {
    while (!walked_all && (waiting.empty() || (dir && ahead->has_room(waiting.size())))) {
      auto next = walker.next();
      if (!next) {
        walk_failure = std::move(next.error());
        walked_all = true;
      } else if (!*next) {
        walked_all = true;
      } else {
        std::string& path = **next;
        if (dir && walker.listed_regular()) {
          // No link to follow: the worker's status after the open says all
          // the walk's would.
          ahead->add(dir, {path, output});
          waiting.push_back(Walked{std::move(path), std::nullopt, nullptr, true, true});
          continue;
        }
        const std::optional<struct stat> st = stat_follow(path);
        const int stat_error = st ? 0 : errno;
        const char* reason = skip_reason(path, st, stat_error, path == root, output);
        const bool opening = dir && !reason && st && S_ISREG(st->st_mode);
        if (opening) ahead->add(dir, {path, std::nullopt});
        waiting.push_back(Walked{std::move(path), st, reason, opening});
      }
    }
    if (waiting.empty()) break;
    Walked item = std::move(waiting.front());
    waiting.pop_front();
    TRY(hand_on(item, root, output, visit, ahead));
  }
  if (walk_failure) return unexpected(std::move(*walk_failure));
  return guard.restore();
}

}  // namespace

Result<void> walk_inputs(const std::vector<std::string>& files, const std::optional<FileId>& output,
                         const WalkVisitor& visit) {
  // One thread reads as it visits: nothing is gained by reading ahead.
  std::optional<ReadAhead> ahead;
  // A worker holds up to two batches of what is read ahead.
  if (const unsigned workers = codec_threads_within_memory(2 * kReadAheadLimit); workers > 1)
    ahead.emplace(workers);
  for (const std::string& input : files)
    TRY(walk_input(input, output, visit, ahead ? &*ahead : nullptr));
  return {};
}

}  // namespace quarn
