#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>

#include "dialogs/dialogs.hpp"
#include "harness.hpp"

namespace quarn {
namespace {

const ConfirmPrompt kPrompt{"Do you want to overwrite 'FILE'?", "FILE"};

TEST(ConfirmPromptAnswers, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"Y\n", true},
      {"YES\n", true},
      {"  yes  \n", true},
      {"\n", true},
      {"", true},
      {"y", true},
      {"\xE3\x80\x80y\xC2\xA0\n", true},  // U+3000 and U+00A0 trimmed
      {"No\n", false},
      {"N\n", false},
      {"n\r\n", false},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    std::istringstream in(input);
    std::ostringstream out;
    auto answer = kPrompt.confirm(std::string("a.txt"), in, out);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, expected);
    EXPECT_EQ(out.str(), "Do you want to overwrite 'a.txt'? [Y/n] ");
  }
}

TEST(ConfirmPromptAnswers, RepeatsUntilUnderstood) {
  std::istringstream in("yep\nmaybe\nn\n");
  std::ostringstream out;
  auto answer = kPrompt.confirm(std::string("FILE.txt"), in, out);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
  const std::string q = "Do you want to overwrite 'FILE.txt'? [Y/n] ";
  EXPECT_EQ(out.str(), q + q + q);
}

TEST(ConfirmPromptAnswers, InvalidUtf8IsAnError) {
  std::istringstream in("\xFF\n");
  std::ostringstream out;
  auto answer = kPrompt.confirm(std::string("a"), in, out);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().render(), "[ERROR] stream did not contain valid UTF-8\n");
}

TEST(ConfirmPromptDeathTest, PlaceholderWithoutTargetIsABrokenInvariant) {
  std::istringstream in;
  std::ostringstream out;
  EXPECT_DEATH((void)kPrompt.confirm(std::nullopt, in, out),
               "internal error: entered unreachable code: dev error, should be reported, we "
               "checked this won't happen");
}

TEST(ClearTarget, PoliciesAndRemovals) {
  test::Scratch s;
  s.write("file", "x");
  EXPECT_FALSE(*clear_target(s.path("file"), PromptPolicy::AlwaysNo));
  EXPECT_TRUE(s.exists("file"));
  EXPECT_TRUE(*clear_target(s.path("missing"), PromptPolicy::AlwaysNo));
  EXPECT_TRUE(*clear_target(s.path("file"), PromptPolicy::AlwaysYes));
  EXPECT_FALSE(s.exists("file"));

  s.write("dir/sub/f", "x");
  EXPECT_TRUE(*clear_target(s.path("dir"), PromptPolicy::AlwaysYes));
  EXPECT_FALSE(s.exists("dir"));
}

TEST(ClearTarget, LinksGoAsLinks) {
  test::Scratch s;
  s.write("outside/keep", "keep");
  ASSERT_EQ(::symlink(s.path("outside").c_str(), s.path("dirlink").c_str()), 0);
  ASSERT_EQ(::symlink(s.path("nowhere").c_str(), s.path("dangling").c_str()), 0);
  // With a trailing slash too, only the link is removed.
  EXPECT_TRUE(*clear_target(s.path("dirlink/"), PromptPolicy::AlwaysYes));
  EXPECT_FALSE(s.exists("dirlink"));
  EXPECT_EQ(s.read("outside/keep"), "keep");
  // A dangling link is not asked about, and still never written through.
  EXPECT_TRUE(*clear_target(s.path("dangling"), PromptPolicy::AlwaysNo));
  EXPECT_FALSE(s.exists("dangling"));
}

}  // namespace
}  // namespace quarn
