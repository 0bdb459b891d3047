/*
 * Turns the process arguments into options and a prompt policy, or into a text and a status that
 * end the run. Top-level flags are read up to the first word that is not a flag; that word picks a
 * subcommand, whose parser gets all the remaining arguments along with the flags seen so far. Each
 * parser returns either finished options or an exit value, so printing and ending the process
 * happen in one place, parse_command_line. Help texts and lookups share the same constant tables.
 */
#include "opts/opts.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "text/utf8.hpp"
#include "utils/fs.hpp"
#include "utils/paths.hpp"

namespace quarn {

namespace {

constexpr std::string_view kAbout =
    "A command-line utility for easily compressing and decompressing files and directories.";

struct FlagDef {
  // parse_arguments tells flags apart by this text, so changing an id here means changing the
  // comparisons there.
  std::string_view id;
  char short_name;
  std::string_view long_name;
  std::string_view help;
};

// Top-level flags, in the order the help lists them.
constexpr FlagDef kTopFlags[] = {
    {"yes", 'y', "yes", "Skip [Y/n] questions positively"},
    {"no", 'n', "no", "Skip [Y/n] questions negatively"},
    {"help", 'h', "help", "Print help information"},
    {"version", 'V', "version", "Print version information"},
};

struct SubcommandDef {
  std::string_view name;
  std::string_view alias;  // hidden: accepted, not shown
  std::string_view about;
  std::string_view usage;
  std::string_view args_section;
  std::string_view options_section;
};

// parse_arguments compares the name with "compress" and sends every other row to parse_decompress,
// so a further row needs a branch of its own.
constexpr SubcommandDef kSubcommands[] = {
    {"compress", "c", "Compress one or more files into one output file",
     "quarn compress <FILES>... <OUTPUT>",
     "    <FILES>...    Files to be compressed\n"
     "    <OUTPUT>      The resulting file. It's extensions can be used to specify the "
     "compression formats\n",
     "    -h, --help    Print help information\n"},
    {"decompress", "d", "Decompresses one or more files, optionally into another folder",
     "quarn decompress [OPTIONS] <FILES>...", "    <FILES>...    Files to be decompressed\n",
     "    -h, --help                 Print help information\n"
     "    -o, --dir <OUTPUT_DIR>     Choose to  files in a directory other than the current\n"},
};

constexpr std::string_view kTopUsage = "quarn [OPTIONS] <SUBCOMMAND>";
constexpr std::string_view kHelpUsage = "quarn help [SUBCOMMAND]...";

std::string top_help() {
  std::string h = "quarn " + std::string(kVersion) + "\n" + std::string(kAbout) + "\n\n";
  h += "USAGE:\n    " + std::string(kTopUsage) + "\n\nOPTIONS:\n";
  for (const auto& f : kTopFlags) {
    std::string left = "-" + std::string(1, f.short_name) + ", --" + std::string(f.long_name);
    // Pads to a fixed column: "-V, --version" has 13 characters and gets 4 spaces. resize would
    // cut off anything longer than 17.
    left.resize(17, ' ');
    h += "    " + left + std::string(f.help) + "\n";
  }
  h += "\nSUBCOMMANDS:\n";
  auto line = [&h](std::string_view name, std::string_view about) {
    std::string left(name);
    // The longest name, "decompress", has 10 characters, which leaves 4 spaces before the
    // description.
    left.resize(14, ' ');
    h += "    " + left + std::string(about) + "\n";
  };
  for (const auto& s : kSubcommands) line(s.name, s.about);
  line("help", "Print this message or the help of the given subcommand(s)");
  return h;
}

std::string subcommand_help(const SubcommandDef& s) {
  return "quarn-" + std::string(s.name) + " \n" + std::string(s.about) + "\n\nUSAGE:\n    " +
         std::string(s.usage) + "\n\nARGS:\n" + std::string(s.args_section) + "\nOPTIONS:\n" +
         std::string(s.options_section);
}

std::string help_subcommand_help() {
  return "quarn-help \nPrint this message or the help of the given subcommand(s)\n\nUSAGE:\n    " +
         std::string(kHelpUsage) +
         "\n\nARGS:\n    <SUBCOMMAND>...    The subcommand whose help message to display\n";
}

// The common form of every syntax error: status 2, nothing for standard output, and the message
// with the usage line that fits the place of the error.
ParseExit syntax_error(std::string_view message, std::string_view usage) {
  return {2,
          {},
          "error: " + std::string(message) + "\n\nUSAGE:\n    " + std::string(usage) +
              "\n\nFor more information try --help\n"};
}

ParseExit unexpected_argument(const std::string& arg, std::string_view usage) {
  return syntax_error(
      "Found argument '" + arg + "' which wasn't expected, or isn't valid in this context", usage);
}

ParseExit provided_twice(std::string_view shown, std::string_view usage) {
  return syntax_error("The argument '" + std::string(shown) +
                          "' was provided more than once, but cannot be used multiple times",
                      usage);
}

ParseExit yes_with_no() {
  return syntax_error(
      "The argument '--yes' cannot be used with one or more of the other specified arguments",
      kTopUsage);
}

// Accepts the full name or the alias, so "c" and "compress" give the same row. "help" has no row,
// which is why callers test for it before they come here.
const SubcommandDef* find_subcommand(std::string_view name) {
  for (const auto& s : kSubcommands)
    if (s.name == name || s.alias == name) return &s;
  return nullptr;
}

// Matches exactly one flag, as "-y" or "--yes". A group such as "-yn" matches nothing here and
// must be split by expand_short_flags first.
const FlagDef* find_top_flag(std::string_view arg) {
  for (const auto& f : kTopFlags) {
    if (arg.size() == 2 && arg[0] == '-' && arg[1] == f.short_name) return &f;
    if (arg.starts_with("--") && arg.substr(2) == f.long_name) return &f;
  }
  return nullptr;
}

// Splits "-yn" into "-y", "-n"; other arguments stay as they are.
std::vector<std::string> expand_short_flags(const std::string& arg) {
  // A lone "-", a single short flag and anything that starts with "--" pass through whole.
  if (arg.size() <= 2 || arg[0] != '-' || arg[1] == '-') return {arg};
  std::vector<std::string> out;
  for (size_t i = 1; i < arg.size(); ++i) out.push_back(std::string("-") + arg[i]);
  return out;
}

// Only the first word after "help" decides the result. All results are exits: status 0 with a help
// text, or a syntax error for an unknown name.
std::variant<CliOptions, ParseExit> parse_help_subcommand(const std::vector<std::string>& rest) {
  if (rest.empty()) return ParseExit{0, top_help(), {}};
  if (rest[0] == "help") return ParseExit{0, help_subcommand_help(), {}};
  const SubcommandDef* s = find_subcommand(rest[0]);
  if (s == nullptr)
    return syntax_error("The subcommand '" + rest[0] + "' wasn't recognized", kHelpUsage);
  return ParseExit{0, subcommand_help(*s), {}};
}

// Collects the positionals and takes the last as the output, so "a b out.zip" compresses a and b
// into out.zip. The flags already read arrive in `opts`; after the subcommand word, "-y" is an
// unexpected argument.
std::variant<CliOptions, ParseExit> parse_compress(const std::vector<std::string>& rest,
                                                   const SubcommandDef& def, CliOptions opts) {
  std::vector<std::string> positionals;
  bool only_positionals = false;
  for (const auto& arg : rest) {
    if (!only_positionals && arg == "--") {
      only_positionals = true;
    } else if (!only_positionals && (arg == "-h" || arg == "--help")) {
      // Help returns at once, so missing files are not reported, but a bad argument further left
      // has already won.
      return ParseExit{0, subcommand_help(def), {}};
    } else if (!only_positionals && arg.size() > 1 && arg[0] == '-') {
      return unexpected_argument(arg, def.usage);
    } else {
      positionals.push_back(arg);
    }
  }
  // A single positional counts as a file, so then only the output is named as missing.
  if (positionals.size() < 2) {
    std::string missing = "The following required arguments were not provided:";
    if (positionals.empty()) missing += "\n    <FILES>...";
    missing += "\n    <OUTPUT>";
    return syntax_error(missing, def.usage);
  }
  CompressCommand cmd;
  // The output must be taken off the list before the list is moved into `files`.
  cmd.output = positionals.back();
  positionals.pop_back();
  cmd.files = std::move(positionals);
  opts.command = std::move(cmd);
  return opts;
}

std::variant<CliOptions, ParseExit> parse_decompress(const std::vector<std::string>& rest,
                                                     const SubcommandDef& def, CliOptions opts) {
  DecompressCommand cmd;
  bool only_positionals = false;
  constexpr std::string_view kDirShown = "--dir <OUTPUT_DIR>";
  // Shared by all spellings of the option. Presence is what counts, so an empty value also makes a
  // second one a duplicate.
  auto set_dir = [&](std::string value) -> std::optional<ParseExit> {
    if (cmd.output_dir) return provided_twice(kDirShown, def.usage);
    cmd.output_dir = std::move(value);
    return std::nullopt;
  };
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string& arg = rest[i];
    std::optional<ParseExit> failure;
    // The order of these tests matters: after "--" everything is a file, even a second "--", and
    // the empty check comes before arg[0] is looked at.
    if (only_positionals || arg == "-" || arg.empty() || arg[0] != '-') {
      cmd.files.push_back(arg);
    } else if (arg == "--") {
      only_positionals = true;
    } else if (arg == "-h" || arg == "--help") {
      return ParseExit{0, subcommand_help(def), {}};
    } else if (arg == "-o" || arg == "--dir") {
      if (i + 1 == rest.size())
        return syntax_error(
            "The argument '" + std::string(kDirShown) + "' requires a value but none was supplied",
            def.usage);
      // The next argument is the value whatever it looks like, even "-h"; the increment keeps the
      // loop from reading it again.
      failure = set_dir(rest[++i]);
    } else if (arg.starts_with("--dir=")) {
      failure = set_dir(arg.substr(6));
    } else if (arg.starts_with("-o")) {
      // Both "-oout" and "-o=out" give "out". The bare "-o" was handled above, so arg[2] exists
      // here.
      failure = set_dir(arg.substr(arg[2] == '=' ? 3 : 2));
    } else {
      return unexpected_argument(arg, def.usage);
    }
    if (failure) return *failure;
  }
  if (cmd.files.empty())
    return syntax_error("The following required arguments were not provided:\n    <FILES>...",
                        def.usage);
  opts.command = std::move(cmd);
  return opts;
}

}  // namespace

std::variant<CliOptions, ParseExit> parse_arguments(const std::vector<std::string>& args) {
  // Every argument is checked before any is interpreted, so bad UTF-8 wins even over an earlier
  // --help.
  for (const auto& arg : args)
    if (!is_valid_utf8(arg))
      return syntax_error("Invalid UTF-8 was detected in one or more arguments", kTopUsage);
  if (args.empty()) return ParseExit{2, {}, top_help()};

  CliOptions opts;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" or "--" is not a flag here; it falls through and is refused as an unknown
    // subcommand.
    if (arg.size() > 1 && arg[0] == '-' && arg != "--") {
      for (const auto& one : expand_short_flags(arg)) {
        const FlagDef* flag = find_top_flag(one);
        if (flag == nullptr) return unexpected_argument(one, kTopUsage);
        if (flag->id == "help") return ParseExit{0, top_help(), {}};
        if (flag->id == "version") return ParseExit{0, "quarn " + std::string(kVersion) + "\n", {}};
        // Help and version have returned by now, so any id other than "yes" sets `no`. A new flag
        // needs its own case before this line.
        bool& seen = flag->id == "yes" ? opts.yes : opts.no;
        if (seen) return provided_twice("--" + std::string(flag->long_name), kTopUsage);
        seen = true;
      }
      continue;
    }
    // The conflict is checked when the flags end, not as they are read, so "-y -n --help" still
    // prints the help.
    if (opts.yes && opts.no) return yes_with_no();
    const std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
    if (arg == "help") return parse_help_subcommand(rest);
    const SubcommandDef* sub = find_subcommand(arg);
    if (sub == nullptr)
      return syntax_error("The subcommand '" + arg + "' wasn't recognized", kTopUsage);
    if (sub->name == "compress") return parse_compress(rest, *sub, opts);
    return parse_decompress(rest, *sub, opts);
  }
  if (opts.yes && opts.no) return yes_with_no();
  // Flags but no subcommand: the full help, as with no arguments at all.
  return ParseExit{2, {}, top_help()};
}

namespace {

// Replaces each path in place and stops at the first that fails, returning its error.
Result<void> canonicalize_all(std::vector<std::string>& files) {
  for (auto& file : files) {
    TRY_ASSIGN(file, canonicalize(file));
  }
  return {};
}

}  // namespace

Result<std::pair<CliOptions, PromptPolicy>> parse_command_line(int argc, char** argv) {
  // With an argc of 0 there is no program name to skip, and the range stays empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = parse_arguments(args);
  // This branch does not return, so below it the variant surely holds CliOptions.
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    std::fwrite(exit->out.data(), 1, exit->out.size(), stdout);
    std::fwrite(exit->err.data(), 1, exit->err.size(), stderr);
    std::fflush(stdout);
    std::exit(exit->status);
  }
  CliOptions opts = std::move(std::get<CliOptions>(parsed));
  // One generic lambda serves both commands because each has a `files` member.
  TRY(std::visit([](auto& cmd) { return canonicalize_all(cmd.files); }, opts.command));
  // parse_arguments has refused the two flags together, so the order of these tests does not
  // matter.
  const PromptPolicy policy = opts.yes  ? PromptPolicy::AlwaysYes
                              : opts.no ? PromptPolicy::AlwaysNo
                                        : PromptPolicy::Ask;
  return std::pair{std::move(opts), policy};
}

}  // namespace quarn
