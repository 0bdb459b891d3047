// Fatal signals: what SIGINT, SIGTERM and SIGHUP do to a run. The handler
// removes the files the run is writing and has not finished (each registered
// with `RemoveOnSignal`: an output, or the entry files the unpacking workers
// write at once), and the process dies by the same signal, so that
// the shell sees 130, 143 or 129. Nothing else is undone. A handler installed
// later in front of this one (the status meter's, which erases the line)
// passes the signal on to it.
//
// The handler does only async-signal-safe work: the file is registered
// beforehand as a directory descriptor and a name (the working directory
// changes while an archive is built, so a relative path would not do), and it
// is removed only while that name still is the file registered. Worker
// threads run with every signal blocked (`start_thread`), so the handler runs
// on the main thread; a worker registers and releases its files under
// `HoldSignals`, and when a signal came meanwhile the worker whose hold ends
// last removes the files and dies by it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "utils/fs.hpp"
#include "utils/threads.hpp"

namespace quarn {

// The files that can be registered at once: one per codec thread, the main
// thread's and one to spare.
inline constexpr size_t kMaxRegisteredFiles = kMaxCodecThreads + 2;

// Installs the handler for the three signals; one that is ignored when the
// process starts (nohup, a background job) stays ignored. Called once, first
// thing in the process.
void install_signal_handlers();

// While one lives, the three signals wait: one that arrives meanwhile takes
// effect when the last holder ends. It spans the few system calls between
// creating a file and registering it, or between removing a registered file
// and forgetting it, so that no signal falls in between.
class HoldSignals {
 public:
  HoldSignals();
  ~HoldSignals();
  HoldSignals(const HoldSignals&) = delete;
  HoldSignals& operator=(const HoldSignals&) = delete;
};

// The registration of the file being written: `leaf` in the directory `dir`,
// which stays open while it is registered. A fatal signal removes it as long
// as the name still leads to the file `id` (any file when `id` is unknown).
// Up to kMaxRegisteredFiles at a time, from any thread; register each under
// `HoldSignals` together with its creation. Destroying the registration, or
// `release()`, keeps the file.
class RemoveOnSignal {
 public:
  RemoveOnSignal() = default;
  RemoveOnSignal(std::shared_ptr<const UniqueFd> dir, std::string_view leaf,
                 std::optional<FileId> id);
  RemoveOnSignal(RemoveOnSignal&& other) noexcept;
  RemoveOnSignal& operator=(RemoveOnSignal&& other) noexcept;
  RemoveOnSignal(const RemoveOnSignal&) = delete;
  RemoveOnSignal& operator=(const RemoveOnSignal&) = delete;
  ~RemoveOnSignal();

  // The file is complete: a signal leaves it.
  void release();
  // Removes the file now, if the name still leads to it, and forgets it; the
  // errno of a failed removal, or 0.
  int remove_now();

 private:
  std::shared_ptr<const UniqueFd> dir_;  // null when nothing is registered
  size_t slot_ = 0;
};

}  // namespace quarn
