#!/usr/bin/env python3
"""Crash torture: kills the tool at random moments and checks that the
configuration is always exactly the old bytes or exactly the new ones.

SIGKILL, SIGTERM, SIGINT and SIGHUP in turn, on a file of tens of MiB so that every
step takes long enough to be hit. After SIGTERM, SIGINT and SIGHUP no temporary file
may remain (SIGKILL cannot be caught; its leftover is counted, then removed).
A run that ends with status 0 must have left the new bytes.
Bounded by --trials and --seconds.

--in-place makes the tool rewrite the file where it is: `link` gives it a
second name, `bind` mounts it as a single file (the whole run then goes into
a private mount namespace, so it needs root). The section is near the start,
so nearly all of the file is rewritten. SIGKILL is left out there: nothing can
make a rewrite in place survive it, which is a documented limit.

    torture.py --binary PATH [--trials 150] [--seconds 40] [--mib 24] [--in-place link|bind]

Exits 77 (skipped) where a mount namespace cannot be had.
"""
import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

DISABLED = b"InternalDB:\n  Enabled: false"
ENABLED = b"InternalDB:\n  Enabled: true"
SKIP = 77
IN_NAMESPACE = "EIDB_TORTURE_IN_NAMESPACE"


def rerun_in_mount_namespace():
    """Runs this script again in a private mount namespace; its status."""
    if os.geteuid() != 0:
        print("torture: skipped: a bind mount needs root")
        return SKIP
    probe = subprocess.run(["unshare", "-m", "true"], capture_output=True)
    if probe.returncode != 0:
        print(f"torture: skipped: no mount namespace: {probe.stderr.decode(errors='replace').strip()}")
        return SKIP
    return subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable,
                           os.path.abspath(__file__), *sys.argv[1:]],
                          env=dict(os.environ, **{IN_NAMESPACE: "1"})).returncode


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--trials", type=int, default=150)
    parser.add_argument("--seconds", type=float, default=40)
    parser.add_argument("--mib", type=int, default=24)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--in-place", choices=("link", "bind"), default=None)
    options = parser.parse_args()
    if options.in_place == "bind" and os.environ.get(IN_NAMESPACE) != "1":
        return rerun_in_mount_namespace()
    binary = os.path.abspath(options.binary)
    seed = options.seed if options.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)

    root = tempfile.mkdtemp(prefix="eidb-torture-")
    conf, bin_dir = os.path.join(root, "conf"), os.path.join(root, "bin")
    os.mkdir(conf)
    os.mkdir(bin_dir)
    path = os.path.join(conf, "tolvane.yml")
    second = os.path.join(root, "second-name.yml")  # the hard link or the mounted file
    filler = b"  Setting: a value of some length  # and a comment\n" * (options.mib * 20_000)
    if options.in_place:
        # Near the start: the rewrite runs from there to the end.
        old = b"Server:\n  Port: 8080\n" + DISABLED + b"\n  Path: db\n" + filler
        new = b"Server:\n  Port: 8080\n" + ENABLED + b"\n  Path: db\n" + filler
    else:
        old = filler + DISABLED + b"\n  Path: db\n"
        new = filler + ENABLED + b"\n  Path: db\n"
    mounted = False

    def restore():
        nonlocal mounted
        for name in os.listdir(conf):
            if not (mounted and name == "tolvane.yml"):
                os.unlink(os.path.join(conf, name))
        if options.in_place == "link" and os.path.exists(second):
            os.unlink(second)
        if options.in_place == "bind":
            with open(second, "wb") as f:
                f.write(old)
            if not mounted:
                open(path, "wb").close()
                subprocess.run(["mount", "--bind", second, path], check=True)
                mounted = True
            return
        with open(path, "wb") as f:
            f.write(old)
        if options.in_place == "link":
            os.link(path, second)

    def run():
        return subprocess.Popen([binary], cwd=bin_dir, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def temporaries():
        return [n for n in os.listdir(conf) if n != "tolvane.yml"]

    def still_in_place():
        """The file is still the one with the second name (or mount)."""
        return os.path.samefile(path, second)

    try:
        # How long a whole run takes, to spread the kills over it.
        durations = []
        for _ in range(5):
            restore()
            start = time.monotonic()
            p = run()
            out, err = p.communicate()
            durations.append(time.monotonic() - start)
            with open(path, "rb") as f:
                content = f.read()
            if p.returncode != 0 or out or err or content != new:
                print(f"torture: the tool failed on its own: {p.returncode} {err!r}, "
                      f"file {'new' if content == new else 'not new'}")
                return 1
        # The quickest run: kills spread over it land while the tool works.
        duration = min(durations)

        counts = {}
        failures = []
        in_window = 0
        deadline = time.monotonic() + options.seconds
        signals = [signal.SIGKILL, signal.SIGTERM, signal.SIGINT, signal.SIGHUP]
        if options.in_place:
            signals.remove(signal.SIGKILL)
        trials = 0
        while trials < options.trials and time.monotonic() < deadline:
            sig = signals[trials % len(signals)]
            trials += 1
            restore()
            p = run()
            time.sleep(rng.uniform(0, duration))
            # A look just before the signal: a complete copy that is not yet
            # renamed means the kill lands between the write and the rename.
            complete_copy = False
            for name in temporaries():
                try:
                    complete_copy |= os.path.getsize(os.path.join(conf, name)) == len(new)
                except FileNotFoundError:
                    pass
            ended_first = p.poll() is not None
            p.send_signal(sig)
            p.communicate()
            with open(path, "rb") as f:
                content = f.read()
            state = "old" if content == old else "new" if content == new else "DAMAGED"
            left = temporaries()
            finished = p.returncode == 0
            outcome = ("ended before the signal" if ended_first else "finished") if finished \
                else f"killed, file {state}"
            key = f"{sig.name}: {outcome}"
            counts[key] = counts.get(key, 0) + 1
            if complete_copy and state == "old" and not finished:
                in_window += 1
            if state == "DAMAGED":
                first = next((i for i, (a, b) in enumerate(zip(content, old)) if a != b),
                             min(len(content), len(old)))
                failures.append(f"trial {trials} ({sig.name}): file is neither old nor new "
                                f"({len(content)} bytes, differs from the old at byte {first})")
            elif finished and state != "new":
                failures.append(f"trial {trials} ({sig.name}): status 0 but the file is {state}")
            if left and sig != signal.SIGKILL:
                failures.append(f"trial {trials} ({sig.name}): temporary left: {left}")
            if not finished and p.returncode != -sig:
                failures.append(f"trial {trials} ({sig.name}): ended with {p.returncode}")
            if options.in_place and not still_in_place():
                failures.append(f"trial {trials} ({sig.name}): the file was replaced, "
                                f"not rewritten in place")

        mode = f", in place ({options.in_place})" if options.in_place else ""
        print(f"torture: {trials} trials{mode}, seed {seed}, one run takes {duration * 1000:.0f} ms")
        for key in sorted(counts):
            print(f"  {key}: {counts[key]}")
        if not options.in_place:
            print(f"  killed between the write and the rename: {in_window}")
        for failure in failures:
            print("FAIL " + failure)
        failed = len({f.split(":")[0] for f in failures})  # a trial can fail more than one way
        print(f"{trials - failed} passed, {failed} failed")
        return 1 if failures else 0
    finally:
        if mounted:
            subprocess.run(["umount", path], check=False)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
