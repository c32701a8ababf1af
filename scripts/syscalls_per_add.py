#!/usr/bin/env python3
"""Syscalls of one add, by kind, from an strace of bench/versions_add_bench.

  VERSIONS_ADD_BENCH_MARKS=1 strace -f -o trace.txt build/bench/versions_add_bench 1000
  scripts/syscalls_per_add.py trace.txt

Every thread's calls between an add's begin and end marks count (the add hands work to pool
threads); resumed halves of calls ("<... resumed>") are not counted twice. Prints, per kind,
the median count per add and the total over all adds, and the adds' median total.
"""
import collections
import re
import statistics
import sys

CALL = re.compile(r"^\d+\s+(?:[\d:]+\.\d+\s+)?([a-z_0-9]+)\(")
MARK = "/versions-add-bench-mark/"


def main(path):
    adds = []
    current = None
    with open(path, errors="replace") as f:
        for line in f:
            if MARK in line:
                if MARK + "begin" in line:
                    current = collections.Counter()
                elif current is not None:
                    adds.append(current)
                    current = None
                continue
            if current is None:
                continue
            m = CALL.match(line)
            if m:
                current[m.group(1)] += 1
    if not adds:
        sys.exit("no marked adds in the trace (was VERSIONS_ADD_BENCH_MARKS set?)")
    kinds = sorted({k for a in adds for k in a}, key=lambda k: -sum(a[k] for a in adds))
    print(f"{len(adds)} adds; median syscalls per add {statistics.median(sum(a.values()) for a in adds)}")
    print(f"{'kind':<20} {'median':>7} {'first add':>10} {'all adds':>9}")
    for k in kinds:
        print(f"{k:<20} {statistics.median(a[k] for a in adds):>7} {adds[0][k]:>10} {sum(a[k] for a in adds):>9}")


if __name__ == "__main__":
    main(sys.argv[1])
