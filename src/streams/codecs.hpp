// Stream codec internals, shared by the four codec files and the factories in
// codecs.cpp: `StreamEncoder`, the base of every encoder (its output buffer
// and the write/flush/finish driving), `DecoderInput`, the input buffer every
// decoder reads the source below through, `SequenceDecoder`, the stream after
// stream reading of xz, and one factory per codec.
#pragma once

#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "streams/gzip/big_buffer.hpp"
#include "streams/streams.hpp"
#include "utils/threads.hpp"

namespace quarn {

// An encoder over the sink below: owns that sink and a 32,768-byte buffer of
// compressed output, passed down when full, on flush and at finish. A codec
// supplies one step of compression through `code`.
class StreamEncoder : public ByteSink {
 public:
  static constexpr size_t kOutputCapacity = 32768;

  // Compresses all of `data` (returns its size); output reaches the sink below
  // only as the buffer fills.
  IoResult<size_t> write(std::span<const uint8_t> data) final;
  // The codec's flush marker, the buffer passed down, then the sink below flushed.
  IoResult<void> flush() final;
  // Pending input, the codec's end of stream and `trailer()` passed down, then
  // the sink below finished.
  IoResult<void> finish() final;

 protected:
  enum class Action { Run, Flush, Finish };
  struct Step {
    size_t consumed = 0;  // input bytes the codec took
    size_t produced = 0;  // output bytes it wrote
    bool done = false;    // Flush/Finish: the marker or end of stream is complete
  };

  explicit StreamEncoder(std::unique_ptr<ByteSink> inner);
  // One codec call on `in` into `out` (never empty). With Flush and Finish,
  // `in` is empty and the call is repeated until `done`.
  virtual IoResult<Step> code(std::span<const uint8_t> in, std::span<uint8_t> out,
                              Action action) = 0;
  // Bytes that follow the codec's end of stream (gzip's CRC and length).
  virtual IoResult<void> trailer() { return {}; }

 private:
  IoResult<Step> step(std::span<const uint8_t> in, Action action);
  IoResult<void> run_until_done(Action action);
  IoResult<void> drain();

  std::unique_ptr<ByteSink> inner_;
  std::vector<uint8_t> out_;
  size_t used_ = 0;
};

// The bytes a decoder has read from the source below and not used yet, in a
// fixed, zero-filled buffer; the source is read in whole buffers.
class DecoderInput {
 public:
  DecoderInput(std::unique_ptr<ByteSource> source, size_t capacity);

  std::span<const uint8_t> pending() const { return {buf_.data() + pos_, end_ - pos_}; }
  void consume(size_t n) {
    pos_ += n;
    offset_ += n;
  }
  // Where pending() starts in the source: the bytes consumed so far.
  uint64_t offset() const { return offset_; }
  // Reads the source when nothing is pending; false when nothing is pending
  // and the source has ended.
  IoResult<bool> fill();
  // Makes at least `n` (at most the capacity) bytes pending, moving the
  // pending ones to the front; false when the source ends first.
  IoResult<bool> ensure(size_t n);
  // Whether `pending()` starts with `bytes`, reading ahead as needed.
  IoResult<bool> starts_with(std::span<const uint8_t> bytes);
  // Reads more of the source (at most `at_most` bytes) after the pending
  // bytes, moving them to the front or growing the buffer when it is full;
  // false when the source has ended.
  IoResult<bool> read_more(size_t at_most = SIZE_MAX);
  // Reads until at least `n` bytes are pending, growing the buffer, or the
  // source ends. A read failure here is kept and returned by the read that
  // needs the bytes, so that reading ahead never brings a failure forward.
  // False when nothing more can come.
  bool read_ahead(size_t n);
  // The source's file at the same offsets, if it has one
  // (ByteSource::offsets_file).
  FileSource* offsets_file() { return source_->offsets_file(); }
  // The source has ended: nothing beyond `pending()` will come.
  bool source_ended() const { return source_ended_; }
  // Nothing pending and the source has ended: no more input will come.
  bool exhausted() const { return pos_ == end_ && source_ended_; }

 private:
  using Buffer = std::vector<uint8_t, BigAllocator<uint8_t>>;
  // When the buffer is full: room after the pending bytes, for `want` more
  // if it has to grow.
  void make_room(size_t want);
  std::unique_ptr<ByteSource> source_;
  Buffer buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  uint64_t offset_ = 0;
  bool source_ended_ = false;
  std::optional<IoFailure> failure_;  // a read ahead failed: nothing more comes
};

// A decoder of streams that follow one another (xz). After a stream's
// end, and only once its bytes are out, `next_stream` decides whether another
// stream follows; the input ending inside a stream fails with the codec's
// truncation text. The codec always decodes into a buffer of its own, a
// fixed size: how much of a damaged stream liblzma delivers before its
// failure depends on the output space of each call, and must not depend on
// the caller's read sizes.
class SequenceDecoder : public ByteSource {
 public:
  IoResult<size_t> read(std::span<uint8_t> buf) final;

 protected:
  struct Step {
    size_t consumed = 0;
    size_t produced = 0;
    bool stream_end = false;
    // The codec's text when it failed; the bytes it produced before failing
    // are still delivered, the failure comes after them.
    std::string failure;
  };

  SequenceDecoder(std::unique_ptr<ByteSource> inner, size_t capacity, const char* truncated_text);
  // One codec call on `in` into `out`.
  virtual IoResult<Step> decode(std::span<const uint8_t> in, std::span<uint8_t> out) = 0;
  // After a stream's end: restarts the codec and says true when another
  // stream follows in `input()`, false when the data ends here.
  virtual IoResult<bool> next_stream() = 0;
  DecoderInput& input() { return in_; }

 private:
  enum class State { InStream, StreamEnded, Done };
  static constexpr size_t kOutputCapacity = 64 * 1024;

  // Decodes into the output buffer while it is empty: how many bytes came.
  IoResult<size_t> decode_more();

  DecoderInput in_;
  std::vector<uint8_t> out_;
  size_t out_pos_ = 0;
  size_t out_end_ = 0;
  const char* truncated_text_;
  State state_ = State::InStream;
  std::optional<IoFailure> failure_;
};

// A decoding or encoding failure with the codec's text.
inline Unexpected<IoFailure> codec_failure(std::string text) {
  return unexpected(IoFailure::message(std::move(text)));
}

// The largest piece handed to a codec whose length fields are 32-bit.
inline constexpr size_t kMaxCodecChunk = size_t{1} << 30;

// Builds a codec layer over `inner` and runs its `init()`, the one step that
// can fail (the codec cannot allocate its state).
template <class Layer, class Interface, class Inner, class... Args>
IoResult<std::unique_ptr<Interface>> build_layer(std::unique_ptr<Inner> inner, Args... args) {
  auto layer = std::make_unique<Layer>(std::move(inner), args...);
  TRY(layer->init());
  return std::unique_ptr<Interface>(std::move(layer));
}

template <class Layer, class Interface, class Inner>
Result<std::unique_ptr<Interface>> make_layer(std::unique_ptr<Inner> inner) {
  TRY_ASSIGN(auto layer, (build_layer<Layer, Interface>(std::move(inner))));
  return layer;
}

// One factory per codec; each fails only when the codec cannot be set up.
Result<std::unique_ptr<ByteSink>> make_gzip_encoder(std::unique_ptr<ByteSink> inner);
Result<std::unique_ptr<ByteSink>> make_bzip2_encoder(std::unique_ptr<ByteSink> inner);
Result<std::unique_ptr<ByteSink>> make_xz_encoder(std::unique_ptr<ByteSink> inner);
Result<std::unique_ptr<ByteSink>> make_zstd_encoder(std::unique_ptr<ByteSink> inner);
// With more than one thread, chunks compressed independently (each after a
// sync flush) are decoded ahead on that many codec workers, in jobs of at
// least `job_input` bytes of input (smaller ones only in tests). With a
// `marker_chunk` (0: none), a member without sync flushes and of at least
// two such chunks of input is decoded in chunks of that size, each from a
// block start found in it (gzip/parallel_inflate.hpp). By default
// (kGzipMarkerChunkAuto) that is chunks from kGzipMarkerThreads threads on,
// none below: with fewer, the decoder without the window (a third of ISA-L's
// speed) does not win back what handing the chunks on costs. The chunks are
// of 256 KiB when the decoder has every thread, so that the first jobs are
// done while the output has only begun (200 MiB from `gzip -6` at 15 CPUs:
// 0.109 s against 0.125 s with 1 MiB, and 205 MiB of memory against 360);
// of 1 MiB under a `marker_threads` bound, where the decoding thread shares
// the cores with other work and fewer hand-overs measured faster (a tar of
// the benchmark's mixed tree: 0.33 s against 0.36 s with 256 KiB).
// `wait_for_chunks` (tests): the decoding thread waits for each chunk's job
// instead of going on by itself, so that results are used whatever the
// machine's speed. `marker_threads`: at most that many of `threads` decode
// marker chunks, and none when that is fewer than kGzipMarkerThreads.
inline constexpr size_t kGzipJobInput = size_t{256} << 10;
inline constexpr size_t kGzipMarkerChunkAuto = SIZE_MAX;
inline constexpr size_t kGzipMarkerChunk = size_t{1} << 20;
inline constexpr size_t kGzipMarkerChunkAlone = size_t{256} << 10;
inline constexpr unsigned kGzipMarkerThreads = 6;
inline constexpr unsigned kGzipAllThreads = UINT_MAX;
Result<std::unique_ptr<ByteSource>> make_gzip_decoder(std::unique_ptr<ByteSource> inner,
                                                      unsigned threads = codec_threads(),
                                                      size_t job_input = kGzipJobInput,
                                                      size_t marker_chunk = kGzipMarkerChunkAuto,
                                                      bool wait_for_chunks = false,
                                                      unsigned marker_threads = kGzipAllThreads);
// Decodes the blocks on `threads` codec workers; with 1, on the caller's
// thread. The output and failures do not depend on `threads`.
Result<std::unique_ptr<ByteSource>> make_bzip2_decoder(std::unique_ptr<ByteSource> inner,
                                                       unsigned threads = codec_threads());
// Decodes with liblzma's threaded decoder when `threads` is above 1.
Result<std::unique_ptr<ByteSource>> make_xz_decoder(std::unique_ptr<ByteSource> inner,
                                                    unsigned threads = codec_threads());
Result<std::unique_ptr<ByteSource>> make_zstd_decoder(std::unique_ptr<ByteSource> inner);

}  // namespace quarn
