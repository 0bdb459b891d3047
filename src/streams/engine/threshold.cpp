/*
 * Buffers a stream's first bytes, then settles once on an encoder: the parallel one when a write
 * would pass the threshold, the single one when a flush or finish comes first.
 */
#include "streams/engine/threshold.hpp"

namespace quarn {

ThresholdEncoder::ThresholdEncoder(std::unique_ptr<ByteSink> inner, size_t threshold,
                                   Factory single, Factory parallel)
    : inner_(std::move(inner)),
      threshold_(threshold),
      single_(std::move(single)),
      parallel_(std::move(parallel)) {}

IoResult<void> ThresholdEncoder::choose(const Factory& factory) {
  QUARN_ASSERT(inner_ != nullptr);
  TRY_ASSIGN(encoder_, factory(std::move(inner_)));
  // Moved to a local so that the held memory is freed on return; nothing is held again once
  // `encoder_` is set.
  std::vector<uint8_t> held = std::move(held_);
  return encoder_->write_all(held);
}

IoResult<size_t> ThresholdEncoder::write(std::span<const uint8_t> data) {
  if (encoder_) return encoder_->write(data);
  // With a threshold of 100 and 60 bytes held, a write of 40 is still held; one of 41 chooses the
  // parallel encoder.
  if (held_.size() + data.size() <= threshold_) {
    // Reserved whole at once: only the pages written to count, and the bytes
    // are never copied to a larger buffer.
    if (held_.capacity() == 0) held_.reserve(threshold_);
    held_.insert(held_.end(), data.begin(), data.end());
    return data.size();
  }
  TRY(choose(parallel_));
  return encoder_->write(data);
}

IoResult<void> ThresholdEncoder::flush() {
  // The choice is final: however much is written after an early flush, it stays single-threaded.
  if (!encoder_) TRY(choose(single_));
  return encoder_->flush();
}

IoResult<void> ThresholdEncoder::finish() {
  if (!encoder_) TRY(choose(single_));
  return encoder_->finish();
}

}  // namespace quarn
