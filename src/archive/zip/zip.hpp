// ZIP archives: `write_zip_archive` builds an archive of walked inputs in a
// memory buffer; `unpack_zip_archive` extracts an archive read from a
// seekable source into an output directory, confined beneath it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dialogs/dialogs.hpp"
#include "error/error.hpp"
#include "streams/streams.hpp"
#include "utils/fs.hpp"

namespace quarn {

// Builds the whole archive of `files` (absolute, canonical), as `walk_inputs`
// walks them with `output` left out, into `buffer`.
Result<void> write_zip_archive(const std::vector<std::string>& files, std::vector<uint8_t>& buffer,
                               std::optional<FileId> output);

// Extracts every entry into `output_dir` (existing); returns how many entries
// it wrote. An entry that would replace `input`, the archive file being read,
// fails the run.
Result<uint64_t> unpack_zip_archive(RandomAccessSource& source, const std::string& output_dir,
                                    PromptPolicy policy, std::optional<FileId> input);

}  // namespace quarn
