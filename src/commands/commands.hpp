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
#include "utils/output.hpp"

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

// Whose output `create_output_file` makes: a compression's, where a
// directory in the way is not replaced ("failed to create file"), or a
// stream decompression's, where it is removed with its content and any other
// failure to create reads "failed to open file".
enum class OutputKind { Compressed, Decompressed };

// Creates the output file new; when something is there, asks, and after a
// yes removes it (a link as the link, never followed) and creates the file
// anew. Nothing at the path is ever opened for writing. Nothing when the
// answer is no. Until the flow finishes it, a fatal signal removes the file.
Result<std::optional<NewFile>> create_output_file(const std::string& path, PromptPolicy policy,
                                                  OutputKind kind);

}  // namespace quarn
