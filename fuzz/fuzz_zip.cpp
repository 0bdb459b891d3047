// The ZIP reader with extraction: arbitrary bytes held in a MemorySource and
// unpacked with `unpack_zip_archive` into a private scratch directory under
// the AlwaysYes policy. Nothing may crash, and nothing may appear outside the
// output directory.
#include <cstdint>
#include <vector>

#include "archive/zip/zip.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  quarn::fuzz::init_process(*argc, *argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static quarn::fuzz::ExtractionScratch scratch;
  quarn::MemorySource source(std::vector<uint8_t>(data, data + size));
  scratch.enter();
  (void)quarn::unpack_zip_archive(source, ".", quarn::PromptPolicy::AlwaysYes, std::nullopt);
  scratch.check_and_reset();
  return 0;
}
