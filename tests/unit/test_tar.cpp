/*
 * Tests the tar code from three sides: the encoding of single header fields and pax records, the
 * bytes the writer produces, and what the reader leaves on disk. The fixture gives each test paths
 * under a scratch directory, helpers that archive into memory or a file, and helpers that unpack
 * from a file or from memory. Archives cross over with GNU tar, bsdtar and python's tarfile in
 * both directions, and trees are compared as sorted text made by shell commands. Standard output
 * is captured around the calls that print progress, and the working directory is put back after
 * each fixture test.
 */
#include "archive/tar/tar.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>

#include "archive/tar/format.hpp"
#include "archive/tar/reader.hpp"
#include "archive/tar/writer.hpp"
#include "harness.hpp"
#include "memory_streams.hpp"
#include "term/term.hpp"
#include "utils/fs.hpp"

namespace quarn {
namespace {

using tar::Block;

// ---------------------------------------------------------------------------
// Helpers

using test::read_file;
using test::sh_output;
using test::shell_quote;
using test::write_file;

std::vector<uint8_t> read_bytes(const std::string& path) {
  const std::string s = read_file(path);
  return {s.begin(), s.end()};
}

// Stamps a link itself rather than its target. A failed ASSERT in a void helper returns only from
// the helper, so the calling test runs on with the failure recorded.
void set_mtime(const std::string& path, time_t t) {
  const struct timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The tree under `root`, one line per path: type, permission bits, mtime,
// size (not for directories, whose size the file system picks) and path.
std::string describe_tree(const std::string& root) {
  // The first sed expression drops an all-zero fraction of the mtime and the second blanks the
  // size of directories: "d 750 1600000000.0000000000 4096 ./dir" becomes "d 750 1600000000 -
  // ./dir". A fraction that is not zero stays visible, so a lost or added fraction makes two trees
  // differ.
  return sh_output("cd " + shell_quote(root) +
                   " && find . -mindepth 1 -printf '%y %m %T@ %s %p\\n' | LC_ALL=C sort"
                   " | sed -E -e 's/\\.0+ / /' -e 's/^(d [0-9]+ [0-9.]+) [0-9]+ /\\1 - /'");
}

// Gives every path below `root` (links themselves included) the same mtime.
void touch_all(const std::string& root, time_t t) {
  // The root is stamped as well, since find lists its starting point. Call this once the tree is
  // complete, because creating an entry afterwards moves its directory's mtime again.
  sh_output("find " + shell_quote(root) + " -exec touch -h -d @" + std::to_string(t) + " {} +");
}

std::string describe_contents(const std::string& root) {
  // Names travel NUL-terminated, so spaces and non-ASCII bytes survive the pipe. With no files, -r
  // keeps xargs from running sha1sum at all. Links are left out by -type f and have to be checked
  // separately.
  return sh_output("cd " + shell_quote(root) +
                   " && find . -type f -print0 | LC_ALL=C sort -z | xargs -0r sha1sum");
}

// Fixture for the tests that touch the file system. Names given to its mkdir, file and archive
// helpers are relative to the scratch directory, while the unpack helpers take full paths.
class TarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The working directory belongs to the whole process, so a test that changes it would
    // otherwise affect the tests that run after it.
    auto cwd = current_directory();
    ASSERT_TRUE(cwd);
    cwd_ = *cwd;
  }
  void TearDown() override { (void)change_directory(cwd_); }

  std::string path(const std::string& rel) const { return base_ + "/" + rel; }
  // The mode is set again with chmod because the one passed to mkdir is reduced by the umask; with
  // umask 077, 0755 would come out as 0700 and the mode comparisons would depend on who runs the
  // tests.
  void mkdir(const std::string& rel, mode_t mode = 0755) {
    ASSERT_EQ(::mkdir(path(rel).c_str(), mode), 0) << rel;
    ::chmod(path(rel).c_str(), mode);
  }
  // The mode is applied after the content is written, which also allows modes such as 0444 that
  // would refuse the write.
  void file(const std::string& rel, const std::string& text, mode_t mode = 0644) {
    write_file(path(rel), text);
    ::chmod(path(rel).c_str(), mode);
  }

  // Archives `inputs` (relative to base_) into memory, capturing stdout.
  Result<std::vector<uint8_t>> archive(const std::vector<std::string>& inputs,
                                       std::optional<FileId> output = std::nullopt) {
    // The log lives outside the sink, so the recorded bytes can still be read here after the sink
    // has been moved into the writer.
    test::SinkLog log;
    std::vector<std::string> abs;
    // "/" is passed through unchanged, so that a test can ask for the root folder itself.
    for (const auto& in : inputs) abs.push_back(in == "/" ? in : path(in));
    auto sink = write_tar_archive(abs, std::make_unique<test::RecordingSink>(log), output);
    // The writer's error is handed on unchanged, so tests can check its kind and its text. Bytes
    // recorded up to the failure are dropped.
    if (!sink) return unexpected(std::move(sink).error());
    return log.bytes;
  }
  // Archives into a real file through a FileSink, as the program does.
  void archive_to_file(const std::vector<std::string>& inputs, const std::string& out) {
    auto created = File::create(out, false);
    ASSERT_TRUE(created);
    std::vector<std::string> abs;
    for (const auto& in : inputs) abs.push_back(path(in));
    // Capturing keeps the progress lines out of the test log. The capture ends before the
    // assertions below, because an early return with it still active would break the next capture:
    // googletest allows one stdout capture at a time.
    testing::internal::CaptureStdout();
    auto sink =
        write_tar_archive(abs, std::make_unique<FileSink>(std::move(*created)), std::nullopt);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(sink) << sink.error().render();
    // The writer gives the sink back instead of finishing it, so that is done here, before another
    // program reads the file.
    ASSERT_TRUE((*sink)->finish());
  }

  // The open is checked with EXPECT because ASSERT macros need a function that returns void. The
  // default policy answers yes to each overwrite, so tests about prompts pass their own.
  Result<uint64_t> unpack(const std::string& archive_path, const std::string& out,
                          PromptPolicy policy = PromptPolicy::AlwaysYes) {
    auto source = FileSource::open(archive_path);
    EXPECT_TRUE(source);
    return unpack_tar_archive(**source, out, policy, std::nullopt);
  }
  // 700 is no multiple of the 512-byte block, so blocks straddle reads: the second block, bytes
  // 512 to 1023, arrives in two pieces.
  Result<uint64_t> unpack_bytes(std::vector<uint8_t> bytes, const std::string& out,
                                PromptPolicy policy = PromptPolicy::AlwaysYes) {
    // Short reads on purpose, to exercise the reader's reassembly.
    test::ChunkedSource source(std::move(bytes), 700);
    return unpack_tar_archive(source, out, policy, std::nullopt);
  }

  // Runs a python3 tarfile script with `tarfile` imported and `out` open for writing.
  void python_archive(const std::string& archive_path, const std::string& body) {
    // The script has a fixed name, so each call replaces the one before. The body is pasted in as
    // python source and must quote its own names; the archive path goes in as an argument. Only
    // regular files get a size and content from add, and each entry has the same mtime.
    const std::string script = path("make.py");
    write_file(
        script,
        "import tarfile, io, sys\nout = tarfile.open(sys.argv[1], 'w', format=tarfile.GNU_FORMAT)\n"
        "def add(name, type=tarfile.REGTYPE, data=b'', link='', mode=0o644):\n"
        "    t = tarfile.TarInfo(name); t.type = type; t.linkname = link; t.mode = mode\n"
        "    t.size = len(data) if type == tarfile.REGTYPE else 0; t.mtime = 1000000\n"
        "    out.addfile(t, io.BytesIO(data) if type == tarfile.REGTYPE else None)\n" +
            body + "\nout.close()\n");
    sh_output("python3 " + shell_quote(script) + " " + shell_quote(archive_path));
  }

  // Must stay declared before base_, which is initialised from it: members are initialised in the
  // order of declaration.
  test::Scratch scratch_;
  const std::string base_ = scratch_.dir();
  std::string cwd_;
};

// Returns the raw bytes of a field, terminators and padding included, so tests can check those as
// well. `block` counts 512-byte units, so block 1 with the field {0, 6} gives bytes 512 to 517,
// which also serves to read content. The caller must know that the archive reaches that far.
std::string field_text(const std::vector<uint8_t>& a, size_t block, tar::Field f) {
  const auto start = a.begin() + static_cast<std::ptrdiff_t>(block * 512 + f.offset);
  return std::string(start, start + static_cast<std::ptrdiff_t>(f.size));
}

// ---------------------------------------------------------------------------
// Header fields

TEST(TarFormat, NumberFieldsUseOctalThenBase256) {
  struct Case {
    int64_t value;
    size_t width;
    std::string bytes;
  };
  // An 8-byte field holds seven octal digits and a NUL, so 8^7 - 1 = 2097151 is the last value in
  // octal; a 12-byte field holds eleven, up to 8 GiB - 1. Above that the first byte is 0x80 and
  // the rest is the value in big-endian order: 2097152 is 0x200000 and ends in 20 00 00. Negative
  // values are two's complement across the whole field, so -1 is all 0xff. Expected strings carry
  // a length because they contain NULs.
  const Case cases[] = {
      {0100644, 8, std::string("0100644\0", 8)},
      {040755, 8, std::string("0040755\0", 8)},
      {2097151, 8, std::string("7777777\0", 8)},  // largest octal id
      {2097152, 8, std::string("\x80\0\0\0\0\x20\0\0", 8)},
      {4294967294, 8, std::string("\x80\0\0\0\xff\xff\xff\xfe", 8)},  // a huge uid
      {(int64_t{8} << 30) - 1, 12, std::string("77777777777\0", 12)},
      {int64_t{8} << 30, 12, std::string("\x80\0\0\0\0\0\0\x02\0\0\0\0", 12)},  // 8 GiB
      {-1, 12, std::string(12, '\xff')},
      {-256, 12, std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x00", 12)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Filled with a pattern that is neither zero nor a digit, so a byte the encoder leaves
    // unwritten shows up in the comparison.
    std::vector<uint8_t> field(c.width, 0xAA);
    tar::encode_number(field, c.value);
    EXPECT_EQ(std::string(field.begin(), field.end()), c.bytes);
    EXPECT_EQ(tar::decode_number(field), c.value);
  }
}

// Fields may be padded with spaces in front and ended by a space, a NUL or both. An entirely empty
// field counts as 0, but a foreign character among or after the digits makes the whole field
// invalid instead of cutting the number short.
TEST(TarFormat, NumberDecodingAcceptsOldFormsRejectsGarbage) {
  const auto decode = [](const std::string& s) {
    return tar::decode_number({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  };
  EXPECT_EQ(decode(std::string("   644 \0", 8)), 0644);
  EXPECT_EQ(decode(std::string(8, '\0')), 0);
  // Octal 12 is decimal 10, and the field is full up to its closing space with no NUL.
  EXPECT_EQ(decode("00000000012 "), 10);
  // 8 is not an octal digit. The next case has digits again after a space, which must not be read
  // as 12.
  EXPECT_FALSE(decode(std::string("0008\0\0\0\0", 8)));
  EXPECT_FALSE(decode(std::string("12 34\0\0\0", 8)));
  EXPECT_FALSE(
      decode(std::string("\x80\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 12)));  // > 2^63
  // Twenty-two sevens are 66 one bits, three more than a signed 64-bit value can hold, so the
  // octal path needs its own overflow check beside the base-256 one.
  EXPECT_FALSE(decode("7777777777777777777777"));  // > 2^63 in octal
}

TEST(TarFormat, ChecksumsCountTheirFieldAsSpaces) {
  // Every byte value, the field's own bytes high: the sums must not see them.
  Block b;
  // 7 is odd, so the step runs through all 256 byte values, and the 512 bytes hold each of them
  // twice.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + 200);
  int64_t as_unsigned = 0;
  int64_t as_signed = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    // The checksum field takes up bytes 148 to 155. Each of the eight counts as a space, 32,
    // whatever it holds.
    const bool in_field = i >= 148 && i < 156;
    as_unsigned += in_field ? 32 : b[i];
    // The signed sum reads bytes from 128 up as negative, so 200 counts as -56. The two sums
    // differ once such a byte lies outside the checksum field.
    as_signed += in_field ? 32 : (b[i] < 128 ? b[i] : b[i] - 256);
  }
  EXPECT_EQ(tar::unsigned_checksum(b), as_unsigned);
  EXPECT_EQ(tar::signed_checksum(b), as_signed);
  b.fill(0xFF);
  // With all bytes 0xFF the 504 counted ones add 255 or -1 each, and the field adds 256: 128776
  // unsigned and -248 signed.
  EXPECT_EQ(tar::unsigned_checksum(b), 504 * 255 + 8 * 32);
  EXPECT_EQ(tar::signed_checksum(b), -504 + 8 * 32);
}

// A record's length counts its own digits, the space and the newline, in bytes: "11 size=42\n" is
// 2 + 1 + 7 + 1 = 11, and each accented letter in the path counts as two. The `comment` record
// shows that an unknown key is passed over and that only the first '=' separates key from value.
TEST(TarFormat, PaxRecords) {
  tar::PaxValues v;
  ASSERT_TRUE(
      tar::parse_pax_records("22 path=dir/\xc3\xa9t\xc3\xa9.txt\n30 mtime=1700000000.123456789\n"
                             "14 linkpath=l\n11 size=42\n10 uid=12\n17 comment=a b=c\n",
                             v));
  EXPECT_EQ(v.path, "dir/\xc3\xa9t\xc3\xa9.txt");
  EXPECT_EQ(v.linkpath, "l");
  EXPECT_EQ(v.size, 42);
  EXPECT_EQ(v.uid, 12);
  ASSERT_TRUE(v.mtime);
  EXPECT_EQ(v.mtime->tv_sec, 1700000000);
  EXPECT_EQ(v.mtime->tv_nsec, 123456789);
  // The lengths are wrong in different ways: past the end of the text, ending inside the key, not
  // a number, or too large for 64 bits. "12 path=abc" has 11 bytes and lacks the newline that its
  // length counts. One wrong record fails the whole parse.
  for (const char* bad : {"99 path=x\n", "3 path=x\n", "x path=y\n", "12 path=abc", "9 noeq\nxx",
                          "12 size=-5\n", "99999999999999999999999 a=b\n"}) {
    SCOPED_TRACE(bad);
    tar::PaxValues w;
    EXPECT_FALSE(tar::parse_pax_records(bad, w));
  }
}

// Times are read as GNU tar and bsdtar read them: the longest
// "seconds[.fraction]" prefix; without leading seconds, or beyond 64 bits,
// the record is ignored and the time stays as it was. Other records stay
// strict.
TEST(TarFormat, PaxTimesAreReadLeniently) {
  // A short fraction is filled up on the right, so .95 is 950000000 ns, and digits after the ninth
  // are cut, not rounded. Nanoseconds never go negative: -1748089464.5 is stored as second
  // -1748089465 plus 500000000 ns. An exponent is not understood, so "1e9" stops after the 1.
  const struct {
    std::string value;
    int64_t sec;
    long nsec;
  } cases[] = {
      {"1748089464.951928467a", 1748089464, 951928467},
      {"1748089464.95x3", 1748089464, 950000000},
      {"12x", 12, 0},
      {"1748089464.", 1748089464, 0},
      {"1748089464,5", 1748089464, 0},
      {"1e9", 1, 0},
      {"5.1234567891", 5, 123456789},
      {"-1748089464.5", -1748089465, 500000000},
      // Ignored: the time given before stays.
      {"abc", 77, 0},
      {"", 77, 0},
      {".5", 77, 0},
      {" 1748089464", 77, 0},
      {"+1748089464", 77, 0},
      {"-", 77, 0},
      {"99999999999999999999999", 77, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string record = " mtime=" + c.value + "\n";
    // This earlier record supplies the 77 that an ignored value must leave in place.
    std::string records = "12 mtime=77\n";
    // Finds the length that includes its own digits. For " mtime=12x\n", 11 bytes, 12 fails
    // because 2 + 11 is 13, and 13 fits. From one n to the next, n minus its digit count grows by
    // 0 or 1, so no length is jumped over and the loop ends.
    for (size_t n = record.size() + 1;; ++n) {
      if (std::to_string(n).size() + record.size() == n) {
        records += std::to_string(n) + record;
        break;
      }
    }
    // Unreadable access and change times must not fail the header either.
    records += "16 atime=1.2.3x\n14 ctime=nope\n";
    tar::PaxValues v;
    ASSERT_TRUE(tar::parse_pax_records(records, v));
    ASSERT_TRUE(v.mtime);
    EXPECT_EQ(v.mtime->tv_sec, c.sec);
    EXPECT_EQ(v.mtime->tv_nsec, c.nsec);
  }
  // The trailing x that a time may carry makes a size invalid: a wrong size would misplace all
  // that follows in the archive, while a wrong time harms nothing else.
  for (const char* strict : {"12 size=12x\n", "10 uid=x\n", "22 GNU.sparse.size=1x\n"}) {
    SCOPED_TRACE(strict);
    tar::PaxValues w;
    EXPECT_FALSE(tar::parse_pax_records(strict, w));
  }
}

TEST(TarFormat, PaxSparseRecords) {
  tar::PaxValues v;
  ASSERT_TRUE(tar::parse_pax_records(
      "22 GNU.sparse.major=1\n22 GNU.sparse.minor=0\n23 GNU.sparse.name=a/b\n"
      "30 GNU.sparse.realsize=123456\n26 GNU.sparse.map=0,1,9,2\n",
      v));
  EXPECT_EQ(v.sparse.major, 1);
  EXPECT_EQ(v.sparse.minor, 0);
  EXPECT_EQ(v.sparse.name, "a/b");
  EXPECT_EQ(v.sparse.real_size, 123456);
  EXPECT_EQ(v.sparse.map, "0,1,9,2");
  EXPECT_FALSE(v.path);  // the real name is kept apart from the stored one

  // The old map's repeated records pair up in order; a later header's map
  // replaces the earlier one instead of growing it.
  tar::PaxValues w;
  // The oldest pax form has no single map value; it repeats an offset and a numbytes record for
  // each region. Here the regions are 10 bytes at 5 and none at 50.
  ASSERT_TRUE(tar::parse_pax_records(
      "23 GNU.sparse.offset=5\n26 GNU.sparse.numbytes=10\n24 GNU.sparse.offset=50\n"
      "25 GNU.sparse.numbytes=0\n",
      w));
  EXPECT_EQ(w.sparse.offsets, (std::vector<int64_t>{5, 50}));
  EXPECT_EQ(w.sparse.numbytes, (std::vector<int64_t>{10, 0}));
  // The second parse reuses the same values. It must clear both lists when its first map record
  // comes: keeping the old lengths would pair offset 7 with the 10 bytes of the earlier map.
  ASSERT_TRUE(tar::parse_pax_records("23 GNU.sparse.offset=7\n", w));
  EXPECT_EQ(w.sparse.offsets, (std::vector<int64_t>{7}));
  EXPECT_TRUE(w.sparse.numbytes.empty());
  for (const char* bad : {"24 GNU.sparse.offset=-1\n", "24 GNU.sparse.major=one\n"}) {
    SCOPED_TRACE(bad);
    tar::PaxValues rejected;
    EXPECT_FALSE(tar::parse_pax_records(bad, rejected));
  }
}

// ---------------------------------------------------------------------------
// Writing

TEST_F(TarTest, HeaderBytesMatchGnuLayout) {
  mkdir("docs");
  file("docs/a.txt", "hello", 0644);
  // With "docs/" the path has 125 bytes, more than the 100 of the name field, which forces a
  // separate long-name entry.
  const std::string long_name(120, 'n');
  file("docs/" + long_name, "x");
  set_mtime(path("docs/a.txt"), 1234567890);
  testing::internal::CaptureStdout();
  auto bytes = archive({"docs"});
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(bytes) << bytes.error().render();
  const auto& a = *bytes;
  // docs, then a.txt and the long name in walk order.
  ASSERT_EQ(a.size() % 512, 0u);
  size_t blk = 0;
  std::vector<std::string> names;
  // A header starts with its name, so a zero first byte marks the end blocks. The loop can trust
  // this because blk is moved past content at the end of each round and only lands on headers.
  while (a[blk * 512] != 0) {
    Block b;
    std::copy_n(a.begin() + static_cast<std::ptrdiff_t>(blk * 512), 512, b.begin());
    // GNU headers have "ustar", two spaces and a NUL here, where POSIX ones have a NUL followed by
    // the version "00".
    EXPECT_EQ(field_text(a, blk, tar::kMagic) + field_text(a, blk, tar::kVersion),
              std::string("ustar  \0", 8));
    EXPECT_EQ(tar::decode_number(tar::field(b, tar::kChecksum)), tar::unsigned_checksum(b));
    // The checksum field ends its six digits with a NUL and a space, unlike the other numbers,
    // which fill the field up to one NUL.
    EXPECT_EQ(field_text(a, blk, tar::kChecksum).substr(6), std::string("\0 ", 2));
    const std::string name = tar::decode_text(tar::field(b, tar::kName));
    const char type = static_cast<char>(b[tar::kTypeflag.offset]);
    names.push_back(name + ":" + type);
    if (name == "docs") {
      EXPECT_EQ(field_text(a, blk, tar::kMode), std::string("0040755\0", 8));
      EXPECT_EQ(field_text(a, blk, tar::kSize), std::string("00000000000\0", 12));
    }
    if (name == "docs/a.txt") {
      EXPECT_EQ(field_text(a, blk, tar::kMode), std::string("0100644\0", 8));
      EXPECT_EQ(field_text(a, blk, tar::kSize), std::string("00000000005\0", 12));
      // 11145401322 is 1234567890 in octal.
      EXPECT_EQ(field_text(a, blk, tar::kMtime), std::string("11145401322\0", 12));
      EXPECT_EQ(field_text(a, blk + 1, {0, 6}), std::string("hello\0", 6));
    }
    if (type == 'L') {
      EXPECT_EQ(name, "././@LongLink");
      // The content of the long-name entry is the full path and a closing NUL, which its size
      // counts: 126 bytes.
      EXPECT_EQ(tar::decode_number(tar::field(b, tar::kSize)), 5 + 120 + 1);
      EXPECT_EQ(field_text(a, blk + 1, {0, 126}), "docs/" + long_name + std::string(1, '\0'));
    }
    const int64_t size = *tar::decode_number(tar::field(b, tar::kSize));
    // One block for the header plus the content rounded up: 126 bytes give (126 + 511) / 512 = 1,
    // so the step is 2, and an entry without content gives a step of 1.
    blk += 1 + static_cast<size_t>(size + 511) / 512;
  }
  // The long-name entry comes right before the header it names.
  const auto long_entry = std::find(names.begin(), names.end(), "././@LongLink:L");
  // Both asserts guard the long_entry[1] access below, which needs an element after the one found.
  ASSERT_NE(long_entry, names.end());
  ASSERT_NE(long_entry + 1, names.end());
  // The header itself keeps the first 100 bytes of the path, "docs/" and 95 letters, for readers
  // that do not know the long-name entry.
  EXPECT_EQ(long_entry[1], "docs/" + long_name.substr(0, 95) + ":0");
  // The two files come in whatever order the file system lists them, so they are sorted before
  // comparing. The first element is left out of the sort, because the directory has to come before
  // its content.
  std::sort(names.begin() + 1, names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"docs:5", "././@LongLink:L", "docs/a.txt:0",
                                             "docs/" + long_name.substr(0, 95) + ":0"}));
  // Exactly two zero blocks end the archive, with no padding to a record.
  EXPECT_EQ(a.size(), (blk + 2) * 512);
  EXPECT_TRUE(std::all_of(a.begin() + static_cast<std::ptrdiff_t>(blk * 512), a.end(),
                          [](uint8_t c) { return c == 0; }));
}

TEST_F(TarTest, EmptyDirectoryIsOneEntryAndTheEndBlocks) {
  mkdir("empty");
  testing::internal::CaptureStdout();
  auto bytes = archive({"empty"});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[INFO] Compressing 'empty'.\n");
  ASSERT_TRUE(bytes);
  // One header block and two zero blocks: a directory has no content blocks.
  ASSERT_EQ(bytes->size(), 512u + 1024u);
  EXPECT_EQ(field_text(*bytes, 0, tar::kName).substr(0, 7), std::string("empty\0\0", 7));
  EXPECT_TRUE(std::all_of(bytes->begin() + 512, bytes->end(), [](uint8_t c) { return c == 0; }));
}

TEST_F(TarTest, ProgressLinesSkipsAndCwd) {
  mkdir("a");
  mkdir("a/sub");
  file("a/sub/f.txt", "f");
  file("a/out.tar", "");
  // A pipe must be recognised by its type and not opened, since opening one for reading can block
  // until a writer comes.
  ASSERT_EQ(::mkfifo(path("a/pipe").c_str(), 0644), 0);
  mkdir("b");
  file("b/it's.txt", "q");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The output is matched by file identity, not by name, so the archive is kept out of itself
  // however its path is spelled.
  auto bytes = archive({"a", "b/it's.txt"}, file_id_of(path("a/out.tar")));
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(bytes) << bytes.error().render();
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // The two directories and two files get one line each; the skipped pipe and output file are
  // reported on stderr only.
  ASSERT_EQ(lines.size(), 4u) << out;
  EXPECT_EQ(lines[0], "[INFO] Compressing 'a'.");
  // Entries are named from the input's own last component, so the input b/it's.txt appears without
  // its `b`. The quote inside the quoted name is escaped.
  EXPECT_EQ(lines[3], "[INFO] Compressing 'it\\'s.txt'.");
  const auto pos = [&](const std::string& s) { return std::find(lines.begin(), lines.end(), s); };
  EXPECT_LT(pos("[INFO] Compressing 'a/sub'."), pos("[INFO] Compressing 'a/sub/f.txt'."));
  EXPECT_NE(pos("[INFO] Compressing 'a/sub/f.txt'."), lines.end());
  EXPECT_NE(err.find("Skipping 'a/out.tar': it is the output file."), std::string::npos) << err;
  EXPECT_NE(err.find("Skipping 'a/pipe': it is not a regular file or a directory."),
            std::string::npos)
      << err;
  EXPECT_EQ(current_directory().value(), cwd_);
}

// Refuses every write, so an archive fails at its first entry, inside the walk.
class BrokenSink final : public ByteSink {
 public:
  IoResult<size_t> write(std::span<const uint8_t>) override {
    return unexpected(IoFailure::message("no space left"));
  }
  // Flush and finish succeed, so the error a test sees can only have come from a write.
  IoResult<void> flush() override { return {}; }
  IoResult<void> finish() override { return {}; }
};

TEST_F(TarTest, FailuresRestoreTheWorkingDirectory) {
  mkdir("d");
  file("d/a.txt", "a");
  mkdir("ok");
  testing::internal::CaptureStdout();
  // The sink fails while the writer is inside the input's parent directory, the point at which an
  // early return could leave the process there.
  auto broken = write_tar_archive({path("d")}, std::make_unique<BrokenSink>(), std::nullopt);
  EXPECT_EQ(current_directory().value(), cwd_);
  // The inputs are handled in order and "/" is refused only when its turn comes, which is why the
  // line for `ok` is still printed.
  auto root = archive({"ok", "/"});
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().render(), AppError(IoFailure::message("no space left")).render());
  ASSERT_FALSE(root);
  EXPECT_TRUE(root.error().get_if<AppError::CompressingRootFolder>());
  EXPECT_EQ(out, "[INFO] Compressing 'd'.\n[INFO] Compressing 'ok'.\n");
  EXPECT_EQ(current_directory().value(), cwd_);
}

// Runs `change` once, when the first `after` bytes have reached it, so that a
// test changes an input while the writer is in the middle of another.
class ChangingSink final : public ByteSink {
 public:
  ChangingSink(size_t after, std::function<void()> change)
      : after_(after), change_(std::move(change)) {}
  IoResult<size_t> write(std::span<const uint8_t> data) override {
    received_ += data.size();
    // The function is taken out of change_ before it is called, so later writes find it empty and
    // it runs once. The count already includes the current write, so the change happens before the
    // writer learns that this write succeeded.
    if (change_ && received_ >= after_) std::exchange(change_, nullptr)();
    return data.size();
  }
  IoResult<void> flush() override { return {}; }
  IoResult<void> finish() override { return {}; }

 private:
  size_t received_ = 0;
  size_t after_;
  std::function<void()> change_;
};

TEST_F(TarTest, InputsThatChangeWhileBeingRead) {
  // The first case empties the file that is being read. The second removes a later input, which
  // must then fail when it is opened, even though it was there when the run began.
  const struct {
    std::vector<std::string> inputs;
    std::function<void()> change;
    std::string report;
  } cases[] = {
      {{"big"},
       [this] { ASSERT_EQ(::truncate(path("big").c_str(), 0), 0); },
       "[ERROR] Could not create archive\n - Unexpected error while trying to read file\n"
       " - Error: file `big` shrank while being read.\n"},
      {{"big", "later"},
       [this] { ASSERT_TRUE(remove_dir_all(path("later"))); },
       "[ERROR] IO error for operation on later: No such file or directory (os error 2)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inputs.size());
    // Larger than one piece of the writer's copy, so that it is changed while read.
    file("big", std::string(8 << 20, 'x'));
    // `later` has to be gone before each pass, since mkdir fails on an existing directory. The
    // clean-up at the end of the loop ignores its result because the second case has already
    // removed it.
    mkdir("later");
    file("later/x.txt", "x\n");
    std::vector<std::string> abs;
    for (const auto& in : c.inputs) abs.push_back(path(in));
    testing::internal::CaptureStdout();
    // The threshold of 1024 bytes is reached after the 512-byte header and some content, when most
    // of the 8 MiB file is still unread.
    auto written =
        write_tar_archive(abs, std::make_unique<ChangingSink>(1024, c.change), std::nullopt);
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().render(), c.report);
    EXPECT_EQ(current_directory().value(), cwd_);
    (void)remove_dir_all(path("later"));
  }
}

TEST_F(TarTest, FileThatShrinksIsPaddedAndFails) {
  // Files under /sys state a size of one page but hold less.
  const std::string sys_file = "/sys/kernel/mm/transparent_hugepage/enabled";
  const auto st = stat_follow(sys_file);
  // Skips where the file is absent or as long as it claims to be, as there would be no shortfall
  // to test.
  if (!st || st->st_size <= 0 || read_file(sys_file).size() >= static_cast<size_t>(st->st_size))
    GTEST_SKIP() << "no file whose content is shorter than its stated size";
  test::SinkLog log;
  TarWriter writer(std::make_unique<test::RecordingSink>(log));
  auto opened = InputFile::open(sys_file);
  ASSERT_TRUE(opened);
  const auto appended = writer.append_file("enabled", *opened);
  ASSERT_FALSE(appended);
  // The error says which side failed, so that a bad input is not reported as a problem with the
  // output.
  EXPECT_TRUE(appended.error().reading);
  EXPECT_EQ(appended.error().failure.text, "file `" + sys_file + "` shrank while being read");
  // The header and the full stated size are written in spite of the error. For a stated 4096 bytes
  // that is 512 + 4096 = 4608, so the archive still ends on a block boundary that agrees with its
  // header.
  EXPECT_EQ(log.bytes.size(), 512 + static_cast<size_t>((st->st_size + 511) / 512 * 512));
}

TEST_F(TarTest, PeersReadOurArchive) {
  mkdir("tree");
  mkdir("tree/private", 0700);
  file("tree/private/key", "secret\n", 0600);
  file("tree/run.sh", "#!/bin/sh\n", 0755);
  file("tree/empty", "");
  // The name is split into two literals because a hex escape takes all hex digits that follow:
  // "\xbcber" would swallow the b and the e.
  file(
      "tree/\xc3\xbc"
      "ber \xe6\x97\xa5\xe6\x9c\xac.txt",
      "unicode");
  std::string big(200000, '\0');
  // The pattern repeats after 251 bytes, which does not divide 512, so a block that is repeated or
  // out of place changes the hash.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  file("tree/big.bin", big);
  // The file below has a path of 5 + 60 + 1 + 80 = 146 bytes and needs a long name, while its
  // directory, with 65, still fits the name field.
  const std::string deep = "tree/" + std::string(60, 'd');
  mkdir(deep);
  file(deep + "/" + std::string(80, 'f'), "deep");
  touch_all(path("tree"), 1500000000);
  // A time unlike the rest shows that directories keep their own mtime. It has to follow
  // touch_all, which would overwrite it.
  set_mtime(path(deep), 1400000000);
  archive_to_file({"tree"}, path("ours.tar"));

  const std::string listing = sh_output("tar -tvf " + shell_quote(path("ours.tar")));
  // tar lists owner names when the header carries them, so numbers here show that ids alone are
  // stored.
  EXPECT_NE(
      listing.find("-rw------- " + std::to_string(::getuid()) + "/" + std::to_string(::getgid())),
      std::string::npos)
      << listing;
  EXPECT_NE(listing.find(" tree/private/key\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("drwx------"), std::string::npos) << listing;
  const std::string expected_tree = describe_tree(path("tree"));
  const std::string expected_data = describe_contents(path("tree"));
  const std::string extractors[] = {
      "tar -xf ", "bsdtar -xf ",
      "python3 -c 'import sys,tarfile; tarfile.open(sys.argv[1]).extractall(\".\")' "};
  // Each program unpacks into a directory of its own and has to reproduce the types, modes, times
  // and content of the source.
  for (size_t i = 0; i < std::size(extractors); ++i) {
    SCOPED_TRACE(extractors[i]);
    const std::string dest = path("peer" + std::to_string(i));
    mkdir("peer" + std::to_string(i));
    sh_output("cd " + shell_quote(dest) + " && " + extractors[i] + shell_quote(path("ours.tar")));
    EXPECT_EQ(describe_tree(dest + "/tree"), expected_tree);
    EXPECT_EQ(describe_contents(dest + "/tree"), expected_data);
  }
}

// ---------------------------------------------------------------------------
// Reading

// A tree with what each format can carry; `long_names` adds names beyond 100 bytes.
void make_source_tree(const std::string& root, bool long_names) {
  // Covers plain and restricted modes, an empty directory, a non-ASCII name, a symbolic link and a
  // hard link. The assertions can only leave this helper, not the test that called it.
  const auto p = [&](const std::string& rel) { return root + "/" + rel; };
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(p("dir").c_str(), 0750), 0);
  ASSERT_EQ(::mkdir(p("dir/empty").c_str(), 0755), 0);
  write_file(p("dir/a.txt"), "alpha\n");
  ::chmod(p("dir/a.txt").c_str(), 0640);
  write_file(p("run"), "#!/bin/sh\n");
  ::chmod(p("run").c_str(), 0755);
  write_file(p("\xc3\xa9t\xc3\xa9 \xe2\x82\xac.txt"), "euro");
  ASSERT_EQ(::symlink("dir/a.txt", p("link").c_str()), 0);
  ASSERT_EQ(::link(p("dir/a.txt").c_str(), p("hard").c_str()), 0);
  if (long_names) {
    // The stored path is 4 + 90 + 1 + 72 = 167 bytes and the link target 163, as the last letter
    // takes two bytes. Both exceed the 100-byte header fields.
    const std::string d = p(std::string(90, 'D'));
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    write_file(d + "/" + std::string(70, 'F') + "\xc3\xbc", "long");
    ASSERT_EQ(::symlink((std::string(90, 'D') + "/" + std::string(70, 'F') + "\xc3\xbc").c_str(),
                        p("longlink").c_str()),
              0);
  }
  // Comes last, since each entry created above moved the mtime of its directory.
  touch_all(root, 1600000000);
}

TEST_F(TarTest, UnpacksArchivesOfPeers) {
  struct Case {
    std::string name, command;
    bool long_names;
  };
  // ustar could split the long path between its name and prefix fields, but a link target has only
  // 100 bytes there, so it goes without long names, as v7 does.
  const Case cases[] = {
      {"gnu", "tar --format=gnu -cf ", true},
      {"posix", "tar --format=posix -cf ", true},
      {"ustar", "tar --format=ustar -cf ", false},
      {"oldgnu", "tar --format=oldgnu -cf ", true},
      {"v7", "tar --format=v7 -cf ", false},
      {"bsdtar", "bsdtar -cf ", true},
      {"python",
       "python3 -c 'import sys,tarfile; t=tarfile.open(sys.argv[1],\"w\"); t.add(\"src\"); "
       "t.close()' ",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string work = path(c.name);
    mkdir(c.name);
    make_source_tree(work + "/src", c.long_names);
    sh_output("cd " + shell_quote(work) + " && " + c.command + "in.tar src");
    mkdir(c.name + "/out");
    testing::internal::CaptureStdout();
    auto files = unpack(work + "/in.tar", work + "/out");
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(files) << files.error().render();
    EXPECT_EQ(describe_tree(work + "/out/src"), describe_tree(work + "/src"));
    EXPECT_EQ(describe_contents(work + "/out/src"), describe_contents(work + "/src"));
    EXPECT_EQ(read_bytes(work + "/out/src/link").size(), 6u);  // a working link
    // Equal inode numbers show a real hard link; a copy would pass the content comparison above.
    EXPECT_EQ(stat_nofollow(work + "/out/src/hard")->st_ino,
              stat_nofollow(work + "/out/src/dir/a.txt")->st_ino);
    EXPECT_NE(out.find("\"" + work + "/out/src/run\" extracted. (10.00 B)\n"), std::string::npos)
        << out;
    // One line is printed for each counted entry, directories and links included.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), static_cast<long>(*files));
  }
}

// Whether files under `dir` keep holes: a 64 MiB file with one written byte.
bool keeps_holes(const std::string& dir) {
  // A byte at offset 64 MiB makes the file 64 MiB + 1 long. If less than 1 MiB is allocated for it
  // (st_blocks counts 512-byte units), the gap was kept as a hole. Any failure gives false, so the
  // test that relies on this is skipped, not failed.
  const std::string probe = dir + "/hole-probe";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  const bool written = ::pwrite(fd, "x", 1, 64 << 20) == 1;
  struct stat st {};
  const bool sparse = written && ::fstat(fd, &st) == 0 && st.st_blocks * 512 < (1 << 20);
  ::close(fd);
  ::unlink(probe.c_str());
  return sparse;
}

// Writes `bytes` at each offset of a file of `size` bytes that holds nothing else.
void write_sparse_file(const std::string& path, off_t size,
                       const std::vector<std::pair<off_t, std::string>>& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  for (const auto& [offset, bytes] : data)
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
  // Writing past the end leaves holes between regions, but the hole after the last one only comes
  // from setting the size here. The size must cover the last region, or its data would be cut off.
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// Returns fewer bytes at the end of the file and none on an error, so a failure shows up in the
// caller's comparison.
std::string read_at(const std::string& path, off_t offset, size_t size) {
  std::string out(size, '\0');
  const int fd = ::open(path.c_str(), O_RDONLY);
  const ssize_t n = fd < 0 ? -1 : ::pread(fd, out.data(), size, offset);
  if (fd >= 0) ::close(fd);
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

TEST_F(TarTest, SparseFilesOfPeersKeepTheirHoles) {
  if (!keeps_holes(base_)) GTEST_SKIP() << "the file system under " << base_ << " keeps no holes";
  // Thirty regions: the old GNU header holds four, extension blocks the rest.
  std::vector<std::pair<off_t, std::string>> regions;
  // Region i has 1 + 300i bytes at 250000i plus 0, 1000 or 2000, so lengths and offsets fall off
  // block boundaries and regions never touch. The last one ends at 7252000 + 8701 = 7260701, below
  // the 8 MiB size, which leaves the closing hole.
  for (int i = 0; i < 30; ++i) {
    std::string bytes(static_cast<size_t>(1 + i * 300), '\0');
    for (size_t j = 0; j < bytes.size(); ++j)
      bytes[j] = static_cast<char>('a' + (static_cast<size_t>(i) + j) % 26);
    regions.emplace_back(i * 250000 + i % 3 * 1000, std::move(bytes));
  }
  const std::string long_name = "d/" + std::string(110, 'n') + ".img";
  // Beyond 8 GiB, so sizes and offsets need more than the octal fields hold.
  const off_t big_size = (off_t{9} << 30) + 5;
  const std::vector<std::pair<off_t, std::string>> big_data = {
      {0, "head"}, {off_t{5} << 30, "middle"}, {big_size - 3, "end"}};
  const auto make_tree = [&](const std::string& root) {
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/d").c_str(), 0755), 0);
    write_sparse_file(root + "/holes.img", 8 << 20, regions);  // ends in a hole
    write_sparse_file(root + "/" + long_name, 1 << 20, {{(1 << 20) - 4, "tail"}});  // ends in data
    write_sparse_file(root + "/empty.img", 1 << 20, {});                            // all hole
    write_sparse_file(root + "/big.img", big_size, big_data);
    write_file(root + "/plain.txt", "plain\n");  // after the sparse members: still in step
    touch_all(root, 1600000000);
  };
  // big.img is left out because hashing it means reading 9 GiB for each tree. It is checked at its
  // three data regions and at one point inside a hole.
  const std::vector<std::string> small_files = {"holes.img", long_name, "empty.img", "plain.txt"};
  const auto hashes = [&](const std::string& root) {
    std::string cmd = "cd " + shell_quote(root) + " && sha1sum";
    for (const auto& f : small_files) cmd += " " + shell_quote(f);
    return sh_output(cmd);
  };
  struct Case {
    std::string name, command;
  };
  // Between them the GNU formats store the map in the header and its extension blocks, in repeated
  // pax records, in one pax record, and in front of the member's data.
  const Case cases[] = {
      {"gnu", "tar --format=gnu -S -cf "},
      {"oldgnu", "tar --format=oldgnu -S -cf "},
      {"posix", "tar --format=posix -S -cf "},
      {"posix-0.0", "tar --format=posix --sparse-version=0.0 -S -cf "},
      {"posix-0.1", "tar --format=posix --sparse-version=0.1 -S -cf "},
      {"bsdtar", "bsdtar -cf "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string work = path(c.name);
    mkdir(c.name);
    make_tree(work + "/src");
    sh_output("cd " + shell_quote(work) + " && " + c.command + "in.tar src");
    const std::string listing = sh_output("tar -tvf " + shell_quote(work + "/in.tar"));
    ASSERT_EQ(listing.find("GNUSparseFile"), std::string::npos) << "a peer too old?\n" << listing;
    mkdir(c.name + "/out");
    testing::internal::CaptureStdout();
    auto files = unpack(work + "/in.tar", work + "/out");
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(files) << files.error().render();
    // The directories src and d, the four sparse files and plain.txt.
    EXPECT_EQ(*files, 7u);
    // The real name and the real size, not the stored ones.
    EXPECT_NE(out.find("\"" + work + "/out/src/big.img\" extracted. (9.66 GB)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\"" + work + "/out/src/" + long_name + "\" extracted. (1.05 MB)\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(describe_tree(work + "/out/src"), describe_tree(work + "/src"));
    EXPECT_EQ(hashes(work + "/out/src"), hashes(work + "/src"));
    for (const auto& [offset, bytes] : big_data)
      EXPECT_EQ(read_at(work + "/out/src/big.img", offset, bytes.size()), bytes);
    // 3 GiB lies in the hole between the head at 0 and the middle at 5 GiB.
    EXPECT_EQ(read_at(work + "/out/src/big.img", off_t{3} << 30, 4), std::string(4, '\0'));
    for (const std::string f : {"holes.img", "empty.img", "big.img"}) {
      SCOPED_TRACE(f);
      // The content would be right even if the zeros had been written out; only the allocated
      // blocks show that the holes survived.
      EXPECT_LE(stat_nofollow(work + "/out/src/" + f)->st_blocks,
                stat_nofollow(work + "/src/" + f)->st_blocks);
    }
    // Each case is removed before the next builds its own trees, which keeps the disk space needed
    // down to one case.
    sh_output("rm -rf " + shell_quote(work));
  }
}

TEST_F(TarTest, RoundTripKeepsReadOnlyDirectoryContent) {
  mkdir("docs");
  file("docs/a.txt", "abc", 0600);
  mkdir("docs/ro");
  file("docs/ro/inside", "in", 0444);
  // The times are set while the tree is still writable. The chmod that follows does not alter an
  // mtime.
  touch_all(path("docs"), 1111111111);
  ::chmod(path("docs/ro").c_str(), 0555);
  testing::internal::CaptureStdout();
  auto bytes = archive({"docs"});
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(bytes);
  // The child has given up root when it creates its log and the unpacked tree here, so the
  // directory is open to all, and the scratch directory above it has to be passable.
  mkdir("out", 0777);
  ::chmod(base_.c_str(), 0755);
  // Unpacked by an unprivileged user, for whom a read-only directory would
  // refuse its content if its mode came first.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    test::drop_root();
    // The log is opened after the change of directory, so it lands in `out`, beside the tree that
    // is compared. Exit code 3 sets a failed preparation apart from a failed unpacking, which
    // gives 1.
    if (::chdir(path("out").c_str()) != 0 || !std::freopen("log", "w", stdout)) _exit(3);
    const bool ok = unpack_bytes(*bytes, ".").has_value();
    // _exit does not flush stdio, so without this the buffered lines would be lost. _exit is used
    // to keep the child from running the exit handlers it inherited from the test program.
    std::fflush(stdout);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(describe_tree(path("out/docs")), describe_tree(path("docs")));
  const std::string out = read_file(path("out/log"));
  EXPECT_NE(out.find("[INFO] \"./docs/a.txt\" extracted. (3.00 B)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[INFO] \"./docs/ro/inside\" extracted. (2.00 B)\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("[INFO] \"./docs/ro\" extracted. (0 B)\n"), std::string::npos) << out;
}

TEST_F(TarTest, PassedOverNamesAndAbsoluteNames) {
  // The archive's root entry and both climbing names are passed over without an error. An absolute
  // name loses its leading slash, and a leading "./" stays visible in the printed path.
  python_archive(path("odd.tar"),
                 "add('./', tarfile.DIRTYPE, mode=0o755)\n"
                 "add('../escape', data=b'x')\n"
                 "add('a/../../escape2', data=b'x')\n"
                 "add('/abs.txt', data=b'abs')\n"
                 "add('./rel.txt', data=b'rel')\n");
  mkdir("out");
  ASSERT_EQ(::chdir(path("out").c_str()), 0);
  testing::internal::CaptureStdout();
  // With the Ask policy a question would appear in the captured output, and the exact comparison
  // below would fail.
  auto files = unpack(path("odd.tar"), ".", PromptPolicy::Ask);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(files) << files.error().render();
  EXPECT_EQ(*files, 2u);
  EXPECT_EQ(
      out,
      "[INFO] \"./abs.txt\" extracted. (3.00 B)\n[INFO] \"././rel.txt\" extracted. (3.00 B)\n");
  EXPECT_EQ(read_file(path("out/abs.txt")), "abs");
  // These are the places in the scratch directory that the two climbing names would reach from
  // `out`.
  EXPECT_FALSE(stat_nofollow(path("escape")) || stat_nofollow(path("escape2")));
}

TEST_F(TarTest, HostileArchivesStayInside) {
  mkdir("outside");
  file("outside/secret", "keep");
  const std::string outside = path("outside");
  const std::string escape_text = "trying to unpack outside of destination path: ";
  struct Case {
    std::string name, body;
    bool fails;
  };
  // Each failing body leaves the destination through a link: a file or directory written through a
  // symbolic link, or a hard link to something outside. The links climb two levels because `out`
  // lies two below the scratch directory. Names that are absolute or climb by themselves do not
  // fail.
  const Case cases[] = {
      {"abs-symlink-then-file",
       "add('l', tarfile.SYMTYPE, link='" + outside + "')\nadd('l/x', data=b'bad')\n", true},
      {"rel-symlink-then-dir",
       "add('l', tarfile.SYMTYPE, link='../../outside')\nadd('l/sub', tarfile.DIRTYPE)\n", true},
      {"symlink-then-overwrite",
       "add('l', tarfile.SYMTYPE, link='" + outside + "')\nadd('l/secret', data=b'bad')\n", true},
      {"hardlink-absolute", "add('h', tarfile.LNKTYPE, link='" + outside + "/secret')\n", true},
      {"hardlink-climbing", "add('h', tarfile.LNKTYPE, link='../../outside/secret')\n", true},
      {"hardlink-through-symlink",
       "add('l', tarfile.SYMTYPE, link='" + outside +
           "')\nadd('h', tarfile.LNKTYPE, link='l/secret')\n",
       true},
      {"absolute-name", "add('" + outside + "/x', data=b'bad')\n", false},
      {"climbing-name", "add('../../outside/x', data=b'bad')\n", false},
      {"dangling-symlink-then-file",
       "add('l', tarfile.SYMTYPE, link='" + outside + "/sub')\nadd('l/x', data=b'bad')\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string work = path(c.name);
    mkdir(c.name);
    mkdir(c.name + "/out");
    python_archive(work + "/in.tar", c.body);
    testing::internal::CaptureStdout();
    auto files = unpack(work + "/in.tar", work + "/out");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(files.has_value(), !c.fails);
    if (!files) {
      EXPECT_EQ(files.error().render(),
                "[ERROR] " + escape_text + canonicalize(work + "/out").value() + "\n");
    }
    // Checked for the cases that succeed as well as for those that fail: nothing may be added to
    // the outside directory, and its file keeps its content.
    EXPECT_EQ(sh_output("ls -A " + shell_quote(outside)), "secret\n");
    EXPECT_EQ(read_file(outside + "/secret"), "keep");
  }
  // The absolute name is recreated below the destination, with the whole path of the outside
  // directory as its parents.
  EXPECT_EQ(read_file(path("absolute-name/out" + outside + "/x")), "bad");
}

TEST_F(TarTest, LinkAtTargetIsReplacedNotFollowed) {
  mkdir("outside");
  file("outside/secret", "keep");
  mkdir("out");
  // Both links are in place before unpacking starts, so here they are existing targets to be
  // replaced, not parents to pass through.
  ASSERT_EQ(::symlink(path("outside/secret").c_str(), path("out/f").c_str()), 0);
  ASSERT_EQ(::symlink(path("outside").c_str(), path("out/d").c_str()), 0);
  python_archive(path("in.tar"), "add('f', data=b'new')\nadd('d', tarfile.DIRTYPE, mode=0o700)\n");
  testing::internal::CaptureStdout();
  auto files = unpack(path("in.tar"), path("out"));
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(files) << files.error().render();
  EXPECT_FALSE(is_symlink(path("out/f")));
  EXPECT_EQ(read_file(path("out/f")), "new");
  EXPECT_FALSE(is_symlink(path("out/d")));
  EXPECT_EQ(read_file(path("outside/secret")), "keep");
  // The directory entry asks for mode 0700. Had it been applied through the old link, the outside
  // directory would have lost its 0755.
  EXPECT_EQ(stat_follow(path("outside"))->st_mode & 0777, 0755u);
}

// A directory replaced by a later entry is looked up again, not reused: the
// entries after it land where the new link leads (inside), not in the removed
// directory, where they would be lost.
TEST_F(TarTest, ReplacedDirectoryIsLookedUpAgain) {
  mkdir("out");
  python_archive(path("in.tar"),
                 "add('f/e', tarfile.DIRTYPE, mode=0o755)\n"
                 "add('d/e/x', data=b'x')\n"
                 "add('d', tarfile.SYMTYPE, link='f')\n"
                 "add('d/e/y', data=b'y')\n");
  testing::internal::CaptureStdout();
  auto files = unpack(path("in.tar"), path("out"));
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(files) << files.error().render();
  // The four entries themselves; parents created along the way, such as f and d, are not counted.
  EXPECT_EQ(*files, 4u);
  EXPECT_TRUE(is_symlink(path("out/d")));
  EXPECT_EQ(read_file(path("out/f/e/y")), "y");
}

// A name met twice in one archive is an existing target the second time.
TEST_F(TarTest, RepeatedNameFollowsThePolicy) {
  python_archive(path("in.tar"), "add('a', data=b'first')\nadd('a', data=b'second')\n");
  // With no, the second entry is declined and not counted; with yes, it replaces the first and
  // both count.
  for (const auto& [policy, count, content] : {std::tuple{PromptPolicy::AlwaysNo, 1u, "first"},
                                               std::tuple{PromptPolicy::AlwaysYes, 2u, "second"}}) {
    SCOPED_TRACE(content);
    const std::string out = std::string("out-") + content;
    mkdir(out);
    testing::internal::CaptureStdout();
    auto files = unpack(path("in.tar"), path(out), policy);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(files) << files.error().render();
    EXPECT_EQ(*files, count);
    EXPECT_EQ(read_file(path(out + "/a")), content);
  }
}

TEST_F(TarTest, PoliciesForExistingTargets) {
  python_archive(path("in.tar"),
                 "add('d', tarfile.DIRTYPE, mode=0o755)\nadd('d/new', data=b'new')\n"
                 "add('f', data=b'archived')\nadd('g', data=b'fresh')\n");
  for (const PromptPolicy policy : {PromptPolicy::AlwaysNo, PromptPolicy::AlwaysYes}) {
    const bool yes = policy == PromptPolicy::AlwaysYes;
    SCOPED_TRACE(yes);
    const std::string out = path(yes ? "yes" : "no");
    mkdir(yes ? "yes" : "no");
    ASSERT_EQ(::mkdir((out + "/d").c_str(), 0755), 0);
    // This file is in no archive entry, so it survives only if the existing directory is kept and
    // not recreated.
    write_file(out + "/d/old", "old");
    write_file(out + "/f", "mine");
    testing::internal::CaptureStdout();
    auto files = unpack(path("in.tar"), out, policy);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(files) << files.error().render();
    // No: the existing d and f are kept, d/new and g are written.
    // Yes: f is replaced; the directory d is kept with its content.
    EXPECT_EQ(*files, yes ? 4u : 2u);
    EXPECT_EQ(read_file(out + "/f"), yes ? "archived" : "mine");
    EXPECT_EQ(read_file(out + "/d/old"), "old");
    EXPECT_EQ(read_file(out + "/d/new"), "new");
    EXPECT_EQ(read_file(out + "/g"), "fresh");
  }
}

// Directory metadata of what was created is applied on every way out, after
// a failed entry too; directories keep the sticky bit, nothing else of the
// special bits.
TEST_F(TarTest, DirectoryModesAfterAFailureAndTheStickyBit) {
  // `run` is unpacked as a regular file, so `run/x` fails when its parent has to be a directory.
  // The three directories before it must still get their modes, and `after` is never reached.
  python_archive(path("in.tar"),
                 "add('ro', tarfile.DIRTYPE, mode=0o555)\n"
                 "add('tmp', tarfile.DIRTYPE, mode=0o1777)\n"
                 "add('sgid', tarfile.DIRTYPE, mode=0o2755)\n"
                 "add('run', data=b'x', mode=0o4755)\n"
                 "add('run/x', data=b'x')\n"
                 "add('after', data=b'x')\n");
  mkdir("out");
  testing::internal::CaptureStdout();
  auto files = unpack(path("in.tar"), path("out"));
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(files);
  EXPECT_NE(files.error().render().find("failed to create directory `" + path("out/run")),
            std::string::npos)
      << files.error().render();
  const std::pair<const char*, mode_t> modes[] = {
      {"ro", 0555}, {"tmp", 01777}, {"sgid", 0755}, {"run", 0755}};
  for (const auto& [name, mode] : modes) {
    SCOPED_TRACE(name);
    // The mask keeps the special bits in view: 01777 stays, while 02755 and the file's 04755 both
    // come out as 0755.
    EXPECT_EQ(stat_nofollow(path("out/") + name)->st_mode & 07777, mode);
  }
  EXPECT_FALSE(stat_nofollow(path("out/after")));
}

// A hard link onto the file already at its name, or onto its own name,
// changes nothing and asks nothing.
TEST_F(TarTest, HardLinkToItselfKeepsTheFile) {
  python_archive(path("in.tar"),
                 "add('a', data=b'data')\n"
                 "add('b', tarfile.LNKTYPE, link='a')\n"
                 "add('b', tarfile.LNKTYPE, link='a')\n"
                 "add('a', tarfile.LNKTYPE, link='a')\n");
  mkdir("out");
  testing::internal::CaptureStdout();
  // The Ask policy would put a question into the output if a link onto the same file were treated
  // as an overwrite. Replacing it would be worse for the last entry: removing `a` first would take
  // away the very name to link to.
  auto files = unpack(path("in.tar"), path("out"), PromptPolicy::Ask);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(files) << files.error().render();
  EXPECT_EQ(*files, 4u);
  EXPECT_EQ(out.find("Do you want"), std::string::npos) << out;
  EXPECT_EQ(read_file(path("out/a")), "data");
  // Two names, a and b, share the file; the repeated links add none.
  EXPECT_EQ(stat_nofollow(path("out/a"))->st_nlink, 2u);
}

TEST_F(TarTest, AskPolicyReadsTheAnswer) {
  python_archive(path("in.tar"), "add('f', data=b'archived')\n");
  mkdir("out");
  write_file(path("out/f"), "mine");
  write_file(path("answers"), "n\n");
  // The answer is read from standard input, so a file takes its place. After the run it is pointed
  // at /dev/null, and a later read meets the end of input instead of this test's file.
  FILE* saved = std::freopen(path("answers").c_str(), "r", stdin);
  ASSERT_NE(saved, nullptr);
  testing::internal::CaptureStdout();
  auto files = unpack(path("in.tar"), path("out"), PromptPolicy::Ask);
  const std::string out = testing::internal::GetCapturedStdout();
  std::freopen("/dev/null", "r", stdin);
  ASSERT_TRUE(files);
  // A declined entry is not an error and is not counted, and it prints no extraction line after
  // the question.
  EXPECT_EQ(*files, 0u);
  EXPECT_EQ(out, "Do you want to overwrite '" + path("out/f") + "'? [Y/n] ");
  EXPECT_EQ(read_file(path("out/f")), "mine");
}

TEST_F(TarTest, MalformedArchivesFailClearly) {
  mkdir("d");
  file("d/a", std::string(3000, 'a'));
  testing::internal::CaptureStdout();
  auto good = archive({"d"});
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(good);
  // d/ at 0, d/a at 512 with content from 1024 to 4024.
  auto bad_sum = *good;
  // Flips one bit in the name field of the second header, so the stored checksum is off by one.
  // The error must give that header's offset and not the start of the archive.
  bad_sum[512 + 3] ^= 1;
  auto header_cut = *good;
  // Ends 300 bytes into the second header.
  header_cut.resize(512 + 300);
  auto content_cut = *good;
  // Keeps 1024 of the 3000 content bytes. The cut falls on a block boundary, so only the size in
  // the header shows that something is lacking.
  content_cut.resize(2048);
  auto long_name = std::vector<uint8_t>(512, 0);
  {
    Block b{};
    std::memcpy(b.data(), "././@LongLink", 13);
    // 2^40 bytes, too large for octal digits and so stored in base 256. No content follows: the
    // size has to be refused before anything is read or allocated for it.
    tar::encode_number(tar::field(b, tar::kSize), int64_t{1} << 40);
    b[tar::kTypeflag.offset] = 'L';
    std::memcpy(b.data() + tar::kMagic.offset, tar::kGnuMagic.data(), 8);
    // The checksum covers the other fields, so it is set after all of them.
    tar::set_checksum(b);
    long_name.assign(b.begin(), b.end());
  }
  auto bad_pax = long_name;
  {
    Block b{};
    std::memcpy(b.data(), "pax", 3);
    tar::encode_number(tar::field(b, tar::kSize), 512);
    // The type alone marks a pax header; no magic is set in this block.
    b[tar::kTypeflag.offset] = 'x';
    tar::set_checksum(b);
    bad_pax.assign(b.begin(), b.end());
    // The record claims a length far beyond the 512 bytes of its entry.
    const std::string rec = "999999999 path=x\n";
    bad_pax.insert(bad_pax.end(), rec.begin(), rec.end());
    // Fills the content block and adds two end blocks, 2048 bytes in all, so the record is the
    // only thing wrong.
    bad_pax.resize(1024 + 1024, 0);
  }
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string error;
  };
  const Case cases[] = {
      {"checksum", bad_sum, "invalid checksum in tar header at offset 512"},
      {"header cut", header_cut, "unexpected end of tar archive"},
      {"content cut", content_cut, "unexpected end of tar archive in the content of `d/a`"},
      {"long name", long_name,
       "oversized tar extension entry at offset 0: 1099511627776 bytes, the limit is 1048576"},
      {"pax", bad_pax, "malformed pax extended header at offset 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index names its directory, which stays unique and free of the spaces in the case
    // names.
    const std::string out = path("out-" + std::to_string(&c - cases));
    ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
    testing::internal::CaptureStdout();
    auto files = unpack_bytes(c.bytes, out);
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().render(), "[ERROR] " + c.error + "\n");
  }
}

// Sparse maps in the pax forms whose text is off, one archive each; the last
// two are well-formed and unpack.
TEST_F(TarTest, SparseMapTextIsParsedStrictly) {
  struct Case {
    std::string records, data, error;
    std::string image = {};  // the file unpacked when there is no error
  };
  // In the 0.1 form the map is a pax record of comma-separated offsets and lengths; in the 1.0
  // form it opens the member's data, as a count and then one number per line, padded to a full
  // block.
  const std::string v01 = "'GNU.sparse.size': '8', 'GNU.sparse.map': ";
  const std::string v10 =
      "'GNU.sparse.major': '1', 'GNU.sparse.minor': '0', 'GNU.sparse.realsize': '8'";
  // The rejected maps have a trailing or doubled comma, an odd number of values, a negative
  // length, a number too large for 64 bits, or no closing block. The last case lists two regions,
  // 2 bytes at 1 and none at 6, so "ab" lands at offset 1 of an 8-byte file and the rest reads as
  // zeros.
  const Case cases[] = {
      {v01 + "'0,1,'", "b'x'", "malformed map"},
      {v01 + "'0'", "b''", "malformed map"},
      {v01 + "'0,-1'", "b''", "malformed map"},
      {v01 + "'0,1,,2'", "b'x'", "malformed map"},
      {v10, "(b'1\\n0\\n').ljust(512, b'\\0')", "malformed map"},  // the size is missing
      {v10, "(b'1\\n' + b'1' * 20 + b'\\n1\\n').ljust(512, b'\\0')", "malformed map"},
      {v10, "b'1\\n0\\n'", "the map runs past the member's end"},
      {v01 + "''", "b''", "", std::string(8, '\0')},
      {v10, "(b'2\\n1\\n2\\n6\\n0\\n').ljust(512, b'\\0') + b'ab'", "",
       std::string("\0ab\0\0\0\0\0", 8)},
  };
  // One python run writes all the archives. The member is stored under another name on purpose:
  // output and errors must use the `s.img` of the GNU.sparse.name record.
  std::string script =
      "import io, sys, tarfile\n"
      "def make(n, records, data):\n"
      "    t = tarfile.TarInfo('GNUSparseFile.0/s.img'); t.size = len(data)\n"
      "    t.pax_headers = dict(records, **{'GNU.sparse.name': 's.img'})\n"
      "    with tarfile.open(sys.argv[1] + '/%d.tar' % n, 'w', format=tarfile.PAX_FORMAT) as out:\n"
      "        out.addfile(t, io.BytesIO(data))\n";
  for (const auto& c : cases)
    script += "make(" + std::to_string(&c - cases) + ", {" + c.records + "}, " + c.data + ")\n";
  write_file(path("make.py"), script);
  sh_output("python3 " + shell_quote(path("make.py")) + " " + shell_quote(base_));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.records + " " + c.data);
    const std::string n = std::to_string(&c - cases);
    mkdir("out" + n);
    testing::internal::CaptureStdout();
    auto files = unpack(path(n + ".tar"), path("out" + n));
    testing::internal::GetCapturedStdout();
    if (c.error.empty()) {
      ASSERT_TRUE(files) << files.error().render();
      EXPECT_EQ(read_file(path("out" + n + "/s.img")), c.image);
    } else {
      ASSERT_FALSE(files);
      EXPECT_EQ(files.error().render(),
                "[ERROR] invalid sparse map for `s.img`: " + c.error + "\n");
    }
  }
}

TEST_F(TarTest, ReaderStopsAtTheEndBlockAndKeepsSpecialTypes) {
  python_archive(path("in.tar"),
                 "add('p', tarfile.FIFOTYPE, mode=0o600)\nadd('dev', tarfile.CHRTYPE)\n"
                 "add('blk', tarfile.BLKTYPE)\nadd('f', data=b'after')\n");
  mkdir("out");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto files = unpack(path("in.tar"), path("out"));
  testing::internal::GetCapturedStdout();
  const std::string notices = testing::internal::GetCapturedStderr();
  // The type and the mode of the pipe are read without opening it, which could block.
  EXPECT_TRUE(S_ISFIFO(stat_nofollow(path("out/p"))->st_mode));
  EXPECT_EQ(stat_nofollow(path("out/p"))->st_mode & 0777, 0600u);
  // Devices are skipped with a notice and not counted; the run goes on.
  ASSERT_TRUE(files) << files.error().render();
  // The pipe and the regular file after the devices.
  EXPECT_EQ(*files, 2u);
  EXPECT_EQ(notices, "Skipping '" + path("out/dev") + "': it is a device file.\nSkipping '" +
                         path("out/blk") + "': it is a device file.\n");
  EXPECT_FALSE(stat_nofollow(path("out/dev")));
  EXPECT_FALSE(stat_nofollow(path("out/blk")));
  EXPECT_EQ(read_file(path("out/f")), "after");

  // Garbage after the end-of-archive block is never read.
  mkdir("d");
  testing::internal::CaptureStdout();
  auto bytes = archive({"d"});
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(bytes);
  // Drops the second end block, so the reader has to stop at a single one.
  bytes->resize(512 + 512);  // one end block only
  // A block of 0x5A could not pass as a header, so unpacking succeeds only if the reader stopped
  // before it.
  bytes->insert(bytes->end(), 512, 0x5A);
  mkdir("out2");
  testing::internal::CaptureStdout();
  auto after_end = unpack_bytes(*bytes, path("out2"));
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(after_end) << after_end.error().render();
  EXPECT_EQ(*after_end, 1u);
}

}  // namespace
}  // namespace quarn
