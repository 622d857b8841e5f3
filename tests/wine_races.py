#!/usr/bin/env python3
"""Races and interrupts for the Windows build, run under Wine.

Each case runs the real .exe under Wine in a scratch layout ROOT/conf/tolvane.yml,
from ROOT/bin, while something else happens to the file or to the process, and
checks the status, both output streams and the file byte for byte.

    wine_races.py --list
    wine_races.py --binary EXE --launcher WINE [--helper wine_helper.exe]
                  [--hold-file hold_file.exe] [--seed N] --case NAME

--launcher is ';'-separated, as CMake passes its emulator. A case that cannot
run here says why and exits 77 (skipped, never passed).

How signals reach the tool under Wine (8.0, as measured): `wine64 tool.exe`
keeps its process id and becomes the Windows process, so the Popen pid is the
tool itself. SIGKILL ends it at once; the wineserver closes its handles.
SIGINT is what a terminal's Ctrl+C sends, and Wine turns it into a console
control event: ntdll's SIGINT handler starts a thread that runs the console
control routine with CTRL_C_EVENT, also when the process has no console (stdin
/dev/null, pipes for output). That thread calls the handlers registered with
SetConsoleCtrlHandler; when none is registered yet, Wine's default handler
ends the process with status 0 (it logs "fixme:console:default_ctrl_handler
Terminating process ... on event 0"), where Windows would end it with
STATUS_CONTROL_C_EXIT. A SIGINT in the first moments, before Wine has
installed its own handler, kills the process outright (status -2). The tool's
handler ends it with STATUS_CONTROL_C_EXIT, which a Linux parent sees as 58
(0xC000013A & 0xFF).

Other Windows programs at the file (Wine 8.0, as measured; each case that
needs one of these asks `wine_helper probe` first and skips where it differs):
a rename over a file another program holds without delete sharing is refused
with access denied, as on Windows. There is no FileRenameInfoEx (invalid
parameter), so no POSIX rename either: a rename over a file that is open at
all, even by a reader sharing deletion, is refused the same way, as on
Windows before 10 1607. Cutting short a file that another program has mapped
is refused with ERROR_USER_MAPPED_FILE, also once that program has closed its
handle and only the mapping remains. A byte-range lock (LockFileEx) over
another program's is refused with ERROR_LOCK_VIOLATION, as on Windows, but
reads and writes over it go through: the lock cases refuse such writes
through an LD_PRELOAD library (wine_locked_range.c). CreateHardLinkW works.
An access list that denies deletion is not kept, and a rename over such a
file goes through.
"""
import argparse
import ast
import collections
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from companion_layout import CompanionLayout, split_place

SKIP = 77
PREFIX = b"enable-internal-db: ../conf/tolvane.yml: "
DISABLED = b"InternalDB:\n  Enabled: false"
ENABLED = b"InternalDB:\n  Enabled: true"
CONTROL_C_EXIT = 0xC000013A & 0xFF  # the status a Linux parent sees
COPY_MARKER = ".tolvane.yml.enable-internal-db-"
# A Windows FILETIME: 2010-01-01 00:00 UTC.
OLD_CREATION_TIME = 129_067_776_000_000_000
FILE_ATTRIBUTE_HIDDEN = 0x2
FILE_ATTRIBUTE_SYSTEM = 0x4

SMALL_OLD = b"Server:\n  Port: 8080\n" + DISABLED + b"\n  Path: db\n"
SMALL_NEW = b"Server:\n  Port: 8080\n" + ENABLED + b"\n  Path: db\n"

WINE_NOISE = re.compile(rb"^wine client error:[^\n]*\n", re.M)

CASES = {}
OPTIONS = None
RNG = random.Random()


class Skip(Exception):
    pass


def case(function):
    CASES[function.__name__.replace("_", "-")] = function
    return function


class Run:
    def __init__(self, status, stdout, stderr, seconds):
        self.status, self.stdout, self.stderr, self.seconds = status, stdout, stderr, seconds

    def __repr__(self):
        return f"status {self.status}, stdout {self.stdout!r}, stderr {self.stderr!r}"


def big(mib, section_first):
    """Old and new text of a file of about `mib` MiB. With the section first,
    a rewrite in place runs over nearly all of it; with it last, the copy is
    nearly all written before the section is."""
    filler = b"  Setting: a value of some length  # and a comment\n" * (mib * 20_000)
    if section_first:
        return (b"Server:\n" + DISABLED + b"\n  Path: db\n" + filler,
                b"Server:\n" + ENABLED + b"\n  Path: db\n" + filler)
    return filler + DISABLED + b"\n  Path: db\n", filler + ENABLED + b"\n  Path: db\n"


def default_sigint():
    # A shell starts background jobs with SIGINT ignored, and exec keeps that:
    # the tool must get the signal as a terminal would send it.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


class Layout(CompanionLayout):
    """ROOT/conf/tolvane.yml, run from ROOT/bin."""

    def __init__(self):
        super().__init__("eidb-wine-")

    def replace(self, data):
        """Puts `data` at the path in one step, so that a watcher never sees
        it missing or half written."""
        staging = os.path.join(self.root, "staging")
        self.write(data, staging)
        os.replace(staging, self.file)

    def others(self):
        return sorted(n for n in os.listdir(self.conf) if n != "tolvane.yml")

    def start(self, env=None):
        """`env`: variables to add to the tool's environment."""
        return subprocess.Popen([*OPTIONS.launcher, OPTIONS.binary], cwd=self.bin,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, preexec_fn=default_sigint,
                                env=dict(os.environ, **env) if env else None)

    def run(self):
        started = time.monotonic()
        return self.wait(self.start(), started)

    @staticmethod
    def wait(p, started):
        try:
            out, err = p.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            p.kill()
            p.communicate()
            raise AssertionError("the tool was still running after 60 s")
        return Run(p.returncode, out, split_place(err)[0], time.monotonic() - started)

    def windows(self, *args, cwd=None):
        """A Windows program (cmd, a helper) under the same Wine."""
        p = subprocess.run([*OPTIONS.launcher, *args], cwd=cwd or self.conf,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


def expect_success(run):
    assert (run.status, run.stdout, run.stderr) == (0, b"", b""), f"expected silent success, got {run}"


def state_of(content, old, new):
    if content == old:
        return "old"
    if content == new:
        return "new"
    first = next((i for i, (a, b) in enumerate(zip(content, old)) if a != b),
                 min(len(content), len(old)))
    return f"TORN ({len(content)} bytes, differs from the old at byte {first})"


def runs(default):
    """How many times a case runs the tool: --runs, for measuring, else its own."""
    return OPTIONS.runs or default


def reader_counts(words):
    """What a helper that read the file again and again printed, by name."""
    words = words.split()
    return {words[i]: int(words[i + 1]) for i in range(0, len(words) - 1, 2)}


def require_helper(name):
    path = getattr(OPTIONS, name.replace("-", "_"))
    if not path or not os.path.exists(path):
        raise Skip(f"needs --{name}")
    return path


# --- 1. A reader polling the path never finds it missing ---------------------

WATCHER = r"""
import os, sys
path, stop, old, new = sys.argv[1], sys.argv[2], open(sys.argv[3], "rb").read(), open(sys.argv[4], "rb").read()
looks = missing = 0
strange = []
while not os.path.exists(stop):
    looks += 1
    try:
        os.stat(path)
        with open(path, "rb") as f:
            content = f.read()
    except FileNotFoundError:
        missing += 1
        continue
    if content not in (old, new) and len(strange) < 5:
        strange.append(content[:80])
print(looks, missing, repr(strange))
"""


class Watcher:
    """Looks at the path in a tight loop, stat then a whole read, which must
    give the old or the new text. A process of its own: a thread would hold
    the interpreter's lock and slow the runs it watches."""

    def __init__(self, path, allowed):
        self.path, self.allowed = path, allowed
        self.dir = tempfile.mkdtemp(prefix="eidb-watch-")
        self.looks = self.missing = 0
        self.strange = []
        self.process = None

    def start(self):
        old, new = (os.path.join(self.dir, n) for n in ("old", "new"))
        for name, data in zip((old, new), self.allowed):
            with open(name, "wb") as f:
                f.write(data)
        self.process = subprocess.Popen(
            [sys.executable, "-c", WATCHER, self.path, os.path.join(self.dir, "stop"), old, new],
            stdout=subprocess.PIPE)

    def finish(self):
        open(os.path.join(self.dir, "stop"), "w").close()
        out, _ = self.process.communicate(timeout=30)
        looks, missing, strange = out.decode().split(" ", 2)
        self.looks, self.missing, self.strange = int(looks), int(missing), ast.literal_eval(strange)
        shutil.rmtree(self.dir, ignore_errors=True)


@case
def watcher_never_finds_it_missing(layout):
    watcher = Watcher(layout.file, (SMALL_OLD, SMALL_NEW))
    layout.replace(SMALL_OLD)
    watcher.start()
    try:
        for trial in range(20):
            layout.replace(SMALL_OLD)
            run = layout.run()
            expect_success(run)
            assert layout.read() == SMALL_NEW, f"run {trial}: file is {layout.read()!r}"
            assert layout.others() == [], f"run {trial}: left beside it: {layout.others()}"
    finally:
        watcher.finish()
    print(f"  {watcher.looks} looks at the path during 20 runs")
    assert watcher.missing == 0, f"the path was missing {watcher.missing} times in {watcher.looks} looks"
    assert not watcher.strange, f"a reader saw neither old nor new text: {watcher.strange}"


# --- 2. Killed at random moments ----------------------------------------------

def first_open(p, conf, until):
    """Watches the tool's open files until the monotonic time `until`: the
    moment it was first seen holding a file in `conf` (so its own code was
    running), or None. Wine keeps a Linux descriptor in the process for each
    open file handle, so /proc shows them."""
    prefix = conf + os.sep
    while time.monotonic() < until and p.poll() is None:
        try:
            descriptors = os.listdir(f"/proc/{p.pid}/fd")
        except OSError:
            return None
        for fd in descriptors:
            try:
                target = os.readlink(f"/proc/{p.pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith(prefix):
                return time.monotonic()
    return None


def describe_threads(pid):
    """What each thread of a stuck process waits in, for the failure line."""
    found = []
    try:
        for task in sorted(os.listdir(f"/proc/{pid}/task"), key=int):
            base = f"/proc/{pid}/task/{task}/"
            with open(base + "comm") as comm, open(base + "wchan") as wchan, \
                    open(base + "stat") as stat:
                found.append(f"{comm.read().strip()}:{stat.read().split()[2]}:{wchan.read()}")
    except OSError:
        pass
    return " ".join(found)


def kill_at_random_moments(layout, sig, seconds, in_place=False):
    """Starts the tool again and again, sends `sig` at a random moment and
    checks each outcome. Most signals go at a random moment of the work,
    counted from when the tool is first seen holding the file; every fourth
    at a random moment from the start, before its own code may have run."""
    old, new = big(4 if in_place else 6, section_first=in_place)
    link = os.path.join(layout.root, "second-name.yml")

    def reset():
        for name in os.listdir(layout.conf):
            os.unlink(os.path.join(layout.conf, name))
        if os.path.exists(link):
            os.unlink(link)
        layout.write(old)
        if in_place:
            os.link(layout.file, link)

    # The quickest undisturbed run, whole and from the first open on.
    durations, works = [], []
    for _ in range(3):
        reset()
        started = time.monotonic()
        p = layout.start()
        seen = first_open(p, layout.conf, started + 60)
        out, err = p.communicate(timeout=60)
        ended = time.monotonic()
        run = Run(p.returncode, out, split_place(err)[0], ended - started)
        expect_success(run)
        assert layout.read() == new, "an undisturbed run did not leave the new text"
        durations.append(ended - started)
        if seen is not None:
            works.append(ended - seen)
    assert works, "the tool was never seen holding the file"
    duration, work = min(durations), min(works)

    counts, failures = {}, []
    kept = 0  # processes Wine kept after the tool ended them
    deadline = time.monotonic() + seconds
    trials = 0
    while time.monotonic() < deadline:
        trials += 1
        reset()
        started = time.monotonic()
        p = layout.start()
        if trials % 4 == 0:
            moment = started + RNG.uniform(0, duration)
            seen = first_open(p, layout.conf, moment)
        else:
            seen = first_open(p, layout.conf, started + 60)
            moment = (seen or time.monotonic()) + RNG.uniform(0, work)
        time.sleep(max(0.0, moment - time.monotonic()))
        ended_first = p.poll() is not None
        p.send_signal(sig)
        try:
            out, err = p.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            threads = describe_threads(p.pid)
            p.kill()
            out, err = p.communicate()
            # Wine 8 sometimes keeps a process that was told to end: the
            # program's main thread has ended (Z), or the thread that ended
            # it has and the one left sits in a futex wait. Both ways the
            # tool asked for the end (its handler and its exit both end the
            # process at once), so it is Wine's race; the file must still be
            # whole and nothing left beside it, and it must stay rare.
            states = [t.split(":")[1:] for t in threads.split(" ") if t]
            if sig == signal.SIGINT and states and (
                    states[0][0] == "Z" or all(w == ["S", "futex_do_wait"] for w in states)):
                kept += 1
                counts["Wine kept the process"] = kept
                state = state_of(layout.read(), old, new)
                if state not in ("old", "new"):
                    failures.append(f"trial {trials}: file is {state}")
                if layout.others():
                    failures.append(f"trial {trials}: left beside the file: {layout.others()}")
                continue
            failures.append(f"trial {trials}: still running 30 s after {sig.name} "
                            f"({'seen' if seen else 'not seen'} holding the file; threads: {threads})")
            continue
        status = p.returncode
        # Wine's own complaint when a signal cuts its talk with the
        # wineserver; the tool's output and the file are judged without it.
        err, noise = WINE_NOISE.subn(b"", err)
        err = split_place(err)[0]
        if noise:
            counts["wine client errors"] = counts.get("wine client errors", 0) + noise
        content = layout.read()
        state = state_of(content, old, new)
        left = layout.others()
        # Before the tool's own code runs, Wine's default console handler
        # ends the process with status 0 (Windows would give
        # STATUS_CONTROL_C_EXIT), or its start-up gives up with a silent 1,
        # also when SIGKILL ends one of its own processes (seen once in 89
        # trials): nothing a program can change. The tool's own status 1
        # always comes with its line.
        wine_default = (seen is None and state == "old" and not out and not err and (
            (sig == signal.SIGINT and status in (0, 1)) or (sig == signal.SIGKILL and status == 1)))
        what = "ended before the signal" if ended_first else \
            ("before the tool was seen, " if seen is None else "") + f"status {status}"
        key = f"{what}, file {state.split(' ')[0]}" + (", copy left" if left else "")
        counts[key] = counts.get(key, 0) + 1
        where = (f"trial {trials} ({sig.name} {'before' if seen is None else 'after'} the tool "
                 f"was seen holding the file; {status=}, stderr {err!r})")
        if state not in ("old", "new"):
            failures.append(f"{where}: file is {state}")
        if status == 0 and state != "new" and not wine_default:
            failures.append(f"{where}: status 0 but the file holds the {state} text")
        if status == 0 and (out or err):
            failures.append(f"{where}: status 0 with output {out!r} {err!r}")
        if status == 1 and not wine_default and not (err.startswith(PREFIX) and err.count(b"\n") == 1):
            failures.append(f"{where}: status 1 without its one line")
        allowed = {0, 1, -sig}
        if sig == signal.SIGINT:
            allowed.add(CONTROL_C_EXIT)
        if status not in allowed:
            failures.append(f"{where}: unexpected status")
        if left:
            copies = [n for n in left if n.startswith(COPY_MARKER)]
            if sig != signal.SIGKILL or copies != left:
                failures.append(f"{where}: left beside the file: {left}")
        if in_place and not (os.path.samefile(layout.file, link) and os.stat(link).st_nlink == 2):
            failures.append(f"{where}: the file was replaced, not rewritten in place")
        if in_place and layout.read(link) != content:
            failures.append(f"{where}: the second name holds other bytes")

    print(f"  {trials} trials, {sig.name}; the quickest run takes {duration * 1000:.0f} ms, "
          f"{work * 1000:.0f} ms of it from the first open")
    for key in sorted(counts):
        print(f"    {key}: {counts[key]}")
    if kept > max(1, trials // 100):
        failures.append(f"Wine kept {kept} of {trials} processes: more than its rare race explains")
    for failure in failures[:10]:
        print("  " + failure)
    assert not failures, f"{len(failures)} failures in {trials} trials"
    return counts


@case
def sigkill_at_random_moments(layout):
    counts = kill_at_random_moments(layout, signal.SIGKILL, 12)
    # Kills that all landed before or after the work would prove nothing.
    assert any("copy left" in k for k in counts), "no kill landed while the copy was being made"


@case
def sigint_at_random_moments(layout):
    counts = kill_at_random_moments(layout, signal.SIGINT, 14)
    assert any(k.startswith(f"status {CONTROL_C_EXIT},") for k in counts), \
        "no interrupt reached the tool's own handler"


# --- 3. Another program recreating a missing file never wins -------------------

DEFAULTS = b"# defaults written by another program\n" + DISABLED + b"\n"


class Recreator(threading.Thread):
    """Another program that writes default contents whenever the path is
    missing, as an installer or the companion itself might."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.path = path
        self.stop = threading.Event()
        self.wins = 0

    def run(self):
        while not self.stop.is_set():
            try:
                fd = os.open(self.path, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644)
            except FileExistsError:
                continue
            with os.fdopen(fd, "wb") as f:
                f.write(DEFAULTS)
            self.wins += 1


@case
def recreator_never_wins(layout):
    layout.replace(SMALL_OLD)
    recreator = Recreator(layout.file)
    recreator.start()
    try:
        for trial in range(20):
            layout.replace(SMALL_OLD)
            run = layout.run()
            content = layout.read()
            assert content != DEFAULTS, f"run {trial}: the defaults replaced the configuration ({run})"
            expect_success(run)
            assert content == SMALL_NEW, f"run {trial}: file is {content!r}"
            assert layout.others() == [], f"run {trial}: left beside it: {layout.others()}"
    finally:
        recreator.stop.set()
        recreator.join()
    assert recreator.wins == 0, f"the other program found the path missing {recreator.wins} times"
    assert layout.read() == SMALL_NEW


# --- 4. A sibling whose name differs only in case ---------------------------------

@case
def case_variant_sibling(layout):
    # Linux keeps both; Wine opens the exact name when it exists and only
    # otherwise a name that matches ignoring case (measured: the tool then
    # edits tolvane.yml). Either way neither file may be lost or mixed.
    lower_old, lower_new = b"# lower\n" + DISABLED + b"\n", b"# lower\n" + ENABLED + b"\n"
    upper_old, upper_new = b"# UPPER\n" + DISABLED + b"\n", b"# UPPER\n" + ENABLED + b"\n"
    upper = os.path.join(layout.conf, "Tolvane.yml")
    layout.write(lower_old)
    layout.write(upper_old, upper)
    run = layout.run()
    names = sorted(os.listdir(layout.conf))
    assert names == ["Tolvane.yml", "tolvane.yml"], f"after {run}: the folder holds {names}"
    lower, upper_content = layout.read(), layout.read(upper)
    assert lower in (lower_old, lower_new), f"tolvane.yml holds {lower!r}"
    assert upper_content in (upper_old, upper_new), f"Tolvane.yml holds {upper_content!r}"
    expect_success(run)
    assert (lower == lower_new) != (upper_content == upper_new), \
        f"expected exactly one switched: tolvane.yml {lower!r}, Tolvane.yml {upper_content!r}"
    print(f"  edited: {'tolvane.yml' if lower == lower_new else 'Tolvane.yml'}")


@case
def case_variant_only(layout):
    # Only Tolvane.yml: found ignoring case, edited, and its name keeps its case.
    upper = os.path.join(layout.conf, "Tolvane.yml")
    layout.write(SMALL_OLD, upper)
    expect_success(layout.run())
    names = sorted(os.listdir(layout.conf))
    assert names == ["Tolvane.yml"], f"the folder holds {names}"
    assert layout.read(upper) == SMALL_NEW, f"Tolvane.yml holds {layout.read(upper)!r}"


# --- 5. Attributes and the creation time carried over ------------------------------

def helper_stat(layout):
    status, out, err = layout.windows(require_helper("helper"), "stat", "tolvane.yml")
    assert status == 0, f"wine_helper stat: {status} {out!r} {err!r}"
    words = out.split()
    return {"attributes": int(words[1], 16), "created": int(words[3]), "written": int(words[5])}


def attrib(layout, *flags):
    status, out, err = layout.windows("cmd", "/c", "attrib", *flags, "tolvane.yml")
    assert status == 0 and "not found" not in out.lower(), f"attrib {flags}: {status} {out!r} {err!r}"
    return out


def attrib_flags(layout):
    # "AS  H        Z:\...\tolvane.yml": letters in columns before the path.
    return {c for c in attrib(layout).split(":\\")[0][:-1] if c.isalpha()}


@case
def attributes_kept(layout):
    layout.write(SMALL_OLD)
    # Wine 8's attrib applies only the last of several flags: one call each.
    attrib(layout, "+h")
    attrib(layout, "+s")
    assert {"H", "S"} <= attrib_flags(layout), f"attrib did not set them: {attrib(layout)!r}"
    before = helper_stat(layout) if OPTIONS.helper else None
    both = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM
    assert before is None or before["attributes"] & both == both, f"the helper sees {before}"
    expect_success(layout.run())
    assert layout.read() == SMALL_NEW
    assert layout.others() == [], f"left beside it: {layout.others()}"
    assert {"H", "S"} <= attrib_flags(layout), f"attrib now shows {attrib(layout)!r}"
    if before is not None:
        after = helper_stat(layout)
        assert after["attributes"] == before["attributes"], \
            f"attributes 0x{before['attributes']:x} became 0x{after['attributes']:x}"


DOS_ATTRIBUTES = "user.DOSATTRIB"  # where Wine keeps a file's attributes


def copy_attributes_while_running(layout, p):
    """Polls the folder while `p` runs: the attributes Wine stored for each
    copy seen ("none": no attributes stored, a normal file)."""
    seen = []
    while p.poll() is None:
        for name in os.listdir(layout.conf):
            if name.startswith(COPY_MARKER):
                try:
                    seen.append(os.getxattr(os.path.join(layout.conf, name), DOS_ATTRIBUTES))
                except FileNotFoundError:
                    pass
                except OSError:
                    seen.append(b"none")
    return seen


@case
def copy_hidden_until_placed(layout):
    # Wine shows every name starting with a dot as hidden, whatever its
    # attributes: what it stores for the copy tells. The copy must be hidden
    # from its first moment until the rename gives it the original's own
    # (here none), as the step just before it. Wine stores what CreateFileW
    # was given a moment after making the file, and leaves the old name a
    # moment after a rename: the first and last looks may find none. So the
    # second part holds the file without delete sharing all through the run:
    # the rename is refused and tried again for two seconds, and all that
    # time the copy must stay hidden.
    probe_path = os.path.join(layout.root, "probe")
    layout.write(b"", probe_path)
    try:
        os.setxattr(probe_path, DOS_ATTRIBUTES, b"0x2")
    except OSError as e:
        raise Skip(f"no user xattrs here for Wine to keep attributes in: {e}")
    require_refused_rename(layout)
    old, new = big(4, section_first=False)
    layout.write(old)
    problems, seen = [], []
    for trial, held in ((0, False), (1, False), (2, True)):
        layout.replace(old)
        holder = Other(layout, "hold", "tolvane.yml", ready=b"held") if held else None
        try:
            started = time.monotonic()
            p = layout.start()
            looked = copy_attributes_while_running(layout, p)
            run = layout.wait(p, started)
        finally:
            if holder:
                holder.finish()
        seen += looked
        hidden = [a != b"none" and int(a, 16) & FILE_ATTRIBUTE_HIDDEN != 0 for a in looked]
        shown = []
        for a in looked:
            if shown and shown[-1][0] == a.decode():
                shown[-1][1] += 1
            else:
                shown.append([a.decode(), 1])
        if not any(hidden) or (held and sum(hidden) < 0.95 * len(hidden)):
            problems.append(f"run {trial}{' (rename refused)' if held else ''}: the copy was not "
                            f"hidden all along, looks in a row: {shown}")
        if (run.status, run.stdout, run.stderr) != (0, b"", b"") or layout.read() != new:
            problems.append(f"run {trial}: {run}, file {state_of(layout.read(), old, new)}")
        if layout.others():
            problems.append(f"run {trial}: left beside it: {layout.others()}")
        attributes = helper_stat(layout)["attributes"] if OPTIONS.helper else 0
        if attributes & FILE_ATTRIBUTE_HIDDEN:
            problems.append(f"run {trial}: the file is hidden now (0x{attributes:x})")
    print(f"  the copy's stored attributes, {len(seen)} looks: "
          f"{ {a.decode(): seen.count(a) for a in set(seen)} }")
    assert not problems, "\n".join(problems)


@case
def read_only_set_during_the_run(layout):
    # Another program makes the file read-only while the tool works on a copy:
    # the file has changed, and the copy must still go; nothing may be left
    # beside the file. (Windows refuses to remove a read-only file through
    # the plain disposition, and so does Wine: `wine_helper probe
    # delete-read-only`. But Wine maps the access list the copy is given
    # onto its Unix mode, which makes it writable again, so a copy that took
    # the attribute cannot be shown stuck here; the copy is kept hidden, and
    # so not read-only, until its rename: copy-hidden-until-placed.)
    old, new = big(4, section_first=False)
    outcomes, problems = {}, []
    # Moments within a run as long as one here takes, however fast the
    # machine: a fixed range can miss every run on a quick one.
    layout.replace(old)
    os.chmod(layout.file, 0o644)
    duration = layout.run().seconds
    for trial in range(24):
        if trial >= 8 and outcomes.get("said so, old text kept"):
            break
        layout.replace(old)
        os.chmod(layout.file, 0o644)
        delay = RNG.uniform(0.1, 0.9) * duration
        started = time.monotonic()
        p = layout.start()
        time.sleep(delay)
        # Wine takes a file without write permission for read-only.
        os.chmod(layout.file, 0o444)
        run = layout.wait(p, started)
        content, left = layout.read(), layout.others()
        if run.status == 0 and (run.stdout, run.stderr) == (b"", b"") and content == new:
            outcome = "edited before it was made read-only"
        elif run.status == 1 and run.stdout == b"" and content == old and run.stderr in (
                CHANGED, PREFIX + b"cannot open for writing: Access denied; the file is read-only "
                                  b"(attrib -r clears it)\n"):
            outcome = "said so, old text kept"
        else:
            outcome = f"status {run.status}"
            problems.append(f"run {trial} (+r {delay * 1000:.0f} ms in): {run}, "
                            f"file {state_of(content, old, new)}")
        if left:
            problems.append(f"run {trial} (+r {delay * 1000:.0f} ms in): left beside it: {left}")
            for name in left:
                os.chmod(os.path.join(layout.conf, name), 0o644)
                os.unlink(os.path.join(layout.conf, name))
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
    print(f"  {outcomes}")
    assert not problems, "\n".join(problems)
    assert outcomes.get("said so, old text kept"), "no run was still working when it was made read-only"


@case
def access_list_kept(layout):
    # An access list of the file's own, narrower than the folder would give a
    # new file: the copy must not come out with the folder's entries added.
    helper = require_helper("helper")
    layout.write(SMALL_OLD)
    status, out, err = layout.windows(helper, "dacl", "tolvane.yml",
                                      "D:(A;;FA;;;SY)(A;;FA;;;S-1-5-21-0-0-0-1000)")
    assert status == 0, f"wine_helper dacl: {status} {out!r} {err!r}"
    status, before, err = layout.windows(helper, "dacl", "tolvane.yml")
    assert status == 0 and before.startswith("D:"), f"wine_helper dacl: {status} {before!r} {err!r}"
    expect_success(layout.run())
    assert layout.read() == SMALL_NEW
    assert layout.others() == [], f"left beside it: {layout.others()}"
    status, after, err = layout.windows(helper, "dacl", "tolvane.yml")
    assert (status, after) == (0, before), f"access list {before!r} became {after!r} {err!r}"


@case
def creation_time_kept(layout):
    helper = require_helper("helper")
    layout.write(SMALL_OLD)
    status, out, err = layout.windows(helper, "set", "tolvane.yml", "20", str(OLD_CREATION_TIME))
    assert status == 0, f"wine_helper set: {status} {out!r} {err!r}"
    before = helper_stat(layout)
    if before["created"] != OLD_CREATION_TIME:
        # Wine 8 stores no creation time: SetFileTime accepts one and drops
        # it, and the time it reports follows the Linux times of the file.
        raise Skip(f"this Wine cannot set a creation time (set {OLD_CREATION_TIME}, "
                   f"reads back {before['created']})")
    expect_success(layout.run())
    assert layout.read() == SMALL_NEW
    after = helper_stat(layout)
    assert after["created"] == OLD_CREATION_TIME, f"creation time became {after['created']}"


# --- 6. Held without delete sharing, let go after a moment -------------------------

@case
def held_without_delete_sharing_for_a_moment(layout):
    hold_file = require_helper("hold-file")
    layout.write(SMALL_OLD)
    holder = subprocess.Popen([*OPTIONS.launcher, hold_file, "tolvane.yml", "500", "no-delete"],
                              cwd=layout.conf, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        line = holder.stdout.readline()
        assert line.strip() == b"held", f"hold_file could not hold it: {line!r} {holder.stderr.read()!r}"
        run = layout.run()
        print(f"  the run took {run.seconds * 1000:.0f} ms")
    finally:
        try:
            holder.wait(timeout=30)
        except subprocess.TimeoutExpired:
            holder.kill()
            holder.wait()
    content = layout.read()
    left = layout.others()
    expect_success(run)
    assert content == SMALL_NEW, f"file is {content!r}"
    assert left == [], f"left beside it: {left}"


# --- 7. A rewrite in place under Ctrl+C ------------------------------------------------

@case
def in_place_interrupted(layout):
    # A second hard link, made from Linux, sends the tool down the in-place path.
    kill_at_random_moments(layout, signal.SIGINT, 12, in_place=True)


# --- 8. Other Windows programs at the file: holding, saving, reading, mapping ----

THEIRS = b"# saved by another program\n" + DISABLED + b"\n  Path: theirs\n"
THEIRS_NEW = THEIRS.replace(DISABLED, ENABLED, 1)
CHANGED = PREFIX + b"changed by another program while being edited; nothing was written\n"
IN_USE = PREFIX + b"in use by another program; nothing was written\n"
CHANGED_WHILE_READ = PREFIX + b"changed by another program while being read; nothing was written\n"
ERROR_ACCESS_DENIED = 5
ERROR_USER_MAPPED_FILE = 1224


class Other:
    """Another Windows program at the file: a mode of wine_helper, run from
    conf. It says `ready` once it has the file, and lets go and ends when its
    input closes."""

    def __init__(self, layout, mode, *args, ready):
        self.mode = mode
        self.process = subprocess.Popen(
            [*OPTIONS.launcher, require_helper("helper"), mode, *args], cwd=layout.conf,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self.process.stdout.readline()
        if line.strip() != ready:
            self.process.kill()
            _, err = self.process.communicate()
            raise AssertionError(f"wine_helper {mode} did not start: {line!r} {err!r}")

    def __enter__(self):
        return self

    def __exit__(self, *_):
        if self.process.poll() is None:
            self.process.kill()
            self.process.communicate()

    def tell(self, line):
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()

    def finish(self):
        """Closes its input; returns what it printed after its first word."""
        try:
            out, err = self.process.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.communicate()
            raise AssertionError(f"wine_helper {self.mode} did not end when told to")
        assert self.process.returncode == 0, \
            f"wine_helper {self.mode}: status {self.process.returncode}, {err!r}"
        return out.decode().strip()


def probe(layout, what):
    """What this Wine does where Windows refuses: {"error": code, ...}."""
    status, out, err = layout.windows(require_helper("helper"), "probe", what, cwd=layout.root)
    assert status == 0, f"wine_helper probe {what}: {status} {out!r} {err!r}"
    words = out.split()
    return {words[i]: int(words[i + 1]) for i in range(0, len(words) - 1, 2)}


def texts(layout, **named):
    """Writes each text to ROOT/text-NAME for a helper; their names as seen from conf."""
    for name, data in named.items():
        layout.write(data, os.path.join(layout.root, f"text-{name}"))
    return [f"..\\text-{name}" for name in named]


def which(content, named):
    return next((name for name, data in named.items() if content == data),
                f"other ({len(content)} bytes)")


def require_refused_rename(layout):
    found = probe(layout, "rename-held")
    if found["error"] != ERROR_ACCESS_DENIED:
        raise Skip(f"this Wine does not refuse a rename over a file held without delete sharing "
                   f"as Windows does (access denied): error {found['error']}")


def editor_saves(layout, earliest, latest, runs):
    """An editor that opened the file before the tool started, sharing
    reading and writing but not deletion, saves its own version through its
    handle at a random moment from `earliest` to `latest` ms after the tool
    starts, and closes it. Its version must survive: the tool says the file
    changed or is in use, or it read their version and edited exactly that."""
    require_refused_rename(layout)
    named = {"old": SMALL_OLD, "new (the old text switched)": SMALL_NEW,
             "theirs": THEIRS, "theirs switched": THEIRS_NEW}
    old, theirs = texts(layout, old=SMALL_OLD, theirs=THEIRS)
    outcomes, failures = {}, []
    for trial in range(runs):
        layout.replace(SMALL_OLD)
        delay = RNG.randint(earliest, latest)
        with Other(layout, "rewrite", "tolvane.yml", old, theirs, ready=b"held") as editor:
            started = time.monotonic()
            p = layout.start()
            editor.tell(str(delay))
            run = layout.wait(p, started)
            saw = editor.finish()
        content, left = layout.read(), layout.others()
        state = which(content, named)
        if run.status == 1 and not run.stdout and run.stderr in (CHANGED, IN_USE) and content == THEIRS:
            outcome = "said so, their version kept"
        elif (run.status, run.stdout, run.stderr) == (0, b"", b"") and content == THEIRS_NEW:
            outcome = "read their version and switched it"
        else:
            outcome = f"status {run.status}, file {state}"
            failures.append(f"run {trial} (they saved {delay} ms after the start and {saw}): {run}, "
                            f"file {state}")
        if left:
            failures.append(f"run {trial}: left beside the file: {left}")
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
    for outcome in sorted(outcomes):
        print(f"    {outcome}: {outcomes[outcome]}")
    for failure in failures[:5]:
        print("  " + failure)
    assert not failures, f"{len(failures)} of {runs} runs lost their version or told it wrong"
    assert outcomes.get("said so, their version kept"), \
        "every run read their version first: none saw them save during its work"


EDITORS = [
    # name, when the editor saves (ms after the tool starts), runs
    ("held-and-rewritten-by-another-program", 300, 1500, 10),
    # Past every wait of the tool's: while the editor holds the file for
    # writing, nothing may have been written to it, in place or by a rename.
    ("held-and-rewritten-late-by-another-program", 4500, 5500, 2),
]
for _name, _earliest, _latest, _runs in EDITORS:
    CASES[_name] = lambda layout, first=_earliest, last=_latest, runs=_runs: \
        editor_saves(layout, first, last, runs)


@case
def appender_never_loses_a_line(layout):
    # A log-style writer opens the file sharing everything, appends a
    # numbered line and closes it, again and again, trying a refused open
    # again at once (and with pauses of 1, 5 and 10 ms). Every line whose
    # write succeeded must be in the file after the run, whatever its
    # status: the tool's own close must not release it into a file that
    # the rename then throws away.
    failures = []
    outcomes = collections.Counter()
    for pause, runs in ((0, 80), (1, 40), (5, 40), (10, 40)):
        layout.replace(SMALL_OLD)
        with Other(layout, "append", "tolvane.yml", str(pause), ready=b"appending") as appender:
            def paused():
                appender.tell("pause")
                line = appender.process.stdout.readline().split()
                assert line[:1] == [b"paused"], line
                return int(line[1])
            for trial in range(runs):
                before = paused()
                layout.replace(SMALL_OLD)
                appender.tell("go")
                run = layout.run()
                after = paused()
                content = layout.read()
                appender.tell("go")
                lost = [n for n in range(before + 1, after + 1) if b"line %d\n" % n not in content]
                text = content[:len(SMALL_NEW)]
                if run.status == 0 and (run.stdout, run.stderr) == (b"", b"") and text == SMALL_NEW:
                    outcomes["switched"] += 1
                elif (run.status, run.stdout) == (1, b"") and run.stderr in (CHANGED, CHANGED_WHILE_READ, IN_USE) \
                        and content.startswith(SMALL_OLD):
                    outcomes["told"] += 1
                else:
                    failures.append(f"pause {pause} ms, run {trial}: {run}, file begins {content[:60]!r}")
                if lost:
                    outcomes["lost a line"] += 1
                    failures.append(f"pause {pause} ms, run {trial}: status {run.status}, lines lost: {lost} "
                                    f"of {before + 1}..{after}")
            appender.finish()
    print(f"  {sum(outcomes.values())} runs: {dict(outcomes)}")
    if not outcomes["switched"]:
        failures.append("no run made the edit beside the appender")
    assert not failures, "\n".join(failures[:20]) + f"\n({len(failures)} in all)"


@case
def reader_never_refused(layout):
    # A reader that shares reading, writing and deletion, as viewers and
    # backup programs do, opens and reads the file whole as fast as it can
    # while the tool runs again and again: never refused, never finding it
    # missing, always the old text or the new.
    # Where the system has no rename that replaces an open file (Wine, older
    # Windows), the reader's moments of holding it may keep the copy out:
    # the tool may then say the file is in use, but not every time.
    failures = []
    for old, new, runs in ((SMALL_OLD, SMALL_NEW, 30), (*big(4, section_first=False), 4)):
        names = texts(layout, old=old, new=new)
        layout.replace(old)
        edited = in_use = 0
        with Other(layout, "read", "tolvane.yml", *names, ready=b"reading") as reader:
            for trial in range(runs):
                layout.replace(old)
                run = layout.run()
                content, left = layout.read(), layout.others()
                if (run.status, run.stdout, run.stderr) == (0, b"", b"") and content == new:
                    edited += 1
                elif (run.status, run.stdout, run.stderr) == (1, b"", IN_USE) and content == old:
                    in_use += 1
                else:
                    failures.append(f"{len(old)} bytes, run {trial}: {run}, file "
                                    f"{state_of(content, old, new)}")
                if left:
                    failures.append(f"{len(old)} bytes, run {trial}: left beside it: {left}")
            counts = reader_counts(reader.finish())
        if not edited:
            failures.append(f"{len(old)} bytes: no run made the edit while the reader read")
        print(f"  {len(old)} bytes, {runs} runs ({edited} edited, {in_use} in use): "
              f"{counts['looks']} looks, refused {counts['refused']}, "
              f"missing {counts['missing']}, denied {counts['denied']}, other errors {counts['other']} "
              f"(last {counts['code']}), neither text {counts['strange']}")
        for what in ("refused", "missing", "denied", "other", "strange"):
            if counts[what]:
                failures.append(f"{len(old)} bytes: the reader was {what} {counts[what]} times "
                                f"in {counts['looks']} looks")
        if counts["looks"] < runs:
            failures.append(f"{len(old)} bytes: the reader looked only {counts['looks']} times")
    for failure in failures[:10]:
        print("  " + failure)
    assert not failures, f"{len(failures)} failures"


@case
def reader_sharing_read_only(layout):
    # A reader that shares reading only (.NET's File.ReadAllText, a config
    # reloader woken by the change) opens and reads the file as fast as it
    # can while the tool runs again and again. It refuses any write access
    # while it holds the file, so the tool may wait for it, or say the file
    # is in use; but a run that put the new text in place must not turn into
    # a warning because the file could not be opened again afterwards.
    failures = []
    old, new, runs = SMALL_OLD, SMALL_NEW, 30
    names = texts(layout, old=old, new=new)
    layout.replace(old)
    outcomes = {}
    with Other(layout, "read", "tolvane.yml", *names, "read-sharing", ready=b"reading") as reader:
        for trial in range(runs):
            layout.replace(old)
            run = layout.run()
            content, left = layout.read(), layout.others()
            if (run.status, run.stdout, run.stderr) == (0, b"", b"") and content == new:
                outcome = "edited"
            elif (run.status, run.stdout, run.stderr) == (1, b"", IN_USE) and content == old:
                outcome = "in use"
            else:
                outcome = "wrong"
                failures.append(f"run {trial}: {run}, file {state_of(content, old, new)}")
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
            if left:
                failures.append(f"run {trial}: left beside it: {left}")
        counts = reader_counts(reader.finish())
    print(f"  {runs} runs: {outcomes}; the reader: {counts['looks']} looks, refused "
          f"{counts['refused']}, missing {counts['missing']}, denied {counts['denied']}, "
          f"neither text {counts['strange']}")
    if not outcomes.get("edited"):
        failures.append("no run made the edit while the reader read")
    for what in ("missing", "strange"):
        if counts[what]:
            failures.append(f"the reader was {what} {counts[what]} times in {counts['looks']} looks")
    for failure in failures[:10]:
        print("  " + failure)
    assert not failures, f"{len(failures)} failures"


@case
def rename_refused_falls_back_in_place(layout):
    # Another program holds the file for reading all through the run,
    # sharing reading and writing but not deletion, so no rename can replace
    # it; the file itself may still be written, and is, in place.
    require_refused_rename(layout)
    layout.write(SMALL_OLD)
    before = os.stat(layout.file).st_ino
    with Other(layout, "hold", "tolvane.yml", ready=b"held") as holder:
        run = layout.run()
        holder.finish()
    content, left = layout.read(), layout.others()
    print(f"  the run took {run.seconds * 1000:.0f} ms")
    expect_success(run)
    assert content == SMALL_NEW, f"file is {state_of(content, SMALL_OLD, SMALL_NEW)}"
    assert os.stat(layout.file).st_ino == before, "the file was replaced, not rewritten in place"
    assert left == [], f"left beside it: {left}"


def after_in_place(layout, inode, link, counts, reader):
    """What must hold after a run in place beside a program that read the
    file meanwhile (`reader` names it, `counts` are what it printed): the
    same file, still under both names, nothing left beside it, and the old
    text or the new at every read."""
    failures = []
    if os.stat(layout.file).st_ino != inode or not os.path.samefile(layout.file, link):
        failures.append("the file was replaced, not rewritten in place")
    left = layout.others()
    if left:
        failures.append(f"left beside it: {left}")
    if counts["strange"]:
        failures.append(f"{reader} read a torn text {counts['strange']} times in {counts['looks']} reads")
    if counts["missing"]:
        failures.append(f"{reader} found the file missing {counts['missing']} times")
    return failures


def mapped_file(layout, hold, default_runs, wanted):
    """The file has a second name, so it is rewritten in place, and another
    program has it mapped, which refuses cutting it short, until `hold`
    seconds after the tool is first seen holding it or until the tool ends.
    `wanted`: "new" (waited out) or "in use" (given up, nothing written).
    Meanwhile that program reads the file whole again and again, as one
    that maps a file and reads it too would: it must find the old text or
    the new, never a torn one (while the tool waits for the mapping, the
    file must hold the old text, not part of the new)."""
    found = probe(layout, "truncate-mapped")
    if found["error"] != ERROR_USER_MAPPED_FILE:
        raise Skip(f"this Wine cuts short a mapped file, which Windows refuses: error {found['error']}")
    link = os.path.join(layout.root, "second-name.yml")
    names = texts(layout, old=SMALL_OLD, new=SMALL_NEW)
    failures = []
    looks = torn = 0
    for trial in range(runs(default_runs)):
        for name in os.listdir(layout.conf):
            os.unlink(os.path.join(layout.conf, name))
        if os.path.exists(link):
            os.unlink(link)
        layout.write(SMALL_OLD)
        status, out, err = layout.windows(require_helper("helper"), "link", "tolvane.yml",
                                          "..\\second-name.yml")
        assert status == 0 and os.stat(layout.file).st_nlink == 2, \
            f"wine_helper link: {status} {out!r} {err!r}"
        inode = os.stat(layout.file).st_ino
        with Other(layout, "map", "tolvane.yml", *names, ready=b"mapped") as mapper:
            started = time.monotonic()
            p = layout.start()
            seen = first_open(p, layout.conf, started + 60)
            try:
                p.wait(timeout=hold)
                running = False
            except subprocess.TimeoutExpired:
                running = True
            counts = reader_counts(mapper.finish())
            run = layout.wait(p, started)
        content = layout.read()
        where = f"run {trial} ({run}, {'still' if running else 'no longer'} running when let go)"
        if seen is None:
            failures.append(f"{where}: the tool was never seen holding the file")
        if wanted == "new" and ((run.status, run.stdout, run.stderr) != (0, b"", b"")
                                or content != SMALL_NEW):
            failures.append(f"{where}: file {state_of(content, SMALL_OLD, SMALL_NEW)}, "
                            f"expected the new text once the mapping was gone")
        if wanted == "in use" and ((run.status, run.stdout, run.stderr) != (1, b"", IN_USE)
                                   or content != SMALL_OLD):
            failures.append(f"{where}: file {state_of(content, SMALL_OLD, SMALL_NEW)}, "
                            f"expected it in use and the old text")
        if not running and wanted == "new" and run.status == 0:
            # The probe says Wine refuses the cut while mapped: this run
            # never met the mapping, and shows nothing.
            failures.append(f"{where}: the tool was done before the mapping was let go")
        failures += [f"{where}: {failure}"
                     for failure in after_in_place(layout, inode, link, counts, "the mapper")]
        looks += counts["looks"]
        torn += counts["strange"]
        print(f"  run {trial}: status {run.status}, "
              f"{'still' if running else 'no longer'} running when the mapping went; the mapper "
              f"read it {counts['looks']} times, torn {counts['strange']}")
    print(f"  torn reads: {torn} in {looks} reads")
    for failure in failures[:10]:
        print("  " + failure)
    assert not failures, f"{len(failures)} failures"


@case
def mapped_file_waited_out(layout):
    mapped_file(layout, 0.3, 3, "new")


@case
def mapped_file_held_too_long(layout):
    mapped_file(layout, 4.0, 1, "in use")


# --- 9. Another program's byte-range lock on part of the file --------------------------

ERROR_LOCK_VIOLATION = 33


def locked_range(layout, first, end, default_runs):
    """The file has a second name, so it is rewritten in place, and another
    program holds a shared byte-range lock on its bytes `first` up to `end`
    all through the run, reading the file again and again meanwhile.
    Windows refuses, whole, any write that overlaps another program's lock;
    Wine does not, so the lock library refuses those writes in the tool's
    process as Windows would. The tool can only wait, then give up: it must
    say the file is in use and that nothing was written, and leave the old
    text byte for byte, the reader never finding a torn one."""
    library = OPTIONS.locked_range
    if not library or not os.path.exists(library):
        raise Skip("needs --locked-range (the lock library, built for the host): Wine does not "
                   "refuse writes over another program's byte-range lock")
    link = os.path.join(layout.root, "second-name.yml")
    names = texts(layout, old=SMALL_OLD, new=SMALL_NEW)
    refusals = os.path.join(layout.root, "refused-writes")
    env = {"EIDB_LOCKED_RANGE": f"{first}-{end}", "EIDB_LOCKED_LOG": refusals,
           "LD_PRELOAD": library}
    failures, outcomes = [], {}
    looks = torn = refused = 0
    for trial in range(runs(default_runs)):
        for name in os.listdir(layout.conf):
            os.unlink(os.path.join(layout.conf, name))
        if os.path.exists(link):
            os.unlink(link)
        if os.path.exists(refusals):
            os.unlink(refusals)
        layout.write(SMALL_OLD)
        os.link(layout.file, link)
        inode = os.stat(layout.file).st_ino
        with Other(layout, "lock", "tolvane.yml", str(first), str(end), *names,
                   ready=b"locked") as locker:
            if trial == 0:
                # Windows refuses a lock over another program's: so may
                # the tool's own be, before it writes anything.
                status, out, err = layout.windows(require_helper("helper"), "try-lock",
                                                  "tolvane.yml", "0", str(len(SMALL_OLD)))
                assert status == 0, f"wine_helper try-lock: {status} {out!r} {err!r}"
                if out.split() != ["error", str(ERROR_LOCK_VIOLATION)]:
                    raise Skip(f"this Wine does not refuse a lock over another program's with "
                               f"ERROR_LOCK_VIOLATION, as Windows does: {out.strip()}")
            started = time.monotonic()
            run = layout.wait(layout.start(env), started)
            counts = reader_counts(locker.finish())
        content = layout.read()
        met = 0
        if os.path.exists(refusals):
            with open(refusals) as f:
                met = len(f.readlines())
        where = f"run {trial} ({run})"
        state = state_of(content, SMALL_OLD, SMALL_NEW)
        if (run.status, run.stdout, run.stderr) == (1, b"", IN_USE) and content == SMALL_OLD:
            outcome = "in use, old text"
        else:
            outcome = f"status {run.status}, file {state}"
            if b"nor put the old text back" in run.stderr:
                outcome += ", old text not put back"
            failures.append(f"{where}: file {state}, expected it in use and the old text")
        if b"Enabled: truee" in content:
            failures.append(f"{where}: the file says 'Enabled: truee'")
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
        failures += [f"{where}: {failure}"
                     for failure in after_in_place(layout, inode, link, counts, "the lock holder")]
        looks += counts["looks"]
        torn += counts["strange"]
        refused += met
        print(f"  run {trial}: {outcome} in {run.seconds:.1f} s; writes refused by the lock {met}; "
              f"the lock holder read it {counts['looks']} times, torn {counts['strange']}")
    print(f"  outcomes: {outcomes}; torn reads: {torn} in {looks} reads; writes refused: {refused}")
    for failure in failures[:10]:
        print("  " + failure)
    assert not failures, f"{len(failures)} failures"


def locked_bytes(text, where):
    """The range a lock covers: the bytes that switch, or a few near the end,
    past the switch point."""
    if where == "on-the-switch":
        first = text.index(DISABLED) + len(DISABLED) - len(b"false")
        return first, first + len(b"false")
    return len(text) - 4, len(text)


for _where in ("on-the-switch", "after-the-switch"):
    CASES[f"locked-range-{_where}"] = lambda layout, where=_where: \
        locked_range(layout, *locked_bytes(SMALL_OLD, where), 2)


# --- Driver ----------------------------------------------------------------------

def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--binary")
    parser.add_argument("--launcher", default="", help="';'-separated command put in front (wine)")
    parser.add_argument("--helper", help="wine_helper.exe")
    parser.add_argument("--hold-file", help="hold_file.exe")
    parser.add_argument("--locked-range", help="the byte-range lock library (wine_locked_range.so)")
    parser.add_argument("--runs", type=int, help="runs of the tool a case makes, for measuring")
    parser.add_argument("--seed", type=int)
    parser.add_argument("--case")
    OPTIONS = parser.parse_args()
    if OPTIONS.list:
        print("\n".join(CASES))
        return 0
    OPTIONS.launcher = [x for x in OPTIONS.launcher.split(";") if x]
    names = [OPTIONS.case] if OPTIONS.case else list(CASES)
    if OPTIONS.case and OPTIONS.case not in CASES:
        print(f"no case {OPTIONS.case}")
        return 2
    if not OPTIONS.launcher or shutil.which(OPTIONS.launcher[0]) is None:
        print(f"SKIP: no Wine to run the .exe (launcher {OPTIONS.launcher!r})")
        return SKIP
    if not OPTIONS.binary or not os.path.exists(OPTIONS.binary):
        print(f"no binary at {OPTIONS.binary!r}")
        return 2
    OPTIONS.binary = os.path.abspath(OPTIONS.binary)
    for name in ("helper", "hold_file", "locked_range"):
        if getattr(OPTIONS, name):
            setattr(OPTIONS, name, os.path.abspath(getattr(OPTIONS, name)))
    seed = OPTIONS.seed if OPTIONS.seed is not None else random.randrange(1 << 30)
    RNG.seed(seed)
    passed = failed = skipped = 0
    for name in names:
        layout = Layout()
        started = time.monotonic()
        try:
            CASES[name](layout)
            passed += 1
            verdict = "PASS"
        except Skip as reason:
            skipped += 1
            verdict = f"SKIP ({reason})"
        except AssertionError as error:
            failed += 1
            verdict = f"FAIL ({error})"
        finally:
            layout.cleanup()
        print(f"{verdict.split(' ')[0]} {name} in {time.monotonic() - started:.1f} s, seed {seed}"
              + (verdict[4:] if verdict != "PASS" else ""))
    if not OPTIONS.case:
        print(f"{passed} passed, {failed} failed, {skipped} skipped")
    if failed:
        return 1
    return SKIP if skipped and OPTIONS.case else 0


if __name__ == "__main__":
    sys.exit(main())
