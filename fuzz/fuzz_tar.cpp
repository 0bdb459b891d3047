// The tar reader with extraction: arbitrary bytes unpacked with
// `unpack_tar_archive` into a private scratch directory under the AlwaysYes
// policy, read in short pieces. Nothing may crash, and nothing may appear
// outside the output directory.
#include <cstdint>
#include <memory>

#include "archive/tar/tar.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  quarn::fuzz::init_process(*argc, *argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static quarn::fuzz::ExtractionScratch scratch;
  // The first byte picks the source's piece size, so that headers and data
  // arrive split at every place; 0 keeps the whole input in one read.
  if (size == 0) return 0;
  const size_t piece = data[0] == 0 ? 0 : data[0];
  auto source = std::make_unique<quarn::fuzz::SpanSource>(std::span(data + 1, size - 1), piece);
  scratch.enter();
  (void)quarn::unpack_tar_archive(*source, ".", quarn::PromptPolicy::AlwaysYes, std::nullopt);
  scratch.check_and_reset();
  return 0;
}
