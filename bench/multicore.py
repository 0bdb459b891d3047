"""The multicore section of the benchmark: quarn with QUARN_THREADS=N against
the multi-threaded tools at the same N, both sides pinned with taskset to the
same N CPUs, for N = all CPUs and N = 2.

Each row compares quarn with every peer named for it and takes the fastest
peer (lowest median wall time) as the reference. Some rows also run quarn
with QUARN_THREADS=1 on the same CPUs, for the speed-up targets, and check
that its output is byte-identical to the N-thread output.
"""

import os
import statistics
import subprocess
from dataclasses import dataclass

from corpus import sha256_of
from harness import Cmd, Failed, MiB, Workload, markdown, mib, stream_sha256


def cpu_list(n):
    """The first n CPUs this process may run on, as a taskset list."""
    cpus = sorted(os.sched_getaffinity(0))[:n]
    return ",".join(str(c) for c in cpus)


def thread_counts():
    """N = all CPUs and N = 2 (one row set when the machine has at most 2)."""
    cpus = len(os.sched_getaffinity(0))
    return [cpus, 2] if cpus > 2 else [cpus]


# Stream peers per format at N threads: name -> (compress argv, decompress argv).
def stream_peers(ext, n):
    return {
        "gz": {"pigz": (["pigz", "-6", f"-p{n}", "-c"], ["pigz", "-d", f"-p{n}", "-c"]),
               "igzip": (None, ["igzip", "-d", "-c"])},
        "bz2": {"lbzip2": (["lbzip2", "-6", f"-n{n}", "-c"], ["lbzip2", "-d", f"-n{n}", "-c"]),
                "pbzip2": (["pbzip2", "-6", f"-p{n}", "-c"], ["pbzip2", "-d", f"-p{n}", "-c"])},
        "xz": {"xz": (["xz", "-6", f"-T{n}", "-c"], ["xz", "-d", f"-T{n}", "-c"])},
        "zst": {"zstd": (["zstd", "-3", f"-T{n}", "-q", "-c"], ["zstd", "-d", "-q", "-c"])},
    }[ext]


# The single-threaded tool whose output size is "today's" size.
SINGLE = {
    "gz": ["gzip", "-6", "-c"],
    "bz2": ["bzip2", "-6", "-c"],
    "xz": ["xz", "-6", "-T1", "-c"],
    "zst": ["zstd", "-3", "-T1", "-q", "-c"],
}

DECODE = {
    "gz": ["gzip", "-d", "-c"],
    "bz2": ["bzip2", "-d", "-c"],
    "xz": ["xz", "-d", "-c"],
    "zst": ["zstd", "-d", "-q", "-c"],
}


def tree_peers(ext, n):
    """Tree peers: name -> (create argv before the archive name, extract argv
    with {a} and {d})."""
    def via(program):
        return (["tar", "-I", program, "-cf"], ["tar", "-I", program, "-xf", "{a}", "-C", "{d}"])

    return {
        "tar": {"tar": (["tar", "-cf"], ["tar", "-xf", "{a}", "-C", "{d}"])},
        "tar.gz": {"tar+pigz": via(f"pigz -6 -p{n}"), "tar+igzip": (None, via("igzip")[1]),
                   "tar -czf": (["tar", "-czf"], ["tar", "-xzf", "{a}", "-C", "{d}"])},
        "tar.bz2": {"tar+lbzip2": via(f"lbzip2 -6 -n{n}"), "tar+pbzip2": via(f"pbzip2 -6 -p{n}")},
        "tar.xz": {"tar+xz": via(f"xz -6 -T{n}")},
        "tar.zst": {"tar+zstd": via(f"zstd -3 -T{n}")},
        "zip": {"7z": (["7z", "a", "-tzip", "-mx=5", f"-mmt={n}", "-bd", "-bso0"],
                       ["7z", "x", f"-mmt={n}", "-bd", "-bso0", "{a}", "-o{d}"]),
                "Info-ZIP": (["zip", "-r", "-q", "-6"], ["unzip", "-q", "{a}", "-d", "{d}"])},
    }[ext]


@dataclass
class Target:
    """A speed-up target: quarn at N against `against` must be `factor`×
    faster (or, with factor < 1, at most 1/factor × slower)."""
    against: str
    factor: float
    text: str


class Multicore:
    def __init__(self, bench, n):
        self.b = bench
        self.n = n
        self.pin = ["taskset", "-c", cpu_list(n)]
        self.all_cpus = n == len(os.sched_getaffinity(0))
        self.dir = os.path.join(os.path.dirname(bench.out), f"multicore-{n}")
        os.makedirs(self.dir, exist_ok=True)

    def quarn(self, threads, argv, **kw):
        return Cmd(self.pin + [self.b.quarn] + argv, env={"QUARN_THREADS": str(threads)}, **kw)

    def peer(self, argv, **kw):
        return Cmd(self.pin + argv, **kw)

    def o(self, who, name):
        d = os.path.join(self.dir, who)
        os.makedirs(d, exist_ok=True)
        return os.path.join(d, name)

    def workloads(self):
        for ext in ("gz", "bz2", "xz", "zst"):
            yield self.file_compress(ext)
        yield self.file_decompress("gz", "gzip -6", self.b.inputs_of("gz"))
        yield self.file_decompress("gz", "quarn", self.quarn_made("gz"))
        yield self.file_decompress("gz", "pigz", self.pigz_made())
        yield self.file_decompress("bz2", "bzip2", self.b.inputs_of("bz2"))
        yield self.file_decompress("bz2", "quarn", self.quarn_made("bz2"))
        yield self.file_decompress("xz", "xz -T0", self.xz_multiblock())
        yield self.file_decompress("zst", "zstd", self.b.inputs_of("zst"))
        for tree in ("mixed", "small"):
            for ext in ("tar.gz", "tar.bz2", "tar.xz", "tar.zst", "zip"):
                yield self.tree_compress(tree, ext)
        for ext in ("tar.gz", "tar.bz2", "tar.xz", "tar.zst"):
            yield self.tree_decompress(ext)
        yield self.tree_decompress("tar.gz", made_by="tar -czf")
        yield self.tree_decompress("zip", made_by="Info-ZIP")
        # Many small files: where writing the entries, not decoding, is the work.
        for ext, made_by in (("tar", None), ("tar.gz", None), ("tar.gz", "tar -czf"),
                             ("tar.zst", None), ("zip", "Info-ZIP")):
            yield self.tree_decompress(ext, "small", made_by)

    # Inputs made once per run of the script.
    def quarn_made(self, ext):
        target = os.path.join(self.dir, f"input-quarn.{ext}")

        def prepare():
            if not os.path.exists(target):
                subprocess.run([self.b.quarn, "compress", self.b.big, target], check=True,
                               stdout=subprocess.DEVNULL)
        return target, prepare

    def pigz_made(self):
        return self.b.peer_made("big.pigz.gz", ["pigz", "-6", "-c", self.b.big], stdout=True)

    def xz_multiblock(self):
        return self.b.peer_made("big.T0.xz", ["xz", "-6", "-T0", "-c", self.b.big], stdout=True)

    def file_compress(self, ext):
        q_out, q1_out = self.o("quarn", f"big.{ext}"), self.o("quarn1", f"big.{ext}")
        contenders = {"quarn": self.quarn(self.n, ["compress", self.b.big, q_out], output=q_out)}
        targets = [Target("peer", 1.0, "wall ≤ 1.00 × peer")]
        if self.all_cpus and ext in ("gz", "bz2"):
            contenders["quarn1"] = self.quarn(1, ["compress", self.b.big, q1_out], output=q1_out)
            targets.append(Target("quarn1", 10.0, "≥ 10 × QUARN_THREADS=1"))
        for name, (argv, _) in stream_peers(ext, self.n).items():
            if argv is None:
                continue
            out = self.o(name, f"big.{ext}")
            contenders[name] = self.peer(argv + [self.b.big], stdout=out, output=out)
        single_size = self.single_size(ext)

        def verify():
            if stream_sha256(DECODE[ext] + [q_out]) != self.b.big_sha:
                raise Failed(f"{DECODE[ext][0]} does not restore quarn's big.{ext}")
            if "quarn1" in contenders and same_file(q_out, q1_out) is False:
                raise Failed(f"quarn's big.{ext} differs between 1 and {self.n} threads")

        return Workload(f"file {ext} compress", "multi", contenders, verify=verify,
                        extra={"targets": targets, "size_base": single_size, "n": self.n})

    def single_size(self, ext):
        target, prepare = self.b.peer_made(f"big.{ext}", SINGLE[ext] + [self.b.big], stdout=True)
        prepare()
        return os.path.getsize(target)

    def file_decompress(self, ext, made_by, made):
        source, prepare = made
        q_dir, q1_dir = self.o("quarn", ""), self.o("quarn1", "")
        stem = os.path.basename(source)[: -len(ext) - 1]
        q_out = os.path.join(q_dir, stem)
        contenders = {"quarn": self.quarn(self.n, ["decompress", source, "-o", q_dir],
                                          output=q_out)}
        targets = [Target("peer", 1.0, "wall and CPU ≤ 1.00 × peer")]
        if ext == "gz" and made_by == "quarn" and self.all_cpus:
            targets.append(Target("igzip", 3.0, "≥ 3 × igzip"))
        if ext == "gz" and made_by == "gzip -6" and self.all_cpus:
            targets.append(Target("igzip", 2.0, "≥ 2 × igzip"))
        if ext == "bz2" and self.all_cpus:
            contenders["quarn1"] = self.quarn(1, ["decompress", source, "-o", q1_dir],
                                              output=os.path.join(q1_dir, stem))
            targets.append(Target("quarn1", 8.0, "≥ 8 × QUARN_THREADS=1"))
        for name, (_, argv) in stream_peers(ext, self.n).items():
            out = self.o(name, stem)
            contenders[name] = self.peer(argv + [source], stdout=out, output=out)

        def verify():
            if sha256_of(q_out) != self.b.big_sha:
                raise Failed(f"quarn's output of {os.path.basename(source)} differs")

        return Workload(f"file {ext} (from {made_by}) decompress", "multi", contenders,
                        prepare=prepare, verify=verify, size_ratio=False,
                        extra={"targets": targets, "cpu_target": True, "n": self.n})

    def tree_compress(self, tree, ext):
        name = f"{tree}.{ext}"
        q_out = self.o("quarn", name)
        contenders = {"quarn": self.quarn(self.n, ["compress", tree, q_out], cwd=self.b.corpus_dir,
                                          output=q_out)}
        for peer, (create, _) in tree_peers(ext, self.n).items():
            if create is None:
                continue
            out = self.o(peer, name)
            contenders[peer] = self.peer(create + [out, tree], cwd=self.b.corpus_dir, output=out)

        def verify():
            self.b.verify_tree_archive(q_out, tree, ext)

        return Workload(f"{tree} {ext} compress", "multi", contenders, verify=verify,
                        memory_target=ext != "zip",
                        extra={"targets": [Target("peer", 1.0, "wall ≤ 1.00 × peer")],
                               "n": self.n, "size_base": None})

    def tree_decompress(self, ext, tree="mixed", made_by=None):
        name = f"{tree}.{ext}"
        peers = {p: v for p, v in tree_peers(ext, self.n).items() if v[1] is not None}
        # Made by the multi-threaded peer unless told: multi-block xz, so that
        # the threaded decoders have blocks to share.
        maker = made_by or next(p for p, (create, _) in peers.items() if create is not None)
        create, _ = tree_peers(ext, self.n)[maker]
        made = "" if made_by is None else "-" + made_by.replace(" ", "")
        source, prepare = self.b.peer_made(f"mc-{tree}{made}.{ext}", create + ["{t}", tree],
                                           cwd=self.b.corpus_dir)
        q_dest = self.o("quarn", tree)
        contenders = {"quarn": self.quarn(self.n, ["decompress", source, "-o", q_dest],
                                          output=q_dest)}
        for peer, (_, extract) in peers.items():
            dest = self.o(peer, tree)
            argv = [a.replace("{a}", source).replace("{d}", dest) for a in extract]
            contenders[peer] = self.peer(argv, output=dest, make_dir=dest)

        def verify():
            self.b.check_tree(os.path.join(q_dest, tree), tree, f"quarn's extraction of {name}")

        label = f"{tree} {ext}" + ("" if made_by is None else f" (from {made_by})")
        return Workload(f"{label} decompress", "multi", contenders, prepare=prepare,
                        verify=verify, size_ratio=False,
                        extra={"targets": [Target("peer", 1.0, "wall and CPU ≤ 1.00 × peer")],
                               "cpu_target": True, "n": self.n})


def same_file(a, b):
    """Whether two files hold the same bytes; None when one is missing."""
    if not (os.path.exists(a) and os.path.exists(b)):
        return None
    if os.path.getsize(a) != os.path.getsize(b):
        return False
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(4 * MiB), fb.read(4 * MiB)
            if x != y:
                return False
            if not x:
                return True


def summarize(w, samples):
    """One row: quarn against its fastest peer, with the row's targets."""
    def med(name, attr):
        return statistics.median(getattr(s, attr) for s in samples[name])

    def ratio(a, b, attr):
        pairs = [(getattr(x, attr), getattr(y, attr)) for x, y in zip(samples[a], samples[b])]
        return statistics.median(x / y for x, y in pairs if y > 0)

    peers = [p for p in samples if p not in ("quarn", "quarn1")]
    fastest = min(peers, key=lambda p: med(p, "wall"))
    row = {
        "name": w.name,
        "n": w.extra["n"],
        "peer": fastest,
        "quarn_wall": med("quarn", "wall"),
        "peer_wall": med(fastest, "wall"),
        "wall": ratio("quarn", fastest, "wall"),
        "cpu": ratio("quarn", fastest, "cpu"),
        "quarn_mem": med("quarn", "rss_kb"),
        "peer_mem": med(fastest, "rss_kb"),
        "others": ", ".join(f"{p} {med(p, 'wall'):.2f}" for p in peers if p != fastest),
    }
    base = w.extra.get("size_base")
    row["size"] = samples["quarn"][-1].size / base if base else None
    misses = []
    for t in w.extra["targets"]:
        if t.against == "peer":
            if row["wall"] > 1.0:
                misses.append("wall > 1.00")
            if w.extra.get("cpu_target") and row["cpu"] > 1.0:
                misses.append("CPU > 1.00")
            continue
        if t.against not in samples:
            continue
        speedup = 1 / ratio("quarn", t.against, "wall")
        row.setdefault("speedups", []).append(f"{speedup:.1f}× {t.against}")
        if speedup < t.factor:
            misses.append(f"< {t.factor:g}× {t.against}")
    if w.memory_target and row["quarn_mem"] > row["peer_mem"]:
        misses.append("mem > peer")
    if row["size"] is not None and row["size"] > 1.005:
        misses.append("size > 1.005")
    row["targets"] = "ok" if not misses else ", ".join(misses)
    return row


def table(rows):
    headers = ["N", "workload", "fastest peer", "quarn s", "peer s", "wall ×", "CPU ×",
               "quarn MiB", "peer MiB", "size × 1-thread tool", "speed-up", "other peers s",
               "targets"]
    body = []
    for r in rows:
        if "error" in r:
            body.append([r.get("n", "?"), r["name"]] + ["—"] * 10 + [f"failed: {r['error']}"])
            continue
        body.append([r["n"], r["name"], r["peer"], f"{r['quarn_wall']:.2f}",
                     f"{r['peer_wall']:.2f}", f"{r['wall']:.2f}", f"{r['cpu']:.2f}",
                     f"{mib(r['quarn_mem']):.1f}", f"{mib(r['peer_mem']):.1f}",
                     "—" if r["size"] is None else f"{r['size']:.4f}",
                     "; ".join(r.get("speedups", [])) or "—", r["others"] or "—", r["targets"]])
    return markdown(headers, body)
