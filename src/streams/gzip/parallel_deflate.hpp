// The one parallel deflate that gzip members and ZIP entries share: a
// stream's bytes cut into chunks (deflate.hpp), each compressed as a job on
// the codec workers, the chunks passed back in stream order. Its buffers go
// from one chunk to the next, so a stream's large buffers are allocated once.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "streams/engine/jobs.hpp"
#include "streams/gzip/deflate.hpp"

namespace quarn {

class ParallelDeflate {
 public:
  using Put = std::function<IoResult<void>(const DeflatedChunk&)>;

  // `put` receives every chunk, in stream order, on the calling thread; a
  // chunk that runs out of memory fails with `out_of_memory`.
  ParallelDeflate(IoFailure out_of_memory, Put put);

  // Takes a prefix of `data` (not empty unless `data` is) into the stream.
  // A full chunk ends with a sync flush only once more bytes follow: a stream
  // of exactly one chunk stays one plain deflate stream.
  IoResult<size_t> write(std::span<const uint8_t> data);
  // Ends the chunk so far with the sync-flush marker. As zlib's own flush
  // does, it adds nothing when no byte came since the stream's last chunk.
  IoResult<void> flush();
  // Ends the stream with its final chunk; a write after it starts another.
  IoResult<void> end();
  // Passes every chunk still in flight to `put`.
  IoResult<void> drain();
  // How many chunks all streams so far have been cut into.
  uint64_t chunks() const { return chunks_; }

 private:
  // A chunk's deflate data, with its input buffer handed back for reuse.
  struct Compressed {
    DeflatedChunk chunk;
    std::vector<uint8_t> input;
  };

  IoResult<void> submit(ChunkEnd end);
  IoResult<void> put(Compressed result);

  const JobLimits limits_;
  Put put_;
  std::vector<uint8_t> chunk_;  // the input of the chunk being filled
  BufferPool spare_inputs_;
  BufferPool spare_outputs_;
  bool stream_started_ = false;  // a chunk of this stream has been submitted
  uint64_t chunks_ = 0;
  PutInOrder<Compressed> jobs_;  // last: its workers are joined first
};

}  // namespace quarn
