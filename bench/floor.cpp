// The library-only floor of the benchmark: runs one codec, with the settings
// quarn uses, over a whole file held in memory, and prints how long the codec
// calls took. No file I/O, no layers, no page faults in the timed part (both
// buffers are touched before the clock starts), so this is the least time any
// program using these libraries can take for the same work.
//
// gzip, xz and Zstandard go through the streaming calls, in the piece sizes
// quarn passes them (128 KiB in and 32 KiB out when compressing; 32 KiB, 8 KiB
// or ZSTD_DStreamInSize() in and 128 KiB out when decompressing): a program in
// bounded memory must stream, and the one-shot calls differ measurably (they
// need no window copies). bzip2 uses the one-shot buffer calls; at its speed
// the difference does not show.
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

#include "bench_support.hpp"

namespace {

using quarn::bench::Bytes;
using quarn::bench::gzip_header_size;
using quarn::bench::read_whole;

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

constexpr size_t kWritePiece = 128 * 1024;    // what quarn hands an encoder
constexpr size_t kEncoderOutput = 32 * 1024;  // an encoder's output buffer
constexpr size_t kGzipInput = 32 * 1024;      // the gzip decoder's input buffer
constexpr size_t kXzInput = 8 * 1024;         // the xz decoder's input buffer
constexpr size_t kReadPiece = 128 * 1024;     // what quarn asks a decoder for

// gzip as quarn writes it: raw deflate level 6, window bits -15, memory
// level 8, with the CRC-32 of the input in the trailer.
std::optional<size_t> gzip_compress(const Bytes& in, Bytes& out) {
  z_stream zs{};
  if (deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  std::memcpy(out.data(), kGzipHeader, sizeof kGzipHeader);
  size_t out_pos = sizeof kGzipHeader;
  uLong crc = 0;
  int rc = Z_OK;
  for (size_t in_pos = 0; rc != Z_STREAM_END;) {
    const size_t n = std::min(kWritePiece, in.size() - in_pos);
    const int flush = in_pos + n == in.size() ? Z_FINISH : Z_NO_FLUSH;
    crc = crc32_z(crc, in.data() + in_pos, n);
    zs.next_in = const_cast<uint8_t*>(in.data() + in_pos);
    zs.avail_in = static_cast<uInt>(n);
    do {
      zs.next_out = out.data() + out_pos;
      zs.avail_out = static_cast<uInt>(std::min(kEncoderOutput, out.size() - out_pos - 8));
      rc = deflate(&zs, flush);
      out_pos = sizeof kGzipHeader + zs.total_out;
    } while (rc == Z_OK && (zs.avail_in > 0 || zs.avail_out == 0 || flush == Z_FINISH));
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    in_pos += n;
  }
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  put_le32(out.data() + out_pos, static_cast<uint32_t>(crc));
  put_le32(out.data() + out_pos + 4, static_cast<uint32_t>(in.size()));
  return out_pos + 8;
}

std::optional<size_t> gzip_decompress(const Bytes& in, Bytes& out) {
  const auto header = gzip_header_size(in);
  if (!header) return std::nullopt;
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return std::nullopt;
  uLong crc = 0;
  int rc = Z_OK;
  while (rc == Z_OK) {
    if (zs.avail_in == 0) {
      const size_t at = *header + zs.total_in;
      zs.next_in = const_cast<uint8_t*>(in.data() + at);
      zs.avail_in = static_cast<uInt>(std::min(kGzipInput, in.size() - at));
    }
    const size_t out_pos = zs.total_out;
    zs.next_out = out.data() + out_pos;
    zs.avail_out = static_cast<uInt>(std::min(kReadPiece, out.size() - out_pos));
    rc = inflate(&zs, Z_NO_FLUSH);
    crc = crc32_z(crc, out.data() + out_pos, zs.total_out - out_pos);
  }
  const size_t produced = zs.total_out;
  const size_t consumed = zs.total_in;
  inflateEnd(&zs);
  if (rc != Z_STREAM_END || *header + consumed + 8 > in.size()) return std::nullopt;
  const uint8_t* trailer = in.data() + *header + consumed;
  if (crc != get_le32(trailer)) return std::nullopt;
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
// Runs `strm` over `in` to the end of the stream: input in pieces of
// `in_piece`, output in pieces of `out_piece`; the size produced.
std::optional<size_t> run_lzma(lzma_stream& strm, const Bytes& in, size_t in_piece, Bytes& out,
                               size_t out_piece) {
  size_t in_pos = 0;
  lzma_ret rc = LZMA_OK;
  while (rc == LZMA_OK) {
    if (strm.avail_in == 0 && in_pos < in.size()) {
      strm.next_in = in.data() + in_pos;
      strm.avail_in = std::min(in_piece, in.size() - in_pos);
      in_pos += strm.avail_in;
    }
    strm.next_out = out.data() + strm.total_out;
    strm.avail_out = std::min(out_piece, out.size() - static_cast<size_t>(strm.total_out));
    rc = lzma_code(&strm, in_pos == in.size() ? LZMA_FINISH : LZMA_RUN);
  }
  const size_t produced = strm.total_out;
  lzma_end(&strm);
  return rc == LZMA_STREAM_END ? std::optional<size_t>(produced) : std::nullopt;
}

// xz as quarn writes it: preset 6, CRC-64 check.
std::optional<size_t> xz_compress(const Bytes& in, Bytes& out) {
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_easy_encoder(&strm, 6, LZMA_CHECK_CRC64) != LZMA_OK) return std::nullopt;
  return run_lzma(strm, in, kWritePiece, out, kEncoderOutput);
}

std::optional<size_t> xz_decompress(const Bytes& in, Bytes& out) {
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&strm, UINT64_MAX, 0) != LZMA_OK) return std::nullopt;
  return run_lzma(strm, in, kXzInput, out, kReadPiece);
}

// Zstandard with the level parameter 0 (the library default, 3), no checksum.
std::optional<size_t> zstd_compress(const Bytes& in, Bytes& out) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 0);
  size_t out_pos = 0;
  bool ok = true;
  for (size_t in_pos = 0; ok;) {
    const size_t n = std::min(kWritePiece, in.size() - in_pos);
    const bool last = in_pos + n == in.size();
    ZSTD_inBuffer input{in.data() + in_pos, n, 0};
    size_t remaining = 0;
    do {
      ZSTD_outBuffer output{out.data() + out_pos, std::min(kEncoderOutput, out.size() - out_pos),
                            0};
      remaining = ZSTD_compressStream2(cctx, &output, &input, last ? ZSTD_e_end : ZSTD_e_continue);
      ok = !ZSTD_isError(remaining);
      out_pos += output.pos;
    } while (ok && (input.pos < input.size || (last && remaining != 0)));
    in_pos += n;
    if (last) break;
  }
  ZSTD_freeCCtx(cctx);
  return ok ? std::optional<size_t>(out_pos) : std::nullopt;
}

std::optional<size_t> zstd_decompress(const Bytes& in, Bytes& out) {
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  const size_t in_piece = ZSTD_DStreamInSize();
  size_t in_pos = 0;
  size_t out_pos = 0;
  size_t hint = 1;
  bool ok = true;
  while (ok && (in_pos < in.size() || hint != 0)) {
    ZSTD_inBuffer input{in.data() + in_pos, std::min(in_piece, in.size() - in_pos), 0};
    ZSTD_outBuffer output{out.data() + out_pos, std::min(kReadPiece, out.size() - out_pos), 0};
    hint = ZSTD_decompressStream(dctx, &output, &input);
    ok = !ZSTD_isError(hint) && (input.pos > 0 || output.pos > 0);
    in_pos += input.pos;
    out_pos += output.pos;
  }
  ZSTD_freeDCtx(dctx);
  return ok ? std::optional<size_t>(out_pos) : std::nullopt;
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
