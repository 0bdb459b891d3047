// The library-only floor of the benchmark: runs one codec, with the settings
// quarn uses, over a whole file held in memory, and prints how long the codec
// call took. No file I/O, no layers, no page faults in the timed part (both
// buffers are touched before the clock starts), so this is the least time any
// program using these libraries can take for the same work.
//
//   quarn_floor compress   gz|bz2|xz|zst FILE
//   quarn_floor decompress gz|bz2|xz|zst FILE DECODED_SIZE
//
// Prints "seconds=S bytes=N" (N: the size of what the codec produced).
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

std::optional<Bytes> read_whole(const char* path) {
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

// Output buffers are sized up front and written once, so that the kernel has
// mapped every page before timing starts.
Bytes touched_buffer(size_t size) { return Bytes(size, 1); }

constexpr uint8_t kGzipHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff};

void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get_le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// gzip as quarn writes it: raw deflate level 6, window bits -15, memory
// level 8, with the CRC-32 of the input in the trailer.
std::optional<size_t> gzip_compress(const Bytes& in, Bytes& out) {
  z_stream zs{};
  if (deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  std::memcpy(out.data(), kGzipHeader, sizeof kGzipHeader);
  zs.next_in = const_cast<uint8_t*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out.data() + sizeof kGzipHeader;
  zs.avail_out = static_cast<uInt>(out.size() - sizeof kGzipHeader - 8);
  const int rc = deflate(&zs, Z_FINISH);
  const size_t body = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  uint8_t* trailer = out.data() + sizeof kGzipHeader + body;
  put_le32(trailer, static_cast<uint32_t>(crc32_z(0, in.data(), in.size())));
  put_le32(trailer + 4, static_cast<uint32_t>(in.size()));
  return sizeof kGzipHeader + body + 8;
}

// Length of a gzip member header, honouring the optional fields.
std::optional<size_t> gzip_header_size(const Bytes& in) {
  if (in.size() < 18 || in[0] != 0x1f || in[1] != 0x8b || in[2] != 8) return std::nullopt;
  const uint8_t flags = in[3];
  size_t pos = 10;
  if (flags & 4) pos += 2 + (in[pos] | (in[pos + 1] << 8));
  for (const uint8_t text_flag : {8, 16}) {
    if ((flags & text_flag) == 0) continue;
    const auto end = std::find(in.begin() + static_cast<long>(pos), in.end(), 0);
    pos = static_cast<size_t>(end - in.begin()) + 1;
  }
  if (flags & 2) pos += 2;
  return pos < in.size() ? std::optional<size_t>(pos) : std::nullopt;
}

std::optional<size_t> gzip_decompress(const Bytes& in, Bytes& out) {
  const auto header = gzip_header_size(in);
  if (!header) return std::nullopt;
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return std::nullopt;
  zs.next_in = const_cast<uint8_t*>(in.data() + *header);
  zs.avail_in = static_cast<uInt>(in.size() - *header);
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&zs, Z_FINISH);
  const size_t produced = zs.total_out;
  const size_t consumed = zs.total_in;
  inflateEnd(&zs);
  if (rc != Z_STREAM_END || *header + consumed + 8 > in.size()) return std::nullopt;
  const uint8_t* trailer = in.data() + *header + consumed;
  if (crc32_z(0, out.data(), produced) != get_le32(trailer)) return std::nullopt;
  return produced;
}

// bzip2 block size 6, work factor 30.
std::optional<size_t> bzip2_compress(const Bytes& in, Bytes& out) {
  unsigned int size = static_cast<unsigned int>(out.size());
  const int rc =
      BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size,
                               const_cast<char*>(reinterpret_cast<const char*>(in.data())),
                               static_cast<unsigned int>(in.size()), 6, 0, 30);
  return rc == BZ_OK ? std::optional<size_t>(size) : std::nullopt;
}

std::optional<size_t> bzip2_decompress(const Bytes& in, Bytes& out) {
  unsigned int size = static_cast<unsigned int>(out.size());
  const int rc =
      BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.data()), &size,
                                 const_cast<char*>(reinterpret_cast<const char*>(in.data())),
                                 static_cast<unsigned int>(in.size()), 0, 0);
  return rc == BZ_OK ? std::optional<size_t>(size) : std::nullopt;
}

// xz preset 6, CRC64 check.
std::optional<size_t> xz_compress(const Bytes& in, Bytes& out) {
  size_t pos = 0;
  const lzma_ret rc = lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, in.data(), in.size(),
                                              out.data(), &pos, out.size());
  return rc == LZMA_OK ? std::optional<size_t>(pos) : std::nullopt;
}

std::optional<size_t> xz_decompress(const Bytes& in, Bytes& out) {
  uint64_t memlimit = UINT64_MAX;
  size_t in_pos = 0;
  size_t out_pos = 0;
  const lzma_ret rc = lzma_stream_buffer_decode(&memlimit, 0, nullptr, in.data(), &in_pos,
                                                in.size(), out.data(), &out_pos, out.size());
  return rc == LZMA_OK ? std::optional<size_t>(out_pos) : std::nullopt;
}

// Zstandard with the level parameter 0 (the library default, 3), no checksum.
std::optional<size_t> zstd_compress(const Bytes& in, Bytes& out) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 0);
  const size_t rc = ZSTD_compress2(cctx, out.data(), out.size(), in.data(), in.size());
  ZSTD_freeCCtx(cctx);
  return ZSTD_isError(rc) ? std::nullopt : std::optional<size_t>(rc);
}

std::optional<size_t> zstd_decompress(const Bytes& in, Bytes& out) {
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  const size_t rc = ZSTD_decompressDCtx(dctx, out.data(), out.size(), in.data(), in.size());
  ZSTD_freeDCtx(dctx);
  return ZSTD_isError(rc) ? std::nullopt : std::optional<size_t>(rc);
}

using Codec = std::optional<size_t> (*)(const Bytes&, Bytes&);

struct CodecEntry {
  std::string_view name;
  Codec compress;
  Codec decompress;
  size_t (*bound)(size_t);
};

size_t gzip_bound(size_t n) { return n + n / 1000 + 4096; }
size_t bzip2_bound(size_t n) { return n + n / 100 + 4096; }
size_t zstd_bound(size_t n) { return ZSTD_compressBound(n); }

constexpr CodecEntry kCodecs[] = {
    {"gz", gzip_compress, gzip_decompress, gzip_bound},
    {"bz2", bzip2_compress, bzip2_decompress, bzip2_bound},
    {"xz", xz_compress, xz_decompress, lzma_stream_buffer_bound},
    {"zst", zstd_compress, zstd_decompress, zstd_bound},
};

const CodecEntry* find_codec(std::string_view name) {
  for (const auto& c : kCodecs)
    if (c.name == name) return &c;
  return nullptr;
}

int usage() {
  std::fputs(
      "usage: quarn_floor compress gz|bz2|xz|zst FILE\n"
      "       quarn_floor decompress gz|bz2|xz|zst FILE DECODED_SIZE\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  const std::string_view mode = argv[1];
  const CodecEntry* codec = find_codec(argv[2]);
  const bool compress = mode == "compress";
  if (codec == nullptr || (!compress && (mode != "decompress" || argc < 5))) return usage();

  auto input = read_whole(argv[3]);
  if (!input) {
    std::fprintf(stderr, "quarn_floor: cannot read %s\n", argv[3]);
    return 1;
  }
  Bytes output = touched_buffer(compress ? codec->bound(input->size()) : std::stoull(argv[4]) + 1);
  const auto start = std::chrono::steady_clock::now();
  const auto produced = (compress ? codec->compress : codec->decompress)(*input, output);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!produced) {
    std::fprintf(stderr, "quarn_floor: %s %s failed on %s\n", argv[1], argv[2], argv[3]);
    return 1;
  }
  std::printf("seconds=%.6f bytes=%zu\n", took.count(), *produced);
  return 0;
}
