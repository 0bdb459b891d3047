// The tar reader: reads entries in order from a ByteSource, one 512-byte block
// at a time, until the end-of-archive zero block. It understands POSIX ustar
// (the name prefix), GNU (long names and link names, base-256 numbers), pax
// extended headers (path, linkpath, size, mtime, uid, gid; local and global),
// old v7 headers and every GNU sparse form (old type 'S' with its extension
// blocks; pax 0.0, 0.1 and 1.0); it verifies every header checksum. Malformed
// or truncated archives fail with a message naming the offset or the entry,
// and no header value makes it read, allocate or skip without bound:
// extension entries are capped at `kMaxExtensionSize`, sparse maps at
// `kMaxSparseRegions`, content is streamed.
#pragma once

#include <time.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "archive/tar/format.hpp"
#include "error/error.hpp"
#include "streams/streams.hpp"

namespace quarn {

namespace tar {
// The GNU.sparse.* records of a pax header, as given; the reader makes a
// sparse map of them.
struct PaxSparse {
  std::optional<int64_t> major;
  std::optional<int64_t> minor;
  std::optional<std::string> name;
  std::optional<int64_t> real_size;  // GNU.sparse.realsize, or GNU.sparse.size before 1.0
  std::optional<int64_t> numblocks;
  std::optional<std::string> map;  // 0.1: "offset,size,offset,size..."
  // 0.0: repeated GNU.sparse.offset and GNU.sparse.numbytes records, in order.
  std::vector<int64_t> offsets;
  std::vector<int64_t> numbytes;
};

// The header values a pax extended header may replace.
struct PaxValues {
  std::optional<std::string> path;
  std::optional<std::string> linkpath;
  std::optional<int64_t> size;
  std::optional<int64_t> uid;
  std::optional<int64_t> gid;
  std::optional<struct timespec> mtime;
  PaxSparse sparse;
};
// Parses the records ("{length} {key}={value}\n") of a pax header into
// `values`, later records winning; the repeated offset and size records of
// an old sparse map collect in order, one header's replacing an earlier
// one's. False when a record is malformed.
bool parse_pax_records(std::string_view data, PaxValues& values);
}  // namespace tar

// One archive member as its headers (extensions applied) describe it.
struct TarEntry {
  std::string name;
  std::string link_name;      // hard link source or symbolic link target
  char type = tar::kRegular;  // regular types ('\0', '7', unknown ones) read as kRegular
  // A regular member's size as its header states it (a sparse file's real
  // size); 0 for every other type, which unpacks to no content.
  int64_t size = 0;
  int64_t mode = 0;
  int64_t uid = 0;
  int64_t gid = 0;
  struct timespec mtime {};
  // A sparse member: its content is the regions' data, in map order.
  std::optional<tar::SparseMap> sparse;
};

class TarReader {
 public:
  // Largest GNU long name / link name or pax header accepted.
  static constexpr int64_t kMaxExtensionSize = 1 << 20;
  // Most regions a sparse map may hold (16 bytes each in memory).
  static constexpr size_t kMaxSparseRegions = size_t{1} << 20;

  // Reads from `source`, which must outlive the reader.
  explicit TarReader(ByteSource& source) : source_(source) {}

  // The next entry, after skipping what is left of the current one; nothing
  // after the end-of-archive block (or a clean end of data between entries).
  IoResult<std::optional<TarEntry>> next();
  // Reads the current entry's content; 0 once all of it has been read. An
  // archive that ends first fails with "unexpected end of tar archive in the
  // content of `{name}`".
  IoResult<size_t> read_content(std::span<uint8_t> buf);

 private:
  // What the extension entries before a member set for it.
  struct Extensions {
    std::optional<std::string> long_name;
    std::optional<std::string> long_link;
    tar::PaxValues pax;
  };
  IoResult<bool> read_block(tar::Block& block);
  IoResult<std::string> read_extension(int64_t size, uint64_t at);
  IoResult<void> read_extension_entry(const tar::Block& block, char type, Extensions& ext,
                                      uint64_t at);
  IoResult<void> skip(uint64_t count);
  // The member `block` heads, with `ext` applied; its names are moved out of `ext`.
  IoResult<TarEntry> decode_entry(const tar::Block& block, Extensions& ext, uint64_t at) const;
  // Reads and checks the map of a sparse member, if `entry` is one, and
  // gives the entry its real size.
  IoResult<void> read_sparse_map(const tar::Block& header, const tar::PaxSparse& pax,
                                 TarEntry& entry);
  IoResult<std::vector<tar::SparseRegion>> read_old_gnu_regions(const tar::Block& header,
                                                                const std::string& name);
  IoResult<std::vector<tar::SparseRegion>> read_content_regions(const std::string& name);
  IoResult<void> read_content_block(tar::Block& block);

  ByteSource& source_;
  uint64_t offset_ = 0;     // bytes consumed so far
  uint64_t remaining_ = 0;  // content of the current entry not yet read
  uint64_t padding_ = 0;    // zero bytes after that content
  std::string current_;     // the name of the entry whose content is read, for messages
  bool ended_ = false;
  std::vector<uint8_t> scratch_;
  tar::PaxValues global_;  // from pax global headers, for every later member
};

}  // namespace quarn
