#!/usr/bin/env python3
"""Benchmark: quarn against the standard tools at equal settings.

Two sections. The single-threaded one runs quarn with QUARN_THREADS=1
against the single-threaded tools, every workload several times, alternating
quarn and its peer (and, for single files, the library-only floor), and prints
one table of median quarn/peer ratios for wall time, CPU time and peak memory
(from the child's rusage, as wait4 reports it: CPU time includes the children
a peer waited for, peak memory is the largest single process), plus output
size ratios; then the floor table and the bounded-memory check (the same work
on a ten times larger input must peak at the same memory). The multicore one
(multicore.py) runs quarn with QUARN_THREADS=N against the multi-threaded
tools, both pinned to the same N CPUs, for N = all CPUs and N = 2.

  bench.py --quarn build/quarn --floor build/bench/quarn_floor [--quick]
           [--runs N] [--only REGEX] [--memcheck none|default|all]
           [--section single|multicore|all] [--results FILE]
"""

import argparse
import datetime
import os
import platform
import re
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corpus  # noqa: E402
import deep  # noqa: E402
import multicore  # noqa: E402
from harness import (Cmd, Failed, MiB, Workload, markdown, mib, paired_median,  # noqa: E402
                     remove, run_once, stream_sha256, tree_digest)


# Stream formats: quarn extension, the peer's compress and decompress argv.
STREAMS = {
    "gz": (["gzip", "-6", "-c"], ["gzip", "-d", "-c"]),
    "bz2": (["bzip2", "-6", "-c"], ["bzip2", "-d", "-c"]),
    "xz": (["xz", "-6", "-T1", "-c"], ["xz", "-d", "-T1", "-c"]),
    "zst": (["zstd", "-3", "-T1", "-q", "-c"], ["zstd", "-d", "-q", "-c"]),
}

# Tree formats: quarn extension, the peer's create argv (archive name
# appended, then the tree), extra environment, and the extract argv (archive
# then destination appended).
TREES = {
    "tar": (["tar", "-cf"], {}, ["tar", "-xf", "{a}", "-C", "{d}"]),
    "tar.gz": (["tar", "-czf"], {}, ["tar", "-xf", "{a}", "-C", "{d}"]),
    "tar.xz": (["tar", "-cJf"], {"XZ_OPT": "-6 -T1"}, ["tar", "-xf", "{a}", "-C", "{d}"]),
    "tar.zst": (["tar", "--zstd", "-cf"], {}, ["tar", "-xf", "{a}", "-C", "{d}"]),
    "zip": (["zip", "-r", "-6", "-q"], {}, ["unzip", "-q", "{a}", "-d", "{d}"]),
}


class Bench:
    def __init__(self, args):
        self.args = args
        self.quarn = os.path.abspath(args.quarn)
        self.floor = os.path.abspath(args.floor)
        self.work = os.path.abspath(args.work)
        self.corpus_dir = os.path.join(self.work, "corpus-quick" if args.quick else "corpus")
        # Inputs made from the corpus by the peers; they go with the corpus.
        self.inputs = self.corpus_dir + "-inputs"
        self.out = None  # per run of this script, made in setup()
        self.scratch = None
        self.digests = {}

    def setup(self):
        self.paths, built = corpus.ensure_corpus(self.corpus_dir, self.args.quick, log=self.log)
        if built:
            remove(self.inputs)
        os.makedirs(self.inputs, exist_ok=True)
        # Outputs and scratch files of this run alone: a second run at the
        # same time must not remove or overwrite them.
        run_dir = tempfile.mkdtemp(prefix="run-", dir=self.work)
        self.out = os.path.join(run_dir, "out")
        self.scratch = os.path.join(run_dir, "scratch")
        os.makedirs(self.scratch)
        for d in ("quarn", "peer"):
            os.makedirs(os.path.join(self.out, d))
        self.big = self.paths["big"]
        self.big_size = os.path.getsize(self.big)
        self.big_sha = corpus.sha256_of(self.big)

    def cleanup(self):
        if self.out:
            remove(os.path.dirname(self.out))

    def log(self, text):
        print(text, file=sys.stderr, flush=True)

    def digest(self, tree):
        if tree not in self.digests:
            self.digests[tree] = tree_digest(self.paths[tree])
        return self.digests[tree]

    def o(self, who, name):
        return os.path.join(self.out, who, name)

    def q(self, argv, **kw):
        """quarn in the single-threaded section: one codec thread."""
        return Cmd([self.quarn] + argv, env={"QUARN_THREADS": "1"}, **kw)

    def inputs_of(self, ext):
        """The large file compressed by the single-threaded peer, made once."""
        return self.peer_made(f"big.{ext}", STREAMS[ext][0] + [self.big], stdout=True)

    # Single-file workloads on the large file.
    def file_workloads(self):
        for ext, (peer_c, peer_d) in STREAMS.items():
            yield self.file_compress(ext, peer_c, peer_d)
        for ext, (peer_c, peer_d) in STREAMS.items():
            yield self.file_decompress(ext, peer_c, peer_d)

    def file_compress(self, ext, peer_c, peer_d):
        q_out, p_out = self.o("quarn", f"big.{ext}"), self.o("peer", f"big.{ext}")

        def verify():
            if stream_sha256(peer_d + [q_out]) != self.big_sha:
                raise Failed(f"{peer_d[0]} does not restore quarn's big.{ext}")

        return Workload(f"file {ext} compress", "file", {
            "quarn": self.q(["compress", self.big, q_out], output=q_out),
            "peer": Cmd(peer_c + [self.big], stdout=p_out, output=p_out),
            "floor": Cmd([self.floor, "compress", ext, self.big], floor=True),
        }, verify=verify)

    def peer_made(self, name, argv, stdout=None, cwd=None, env=None):
        """Returns a function that makes inputs/name with a peer, once."""
        target = os.path.join(self.inputs, name)

        def prepare():
            if os.path.exists(target):
                return
            part = target + ".part"
            full_argv = [a.replace("{t}", part) for a in argv]
            with open(part if stdout else os.devnull, "wb") as out:
                subprocess.run(full_argv, stdout=out, check=True, cwd=cwd,
                               env=dict(os.environ, **(env or {})))
            os.replace(part, target)

        return target, prepare

    def file_decompress(self, ext, peer_c, peer_d):
        source, prepare = self.inputs_of(ext)
        q_out, p_out = self.o("quarn", "big"), self.o("peer", "big")

        def verify():
            if corpus.sha256_of(q_out) != self.big_sha:
                raise Failed(f"quarn's output of big.{ext} differs from the original")

        return Workload(f"file {ext} decompress", "file", {
            "quarn": self.q(["decompress", source, "-o", self.o("quarn", "")], output=q_out),
            "peer": Cmd(peer_d + [source], stdout=p_out, output=p_out),
            "floor": Cmd([self.floor, "decompress", ext, source, str(self.big_size)], floor=True),
        }, prepare=prepare, verify=verify, size_ratio=False)

    # Tree workloads on the mixed and the small-files trees.
    def tree_workloads(self):
        for tree in ("mixed", "small"):
            for ext in TREES:
                yield self.tree_compress(tree, ext)
            for ext in TREES:
                yield self.tree_decompress(tree, ext)

    def check_tree(self, extracted, tree, what):
        if tree_digest(extracted) != self.digest(tree):
            raise Failed(f"{what} does not hold the {tree} tree")

    def verify_tree_archive(self, archive, tree, ext):
        """Extracts quarn's archive with the standard tool and checks the tree."""
        dest = os.path.join(self.scratch, "verify")
        remove(dest)
        os.makedirs(dest)
        extract = TREES[ext][2] if ext in TREES else ["tar", "-xf", "{a}", "-C", "{d}"]
        argv = [a.replace("{a}", archive).replace("{d}", dest) for a in extract]
        subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
        self.check_tree(os.path.join(dest, tree), tree, f"quarn's {os.path.basename(archive)}")
        remove(dest)

    def tree_compress(self, tree, ext):
        create, env, extract = TREES[ext]
        name = f"{tree}.{ext}"
        q_out, p_out = self.o("quarn", name), self.o("peer", name)

        def verify():
            self.verify_tree_archive(q_out, tree, ext)

        return Workload(f"{tree} {ext} compress", "tree", {
            "quarn": self.q(["compress", tree, q_out], cwd=self.corpus_dir, output=q_out),
            "peer": Cmd(create + [p_out, tree], cwd=self.corpus_dir, env=env, output=p_out),
        }, verify=verify, memory_target=ext != "zip")

    def tree_decompress(self, tree, ext):
        create, env, extract = TREES[ext]
        name = f"{tree}.{ext}"
        source, prepare = self.peer_made(name, create + ["{t}", tree], cwd=self.corpus_dir,
                                         env=env)
        q_dest, p_dest = self.o("quarn", tree), self.o("peer", tree)
        peer_argv = [a.replace("{a}", source).replace("{d}", p_dest) for a in extract]

        def verify():
            self.check_tree(os.path.join(q_dest, tree), tree, f"quarn's extraction of {name}")

        return Workload(f"{tree} {ext} decompress", "tree", {
            "quarn": self.q(["decompress", source, "-o", q_dest], output=q_dest),
            "peer": Cmd(peer_argv, output=p_dest, make_dir=p_dest),
        }, prepare=prepare, verify=verify, memory_target=ext != "zip", size_ratio=False)

    def warm(self):
        """Reads the corpus once so every run finds it in the page cache."""
        for _, _, _ in os.walk(self.corpus_dir):
            pass
        for path, _ in corpus.regular_files(self.corpus_dir):
            with open(path, "rb") as f:
                while f.read(4 * MiB):
                    pass

    def run_workload(self, w):
        if w.prepare:
            w.prepare()
        names = list(w.contenders)
        samples = {n: [] for n in names}
        for r in range(self.args.runs):
            order = names[r % len(names):] + names[:r % len(names)]
            for n in order:
                samples[n].append(run_once(w.contenders[n], self.scratch))
            shown = ", ".join(f"{n} {samples[n][-1].wall:.2f} s" for n in names)
            self.log(f"  [{w.name}] run {r + 1}/{self.args.runs}: {shown}")
        if w.verify:
            w.verify()
        for cmd in w.contenders.values():
            remove(cmd.output)
            remove(cmd.make_dir)
        return samples


# Memory check: quarn alone on the large input and on one ten times larger.
MEMCHECK_FORMATS = {
    "default": (["gz", "zst"], ["tar", "tar.zst"]),
    "all": (["gz", "bz2", "xz", "zst"], ["tar", "tar.gz", "tar.xz", "tar.zst"]),
}


def memcheck(bench, level):
    streams, tars = MEMCHECK_FORMATS[level]
    base = os.path.join(os.path.dirname(bench.out), "mem")
    remove(base)
    inputs = {}
    for factor in (1, 10):
        d = os.path.join(base, f"x{factor}")
        os.makedirs(os.path.join(d, "src"))
        target = os.path.join(d, "src", "big")
        if factor == 1:
            os.link(bench.big, target)
        else:
            bench.log(f"memory check: writing a {factor * bench.big_size // MiB} MiB input")
            with open(bench.big, "rb") as src, open(target, "wb") as out:
                data = src.read()
                for _ in range(factor):
                    out.write(data)
                del data
        inputs[factor] = d
    rows = []
    try:
        for kind, exts in (("stream", streams), ("tar", tars)):
            for ext in exts:
                peaks = {}
                for factor, d in inputs.items():
                    peaks[factor] = memcheck_pair(bench, kind, ext, d)
                for i, direction in enumerate(("compress", "decompress")):
                    rows.append((f"{kind} {ext} {direction}", peaks[1][i], peaks[10][i]))
                    bench.log(f"  [mem {kind} {ext} {direction}] {peaks[1][i] / 1024:.1f} MiB, "
                              f"{peaks[10][i] / 1024:.1f} MiB")
    finally:
        remove(base)
    return rows


def memcheck_pair(bench, kind, ext, d):
    """Peak memory (KiB) of compressing d's content and of decompressing it."""
    packed = os.path.join(d, "packed")
    os.makedirs(packed)
    source = os.path.join(d, "src", "big") if kind == "stream" else os.path.join(d, "src")
    archive = os.path.join(packed, f"big.{ext}" if kind == "stream" else f"tree.{ext}")
    unpacked = os.path.join(d, "unpacked")
    # Every CPU: the parallel codecs are the ones whose memory could grow.
    env = {"QUARN_THREADS": str(len(os.sched_getaffinity(0)))}
    c = run_once(Cmd([bench.quarn, "compress", source, archive], env=env, output=archive),
                 bench.scratch)
    x = run_once(Cmd([bench.quarn, "decompress", archive, "-o", unpacked], env=env,
                     output=unpacked), bench.scratch)
    remove(unpacked)
    remove(packed)
    return c.rss_kb, x.rss_kb


def summarize(w, samples):
    """One table row, from the runs of one workload."""
    q, p = samples["quarn"], samples["peer"]
    row = {
        "name": w.name,
        "quarn_wall": statistics.median(s.wall for s in q),
        "peer_wall": statistics.median(s.wall for s in p),
        "wall": paired_median([s.wall for s in q], [s.wall for s in p]),
        "cpu": paired_median([s.cpu for s in q], [s.cpu for s in p]),
        "quarn_mem": statistics.median(s.rss_kb for s in q),
        "peer_mem": statistics.median(s.rss_kb for s in p),
        "size": q[-1].size / p[-1].size if w.size_ratio and p[-1].size else None,
    }
    row["mem"] = row["quarn_mem"] / row["peer_mem"]
    limit = 1.00 if w.group == "file" else 1.05
    misses = []
    if row["wall"] > limit:
        misses.append(f"wall > {limit:.2f}")
    if w.memory_target and row["quarn_mem"] > row["peer_mem"] + 10 * 1024:
        misses.append("mem > peer + 10 MiB")
    row["targets"] = "ok" if not misses else ", ".join(misses)
    if "floor" in samples:
        f = samples["floor"]
        row["floor"] = statistics.median(s.wall for s in f)
        row["floor_ratio"] = paired_median([s.wall for s in q], [s.wall for s in f])
    return row


def main_table(rows):
    headers = ["workload", "quarn s", "peer s", "wall ×", "CPU ×", "quarn MiB", "peer MiB",
               "mem ×", "size ×", "targets"]
    body = []
    for r in rows:
        if "error" in r:
            body.append([r["name"]] + ["—"] * 8 + [f"failed: {r['error']}"])
            continue
        body.append([r["name"], f"{r['quarn_wall']:.2f}", f"{r['peer_wall']:.2f}",
                     f"{r['wall']:.2f}", f"{r['cpu']:.2f}", f"{mib(r['quarn_mem']):.1f}",
                     f"{mib(r['peer_mem']):.1f}", f"{r['mem']:.2f}",
                     "—" if r["size"] is None else f"{r['size']:.3f}", r["targets"]])
    return markdown(headers, body)


def floor_table(rows):
    body = []
    for r in rows:
        if "floor" not in r:
            continue
        verdict = "ok" if r["floor_ratio"] <= 1.10 else "over 1.10"
        body.append([r["name"], f"{r['floor']:.2f}", f"{r['quarn_wall']:.2f}",
                     f"{r['floor_ratio']:.2f}", verdict])
    return markdown(["workload", "floor s", "quarn s", "quarn/floor", "target ≤ 1.10"], body)


def memory_table(rows, big_size):
    body = []
    for name, small, large in rows:
        diff = mib(large - small)
        body.append([name, f"{mib(small):.1f}", f"{mib(large):.1f}", f"{diff:+.1f}",
                     "ok" if abs(diff) <= 2 else "grows"])
    return markdown(["workload", f"peak MiB, {big_size // MiB} MiB input",
                     f"peak MiB, {10 * big_size // MiB} MiB input", "difference",
                     "bounded (±2 MiB)"], body)


def tool_version(argv):
    """The first version number a tool prints about itself."""
    try:
        out = subprocess.run(argv, capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return "?"
    m = re.search(r"(?<![\d.])(\d+\.\d+(?:\.\d+)?)", out.stdout + out.stderr)
    return m.group(1) if m else "?"


def machine_text(bench, load_before, load_after, elapsed):
    cpu = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem_kb = int(f.readline().split()[1])
    mixed = corpus.tree_stats(bench.paths["mixed"])
    small = corpus.tree_stats(bench.paths["small"])
    tools = [f"{a[0]} {tool_version(a)}" for a in (
        ["gzip", "--version"], ["bzip2", "--help"], ["xz", "--version"], ["zstd", "--version"],
        ["tar", "--version"], ["zip", "-v"], ["unzip", "-v"], ["pigz", "--version"],
        ["igzip", "--version"], ["lbzip2", "--version"], ["pbzip2", "--version"], ["7z"])]
    return "\n".join([
        f"- Date: {datetime.datetime.now().strftime('%Y-%m-%d %H:%M')}",
        f"- Machine: {cpu}, {os.cpu_count()} cores, {mem_kb // 1024 // 1024} GiB, "
        f"Linux {platform.release()}",
        f"- Load average (1, 5, 15 min) before: {' '.join(f'{x:.2f}' for x in load_before)}; "
        f"after: {' '.join(f'{x:.2f}' for x in load_after)}",
        f"- Runs per workload: {bench.args.runs}, alternating; {elapsed / 60:.1f} minutes in all",
        f"- quarn {tool_version([bench.quarn, '--version'])}"
        + (f"; {bench.args.note}" if bench.args.note else ""),
        f"- Peers: {'; '.join(tools)}",
        f"- Corpus: big {bench.big_size // MiB} MiB (sha256 {bench.big_sha[:16]}…); "
        f"mixed {mixed[0]} files, {mixed[1] // MiB} MiB; small {small[0]} files, "
        f"{small[1] // MiB} MiB",
    ])


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quarn", required=True)
    ap.add_argument("--floor", required=True)
    ap.add_argument("--work", default="build/bench-corpus")
    ap.add_argument("--quick", action="store_true", help="an eighth of the corpus")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--only", help="regular expression on workload names")
    ap.add_argument("--memcheck", choices=["none", "default", "all"])
    ap.add_argument("--section", choices=["single", "multicore", "all"], default="all")
    ap.add_argument("--deep", choices=["yes", "no"],
                    help="the deep-path rows (default: yes unless --only is given)")
    ap.add_argument("--results", help="also write the tables (markdown) here")
    ap.add_argument("--note", help="a line on the build measured, for the header")
    args = ap.parse_args()
    if args.memcheck is None:
        args.memcheck = "none" if args.only else "default"
    if args.deep is None:
        args.deep = "no" if args.only else "yes"
    return args


def main():
    args = parse_args()
    bench = Bench(args)
    started = time.time()
    load_before = os.getloadavg()
    bench.setup()
    try:
        run_all(bench, args, started, load_before)
    finally:
        bench.cleanup()


def run_workloads(bench, workloads, summarize_row):
    rows = []
    for w in workloads:
        try:
            rows.append(summarize_row(w, bench.run_workload(w)))
        except (Failed, subprocess.CalledProcessError, OSError) as e:
            bench.log(f"  [{w.name}] failed: {e}")
            rows.append({"name": w.name, "n": w.extra.get("n"),
                         "error": " ".join(str(e).split())[:160]})
    return rows


def selected(workloads, only):
    return [w for w in workloads if not only or re.search(only, w.name)]


def run_all(bench, args, started, load_before):
    bench.log("warming the page cache")
    bench.warm()
    rows, multi_rows = [], []
    if args.section in ("single", "all"):
        workloads = list(bench.file_workloads()) + list(bench.tree_workloads())
        rows = run_workloads(bench, selected(workloads, args.only), summarize)
    if args.section in ("multicore", "all"):
        for n in multicore.thread_counts():
            section = multicore.Multicore(bench, n)
            multi_rows += run_workloads(bench, selected(section.workloads(), args.only),
                                        multicore.summarize)
    mem_rows = memcheck(bench, args.memcheck) if args.memcheck != "none" else []
    deep_rows = deep.rows(bench) if args.deep == "yes" else []
    machine = machine_text(bench, load_before, os.getloadavg(), time.time() - started)
    parts = [machine]
    if rows:
        parts += ["", "Single-threaded (quarn with QUARN_THREADS=1). Median ratios quarn/peer "
                  "(× columns), medians of the runs (s, MiB):", "", main_table(rows)]
    if multi_rows:
        parts += ["", "Multicore (both sides pinned to the same N CPUs, quarn with "
                  "QUARN_THREADS=N). Median ratios quarn/fastest peer, medians of the runs (s, "
                  "MiB); speed-up is quarn's against the contender named:", "",
                  multicore.table(multi_rows)]
    if any("floor" in r for r in rows):
        parts += ["", "Library-only floor (codec alone, in memory, on the large file):", "",
                  floor_table(rows)]
    if mem_rows:
        parts += ["", "Bounded memory (quarn alone on all CPUs, one run each):", "",
                  memory_table(mem_rows, bench.big_size)]
    if deep_rows:
        parts += ["", "Deep paths (quarn alone, one run each):", "", deep.table(deep_rows)]
    text = "\n".join(parts) + "\n"
    print(text)
    if args.results:
        with open(args.results, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
