// Confirmation prompts: the one yes/no question quarn asks (may an existing
// file be overwritten?), answered under the run's `PromptPolicy`, and
// `clear_target`, with which the unpackers make room for an entry. Only the
// question and the policy live here; the unpacker's target does the removal.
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

// The place an archive entry is written to, as the unpacker found it.
class EntryTarget {
 public:
  virtual ~EntryTarget() = default;
  // The path the question names.
  virtual const std::string& shown() const = 0;
  // Whether something exists there, links followed (a dangling link does not
  // count).
  virtual bool is_taken() const = 0;
  // Makes room for the entry: a symbolic link goes as the link (dangling or
  // not), a directory with its content (unless the entry is a directory,
  // which keeps it), a regular file; anything else stays. "failed to remove
  // directory `{path}`" or "failed to remove file `{path}`".
  virtual IoResult<void> clear() = 0;
};

// Makes room for an archive entry: asks about `target.shown()` when the
// target is taken, and after a yes or when nothing is there has it cleared.
// Returns false when the entry is to be left alone.
Result<bool> clear_target(EntryTarget& target, PromptPolicy policy);

}  // namespace quarn
