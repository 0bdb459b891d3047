#!/usr/bin/env python3
"""Checks what `make install` ships: a stripped Release build of the program
alone, a man page that renders without warnings and documents every option,
and bash, zsh and fish completion scripts that load in their shells, offer the
grammar and complete any file name into one word of the command line.

  test_distribution.py --quarn BUILT_QUARN --source SOURCE_DIR

Everything is checked on a real `make install` staged with DESTDIR into a
scratch directory; the Release build it makes stays in the source tree's
build-release/, as for any `make install`, so later runs only relink. A shell
that is not installed is reported and skipped; bash is required.
"""

import argparse
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

FAILURES = []
PREFIX = "/opt/quarn"  # not the default, to show that PREFIX is honoured
RELEASE_BUILD = "build-release"  # the Makefile's


def check(ok, what):
    print(("ok    " if ok else "FAIL  ") + what)
    if not ok:
        FAILURES.append(what)


def run(argv, timeout=60, **kw):
    """Runs argv to completion; a hang counts as a failure, not a stuck test."""
    try:
        return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **kw)
    except subprocess.TimeoutExpired:
        return subprocess.CompletedProcess(argv, 124, "", f"timed out after {timeout} s")


def make_install(source, destdir):
    # A fresh make: the jobserver of a make that runs this test is not ours.
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    out = run(["make", "-C", source, "install", f"DESTDIR={destdir}", f"PREFIX={PREFIX}"],
              timeout=1200, env=env)
    check(out.returncode == 0, f"make install DESTDIR=... PREFIX={PREFIX} ({out.stderr.strip()})")
    root = destdir + PREFIX
    paths = {
        "binary": "bin/quarn",
        "man": "share/man/man1/quarn.1",
        "bash": "share/bash-completion/completions/quarn",
        "zsh": "share/zsh/site-functions/_quarn",
        "fish": "share/fish/vendor_completions.d/quarn.fish",
    }
    for rel in paths.values():
        check(os.path.isfile(os.path.join(root, rel)), f"installs {PREFIX}/{rel}")
    installed = sorted(os.path.relpath(os.path.join(d, f), root)
                       for d, _, names in os.walk(destdir) for f in names)
    check(installed == sorted(paths.values()) and os.path.isdir(root),
          f"installs nothing else under DESTDIR{PREFIX} (got {installed})")
    return {k: os.path.join(root, v) for k, v in paths.items()}


def make_uninstall(source, destdir):
    """`make uninstall` with the same DESTDIR and PREFIX leaves no file behind."""
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    out = run(["make", "-C", source, "uninstall", f"DESTDIR={destdir}", f"PREFIX={PREFIX}"],
              env=env)
    check(out.returncode == 0, f"make uninstall DESTDIR=... PREFIX={PREFIX} ({out.stderr.strip()})")
    left = sorted(os.path.relpath(os.path.join(d, f), destdir)
                  for d, _, names in os.walk(destdir) for f in names)
    check(not left, f"make uninstall removes every file make install put there (left {left})")


def check_release_build(source):
    cache = os.path.join(source, RELEASE_BUILD, "CMakeCache.txt")
    text = open(cache).read() if os.path.isfile(cache) else ""
    for setting in ("CMAKE_BUILD_TYPE:STRING=Release", "QUARN_TESTS:BOOL=OFF"):
        check(setting in text.splitlines(), f"{RELEASE_BUILD}/ is configured with {setting}")


def check_binary(binary, built_quarn, scratch):
    sections = run(["readelf", "-S", "-W", binary]).stdout
    names = re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", sections, re.M)
    extra = [n for n in names if n == ".symtab" or n.startswith(".debug")]
    check(bool(names) and not extra, f"the installed binary is stripped (has {extra})")
    version = run([binary, "--version"])
    want = run([built_quarn, "--version"]).stdout
    check(version.returncode == 0 and version.stdout == want and want.startswith("quarn "),
          f"the installed binary prints the version {want!r} (got {version.stdout!r})")
    work = os.path.join(scratch, "roundtrip")
    os.makedirs(work)
    content = "a line of text\n" * 1000
    with open(os.path.join(work, "notes.txt"), "w") as f:
        f.write(content)
    env = dict(os.environ, NO_COLOR="1")
    packed = run([binary, "compress", "notes.txt", "notes.tar.xz"], cwd=work, env=env)
    unpacked = run([binary, "decompress", "notes.tar.xz", "-o", "out"], cwd=work, env=env)
    result = os.path.join(work, "out", "notes.txt")
    check(packed.returncode == 0 and unpacked.returncode == 0 and os.path.isfile(result)
          and open(result).read() == content,
          "the installed binary round-trips a file through tar.xz"
          f" (statuses {packed.returncode}, {unpacked.returncode})")


EXTENSIONS = [".tar", ".zip", ".gz", ".bz", ".bz2", ".xz", ".lz", ".lzma", ".zst", ".tgz",
              ".tbz", ".tbz2", ".txz", ".tlz", ".tlzma", ".tzst"]
SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "EXTENSIONS", "OPTIONS", "EXIT STATUS",
            "ENVIRONMENT", "FILES", "EXAMPLES", "SAFETY", "SEE ALSO"]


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
    check("QUARN_PROGRESS" in text, "ENVIRONMENT names QUARN_PROGRESS")
    version = run([binary, "--version"]).stdout.strip()
    title = re.search(r'^\.TH QUARN 1 "([^"]*)" "([^"]*)"', open(man).read(), re.M)
    check(title is not None and title.group(2) == version,
          f"the man page is that of {version!r} (got {title and title.group(2)!r})")
    check(title is not None and re.fullmatch(r"\d{4}-\d{2}-\d{2}", title.group(1)) is not None,
          f"the man page's title line has a date (got {title and title.group(1)!r})")


class PtyShell:
    """An interactive shell on a pseudo-terminal, its controlling terminal.
    Keys are typed into it; Ctrl-T, bound by the shell's setup, appends the
    edited line and a NUL to the file $QUARN_DUMP and empties the line."""

    READY = b"quarn-ready> "  # the prompt every setup sets

    def __init__(self, argv, env, cwd, dump):
        self.dump = dump
        open(dump, "wb").close()
        self.output = b""
        self.pid, self.master = pty.fork()
        if self.pid == 0:
            try:
                os.chdir(cwd)
                os.execvpe(argv[0], argv, dict(env, QUARN_DUMP=dump))
            finally:
                os._exit(127)
        self.ready = self._wait(lambda: self.READY in self.output, 30)

    def _drain(self):
        readable, _, _ = select.select([self.master], [], [], 0.05)
        if readable:
            try:
                self.output += os.read(self.master, 65536)
            except OSError:  # the shell is gone
                time.sleep(0.05)

    def _wait(self, done, seconds):
        deadline = time.monotonic() + seconds
        while not done():
            if time.monotonic() > deadline:
                return False
            self._drain()
        return True

    def _lines(self):
        with open(self.dump, "rb") as f:
            return f.read().split(b"\0")[:-1]

    def line_after(self, keys):
        """The edited line after typing keys, or None when the shell hangs."""
        before = len(self._lines())
        os.write(self.master, keys.encode() + b"\x14")
        if not self._wait(lambda: len(self._lines()) > before, 20):
            return None
        return self._lines()[before].decode()

    def close(self):
        os.killpg(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)
        os.close(self.master)


# How each shell itself reads a command line back into words.
SPLITTERS = {
    "bash": ["bash", "--norc", "--noprofile", "-c",
             'eval "words=($1)" && printf "%s\\0" "${words[@]}"', "bash"],
    "zsh": ["zsh", "-f", "-c", 'print -rN -- "${(@Q)${(z)1}}"', "zsh"],
    "fish": ["fish", "--no-config", "-c", "eval set words $argv[1]; and string join0 -- $words"],
}


def words_of(shell, line):
    out = subprocess.run(SPLITTERS[shell] + [line], capture_output=True, timeout=60)
    return out.stdout.decode().split("\0")[:-1] if out.returncode == 0 else None


# Offer cases: the command line up to the cursor, and what must be offered
# there (exactly). "sub" is a directory and "a.tar.gz" a file in the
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

# Names that only survive completion when the shell quotes them.
AWKWARD_FILES = ["name with spaces.txt", "it's \"q\".txt", "new\nline.txt"]
AWKWARD_DIR = "sub dir"

# Tab cases: the words before the cursor, the word typed, and the word the
# shell must read back from the line after one Tab. The typed word may hold
# quoting of its own.
TAB_CASES = [
    ("quarn compress", "na", "name with spaces.txt"),
    ("quarn compress", "name\\ w", "name with spaces.txt"),
    ("quarn compress", '"name w', "name with spaces.txt"),
    ("quarn c", "it", "it's \"q\".txt"),
    ("quarn compress a.gz", "new", "new\nline.txt"),
    ("quarn d x.gz -o", "su", "sub dir/"),
    ("quarn d x.gz", "--dir=su", "--dir=sub dir/"),
]


def check_tab_cases(label, session):
    shell = label.split()[0]
    for before, typed, want in TAB_CASES:
        line = session.line_after(f"{before} {typed}\t")
        got = words_of(shell, line) if line is not None else None
        check(got == before.split() + [want],
              f"{label}: Tab after {before} {typed!r} gives the word {want!r} (line {line!r})")


def shell_env(scratch, **extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ("BASH_ENV", "ENV", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DATA_DIRS")}
    home = os.path.join(scratch, "home")
    os.makedirs(home, exist_ok=True)
    return dict(env, HOME=home, TERM="dumb", INPUTRC="/dev/null", **extra)


BASH_RC = r"""PS1='quarn-ready> '
bind -x '"\C-t": printf "%s\0" "$READLINE_LINE" >> "$QUARN_DUMP"; READLINE_LINE= READLINE_POINT=0'
"""
BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"


def bash_session(scratch, cwd, name, rc_tail, env):
    rc = os.path.join(scratch, f"{name}.bashrc")
    with open(rc, "w") as f:
        f.write(BASH_RC + rc_tail)
    return PtyShell(["bash", "--rcfile", rc, "-i"], env, cwd, os.path.join(scratch, f"{name}.dump"))


def bash_offers(session, line):
    """What bash offers at the end of line, through insert-completions (M-*),
    which puts every match on the line."""
    before = line.split(" ")[:-1]
    got = session.line_after(line + "\x1b*")
    words = words_of("bash", got) if got is not None else None
    return None if words is None else {w.rstrip("/") for w in words[len(before):]}


def check_bash_offers(label, session):
    for line, want in CASES:
        got = bash_offers(session, line)
        check(got == want, f"{label} offers {sorted(want)} for {line!r} (got {got})")


def check_bash(files, scratch, offers_cwd, tab_cwd):
    share = os.path.dirname(os.path.dirname(os.path.dirname(files["bash"])))
    setups = [("bash", f"source {files['bash']}\n", shell_env(scratch))]
    if os.path.isfile(BASH_COMPLETION):
        # As installed: bash-completion finds the script on demand in the prefix.
        setups.append(("bash with bash-completion", f"source {BASH_COMPLETION}\n",
                       shell_env(scratch, XDG_DATA_DIRS=share)))
    else:
        print("skip  bash-completion is not installed (scripts/install-deps installs it)")
    # Without "=" as a word break, --dir=VALUE arrives as one word.
    setups.append(("bash without = in COMP_WORDBREAKS",
                   f"source {files['bash']}\nCOMP_WORDBREAKS=${{COMP_WORDBREAKS//=}}\n",
                   shell_env(scratch)))
    for n, (label, rc_tail, env) in enumerate(setups):
        for cwd, checker in ((offers_cwd, check_bash_offers), (tab_cwd, check_tab_cases)):
            session = bash_session(scratch, cwd, f"bash-{n}-{checker.__name__}", rc_tail, env)
            check(session.ready, f"{label} starts with the completion loaded")
            checker(label, session)
            session.close()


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


FISH_DRIVER = """
source $argv[1]; or exit 3
for line in $argv[2..-1]
  complete -C"$line" | string replace -r '\\t.*' ''
  echo -- --end--
end
"""

FISH_INIT = r"""function fish_prompt; echo -n 'quarn-ready> '; end
source {script}
bind \ct 'string join0 -- (commandline | string collect) >> $QUARN_DUMP; commandline ""'
"""


def check_fish(script, scratch, offers_cwd, tab_cwd):
    out = run(["fish", "--no-config", "-c", FISH_DRIVER, script]
              + [line for line, _ in CASES], cwd=offers_cwd)
    check(out.returncode == 0, f"fish loads the completion ({out.stderr!r})")
    check_offers("fish", split_offers(out.stdout))
    session = PtyShell(["fish", "--no-config", "--private", "-i",
                        "-C", FISH_INIT.format(script=script)],
                       shell_env(scratch), tab_cwd, os.path.join(scratch, "fish.dump"))
    check(session.ready, "fish starts with the completion loaded")
    check_tab_cases("fish", session)
    session.close()


ZSH_RC = r"""PROMPT='quarn-ready> '
fpath=({fpath} $fpath)
autoload -U compinit && compinit -u -D
bindkey '^I' complete-word
quarn_dump() {{ print -rn -- "$BUFFER"$'\0' >> $QUARN_DUMP; BUFFER= }}
zle -N quarn_dump
bindkey '^T' quarn_dump
"""


def check_zsh(script, scratch, offers_cwd, tab_cwd, capture):
    fpath = os.path.dirname(script)
    dump = os.path.join(scratch, "zcompdump")
    offers = []
    for line, _ in CASES:
        out = run(["zsh", "-f", capture, fpath, line, dump], cwd=offers_cwd)
        offers.append({w.rstrip("/") for w in out.stdout.splitlines() if w})
        if out.returncode != 0:
            check(False, f"zsh completes {line!r} ({out.stderr!r})")
    check_offers("zsh", offers)
    zdotdir = os.path.join(scratch, "zdotdir")
    os.makedirs(zdotdir)
    with open(os.path.join(zdotdir, ".zshenv"), "w") as f:
        f.write("unsetopt global_rcs\n")  # no rc files of the machine's
    with open(os.path.join(zdotdir, ".zshrc"), "w") as f:
        f.write(ZSH_RC.format(fpath=fpath))
    session = PtyShell(["zsh", "-i"], shell_env(scratch, ZDOTDIR=zdotdir), tab_cwd,
                       os.path.join(scratch, "zsh.dump"))
    check(session.ready, "zsh starts with the completion loaded")
    check_tab_cases("zsh", session)
    session.close()


def make_fixtures(scratch):
    offers_cwd = os.path.join(scratch, "cwd")
    os.makedirs(os.path.join(offers_cwd, "sub"))
    open(os.path.join(offers_cwd, "a.tar.gz"), "w").close()
    tab_cwd = os.path.join(scratch, "awkward")
    os.makedirs(os.path.join(tab_cwd, AWKWARD_DIR))
    for name in AWKWARD_FILES:
        open(os.path.join(tab_cwd, name), "w").close()
    return offers_cwd, tab_cwd


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quarn", required=True, help="the quarn of the test build")
    ap.add_argument("--source", required=True)
    args = ap.parse_args()
    scratch = tempfile.mkdtemp(prefix="quarn-dist-")
    try:
        files = make_install(args.source, os.path.join(scratch, "stage"))
        check_release_build(args.source)
        check_binary(files["binary"], args.quarn, scratch)
        check_man_page(files["man"], files["binary"])
        offers_cwd, tab_cwd = make_fixtures(scratch)
        check_bash(files, scratch, offers_cwd, tab_cwd)
        capture = os.path.join(args.source, "tests", "distribution", "zsh_capture.zsh")
        for shell, checker in (
                ("zsh", lambda: check_zsh(files["zsh"], scratch, offers_cwd, tab_cwd, capture)),
                ("fish", lambda: check_fish(files["fish"], scratch, offers_cwd, tab_cwd))):
            if shutil.which(shell):
                checker()
            else:
                print(f"skip  {shell} is not installed (scripts/install-deps installs it)")
        make_uninstall(args.source, os.path.join(scratch, "stage"))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"{len(FAILURES)} failed" if FAILURES else "all distribution checks passed")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
