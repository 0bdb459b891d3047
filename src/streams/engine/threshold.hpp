// `ThresholdEncoder` holds the start of a stream back until it knows whether
// the stream is longer than one block of a library's own multi-threaded
// encoder (xz, Zstandard): a short stream keeps the single-threaded bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "streams/codecs.hpp"
#include "streams/streams.hpp"

namespace quarn {

// Writes a stream of at most `threshold` bytes (up to its first flush) with
// the single-threaded encoder, whose bytes small files have always had, and
// a longer one with the multi-threaded encoder. Until it knows, it holds the
// bytes back.
class ThresholdEncoder final : public ByteSink {
 public:
  using Factory =
      std::function<IoResult<std::unique_ptr<ByteSink>>(std::unique_ptr<ByteSink> inner)>;

  ThresholdEncoder(std::unique_ptr<ByteSink> inner, size_t threshold, Factory single,
                   Factory parallel);

  IoResult<size_t> write(std::span<const uint8_t> data) override;
  IoResult<void> flush() override;
  IoResult<void> finish() override;

 private:
  // Builds the chosen encoder and passes the held bytes to it.
  IoResult<void> choose(const Factory& factory);

  std::unique_ptr<ByteSink> inner_;  // until an encoder is chosen
  std::unique_ptr<ByteSink> encoder_;
  size_t threshold_;
  Factory single_;
  Factory parallel_;
  std::vector<uint8_t> held_;
};

// The ThresholdEncoder of a codec layer `Layer`, built over the sink below
// with a thread count: 0 for its single-threaded form, `threads()` (asked
// only when the stream turns out long) for the multi-threaded one.
template <class Layer>
Result<std::unique_ptr<ByteSink>> make_threshold_encoder(std::unique_ptr<ByteSink> inner,
                                                         size_t threshold, unsigned (*threads)()) {
  auto single = [](std::unique_ptr<ByteSink> below) {
    return build_layer<Layer, ByteSink>(std::move(below), 0u);
  };
  auto parallel = [threads](std::unique_ptr<ByteSink> below) {
    return build_layer<Layer, ByteSink>(std::move(below), threads());
  };
  return std::unique_ptr<ByteSink>(
      std::make_unique<ThresholdEncoder>(std::move(inner), threshold, single, parallel));
}

}  // namespace quarn
