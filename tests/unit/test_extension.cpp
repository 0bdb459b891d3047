/*
 * Pins down how a file name is split into a stem and a chain of known compression extensions, and
 * how such extensions compare and print. The splitter works from the end of the name and stops at
 * the first part it does not know, so the chain keeps the order written in the name. The later
 * tests take chains apart into formats, since a shorthand such as "tgz" is one extension holding
 * two.
 */
#include "extension/extension.hpp"

#include <gtest/gtest.h>

namespace quarn {
namespace {

// Joins with commas so that the table can tell "tar,gz", two extensions, from "tgz", a single one.
std::string chain_of(const std::string& path) {
  std::string out;
  for (const auto& ext : split_known_extensions(path).chain) {
    if (!out.empty()) out += ",";
    out += ext.display_text();
  }
  return out;
}

TEST(SplitKnownExtensions, TableOfNames) {
  struct Case {
    std::string path, stem, chain;
  };
  // In "notes.gz.txt" the unknown "txt" comes last, so nothing is split off. Names that are only
  // an extension, such as ".gz", stay whole because the stem may not become empty; "tar.gz"
  // therefore gives stem "tar" and just "gz". The directory part is dropped only when something
  // was split off, and matching respects case.
  const Case cases[] = {
      {"archive.tar.gz", "archive", "tar,gz"},
      {"archive.tgz", "archive", "tgz"},
      {"dir/sub/archive.tar.gz", "archive", "tar,gz"},
      {"/data/in/backup.tar.gz", "backup", "tar,gz"},
      {"dir/notes.txt", "dir/notes.txt", ""},
      {"photo.JPG.gz", "photo.JPG", "gz"},
      {"ARCHIVE.TAR.GZ", "ARCHIVE.TAR.GZ", ""},
      {"tar.gz", "tar", "gz"},
      {".gz", ".gz", ""},
      {".tar", ".tar", ""},
      {"x..gz", "x.", "gz"},
      {"file.", "file.", ""},
      {"a.tar.tzst", "a", "tar,.tzst"},
      {"a.gz.tar", "a", "gz,tar"},
      {"notes.gz.txt", "notes.gz.txt", ""},
      {"release-1.2.tar", "release-1.2", "tar"},
      {"a.tar.gz/", "a", "tar,gz"},
      {"a.tar.gz/.", "a", "tar,gz"},
      {"", "", ""},
      {"/", "/", ""},
      {".", ".", ""},
      {"x/..", "x/..", ""},
      {"a.tgz.xz", "a", "tgz,xz"},
      {"a.\xFF.gz", "a.\xFF", "gz"},
      {"b.tar.lz.lzma.bz.bz2.zst.zip.txz.tlz.tlzma.tbz.tbz2", "b",
       "tar,lz,lzma,bz,bz2,zst,zip,txz,tlz,tlzma,tbz,tbz2"},
      {"x.gzip", "x.gzip", ""},
      {"x.7z", "x.7z", ""},
      {"x.tzstd", "x.tzstd", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(split_known_extensions(c.path).stem, c.stem);
    EXPECT_EQ(chain_of(c.path), c.chain);
  }
}

TEST(SplitKnownExtensions, ShorthandHoldsTwoFormats) {
  const auto split = split_known_extensions("a.tgz.xz");
  ASSERT_EQ(split.chain.size(), 2u);
  EXPECT_EQ(split.chain[0].formats(), (std::vector{FormatKind::Tar, FormatKind::Gzip}));
  EXPECT_EQ(flatten(split.chain), (std::vector{FormatKind::Tar, FormatKind::Gzip, FormatKind::Xz}));
  EXPECT_TRUE(starts_with_archive(split.chain[0]));
  EXPECT_FALSE(starts_with_archive(split.chain[1]));
}

TEST(Extension, EqualityNeedsFormatsAndDisplayText) {
  EXPECT_NE(*find_extension("tbz"), *find_extension("tbz2"));
  EXPECT_NE(*find_extension("xz"), *find_extension("lz"));
  EXPECT_EQ(*find_extension("gz"), Extension({FormatKind::Gzip}, "gz"));
  EXPECT_EQ(split_known_extensions("a.tar.gz").chain, split_known_extensions("b.tar.gz").chain);
  // Both chains mean tar followed by gzip, yet they differ because the display text and the
  // grouping count as well.
  EXPECT_NE(split_known_extensions("a.tar.gz").chain, split_known_extensions("a.tgz").chain);
  EXPECT_EQ(chain_text(split_known_extensions("a.tar.gz").chain), "targz");
  // `chain_text` adds no separator. The dot here belongs to the display text of "tzst" itself,
  // while "tar" and "gz" simply run together.
  EXPECT_EQ(chain_text(split_known_extensions("a.zip.tzst").chain), "zip.tzst");
}

TEST(Extension, ArchiveFormats) {
  EXPECT_TRUE(is_archive_format(FormatKind::Tar));
  EXPECT_TRUE(is_archive_format(FormatKind::Zip));
  for (auto k : {FormatKind::Gzip, FormatKind::Bzip2, FormatKind::Xz, FormatKind::Zstd})
    EXPECT_FALSE(is_archive_format(k));
}

TEST(ExtensionDeathTest, EmptyFormatsAbort) { EXPECT_DEATH(Extension({}, "x"), "internal error"); }

}  // namespace
}  // namespace quarn
