#!/usr/bin/env python3
"""Power-cut test: is conf/tolvane.yml old or new on every disk a crash can leave?

For each file system (ext4, xfs, btrfs) the tool runs on a disk image that
logfs serves: every write the file system sends to its disk, and every cache
flush it asks for, is logged in order. From the log this rebuilds the disks a
power cut could leave: at each flush, what was flushed before plus none, all,
or a random part of the writes sent since. Each such disk is mounted (journal
recovery runs) and the file must be exactly the old or exactly the new bytes;
once the tool has exited with status 0 it must be the new ones.

To show that this can fail at all, the same is done with the tool's flush of
its new copy turned into a no-op under strace: that variant must be caught.

Runs as root; needs /dev/fuse, loop devices, strace, and the file systems'
mkfs tools. A file system that cannot be tried here is skipped and says why;
if none can be, the exit status is 77.

    crash_states.py --binary PATH/enable-internal-db --logfs PATH/logfs
"""

from __future__ import annotations

import argparse
import mmap
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field

SKIPPED = 77

DISABLED = b"InternalDB:\n  Enabled: false"
ENABLED = b"InternalDB:\n  Enabled: true"
COPY_PREFIX = ".tolvane.yml.enable-internal-db-"

WRITE, FSYNC, ZERO = 1, 2, 3
LOG_MAGIC = b"PLLOG01\n"
RECORD = struct.Struct("<IIQQ")


@dataclass
class FileSystem:
    name: str
    # Small, since every rebuilt disk is a copy; mkfs.xfs takes no less than
    # 300 MiB, mkfs.btrfs no less than 109 MiB.
    size_mib: int
    mkfs: list[str]
    # Options for the run that is recorded. ext4 would otherwise flush a file
    # renamed over another by itself, which hides a missing flush.
    record_options: str
    # Options for mounting a rebuilt disk; every rebuilt disk has the same
    # UUID, which xfs would refuse while another is mounted.
    check_options: str
    repair: list[list[str]]


FILE_SYSTEMS = {
    "ext4": FileSystem(
        "ext4", 32,
        ["mkfs.ext4", "-q", "-F", "-T", "default",
         "-E", "nodiscard,lazy_itable_init=0,lazy_journal_init=0"],
        "noauto_da_alloc", "", [["e2fsck", "-fy"]]),
    "xfs": FileSystem(
        "xfs", 300, ["mkfs.xfs", "-q", "-f", "-K"], "", "nouuid",
        [["xfs_repair"], ["xfs_repair", "-L"]]),
    "btrfs": FileSystem(
        "btrfs", 112, ["mkfs.btrfs", "-q", "-f", "-K"], "nodiscard", "",
        [["btrfs", "rescue", "zero-log"], ["btrfs", "check", "--repair", "--force"]]),
}


def original_text() -> bytes:
    """A configuration of a few KiB with the section in the middle."""
    lines = [b"# Tolvane companion configuration", b"Server:", b"  Port: 8443",
             b"  Host: localhost", b"Logging:", b"  Level: info"]
    for i in range(60):
        lines.append(b"Plugin%02d:\n  Path: /opt/tolvane/plugins/p%02d.so\n  Weight: %d"
                     % (i, i, i * 7))
    lines += [DISABLED, b"  Path: /var/lib/tolvane/db"]
    for i in range(60):
        lines.append(b"Cache%02d:\n  Size: %d\n  Enabled: false" % (i, i * 1024))
    return b"\n".join(lines) + b"\n"


OLD = original_text()
NEW = OLD.replace(DISABLED, ENABLED, 1)


def describe(content: bytes | None, error: str = "") -> str:
    if content is None:
        return error or "missing"
    if content == OLD:
        return "old"
    if content == NEW:
        return "new"
    if not content:
        return "empty"
    return f"other ({len(content)} bytes)"


# --- Resources that must go whatever happens ---------------------------------

class Resources:
    """Everything made that outlives a step: undone in reverse on exit, also
    when a step fails or the run is interrupted."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._items: list[tuple[str, object]] = []
        self._closing = False

    def add(self, kind: str, item: object) -> None:
        with self._lock:
            if not self._closing:
                self._items.append((kind, item))
                return
        # Made by a step still running when the cleanup began.
        undo(kind, item)

    def drop(self, kind: str, item: object) -> None:
        with self._lock:
            if (kind, item) in self._items:
                self._items.remove((kind, item))

    def release(self, kind: str, item: object) -> None:
        self.drop(kind, item)
        undo(kind, item)

    def release_all(self) -> None:
        while True:
            with self._lock:
                self._closing = True
                if not self._items:
                    return
                kind, item = self._items.pop()
            undo(kind, item)


def quiet(argv: list[str], timeout: float = 60) -> subprocess.CompletedProcess:
    return subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)


def undo(kind: str, item: object) -> None:
    try:
        if kind == "mount":
            if quiet(["umount", str(item)]).returncode != 0:
                quiet(["umount", "-l", str(item)])
        elif kind == "loop":
            quiet(["losetup", "-d", str(item)])
        elif kind == "process":
            process: subprocess.Popen = item  # type: ignore[assignment]
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait(5)
        elif kind == "fuse":
            if is_mounted(str(item)):
                if quiet(["fusermount3", "-u", str(item)]).returncode != 0:
                    quiet(["umount", "-l", str(item)])
    except (OSError, subprocess.SubprocessError) as error:
        print(f"cleanup of {kind} {item}: {error}", file=sys.stderr)


RESOURCES = Resources()


def run(argv: list[str], what: str, timeout: float = 120, **kwargs) -> subprocess.CompletedProcess:
    result = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True,
                            timeout=timeout, **kwargs)
    if result.returncode != 0:
        raise Failure(f"{what}: {' '.join(argv)} exited {result.returncode}: "
                      f"{result.stderr.decode(errors='replace').strip()}")
    return result


class Failure(Exception):
    pass


class Unavailable(Failure):
    """This machine cannot host the test: a skip, not a failure."""


def attach(image: str) -> str:
    # Two threads may race for the same free device; losetup then fails.
    for attempt in range(20):
        result = quiet(["losetup", "--direct-io=off", "-f", "--show", image])
        if result.returncode == 0:
            device = result.stdout.decode().strip()
            RESOURCES.add("loop", device)
            return device
        time.sleep(0.05 * (attempt + 1))
    raise Failure(f"losetup {image}: {result.stderr.decode(errors='replace').strip()}")


def mount(device: str, directory: str, fs_type: str, options: str) -> str:
    """Mounts; returns what went wrong, or nothing."""
    argv = ["mount", "-t", fs_type]
    if options:
        argv += ["-o", options]
    result = quiet(argv + [device, directory])
    if result.returncode != 0:
        return result.stderr.decode(errors="replace").strip() or f"mount exited {result.returncode}"
    RESOURCES.add("mount", directory)
    return ""


def is_mounted(path: str) -> bool:
    # A FUSE mount whose daemon died cannot be stat()ed: ask the kernel's list.
    with open("/proc/self/mountinfo", encoding="utf-8", errors="replace") as f:
        return any(line.split()[4] == path for line in f)


def log_size(path: str) -> int:
    return os.stat(path).st_size


# --- Recording ----------------------------------------------------------------

@dataclass
class Phase:
    """One run of the tool within the log: byte positions in the log."""
    name: str
    start: int = 0  # everything before is on disk
    tool_exit: int = 0  # the tool had exited with status 0 here
    end: int = 0


@dataclass
class Recording:
    fs: FileSystem
    log: str
    image_size: int
    phases: list[Phase] = field(default_factory=list)


def traced_environment() -> dict[str, str]:
    # LeakSanitizer cannot work under ptrace; a sanitized build must not
    # fail for that under strace.
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    return env


def strace_injection(binary: str, scratch: str) -> tuple[str, int]:
    """Which flush call of a run is the one of the new copy: (syscall, n)."""
    os.makedirs(os.path.join(scratch, "conf"))
    os.makedirs(os.path.join(scratch, "bin"))
    with open(os.path.join(scratch, "conf", "tolvane.yml"), "wb") as f:
        f.write(OLD)
    trace = os.path.join(scratch, "trace")
    run(["strace", "-f", "-y", "-qq", "-o", trace, "-e", "trace=fsync,fdatasync", binary],
        "a traced run", cwd=os.path.join(scratch, "bin"), env=traced_environment())
    counts: dict[tuple[str, str], int] = {}
    for line in open(trace, encoding="utf-8", errors="replace"):
        match = re.match(r"(\d+)\s+(fsync|fdatasync)\(\d+<([^>]*)>", line)
        if not match:
            continue
        pid, call, path = match.groups()
        counts[(pid, call)] = counts.get((pid, call), 0) + 1
        if os.path.basename(path).startswith(COPY_PREFIX):
            return call, counts[(pid, call)]
    raise Failure(f"no flush of a new copy {COPY_PREFIX}* in the traced run:\n"
                  + open(trace, encoding="utf-8", errors="replace").read())


class Recorder:
    def __init__(self, fs: FileSystem, work: str, binary: str, logfs: str,
                 injection: tuple[str, int], say) -> None:
        self.fs = fs
        self.work = work
        self.binary = binary
        self.logfs = logfs
        self.injection = injection
        self.say = say
        self.log = os.path.join(work, "log")
        self.fuse_dir = os.path.join(work, "fuse")
        self.mnt = os.path.join(work, "mnt")
        self.device = ""

    def _mount(self) -> None:
        error = mount(self.device, self.mnt, self.fs.name, self.fs.record_options)
        if error:
            raise Failure(f"mount {self.fs.name}: {error}")

    def _umount(self) -> None:
        run(["umount", self.mnt], f"umount {self.fs.name}")
        RESOURCES.drop("mount", self.mnt)

    def _settled(self) -> None:
        """Everything on disk and in the log, and the file system fresh."""
        run(["sync", "-f", self.mnt], "sync")
        self._umount()
        self._mount()

    def _run_tool(self, phase: Phase, unsafe: bool) -> None:
        conf = os.path.join(self.mnt, "conf", "tolvane.yml")
        phase.start = log_size(self.log)
        argv = [self.binary]
        trace = os.path.join(self.work, f"trace-{phase.name}")
        if unsafe:
            call, n = self.injection
            argv = ["strace", "-f", "-y", "-qq", "-o", trace, "-e", "trace=fsync,fdatasync",
                    "-e", f"inject={call}:retval=0:when={n}"] + argv
        result = subprocess.run(argv, cwd=os.path.join(self.mnt, "bin"), stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=60,
                                env=traced_environment() if unsafe else None)
        phase.tool_exit = log_size(self.log)
        if result.returncode != 0 or result.stderr:
            raise Failure(f"{phase.name} run: status {result.returncode}, stderr "
                          f"{result.stderr.decode(errors='replace').strip()!r}")
        with open(conf, "rb") as f:
            if f.read() != NEW:
                raise Failure(f"{phase.name} run: status 0 but the file is not the new text")
        if unsafe:
            injected = [line for line in open(trace, encoding="utf-8", errors="replace")
                        if "INJECTED" in line]
            if len(injected) != 1 or COPY_PREFIX not in injected[0]:
                raise Failure(f"the no-op flush did not hit the new copy: {injected}")
        self._umount()
        phase.end = log_size(self.log)

    def record(self, phases: list[str]) -> Recording:
        size = self.fs.size_mib << 20
        for d in (self.fuse_dir, self.mnt):
            os.mkdir(d)
        process = subprocess.Popen([self.logfs, str(size), self.log, self.fuse_dir],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=open(os.path.join(self.work, "logfs.err"), "wb"))
        RESOURCES.add("process", process)
        RESOURCES.add("fuse", self.fuse_dir)
        image = os.path.join(self.fuse_dir, "disk.img")
        deadline = time.monotonic() + 10
        while not (os.path.ismount(self.fuse_dir) and os.path.exists(image)):
            if process.poll() is not None or time.monotonic() > deadline:
                raise Unavailable("cannot mount FUSE here: " + open(
                    os.path.join(self.work, "logfs.err"), errors="replace").read().strip())
            time.sleep(0.02)
        try:
            self.device = attach(image)
        except Failure as error:
            raise Unavailable(f"loop devices unusable: {error}") from error
        run(self.fs.mkfs + [self.device], f"mkfs {self.fs.name}")
        self._mount()
        for d in ("conf", "bin"):
            os.mkdir(os.path.join(self.mnt, d))
        conf = os.path.join(self.mnt, "conf", "tolvane.yml")
        with open(conf, "wb") as f:
            f.write(OLD)
        self._settled()

        recording = Recording(self.fs, self.log, size)
        for number, name in enumerate(phases):
            if number > 0:
                # Each run starts from the old text, settled on disk.
                self._mount()
                with open(conf, "wb") as f:
                    f.write(OLD)
                if name == "in-place":
                    # A second name makes the tool rewrite the file where it is.
                    os.link(conf, os.path.join(self.mnt, "conf", "tolvane-link.yml"))
                self._settled()
            phase = Phase(name)
            self._run_tool(phase, unsafe=name == "unsafe")
            recording.phases.append(phase)

        RESOURCES.release("loop", self.device)
        RESOURCES.release("fuse", self.fuse_dir)
        try:
            process.wait(10)  # it ends once unmounted
        except subprocess.TimeoutExpired:
            pass
        RESOURCES.release("process", process)
        if process.returncode != 0:
            raise Failure(f"logfs exited {process.returncode}")
        return recording


# --- Rebuilding and checking crash states -------------------------------------

@dataclass
class Record:
    kind: int
    offset: int
    length: int
    data_at: int  # in the log, for a WRITE
    position: int  # the log position just past this record


def read_log(data: mmap.mmap) -> tuple[int, list[Record]]:
    if data[:8] != LOG_MAGIC:
        raise Failure("the log does not start with its magic")
    (image_size,) = struct.unpack_from("<Q", data, 8)
    records = []
    at = 16
    while at + RECORD.size <= len(data):
        kind, _flags, offset, length = RECORD.unpack_from(data, at)
        at += RECORD.size
        data_at = at
        if kind == WRITE:
            at += length
        elif kind not in (FSYNC, ZERO):
            raise Failure(f"unknown log record kind {kind}")
        if at > len(data):
            raise Failure("the log ends inside a record")
        records.append(Record(kind, offset, length, data_at, at))
    return image_size, records


def apply(fd: int, data: mmap.mmap, record: Record) -> None:
    if record.kind == WRITE:
        os.pwrite(fd, data[record.data_at:record.data_at + record.length], record.offset)
    elif record.kind == ZERO:
        left, offset = record.length, record.offset
        while left:
            n = min(left, 1 << 20)
            os.pwrite(fd, bytes(n), offset)
            offset += n
            left -= n


def sparse_copy(source: str, target: str, size: int) -> None:
    with open(source, "rb") as src, open(target, "wb") as dst:
        os.ftruncate(dst.fileno(), size)
        at = 0
        while at < size:
            try:
                start = os.lseek(src.fileno(), at, os.SEEK_DATA)
            except OSError:
                break  # nothing but a hole from here
            end = os.lseek(src.fileno(), start, os.SEEK_HOLE)
            left = end - start
            while left:
                n = os.copy_file_range(src.fileno(), dst.fileno(), left, start + (end - start - left),
                                       start + (end - start - left))
                if n == 0:
                    raise Failure("copy_file_range copied nothing")
                left -= n
            at = end


@dataclass
class CrashState:
    flush: int  # how many flushes of the phase are behind it
    label: str  # none, all, or random
    applied: list[int]  # indices of the records written, in order
    after_exit: bool  # the tool's last flush is behind it


@dataclass
class Verdict:
    states: int = 0
    flushes: int = 0
    repaired: int = 0
    outcomes: dict[str, int] = field(default_factory=dict)
    torn: list[str] = field(default_factory=list)  # neither old nor new
    lost: list[str] = field(default_factory=list)  # old after status 0


def durable_before(records: list[Record], phase: Phase) -> int:
    """How many records the disk surely held when the run began: those up to
    the last flush before it. Writes after that flush (the mount's own, say)
    may still be lost, like the run's."""
    held = 0
    for i, record in enumerate(records):
        if record.position > phase.start:
            break
        if record.kind == FSYNC:
            held = i + 1
    return held


def crash_states(records: list[Record], phase: Phase, rng: random.Random,
                 subsets: int) -> tuple[int, list[CrashState]]:
    first = durable_before(records, phase)
    last = sum(1 for r in records if r.position <= phase.end)
    # Epochs: the writes between two flushes.
    epochs: list[list[int]] = [[]]
    flush_positions: list[int] = []
    for i in range(first, last):
        if records[i].kind == FSYNC:
            epochs.append([])
            flush_positions.append(records[i].position)
        else:
            epochs[-1].append(i)
    tool_flushes = sum(1 for p in flush_positions if p <= phase.tool_exit)
    seen: dict[tuple[int, ...], CrashState] = {}
    states: list[CrashState] = []
    durable: list[int] = []
    for flush, epoch in enumerate(epochs):
        choices: list[tuple[str, list[int]]] = [("none", []), ("all", list(epoch))]
        if 2 ** len(epoch) <= subsets + 2:
            for mask in range(1, 2 ** len(epoch) - 1):
                choices.append(("subset", [w for b, w in enumerate(epoch) if mask >> b & 1]))
        else:
            # A disk that loses just one write is the likeliest way to lose
            # exactly the one that mattered.
            if len(epoch) <= 32:
                for k in range(len(epoch)):
                    choices.append(("all but one", epoch[:k] + epoch[k + 1:]))
            for _ in range(subsets):
                choices.append(("random", [w for w in epoch if rng.random() < 0.5]))
        for label, chosen in choices:
            applied = tuple(durable + chosen)
            # Once the tool's last flush is behind, status 0 has been said.
            after_exit = flush >= tool_flushes
            if applied in seen:
                # All of one epoch is none of the next: the same disk.
                seen[applied].after_exit |= after_exit
                continue
            seen[applied] = CrashState(flush, label, list(applied), after_exit)
            states.append(seen[applied])
        durable += epoch
    return len(flush_positions), states


class Checker:
    def __init__(self, recording: Recording, work: str, subsets: int, seed: int, say,
                 verbose: bool) -> None:
        self.verbose = verbose
        self.recording = recording
        self.fs = recording.fs
        self.work = work
        self.subsets = subsets
        self.seed = seed
        self.say = say
        self.mnt = os.path.join(work, "check")
        os.mkdir(self.mnt)

    def read_state(self, image: str, verdict: Verdict) -> tuple[bytes | None, str]:
        """Mounts the rebuilt disk (recovery runs) and reads the file."""
        device = attach(image)
        try:
            mounted = not mount(device, self.mnt, self.fs.name, self.fs.check_options)
            if not mounted:
                RESOURCES.release("loop", device)
                for repair in self.fs.repair:
                    quiet(repair + [image], timeout=60)
                    device = attach(image)
                    mounted = not mount(device, self.mnt, self.fs.name, self.fs.check_options)
                    if mounted:
                        break
                    RESOURCES.release("loop", device)
                if not mounted:
                    device = ""
                    return None, "unmountable, even after repair"
                verdict.repaired += 1
            try:
                with open(os.path.join(self.mnt, "conf", "tolvane.yml"), "rb") as f:
                    return f.read(), ""
            except FileNotFoundError:
                return None, "missing"
            except OSError as error:
                return None, f"unreadable ({error.strerror})"
            finally:
                RESOURCES.release("mount", self.mnt)
        finally:
            if device:
                RESOURCES.release("loop", device)

    def check(self) -> dict[str, Verdict]:
        with open(self.recording.log, "rb") as f:
            data = mmap.mmap(f.fileno(), 0, prot=mmap.PROT_READ)
        try:
            size, records = read_log(data)
            base = os.path.join(self.work, "base.img")
            with open(base, "wb") as f:
                os.ftruncate(f.fileno(), size)
            done = 0  # records applied to the base
            verdicts = {}
            for phase in self.recording.phases:
                fd = os.open(base, os.O_WRONLY)
                try:
                    held = durable_before(records, phase)
                    while done < held:
                        apply(fd, data, records[done])
                        done += 1
                finally:
                    os.close(fd)
                rng = random.Random(f"{self.seed}-{self.fs.name}-{phase.name}")
                flushes, states = crash_states(records, phase, rng, self.subsets)
                verdict = Verdict(states=len(states), flushes=flushes)
                for state in states:
                    image = os.path.join(self.work, "state.img")
                    sparse_copy(base, image, size)
                    fd = os.open(image, os.O_WRONLY)
                    try:
                        for i in state.applied:
                            apply(fd, data, records[i])
                    finally:
                        os.close(fd)
                    content, error = self.read_state(image, verdict)
                    os.unlink(image)
                    outcome = describe(content, error)
                    if self.verbose:
                        self.say(f"{self.fs.name} {phase.name}: flush {state.flush}/{flushes} + "
                                 f"{state.label}: {len(state.applied)} writes: {outcome}"
                                 + (" (after exit)" if state.after_exit else ""))
                    verdict.outcomes[outcome] = verdict.outcomes.get(outcome, 0) + 1
                    where = (f"flush {state.flush}/{flushes} + {state.label} "
                             f"({len(state.applied)} writes)")
                    if outcome not in ("old", "new"):
                        verdict.torn.append(f"{where}: the file is {outcome}")
                    elif outcome == "old" and state.after_exit:
                        verdict.lost.append(f"{where}: the file is old although the tool had "
                                           "exited with status 0")
                verdicts[phase.name] = verdict
            return verdicts
        finally:
            data.close()


# --- Driving ------------------------------------------------------------------

def skip_reason(fs: FileSystem) -> str:
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse"
    if not os.path.exists("/dev/loop-control") and not os.path.exists("/dev/loop0"):
        return "no loop devices"
    for tool in (fs.mkfs[0], "losetup", "fusermount3", "strace") + tuple(r[0] for r in fs.repair):
        if shutil.which(tool) is None:
            return f"{tool} not found"
    known = open("/proc/filesystems").read().split()
    if fs.name not in known and shutil.which("modprobe"):
        quiet(["modprobe", fs.name])
        if fs.name not in open("/proc/filesystems").read().split():
            return f"the kernel has no {fs.name}"
    return ""


@dataclass
class Outcome:
    fs: str
    skipped: str = ""
    error: str = ""
    verdicts: dict[str, Verdict] = field(default_factory=dict)
    seconds: float = 0.0


def try_file_system(fs: FileSystem, root: str, args, injection, say) -> Outcome:
    outcome = Outcome(fs.name)
    started = time.monotonic()
    work = os.path.join(root, fs.name)
    os.mkdir(work)
    try:
        phases = ["real", "unsafe"] + (["in-place"] if args.in_place else [])
        recording = Recorder(fs, work, args.binary, args.logfs, injection, say).record(phases)
        outcome.verdicts = Checker(recording, work, args.subsets, args.seed, say, args.verbose).check()
    except Unavailable as error:
        outcome.skipped = str(error)
    except (Failure, OSError, subprocess.SubprocessError) as error:
        outcome.error = str(error)
    except Exception as error:  # a bug here must fail the test, not vanish with its thread
        outcome.error = f"{type(error).__name__}: {error}"
    outcome.seconds = time.monotonic() - started
    return outcome


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", required=True, help="the enable-internal-db executable")
    parser.add_argument("--logfs", required=True, help="the logfs executable")
    parser.add_argument("--fs", action="append", choices=sorted(FILE_SYSTEMS),
                        help="a file system to try (default: all)")
    parser.add_argument("--subsets", type=int, default=48,
                        help="random subsets of each flush's writes (default 48)")
    parser.add_argument("--seed", type=int, default=None, help="for the random subsets")
    parser.add_argument("--in-place", action="store_true",
                        help="also a hard-linked file, which is rewritten where it is; "
                             "its crash states are reported, not judged")
    parser.add_argument("--verbose", action="store_true", help="print every crash state")
    args = parser.parse_args()
    args.binary = os.path.abspath(args.binary)
    args.logfs = os.path.abspath(args.logfs)
    if args.seed is None:
        args.seed = int.from_bytes(os.urandom(4), "little")
    print(f"seed {args.seed} (rerun with --seed {args.seed})", flush=True)

    if os.geteuid() != 0:
        print("skipped: needs root (loop devices, mounts)")
        return SKIPPED
    for path in (args.binary, args.logfs):
        if not os.access(path, os.X_OK):
            print(f"{path}: not an executable", file=sys.stderr)
            return 2

    print_lock = threading.Lock()

    def say(text: str) -> None:
        with print_lock:
            print(text, flush=True)

    # A timeout or ^C must still reach the cleanup.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    root = tempfile.mkdtemp(prefix="powerloss-", dir="/tmp")
    outcomes: list[Outcome] = []
    started = time.monotonic()
    try:
        # The rebuilt disks are written and thrown away by the hundred:
        # memory takes that best.
        run(["mount", "-t", "tmpfs", "-o", "size=8g,mode=0700", "powerloss", root], "tmpfs")
        RESOURCES.add("mount", root)
        chosen = [FILE_SYSTEMS[n] for n in (args.fs or FILE_SYSTEMS)]
        runnable = []
        for fs in chosen:
            reason = skip_reason(fs)
            if reason:
                outcomes.append(Outcome(fs.name, skipped=reason))
            else:
                runnable.append(fs)
        injection = ("fsync", 1)
        if runnable:
            try:
                injection = strace_injection(args.binary, os.path.join(root, "scratch"))
            except (Failure, OSError, subprocess.SubprocessError) as error:
                print(f"FAIL: cannot find the new copy's flush: {error}")
                return 1
            say(f"unsafe variant: {injection[0]} call {injection[1]} of the run "
                "(the new copy's) made a no-op")
        threads = []
        results: dict[str, Outcome] = {}
        for fs in runnable:
            def work(fs=fs) -> None:
                results[fs.name] = try_file_system(fs, root, args, injection, say)
            thread = threading.Thread(target=work, daemon=True)
            thread.start()
            threads.append(thread)
        for thread in threads:
            thread.join()
        outcomes += [results.get(fs.name, Outcome(fs.name, error="did not finish"))
                     for fs in runnable]
    finally:
        RESOURCES.release_all()
        shutil.rmtree(root, ignore_errors=True)

    failed = False
    print()
    print(f"{'fs':<6} {'run':<8} {'flushes':>7} {'states':>6} {'repaired':>8}  result")
    for outcome in sorted(outcomes, key=lambda o: o.fs):
        if outcome.skipped:
            print(f"{outcome.fs:<6} skipped: {outcome.skipped}")
            continue
        if outcome.error:
            failed = True
            print(f"{outcome.fs:<6} ERROR after {outcome.seconds:.1f} s: {outcome.error}")
            continue
        for name, verdict in outcome.verdicts.items():
            seen = ", ".join(f"{n} {k}" for k, n in sorted(verdict.outcomes.items()))
            if name == "real":
                result = "FAIL" if verdict.torn or verdict.lost else "PASS"
                failed |= bool(verdict.torn or verdict.lost)
            elif name == "unsafe":
                # Only a file that is neither old nor new proves the point.
                result = "caught" if verdict.torn else "NOT CAUGHT"
                failed |= not verdict.torn
            else:
                result = "torn (not judged)" if verdict.torn else "old or new"
            print(f"{outcome.fs:<6} {name:<8} {verdict.flushes:>7} {verdict.states:>6} "
                  f"{verdict.repaired:>8}  {result}: {seen}")
            bad = verdict.torn + verdict.lost
            shown = bad[:3]
            for line in shown:
                print(f"{'':<15}{line}")
            if len(bad) > len(shown):
                print(f"{'':<15}... and {len(bad) - len(shown)} more")
        print(f"{outcome.fs:<6} took {outcome.seconds:.1f} s")
    print(f"total {time.monotonic() - started:.1f} s, seed {args.seed}")
    tried = [o for o in outcomes if not o.skipped]
    if not tried:
        print("SKIPPED: no file system could be tried here")
        return SKIPPED
    states = sum(o.verdicts["real"].states for o in tried if "real" in o.verdicts)
    empty = sum(o.verdicts["real"].outcomes.get("empty", 0) for o in tried if "real" in o.verdicts)
    names = ", ".join(o.fs for o in tried)
    if failed:
        print(f"FAIL on {names} (see above)")
    else:
        print(f"PASS on {names}: the file was old or new in all {states} crash states of the "
              f"tool ({empty} empty), new in every one after its exit; the unsafe variant "
              "was caught on each")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
