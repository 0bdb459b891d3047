#include "streams/stacks/stacks.hpp"

#include "streams/threaded/threaded.hpp"

namespace quarn {

namespace {

// The buffer on the file, the codec of each format from the last one up
// (`make_codec`), and the thread layer above the top codec when `threaded`.
template <class Stream, class Buffer, class Thread, class MakeCodec>
Result<std::unique_ptr<Stream>> build_stack(std::span<const FormatKind> formats,
                                            std::unique_ptr<Stream> file, MakeCodec make_codec,
                                            bool threaded) {
  std::unique_ptr<Stream> top = std::make_unique<Buffer>(std::move(file));
  for (auto kind = formats.rbegin(); kind != formats.rend(); ++kind) {
    QUARN_ASSERT(!is_archive_format(*kind));
    TRY_ASSIGN(top, make_codec(*kind, std::move(top)));
  }
  if (threaded) top = std::make_unique<Thread>(std::move(top));
  return top;
}

}  // namespace

Result<std::unique_ptr<ByteSink>> encoder_stack(std::span<const FormatKind> formats,
                                                std::unique_ptr<ByteSink> file) {
  // A lone gzip encoder only copies into its chunks and writes the compressed
  // ones out on the caller's thread: a thread in front of it adds a copy and
  // a hand-over per 128 KiB, and the submitting of chunks to the workers
  // waited on those hand-overs (200 MiB on 15 busy CPUs: filling the chunks
  // took about 40 % of the run with the thread, 10 to 20 % without).
  const bool lone_gzip = formats.size() == 1 && formats.front() == FormatKind::Gzip;
  return build_stack<ByteSink, BufferedWriter, WorkerSink>(formats, std::move(file), make_encoder,
                                                           !formats.empty() && !lone_gzip);
}

Result<std::unique_ptr<ByteSource>> decoder_stack(std::span<const FormatKind> formats,
                                                  std::unique_ptr<ByteSource> file,
                                                  unsigned threads, DecoderCores cores) {
  return build_stack<ByteSource, BufferedReader, ReadAheadSource>(
      formats, std::move(file),
      [threads, cores](FormatKind kind, std::unique_ptr<ByteSource> inner) {
        return make_decoder(kind, std::move(inner), threads, cores);
      },
      !formats.empty());
}

}  // namespace quarn
