// For unit tests: the codec thread count for one test, loaded from
// QUARN_THREADS as the program does; the count before is loaded back
// afterwards.
#pragma once

#include <stdlib.h>

#include <string>

#include "error/error.hpp"
#include "utils/threads.hpp"

namespace quarn::test {

class CodecThreads {
 public:
  explicit CodecThreads(unsigned n) : before_(codec_threads()) { load(n); }
  ~CodecThreads() { load(before_); }
  CodecThreads(const CodecThreads&) = delete;
  CodecThreads& operator=(const CodecThreads&) = delete;

 private:
  static void load(unsigned n) {
    ::setenv("QUARN_THREADS", std::to_string(n).c_str(), 1);
    QUARN_ASSERT(load_codec_threads());
    ::unsetenv("QUARN_THREADS");
  }
  unsigned before_;
};

}  // namespace quarn::test
