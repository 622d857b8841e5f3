#!/usr/bin/env python3
"""Fails each system call of the tool in turn, through strace, and checks that
the configuration and what the tool says survive every one.

    syscall_faults.py --binary PATH [--quick] [--jobs 2] [--verbose]
    syscall_faults.py --binary PATH --only SCENARIO:CALL:N:ERRNO

For each scenario the tool first runs once under strace, to list the calls it
makes from the first one that walks toward ../conf onwards; what the loader and the
C++ runtime do before main is not the tool's to handle. Then every occurrence
of every such call fails once: with EIO, with an errno that fits the call, and
with EIO that goes on for every later call of the kind (a dying disk fails the
cleanup too). After each run the tool must either have succeeded (status 0,
the file new, silent but for the one warning a failed directory flush earns)
or have failed honestly (status 1, one line, the file old; or any, if the line
admits that the old text could not be put back). It must never be killed,
leave a hidden copy, split the file from its other hard link, or change the
file's permission bits, owner or extended attributes.

--quick tries the first three and the last two occurrences of each call only.
--only runs one case (ERRNO EIO+: EIO from then on), keeps its layout
and shows everything about it.

Exits 77 (skipped) where strace is missing or cannot inject faults here.
"""
import argparse
import collections
import concurrent.futures
import os
import re
import shlex
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time

from companion_layout import split_place

SKIP = 77
CONFIG = "tolvane.yml"
PREFIX = "enable-internal-db: ../conf/tolvane.yml: "
WARNING = re.compile(r"enable-internal-db: \.\./conf/tolvane\.yml: warning: [^\n]*\n")
NOT_RESTORED = "nor put the old text back"
# The old bytes are back, but what the kernel stripped from them could not be
# given back: the line says so, and only those may differ.
PRIVILEGES_LOST = "the old text is back, but not its set-id bits or file capability"
HIDDEN = "." + CONFIG + ".enable-internal-db-"
DISABLED = b"InternalDB:\n  Enabled: false"
ENABLED = b"InternalDB:\n  Enabled: true"
# Not root's and not the 0600 a new file gets, so that a copy which failed to
# take them over shows.
OWNER = 65534
MODE = 0o640
ATTRIBUTE = ("user.tolvane-origin", b"installer")
RUN_SECONDS = 60
PRIVILEGED_MODE = 0o6750
# cap_net_bind_service, effective: struct vfs_cap_data, revision 2.
CAPABILITY = ("security.capability", struct.pack("<5I", 0x02000001, 1 << 10, 0, 0, 0))

# The tool's own work starts with the first call that names the configuration,
# or with the first step of walking its path a name at a time.
MARKER = re.compile(r'"\.\./conf|openat\(AT_FDCWD, "\.", [A-Z_|]*O_PATH')
NOT_INJECTABLE = {"exit", "exit_group", "execve", "rt_sigreturn"}
# The directory flush after the rename: the flush itself, or opening the
# directory (or, where it cannot be read, the file in it) to flush it.
DIRECTORY_FLUSH = {"fsync", "fdatasync", "syncfs", "openat"}
FROM_THEN_ON = "EIO+"

# Beside EIO, what each kind of call plausibly fails with; EINTR where the
# tool is expected to try again. ENOTSUP is left out for attributes: it says
# the filesystem has none, which is never so for a file that has some.
FITTING_ERRNOS = [
    # ENOENT: the file gone meanwhile, or no /proc to reopen a descriptor by.
    ({"open", "openat", "openat2", "creat"}, ["EACCES", "ENOENT"]),
    ({"read", "pread64", "readv", "preadv", "preadv2"}, ["EAGAIN", "EINTR"]),
    ({"write", "pwrite64", "writev", "pwritev", "pwritev2", "copy_file_range", "sendfile",
      "sendfile64"}, ["ENOSPC", "EINTR"]),
    ({"ftruncate", "truncate", "fallocate"}, ["ENOSPC"]),
    ({"fsync", "fdatasync", "syncfs", "sync_file_range"}, ["ENOSPC", "EINTR"]),
    ({"close", "close_range"}, ["ENOSPC", "EINTR"]),
    # EINVAL: a file system that cannot swap two names in one step.
    ({"rename", "renameat", "renameat2"}, ["EXDEV", "EINVAL"]),
    # ENOTTY: a file system without inode flags or project ids.
    ({"ioctl"}, ["EPERM", "ENOTTY"]),
    # EAGAIN: a lease refused while another program has the file open.
    ({"fcntl"}, ["EAGAIN"]),
    ({"fchown", "chown", "lchown", "fchownat", "fchmod", "chmod", "fchmodat", "fchmodat2",
      "fsetxattr", "setxattr", "lsetxattr", "fremovexattr", "removexattr", "lremovexattr",
      "linkat", "link"}, ["EPERM"]),
    ({"flistxattr", "listxattr", "llistxattr", "fgetxattr", "getxattr", "lgetxattr"},
     ["ERANGE"]),
    ({"mmap", "munmap", "mremap", "mprotect", "madvise", "brk"}, ["ENOMEM"]),
    ({"newfstatat", "fstat", "stat", "lstat", "statx"}, ["EOVERFLOW"]),
    ({"fstatfs", "statfs"}, ["ENOSYS"]),
    ({"getrandom"}, ["EAGAIN"]),
    ({"getcwd"}, ["ENOENT"]),
    ({"readlink", "readlinkat", "unlink", "unlinkat", "access", "faccessat", "faccessat2",
      "chdir", "fchdir"}, ["EACCES"]),
    ({"dup", "dup2", "dup3"}, ["EMFILE"]),
]


def errnos_for(call):
    for calls, fitting in FITTING_ERRNOS:
        if call in calls:
            return ["EIO", *fitting, FROM_THEN_ON]
    return ["EIO", "EINVAL", FROM_THEN_ON]


def config_text(size):
    """A configuration of about `size` bytes with the section in its middle."""
    line = b"  Setting%06d: a value of some length  # and a comment\n"
    half = [b"Server:\n"]
    used = 0
    while used < size // 2:
        half.append(line % len(half))
        used += len(half[-1])
    return b"".join(half) + DISABLED + b"\n  Path: db\nLogging:\n" + b"".join(half[1:])


class Scenario:
    def __init__(self, name, text, linked, privileged=False):
        self.name, self.old, self.linked = name, text, linked
        self.privileged = privileged
        self.new = text.replace(DISABLED, ENABLED, 1)


SCENARIOS = [
    Scenario("rename", config_text(2 * 1024), linked=False),
    # A second name forces the rewrite in place.
    Scenario("in-place", config_text(2 * 1024), linked=True),
    # Set-id bits and a file capability, which writing the file strips and
    # the tool puts back (root only: no one else may give a capability).
    Scenario("in-place-privileged", config_text(2 * 1024), linked=True, privileged=True),
    # Large enough for the memory the tool maps for big files.
    Scenario("large", config_text(5 * 1024 * 1024), linked=False),
]


class Layout:
    """ROOT/conf/tolvane.yml (and ROOT/backup.yml, a hard link, if linked), run from ROOT/bin."""

    def __init__(self, parent, scenario, with_attribute):
        self.root = tempfile.mkdtemp(prefix=scenario.name + "-", dir=parent)
        self.conf = os.path.join(self.root, "conf")
        self.bin = os.path.join(self.root, "bin")
        self.file = os.path.join(self.conf, CONFIG)
        self.log = os.path.join(self.root, "strace.log")
        self.backup = os.path.join(self.root, "backup.yml") if scenario.linked else None
        os.mkdir(self.conf)
        os.mkdir(self.bin)
        with open(self.file, "wb") as f:
            f.write(scenario.old)
        if os.geteuid() == 0:
            os.chown(self.file, OWNER, OWNER)
        os.chmod(self.file, PRIVILEGED_MODE if scenario.privileged else MODE)
        if scenario.privileged:
            os.setxattr(self.file, *CAPABILITY)
        if with_attribute:
            os.setxattr(self.file, *ATTRIBUTE)
        if self.backup:
            os.link(self.file, self.backup)
        self.metadata = self.file_metadata()

    def file_metadata(self):
        st = os.stat(self.file)
        try:
            attributes = {n: os.getxattr(self.file, n) for n in os.listxattr(self.file)}
        except OSError:
            attributes = None
        return {"mode": oct(stat.S_IMODE(st.st_mode)), "owner": (st.st_uid, st.st_gid),
                "extended attributes": attributes}

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


CALL_LINE = re.compile(r"^(?:(\d+)\s+)?([a-z_][a-z0-9_]*)\(")


def calls_in(log):
    """(name, line) of every call the tool's main thread made, in order, as
    strace logged them. strace counts each thread's calls apart; the one
    other thread only waits for signals, and none of its calls is failed
    here (the e2e signal cases prove it)."""
    try:
        with open(log, encoding="utf-8", errors="replace") as f:
            matches = [(m, line.rstrip("\n")) for line in f if (m := CALL_LINE.match(line))]
    except FileNotFoundError:  # strace did not get as far as starting the tool
        return []
    main = matches[0][0].group(1) if matches else None
    return [(m.group(2), line) for m, line in matches if m.group(1) == main]


class Case:
    """One run: `call`'s occurrence number `occurrence` (after start-up) fails
    with `errno_name`; no call at all for the clean run."""

    def __init__(self, scenario, call=None, occurrence=0, count=0, errno_name="", before=0):
        self.scenario, self.call, self.occurrence = scenario, call, occurrence
        self.count, self.errno_name = count, errno_name
        self.when = before + occurrence  # strace counts from the start of the process
        self.kind = None        # "success", "warning", "failure", "not restored"
        self.problems = []
        self.seen = ""
        self.injected = ""

    @property
    def label(self):
        if self.call is None:
            return f"{self.scenario.name}: clean run"
        how = ("with EIO, as does every later one" if self.errno_name == FROM_THEN_ON
               else f"with {self.errno_name}")
        return f"{self.scenario.name}: {self.call} #{self.occurrence} of {self.count} fails {how}"

    def command(self, binary, log):
        command = ["strace", "-f", "-qq"]
        if self.call and log != os.devnull:
            # -y names each descriptor's file, which tells a directory flush apart.
            command.append("-y")
        command += ["-o", log]
        if self.call:
            error, when = self.errno_name, str(self.when)
            if error == FROM_THEN_ON:
                error, when = "EIO", when + "+"
            command += ["-e", f"trace={self.call}",
                        "-e", f"inject={self.call}:error={error}:when={when}"]
        return command + [binary]

    def reproduce(self, binary):
        return (f"cd ROOT/bin && {shlex.join(self.command(binary, os.devnull))}   (ROOT: a fresh "
                f"'{self.scenario.name}' layout; --only {self.scenario.name}:{self.call}:"
                f"{self.occurrence}:{self.errno_name} makes one, runs this and keeps it)")


def run_case(binary, case, parent, with_attribute, keep=False):
    layout = Layout(parent, case.scenario, with_attribute)
    try:
        try:
            p = subprocess.run(case.command(binary, layout.log), cwd=layout.bin,
                               stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=RUN_SECONDS)
        except subprocess.TimeoutExpired:
            case.problems.append(f"still running after {RUN_SECONDS} s")
            return case, []
        judge(case, layout, p)
        if keep:
            print(f"layout kept: {layout.root}\nstrace log: {layout.log}")
        return case, calls_in(layout.log)
    finally:
        if not keep:
            layout.remove()


def describe(data, scenario):
    if data is None:
        return "gone"
    if data == scenario.old:
        return "old"
    if data == scenario.new:
        return "new"
    return f"neither old nor new ({len(data)} bytes)"


def judge(case, layout, p):
    scenario, problems = case.scenario, case.problems
    stderr = split_place(p.stderr)[0].decode(errors="replace")
    try:
        with open(layout.file, "rb") as f:
            data = f.read()
    except OSError:
        data = None
    state = describe(data, scenario)
    case.seen = f"status {p.returncode}, stderr {stderr!r}, file {state}"
    if p.stdout:
        case.seen += f", stdout {p.stdout!r}"

    strace_failed = "strace: " in stderr
    if strace_failed:
        problems.append("strace itself reported an error")
    if case.call:
        injected = [line for _, line in calls_in(layout.log) if line.endswith("(INJECTED)")]
        case.injected = injected[0] if injected else ""
        if not injected and not strace_failed:
            problems.append("the fault was never injected: this run left the clean run's "
                            "path before that occurrence (is the tool not deterministic?)")

    status = p.returncode
    if status < 0:
        problems.append(f"killed by {signal.Signals(-status).name}")
    elif status not in (0, 1):
        problems.append(f"exit status {status}")
    if p.stdout:
        problems.append("wrote to stdout")

    if status == 0:
        if stderr == "":
            case.kind = "success"
        elif WARNING.fullmatch(stderr):
            case.kind = "warning"
            if not directory_flush(case.injected, layout.conf):
                problems.append("warned, but the failed call was no directory flush")
        else:
            problems.append("status 0 with something on stderr other than the one warning")
        if data != scenario.new:
            problems.append(f"status 0 but the file is {state}")
    elif status == 1:
        one_line = (stderr.startswith(PREFIX) and stderr.endswith("\n")
                    and stderr.count("\n") == 1 and len(stderr) > len(PREFIX) + 1)
        if not one_line:
            problems.append("status 1 without exactly one line on stderr naming the file")
        if NOT_RESTORED in stderr:
            case.kind = "not restored"
        else:
            case.kind = "failure"
            if data != scenario.old:
                problems.append(f"status 1 but the file is {state}")

    entries = sorted(os.listdir(layout.conf))
    hidden = [n for n in entries if n.startswith(HIDDEN)]
    if hidden:
        problems.append(f"hidden copy left in conf/: {hidden}")
    stray = [n for n in entries if n != CONFIG and n not in hidden]
    if stray:
        problems.append(f"other files left in conf/: {stray}")
    cores = [n for d in (layout.bin, layout.root) for n in os.listdir(d) if n.startswith("core")]
    if cores:
        problems.append(f"core dump: {cores}")
    if data is not None:
        if layout.backup:
            a, b = os.stat(layout.file), os.stat(layout.backup)
            if (a.st_dev, a.st_ino) != (b.st_dev, b.st_ino):
                problems.append("conf/tolvane.yml and backup.yml are no longer one file")
        now = layout.file_metadata()
        privileges_lost = case.kind == "failure" and PRIVILEGES_LOST in (stderr or "")
        for key, was in layout.metadata.items():
            if privileges_lost and key in ("mode", "extended attributes"):
                continue
            if now[key] != was:
                problems.append(f"the file's {key} changed from {was} to {now[key]}")


def directory_flush(injected, conf):
    """Whether the failed call flushed the directory: fsync on it, or syncfs,
    which flushes the directory with the rest of its file system."""
    m = re.match(r"^(?:\d+\s+)?([a-z0-9_]+)\(\d+<([^>]*)>", injected)
    if not m or m.group(1) not in DIRECTORY_FLUSH:
        return False
    return m.group(1) == "syncfs" or os.path.realpath(m.group(2)) == os.path.realpath(conf)


class Baseline:
    """The calls of one clean run: how many of each before the marker and after."""

    def __init__(self, binary, scenario, parent, with_attribute):
        clean, calls = run_case(binary, Case(scenario), parent, with_attribute)
        if clean.problems or clean.kind != "success":
            raise RuntimeError(f"{clean.label}, no fault injected: {clean.seen}; "
                               + "; ".join(clean.problems or ["not a silent success"]))
        start = next((i for i, (_, line) in enumerate(calls) if MARKER.search(line)), None)
        if start is None:
            raise RuntimeError(f"{scenario.name}: no system call named ../conf")
        self.before = collections.Counter(name for name, _ in calls[:start])
        self.after = collections.Counter(
            name for name, _ in calls[start:] if name not in NOT_INJECTABLE)
        self.lines = collections.defaultdict(list)
        for name, line in calls[start:]:
            self.lines[name].append(re.sub(r"^\d+\s+", "", line))

    def cases(self, scenario, quick):
        for call in sorted(self.after):
            for n in occurrences(self.after[call], quick):
                for errno_name in errnos_for(call):
                    yield Case(scenario, call, n, self.after[call], errno_name, self.before[call])


def occurrences(count, quick):
    if not quick:
        return list(range(1, count + 1))
    return sorted(set(range(1, min(3, count) + 1)) | set(range(max(1, count - 1), count + 1)))


def skip_reason(binary, launcher):
    if not sys.platform.startswith("linux"):
        return "strace needs Linux"
    if launcher:
        return "strace cannot see the tool's own calls through a launcher"
    if shutil.which("strace") is None:
        return "strace is not installed"
    with tempfile.TemporaryDirectory() as scratch:
        plain = subprocess.run(["strace", "-qq", "-o", os.devnull, binary], cwd=scratch,
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=RUN_SECONDS)
        if b"strace: " in plain.stderr:
            return f"strace cannot trace here: {plain.stderr.decode(errors='replace').strip()}"
        # Every openat fails, the loader's included: a tool that still finds its
        # libraries (or its file) was not injected into.
        injected = subprocess.run(
            ["strace", "-qq", "-o", os.devnull, "-e", "trace=openat", "-e",
             "inject=openat:error=EACCES:when=1+", binary], cwd=scratch,
            stdin=subprocess.DEVNULL, capture_output=True, timeout=RUN_SECONDS)
        if b"strace: " in injected.stderr or b"Permission denied" not in injected.stderr:
            return ("strace cannot inject faults here: "
                    f"{injected.stderr.decode(errors='replace').strip()}")
    return None


def attributes_supported(parent):
    probe = os.path.join(parent, "probe")
    open(probe, "wb").close()
    try:
        os.setxattr(probe, *ATTRIBUTE)
        return True
    except OSError:
        return False
    finally:
        os.unlink(probe)


def run_one(binary, only, parent, with_attribute):
    name, call, occurrence, errno_name = only.split(":")
    scenario = next((s for s in SCENARIOS if s.name == name), None)
    if scenario is None:
        raise SystemExit(f"no scenario {name!r}: {', '.join(s.name for s in SCENARIOS)}")
    base = Baseline(binary, scenario, parent, with_attribute)
    case = Case(scenario, call, int(occurrence), base.after[call], errno_name, base.before[call])
    if not 1 <= case.occurrence <= case.count:
        print(f"note: a clean run makes {case.count} {call} call(s) after start-up")
    else:
        print(f"in the clean run: {base.lines[call][case.occurrence - 1]}")
    print(case.reproduce(binary))
    run_case(binary, case, parent, with_attribute, keep=True)
    print(f"injected: {case.injected or '(nothing)'}\nseen: {case.seen}\noutcome: {case.kind}")
    for problem in case.problems:
        print(f"VIOLATION: {problem}")
    return 1 if case.problems else 0


def report(binary, baselines, cases, quick, verbose, seconds):
    if verbose:
        for c in cases:
            print(f"{c.label}: {c.kind or 'violation'}: {c.seen}")
    print(f"{'quick' if quick else 'full'} sweep of {binary}")
    print(f"{'scenario':<20}{'calls':>6}{'occurrences':>12}{'runs':>6}{'success':>9}"
          f"{'failure':>9}{'warning':>9}{'not restored':>14}{'violations':>12}")
    for s, base in baselines:
        mine = [c for c in cases if c.scenario is s]
        kinds = collections.Counter(c.kind for c in mine)
        print(f"{s.name:<20}{len(base.after):>6}{sum(base.after.values()):>12}{len(mine):>6}"
              f"{kinds['success']:>9}{kinds['failure']:>9}{kinds['warning']:>9}"
              f"{kinds['not restored']:>14}{sum(1 for c in mine if c.problems):>12}")
    for s, base in baselines:
        print(f"  {s.name}, calls after start-up: "
              + ", ".join(f"{name} x{base.after[name]}" for name in sorted(base.after)))
    bad = [c for c in cases if c.problems]
    for c in bad:
        print(f"\nVIOLATION {c.label}")
        print(f"  injected: {c.injected or '(nothing)'}")
        print(f"  seen: {c.seen}")
        for problem in c.problems:
            print(f"  - {problem}")
        print(f"  reproduce: {c.reproduce(binary)}")
    print(f"\n{len(cases)} runs in {seconds:.1f} s")
    print(f"syscall_faults: {len(cases) - len(bad)} passed, {len(bad)} failed")
    return 1 if bad else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--launcher", default="", help="a launcher (wine) means: skip")
    parser.add_argument("--quick", action="store_true",
                        help="only the first three and the last two occurrences of each call")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--verbose", action="store_true", help="every run and what it saw")
    parser.add_argument("--only", metavar="SCENARIO:CALL:N:ERRNO")
    options = parser.parse_args()
    binary = os.path.abspath(options.binary)
    started = time.monotonic()
    if not os.access(binary, os.X_OK):
        print(f"FAILED: no executable at {binary}")
        return 1

    reason = skip_reason(binary, options.launcher.strip())
    if reason:
        print(f"skipped: {reason}")
        return SKIP

    parent = tempfile.mkdtemp(prefix="eidb-syscall-faults-")
    try:
        with_attribute = attributes_supported(parent)
        if not with_attribute:
            print("note: this filesystem takes no user.* attributes; the file gets none")
        if options.only:
            return run_one(binary, options.only, parent, with_attribute)
        scenarios = [s for s in SCENARIOS if not s.privileged or os.geteuid() == 0]
        if len(scenarios) < len(SCENARIOS):
            print("note: not root: no scenario with set-id bits and a file capability")
        baselines = [(s, Baseline(binary, s, parent, with_attribute)) for s in scenarios]
        for s, base in baselines:
            if s.name == "large" and "mmap" not in base.after:
                print("note: large: the tool mapped no memory for the large file")
        cases = [c for s, base in baselines for c in base.cases(s, options.quick)]
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, options.jobs)) as pool:
            list(pool.map(lambda c: run_case(binary, c, parent, with_attribute), cases))
    except RuntimeError as error:
        print(f"FAILED: {error}")
        return 1
    finally:
        if not options.only:
            shutil.rmtree(parent, ignore_errors=True)
    return report(binary, baselines, cases, options.quick, options.verbose,
                  time.monotonic() - started)


if __name__ == "__main__":
    sys.exit(main())
