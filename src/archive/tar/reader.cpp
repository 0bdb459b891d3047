#include "archive/tar/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "utils/fs.hpp"

namespace quarn {

namespace tar {

namespace {

std::optional<int64_t> parse_decimal(std::string_view text) {
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// "seconds[.fraction]", possibly negative.
std::optional<struct timespec> parse_pax_time(std::string_view text) {
  const size_t dot = text.find('.');
  const auto secs = parse_decimal(text.substr(0, dot));
  if (!secs) return std::nullopt;
  long nsec = 0;
  if (dot != std::string_view::npos) {
    const std::string_view frac = text.substr(dot + 1);
    if (frac.empty() ||
        !std::all_of(frac.begin(), frac.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    for (size_t i = 0; i < 9; ++i) nsec = nsec * 10 + (i < frac.size() ? frac[i] - '0' : 0);
  }
  const bool negative = !text.empty() && text[0] == '-';
  if (negative && nsec > 0) {
    if (*secs == INT64_MIN) return std::nullopt;
    return timespec{static_cast<time_t>(*secs - 1), 1000000000L - nsec};
  }
  return timespec{static_cast<time_t>(*secs), nsec};
}

bool apply_record(std::string_view key, std::string_view value, PaxValues& values) {
  const auto number = [&](std::optional<int64_t>& slot) {
    slot = parse_decimal(value);
    return slot && *slot >= 0;
  };
  if (key == "path")
    values.path = std::string(value);
  else if (key == "linkpath")
    values.linkpath = std::string(value);
  else if (key == "size")
    return number(values.size);
  else if (key == "uid")
    return number(values.uid);
  else if (key == "gid")
    return number(values.gid);
  else if (key == "mtime")
    return (values.mtime = parse_pax_time(value)).has_value();
  return true;  // other keywords carry nothing this program restores
}

}  // namespace

bool parse_pax_records(std::string_view data, PaxValues& values) {
  while (!data.empty()) {
    const size_t space = data.find(' ');
    if (space == std::string_view::npos || space > 20) return false;
    const auto length = parse_decimal(data.substr(0, space));
    if (!length || *length <= static_cast<int64_t>(space) + 2 ||
        *length > static_cast<int64_t>(data.size()))
      return false;
    const std::string_view record =
        data.substr(space + 1, static_cast<size_t>(*length) - space - 1);
    data.remove_prefix(static_cast<size_t>(*length));
    if (record.back() != '\n') return false;
    const size_t eq = record.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    if (!apply_record(record.substr(0, eq), record.substr(eq + 1, record.size() - eq - 2), values))
      return false;
  }
  return true;
}

}  // namespace tar

namespace {

using tar::Block;

IoFailure format_error(const std::string& what, uint64_t at) {
  return IoFailure::message(what + " at offset " + std::to_string(at));
}

IoFailure truncated() { return IoFailure::message("unexpected end of tar archive"); }

uint64_t padding_for(uint64_t size) {
  return (tar::kBlockSize - size % tar::kBlockSize) % tar::kBlockSize;
}

bool is_zero_block(const Block& b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t c) { return c == 0; });
}

bool has_magic(const Block& b, std::string_view magic) {
  return std::memcmp(b.data() + tar::kMagic.offset, magic.data(), magic.size()) == 0;
}

constexpr char kVolumeLabel = 'V';

// Headers that describe the next member rather than being one.
bool is_extension(char type) {
  return type == tar::kGnuLongName || type == tar::kGnuLongLink || type == tar::kPaxHeader ||
         type == tar::kPaxGlobal || type == kVolumeLabel;
}

// Types whose content blocks follow the header; the others store none
// whatever their size field says.
bool carries_content(char type) {
  return type != tar::kSymlink && type != tar::kCharDevice && type != tar::kBlockDevice &&
         type != tar::kDirectory && type != tar::kFifo;
}

// The member type as the unpacker sees it.
IoResult<char> normalized_type(char type, const std::string& name) {
  switch (type) {
    case tar::kRegular:
    case tar::kOldRegular:
      // Old archives mark directories only by the trailing slash.
      return !name.empty() && name.back() == '/' ? tar::kDirectory : tar::kRegular;
    case tar::kHardLink:
    case tar::kSymlink:
    case tar::kCharDevice:
    case tar::kBlockDevice:
    case tar::kDirectory:
    case tar::kFifo: return type;
    case 'D': return tar::kDirectory;  // GNU dump directory: its listing is skipped
    case 'S':
    case 'M':
      return unexpected(IoFailure::message(std::string("unsupported tar entry type '") + type +
                                           "' for `" + lossy_display(name) + "`"));
    default: return tar::kRegular;  // unknown types read as regular files, as POSIX asks
  }
}

}  // namespace

IoResult<bool> TarReader::read_block(Block& block) {
  TRY_ASSIGN(const size_t n, source_->read_full(block));
  offset_ += n;
  if (n == 0) return false;
  if (n < block.size()) return unexpected(truncated());
  return true;
}

IoResult<void> TarReader::skip(uint64_t count) {
  if (scratch_.empty()) scratch_.resize(65536);
  while (count > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(count, scratch_.size()));
    TRY_ASSIGN(const size_t n, source_->read({scratch_.data(), want}));
    if (n == 0) return unexpected(truncated());
    offset_ += n;
    count -= n;
  }
  return {};
}

IoResult<std::string> TarReader::read_extension(int64_t size, uint64_t at) {
  if (size > kMaxExtensionSize) {
    return unexpected(IoFailure::message(
        "oversized tar extension entry at offset " + std::to_string(at) + ": " +
        std::to_string(size) + " bytes, the limit is " + std::to_string(kMaxExtensionSize)));
  }
  std::string data(static_cast<size_t>(size), '\0');
  TRY_ASSIGN(const size_t n,
             source_->read_full({reinterpret_cast<uint8_t*>(data.data()), data.size()}));
  offset_ += n;
  if (n < data.size()) return unexpected(truncated());
  TRY(skip(padding_for(static_cast<uint64_t>(size))));
  return data;
}

IoResult<TarEntry> TarReader::decode_entry(const Block& block, const Extensions& ext,
                                           uint64_t at) const {
  TarEntry entry;
  const auto number = [&](tar::Field f, const char* what, int64_t& out) -> IoResult<void> {
    const auto v = tar::decode_number(tar::field(block, f));
    if (!v || *v < 0)
      return unexpected(format_error(std::string("invalid ") + what + " field in tar header", at));
    out = *v;
    return {};
  };
  TRY(number(tar::kMode, "mode", entry.mode));
  TRY(number(tar::kUid, "uid", entry.uid));
  TRY(number(tar::kGid, "gid", entry.gid));
  TRY(number(tar::kSize, "size", entry.size));
  const auto mtime = tar::decode_number(tar::field(block, tar::kMtime));
  if (!mtime) return unexpected(format_error("invalid mtime field in tar header", at));
  entry.mtime = {static_cast<time_t>(*mtime), 0};

  entry.name = tar::decode_text(tar::field(block, tar::kName));
  const std::string prefix = tar::decode_text(tar::field(block, tar::kPrefix));
  if (has_magic(block, tar::kUstarMagic) && !prefix.empty()) entry.name = prefix + "/" + entry.name;
  if (ext.long_name) entry.name = *ext.long_name;
  entry.link_name = tar::decode_text(tar::field(block, tar::kLinkname));
  if (ext.long_link) entry.link_name = *ext.long_link;

  for (const tar::PaxValues* pax : {&global_, &ext.pax}) {
    if (pax->path) entry.name = *pax->path;
    if (pax->linkpath) entry.link_name = *pax->linkpath;
    if (pax->size) entry.size = *pax->size;
    if (pax->uid) entry.uid = *pax->uid;
    if (pax->gid) entry.gid = *pax->gid;
    if (pax->mtime) entry.mtime = *pax->mtime;
  }
  TRY_ASSIGN(entry.type,
             normalized_type(static_cast<char>(block[tar::kTypeflag.offset]), entry.name));
  return entry;
}

IoResult<void> TarReader::read_extension_entry(const Block& block, char type, Extensions& ext,
                                               uint64_t at) {
  const auto size = tar::decode_number(tar::field(block, tar::kSize));
  if (!size || *size < 0) return unexpected(format_error("invalid size field in tar header", at));
  if (type == kVolumeLabel) {  // names no file
    return skip(static_cast<uint64_t>(*size) + padding_for(static_cast<uint64_t>(*size)));
  }
  TRY_ASSIGN(std::string data, read_extension(*size, at));
  const std::string text = data.substr(0, data.find('\0'));
  if (type == tar::kGnuLongName) {
    ext.long_name = text;
  } else if (type == tar::kGnuLongLink) {
    ext.long_link = text;
  } else if (!tar::parse_pax_records(data, type == tar::kPaxGlobal ? global_ : ext.pax)) {
    return unexpected(format_error("malformed pax extended header", at));
  }
  return {};
}

IoResult<std::optional<TarEntry>> TarReader::next() {
  TRY(skip(remaining_ + padding_));
  remaining_ = padding_ = 0;
  Extensions ext;
  while (!ended_) {
    const uint64_t at = offset_;
    Block block;
    TRY_ASSIGN(const bool got, read_block(block));
    if (!got || is_zero_block(block)) {
      // Whatever follows the end-of-archive block is not read.
      ended_ = true;
      if (ext.long_name || ext.long_link || ext.pax.path) return unexpected(truncated());
      break;
    }
    const auto stored = tar::decode_number(tar::field(block, tar::kChecksum));
    if (!stored ||
        (*stored != tar::unsigned_checksum(block) && *stored != tar::signed_checksum(block)))
      return unexpected(format_error("invalid checksum in tar header", at));
    const char type = static_cast<char>(block[tar::kTypeflag.offset]);
    if (is_extension(type)) {
      TRY(read_extension_entry(block, type, ext, at));
      continue;
    }
    TRY_ASSIGN(TarEntry entry, decode_entry(block, ext, at));
    if (carries_content(type)) {
      remaining_ = static_cast<uint64_t>(entry.size);
      padding_ = padding_for(remaining_);
    }
    current_ = entry.name;
    return std::optional<TarEntry>(std::move(entry));
  }
  return std::optional<TarEntry>();
}

IoResult<size_t> TarReader::read_content(std::span<uint8_t> buf) {
  if (remaining_ == 0 || buf.empty()) return size_t{0};
  const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining_, buf.size()));
  TRY_ASSIGN(const size_t n, source_->read(buf.first(want)));
  if (n == 0) {
    return unexpected(IoFailure::message("unexpected end of tar archive in the content of `" +
                                         lossy_display(current_) + "`"));
  }
  offset_ += n;
  remaining_ -= n;
  return n;
}

}  // namespace quarn
