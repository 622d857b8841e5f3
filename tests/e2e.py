#!/usr/bin/env python3
"""End-to-end cases: run the real binary in scratch companion layouts.

Each case builds DIR/conf/tolvane.yml, runs the tool from DIR/bin and checks
the exit status, both output streams and the file byte for byte. The same
table runs the Windows build with a launcher (wine) in front.

    e2e.py --list --platform posix|windows
    e2e.py --binary PATH [--launcher 'wine'] --platform P --case NAME

A case that cannot run here says why and exits 77 (skipped, never passed).
"""
import argparse
import atexit
import contextlib
import errno
import fcntl
import hashlib
import os
import re
import resource
import shlex
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time

from companion_layout import CompanionLayout, Sysctl, split_place

SKIP = 77
PATH = "../conf/tolvane.yml"
PREFIX = b"enable-internal-db: ../conf/tolvane.yml: "
DISABLED = b"InternalDB:\n  Enabled: false"
ENABLED = b"InternalDB:\n  Enabled: true"
NOBODY = 65534

CASES = {}


class Skip(Exception):
    pass


def case(name, platforms=("posix", "windows")):
    def register(function):
        CASES[name] = (platforms, function)
        return function
    return register


class Run:
    """The tool's status and output; `stderr` without the directory a
    failure line names, which is kept as `place`."""

    def __init__(self, status, stdout, stderr):
        self.status, self.stdout = status, stdout
        self.said = stderr
        self.stderr, self.place = split_place(stderr)

    def __repr__(self):
        return f"status {self.status}, stdout {self.stdout!r}, stderr {self.said!r}"


class Layout(CompanionLayout):
    """A scratch companion layout: ROOT/conf/tolvane.yml, run from ROOT/bin."""

    def __init__(self, tool):
        super().__init__("eidb-e2e-")
        self.tool = tool
        os.chmod(self.root, 0o755)  # the unprivileged user must reach it

    def run(self, args=(), cwd=None, user=None, env=None, preexec=None, wrap=(), binary=None):
        return self.tool.run(cwd or self.bin, args=args, user=user, env=env, preexec=preexec,
                             wrap=wrap, binary=binary)

    def expect_no_leftovers(self, directory=None):
        directory = directory or self.conf
        extra = [n for n in os.listdir(directory) if n.startswith(".")]
        assert not extra, f"left behind in {directory}: {extra}"

    def cleanup(self):
        subprocess.run(["chmod", "-R", "u+rwx", self.root], check=False,
                       stderr=subprocess.DEVNULL)
        subprocess.run(["chattr", "-R", "-i", "-a", self.root], check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(self.root, ignore_errors=True)


class Tool:
    def __init__(self, binary, launcher, platform, helper=None, preload=None, sanitized=False,
                 seccomp=None, skewfs=None):
        self.binary = os.path.abspath(binary)
        self.launcher = launcher
        self.platform = platform
        self.helper = helper          # hold_file.exe, for the Windows cases
        self.preload = preload and os.path.abspath(preload)  # the fault-injection library
        self.sanitized = sanitized
        self.seccomp = seccomp and os.path.abspath(seccomp)  # seccomp_run, a filter in front
        self.skewfs = skewfs and os.path.abspath(skewfs)  # a server's clock behind ours

    def command(self, binary=None, args=()):
        return [*self.launcher, binary or self.binary, *args]

    def reachable(self, path=None):
        """The binary (or the file `path` of the build) where another user can
        reach it: the build tree may lie in a directory only root may enter,
        and an emulator opens the binary as that user."""
        path = path or self.binary
        if getattr(self, "_reachable_directory", None) is None:
            self._reachable_directory = tempfile.mkdtemp(prefix="eidb-binary-")
            os.chmod(self._reachable_directory, 0o755)
            atexit.register(shutil.rmtree, self._reachable_directory, True)
        copy = os.path.join(self._reachable_directory, os.path.basename(path))
        if not os.path.exists(copy):
            shutil.copy2(path, copy)
        return copy

    def run(self, cwd, args=(), user=None, env=None, preexec=None, wrap=(), binary=None):
        if user is not None and binary is None:
            binary = self.reachable()
        command = [*wrap, *self.command(binary, args)]
        if user is not None:
            command = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups",
                       *command]
        try:
            p = subprocess.run(command, cwd=cwd, env=env, preexec_fn=preexec,
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"still running after 60 s: {command}")
        return Run(p.returncode, p.stdout, p.stderr)


def expect_success(run):
    assert (run.status, run.stdout, run.stderr) == (0, b"", b""), f"expected silent success, got {run}"


def expect_failure(run, what, reason, hint=None):
    """Status 1, nothing on stdout, one line naming what failed and why,
    and, where given, what to do about it after the reason.

    The reason is the system's own text: checked exactly on POSIX, only for
    being there on Windows, where the wording comes from the system; the
    hint, the tool's own, exactly on both."""
    assert run.status == 1 and run.stdout == b"", f"expected failure, got {run}"
    assert b"\r" not in run.stderr, f"stderr has a carriage return: {run}"
    # An absolute path, or the end of a long one.
    assert run.place is not None and re.match(rb"/|[A-Za-z]:\\|\\\\|\.\.\.", run.place), \
        f"the line does not say where the tool looked: {run}"
    head = PREFIX + what.encode()
    tail = b"" if hint is None else b"; " + hint.encode()
    if reason is None:
        assert run.stderr == head + tail + b"\n", f"expected {head!r}, got {run}"
    elif TOOL.platform == "posix":
        assert run.stderr == head + b": " + reason.encode() + tail + b"\n", \
            f"expected {head!r}: {reason!r}{tail!r}, got {run}"
    else:
        assert run.stderr.startswith(head + b": ") and run.stderr.endswith(tail + b"\n") \
            and run.stderr.count(b"\n") == 1 and len(run.stderr) > len(head) + len(tail) + 3, \
            f"expected {head!r}: <reason>{tail!r}, got {run}"
        assert hint is not None or b"; " not in run.stderr[len(head):], f"a hint where none fits: {run}"


def require_root():
    if os.geteuid() != 0:
        raise Skip("needs root")


def require_tool(name):
    if shutil.which(name) is None:
        raise Skip(f"{name} is not installed")


def emulated():
    """The binary runs under qemu-user, not on this machine's processor."""
    return bool(TOOL.launcher) and os.path.basename(TOOL.launcher[0]).startswith("qemu-")


def require_address_space_limit():
    """An address-space limit (ulimit -v) that reaches the tool itself."""
    if TOOL.sanitized:
        raise Skip("AddressSanitizer reserves more address space than the limits allow")
    if emulated():
        raise Skip("qemu-user reserves the guest's memory and its code buffer in its own "
                   "process: the limit stops the emulator, not the tool")


def require_rename_path():
    """The file can be replaced by a rename here. qemu-user answers the
    extended-flags ioctl (FS_IOC_FSGETXATTR) with ENOSYS: under it the
    file's project id is unknown, so every run is rewritten in place."""
    if emulated():
        raise Skip("under qemu-user, which does not pass FS_IOC_FSGETXATTR through, every run "
                   "is rewritten in place")


def elf_bits(path):
    """32 or 64 for an ELF executable, else None."""
    with open(path, "rb") as f:
        head = f.read(5)
    return {1: 32, 2: 64}.get(head[4]) if head[:4] == b"\x7fELF" and len(head) == 5 else None


# --- The switch itself, byte for byte ---------------------------------------

SWITCH_TABLE = [
    # name, file before, file after
    ("one-occurrence", b"Server:\n  Port: 8080\n" + DISABLED + b"\n  Path: db\n",
     b"Server:\n  Port: 8080\n" + ENABLED + b"\n  Path: db\n"),
    ("whole-file-is-the-section", DISABLED, ENABLED),
    ("already-enabled", b"InternalDB:\n  Enabled: true\n", b"InternalDB:\n  Enabled: true\n"),
    ("neither", b"Server:\n  Port: 8080\n", b"Server:\n  Port: 8080\n"),
    ("empty-file", b"", b""),
    ("only-first-of-two", DISABLED + b"\n" + DISABLED + b"\n", ENABLED + b"\n" + DISABLED + b"\n"),
    ("crlf-in-section", b"InternalDB:\r\n  Enabled: false\r\n", b"InternalDB:\r\n  Enabled: false\r\n"),
    ("crlf-elsewhere-kept", b"A: 1\r\n" + DISABLED + b"\r\nB: 2\r\n",
     b"A: 1\r\n" + ENABLED + b"\r\nB: 2\r\n"),
    ("bom-and-nul-kept", b"\xef\xbb\xbf\x00x: \x00\n" + DISABLED + b"\x00\xff",
     b"\xef\xbb\xbf\x00x: \x00\n" + ENABLED + b"\x00\xff"),
    ("tab-indent", b"InternalDB:\n\tEnabled: false\n", None),
    ("four-blanks", b"InternalDB:\n    Enabled: false\n", None),
    ("comment-between", b"InternalDB:\n  # on?\n  Enabled: false\n", None),
    ("other-key-first", b"InternalDB:\n  Path: db\n  Enabled: false\n", None),
    ("capital-false", b"InternalDB:\n  Enabled: False\n", None),
    ("other-word", b"InternalDB:\n  Enabled: no\n", None),
    ("quoted", b"InternalDB:\n  Enabled: \"false\"\n", None),
    ("single-quoted", b"InternalDB:\n  Enabled: 'false'\n", None),
    ("two-blanks-after-the-colon", b"InternalDB:\n  Enabled:  false\n", None),
    ("blank-after-the-head", b"InternalDB: \n  Enabled: false\n", None),
    ("comment-after-the-head", b"InternalDB:  # the database\n  Enabled: false\n", None),
    ("one-line", b"InternalDB: {Enabled: false}\n", None),
    ("lowercase-head", b"internaldb:\n  Enabled: false\n", None),
    ("comment-after-value", DISABLED + b"  # set by installer\n", ENABLED + b"  # set by installer\n"),
    ("not-anchored-after", DISABLED + b"y\n", ENABLED + b"y\n"),
    ("tail-of-longer-key", b"MyInternalDB:\n  Enabled: false\n" + DISABLED + b"\n",
     b"MyInternalDB:\n  Enabled: true\n" + DISABLED + b"\n"),
    ("behind-comment-sign", b"# InternalDB:\n  Enabled: false\n" + DISABLED + b"\n",
     b"# InternalDB:\n  Enabled: true\n" + DISABLED + b"\n"),
]


def traced_run(layout, calls, user=None, **options):
    """Runs the tool under strace, logging `calls` with each descriptor's
    file (-y); the run and the log's lines. strace itself runs as root, the
    tool as `user`."""
    require_tool("strace")
    log = os.path.join(layout.root, "trace")
    # LeakSanitizer refuses to run under ptrace; the other checks do not.
    options.setdefault("env", dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "")
                                   + ":detect_leaks=0"))
    wrap = ["strace", "-f", "-qq", "-y", "-o", log, "-e", f"trace={calls}"]
    if user is not None:
        wrap += ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups"]
    result = layout.run(wrap=wrap, **options)
    with open(log, errors="replace") as f:
        return result, f.read().splitlines()


def traced_where_possible(layout, calls, **options):
    """traced_run where strace can see the tool's own calls; else a plain
    run, and None for the trace."""
    if shutil.which("strace") is None or TOOL.launcher:
        return layout.run(**options), None
    return traced_run(layout, calls, **options)


def creations(trace):
    """The opens in a trace that create a file, and the mode each asks for."""
    made = [line for line in trace if "O_CREAT" in line or "O_TMPFILE" in line]
    return [(line, m.group(1) if (m := re.search(r", (0[0-7]*)\) = ", line)) else None)
            for line in made]


def make_switch_case(before, after):
    def check(layout):
        layout.write(before)
        expected = before if after is None else after
        # Written back in every case, also when nothing matched: its time
        # says the tool ran. Nothing to switch, nothing is replaced: no
        # copy is made, which would move the directory's own stamp.
        hour_ago = time.time_ns() - 3600 * 10**9
        os.utime(layout.file, ns=(hour_ago, hour_ago))
        os.utime(layout.conf, ns=(hour_ago, hour_ago))
        was = os.stat(layout.file)
        started = time.time_ns()
        run, trace = traced_where_possible(layout, "open,openat,openat2,creat")
        expect_success(run)
        assert layout.read() == expected, f"file is {layout.read()!r}, expected {expected!r}"
        now = os.stat(layout.file)
        # Less than a second behind the run: the file system's clock is
        # coarser than time.time().
        assert now.st_mtime_ns > max(hour_ago, started - 10**9), "the file was not written back"
        layout.expect_no_leftovers()
        made = creations(trace or [])
        if expected == before:
            assert now.st_ino == was.st_ino, "the file was replaced"
            assert os.stat(layout.conf).st_mtime_ns == hour_ago, "a file was made or removed in conf"
            assert not made, f"a copy was made: {made}"
        elif trace is not None:
            # Readable by nobody else from its first moment: no one may open
            # it before it gets the file's own permissions.
            assert made and all(mode == "0600" for _, mode in made), f"the copy was made {made}"
    return check


for _name, _before, _after in SWITCH_TABLE:
    case("switch." + _name)(make_switch_case(_before, _after))


ACCESS_TIMES = [
    # name, the file's owner, who runs the tool, whether the access time stays.
    # Only the owner (or root) may move the modification time alone; a writer
    # who is not the owner may only set both times to now.
    ("owner-root", 0, None, True),
    ("owner", NOBODY, NOBODY, True),
    ("writer-not-owner", 0, NOBODY, False),
]


def make_access_time_case(owner, user, access_time_kept):
    def check(layout):
        if user is not None or owner != 0:
            require_root()
        layout.write(b"a: 1\n")
        os.chown(layout.file, owner, owner)
        os.chmod(layout.file, 0o666)
        # An access time an hour ahead, past the change time that setting it
        # moves: a read under relatime or noatime leaves it as it is.
        hour = 3600 * 10**9
        ahead, behind = time.time_ns() + hour, time.time_ns() - hour
        os.utime(layout.file, ns=(ahead, behind))
        layout.read()
        if os.stat(layout.file).st_atime_ns != ahead:
            raise Skip("this mount moves the access time on every read (strictatime)")
        started = time.time_ns()
        expect_success(layout.run(user=user))
        now = os.stat(layout.file)
        assert layout.read() == b"a: 1\n"
        assert started - 10**9 < now.st_mtime_ns <= time.time_ns(), \
            f"the modification time is {now.st_mtime_ns}, not now"
        if access_time_kept:
            assert now.st_atime_ns == ahead, f"the access time moved: {now.st_atime_ns}, not {ahead}"
        else:
            assert started - 10**9 < now.st_atime_ns <= time.time_ns(), \
                f"the access time is {now.st_atime_ns}: neither kept nor now"
        layout.expect_no_leftovers()
    return check


for _name, _owner, _user, _kept in ACCESS_TIMES:
    case("switch.nothing-to-switch.access-time." + _name, platforms=("posix",))(
        make_access_time_case(_owner, _user, _kept))


# --- What a user sees ---------------------------------------------------------

@case("runs.second-run-changes-nothing")
def _(layout):
    layout.write(b"a\n" + DISABLED + b"\n")
    expect_success(layout.run())
    expect_success(layout.run())
    assert layout.read() == b"a\n" + ENABLED + b"\n"


@case("runs.each-run-switches-the-next")
def _(layout):
    layout.write(DISABLED + b"\n" + DISABLED + b"\n")
    expect_success(layout.run())
    assert layout.read() == ENABLED + b"\n" + DISABLED + b"\n"
    expect_success(layout.run())
    assert layout.read() == ENABLED + b"\n" + ENABLED + b"\n"


@case("runs.arguments-and-environment-ignored")
def _(layout):
    layout.write(DISABLED)
    env = dict(os.environ, TOLVANE_CONF="/nonexistent", HOME="/nonexistent")
    expect_success(layout.run(args=["--dry-run", "-n", "../other.yml"], env=env))
    assert layout.read() == ENABLED


def version():
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "CMakeLists.txt")) as f:
        return re.search(r"^project\(enable-internal-db VERSION ([0-9.]+)", f.read(), re.M).group(1)


def printed(run):
    """Standard output as lines end on POSIX: Windows writes text with CRLF."""
    if TOOL.platform == "windows":
        assert re.search(rb"(?<!\r)\n", run.stdout) is None, f"a line without CR on Windows: {run}"
        return run.stdout.replace(b"\r\n", b"\n")
    return run.stdout


def expect_help(run):
    text = printed(run)
    sep = "\\" if TOOL.platform == "windows" else "/"
    config = f"..{sep}conf{sep}tolvane.yml".encode()
    assert text.startswith(b"Usage: enable-internal-db") and config in text and text.endswith(b"\n"), run
    for told in (b"--help", b"--version", b"Exit status", b"  0  ", b"  1  ", b"README"):
        assert told in text, f"the help does not tell {told!r}: {run}"


def copyright_line():
    """The line naming the holder: the release's year, the holder set in
    cmake/release.cmake."""
    top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    with open(os.path.join(top, "cmake", "release.cmake")) as f:
        holder = re.search(r'^set\(EIDB_COPYRIGHT_HOLDER "([^"]+)"\)$', f.read(), re.M).group(1)
    with open(os.path.join(top, "CHANGELOG.md"), encoding="utf-8") as f:
        year = re.search(r"^## \[%s\] - (\d{4})-" % re.escape(version()), f.read(), re.M).group(1)
    return f"Copyright {year} {holder}"


def expect_version(run):
    assert printed(run) == f"enable-internal-db {version()}\n{copyright_line()}\n".encode(), run


ASKED = [
    # name, arguments, what standard output must be
    ("help", ["--help"], expect_help),
    ("h", ["-h"], expect_help),
    ("version", ["--version"], expect_version),
    ("V", ["-V"], expect_version),
    ("help-among-others", ["-n", "--help", "x"], expect_help),
    ("first-asked-decides", ["-V", "--help"], expect_version),
]


def make_asked_case(args, expect):
    def check(layout):
        # Times the system would move on a read (relatime: an access time
        # older than the modification time) or on any write.
        layout.write(b"a: 1\n" + DISABLED + b"\n")
        os.utime(layout.file, ns=(time.time_ns() - 3 * 86400 * 10**9, time.time_ns() - 2 * 86400 * 10**9))
        was = os.stat(layout.file)
        run, trace = traced_where_possible(layout, "open,openat,openat2,creat", args=args)
        assert run.status == 0 and run.stderr == b"", f"expected status 0 and nothing on stderr, got {run}"
        expect(run)
        now = os.stat(layout.file)
        assert layout.read() == b"a: 1\n" + DISABLED + b"\n", "the file was edited"
        assert (now.st_ino, now.st_atime_ns, now.st_mtime_ns, now.st_ctime_ns) == \
            (was.st_ino, was.st_atime_ns, was.st_mtime_ns, was.st_ctime_ns), "the file's times moved"
        layout.expect_no_leftovers()
        opened = [line for line in trace or [] if "tolvane" in line or "conf" in line]
        assert not opened, f"opened: {opened}"
        # Where there is no conf/ at all, too: nothing is looked for.
        run = layout.run(args=args, cwd="/")
        assert run.status == 0 and run.stderr == b"", run
        expect(run)
    return check


for _name, _args, _expect in ASKED:
    case("asks." + _name)(make_asked_case(_args, _expect))
# How Windows users ask a command for help.
case("asks.slash-question-mark", platforms=("windows",))(make_asked_case(["/?"], expect_help))


OTHER_ARGUMENTS = [["--dry-run"], ["-v"], ["help"], ["--helpme"], ["-H"], ["--"], ["-hV"], [""]]


@case("asks.anything-else-still-edits")
def _(layout):
    # "/?" asks for help on Windows only; elsewhere it is a path like any other.
    for args in OTHER_ARGUMENTS + ([["/?"]] if TOOL.platform == "posix" else []):
        layout.write(DISABLED)
        expect_success(layout.run(args=args))
        assert layout.read() == ENABLED, f"{args}: not edited"


UNWRITABLE_STDOUT = [
    # name, what stdout is (None: closed), the system's reason
    ("full-disk", "/dev/full", "No space left on device"),
    ("closed", None, "Bad file descriptor"),
]


def make_unwritable_help_case(stdout, reason):
    def check(layout):
        # Status 1 and a line, as GNU tools say it, and still no edit.
        layout.write(DISABLED)
        command = TOOL.command(args=["--help"])
        with open(stdout or os.devnull, "wb") as out:
            if stdout is None:
                command = ["sh", "-c", 'exec "$@" >&-', "sh", *command]
            p = subprocess.run(command, cwd=layout.bin, stdout=out, stderr=subprocess.PIPE,
                               stdin=subprocess.DEVNULL, timeout=60)
        assert (p.returncode, p.stderr) == (1, f"enable-internal-db: write error: {reason}\n".encode()), p
        assert layout.read() == DISABLED
    return check


for _name, _stdout, _reason in UNWRITABLE_STDOUT:
    case(f"asks.help-that-cannot-be-written.{_name}", platforms=("posix",))(
        make_unwritable_help_case(_stdout, _reason))


@case("runs.working-directory-decides-not-the-executable")
def _(layout):
    elsewhere = Layout(TOOL)
    try:
        elsewhere.write(DISABLED)
        copy = os.path.join(elsewhere.bin, os.path.basename(TOOL.binary))
        shutil.copy2(TOOL.binary, copy)
        layout.write(DISABLED)
        expect_success(layout.run(binary=copy))
        assert layout.read() == ENABLED
        assert elsewhere.read() == DISABLED, "edited the file beside the executable"
    finally:
        elsewhere.cleanup()


@case("runs.large-file")
def _(layout):
    # Bigger than one huge page, the section near the end.
    body = b"# filler line\n" * 400_000
    layout.write(body + DISABLED + b"\n")
    expect_success(layout.run())
    assert layout.read() == body + ENABLED + b"\n"
    layout.expect_no_leftovers()


# The README's figure for the static release binary: the file's size
# (rounded up to whole 2 MiB huge pages from 2 MiB on) plus at most 1.5 MiB.
# Linked dynamically, the loader and the C++ library add about 2 MiB more.
PEAK_MEMORY_OVER_SIZE = 3 << 19
DYNAMIC_LIBRARIES = 2 << 20
HUGE_PAGE = 2 << 20


def linked_statically(binary):
    p = subprocess.run(["readelf", "-l", binary], capture_output=True)
    return p.returncode == 0 and b"INTERP" not in p.stdout


@case("runs.peak-memory", platforms=("posix",))
def _(layout):
    if TOOL.sanitized:
        raise Skip("the sanitizers' memory would be counted with the tool's")
    if TOOL.launcher:
        raise Skip("the emulator's memory would be counted with the tool's")
    if not os.path.exists("/usr/bin/time"):
        raise Skip("/usr/bin/time is not installed (Debian: time)")
    over = PEAK_MEMORY_OVER_SIZE + (0 if linked_statically(TOOL.binary) else DYNAMIC_LIBRARIES)
    for size in (4096, (1 << 20) + 1, HUGE_PAGE + 1, (8 << 20) + 1, (32 << 20) + 1):
        head = b"a: 1\n" + DISABLED + b"\n"
        layout.write(head + b"#" * (size - len(head)))
        # time's own process is the tool's after exec: none of this
        # script's memory is counted.
        run = layout.run(wrap=("/usr/bin/time", "-f", "%M", "--"))
        peak = int(run.stderr.split()[-1]) * 1024
        assert run.status == 0 and layout.read().startswith(b"a: 1\n" + ENABLED + b"\n#"), run
        pages = HUGE_PAGE if size >= HUGE_PAGE else 4096
        held = -(-size // pages) * pages
        assert peak <= held + over, \
            f"{size} bytes: peak {peak / 2**20:.2f} MiB, more than {held / 2**20:.2f} + {over / 2**20} MiB"


# --- What an in-place write kept, a safe replace keeps too -------------------

OWNERS = [
    # name, owner, group. Each differs from the new copy's (root's) in the
    # owner, the group or both: each must be given.
    ("permission-bits-and-owner", NOBODY, NOBODY),
    ("permission-bits-and-group", 0, NOBODY),
    ("permission-bits-and-owner-not-group", NOBODY, 0),
]


def make_owner_case(owner, group):
    def check(layout):
        require_root()
        layout.write(DISABLED)
        os.chown(layout.file, owner, group)
        os.chmod(layout.file, 0o640)
        expect_success(layout.run())
        st = os.stat(layout.file)
        assert (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid) == (0o640, owner, group), st
        assert layout.read() == ENABLED
    return check


for _name, _owner, _group in OWNERS:
    case("keeps." + _name, platforms=("posix",))(make_owner_case(_owner, _group))


# --- Metadata a rename must carry over to the new file -----------------------
# The file has one name and the directory is writable, so a rename is open to
# the tool; whichever way it goes, the file must come out as it went in.

def inode_flags(path):
    """The flags lsattr shows (chattr's letters), or None where unsupported."""
    p = subprocess.run(["lsattr", "-d", path], capture_output=True)
    return p.stdout.split()[0].decode() if p.returncode == 0 and p.stdout else None


def metadata(path):
    st = os.stat(path)
    return {"mode": oct(stat.S_IMODE(st.st_mode)), "owner": (st.st_uid, st.st_gid),
            "xattrs": {n: os.getxattr(path, n) for n in sorted(os.listxattr(path))},
            "flags": inode_flags(path)}


def setxattr_or_skip(path, name, value, what):
    try:
        os.setxattr(path, name, value)
    except OSError as e:
        raise Skip(f"{what} not supported here: {e}")


def run_or_skip(command, what):
    require_tool(command[0])
    p = subprocess.run(command, capture_output=True)
    if p.returncode != 0:
        raise Skip(f"{what} not supported here: {p.stderr.decode(errors='replace').strip()}")


def set_id_bits(owner):
    def make(layout):
        require_root()
        os.chown(layout.file, owner, owner)
        os.chmod(layout.file, 0o6755)  # after chown, which clears them
    return make


def file_capability(layout):
    # cap_net_bind_service, effective: struct vfs_cap_data, revision 2.
    require_root()
    setxattr_or_skip(layout.file, "security.capability",
                     struct.pack("<5I", 0x02000001, 1 << 10, 0, 0, 0), "file capabilities")


def no_acl_from_directory_default(layout):
    # A new file made in conf would get this ACL and so let 65534 read.
    require_root()
    os.chmod(layout.file, 0o640)
    run_or_skip(["setfacl", "-d", "-m", f"u:{NOBODY}:rwx", layout.conf], "default ACLs")


def nobody_cannot_read(layout):
    p = subprocess.run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                        "cat", layout.file], capture_output=True)
    assert p.returncode != 0 and b"Permission denied" in p.stderr, \
        f"user {NOBODY} can read the file: {p}"


METADATA = [
    # name, what the file (or its directory) gets, a further check afterwards
    ("set-id-bits", set_id_bits(0), None),
    ("set-id-bits-of-another-owner", set_id_bits(NOBODY), None),
    ("file-capability", file_capability, None),
    ("inode-flags", lambda l: run_or_skip(["chattr", "+S", "+d", "+A", l.file], "inode flags"), None),
    ("access-acl", lambda l: run_or_skip(["setfacl", "-m", f"u:{NOBODY}:rw", l.file], "ACLs"), None),
    ("no-acl-from-directory-default", no_acl_from_directory_default, nobody_cannot_read),
    ("extended-attributes",
     lambda l: setxattr_or_skip(l.file, "user.origin", b"installer", "user xattrs"), None),
    ("trusted-extended-attributes",
     lambda l: (require_root(), setxattr_or_skip(l.file, "trusted.origin", b"installer",
                                                 "trusted xattrs")), None),
]


def make_metadata_case(make, then, linked):
    def check(layout):
        layout.write(b"a: 1\n" + DISABLED + b"\n")
        make(layout)
        if linked:
            # Rewritten in place: writing makes the system strip set-id bits
            # and capabilities, which must be put back.
            os.link(layout.file, os.path.join(layout.root, "backup.yml"))
        before = metadata(layout.file)
        expect_success(layout.run())
        assert layout.read() == b"a: 1\n" + ENABLED + b"\n", layout.read()
        after = metadata(layout.file)
        assert after == before, f"metadata changed: {before} -> {after}"
        layout.expect_no_leftovers()
        if then:
            then(layout)
    return check


for _name, _make, _then in METADATA:
    case("keeps." + _name, platforms=("posix",))(make_metadata_case(_make, _then, False))
    case("keeps.in-place." + _name, platforms=("posix",))(make_metadata_case(_make, _then, True))


@case("keeps.trusted-extended-attributes-only-as-root", platforms=("posix",))
def _(layout):
    # trusted.* attributes are hidden from every user but root (CAP_SYS_ADMIN):
    # an owner who is not root cannot see them to carry them, so a rename
    # drops them. A rewrite in place keeps the inode and so keeps them.
    require_root()
    require_rename_path()
    outcomes = {}
    for linked in (False, True):
        layout.write(b"a: 1\n" + DISABLED + b"\n")
        os.chown(layout.file, NOBODY, NOBODY)
        os.chown(layout.conf, NOBODY, NOBODY)
        setxattr_or_skip(layout.file, "trusted.origin", b"installer", "trusted xattrs")
        link = os.path.join(layout.root, "backup.yml")
        if linked:
            os.link(layout.file, link)
        expect_success(layout.run(user=NOBODY))
        assert layout.read() == b"a: 1\n" + ENABLED + b"\n", layout.read()
        outcomes["in place" if linked else "renamed"] = "trusted.origin" in os.listxattr(layout.file)
        layout.expect_no_leftovers()
        if linked:
            os.unlink(link)
    assert outcomes == {"renamed": False, "in place": True}, \
        f"whether trusted.origin is still there: {outcomes}"


IN_PLACE_PRIVILEGES = [
    # name, the file's owner and group (mode 6755, a second hard link), and
    # whether the user who owns it, running the tool, can give the bits back.
    # The system strips them when that user writes the file.
    ("set-id-bits-kept-by-their-owner", (NOBODY, NOBODY), True),
    # Not in the file's group: its set-group-ID bit cannot be set again, so
    # the file is left alone before its first byte changes.
    ("set-id-bits-that-could-not-be-given-back", (NOBODY, 0), False),
]


def expect_set_id_refused(run, layout, before):
    """Nothing written: the set-id bits could not have been put back."""
    expect_failure(run, "cannot rewrite in place", "Operation not permitted")
    assert layout.read() == before, layout.read()


def make_in_place_privileges_case(owners, restorable):
    def check(layout):
        require_root()
        before = b"a: 1\n" + DISABLED + b"\n"
        layout.write(before)
        os.chown(layout.file, *owners)
        os.chmod(layout.file, 0o6755)
        os.link(layout.file, os.path.join(layout.root, "backup.yml"))
        was = metadata(layout.file)
        run = layout.run(user=NOBODY)
        if restorable:
            expect_success(run)
            assert layout.read() == b"a: 1\n" + ENABLED + b"\n", layout.read()
        else:
            expect_set_id_refused(run, layout, before)
        assert metadata(layout.file) == was, f"metadata changed: {was} -> {metadata(layout.file)}"
        layout.expect_no_leftovers()
    return check


for _name, _owners, _restorable in IN_PLACE_PRIVILEGES:
    case("keeps.in-place." + _name, platforms=("posix",))(
        make_in_place_privileges_case(_owners, _restorable))


SYMLINKS = [
    # name, the links from conf/tolvane.yml on (name, target), each relative
    # to its own directory
    ("symlink-is-followed", [("conf/tolvane.yml", "../real/settings.yml")]),
    ("symlink-chain-is-followed", [("conf/tolvane.yml", "../links/a.yml"),
                                   ("links/a.yml", "../real/settings.yml")]),
]


def make_symlink_case(links):
    def check(layout):
        real_dir = os.path.join(layout.root, "real")
        os.makedirs(os.path.join(layout.root, "links"))
        os.mkdir(real_dir)
        real = os.path.join(real_dir, "settings.yml")
        layout.write(b"x: 1\n" + DISABLED, real)
        for name, target in links:
            os.symlink(target, os.path.join(layout.root, name))
        expect_success(layout.run())
        for name, target in links:
            path = os.path.join(layout.root, name)
            assert os.path.islink(path) and os.readlink(path) == target, f"{name} is no longer the link"
        assert layout.read(real) == b"x: 1\n" + ENABLED
        for directory in ("conf", "links", "real"):
            layout.expect_no_leftovers(os.path.join(layout.root, directory))
    return check


for _name, _links in SYMLINKS:
    case("keeps." + _name)(make_symlink_case(_links))


# --- Links another account made: followed only where trusted ----------------
# Root runs the tool; conf/ belongs to the companion's user (nobody here), who
# makes links there. A link is followed only where its owner is root, the
# user running the tool, or the owner of what it leads to.

def as_user(user, *command):
    subprocess.run(["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", *command],
                   check=True, stdin=subprocess.DEVNULL, capture_output=True)


def users_conf(layout, user=NOBODY):
    """conf/, and ROOT itself (where conf could be replaced), the user's."""
    require_root()
    require_tool("setpriv")
    os.chown(layout.root, user, user)
    os.chown(layout.conf, user, user)


def root_place(layout, name, data, mode=0o644):
    """A root-owned file in a root-owned directory beside the layout, its
    access time set behind its modification time, so that a read shows."""
    directory = os.path.join(layout.root, "root-only")
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, name)
    layout.write(data, path)
    os.chmod(path, mode)
    st = os.stat(path)
    os.utime(path, ns=(st.st_mtime_ns - 10_000_000_000, st.st_mtime_ns))
    return path


def untouched_state(path):
    """Bytes, inode and the three times, read without moving the access time."""
    st = os.stat(path)
    fd = os.open(path, os.O_RDONLY | os.O_NOATIME)
    try:
        data = b""
        while chunk := os.read(fd, 1 << 20):
            data += chunk
    finally:
        os.close(fd)
    return data, st.st_ino, st.st_mtime_ns, st.st_ctime_ns, st.st_atime_ns


def link_to_root_file(data, mode=0o644, hard_linked=False):
    def arrange(layout):
        target = root_place(layout, "settings.yml", data, mode)
        if hard_linked:
            os.link(target, target + ".bak")
        as_user(NOBODY, "ln", "-s", target, layout.file)
        return target, layout.file, None
    return arrange


def private_program(layout):
    """A copy of the binary for one run: a fault must not damage the build's."""
    program = os.path.join(layout.root, os.path.basename(TOOL.binary))
    shutil.copy2(TOOL.binary, program)
    # Read after its last change: running it leaves its access time alone.
    os.utime(program, ns=(time.time_ns() + 60_000_000_000, os.stat(program).st_mtime_ns))
    return program


def link_to_the_program(layout):
    as_user(NOBODY, "ln", "-s", "/proc/self/exe", layout.file)
    program = private_program(layout)
    return program, layout.file, program


def conf_is_their_link(layout):
    os.rmdir(layout.conf)
    target = root_place(layout, "tolvane.yml", b"a: 1\n" + DISABLED + b"\n")
    as_user(NOBODY, "ln", "-s", os.path.dirname(target), layout.conf)
    return target, layout.conf, None


def through_their_link(layout):
    # Root's own link leads through one of theirs.
    target = root_place(layout, "settings.yml", b"a: 1\n" + DISABLED + b"\n")
    links = os.path.join(layout.root, "links")
    as_user(NOBODY, "mkdir", links)
    as_user(NOBODY, "ln", "-s", target, os.path.join(links, "a.yml"))
    os.symlink("../links/a.yml", layout.file)
    return target, os.path.join(links, "a.yml"), None


THEIR_LINKS = [
    # name, how to lay it out: returns the file it leads to, the link the
    # line must name, and the binary to run where it is not the build's
    ("to-the-running-program", link_to_the_program),
    ("to-a-root-file-with-the-section", link_to_root_file(b"a: 1\n" + DISABLED + b"\n")),
    ("to-a-root-file-with-the-section-in-place",
     link_to_root_file(b"a: 1\n" + DISABLED + b"\n", hard_linked=True)),
    ("to-a-root-only-file-without-the-section", link_to_root_file(b"a: 1\n", 0o600)),
    ("as-conf-itself", conf_is_their_link),
    ("met-on-the-way", through_their_link),
]


def make_their_link_case(arrange):
    def check(layout):
        users_conf(layout)
        target, link, program = arrange(layout)
        before = untouched_state(target)
        listing = sorted(os.listdir(os.path.dirname(target)))
        run = layout.run(binary=program)
        expect_failure(run, f"not following the link {os.path.realpath(os.path.dirname(link))}/"
                            f"{os.path.basename(link)}",
                       "it belongs to another user, who owns neither what it points to nor this run")
        assert untouched_state(target) == before, "the file the link leads to was touched"
        assert sorted(os.listdir(os.path.dirname(target))) == listing, "a copy was left beside it"
        assert os.path.islink(link), "the link was replaced"
    return check


for _name, _arrange in THEIR_LINKS:
    case("refuses.their-link." + _name, platforms=("posix",))(make_their_link_case(_arrange))


def hard_link_as(user, target, path):
    # Another user's second name for a file it may not write: only where the
    # kernel does not protect hard links.
    as_user(user, "ln", target, path)


HARD_LINKS = [
    # name, what the user links into conf: root's file, or root's own
    # symbolic link to it (owned by root, so trusted by its owner alone)
    ("to-a-root-file", False),
    ("to-roots-own-link", True),
]


# A mount namespace where the kernel's settings cannot be read: /proc/sys
# masked, as container runtimes mask it, or no /proc at all.
HIDING_SETTINGS = {
    "proc-sys-masked": ["unshare", "-m", "sh", "-c", 'mount -t tmpfs none /proc/sys && exec "$@"', "sh"],
    "without-proc": ["unshare", "-m", "sh", "-c", 'mount -t tmpfs none /proc && exec "$@"', "sh"],
}


def make_their_hard_link_case(to_link, hiding=None):
    def check(layout):
        if hiding and (emulated() or TOOL.sanitized):
            raise Skip("the emulator's or the sanitizer's runtime needs /proc")
        users_conf(layout)
        target = root_place(layout, "settings.yml", b"a: 1\n" + DISABLED + b"\n")
        named = target
        if to_link:
            named = os.path.join(os.path.dirname(target), "link.yml")
            os.symlink(target, named)
        with Sysctl("fs.protected_hardlinks", 0, Skip):
            hard_link_as(NOBODY, named, layout.file)
            before = untouched_state(target)
            listing = sorted(os.listdir(os.path.dirname(target)))
            run = layout.run(wrap=HIDING_SETTINGS.get(hiding, []))
        # Without /proc the directory holding the link cannot be named.
        where = "" if hiding == "without-proc" else f"{os.path.realpath(layout.conf)}/"
        setting = "cannot be read" if hiding else "is 0"
        expect_failure(run, f"not following the link {where}tolvane.yml",
                       "it is a second name for a file, in a directory another user controls, "
                       f"where anyone may link any file{' for all this run can tell' if hiding else ''} "
                       f"(fs.protected_hardlinks {setting})")
        assert untouched_state(target) == before, "the file was touched"
        assert sorted(os.listdir(os.path.dirname(target))) == listing
        layout.expect_no_leftovers()
    return check


for _name, _to_link in HARD_LINKS:
    case("refuses.their-hard-link." + _name, platforms=("posix",))(
        make_their_hard_link_case(_to_link))
    for _hiding in HIDING_SETTINGS:
        case(f"refuses.their-hard-link.{_name}.{_hiding}", platforms=("posix",))(
            make_their_hard_link_case(_to_link, _hiding))


@contextlib.contextmanager
def skewfs_mounted(layout, *options, second_name=None):
    """conf/ served by skewfs with `options` from ROOT/server, which holds the
    file to switch (and, where given, a `second_name` for it, which makes
    the run rewrite it in place), for a `with`: the backing directory, the
    file as the server holds it, and its state (bytes, inode, times) before.
    Unmounted after, lazily: a server that stopped answering may still hold
    a request."""
    require_root()
    if TOOL.skewfs is None:
        raise Skip("no skewfs (libfuse3) was built")
    require_tool("fusermount3")
    backing = os.path.join(layout.root, "server")
    os.mkdir(backing)
    served = os.path.join(backing, "tolvane.yml")
    layout.write(SWITCHABLE, served)
    if second_name is not None:
        os.link(served, os.path.join(backing, second_name))
    before = untouched_state(served)
    p = subprocess.run([TOOL.skewfs, backing, layout.conf, *options], capture_output=True)
    if p.returncode != 0:
        raise Skip(f"cannot mount skewfs: {p.stderr.decode(errors='replace').strip()}")
    try:
        yield backing, served, before
    finally:
        subprocess.run(["fusermount3", "-u", "-z", layout.conf], check=False)


def run_on_skewfs(layout, *options, second_name=None):
    """The run on skewfs_mounted(...), the file as the server holds it, and
    its state before."""
    with skewfs_mounted(layout, *options, second_name=second_name) as (backing, served, before):
        run = layout.run()
    assert sorted(os.listdir(backing)) == sorted(["tolvane.yml"] + [second_name] * (second_name is not None)), \
        os.listdir(backing)
    return run, served, before


@case("refuses.to-lose-a-change-within-a-slow-servers-tick", platforms=("posix",))
def _(layout):
    # conf/ on a server whose clock is 10 s behind ours, in whole seconds;
    # another client changes a byte right after the tool's read, within the
    # same second as the change before: nothing in the stamp tells, and by
    # our clock the file looks old. Only the bytes can tell; they must be
    # compared, and their change kept.
    run, served, before = run_on_skewfs(layout, "--behind", "10", "--change", "tolvane.yml")
    expect_failure(run, "changed by another program while being edited; nothing was written", None)
    assert layout.read(served) == b"X" + SWITCHABLE[1:], "their change was lost"
    assert os.stat(served).st_ino == before[1], "replaced"


@case("signals.ones-its-caller-blocked-stay-blocked-off-a-local-disk", platforms=("posix",))
def _(layout):
    # Started with SIGTERM blocked and already pending (a caller that holds
    # it off): off a local disk, where a thread of ours waits for the signals
    # that end us, that one must stay the caller's and the run go on.
    if TOOL.launcher:
        raise Skip("a signal for the tool would reach its emulator")

    def pending_term():
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
        os.kill(os.getpid(), signal.SIGTERM)
    with skewfs_mounted(layout) as (backing, served, before):
        run = layout.run(preexec=pending_term)
    expect_success(run)
    assert layout.read(served) == SWITCHABLE.replace(DISABLED, ENABLED, 1)


@case("signals.off-a-local-disk.ignored-hangup-stays-ignored", platforms=("posix",))
def _(layout):
    # Run under nohup off a local disk: the thread that takes the signals
    # that end us must leave an ignored one alone.
    with skewfs_mounted(layout) as (backing, served, before):
        run = run_paused(layout, "pause-copy-flush", send(signal.SIGHUP), EIDB_FAULT_SECONDS="1",
                         preexec=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
    expect_success(run)
    assert layout.read(served) == SWITCHABLE.replace(DISABLED, ENABLED, 1)


@case("signals.off-a-local-disk.termination-waits-for-the-rewrite-then-ends-the-run", platforms=("posix",))
def _(layout):
    # Off a local disk a thread of ours takes the signals that end us: one
    # that comes while the file is half rewritten must wait until it is
    # whole, then end the run.
    with skewfs_mounted(layout, second_name="backup.yml") as (backing, served, before):
        run = run_paused(layout, "pause-truncate", send(signal.SIGTERM), EIDB_FAULT_SECONDS="1")
    assert (run.status, run.stdout, run.stderr) == (-signal.SIGTERM, b"", b""), run
    assert layout.read(served) == SWITCHABLE.replace(DISABLED, ENABLED, 1), "the file is not whole"


LYING_FILE_SYSTEMS = [
    # name, how it lies, and what the line says
    ("rename", "--lie-rename", "cannot put the new copy in its place",
     "the file system said it was done, but it was not"),
    ("write", "--lie-write", "cannot write the new copy",
     "the file system said it was written, but it holds other bytes"),
]


def make_lying_file_system_case(lie, what, reason):
    def check(layout):
        # A file system that says done where it did nothing: status 0 then
        # would mean the old text at the name, or an empty file.
        run, served, before = run_on_skewfs(layout, lie)
        expect_failure(run, what, reason)
        # Bytes, inode and modification time as they were.
        assert untouched_state(served)[:3] == before[:3], "the file changed"
    return check


for _name, _lie, _what, _reason in LYING_FILE_SYSTEMS:
    case(f"refuses.to-believe-a-file-system-that-lies.{_name}", platforms=("posix",))(
        make_lying_file_system_case(_lie, _what, _reason))


@case("refuses.to-believe-a-file-system-that-lies.in-place", platforms=("posix",))
def _(layout):
    # A second name keeps the file in place; every write is said done and
    # nothing is stored, so the cut that ends the rewrite is the only change
    # that lands, and putting the old end back is a lie too. Status 0, or
    # "the old text is back", would hide a file one byte short.
    run, served, before = run_on_skewfs(layout, "--lie-write", second_name="second-name.yml")
    assert run.status == 1 and run.stdout == b"", run
    expect_failure(run, "cannot rewrite in place, nor put the old text back",
                   "the file system said it was written, but it holds other bytes")
    # What landed: the cut, and the zeros that lengthening it back gave.
    assert layout.read(served) == SWITCHABLE[:-1] + b"\0", layout.read(served)
    assert os.stat(served).st_ino == before[1], "replaced"


STALLS = [
    # name, the last call the server answers, whether it answers again
    # soon after the signal, and whether a copy exists by then
    ("before-the-read", ["open", "tolvane.yml"], False, False),
    ("copy-flush.server-back", ["write", "copy"], True, True),
    ("copy-flush.server-gone", ["write", "copy"], False, True),
    ("copy-read-back.server-gone", ["fsync", "copy"], False, True),
    # Where no thread may be made, handlers remove the copy, once the
    # server answers again.
    ("copy-flush.server-back.without-threads", ["write", "copy"], True, True),
]


def make_stall_case(last_answered, comes_back, copy_made, without_threads):
    def check(layout):
        # A server that stops answering: what the tool asks next waits in
        # the kernel for ever, where only a signal that kills ends the wait.
        # SIGTERM must still end the run, as it ends any program's, with the
        # file as it was. The copy goes once the server answers again; where
        # it never does, nothing can remove it, and the run still ends.
        if without_threads and (TOOL.seccomp is None or emulated()):
            raise Skip("no seccomp loader here, or the filter would apply to qemu-user's own calls")
        marker = layout.conf + ".stalled"
        with skewfs_mounted(layout, "--stall-after", *last_answered) as (backing, served, before):
            try:
                # The kernel asks the server to flush at every close, until it
                # says it has no such thing: that too would wait for ever, as
                # the killed process closes its files. Asked once here, it is not.
                layout.write(b"", os.path.join(backing, "warm-up"))
                with open(os.path.join(layout.conf, "warm-up"), "rb"):
                    pass
                wrap = [TOOL.seccomp, "EPERM", "clone,clone3", "--"] if without_threads else []
                tool = subprocess.Popen([*wrap, *TOOL.command()], cwd=layout.bin, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                for _ in range(200):
                    if os.path.exists(marker) or tool.poll() is not None:
                        break
                    time.sleep(0.05)
                assert os.path.exists(marker), f"never stalled: {tool.poll()}"
                time.sleep(0.2)  # well inside the wait
                tool.send_signal(signal.SIGTERM)
                if comes_back:
                    time.sleep(0.3)
                    os.unlink(marker)
                try:
                    stdout, stderr = tool.communicate(timeout=10)
                except subprocess.TimeoutExpired:
                    tool.kill()
                    tool.communicate()
                    raise AssertionError("SIGTERM did not end a run that waits on the file system")
            finally:
                if os.path.exists(marker):
                    os.unlink(marker)  # the server answers again
                time.sleep(0.1)
        assert tool.returncode == -signal.SIGTERM, tool.returncode
        assert stdout == b"" and stderr == b"", (stdout, stderr)
        left = sorted(os.listdir(backing))
        if copy_made and not comes_back:
            assert len(left) == 3 and ".enable-internal-db-" in left[0], left
        else:
            assert left == ["tolvane.yml", "warm-up"], left
        # Bytes, inode and modification time as they were.
        assert untouched_state(served)[:3] == before[:3], "the file changed"
    return check


for _name, _last, _back, _copy in STALLS:
    case(f"signals.end-a-wait-the-file-system-never-answers.{_name}", platforms=("posix",))(
        make_stall_case(_last, _back, _copy, _name.endswith(".without-threads")))


class UserFuseMounts:
    """Lets any user mount FUSE file systems that others may enter, as
    Debian's /etc/fuse.conf with user_allow_other and a /dev/fuse of mode
    0666 do, for a `with`; then puts both back."""

    def __enter__(self):
        with open("/etc/fuse.conf", "rb") as f:
            self.conf = f.read()
        self.mode = stat.S_IMODE(os.stat("/dev/fuse").st_mode)
        with open("/etc/fuse.conf", "ab") as f:
            f.write(b"\nuser_allow_other\n")
        os.chmod("/dev/fuse", 0o666)
        return self

    def __exit__(self, *_):
        with open("/etc/fuse.conf", "wb") as f:
            f.write(self.conf)
        os.chmod("/dev/fuse", self.mode)


@case("refuses.their-link.on-their-own-fuse-mount", platforms=("posix",))
def _(layout):
    # The other user mounts a FUSE file system of their own on the conf/
    # they own, letting others in; in it, tolvane.yml is their link to a
    # root file, and the file system says that link is root's. The kernel
    # does not vouch for what such a file system says: its links are its
    # mounter's.
    users_conf(layout)
    if TOOL.skewfs is None:
        raise Skip("no skewfs (libfuse3) was built")
    require_tool("fusermount3")
    if not os.path.exists("/etc/fuse.conf") or not os.path.exists("/dev/fuse"):
        raise Skip("no /etc/fuse.conf or /dev/fuse")
    target = root_place(layout, "settings.yml", SWITCHABLE)
    backing = os.path.join(layout.root, "theirs")
    os.mkdir(backing)
    os.symlink(target, os.path.join(backing, "tolvane.yml"))
    os.lchown(os.path.join(backing, "tolvane.yml"), NOBODY, NOBODY)
    os.chown(backing, NOBODY, NOBODY)
    before = untouched_state(target)
    with UserFuseMounts():
        p = subprocess.run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                            TOOL.skewfs, backing, layout.conf, "--owner", "0", "--allow-other"],
                           capture_output=True)
        if p.returncode != 0:
            raise Skip(f"the other user cannot mount FUSE here: {p.stderr.decode(errors='replace').strip()}")
        try:
            assert os.lstat(layout.file).st_uid == 0, "the file system does not forge the owner"
            run = layout.run()
        finally:
            subprocess.run(["fusermount3", "-u", layout.conf], check=False)
    expect_failure(run, f"not following the link {os.path.realpath(layout.conf)}/tolvane.yml",
                   "it lies on a file system another user mounted, who may say it is anyone's")
    assert untouched_state(target) == before, "the root file was touched"


# A careless install, to let a service user run it: the binary set-uid or
# set-gid root, or given a capability. The user would pick the working
# directory, its links and when to signal the run.
BORROWED_PRIVILEGES = [
    ("set-user-id-root", lambda binary: os.chmod(binary, 0o4755)),
    ("set-group-id-root", lambda binary: os.chmod(binary, 0o2755)),
    ("file-capability",
     lambda binary: run_or_skip(["setcap", "cap_dac_override+ep", binary], "file capabilities")),
]

REFUSING_BORROWED_PRIVILEGES = (
    b"enable-internal-db: refusing to run with privileges its user does not have (installed "
    b"set-user-ID, set-group-ID or with file capabilities); run it as root, or as the owner of "
    b"../conf/tolvane.yml\n")


def make_borrowed_privileges_case(install):
    def check(layout):
        require_root()
        if emulated() or TOOL.sanitized:
            raise Skip("the emulator or the sanitizer's runtime would hold the privileges")
        # Root's layout, which the user may not write.
        layout.write(SWITCHABLE)
        directory = tempfile.mkdtemp(prefix="eidb-installed-", dir=layout.root)
        os.chmod(directory, 0o755)
        binary = os.path.join(directory, os.path.basename(TOOL.binary))
        shutil.copy2(TOOL.binary, binary)
        install(binary)
        was = untouched_state(layout.file)
        for args in ((), ("--help",)):
            run = layout.run(args=args, user=NOBODY, binary=binary)
            assert (run.status, run.stdout, run.said) == (1, b"", REFUSING_BORROWED_PRIVILEGES), run
        assert untouched_state(layout.file) == was, "the file was touched"
        layout.expect_no_leftovers()
    return check


for _name, _install in BORROWED_PRIVILEGES:
    case(f"refuses.borrowed-privileges.{_name}", platforms=("posix",))(make_borrowed_privileges_case(_install))


@case("refuses.their-link.wherever-it-leads", platforms=("posix",))
def _(layout):
    # Whether something is there, in a directory only root may search, is
    # not told: the link is refused all the same.
    users_conf(layout)
    hidden = os.path.join(layout.root, "root-only")
    os.mkdir(hidden, 0o700)
    for name in ("there.yml", "not-there.yml"):
        layout.write(b"a: 1\n", os.path.join(hidden, "there.yml"))
        if os.path.lexists(layout.file):
            os.unlink(layout.file)
        as_user(NOBODY, "ln", "-s", os.path.join(hidden, name), layout.file)
        run = layout.run()
        expect_failure(run, f"not following the link {os.path.realpath(layout.conf)}/tolvane.yml",
                       "it belongs to another user, who owns neither what it points to nor this run")
        assert run.place == os.path.join(os.path.realpath(layout.bin), "..", "conf").encode(), run


@case("follows.trusted-link.ending-in-a-directory-of-its-own", platforms=("posix",))
def _(layout):
    # conf -> real-conf/. and real-conf/sub/..: the kernel reaches the file,
    # and so must the tool.
    real = os.path.join(layout.root, "real-conf")
    os.makedirs(os.path.join(real, "sub"))
    os.rmdir(layout.conf)
    layout.write(b"a: 1\n" + DISABLED + b"\n", os.path.join(real, "tolvane.yml"))
    for target in ("real-conf/.", "real-conf/sub/..", "real-conf/"):
        if os.path.lexists(layout.conf):
            os.unlink(layout.conf)
        os.symlink(target, layout.conf)
        layout.write(b"a: 1\n" + DISABLED + b"\n", os.path.join(real, "tolvane.yml"))
        expect_success(layout.run())
        assert layout.read(os.path.join(real, "tolvane.yml")) == b"a: 1\n" + ENABLED + b"\n", target


def root_link_in_their_conf(layout):
    target = root_place(layout, "settings.yml", b"a: 1\n" + DISABLED + b"\n")
    os.symlink(target, layout.file)
    return target


def their_link_to_their_file(layout):
    own = os.path.join(layout.root, "own")
    as_user(NOBODY, "mkdir", own)
    target = os.path.join(own, "settings.yml")
    as_user(NOBODY, "touch", target)
    layout.write(b"a: 1\n" + DISABLED + b"\n", target)
    as_user(NOBODY, "ln", "-s", "../own/settings.yml", layout.file)
    return target


TRUSTED_LINKS = [
    # name, how to lay it out: returns the file the link leads to
    ("roots-link-in-their-conf", root_link_in_their_conf),
    ("their-link-to-their-own-file", their_link_to_their_file),
]


def make_trusted_link_case(arrange):
    def check(layout):
        users_conf(layout)
        target = arrange(layout)
        owner = os.stat(target).st_uid
        expect_success(layout.run())
        assert layout.read(target) == b"a: 1\n" + ENABLED + b"\n"
        assert os.path.islink(layout.file), "the link was replaced"
        assert os.stat(target).st_uid == owner
        layout.expect_no_leftovers(os.path.dirname(target))
    return check


for _name, _arrange in TRUSTED_LINKS:
    case("follows.trusted-link." + _name, platforms=("posix",))(make_trusted_link_case(_arrange))


# --- The same rules for a user who is not root, and under each kernel setting ---
# fs.protected_symlinks decides whether another user's link in a shared
# sticky directory is followed; fs.protected_hardlinks whether a second name
# in a directory others may write tells who made it. Each case sets the one
# it depends on, and puts it back.

STICKY_REASON = "it lies in a shared sticky directory and is neither yours nor the directory owner's"
HARD_LINK_REASON = ("it is a second name for a file, in a directory another user controls, where "
                    "anyone may link any file (fs.protected_hardlinks is 0)")
LINK_TEXT = b"a: 1\n" + DISABLED + b"\n"


def their_own_file(layout, user=NOBODY):
    """A file of the user's in a directory of the user's beside conf."""
    directory = os.path.join(layout.root, "theirs")
    os.mkdir(directory)
    os.chown(directory, user, user)
    path = os.path.join(directory, "settings.yml")
    layout.write(LINK_TEXT, path)
    os.chown(path, user, user)
    return path


def roots_dangling_link(layout):
    users_conf(layout)
    os.symlink(os.path.join(layout.root, "gone.yml"), layout.file)
    return None, ("cannot open", "No such file or directory", "tolvane.yml is a link to a missing file")


def roots_link_to_their_file(layout):
    users_conf(layout)
    target = their_own_file(layout)
    os.symlink(target, layout.file)
    return target, None


def their_link_to_a_file_they_may_write(layout):
    users_conf(layout)
    target = root_place(layout, "settings.yml", LINK_TEXT, 0o666)
    as_user(NOBODY, "ln", "-s", target, layout.file)
    return target, None


def sticky_conf(mode, owner, setting, refused, link_owner=NOBODY):
    """conf/ with `mode`, owned by `owner`, holding `link_owner`'s link (by
    default another user's) to a file of that user's; fs.protected_symlinks
    at `setting`."""
    def arrange(layout):
        require_root()
        os.chmod(layout.root, 0o755)
        target = their_own_file(layout)
        os.chown(layout.conf, owner, owner)
        os.chmod(layout.conf, mode)
        os.symlink(target, layout.file)
        os.lchown(layout.file, link_owner, link_owner)
        return target, (f"not following the link {os.path.realpath(layout.conf)}/tolvane.yml",
                        STICKY_REASON) if refused else None
    return arrange, ("fs.protected_symlinks", setting)


def second_name(conf_mode, file_owner, refused):
    """conf/ of root's with `conf_mode`, holding a second name for a file of
    `file_owner`'s; fs.protected_hardlinks at 0."""
    def arrange(layout):
        require_root()
        os.chmod(layout.root, 0o755)
        os.chmod(layout.conf, conf_mode)
        if file_owner == 0:
            target = root_place(layout, "settings.yml", LINK_TEXT)
        else:
            target = their_own_file(layout, file_owner)
        os.link(target, layout.file)
        return target, (f"not following the link {os.path.realpath(layout.conf)}/tolvane.yml",
                        HARD_LINK_REASON) if refused else None
    return arrange, ("fs.protected_hardlinks", 0)


def their_file_in_roots_conf_with_a_second_name(layout):
    """Run by its owner: the user's file in root's conf/, with a second name
    in root's directory beside it; fs.protected_hardlinks at 0."""
    require_root()
    os.chmod(layout.root, 0o755)
    layout.write(LINK_TEXT)
    os.chown(layout.file, NOBODY, NOBODY)
    os.link(layout.file, os.path.join(layout.root, "backup.yml"))
    return layout.file, None


LINK_RULES = [
    # name, how to lay it out (returns the file the run edits and the line,
    # or None where it must succeed), the kernel setting it needs, who runs it
    ("as-a-user.roots-dangling-link-gives-the-real-reason", roots_dangling_link, None, NOBODY),
    ("as-a-user.roots-link-to-their-file-followed", roots_link_to_their_file, None, NOBODY),
    ("as-a-user.own-link-to-a-file-they-may-write-followed", their_link_to_a_file_they_may_write,
     None, NOBODY),
    ("protected-symlinks-1.their-link-in-a-shared-sticky-directory-refused",
     *sticky_conf(0o1777, 0, 1, refused=True), None),
    ("protected-symlinks-0.their-link-in-a-shared-sticky-directory-followed",
     *sticky_conf(0o1777, 0, 0, refused=False), None),
    ("protected-symlinks-1.their-link-in-a-sticky-directory-only-root-writes-followed",
     *sticky_conf(0o1755, 0, 1, refused=False), None),
    ("protected-symlinks-1.their-link-in-their-own-shared-sticky-directory-followed",
     *sticky_conf(0o1777, NOBODY, 1, refused=False), None),
    ("protected-symlinks-1.own-link-in-their-shared-sticky-directory-followed",
     *sticky_conf(0o1777, NOBODY, 1, refused=False, link_owner=0), None),
    ("protected-hardlinks-0.second-name-in-a-root-directory-followed-for-its-owner",
     their_file_in_roots_conf_with_a_second_name, ("fs.protected_hardlinks", 0), NOBODY),
    ("protected-hardlinks-0.their-file-linked-into-a-world-writable-directory-refused-for-root",
     *second_name(0o777, NOBODY, refused=True), None),
    ("protected-hardlinks-0.their-file-linked-into-a-group-writable-directory-refused-for-root",
     *second_name(0o775, NOBODY, refused=True), None),
    ("protected-hardlinks-0.roots-own-file-linked-into-a-world-writable-directory-followed",
     *second_name(0o777, 0, refused=False), None),
]


def make_link_rule_case(arrange, setting, user):
    def check(layout):
        require_root()
        require_tool("setpriv")
        with contextlib.ExitStack() as settings:
            if setting is not None:
                settings.enter_context(Sysctl(*setting, Skip))
            target, refusal = arrange(layout)
            before = untouched_state(target) if target else None
            owner = os.stat(target).st_uid if target else None
            linked = os.path.islink(layout.file)
            run = layout.run(user=user)
        if refusal is not None:
            expect_failure(run, *refusal)
            if target:
                assert untouched_state(target) == before, "the file was touched"
            return
        expect_success(run)
        assert layout.read(target) == LINK_TEXT.replace(DISABLED, ENABLED), "not switched"
        assert os.stat(target).st_uid == owner, "its owner changed"
        if linked:
            assert os.path.islink(layout.file), "the link was replaced"
        else:
            assert os.stat(layout.file).st_ino == os.stat(target).st_ino, "the second name was split off"
    return check


for _name, _arrange, _setting, _user in LINK_RULES:
    case("links." + _name, platforms=("posix",))(make_link_rule_case(_arrange, _setting, _user))


WHAT_NO_RUN_EDITS = [
    # name, where root's own link leads, the reason
    ("the-running-program", private_program, "it is this program's own executable"),
    ("a-proc-file", lambda l: "/proc/sys/kernel/hostname",
     "it is a kernel pseudo file (proc, sysfs or the like)"),
    ("a-sysfs-file", lambda l: "/sys/kernel/mm/transparent_hugepage/enabled",
     "it is a kernel pseudo file (proc, sysfs or the like)"),
]


def make_no_run_edits_case(target, reason):
    def check(layout):
        path = target(layout)
        if not os.path.exists(path):
            raise Skip(f"no {path} here")
        before = os.stat(path)
        os.symlink(path, layout.file)
        expect_failure(layout.run(binary=path if path.startswith(layout.root) else None),
                       "refusing to edit it", reason)
        after = os.stat(path)
        assert (after.st_ino, after.st_mtime_ns, after.st_size) == \
            (before.st_ino, before.st_mtime_ns, before.st_size), f"{path} changed"
    return check


for _name, _target, _reason in WHAT_NO_RUN_EDITS:
    case("refuses.whoever-links-to." + _name, platforms=("posix",))(
        make_no_run_edits_case(_target, _reason))


SWAPPED_LINKS = [
    # name, the look at the link after which it is swapped, and what then
    # comes of the run. The tool looks at the path before the read, before
    # the edit and right before the new copy takes the file's place: a later
    # look finds their new link and refuses it. After the last look, the
    # file the checked link led to is the one edited.
    ("before-the-read", 1, "refused"),
    ("before-the-edit", 2, "refused"),
    ("before-the-rename", 3, "edited"),
]


def make_swapped_link_case(when, outcome):
    def check(layout):
        # Their link to their own file is swapped for their link to root's,
        # right after the tool has looked at it: what it follows must be the
        # link it looked at.
        users_conf(layout)
        own = their_link_to_their_file(layout)
        secret = root_place(layout, "secret.yml", b"s: 1\n" + DISABLED + b"\n", 0o600)
        swap = os.path.join(layout.conf, ".swap")
        as_user(NOBODY, "ln", "-s", secret, swap)
        before = untouched_state(secret)
        run = run_with_fault(layout, "swap-link", EIDB_FAULT_PATH=layout.file,
                             EIDB_FAULT_SWAP=swap, EIDB_FAULT_WHEN=str(when))
        assert os.readlink(layout.file) == secret, "the link was not swapped"
        assert untouched_state(secret) == before, "the file their new link leads to was touched"
        if outcome == "edited":
            expect_success(run)
            assert layout.read(own) == b"a: 1\n" + ENABLED + b"\n"
        else:
            expect_failure(run, f"not following the link {os.path.realpath(layout.conf)}/tolvane.yml",
                           "it belongs to another user, who owns neither what it points to nor this run")
            assert layout.read(own) == b"a: 1\n" + DISABLED + b"\n"
        layout.expect_no_leftovers(os.path.dirname(own))
    return check


for _name, _when, _outcome in SWAPPED_LINKS:
    case("follows.the-link-it-looked-at." + _name, platforms=("posix",))(
        make_swapped_link_case(_when, _outcome))


@case("keeps.hard-links-together")
def _(layout):
    layout.write(DISABLED)
    other = os.path.join(layout.root, "backup.yml")
    os.link(layout.file, other)
    inode = os.stat(layout.file).st_ino
    expect_success(layout.run())
    assert os.stat(layout.file).st_ino == inode and os.stat(other).st_ino == inode
    assert layout.read(other) == ENABLED
    layout.expect_no_leftovers()


def in_namespace(layout, script):
    """Runs `script` (sh) in a private mount namespace; $TOOL runs the binary
    from the layout's bin directory and records its status and output."""
    require_root()
    require_tool("unshare")
    out = os.path.join(layout.root, "out")
    os.mkdir(out)
    tool = " ".join(shlex.quote(x) for x in TOOL.command())
    full = (f"set -e; cd {shlex.quote(layout.root)}; "
            f"run_tool() {{ (cd bin && exec {tool}) >out/stdout 2>out/stderr && echo 0 >out/status "
            f"|| echo $? >out/status; }}; {script}")
    p = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", full],
                       capture_output=True, timeout=120)
    if p.returncode != 0:
        raise Skip(f"mount namespace unavailable: {p.stderr.decode(errors='replace').strip()}")

    def read(name):
        with open(os.path.join(out, name), "rb") as f:
            return f.read()
    return Run(int(read("status")), read("stdout"), read("stderr")), read


BIND_MOUNTED = [
    # name, the mounts: the file alone is mounted, so a rename onto it fails
    # (EBUSY), and nothing may be created beside it when conf is read-only
    ("keeps.bind-mounted-file", "mount --bind host.yml conf/tolvane.yml"),
    ("reaches.bind-mounted-file-in-read-only-directory",
     "mount --bind -o ro conf conf; mount --bind host.yml conf/tolvane.yml"),
]


def make_bind_mounted_case(mounts):
    def check(layout):
        source = os.path.join(layout.root, "host.yml")
        layout.write(b"h: 1\n" + DISABLED + b"\n", source)
        layout.write(b"")
        run, read = in_namespace(layout, f"{mounts}; run_tool; "
                                         "cat conf/tolvane.yml >out/seen; ls -A conf >out/listing")
        expect_success(run)
        assert read("seen") == b"h: 1\n" + ENABLED + b"\n", read("seen")
        assert layout.read(source) == b"h: 1\n" + ENABLED + b"\n"
        assert read("listing") == b"tolvane.yml\n", read("listing")
    return check


for _name, _mounts in BIND_MOUNTED:
    case(_name, platforms=("posix",))(make_bind_mounted_case(_mounts))


@case("keeps.no-new-files-allowed-in-directory", platforms=("posix",))
def _(layout):
    require_root()
    layout.write(DISABLED)
    os.chown(layout.file, NOBODY, NOBODY)
    os.chmod(layout.conf, 0o755)
    expect_success(layout.run(user=NOBODY))
    assert layout.read() == ENABLED
    assert os.stat(layout.file).st_uid == NOBODY


@case("keeps.owner-in-sticky-directory", platforms=("posix",))
def _(layout):
    # A shared, sticky directory: we may write the file but neither own it
    # nor rename over it.
    require_root()
    layout.write(b"a\n" + DISABLED)
    os.chmod(layout.file, 0o666)
    os.chmod(layout.conf, 0o1777)
    expect_success(layout.run(user=NOBODY))
    assert layout.read() == b"a\n" + ENABLED
    assert os.stat(layout.file).st_uid == 0
    layout.expect_no_leftovers()


@case("keeps.owner-when-it-cannot-be-given", platforms=("posix",))
def _(layout):
    # We may write the file and create files beside it, but a copy of ours
    # could not belong to the file's owner: rewrite in place instead.
    require_root()
    layout.write(DISABLED)
    os.chmod(layout.file, 0o666)
    os.chmod(layout.conf, 0o777)
    expect_success(layout.run(user=NOBODY))
    st = os.stat(layout.file)
    assert layout.read() == ENABLED and (st.st_uid, st.st_gid) == (0, 0), st
    layout.expect_no_leftovers()


# --- Awkward but doable: the edit must succeed, leaving nothing behind ------

@case("reaches.working-directory-deeper-than-path-max", platforms=("posix",))
def _(layout):
    # No absolute path to the file fits in PATH_MAX; relative ones do.
    names = [f"{i:02}" + "d" * 248 for i in range(18)]
    depth = len(layout.root) + sum(len(n) + 1 for n in names) + len("/bin")
    assert depth > 4096, depth
    fd = os.open(layout.root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for name in names:
            os.mkdir(name, dir_fd=fd)
            inner = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = inner
        os.mkdir("conf", dir_fd=fd)
        os.mkdir("bin", dir_fd=fd)
        before = b"a: 1\n" + DISABLED + b"\n"
        with open(os.open("conf/tolvane.yml", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "wb") as f:
            f.write(before)

        def descend():
            for name in names:
                os.chdir(name)
            os.chdir("bin")
        expect_success(layout.run(cwd=layout.root, preexec=descend))
        with open(os.open("conf/tolvane.yml", os.O_RDONLY, dir_fd=fd), "rb") as f:
            assert f.read() == b"a: 1\n" + ENABLED + b"\n"
        conf = os.open("conf", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        try:
            assert os.listdir(conf) == ["tolvane.yml"], os.listdir(conf)
        finally:
            os.close(conf)
    finally:
        os.close(fd)


def flushed_after_rename(trace, conf):
    """The rename is made durable after it: the directory flushed, or (where
    it cannot be opened) its whole file system."""
    renamed = [i for i, line in enumerate(trace) if re.match(r"(\d+ +)?rename", line)
               and line.endswith("= 0")]
    assert renamed, "no rename: " + "\n".join(trace)
    directory_flush = re.compile(rf"(\d+ +)?(syncfs\(|f(data)?sync\(\d+<{re.escape(conf)}>\))")
    flushes = [line for line in trace[renamed[-1] + 1:]
               if line.endswith("= 0") and directory_flush.match(line)]
    assert flushes, "nothing made the rename durable: " + "\n".join(trace[renamed[-1]:])


PERMISSION_LAYOUTS = [
    # name, mode of the directory above the companion, conf's mode, conf's
    # owner, a check of the calls made. The file belongs to 65534, who runs
    # the tool from inside.
    # realpath() and the like must not be needed: the user cannot resolve an
    # absolute path through a directory they may not search.
    ("unsearchable-ancestor", 0o700, 0o755, NOBODY, None),
    # Search only: nothing may be created, listed or renamed in conf.
    ("search-only-directory", 0o755, 0o711, 0, None),
    # Files may be created and renamed, but conf cannot be opened for reading,
    # nor so flushed.
    ("write-and-search-only-directory", 0o755, 0o733, 0, flushed_after_rename),
]


def make_permission_case(outer_mode, conf_mode, conf_owner, calls_check):
    def check(layout):
        require_root()
        inner = os.path.join(layout.root, "inner")
        conf, bin_dir = os.path.join(inner, "conf"), os.path.join(inner, "bin")
        file = os.path.join(conf, "tolvane.yml")
        for d in (inner, conf, bin_dir):
            os.mkdir(d)
            os.chmod(d, 0o755)
        before = b"a: 1\n" + DISABLED + b"\n"
        layout.write(before, file)
        os.chown(file, NOBODY, NOBODY)
        os.chown(conf, conf_owner, conf_owner)
        os.chmod(conf, conf_mode)
        os.chmod(layout.root, outer_mode)
        run, trace = traced_where_possible(layout, "rename,renameat,renameat2,fsync,fdatasync,syncfs",
                                           user=NOBODY, cwd=bin_dir)
        expect_success(run)
        assert layout.read(file) == b"a: 1\n" + ENABLED + b"\n", layout.read(file)
        st = os.stat(file)
        assert (st.st_uid, st.st_gid) == (NOBODY, NOBODY), st
        layout.expect_no_leftovers(conf)
        if calls_check and trace is not None:
            calls_check(trace, conf)
    return check


for _name, _outer, _conf_mode, _owner, _calls_check in PERMISSION_LAYOUTS:
    case("reaches." + _name, platforms=("posix",))(
        make_permission_case(_outer, _conf_mode, _owner, _calls_check))


def make_without_proc_case(linked):
    def check(layout):
        # A bare container has no /proc: the file read is still the only one
        # opened, by its own handle rather than by its name again.
        require_tool("strace")
        if not linked:
            require_rename_path()
        if TOOL.sanitized:
            raise Skip("the sanitizers' runtime cannot start without /proc")
        layout.write(b"a: 1\n" + DISABLED + b"\n")
        if linked:
            os.link(layout.file, os.path.join(layout.root, "backup.yml"))
        inode = os.stat(layout.file).st_ino
        run, read = in_namespace(
            layout, "mount -t tmpfs none /proc; "
            "run_tool() { (cd bin && exec strace -f -qq -o ../out/trace -e trace=open_by_handle_at,openat "
            + " ".join(shlex.quote(x) for x in TOOL.command()) +
            ") >out/stdout 2>out/stderr && echo 0 >out/status || echo $? >out/status; }; run_tool")
        expect_success(run)
        assert layout.read() == b"a: 1\n" + ENABLED + b"\n"
        assert (os.stat(layout.file).st_ino == inode) == linked
        trace = read("trace").decode(errors="replace")
        assert "open_by_handle_at(" in trace and "= -1" not in trace.split("open_by_handle_at(")[1].split("\n")[0], trace
        by_name = [l for l in trace.splitlines() if '"tolvane.yml"' in l and "O_PATH" not in l]
        assert not by_name, f"opened by name: {by_name}"
        layout.expect_no_leftovers()
    return check


for _name, _linked in (("reaches.without-proc", False), ("reaches.without-proc-in-place", True)):
    case(_name, platforms=("posix",))(make_without_proc_case(_linked))


SWAPPED_BEFORE_AN_OPEN_BY_NAME = [
    # name, which open by name the swap comes before, what is swapped in,
    # the line
    ("fifo-before-the-read", 1, "fifo", "changed by another program while being read; nothing was written"),
    ("another-file-before-the-read", 1, "file",
     "changed by another program while being read; nothing was written"),
    ("fifo-before-the-edit", 2, "fifo", "changed by another program while being edited; nothing was written"),
    ("another-file-before-the-edit", 2, "file",
     "changed by another program while being edited; nothing was written"),
]


def make_swapped_before_an_open_by_name_case(when, kind, what):
    def check(layout):
        # Without /proc, and as a user who may not open a file by its handle,
        # the file is opened by its name again: what is found there must be
        # the file looked at.
        if TOOL.sanitized:
            raise Skip("the sanitizers' runtime cannot start without /proc")
        users_conf(layout)
        layout.write(b"a: 1\n" + DISABLED + b"\n")
        os.chown(layout.file, NOBODY, NOBODY)
        swap = os.path.join(layout.conf, "swap")
        if kind == "fifo":
            os.mkfifo(swap)
        else:
            layout.write(b"theirs: 1\n" + DISABLED + b"\n", swap)
        os.chown(swap, NOBODY, NOBODY)
        env = preloaded_env(layout, "swap-at-open-by-name", EIDB_FAULT_PATH=layout.file,
                            EIDB_FAULT_SWAP=swap, EIDB_FAULT_WHEN=str(when))
        wrap = [*HIDING_SETTINGS["without-proc"], "setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}",
                "--clear-groups"]
        run = layout.run(env=env, wrap=wrap, binary=TOOL.reachable())
        expect_failure(run, what, None)
        if kind == "fifo":
            assert stat.S_ISFIFO(os.lstat(layout.file).st_mode), "the FIFO was replaced"
        else:
            assert layout.read() == b"theirs: 1\n" + DISABLED + b"\n", "their file was written"
        layout.expect_no_leftovers()
    return check


for _name, _when, _kind, _what in SWAPPED_BEFORE_AN_OPEN_BY_NAME:
    case("reaches.without-proc-or-handles." + _name, platforms=("posix",))(
        make_swapped_before_an_open_by_name_case(_when, _kind, _what))


@case("reaches.symlink-to-a-long-name", platforms=("posix",))
def _(layout):
    # 240 bytes: a name for the hidden copy built from it would pass NAME_MAX.
    real_dir = os.path.join(layout.root, "real")
    os.mkdir(real_dir)
    name = "n" * 236 + ".yml"
    real = os.path.join(real_dir, name)
    layout.write(b"x: 1\n" + DISABLED, real)
    os.symlink("../real/" + name, layout.file)
    expect_success(layout.run())
    assert os.readlink(layout.file) == "../real/" + name
    assert layout.read(real) == b"x: 1\n" + ENABLED
    assert os.listdir(real_dir) == [name], os.listdir(real_dir)
    layout.expect_no_leftovers()


@case("reaches.append-only-directory", platforms=("posix",))
def _(layout):
    # Files may be created in conf but neither removed nor renamed over.
    layout.write(b"a: 1\n" + DISABLED + b"\n")
    run_or_skip(["chattr", "+a", layout.conf], "append-only directories")
    expect_success(layout.run())
    assert layout.read() == b"a: 1\n" + ENABLED + b"\n", layout.read()
    assert os.listdir(layout.conf) == ["tolvane.yml"], os.listdir(layout.conf)


# --- Refused: the file stays as it was ----------------------------------------

@case("refuses.file-not-writable", platforms=("posix",))
def _(layout):
    require_root()
    layout.write(DISABLED)
    os.chmod(layout.file, 0o644)
    os.chmod(layout.conf, 0o777)  # a rename would succeed; it must not be used
    expect_failure(layout.run(user=NOBODY), "cannot open for writing", "Permission denied")
    assert layout.read() == DISABLED
    layout.expect_no_leftovers()


@case("refuses.own-read-only-file", platforms=("posix",))
def _(layout):
    # A user's own 0444 file in a directory they may write: a rename could
    # replace it, but the file itself may not be written, so nothing is.
    require_root()
    layout.write(DISABLED)
    os.chown(layout.file, NOBODY, NOBODY)
    os.chmod(layout.file, 0o444)
    os.chown(layout.conf, NOBODY, NOBODY)
    was = os.stat(layout.file).st_ino
    expect_failure(layout.run(user=NOBODY), "cannot open for writing", "Permission denied")
    assert layout.read() == DISABLED and os.stat(layout.file).st_ino == was
    layout.expect_no_leftovers()


@case("refuses.file-not-readable", platforms=("posix",))
def _(layout):
    require_root()
    layout.write(DISABLED)
    os.chmod(layout.file, 0o600)
    expect_failure(layout.run(user=NOBODY), "cannot open", "Permission denied")
    assert layout.read() == DISABLED


@case("runs.root-switches-a-read-only-mode", platforms=("posix",))
def _(layout):
    # As sed -i does: the mode binds other users, not root, and the copy
    # that takes the file's place keeps it.
    require_root()
    layout.write(DISABLED)
    os.chmod(layout.file, 0o444)
    expect_success(layout.run())
    assert layout.read() == ENABLED
    assert stat.S_IMODE(os.stat(layout.file).st_mode) == 0o444


@case("refuses.read-only-filesystem", platforms=("posix",))
def _(layout):
    layout.write(DISABLED)
    run, read = in_namespace(layout, "mount --bind -o ro conf conf; run_tool; ls -A conf >out/listing")
    expect_failure(run, "cannot open for writing", "Read-only file system")
    assert layout.read() == DISABLED and read("listing") == b"tolvane.yml\n"


def expect_untouched_conf(layout, before):
    after = sorted(os.listdir(layout.conf)) if os.path.isdir(layout.conf) else None
    assert after == before, f"conf changed: {before} -> {after}"


def beside_conf():
    return "run it from a directory beside conf" + ("\\" if TOOL.platform == "windows" else "/")


BAD_INPUTS = [
    # name, how to make it, what failed, the POSIX reason, platforms[, the hint]
    ("missing-conf-directory", lambda l: os.rmdir(l.conf), "cannot open", "No such file or directory",
     ("posix", "windows"), beside_conf),
    ("missing-file", lambda l: None, "cannot open", "No such file or directory", ("posix", "windows")),
    ("directory", lambda l: os.mkdir(l.file), "cannot read", "Is a directory", ("posix", "windows")),
    ("fifo", lambda l: os.mkfifo(l.file), "cannot read", "not a regular file", ("posix",)),
    ("device", lambda l: os.symlink("/dev/zero", l.file), "cannot read", "not a regular file", ("posix",)),
    ("symlink-loop", lambda l: os.symlink("tolvane.yml", l.file), "cannot open",
     "Too many levels of symbolic links", ("posix",)),
    ("dangling-symlink", lambda l: os.symlink("gone.yml", l.file), "cannot open",
     "No such file or directory", ("posix",), lambda: "tolvane.yml is a link to a missing file"),
    ("dangling-symlink-to-a-missing-directory", lambda l: os.symlink("gone/tolvane.yml", l.file),
     "cannot open", "No such file or directory", ("posix",),
     lambda: "tolvane.yml is a link to a missing file"),
]


def make_bad_input_case(make, what, reason, hint=lambda: None):
    def check(layout):
        make(layout)
        before = sorted(os.listdir(layout.conf)) if os.path.isdir(layout.conf) else None
        expect_failure(layout.run(), what, reason, hint())
        expect_untouched_conf(layout, before)
    return check


@case("refuses.working-directory-removed", platforms=("posix",))
def _(layout):
    # Neither ".." nor "../conf" is there: running it from elsewhere is not
    # what to do, so the line says nothing of it.
    run = layout.run(wrap=["sh", "-c", 'rm -rf "$0" && exec "$@"', layout.root])
    assert (run.status, run.stdout, run.said) == \
        (1, b"", PREFIX + b"cannot open: No such file or directory\n"), run


for _name, _make, _what, _reason, _platforms, *_hint in BAD_INPUTS:
    case("refuses." + _name, platforms=_platforms)(make_bad_input_case(_make, _what, _reason, *_hint))


# Flags that keep even root from writing: the line says which, since the
# permissions it can see allow the write.
WRITE_REFUSED_BY_FLAGS = [
    # name, chattr's flag, the hint
    ("immutable", "+i", "the file is immutable (chattr -i lifts it)"),
    ("append-only", "+a", "the file is append-only (chattr -a lifts it)"),
]


def make_flag_case(flag, hint):
    def check(layout):
        require_root()
        layout.write(b"a: 1\n" + DISABLED + b"\n")
        run_or_skip(["chattr", flag, layout.file], f"chattr {flag}")
        expect_failure(layout.run(), "cannot open for writing", "Operation not permitted", hint)
        assert layout.read() == b"a: 1\n" + DISABLED + b"\n"
        layout.expect_no_leftovers()
        # Through a link too: the flag is the file's, not the link's.
        subprocess.run(["chattr", flag.replace("+", "-"), layout.file], check=True)
        os.rename(layout.file, os.path.join(layout.conf, "real.yml"))
        os.symlink("real.yml", layout.file)
        run_or_skip(["chattr", flag, os.path.join(layout.conf, "real.yml")], f"chattr {flag}")
        expect_failure(layout.run(), "cannot open for writing", "Operation not permitted", hint)
    return check


for _name, _flag, _hint in WRITE_REFUSED_BY_FLAGS:
    case("says.hint." + _name, platforms=("posix",))(make_flag_case(_flag, _hint))


def shown(path, *rest):
    """A directory as the tool names it: its physical path (links resolved),
    under Wine on drive Z:, then `rest` joined as the system joins names."""
    path = os.path.realpath(path)
    if TOOL.platform == "windows":
        return "\\".join(["Z:" + path.replace("/", "\\"), *rest])
    return "/".join([path, *rest])


def bin_through_a_link(layout, other_conf):
    """ROOT/bin becomes a link to ROOT/releases/3/bin, so that ".." from it is
    ROOT/releases/3, with an empty conf/ of its own or none."""
    release = os.path.join(layout.root, "releases", "3")
    os.makedirs(os.path.join(release, "bin"))
    if other_conf:
        os.mkdir(os.path.join(release, "conf"))
    os.rmdir(layout.bin)
    os.symlink(os.path.join(release, "bin"), layout.bin)
    return release


def conf_links_to_shared(layout):
    shared = os.path.join(layout.root, "shared")
    os.rename(layout.conf, shared)
    os.symlink("shared", layout.conf)
    return shared


WHERE_IT_LOOKED = [
    # name, how to lay it out (the file is missing where the tool looks),
    # the directory the line must name
    ("in-conf", lambda l: os.remove(l.file), lambda l: shown(l.conf)),
    ("in-the-directory-conf-links-to", lambda l: (os.remove(l.file), conf_links_to_shared(l)),
     lambda l: shown(l.root, "shared")),
    # ROOT/conf/tolvane.yml is there, where the user looks: the line says
    # which directory ".." from bin was.
    ("from-bin-through-a-link", lambda l: bin_through_a_link(l, True),
     lambda l: shown(l.root, "releases", "3", "conf")),
    ("from-bin-through-a-link-with-no-conf-beside-it", lambda l: bin_through_a_link(l, False),
     lambda l: shown(l.root, "releases", "3", "bin", "..", "conf"), beside_conf),
]


def make_where_it_looked_case(arrange, place, hint=lambda: None):
    def check(layout):
        layout.write(b"a: 1\n" + DISABLED + b"\n")
        arrange(layout)
        run = layout.run()
        expect_failure(run, "cannot open", "No such file or directory", hint())
        assert run.place == place(layout).encode(), f"expected (in {place(layout)}), got {run}"
    return check


for _name, _arrange, _place, *_hint in WHERE_IT_LOOKED:
    case("says.where-it-looked." + _name)(make_where_it_looked_case(_arrange, _place, *_hint))


DIRECTORY_NAMES = [
    # a directory's name, as the line must show it. A line feed must not
    # break the line in two, nor an 8-bit control (CSI, raw or as UTF-8)
    # steer the terminal; every byte that is not part of valid UTF-8 is
    # shown as '?', and valid characters as they are.
    (b"shared\nsecond line\t\xc2\x9b31m", b"shared?second line???31m"),
    (b"raw-csi\x9b31m-del\x7f-esc\x1b[1m", b"raw-csi?31m-del?-esc?[1m"),
    (b"\xc3\xa9t\xc3\xa9-\xe2\x82\xac-\xf0\x9f\x98\x80-\xc2\xa0",
     b"\xc3\xa9t\xc3\xa9-\xe2\x82\xac-\xf0\x9f\x98\x80-\xc2\xa0"),
    # Overlong, a surrogate, past U+10FFFF, a stray continuation, cut short,
    # bytes never in UTF-8.
    (b"o\xc0\xafs\xed\xa0\x80p\xf4\x90\x80\x80c\x80t\xe2\x82-\xfe\xff",
     b"o??s???p????c?t??-??"),
    # Format characters: a right-to-left override (U+202E) and isolates
    # (U+2066, U+2069) that reorder what the terminal shows, zero-width ones
    # (U+200B, U+FEFF) and a soft hyphen that hide a difference.
    (b"conf\xe2\x80\xaelmy.\xe2\x81\xa6x\xe2\x81\xa9-\xe2\x80\x8bz\xef\xbb\xbf-\xc2\xad",
     b"conf???lmy.???x???-???z???-??"),
]


@case("says.where-it-looked.one-line-whatever-the-name", platforms=("posix",))
def _(layout):
    problems = []
    for name, expected in DIRECTORY_NAMES:
        os.rename(layout.conf, os.path.join(layout.root.encode(), name))
        os.symlink(name, layout.conf)
        run = layout.run()
        expect_failure(run, "cannot open", "No such file or directory")
        if run.place != shown(layout.root).encode() + b"/" + expected:
            problems.append(f"{name!r}: {run}")
        os.unlink(layout.conf)
        os.rename(os.path.join(layout.root.encode(), name), layout.conf)
    assert not problems, "\n".join(problems)


@case("says.where-it-looked.the-end-of-a-long-path", platforms=("posix",))
def _(layout):
    # The rest of the line must fit: a long path keeps its last 512 bytes,
    # from a character's start.
    deep = os.path.join(layout.root, *["é" * 50] * 12)
    os.makedirs(deep)
    os.rename(layout.conf, os.path.join(deep, "conf"))
    os.symlink(os.path.join(deep, "conf"), layout.conf)
    run = layout.run()
    expect_failure(run, "cannot open", "No such file or directory")
    whole = shown(deep, "conf").encode()
    assert run.place.startswith(b"...") and whole.endswith(run.place[3:]), run
    assert 500 <= len(run.place) - 3 <= 512 and run.place[3:].decode(), run


# --- Faults: the configuration is never lost or half-written ----------------

@case("faults.disk-full", platforms=("posix",))
def _(layout):
    # A 1 MiB filesystem holding a 700 KiB file: no room for the new copy.
    require_rename_path()
    big = b"#" * 700_000 + b"\n" + DISABLED + b"\n"
    source = os.path.join(layout.root, "original.yml")
    layout.write(big, source)
    run, read = in_namespace(layout, "mount -t tmpfs -o size=1m tmpfs conf; cp original.yml conf/tolvane.yml; "
                                     "run_tool; cat conf/tolvane.yml >out/seen; ls -A conf >out/listing")
    expect_failure(run, "cannot write the new copy", "No space left on device")
    assert read("seen") == big, "the original was changed"
    assert read("listing") == b"tolvane.yml\n", read("listing")


FILE_SIZE_LIMITS = [
    # name, a second name for the file, what fails. 1 MiB, the section near
    # the start, a 512 KiB limit: both ways of writing run into it. SIGXFSZ
    # keeps its default action: the tool must not die of it.
    ("file-size-limit", False, "cannot write the new copy"),
    ("file-size-limit-in-place", True, "cannot rewrite in place"),
]


def writes_to(trace, paths):
    """The calls in a trace that write to a descriptor of one of `paths`."""
    names = "|".join(re.escape(p) for p in paths)
    return [line for line in trace
            if re.match(rf"(\d+ +)?[a-z0-9_]*write[a-z0-9_]*\(\d+<({names})>", line)]


def make_file_size_case(linked, what):
    def check(layout):
        if not linked:
            require_rename_path()
        before = b"a: 1\n" + DISABLED + b"\n" + b"#" * (1 << 20) + b"\n"
        layout.write(before)
        other = os.path.join(layout.root, "backup.yml")
        if linked:
            os.link(layout.file, other)
        hour_ago = time.time_ns() - 3600 * 10**9
        os.utime(layout.file, ns=(hour_ago, hour_ago))

        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (512 << 10, 512 << 10))
        # Known to be in vain before the first byte: nothing is written, so
        # nothing has to be put back.
        run, trace = traced_where_possible(layout, "write,writev,pwrite64,pwritev,pwritev2",
                                           preexec=limit)
        expect_failure(run, what, "File too large")
        assert layout.read() == before, "the file was changed"
        if linked:
            assert os.path.samefile(layout.file, other)
            assert os.stat(layout.file).st_mtime_ns == hour_ago, "the file's modification time moved"
            written = writes_to(trace or [], [os.path.realpath(layout.file), os.path.realpath(other)])
            assert not written, f"the file was written to: {written}"
        layout.expect_no_leftovers()
    return check


for _name, _linked, _what in FILE_SIZE_LIMITS:
    case("faults." + _name, platforms=("posix",))(make_file_size_case(_linked, _what))


@case("faults.file-size-limit-to-the-byte-in-place", platforms=("posix",))
def _(layout):
    # A rewrite in place may have to write the old text back, up to the old
    # size: a limit one byte below it refuses before the first byte, though
    # the new text, a byte shorter, would fit; at the old size it goes on.
    for room, refused in ((-1, True), (0, False)):
        linked_layout(layout)

        def limit(size=len(SECTION_TEXT) + room):
            resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
        run = layout.run(preexec=limit)
        if refused:
            expect_failure(run, "cannot rewrite in place", "File too large")
            assert layout.read() == SECTION_TEXT
        else:
            expect_success(run)
            assert layout.read() == SECTION_TEXT.replace(DISABLED, ENABLED)
        os.unlink(os.path.join(layout.root, "backup.yml"))


@case("faults.stderr-reader-gone", platforms=("posix",))
def _(layout):
    # Nobody reads the error line: SIGPIPE must not turn status 1 into a kill.
    os.rmdir(layout.conf)
    reader, writer = os.pipe()
    os.close(reader)
    try:
        p = subprocess.run(TOOL.command(), cwd=layout.bin, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=writer, timeout=60)
    finally:
        os.close(writer)
    assert (p.returncode, p.stdout) == (1, b""), f"status {p.returncode}, stdout {p.stdout!r}"


@case("faults.memory-limit", platforms=("posix",))
def _(layout):
    require_address_space_limit()
    big = b"#" * (96 << 20) + b"\n" + DISABLED + b"\n"
    layout.write(big)

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (64 << 20, 64 << 20))
    expect_failure(layout.run(preexec=limit), "cannot hold the file in memory",
                   "it is larger than the memory this run may use")
    assert layout.read() == big
    layout.expect_no_leftovers()


@case("faults.memory-limit-sweep", platforms=("posix",))
def _(layout):
    # Wherever memory runs out, the run ends cleanly one way or the other.
    require_address_space_limit()
    old = b"a: 1\n" + DISABLED + b"\n" + b"# filler line\n" * (20 << 16)
    new = old.replace(DISABLED, ENABLED, 1)
    problems, outcomes = [], []
    for mib in (4, 6, 8, 12, 16, 20, 24, 28, 32, 40, 48, 64):
        layout.write(old)

        def limit(mib=mib):
            resource.setrlimit(resource.RLIMIT_AS, (mib << 20, mib << 20))
        run = layout.run(preexec=limit)
        content = layout.read()
        outcomes.append((mib, run.status))
        if run.status == 0:
            ok = (run.stdout, run.stderr, content) == (b"", b"", new)
        elif run.status == 1:
            ok = run.stdout == b"" and run.stderr.startswith(PREFIX) and \
                run.stderr.count(b"\n") == 1 and run.stderr.endswith(b"\n") and content == old
        else:
            # The dynamic loader itself may find no room: the tool never ran.
            # Which of its two lines it prints depends on where the address
            # space layout put it.
            ok = run.status == 127 and (b"error while loading shared libraries" in run.stderr
                                        or run.stderr == b"out of memory\n") and content == old
        leftovers = [n for n in os.listdir(layout.conf) if n.startswith(".")]
        if not ok or leftovers:
            state = "new" if content == new else "old" if content == old else "neither old nor new"
            problems.append(f"{mib} MiB: {run}, file {state}, left {leftovers}")
    assert not problems, "\n".join(problems)
    assert outcomes[-1][1] == 0, f"even 64 MiB was not enough: {outcomes}"


# The README's figure for the static release binary: from this much address
# space on, it edits the file or says why not. Below about 1.6 MiB the C
# library's own start-up, before any of the tool's code, finds no memory.
SMALLEST_ADDRESS_SPACE = 15 << 17


@case("faults.smallest-address-space", platforms=("posix",))
def _(layout):
    require_address_space_limit()
    if not linked_statically(TOOL.binary):
        raise Skip("linked dynamically: the loader needs more than the static binary "
                   "(faults.memory-limit-sweep covers that)")
    small = b"a: 1\n" + DISABLED + b"\n"
    large = small + b"# filler line\n" * (1 << 16)
    problems, outcomes = [], []
    limits = range(SMALLEST_ADDRESS_SPACE, 4 << 20, 1 << 17)
    for old in (small, large):
        new = old.replace(DISABLED, ENABLED, 1)
        for limit in (1 << 20, *limits):
            layout.write(old)

            def cap(limit=limit):
                resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
            run = layout.run(preexec=cap)
            content = layout.read()
            leftovers = [n for n in os.listdir(layout.conf) if n.startswith(".")]
            outcomes.append((len(old), limit >> 10, run.status))
            if run.status == 0:
                ok = (run.stdout, run.stderr, content) == (b"", b"", new)
            elif run.status == 1:
                ok = run.stdout == b"" and run.stderr.startswith(PREFIX) and \
                    run.stderr.count(b"\n") == 1 and content == old
            else:
                # Below the figure: killed before it ran, the file untouched.
                ok = limit < SMALLEST_ADDRESS_SPACE and run.status < 0 and content == old
            if not ok or leftovers:
                problems.append(f"{len(old)} bytes at {limit >> 10} KiB: {run}, "
                                f"{'new' if content == new else 'old' if content == old else 'neither'}"
                                f", left {leftovers}")
    print(f"  (bytes, KiB, status): {outcomes}")
    assert not problems, "\n".join(problems)
    assert (len(small), SMALLEST_ADDRESS_SPACE >> 10, 0) in outcomes, \
        f"a small file is not edited at {SMALLEST_ADDRESS_SPACE >> 10} KiB"


def btrfs_minimum_size(layout):
    """The smallest image mkfs.btrfs accepts, from its own complaint."""
    probe = os.path.join(layout.root, "probe.img")
    with open(probe, "wb") as f:
        f.truncate(1 << 20)
    p = subprocess.run(["mkfs.btrfs", "-f", probe], capture_output=True)
    os.unlink(probe)
    words = p.stderr.split(b"minimum size for each btrfs device is ")
    return int(words[1].split()[0]) if len(words) > 1 else 128 << 20


@case("faults.disk-full-copy-on-write", platforms=("posix",))
def _(layout):
    # Btrfs writes even an overwrite to new blocks: on a full disk a rewrite
    # in place must be refused, with the file as it was.
    require_root()
    require_tool("mkfs.btrfs")
    if not os.path.exists("/dev/loop-control"):
        raise Skip("no loop devices")
    old = b"a: 1\n" + DISABLED + b"\n" + b"# filler line of a hard-linked file\n" * (8 << 15)
    layout.write(old, os.path.join(layout.root, "original.yml"))
    size = btrfs_minimum_size(layout)
    fill = ("fallocate -l $(df -B1 --output=avail conf | tail -1) conf/other/fill || true; "
            "i=0; while dd if=/dev/zero of=conf/other/f$i bs=1M count=1 conv=fsync 2>/dev/null; "
            "do i=$((i+1)); done; sync; "
            "while dd if=/dev/zero of=conf/other/g$i bs=4k count=1 conv=fsync 2>/dev/null; "
            "do i=$((i+1)); done; sync; ")
    run, read = in_namespace(
        layout,
        f"truncate -s {size} image; mkfs.btrfs -q -f image >/dev/null 2>&1; "
        "mount -o loop image conf; mkdir conf/other; cp original.yml conf/tolvane.yml; "
        "ln conf/tolvane.yml conf/other/backup.yml; sync; " + fill +
        "df -B1 --output=avail conf | tail -1 >out/free; run_tool; "
        "cat conf/tolvane.yml >out/seen; ls -A conf >out/listing; "
        "(cmp -s conf/tolvane.yml conf/other/backup.yml && echo same || echo differ) >out/linked; "
        "umount conf")
    free = read("free").strip()
    assert free == b"0", f"the fill left {free!r} bytes free: the case proves nothing"
    seen = read("seen")
    state = "old" if seen == old else "new" if seen == old.replace(DISABLED, ENABLED, 1) else "torn"
    if run.status == 0 and state == "new":
        # Room was found after all (btrfs keeps reserves); the edit is whole.
        expect_success(run)
    else:
        expect_failure(run, "cannot rewrite in place", "No space left on device")
        assert state == "old", f"the file is {state}"
    assert read("linked") == b"same\n", "the hard links differ"
    assert read("listing") == b"other\ntolvane.yml\n", read("listing")


# --- Attributes a file system keeps for itself --------------------------------
# Some attributes take effect only while a file is empty, or come from the
# directory a file is made in: a copy does not get them by being made in
# conf. Whether the copy is given them exactly or the file is rewritten in
# place, it must come out as it went in.

FILE_SYSTEM_ATTRIBUTES = [
    # name, file system, commands making the file (after its text is in
    # original.yml), the attribute that must be there before and after
    ("keeps.no-copy-on-write-flag-on-btrfs", "btrfs",
     "touch conf/tolvane.yml; chattr +C conf/tolvane.yml; cat original.yml >conf/tolvane.yml", "C"),
    # A copy made in conf would have the flag from the directory.
    ("keeps.copy-on-write-in-no-copy-on-write-directory-on-btrfs", "btrfs",
     "cp original.yml conf/tolvane.yml; chattr +C conf", "-C"),
    ("keeps.project-id-on-xfs", "xfs", "cp original.yml conf/tolvane.yml; chattr -p 42 conf/tolvane.yml",
     "42"),
    # A copy made in conf would get the directory's project, 7.
    ("keeps.project-id-in-project-inheriting-directory-on-xfs", "xfs",
     "cp original.yml conf/tolvane.yml; chattr +P -p 7 conf", "0"),
]


def file_system_image(layout, kind):
    """Commands making `image`, a file system of `kind` as small as it may be."""
    require_tool(f"mkfs.{kind}")
    if not os.path.exists("/dev/loop-control"):
        raise Skip("no loop devices")
    size = btrfs_minimum_size(layout) if kind == "btrfs" else 300 << 20
    return f"truncate -s {size} image; mkfs.{kind} -q -f image >/dev/null 2>&1"


def make_file_system_attribute_case(kind, make, attribute):
    def check(layout):
        require_tool("lsattr")
        if attribute.isdigit() and emulated():
            raise Skip("qemu-user does not pass FS_IOC_FSGETXATTR and FS_IOC_FSSETXATTR on "
                       "(ENOSYS): the tool cannot see a project there")
        before = b"a: 1\n" + DISABLED + b"\n"
        layout.write(before, os.path.join(layout.root, "original.yml"))
        # lsattr -p: the project, then the flags.
        attributes = "lsattr -p conf/tolvane.yml | awk '{print $1, $2}'"
        run, read = in_namespace(
            layout,
            f"{file_system_image(layout, kind)}; mount -o loop image conf; "
            f"({make}) >out/made 2>&1 || {{ echo unsupported >out/status; umount conf; exit 0; }}; "
            f"{attributes} >out/before; run_tool; {attributes} >out/after; "
            "cat conf/tolvane.yml >out/seen; ls -A conf >out/listing; umount conf")
        if read("status") == b"unsupported\n":
            raise Skip(f"{kind} takes no such attribute here: {read('made').decode(errors='replace')}")
        project, flags = read("before").decode().split()
        if attribute.isdigit():
            assert project == attribute, f"the file's project is {project}: the case proves nothing"
        else:
            assert (attribute[-1] in flags) == (not attribute.startswith("-")), \
                f"the file's flags are {flags}: the case proves nothing"
        expect_success(run)
        assert read("seen") == b"a: 1\n" + ENABLED + b"\n", read("seen")
        assert read("after") == read("before"), f"{read('before')!r} -> {read('after')!r}"
        assert read("listing") == b"tolvane.yml\n", read("listing")
    return check


for _name, _kind, _make, _attribute in FILE_SYSTEM_ATTRIBUTES:
    case(_name, platforms=("posix",))(make_file_system_attribute_case(_kind, _make, _attribute))


# --- Sizes and times past 32 bits ------------------------------------------------

def fingerprint(path):
    """Enough of a huge sparse file to tell it unchanged without reading it
    all: its stamp, and its first, middle and last MiB."""
    st = os.stat(path)
    regions = []
    with open(path, "rb") as f:
        for at in (0, st.st_size // 2, max(st.st_size - (1 << 20), 0)):
            f.seek(at)
            regions.append(hashlib.sha256(f.read(1 << 20)).hexdigest())
    return (st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns, regions)


SECTION_FIRST = b"a: 1\n" + DISABLED + b"\n"

HUGE_FILES = [
    # name, size. Sparse, with the section at the start. A 32-bit build
    # cannot hold either in memory and must say so, before reading a byte.
    # One byte more than this (the tool reads one past the end, to see
    # whether the file grew) does not fit a 32-bit size_t.
    ("largest-32-bit-size", (1 << 32) - 1),
    # Cut to 32 bits its size is the section's line alone: read that far,
    # the file would be switched and cut short.
    ("size-wrapping-to-the-section", (1 << 32) + len(SECTION_FIRST)),
]


def make_huge_file_case(size):
    def check(layout):
        bits = elf_bits(TOOL.binary)
        if bits != 32:
            raise Skip(f"a {bits}-bit build can hold the file: reading 4 GiB is not worth "
                       "the time here")
        layout.write(SECTION_FIRST)
        os.truncate(layout.file, size)
        if os.stat(layout.file).st_blocks * 512 > 64 << 20:
            raise Skip("no sparse files on this file system")
        before = fingerprint(layout.file)
        expect_failure(layout.run(), "cannot hold the file in memory",
                       "it is larger than the memory this run may use")
        assert fingerprint(layout.file) == before, "the file was changed"
        layout.expect_no_leftovers()
    return check


for _name, _size in HUGE_FILES:
    case("refuses." + _name, platforms=("posix",))(make_huge_file_case(_size))


FAR_TIMES = [
    # name, the file's modification time in seconds (UTC), with nanoseconds.
    # Past January 2038: a signed 32-bit time_t cannot hold it.
    ("past-2040", 2208988800),
    # Past February 2106: nor can an unsigned 32-bit count of seconds.
    ("past-2108", 4354819200),
    # Before 1970: whole seconds below zero, nanoseconds above them.
    ("before-1970", -31536000),
]

TIMED_EDITS = [
    # name, the file's text, hard-linked (rewritten in place), a fault, and
    # whether the edit is made. Each compares stamps holding the time; a
    # failed rewrite in place must set the time back exactly.
    ("switched", SECTION_FIRST, False, None, True),
    ("switched-in-place", SECTION_FIRST, True, None, True),
    ("nothing-to-switch", b"a: 1\n", False, None, False),
    ("put-back-in-place", SECTION_FIRST, True, "fsync:error=EIO:when=1", False),
]


def make_timed_case(seconds, text, linked, inject, edited):
    def check(layout):
        if edited and not linked:
            require_rename_path()
        layout.write(text)
        if linked:
            os.link(layout.file, os.path.join(layout.root, "backup.yml"))
        when = seconds * 10**9 + 123456789
        os.utime(layout.file, ns=(when, when))
        was = os.stat(layout.file)
        if was.st_mtime_ns != when:
            raise Skip(f"this file system keeps no such time: {was.st_mtime_ns}")
        started = time.time_ns()
        if inject:
            run = run_with_strace(layout, inject)
            expect_failure(run, "cannot flush to disk", "Input/output error")
        else:
            expect_success(layout.run())
        assert layout.read() == (text.replace(DISABLED, ENABLED, 1) if edited else text), layout.read()
        now = os.stat(layout.file)
        if inject:
            assert now.st_mtime_ns == when, f"the modification time is {now.st_mtime_ns}, not {when}"
        else:
            # Written: the time is now, as any write makes it.
            assert started - 10**9 < now.st_mtime_ns <= time.time_ns(), \
                f"the modification time is {now.st_mtime_ns}, not now"
        assert (now.st_ino == was.st_ino) == (linked or not edited), "replaced, or not replaced"
        layout.expect_no_leftovers()
    return check


for _when, _seconds in FAR_TIMES:
    for _name, _text, _linked, _inject, _edited in TIMED_EDITS:
        case(f"keeps.time-{_when}.{_name}", platforms=("posix",))(
            make_timed_case(_seconds, _text, _linked, _inject, _edited))


# --- Injected faults: one system call fails once ------------------------------

def run_with_fault(layout, fault, **extra):
    return layout.run(env=preloaded_env(layout, fault, **extra))


def run_with_strace(layout, inject, inner=(), log=os.devnull):
    """Runs the tool with a system call failed by strace (-e inject=...),
    logging every call with each descriptor's file to `log`. "{reread}" in
    it stands for the number of the first pread64 of the file itself made
    after the new copy was first written to: the file read again, to see it
    unchanged (the copy is read back before that)."""
    require_tool("strace")
    # LeakSanitizer refuses to run under ptrace; the other checks do not.
    env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
    if "{reread}" in inject:
        first_log = os.path.join(layout.root, "trace")
        saved = layout.read()
        layout.run(env=env, wrap=["strace", "-f", "-qq", "-y", "-o", first_log, "-e",
                                  "trace=pread64,pwrite64,pwritev,pwritev2,write,writev"])
        layout.write(saved)
        with open(first_log) as f:
            lines = f.read().splitlines()
        copy_written = re.compile(r"(\d+ +)?[a-z0-9]*write[a-z0-9]*\(\d+<[^>]*\.enable-internal-db-")
        start = next(i for i, line in enumerate(lines) if copy_written.match(line))
        reread = next(i for i, line in enumerate(lines) if i > start and "pread64(" in line
                      and "/tolvane.yml>" in line)
        inject = inject.replace("{reread}", str(sum("pread64(" in l for l in lines[:reread + 1])))
    return layout.run(env=env, wrap=["strace", "-f", "-qq", "-y", "-o", log, "-e", f"inject={inject}",
                                     *inner])


# A short write is the one fault here that strace cannot make.
@case("injected.write-stops-short-then-enospc", platforms=("posix",))
def _(layout):
    before = b"a: 1\n" * 1000 + DISABLED + b"\n"
    layout.write(before)
    expect_failure(run_with_fault(layout, "write-enospc"), "cannot write the new copy",
                   "No space left on device")
    assert layout.read() == before
    layout.expect_no_leftovers()


def fd_of(line):
    """The descriptor's file in a traced call, as -y shows it."""
    m = re.match(r"(?:\d+ +)?[a-z0-9_]+\(\d+<([^>]*)>", line)
    return m and m.group(1)


def call_of(line):
    m = re.match(r"(?:\d+ +)?([a-z0-9_]+)\(", line)
    return m and m.group(1)


def flushed_again_after_putting_back(layout, trace, was):
    # The old bytes back, then on disk: else a power cut may leave the
    # rewritten ones, which the tool said it did not make.
    file = os.path.realpath(layout.file)
    failed = next(i for i, line in enumerate(trace) if line.endswith("(INJECTED)"))
    after = [call_of(line) for line in trace[failed + 1:] if fd_of(line) == file]
    wrote = next((i for i, c in enumerate(after) if "write" in c), None)
    assert wrote is not None, f"the old bytes were not written back: {after}"
    assert any(c in ("fsync", "fdatasync") for c in after[wrote + 1:]), \
        f"the old bytes were not flushed: {after}"


def replaced_by_rename(layout, trace, was):
    # A file system without inode flags has none to lose: no reason to
    # rewrite in place.
    now = os.stat(layout.file)
    assert (now.st_ino, now.st_nlink) != (was.st_ino, was.st_nlink) and now.st_nlink == 1, \
        f"rewritten in place: inode {was.st_ino} -> {now.st_ino}"


def reread_the_file(layout, trace, was):
    injected = next(line for line in trace if line.endswith("(INJECTED)"))
    assert fd_of(injected) == os.path.realpath(layout.file), f"failed the wrong read: {injected}"


@case("injected.every-close-eio", platforms=("posix",))
def _(layout):
    # Once the data is flushed, what close says cannot lose it.
    layout.write(b"a: 1\n" + DISABLED + b"\n")
    expect_success(run_with_fault(layout, "every-close-eio"))
    assert layout.read() == b"a: 1\n" + ENABLED + b"\n"
    layout.expect_no_leftovers()


STRACED = [
    # name, injection, hard-linked (in place), then either the failure's
    # what and reason (the file stays as it was) or None and the stderr of a
    # success (the file holds the new text), and a check of the calls made.
    # The tool's first fsync is the copy's (or the file's, in place), its
    # second the directory's.
    ("copy-flush-eio", "fsync:error=EIO:when=1", False,
     ("cannot flush the new copy to disk", "Input/output error"), None),
    ("rename-eio", "renameat,renameat2:error=EIO", False,
     ("cannot put the new copy in its place", "Input/output error"), None),
    # Some network file systems cannot flush a directory: nothing to report.
    ("directory-flush-einval", "fsync:error=EINVAL:when=2", False, (None, b""), None),
    # The new text is in place; only its durability is in doubt: say so,
    # without calling the edit failed.
    ("directory-flush-eio", "fsync:error=EIO:when=2", False,
     (None, PREFIX + b"warning: the new contents are in place, but flushing the directory "
                     b"failed: Input/output error\n"), None),
    # Refused once the directory was open (a FUSE daemon may say anything):
    # no flush of the whole file system stands in for it, whose success
    # would tell nothing of this directory.
    ("directory-flush-eperm", "fsync:error=EPERM:when=2", False,
     (None, PREFIX + b"warning: the new contents are in place, but flushing the directory "
                     b"failed: Operation not permitted\n"), None),
    # In place, the changed lines land and the rest fails: the old bytes go
    # back.
    ("in-place-second-write-eio", "pwritev:error=EIO:when=2", True,
     ("cannot rewrite in place", "Input/output error"), None),
    # In place, the flush fails after a whole rewrite: the old bytes go back.
    ("in-place-flush-eio", "fsync:error=EIO:when=1", True,
     ("cannot flush to disk", "Input/output error"), flushed_again_after_putting_back),
    # A signal cut the write short of its first byte: it is made again.
    ("copy-write-eintr", "pwritev:error=EINTR:when=1", False, (None, b""), None),
    ("in-place-write-eintr", "pwritev:error=EINTR:when=1", True, (None, b""), None),
    # Reading the file again, to see that no one changed it within the
    # clock's tick, fails: no reason to think it unchanged.
    ("reread-eio", "pread64:error=EIO:when={reread}", False,
     ("cannot read it again", "Input/output error"), reread_the_file),
    ("no-inode-flags", "ioctl:error=ENOTTY", False, (None, b""), replaced_by_rename),
]


def make_straced_case(inject, linked, outcome, calls_check):
    def check(layout):
        if not linked:
            require_rename_path()
        before = b"a: 1\n" * 1000 + DISABLED + b"\n" + b"b: 2\n" * 1000
        after = b"a: 1\n" * 1000 + ENABLED + b"\n" + b"b: 2\n" * 1000
        layout.write(before)
        if linked:
            os.link(layout.file, os.path.join(layout.root, "backup.yml"))
        was = os.stat(layout.file)
        log = os.path.join(layout.root, "injected")
        run = run_with_strace(layout, inject, log=log)
        with open(log, errors="replace") as f:
            trace = f.read().splitlines()
        assert any(line.endswith("(INJECTED)") for line in trace), f"{inject} was never injected"
        what, reason = outcome
        if what is None:
            assert (run.status, run.stdout, run.stderr) == (0, b"", reason), run
            assert layout.read() == after
        else:
            expect_failure(run, what, reason)
            assert layout.read() == before
            if linked:
                # Rewritten in place and put back: its modification time
                # too, which backups go by.
                assert os.stat(layout.file).st_mtime_ns == was.st_mtime_ns, \
                    "the modification time moved"
        layout.expect_no_leftovers()
        if calls_check:
            calls_check(layout, trace, was)
    return check


for _name, _inject, _linked, _outcome, _calls_check in STRACED:
    case("injected." + _name, platforms=("posix",))(
        make_straced_case(_inject, _linked, _outcome, _calls_check))


# --- Holes in a sparse file ----------------------------------------------------

# A few lines of text with the section, then a hole: rewritten in place, the
# hole must stay a hole, on success and when the old bytes are put back.
SPARSE_TEXT = b"a: 1\n" + DISABLED + b"\n  Path: db\n"
HOLE = 64 << 20
# Blocks (of 512 bytes) a rewrite may add: the text's own, and the file
# system's rounding around it.
BLOCKS_SLACK = 64

SPARSE = [
    # name, the fault that ends the run after the rewrite began (None: it
    # succeeds), the failure's what and reason.
    ("holes-of-a-sparse-file", None, None),
    ("holes-of-a-sparse-file-on-a-failed-run", "fsync:error=EIO:when=1",
     ("cannot flush to disk", "Input/output error")),
]


def touched_before_the_fault(layout, trace):
    """The calls that wrote to or cut the file before the injected one."""
    file = os.path.realpath(layout.file)
    injected = next(i for i, line in enumerate(trace) if line.endswith("(INJECTED)"))
    return [call_of(line) for line in trace[:injected]
            if fd_of(line) == file and re.match(r"(p?write|ftruncate)", call_of(line) or "")]


def make_sparse_case(inject, failure):
    def check(layout):
        layout.write(SPARSE_TEXT)
        os.truncate(layout.file, len(SPARSE_TEXT) + HOLE)
        os.link(layout.file, os.path.join(layout.root, "backup.yml"))
        blocks = os.stat(layout.file).st_blocks
        if blocks * 512 > HOLE // 2 or data_after(layout.file, len(SPARSE_TEXT)) is not None:
            raise Skip("no sparse files on this file system")
        before = layout.read()
        if inject is None:
            expect_success(layout.run())
            assert layout.read() == before.replace(DISABLED, ENABLED, 1), "not the new text"
        else:
            log = os.path.join(layout.root, "injected")
            run = run_with_strace(layout, inject, log=log)
            with open(log, errors="replace") as f:
                trace = f.read().splitlines()
            assert touched_before_the_fault(layout, trace), \
                f"{inject} failed before the file was rewritten"
            expect_failure(run, *failure)
            assert layout.read() == before, "the old bytes are not back"
        now = os.stat(layout.file).st_blocks
        assert now <= blocks + BLOCKS_SLACK, \
            f"the hole was filled: {blocks} blocks of 512 bytes before, {now} after"
        # Past the text's own block, nothing but the hole: not a byte of
        # data, not even at the end.
        assert data_after(layout.file, len(SPARSE_TEXT)) is None, "data written into the hole"
        layout.expect_no_leftovers()
    return check


def data_after(path, length):
    """Where the first data after the block holding byte `length` lies, or
    None where there is none."""
    with open(path, "rb") as f:
        block = os.fstat(f.fileno()).st_blksize
        try:
            return os.lseek(f.fileno(), -(-length // block) * block, os.SEEK_DATA)
        except OSError as error:
            if error.errno == errno.ENXIO:
                return None
            raise


for _name, _inject, _failure in SPARSE:
    case("keeps." + _name, platforms=("posix",))(make_sparse_case(_inject, _failure))


def settled(layout, expected, seconds=30):
    """The file once another program's change has landed. Where the tool
    held a lease, the change was waiting for the tool to let go and lands
    after it ended."""
    deadline = time.monotonic() + seconds
    while layout.read() != expected and time.monotonic() < deadline:
        time.sleep(0.05)
    return layout.read()


CHANGED = "changed by another program while being edited; nothing was written"
# With a lease on the file the tool hears of the other program's open, and
# the write waits until the tool lets go; without one the write lands first.
CHANGED_OR_IN_USE = (CHANGED, "in use by another program; nothing was written")

ANOTHER_PROGRAM = [
    # name, fault, the file's age, what the tool may say, the file as the
    # other program leaves it
    ("changed-by-another-program", "change-during-flush", 0, CHANGED_OR_IN_USE,
     lambda before: before + b"# changed\n"),
    # Changed long after the clock's tick: the bytes are compared only for a
    # file changed just before the run, so something else must tell.
    ("changed-by-another-program-in-an-old-file", "change-during-flush", 3600, CHANGED_OR_IN_USE,
     lambda before: before + b"# changed\n"),
    # Same size, same modification time: only the bytes tell.
    ("same-size-change-during-read", "same-size-change-during-read", 0, (CHANGED,),
     lambda before: b"#OTHER#\n" + before[8:]),
    ("grows-during-read", "grow-during-read", 0,
     ("changed by another program while being read; nothing was written",),
     lambda before: before + b"# grown\n"),
]


def make_another_program_case(fault, age, what, left):
    def check(layout):
        before = b"a: 1\n" * 1000 + DISABLED + b"\n"
        layout.write(before)
        if age:
            past = time.time_ns() - age * 10**9
            os.utime(layout.file, ns=(past, past))
        run = run_with_fault(layout, fault, EIDB_FAULT_PATH=layout.file)
        said = next((w for w in what if run.stderr == PREFIX + w.encode() + b"\n"), what[0])
        expect_failure(run, said, None)
        assert settled(layout, left(before)) == left(before), "the other program's change was lost"
        layout.expect_no_leftovers()
    return check


for _name, _fault, _age, _what, _left in ANOTHER_PROGRAM:
    case("injected." + _name, platforms=("posix",))(make_another_program_case(_fault, _age, _what, _left))


# --- Stopped at a named step while another program acts ----------------------
# The fault-injection library stops the tool at one step (EIDB_FAULT pause-...)
# and says so by creating a file; the test then acts (a signal, mostly) and
# looks at the outcome. Each case pins one check at that very step.

SECTION_TEXT = b"a: 1\n" * 200 + DISABLED + b"\n" + b"b: 2\n" * 200


def preloaded_env(layout, fault, **extra):
    """The environment that loads the fault library with `fault`, from where
    another user can load it too. The sanitizers' runtime would insist on
    coming first in the preload list: it is told not to."""
    if not TOOL.preload:
        raise Skip("no fault-injection library given (--preload): LD_PRELOAD cannot reach a "
                   "static binary")
    return dict(os.environ, LD_PRELOAD=TOOL.reachable(TOOL.preload), EIDB_FAULT=fault,
                ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0",
                **extra)


def process_state(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def run_paused(layout, fault, act, preexec=None, **extra):
    """Starts the tool stopped at the step `fault` names; once it is there,
    act(process); then the run."""
    ready = os.path.join(layout.root, "ready")
    env = preloaded_env(layout, fault, EIDB_FAULT_READY=ready, **extra)
    if TOOL.launcher:
        raise Skip("a signal for the tool would reach its emulator")
    # A process group of its own, whose parent is in another: the kernel
    # drops a SIGTSTP sent to an orphaned one (as under ctest), unseen.
    p = subprocess.Popen(TOOL.command(), cwd=layout.bin, env=env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=preexec,
                         process_group=0)
    try:
        deadline = time.monotonic() + 30
        while not os.path.exists(ready):
            assert p.poll() is None, f"ended before the step: {p.communicate()}"
            assert time.monotonic() < deadline, "never reached the step"
            time.sleep(0.01)
        act(p)
        out, err = p.communicate(timeout=60)
    finally:
        if p.poll() is None:
            p.kill()
            p.communicate()
    return Run(p.returncode, out, err)


def linked_layout(layout, text=SECTION_TEXT):
    """The file with a second name outside conf: rewritten in place."""
    layout.write(text)
    os.link(layout.file, os.path.join(layout.root, "backup.yml"))


def both_ways(layout):
    """The file as renamed over, then with a second name (rewritten in
    place); yields whether it has the second name."""
    for linked in (False, True):
        if linked:
            linked_layout(layout)
        else:
            layout.write(SECTION_TEXT)
        yield linked


def stop_and_look(look=dict, within=30):
    """An act that stops the tool (SIGTSTP), notes once it has stopped, or
    after `within` seconds, its state and what look() returns, and lets it go
    on; and the dictionary those land in."""
    seen = {}

    def act(process):
        os.kill(process.pid, signal.SIGTSTP)
        deadline = time.monotonic() + within
        while process_state(process.pid) != "T" and time.monotonic() < deadline:
            time.sleep(0.01)
        seen["state"] = process_state(process.pid)
        seen.update(look())
        os.kill(process.pid, signal.SIGCONT)
    return act, seen


def send(*signals):
    def act(process):
        for number in signals:
            os.kill(process.pid, number)
    return act


SIGNALS_WHILE_REWRITING = [
    # name, signals sent while the file is half rewritten, the status then
    # The C library's own two real-time signals, which it will not block and
    # Python's SIGRTMIN (34) is past: they wait, and the run ends well.
    ("kernel-real-time-signals-wait", (32, 33), 0),
    # Fatal signals wait until the file is whole, then end the run: the mask
    # put back must let them through.
    ("termination-waits-then-ends-the-run", (signal.SIGTERM,), -signal.SIGTERM),
    ("real-time-signal-waits-then-ends-the-run", (signal.SIGRTMIN,), -signal.SIGRTMIN),
    ("highest-real-time-signal-waits-then-ends-the-run", (signal.SIGRTMAX,), -signal.SIGRTMAX),
]


def make_signal_while_rewriting_case(signals, status):
    def check(layout):
        linked_layout(layout)
        run = run_paused(layout, "pause-truncate", send(*signals), EIDB_FAULT_SECONDS="1")
        assert (run.status, run.stdout, run.stderr) == (status, b"", b""), run
        assert layout.read() == SECTION_TEXT.replace(DISABLED, ENABLED), "the file is not whole"
    return check


for _name, _signals, _status in SIGNALS_WHILE_REWRITING:
    case("stopped-at.truncate." + _name, platforms=("posix",))(
        make_signal_while_rewriting_case(_signals, _status))


@case("stopped-at.truncate.stop-waits-without-a-lease", platforms=("posix",))
def _(layout):
    # No lease to be had: a stop must still wait until the file is whole.
    linked_layout(layout)
    act, seen = stop_and_look(lambda: {"file": layout.read()})
    run = run_paused(layout, "pause-truncate,no-leases", act, EIDB_FAULT_SECONDS="1")
    expect_success(run)
    new = SECTION_TEXT.replace(DISABLED, ENABLED)
    assert seen["state"] == "T", f"never stopped: {seen['state']}"
    assert seen["file"] == new, "stopped with the file half rewritten"
    assert layout.read() == new


THEIR_CHMODS_WHILE_REWRITING = [
    # name, the mode another program gives the file while it is rewritten in
    # place: only what our own write cleared may be put back, never a mode it
    # set or took away
    ("their-chmod-stays", 0o600),
    ("their-set-id-bit-stays", 0o2644),
]


def make_their_chmod_case(mode):
    def check(layout):
        linked_layout(layout)
        os.chmod(layout.file, 0o644)
        run = run_paused(layout, "pause-truncate", lambda p: os.chmod(layout.file, mode),
                         EIDB_FAULT_SECONDS="1")
        expect_success(run)
        assert layout.read() == SECTION_TEXT.replace(DISABLED, ENABLED)
        assert stat.S_IMODE(os.stat(layout.file).st_mode) == mode, "their chmod was undone"
    return check


for _name, _mode in THEIR_CHMODS_WHILE_REWRITING:
    case("stopped-at.truncate." + _name, platforms=("posix",))(make_their_chmod_case(_mode))


def append_theirs(layout):
    def act(process):
        with open(layout.file, "ab") as f:
            f.write(b"# theirs\n")
    return act


APPENDS_WHILE_REWRITING = [
    # name, the step the tool is stopped at, the faults with it, the line
    # (None: status 0) and the file after, from the new text
    # Without a lease, an append after our write is seen before the cut:
    # the old text goes back, with their line after it.
    ("after-the-write-without-a-lease", "pause-after-rewrite-write,no-leases",
     "changed by another program while being edited; nothing was written",
     lambda new: SECTION_TEXT + b"# theirs\n"),
    # Between that look and the cut it is cut off with the old last byte:
    # the one window left without a lease (docs/reliability.md).
    ("in-the-window-before-the-cut-without-a-lease", "pause-truncate,no-leases", None, lambda new: new),
    # After the cut their line follows the new text, and is kept.
    ("after-the-cut-without-a-lease", "pause-after-truncate,no-leases", None,
     lambda new: new + b"# theirs\n"),
    # With the exclusive lease their open waits until the file is whole.
    ("after-the-write-waits-for-the-lease", "pause-after-rewrite-write", None,
     lambda new: new + b"# theirs\n"),
    ("before-the-cut-waits-for-the-lease", "pause-truncate", None, lambda new: new + b"# theirs\n"),
]


def make_append_while_rewriting_case(fault, what, after):
    def check(layout):
        linked_layout(layout)
        run = run_paused(layout, fault, append_theirs(layout), EIDB_FAULT_SECONDS="1")
        if what is None:
            expect_success(run)
        else:
            expect_failure(run, what, None)
        assert layout.read() == after(SECTION_TEXT.replace(DISABLED, ENABLED)), layout.read()[-40:]
    return check


for _name, _fault, _what, _after in APPENDS_WHILE_REWRITING:
    case("stopped-at.in-place.an-append-" + _name, platforms=("posix",))(
        make_append_while_rewriting_case(_fault, _what, _after))


@case("stopped-at.copy-flush.ignored-hangup-stays-ignored", platforms=("posix",))
def _(layout):
    # Run under nohup, a hangup must not end the run: no handler of ours for it.
    layout.write(SECTION_TEXT)
    run = run_paused(layout, "pause-copy-flush", send(signal.SIGHUP), EIDB_FAULT_SECONDS="1",
                     preexec=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
    expect_success(run)
    assert layout.read() == SECTION_TEXT.replace(DISABLED, ENABLED)
    layout.expect_no_leftovers()


@case("stopped-at.copy-flush.stop-waits-for-the-lease", platforms=("posix",))
def _(layout):
    # Stopped with a lease, the tool would keep every other program's open
    # waiting: it stops only once it has let go, and then a writer gets in.
    layout.write(SECTION_TEXT)

    def writer():
        try:
            os.close(os.open(layout.file, os.O_WRONLY | os.O_NONBLOCK))
            return {"writer": "got in"}
        except BlockingIOError:
            return {"writer": "kept waiting"}
    act, seen = stop_and_look(writer)
    run = run_paused(layout, "pause-copy-flush", act, EIDB_FAULT_SECONDS="1")
    assert seen["state"] == "T", f"never stopped: {seen['state']}"
    assert seen["writer"] == "got in", "stopped holding its lease"
    assert run.status in (0, 1) and run.stdout == b"", run
    layout.expect_no_leftovers()


@case("stopped-at.directory-flush.stop-let-through-once-the-lease-goes", platforms=("posix",))
def _(layout):
    # Without a swap, the file is closed (and its lease given up) while
    # interrupts are held for the rename: once they are let go, a stop must
    # be too, not stay held for the rest of the run.
    layout.write(SECTION_TEXT)
    act, seen = stop_and_look(within=1.5)  # well within the 3 s pause
    run = run_paused(layout, "no-swap,pause-directory-flush", act, EIDB_FAULT_SECONDS="3")
    expect_success(run)
    assert seen["state"] == "T", f"a stop stayed held after the rename: {seen['state']}"
    assert layout.read() == SECTION_TEXT.replace(DISABLED, ENABLED)


@case("stopped-at.copy-flush.fatal-signals-remove-the-copy", platforms=("posix",))
def _(layout):
    # Any fatal signal that can be caught, real-time ones too, ends the run
    # with the copy removed and the file as it was.
    for number in (signal.SIGTERM, signal.SIGRTMIN, signal.SIGRTMIN + 5):
        layout.write(SECTION_TEXT)
        if os.path.exists(os.path.join(layout.root, "ready")):
            os.unlink(os.path.join(layout.root, "ready"))
        run = run_paused(layout, "pause-copy-flush", send(number), EIDB_FAULT_SECONDS="1")
        assert (run.status, run.stdout, run.stderr) == (-number, b"", b""), f"signal {number}: {run}"
        assert layout.read() == SECTION_TEXT, f"signal {number}"
        layout.expect_no_leftovers()


def file_facts(path):
    st = os.stat(path)
    return (st.st_ino, stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid)


AT_THE_SWAP = [
    # name, fault, whether it needs root, the bytes and facts (inode, mode,
    # owner, group) the other program leaves, from the facts before
    ("set-group-id-added", "swap-setgid", False, lambda old: old,
     lambda was: (was[0], was[1] | stat.S_ISGID, *was[2:])),
    ("given-to-another-owner", "swap-chown", True, lambda old: old,
     lambda was: (was[0], was[1], NOBODY, was[3])),
    ("given-to-another-group", "swap-chgrp", True, lambda old: old,
     lambda was: (was[0], was[1], was[2], NOBODY)),
    # Same size, times, permissions and owner: only the inode tells.
    ("alike-file-renamed-over", "swap-rename-over-alike", False, lambda old: b"t" * len(old),
     lambda was: (None, *was[1:])),
]


def make_at_the_swap_case(fault, root, text_left, facts_left):
    def check(layout):
        # Just before the swap, after the last look: the old file, under the
        # hidden name then, must be seen to have changed, and be put back.
        if root:
            require_root()
        layout.write(SECTION_TEXT)
        was = file_facts(layout.file)
        run = run_with_fault(layout, fault, EIDB_FAULT_PATH=layout.file)
        expect_failure(run, "changed by another program while being edited; nothing was written",
                       None)
        assert layout.read() == text_left(SECTION_TEXT), "their file was replaced"
        expected, now = facts_left(was), file_facts(layout.file)
        assert now[expected[0] is None:] == expected[expected[0] is None:], "their change was lost"
        layout.expect_no_leftovers()
    return check


for _name, _fault, _root, _text, _facts in AT_THE_SWAP:
    case("injected.at-the-swap." + _name, platforms=("posix",))(
        make_at_the_swap_case(_fault, _root, _text, _facts))


@case("injected.at-the-swap.chmod-then-acl-split-by-it", platforms=("posix",))
def _(layout):
    # A chmod lands on the file just before the swap, the ACL that follows on
    # our copy just after it: the swap back must not remove the copy holding
    # that ACL, and the line says where it is.
    require_tool("getfacl")
    layout.write(SECTION_TEXT)
    os.chmod(layout.file, 0o644)
    run = run_with_fault(layout, "swap-chmod-then-acl", EIDB_FAULT_PATH=layout.file)
    expect_failure(run, "changed by another program while being edited; nothing was written, "
                   "but a change it made meanwhile went to the hidden copy, left beside it", None)
    assert layout.read() == SECTION_TEXT
    assert stat.S_IMODE(os.stat(layout.file).st_mode) == 0o600, "their chmod was lost"
    left = [n for n in os.listdir(layout.conf) if n.startswith(".")]
    assert len(left) == 1, left
    hidden = os.path.join(layout.conf, left[0])
    assert stat.S_IMODE(os.stat(hidden).st_mode) == 0o640, "the copy does not hold their ACL"
    assert b"user:65534:r--" in subprocess.run(["getfacl", "-cn", hidden], capture_output=True).stdout


@case("injected.at-the-swap.changed-and-the-swap-back-fails", platforms=("posix",))
def _(layout):
    # Their changed file is left under the hidden name: a fatal signal that
    # came meanwhile (and waited) must not remove it.
    require_root()
    layout.write(SECTION_TEXT)
    run = run_paused(layout, "pause-swap,swap-setgid,swap-back-fails", send(signal.SIGTERM),
                     EIDB_FAULT_SECONDS="1", EIDB_FAULT_PATH=layout.file)
    assert run.status == -signal.SIGTERM, run
    left = [n for n in os.listdir(layout.conf) if n.startswith(".")]
    assert len(left) == 1, f"their file is gone: {left}"
    hidden = os.path.join(layout.conf, left[0])
    assert layout.read(hidden) == SECTION_TEXT and os.stat(hidden).st_mode & stat.S_ISGID, \
        "the hidden name does not hold their file"
    assert layout.read() == SECTION_TEXT.replace(DISABLED, ENABLED)


@case("injected.no-swap", platforms=("posix",))
def _(layout):
    # A file system that cannot swap two names (FUSE, NFS): a plain rename.
    layout.write(SECTION_TEXT)
    expect_success(run_with_fault(layout, "no-swap"))
    assert layout.read() == SECTION_TEXT.replace(DISABLED, ENABLED)
    layout.expect_no_leftovers()


@case("injected.attribute-set-before-the-last-look", platforms=("posix",))
def _(layout):
    # A change of the change time only (setfattr, setfacl, chattr) before the
    # last look, with and without a swap.
    for fault in ("setxattr-during-flush", "setxattr-during-flush,no-swap"):
        layout.write(SECTION_TEXT)
        for name in os.listxattr(layout.file):
            os.removexattr(layout.file, name)
        run = run_with_fault(layout, fault, EIDB_FAULT_PATH=layout.file)
        expect_failure(run, "changed by another program while being edited; nothing was written",
                       None)
        assert layout.read() == SECTION_TEXT, fault
        assert os.getxattr(layout.file, "user.theirs") == b"1", f"{fault}: their attribute was lost"
        layout.expect_no_leftovers()


@case("injected.project-id", platforms=("posix",))
def _(layout):
    # A file counting against a project (xfs, ext4 with project quotas): the
    # copy is given it and keeps it, and the rename goes on; where the file
    # system drops it, the file is rewritten in place instead.
    for fault, replaced in (("project-kept", True), ("project-dropped", False)):
        layout.write(SECTION_TEXT)
        was = os.stat(layout.file).st_ino
        expect_success(run_with_fault(layout, fault))
        assert layout.read() == SECTION_TEXT.replace(DISABLED, ENABLED), fault
        assert (os.stat(layout.file).st_ino != was) == replaced, \
            f"{fault}: {'not ' if replaced else ''}replaced"


@case("refuses.file-held-open-for-writing", platforms=("posix",))
def _(layout):
    # A writer that keeps the file open (an editor, a slow cp) is waited for
    # a bounded time (the harness gives up on a run after 60 s), then the
    # tool says the file is in use, with and without a rename open to it.
    for linked in both_ways(layout):
        with open(layout.file, "ab"):
            run = layout.run()
        expect_failure(run, "in use by another program; nothing was written", None)
        assert layout.read() == SECTION_TEXT, f"linked {linked}"
        layout.expect_no_leftovers()


@case("refuses.file-under-another-programs-lease", platforms=("posix",))
def _(layout):
    # Another program's read lease, never given up: opening the file for a
    # rewrite in place must not wait inside the kernel until the system
    # breaks the lease (lease-break-time, 45 s by default), but ask, wait
    # its own bounded time, and say the file is in use.
    require_root()
    linked_layout(layout)
    F_SETLEASE = 1024
    previous = signal.signal(signal.SIGIO, signal.SIG_IGN)  # the notice to let go
    holder = os.open(layout.file, os.O_RDONLY)
    try:
        fcntl.fcntl(holder, F_SETLEASE, fcntl.F_RDLCK)
        run = layout.run()
    finally:
        os.close(holder)
        signal.signal(signal.SIGIO, previous)
    expect_failure(run, "in use by another program; nothing was written", None)
    assert layout.read() == SECTION_TEXT


# --- What the system reports, made up where no file system here does it --------

@case("injected.smb-share-refuses-leases", platforms=("posix",))
def _(layout):
    # An SMB share refuses every lease: that is no writer, and the edit goes on.
    for linked in both_ways(layout):
        expect_success(run_with_fault(layout, "smb-lease-refused"))
        assert layout.read() == SECTION_TEXT.replace(DISABLED, ENABLED), f"linked {linked}"


def room_needed(text):
    """What a rewrite in place on copy-on-write storage asks to be free: the
    bytes from the first change, twice (written, and written back on
    failure), and 1 MiB."""
    return 2 * (len(text) - text.index(DISABLED)) + (1 << 20)


COPY_ON_WRITE_ROOM = [
    # name, fault, bytes free, refused
    ("btrfs-one-byte-short", "copy-on-write-free", -1, True),
    ("btrfs-just-enough", "copy-on-write-free", 0, False),
    ("shared-extents-one-byte-short", "shared-extents", -1, True),
    ("shared-extents-just-enough", "shared-extents", 0, False),
]


def make_room_case(fault, extra, refused):
    def check(layout):
        linked_layout(layout)
        free = room_needed(SECTION_TEXT) + extra
        run = run_with_fault(layout, fault, EIDB_FAULT_FREE=str(free))
        if refused:
            expect_failure(run, "cannot rewrite in place", "No space left on device")
            assert layout.read() == SECTION_TEXT
        else:
            expect_success(run)
            assert layout.read() == SECTION_TEXT.replace(DISABLED, ENABLED)
    return check


for _name, _fault, _extra, _refused in COPY_ON_WRITE_ROOM:
    case("injected.room." + _name, platforms=("posix",))(make_room_case(_fault, _extra, _refused))


@case("injected.inode-flags-dropped-or-refused", platforms=("posix",))
def _(layout):
    # A file system that takes a flag without keeping it, or refuses it: the
    # copy could not be what the file is, so the file is rewritten in place.
    for fault in ("flags-dropped", "flags-refused"):
        layout.write(SECTION_TEXT)
        run_or_skip(["chattr", "+d", layout.file], "inode flags")
        was = os.stat(layout.file)
        expect_success(run_with_fault(layout, fault))
        assert layout.read() == SECTION_TEXT.replace(DISABLED, ENABLED), fault
        assert "d" in inode_flags(layout.file), f"{fault}: the flag was lost"
        assert os.stat(layout.file).st_ino == was.st_ino, f"{fault}: replaced"
        run_or_skip(["chattr", "-d", layout.file], "inode flags")


@case("injected.capability-not-kept-in-place", platforms=("posix",))
def _(layout):
    # Setting the capability back succeeds but keeps nothing: the check after
    # it must see that, and the line must say so.
    linked_layout(layout)
    file_capability(layout)
    run = run_with_fault(layout, "capability-dropped")
    expect_failure(run, "cannot rewrite in place; the old text is back, but not its set-id bits or "
                   "file capability", "Operation not permitted")
    assert layout.read() == SECTION_TEXT


@case("refuses.in-place-capability-without-setfcap", platforms=("posix",))
def _(layout):
    # Its owner may write the file, but not give its capability back: refused
    # before any byte is written, capability and text as they were.
    linked_layout(layout)
    os.chown(layout.file, NOBODY, NOBODY)  # before the capability, which a chown clears
    file_capability(layout)
    capability = os.getxattr(layout.file, "security.capability")
    expect_failure(layout.run(user=NOBODY), "cannot rewrite in place", "Operation not permitted")
    assert layout.read() == SECTION_TEXT
    assert os.getxattr(layout.file, "security.capability") == capability


@case("injected.copy-name-taken", platforms=("posix",))
def _(layout):
    # A file already under the first name drawn for the copy is another's:
    # never opened, another name is drawn.
    layout.write(SECTION_TEXT)
    taken = os.path.join(layout.conf, ".tolvane.yml.enable-internal-db-aaaaaaaa")
    layout.write(b"someone else's\n", taken)
    expect_success(run_with_fault(layout, "fixed-random"))
    assert layout.read() == SECTION_TEXT.replace(DISABLED, ENABLED)
    assert layout.read(taken) == b"someone else's\n", "the other file was written"
    os.unlink(taken)
    layout.expect_no_leftovers()


@case("injected.directory-replaced-during-the-run", platforms=("posix",))
def _(layout):
    # conf is renamed away and made again while the copy is flushed: the edit
    # would land where nobody looks.
    layout.write(SECTION_TEXT)
    run = run_with_fault(layout, "replace-directory-during-flush")
    expect_failure(run, "changed by another program while being edited; nothing was written", None)
    old_conf = os.path.join(layout.root, "conf.old")
    assert layout.read(os.path.join(old_conf, "tolvane.yml")) == SECTION_TEXT
    assert layout.read() == b"theirs: 1\n"
    layout.expect_no_leftovers(old_conf)


@case("injected.renamed-away-before-a-rewrite-in-place", platforms=("posix",))
def _(layout):
    linked_layout(layout)
    run = run_with_fault(layout, "rename-away-at-lease", EIDB_FAULT_PATH=layout.file)
    expect_failure(run, "cannot find the file again", "No such file or directory")
    assert layout.read(layout.file + ".moved") == SECTION_TEXT, "the file renamed away was edited"


@case("injected.directory-moved-before-a-rewrite-in-place", platforms=("posix",))
def _(layout):
    # conf moved away once the file is open for writing: the edit would
    # land where nobody looks.
    linked_layout(layout)
    run = run_with_fault(layout, "rename-away-at-lease", EIDB_FAULT_PATH=layout.conf)
    expect_failure(run, "cannot find the file again", "No such file or directory")
    assert layout.read(os.path.join(layout.conf + ".moved", "tolvane.yml")) == SECTION_TEXT, \
        "the file moved away was edited"


@case("refuses.to-say-done-when-nothing-to-switch-and-its-time-cannot-be-set", platforms=("posix",))
def _(layout):
    text = b"a: 1\n" + ENABLED + b"\n"
    layout.write(text)
    before = os.stat(layout.file)
    run = run_with_strace(layout, "utimensat:error=EPERM")
    expect_failure(run, "cannot write it back", "Operation not permitted")
    assert layout.read() == text
    assert os.stat(layout.file).st_mtime_ns == before.st_mtime_ns


FEXECVE = ("import os, sys; fd = os.open(sys.argv[1], os.O_RDONLY | os.O_CLOEXEC); "
           "os.execve(fd, sys.argv[1:], os.environ)")


def make_fexecve_case(hide_proc):
    def check(layout):
        # Started through fexecve, the program's name is /dev/fd/N, which
        # leads nowhere without /proc: it must still know its own file.
        if TOOL.launcher:
            raise Skip("fexecve of the binary itself: an emulator runs it here")
        program = private_program(layout)
        before = layout.read(program)
        os.symlink(program, layout.file)
        wrap = [sys.executable, "-c", FEXECVE]
        if hide_proc:
            require_root()
            if TOOL.sanitized:
                raise Skip("the sanitizers' runtime cannot start without /proc")
            wrap = ["unshare", "-m", "sh", "-c", 'mount -t tmpfs none /proc && exec "$@"', "sh", *wrap]
        run = layout.run(binary=program, wrap=wrap)
        expect_failure(run, "refusing to edit it", "it is this program's own executable")
        assert layout.read(program) == before
    return check


for _name, _hide in (("", False), (".without-proc", True)):
    case("refuses.whoever-links-to.the-running-program.started-through-fexecve" + _name,
         platforms=("posix",))(make_fexecve_case(_hide))


@case("refuses.whoever-links-to.the-running-program.renamed-over-as-it-runs", platforms=("posix",))
def _(layout):
    """Another build renamed over the name the tool was started by while it
    runs (an upgrade): the file the link leads to begins as an executable,
    not as this build's header, and the name tells it all the same."""
    require_tool("strace")
    if emulated():
        raise Skip("under an emulator the tool's first walk is not the call held up here")
    program = private_program(layout)
    with open(program, "rb") as f:
        other = bytearray(f.read())
    other[15] ^= 0xFF  # a byte of the ELF identification's padding: another build's header
    os.symlink(program, layout.file)
    with open(program + ".new", "wb") as f:
        f.write(other)
    # The rename lands while the tool's first walk of the path is held up.
    upgrade = threading.Timer(0.5, os.rename, (program + ".new", program))
    upgrade.start()
    try:
        env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
        run = layout.run(binary=program, env=env, wrap=["strace", "-f", "-qq", "-o", os.devnull, "-e",
                                                        "inject=openat2,openat:delay_enter=1500000:when=1"])
    finally:
        upgrade.join()
    expect_failure(run, "refusing to edit it", "it is this program's own executable")
    assert layout.read(program) == bytes(other), "the other build was changed"


@case("injected.copy-cannot-be-removed", platforms=("posix",))
def _(layout):
    # Two faults at once: the copy cannot be written, nor removed again. The
    # line must say what is left, not pretend all is as it was.
    require_rename_path()
    before = b"a: 1\n" + DISABLED + b"\n"
    layout.write(before)
    run = run_with_strace(layout, "pwritev:error=ENOSPC:when=1", inner=["-e", "inject=unlinkat:error=EIO"])
    assert (run.status, run.stdout) == (1, b""), run
    assert run.stderr == PREFIX + b"cannot write the new copy: No space left on device; " \
        b"a hidden copy is left beside it\n", run
    assert layout.read() == before
    left = [n for n in os.listdir(layout.conf) if n.startswith(".")]
    assert len(left) == 1 and left[0].startswith(".tolvane.yml.enable-internal-db-"), left


CLOSED_STREAMS = [
    # name, injection, hard-linked, exit status, the file afterwards
    ("in-place-flush-fails", "fsync:error=EIO:when=1", True, 1, "old"),
    ("directory-flush-fails", "fsync:error=EIO:when=2", False, 0, "new"),
]


def make_closed_streams_case(inject, linked, status, state):
    def check(layout):
        # Started with stdin, stdout and stderr closed, the tool's own files
        # take the lowest descriptors: its line must not land in one of them.
        before = b"a: 1\n" + DISABLED + b"\n"
        layout.write(before)
        if linked:
            os.link(layout.file, os.path.join(layout.root, "backup.yml"))
        run = run_with_strace(layout, inject,
                              inner=["sh", "-c", 'exec 0<&- 1>&- 2>&- "$@"', "sh"])
        assert run.status == status, run
        expected = before if state == "old" else b"a: 1\n" + ENABLED + b"\n"
        assert layout.read() == expected, layout.read()
        layout.expect_no_leftovers()
    return check


for _name, _inject, _linked, _status, _state in CLOSED_STREAMS:
    case("faults.closed-standard-streams." + _name, platforms=("posix",))(
        make_closed_streams_case(_inject, _linked, _status, _state))


# --- Windows: files held open by other programs, the read-only attribute ----

def hold(layout, milliseconds, share=()):
    """Holds the file open as the companion may (with no sharing, or with
    `share` = ["no-delete"]); returns once it is held."""
    holder = subprocess.Popen([*TOOL.launcher, TOOL.helper, layout.file, str(milliseconds), *share],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    line = holder.stdout.readline()
    if line.strip() != b"held":
        holder.kill()
        raise AssertionError(f"helper could not hold the file: {line!r} {holder.stderr.read()!r}")
    return holder


HELD = [
    # name, how the other program shares the file, what fails
    # With no sharing the file cannot even be read: waited for two seconds,
    # then nothing is written.
    ("file-held-open", [], "in use by another program; nothing was written"),
    # Open for writing by another program, which may save at any moment:
    # waited for two seconds, then nothing is written. (Held for reading
    # only, the file is rewritten in place: see the Wine race cases.)
    ("file-held-without-delete-sharing", ["no-delete"], "in use by another program; nothing was written"),
]


def make_held_case(share, what):
    def check(layout):
        layout.write(DISABLED)
        holder = hold(layout, 20_000, share)
        try:
            run = layout.run()
        finally:
            holder.kill()
            holder.wait()
        expect_failure(run, what, None if what.startswith("in use") else "sharing violation")
        assert layout.read() == DISABLED
        layout.expect_no_leftovers()
        # ReplaceFileW's own leftovers, too.
        assert not [n for n in os.listdir(layout.conf) if n.startswith("rf")], os.listdir(layout.conf)
    return check


for _name, _share, _what in HELD:
    case("windows." + _name, platforms=("windows",))(make_held_case(_share, _what))


@case("windows.file-held-for-a-moment", platforms=("windows",))
def _(layout):
    # A scanner or indexer holding the file briefly: the tool waits it out.
    layout.write(DISABLED)
    holder = hold(layout, 300)
    try:
        expect_success(layout.run())
    finally:
        holder.wait()
    assert layout.read() == ENABLED


@case("windows.path-past-max-path", platforms=("windows",))
def _(layout):
    # conf leads, through a link, to a folder whose full path is longer than
    # MAX_PATH (260): the file is still found, edited and replaced.
    deep = os.path.join(layout.root, *(c * 60 for c in "defgh"), "conf")
    os.makedirs(deep)
    os.rmdir(layout.conf)
    os.symlink(deep, layout.conf)
    assert len(deep) > 300
    layout.write(b"a: 1\n" + DISABLED)
    expect_success(layout.run())
    assert layout.read(os.path.join(deep, "tolvane.yml")) == b"a: 1\n" + ENABLED
    assert os.listdir(deep) == ["tolvane.yml"], os.listdir(deep)


@case("refuses.run-from-the-root")
def _(layout):
    # A root is its own parent: the line names conf/ right there, not a
    # "../conf" beside the root.
    if os.path.exists("/conf"):
        raise Skip("this machine has a /conf")
    run = layout.run(cwd="/")
    expect_failure(run, "cannot open", "No such file or directory", beside_conf())
    assert run.place == (b"/conf" if TOOL.platform == "posix" else b"Z:\\conf"), run


@case("windows.read-only-attribute", platforms=("windows",))
def _(layout):
    layout.write(DISABLED)
    p = subprocess.run([*TOOL.launcher, "cmd", "/c", "attrib", "+r", "tolvane.yml"],
                       cwd=layout.conf, capture_output=True, timeout=60)
    assert p.returncode == 0, p
    # Administrators retry elevated, which does not help: the line says why.
    expect_failure(layout.run(), "cannot open for writing", "Access denied",
                   "the file is read-only (attrib -r clears it)")
    assert layout.read() == DISABLED
    layout.expect_no_leftovers()


# --- Containers and sandboxes --------------------------------------------------
# Where users increasingly run it: the file in an image layer (overlayfs,
# fuse-overlayfs), a seccomp filter, a user namespace, a memory cgroup, a
# minimal image without /dev/null. Each first run must do what a plain run
# does, or say plainly why not.

SWITCHABLE = b"a: 1\n" + DISABLED + b"\n"
SWITCHED = b"a: 1\n" + ENABLED + b"\n"

# Prints the metadata of the file at argv[1] as a user sees it, as JSON:
# run where only a mount namespace sees the file.
METADATA_SCRIPT = r"""
import json, os, stat, subprocess, sys
path = sys.argv[1]
st = os.stat(path)
flags = subprocess.run(["lsattr", "-d", path], capture_output=True)
print(json.dumps({"mode": oct(stat.S_IMODE(st.st_mode)), "owner": [st.st_uid, st.st_gid],
                  "xattrs": {n: os.getxattr(path, n).hex() for n in sorted(os.listxattr(path))},
                  "flags": flags.stdout.split()[0].decode() if flags.returncode == 0 and flags.stdout else None}))
"""


def hard_link_in_lower(lower):
    os.link(os.path.join(lower, "tolvane.yml"), os.path.join(lower, "backup.yml"))


def owned_by_container_user(lower):
    # conf/ stays root's: the copy cannot be made beside it.
    os.chown(os.path.join(lower, "tolvane.yml"), NOBODY, NOBODY)


OVERLAYS = [
    # name, the file in the lower layer, what else the lower layer holds,
    # who runs the tool, and the file afterwards (None: the line below)
    ("to-switch", SWITCHABLE, None, None, SWITCHED),
    # As an image whose build switched it already: every later run.
    ("already-switched", SWITCHED, None, None, SWITCHED),
    ("hard-linked", SWITCHABLE, hard_link_in_lower, None, SWITCHED),
    ("owned-by-a-container-user", SWITCHABLE, owned_by_container_user, NOBODY, SWITCHED),
    # A read-only image: said plainly, nothing changed.
    ("no-upper-layer", SWITCHABLE, None, None, None),
]


def make_overlay_case(kind, before, arrange, user, after):
    def check(layout):
        require_root()
        if kind == "fuse-overlayfs":
            require_tool("fuse-overlayfs")
            require_tool("fusermount3")
        # conf/ is the mount; its lower layer holds the file.
        lower = os.path.join(layout.root, "lower")
        os.rename(layout.conf, lower)
        os.mkdir(layout.conf)
        for name in ("upper", "work", "empty", "out"):
            os.mkdir(os.path.join(layout.root, name))
        layout.write(before, os.path.join(lower, "tolvane.yml"))
        if arrange:
            arrange(lower)
        options = "lowerdir=lower:empty" if after is None else "lowerdir=lower,upperdir=upper,workdir=work"
        mount = (f"mount -t overlay overlay -o {options} conf" if kind == "overlayfs"
                 else f"fuse-overlayfs -o {options} conf")
        unmount = "umount conf" if kind == "overlayfs" else "fusermount3 -u conf"
        with open(os.path.join(layout.root, "metadata.py"), "w") as f:
            f.write(METADATA_SCRIPT)
        meta = f"{shlex.quote(sys.executable)} metadata.py conf/tolvane.yml"
        tool = " ".join(shlex.quote(x) for x in [*TOOL.command()])
        if user is not None:
            tool = " ".join(shlex.quote(x) for x in ["setpriv", f"--reuid={user}", f"--regid={user}",
                                                      "--clear-groups", *TOOL.launcher, TOOL.reachable()])
        script = (f"{mount} || exit 3; {meta} >out/before; "
                  f"(cd bin && exec {tool}) >out/stdout 2>out/stderr && echo 0 >out/status || echo $? >out/status; "
                  f"{meta} >out/after; cat conf/tolvane.yml >out/file; ls -A conf >out/names; {unmount}")
        p = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                            f"cd {shlex.quote(layout.root)} && {script}"], capture_output=True, timeout=120)
        if p.returncode == 3:
            raise Skip(f"{kind} cannot be mounted here: {p.stderr.decode(errors='replace').strip()}")
        assert p.returncode == 0, p

        def read(name):
            with open(os.path.join(layout.root, "out", name), "rb") as f:
                return f.read()
        run = Run(int(read("status")), read("stdout"), read("stderr"))
        if after is None:
            expect_failure(run, "cannot open for writing", "Read-only file system")
            assert read("file") == before, read("file")
        else:
            expect_success(run)
            assert read("file") == after, read("file")
        assert read("after") == read("before"), f"metadata changed: {read('before')} -> {read('after')}"
        assert read("names").split() == [b"backup.yml", b"tolvane.yml"][0 if arrange is hard_link_in_lower else 1:], \
            f"conf holds {read('names')}"
        assert layout.read(os.path.join(lower, "tolvane.yml")) == before, "the image layer changed"
    return check


for _kind in ("overlayfs", "fuse-overlayfs"):
    for _name, _before, _arrange, _user, _after in OVERLAYS:
        case(f"containers.{_kind}.{_name}", platforms=("posix",))(
            make_overlay_case(_kind, _before, _arrange, _user, _after))


# Each call fails for the whole run, as an older or stricter profile makes
# it fail: the run still succeeds, and the file keeps all it is.
SANDBOX_REFUSED = ["openat2", "faccessat2", "ioctl", "fsetxattr", "flistxattr", "renameat2", "statx",
                   "fcntl:F_SETLEASE", "fallocate", "copy_file_range", "lseek", "lseek:SEEK_DATA",
                   "clone,clone3"]


def make_seccomp_case(call, error, before):
    def check(layout):
        if TOOL.seccomp is None:
            raise Skip("no seccomp loader (libseccomp) was built")
        if emulated():
            raise Skip("the filter would apply to qemu-user's own calls")
        if TOOL.sanitized and "clone" in call:
            raise Skip("the leak checker needs a thread of its own")
        layout.write(before)
        os.chmod(layout.file, 0o640)
        setxattr_or_skip(layout.file, "user.origin", b"installer", "user xattrs")
        run_or_skip(["chattr", "+d", "+A", layout.file], "inode flags")
        was = metadata(layout.file)
        run = layout.run(wrap=[TOOL.seccomp, error, call, "--"])
        expect_success(run)
        expected = SWITCHED if before == SWITCHABLE else before
        assert layout.read() == expected, layout.read()
        assert metadata(layout.file) == was, f"metadata changed: {was} -> {metadata(layout.file)}"
        layout.expect_no_leftovers()
    return check


for _error in ("EPERM", "ENOSYS"):
    for _call in SANDBOX_REFUSED:
        case(f"containers.seccomp-refuses.{_call.replace(':', '-').replace(',', '-and-')}.{_error}",
             platforms=("posix",))(
            make_seccomp_case(_call, _error, SWITCHABLE))
    case(f"containers.seccomp-refuses.faccessat2.{_error}.already-switched", platforms=("posix",))(
        make_seccomp_case("faccessat2", _error, SWITCHED))


GROUP = 4321


def as_owner_outside_the_group(owner):
    return ["setpriv", f"--reuid={owner}", f"--regid={owner}", "--clear-groups"]


SET_GROUP_ID = [
    # name, the file's and conf/'s owner, who runs it: the set-group-ID bit
    # of a file whose group the runner is not in cannot be set again, by a
    # copy or after a write, so nothing is written.
    ("owner-outside-the-group", 1000, as_owner_outside_the_group(1000)),
    ("root-without-capabilities", 0,
     ["setpriv", "--clear-groups", "--inh-caps=-all", "--ambient-caps=-all", "--bounding-set=-all"]),
    # CAP_FSETID is held there, but not over a group the namespace does not map.
    ("user-namespace", 0, ["setpriv", "--clear-groups", "unshare", "-Ur"]),
]


def make_set_group_id_case(owner, wrap, linked):
    def check(layout):
        require_root()
        layout.write(SWITCHABLE)
        os.chown(layout.conf, owner, GROUP)
        os.chmod(layout.conf, 0o2775)
        os.chown(layout.file, owner, GROUP)
        os.chmod(layout.file, 0o2664)
        if linked:
            os.link(layout.file, os.path.join(layout.root, "backup.yml"))
        was = metadata(layout.file)
        expect_set_id_refused(layout.run(wrap=wrap, binary=TOOL.reachable()), layout, SWITCHABLE)
        assert metadata(layout.file) == was, f"metadata changed: {was} -> {metadata(layout.file)}"
        layout.expect_no_leftovers()
    return check


for _name, _owner, _wrap in SET_GROUP_ID:
    case(f"containers.set-group-id.{_name}", platforms=("posix",))(
        make_set_group_id_case(_owner, _wrap, False))
    case(f"containers.set-group-id.{_name}.in-place", platforms=("posix",))(
        make_set_group_id_case(_owner, _wrap, True))


def memory_cgroup(limit):
    """A new memory cgroup of ours bounded to `limit` bytes (version 2 where
    this kernel offers its memory controller to us, else version 1): its
    cgroup.procs file, and the directory to remove afterwards."""
    with open("/proc/self/cgroup") as f:
        lines = f.read().splitlines()
    mine = {fields[1]: fields[2] for fields in (line.split(":", 2) for line in lines)}
    candidates = []
    if "" in mine:
        candidates.append(("/sys/fs/cgroup" + mine[""].rstrip("/"), "memory.max"))
    for controllers, path in mine.items():
        if "memory" in controllers.split(","):
            candidates.append(("/sys/fs/cgroup/memory" + path.rstrip("/"), "memory.limit_in_bytes"))
    for parent, limit_file in candidates:
        if not os.path.exists(os.path.join(parent, limit_file)) and limit_file == "memory.max":
            continue
        directory = os.path.join(parent, f"eidb-e2e-{os.getpid()}")
        try:
            os.mkdir(directory)
        except OSError:
            continue
        try:
            with open(os.path.join(directory, limit_file), "w") as f:
                f.write(str(limit))
            return os.path.join(directory, "cgroup.procs"), directory
        except OSError:
            os.rmdir(directory)
    raise Skip("no memory cgroup can be made here")


@case("containers.memory-cgroup-below-the-file", platforms=("posix",))
def _(layout):
    # A container's --memory: past it the kernel would kill the tool as the
    # pages are touched, status 137 and no word.
    require_root()
    if TOOL.sanitized or emulated():
        raise Skip("the sanitizer's or the emulator's own memory counts against the limit")
    procs, directory = memory_cgroup(48 << 20)
    try:
        join = lambda: open(procs, "w").write(str(os.getpid()))  # noqa: E731
        big = DISABLED + b"\n" + b"x" * (96 << 20)
        layout.write(big)
        expect_failure(layout.run(preexec=join), "cannot hold the file in memory",
                       "it is larger than the memory this run may use")
        assert layout.read() == big, "the file changed"
        layout.write(SWITCHABLE)
        expect_success(layout.run(preexec=join))
        assert layout.read() == SWITCHED
    finally:
        for _ in range(50):
            try:
                os.rmdir(directory)
                break
            except OSError:
                time.sleep(0.1)


# Runs a command as root of a new user namespace whose maps are given
# (each "inside outside count"), as a rootless container runtime does.
USERNS_RUN = r"""
import ctypes, os, sys
uid_map, gid_map, command = sys.argv[1], sys.argv[2], sys.argv[3:]
libc = ctypes.CDLL(None, use_errno=True)
ready_r, ready_w = os.pipe()
go_r, go_w = os.pipe()
pid = os.fork()
if pid == 0:
    if libc.unshare(0x10000000) != 0:  # CLONE_NEWUSER
        os._exit(126)
    os.write(ready_w, b"x")
    os.read(go_r, 1)
    os.setresgid(0, 0, 0)
    os.setresuid(0, 0, 0)
    os.execvp(command[0], command)
os.read(ready_r, 1)
for name, text in (("uid_map", uid_map), ("gid_map", gid_map)):
    with open(f"/proc/{pid}/{name}", "w") as f:
        f.write(text + "\n")
os.write(go_w, b"x")
sys.exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
"""

ROOTLESS = 100000  # where a rootless container's ids start on the host


def in_rootless_namespace(layout):
    """What runs the tool as root of a namespace that maps ids 0 to 65535,
    65534 among them, from ROOTLESS on: ids outside it show as 65534 too."""
    script = os.path.join(layout.root, "userns_run.py")
    with open(script, "w") as f:
        f.write(USERNS_RUN)
    mapping = f"0 {ROOTLESS} 65536"
    return [sys.executable, script, mapping, mapping]


def set_group_id_outside_the_namespace(layout):
    # Root's file, writable by anyone, root's conf/: only in place.
    os.chmod(layout.file, 0o2777)
    return "refused"


def owner_outside_the_namespace(layout):
    # Host root's file in the container's group, conf/ the container's.
    os.chown(layout.file, 0, ROOTLESS)
    os.chmod(layout.file, 0o664)
    os.chown(layout.conf, ROOTLESS, ROOTLESS)
    return "switched"


ROOTLESS_NAMESPACE = [
    # name, what the file gets, and so the outcome. Its owner or group shows
    # as 65534 in the namespace, as its own nobody does: neither a
    # capability over it, nor a copy given "65534", may be taken for it.
    ("set-group-id-of-an-id-outside-it", set_group_id_outside_the_namespace),
    ("owner-outside-it", owner_outside_the_namespace),
]


def make_rootless_namespace_case(arrange, without_proc):
    def check(layout):
        require_root()
        if without_proc and (emulated() or TOOL.sanitized):
            raise Skip("the emulator's or the sanitizer's runtime needs /proc")
        layout.write(SWITCHABLE)
        expected = arrange(layout)
        was = metadata(layout.file)
        wrap = in_rootless_namespace(layout)
        if without_proc:
            # Which namespace it is cannot be told there: 65534 may be anyone.
            wrap += ["unshare", "-m", "sh", "-c", 'mount -t tmpfs none /proc && exec "$@"', "sh"]
        run = layout.run(wrap=wrap, binary=TOOL.reachable())
        if expected == "refused":
            expect_set_id_refused(run, layout, SWITCHABLE)
        else:
            expect_success(run)
            assert layout.read() == SWITCHED, layout.read()
        assert metadata(layout.file) == was, f"metadata changed: {was} -> {metadata(layout.file)}"
        layout.expect_no_leftovers()
    return check


for _name, _arrange in ROOTLESS_NAMESPACE:
    case(f"containers.rootless-namespace.{_name}", platforms=("posix",))(
        make_rootless_namespace_case(_arrange, False))
    case(f"containers.rootless-namespace.{_name}.without-proc", platforms=("posix",))(
        make_rootless_namespace_case(_arrange, True))


# Each gives what runs the tool under the filter (given what it refuses),
# the binary, and the failure expected (None: success).

def root_with_override_permitted_not_effective(layout):
    """The binary with CAP_DAC_OVERRIDE permitted but not effective, run by
    root with the noroot securebit: it may not write a 0444 file, though
    the older access check (permitted capabilities, for root) says it may."""
    require_tool("setcap")
    directory = tempfile.mkdtemp(prefix="eidb-fcap-", dir=layout.root)
    binary = os.path.join(directory, os.path.basename(TOOL.binary))
    shutil.copy2(TOOL.binary, binary)
    run_or_skip(["setcap", "cap_dac_override=p", binary], "file capabilities")
    os.chmod(layout.file, 0o444)
    return (lambda refused: [TOOL.seccomp, "--noroot", *refused]), binary, \
        ("cannot open for writing", "Permission denied")


def user_with_ambient_override(layout):
    """A service user given CAP_DAC_OVERRIDE as an ambient capability
    (systemd's AmbientCapabilities=): it may write root's file, though the
    older check (no capabilities for anyone but root) says it may not."""
    os.chmod(layout.root, 0o755)
    return (lambda refused: ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                             "--inh-caps=+dac_override", "--ambient-caps=+dac_override",
                             TOOL.seccomp, *refused]), TOOL.reachable(), None


def plain_root(layout):
    return (lambda refused: [TOOL.seccomp, *refused]), TOOL.binary, None


OLDER_ACCESS_CHECK = [
    # name, the credentials: the older faccessat, asked where faccessat2 is
    # refused, would answer for others than the process as it is
    ("root-with-override-permitted-only", root_with_override_permitted_not_effective),
    ("user-with-ambient-override", user_with_ambient_override),
    ("plain-root", plain_root),
]

# What the filter refuses besides faccessat2: nothing; the capability sets
# (so whether the older call would be right cannot be told); the older
# call too (so no check is let through at all).
ALSO_REFUSED = [("", ""), ("capget", ",capget"), ("faccessat", ",faccessat")]


def make_older_access_check_case(arrange, error, also):
    def check(layout):
        require_root()
        if TOOL.seccomp is None:
            raise Skip("no seccomp loader (libseccomp) was built")
        if emulated() or TOOL.sanitized:
            raise Skip("capabilities would be the emulator's or the sanitizer's to keep")
        layout.write(SWITCHABLE)
        under_filter, binary, failure = arrange(layout)
        inode = os.stat(layout.file).st_ino
        run = layout.run(wrap=under_filter([error, "faccessat2" + also, "--"]), binary=binary)
        if failure:
            expect_failure(run, *failure)
            assert layout.read() == SWITCHABLE and os.stat(layout.file).st_ino == inode, "replaced"
        else:
            expect_success(run)
            assert layout.read() == SWITCHED, layout.read()
        layout.expect_no_leftovers()
    return check


for _error in ("EPERM", "ENOSYS"):
    for _name, _arrange in OLDER_ACCESS_CHECK:
        for _also_name, _also in ALSO_REFUSED:
            if _arrange is plain_root and not _also:
                continue  # the table above has it
            _refused = f"faccessat2-and-{_also_name}" if _also else "faccessat2"
            case(f"containers.seccomp-refuses.{_refused}.{_error}.{_name}", platforms=("posix",))(
                make_older_access_check_case(_arrange, _error, _also))


@case("containers.seccomp-refuses.faccessat2.without-proc", platforms=("posix",))
def _(layout):
    # A bare container without /proc, under an older profile.
    if TOOL.seccomp is None:
        raise Skip("no seccomp loader (libseccomp) was built")
    if emulated() or TOOL.sanitized:
        raise Skip("the emulator's or the sanitizer's runtime needs /proc")
    layout.write(SWITCHABLE)
    tool = " ".join(shlex.quote(x) for x in [TOOL.seccomp, "EPERM", "faccessat2", "--", *TOOL.command()])
    run, _ = in_namespace(layout, "mount -t tmpfs none /proc; (cd bin && exec " + tool +
                          ") >out/stdout 2>out/stderr && echo 0 >out/status || echo $? >out/status")
    expect_success(run)
    assert layout.read() == SWITCHED, layout.read()


@case("containers.seccomp-refuses.ioctl.in-place-on-a-small-tmpfs", platforms=("posix",))
def _(layout):
    # A refused FIEMAP may hide shared blocks only where a file system
    # shares them: tmpfs does not, and the free space is not asked for twice.
    if TOOL.seccomp is None:
        raise Skip("no seccomp loader (libseccomp) was built")
    if emulated():
        raise Skip("the filter would apply to qemu-user's own calls")
    before = b"#" * 600_000 + b"\n" + SWITCHABLE
    source = os.path.join(layout.root, "original.yml")
    layout.write(before, source)
    tool = " ".join(shlex.quote(x) for x in [TOOL.seccomp, "EPERM", "ioctl", "--", *TOOL.command()])
    run, read = in_namespace(layout, (
        "mount -t tmpfs -o size=2m none conf; cp original.yml conf/tolvane.yml; "
        "ln conf/tolvane.yml conf/backup.yml; (cd bin && exec " + tool +
        ") >out/stdout 2>out/stderr && echo 0 >out/status || echo $? >out/status; "
        "cat conf/tolvane.yml >out/file"))
    expect_success(run)
    assert read("file") == before.replace(DISABLED, ENABLED, 1), "not switched"


MIB = 1 << 20

CGROUP_V2_BOUNDS = [
    # name, memory.max, memory.high, memory.current, file pages of it
    # (active_file + inactive_file), whether a 96 MiB file can be held
    ("max-below-the-file", 48 * MIB, "max", 0, 0, False),
    ("high-below-the-file", "max", 48 * MIB, 0, 0, False),
    # The page cache is given back before anything is killed.
    ("cache-fills-the-rest", 128 * MIB, "max", 120 * MIB, 119 * MIB, True),
    ("others-hold-the-rest", 128 * MIB, "max", 120 * MIB, 0, False),
    ("no-bound", "max", "max", 120 * MIB, 0, True),
]


def own_cgroup_v2():
    """Where this kernel mounts the version 2 hierarchy, and our cgroup in it."""
    with open("/proc/self/cgroup") as f:
        group = next((line.split(":", 2)[2].strip() for line in f if line.startswith("0::")), None)
    with open("/proc/self/mountinfo") as f:
        mount = next((line.split()[4] for line in f if " - cgroup2 " in line), None)
    if group is None or mount is None:
        raise Skip("no version 2 cgroup hierarchy here")
    return mount, group


def fake_cgroup_files(directory, files):
    """Shell that writes `files` (name: text) into `directory`."""
    return "".join(f"mkdir -p {directory}; printf '%s\\n' {shlex.quote(str(text))} >{directory}/{name}; "
                   for name, text in files.items())


def expect_held_or_refused(layout, run, big, fits):
    if fits:
        expect_success(run)
        assert layout.read() == big.replace(DISABLED, ENABLED, 1), "not switched"
    else:
        expect_failure(run, "cannot hold the file in memory", "it is larger than the memory this run may use")
        assert layout.read() == big, "the file changed"


def make_cgroup_v2_case(maximum, high, current, file_pages, fits):
    def check(layout):
        # The files a container sees of its cgroup namespace (version 2),
        # from a mount namespace: the bounds on its root, the tool in a
        # cgroup nested below it, as systemd in a container puts it. The
        # kernel's own would need a memory controller this machine may
        # keep for version 1.
        require_root()
        mount, group = own_cgroup_v2()
        nested = f"eidb-e2e-{os.getpid()}"
        here = os.path.join(mount + group, nested)
        try:
            os.mkdir(here)
        except OSError as e:
            raise Skip(f"cannot make a cgroup here: {e.strerror}")
        try:
            big = DISABLED + b"\n" + b"x" * (96 * MIB)
            layout.write(big)
            half = file_pages // 2
            run, _ = in_namespace(layout, (
                f"echo $$ >{here}/cgroup.procs; mount -t tmpfs tmpfs /sys/fs/cgroup; "
                + fake_cgroup_files("/sys/fs/cgroup", {
                    "memory.max": maximum, "memory.high": high, "memory.current": current,
                    "memory.stat": f"anon 1\nactive_file {half}\ninactive_file {file_pages - half}"})
                + fake_cgroup_files(f"/sys/fs/cgroup{group.rstrip('/')}/{nested}",
                                    {"memory.max": "max", "memory.high": "max", "memory.current": 0})
                + f"run_tool; umount /sys/fs/cgroup; echo $$ >{mount + group}/cgroup.procs"))
            expect_held_or_refused(layout, run, big, fits)
        finally:
            os.rmdir(here)
    return check


for _name, _max, _high, _current, _file_pages, _fits in CGROUP_V2_BOUNDS:
    case(f"containers.memory-cgroup-v2.{_name}", platforms=("posix",))(
        make_cgroup_v2_case(_max, _high, _current, _file_pages, _fits))


UNLIMITED_V1 = 9223372036854771712

CGROUP_V1_BOUNDS = [
    # name, the level above ours (its root, where ours is the root), ours:
    # what each memory.limit_in_bytes, memory.usage_in_bytes and memory.stat
    # say. The limit above is full of others' memory; or ours says, in its
    # hierarchical_memory_limit, a limit above that a cgroup namespace hides.
    ("limit-above-ours", (128 * MIB, 120 * MIB, ""), (UNLIMITED_V1, 1 * MIB, "")),
    ("limit-a-namespace-hides", None, (UNLIMITED_V1, 1 * MIB, f"hierarchical_memory_limit {48 * MIB}\n")),
]


def make_cgroup_v1_case(above_level, own_level):
    def check(layout):
        require_root()
        with open("/proc/self/cgroup") as f:
            group = next((line.split(":", 2)[2].strip() for line in f
                          if "memory" in line.split(":", 2)[1].split(",")), None)
        if group is None:
            raise Skip("no version 1 memory controller here")
        if above_level and not group.rstrip("/"):
            raise Skip("our memory cgroup is the root: no level above it")
        big = DISABLED + b"\n" + b"x" * (96 * MIB)
        layout.write(big)
        script = "mount -t tmpfs tmpfs /sys/fs/cgroup; "
        for directory, level in ((os.path.dirname(group.rstrip("/")), above_level), (group, own_level)):
            if level:
                limit, usage, stat_lines = level
                script += fake_cgroup_files(f"/sys/fs/cgroup/memory{directory.rstrip('/')}", {
                    "memory.limit_in_bytes": limit, "memory.usage_in_bytes": usage,
                    "memory.stat": stat_lines + "total_active_file 0\ntotal_inactive_file 0"})
        run, _ = in_namespace(layout, script + "run_tool")
        expect_held_or_refused(layout, run, big, False)
    return check


for _name, _above, _own in CGROUP_V1_BOUNDS:
    case(f"containers.memory-cgroup-v1.{_name}", platforms=("posix",))(make_cgroup_v1_case(_above, _own))


NO_DEV_NULL = [
    # name, the file (None: none there), and what the line says (None: silent success)
    ("switch", SWITCHABLE, None),
    ("missing-file", None, ("cannot open", "No such file or directory")),
]


def make_no_dev_null_case(before, said):
    def check(layout):
        # A minimal image or chroot: no /dev/null, and stdin closed.
        if before is not None:
            layout.write(before)
        run, _ = in_namespace(layout, "mount -t tmpfs tmpfs /dev; "
                                      "test ! -e /dev/null || exit 1; run_tool 0<&-")
        if said is None:
            expect_success(run)
            assert layout.read() == SWITCHED
        else:
            expect_failure(run, *said)
    return check


for _name, _before, _said in NO_DEV_NULL:
    case(f"containers.no-dev-null.{_name}", platforms=("posix",))(make_no_dev_null_case(_before, _said))


LOG_PAST_LIMIT = [
    # name, the log's size beforehand, whether the line fits below the limit
    ("log-below-the-limit", 0, True),
    ("log-past-the-limit", 8192, False),
]


def make_log_past_limit_case(size, fits):
    def check(layout):
        # stderr appended to a log: past ulimit -f, writing the line must
        # fail, not kill the tool with SIGXFSZ. No file: the run fails.
        log = os.path.join(layout.root, "log")
        layout.write(b"x" * size, log)

        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        with open(log, "ab") as appended:
            p = subprocess.run(TOOL.command(), cwd=layout.bin, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=appended, preexec_fn=limit, timeout=60)
        assert (p.returncode, p.stdout) == (1, b""), p
        written = layout.read(log)[size:]
        if fits:
            assert split_place(written)[0] == PREFIX + b"cannot open: No such file or directory\n", written
        else:
            assert written == b"", written
    return check


for _name, _size, _fits in LOG_PAST_LIMIT:
    case(f"containers.stderr-{_name}", platforms=("posix",))(make_log_past_limit_case(_size, _fits))


@case("keeps.holes-of-a-sparse-file-renamed", platforms=("posix",))
def _(layout):
    # 1 GiB, all of it a hole but its first and last lines, on the rename
    # path: the copy must not fill the hole.
    require_rename_path()
    layout.write(SWITCHABLE)
    with open(layout.file, "r+b") as f:
        f.truncate(1 << 30)
        f.seek(0, os.SEEK_END)
        f.write(b"tail: 1\n")
    was = os.stat(layout.file)
    if was.st_blocks * 512 > 1 << 20:
        raise Skip("this file system stores no holes")
    expect_success(layout.run())
    now = os.stat(layout.file)
    assert now.st_ino != was.st_ino, "not replaced by a rename"
    assert now.st_size == was.st_size - 1, now.st_size
    # The last line moved a byte down and may now straddle a block boundary.
    assert now.st_blocks <= was.st_blocks + now.st_blksize // 512, \
        f"blocks {was.st_blocks} before, {now.st_blocks} after"
    with open(layout.file, "rb") as f:
        assert f.read(len(SWITCHED)) == SWITCHED
        f.seek(-8, os.SEEK_END)
        assert f.read() == b"tail: 1\n"
        # Nothing but the hole between them: no data where it was.
        assert os.lseek(f.fileno(), 64 << 10, os.SEEK_DATA) >= now.st_size - 8 - now.st_blksize
    layout.expect_no_leftovers()


# --- Driver ---------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--platform", choices=("posix", "windows"), default="posix")
    parser.add_argument("--binary")
    parser.add_argument("--launcher", default="", help="';'-separated command put in front")
    parser.add_argument("--case")
    parser.add_argument("--helper", help="hold_file.exe, for the Windows cases")
    parser.add_argument("--preload", help="the fault-injection library, for the injected cases")
    parser.add_argument("--sanitized", action="store_true", help="the binary is built with sanitizers")
    parser.add_argument("--seccomp", help="seccomp_run, for the sandbox cases")
    parser.add_argument("--skewfs", help="skewfs, a file system whose clock is behind ours")
    options = parser.parse_args()
    if options.list:
        for name, (platforms, _) in CASES.items():
            if options.platform in platforms:
                print(name)
        return 0
    global TOOL
    TOOL = Tool(options.binary, [x for x in options.launcher.split(";") if x], options.platform,
                options.helper, options.preload, options.sanitized, options.seccomp, options.skewfs)
    names = [options.case] if options.case else \
        [n for n, (p, _) in CASES.items() if options.platform in p]
    passed = failed = skipped = 0
    for name in names:
        layout = Layout(TOOL)
        try:
            CASES[name][1](layout)
            passed += 1
            print(f"PASS {name}")
        except Skip as reason:
            skipped += 1
            print(f"SKIP {name}: {reason}")
        except AssertionError as error:
            failed += 1
            print(f"FAIL {name}: {error}")
        finally:
            layout.cleanup()
    if not options.case:
        print(f"{passed} passed, {failed} failed, {skipped} skipped")
    if failed:
        return 1
    return SKIP if skipped and options.case else 0


TOOL = None

if __name__ == "__main__":
    sys.exit(main())
