/*
 * Turns names, metadata and file content into tar blocks and pushes them straight to the sink.
 * Both append methods go through `write_header`, which puts a long-name entry in front when
 * needed; `append_file` then streams the content and pads it to a block boundary. Nothing already
 * written is revisited, so each size must be settled before its header goes out. `finish` comes
 * last, since it gives the sink away.
 */
#include "archive/tar/writer.hpp"

#include <cerrno>
#include <cstring>
#include <vector>

#include "text/path_text.hpp"

namespace quarn {

namespace {

// The header block of an entry: GNU magic, `name` cut to the name field, the
// whole mode word, ids, size and time from `st`, empty owner names.
tar::Block make_header(const std::string& name, const struct stat& st, char type, int64_t size) {
  using namespace tar;
  Block b{};
  std::memcpy(b.data() + kName.offset, name.data(), std::min(name.size(), kName.size));
  encode_number(field(b, kMode), st.st_mode);
  encode_number(field(b, kUid), st.st_uid);
  encode_number(field(b, kGid), st.st_gid);
  encode_number(field(b, kSize), size);
  encode_number(field(b, kMtime), st.st_mtime);
  b[kTypeflag.offset] = static_cast<uint8_t>(type);
  std::memcpy(b.data() + kMagic.offset, kGnuMagic.data(), kGnuMagic.size());
  // Comes last because the checksum covers the other header bytes.
  set_checksum(b);
  return b;
}

constexpr std::string_view kLongLinkName = "././@LongLink";

}  // namespace

IoResult<void> TarWriter::write_zeros(uint64_t count) {
  static const std::array<uint8_t, tar::kBlockSize * 2> zeros{};
  while (count > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(count, zeros.size()));
    TRY(sink_->write_all({zeros.data(), n}));
    count -= n;
  }
  return {};
}

IoResult<void> TarWriter::write_header(const std::string& name, const struct stat& st, char type) {
  // A 150-byte name is stored as 151 bytes with its NUL, so 1 + 361 zeros fill the 512-byte block.
  // The real header follows with the name cut.
  if (name.size() > tar::kName.size) {
    // A GNU long-name entry carries the whole name, NUL included.
    struct stat meta {};
    meta.st_mode = 0644;
    const auto size = static_cast<int64_t>(name.size() + 1);
    const tar::Block head = make_header(std::string(kLongLinkName), meta, tar::kGnuLongName, size);
    TRY(sink_->write_all(head));
    TRY(sink_->write_all({reinterpret_cast<const uint8_t*>(name.data()), name.size()}));
    TRY(write_zeros(1 + tar::padding_for(name.size() + 1)));
  }
  // A directory's `st_size` can be nonzero, but no content follows its header, so zero is
  // recorded.
  const int64_t size = type == tar::kRegular ? st.st_size : 0;
  return sink_->write_all(make_header(name, st, type, size));
}

IoResult<void> TarWriter::append_directory(const std::string& name, const struct stat& st) {
  return write_header(name, st, tar::kDirectory);
}

Expected<void, AppendFailure> TarWriter::append_file(const std::string& name, InputFile& file) {
  const auto reading = [](IoFailure failure) { return unexpected(AppendFailure{failure, true}); };
  const auto writing = [](IoFailure failure) { return unexpected(AppendFailure{failure, false}); };
  const auto st = file.status();
  if (!st) return reading(st.error());
  if (auto written = write_header(name, *st, tar::kRegular); !written)
    return writing(written.error());
  const auto size = static_cast<uint64_t>(st->st_size);
  // An empty file gets an empty buffer, and the loop below is then skipped.
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(size, kCopyBufferSize)));
  uint64_t left = size;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    const auto n = file.read({buf.data(), want});
    if (!n) return reading(n.error());
    // If a 1000-byte file ends after 600 bytes, 400 + 24 zeros complete the two blocks its header
    // promised.
    if (*n == 0) {
      // Keep the archive well formed before reporting the short file.
      if (auto padded = write_zeros(left + tar::padding_for(size)); !padded)
        return writing(padded.error());
      return reading(
          IoFailure::message("file `" + lossy_display(file.path()) + "` shrank while being read"));
    }
    if (auto written = sink_->write_all({buf.data(), *n}); !written)
      return writing(written.error());
    left -= *n;
  }
  if (auto padded = write_zeros(tar::padding_for(size)); !padded) return writing(padded.error());
  return {};
}

IoResult<std::unique_ptr<ByteSink>> TarWriter::finish() {
  TRY(write_zeros(2 * tar::kBlockSize));
  // The writer holds no sink after this, so nothing more may be appended.
  return std::move(sink_);
}

}  // namespace quarn
