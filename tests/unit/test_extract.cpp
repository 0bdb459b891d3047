/*
 * Runs extraction on real directories and checks both what appears in the output and what must not
 * happen outside it. An entry takes three steps in order: prepare() resolves its parent below the
 * output directory and yields a Target, make_room() clears the name and yields a Room, and a
 * create call puts the file, link, FIFO or directory there. Directory modes and times are set only
 * at the end, by apply_directory_metadata(). Several tests plant links to a sibling directory with
 * a sentinel file, where an escaping write or removal would show.
 */
#include "archive/extract.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "harness.hpp"
#include "utils/fs.hpp"

namespace quarn {
namespace {

// GoogleTest builds a new fixture object for each test, so no test sees another's files. A fatal
// failure in SetUp() keeps the test body from running.
class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(out_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(outside_.c_str(), 0755), 0);
    write(outside_ + "/secret", "keep");
  }

  static void write(const std::string& path, const std::string& text) {
    test::write_file(path, text);
  }
  static std::string read(const std::string& path) { return test::read_file(path); }
  Extraction begin() {
    // AlwaysYes lets make_room() clear a taken name without a question, which would block an
    // unattended run. The checks here are EXPECT because ASSERT returns without a value and so
    // compiles only in void functions.
    auto run = Extraction::begin(out_, PromptPolicy::AlwaysYes, std::nullopt);
    EXPECT_TRUE(run) << run.error().text;
    return std::move(run).value();
  }
  // Steps 1 and 2 of an entry, every question answered yes.
  static Room room(Extraction& run, std::string_view rel, EntryKind kind) {
    auto target = run.root().prepare(rel, kind);
    EXPECT_TRUE(target) << target.error().text;
    auto made = run.make_room(std::move(target).value());
    // The outer layer holds an I/O failure, the inner one may be empty without any failure, so
    // both are tested before the Room is moved out of them.
    EXPECT_TRUE(made && *made);
    return std::move(*std::move(made).value());
  }
  std::string outside_text() {
    // The message names the output directory with links resolved, which differs from out_ when the
    // scratch directory itself lies behind a link.
    return "trying to unpack outside of destination path: " + canonicalize(out_).value();
  }
  // The sentinel directory holds exactly its one untouched file.
  void expect_outside_untouched() {
    EXPECT_EQ(read(outside_ + "/secret"), "keep");
    // These are the names that escaping entries would leave behind: link/x would become x here,
    // and rel/sub/x would first need the directory sub.
    EXPECT_FALSE(stat_nofollow(outside_ + "/x"));
    EXPECT_FALSE(stat_nofollow(outside_ + "/sub"));
  }

  // Must stay above the two paths: members are initialised in the order of their declaration, and
  // both paths are taken from it.
  test::Scratch scratch_;
  const std::string out_ = scratch_.path("out");
  const std::string outside_ = scratch_.path("outside");
};

// Tar passes over every name with a ".." component; ZIP resolves a safe
// name's ".." by name and passes over only what resolves to the output
// directory itself.
TEST(EntryNames, TarAndZipRulesSideBySide) {
  struct Case {
    const char* name;
    std::optional<std::string> tar;
    std::optional<std::string> zip;
    bool passes_through = false;
  };
  // Tar only loses its leading slashes, while ZIP is resolved component by component: a/b/../../c/
  // enters a and b, leaves both and ends as c. The flag records that a \"..\" was resolved on the
  // way, which the result c no longer tells.
  const Case cases[] = {
      {"docs/a.txt", "docs/a.txt", "docs/a.txt"},
      {"./docs//a.txt", "./docs//a.txt", "docs/a.txt"},
      {"/x", "x", std::nullopt},  // ZIP's safe name is absent for it already
      {"//a/b/", "a/b/", std::nullopt},
      {"a/../b", std::nullopt, "b", true},
      {"a/b/../../c/", std::nullopt, "c", true},
      {"a/b/..", std::nullopt, "a", true},
      {"e/..", std::nullopt, std::nullopt, true},
      {"..", std::nullopt, std::nullopt},
      {"./", std::nullopt, std::nullopt},
      {"/", std::nullopt, std::nullopt},
      {"/./.", std::nullopt, std::nullopt},
      {"..a/.b", "..a/.b", "..a/.b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extraction_name(c.name), c.tar);
    const std::string_view name = c.name;
    if (name.starts_with('/') || name.starts_with("..")) continue;  // not a safe name
    const auto resolved = resolve_by_name(name);
    EXPECT_EQ(resolved ? std::optional(resolved->rel) : std::nullopt, c.zip);
    if (resolved) {
      EXPECT_EQ(resolved->passes_through, c.passes_through);
    }
  }
}

TEST_F(ExtractTest, CreatesFilesAndParentsWithModeAndTime) {
  auto run = begin();
  ExtractRoot& r = run.root();
  auto target = r.prepare("a/b/c.txt", EntryKind::File);
  ASSERT_TRUE(target) << target.error().text;
  EXPECT_FALSE(target->is_taken());
  EXPECT_FALSE(stat_nofollow(out_ + "/a"));  // nothing is made before the room
  auto made = run.make_room(std::move(*target));
  ASSERT_TRUE(made && *made);
  EXPECT_TRUE(stat_nofollow(out_ + "/a/b/c.txt"));  // a free name is taken at once
  auto file = r.create_file(**made);
  ASSERT_TRUE(file) << file.error().text;
  EXPECT_EQ(file->file.path(), out_ + "/a/b/c.txt");
  ASSERT_TRUE(file->file.write_all({reinterpret_cast<const uint8_t*>("hi"), 2}));
  // Metadata follows the writing, since a later write would set the modification time anew. Of the
  // stored mode 04755 only 0755 is to remain.
  ASSERT_TRUE(ExtractRoot::apply_metadata(file->file, {04755, timespec{1000000000, 0}}));
  const auto st = stat_nofollow(out_ + "/a/b/c.txt");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_mode & 07777, 0755u);  // no set-user-id bit
  EXPECT_EQ(st->st_mtime, 1000000000);
  EXPECT_EQ(read(out_ + "/a/b/c.txt"), "hi");
}

TEST_F(ExtractTest, ParentThroughLinkOutsideIsRefused) {
  ASSERT_EQ(::symlink(outside_.c_str(), (out_ + "/link").c_str()), 0);
  ASSERT_EQ(::symlink("../outside", (out_ + "/rel").c_str()), 0);
  // Its target does not exist, so creating missing parents through this link would make a new
  // directory outside.
  ASSERT_EQ(::symlink((outside_ + "/missing").c_str(), (out_ + "/dangling").c_str()), 0);
  auto run = begin();
  ExtractRoot& r = run.root();
  for (const std::string rel : {"link/x", "rel/x", "rel/sub/x", "dangling/x", "link/secret"}) {
    SCOPED_TRACE(rel);
    const auto target = r.prepare(rel, EntryKind::Other);
    ASSERT_FALSE(target);
    EXPECT_EQ(target.error().text, outside_text());
    // The leading x/.. stays within the output directory, so the refusal has to come from the link
    // behind it, even when missing directories may be created.
    const auto passed = r.pass_through("x/../" + rel, Missing::Create);
    ASSERT_FALSE(passed);
    EXPECT_EQ(passed.error().text, outside_text());
  }
  expect_outside_untouched();
}

TEST_F(ExtractTest, LinksInsideAreFollowedForParents) {
  ASSERT_EQ(::mkdir((out_ + "/real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("real", (out_ + "/rel").c_str()), 0);
  // An absolute link is as good as a relative one if it ends inside: what counts is where it
  // leads, not how it is written.
  ASSERT_EQ(::symlink((canonicalize(out_).value() + "/real").c_str(), (out_ + "/abs").c_str()), 0);
  auto run = begin();
  ExtractRoot& r = run.root();
  for (const std::string rel : {"rel/a", "abs/b", "rel/sub/c"}) {
    SCOPED_TRACE(rel);
    Room made = room(run, rel, EntryKind::File);
    EXPECT_TRUE(r.create_file(made));
  }
  EXPECT_TRUE(stat_nofollow(out_ + "/real/a"));
  EXPECT_TRUE(stat_nofollow(out_ + "/real/b"));
  EXPECT_TRUE(stat_nofollow(out_ + "/real/sub/c"));
  // Walks through the link, creates x below real, steps back and leaves y, the entry's own name,
  // alone.
  ASSERT_TRUE(r.pass_through("rel/x/../y", Missing::Create));
  EXPECT_TRUE(is_directory(out_ + "/real/x"));
}

// What a yes removes, always through the parent's handle: a link as the
// link, a file, a directory with its content unless the entry is a directory
// too; a dangling link is not asked about but still goes.
TEST_F(ExtractTest, ClearingATarget) {
  write(out_ + "/file", "x");
  ASSERT_EQ(::mkdir((out_ + "/dir").c_str(), 0755), 0);
  write(out_ + "/dir/inner", "x");
  ASSERT_EQ(::symlink(outside_.c_str(), (out_ + "/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink((out_ + "/nowhere").c_str(), (out_ + "/dangling").c_str()), 0);
  auto run = begin();
  ExtractRoot& r = run.root();
  struct Case {
    const char* rel;
    EntryKind kind;
    bool taken;
    bool kept;  // still there after the clearing
  };
  // The order matters: dir/ as a directory entry keeps the directory and its content, and only the
  // next row, where the same name is wanted for something else, removes it.
  const Case cases[] = {
      {"file", EntryKind::Other, true, false},      {"dir/", EntryKind::Directory, true, true},
      {"dir", EntryKind::Other, true, false},       {"dirlink/", EntryKind::Directory, true, false},
      {"dangling", EntryKind::Other, false, false}, {"missing", EntryKind::Other, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto target = r.prepare(c.rel, c.kind);
    ASSERT_TRUE(target) << target.error().text;
    EXPECT_EQ(target->is_taken(), c.taken);
    // Calls clear() directly, without make_room(), which may already put a new file at a free name
    // and so hide what was removed.
    ASSERT_TRUE(target->clear());
    EXPECT_EQ(stat_nofollow(out_ + "/" + c.rel).has_value(), c.kept);
    if (c.kept) {
      EXPECT_EQ(read(out_ + "/dir/inner"), "x");
    }
  }
  expect_outside_untouched();
}

// A link or a hard-linked file at the name is removed, never written
// through: by the yes, and again when one appears after it.
TEST_F(ExtractTest, ExistingLinkAtTargetIsReplacedNotFollowed) {
  const std::string secret = outside_ + "/secret";
  ASSERT_EQ(::symlink(secret.c_str(), (out_ + "/f").c_str()), 0);
  // A hard link is the sentinel file itself under a second name, so truncating it in place would
  // empty the file outside. Only unlinking the name first avoids that.
  ASSERT_EQ(::link(secret.c_str(), (out_ + "/hard").c_str()), 0);
  auto run = begin();
  ExtractRoot& r = run.root();
  const auto create = [&](Room& made) {
    auto file = r.create_file(made);
    ASSERT_TRUE(file) << file.error().text;
    ASSERT_TRUE(file->file.write_all({reinterpret_cast<const uint8_t*>("new"), 3}));
    EXPECT_FALSE(is_symlink(file->file.path()));
  };
  for (const std::string rel : {"f", "hard"}) {
    SCOPED_TRACE(rel);
    Room made = room(run, rel, EntryKind::File);
    create(made);
  }
  for (const bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "a hard link after the yes" : "a symbolic link after the yes");
    // In the second round this overwrites the regular file left by the first; had the symbolic
    // link survived, the text would land in the sentinel file.
    write(out_ + "/late", "old");
    Room made = room(run, "late", EntryKind::File);
    const std::string late = out_ + "/late";
    // Both calls fail on an existing name, so their success also shows that the name is free
    // between the clearing and create_file().
    ASSERT_EQ(hard ? ::link(secret.c_str(), late.c_str()) : ::symlink(secret.c_str(), late.c_str()),
              0);
    create(made);
  }
  Room link = room(run, "f", EntryKind::Other);
  EXPECT_TRUE(r.create_symlink(link, "elsewhere", {}));
  EXPECT_EQ(read(secret), "keep");
}

TEST_F(ExtractTest, SymlinkKeepsStoredTarget) {
  auto run = begin();
  ExtractRoot& r = run.root();
  Room made = room(run, "d/l", EntryKind::Other);
  // The stored target leads outside and is still written unchanged: making such a link touches
  // nothing beyond the output directory, only going through it would.
  ASSERT_TRUE(r.create_symlink(made, "../../outside/secret", {std::nullopt, timespec{5000, 0}}));
  char buf[64] = {};
  // readlink() adds no terminator, so one byte less is offered and the zeroed last byte ends the
  // string.
  ASSERT_GT(::readlink((out_ + "/d/l").c_str(), buf, sizeof buf - 1), 0);
  EXPECT_STREQ(buf, "../../outside/secret");
  EXPECT_EQ(stat_nofollow(out_ + "/d/l")->st_mtime, 5000);
  // Writing through it later is refused.
  EXPECT_FALSE(r.prepare("d/l/x", EntryKind::Other));
}

TEST_F(ExtractTest, HardLinkSourcesAreConfined) {
  ASSERT_EQ(::symlink(outside_.c_str(), (out_ + "/link").c_str()), 0);
  auto run = begin();
  ExtractRoot& r = run.root();
  // Runs all three steps for a hard link. The source also goes to make_room(), so that a name
  // which already is the source can be kept instead of cleared.
  const auto link = [&](const std::string& rel, std::string_view source) -> IoResult<void> {
    TRY_ASSIGN(Target target, r.prepare(rel, EntryKind::Other));
    auto made = run.make_room(std::move(target), source);
    EXPECT_TRUE(made && *made);
    return r.create_hard_link(**made, source);
  };
  // Four ways out: an absolute path, a leading \"..\", a link on the way, and a \"..\" that climbs
  // above the output directory after a first component. Room is made each time, so the refusal
  // comes from create_hard_link().
  for (const std::string& source :
       {outside_ + "/secret", std::string("../outside/secret"), std::string("link/secret"),
        std::string("a/../../outside/secret")}) {
    SCOPED_TRACE(source);
    const auto made = link("x", source);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text, outside_text());
    EXPECT_FALSE(stat_nofollow(out_ + "/x"));
  }
  write(out_ + "/orig", "data");
  // The source counts from the output directory, not from sub, where the new link lies.
  ASSERT_TRUE(link("sub/copy", "./orig"));
  EXPECT_EQ(read(out_ + "/sub/copy"), "data");
  EXPECT_EQ(stat_nofollow(out_ + "/orig")->st_nlink, 2u);
  // The first pair is one name twice, the second two names of one file. Unlinking orig to make
  // room for itself would take away the very source to link from.
  for (const auto& [rel, source] : {std::pair{"orig", "orig"}, std::pair{"sub/copy", "orig"}}) {
    SCOPED_TRACE(rel);
    auto onto = r.prepare(rel, EntryKind::Other);
    ASSERT_TRUE(onto);
    EXPECT_TRUE(r.links_to_itself(*onto, source));
    ASSERT_TRUE(link(rel, source));  // kept, not unlinked first
  }
  EXPECT_EQ(read(out_ + "/orig"), "data");
  auto other = r.prepare("sub/other", EntryKind::Other);
  ASSERT_TRUE(other);
  EXPECT_FALSE(r.links_to_itself(*other, "orig"));
  const auto missing = link("y", "nothing/here");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "failed to create hard link `" + out_ + "/y`");
  expect_outside_untouched();
}

TEST_F(ExtractTest, DirectoryMetadataAppliedLastDeepestFirst) {
  auto run = begin();
  ExtractRoot& r = run.root();
  const auto dir = [&](const std::string& rel, EntryMetadata meta) {
    Room made = room(run, rel, EntryKind::Directory);
    ASSERT_TRUE(r.create_directory(made, meta));
  };
  dir("ro", {0555, timespec{1000, 0}});
  dir("ro/inner/", {0500, timespec{2000, 0}});
  dir("sticky", {07777, std::nullopt});
  Room file = room(run, "ro/inner/f", EntryKind::File);
  ASSERT_TRUE(r.create_file(file));  // still writable: modes come last
  // A directory that has vanished before the end must not make the whole metadata pass fail.
  dir("gone", {0700, timespec{3000, 0}});
  ASSERT_EQ(::rmdir((out_ + "/gone").c_str()), 0);
  ASSERT_TRUE(r.apply_directory_metadata());
  const auto ro = stat_nofollow(out_ + "/ro"), inner = stat_nofollow(out_ + "/ro/inner");
  ASSERT_TRUE(ro && inner);
  EXPECT_EQ(ro->st_mode & 07777, 0555u);
  EXPECT_EQ(inner->st_mode & 07777, 0500u);
  // The inner directory's time survives because the parent was set after it.
  EXPECT_EQ(ro->st_mtime, 1000);
  EXPECT_EQ(inner->st_mtime, 2000);
  // A directory keeps its sticky bit; set-user-id and set-group-id go.
  EXPECT_EQ(stat_nofollow(out_ + "/sticky")->st_mode & 07777, 01777u);
  ::chmod((out_ + "/ro/inner").c_str(), 0755);
  ::chmod((out_ + "/ro").c_str(), 0755);
}

// Thousands of nested directory entries, far deeper than the system's path
// limit: each mode is applied, the deepest included.
TEST_F(ExtractTest, DirectoryMetadataReachesBeyondThePathLimit) {
  auto run = begin();
  ExtractRoot& r = run.root();
  std::string rel;
  // 3000 names and 2999 slashes give 5999 characters, beyond Linux's PATH_MAX of 4096.
  const int kDepth = 3000;
  for (int i = 0; i < kDepth; ++i) {
    rel += i == 0 ? "d" : "/d";
    Room made = room(run, rel, EntryKind::Directory);
    // The modes alternate by depth, so one applied a level too high or low shows. Both leave the
    // owner's search bit, which the walk below needs.
    ASSERT_TRUE(r.create_directory(made, {i % 2 == 0 ? 0750 : 0710, std::nullopt})) << i;
  }
  ASSERT_TRUE(r.apply_directory_metadata());
  // Goes down one name at a time by handle, because the system refuses the full path as too long.
  UniqueFd dir(::open(out_.c_str(), O_PATH | O_DIRECTORY));
  for (int i = 0; i < kDepth; ++i) {
    struct stat st {};
    ASSERT_EQ(::fstatat(dir.get(), "d", &st, AT_SYMLINK_NOFOLLOW), 0) << i;
    ASSERT_EQ(st.st_mode & 07777, i % 2 == 0 ? 0750u : 0710u) << i;
    dir = UniqueFd(::openat(dir.get(), "d", O_PATH | O_DIRECTORY));
  }
  EXPECT_GT(rel.size(), size_t{PATH_MAX});
}

TEST_F(ExtractTest, DirectoryOverLinkReplacesTheLink) {
  ASSERT_EQ(::symlink(outside_.c_str(), (out_ + "/d").c_str()), 0);
  auto run = begin();
  ExtractRoot& r = run.root();
  Room made = room(run, "d", EntryKind::Directory);
  ASSERT_TRUE(r.create_directory(made, {0700, std::nullopt}));
  ASSERT_TRUE(r.apply_directory_metadata());
  EXPECT_FALSE(is_symlink(out_ + "/d"));
  EXPECT_EQ(stat_nofollow(out_ + "/d")->st_mode & 0777, 0700u);
  // Still the mode from SetUp(); had the metadata followed the old link, it would be 0700.
  EXPECT_EQ(stat_follow(outside_)->st_mode & 0777, 0755u);
}

TEST_F(ExtractTest, PassingThroughCreatesOnlyWhenAsked) {
  auto run = begin();
  ExtractRoot& r = run.root();
  // With Stop the walk ends at the missing a and still counts as success. With Create it makes a
  // and b, steps back, makes c, and steps back twice to the output directory.
  ASSERT_TRUE(r.pass_through("a/b/../c/../../d", Missing::Stop));
  EXPECT_FALSE(stat_nofollow(out_ + "/a"));
  ASSERT_TRUE(r.pass_through("a/b/../c/../../d", Missing::Create));
  EXPECT_TRUE(is_directory(out_ + "/a/b") && is_directory(out_ + "/a/c"));
  EXPECT_FALSE(stat_nofollow(out_ + "/d"));  // the entry itself is left to its creation
}

TEST_F(ExtractTest, FifoIsCreatedWithoutBlocking) {
  auto run = begin();
  ExtractRoot& r = run.root();
  Room made = room(run, "p", EntryKind::Other);
  // Opening a FIFO for writing normally waits for a reader, and none exists here, so mode and time
  // must be set without such an open or the test hangs.
  ASSERT_TRUE(r.create_fifo(made, {0640, timespec{7000, 0}}));
  const auto st = stat_nofollow(out_ + "/p");
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISFIFO(st->st_mode));
  EXPECT_EQ(st->st_mode & 0777, 0640u);
  EXPECT_EQ(st->st_mtime, 7000);
}

}  // namespace
}  // namespace quarn
