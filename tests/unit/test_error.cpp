/*
 * Checks the text a user sees for an error and how a failure gets there. An IoFailure, built from
 * an errno or a plain message, converts to an AppError, whose render() puts together title, detail
 * and hint lines. The layout tests compare whole strings, so a changed blank line already fails
 * them. The later tests follow a failure up through TRY_ASSIGN and out of grow_zip_buffer, which
 * turns allocation exceptions into results.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "error/error.hpp"

namespace quarn {
namespace {

// Unit tests run with standard output captured, so colours are off.
TEST(ErrorReportRender, Layouts) {
  EXPECT_EQ(ErrorReport::with_title("t").render(), "[ERROR] t\n");
  EXPECT_EQ(ErrorReport::with_title("t").hint("h1").hint("h2").render(),
            "[ERROR] t\n\nhint: h1\nhint: h2\n");
  EXPECT_EQ(AppError(AppError::CompressingRootFolder{}).render(),
            "[ERROR] It seems you're trying to compress the root folder.\n"
            " - This is unadvisable since quarn does compressions in-memory.\n"
            "\n"
            "hint: Use a more appropriate tool for this, such as rsync.\n");
}

TEST(AppErrorConversion, ByKind) {
  const AppError denied = IoFailure::file_operation(EACCES, "open file", "/x");
  EXPECT_EQ(denied.render(), "[ERROR] failed to open file `/x`\n - Permission denied\n");
  const AppError exists = IoFailure::file_operation(EEXIST, "create file", "/x");
  EXPECT_NE(exists.get_if<AppError::AlreadyExists>(), nullptr);
  const AppError missing = IoFailure::file_operation(ENOENT, "open file", "a\"b");
  EXPECT_EQ(missing.render(), "[ERROR] file \"a\\\"b\" not found!\n");
  EXPECT_EQ(AppError(AppError::FileNotFound{}).render(), "[ERROR] file not found!\n");
  // Without an operation or a path the system's text becomes the title itself, followed by the
  // number, which is 28 for ENOSPC on Linux.
  const AppError full = IoFailure::from_errno(ENOSPC);
  EXPECT_EQ(full.render(), "[ERROR] No space left on device (os error 28)\n");
  // A failed file operation keeps the system's reason as its detail.
  const AppError isdir = IoFailure::file_operation(EISDIR, "read from file", "/d");
  EXPECT_EQ(isdir.render(), "[ERROR] failed to read from file `/d`\n - Is a directory\n");
  const AppError no_space = IoFailure::file_operation(ENOSPC, "write to file", "o.gz");
  EXPECT_EQ(no_space.render(),
            "[ERROR] failed to write to file `o.gz`\n - No space left on device\n");
  // Not found where the path is not what is missing: the operation is named.
  const AppError no_source = IoFailure::file_operation(ENOENT, "create hard link", "o/h");
  EXPECT_EQ(no_source.render(),
            "[ERROR] failed to create hard link `o/h`\n - No such file or directory\n");
  // The same ENOENT as for the hard link gives FileNotFound here, so the kind depends on the
  // operation passed in as well as on the errno.
  const AppError resolved = IoFailure::file_operation(ENOENT, "canonicalize path", "x");
  ASSERT_NE(resolved.get_if<AppError::FileNotFound>(), nullptr);
}

TEST(AppErrorConversion, ZipDescriptionsReachTheUser) {
  const std::string invalid = AppError(AppError::InvalidZipArchive{"Invalid zip header"}).render();
  const std::string unsupported =
      AppError(AppError::UnsupportedZipArchive{"Compression method not supported"}).render();
  EXPECT_NE(invalid.find("Invalid zip header"), std::string::npos);
  EXPECT_NE(unsupported.find("Compression method not supported"), std::string::npos);
}

Expected<int, IoFailure> fails() { return unexpected(IoFailure::message("boom")); }
Result<int> passes_up() {
  // fails() carries an IoFailure, passes_up() an error that can render(), so TRY_ASSIGN has to
  // convert while it returns early; the addition is not reached.
  TRY_ASSIGN(const int v, fails());
  return v + 1;
}

TEST(ExpectedType, TryConvertsAndPassesErrorsUp) {
  const auto r = passes_up();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "[ERROR] boom\n");
}

// A buffer that cannot grow is an ordinary failure; the grown code's own
// result passes through.
TEST(ZipBuffer, FailedAllocationsAreFailures) {
  const std::string kText = "[ERROR] not enough memory to hold the .zip archive\n";
  const auto bad_alloc = grow_zip_buffer([] { throw std::bad_alloc(); });
  ASSERT_FALSE(bad_alloc);
  EXPECT_EQ(AppError(bad_alloc.error()).render(), kText);
  std::vector<uint8_t> buffer;
  // One element beyond max_size() makes resize throw std::length_error before it asks for memory:
  // another exception than bad_alloc, but the same message. The buffer stays empty and usable for
  // the next call.
  const auto too_long = grow_zip_buffer([&] { buffer.resize(buffer.max_size() + size_t{1}); });
  ASSERT_FALSE(too_long);
  EXPECT_EQ(AppError(too_long.error()).render(), kText);
  EXPECT_TRUE(grow_zip_buffer([&] { buffer.resize(10); }));
  EXPECT_EQ(buffer.size(), 10u);
  // A callable with a result of its own gets that result back, neither nested in a second one nor
  // reworded as a lack of memory.
  const auto own =
      grow_zip_buffer([]() -> IoResult<void> { return unexpected(IoFailure::message("boom")); });
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().text, "boom");
}

}  // namespace
}  // namespace quarn
