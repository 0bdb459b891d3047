// Shared pieces of the fuzz targets: a ByteSource over the fuzzer's bytes,
// a per-process extraction directory that is checked for escapes and emptied
// after every input, and the process set-up (silent standard output, no root).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "streams/streams.hpp"

namespace quarn::fuzz {

// Stops the process so that libFuzzer records the input as a crash.
#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

// Reads a byte range in pieces of at most `chunk` bytes (0: no limit), so
// that readers above it meet short reads at arbitrary places.
class SpanSource final : public ByteSource {
 public:
  explicit SpanSource(std::span<const uint8_t> data, size_t chunk = 0)
      : data_(data), chunk_(chunk) {}
  IoResult<size_t> read(std::span<uint8_t> buf) override;

 private:
  std::span<const uint8_t> data_;
  size_t chunk_;
  size_t pos_ = 0;
};

// A sink that keeps everything written to it.
class VectorSink final : public ByteSink {
 public:
  explicit VectorSink(std::vector<uint8_t>& out) : out_(out) {}
  IoResult<size_t> write(std::span<const uint8_t> data) override {
    out_.insert(out_.end(), data.begin(), data.end());
    return data.size();
  }
  IoResult<void> flush() override { return {}; }
  IoResult<void> finish() override { return {}; }

 private:
  std::vector<uint8_t>& out_;
};

// What reading a source to its end gave: its bytes (at most `cap`, then
// `capped`) and the text of the failure that ended it, if one did.
struct ReadOutcome {
  std::vector<uint8_t> bytes;
  std::string failure;
  bool capped = false;
};
ReadOutcome read_all(ByteSource& source, size_t read_size, size_t cap);

// Points standard output at /dev/null (progress lines are noise here) and,
// when running as root, becomes nobody so that a write escaping the
// extraction directory cannot reach anything that matters; stays root (with
// a note) when nobody could not reach the paths in argv.
void init_process(int argc, char** argv);

// A directory tree private to this process: {root}/guard1/guard2/out. While
// an input is unpacked the working directory is out, so that "." is the
// output directory as on a command line without -o; between inputs it is
// the fuzzer's own again (its paths may be relative). After each input the
// guards must hold nothing but the next level, and out is emptied. The tree
// goes when the process exits normally.
class ExtractionScratch {
 public:
  ExtractionScratch();
  ~ExtractionScratch();
  ExtractionScratch(const ExtractionScratch&) = delete;
  ExtractionScratch& operator=(const ExtractionScratch&) = delete;
  // Moves the working directory into out.
  void enter();
  // Moves back, aborts when anything appeared beside out or its guards, then
  // empties out.
  void check_and_reset();

 private:
  std::string root_;
  std::string out_;
  int home_ = -1;  // the working directory to return to
};

}  // namespace quarn::fuzz
