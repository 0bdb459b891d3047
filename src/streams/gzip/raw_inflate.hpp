// One raw deflate stream decoded from a decoder's input, from where that
// input stands to where the deflate data ends, for gzip members and ZIP
// entries alike; the framing around it (headers, trailers, what follows) is
// the caller's. The stream is decoded by this thread's Inflater; with more
// than one thread, chunks compressed independently (each after a sync
// flush) are decoded ahead on the codec workers, and a stream without sync
// flushes of at least two marker chunks of input is decoded in chunks found
// by their block starts (ParallelInflate). The result is the same bytes,
// failures included, and its CRC-32 is counted as it goes, the pieces
// decoded on workers by their own CRCs.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "streams/codecs.hpp"
#include "streams/gzip/inflate.hpp"
#include "streams/gzip/parallel_inflate.hpp"

namespace quarn {

class ChunksAhead;

class RawInflate {
 public:
  // Reads `in`, which must outlive it. `threads`, `job_input`,
  // `marker_chunk`, `wait_for_chunks` and `marker_threads` as for
  // make_gzip_decoder, the threads limited to what memory allows.
  // `truncated_text`: the failure when the input ends inside the stream.
  RawInflate(DecoderInput& in, unsigned threads, size_t job_input, size_t marker_chunk,
             bool wait_for_chunks, const char* truncated_text,
             unsigned marker_threads = kGzipAllThreads);
  ~RawInflate();
  RawInflate(const RawInflate&) = delete;
  RawInflate& operator=(const RawInflate&) = delete;

  // Sets up the Inflater, the one step that can fail (no memory).
  IoResult<void> init();
  // A stream starts where the input stands.
  void begin();
  // Inflates into `buf`; 0 only when the deflate data ended: the input then
  // stands right after it. Failures: "corrupt deflate stream", the
  // truncation text, or the input's own.
  IoResult<size_t> read(std::span<uint8_t> buf);
  // The same bytes as `read` into `scratch`, but the output of marker chunks
  // handed over whole (ByteSource::read_piece); empty only at the end.
  IoResult<SourcePiece> read_piece(std::span<uint8_t> scratch);
  // The CRC-32 and length of the output so far.
  uint32_t crc() const { return crc_; }
  uint64_t size() const { return size_; }

 private:
  using Bytes = std::vector<uint8_t>;

  bool use_chunk_ahead();
  bool use_marker_chunks();
  // The bytes of the marker chunks taken still to serve: the rest of the
  // current one's head (its markers replaced) or tail, the next one taken
  // once it is served, its CRCs counted; empty when none is left.
  std::span<const uint8_t> marker_bytes();
  // `n` bytes of marker_bytes() served.
  void served(size_t n);
  IoResult<bool> inflate_step();

  DecoderInput& in_;
  const char* truncated_text_;
  Inflater inflater_;
  size_t taken_ = 0;  // bytes of the inflater's output already delivered
  std::unique_ptr<ChunksAhead> ahead_;
  size_t marker_chunk_ = 0;
  size_t marker_member_ = 0;  // the input a member needs to start in marker chunks
  std::unique_ptr<ParallelInflate> parallel_;
  bool marker_chunks_ = false;  // this stream is decoded with ParallelInflate
  // The marker chunk being read, its CRC counted: its head, then its tail;
  // shared with the pieces of it handed over.
  std::shared_ptr<const InflatedChunk> current_;
  size_t head_pos_ = 0;
  size_t tail_pos_ = 0;
  bool final_taken_ = false;  // the chunk with the final block was taken
  Bytes history_;
  uint64_t limit_from_ = 0;  // the next input limit is the first chunk start from here
  Bytes chunk_;              // the output of a chunk decoded ahead, its CRC counted
  size_t chunk_pos_ = 0;
  bool chunk_final_ = false;  // the deflate data ended with that chunk
  int misses_ = 0;
  uint32_t crc_ = 0;
  uint64_t size_ = 0;
};

}  // namespace quarn
