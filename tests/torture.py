#!/usr/bin/env python3
"""Crash torture: kills the tool at random moments and checks that the
configuration is always exactly the old bytes or exactly the new ones.

SIGKILL, SIGTERM, SIGINT and SIGHUP in turn, on a file of tens of MiB so that every
step takes long enough to be hit. After SIGTERM, SIGINT and SIGHUP no temporary file
may remain (SIGKILL cannot be caught; its leftover is counted, then removed).
Bounded by --trials and --seconds.

    torture.py --binary PATH [--trials 150] [--seconds 40] [--mib 24]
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--trials", type=int, default=150)
    parser.add_argument("--seconds", type=float, default=40)
    parser.add_argument("--mib", type=int, default=24)
    parser.add_argument("--seed", type=int, default=None)
    options = parser.parse_args()
    binary = os.path.abspath(options.binary)
    seed = options.seed if options.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)

    root = tempfile.mkdtemp(prefix="eidb-torture-")
    conf, bin_dir = os.path.join(root, "conf"), os.path.join(root, "bin")
    os.mkdir(conf)
    os.mkdir(bin_dir)
    path = os.path.join(conf, "tolvane.yml")
    filler = b"  Setting: a value of some length  # and a comment\n" * (options.mib * 20_000)
    old = filler + DISABLED + b"\n  Path: db\n"
    new = filler + ENABLED + b"\n  Path: db\n"

    def restore():
        for name in os.listdir(conf):
            os.unlink(os.path.join(conf, name))
        with open(path, "wb") as f:
            f.write(old)

    def run():
        return subprocess.Popen([binary], cwd=bin_dir, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def temporaries():
        return [n for n in os.listdir(conf) if n != "tolvane.yml"]

    try:
        # How long a whole run takes, to spread the kills over it.
        durations = []
        for _ in range(5):
            restore()
            start = time.monotonic()
            p = run()
            out, err = p.communicate()
            durations.append(time.monotonic() - start)
            if p.returncode != 0 or out or err:
                print(f"torture: the tool failed on its own: {p.returncode} {err!r}")
                return 1
        # The quickest run: kills spread over it land while the tool works.
        duration = min(durations)

        counts = {}
        failures = []
        in_window = 0
        deadline = time.monotonic() + options.seconds
        signals = [signal.SIGKILL, signal.SIGTERM, signal.SIGINT, signal.SIGHUP]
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
            p.send_signal(sig)
            p.communicate()
            with open(path, "rb") as f:
                content = f.read()
            state = "old" if content == old else "new" if content == new else "DAMAGED"
            left = temporaries()
            finished = p.returncode == 0
            outcome = "finished" if finished else f"killed, file {state}"
            key = f"{sig.name}: {outcome}"
            counts[key] = counts.get(key, 0) + 1
            if complete_copy and state == "old" and not finished:
                in_window += 1
            if state == "DAMAGED":
                failures.append(f"trial {trials} ({sig.name}): file is neither old nor new "
                                f"({len(content)} bytes)")
            if left and sig != signal.SIGKILL:
                failures.append(f"trial {trials} ({sig.name}): temporary left: {left}")
            if not finished and p.returncode != -sig:
                failures.append(f"trial {trials} ({sig.name}): ended with {p.returncode}")

        print(f"torture: {trials} trials, seed {seed}, one run takes {duration * 1000:.0f} ms")
        for key in sorted(counts):
            print(f"  {key}: {counts[key]}")
        print(f"  killed between the write and the rename: {in_window}")
        for failure in failures:
            print("FAIL " + failure)
        print(f"{trials - len(failures)} passed, {len(failures)} failed")
        return 1 if failures else 0
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
