/*
 * Drives compression and decompression layers stacked on byte sinks and sources, and builds the
 * layer that suits a format. On the way out, write(), flush() and finish() all go through step(),
 * which lets the codec append to out_ and empties that buffer into the sink below when it is full.
 * On the way in, DecoderInput holds the bytes the codec has not consumed yet, and SequenceDecoder
 * decodes them into its own buffer, from which read() serves the caller. The factories at the end
 * wrap the codec in a layer that turns a failed allocation into an ordinary failure result.
 */
#include "streams/codecs.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace quarn {

StreamEncoder::StreamEncoder(std::unique_ptr<ByteSink> inner)
    : inner_(std::move(inner)), out_(kOutputCapacity) {}

IoResult<size_t> StreamEncoder::write(std::span<const uint8_t> data) {
  const size_t total = data.size();
  while (!data.empty()) {
    // A codec may take less than it is offered, so the loop advances by s.consumed, not by the
    // chunk size: of 3 GiB, the first step sees 1 GiB and the next starts wherever that one
    // stopped.
    TRY_ASSIGN(const Step s, step(data.first(std::min(data.size(), kMaxCodecChunk)), Action::Run));
    data = data.subspan(s.consumed);
  }
  return total;
}

IoResult<void> StreamEncoder::flush() {
  TRY(run_until_done(Action::Flush));
  // The buffer has to be empty before the sink below is flushed, or the marker would stay here
  // while the lower layers have already flushed.
  TRY(drain());
  return inner_->flush();
}

IoResult<void> StreamEncoder::finish() {
  TRY(run_until_done(Action::Finish));
  TRY(trailer());
  TRY(drain());
  return inner_->finish();
}

IoResult<StreamEncoder::Step> StreamEncoder::step(std::span<const uint8_t> in, Action action) {
  // Emptying a full buffer first gives code() at least one byte of output space, as its contract
  // promises. Output that exactly fills the buffer therefore stays here until the next step or an
  // explicit drain.
  if (used_ == out_.size()) TRY(drain());
  TRY_ASSIGN(const Step s, code(in, std::span(out_).subspan(used_), action));
  used_ += s.produced;
  return s;
}

IoResult<void> StreamEncoder::run_until_done(Action action) {
  for (;;) {
    TRY_ASSIGN(const Step s, step({}, action));
    if (s.done) return {};
  }
}

IoResult<void> StreamEncoder::drain() {
  if (used_ > 0) {
    TRY(inner_->write_all({out_.data(), used_}));
    used_ = 0;
  }
  return {};
}

DecoderInput::DecoderInput(std::unique_ptr<ByteSource> source, size_t capacity)
    : source_(std::move(source)), buf_(capacity, 0) {}

IoResult<bool> DecoderInput::fill() {
  if (pos_ < end_) return true;
  if (source_ended_) return false;
  if (failure_) return unexpected(*failure_);
  TRY_ASSIGN(const size_t n, source_->read(buf_));
  pos_ = 0;
  end_ = n;
  source_ended_ = n == 0;
  return n > 0;
}

IoResult<bool> DecoderInput::ensure(size_t n) {
  QUARN_ASSERT(n <= buf_.size());
  // Fewer than n bytes are pending and n fits the buffer, so after the move at least one byte is
  // free. A read into no space could return 0 and be taken for the end of the source.
  while (end_ - pos_ < n) {
    if (source_ended_) return false;
    if (failure_) return unexpected(*failure_);
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
    TRY_ASSIGN(const size_t got, source_->read(std::span(buf_).subspan(end_)));
    end_ += got;
    source_ended_ = got == 0;
  }
  return true;
}

void DecoderInput::make_room(size_t want) {
  if (end_ < buf_.size()) return;
  // For example, in a full 64 KiB buffer with pos_ at 40 KiB, the 24 KiB pending move to the front
  // and leave 40 KiB free. With pos_ at 16 KiB, 48 KiB are pending, and the buffer grows to at
  // least 128 KiB.
  const size_t pending = end_ - pos_;
  // The pending bytes move to the front only over at least as many consumed
  // ones, so that a large pending part is not moved again and again.
  if (pos_ >= pending) {
    std::memmove(buf_.data(), buf_.data() + pos_, pending);
  } else {
    // Only the pending bytes are copied, and the rest is not cleared: a
    // decoder reading far ahead grows this to many MiB.
    Buffer larger;
    larger.resize(std::max(buf_.size() * 2, pending + want));
    std::memcpy(larger.data(), buf_.data() + pos_, pending);
    buf_ = std::move(larger);
  }
  end_ = pending;
  pos_ = 0;
}

IoResult<bool> DecoderInput::read_more(size_t at_most) {
  if (source_ended_) return false;
  if (failure_) return unexpected(*failure_);
  // SIZE_MAX means no limit; handed on as want it would overflow pending + want, while 0 leaves
  // the growth to the doubling.
  make_room(at_most == SIZE_MAX ? 0 : at_most);
  const size_t room = std::min(buf_.size() - end_, at_most);
  TRY_ASSIGN(const size_t got, source_->read(std::span(buf_).subspan(end_, room)));
  end_ += got;
  source_ended_ = got == 0;
  return got > 0;
}

bool DecoderInput::read_ahead(size_t n) {
  while (end_ - pos_ < n && !source_ended_ && !failure_) {
    auto more = read_more(n - (end_ - pos_));
    if (!more) failure_ = std::move(more).error();
  }
  // False can come with n or more bytes pending: it says that the source has nothing more to give,
  // not that the request fell short.
  return !source_ended_ && !failure_;
}

IoResult<bool> DecoderInput::starts_with(std::span<const uint8_t> bytes) {
  TRY_ASSIGN(const bool enough, ensure(bytes.size()));
  // The test of enough comes first because std::equal reads bytes.size() bytes from pending()
  // without a bound of its own.
  return enough && std::equal(bytes.begin(), bytes.end(), pending().begin());
}

SequenceDecoder::SequenceDecoder(std::unique_ptr<ByteSource> inner, size_t capacity,
                                 const char* truncated_text)
    : in_(std::move(inner), capacity), truncated_text_(truncated_text) {}

IoResult<size_t> SequenceDecoder::read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  if (out_pos_ == out_end_) {
    TRY_ASSIGN(const size_t produced, decode_more());
    if (produced == 0) return size_t{0};
  }
  const size_t n = std::min(buf.size(), out_end_ - out_pos_);
  std::copy_n(out_.data() + out_pos_, n, buf.data());
  out_pos_ += n;
  return n;
}

IoResult<size_t> SequenceDecoder::decode_more() {
  if (out_.empty()) out_.resize(kOutputCapacity);
  out_pos_ = out_end_ = 0;
  for (;;) {
    // The kept failure is tested on each pass, so one that came without output is returned at
    // once, and one that came with output on the next call that needs more; later calls get it
    // again.
    if (failure_) return unexpected(*failure_);
    if (state_ == State::Done) return size_t{0};
    if (state_ == State::StreamEnded) {
      TRY_ASSIGN(const bool another, next_stream());
      state_ = another ? State::InStream : State::Done;
      continue;
    }
    // The result is not needed: at the end of the source the codec is still called, with empty
    // input, since it may have output left to give.
    TRY(in_.fill());
    TRY_ASSIGN(const Step s, decode(in_.pending(), out_));
    in_.consume(s.consumed);
    out_end_ = s.produced;
    if (!s.failure.empty()) {
      failure_ = IoFailure::message(s.failure);
      if (s.produced > 0) return s.produced;
    } else if (s.stream_end) {
      state_ = State::StreamEnded;
    } else if (s.produced == 0 && in_.exhausted()) {
      // With no output, no stream end and no input left, another pass could make no progress, so
      // the stream counts as cut short.
      return codec_failure(truncated_text_);
    }
    if (s.produced > 0) return s.produced;
  }
}

namespace {

// A codec's text for memory it cannot have.
const char* out_of_memory_text(FormatKind kind, bool encoder) {
  switch (kind) {
    case FormatKind::Gzip:
      return encoder ? "deflate: insufficient memory" : "inflate: insufficient memory";
    case FormatKind::Bzip2: return "bzip2: out of memory";
    case FormatKind::Xz: return "xz: out of memory";
    case FormatKind::Zstd: return "Allocation error : not enough memory";
    case FormatKind::Tar:
    // cppcheck-suppress missingReturn ; QUARN_UNREACHABLE below does not return
    case FormatKind::Zip: break;
  }
  QUARN_UNREACHABLE("no codec for an archive format");
}

// A codec layer whose allocations that fail, on the calling thread, in it or
// below it, are its failure with its text, not the end of the process.
class MemoryCheckedSink final : public ByteSink {
 public:
  MemoryCheckedSink(std::unique_ptr<ByteSink> codec, const char* text)
      : codec_(std::move(codec)), text_(text) {}
  IoResult<size_t> write(std::span<const uint8_t> data) override {
    return checked([&] { return codec_->write(data); });
  }
  IoResult<void> flush() override {
    return checked([&] { return codec_->flush(); });
  }
  IoResult<void> finish() override {
    return checked([&] { return codec_->finish(); });
  }

 private:
  template <class F>
  auto checked(F call) -> decltype(call()) {
    try {
      return call();
    } catch (const std::bad_alloc&) {
      return codec_failure(text_);
    }
  }

  std::unique_ptr<ByteSink> codec_;
  const char* text_;
};

class MemoryCheckedSource final : public ByteSource {
 public:
  MemoryCheckedSource(std::unique_ptr<ByteSource> codec, const char* text)
      : codec_(std::move(codec)), text_(text) {}
  IoResult<size_t> read(std::span<uint8_t> buf) override {
    try {
      return codec_->read(buf);
    } catch (const std::bad_alloc&) {
      return codec_failure(text_);
    }
  }
  IoResult<SourcePiece> read_piece(std::span<uint8_t> scratch) override {
    try {
      return codec_->read_piece(scratch);
    } catch (const std::bad_alloc&) {
      return codec_failure(text_);
    }
  }

 private:
  std::unique_ptr<ByteSource> codec_;
  const char* text_;
};

Result<std::unique_ptr<ByteSink>> make_codec_encoder(FormatKind kind,
                                                     std::unique_ptr<ByteSink> inner) {
  switch (kind) {
    case FormatKind::Gzip: return make_gzip_encoder(std::move(inner));
    case FormatKind::Bzip2: return make_bzip2_encoder(std::move(inner));
    case FormatKind::Xz: return make_xz_encoder(std::move(inner));
    case FormatKind::Zstd: return make_zstd_encoder(std::move(inner));
    case FormatKind::Tar:
    // cppcheck-suppress missingReturn ; QUARN_UNREACHABLE below does not return
    case FormatKind::Zip: break;
  }
  QUARN_UNREACHABLE("make_encoder called with an archive format");
}

Result<std::unique_ptr<ByteSource>> make_codec_decoder(FormatKind kind,
                                                       std::unique_ptr<ByteSource> inner,
                                                       unsigned threads, DecoderCores cores) {
  switch (kind) {
    case FormatKind::Gzip:
      // Unless the decoder has all cores, half the threads, rounded up, may decode marker chunks.
      // That reaches kGzipMarkerThreads, 6, only from 11 threads on: 11 gives 6, while 10 gives 5
      // and so no marker chunks.
      return make_gzip_decoder(std::move(inner), threads, kGzipJobInput, kGzipMarkerChunkAuto,
                               false,
                               cores == DecoderCores::All ? kGzipAllThreads : (threads + 1) / 2);
    case FormatKind::Bzip2: return make_bzip2_decoder(std::move(inner), threads);
    case FormatKind::Xz: return make_xz_decoder(std::move(inner), threads);
    case FormatKind::Zstd: return make_zstd_decoder(std::move(inner));
    case FormatKind::Tar:
    // cppcheck-suppress missingReturn ; QUARN_UNREACHABLE below does not return
    case FormatKind::Zip: break;
  }
  QUARN_UNREACHABLE("make_decoder called with an archive format");
}

}  // namespace

Result<std::unique_ptr<ByteSink>> make_encoder(FormatKind kind, std::unique_ptr<ByteSink> inner) {
  const char* text = out_of_memory_text(kind, true);
  // Building the codec and building its wrapper both allocate, so both stand inside the try; the
  // wrapper cannot catch what fails before it exists.
  try {
    TRY_ASSIGN(std::unique_ptr<ByteSink> codec, make_codec_encoder(kind, std::move(inner)));
    return std::unique_ptr<ByteSink>(std::make_unique<MemoryCheckedSink>(std::move(codec), text));
  } catch (const std::bad_alloc&) {
    return unexpected(AppError(IoFailure::message(text)));
  }
}

Result<std::unique_ptr<ByteSource>> make_decoder(FormatKind kind, std::unique_ptr<ByteSource> inner,
                                                 unsigned threads, DecoderCores cores) {
  const char* text = out_of_memory_text(kind, false);
  try {
    TRY_ASSIGN(std::unique_ptr<ByteSource> codec,
               make_codec_decoder(kind, std::move(inner), threads, cores));
    return std::unique_ptr<ByteSource>(
        std::make_unique<MemoryCheckedSource>(std::move(codec), text));
  } catch (const std::bad_alloc&) {
    return unexpected(AppError(IoFailure::message(text)));
  }
}

}  // namespace quarn
