#!/usr/bin/env python3
"""Two builds of the tool against each other, on the same configurations:
medians of interleaved runs (old, new, new, old, ...), so that drift in the
machine's speed falls on both alike. For telling what a change costs.

    bench/compare.py OLD_BINARY NEW_BINARY [--runs 300] [--large-runs 30]

Inputs as bench/run.sh makes them (LF, the section near the end), last
changed an hour before, on the file system of --dir (default: a scratch
folder under build-release).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time

TAIL = b"InternalDB:\n  Enabled: false\n  Path: data/internal.db\n"


def make_input(size, path):
    out = bytearray()
    i = 0
    while len(out) + len(TAIL) < size:
        out += b"  Setting%07d: some value  # a comment\n" % i
        i += 1
    with open(path, "wb") as f:
        f.write(out[: size - len(TAIL)] + TAIL)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--runs", type=int, default=300)
    parser.add_argument("--large-runs", type=int, default=30)
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("--dir", default=os.path.join(root, "build-release"))
    options = parser.parse_args()
    os.makedirs(options.dir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="compare.", dir=options.dir)
    try:
        os.mkdir(os.path.join(work, "conf"))
        os.mkdir(os.path.join(work, "bin"))
        target = os.path.join(work, "conf", "tolvane.yml")
        binaries = {"old": os.path.abspath(options.old), "new": os.path.abspath(options.new)}
        print("| input | old | new | new ÷ old |")
        print("|---|---:|---:|---:|")
        for label, size, runs in (("4 KiB", 4096, options.runs),
                                  ("128 MiB", 128 << 20, options.large_runs)):
            source = os.path.join(work, "input.yml")
            make_input(size, source)
            times = {name: [] for name in binaries}
            for i in range(runs):
                for name in (("old", "new") if i % 2 else ("new", "old")):
                    shutil.copyfile(source, target)
                    an_hour_ago = time.time() - 3600
                    os.utime(target, (an_hour_ago, an_hour_ago))
                    os.sync()
                    start = time.perf_counter()
                    subprocess.run([binaries[name]], cwd=os.path.join(work, "bin"), check=True)
                    times[name].append(time.perf_counter() - start)
            old, new = statistics.median(times["old"]), statistics.median(times["new"])
            print(f"| {label} | {old * 1e3:.2f} ms | {new * 1e3:.2f} ms | {new / old:.3f} |")
        print(f"\nmedians of {options.runs} (4 KiB) and {options.large_runs} (128 MiB) interleaved runs")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
