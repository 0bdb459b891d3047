/*
 * Exercises the overwrite question at two levels. The first tests feed a shared prompt through
 * string streams, so both the decision and the printed text can be compared, placeholder replaced
 * by the target's name. The last test goes one level up: `clear_target` combines a policy with a
 * fake target that counts its clearings, so the decision is checked without touching the file
 * system.
 */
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
    // For the empty case the stream is at its end at once. That counts as a yes, just like a bare
    // newline, and "y" without a newline is still a full answer.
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
  // The target's name contains the placeholder itself. The question must come out with 'FILE.txt',
  // so the inserted text may not be searched for the placeholder again.
  auto answer = kPrompt.confirm(std::string("FILE.txt"), in, out);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
  const std::string q = "Do you want to overwrite 'FILE.txt'? [Y/n] ";
  // "yep" and "maybe" are neither answer, so both bring the same question back with no message in
  // between; "n" ends the loop after the third.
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

// A target that records whether it was asked to make room.
class FakeTarget final : public EntryTarget {
 public:
  explicit FakeTarget(bool taken) : taken_(taken) {}
  const std::string& shown() const override { return shown_; }
  bool is_taken() const override { return taken_; }
  IoResult<void> clear() override {
    ++cleared;
    return {};
  }
  int cleared = 0;

 private:
  bool taken_;
  std::string shown_ = "./out/a.txt";
};

TEST(ClearTarget, AsksOnlyAboutTakenTargetsAndClearsAfterAYes) {
  struct Case {
    bool taken;
    PromptPolicy policy;
    bool write;
  };
  const Case cases[] = {
      {true, PromptPolicy::AlwaysNo, false},
      {true, PromptPolicy::AlwaysYes, true},
      {false, PromptPolicy::AlwaysNo, true},  // a dangling link is cleared without a question
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.taken << " " << static_cast<int>(c.policy));
    FakeTarget target(c.taken);
    const auto decided = clear_target(target, c.policy);
    ASSERT_TRUE(decided);
    EXPECT_EQ(*decided, c.write);
    // A refusal must leave the target untouched, so its count stays 0. The third case writes
    // although its policy is AlwaysNo, which shows that the policy has no say when the target is
    // not taken.
    EXPECT_EQ(target.cleared, c.write ? 1 : 0);
  }
}

}  // namespace
}  // namespace quarn
