// The command line: the grammar (top-level flags, the two subcommands and
// their arguments) as tables, the parser that matches the process arguments
// against them and renders help, version and syntax errors, and
// `parse_command_line`, which also canonicalizes the inputs and derives the
// `PromptPolicy`.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "dialogs/dialogs.hpp"
#include "error/error.hpp"

namespace quarn {

// The project version, given by the build.
inline constexpr const char* kVersion = QUARN_VERSION;

struct CompressCommand {
  std::vector<std::string> files;  // canonical absolute paths after parse_command_line
  std::string output;              // exactly as typed
};

struct DecompressCommand {
  std::vector<std::string> files;         // canonical absolute paths after parse_command_line
  std::optional<std::string> output_dir;  // exactly as typed
};

using Command = std::variant<CompressCommand, DecompressCommand>;

struct CliOptions {
  bool yes = false;
  bool no = false;
  Command command;
};

// The parser ends the run itself for help, version and syntax errors: the
// text for each stream and the exit status (0 or 2).
struct ParseExit {
  int status;
  std::string out;
  std::string err;
};

// Matches the arguments (without the program name) against the grammar. Pure:
// nothing is printed and no path is touched.
std::variant<CliOptions, ParseExit> parse_arguments(const std::vector<std::string>& args);

// Parses the process arguments; for help, version and syntax errors prints
// and ends the process (statuses 0 and 2). Then canonicalizes every input
// ("failed to canonicalize path `{path}`" with the path as typed) and derives
// the policy: AlwaysYes for --yes, AlwaysNo for --no, else Ask.
Result<std::pair<CliOptions, PromptPolicy>> parse_command_line(int argc, char** argv);

}  // namespace quarn
