// What the benchmark's own programs share: reading a whole input file, and
// finding where a gzip member's deflate data starts.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

namespace quarn::bench {

using Bytes = std::vector<uint8_t>;

// The whole file at `path`; nothing when it cannot be read.
inline std::optional<Bytes> read_whole(const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return std::nullopt;
  Bytes data;
  uint8_t buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  if (!ok) return std::nullopt;
  return data;
}

// Length of a gzip member header, honouring the optional fields.
inline std::optional<size_t> gzip_header_size(const Bytes& in) {
  if (in.size() < 18 || in[0] != 0x1f || in[1] != 0x8b || in[2] != 8) return std::nullopt;
  const uint8_t flags = in[3];
  size_t pos = 10;
  if (flags & 4) pos += 2 + (size_t{in[pos]} | (size_t{in[pos + 1]} << 8));
  for (const uint8_t text_flag : {uint8_t{8}, uint8_t{16}}) {
    if ((flags & text_flag) == 0) continue;
    const auto end = std::find(in.begin() + static_cast<long>(pos), in.end(), 0);
    pos = static_cast<size_t>(end - in.begin()) + 1;
  }
  if (flags & 2) pos += 2;
  return pos < in.size() ? std::optional<size_t>(pos) : std::nullopt;
}

}  // namespace quarn::bench
