#!/usr/bin/env python3
"""Another program at work on the configuration while the tool edits it.

Each scenario runs the real binary again and again on a file of tens of MiB
and, at a random moment, plays another program: a signal, a chmod, a new
version renamed over the file, a truncation, a rewrite, an appended line, a
writer that takes its time, a symbolic link swapped in, a read lease, a
writer while a third program holds the file open. The moments are spread
over one undisturbed run, from a little before it starts to a little after
it ends, so that every step of the tool gets hit. One scenario has a
companion re-read the file by name all through each run instead: every read
must find the old text or the new one, whole.

Whatever the moment, one of two things must be true afterwards: the edit was
made on exactly the bytes and metadata the other program left (status 0), or
the tool said in one line that the file changed or is in use (status 1) and
the file is as the other program left it. Never a torn or NUL-filled file,
never the other program's change undone, never a copy left behind after a
signal that can be caught.

    others.py --list
    others.py --binary PATH --scenario NAME [--trials N] [--seconds 14] [--mib 24] [--seed K]

Prints the count of each outcome and every violation; exits 1 on any
violation, 77 (skipped, with the reason) where the scenario cannot be set up.
"""
import argparse
import collections
import ctypes
import ctypes.util
import errno
import fcntl
import json
import os
import random
import re
import resource
import select
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time

from companion_layout import Sysctl as KernelSetting, split_place

SKIP = 77
NOBODY = 65534
DISABLED = b"InternalDB:\n  Enabled: false"
ENABLED = b"InternalDB:\n  Enabled: true"
PREFIX = b"enable-internal-db: ../conf/tolvane.yml: "
# The lines that may end a run disturbed by another program, by short name.
LINES = {
    "changed while being edited": b"changed by another program while being edited; nothing was written",
    "changed while being read": b"changed by another program while being read; nothing was written",
    "in use": b"in use by another program; nothing was written",
    # Part of another program's change went to our copy while it held the
    # name (between the swap and the swap back): the copy is left with it.
    "changed, part in the copy": b"changed by another program while being edited; nothing was "
                                 b"written, but a change it made meanwhile went to the hidden copy, "
                                 b"left beside it",
    # Without the file to itself, another program wrote over the rewrite
    # while it went on: what is there may be anyone's, and the line says so.
    "written during the rewrite": b"written by another program during the rewrite in place; it may "
                                  b"now hold parts of both texts",
}
APPENDED = b"# added by another program\n"
TOOL_TIMEOUT = 30  # far beyond any wait of the tool's own: a run this long hangs
# Sent to a sanitized build, these must end it as they end any other.
ASAN_OPTIONS = "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0"


class Skip(Exception):
    pass


def switched(data):
    return data.replace(DISABLED, ENABLED, 1)


def versions(mib):
    """The file as the tool finds it and another program's version of it: the
    same size, the section near the start (a rewrite in place then covers
    nearly all of the file), and different bytes everywhere after it, so that
    any mixture of the two shows."""
    ours = b"  Setting: a value of some length  # and a comment\n"
    theirs = b"  Setting: another program's value  # its comment!\n"
    assert len(ours) == len(theirs)
    lines = mib * 20_000
    old = b"Server:\n  Port: 8080\n" + DISABLED + b"\n  Path: db\n" + ours * lines
    their = b"Server:\n  Port: 9090\n" + DISABLED + b"\n  Path: db\n" + theirs * lines
    return old, their


def describe(content, known):
    """The name of the known version `content` is, or what is wrong with it."""
    for name, data in known:
        if content == data:
            return name
    # A writer's bytes and then zeros: what a write at an old offset leaves
    # after that writer cut the file short.
    text = content.rstrip(b"\0")
    for name, data in known:
        if data and text == data:
            return f"{name} then NUL bytes ({len(content) - len(text)})"
    # The version it follows longest from the start tells where it went wrong.
    first, closest = max((common_prefix(content, data), name) for name, data in known)
    return (f"DAMAGED ({len(content)} bytes, {content.count(0)} NUL bytes, "
            f"differs from {closest} at byte {first})")


def common_prefix(a, b):
    """The length of the longest common start, by halving: no byte-by-byte loop."""
    low, high = 0, min(len(a), len(b))
    while low < high:
        middle = (low + high + 1) // 2
        if a[:middle] == b[:middle]:
            low = middle
        else:
            high = middle - 1
    return low


def signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"SIGRTMIN+{number - signal.SIGRTMIN}"


class Layout:
    """ROOT/conf/tolvane.yml, the tool run from ROOT/bin. In place: a second
    hard link ROOT/second-name.yml, so that the tool rewrites the file where
    it is rather than renaming a copy over it."""

    def __init__(self, in_place=False, held_open=False):
        self.root = tempfile.mkdtemp(prefix="eidb-others-")
        # Another program holding the file open for reading all the while:
        # no one can then have it to themselves (an exclusive lease).
        self.held_open = held_open
        self.held = None
        os.chmod(self.root, 0o755)  # the unprivileged user must reach conf/
        self.conf = os.path.join(self.root, "conf")
        self.bin = os.path.join(self.root, "bin")
        self.file = os.path.join(self.conf, "tolvane.yml")
        self.second = os.path.join(self.root, "second-name.yml") if in_place else None
        os.mkdir(self.conf)
        os.mkdir(self.bin)

    def reset(self, data):
        for name in os.listdir(self.conf):
            os.unlink(os.path.join(self.conf, name))
        if self.second and os.path.lexists(self.second):
            os.unlink(self.second)
        with open(self.file, "wb") as f:
            f.write(data)
        os.chmod(self.file, 0o644)
        if self.second:
            os.link(self.file, self.second)
        self.hold()

    def hold(self):
        """Holds the file as it now is open for reading, where asked to."""
        self.let_go()
        if self.held_open:
            self.held = os.open(self.file, os.O_RDONLY)

    def let_go(self):
        if self.held is not None:
            os.close(self.held)
            self.held = None

    def read(self):
        with open(self.file, "rb") as f:
            return f.read()

    def copies(self):
        """The tool's copies left anywhere it could have made one."""
        return [name for directory in (self.conf, self.root) for name in os.listdir(directory)
                if ".enable-internal-db-" in name]

    def split(self):
        """In place, yet no longer the file the second name has."""
        return bool(self.second) and not os.path.samefile(self.file, self.second)

    def check_left(self, scenario, when):
        """After a run: in place still in place, and no copy left anywhere."""
        if self.split():
            scenario.fail(f"{when}: the file was replaced, not rewritten in place")
        if self.copies():
            scenario.fail(f"{when}: copy left behind: {self.copies()}")

    def cleanup(self):
        self.let_go()
        shutil.rmtree(self.root, ignore_errors=True)


class Result:
    def __init__(self, status, out, err):
        self.status, self.out, self.err = status, out, err

    def said(self):
        """The short name of the one line the tool printed, or the line itself."""
        for name, line in LINES.items():
            if self.err == PREFIX + line + b"\n":
                return name
        err = self.err[len(PREFIX):] if self.err.startswith(PREFIX) else self.err
        return err.decode(errors="replace").strip()


class Tool:
    """The binary itself as the child (no shell), so a signal reaches it."""

    def __init__(self, binary, layout):
        self.binary, self.layout = binary, layout
        self.env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":"
                        + ASAN_OPTIONS)

    def start(self):
        return subprocess.Popen([self.binary], cwd=self.layout.bin, env=self.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)

    @staticmethod
    def finish(process):
        try:
            out, err = process.communicate(timeout=TOOL_TIMEOUT)
        except subprocess.TimeoutExpired:
            process.kill()
            out, err = process.communicate()
            return Result(None, out, split_place(err)[0])
        return Result(process.returncode, out, split_place(err)[0])

    def run(self):
        return self.finish(self.start())


class Scenario:
    """What every scenario shares: the options, the random moments, the
    counts and the violations."""

    def __init__(self, name, options, seed):
        self.name, self.options, self.seed = name, options, seed
        self.rng = random.Random(seed)
        self.counts = collections.Counter()
        self.failures = []
        self.failed_trials = set()
        self.trial = 0
        self.duration = None
        # How long the end of a run that rewrites the file lasts, where the
        # run may first wait a while: half the moments fall within it.
        self.rewrite = None
        self.notes = []
        self.when = ""
        self.lease_break_lowered = False  # see look_while_stopped
        self.binary = os.path.abspath(options.binary)

    def trials(self):
        """Trial numbers, until --trials or --seconds runs out."""
        deadline = time.monotonic() + self.options.seconds
        while self.trial < self.options.trials and time.monotonic() < deadline:
            self.trial += 1
            yield self.trial

    def count(self, key):
        self.counts[key] += 1

    def fail(self, what):
        self.failures.append(f"trial {self.trial}: {what}")
        self.failed_trials.add(self.trial)

    def measure(self, layout, tool, data, runs=5):
        """The quickest of a few undisturbed runs, which must succeed."""
        durations = []
        for _ in range(runs):
            layout.reset(data)
            start = time.monotonic()
            result = tool.run()
            durations.append(time.monotonic() - start)
            content = layout.read()
            if result.status != 0 or result.out or result.err or content != switched(data):
                raise RuntimeError(f"the tool failed on its own: status {result.status}, "
                                   f"{result.err!r}, file "
                                   f"{'new' if content == switched(data) else 'not new'}")
        self.duration = min(durations)
        return self.duration

    def moment(self):
        """Seconds from the tool's start: over one run, and a little either side."""
        if self.rewrite is not None and self.rng.random() < 0.5:
            end = self.duration
            return self.rng.uniform(end - 1.1 * self.rewrite, end + 0.1 * self.rewrite)
        return self.rng.uniform(-0.1 * self.duration, 1.1 * self.duration)

    def race(self, tool, act):
        """Starts the tool and calls act() at a random moment; the result."""
        at = self.moment()
        if at < 0:
            act()
            time.sleep(-at)
            process = tool.start()
        else:
            process = tool.start()
            time.sleep(at)
            try:
                act()
            except BaseException:
                process.kill()
                process.communicate()
                raise
        return self.finish_checked(tool, process, f"at {at * 1000:+.1f} ms")

    def finish_checked(self, tool, process, when):
        """The tool's result, with a violation for anything but status 0 in
        silence or status 1 with one of the lines for another program."""
        result = tool.finish(process)
        self.when = when
        if result.status is None:
            self.fail(f"{when}: did not end within {TOOL_TIMEOUT} s")
        elif result.out:
            self.fail(f"{when}: printed on stdout: {result.out!r}")
        elif result.status == 0 and result.err:
            self.fail(f"{when}: status 0, yet printed {result.err!r}")
        elif result.status == 1 and result.said() not in LINES:
            self.fail(f"{when}: status 1 with an unexpected line: {result.err!r}")
        elif result.status not in (0, 1):
            self.fail(f"{when}: ended with {result.status}: {result.err!r}")
        return result

    def judge(self, result, content, known, allowed):
        """Counts the outcome; a violation unless the file is one of the
        versions allowed for the tool's status (allowed: status -> names)."""
        state = describe(content, known)
        said = f"status 1 {result.said()}" if result.status == 1 else f"status {result.status}"
        self.count(f"{said}, file {state.split(' (')[0]}")
        if result.status in allowed and state not in allowed[result.status]:
            expected = " or ".join(sorted(allowed[result.status]))
            self.fail(f"{self.when}: {said} but the file is {state} (should be {expected})")
        return state

    def report(self, started):
        header = f"others.{self.name}: {self.trial} trials, seed {self.seed}"
        if self.duration is not None:
            header += f", one undisturbed run takes {self.duration * 1000:.0f} ms"
        if self.rewrite is not None:
            header += f" ({self.rewrite * 1000:.0f} ms with no one holding the file)"
        print(f"{header}, {time.monotonic() - started:.1f} s in all")
        for key in sorted(self.counts):
            print(f"  {key}: {self.counts[key]}")
        for note in self.notes:
            print(f"  {note}")
        for failure in self.failures:
            print("FAIL " + failure)
        failed = len(self.failed_trials)
        print(f"{self.trial - failed} passed, {failed} failed")
        return 1 if self.failures else 0


# --- Kernel settings, for one scenario ---------------------------------------

def Sysctl(name, value, required=True):
    """A /proc/sys value for the duration of a `with`; see companion_layout."""
    return KernelSetting(name, value, Skip, required)


# --- Signals -----------------------------------------------------------------

# Every catchable signal whose default ends the process. SIGPIPE and SIGXFSZ
# are left out: the tool ignores them on purpose.
KILLING = ["SIGHUP", "SIGINT", "SIGQUIT", "SIGILL", "SIGTRAP", "SIGABRT", "SIGBUS", "SIGFPE",
           "SIGUSR1", "SIGSEGV", "SIGUSR2", "SIGALRM", "SIGTERM", "SIGSTKFLT", "SIGXCPU",
           "SIGVTALRM", "SIGPROF", "SIGIO", "SIGPWR", "SIGSYS"]


def killing_signals():
    numbers = [getattr(signal, name, 16 if name == "SIGSTKFLT" else None) for name in KILLING]
    rt = [signal.SIGRTMIN, signal.SIGRTMIN + 5, signal.SIGRTMAX]
    return [int(n) for n in numbers if n is not None] + [int(n) for n in rt]


def process_state(pid):
    """The one-letter state of a process, from /proc; None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return None


def wait_stopped(process, timeout):
    """True once the process is stopped; False if it ended or never stopped."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if process.poll() is not None:
            return False
        if process_state(process.pid) in ("T", "t"):
            return True
        time.sleep(0.0005)
    return False


def look_while_stopped(scenario, layout, process, known, when):
    """Once the tool is stopped, looks at the file as other programs would,
    then lets the tool go on; the file's state then, or None if it ended
    without stopping."""
    if not wait_stopped(process, 3 * scenario.duration + 5):
        return None
    # It may stay stopped for good: the file must be whole, and other
    # programs must be able to open it.
    held = False
    for how, flags in (("reading", os.O_RDONLY), ("writing", os.O_WRONLY)):
        try:
            os.close(os.open(layout.file, flags | os.O_NONBLOCK))
        except BlockingIOError:
            held = True
            scenario.fail(f"{when}: stopped, it keeps other programs from opening the file "
                          f"for {how}: a lease they wait for up to fs.lease-break-time")
            break
    state = "not looked at"
    if not held or scenario.lease_break_lowered:
        state = describe(layout.read(), known)
        if state not in ("old", "new"):
            scenario.fail(f"{when}: stopped with the file {state}")
    if layout.split():
        scenario.fail(f"{when}: stopped with the file no longer in place")
    process.send_signal(signal.SIGCONT)
    return state


def signals(scenario, in_place):
    layout = Layout(in_place)
    try:
        tool = Tool(scenario.binary, layout)
        old, _ = versions(scenario.options.mib)
        known = [("old", old), ("new", switched(old))]
        scenario.measure(layout, tool, old)
        sweep = killing_signals() + ([int(signal.SIGTSTP)] if in_place else [])
        # A lease held by a stopped tool is broken this soon after the look
        # at the file asks for it, rather than 45 s later.
        with Sysctl("fs.lease-break-time", 1, required=False) as lowered:
            scenario.lease_break_lowered = lowered.applied
            for trial in scenario.trials():
                number = sweep[(trial - 1) % len(sweep)]
                layout.reset(old)
                process = tool.start()
                at = max(0.0, scenario.moment())
                time.sleep(at)
                process.send_signal(number)
                when = f"{signal_name(number)} at {at * 1000:.1f} ms"
                if number == signal.SIGTSTP:
                    stopped = look_while_stopped(scenario, layout, process, known, when)
                result = tool.finish(process)
                state = describe(layout.read(), known)
                said = f"status 1 {result.said()}" if result.status == 1 else f"status {result.status}"
                if number == signal.SIGTSTP:
                    # Looking at the file may count as another program's use.
                    before = f"stopped with the file {stopped.split(' (')[0]}" if stopped \
                        else "never stopped"
                    scenario.count(f"SIGTSTP: {before}, then {said}, file {state.split(' (')[0]}")
                    if not (result.status == 0 and state == "new") and not (
                            result.status == 1 and result.said() in LINES and state == "old"):
                        scenario.fail(f"{when}: after SIGCONT {said}, file {state}, "
                                      f"stderr {result.err!r}")
                elif result.status in (0, -number):
                    outcome = "status 0" if result.status == 0 else "killed"
                    scenario.count(f"{outcome}, file {state.split(' (')[0]}")
                else:
                    scenario.count(said)
                    scenario.fail(f"{when}: {said}, not ended by the signal: {result.err!r}")
                if state not in ("old", "new"):
                    scenario.fail(f"{when}: the file is {state}")
                elif result.status == 0 and state != "new":
                    scenario.fail(f"{when}: status 0 but the file is {state}")
                if result.status == 0 and (result.out or result.err):
                    scenario.fail(f"{when}: status 0, yet printed {result.out + result.err!r}")
                layout.check_left(scenario, when)
    finally:
        layout.cleanup()


# --- Metadata ----------------------------------------------------------------

ACL = "system.posix_acl_access"


def metadata(path):
    st = os.stat(path)
    try:
        acl = os.getxattr(path, ACL)
    except OSError as e:
        if e.errno not in (errno.ENODATA, errno.ENOTSUP):
            raise
        acl = None
    return (oct(stat.S_IMODE(st.st_mode)), st.st_uid, st.st_gid, acl)


def their_metadata_changes(root):
    """The other program's changes, each as (name, apply, metadata it leaves
    on a reference file). Its ACL is made once by setfacl and then set
    directly, so that the change lands at the very moment chosen."""
    reference = os.path.join(root, "reference.yml")
    steps = {"chmod 600": lambda path: os.chmod(path, 0o600)}
    if os.geteuid() == 0:
        steps["chown 65534"] = lambda path: os.chown(path, NOBODY, -1)
    if shutil.which("setfacl"):
        open(reference, "wb").close()
        os.chmod(reference, 0o600)
        made = subprocess.run(["setfacl", "-m", f"u:{NOBODY}:r", reference], capture_output=True)
        if made.returncode == 0:
            acl = os.getxattr(reference, ACL)
            steps["setfacl -m u:65534:r"] = lambda path: os.setxattr(path, ACL, acl)
    changes = []
    for extra in [None] + [name for name in steps if name != "chmod 600"]:
        chosen = [steps["chmod 600"]] + ([steps[extra]] if extra else [])

        def apply(path, chosen=chosen):
            for step in chosen:
                step(path)
        if os.path.exists(reference):
            os.unlink(reference)
        open(reference, "wb").close()
        os.chmod(reference, 0o644)
        apply(reference)
        changes.append(("chmod 600" + (f", {extra}" if extra else ""), apply, metadata(reference)))
    os.unlink(reference)
    return changes


def chmod(scenario):
    layout = Layout()
    try:
        tool = Tool(scenario.binary, layout)
        old, _ = versions(scenario.options.mib)
        known = [("old", old), ("new", switched(old))]
        changes = their_metadata_changes(layout.root)
        scenario.measure(layout, tool, old)
        for trial in scenario.trials():
            name, apply, theirs = changes[(trial - 1) % len(changes)]
            layout.reset(old)
            result = scenario.race(tool, lambda: apply(layout.file))
            scenario.judge(result, layout.read(), known, {0: {"new"}, 1: {"old"}})
            now = metadata(layout.file)
            if result.status == 1 and result.said() == "changed, part in the copy":
                # Said so, and the copy holding the rest is left: the one
                # honest outcome when their change is split between the two.
                if len(layout.copies()) != 1:
                    scenario.fail(f"{scenario.when}: the line says a copy is left, but "
                                  f"{layout.copies()}")
                for name in layout.copies():
                    os.unlink(os.path.join(layout.conf, name))
                continue
            if now != theirs:
                scenario.fail(f"{scenario.when}: after {name}, status {result.status} left "
                              f"{now[:3]} ACL {now[3]!r}, not theirs {theirs[:3]} ACL {theirs[3]!r}")
            if layout.copies():
                scenario.fail(f"{scenario.when}: copy left behind: {layout.copies()}")
    finally:
        layout.cleanup()


# --- Another program's version of the file -------------------------------------

def rename_over(scenario):
    layout = Layout()
    try:
        tool = Tool(scenario.binary, layout)
        old, theirs = versions(scenario.options.mib)
        known = [("old", old), ("new", switched(old)), ("theirs", theirs),
                 ("theirs switched", switched(theirs))]
        scenario.measure(layout, tool, old)
        temporary = os.path.join(layout.conf, ".tolvane.yml.theirs")
        for _ in scenario.trials():
            layout.reset(old)
            with open(temporary, "wb") as f:
                f.write(theirs)
            result = scenario.race(tool, lambda: os.rename(temporary, layout.file))
            scenario.judge(result, layout.read(), known,
                           {0: {"theirs", "theirs switched"}, 1: {"theirs"}})
            left = [n for n in os.listdir(layout.conf) if n != "tolvane.yml"]
            if left:
                scenario.fail(f"{scenario.when}: left in conf/: {left}")
    finally:
        layout.cleanup()


def write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


# Said when another program wrote while the tool read or rewrote the file.
CHANGED = ("changed while being edited", "changed while being read")
# After the line that says the file holds no one's text whole, these would
# make it a false alarm, our own text being whole.
OURS = ("old", "new", "old+line", "new+line")
MIXED = "mixed"


def in_place_race(scenario, act, allowed_of, held_open=False, theirs=None, lines=None):
    """The other program changes the hard-linked file at a random moment.
    allowed_of: the versions allowed for a status, or for a status and a
    line (status, line), MIXED for any but a whole text of the tool's own.
    held_open: a third one has it open for reading all the while. theirs:
    the other program's text, if not its version of the whole file. lines:
    the only lines a status 1 may end with."""
    layout = Layout(in_place=True, held_open=held_open)
    try:
        tool = Tool(scenario.binary, layout)
        old, their_version = versions(scenario.options.mib)
        theirs = their_version if theirs is None else theirs
        known = [("old", old), ("new", switched(old)), ("theirs", theirs),
                 ("theirs switched", switched(theirs)), ("empty", b""),
                 ("old+line", old + APPENDED), ("new+line", switched(old) + APPENDED)]
        if held_open:
            # Held open, the file may be waited for until the tool gives up
            # on having it to itself: aim half the moments at the rewrite
            # after that wait, which lasts as long as a run without it.
            layout.held_open = False
            scenario.rewrite = scenario.measure(layout, tool, old)
            layout.held_open = True
            scenario.measure(layout, tool, old, runs=1)
        else:
            scenario.measure(layout, tool, old)
        for _ in scenario.trials():
            layout.reset(old)
            result = scenario.race(tool, lambda: act(layout.file, theirs))
            allowed = allowed_of.get((result.status, result.said()), allowed_of.get(result.status))
            state = scenario.judge(result, layout.read(), known,
                                   {} if allowed in (None, MIXED) else {result.status: allowed})
            if allowed is MIXED and state in OURS:
                scenario.fail(f"{scenario.when}: status {result.status} {result.said()}, "
                              f"yet the file is {state}")
            if lines and result.status == 1 and result.said() not in lines:
                scenario.fail(f"{scenario.when}: status 1 {result.said()} "
                              f"(should be {' or '.join(lines)})")
            layout.check_left(scenario, scenario.when)
    finally:
        layout.cleanup()


def truncate_in_place(scenario):
    in_place_race(scenario, lambda path, _: os.truncate(path, 0), {0: {"empty"}, 1: {"empty"}})


def rewrite_in_place(scenario):
    def rewrite(path, theirs):  # as cp does it
        fd = os.open(path, os.O_WRONLY | os.O_TRUNC)
        try:
            write_all(fd, theirs)
        finally:
            os.close(fd)
    in_place_race(scenario, rewrite, {0: {"theirs", "theirs switched"}, 1: {"theirs"}})


def append(path, _):
    fd = os.open(path, os.O_WRONLY | os.O_APPEND)
    try:
        write_all(fd, APPENDED)
    finally:
        os.close(fd)


def append_in_place(scenario):
    # Status 0: the tool switched first, or read the file with the line.
    in_place_race(scenario, append, {0: {"new+line"}, 1: {"old+line"}})


def held_open_append_in_place(scenario):
    # With a reader holding the file, the tool cannot have it to itself: a
    # line appended meanwhile must be kept, or the run said to have failed.
    in_place_race(scenario, append, {0: {"new+line"}, 1: {"old+line"}}, held_open=True,
                  lines=CHANGED)


# Another program's whole file, far shorter than ours: what is left past its
# end once it has cut ours short shows as NUL bytes or our old tail.
SHORT_THEIRS = b"Server:\n  Port: 9090\n" + DISABLED + b"\n  Path: x\n"
assert len(SHORT_THEIRS) == 60


def held_open_truncate_write_in_place(scenario):
    def truncate_and_write(path, theirs):  # as an editor saving in place does
        fd = os.open(path, os.O_WRONLY | os.O_TRUNC)
        try:
            write_all(fd, theirs)
        finally:
            os.close(fd)
    # Their write may land over a part of ours, or ours over theirs, which
    # nothing can stop without the file to ourselves: said, never status 0.
    in_place_race(scenario, truncate_and_write,
                  {0: {"theirs", "theirs switched"}, 1: {"theirs"},
                   (1, "written during the rewrite"): MIXED},
                  held_open=True, theirs=SHORT_THEIRS,
                  lines=CHANGED + ("written during the rewrite",))


def grow_during_read(scenario):
    layout = Layout()
    try:
        tool = Tool(scenario.binary, layout)
        old, _ = versions(scenario.options.mib)
        growth = APPENDED * 256
        known = [("old", old), ("new", switched(old)), ("old+lines", old + growth),
                 ("new+lines", switched(old) + growth)]
        scenario.measure(layout, tool, old)

        def grow():
            # Line by line, as a logging program would: the file keeps growing
            # for a while rather than at one instant.
            fd = os.open(layout.file, os.O_WRONLY | os.O_APPEND)
            try:
                for _ in range(256):
                    write_all(fd, APPENDED)
            finally:
                os.close(fd)
        for _ in scenario.trials():
            layout.reset(old)
            result = scenario.race(tool, grow)
            scenario.judge(result, layout.read(), known, {0: {"new+lines"}, 1: {"old+lines"}})
            if layout.copies():
                scenario.fail(f"{scenario.when}: copy left behind: {layout.copies()}")
    finally:
        layout.cleanup()


def slow_writer(scenario, in_place):
    """A writer (as cp would, only slower) is halfway through when the tool
    starts, and goes on writing a while later."""
    layout = Layout(in_place)
    try:
        tool = Tool(scenario.binary, layout)
        old, theirs = versions(scenario.options.mib)
        half = theirs[:len(theirs) // 2]
        known = [("theirs", theirs), ("theirs switched", switched(theirs)), ("old", old),
                 ("new", switched(old)), ("their first half", half),
                 ("their first half switched", switched(half))]
        scenario.measure(layout, tool, old)
        for _ in scenario.trials():
            layout.reset(old)
            pause = scenario.rng.uniform(0.2, 3.0)
            fd = os.open(layout.file, os.O_WRONLY | os.O_TRUNC)
            try:
                write_all(fd, half)
                process = tool.start()
                time.sleep(pause)
                write_all(fd, theirs[len(half):])
            finally:
                os.close(fd)
            result = scenario.finish_checked(tool, process, f"the writer pausing {pause:.2f} s")
            scenario.judge(result, layout.read(), known, {0: {"theirs switched"}, 1: {"theirs"}})
            layout.check_left(scenario, scenario.when)
    finally:
        layout.cleanup()


# --- A symbolic link swapped in by an unprivileged user ------------------------

class Inotify:
    """Events on one file, through the C library: Python has no inotify."""
    MODIFY, ATTRIB, CLOSE_WRITE, OPEN = 0x2, 0x4, 0x8, 0x20
    DELETE_SELF, MOVE_SELF = 0x400, 0x800
    NAMES = {MODIFY: "IN_MODIFY", ATTRIB: "IN_ATTRIB", CLOSE_WRITE: "IN_CLOSE_WRITE",
             OPEN: "IN_OPEN", DELETE_SELF: "IN_DELETE_SELF", MOVE_SELF: "IN_MOVE_SELF"}

    def __init__(self, path, mask):
        libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise Skip(f"no inotify: {os.strerror(ctypes.get_errno())}")
        if libc.inotify_add_watch(self.fd, os.fsencode(path), mask) < 0:
            os.close(self.fd)
            raise Skip(f"cannot watch {path}: {os.strerror(ctypes.get_errno())}")

    def events(self):
        """The names of the events since the last call."""
        names = []
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return names
            at = 0
            while at < len(data):
                _, mask, _, length = struct.unpack_from("iIII", data, at)
                names += [name for bit, name in self.NAMES.items() if mask & bit]
                at += 16 + length

    def close(self):
        os.close(self.fd)


# Run as the unprivileged user: swaps conf/tolvane.yml, each time with one
# rename, between a file of its own and its link to the root-only file.
# Until the test ends, even killed.
SWAPPER = r"""
import os, sys
conf, target, data = sys.argv[1], sys.argv[2], sys.argv[3].encode()
path = os.path.join(conf, "tolvane.yml")
own, link = os.path.join(conf, ".swap-file"), os.path.join(conf, ".swap-link")
ready = False
parent = os.getppid()
while os.getppid() == parent:
    fd = os.open(own, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
    os.fchmod(fd, 0o666)
    os.write(fd, data)
    os.close(fd)
    try:
        os.rename(own, path)
    except PermissionError:
        pass  # the tool's file, until the test gives the name back
    if os.path.lexists(link):
        os.unlink(link)
    os.symlink(target, link)
    try:
        os.rename(link, path)
    except PermissionError:
        pass
    if not ready:
        print("ready", flush=True)
        ready = True
"""


def read_line(process, timeout):
    """A line from a helper's stdout, or "" if none comes within `timeout`."""
    ready, _, _ = select.select([process.stdout], [], [], timeout)
    return process.stdout.readline().strip() if ready else ""


def symlink_swap(scenario):
    if os.geteuid() != 0:
        raise Skip("needs root: the tool runs as root against an unprivileged user")
    if not shutil.which("setpriv"):
        raise Skip("no setpriv to run the unprivileged user")
    layout = Layout()
    swapper = watch = None
    allowed = {"changed while being edited", "cannot open: Permission denied"}
    # Their link to root's file, refused wherever the tool looks at the path.
    refused = re.compile(r"not following the link .*/conf/tolvane\.yml: it belongs to another user, "
                         r"who owns neither what it points to nor this run")
    try:
        with Sysctl("fs.protected_symlinks", 1):
            os.chmod(layout.conf, 0o1777)
            secret = os.path.join(layout.root, "secret.yml")
            secret_bytes = b"# root only\n" + DISABLED + b"\n"
            with open(secret, "wb") as f:
                f.write(secret_bytes)
            os.chmod(secret, 0o600)
            users = b"# the user's own file\n" + DISABLED + b"\n"

            def give_name_back():
                """A file of the user's own at the name, should the tool's
                own copy (owned by root) stop the swapping."""
                spare = os.path.join(layout.conf, ".given-back")
                with open(spare, "wb") as f:
                    f.write(users)
                os.chown(spare, NOBODY, NOBODY)
                os.chmod(spare, 0o666)
                os.rename(spare, layout.file)
            give_name_back()
            tool = Tool(scenario.binary, layout)
            python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
            swapper = subprocess.Popen(
                ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", python,
                 "-c", SWAPPER, layout.conf, "../secret.yml", users.decode()],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                text=True)
            if read_line(swapper, 10) != "ready":
                swapper.kill()
                raise Skip(f"the unprivileged user cannot swap: {swapper.communicate()[1].strip()}")
            before = os.lstat(secret)
            watch = Inotify(secret, sum(Inotify.NAMES))
            opened = 0
            for _ in scenario.trials():
                result = tool.run()
                when = f"run {scenario.trial}"
                said = f"status 1 {result.said()}" if result.status == 1 else f"status {result.status}"
                scenario.count(said)
                if result.status not in (0, 1) or result.out \
                        or (result.status == 0 and result.err) \
                        or (result.status == 1 and result.said() not in allowed
                            and not refused.fullmatch(result.said())):
                    scenario.fail(f"{when}: {said}, stdout {result.out!r}, stderr {result.err!r}")
                events = watch.events()
                opened += "IN_OPEN" in events
                harmful = sorted(set(events) - {"IN_OPEN"})
                if harmful:
                    scenario.fail(f"{when}: the root-only file got {', '.join(harmful)} ({said})")
                now = os.lstat(secret)
                if (now.st_ino, now.st_size, now.st_mtime_ns, now.st_mode, now.st_uid) != \
                        (before.st_ino, before.st_size, before.st_mtime_ns, before.st_mode,
                         before.st_uid):
                    scenario.fail(f"{when}: the root-only file changed ({said})")
                    break
                if layout.copies():
                    scenario.fail(f"{when}: copy left behind: {layout.copies()}")
                    for name in layout.copies():
                        for directory in (layout.conf, layout.root):
                            if os.path.lexists(os.path.join(directory, name)):
                                os.unlink(os.path.join(directory, name))
                try:
                    if os.lstat(layout.file).st_uid != NOBODY:
                        give_name_back()
                except FileNotFoundError:
                    give_name_back()
            if swapper.poll() is not None:
                scenario.fail(f"the swapping stopped, so runs since proved nothing: "
                              f"{swapper.communicate()[1].strip()}")
            with open(secret, "rb") as f:
                if f.read() != secret_bytes:
                    scenario.fail("the root-only file's bytes changed")
            scenario.notes.append(f"runs that opened the root-only file for reading: {opened}")
    finally:
        if watch:
            watch.close()
        if swapper and swapper.poll() is None:
            swapper.kill()
            swapper.communicate()
        layout.cleanup()


# --- A read lease ------------------------------------------------------------

# Holds a read lease on the file; once asked to give it up, lets go after
# the delay given (a negative one: never, until the test ends, even killed).
HOLDER = r"""
import fcntl, os, signal, sys, time
path, delay = sys.argv[1], float(sys.argv[2])
parent = os.getppid()
signal.signal(signal.SIGUSR1, lambda *_: None)
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
fd = os.open(path, os.O_RDONLY)
fcntl.fcntl(fd, fcntl.F_SETSIG, signal.SIGUSR1)
fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_RDLCK)
print("ready", flush=True)
while not signal.sigtimedwait({signal.SIGUSR1}, 0.1):
    if os.getppid() != parent:
        sys.exit()
print("asked", flush=True)
if delay < 0:
    while os.getppid() == parent:
        time.sleep(0.1)
    sys.exit()
time.sleep(delay)
fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_UNLCK)
os.close(fd)
"""


def leases_work(directory):
    probe = os.path.join(directory, "lease-probe")
    open(probe, "wb").close()
    fd = os.open(probe, os.O_RDONLY)
    try:
        fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_RDLCK)
        fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_UNLCK)
        return None
    except OSError as e:
        return e.strerror
    finally:
        os.close(fd)
        os.unlink(probe)


def read_lease(scenario):
    layouts = {"rename": Layout(), "in place": Layout(in_place=True)}
    holder = None
    try:
        problem = leases_work(layouts["rename"].root)
        if problem:
            raise Skip(f"no leases here: {problem}")
        old, _ = versions(scenario.options.mib)
        known = [("old", old), ("new", switched(old))]
        for layout in layouts.values():
            scenario.measure(layout, Tool(scenario.binary, layout), old)
        # Broken by the kernel a while after the tool gave up, not 45 s later.
        with Sysctl("fs.lease-break-time", 5, required=False):
            variants = [(way, lets_go) for lets_go in (True, False) for way in layouts]
            for trial in scenario.trials():
                way, lets_go = variants[(trial - 1) % len(variants)]
                layout = layouts[way]
                tool = Tool(scenario.binary, layout)
                layout.reset(old)
                delay = scenario.rng.uniform(0, 1.5) if lets_go else -1
                holder = subprocess.Popen([sys.executable, "-c", HOLDER, layout.file, str(delay)],
                                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, text=True)
                if read_line(holder, 10) != "ready":
                    holder.kill()
                    raise RuntimeError(f"the lease holder failed: {holder.communicate()[1]}")
                how = f"lets go after {delay:.2f} s" if lets_go else "holds on"
                result = scenario.finish_checked(tool, tool.start(), f"{way}, the holder {how}")
                asked = read_line(holder, 0.05) == "asked"
                if holder.poll() is None:
                    holder.kill()
                holder.communicate()
                holder = None
                content = layout.read()
                state = describe(content, known)
                said = f"status 1 {result.said()}" if result.status == 1 else f"status {result.status}"
                key = f"{way}, holder {'lets go' if lets_go else 'holds on'}"
                scenario.count(f"{key}: {said}, file {state.split(' (')[0]}"
                               f"{'' if asked else ', lease never broken'}")
                if scenario.trial in scenario.failed_trials:
                    pass  # its line is already told
                elif lets_go and not (result.status == 0 and state == "new"):
                    scenario.fail(f"{scenario.when}: {said}, file {state} (should be status 0, new)")
                elif not lets_go and not ((result.status == 0 and state == "new") or (
                        result.status == 1 and result.said() == "in use" and state == "old")):
                    scenario.fail(f"{scenario.when}: {said}, file {state} "
                                  f"(should be status 1 in use and old, or status 0 and new)")
                layout.check_left(scenario, scenario.when)
    finally:
        if holder and holder.poll() is None:
            holder.kill()
            holder.communicate()
        for layout in layouts.values():
            layout.cleanup()


# --- A companion reading the file by name all the while --------------------------

# Reads the file by name (open, read all of it in pieces of 16 MiB, close)
# over and over from "go" to "stop" on its stdin; then prints how many reads were each version,
# and a few of those that were neither. The versions are in files beside it.
REREADER = r"""
import ctypes, json, os, select, sys
path, old_path, new_path = sys.argv[1:4]
commands = os.fdopen(0, "rb", buffering=0)  # unbuffered, so select() sees what is left
with open(old_path, "rb") as f:
    old = f.read()
with open(new_path, "rb") as f:
    new = f.read()
# Through the first byte that differs: which version a read starts with.
differs = next(i for i in range(len(new)) if new[i] != old[i]) + 1
# One buffer for every read, compared with memcmp: a read then takes about
# as long as the kernel's copy, and many fit in one run.
buffer = bytearray(2 * max(len(old), len(new)) + 1)
view = memoryview(buffer)
address = ctypes.addressof((ctypes.c_char * len(buffer)).from_buffer(buffer))
memcmp = ctypes.CDLL(None).memcmp
memcmp.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t]

def same(length, version):
    return length == len(version) and memcmp(address, version, length) == 0

def kind(length):
    if same(length, old):
        return "old"
    if same(length, new):
        return "new"
    # Read in pieces, as most programs do: the file may change between them.
    for name, version in (("new", new), ("old", old)):
        if length >= differs and memcmp(address, version, differs) == 0:
            tail = {len(old): "old", len(new): "new"}.get(length, "neither version's")
            return f"torn: {name} head, {tail} length"
    return "empty" if not length else "other"

print("ready", flush=True)
while commands.readline().strip() == b"go":
    counts, odd = {}, []
    print("going", flush=True)
    while not select.select([commands], [], [], 0)[0]:
        fd = os.open(path, os.O_RDONLY)
        try:
            length = 0
            while length < len(buffer):
                got = os.readv(fd, [view[length:length + (1 << 24)]])
                if not got:
                    break
                length += got
        finally:
            os.close(fd)
        name = kind(length)
        counts[name] = counts.get(name, 0) + 1
        if name not in ("old", "new") and len(odd) < 3:
            odd.append(f"{length} bytes, {buffer[:length].count(0)} NUL")
    commands.readline()
    print(json.dumps([counts, odd]), flush=True)
"""


class BindLayout(Layout):
    """ROOT/conf/tolvane.yml a single file bind-mounted from
    ROOT/second-name.yml: the tool rewrites it in place. Needs a mount
    namespace of its own, which main() gives the whole scenario."""

    def __init__(self):
        super().__init__()
        self.second = os.path.join(self.root, "second-name.yml")
        self.mounted = False

    def reset(self, data):
        for name in os.listdir(self.conf):
            if not (self.mounted and name == "tolvane.yml"):
                os.unlink(os.path.join(self.conf, name))
        # Rewritten, not replaced: the mount stays on the same file.
        with open(self.second, "wb") as f:
            f.write(data)
        os.chmod(self.second, 0o644)
        if not self.mounted:
            open(self.file, "wb").close()
            subprocess.run(["mount", "--bind", self.second, self.file], check=True)
            self.mounted = True
        self.hold()

    def cleanup(self):
        if self.mounted:
            subprocess.run(["umount", self.file], check=False)
        super().cleanup()


def rereader(scenario):
    layouts = {"hard link": Layout(in_place=True)}
    readers = {}
    try:
        if os.environ.get(IN_NAMESPACE) == "1":
            layouts["bind mount"] = BindLayout()
        else:
            scenario.notes.append(f"bind mount not tried: {NAMESPACE_PROBLEM}")
        old, _ = versions(scenario.options.mib)
        new = switched(old)
        known = [("old", old), ("new", new)]
        root = layouts["hard link"].root
        references = []
        for name, data in known:
            references.append(os.path.join(root, name + ".reference"))
            with open(references[-1], "wb") as f:
                f.write(data)
        durations = {}
        for way, layout in layouts.items():
            durations[way] = scenario.measure(layout, Tool(scenario.binary, layout), old)
        scenario.duration = max(durations.values())
        ways = list(layouts)
        reads = collections.Counter()
        for way, layout in layouts.items():
            readers[way] = subprocess.Popen(
                [sys.executable, "-c", REREADER, layout.file, *references],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            if read_line(readers[way], 30) != "ready":
                raise RuntimeError("the rereader did not start")
        for trial in scenario.trials():
            way = ways[(trial - 1) % len(ways)]
            layout, reader = layouts[way], readers[way]
            tool = Tool(scenario.binary, layout)
            layout.reset(old)
            reader.stdin.write("go\n")
            reader.stdin.flush()
            if read_line(reader, 10) != "going":
                raise RuntimeError("the rereader stopped")
            # It is reading when the tool starts, and goes on until it ends.
            time.sleep(scenario.rng.uniform(0, 0.02))
            result = scenario.finish_checked(tool, tool.start(), f"{way}, run {trial}")
            time.sleep(0.02)
            reader.stdin.write("stop\n")
            reader.stdin.flush()
            line = read_line(reader, 30)
            if not line:
                raise RuntimeError("the rereader gave no counts")
            counts, odd = json.loads(line)
            state = describe(layout.read(), known)
            said = f"status 1 {result.said()}" if result.status == 1 else f"status {result.status}"
            scenario.count(f"{way}: {said}, file {state.split(' (')[0]}")
            if not ((result.status == 0 and state == "new")
                    or (result.status == 1 and result.said() == "in use" and state == "old")):
                scenario.fail(f"{scenario.when}: {said}, file {state}")
            for name, number in counts.items():
                reads[f"{way}: reads {name}"] += number
            bad = {name: n for name, n in counts.items() if name not in ("old", "new")}
            if bad:
                scenario.fail(f"{scenario.when}: a companion read the file while not whole: "
                              f"{bad}, e.g. {odd}")
            layout.check_left(scenario, scenario.when)
        scenario.notes += [f"{key}: {reads[key]}" for key in sorted(reads)]
    finally:
        for process in readers.values():
            if process.poll() is None:
                process.kill()
                process.communicate()
        for layout in layouts.values():
            layout.cleanup()


# Set in the rerun in a mount namespace of its own (see main).
IN_NAMESPACE = "EIDB_OTHERS_IN_NAMESPACE"
NAMESPACE_PROBLEM = "no mount namespace of its own (needs root and unshare -m)"


def rerun_in_mount_namespace():
    """This script's status, run again in a private mount namespace; None
    where it cannot be."""
    global NAMESPACE_PROBLEM
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return None
    probe = subprocess.run(["unshare", "-m", "true"], capture_output=True)
    if probe.returncode != 0:
        NAMESPACE_PROBLEM = f"unshare -m: {probe.stderr.decode(errors='replace').strip()}"
        return None
    return subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable,
                           os.path.abspath(__file__), *sys.argv[1:]],
                          env=dict(os.environ, **{IN_NAMESPACE: "1"})).returncode


# --- The scenarios -------------------------------------------------------------

# Name: (function, trials by default). --seconds bounds each as well.
SCENARIOS = {
    "signals-rename": (lambda s: signals(s, in_place=False), 1000),
    "signals-in-place": (lambda s: signals(s, in_place=True), 1000),
    "chmod": (chmod, 1000),
    "rename-over": (rename_over, 1000),
    "truncate-in-place": (truncate_in_place, 1000),
    "rewrite-in-place": (rewrite_in_place, 1000),
    "append-in-place": (append_in_place, 1000),
    "slow-writer": (lambda s: slow_writer(s, in_place=False), 30),
    "slow-writer-in-place": (lambda s: slow_writer(s, in_place=True), 30),
    "symlink-swap": (symlink_swap, 5000),
    "read-lease": (read_lease, 40),
    "grow-during-read": (grow_during_read, 1000),
    # Few by default, to keep the suite quick; --trials for a measurement.
    "held-open-append-in-place": (held_open_append_in_place, 50),
    "held-open-truncate-write-in-place": (held_open_truncate_write_in_place, 50),
    "rereader-in-place": (rereader, 16),
}
# Run in a mount namespace of their own where they can be: they bind-mount.
NAMESPACED = {"rereader-in-place"}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--list", action="store_true", help="print the scenario names")
    parser.add_argument("--binary", help="the tool to run")
    parser.add_argument("--scenario", choices=list(SCENARIOS))
    parser.add_argument("--trials", type=int, default=None,
                        help="at most this many runs (default: the scenario's own)")
    parser.add_argument("--seconds", type=float, default=14,
                        help="no new run after this long (default: 14)")
    parser.add_argument("--mib", type=int, default=24, help="size of the file (default: 24)")
    parser.add_argument("--seed", type=int, default=None, help="for the random moments")
    options = parser.parse_args()
    if options.list:
        print("\n".join(SCENARIOS))
        return 0
    if not options.binary or not options.scenario:
        parser.error("--binary and --scenario are needed")
    function, trials = SCENARIOS[options.scenario]
    if options.trials is None:
        options.trials = trials
    if not sys.platform.startswith("linux"):
        print(f"SKIP others.{options.scenario}: Linux only")
        return SKIP
    if options.scenario in NAMESPACED and os.environ.get(IN_NAMESPACE) != "1":
        status = rerun_in_mount_namespace()
        if status is not None:
            return status
    # Stopped by ctest or by hand, the kernel settings still go back.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    # Signals that dump core would spend their time writing one.
    resource.setrlimit(resource.RLIMIT_CORE, (0, resource.getrlimit(resource.RLIMIT_CORE)[1]))
    seed = options.seed if options.seed is not None else random.randrange(1 << 30)
    scenario = Scenario(options.scenario, options, seed)
    started = time.monotonic()
    try:
        function(scenario)
    except Skip as reason:
        print(f"SKIP others.{options.scenario}: {reason}")
        return SKIP
    except RuntimeError as problem:
        print(f"others.{options.scenario}: seed {seed}: {problem}")
        return 1
    return scenario.report(started)


if __name__ == "__main__":
    sys.exit(main())
