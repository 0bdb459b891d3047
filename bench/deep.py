"""Deep-path rows of the benchmark: quarn alone extracting one file 200,000
directories deep and 20,000 nested directory entries, against fixed targets
(seconds and peak memory). The archives are generated once and kept with the
corpus."""

import os
import subprocess

from harness import Cmd, Failed, markdown, mib, run_once

# Deep paths: quarn alone, against fixed targets (seconds, peak MiB).
DEEP_TARGET_S = 2.0
DEEP_TARGET_MIB = 50


def tar_header(name, typeflag, size=0):
    """A GNU tar header block (name truncated; a long-name entry precedes it)."""
    h = bytearray(512)
    h[0:100] = name[:100].ljust(100, b"\0")
    h[100:108] = b"0000755\0"
    h[108:124] = b"0000000\0" * 2
    h[124:136] = b"%011o\0" % size
    h[136:148] = b"%011o\0" % 1000000
    h[148:156] = b" " * 8
    h[156:157] = typeflag
    h[257:265] = b"ustar  \0"
    h[148:156] = b"%06o\0 " % sum(h)
    return bytes(h)


def tar_member(name, typeflag, data=b""):
    def padded(b):
        return b + b"\0" * (-len(b) % 512)
    out = b""
    if len(name) > 100:
        out += tar_header(b"././@LongLink", b"L", len(name) + 1) + padded(name + b"\0")
    return out + tar_header(name, typeflag, len(data)) + padded(data)


def deep_archives(work):
    """One file 200,000 directories deep, and 20,000 nested directory entries."""
    os.makedirs(work, exist_ok=True)
    one = os.path.join(work, "one-deep.tar.xz")
    nested = os.path.join(work, "nested.tar.zst")
    if not os.path.exists(one):
        import lzma
        member = tar_member(b"d/" * 200000 + b"f.txt", b"0", b"deep\n")
        with open(one + ".part", "wb") as f:
            f.write(lzma.compress(member + b"\0" * 1024))
        os.replace(one + ".part", one)
    if not os.path.exists(nested):
        with open(nested + ".part", "wb") as f:
            zstd = subprocess.Popen(["zstd", "-q", "-T0", "-c"], stdin=subprocess.PIPE, stdout=f)
            for i in range(1, 20001):
                zstd.stdin.write(tar_member(b"/".join([b"d"] * i) + b"/", b"5"))
            zstd.stdin.write(b"\0" * 1024)
            zstd.stdin.close()
            if zstd.wait() != 0:
                raise Failed("zstd could not write the nested archive")
        os.replace(nested + ".part", nested)
    return [("one entry, 200,000 levels (.tar.xz)", one),
            ("20,000 nested directories (.tar.zst)", nested)]


def rows(bench):
    rows = []
    for name, archive in deep_archives(os.path.join(bench.work, "deep")):
        dest = os.path.join(os.path.dirname(bench.out), "deep-out")
        try:
            sample = run_once(Cmd([bench.quarn, "-y", "decompress", archive, "-o", dest],
                                  output=dest), bench.scratch)
        finally:
            remove_deep(dest)
        bench.log(f"  [deep {name}] {sample.wall:.2f} s, {mib(sample.rss_kb):.1f} MiB")
        rows.append((name, sample.wall, mib(sample.rss_kb)))
    return rows


def remove_deep(path):
    """Removes a tree deeper than the path limit (shutil cannot)."""
    if os.path.lexists(path):
        subprocess.run(["rm", "-rf", path], check=False)


def table(rows):
    body = [[name, f"{wall:.2f}", f"{peak:.1f}",
             "ok" if wall < DEEP_TARGET_S and peak < DEEP_TARGET_MIB else "over"]
            for name, wall, peak in rows]
    return markdown(["extraction", "seconds", "peak MiB",
                     f"target < {DEEP_TARGET_S:g} s, < {DEEP_TARGET_MIB} MiB"], body)
