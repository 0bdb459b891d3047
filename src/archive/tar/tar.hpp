// Tar archives: `write_tar_archive` packs walked inputs into a GNU-format tar
// stream written to a ByteSink; `unpack_tar_archive` extracts a tar stream
// read from a ByteSource into an output directory, confined beneath it. Both
// stream: no archive is ever held whole in memory.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dialogs/dialogs.hpp"
#include "error/error.hpp"
#include "streams/streams.hpp"
#include "utils/fs.hpp"

namespace quarn {

// Writes every input (absolute, canonical) as `walk_inputs` walks it, `output`
// left out, then the two zero blocks, and hands the sink back.
Result<std::unique_ptr<ByteSink>> write_tar_archive(const std::vector<std::string>& files,
                                                    std::unique_ptr<ByteSink> sink,
                                                    std::optional<FileId> output);

// Extracts every entry into `output_dir` (existing), reading `source` up to
// the end-of-archive block and no further; returns how many entries it wrote.
// Only the count is kept, so memory does not grow with the entries. An entry
// that would replace or link to `input`, the archive file being read, fails
// the run.
Result<uint64_t> unpack_tar_archive(ByteSource& source, const std::string& output_dir,
                                    PromptPolicy policy, std::optional<FileId> input);

}  // namespace quarn
