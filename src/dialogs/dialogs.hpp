// Confirmation prompts: the one yes/no question quarn asks (may an existing
// file be overwritten?), answered under the run's `PromptPolicy`, and
// `clear_target`, with which the unpackers make room for an entry.
#pragma once

#include <istream>
#include <optional>
#include <ostream>
#include <string>

#include "error/error.hpp"

namespace quarn {

enum class PromptPolicy { Ask, AlwaysYes, AlwaysNo };

// A question shown on standard output and answered on standard input.
struct ConfirmPrompt {
  std::string prompt;
  std::optional<std::string> placeholder;

  // Asks until the answer is empty, y, yes, n or no (case of A-Z ignored,
  // Unicode white space trimmed); end of input counts as yes. The
  // placeholder and `target` must be both present or both absent.
  Result<bool> confirm(const std::optional<std::string>& target) const;
  // The same over explicit streams, for tests.
  Result<bool> confirm(const std::optional<std::string>& target, std::istream& in,
                       std::ostream& out) const;
};

// The overwrite question for a path: yes/no without asking under AlwaysYes /
// AlwaysNo; otherwise "Do you want to overwrite '{path}'?".
Result<bool> confirm_overwrite(const std::string& path, PromptPolicy policy);

// Makes room for an archive entry at `path`: asks when something exists there
// (links followed), and after a yes or when nothing is there removes what is
// in the way: a symbolic link as the link (dangling or not), a directory with
// its content, a regular file. Trailing slashes are ignored. Returns false
// when the entry is to be left alone.
Result<bool> clear_target(const std::string& path, PromptPolicy policy);

}  // namespace quarn
