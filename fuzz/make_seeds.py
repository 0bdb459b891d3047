#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

    fuzz/make_seeds.py QUARN_BINARY

Seeds are small valid inputs of each kind, made by quarn itself and by the
peer tools (tar, zip, 7z, gzip, bzip2, xz, zstd, python's tarfile and
zipfile), plus a few of the hostile archives of tests/hostile. The committed
corpora were made this way; findings are added by hand next to them.
"""
import bz2
import io
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "hostile"))
import make_hostile  # noqa: E402

CORPUS = os.path.join(HERE, "corpus")
# Decoder input: mode byte (outer format, inner format, two layers, decode
# only) and read-size byte, then the data; see fuzz_decoder.cpp.
FORMATS = {"gz": 0, "bz2": 1, "xz": 2, "zst": 3}
DECODE_ONLY = 0x20


def put(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def sh(cmd, cwd):
    subprocess.run(cmd, shell=True, cwd=cwd, check=True, stdout=subprocess.DEVNULL)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def make_tree(root):
    os.makedirs(os.path.join(root, "tree", "sub", "empty"))
    with open(os.path.join(root, "tree", "a.txt"), "w") as f:
        f.write("alpha beta gamma\n" * 20)
    with open(os.path.join(root, "tree", "sub", "b.bin"), "wb") as f:
        f.write(bytes(range(256)) * 3)
    long_name = os.path.join(root, "tree", "sub", "n" * 120 + ".txt")
    with open(long_name, "w") as f:
        f.write("long name\n")
    os.symlink("a.txt", os.path.join(root, "tree", "link"))


def make_sparse(root):
    """A 64 KiB file of two data blocks and holes (kept as holes where the
    file system allows, so that the peers store it as a sparse member)."""
    os.makedirs(os.path.join(root, "sparse"))
    with open(os.path.join(root, "sparse", "disk.img"), "wb") as f:
        f.write(b"boot" * 1024)
        f.seek(40960)
        f.write(bytes(range(256)) * 16)
        f.truncate(65536)


def name_seeds():
    names = [b"archive.tar.gz", b"a.tgz", b"dir/sub/x.tar.zst", b"x..gz", b".gz", b"file.",
             b"a.tar.tzst", b"ARCHIVE.TAR.GZ", b"a.tar.gz/.", b"...gz", b"a.\xff.gz",
             b"photo.JPG.gz", b"tar.gz", b"a.tlzma.bz2.lz", b"/", b"notes.gz.txt"]
    for i, n in enumerate(names):
        put("fuzz_split_extensions", "name%02d" % i, n)
    paths = ["docs/a b.txt", "it's \"quoted\"", "tab\there\r\n", "e\u0301 and \u00e9",
             "\u00dcbersicht/\u65e5\u672c", "\x1b[31mred\x07", "zero\u200bwidth\u0085c1",
             "back\\slash", "\"\"edge\"\""]
    for i, p in enumerate(paths):
        put("fuzz_path_text", "path%02d" % i, p.encode())
    put("fuzz_path_text", "invalid", b"a\xffb\xc3\x28\xed\xa0\x80\xf0\x9f\x98")


def stream_seeds(quarn, work):
    sample = os.path.join(work, "sample.txt")
    with open(sample, "wb") as f:
        f.write(b"quarn stream seed " * 50 + bytes(range(256)))
    data = read(sample)
    sizes = [0x00, 0x31, 0x75, 0xF0]
    for i, ext in enumerate(FORMATS):
        put("fuzz_decoder", "roundtrip-" + ext, bytes([FORMATS[ext], sizes[i]]) + data[:300])
    peers = {"gz": "gzip -c", "bz2": "bzip2 -c", "xz": "xz -c", "zst": "zstd -q -c"}
    for i, (ext, cmd) in enumerate(peers.items()):
        sh("%s sample.txt > peer.%s" % (cmd, ext), work)
        mode = FORMATS[ext] | DECODE_ONLY
        put("fuzz_decoder", "peer-" + ext, bytes([mode, sizes[i]]) + read(
            os.path.join(work, "peer." + ext)))
    # quarn's own chains: name a.X.Y is read through Y first.
    for outer, inner in [("gz", None), ("bz2", None), ("xz", None), ("zst", None),
                         ("xz", "gz"), ("gz", "zst"), ("zst", "bz2")]:
        name = "sample.txt" + ("." + inner if inner else "") + "." + outer
        sh("%s -y compress sample.txt %s" % (quarn, name), work)
        mode = FORMATS[outer] | DECODE_ONLY
        if inner:
            mode |= 0x10 | (FORMATS[inner] << 2)
        put("fuzz_decoder", "quarn-" + name.replace("sample.txt.", ""),
            bytes([mode, 0x44]) + read(os.path.join(work, name)))


def parallel_seeds(work):
    """Inputs whose decoding splits into pieces for the codec workers: gzip
    chunks after full flushes (one job each in the target), bzip2 blocks
    of level 1, an xz stream of several blocks."""
    text = b"".join(b"line %d of a seed cut into pieces\n" % i for i in range(3400))
    z = zlib.compressobj(6, zlib.DEFLATED, 31)
    gz = b""
    for i in range(0, 40000, 8000):
        gz += z.compress(text[i:i + 8000]) + z.flush(zlib.Z_FULL_FLUSH)
    gz += z.flush()
    put("fuzz_decoder", "chunks-gz", bytes([FORMATS["gz"] | DECODE_ONLY, 0x00]) + gz)
    # One member without flush points whose blocks end every 2,000 bytes
    # (Z_BLOCK: no marker, no alignment): the target's 1 KiB marker chunks.
    z = zlib.compressobj(6, zlib.DEFLATED, 31)
    gz = b""
    for i in range(0, 40000, 2000):
        gz += z.compress(text[i:i + 2000]) + z.flush(zlib.Z_BLOCK)
    gz += z.flush()
    put("fuzz_decoder", "blocks-gz", bytes([FORMATS["gz"] | DECODE_ONLY, 0x00]) + gz)
    # Two blocks: level 1 holds a little less than 100,000 bytes in one.
    bz = bz2.compress(text, 1)
    put("fuzz_decoder", "blocks-bz2", bytes([FORMATS["bz2"] | DECODE_ONLY, 0x00]) + bz)
    with open(os.path.join(work, "pieces.txt"), "wb") as f:
        f.write(text)
    sh("xz -T2 -1 --block-size=40000 -c pieces.txt > pieces.xz", work)
    put("fuzz_decoder", "blocks-xz", bytes([FORMATS["xz"] | DECODE_ONLY, 0x00]) +
        read(os.path.join(work, "pieces.xz")))


def bzip2_encoder_seeds():
    # Stretch byte, flush count, two bytes a flush, data; see fuzz_bzip2_encoder.cpp.
    text = b"".join(b"line %d of the bzip2 encoder seeds, aaaa bbbbbbbb\n" % i for i in range(40))
    put("fuzz_bzip2_encoder", "text", bytes([0x00, 0x01, 0x80, 0x00]) + text)
    put("fuzz_bzip2_encoder", "one-byte", bytes([0x00, 0x00]) + b"x")
    # Copies with a byte changed in each, past a block's end, two flushes.
    put("fuzz_bzip2_encoder", "blocks", bytes([0x0F, 0x02, 0x40, 0x00, 0xC0, 0x01]) + text[:500])
    # Exact copies: a periodic input, blocks that are proper powers.
    put("fuzz_bzip2_encoder", "period", bytes([0x05, 0x00]) + b"abcab")
    # Runs of 1,500 bytes between the copies.
    put("fuzz_bzip2_encoder", "runs", bytes([0xF4, 0x01, 0x55, 0x55]) + bytes(range(200)))


def bzip2_block_seeds(work):
    """Small streams for the block decoder against libbzip2: text, runs of
    every length, few symbols, at several levels and from lbzip2; each
    as it is (byte 0 = 0) and with the CRCs set by the target (byte 0 = 1)."""
    text = b"".join(b"word%d " % (i * i % 97) for i in range(600))
    runs = b"".join(bytes([i % 7]) * i for i in range(1, 60))
    few = bytes((i * 7919) % 3 for i in range(2000))
    streams = {"text-9": bz2.compress(text, 9), "runs-1": bz2.compress(runs, 1),
               "few-5": bz2.compress(few, 5), "empty": bz2.compress(b"", 9)}
    with open(os.path.join(work, "blocks.txt"), "wb") as f:
        f.write(text * 3)
    sh("lbzip2 -n1 -9 -c blocks.txt > blocks.bz2", work)
    streams["lbzip2"] = read(os.path.join(work, "blocks.bz2"))
    for name, data in streams.items():
        put("fuzz_bzip2_block", name, b"\x00" + data)
        put("fuzz_bzip2_block", name + "-crcs", b"\x01" + data)


def trim_tar(data):
    """Drops the zero blocks of record padding after the two that end it."""
    end = len(data)
    while end >= 512 and data[end - 512:end] == bytes(512):
        end -= 512
    return data[:end] + bytes(1024)


def tar_seeds(quarn, work):
    def put_tar(name, data):
        data = trim_tar(data)
        # Alternate the first byte (the piece size of the reads).
        put("fuzz_tar", name, bytes([0]) + data)
        put("fuzz_tar", name + "-pieces", bytes([7]) + data)

    sh("tar --format=gnu -cf gnu.tar tree", work)
    sh("tar --format=ustar -cf ustar.tar tree/a.txt tree/sub/b.bin", work)
    sh("tar --format=pax -cf pax.tar tree", work)
    sh("bsdtar -cf bsd.tar tree", work)
    sh("%s -y compress tree quarn.tar" % quarn, work)
    for n in ["gnu.tar", "ustar.tar", "pax.tar", "bsd.tar", "quarn.tar"]:
        put_tar(n, read(os.path.join(work, n)))
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT) as t:
        info = tarfile.TarInfo("py/\u00fcnicode.txt")
        payload = b"pax unicode\n"
        info.size = len(payload)
        t.addfile(info, io.BytesIO(payload))
        link = tarfile.TarInfo("py/hard")
        link.type = tarfile.LNKTYPE
        link.linkname = "py/\u00fcnicode.txt"
        t.addfile(link)
    put_tar("python-pax.tar", buf.getvalue())
    sparse = {"sparse-gnu.tar": "tar --format=gnu -S",
              "sparse-pax00.tar": "tar --format=posix --sparse-version=0.0 -S",
              "sparse-pax01.tar": "tar --format=posix --sparse-version=0.1 -S",
              "sparse-pax10.tar": "tar --format=posix -S", "sparse-bsd.tar": "bsdtar"}
    for n, cmd in sparse.items():
        sh("%s -cf %s sparse" % (cmd, n), work)
        put_tar(n, read(os.path.join(work, n)))
    hostile = make_hostile.cases("/tmp/quarn-fuzz-sentinel")
    for n in ["dotdot.tar", "symlink_abs.tar", "symlink_chain.tar", "hardlink_rel.tar",
              "dir_then_symlink.tar", "nul_name.tar", "size_shorter_than_data.tar",
              "sparse_forms.tar", "sparse_names.tar", "sparse_beyond.tar",
              "sparse_map_past_end.tar", "sparse_extension_cut.tar", "old_dirs_v7.tar",
              "hardlink_last_gnu.tar", "hardlink_sized_pax.tar", "devices_and_pipes.tar",
              "pax_times.tar"]:
        put("fuzz_tar", "hostile-" + n, bytes([0]) + hostile[n])


def large_entry_zip():
    """An entry of several KiB of deflate data without flush points, in small
    blocks (zlib's memory level 1), so that the target's 1 KiB marker chunks
    find block starts."""
    words = [b"entry", b"marker", b"chunk", b"window", b"block", b"start"]
    x, parts = 1, []
    for _ in range(1500):
        x = (x * 1103515245 + 12345) % 2**31
        parts.append(words[x % 6] + b"%d" % (x >> 12 & 0xFFFF))
    text = b" ".join(parts)
    buf = io.BytesIO()
    saved = zipfile._get_compressor
    zipfile._get_compressor = lambda kind, level=None: zlib.compressobj(6, zlib.DEFLATED, -15, 1)
    try:
        with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("large.txt", text)
            z.writestr("after.txt", "after the large one\n")
    finally:
        zipfile._get_compressor = saved
    return buf.getvalue()


def zip_seeds(quarn, work):
    sh("zip -q -r info.zip tree", work)
    sh("zip -q -0 stored.zip tree/a.txt", work)
    sh("7z a -bd -tzip sevenzip.zip tree > /dev/null", work)
    sh("%s -y compress tree quarn.zip" % quarn, work)
    # A UTF-8 name without the UTF-8 flag, and a script in front of the
    # archive that its offsets do not count.
    with open(os.path.join(work, "caf\u00e9.txt"), "w") as f:
        f.write("accent\n")
    sh("zip -q unflagged.zip caf\u00e9.txt", work)
    with open(os.path.join(work, "front.zip"), "wb") as f:
        f.write(b"#!/bin/sh\nexit 0\n" + read(os.path.join(work, "stored.zip")))
    for n in ["info.zip", "stored.zip", "sevenzip.zip", "quarn.zip", "unflagged.zip",
              "front.zip"]:
        put("fuzz_zip", n, read(os.path.join(work, n)))
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("py/\u00fcnicode.txt", "zip unicode\n")
        z.writestr(zipfile.ZipInfo("py/empty/"), "")
        info = zipfile.ZipInfo("py/comment.txt")
        info.comment = b"a comment"
        z.writestr(info, "with comment\n")
    put("fuzz_zip", "python.zip", buf.getvalue())
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED, allowZip64=True) as z:
        with z.open("z64.txt", "w", force_zip64=True) as f:
            f.write(b"zip64 sizes\n")
    put("fuzz_zip", "python-zip64.zip", buf.getvalue())
    put("fuzz_zip", "large-entry.zip", large_entry_zip())
    hostile = make_hostile.cases("/tmp/quarn-fuzz-sentinel")
    for n in ["slip.zip", "nul_name.zip", "dot_dir.zip", "overlap.zip", "symlink_mode.zip",
              "huge_count64.zip", "quoted_overlap.zip", "size_lies.zip",
              "stored_sizes_differ.zip"]:
        put("fuzz_zip", "hostile-" + n, hostile[n])


def main():
    quarn = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp()
    try:
        make_tree(work)
        make_sparse(work)
        name_seeds()
        bzip2_encoder_seeds()
        stream_seeds(quarn, work)
        parallel_seeds(work)
        bzip2_block_seeds(work)
        tar_seeds(quarn, work)
        zip_seeds(quarn, work)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
