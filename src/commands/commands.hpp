// The two commands: `run` dispatches a parsed Command to the compress or the
// decompress flow. The compress flow checks the request, handles an existing
// output, creates the output and removes it after a failure; `compress_inputs`
// builds the encoder stack and feeds it a stream, a tar or a ZIP archive. The
// decompress flow checks every input's chain, then `decompress_input` builds
// each decoder stack and writes a file or unpacks an archive.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "dialogs/dialogs.hpp"
#include "error/error.hpp"
#include "extension/extension.hpp"
#include "opts/opts.hpp"
#include "utils/fs.hpp"

namespace quarn {

// Hands the command to its flow and returns the flow's result unchanged; the
// status line is shown while it runs, and is off the screen when it returns.
Result<void> run(const Command& command, PromptPolicy policy);

// The compress flow: `files` canonical, `output` as typed.
Result<void> compress_files(const std::vector<std::string>& files, const std::string& output,
                            PromptPolicy policy);

// Writes `files` through `chain` (non-empty; only the first format may be an
// archive) into the open, empty `output`, which it closes.
Result<void> compress_inputs(const std::vector<std::string>& files, const ExtensionChain& chain,
                             File output);

// The decompress flow: every input's chain is checked before any is decoded.
Result<void> decompress_files(const std::vector<std::string>& files,
                              const std::optional<std::string>& output_dir, PromptPolicy policy);

// Undoes the formats of one input (its chain non-empty, only the first format
// an archive) into the output directory (default "."), naming a single
// output after `stem`.
Result<void> decompress_input(const std::string& input, const ExtensionChain& chain,
                              const std::optional<std::string>& output_dir, const std::string& stem,
                              PromptPolicy policy);

// Creates the output of a stream decompression exclusively; when something is
// there, asks, and after a yes removes it (a link as the link, a directory
// with its content) and creates the file anew. Nothing when the answer is no.
Result<std::optional<File>> create_output_file(const std::string& path, PromptPolicy policy);

}  // namespace quarn
