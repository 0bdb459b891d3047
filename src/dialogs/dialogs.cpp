/*
 * Turns the overwrite question into a bool or an error. `clear_target` asks through
 * `confirm_overwrite` when something is in the way, which either answers from the policy or hands
 * the shared prompt to `ConfirmPrompt::confirm`. That loop prints, reads a line and normalises it
 * until it recognises an answer. A refusal is the value false, while a failed stream or removal
 * travels as an error.
 */
#include "dialogs/dialogs.hpp"

#include <cstdio>
#include <iostream>

#include "term/status_line.hpp"
#include "term/term.hpp"
#include "text/path_text.hpp"
#include "text/utf8.hpp"
#include "utils/fs.hpp"
#include "utils/paths.hpp"

namespace quarn {

namespace {

// Characters with the Unicode White_Space property, as UTF-8.
constexpr std::string_view kWhiteSpace[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",      // U+0085
    "\xC2\xA0",      // U+00A0
    "\xE1\x9A\x80",  // U+1680
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A",                  // U+2000..U+200A
    "\xE2\x80\xA8", "\xE2\x80\xA9",  // U+2028, U+2029
    "\xE2\x80\xAF",                  // U+202F
    "\xE2\x81\x9F",                  // U+205F
    "\xE3\x80\x80",                  // U+3000
};

// Repeats whole passes until one removes nothing, since removing one character can expose another
// that sits earlier in the table: for " \tyes" the first pass drops the space, the second the tab,
// and the third ends the loop.
std::string_view trim_white_space(std::string_view s) {
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto ws : kWhiteSpace) {
      if (s.starts_with(ws)) s.remove_prefix(ws.size()), changed = true;
      if (s.ends_with(ws)) s.remove_suffix(ws.size()), changed = true;
    }
  }
  return s;
}

// `from` must not be empty, or it would match at every position and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Skips the inserted text, so a path that itself contains "FILE" is not expanded again.
    pos += to.size();
  }
  return text;
}

const ConfirmPrompt& overwrite_prompt() {
  static const ConfirmPrompt prompt{"Do you want to overwrite 'FILE'?", "FILE"};
  return prompt;
}

}  // namespace

Result<bool> ConfirmPrompt::confirm(const std::optional<std::string>& target, std::istream& in,
                                    std::ostream& out) const {
  if (placeholder.has_value() != target.has_value())
    QUARN_UNREACHABLE(
        "internal error: entered unreachable code: dev error, should be reported, we checked this "
        "won't happen");
  const std::string message = placeholder ? replace_all(prompt, *placeholder, *target) : prompt;
  const std::string question = message + " [" + color::green() + "Y" + color::reset() + "/" +
                               color::red() + "n" + color::reset() + "] ";
  for (;;) {
    out << question;
    out.flush();
    // Checked before reading: an empty read counts as yes, so an unseen question could otherwise
    // approve an overwrite.
    if (!out) return unexpected(IoFailure::from_errno(EIO));
    std::string line;
    std::getline(in, line);
    // End of input sets eofbit and failbit but not badbit, so it passes here with an empty line.
    if (in.bad()) return unexpected(IoFailure::from_errno(EIO));
    if (!is_valid_utf8(line))
      return unexpected(AppError::IoError{"stream did not contain valid UTF-8", {}});
    for (char& c : line)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const std::string_view answer = trim_white_space(line);
    if (answer.empty() || answer == "y" || answer == "yes") return true;
    // Other text asks again; "maybe" at the end of input is rejected, then the next read is empty
    // and yields yes.
    if (answer == "n" || answer == "no") return false;
  }
}

Result<bool> ConfirmPrompt::confirm(const std::optional<std::string>& target) const {
  // The status line stays off the screen until the question is answered.
  const StatusLineHold hold;
  // Progress lines go through stdio; keep them ahead of the question.
  std::fflush(stdout);
  return confirm(target, std::cin, std::cout);
}

Result<bool> confirm_overwrite(const std::string& path, PromptPolicy policy) {
  switch (policy) {
    case PromptPolicy::AlwaysYes: return true;
    case PromptPolicy::AlwaysNo: return false;
    case PromptPolicy::Ask: break;
  }
  return overwrite_prompt().confirm(path_text(strip_dot_prefix(path)));
}

Result<bool> clear_target(EntryTarget& target, PromptPolicy policy) {
  if (target.is_taken()) {
    TRY_ASSIGN(const bool yes, confirm_overwrite(target.shown(), policy));
    if (!yes) return false;
  }
  // Runs even when nothing was reported as taken, because a dangling link does not count as taken
  // yet still has to go.
  TRY(target.clear());
  return true;
}

}  // namespace quarn
