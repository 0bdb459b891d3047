/*
 * Each write or read moves one counter, the sink's remaining budget or the source's position, and
 * returns a short count before any failure.
 */
#include "memory_streams.hpp"

#include <algorithm>

namespace quarn::test {

IoResult<size_t> RecordingSink::write(std::span<const uint8_t> data) {
  if (left_ == 0) return unexpected(IoFailure::message(kSinkFailure));
  // With 5 left, a write of 8 is cut to 5; the next one fails.
  const size_t n = std::min(left_, data.size());
  left_ -= n;
  log_->bytes.insert(log_->bytes.end(), data.begin(),
                     data.begin() + static_cast<std::ptrdiff_t>(n));
  log_->writes.push_back(n);
  return n;
}

IoResult<void> RecordingSink::flush() {
  ++log_->flushes;
  return {};
}

IoResult<void> RecordingSink::finish() {
  // Counted before the check, so a failing finish is logged too.
  ++log_->finishes;
  if (fail_finish_) return unexpected(IoFailure::message(kSinkFailure));
  return {};
}

IoResult<size_t> ChunkedSource::read(std::span<uint8_t> buf) {
  if (pos_ == bytes_.size() && fail_at_end_) return unexpected(IoFailure::message(kSourceFailure));
  // Ten bytes with chunk 4 and a large buffer give 4, 4, 2, then 0.
  const size_t n = std::min({buf.size(), chunk_, bytes_.size() - pos_});
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
  pos_ += n;
  return n;
}

}  // namespace quarn::test
