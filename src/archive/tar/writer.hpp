// The tar writer: appends GNU-format entries (directories and regular files,
// metadata as the file system reports it with links followed) to a ByteSink,
// streaming file content in pieces, and ends the archive with two zero blocks.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "archive/inputs.hpp"
#include "archive/tar/format.hpp"
#include "error/error.hpp"
#include "streams/streams.hpp"
#include "utils/fs.hpp"

namespace quarn {

// Why appending a file failed: reading it (its status, its content, or that
// it shrank), or writing the archive.
struct AppendFailure {
  IoFailure failure;
  bool reading = false;
};

class TarWriter {
 public:
  explicit TarWriter(std::unique_ptr<ByteSink> sink) : sink_(std::move(sink)) {}

  // A directory entry (type 5) named `name`, with the metadata of `st`.
  IoResult<void> append_directory(const std::string& name, const struct stat& st);
  // A regular-file entry (type 0) with the metadata (as of its open) and
  // content of `file`.
  // Exactly the size taken from its status is stored: a file that grew is cut
  // there; one that shrank is padded with zeros and then fails with "file
  // `{path}` shrank while being read".
  Expected<void, AppendFailure> append_file(const std::string& name, InputFile& file);
  // Writes the two zero blocks (and nothing more) and hands the sink back.
  IoResult<std::unique_ptr<ByteSink>> finish();

 private:
  IoResult<void> write_header(const std::string& name, const struct stat& st, char type);
  IoResult<void> write_zeros(uint64_t count);
  std::unique_ptr<ByteSink> sink_;
};

}  // namespace quarn
