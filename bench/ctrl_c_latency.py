#!/usr/bin/env python3
"""How long the tool takes to end after Ctrl+C (SIGINT) while it waits for
another program. A measurement, not a test: it prints figures and judges
nothing but the file, which must be the old or the new text afterwards.

Situations, each on a file of --mib MiB with the section near the start:
  read-lease            another program holds a read lease on the file and
                        never gives it up; fs.lease-break-time is raised so
                        that the kernel does not break it meanwhile
  read-lease-in-place   the same, the file hard-linked (rewritten in place)
  reader-in-place       the file hard-linked, another program holding it
                        open for reading all the while (no exclusive lease)
SIGINT comes at a random moment within the first --window seconds of the
run (or within one undisturbed run, where that is shorter). Prints, for each,
the runs the signal reached before the tool ended, the median and largest
time from the signal to the tool's exit, and the outcomes.

    bench/ctrl_c_latency.py --binary PATH [--runs 30] [--mib 24] [--window 1.5]
                            [--situation NAME ...] [--seed K]

Linux, as root (to raise the kernel setting; without it the kernel breaks the
lease after its own fs.lease-break-time).
"""
import argparse
import collections
import os
import random
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from others import (HOLDER, Layout, Skip, Sysctl, Tool, describe, read_line,  # noqa: E402
                    switched, versions)

SITUATIONS = {
    # name: (in place, a read lease held, the file held open for reading)
    "read-lease": (False, True, False),
    "read-lease-in-place": (True, True, False),
    "reader-in-place": (True, False, True),
}


def undisturbed(layout, tool, old, leased):
    """The quickest of three runs with the other program at work but no signal."""
    times = []
    for _ in range(3):
        layout.reset(old)
        with holder_for(layout, leased):
            start = time.monotonic()
            tool.run()
            times.append(time.monotonic() - start)
    return min(times)


class holder_for:
    """The read-lease holder for one run, where the situation has one."""

    def __init__(self, layout, leased):
        self.layout, self.leased, self.process = layout, leased, None

    def __enter__(self):
        if self.leased:
            self.process = subprocess.Popen(
                [sys.executable, "-c", HOLDER, self.layout.file, "-1"],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            if read_line(self.process, 10) != "ready":
                self.process.kill()
                raise RuntimeError(f"the lease holder failed: {self.process.communicate()[1]}")
        return self

    def __exit__(self, *_):
        if self.process:
            self.process.kill()
            self.process.communicate()


def measure(name, options, rng):
    in_place, leased, held_open = SITUATIONS[name]
    layout = Layout(in_place=in_place, held_open=held_open)
    try:
        tool = Tool(os.path.abspath(options.binary), layout)
        old, _ = versions(options.mib)
        known = [("old", old), ("new", switched(old))]
        alone = undisturbed(layout, tool, old, leased)
        window = min(options.window, alone)
        latencies, outcomes = [], collections.Counter()
        for _ in range(options.runs):
            layout.reset(old)
            with holder_for(layout, leased):
                process = tool.start()
                time.sleep(rng.uniform(0, window))
                if process.poll() is not None:
                    result = tool.finish(process)
                    outcomes[f"ended before the signal: status {result.status}"] += 1
                    continue
                sent = time.monotonic()
                process.send_signal(signal.SIGINT)
                process.wait()
                latencies.append(time.monotonic() - sent)
                result = tool.finish(process)
            state = describe(layout.read(), known).split(" (")[0]
            said = f"status 1 {result.said()}" if result.status == 1 else f"status {result.status}"
            outcomes[f"{said}, file {state}"] += 1
        print(f"{name}: {options.mib} MiB, {options.runs} runs; a run without the signal takes "
              f"{alone * 1000:.0f} ms; the signal within the first {window * 1000:.0f} ms")
        if latencies:
            print(f"  SIGINT to exit: median {statistics.median(latencies) * 1000:.1f} ms, "
                  f"max {max(latencies) * 1000:.1f} ms over {len(latencies)} signalled runs")
        for key in sorted(outcomes):
            print(f"  {key}: {outcomes[key]}")
        return all(key.endswith(("file old", "file new")) or key.startswith("ended")
                   for key in outcomes)
    finally:
        layout.cleanup()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--mib", type=int, default=24)
    parser.add_argument("--window", type=float, default=1.5,
                        help="the signal comes within this many seconds of the start")
    parser.add_argument("--situation", action="append", choices=list(SITUATIONS))
    parser.add_argument("--seed", type=int, default=None)
    options = parser.parse_args()
    seed = options.seed if options.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    print(f"seed {seed}")
    whole = True
    try:
        # The kernel would otherwise break the lease within the run.
        with Sysctl("fs.lease-break-time", 60, required=False) as raised:
            if not raised.applied:
                print("note: fs.lease-break-time could not be raised: the kernel may break the "
                      "lease after its own time")
            for name in options.situation or SITUATIONS:
                whole = measure(name, options, rng) and whole
    except Skip as reason:
        print(f"cannot measure here: {reason}")
        return 77
    return 0 if whole else 1


if __name__ == "__main__":
    sys.exit(main())
