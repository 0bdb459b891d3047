#!/usr/bin/env python3
"""Checks what `make install` ships besides the binary: the man page renders
without warnings and documents every option, and the bash, zsh and fish
completion scripts load in their shells and offer the grammar.

  test_distribution.py --cmake CMAKE --build BUILD_DIR --source SOURCE_DIR

Everything is checked on a fresh `cmake --install` into a scratch prefix.
A shell that is not installed is reported and skipped; bash is required.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

FAILURES = []


def check(ok, what):
    print(("ok    " if ok else "FAIL  ") + what)
    if not ok:
        FAILURES.append(what)


def run(argv, **kw):
    """Runs argv to completion; a hang counts as a failure, not a stuck test."""
    try:
        return subprocess.run(argv, capture_output=True, text=True, timeout=60, **kw)
    except subprocess.TimeoutExpired:
        return subprocess.CompletedProcess(argv, 124, "", "timed out after 60 s")


def install(cmake, build, prefix):
    out = run([cmake, "--install", build, "--prefix", prefix])
    check(out.returncode == 0, f"cmake --install into a scratch prefix ({out.stderr.strip()})")
    paths = {
        "binary": "bin/quarn",
        "man": "share/man/man1/quarn.1",
        "bash": "share/bash-completion/completions/quarn",
        "zsh": "share/zsh/site-functions/_quarn",
        "fish": "share/fish/vendor_completions.d/quarn.fish",
    }
    for what, rel in paths.items():
        check(os.path.isfile(os.path.join(prefix, rel)), f"installs {rel}")
    return {k: os.path.join(prefix, v) for k, v in paths.items()}


EXTENSIONS = [".tar", ".zip", ".gz", ".bz", ".bz2", ".xz", ".lz", ".lzma", ".zst", ".tgz",
              ".tbz", ".tbz2", ".txz", ".tlz", ".tlzma", ".tzst"]
SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "EXTENSIONS", "OPTIONS", "EXIT STATUS",
            "ENVIRONMENT", "EXAMPLES", "SAFETY", "SEE ALSO"]


def help_options(binary):
    """Every option that quarn's own help texts list."""
    options = set()
    for args in (["--help"], ["compress", "--help"], ["decompress", "--help"]):
        out = run([binary] + args).stdout
        options |= set(re.findall(r"(?<![\w-])(--?[A-Za-z][\w-]*)", out))
    return options


def check_man_page(man, binary):
    groff = run(["groff", "-t", "-man", "-ww", "-z", man])
    check(groff.returncode == 0 and groff.stderr == "",
          f"groff -t -man -ww -z renders the man page without warnings {groff.stderr!r}")
    rendered = run(["man", "--warnings", "-l", man],
                   env=dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="0", MANPAGER="cat",
                            PAGER="cat"))
    check(rendered.returncode == 0 and rendered.stderr == "",
          f"man -l renders the man page without warnings {rendered.stderr!r}")
    # Overstrike sequences (x\bx) would hide words from the checks below.
    text = re.sub(r".\x08", "", rendered.stdout)
    headings = re.findall(r"^([A-Z][A-Z ]+)$", text, re.M)
    check(headings == SECTIONS, f"sections in order {SECTIONS} (got {headings})")
    words = set(re.findall(r"(?<![\w-])(--?[A-Za-z][\w-]*|\.[a-z0-9]+)", text))
    missing = sorted(help_options(binary) - words)
    check(not missing, f"the man page documents every option of --help (missing {missing})")
    missing = [e for e in EXTENSIONS if e not in words]
    check(not missing, f"the extension table lists all sixteen extensions (missing {missing})")
    check("NO_COLOR" in text, "ENVIRONMENT names NO_COLOR")


# Completion cases: the command line up to the cursor, and what must be
# offered there (exactly). "sub" is a directory and "a.tar.gz" a file in the
# directory the completion runs in.
CASES = [
    ("quarn ", {"compress", "decompress", "help"}),
    ("quarn -", {"-y", "--yes", "-n", "--no", "-h", "--help", "-V", "--version"}),
    ("quarn -y -", {"-h", "--help", "-V", "--version"}),
    ("quarn --no ", {"compress", "decompress", "help"}),
    ("quarn compress ", {"a.tar.gz", "sub"}),
    ("quarn compress a.tar.gz s", {"sub"}),
    ("quarn c -", {"-h", "--help"}),
    ("quarn decompress ", {"a.tar.gz", "sub"}),
    ("quarn decompress a.tar.gz -o ", {"sub"}),
    ("quarn d a.tar.gz --dir ", {"sub"}),
    ("quarn decompress -", {"-o", "--dir", "-h", "--help"}),
    ("quarn help ", {"compress", "decompress", "help"}),
]

BASH_DRIVER = r"""
source "$1" || exit 3
complete -p quarn >/dev/null || exit 4
shift
for line in "$@"; do
  read -r -a COMP_WORDS <<<"$line"
  [[ $line == *' ' ]] && COMP_WORDS+=('')
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line COMP_POINT=${#line} COMPREPLY=()
  _quarn quarn "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" '--end--'
done
"""

FISH_DRIVER = """
source $argv[1]; or exit 3
for line in $argv[2..-1]
  complete -C"$line" | string replace -r '\\t.*' ''
  echo -- --end--
end
"""


def split_offers(output):
    groups, current = [], set()
    for line in output.splitlines():
        if line == "--end--":
            groups.append(current)
            current = set()
        elif line:
            current.add(line.rstrip("/"))
    return groups


def check_offers(shell, offers):
    check(len(offers) == len(CASES), f"{shell}: an answer for every case")
    for (line, want), got in zip(CASES, offers):
        check(got == want, f"{shell} offers {sorted(want)} for {line!r} (got {sorted(got)})")


def check_bash(script, cwd):
    out = run(["bash", "--norc", "--noprofile", "-c", BASH_DRIVER, "bash", script]
              + [line for line, _ in CASES], cwd=cwd)
    check(out.returncode == 0, f"bash loads the completion and registers it ({out.stderr!r})")
    check_offers("bash", split_offers(out.stdout))


def check_fish(script, cwd):
    out = run(["fish", "--no-config", "-c", FISH_DRIVER, script]
              + [line for line, _ in CASES], cwd=cwd)
    check(out.returncode == 0, f"fish loads the completion ({out.stderr!r})")
    check_offers("fish", split_offers(out.stdout))


def check_zsh(script, cwd, capture):
    fpath = os.path.dirname(script)
    offers = []
    for line, _ in CASES:
        out = run(["zsh", "-f", capture, fpath, line], cwd=cwd)
        offers.append({w.rstrip("/") for w in out.stdout.splitlines() if w})
        if out.returncode != 0:
            check(False, f"zsh completes {line!r} ({out.stderr!r})")
    check_offers("zsh", offers)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cmake", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--source", required=True)
    args = ap.parse_args()
    scratch = tempfile.mkdtemp(prefix="quarn-dist-")
    try:
        files = install(args.cmake, args.build, os.path.join(scratch, "prefix"))
        check_man_page(files["man"], files["binary"])
        cwd = os.path.join(scratch, "cwd")
        os.makedirs(os.path.join(cwd, "sub"))
        open(os.path.join(cwd, "a.tar.gz"), "w").close()
        check_bash(files["bash"], cwd)
        capture = os.path.join(args.source, "tests", "distribution", "zsh_capture.zsh")
        for shell, checker in (("zsh", lambda: check_zsh(files["zsh"], cwd, capture)),
                               ("fish", lambda: check_fish(files["fish"], cwd))):
            if shutil.which(shell):
                checker()
            else:
                print(f"skip  {shell} is not installed (scripts/install-deps installs it)")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"{len(FAILURES)} failed" if FAILURES else "all distribution checks passed")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
