// The ZIP reader with extraction: arbitrary bytes held in a MemorySource and
// unpacked with `unpack_zip_archive` into a private scratch directory under
// the AlwaysYes policy. Nothing may crash, and nothing may appear outside the
// output directory. Every entry's content is also read through the parallel
// decoder (in marker chunks of 1 KiB, waiting for each), which must give the
// bytes and the failure of the entry decoder of one thread.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/zip/zip.hpp"
#include "archive/zip/zip_reader.hpp"
#include "fuzz_support.hpp"

namespace {

// Content beyond this is not compared: bombs would make the run slow.
constexpr size_t kOutputCap = 1 << 20;
constexpr size_t kMarkerChunk = 1024;
constexpr uint64_t kMaxEntries = 16;

quarn::fuzz::ReadOutcome read_all(quarn::ByteSource& content) {
  return quarn::fuzz::read_all(content, 16384, kOutputCap);
}

void parallel_and_one_thread_agree(quarn::RandomAccessSource& source) {
  auto reader = quarn::zip::ZipReader::open(source);
  if (!reader) return;
  quarn::zip::EntryDecoder decoder;
  // Data ending at 0: every entry of two chunks or more, wherever it lies.
  quarn::zip::ParallelEntries parallel(quarn::kGzipMarkerThreads, 0, kMarkerChunk, true);
  for (uint64_t i = 0; i < std::min(reader->entry_count(), kMaxEntries); ++i) {
    auto located = reader->locate(i);
    if (!located) return;
    const quarn::fuzz::ReadOutcome one =
        read_all(*quarn::zip::open_content(source, *located, decoder, quarn::zip::Reads::Windowed));
    const quarn::fuzz::ReadOutcome many = read_all(*quarn::zip::open_content(
        source, *located, decoder, quarn::zip::Reads::Concurrent, &parallel));
    const size_t common = std::min(one.bytes.size(), many.bytes.size());
    FUZZ_CHECK(std::equal(one.bytes.begin(),
                          one.bytes.begin() + static_cast<std::ptrdiff_t>(common),
                          many.bytes.begin()));
    if (!one.capped && !many.capped)
      FUZZ_CHECK(one.bytes.size() == many.bytes.size() && one.failure == many.failure);
  }
}

}  // namespace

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
  parallel_and_one_thread_agree(source);
  return 0;
}
