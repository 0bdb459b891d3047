/*
 * Tests writing, reading and unpacking ZIP archives from both sides. Archives the program writes
 * are picked apart field by field with little-endian helpers and handed to other ZIP tools;
 * archives for the reader are built byte by byte from Craft entries, or come from those tools, and
 * can be damaged at offsets that Crafted remembers. The fixture gives its tests an output
 * directory and a directory beside it that must stay as it was. The later tests compare decoding
 * and unpacking on several threads with the result of one. zip, unzip, 7z, bsdtar and python3 have
 * to be installed.
 */
#include "archive/zip/zip.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <set>
#include <sstream>

#include "archive/zip/zip_reader.hpp"
#include "archive/zip/zip_writer.hpp"
#include "codec_threads.hpp"
#include "harness.hpp"
#include "streams/gzip/parallel_inflate.hpp"
#include "term/term.hpp"
#include "utils/fs.hpp"
#include "utils/paths.hpp"

namespace quarn {
namespace {

// Little-endian reads and writes on archive bytes, independent of the
// library's own record tables.
uint32_t le(const std::string& b, size_t at, size_t width) {
  // Goes from the last byte down, so that 50 4B 03 04 becomes 0x04034b50. The result holds 32
  // bits: with a width above 4 the higher bytes would be shifted out. A position past the end
  // throws from at().
  uint32_t v = 0;
  for (size_t i = width; i-- > 0;) v = (v << 8) | static_cast<uint8_t>(b.at(at + i));
  return v;
}
// Overwrites bytes in place and never lengthens the archive, so recorded offsets stay valid; the
// bits of v above the given width are dropped.
void put_le(std::string& b, size_t at, size_t width, uint64_t v) {
  for (size_t i = 0; i < width; ++i) b.at(at + i) = static_cast<char>(v >> (8 * i));
}
std::string le_bytes(uint64_t v, size_t width) {
  std::string s(width, '\0');
  put_le(s, 0, width, v);
  return s;
}
uint32_t crc_of(const std::string& s) {
  return static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(s.data()), s.size()));
}
// A raw deflate stream of `s`.
std::string deflated(const std::string& s) {
  z_stream zs{};
  // Negative window bits ask for raw deflate without the zlib header and trailer, which is how ZIP
  // stores it. The level and memory settings matter to the test that compares these bytes with the
  // writer's own.
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, s.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  zs.avail_in = static_cast<uInt>(s.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // One call finishes the stream because the buffer has deflateBound's size; it is cut to the
  // bytes produced afterwards.
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// One entry of a hand-made archive; `data` is stored as given.
struct Craft {
  // The fields stay in this order because designated initializers must follow the order of
  // declaration.
  std::string name{};
  std::string data{};
  uint16_t method = 0;
  uint16_t flags = 0;
  uint16_t made_by = 0x031E;  // Unix, 3.0
  // The upper 16 bits carry the Unix mode, here a regular file with 0644.
  uint32_t attrs = 0100644u << 16;
  // Left out, it is computed over data as stored, so an intact deflate entry has to give the CRC
  // of its uncompressed content here, and its uncompressed size in usize.
  std::optional<uint32_t> crc{};
  std::optional<uint32_t> size{};   // both sizes, in both headers
  std::optional<uint32_t> usize{};  // the uncompressed size alone
  // Where the central header says the local header is; no local record of
  // its own is written then.
  std::optional<uint32_t> local_offset{};
  // Goes into the central header alone; the local header is written with an extra length of 0.
  std::string extra{};
  std::string comment{};
};

// A hand-made archive with the positions the tests damage. Its offsets do
// not count the `front` bytes in front of it unless `front_counted`.
struct Crafted {
  std::string bytes;
  // Positions in bytes, with the front included, so they can be used as indexes directly.
  std::vector<size_t> local_offsets;
  size_t central_offset = 0;
  size_t end_offset = 0;
  size_t uncounted = 0;  // what every recorded offset falls short by
};

// Appends each local record to the archive while collecting the central headers aside, then adds
// them and the 22-byte end record. An entry with a local_offset gets a central header only, so two
// entries can share or nest their records. With an uncounted front of 5 bytes the first record
// sits at byte 5 but is recorded at 0.
Crafted craft_zip(const std::vector<Craft>& entries, const std::string& front = "",
                  bool front_counted = false) {
  Crafted z;
  z.bytes = front;
  z.uncounted = front_counted ? 0 : front.size();
  std::string central;
  for (const auto& e : entries) {
    // value_or lets a test state a false checksum or size while data keeps its true length in the
    // archive.
    const uint32_t crc = e.crc.value_or(crc_of(e.data));
    const uint32_t size = e.size.value_or(static_cast<uint32_t>(e.data.size()));
    const uint32_t usize = e.usize.value_or(size);
    z.local_offsets.push_back(z.bytes.size());
    // A fixed part of 30 bytes, then name and data. 0x21 is the date 1980-01-01, the earliest that
    // the format can hold.
    const std::string local_record = "PK\x03\x04" + le_bytes(20, 2) + le_bytes(e.flags, 2) +
                                     le_bytes(e.method, 2) + le_bytes(0, 2) + le_bytes(0x21, 2) +
                                     le_bytes(crc, 4) + le_bytes(size, 4) + le_bytes(usize, 4) +
                                     le_bytes(e.name.size(), 2) + le_bytes(0, 2) + e.name + e.data;
    if (!e.local_offset) z.bytes += local_record;
    const uint64_t recorded_offset = e.local_offset.value_or(z.local_offsets.back() - z.uncounted);
    central += "PK\x01\x02" + le_bytes(e.made_by, 2) + le_bytes(20, 2) + le_bytes(e.flags, 2) +
               le_bytes(e.method, 2) + le_bytes(0, 2) + le_bytes(0x21, 2) + le_bytes(crc, 4) +
               le_bytes(size, 4) + le_bytes(usize, 4) + le_bytes(e.name.size(), 2) +
               le_bytes(e.extra.size(), 2) + le_bytes(e.comment.size(), 2) + le_bytes(0, 4) +
               le_bytes(e.attrs, 4) + le_bytes(recorded_offset, 4) + e.name + e.extra + e.comment;
  }
  z.central_offset = z.bytes.size();
  z.bytes += central;
  z.end_offset = z.bytes.size();
  z.bytes += "PK\x05\x06" + le_bytes(0, 4) + le_bytes(entries.size(), 2) +
             le_bytes(entries.size(), 2) + le_bytes(central.size(), 4) +
             le_bytes(z.central_offset - z.uncounted, 4) + le_bytes(0, 2);
  return z;
}

// Puts a ZIP64 end record and locator before the end record.
void add_zip64_records(Crafted& z, uint64_t count) {
  // The record is 56 bytes, its size field leaving out the first 12 and so saying 44; the locator
  // has 20. The end record ends up 76 bytes later with its own fields as they were, so a caller
  // that wants the ZIP64 values used sets those fields to all ones.
  const size_t record_offset = z.end_offset;
  const std::string record = "PK\x06\x06" + le_bytes(44, 8) + le_bytes(0x032D, 2) +
                             le_bytes(45, 2) + le_bytes(0, 8) + le_bytes(count, 8) +
                             le_bytes(count, 8) + le_bytes(record_offset - z.central_offset, 8) +
                             le_bytes(z.central_offset - z.uncounted, 8);
  const std::string locator =
      "PK\x06\x07" + le_bytes(0, 4) + le_bytes(record_offset - z.uncounted, 8) + le_bytes(1, 4);
  z.bytes.insert(record_offset, record + locator);
  z.end_offset += record.size() + locator.size();
}

// Gives each test its own scratch directory with an empty directory to unpack into and one outside
// it whose listing is taken before the test acts.
class ZipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(out_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(outside_.c_str(), 0755), 0);
    test::write_file(outside_ + "/secret", "keep");
    outside_listing_ = test::tree_listing(outside_);
  }

  static mode_t perms(const std::string& path) {
    const auto st = stat_nofollow(path);
    EXPECT_TRUE(st) << path;
    // A missing path fails the test through the expectation above and yields 0, which no case here
    // expects as its mode.
    return st ? st->st_mode & 07777 : 0;
  }
  // Runs a shell command in the test directory.
  int run(const std::string& command) const { return test::sh(command, base_).status; }
  std::string run_output(const std::string& command) const { return test::sh(command, base_).out; }

  // Unpacks from memory, so a damaged archive needs no file, and gives the number of entries
  // extracted or the error.
  Result<uint64_t> unpack(const std::string& bytes, PromptPolicy policy = PromptPolicy::AlwaysYes) {
    MemorySource source(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    return unpack_zip_archive(source, out_, policy, std::nullopt);
  }
  Result<uint64_t> unpack_file(const std::string& path,
                               PromptPolicy policy = PromptPolicy::AlwaysYes) {
    auto source = FileSource::open(path);
    EXPECT_TRUE(source) << path;
    return unpack_zip_archive(**source, out_, policy, std::nullopt);
  }
  std::string archive(const std::vector<std::string>& inputs,
                      std::optional<FileId> output = std::nullopt) {
    std::vector<uint8_t> buffer;
    const auto r = write_zip_archive(inputs, buffer, output);
    EXPECT_TRUE(r) << (r ? "" : r.error().render());
    return std::string(buffer.begin(), buffer.end());
  }
  std::string outside_text() const {
    return "trying to unpack outside of destination path: " + canonicalize(out_).value();
  }
  void expect_outside_untouched() const {
    EXPECT_EQ(test::tree_listing(outside_), outside_listing_);
  }

  // Declared first since members are initialized in this order and the paths below are taken from
  // it.
  test::Scratch scratch_;
  const std::string base_ = scratch_.dir();
  const std::string out_ = scratch_.path("out");
  const std::string outside_ = scratch_.path("outside");
  std::string outside_listing_;
};

std::string info_line(const std::string& text) {
  return color::yellow() + "[INFO]" + color::reset() + " " + text + "\n";
}

// Puts the kind of error in front of its text, so that one string comparison checks both.
std::string error_text(const AppError& e) {
  if (auto* v = e.get_if<AppError::InvalidZipArchive>()) return "invalid: " + v->description;
  if (auto* v = e.get_if<AppError::UnsupportedZipArchive>())
    return "unsupported: " + v->description;
  if (auto* v = e.get_if<AppError::IoError>()) return "io: " + v->reason;
  return "other: " + e.report().title;
}

// The central-directory records of an archive, read field by field.
struct RawEntry {
  // extra and comment hold lengths, not contents. raw_entries fills the fields by position, so
  // their order is tied to the initializer there.
  uint32_t made_by, needed, flags, method, time, date, crc, csize, usize, extra, comment, attrs;
  uint32_t offset;
  std::string name;
};

std::vector<RawEntry> raw_entries(const std::string& z) {
  // The end record is found by its 22-byte size, which works for archives without a trailing
  // comment.
  const size_t end = z.size() - 22;
  EXPECT_EQ(le(z, end, 4), 0x06054b50u);
  std::vector<RawEntry> out;
  // Offset 16 of the end record says where the directory starts and offset 10 the number of
  // entries.
  size_t pos = le(z, end + 16, 4);
  for (uint32_t i = 0; i < le(z, end + 10, 2); ++i) {
    EXPECT_EQ(le(z, pos, 4), 0x02014b50u);
    RawEntry e{le(z, pos + 4, 2),  le(z, pos + 6, 2),
               le(z, pos + 8, 2),  le(z, pos + 10, 2),
               le(z, pos + 12, 2), le(z, pos + 14, 2),
               le(z, pos + 16, 4), le(z, pos + 20, 4),
               le(z, pos + 24, 4), le(z, pos + 30, 2),
               le(z, pos + 32, 2), le(z, pos + 38, 4),
               le(z, pos + 42, 4), z.substr(pos + 46, le(z, pos + 28, 2))};
    pos += 46 + e.name.size() + e.extra + e.comment;
    out.push_back(std::move(e));
  }
  return out;
}

TEST_F(ZipTest, WrittenEntriesCarryTheFixedContainerFields) {
  // The 0700 on disk must not show in the archive, which records 0755 for directories and 0644 for
  // files.
  ASSERT_EQ(::mkdir((base_ + "/docs").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((base_ + "/docs/empty").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((base_ + "/docs/full").c_str(), 0700), 0);
  test::write_file(base_ + "/docs/a.txt", "hello hello hello hello\n");
  test::write_file(base_ + "/docs/full/\xC3\xA9t\xC3\xA9.txt", "");
  testing::internal::CaptureStdout();
  const std::string z = archive({base_ + "/docs"});
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();

  // Walk order is the file system's: check the first line and the set.
  std::set<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.insert(line + "\n");
  EXPECT_TRUE(out.starts_with(info_line("Compressing 'docs'."))) << out;
  const std::set<std::string> expected_lines = {
      info_line("Compressing 'docs'."), info_line("Compressing 'docs/a.txt'."),
      info_line("Compressing 'docs/empty'."), info_line("Compressing 'docs/full'."),
      info_line("Compressing 'docs/full/\xC3\xA9t\xC3\xA9.txt'.")};
  EXPECT_EQ(lines, expected_lines);

  struct Expected {
    uint32_t flags, method, attrs, usize;
  };
  // 0x81A4 is 0100644 and 0x41ED is 040755, shifted into the upper half. A directory gets an entry
  // when it is empty: docs and docs/full are implied by the names of what they hold, though each
  // still has its progress line. Flag 0x800 marks the name outside ASCII as UTF-8.
  const std::map<std::string, Expected> expected = {
      {"docs/a.txt", {0, 8, 0x81A40000, 24}},
      {"docs/empty/", {0, 0, 0x41ED0000, 0}},
      {"docs/full/\xC3\xA9t\xC3\xA9.txt", {0x800, 8, 0x81A40000, 0}},
  };
  const auto entries = raw_entries(z);
  ASSERT_EQ(entries.size(), expected.size());
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    ASSERT_TRUE(expected.count(e.name));
    const Expected& x = expected.at(e.name);
    EXPECT_EQ(e.made_by, 0x032Eu);
    EXPECT_EQ(e.needed, 20u);
    EXPECT_EQ(e.flags, x.flags);
    EXPECT_EQ(e.method, x.method);
    EXPECT_EQ(e.attrs, x.attrs);
    EXPECT_EQ(e.usize, x.usize);
    EXPECT_EQ(e.time, 0u);
    EXPECT_EQ(e.date, 0x21u);
    EXPECT_EQ(e.extra + e.comment, 0u);
    if (x.method == 8) {
      EXPECT_GT(e.csize, 0u);  // even empty data is a deflate stream
    }
    // The local header repeats the CRC and both sizes: no data descriptor.
    const size_t l = e.offset;
    // In the local header the flags are at 6, the method at 8, the CRC and the sizes at 14, 18 and
    // 22, and the name starts after 30 bytes, its length at 26.
    EXPECT_EQ(le(z, l, 4), 0x04034b50u);
    EXPECT_EQ(le(z, l + 6, 2), x.flags);
    EXPECT_EQ(le(z, l + 8, 2), x.method);
    EXPECT_EQ(le(z, l + 14, 4), e.crc);
    EXPECT_EQ(le(z, l + 18, 4), e.csize);
    EXPECT_EQ(le(z, l + 22, 4), e.usize);
    EXPECT_EQ(z.substr(l + 30, le(z, l + 26, 2)), e.name);
  }
  EXPECT_EQ(le(z, z.size() - 2, 2), 0u);  // no archive comment
}

TEST_F(ZipTest, WrittenArchivesPassPeerTesters) {
  ASSERT_EQ(::mkdir((base_ + "/tree").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((base_ + "/tree/empty").c_str(), 0755), 0);
  std::string big;
  for (int i = 0; i < 20000; ++i) big += std::to_string(i * 7919 % 1000) + " ";
  test::write_file(base_ + "/tree/big.txt", big);
  test::write_file(base_ + "/tree/\xC3\xBC.txt", "umlaut");
  test::write_file(base_ + "/tree/empty.txt", "");
  test::write_file(base_ + "/ours.zip", archive({base_ + "/tree"}));
  for (const char* tester : {"unzip -t ours.zip", "7z t ours.zip"}) {
    SCOPED_TRACE(tester);
    EXPECT_EQ(run(tester), 0);
  }
  // testzip() gives None when the checksums match. empty.txt sorts before empty/ as the dot is the
  // byte just before the slash.
  EXPECT_EQ(run_output("python3 -c \"import zipfile; z = zipfile.ZipFile('ours.zip'); "
                       "print(z.testzip(), sorted(z.namelist()), len(z.read('tree/big.txt')))\""),
            "None ['tree/big.txt', 'tree/empty.txt', 'tree/empty/', 'tree/\xC3\xBC.txt'] " +
                std::to_string(big.size()) + "\n");
}

TEST_F(ZipTest, WriterRefusesNonUtf8NamesBeforeAnyOutput) {
  const std::string bad = base_ + "/bad\xFF";
  test::write_file(bad, "x");
  ASSERT_EQ(::mkdir((base_ + "/dir").c_str(), 0755), 0);
  test::write_file(base_ + "/dir/in\xFE", "x");
  std::vector<uint8_t> buffer;
  testing::internal::CaptureStdout();
  // The file ok does not exist, yet the error is about names: they are checked before an input is
  // opened. The bad name is given twice and is listed twice.
  const auto inputs = write_zip_archive({base_ + "/ok", bad, bad}, buffer, std::nullopt);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(inputs);
  const std::string quoted = "\"" + base_ + "/bad\\xFF\"";
  EXPECT_EQ(inputs.error().render(),
            ErrorReport::with_title("invalid unicode filenames found, cannot be supported by Zip:\n"
                                    " [\n    " +
                                    quoted + ",\n    " + quoted + ",\n]")
                .render());
  EXPECT_TRUE(buffer.empty());

  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  testing::internal::CaptureStdout();
  // Here the name is found during the walk, after its progress line is out and the working
  // directory has been changed, so both the line and the way back are checked.
  const auto walked = write_zip_archive({base_ + "/dir"}, buffer, std::nullopt);
  std::fflush(stdout);
  const std::string progress = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(walked);
  EXPECT_EQ(
      walked.error().report().title,
      "invalid unicode filenames found, cannot be supported by Zip:\n [\n    \"dir/in\\xFE\",\n]");
  EXPECT_NE(progress.find("Compressing 'dir/in\\xFE'."), std::string::npos);
  EXPECT_EQ(current_directory().value(), cwd);  // restored on the failure path too
}

TEST_F(ZipTest, WalkSkipsTheOutputFile) {
  ASSERT_EQ(::mkdir((base_ + "/d").c_str(), 0755), 0);
  test::write_file(base_ + "/d/keep.txt", "k");
  test::write_file(base_ + "/d/out.zip", "");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The output is told by its file identity; the walk is given no name to compare.
  const std::string z = archive({base_ + "/d"}, file_id_of(base_ + "/d/out.zip"));
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find("out.zip"), std::string::npos);
  EXPECT_EQ(err, "Skipping 'd/out.zip': it is the output file.\n");
  const auto entries = raw_entries(z);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "d/keep.txt");
}

// Entries are compressed on several threads yet come in walk order, each
// file of up to one chunk as the one deflate stream of its bytes, a longer
// one in chunks that every reader takes as one stream; the archive is the
// same for any thread count.
TEST_F(ZipTest, ParallelEntriesKeepWalkOrderAndSingleStreamBytes) {
  constexpr size_t kChunk = 1 << 20;
  // Sizes on both sides of one chunk: nothing, one byte, a byte short, exactly one, and three
  // chunks with 5 bytes over.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"empty.txt", ""},
      {"one.txt", "x"},
      {"chunk-1.bin", test::sample_bytes(kChunk - 1, 1)},
      {"chunk.bin", test::sample_bytes(kChunk, 2)},
      {"long.bin", test::sample_bytes(3 * kChunk + 5, 3)},
      {"small.txt", "after the long one\n"},
  };
  std::vector<std::string> inputs;
  for (const auto& [name, content] : files) {
    test::write_file(base_ + "/" + name, content);
    inputs.push_back(base_ + "/" + name);
    // An empty directory after each file: a stored entry that must wait for
    // the file's compressed data before it.
    ASSERT_EQ(::mkdir((base_ + "/" + name + ".d").c_str(), 0755), 0);
    // Each file is followed by its directory, so in the archive file i is entry 2 * i and its
    // directory 2 * i + 1.
    inputs.push_back(base_ + "/" + name + ".d");
  }
  testing::internal::CaptureStdout();
  std::string z;
  {
    // The thread count is in force as long as this object lives, hence the block around it.
    const test::CodecThreads threads(8);
    z = archive(inputs);
  }
  const std::string one_thread = [&] {
    const test::CodecThreads threads(1);
    return archive(inputs);
  }();
  testing::internal::GetCapturedStdout();
  // Compared as a bool, because a failing EXPECT_EQ would print megabytes of binary data.
  EXPECT_TRUE(z == one_thread);

  const auto entries = raw_entries(z);
  ASSERT_EQ(entries.size(), 2 * files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& [name, content] = files[i];
    SCOPED_TRACE(name);
    const RawEntry& file = entries[2 * i];
    EXPECT_EQ(file.name, name);
    EXPECT_EQ(entries[2 * i + 1].name, name + ".d/");
    EXPECT_EQ(file.crc, crc_of(content));
    EXPECT_EQ(file.usize, content.size());
    // Skips the 30 fixed bytes and the name. A local extra field is not counted in, so this works
    // for archives whose local headers have none.
    const std::string data = z.substr(file.offset + 30 + le(z, file.offset + 26, 2), file.csize);
    if (content.size() <= kChunk) {
      // The bytes equal those of a single zlib call with the settings in deflated(). For the
      // longer file the other tools' verdict counts instead, as cutting it into chunks changes the
      // bytes.
      EXPECT_TRUE(data == deflated(content));
    }
  }
  test::write_file(base_ + "/t.zip", z);
  EXPECT_EQ(run("unzip -tq t.zip > /dev/null"), 0);
  EXPECT_EQ(run_output("python3 -c \"import zipfile; z = zipfile.ZipFile('t.zip'); "
                       "print(z.testzip(), len(z.read('long.bin')))\""),
            "None " + std::to_string(3 * kChunk + 5) + "\n");
}

TEST_F(ZipTest, WriterRefusesEntriesOf4GiB) {
  // A sparse file mapped, never touched: the size check comes before any read.
  const std::string path = base_ + "/huge";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // 2^32 is one more than the 32-bit size fields can state.
  const size_t size = size_t{1} << 32;
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  ASSERT_NE(map, MAP_FAILED);
  std::vector<uint8_t> buffer;
  zip::ZipWriter writer(buffer);
  auto content = writer.begin_file("huge");
  ASSERT_TRUE(content);
  const auto r = (*content)->write(std::span(static_cast<const uint8_t*>(map), size));
  ::munmap(map, size);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Large file option has not been set");
  EXPECT_EQ(error_text(AppError(r.error())), "io: Large file option has not been set");
  // Not even the local header has been written by then.
  EXPECT_TRUE(buffer.empty());
}

TEST_F(ZipTest, ManyEntriesGetZip64EndRecords) {
  // More than the 65535 that the 16-bit count can state, so the real count has to come from the
  // ZIP64 record.
  constexpr int kEntries = 70000;
  std::vector<uint8_t> buffer;
  zip::ZipWriter writer(buffer);
  for (int i = 0; i < kEntries; ++i) ASSERT_TRUE(writer.add_directory("d" + std::to_string(i)));
  const std::string content = "tiny";
  auto last_content = writer.begin_file("last.txt");
  ASSERT_TRUE(last_content);
  ASSERT_TRUE(
      (*last_content)
          ->write_all(std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size())));
  ASSERT_TRUE((*last_content)->finish());
  ASSERT_TRUE(writer.finish());
  // Copied for the raw checks, as the buffer itself is moved into the source further down.
  const std::string z(buffer.begin(), buffer.end());
  EXPECT_EQ(le(z, z.size() - 22 + 10, 2), 0xFFFFu);
  // 42 is the 22-byte end record plus the 20-byte locator right before it.
  EXPECT_EQ(le(z, z.size() - 42, 4), 0x07064b50u);  // locator
  test::write_file(base_ + "/many.zip", z);
  EXPECT_EQ(run_output("python3 -c \"import zipfile; z = zipfile.ZipFile('many.zip'); "
                       "print(len(z.infolist()), z.read('last.txt'))\""),
            "70001 b'tiny'\n");

  MemorySource source(std::move(buffer));
  auto reader = zip::ZipReader::open(source);
  ASSERT_TRUE(reader);
  ASSERT_EQ(reader->entry_count(), kEntries + 1u);
  // Entries count from 0, so index 70000 is the file added after the 70000 directories.
  auto last = reader->entry(kEntries);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->info.name, "last.txt");
}

TEST_F(ZipTest, UnpackPrintsProgressAndAppliesModes) {
  test::write_file(base_ + "/run.sh", "#!/bin/sh\n");
  // Executable on disk, but the writer records 0644 and that is what comes out.
  ASSERT_EQ(::chmod((base_ + "/run.sh").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((base_ + "/docs").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((base_ + "/docs/empty").c_str(), 0755), 0);
  const std::string ours = archive({base_ + "/run.sh", base_ + "/docs/empty"});
  WorkingDirGuard back(current_directory().value());
  ASSERT_EQ(::chdir(out_.c_str()), 0);
  // Under umask 077 a file left to its creation mode would lose the group and other bits, so 0644
  // and 0755 below show that the stored modes are applied regardless of it.
  const mode_t old_umask = ::umask(077);
  testing::internal::CaptureStdout();
  MemorySource source(std::vector<uint8_t>(ours.begin(), ours.end()));
  const auto r = unpack_zip_archive(source, ".", PromptPolicy::AlwaysYes, std::nullopt);
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  ::umask(old_umask);
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(out,
            info_line("\"run.sh\" extracted. (10.00 B)") + "File 1 extracted to \"./empty/\"\n");
  EXPECT_EQ(r.value(), 2u);
  EXPECT_EQ(perms(out_ + "/run.sh"), 0644u);
  EXPECT_EQ(perms(out_ + "/empty"), 0755u);
}

TEST_F(ZipTest, UnixModeFromHostAndAttributes) {
  struct Case {
    const char* name;
    uint16_t made_by;
    uint32_t attrs;
    mode_t perms;
  };
  // What a file created with 0666 gets under the umask set below, namely 0644; entries without a
  // usable mode keep it.
  const mode_t umask_default = 0666 & ~0022;
  // The high byte of made_by picks the reading of attrs. 0x03 takes the Unix mode and drops
  // setuid. 0x00 takes the DOS bits, where 0x01 is read-only and 0x10 a directory, giving 0664 or
  // 0775, less the write bits if read-only, whatever the umask. For 0x0B the mode is ignored, and
  // zero attributes count as no mode.
  const Case cases[] = {
      {"unix_exec", 0x031E, 0100755u << 16, 0755},
      {"unix_setuid", 0x031E, 0106755u << 16, 0755},
      {"dos_readonly", 0x0014, 0x21, 0444},
      {"dos_plain", 0x0014, 0x20, 0664},
      {"dos_dir/", 0x0014, 0x10, 0775},
      {"dos_dir_readonly/", 0x0014, 0x11, 0555},
      {"no_attributes", 0x031E, 0, umask_default},
      {"other_host", 0x0B14, 0100700u << 16, umask_default},
  };
  std::vector<Craft> entries;
  for (const auto& c : cases)
    entries.push_back({.name = c.name, .made_by = c.made_by, .attrs = c.attrs});
  const mode_t old_umask = ::umask(022);
  const auto r = unpack(craft_zip(entries).bytes);
  ::umask(old_umask);
  ASSERT_TRUE(r) << r.error().render();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(perms(out_ + "/" + c.name), c.perms);
  }
}

TEST_F(ZipTest, NamesAreDecodedAndPassedOverWhenUnsafe) {
  const std::string unicode_name = "neu-\xC3\xB1.txt";
  // The Info-ZIP Unicode path field: ID 0x7075, the length, version 1, the CRC of the name it
  // replaces and the new name. The 5 covers the version byte and the CRC.
  const std::string unicode_extra = "\x75\x70" + le_bytes(5 + unicode_name.size(), 2) + "\x01" +
                                    le_bytes(crc_of("old.txt"), 4) + unicode_name;
  // Made for a different header name, so its CRC does not match and the name in the header stays.
  const std::string stale_extra =
      "\x75\x70" + le_bytes(5 + 3, 2) + "\x01" + le_bytes(crc_of("other"), 4) + "bad";
  // Without the flag, 80 81 E1 are code page 437 letters. The name with a zero byte needs its
  // length of 5 spelled out, or the string would end at nul.
  const std::vector<Craft> entries = {
      {.name = "\x80\x81\xE1.txt", .data = "cp437"},
      {.name = "\xC3\xA9.txt", .data = "utf8", .flags = 0x800},
      {.name = "old.txt", .data = "renamed", .extra = unicode_extra},
      {.name = "kept.txt", .data = "kept", .extra = stale_extra},
      {.name = "../x", .data = "climb"},
      {.name = "/etc/x", .data = "absolute"},
      {.name = std::string("nul\0x", 5), .data = "nul"},
      {.name = "a/../b", .data = "inside"},
      {.name = "c/./../d/", .data = ""},
      {.name = "e/..", .data = "the output directory itself"},
  };
  const auto r = unpack(craft_zip(entries).bytes);
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(test::read_file(out_ + "/\xC3\x87\xC3\xBC\xC3\x9F.txt"), "cp437");
  EXPECT_EQ(test::read_file(out_ + "/\xC3\xA9.txt"), "utf8");
  EXPECT_EQ(test::read_file(out_ + "/" + unicode_name), "renamed");
  EXPECT_EQ(test::read_file(out_ + "/kept.txt"), "kept");
  EXPECT_EQ(test::read_file(out_ + "/b"), "inside");
  EXPECT_TRUE(is_directory(out_ + "/a"));  // the directory a ".." passed through
  EXPECT_TRUE(is_directory(out_ + "/c") && is_directory(out_ + "/d"));
  // Ten entries less the four passed over: ../x, /etc/x, the one with a zero byte and e/.. .
  EXPECT_EQ(*r, 6u);
  EXPECT_EQ(run_output("ls -A out | sort"),
            "a\nb\nc\nd\nkept.txt\nneu-\xC3\xB1.txt\n\xC3\x87\xC3\xBC\xC3\x9F.txt\n\xC3\xA9.txt\n");
  EXPECT_FALSE(stat_nofollow(base_ + "/x"));
  EXPECT_FALSE(stat_nofollow("/etc/x"));
}

TEST_F(ZipTest, NamesAndCommentsDecodeByTheHostThatMadeThem) {
  const std::string cafe = "caf\xC3\xA9";
  // C3 and A9, the two UTF-8 bytes of e-acute, each read as a code page 437 character.
  const std::string cafe_as_cp437 = "caf\xE2\x94\x9C\xE2\x8C\x90";  // caf├⌐
  struct Case {
    const char* what;
    uint16_t made_by;
    uint16_t flags;
    std::string raw;
    std::string decoded;
  };
  // Where the flag is set the bytes are UTF-8. Without it a Unix entry is taken as UTF-8 if its
  // bytes are valid and as code page 437 otherwise, while hosts 0x00 and 0x0A go straight to 437,
  // even for bytes that would be valid UTF-8.
  const Case cases[] = {
      {"Unix, UTF-8 without the flag", 0x031E, 0, cafe, cafe},
      {"Unix, not UTF-8", 0x031E, 0, "caf\x82", cafe},
      {"MS-DOS, code page 437", 0x0014, 0, "caf\x82", cafe},
      {"MS-DOS, UTF-8 bytes without the flag", 0x0014, 0, cafe, cafe_as_cp437},
      {"NTFS, UTF-8 bytes without the flag", 0x0A14, 0, cafe, cafe_as_cp437},
      {"MS-DOS with the flag", 0x0014, 0x800, cafe, cafe},
  };
  std::vector<Craft> entries;
  for (const auto& c : cases)
    entries.push_back(
        {.name = c.raw + ".txt", .flags = c.flags, .made_by = c.made_by, .comment = c.raw});
  const std::string bytes = craft_zip(entries).bytes;
  MemorySource source(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  auto reader = zip::ZipReader::open(source);
  ASSERT_TRUE(reader) << reader.error().render();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const auto entry = reader->entry(i);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->info.name, cases[i].decoded + ".txt");
    EXPECT_EQ(entry->info.comment, cases[i].decoded);
  }
}

TEST_F(ZipTest, CommentLineEscapesControlCharacters) {
  // The escape character and the tab would act on the terminal if printed raw, so both the name
  // and the comment have to come out as visible text.
  const auto z = craft_zip({{.name = "n\x1b.txt", .data = "d", .comment = "red \x1b[31m\ttab"}});
  testing::internal::CaptureStdout();
  const auto r = unpack(z.bytes);
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r);
  EXPECT_TRUE(out.starts_with(info_line("Found comment in n\\u{1b}.txt: red \\u{1b}[31m\\ttab")))
      << out;
}

TEST_F(ZipTest, ReaderFailuresCarryTheirDescription) {
  const std::vector<Craft> two = {{.name = "first.txt", .data = "one"},
                                  {.name = "second.txt", .data = "two"}};
  const Crafted good = craft_zip(two);
  // Damages a copy, so that each case starts from the intact archive.
  const auto with = [&](auto&& change) {
    Crafted z = good;
    change(z);
    return z.bytes;
  };
  // Changes the description of the second entry and builds anew, so lengths and offsets agree
  // again except for the field under test.
  const auto second = [&](auto&& change) {
    std::vector<Craft> entries = two;
    change(entries[1]);
    return craft_zip(entries).bytes;
  };
  // The first entry's stored data holds the second's whole local record,
  // where the second's central header points.
  const auto quoted_overlap = [&] {
    std::vector<Craft> entries = two;
    // 30 + 10 + 3 bytes are the fixed part, the name second.txt and the data two. Built alone, the
    // record is the same as in a larger archive because a local record holds no offset.
    const std::string second_local = craft_zip({two[1]}).bytes.substr(0, 30 + 10 + 3);
    entries[0].data = "<" + second_local + ">";
    // 30 fixed bytes, the 9 of first.txt and the one character in front put the quoted record at
    // byte 40.
    entries[1].local_offset = static_cast<uint32_t>(30 + entries[0].name.size() + 1);
    return craft_zip(entries).bytes;
  };
  const std::string kOverlap = "invalid: overlapping entries (possible zip bomb)";
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
    // Whether the first entry is on disk after the failure: yes where the damage shows when the
    // second entry is reached, no where the archive is refused as a whole.
    bool first_kept;
  };
  // In the end record the disk number is at 4, the two 16-bit counts at 8 and 10, the directory's
  // size at 12 and its offset at 16. A 4-byte write at 8 thus sets both counts, to 0x7000 each,
  // more headers of 46 bytes than the directory could hold. The first case has 21 bytes, one short
  // of an end record.
  const Case cases[] = {
      {"too short", std::string("PK\x05\x06", 4) + std::string(17, '\0'),
       "invalid: Invalid zip header", false},
      {"no end record", std::string(200, 'x'), "invalid: Could not find central directory end",
       false},
      {"multi-disk", with([](Crafted& z) { put_le(z.bytes, z.end_offset + 4, 2, 1); }),
       "unsupported: Support for multi-disk files is not implemented", false},
      {"directory beyond the end",
       with([](Crafted& z) { put_le(z.bytes, z.end_offset + 16, 4, 0x7FFFFF00); }),
       "invalid: Could not seek to start of central directory", false},
      {"directory too large",
       with([](Crafted& z) { put_le(z.bytes, z.end_offset + 12, 4, 0x10000); }),
       "invalid: Invalid central directory size or offset", false},
      {"count beyond the directory",
       with([](Crafted& z) { put_le(z.bytes, z.end_offset + 8, 4, 0x70007000); }),
       "invalid: Invalid central directory size or offset", false},
      {"bad central header", with([&](Crafted& z) {
         // The 46-byte header and the 9 letters of first.txt lead to the second header, whose
         // third byte is overwritten.
         z.bytes[z.central_offset + 46 + 9 + 2] = 'X';  // the second header's signature
       }),
       "invalid: Invalid Central Directory header", false},
      {"data in front and no directory where it says",
       [&] {
         Crafted z = craft_zip(two, "front");
         // The directory is broken at its shifted place, so neither reading of the recorded offset
         // finds a header.
         z.bytes[z.central_offset] = 'X';
         return z.bytes;
       }(),
       "invalid: Invalid Central Directory header", false},
      {"zip64 offset without records",
       with([](Crafted& z) { put_le(z.bytes, z.end_offset + 16, 4, 0xFFFFFFFF); }),
       "invalid: Could not find ZIP64 central directory end", false},
      {"zip64 locator out of place", with([](Crafted& z) {
         add_zip64_records(z, 2);
         // The locator is the 20 bytes before the end record and holds the ZIP64 record's offset
         // at 8. Pointing it at the end record leaves no place for a ZIP64 record before the
         // locator.
         put_le(z.bytes, z.end_offset - 20 + 8, 8, z.end_offset);
       }),
       "invalid: File cannot contain ZIP64 central directory end", false},
      {"zip64 record with a wrong signature", with([](Crafted& z) {
         add_zip64_records(z, 2);
         // Offset 0 is the first local header, which has a different signature.
         put_le(z.bytes, z.end_offset - 20 + 8, 8, 0);
       }),
       "invalid: Invalid digital signature header", false},
      {"bad local header", with([](Crafted& z) { z.bytes[z.local_offsets[1]] = 'X'; }),
       "invalid: Invalid local file header", true},
      {"encrypted", second([](Craft& e) { e.flags = 1; }),
       "unsupported: Password required to decrypt file", true},
      {"bzip2 method", second([](Craft& e) { e.method = 12; }),
       "unsupported: Compression method not supported", true},
      {"checksum", second([](Craft& e) { e.crc = 1; }), "io: Invalid checksum", true},
      {"damaged deflate", second([](Craft& e) { e.method = 8, e.data = "\xff\xff\xff"; }),
       "io: corrupt deflate stream", true},
      {"truncated deflate", second([](Craft& e) { e.method = 8, e.data = "\x4b\x4c"; }),
       "io: corrupt deflate stream", true},
      // Entries whose records overlap each other or the directory are
      // refused before any is written.
      {"one local header for two entries", second([](Craft& e) { e.local_offset = 0; }), kOverlap,
       false},
      {"a local header inside the other's data", quoted_overlap(), kOverlap, false},
      {"data running into the directory", second([](Craft& e) { e.size = 0x7FFFFFFF; }), kOverlap,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share the fixture's directory, so it is made anew before each.
    ASSERT_EQ(remove_dir_all(out_).has_value(), true);
    ASSERT_EQ(::mkdir(out_.c_str(), 0755), 0);
    const auto r = unpack(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(error_text(r.error()), c.error);
    EXPECT_EQ(stat_nofollow(out_ + "/first.txt").has_value(), c.first_kept);
  }
}

// The declared size caps what is written and is checked before the checksum. With 100 declared and
// 100000 inflated, 100 bytes reach the file and the size is reported; a checksum error is told
// only if the size was right. The partial file stays after the failure.
TEST_F(ZipTest, EntriesAreHeldToTheirDeclaredSize) {
  const std::string big(100000, 'x');
  const std::string kMismatch = "invalid: entry size does not match its header";
  struct Case {
    const char* what;
    Craft entry;
    std::string written;  // the file's content afterwards
    std::string error;    // empty: extracted
  };
  // Without a crc of its own, a stored entry gets the true one of its data, so the mismatch comes
  // from the size alone.
  const Case cases[] = {
      {"deflate longer",
       {.data = deflated(big), .method = 8, .crc = crc_of(big), .usize = 100},
       big.substr(0, 100),
       kMismatch},
      {"stored longer", {.data = big.substr(0, 1000), .usize = 10}, big.substr(0, 10), kMismatch},
      {"deflate shorter",
       {.data = deflated("hello"), .method = 8, .crc = crc_of("hello"), .usize = 10},
       "hello",
       kMismatch},
      {"stored shorter, its checksum right", {.data = "abc", .usize = 5}, "abc", kMismatch},
      // Both wrong: the size is told.
      {"longer and a wrong checksum",
       {.data = deflated(big), .method = 8, .crc = 1, .usize = 100},
       big.substr(0, 100),
       kMismatch},
      {"a wrong checksum alone",
       {.data = deflated("hello"), .method = 8, .crc = 1, .usize = 5},
       "hello",
       "io: Invalid checksum"},
      {"exact", {.data = deflated(big), .method = 8, .crc = crc_of(big), .usize = 100000}, big, ""},
      {"empty", {.data = deflated(""), .method = 8, .crc = 0, .usize = 0}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(remove_dir_all(out_).has_value(), true);
    ASSERT_EQ(::mkdir(out_.c_str(), 0755), 0);
    Craft entry = c.entry;
    entry.name = "f";
    const auto r = unpack(craft_zip({entry}).bytes);
    EXPECT_EQ(r ? "" : error_text(r.error()), c.error);
    EXPECT_EQ(test::read_file(out_ + "/f"), c.written);
  }
}

// Deflate entries are decoded through one decoder kept by the reader: what
// an entry leaves behind (a failure, a grown buffer, content read only in
// part) must not reach the next one.
TEST_F(ZipTest, DeflateEntriesDecodeAlikeThroughTheSharedDecoder) {
  std::string large;  // several blocks, more output than the first buffer holds
  for (int i = 0; large.size() < 600000; ++i) large += std::to_string(i * 7919 % 100003) + ' ';
  const auto deflate_entry = [](std::string name, const std::string& data) {
    return Craft{.name = std::move(name),
                 .data = deflated(data),
                 .method = 8,
                 .crc = crc_of(data),
                 .usize = static_cast<uint32_t>(data.size())};
  };
  // The failing entry and the one read in part are each followed by further entries, where
  // anything they leave in the decoder would show.
  std::vector<Craft> entries = {
      deflate_entry("large", large),
      deflate_entry("small", "hello"),
      {.name = "damaged", .data = "\xff\xff\xff", .method = 8, .usize = 3},
      deflate_entry("after damage", "world"),
      deflate_entry("read in part", large),
      {.name = "stored", .data = "plain"},
      deflate_entry("last", large.substr(0, 70000)),
  };
  const std::string bytes = craft_zip(entries).bytes;
  MemorySource source(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  auto reader = zip::ZipReader::open(source);
  ASSERT_TRUE(reader) << reader.error().render();
  // Gives nullopt on a read failure and otherwise what was read, stopping between reads once limit
  // is reached. The limit of 8192 is two full 4096-byte buffers, so the expected text depends on
  // reads that fill the buffer.
  const auto read = [](ByteSource& content, size_t limit) -> std::optional<std::string> {
    std::string out;
    std::array<uint8_t, 4096> buf{};
    while (out.size() < limit) {
      auto n = content.read(buf);
      if (!n) return std::nullopt;
      if (*n == 0) break;
      out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    return out;
  };
  // In the order of entries; both lists are walked with one index.
  const std::optional<std::string> expected[] = {large,
                                                 "hello",
                                                 std::nullopt,
                                                 "world",
                                                 large.substr(0, 8192),
                                                 "plain",
                                                 large.substr(0, 70000)};
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].name);
    auto entry = reader->entry(i);
    ASSERT_TRUE(entry);
    const size_t limit = entries[i].name == "read in part" ? 8192 : SIZE_MAX;
    EXPECT_EQ(read(*entry->content, limit), expected[i]);
  }
}

TEST_F(ZipTest, DataInFrontOfTheArchiveIsSkipped) {
  const std::vector<Craft> two = {
      {.name = "a.txt", .data = "alpha"},
      {.name = "b.txt", .data = deflated("beta"), .method = 8, .crc = crc_of("beta"), .usize = 4}};
  const std::string script = "#!/bin/sh\necho self-extracting\nexit 0\n";
  // The count and the offset are taken from the ZIP64 record, because the end record is set to all
  // ones where it would state them. The recorded offsets still fall short by the script's length.
  Crafted zip64 = craft_zip(two, script);
  add_zip64_records(zip64, 2);
  put_le(zip64.bytes, zip64.end_offset + 8, 2, 0xFFFF);
  put_le(zip64.bytes, zip64.end_offset + 10, 2, 0xFFFF);
  put_le(zip64.bytes, zip64.end_offset + 16, 4, 0xFFFFFFFF);
  Crafted gap_before_end = craft_zip(two);
  // With a gap the directory does not end where the end record starts, so its place cannot be
  // worked out from its size alone.
  gap_before_end.bytes.insert(gap_before_end.end_offset, "junk");
  const std::pair<const char*, std::string> cases[] = {
      {"a script", craft_zip(two, script).bytes},
      {"padding", craft_zip(two, std::string(4096, '\0')).bytes},
      {"ZIP64 end records", zip64.bytes},
      // These offsets are right as they are.
      {"offsets that count it", craft_zip(two, script, true).bytes},
      {"bytes before the end record", gap_before_end.bytes},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    ASSERT_EQ(remove_dir_all(out_).has_value(), true);
    ASSERT_EQ(::mkdir(out_.c_str(), 0755), 0);
    const auto r = unpack(bytes);
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(test::read_file(out_ + "/a.txt"), "alpha");
    EXPECT_EQ(test::read_file(out_ + "/b.txt"), "beta");
  }
}

TEST_F(ZipTest, Zip64EndRecordsAreRead) {
  Crafted z = craft_zip({{.name = "z.txt", .data = "zip64"}});
  add_zip64_records(z, 1);
  // add_zip64_records has moved end_offset on, so these writes hit the end record in its new
  // place.
  put_le(z.bytes, z.end_offset + 8, 2, 0xFFFF);
  put_le(z.bytes, z.end_offset + 10, 2, 0xFFFF);
  put_le(z.bytes, z.end_offset + 16, 4, 0xFFFFFFFF);
  const auto r = unpack(z.bytes);
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(test::read_file(out_ + "/z.txt"), "zip64");
}

TEST_F(ZipTest, PoliciesDecideAboutExistingTargets) {
  ASSERT_EQ(::mkdir((base_ + "/a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((base_ + "/b").c_str(), 0755), 0);
  test::write_file(base_ + "/a/x", "first");
  test::write_file(base_ + "/b/x", "second");
  const std::string twice = archive({base_ + "/a/x", base_ + "/b/x"});
  const auto no = unpack(twice, PromptPolicy::AlwaysNo);
  ASSERT_TRUE(no);
  // The first entry finds nothing in its way and is written whatever the policy; the second meets
  // that file and is left out.
  EXPECT_EQ(*no, 1u);
  EXPECT_EQ(test::read_file(out_ + "/x"), "first");

  ASSERT_EQ(::mkdir((out_ + "/d").c_str(), 0755), 0);
  test::write_file(out_ + "/d/inner", "old");
  // A file entry over a directory with content: refused, the directory stays whole; agreed to, the
  // tree is removed and the file takes its name.
  const auto z = craft_zip({{.name = "d", .data = "now a file"}}).bytes;
  ASSERT_TRUE(unpack(z, PromptPolicy::AlwaysNo));
  EXPECT_EQ(test::read_file(out_ + "/d/inner"), "old");
  const auto yes = unpack(z, PromptPolicy::AlwaysYes);
  ASSERT_TRUE(yes);
  EXPECT_EQ(*yes, 1u);
  EXPECT_EQ(test::read_file(out_ + "/d"), "now a file");
}

// A directory entry's mode is applied after a later entry failed; a
// directory keeps its sticky bit; a directory entry over an existing
// directory keeps it with its content.
TEST_F(ZipTest, DirectoryModesAfterAFailureAndOverExistingDirectories) {
  ASSERT_EQ(::mkdir((out_ + "/old").c_str(), 0755), 0);
  test::write_file(out_ + "/old/mine", "mine");
  // Stored data with a CRC of 1 fails at the end of its entry, after the three directories.
  const auto z = craft_zip({{.name = "ro/", .attrs = 040555u << 16},
                            {.name = "tmp/", .attrs = 041777u << 16},
                            {.name = "old/", .attrs = 040700u << 16},
                            {.name = "bad.txt", .data = "data", .crc = 1}});
  testing::internal::CaptureStdout();
  const auto r = unpack(z.bytes);
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), "io: Invalid checksum");
  // 0555 shows that the mode was set though the run had failed; setting modes on success alone
  // would leave the mode of creation.
  EXPECT_EQ(perms(out_ + "/ro"), 0555u);
  EXPECT_EQ(stat_nofollow(out_ + "/tmp")->st_mode & 07777, 01777u);
  EXPECT_EQ(perms(out_ + "/old"), 0700u);
  EXPECT_EQ(test::read_file(out_ + "/old/mine"), "mine");
  ::chmod((out_ + "/ro").c_str(), 0755);
}

// The lines and the question name the entry as the archive does; the file
// written is the one its name resolves to.
TEST_F(ZipTest, LinesNameTheEntryAsStored) {
  const auto z =
      craft_zip({{.name = "a/../b.txt", .data = "one"}, {.name = "c/../d/", .data = ""}});
  // The second pass finds the results of the first and so has to ask; the first finds an empty
  // directory and prints no question.
  for (const bool again : {false, true}) {
    SCOPED_TRACE(again);
    WorkingDirGuard back(current_directory().value());
    // A relative output path keeps the scratch directory out of the printed lines.
    ASSERT_EQ(::chdir(scratch_.dir().c_str()), 0);
    testing::internal::CaptureStdout();
    MemorySource source(std::vector<uint8_t>(z.bytes.begin(), z.bytes.end()));
    const auto r = unpack_zip_archive(
        source, "out", again ? PromptPolicy::Ask : PromptPolicy::AlwaysYes, std::nullopt);
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r) << r.error().render();
    const std::string question = again ? "Do you want to overwrite 'out/a/../b.txt'? [Y/n] " : "";
    const std::string dir_question = again ? "Do you want to overwrite 'out/c/../d/'? [Y/n] " : "";
    EXPECT_EQ(out, question + info_line("\"out/a/../b.txt\" extracted. (3.00 B)") + dir_question +
                       "File 1 extracted to \"out/c/../d/\"\n");
    EXPECT_EQ(test::read_file(out_ + "/b.txt"), "one");
    EXPECT_TRUE(is_directory(out_ + "/a") && is_directory(out_ + "/d"));
  }
}

TEST_F(ZipTest, NothingIsWrittenOutsideThroughLinks) {
  ASSERT_EQ(::symlink(outside_.c_str(), (out_ + "/escape").c_str()), 0);
  ASSERT_EQ(::symlink((outside_ + "/secret").c_str(), (out_ + "/target").c_str()), 0);
  testing::internal::CaptureStdout();
  const auto through =
      unpack(craft_zip({{.name = "escape/x", .data = "evil"}}).bytes, PromptPolicy::Ask);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // refused before any question
  ASSERT_FALSE(through);
  EXPECT_EQ(error_text(through.error()), "io: " + outside_text());
  // By its text escape/../y would be y inside the output directory, but the path passes through
  // the link and is refused like the first.
  const auto passing = unpack(craft_zip({{.name = "escape/../y", .data = "evil"}}).bytes);
  ASSERT_FALSE(passing);
  EXPECT_EQ(error_text(passing.error()), "io: " + outside_text());

  // A link in the last place is not followed: the link itself is replaced by the new file and
  // secret keeps its content.
  const auto at_target = unpack(craft_zip({{.name = "target", .data = "new"}}).bytes);
  ASSERT_TRUE(at_target) << at_target.error().render();
  EXPECT_FALSE(is_symlink(out_ + "/target"));
  EXPECT_EQ(test::read_file(out_ + "/target"), "new");
  expect_outside_untouched();
}

// Text of words and numbers that deflates about threefold, with matches
// reaching back across any cut.
std::string prose(size_t size, uint32_t seed) {
  std::vector<std::string> vocabulary;
  // The state must not be 0, which xorshift would never leave. A seed gives the same text in every
  // run, so the damage and cut positions taken from the compressed size can be repeated.
  uint32_t x = seed * 2654435761u + 1;
  const auto next = [&x] {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    return x;
  };
  for (int i = 0; i < 300; ++i) {
    std::string w;
    for (uint32_t n = 2 + next() % 9; n > 0; --n) w += static_cast<char>('a' + next() % 26);
    vocabulary.push_back(w + (next() % 9 == 0 ? ".\n" : " "));
  }
  std::string out;
  while (out.size() < size) {
    out += vocabulary[next() % vocabulary.size()];
    if (next() % 5 == 0) out += std::to_string(next() % 100000) + ' ';
  }
  out.resize(size);
  return out;
}

// The deflate data of the first entry of `z`, a peer's archive.
std::string first_entry_data(const std::string& z) {
  const RawEntry e = raw_entries(z).at(0);
  // Other writers may put an extra field into the local header, so its length at 28 is added too;
  // it can differ from the length in the central header.
  return z.substr(e.offset + 30 + le(z, e.offset + 26, 2) + le(z, e.offset + 28, 2), e.csize);
}

// Bytes read at offsets, failing (EIO) every read that reaches `fail_at`.
class FailingSource final : public RandomAccessSource {
 public:
  // Keeps a reference, so the archive string has to outlive the source.
  FailingSource(const std::string& bytes, uint64_t fail_at) : bytes_(bytes), fail_at_(fail_at) {}
  uint64_t size() const override { return bytes_.size(); }
  IoResult<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) override {
    if (offset >= bytes_.size()) return size_t{0};
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), bytes_.size() - offset));
    // Fails if fail_at is one of the bytes about to be read: with 100 it fails a read of 50 at
    // offset 60, but not one of 40 there. UINT64_MAX lies past any archive, so it fails nothing.
    if (offset <= fail_at_ && fail_at_ < offset + n) return unexpected(IoFailure::from_errno(EIO));
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), n, buf.begin());
    return n;
  }
  // Reading changes no member, so calls from several threads can go through read_at.
  IoResult<size_t> read_at_concurrently(uint64_t offset, std::span<uint8_t> buf) override {
    return read_at(offset, buf);
  }

 private:
  const std::string& bytes_;
  uint64_t fail_at_;
};

struct ReadBack {
  std::string data;
  std::string error;  // empty: the content ended well
  // Lets whole results be compared, the data up to a failure together with its text.
  bool operator==(const ReadBack&) const = default;
};

std::ostream& operator<<(std::ostream& os, const ReadBack& r) {
  // Failed comparisons print size and checksum instead of the content.
  return os << r.data.size() << " bytes (crc " << crc_of(r.data) << "), then '" << r.error << "'";
}

// Every entry's content read through `parallel` (none: today's decoder);
// a source failing at `fail_at`, if given.
std::vector<ReadBack> read_entries(const std::string& z, zip::ParallelEntries* parallel,
                                   zip::Reads reads = zip::Reads::Windowed,
                                   uint64_t fail_at = UINT64_MAX) {
  FailingSource source(z, fail_at);
  auto reader = zip::ZipReader::open(source);
  EXPECT_TRUE(reader) << (reader ? "" : reader.error().render());
  std::vector<ReadBack> out;
  if (!reader) return out;
  // One decoder serves all the entries, so reading the entry after a failed one also checks what
  // the failure left in it.
  zip::EntryDecoder decoder;
  for (uint64_t i = 0; i < reader->entry_count(); ++i) {
    auto located = reader->locate(i);
    EXPECT_TRUE(located);
    if (!located) return out;
    const auto content = zip::open_content(source, *located, decoder, reads, parallel);
    ReadBack r;
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
      auto n = content->read(buf);
      if (!n) {
        // The bytes that came before the error are kept, so comparisons cover how far the content
        // got as well as the message.
        r.error = n.error().text;
        break;
      }
      if (*n == 0) break;
      r.data.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Large deflate entries made by Info-ZIP, Python's zipfile and quarn, intact
// and not, read through the parallel decoder (in small marker chunks, the
// reader waiting for each, so that the chunks are used whatever the
// machine's speed) give today's decoder's bytes and failures, on any
// thread count; their marker chunks are used, from kGzipMarkerThreads
// threads on, and below not at all.
TEST_F(ZipTest, LargeDeflateEntriesDecodeInParallelAsOnOneThread) {
  constexpr size_t kChunk = 60000;
  const std::string data = prose(1500000, 31);
  test::write_file(base_ + "/data", data);
  test::write_file(base_ + "/small", "after the large one\n");
  ASSERT_EQ(run("zip -q -6 izip.zip data small"), 0);
  ASSERT_EQ(run("python3 -c \"import zipfile; z = zipfile.ZipFile('py.zip', 'w', "
                "zipfile.ZIP_DEFLATED); z.write('data'); z.write('small'); z.close()\""),
            0);
  const std::string quarn_made = archive({base_ + "/data", base_ + "/small"});
  struct Producer {
    const char* name;
    std::string zip;
  };
  // quarn's first sync flush is past the first marker chunks.
  const Producer producers[] = {{"Info-ZIP", test::read_file(base_ + "/izip.zip")},
                                {"zipfile", test::read_file(base_ + "/py.zip")},
                                {"quarn", quarn_made}};
  for (const Producer& p : producers) {
    SCOPED_TRACE(p.name);
    const std::string deflate = first_entry_data(p.zip);
    // At least six chunks' worth of compressed data, so damage at 4/5 and a cut at 3/5 fall well
    // past the first chunk.
    ASSERT_GE(deflate.size(), 6 * kChunk);
    const uint32_t crc = crc_of(data);
    const auto size = static_cast<uint32_t>(data.size());
    // Builds the damaged variants with a small entry behind the large one, which shows whether a
    // failure stays within its own entry.
    const auto crafted = [&](std::string bytes, uint32_t entry_crc, uint32_t usize) {
      return craft_zip({{.name = "data",
                         .data = std::move(bytes),
                         .method = 8,
                         .crc = entry_crc,
                         .usize = usize},
                        {.name = "after",
                         .data = deflated("next"),
                         .method = 8,
                         .crc = crc_of("next"),
                         .usize = 4}})
          .bytes;
    };
    std::string late_damage = deflate;
    late_damage[deflate.size() * 4 / 5] ^= 0x10;
    struct Case {
      std::string name;
      std::string zip;
      // 30 + 4 in the last case below is the local header with the name data, which puts the
      // failing byte two thirds into the deflate data. The default fails no read.
      uint64_t fail_at = UINT64_MAX;
    };
    const Case cases[] = {
        {"intact", p.zip},
        {"damaged in a late chunk", crafted(late_damage, crc, size)},
        {"cut", crafted(deflate.substr(0, deflate.size() * 3 / 5), crc, size)},
        {"a wrong checksum", crafted(deflate, crc ^ 1, size)},
        {"a byte shorter", crafted(deflate, crc, size - 1)},
        {"longer", crafted(deflate, crc, size + 1000)},
        // Well past the first pieces, where the reader has read ahead.
        {"a read failure", crafted(deflate, crc, size), 30 + 4 + deflate.size() * 2 / 3},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::vector<ReadBack> one =
          read_entries(c.zip, nullptr, zip::Reads::Windowed, c.fail_at);
      ASSERT_EQ(one.size(), 2u);
      // The damaged cases must really fail on one thread, otherwise the comparison would say
      // nothing about failures.
      EXPECT_EQ(one[0].error.empty(), c.name == "intact") << one[0];
      for (const unsigned threads : {kGzipMarkerThreads - 1, kGzipMarkerThreads, 8u, 15u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        zip::ParallelEntries parallel(threads, c.zip.size(), kChunk, true);
        const uint64_t before = marker_chunks_taken();
        EXPECT_EQ(read_entries(c.zip, &parallel, zip::Reads::Concurrent, c.fail_at), one);
        // The check for the intact case leaves room for two chunks: with 500000 compressed bytes,
        // 500000 / 60000 is 8, so at least 6 must have been taken.
        const uint64_t taken = marker_chunks_taken() - before;
        if (threads < kGzipMarkerThreads) {
          EXPECT_EQ(taken, 0u);
        } else if (c.name == "intact") {
          // All but the first, which the reader decodes itself.
          EXPECT_GE(taken + 2, deflate.size() / kChunk);
        }
      }
      // As the program runs: not waiting for the chunks.
      zip::ParallelEntries parallel(8, c.zip.size(), kChunk, false);
      EXPECT_EQ(read_entries(c.zip, &parallel, zip::Reads::Windowed, c.fail_at), one);
    }
  }
}

// Which entries the parallel decoder takes: large ones that hold at least
// half of the data from their start on, from kGzipMarkerThreads threads
// on, one at a time.
TEST(ZipParallelEntries, TakesLargeEntriesThatHoldMostOfTheRestOneAtATime) {
  constexpr uint64_t kChunk = 1000;
  zip::ParallelEntries parallel(kGzipMarkerThreads, 100000, kChunk);
  struct Case {
    uint64_t start, end;
    bool taken;
  };
  // The rest is what lies between an entry's start and the archive's end. From 90000 that is
  // 10000, so an entry ending at 94999 holds 4999 and is too small, while one ending at 95000
  // holds just half.
  const Case cases[] = {
      // Under two chunks; less than half of the rest, or half.
      {0, 2 * kChunk - 1, false},
      {0, 49999, false},
      {0, 50000, true},
      {90000, 94999, false},
      {90000, 95000, true},
      // Past the end said.
      {90000, 120000, true},
      {100000, 102000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + " to " + std::to_string(c.end));
    EXPECT_EQ(parallel.take(c.start, c.end), c.taken);
    if (c.taken) {
      // While one entry holds the decoder a second is turned away; release() lets the next case
      // start free.
      EXPECT_FALSE(parallel.take(c.start, c.end)) << "taken twice";
      parallel.release();
    }
  }
  zip::ParallelEntries fewer(kGzipMarkerThreads - 1, 100000, kChunk);
  EXPECT_FALSE(fewer.take(0, 100000));
}

// The unpacker as the program runs it: an archive whose large entry (over
// two default marker chunks) is intact or damaged, entries before and after
// it, unpacks to the same files and failure on any thread count.
TEST_F(ZipTest, LargeEntriesUnpackAsOnOneThread) {
  // 9 MiB that deflate about threefold, for over two marker chunks of compressed data; the check
  // below stops the test if that should no longer hold.
  const std::string large = prose(9u << 20, 32);
  test::write_file(base_ + "/a-first", "first\n");
  test::write_file(base_ + "/b-large", large);
  test::write_file(base_ + "/c-after", prose(300000, 33));
  test::write_file(base_ + "/d-last", "last\n");
  ASSERT_EQ(run("zip -q -6 t.zip a-first b-large c-after d-last"), 0);
  const std::string intact = test::read_file(base_ + "/t.zip");
  // zip keeps the order of its arguments, so b-large is the second entry.
  const RawEntry entry = raw_entries(intact).at(1);
  ASSERT_EQ(entry.name, "b-large");
  ASSERT_GE(entry.csize, 2 * kGzipMarkerChunk);
  const size_t data_start =
      entry.offset + 30 + le(intact, entry.offset + 26, 2) + le(intact, entry.offset + 28, 2);
  std::string damaged = intact;
  damaged[data_start + entry.csize * 4 / 5] ^= 0x04;
  std::string wrong_crc = intact;
  // The directory's offset is at 16 in the 22-byte end record, which is 6 before the archive's
  // end.
  const size_t central = le(intact, intact.size() - 6, 4);
  size_t pos = central;
  // Steps over the first central header to that of b-large, whose CRC is at 16. The local copy
  // stays intact, so the failure shows that the central value is used.
  pos += 46 + le(intact, pos + 28, 2) + le(intact, pos + 30, 2) + le(intact, pos + 32, 2);
  wrong_crc[pos + 16] ^= 0x01;
  // quarn's entries have sync flushes: their chunks are decoded ahead as
  // independent ones.
  testing::internal::CaptureStdout();
  const std::string quarn_made =
      archive({base_ + "/a-first", base_ + "/b-large", base_ + "/c-after", base_ + "/d-last"});
  testing::internal::GetCapturedStdout();
  std::string quarn_damaged = quarn_made;
  const RawEntry quarn_entry = raw_entries(quarn_made).at(1);
  quarn_damaged[quarn_entry.offset + 30 + le(quarn_made, quarn_entry.offset + 26, 2) +
                le(quarn_made, quarn_entry.offset + 28, 2) + quarn_entry.csize / 2] ^= 0x04;
  struct Case {
    const char* name;
    std::string bytes;
    bool intact;
  };
  const Case cases[] = {{"intact", intact, true},
                        {"damaged late", damaged, false},
                        {"a wrong checksum", wrong_crc, false},
                        {"made by quarn", quarn_made, true},
                        {"made by quarn, damaged", quarn_damaged, false}};
  for (const auto& [name, bytes, whole] : cases) {
    SCOPED_TRACE(name);
    // Starts from an empty output directory and returns the error, the printed lines and the
    // resulting tree as one value, so that runs on different thread counts compare at once. It
    // uses EXPECT because ASSERT returns without a value, which a lambda with a result does not
    // allow.
    const auto unpack_with = [&, &bytes = bytes](unsigned threads) {
      const test::CodecThreads codec(threads);
      EXPECT_EQ(remove_dir_all(out_).has_value(), true);
      EXPECT_EQ(::mkdir(out_.c_str(), 0755), 0);
      testing::internal::CaptureStdout();
      const auto r = unpack(bytes);
      const std::string lines = testing::internal::GetCapturedStdout();
      return std::tuple(r ? "" : error_text(r.error()), lines, test::tree_listing(out_));
    };
    const auto one = unpack_with(1);
    // Checks the reference run first: it has to fail in the damaged cases and only there.
    EXPECT_EQ(std::get<0>(one).empty(), whole) << std::get<0>(one);
    if (whole) {
      EXPECT_TRUE(test::read_file(out_ + "/b-large") == large);
    }
    for (const unsigned threads : {6u, 8u, 15u}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      EXPECT_EQ(unpack_with(threads), one);
    }
  }
}

TEST_F(ZipTest, PeerArchivesUnpack) {
  test::write_file(base_ + "/a.txt", "alpha\n");
  ASSERT_EQ(::mkdir((base_ + "/sub").c_str(), 0755), 0);
  test::write_file(base_ + "/sub/b.txt", std::string(50000, 'b'));
  // Stored by zip -y as a link; it has to come out as a plain file holding the text a.txt.
  ASSERT_EQ(::symlink("a.txt", (base_ + "/link").c_str()), 0);
  // A name outside ASCII: Info-ZIP, and bsdtar outside a UTF-8 locale, store
  // its bytes without saying they are UTF-8.
  test::write_file(base_ + "/caf\xC3\xA9.txt", "accent\n");
  struct Case {
    const char* command;
    std::map<std::string, std::string> files;
  };
  const std::map<std::string, std::string> plain = {{"a.txt", "alpha\n"},
                                                    {"caf\xC3\xA9.txt", "accent\n"},
                                                    {"sub/b.txt", std::string(50000, 'b')}};
  // The pipe to cat keeps zip from seeking back, so it writes the CRC and sizes after the data.
  // The cases differ in how the writer marks names and places sizes, and those with the same
  // inputs lead to the same files. The last case has to stay last, as its archive is looked at
  // after the loop.
  const Case cases[] = {
      {"zip -qr peer.zip a.txt caf\xC3\xA9.txt sub", plain},
      {"zip -q - a.txt caf\xC3\xA9.txt sub/b.txt | cat > peer.zip", plain},  // data descriptors
      {"zip -qy peer.zip link", {{"link", "a.txt"}}},  // a link, stored as its text
      {"7z a -tzip peer.zip a.txt caf\xC3\xA9.txt sub", plain},
      {"LC_ALL=C bsdtar --format zip -cf peer.zip a.txt caf\xC3\xA9.txt sub", plain},
      {"LC_ALL=C.UTF-8 bsdtar --format zip -cf peer.zip a.txt caf\xC3\xA9.txt sub", plain},
      {"python3 -c \"import zipfile; z = zipfile.ZipFile('peer.zip', 'w', zipfile.ZIP_DEFLATED); "
       "[z.write(n) for n in ('a.txt', 'caf\xC3\xA9.txt', 'sub/b.txt')]; z.close()\"",
       plain},
      {"python3 -c \"import zipfile; z = zipfile.ZipFile('peer.zip', 'w', zipfile.ZIP_DEFLATED); "
       "[z.open(n, 'w', force_zip64=True).write(open(n, 'rb').read()) for n in ('a.txt', "
       "'caf\xC3\xA9.txt', 'sub/b.txt')]; z.close()\"",
       plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_EQ(remove_dir_all(out_).has_value(), true);
    ASSERT_EQ(::mkdir(out_.c_str(), 0755), 0);
    (void)::unlink((base_ + "/peer.zip").c_str());
    ASSERT_EQ(run(c.command), 0);
    const auto r = unpack_file(base_ + "/peer.zip");
    ASSERT_TRUE(r) << r.error().render();
    for (const auto& [name, content] : c.files) {
      EXPECT_FALSE(is_symlink(out_ + "/" + name)) << name;
      EXPECT_EQ(test::read_file(out_ + "/" + name), content) << name;
    }
  }
  // The cases meant what they say: the last one has ZIP64 extra fields, and
  // Info-ZIP writing to a pipe uses data descriptors.
  const std::string zip64 = test::read_file(base_ + "/peer.zip");
  // The local extra field follows the 30 fixed bytes and the name; its first two bytes are the ID,
  // 1 for ZIP64.
  EXPECT_EQ(le(zip64, 30 + le(zip64, 26, 2), 2), 0x0001u);
  ASSERT_EQ(run("zip -q - a.txt | cat > dd.zip"), 0);
  // Bit 3 of the flags says that a data descriptor follows the data.
  EXPECT_EQ(le(test::read_file(base_ + "/dd.zip"), 6, 2) & 0x8, 0x8u);
}

}  // namespace
}  // namespace quarn
