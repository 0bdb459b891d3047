"""What every section of the benchmark shares: one contender's command, a
measured run of it, checks of outputs, workloads and markdown tables."""

import hashlib
import os
import re
import shutil
import statistics
import subprocess
import time
from dataclasses import dataclass, field

import corpus

MiB = 1 << 20


@dataclass
class Cmd:
    """One contender's command for one run."""

    argv: list
    cwd: str = None
    env: dict = field(default_factory=dict)
    stdout: str = None  # file that standard output goes to
    output: str = None  # what it produces (removed before each run, sized after)
    make_dir: str = None  # created empty before each run
    floor: bool = False  # the program prints its own codec time


@dataclass
class Sample:
    wall: float
    cpu: float
    rss_kb: int
    size: int


class Failed(Exception):
    pass


def remove(path):
    if path is None or not os.path.lexists(path):
        return
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    else:
        os.remove(path)


def path_size(path):
    return os.path.getsize(path) if path and os.path.isfile(path) else 0


# Peak memory comes from GNU time, which reports its child's own maximum
# resident set: a child forked from this Python process would start with
# Python's high-water mark.
TIME = "/usr/bin/time"


def tail(path, n=400):
    with open(path, "rb") as f:
        return f.read()[-n:].decode(errors="replace").strip()


def run_once(cmd, scratch):
    """Runs cmd once from a clean state and measures it."""
    remove(cmd.output)
    if cmd.make_dir:
        remove(cmd.make_dir)
        os.makedirs(cmd.make_dir)
    os.sync()  # the previous run's write-back must not land in this one
    env = dict(os.environ, **cmd.env)
    out_path = cmd.stdout or os.path.join(scratch, "stdout")
    err_path = os.path.join(scratch, "stderr")
    rss_path = os.path.join(scratch, "rss")
    argv = [TIME, "-f", "%M", "-o", rss_path] + cmd.argv
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        start = time.perf_counter()
        proc = subprocess.Popen(argv, cwd=cmd.cwd, env=env, stdin=subprocess.DEVNULL,
                                stdout=out, stderr=err)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
    proc.returncode = code = os.waitstatus_to_exitcode(status)
    if code != 0:
        said = ("" if cmd.stdout else tail(out_path) + " | ") + tail(err_path)
        raise Failed(f"{os.path.basename(cmd.argv[0])} exited with {code}: {said}")
    with open(rss_path) as f:
        rss_kb = int(f.read().split()[-1])
    cpu = usage.ru_utime + usage.ru_stime
    if cmd.floor:
        with open(out_path, "rb") as f:
            m = re.search(rb"seconds=([0-9.]+) bytes=(\d+)", f.read())
        if not m:
            raise Failed(f"{' '.join(cmd.argv)} printed no timing")
        return Sample(float(m.group(1)), cpu, rss_kb, int(m.group(2)))
    return Sample(wall, cpu, rss_kb, path_size(cmd.output))


def stream_sha256(argv):
    """sha256 of what argv writes to standard output."""
    h = hashlib.sha256()
    with subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL) as proc:
        while chunk := proc.stdout.read(4 * MiB):
            h.update(chunk)
    if proc.returncode != 0:
        raise Failed(f"{' '.join(argv)} exited with {proc.returncode}")
    return h.hexdigest()


def tree_digest(top):
    """One hash over every path below top with its type, size and content."""
    h = hashlib.sha256()
    for dirpath, dirnames, filenames in os.walk(top):
        dirnames.sort()
        rel = os.path.relpath(dirpath, top)
        h.update(f"d {rel}\n".encode())
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            h.update(f"f {os.path.join(rel, name)} {os.path.getsize(path)}\n".encode())
            h.update(corpus.sha256_of(path).encode())
    return h.hexdigest()


@dataclass
class Workload:
    name: str
    group: str  # "file" or "tree": which wall-time target applies
    contenders: dict  # "quarn", "peer" and, for single files, "floor": Cmd
    prepare: object = None  # makes the inputs, untimed, once
    verify: object = None  # checks quarn's output after the runs
    memory_target: bool = True  # stream and tar work; ZIP builds in memory
    size_ratio: bool = True
    extra: dict = field(default_factory=dict)  # what a section's summary needs


def paired_median(a, b):
    return statistics.median(x / y for x, y in zip(a, b) if y > 0)


def mib(kb):
    return kb / 1024


def markdown(headers, rows):
    lines = ["| " + " | ".join(headers) + " |", "|" + "---|" * len(headers)]
    lines += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    return "\n".join(lines)
