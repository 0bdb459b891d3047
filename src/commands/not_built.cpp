// Temporary: the codec and archive modules land from their branches.
#include "archive/zip/zip.hpp"

namespace quarn {
namespace {
AppError not_built(const char* what) {
  return AppError::IoError{std::string(what) + " is not available in this build"};
}
}  // namespace
Result<void> write_zip_archive(const std::vector<std::string>&, std::vector<uint8_t>&,
                               std::optional<FileId>) {
  return unexpected(not_built("zip"));
}
Result<std::vector<std::string>> unpack_zip_archive(RandomAccessSource&, const std::string&,
                                                    PromptPolicy) {
  return unexpected(not_built("zip"));
}
}  // namespace quarn
