#!/usr/bin/env python3
"""Two builds against each other on a rewrite in place: a hard-linked file of
MIB MiB with the section at its end, medians of interleaved runs.

    bench/compare_in_place.py OLD_BINARY NEW_BINARY MIB RUNS
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
old_bin, new_bin = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
mib, runs = int(sys.argv[3]), int(sys.argv[4])
root = tempfile.mkdtemp(dir="/var/tmp")
os.makedirs(f"{root}/conf"); os.makedirs(f"{root}/bin")
line = b"  Setting: some value  # a comment\n"
text = line * ((mib << 20) // len(line)) + b"InternalDB:\n  Enabled: false\n"
path = f"{root}/conf/tolvane.yml"
times = {old_bin: [], new_bin: []}
for i in range(runs):
    for b in ((old_bin, new_bin) if i % 2 == 0 else (new_bin, old_bin)):
        with open(path, "wb") as f: f.write(text)
        if os.path.exists(f"{root}/link"): os.unlink(f"{root}/link")
        os.link(path, f"{root}/link")
        os.utime(path, (time.time() - 3600, time.time() - 3600))
        os.sync()
        t = time.monotonic(); r = subprocess.run([b], cwd=f"{root}/bin"); times[b].append(time.monotonic() - t)
        assert r.returncode == 0
o, n = statistics.median(times[old_bin]), statistics.median(times[new_bin])
print(f"in place, {mib} MiB hard-linked: old {o*1000:.1f} ms, new {n*1000:.1f} ms, new/old {n/o:.3f}")
shutil.rmtree(root)
