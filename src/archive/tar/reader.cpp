#include "archive/tar/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#include "text/path_text.hpp"
#include "utils/fs.hpp"

namespace quarn {

namespace tar {

namespace {

// The whole text must be one number: "12x", "" and " 12" fail, as does a value outside int64_t,
// which from_chars reports as an error. A leading '-' is accepted, so callers that need a
// non-negative value test for it themselves.
std::optional<int64_t> parse_decimal(std::string_view text) {
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// A pax time, "seconds[.fraction]", possibly negative, as GNU tar and bsdtar
// read it: the longest such prefix counts and what follows it is ignored
// (1748089464.95x gives 1748089464.95 s). Nothing when no seconds lead the
// text or they do not fit: the record is then ignored.
std::optional<struct timespec> parse_pax_time(std::string_view text) {
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  const bool negative = text.starts_with('-');
  size_t end = negative ? 1 : 0;
  while (end < text.size() && is_digit(text[end])) ++end;
  const auto secs = parse_decimal(text.substr(0, end));
  if (!secs) return std::nullopt;
  long nsec = 0;
  if (end < text.size() && text[end] == '.') {
    std::string_view frac = text.substr(end + 1);
    frac = frac.substr(0, frac.find_first_not_of("0123456789"));
    for (size_t i = 0; i < 9; ++i) nsec = nsec * 10 + (i < frac.size() ? frac[i] - '0' : 0);
  }
  if (negative && nsec > 0) {
    if (*secs == INT64_MIN) return std::nullopt;
    return timespec{static_cast<time_t>(*secs - 1), 1000000000L - nsec};
  }
  return timespec{static_cast<time_t>(*secs), nsec};
}

// The slot is overwritten even when the result is false; a negative number stays in it. That is
// why false has to end the parse, as it does through `apply_record`.
bool set_number(std::optional<int64_t>& slot, std::string_view value) {
  slot = parse_decimal(value);
  return slot && *slot >= 0;
}

// A GNU.sparse.* record (`key` without that prefix). `fresh_map` holds until
// the header's first offset or numbytes record, which drops an earlier
// header's map.
bool apply_sparse_record(std::string_view key, std::string_view value, PaxSparse& sparse,
                         bool& fresh_map) {
  // Both lists are cleared together on the first map record of a header, whichever of the two
  // kinds it is, so offsets of one header can't be paired with sizes of another.
  const auto map_number = [&](std::vector<int64_t>& list) {
    if (fresh_map) {
      sparse.offsets.clear();
      sparse.numbytes.clear();
      fresh_map = false;
    }
    std::optional<int64_t> number;
    if (!set_number(number, value)) return false;
    list.push_back(*number);
    return true;
  };
  if (key == "major") return set_number(sparse.major, value);
  if (key == "minor") return set_number(sparse.minor, value);
  // Two spellings share one slot; if both occur, the later record wins.
  if (key == "realsize" || key == "size") return set_number(sparse.real_size, value);
  if (key == "numblocks") return set_number(sparse.numblocks, value);
  if (key == "offset") return map_number(sparse.offsets);
  if (key == "numbytes") return map_number(sparse.numbytes);
  if (key == "name")
    sparse.name = std::string(value);
  else if (key == "map")
    sparse.map = std::string(value);
  return true;
}

bool apply_record(std::string_view key, std::string_view value, PaxValues& values,
                  bool& fresh_map) {
  constexpr std::string_view kSparsePrefix = "GNU.sparse.";
  if (key.starts_with(kSparsePrefix))
    return apply_sparse_record(key.substr(kSparsePrefix.size()), value, values.sparse, fresh_map);
  if (key == "path")
    values.path = std::string(value);
  else if (key == "linkpath")
    values.linkpath = std::string(value);
  else if (key == "size")
    return set_number(values.size, value);
  else if (key == "uid")
    return set_number(values.uid, value);
  else if (key == "gid")
    return set_number(values.gid, value);
  else if (key == "mtime") {
    // A time decides nothing about where bytes go: one that cannot be read
    // leaves the time as it was rather than refusing the archive.
    if (const auto time = parse_pax_time(value)) values.mtime = time;
  }
  return true;  // other keywords (atime, ctime too) carry nothing this program restores
}

}  // namespace

// The length at the front of a record counts the entire record, including its own digits, the
// space and the newline. In "12 path=a/b\n" the space is at 2, the record proper is the 9
// characters after it, '=' is at 4 there, and the value is the 3 characters "a/b". Values set
// before a malformed record was met remain in `values`.
bool parse_pax_records(std::string_view data, PaxValues& values) {
  bool fresh_map = true;
  while (!data.empty()) {
    const size_t space = data.find(' ');
    if (space == std::string_view::npos || space > 20) return false;
    const auto length = parse_decimal(data.substr(0, space));
    // Requires at least two characters after the space, so that `record` isn't empty when back()
    // is called, and no more than the data holds. Negative lengths fail the first comparison.
    if (!length || *length <= static_cast<int64_t>(space) + 2 ||
        *length > static_cast<int64_t>(data.size()))
      return false;
    const std::string_view record =
        data.substr(space + 1, static_cast<size_t>(*length) - space - 1);
    data.remove_prefix(static_cast<size_t>(*length));
    if (record.back() != '\n') return false;
    const size_t eq = record.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    // The value's length can't wrap: the last character is a newline, so '=' is at most at size -
    // 2, which gives an empty value.
    if (!apply_record(record.substr(0, eq), record.substr(eq + 1, record.size() - eq - 2), values,
                      fresh_map))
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

constexpr char kGnuDumpDir = 'D';

// Whether content blocks follow the header, given the stored type and the
// type the member is unpacked as: only for files (of every regular type) and
// for a GNU dump directory, which carries its listing. Directories (also the
// old ones that only a trailing slash marks), links, devices and FIFOs carry
// none, whatever their size field says: GNU tar and bsdtar read them so. A
// hard link's size is its target's; bsdtar reads data after one in pax
// archives, GNU tar never does, and archives such as Tru64 tar's end with a
// hard link that states a size.
bool carries_content(char stored_type, char type) {
  return type == tar::kRegular || stored_type == kGnuDumpDir;
}

// The member type as the unpacker sees it.
IoResult<char> normalized_type(char type, const std::string& name) {
  switch (type) {
    case tar::kRegular:
    case tar::kOldRegular:
    case tar::kContiguous:
      // Old archives mark directories only by the trailing slash.
      return !name.empty() && name.back() == '/' ? tar::kDirectory : tar::kRegular;
    case tar::kHardLink:
    case tar::kSymlink:
    case tar::kCharDevice:
    case tar::kBlockDevice:
    case tar::kDirectory:
    case tar::kFifo: return type;
    case kGnuDumpDir: return tar::kDirectory;  // its listing is skipped
    case tar::kGnuSparse: return tar::kRegular;
    case 'M':
      return unexpected(IoFailure::message(std::string("unsupported tar entry type '") + type +
                                           "' for `" + lossy_display(name) + "`"));
    default: return tar::kRegular;  // unknown types read as regular files, as POSIX asks
  }
}

// Sparse members: the forms a GNU sparse map comes in.
enum class SparseForm { kNone, kOldGnu, kPax00, kPax01, kPax10 };

IoFailure sparse_error(const std::string& name, const std::string& why) {
  return IoFailure::message("invalid sparse map for `" + lossy_display(name) + "`: " + why);
}

IoFailure oversized_map(const std::string& name) {
  return IoFailure::message("oversized sparse map for `" + lossy_display(name) + "`: more than " +
                            std::to_string(TarReader::kMaxSparseRegions) + " regions");
}

IoFailure malformed_map(const std::string& name) { return sparse_error(name, "malformed map"); }

IoResult<SparseForm> sparse_form(char type, const tar::PaxSparse& pax, const std::string& name) {
  // The type byte takes precedence over pax records.
  if (type == tar::kGnuSparse) return SparseForm::kOldGnu;
  if (pax.major || pax.minor) {
    // Comparing an empty optional with a number gives false, so 1.0 is recognized when both
    // records are present.
    if (pax.major == 1 && pax.minor == 0) return SparseForm::kPax10;
    return unexpected(IoFailure::message(
        "unsupported sparse format " + std::to_string(pax.major.value_or(0)) + "." +
        std::to_string(pax.minor.value_or(0)) + " for `" + lossy_display(name) + "`"));
  }
  // Tested before the 0.0 records because a header with a map may also carry the block count and
  // real size, which would otherwise select the 0.0 form.
  if (pax.map) return SparseForm::kPax01;
  if (!pax.offsets.empty() || !pax.numbytes.empty() || pax.numblocks || pax.real_size)
    return SparseForm::kPax00;
  return SparseForm::kNone;
}

// Appends the filled slots of an old GNU header or extension block; the
// first slot with an empty offset field ends the block's list.
IoResult<void> append_slots(std::span<const uint8_t> slots, std::vector<tar::SparseRegion>& regions,
                            const std::string& name) {
  // Regions are added to those already in the list, so a map can continue from the header into
  // extension blocks. There is no cap here; `read_old_gnu_regions` bounds the number of blocks.
  for (size_t at = 0; at + tar::kSparseSlotSize <= slots.size(); at += tar::kSparseSlotSize) {
    const auto slot = slots.subspan(at, tar::kSparseSlotSize);
    if (slot[0] == 0) break;
    const auto offset = tar::decode_number(slot.first(12));
    const auto size = tar::decode_number(slot.subspan(12));
    if (!offset || !size || *offset < 0 || *size < 0) return unexpected(malformed_map(name));
    regions.push_back({*offset, *size});
  }
  return {};
}

// The 0.1 map: "offset,size,offset,size...".
IoResult<std::vector<tar::SparseRegion>> parse_map_text(std::string_view text,
                                                        const std::string& name) {
  std::vector<tar::SparseRegion> regions;
  if (text.empty()) return regions;
  // `size_next` tells which half of a pair is due. "0,5,10,3" yields {0, 5} and {10, 3}, while
  // "0,5,10" ends on an offset and fails. A trailing comma leaves an empty text, which
  // `parse_decimal` rejects.
  for (bool size_next = false;; size_next = !size_next) {
    const size_t comma = text.find(',');
    const auto number = tar::parse_decimal(text.substr(0, comma));
    if (!number || *number < 0) return unexpected(malformed_map(name));
    if (size_next) {
      regions.back().size = *number;
    } else {
      if (regions.size() == TarReader::kMaxSparseRegions) return unexpected(oversized_map(name));
      regions.push_back({*number, 0});
    }
    if (comma == std::string_view::npos) {
      if (!size_next) return unexpected(malformed_map(name));  // an offset without its size
      return regions;
    }
    text.remove_prefix(comma + 1);
  }
}

// The 0.0 map: the offset and numbytes records paired in order.
IoResult<std::vector<tar::SparseRegion>> pair_records(const tar::PaxSparse& pax,
                                                      const std::string& name) {
  // An unpaired offset or size can't be assigned to a region, so unequal counts fail.
  if (pax.offsets.size() != pax.numbytes.size()) return unexpected(malformed_map(name));
  if (pax.offsets.size() > TarReader::kMaxSparseRegions) return unexpected(oversized_map(name));
  std::vector<tar::SparseRegion> regions;
  regions.reserve(pax.offsets.size());
  for (size_t i = 0; i < pax.offsets.size(); ++i)
    regions.push_back({pax.offsets[i], pax.numbytes[i]});
  return regions;
}

// Regions in file order, none past the real size, holding exactly the
// `stored` bytes the member carries.
IoResult<void> check_map(const tar::SparseMap& map, uint64_t stored, const std::string& name) {
  int64_t end = 0;
  uint64_t data = 0;
  for (const tar::SparseRegion& region : map.regions) {
    // `end` is where the previous region stopped; starting exactly there is allowed, as are
    // regions of size zero.
    if (region.offset < end)
      return unexpected(sparse_error(name, "regions overlap or are out of order"));
    // Compares with the room left instead of adding offset and size, which could overflow. With a
    // real size of 100, a region at 95 of size 10 fails because 10 > 5. The first test keeps the
    // subtraction from going negative.
    if (region.offset > map.real_size || region.size > map.real_size - region.offset)
      return unexpected(sparse_error(name, "a region ends beyond the real size of " +
                                               std::to_string(map.real_size) + " bytes"));
    end = region.offset + region.size;
    data += static_cast<uint64_t>(region.size);
  }
  // The sum can't overflow, since the regions are disjoint and lie within `real_size`. A mismatch
  // would make the unpacker read too little or run out of content inside a region.
  if (data != stored) {
    return unexpected(sparse_error(name, "the regions hold " + std::to_string(data) +
                                             " bytes, the member " + std::to_string(stored)));
  }
  return {};
}

}  // namespace

// Has three outcomes: true for a full block, false when the data ends exactly on the boundary, and
// a failure when it ends inside a block. The caller decides whether false is acceptable.
IoResult<bool> TarReader::read_block(Block& block) {
  TRY_ASSIGN(const size_t n, source_.read_full(block));
  offset_ += n;
  if (n == 0) return false;
  if (n < block.size()) return unexpected(truncated());
  return true;
}

IoResult<void> TarReader::skip(uint64_t count) {
  // The buffer is allocated on the first skip and kept, since bytes are passed over by reading and
  // discarding them.
  if (scratch_.empty()) scratch_.resize(65536);
  while (count > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(count, scratch_.size()));
    TRY_ASSIGN(const size_t n, source_.read({scratch_.data(), want}));
    if (n == 0) return unexpected(truncated());
    offset_ += n;
    count -= n;
  }
  return {};
}

IoResult<std::string> TarReader::read_extension(int64_t size, uint64_t at) {
  // Checked before the string is allocated, so the header's size field can't demand more memory
  // than the limit. Callers have already ruled out negative sizes.
  if (size > kMaxExtensionSize) {
    return unexpected(IoFailure::message(
        "oversized tar extension entry at offset " + std::to_string(at) + ": " +
        std::to_string(size) + " bytes, the limit is " + std::to_string(kMaxExtensionSize)));
  }
  std::string data(static_cast<size_t>(size), '\0');
  TRY_ASSIGN(const size_t n,
             source_.read_full({reinterpret_cast<uint8_t*>(data.data()), data.size()}));
  offset_ += n;
  if (n < data.size()) return unexpected(truncated());
  // Leaves the source at the next header block: 700 bytes of data are followed by 324 of padding.
  TRY(skip(tar::padding_for(static_cast<uint64_t>(size))));
  return data;
}

IoResult<TarEntry> TarReader::decode_entry(const Block& block, Extensions& ext, uint64_t at) const {
  TarEntry entry;
  // Shared by the fields that can't be negative. mtime is decoded separately because times before
  // 1970 are valid.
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
  // Other header layouts keep different data in the prefix bytes, so they are joined to the name
  // only when the ustar magic is present.
  if (has_magic(block, tar::kUstarMagic) && !prefix.empty()) entry.name = prefix + "/" + entry.name;
  if (ext.long_name) entry.name = std::move(*ext.long_name);
  entry.link_name = tar::decode_text(tar::field(block, tar::kLinkname));
  if (ext.long_link) entry.link_name = std::move(*ext.long_link);

  // Assignments run from weakest to strongest: header field, GNU long name, global pax value, then
  // the member's own pax value. The global values are copied because later members need them too.
  if (global_.path) entry.name = *global_.path;
  if (global_.linkpath) entry.link_name = *global_.linkpath;
  // The member's own names are moved: they may be long, and serve it alone.
  if (ext.pax.path) entry.name = std::move(*ext.pax.path);
  if (ext.pax.linkpath) entry.link_name = std::move(*ext.pax.linkpath);
  // The member's own values come second and so overwrite the global ones. as_const gives both
  // pointers the same type, which the braced list needs.
  for (const tar::PaxValues* pax : {&global_, &std::as_const(ext.pax)}) {
    if (pax->size) entry.size = *pax->size;
    if (pax->uid) entry.uid = *pax->uid;
    if (pax->gid) entry.gid = *pax->gid;
    if (pax->mtime) entry.mtime = *pax->mtime;
  }
  // A sparse file's real name.
  if (ext.pax.sparse.name) entry.name = std::move(*ext.pax.sparse.name);
  TRY_ASSIGN(entry.type,
             normalized_type(static_cast<char>(block[tar::kTypeflag.offset]), entry.name));
  return entry;
}

IoResult<void> TarReader::read_extension_entry(const Block& block, char type, Extensions& ext,
                                               uint64_t at) {
  // This size is the extension's own and comes straight from its header; pax size records apply to
  // the member that follows.
  const auto size = tar::decode_number(tar::field(block, tar::kSize));
  if (!size || *size < 0) return unexpected(format_error("invalid size field in tar header", at));
  if (type == kVolumeLabel) {  // names no file
    return skip(static_cast<uint64_t>(*size) + tar::padding_for(static_cast<uint64_t>(*size)));
  }
  // Results accumulate in `ext`, so several extension headers may precede one member, a later
  // value replacing an earlier one.
  TRY_ASSIGN(std::string data, read_extension(*size, at));
  if (type == tar::kGnuLongName || type == tar::kGnuLongLink) {
    // Cuts the name at its first NUL. If there is none, find returns npos, the largest size_t, and
    // min keeps the full length.
    data.resize(std::min(data.find('\0'), data.size()));
    (type == tar::kGnuLongName ? ext.long_name : ext.long_link) = std::move(data);
  } else if (!tar::parse_pax_records(data, type == tar::kPaxGlobal ? global_ : ext.pax)) {
    return unexpected(format_error("malformed pax extended header", at));
  }
  global_.sparse = {};  // a sparse map describes one member, never all of them
  return {};
}

IoResult<std::vector<tar::SparseRegion>> TarReader::read_old_gnu_regions(const Block& header,
                                                                         const std::string& name) {
  std::vector<tar::SparseRegion> regions;
  TRY(append_slots(tar::field(header, tar::kGnuSparseSlots), regions, name));
  constexpr size_t kBlockSlots = tar::kSparseExtensionSlots.size / tar::kSparseSlotSize;
  size_t slots = tar::kGnuSparseSlots.size / tar::kSparseSlotSize;
  // The flag, not an empty slot, decides whether another block follows. These blocks lie between
  // header and content, so they are read with `read_block` and don't reduce `remaining_`.
  bool extended = header[tar::kGnuIsExtended.offset] != 0;
  while (extended) {
    // Counting slots, not regions, also bounds a chain of empty blocks.
    slots += kBlockSlots;
    if (slots > kMaxSparseRegions) return unexpected(oversized_map(name));
    Block block;
    TRY_ASSIGN(const bool got, read_block(block));
    if (!got) return unexpected(truncated());
    TRY(append_slots(tar::field(block, tar::kSparseExtensionSlots), regions, name));
    extended = block[tar::kSparseExtensionIsExtended.offset] != 0;
  }
  return regions;
}

IoResult<void> TarReader::read_content_block(Block& block) {
  // With a whole block left and a non-empty buffer, `read_content` returns at least one byte or
  // fails, so the loop ends. Going through it also takes the map's bytes off `remaining_`.
  QUARN_ASSERT(remaining_ >= block.size());
  for (size_t got = 0; got < block.size();) {
    TRY_ASSIGN(const size_t n, read_content({block.data() + got, block.size() - got}));
    got += n;
  }
  return {};
}

// The 1.0 map at the start of the content: the count of regions, then each
// region's offset and size, all decimal and newline-terminated, padded to a
// block.
IoResult<std::vector<tar::SparseRegion>> TarReader::read_content_regions(const std::string& name) {
  Block block;
  // Starting at the end makes the first number load a block. The position is kept between calls,
  // so numbers may straddle blocks, and what is left of the last block is dropped as padding.
  size_t pos = block.size();
  const auto next_number = [&]() -> IoResult<int64_t> {
    std::string digits;
    for (;;) {
      if (pos == block.size()) {
        if (remaining_ < block.size())
          return unexpected(sparse_error(name, "the map runs past the member's end"));
        TRY(read_content_block(block));
        pos = 0;
      }
      const char c = static_cast<char>(block[pos++]);
      if (c == '\n') break;
      // A 64-bit size has at most 19 digits: a longer number is no size.
      if (c < '0' || c > '9' || digits.size() == 19) return unexpected(malformed_map(name));
      digits += c;
    }
    // Rejects an empty line, and a 19-digit number above the int64_t maximum.
    const auto number = tar::parse_decimal(digits);
    if (!number) return unexpected(malformed_map(name));
    return *number;
  };
  // The content "2\n0\n5\n10\n3\n" gives {0, 5} and {10, 3} and uses up one block. A member of 520
  // stored bytes then has 8 left, matching the 5 + 3 bytes of its regions.
  TRY_ASSIGN(const int64_t count, next_number());
  if (static_cast<uint64_t>(count) > kMaxSparseRegions) return unexpected(oversized_map(name));
  std::vector<tar::SparseRegion> regions;
  for (int64_t i = 0; i < count; ++i) {
    TRY_ASSIGN(const int64_t offset, next_number());
    TRY_ASSIGN(const int64_t size, next_number());
    regions.push_back({offset, size});
  }
  return regions;
}

// Needs `remaining_` to be set for this member already: the 1.0 form reads its map from the
// content, and the final check compares the regions with what is left.
IoResult<void> TarReader::read_sparse_map(const Block& header, const tar::PaxSparse& pax,
                                          TarEntry& entry) {
  const char type = static_cast<char>(header[tar::kTypeflag.offset]);
  TRY_ASSIGN(const SparseForm form, sparse_form(type, pax, entry.name));
  if (form == SparseForm::kNone) return {};
  const auto regions = [&]() -> IoResult<std::vector<tar::SparseRegion>> {
    switch (form) {
      case SparseForm::kOldGnu: return read_old_gnu_regions(header, entry.name);
      case SparseForm::kPax10: return read_content_regions(entry.name);
      case SparseForm::kPax01: return parse_map_text(*pax.map, entry.name);
      case SparseForm::kPax00: return pair_records(pax, entry.name);
      case SparseForm::kNone: break;
    }
    QUARN_UNREACHABLE("no sparse form");
  };
  tar::SparseMap map;
  // Must run before `check_map`, because reading a 1.0 map lowers `remaining_` to the data alone.
  TRY_ASSIGN(map.regions, regions());
  const std::optional<int64_t> real_size =
      form == SparseForm::kOldGnu ? tar::decode_number(tar::field(header, tar::kGnuRealSize))
                                  : pax.real_size;
  if (!real_size || *real_size < 0) return unexpected(sparse_error(entry.name, "no real size"));
  map.real_size = *real_size;
  // The announced count is optional, but when present it has to agree with the regions found.
  if (form != SparseForm::kOldGnu && pax.numblocks &&
      static_cast<uint64_t>(*pax.numblocks) != map.regions.size()) {
    return unexpected(sparse_error(entry.name, std::to_string(*pax.numblocks) +
                                                   " regions announced, " +
                                                   std::to_string(map.regions.size()) + " given"));
  }
  TRY(check_map(map, remaining_, entry.name));
  // `entry.size` now includes the holes, while `remaining_` still counts stored bytes. Code that
  // reads content must follow the latter.
  entry.size = map.real_size;
  entry.sparse = std::move(map);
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
    if (carries_content(type, entry.type)) {
      remaining_ = static_cast<uint64_t>(entry.size);
      padding_ = tar::padding_for(remaining_);
    }
    // What the entry unpacks to, as its progress line shows it.
    if (entry.type != tar::kRegular) entry.size = 0;
    // Named in the message of content cut short: only entries with content need it.
    if (remaining_ > 0) current_ = entry.name;
    if (entry.type == tar::kRegular) TRY(read_sparse_map(block, ext.pax.sparse, entry));
    return std::optional<TarEntry>(std::move(entry));
  }
  return std::optional<TarEntry>();
}

IoResult<size_t> TarReader::read_content(std::span<uint8_t> buf) {
  // An empty buffer also yields 0, so 0 means the end of the content only when `buf` has room.
  if (remaining_ == 0 || buf.empty()) return size_t{0};
  // Limits the read to this member, so its padding and the next header stay in the source for
  // `next`. The result may be shorter than `buf`, and callers loop until they have what they need.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining_, buf.size()));
  TRY_ASSIGN(const size_t n, source_.read(buf.first(want)));
  if (n == 0) {
    return unexpected(IoFailure::message("unexpected end of tar archive in the content of `" +
                                         lossy_display(current_) + "`"));
  }
  offset_ += n;
  remaining_ -= n;
  return n;
}

}  // namespace quarn
