// The command line as a user meets it: statuses, parser texts, help and
// version, reports on standard output, colours only on terminals.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "harness.hpp"

namespace quarn::test {
namespace {

// Begins with a blank line so that it can be joined straight to a parser message. Errors found
// before a subcommand takes over end with this text, while those found among a subcommand's own
// arguments end with that subcommand's usage.
const std::string kTopUsage =
    "\n\nUSAGE:\n    quarn [OPTIONS] <SUBCOMMAND>\n\nFor more information try --help\n";
const std::string kCompressUsage =
    "\n\nUSAGE:\n    quarn compress <FILES>... <OUTPUT>\n\nFor more information try --help\n";
const std::string kDecompressUsage =
    "\n\nUSAGE:\n    quarn decompress [OPTIONS] <FILES>...\n\nFor more information try --help\n";

// `args` must not be empty, because the trace label reads its first element. `err` is the whole of
// standard error, compared byte for byte, so any change to a usage text has to be repeated in the
// constants above.
struct SyntaxCase {
  std::vector<std::string> args;
  std::string err;
};

// Only `a` exists in the scratch directory. Cases naming `a.gz` still expect status 2 and a parser
// text, not the "not found" report with status 1, so the arguments have to be checked before any
// file is looked up.
TEST(CliSyntax, ErrorsGoToStandardErrorWithStatus2) {
  Scratch s;
  s.write("a", "x");
  // With `compress a` the single name counts as an input, so only <OUTPUT> is missing; with no
  // names both are listed. `-yn` must act like `-y -n`, and `-y` is accepted only before the
  // subcommand.
  const SyntaxCase cases[] = {
      {{"frobnicate", "x"}, "error: The subcommand 'frobnicate' wasn't recognized" + kTopUsage},
      {{"--frob"},
       "error: Found argument '--frob' which wasn't expected, or isn't valid in this context" +
           kTopUsage},
      {{"compress", "a"},
       "error: The following required arguments were not provided:\n    <OUTPUT>" + kCompressUsage},
      {{"compress"},
       "error: The following required arguments were not provided:\n    <FILES>...\n    <OUTPUT>" +
           kCompressUsage},
      {{"decompress"},
       "error: The following required arguments were not provided:\n    <FILES>..." +
           kDecompressUsage},
      {{"-y", "-n", "compress", "a", "out.tar"},
       "error: The argument '--yes' cannot be used with one or more of the other specified "
       "arguments" +
           kTopUsage},
      {{"-yn", "compress", "a", "out.tar"},
       "error: The argument '--yes' cannot be used with one or more of the other specified "
       "arguments" +
           kTopUsage},
      {{"-y", "-y", "compress", "a", "b.tar"},
       "error: The argument '--yes' was provided more than once, but cannot be used multiple "
       "times" +
           kTopUsage},
      {{"compress", "-y", "a", "b.tar"},
       "error: Found argument '-y' which wasn't expected, or isn't valid in this context" +
           kCompressUsage},
      {{"decompress", "a.gz", "-o"},
       "error: The argument '--dir <OUTPUT_DIR>' requires a value but none was supplied" +
           kDecompressUsage},
      {{"decompress", "a.gz", "-o", "x", "--dir", "y"},
       "error: The argument '--dir <OUTPUT_DIR>' was provided more than once, but cannot be used "
       "multiple times" +
           kDecompressUsage},
      {{"compress", "a\xFF", "b.tar"},
       "error: Invalid UTF-8 was detected in one or more arguments" + kTopUsage},
      {{"help", "nope"},
       "error: The subcommand 'nope' wasn't recognized\n\nUSAGE:\n    quarn help "
       "[SUBCOMMAND]...\n\nFor more information try --help\n"},
  };
  for (const auto& c : cases) {
    // The size check keeps one-argument cases such as `--frob` from reading `args[1]`. Both
    // `decompress a.gz` cases get the same label; their expected texts tell them apart.
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    RunOptions o;
    o.cwd = s.dir();
    const auto r = run_quarn(c.args, o);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(CliHelp, HelpAndVersion) {
  const auto version = run_quarn({"--version"});
  EXPECT_EQ(version.status, 0);
  // QUARN_VERSION has to be a string literal, since it is joined to its neighbours at compile
  // time.
  EXPECT_EQ(version.out, "quarn " QUARN_VERSION "\n");
  EXPECT_EQ(run_quarn({"-V"}).out, "quarn " QUARN_VERSION "\n");

  const auto help = run_quarn({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // that the help begins with this text.
  EXPECT_EQ(
      help.out.rfind("quarn " QUARN_VERSION "\nA command-line utility for easily compressing and "
                     "decompressing files and directories.\n\nUSAGE:\n",
                     0),
      0u);
  for (const char* needle :
       {"-y, --yes        Skip [Y/n] questions positively",
        "-n, --no         Skip [Y/n] questions negatively",
        "compress      Compress one or more files into one output file",
        "decompress    Decompresses one or more files, optionally into another folder",
        "help          Print this message or the help of the given subcommand(s)"})
    EXPECT_NE(help.out.find(needle), std::string::npos) << needle;
  // The aliases are accepted but hidden.
  EXPECT_EQ(help.out.find("    c "), std::string::npos);
  EXPECT_EQ(run_quarn({"help"}).out, help.out);
  EXPECT_EQ(run_quarn({"-h"}).out, help.out);

  // Without arguments the same help text appears, but as an error: on standard error, with status
  // 2.
  const auto none = run_quarn({});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, help.out);

  const auto sub = run_quarn({"help", "compress"});
  EXPECT_EQ(sub.status, 0);
  EXPECT_NE(
      sub.out.find(
          "The resulting file. It's extensions can be used to specify the compression formats"),
      std::string::npos);
  // Byte equality means that help asked for through the alias `c` must read exactly like that of
  // `compress`.
  EXPECT_EQ(run_quarn({"compress", "--help"}).out, sub.out);
  EXPECT_EQ(run_quarn({"c", "--help"}).out, sub.out);
  EXPECT_NE(
      run_quarn({"d", "-h"}).out.find("Choose to  files in a directory other than the current"),
      std::string::npos);
}

TEST(CliInputs, MissingInputIsReportedOnStandardOutput) {
  Scratch s;
  RunOptions o;
  o.cwd = s.dir();
  const auto r = run_quarn({"compress", "nope.txt", "out.tar"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "[ERROR] file \"nope.txt\" not found!\n\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(s.exists("out.tar"));
}

// The scratch directory is opened so that the child can still enter it once it has given up root,
// which would ignore the mode of `locked`. The failure then comes from resolving a path through
// `locked`, not from the working directory.
TEST(CliInputs, PermissionDeniedWhileCanonicalizing) {
  Scratch s;
  s.write("locked/a.txt", "x");
  ::chmod(s.dir().c_str(), 0755);
  ::chmod(s.path("locked").c_str(), 0);
  RunOptions o;
  o.cwd = s.dir();
  o.in_child = drop_root;
  const auto r = run_quarn({"compress", "locked/a.txt", "out.tar"}, o);
  ::chmod(s.path("locked").c_str(), 0755);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "[ERROR] failed to canonicalize path `locked/a.txt`\n - Permission denied\n\n");
}

TEST(CliReports, ControlCharactersInPathsAreEscaped) {
  Scratch s;
  RunOptions o;
  o.cwd = s.dir();
  const auto r = run_quarn({"decompress", "x\x1b[31m.gz"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "[ERROR] file \"x\\u{1b}[31m.gz\" not found!\n\n");
}

TEST(CliColours, OnlyWhenBothStreamsAreTerminals) {
  Scratch s;
  RunOptions tty;
  tty.cwd = s.dir();
  tty.pty = true;
  // Removed from the inherited environment, so that the setting of whoever runs the tests cannot
  // decide the result.
  tty.unset_env = {"NO_COLOR"};
  const auto coloured = run_quarn({"compress", "missing", "out.tar"}, tty);
  EXPECT_EQ(coloured.status, 1);
  // Without the escape sequences this is exactly the plain report expected below.
  EXPECT_EQ(coloured.out, "\x1b[38;5;9m[ERROR]\x1b[39m file \"missing\" not found!\n\x1b[39m\n");

  // An empty value is enough to turn colours off. `unset_env` still lists the variable, so this
  // run relies on the `env` entry winning.
  tty.env = {"NO_COLOR="};
  EXPECT_EQ(run_quarn({"compress", "missing", "out.tar"}, tty).out,
            "[ERROR] file \"missing\" not found!\n\n");

  // NO_COLOR is unset here too, which leaves the missing terminal as the only reason for plain
  // text.
  RunOptions piped;
  piped.cwd = s.dir();
  piped.unset_env = {"NO_COLOR"};
  EXPECT_EQ(run_quarn({"compress", "missing", "out.tar"}, piped).out,
            "[ERROR] file \"missing\" not found!\n\n");
}

}  // namespace
}  // namespace quarn::test
