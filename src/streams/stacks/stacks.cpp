#include "streams/stacks/stacks.hpp"

#include "streams/threaded/threaded.hpp"

namespace quarn {

namespace {

// The buffer on the file, the codec of each format from the last one up
// (`make_codec`), and the thread layer above the top codec.
template <class Stream, class Buffer, class Thread, class MakeCodec>
Result<std::unique_ptr<Stream>> build_stack(std::span<const FormatKind> formats,
                                            std::unique_ptr<Stream> file, MakeCodec make_codec) {
  std::unique_ptr<Stream> top = std::make_unique<Buffer>(std::move(file));
  for (auto kind = formats.rbegin(); kind != formats.rend(); ++kind) {
    QUARN_ASSERT(!is_archive_format(*kind));
    TRY_ASSIGN(top, make_codec(*kind, std::move(top)));
  }
  if (!formats.empty()) top = std::make_unique<Thread>(std::move(top));
  return top;
}

}  // namespace

Result<std::unique_ptr<ByteSink>> encoder_stack(std::span<const FormatKind> formats,
                                                std::unique_ptr<ByteSink> file) {
  return build_stack<ByteSink, BufferedWriter, WorkerSink>(formats, std::move(file), make_encoder);
}

Result<std::unique_ptr<ByteSource>> decoder_stack(std::span<const FormatKind> formats,
                                                  std::unique_ptr<ByteSource> file,
                                                  unsigned threads) {
  return build_stack<ByteSource, BufferedReader, ReadAheadSource>(
      formats, std::move(file), [threads](FormatKind kind, std::unique_ptr<ByteSource> inner) {
        return make_decoder(kind, std::move(inner), threads);
      });
}

}  // namespace quarn
