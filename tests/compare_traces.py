#!/usr/bin/env python3
"""Compares what the protocol did in two builds, as the every-step tables
record it (EIDB_PROTOCOL_TRACE=FILE build/tests/unit_tests): each run's
primitive calls and its outcome, table by table.

    tests/compare_traces.py BEFORE AFTER [--renamed OLD=NEW ...] [--one-look CALL ...]
                            [--moved CALL ...]

A run is named by its table and the call a fault or another program met;
when a change adds or drops a call, the same step has another number, so
runs are compared as the set of (table, calls, outcome) each table holds.
--renamed: a primitive now named otherwise. --one-look: a call whose
later looks in a run one answer may now serve (they are dropped from both
sides' runs). --moved: a call that cannot fail, made at another step now
(dropped from both sides' runs). Exit status 1 where they differ."""
import argparse
import re
import sys


def runs(path, renamed, one_look, moved):
    lines = open(path, encoding="utf-8").read().split("\n")
    found = set()
    count = 0
    for at in range(0, len(lines) - 2, 3):
        name, calls, outcome = lines[at], lines[at + 1].split(), lines[at + 2].strip()
        table = re.sub(r",? (?:before |after |at )?call \d+.*$", "", name)
        kept, seen = [], set()
        for call in calls:
            call = renamed.get(call, call)
            if call in moved:
                continue
            if call in one_look:
                if call in seen:
                    continue
                seen.add(call)
            kept.append(call)
        found.add((table, " ".join(kept), outcome))
        count += 1
    return count, found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--renamed", action="append", default=[])
    parser.add_argument("--one-look", action="append", default=[])
    parser.add_argument("--moved", action="append", default=[])
    args = parser.parse_args()
    renamed = dict(pair.split("=", 1) for pair in args.renamed)
    before_count, before = runs(args.before, renamed, set(args.one_look), set(args.moved))
    after_count, after = runs(args.after, {}, set(args.one_look), set(args.moved))
    print(f"{before_count} runs before, {after_count} after; "
          f"{len(before)} distinct (table, calls, outcome) before, {len(after)} after")
    for what, rows in (("only before", before - after), ("only after", after - before)):
        for table, calls, outcome in sorted(rows)[:10]:
            print(f"{what}: {table}\n  {calls}\n  {outcome}")
    return 0 if before == after else 1


if __name__ == "__main__":
    sys.exit(main())
