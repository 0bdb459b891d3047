"""Builds the benchmark corpus from files already on the machine.

Three inputs, each made by walking system directories in sorted order, so the
same machine image always gives the same bytes:

  big     one file: text (man pages, decompressed), source (/usr/include) and
          binaries (ELF shared libraries), in that order
  mixed/  a tree of headers, package documentation (partly pre-compressed)
          and shared libraries
  small/  tens of thousands of small files (under 8 KiB each)

When the sources run short (a slimmer machine), the walk starts over, so the
sizes hold anyway. Every file and directory gets the same fixed time stamp.
"""

import gzip
import hashlib
import os
import shutil
import stat

MiB = 1 << 20
FIXED_MTIME = 1_700_000_000
VERSION = "2"


class Sizes:
    """What one corpus holds; `quick` is an eighth of the full one."""

    def __init__(self, quick):
        d = 8 if quick else 1
        self.big_text = 80 * MiB // d
        self.big_source = 60 * MiB // d
        self.big_binary = 60 * MiB // d
        self.mixed_include = 110 * MiB // d
        self.mixed_doc = 90 * MiB // d
        self.mixed_lib = 60 * MiB // d
        self.small_count = 40_000 // d
        self.small_limit = 8 * 1024

    def key(self):
        return f"{VERSION} {sorted(vars(self).items())}"


def _plain_name(name):
    """Printable ASCII only: how archivers encode other names differs (Info-ZIP
    keeps UTF-8 in an extra field without the UTF-8 flag), and the corpus is
    about speed, not name encodings."""
    return all(" " <= c <= "~" for c in name)


def regular_files(root):
    """Regular files below root (no links followed), in sorted path order."""
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if _plain_name(d))
        for name in sorted(filenames):
            if not _plain_name(name):
                continue
            path = os.path.join(dirpath, name)
            try:
                st = os.lstat(path)
            except OSError:
                continue
            if stat.S_ISREG(st.st_mode) and os.access(path, os.R_OK):
                yield path, st.st_size


def _is_elf(path):
    try:
        with open(path, "rb") as f:
            return f.read(4) == b"\x7fELF"
    except OSError:
        return False


def _man_text(path):
    with open(path, "rb") as f:
        data = f.read()
    if path.endswith(".gz"):
        try:
            return gzip.decompress(data)
        except (OSError, EOFError):
            return b""
    return data


def _fill(out, quota, chunks):
    """Writes chunks (cycling when they run out) until quota bytes are written."""
    written = 0
    while written < quota:
        progressed = False
        for chunk in chunks():
            if not chunk:
                continue
            take = chunk[: quota - written]
            out.write(take)
            written += len(take)
            progressed = True
            if written >= quota:
                return
        if not progressed:
            raise RuntimeError("no source data for the corpus")


def _read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


def build_big(path, sizes):
    def text():
        for p, _ in regular_files("/usr/share/man"):
            yield _man_text(p)

    def source():
        for p, _ in regular_files("/usr/include"):
            yield _read(p)

    def binary():
        for p, _ in regular_files("/usr/lib"):
            if _is_elf(p):
                yield _read(p)

    with open(path + ".part", "wb") as out:
        _fill(out, sizes.big_text, text)
        _fill(out, sizes.big_source, source)
        _fill(out, sizes.big_binary, binary)
    os.replace(path + ".part", path)


def _copy_tree(dest, root, budget, accept=lambda p, size: True):
    """Copies regular files of root into dest (same relative paths) until the
    next one would pass the byte budget."""
    used = 0
    for src, size in regular_files(root):
        if not accept(src, size):
            continue
        if used + size > budget:
            break
        target = os.path.join(dest, os.path.relpath(src, root))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        try:
            shutil.copyfile(src, target)
        except OSError:
            continue
        used += size


def build_mixed(dest, sizes):
    _copy_tree(os.path.join(dest, "include"), "/usr/include", sizes.mixed_include)
    _copy_tree(os.path.join(dest, "doc"), "/usr/share/doc", sizes.mixed_doc)
    _copy_tree(os.path.join(dest, "lib"), "/usr/lib/x86_64-linux-gnu", sizes.mixed_lib,
               lambda p, size: _is_elf(p))


def build_small(dest, sizes):
    count = 0
    roots = ["/usr/share", "/usr/include", "/usr/lib/python3"]
    while count < sizes.small_count:
        start = count
        for root in roots:
            for src, size in regular_files(root):
                if size == 0 or size >= sizes.small_limit:
                    continue
                rel = os.path.join(f"r{count // 1_000_000}", root.strip("/").replace("/", "_"),
                                   os.path.relpath(src, root))
                target = os.path.join(dest, rel)
                if os.path.exists(target):
                    continue
                os.makedirs(os.path.dirname(target), exist_ok=True)
                try:
                    shutil.copyfile(src, target)
                except OSError:
                    continue
                count += 1
                if count >= sizes.small_count:
                    return
        if count == start:
            raise RuntimeError("no small files found for the corpus")


def _fix_times(top):
    for dirpath, dirnames, filenames in os.walk(top, topdown=False):
        for name in filenames:
            os.utime(os.path.join(dirpath, name), (FIXED_MTIME, FIXED_MTIME))
        os.utime(dirpath, (FIXED_MTIME, FIXED_MTIME))


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(4 * MiB):
            h.update(chunk)
    return h.hexdigest()


def tree_stats(top):
    files = 0
    total = 0
    for dirpath, _, filenames in os.walk(top):
        for name in filenames:
            files += 1
            total += os.lstat(os.path.join(dirpath, name)).st_size
    return files, total


def ensure_corpus(corpus_dir, quick, log=print):
    """Builds the corpus in corpus_dir unless a complete one with the same
    sizes is already there. Returns the paths of big, mixed and small, and
    whether it was built now."""
    sizes = Sizes(quick)
    stamp = os.path.join(corpus_dir, ".complete")
    paths = {k: os.path.join(corpus_dir, k) for k in ("big", "mixed", "small")}
    if os.path.exists(stamp) and open(stamp).read() == sizes.key():
        return paths, False
    log(f"building the corpus in {corpus_dir} ...")
    shutil.rmtree(corpus_dir, ignore_errors=True)
    os.makedirs(corpus_dir)
    build_big(paths["big"], sizes)
    build_mixed(paths["mixed"], sizes)
    build_small(paths["small"], sizes)
    os.utime(paths["big"], (FIXED_MTIME, FIXED_MTIME))
    _fix_times(paths["mixed"])
    _fix_times(paths["small"])
    with open(stamp, "w") as f:
        f.write(sizes.key())
    return paths, True
