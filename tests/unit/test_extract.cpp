#include "archive/extract.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "utils/fs.hpp"

namespace quarn {
namespace {

class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quarn-extract-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    out_ = base_ + "/out";
    outside_ = base_ + "/outside";
    ASSERT_EQ(::mkdir(out_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(outside_.c_str(), 0755), 0);
    write(outside_ + "/secret", "keep");
  }
  void TearDown() override { (void)remove_dir_all(base_); }

  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  ExtractRoot root() {
    auto r = ExtractRoot::open(out_);
    EXPECT_TRUE(r) << r.error().text;
    return std::move(r).value();
  }
  std::string outside_text() {
    return "trying to unpack outside of destination path: " + canonicalize(out_).value();
  }
  // The sentinel directory holds exactly its one untouched file.
  void expect_outside_untouched() {
    EXPECT_EQ(read(outside_ + "/secret"), "keep");
    EXPECT_FALSE(stat_nofollow(outside_ + "/x"));
    EXPECT_FALSE(stat_nofollow(outside_ + "/sub"));
  }

  std::string base_, out_, outside_;
};

TEST(ExtractName, PassesOverClimbingAndEmptyNames) {
  struct Case {
    const char* name;
    std::optional<std::string> rel;
  };
  const Case cases[] = {
      {"docs/a.txt", "docs/a.txt"},
      {"./docs/a.txt", "./docs/a.txt"},
      {"/x", "x"},
      {"//a/b/", "a/b/"},
      {"a/../b", std::nullopt},
      {"../x", std::nullopt},
      {"..", std::nullopt},
      {"./", std::nullopt},
      {"/", std::nullopt},
      {".", std::nullopt},
      {"/./.", std::nullopt},
      {"..a", "..a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extraction_name(c.name), c.rel);
  }
}

TEST_F(ExtractTest, CreatesFilesAndParentsWithModeAndTime) {
  auto r = root();
  auto file = r.create_file("a/b/c.txt");
  ASSERT_TRUE(file) << file.error().text;
  EXPECT_EQ(file->path(), out_ + "/a/b/c.txt");
  ASSERT_TRUE(file->write_all({reinterpret_cast<const uint8_t*>("hi"), 2}));
  ASSERT_TRUE(ExtractRoot::apply_metadata(*file, {04755, timespec{1000000000, 0}}));
  const auto st = stat_nofollow(out_ + "/a/b/c.txt");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_mode & 07777, 0755u);  // no set-user-id bit
  EXPECT_EQ(st->st_mtime, 1000000000);
  EXPECT_EQ(read(out_ + "/a/b/c.txt"), "hi");
}

TEST_F(ExtractTest, ParentThroughLinkOutsideIsRefused) {
  ASSERT_EQ(::symlink(outside_.c_str(), (out_ + "/link").c_str()), 0);
  ASSERT_EQ(::symlink("../outside", (out_ + "/rel").c_str()), 0);
  ASSERT_EQ(::symlink((outside_ + "/missing").c_str(), (out_ + "/dangling").c_str()), 0);
  auto r = root();
  for (const std::string rel : {"link/x", "rel/x", "rel/sub/x", "dangling/x", "link/secret"}) {
    SCOPED_TRACE(rel);
    const bool dangling = rel.rfind("dangling", 0) == 0;
    // A dangling link is not resolved outside, but nothing is created through it.
    EXPECT_EQ(r.parent_is_inside(rel), dangling);
    const auto file = r.create_file(rel);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().text, outside_text());
    EXPECT_FALSE(r.create_directory(rel, {}));
    EXPECT_FALSE(r.create_symlink(rel, "t", {}));
    EXPECT_FALSE(r.create_fifo(rel, {}));
  }
  expect_outside_untouched();
}

TEST_F(ExtractTest, LinksInsideAreFollowedForParents) {
  ASSERT_EQ(::mkdir((out_ + "/real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("real", (out_ + "/rel").c_str()), 0);
  ASSERT_EQ(::symlink((canonicalize(out_).value() + "/real").c_str(), (out_ + "/abs").c_str()), 0);
  auto r = root();
  for (const std::string rel : {"rel/a", "abs/b"}) {
    SCOPED_TRACE(rel);
    EXPECT_TRUE(r.parent_is_inside(rel));
    EXPECT_TRUE(r.create_file(rel));
  }
  EXPECT_TRUE(stat_nofollow(out_ + "/real/a"));
  EXPECT_TRUE(stat_nofollow(out_ + "/real/b"));
}

TEST_F(ExtractTest, ExistingLinkAtTargetIsReplacedNotFollowed) {
  ASSERT_EQ(::symlink((outside_ + "/secret").c_str(), (out_ + "/f").c_str()), 0);
  ASSERT_EQ(::link((outside_ + "/secret").c_str(), (out_ + "/hard").c_str()), 0);
  auto r = root();
  for (const std::string rel : {"f", "hard"}) {
    auto file = r.create_file(rel);
    ASSERT_TRUE(file) << file.error().text;
    ASSERT_TRUE(file->write_all({reinterpret_cast<const uint8_t*>("new"), 3}));
    EXPECT_FALSE(is_symlink(out_ + "/" + rel));
  }
  EXPECT_TRUE(r.create_symlink("f", "elsewhere", {}));
  EXPECT_EQ(read(outside_ + "/secret"), "keep");
}

TEST_F(ExtractTest, SymlinkKeepsStoredTarget) {
  auto r = root();
  ASSERT_TRUE(r.create_symlink("d/l", "../../outside/secret", {std::nullopt, timespec{5000, 0}}));
  char buf[64] = {};
  ASSERT_GT(::readlink((out_ + "/d/l").c_str(), buf, sizeof buf - 1), 0);
  EXPECT_STREQ(buf, "../../outside/secret");
  EXPECT_EQ(stat_nofollow(out_ + "/d/l")->st_mtime, 5000);
  // Writing through it later is refused.
  EXPECT_FALSE(r.create_file("d/l/x"));
}

TEST_F(ExtractTest, HardLinkSourcesAreConfined) {
  ASSERT_EQ(::symlink(outside_.c_str(), (out_ + "/link").c_str()), 0);
  auto r = root();
  for (const std::string& source :
       {outside_ + "/secret", std::string("../outside/secret"), std::string("link/secret"),
        std::string("a/../../outside/secret")}) {
    SCOPED_TRACE(source);
    const auto made = r.create_hard_link("x", source);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text, outside_text());
    EXPECT_FALSE(stat_nofollow(out_ + "/x"));
  }
  write(out_ + "/orig", "data");
  ASSERT_TRUE(r.create_hard_link("sub/copy", "./orig"));
  ASSERT_TRUE(r.create_hard_link("orig", "orig"));  // onto itself: kept
  EXPECT_EQ(read(out_ + "/sub/copy"), "data");
  EXPECT_EQ(stat_nofollow(out_ + "/orig")->st_nlink, 2u);
  const auto missing = r.create_hard_link("y", "nothing/here");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "failed to create hard link `" + out_ + "/y`");
  expect_outside_untouched();
}

TEST_F(ExtractTest, DirectoryMetadataAppliedLastDeepestFirst) {
  auto r = root();
  ASSERT_TRUE(r.create_directory("ro", {0555, timespec{1000, 0}}));
  ASSERT_TRUE(r.create_directory("ro/inner/", {0500, timespec{2000, 0}}));
  auto file = r.create_file("ro/inner/f");  // still writable: modes come last
  ASSERT_TRUE(file) << file.error().text;
  ASSERT_TRUE(r.create_directory("gone", {0700, timespec{3000, 0}}));
  ASSERT_EQ(::rmdir((out_ + "/gone").c_str()), 0);
  ASSERT_TRUE(r.apply_directory_metadata());
  const auto ro = stat_nofollow(out_ + "/ro"), inner = stat_nofollow(out_ + "/ro/inner");
  ASSERT_TRUE(ro && inner);
  EXPECT_EQ(ro->st_mode & 07777, 0555u);
  EXPECT_EQ(inner->st_mode & 07777, 0500u);
  // The inner directory's time survives because the parent was set after it.
  EXPECT_EQ(ro->st_mtime, 1000);
  EXPECT_EQ(inner->st_mtime, 2000);
  ::chmod((out_ + "/ro/inner").c_str(), 0755);
  ::chmod((out_ + "/ro").c_str(), 0755);
}

TEST_F(ExtractTest, DirectoryOverLinkReplacesTheLink) {
  ASSERT_EQ(::symlink(outside_.c_str(), (out_ + "/d").c_str()), 0);
  auto r = root();
  ASSERT_TRUE(r.create_directory("d", {0700, std::nullopt}));
  ASSERT_TRUE(r.apply_directory_metadata());
  EXPECT_FALSE(is_symlink(out_ + "/d"));
  EXPECT_EQ(stat_nofollow(out_ + "/d")->st_mode & 0777, 0700u);
  EXPECT_EQ(stat_follow(outside_)->st_mode & 0777, 0755u);
}

TEST_F(ExtractTest, FifoIsCreatedWithoutBlocking) {
  auto r = root();
  ASSERT_TRUE(r.create_fifo("p", {0640, timespec{7000, 0}}));
  const auto st = stat_nofollow(out_ + "/p");
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISFIFO(st->st_mode));
  EXPECT_EQ(st->st_mode & 0777, 0640u);
  EXPECT_EQ(st->st_mtime, 7000);
}

}  // namespace
}  // namespace quarn
