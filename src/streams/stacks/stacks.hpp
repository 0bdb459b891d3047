// The two stacks every compression and decompression runs through, built in
// one place. From the file up: a 64 KiB buffer, then one codec layer per
// stream format, the last format of the name next to the file. Bytes written
// at the top of an encoder stack therefore pass through the formats in the
// order the name lists them (out.tar.gz.xz: tar, then gzip, then xz), and a
// decoder stack undoes them last extension first.
//
// Threads, by one rule: the codecs of a stack run on one worker thread of
// their own, behind a `WorkerSink` above the top encoder or a
// `ReadAheadSource` above the top decoder, so the caller reads files, walks
// trees or writes what it unpacks while the codecs work on another core;
// but a stack of gzip alone, whose encoder only copies into the chunks its
// workers compress, has no thread in front of it. A
// codec that compresses on several threads has its workers below that one
// (engine/jobs.hpp, engine/threshold.hpp). A stack without a stream format (a plain .tar or
// .zip) has no thread. No output byte depends on the threads.
#pragma once

#include <memory>
#include <span>

#include "error/error.hpp"
#include "extension/format_kind.hpp"
#include "streams/streams.hpp"
#include "utils/threads.hpp"

namespace quarn {

// The encoders of `formats` (stream formats, in name order; may be empty)
// over `file`. Fails only when a codec cannot be set
// up. The stack is finished with `finish()`.
Result<std::unique_ptr<ByteSink>> encoder_stack(std::span<const FormatKind> formats,
                                                std::unique_ptr<ByteSink> file);

// The decoders of `formats` (stream formats, in name order; may be empty)
// over `file`, the last format read first, on up to `threads` codec threads
// each, taking the cores `cores` says.
Result<std::unique_ptr<ByteSource>> decoder_stack(std::span<const FormatKind> formats,
                                                  std::unique_ptr<ByteSource> file,
                                                  unsigned threads = codec_threads(),
                                                  DecoderCores cores = DecoderCores::All);

}  // namespace quarn
