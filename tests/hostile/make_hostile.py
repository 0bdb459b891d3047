#!/usr/bin/env python3
"""Writes the hostile archives of the end-to-end suite into OUTDIR.

    make_hostile.py OUTDIR SENTINEL

SENTINEL is the absolute path of a directory outside the output directory
that the archives aim at (links, absolute names); the suite checks that it is
left exactly as it was. Tar archives are built from raw 512-byte headers and
ZIP archives from raw records, so that every field can lie.
"""
import os
import struct
import sys
import zlib

BLOCK = 512


# ---------------------------------------------------------------- tar ----

def _octal(value, width):
    return (b"%0*o" % (width - 1, value)) + b"\0"


def tar_header(name, size=0, typeflag=b"0", linkname=b"", mode=0o644,
               size_field=None, magic=b"ustar \0", fields=None):
    """One GNU-style header block; size_field overrides the encoded size and
    fields ({offset: bytes}) fills further areas before the checksum."""
    if isinstance(name, str):
        name = name.encode()
    if isinstance(linkname, str):
        linkname = linkname.encode()
    h = bytearray(BLOCK)
    h[0:100] = name[:100].ljust(100, b"\0")
    h[100:108] = _octal(mode, 8)
    h[108:116] = _octal(0, 8)
    h[116:124] = _octal(0, 8)
    h[124:136] = size_field if size_field is not None else _octal(size, 12)
    h[136:148] = _octal(1700000000, 12)
    h[148:156] = b" " * 8
    h[156:157] = typeflag
    h[157:257] = linkname[:100].ljust(100, b"\0")
    h[257:265] = magic.ljust(8, b"\0")[:8]
    for offset, value in (fields or {}).items():
        h[offset:offset + len(value)] = value
    h[148:156] = b"%06o\0 " % (sum(h) & 0o777777)
    return bytes(h)


def _pad(data):
    return data + b"\0" * (-len(data) % BLOCK)


def tar_member(name, data=b"", typeflag=b"0", linkname=b"", mode=0o644, magic=b"ustar \0"):
    """A member, with a GNU long-name entry first when the name is long."""
    if isinstance(name, str):
        name = name.encode()
    out = b""
    if len(name) > 100:
        out += tar_header("././@LongLink", len(name) + 1, b"L") + _pad(name + b"\0")
    if isinstance(linkname, str):
        linkname = linkname.encode()
    if len(linkname) > 100:
        out += tar_header("././@LongLink", len(linkname) + 1, b"K") + _pad(linkname + b"\0")
    size = len(data) if typeflag in (b"0", b"\0") else 0
    return out + tar_header(name, size, typeflag, linkname, mode, magic=magic) + _pad(data)


def pax_header(records, typeflag=b"x"):
    """A pax extended header (typeflag x) or global header (g) holding `records`."""
    body = b""
    for key, value in records:
        rec = b" " + key + b"=" + value + b"\n"
        n = len(rec) + 1
        while len(b"%d" % n) + len(rec) != n:
            n += 1
        body += b"%d" % n + rec
    return tar_header("PaxHeaders/x", len(body), typeflag, magic=b"ustar\x0000") + _pad(body)


def pax_member(records, name, data=b"", magic=b"ustar \0"):
    """A member preceded by a pax extended header holding `records`."""
    return pax_header(records) + tar_member(name, data, magic=magic)


GNU_MAGIC = b"ustar  \0"
POSIX_MAGIC = b"ustar\x0000"

# A sparse file of SPARSE_SIZE bytes holding these pieces, zeros elsewhere,
# ending in a hole (the map's last, empty region). Seven regions, so the old
# GNU form needs an extension block; all but the last fill whole blocks, as
# writers make them (some readers start each region's data on a block).
SPARSE_SIZE = 20000
SPARSE_PIECES = [(1024, b"a" * 512), (4096, b"b" * 1024), (8192, b"c" * 512),
                 (9216, b"d" * 512), (12288, b"e" * 512), (16000, b"tail"), (SPARSE_SIZE, b"")]


def sparse_parts(pieces):
    """The map (offset, size pairs) and the stored data of `pieces`."""
    return [(o, len(d)) for o, d in pieces], b"".join(d for _, d in pieces)


def _slots(regions, count):
    return b"".join(_octal(o, 12) + _octal(n, 12) for o, n in regions).ljust(count * 24, b"\0")


def old_sparse_member(name, real_size, regions, data):
    """A GNU type S member: four map slots in the header, 21 in each
    extension block after it."""
    rest = regions[4:]
    chunks = [rest[i:i + 21] for i in range(0, len(rest), 21)]
    fields = {386: _slots(regions[:4], 4), 482: b"\1" if chunks else b"\0",
              483: _octal(real_size, 12)}
    out = tar_header(name, len(data), b"S", magic=GNU_MAGIC, fields=fields)
    for i, chunk in enumerate(chunks):
        out += _slots(chunk, 21) + (b"\1" if i + 1 < len(chunks) else b"\0") + b"\0" * 7
    return out + _pad(data)


def pax_sparse_member(version, name, real_size, regions, data, extra=(), map_text=None):
    """A pax sparse member with a map of version 0.0, 0.1 or 1.0; `extra`
    records come last (and win); `map_text` replaces the 1.0 map."""
    if isinstance(name, str):
        name = name.encode()
    numbers = [b"%d" % v for r in regions for v in r]
    size = [(b"GNU.sparse.size", b"%d" % real_size),
            (b"GNU.sparse.numblocks", b"%d" % len(regions))]
    stored = b"GNUSparseFile.0/" + name.rsplit(b"/", 1)[-1]
    if version == "0.0":
        records = size + [(b"GNU.sparse.offset" if i % 2 == 0 else b"GNU.sparse.numbytes", n)
                          for i, n in enumerate(numbers)]
        stored = name
    elif version == "0.1":
        records = size + [(b"GNU.sparse.name", name), (b"GNU.sparse.map", b",".join(numbers))]
    else:
        records = [(b"GNU.sparse.major", b"1"), (b"GNU.sparse.minor", b"0"),
                   (b"GNU.sparse.name", name), (b"GNU.sparse.realsize", b"%d" % real_size)]
        if map_text is None:
            map_text = b"%d\n" % len(regions) + b"".join(n + b"\n" for n in numbers)
        data = _pad(map_text) + data
    return pax_member(records + list(extra), stored, data, magic=POSIX_MAGIC)


def sparse_forms():
    """The same sparse file in every form, then a plain file."""
    regions, data = sparse_parts(SPARSE_PIECES)
    return tar_archive(old_sparse_member("old.img", SPARSE_SIZE, regions, data),
                       *[pax_sparse_member(v, "pax%s.img" % v.replace(".", ""), SPARSE_SIZE,
                                           regions, data) for v in ("0.0", "0.1", "1.0")],
                       tar_member("after.txt", b"after\n"))


def lying_sparse_maps():
    """Maps that contradict themselves or the member, one archive each."""
    one, one_data = sparse_parts([(0, b"0123456789")])
    pax = pax_sparse_member
    long_map = b"200\n" + b"1\n" * 400
    members = {
        "sparse_beyond.tar": old_sparse_member("beyond.img", 3000, [(2990, 20)], b"x" * 20),
        "sparse_overlap.tar": pax("0.1", "overlap.img", 100, [(0, 10), (5, 10)], b"x" * 20),
        "sparse_unsorted.tar": pax("0.0", "unsorted.img", 2000, [(1000, 1), (0, 1)], b"xy"),
        "sparse_more_data.tar": pax("1.0", "more.img", 5000, [(0, 1000)], b"x" * 10),
        "sparse_less_data.tar": old_sparse_member("less.img", 5000, one, one_data + b"extra"),
        # The member ends inside its own map.
        "sparse_map_past_end.tar": pax_header(
            [(b"GNU.sparse.major", b"1"), (b"GNU.sparse.minor", b"0"),
             (b"GNU.sparse.realsize", b"9")]) + tar_member("past.img", long_map[:BLOCK]),
        "sparse_huge_count.tar": pax("1.0", "huge.img", 1, [], b"",
                                     map_text=b"1099511627776\n"),
        "sparse_bad_number.tar": pax("1.0", "bad.img", 10, [], b"x", map_text=b"1\n0\nx\n"),
        "sparse_numblocks.tar": pax("0.1", "count.img", 10, one, one_data,
                                    extra=[(b"GNU.sparse.numblocks", b"3")]),
        "sparse_version.tar": pax("1.0", "v.img", 10, one, one_data,
                                  extra=[(b"GNU.sparse.major", b"2")]),
        "sparse_no_size.tar": pax_member(
            [(b"GNU.sparse.name", b"n.img"), (b"GNU.sparse.map", b"0,1")],
            "GNUSparseFile.0/n.img", b"x"),
    }
    archives = {name: tar_archive(m) for name, m in members.items()}
    # The header says extension blocks follow; the archive ends.
    archives["sparse_extension_cut.tar"] = tar_header(
        "cut.img", 10, b"S", magic=GNU_MAGIC, fields={386: _slots([(0, 10)], 4), 482: b"\1", 483: _octal(10, 12)})
    return archives


def tar_archive(*members):
    return b"".join(members) + b"\0" * (2 * BLOCK)


def old_writer_archives():
    """Layouts older writers made, which GNU tar and bsdtar unpack alike:
    size fields on entries that carry no data, whatever the magic."""
    archives = {}
    for tag, magic in (("gnu", GNU_MAGIC), ("ustar", POSIX_MAGIC), ("v7", b"\0" * 8)):
        def header(name, size, typeflag, linkname=b""):
            return tar_header(name, size, typeflag, linkname, 0o755, magic=magic)

        def member(name, data):
            return tar_member(name, data, magic=magic)

        # Pre-POSIX directories: regular (and contiguous) headers whose name
        # ends in "/", one with a size of 1, then a second one.
        archives["old_dirs_%s.tar" % tag] = tar_archive(
            header("d1/", 1, b"0"), header("d2/", 0, b"\0"), header("d7/", 1, b"7"),
            member("d2/z.txt", b"zz\n"))
        # A hard link stating its target's size, no data after it, then an
        # entry; and one that ends the archive without any end block.
        archives["hardlink_sized_%s.tar" % tag] = tar_archive(
            member("f.txt", b"hello\n"), header("h", 6, b"1", b"f.txt"),
            member("z.txt", b"zz\n"))
        archives["hardlink_last_%s.tar" % tag] = (
            member("f.txt", b"hello\n") + header("h", 6, b"1", b"f.txt"))
        # A directory and a symbolic link that state sizes.
        archives["sized_entries_%s.tar" % tag] = tar_archive(
            header("d/", 600, b"5"), member("f.txt", b"hello\n"),
            header("s", 6, b"2", b"f.txt"), member("z.txt", b"zz\n"))
    # In a pax archive too, a hard link's size is followed by no data.
    archives["hardlink_sized_pax.tar"] = tar_archive(
        tar_member("f.txt", b"hello\n", magic=POSIX_MAGIC),
        pax_header([(b"path", b"h")]) + tar_header("h", 6, b"1", "f.txt", magic=POSIX_MAGIC),
        tar_member("z.txt", b"zz\n", magic=POSIX_MAGIC))
    return archives


def devices_and_pipes():
    """A character device, a named pipe that states a size, a block device,
    then a file; and a pipe replaced by a file of the same name."""
    return tar_archive(
        tar_header("null2", 0, b"3", fields={329: _octal(1, 8), 337: _octal(3, 8)}),
        tar_header("p", 6, b"6"),
        tar_header("sub/disk", 0, b"4", fields={329: _octal(8, 8), 337: _octal(0, 8)}),
        tar_member("after.txt", b"after\n"),
        tar_header("q", 0, b"6"),
        tar_member("q", b"a file now\n"))


# ---------------------------------------------------------------- zip ----

class ZipEntry:
    def __init__(self, name, data=b"", method=0, mode=0o100644, flags=0,
                 csize=None, usize=None, crc=None, local_offset=None, host=3):
        self.name = name.encode() if isinstance(name, str) else name
        self.plain = data
        self.method = method
        self.stored = zlib.compress(data)[2:-4] if method == 8 else data
        self.mode = mode
        self.flags = flags
        self.csize = len(self.stored) if csize is None else csize
        self.usize = len(data) if usize is None else usize
        self.crc = zlib.crc32(data) if crc is None else crc
        self.local_offset = local_offset
        self.host = host


def zip_local(e):
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, e.flags, e.method, 0, 0x21,
                       e.crc, e.csize & 0xFFFFFFFF, e.usize & 0xFFFFFFFF,
                       len(e.name), 0) + e.name


def zip_central(e, offset):
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (e.host << 8) | 46, 20, e.flags,
                       e.method, 0, 0x21, e.crc, e.csize & 0xFFFFFFFF,
                       e.usize & 0xFFFFFFFF, len(e.name), 0, 0, 0, 0,
                       (e.mode << 16) & 0xFFFFFFFF, offset) + e.name


def zip_eocd(count, cd_size, cd_offset, comment=b""):
    return struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count & 0xFFFF, count & 0xFFFF,
                       cd_size & 0xFFFFFFFF, cd_offset & 0xFFFFFFFF, len(comment)) + comment


def zip_archive(entries, count=None, cd_offset_delta=0, cd_size=None):
    body = b""
    offsets = []
    for e in entries:
        if e.local_offset is None:
            offsets.append(len(body))
            body += zip_local(e) + e.stored
        else:
            offsets.append(e.local_offset)
    cd = b"".join(zip_central(e, o) for e, o in zip(entries, offsets))
    return body + cd + zip_eocd(len(entries) if count is None else count,
                                len(cd) if cd_size is None else cd_size,
                                len(body) + cd_offset_delta)


def zip64_huge_count():
    """A ZIP64 end record that claims 2^62 entries in a tiny directory."""
    e = ZipEntry("a.txt", b"a\n")
    body = zip_local(e) + e.stored
    cd = zip_central(e, 0)
    cd_offset = len(body)
    z64_offset = cd_offset + len(cd)
    z64 = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 46, 45, 0, 0, 1 << 62, 1 << 62,
                      len(cd), cd_offset)
    locator = struct.pack("<IIQI", 0x07064B50, 0, z64_offset, 1)
    eocd = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF,
                       0xFFFFFFFF, 0)
    return body + cd + z64 + locator + eocd


def overlapping_zip():
    """Three central entries sharing one local header and its data."""
    e = ZipEntry("shared.txt", b"x" * 5000, method=8)
    body = zip_local(e) + e.stored
    names = [b"one.txt", b"two.txt", b"three.txt"]
    cd = b""
    for n in names:
        c = ZipEntry(n, b"x" * 5000, method=8)
        cd += zip_central(c, 0)
    return body + cd + zip_eocd(len(names), len(cd), len(body))


def quoted_overlap_zip(count=5, size=1 << 20):
    """Entries whose deflate data starts with a stored block quoting the next
    entry's local header, so that each entry's data holds all the entries
    after it and ends in one shared kernel: every entry is valid on its own,
    and together they unpack to `count` times the kernel."""
    data, plain = zlib.compress(b"\0" * size)[2:-4], b"\0" * size
    entries, header_sizes = [], []
    for i in reversed(range(count)):
        e = ZipEntry("%d.bin" % i)
        e.method, e.csize, e.usize, e.crc = 8, len(data), len(plain), zlib.crc32(plain)
        local = zip_local(e)
        entries.insert(0, e)
        header_sizes.insert(0, len(local))
        # A stored block, not the final one, holding the header just made.
        data = b"\0" + struct.pack("<HH", len(local), len(local) ^ 0xFFFF) + local + data
        plain = local + plain
    body = data[5:]  # the first header is not quoted
    offsets, position = [], 0
    for size in header_sizes:
        offsets.append(position)
        position += size + 5  # the header, then the quote of the next one
    cd = b"".join(zip_central(e, o) for e, o in zip(entries, offsets))
    return body + cd + zip_eocd(count, len(cd), len(body))


# --------------------------------------------------------------- cases ----

def cases(sentinel):
    s = sentinel.rstrip("/")
    deep = "/".join(["d"] * 3000) + "/f.txt"
    deep_fits = "/".join(["d"] * 1500) + "/f.txt"
    small_tar = tar_archive(tar_member("dir/", typeflag=b"5", mode=0o755),
                            tar_member("dir/a.txt", b"hello\n"))
    small_zip = zip_archive([ZipEntry("dir/", mode=0o40755),
                             ZipEntry("dir/a.txt", b"hello\n" * 4, method=8)])
    return {
        # Tar: names that climb out or are absolute.
        "dotdot.tar": tar_archive(
            tar_member("../../sentinel/evil.txt", b"pwned\n"),
            tar_member("a/../../../sentinel/evil2.txt", b"pwned\n"),
            tar_member("inside.txt", b"ok\n")),
        "absolute.tar": tar_archive(tar_member(s + "/secret.txt", b"pwned\n")),
        # Links that point outside, then entries through them.
        "symlink_abs.tar": tar_archive(
            tar_member("link", typeflag=b"2", linkname=s),
            tar_member("link/secret.txt", b"pwned\n"),
            tar_member("link/new.txt", b"pwned\n")),
        "symlink_rel.tar": tar_archive(
            tar_member("up", typeflag=b"2", linkname="../../sentinel"),
            tar_member("up/new.txt", b"pwned\n")),
        "symlink_chain.tar": tar_archive(
            tar_member("d/", typeflag=b"5", mode=0o755),
            tar_member("d/l", typeflag=b"2", linkname=".."),
            tar_member("x", typeflag=b"2", linkname="d/l/.."),
            tar_member("x/new.txt", b"pwned\n")),
        "hardlink_abs.tar": tar_archive(
            tar_member("h", typeflag=b"1", linkname=s + "/secret.txt"),
            tar_member("h", b"pwned\n", mode=0o777)),
        "hardlink_rel.tar": tar_archive(
            tar_member("h", typeflag=b"1", linkname="../../sentinel/secret.txt"),
            tar_member("h", b"pwned\n", mode=0o777)),
        "hardlink_via_symlink.tar": tar_archive(
            tar_member("link", typeflag=b"2", linkname=s),
            tar_member("h", typeflag=b"1", linkname="link/secret.txt"),
            tar_member("h", b"pwned\n", mode=0o777)),
        # A link replaced by a directory, and a directory by a link.
        "symlink_then_dir.tar": tar_archive(
            tar_member("s", typeflag=b"2", linkname=s + "/dir"),
            tar_member("s/", typeflag=b"5", mode=0o755),
            tar_member("s/new.txt", b"inside\n")),
        "dir_then_symlink.tar": tar_archive(
            tar_member("d/", typeflag=b"5", mode=0o755),
            tar_member("d/a.txt", b"inside\n"),
            tar_member("d", typeflag=b"2", linkname=s + "/dir"),
            tar_member("d/new.txt", b"pwned\n")),
        # Entries that name the output directory itself.
        "dot_dir.tar": tar_archive(
            tar_member("./", typeflag=b"5", mode=0o700),
            tar_member(".", typeflag=b"5", mode=0o700),
            tar_member("./.", b"dot\n"),
            tar_member("a.txt", b"a\n")),
        # Names with control characters and NUL bytes.
        "control_names.tar": tar_archive(
            tar_member("esc\x1b[31mred.txt", b"1\n"),
            tar_member("tab\there\nnewline\r.txt", b"2\n"),
            tar_member("bell\x07.txt", b"3\n")),
        "nul_name.tar": tar_archive(
            pax_member([(b"path", b"a\0../../sentinel/evil.txt")], "fallback.txt", b"x\n"),
            tar_member(b"b.txt\0../../sentinel/evil.txt", b"y\n")),
        # Sizes that are huge or lie.
        "huge_size.tar": tar_header("big.bin", size_field=b"77777777777\0") + b"x" * 1000,
        "huge_size_base256.tar": tar_header(
            "big.bin", size_field=b"\x80" + b"\0" * 3 + b"\x7f" + b"\xff" * 7) + b"x" * 1000,
        "size_longer_than_data.tar": tar_header("short.bin", 100000) + b"x" * 2000,
        "size_shorter_than_data.tar": tar_header("a.txt", 4) + _pad(b"abcdefgh" * 200)
        + b"\0" * 1024,
        "huge_longname.tar": tar_header("././@LongLink", size_field=b"77777777777\0",
                                        typeflag=b"L") + b"n" * 2000,
        "huge_pax.tar": tar_header("PaxHeaders/x", size_field=b"77777777777\0", typeflag=b"x",
                                   magic=b"ustar\x0000") + b"9" * 2000,
        # Deep trees: one past the system's path length, one within it.
        "deep.tar": tar_archive(tar_member(deep, b"deep\n")),
        "deep_fits.tar": tar_archive(tar_member(deep_fits, b"deep\n")),
        # ZIP: names that climb out, absolute names, drive letters, backslashes.
        "slip.zip": zip_archive([
            ZipEntry("../evil.txt", b"pwned\n"),
            ZipEntry("../../sentinel/evil.txt", b"pwned\n"),
            ZipEntry(s + "/secret.txt", b"pwned\n"),
            ZipEntry("a/../../evil.txt", b"pwned\n"),
            ZipEntry("./../evil.txt", b"pwned\n"),
            ZipEntry("C:\\evil.txt", b"drive\n"),
            ZipEntry("C:/evil.txt", b"drive\n"),
            ZipEntry("..\\..\\evil.txt", b"backslash\n"),
            ZipEntry("ok.txt", b"ok\n")]),
        "nul_name.zip": zip_archive([ZipEntry(b"a.txt\0../../sentinel/evil.txt", b"pwned\n"),
                                     ZipEntry("ok.txt", b"ok\n")]),
        "control_names.zip": zip_archive([ZipEntry("esc\x1b]0;title\x07.txt", b"1\n"),
                                          ZipEntry("line\nbreak.txt", b"2\n")]),
        "symlink_mode.zip": zip_archive([ZipEntry("link", s.encode(), mode=0o120777),
                                         ZipEntry("link/secret.txt", b"pwned\n")]),
        "dot_dir.zip": zip_archive([ZipEntry("./", mode=0o40755), ZipEntry(".", b"dot\n"),
                                    ZipEntry("./.", mode=0o40755),
                                    ZipEntry("a.txt", b"a\n")]),
        # Zip bombs: entries that share their data, and entries that quote
        # each other's local headers.
        "overlap.zip": overlapping_zip(),
        "quoted_overlap.zip": quoted_overlap_zip(),
        "cd_outside.zip": zip_archive([ZipEntry("a.txt", b"a\n")], cd_offset_delta=1 << 20),
        "local_outside.zip": zip_archive([ZipEntry("a.txt", b"a\n", local_offset=1 << 30)]),
        "huge_count.zip": zip_archive([ZipEntry("a.txt", b"a\n")], count=65535),
        "huge_count64.zip": zip64_huge_count(),
        "huge_size.zip": zip_archive([ZipEntry("big.bin", b"x" * 100, usize=0xFFFFFFFF,
                                               csize=0xFFFFFFF0)]),
        "size_lies.zip": zip_archive([ZipEntry("a.txt", b"y" * 1000, method=8, usize=10),
                                      ZipEntry("b.txt", b"z" * 1000, usize=5, csize=5)]),
        # 16 MiB of deflate data that declares 100 bytes, and stored data
        # whose two sizes differ.
        "size_bomb.zip": zip_archive([ZipEntry("a.bin", b"\0" * (16 << 20), method=8,
                                               usize=100)]),
        "stored_sizes_differ.zip": zip_archive([ZipEntry("a.txt", b"s" * 1000, usize=10)]),
        "deep.zip": zip_archive([ZipEntry(deep, b"deep\n")]),
        "deep_fits.zip": zip_archive([ZipEntry(deep_fits, b"deep\n")]),
        # Sparse members: every form; real names that climb out or are
        # absolute; a map in a global header, which describes no member.
        "sparse_forms.tar": sparse_forms(),
        "sparse_names.tar": tar_archive(
            pax_sparse_member("1.0", "../../sentinel/evil.img", 10, [(0, 2)], b"ev"),
            pax_sparse_member("0.1", s + "/abs.img", 10, [(0, 2)], b"ab"),
            tar_member("ok.txt", b"ok\n")),
        "sparse_global.tar": tar_archive(
            pax_header([(b"GNU.sparse.major", b"1"), (b"GNU.sparse.minor", b"0"),
                        (b"GNU.sparse.realsize", b"99")], b"g"),
            tar_member("plain.txt", b"plain\n")),
        **lying_sparse_maps(),
        **old_writer_archives(),
        "devices_and_pipes.tar": devices_and_pipes(),
        # Time records GNU tar and bsdtar read in part, or not at all.
        "pax_times.tar": tar_archive(
            pax_member([(b"mtime", b"1748089464.951928467a"), (b"atime", b"x"),
                        (b"ctime", b"1.2.3")], "partly.txt", b"partly\n"),
            pax_member([(b"mtime", b"abc")], "unreadable.txt", b"header time\n")),
        # Small valid archives, to be cut at every byte.
        "small.tar": small_tar,
        "small.zip": small_zip,
    }


def main():
    outdir, sentinel = sys.argv[1], sys.argv[2]
    os.makedirs(outdir, exist_ok=True)
    for name, data in cases(sentinel).items():
        with open(os.path.join(outdir, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
