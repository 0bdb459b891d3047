/*
 * Checks how parse_arguments turns argument lists, given without a program name, into a CliOptions
 * holding one command, or into a ParseExit with a status and an error text. The parsed helper
 * unwraps the successful case, so that most checks read the command variant directly.
 */
#include "opts/opts.hpp"

#include <gtest/gtest.h>

namespace quarn {
namespace {

// For arguments that must parse. A ParseExit is recorded as a test failure with its text, and
// default options come back, so the caller carries on instead of dereferencing null.
CliOptions parsed(const std::vector<std::string>& args) {
  auto result = parse_arguments(args);
  const auto* opts = std::get_if<CliOptions>(&result);
  if (opts == nullptr) {
    ADD_FAILURE() << "parse failed: " << std::get<ParseExit>(result).err;
    return {};
  }
  return *opts;
}

TEST(OptsParse, CompressTakesTheLastPositionalAsOutput) {
  const auto opts = parsed({"c", "a.txt", "b.txt", "out.tar.gz"});
  const auto& cmd = std::get<CompressCommand>(opts.command);
  EXPECT_EQ(cmd.files, (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(cmd.output, "out.tar.gz");
  EXPECT_FALSE(opts.yes);
  EXPECT_FALSE(opts.no);
  // After "--" a dash-led name is a value.
  EXPECT_EQ(std::get<CompressCommand>(parsed({"compress", "--", "-x", "o.gz"}).command).files,
            std::vector<std::string>{"-x"});
}

TEST(OptsParse, DecompressOutputDirectorySpellings) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"d", "archive.zip", "-o", "somewhere"},
                                             {"decompress", "archive.zip", "--dir", "somewhere"},
                                             {"decompress", "--dir=somewhere", "archive.zip"},
                                             {"decompress", "-osomewhere", "archive.zip"}}) {
    const auto cmd = std::get<DecompressCommand>(parsed(args).command);
    EXPECT_EQ(cmd.files, std::vector<std::string>{"archive.zip"});
    EXPECT_EQ(cmd.output_dir, "somewhere");
  }
  // Without a directory option output_dir holds no value, rather than a default directory.
  EXPECT_FALSE(std::get<DecompressCommand>(parsed({"d", "x.gz"}).command).output_dir);
}

TEST(OptsParse, TopLevelFlags) {
  EXPECT_TRUE(parsed({"-y", "compress", "a", "b.tar"}).yes);
  EXPECT_TRUE(parsed({"--no", "decompress", "x.gz"}).no);
  // Flags without a command are a usage error.
  const auto exit = std::get<ParseExit>(parse_arguments({"-y"}));
  EXPECT_EQ(exit.status, 2);
  EXPECT_NE(exit.err.find("USAGE:"), std::string::npos);
}

}  // namespace
}  // namespace quarn
