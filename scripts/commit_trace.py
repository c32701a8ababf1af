#!/usr/bin/env python3
"""What the adds of bench/commit_bench's writer processes are made of, from an strace.

  COMMIT_BENCH_MARKS=1 strace -f -ttt -T -qq -o trace.txt build/bench/commit_bench --appenders 8 50
  scripts/commit_trace.py trace.txt

Each child brackets its adds by failing access() marks naming its pid and the add's number;
every thread of that process counts between them. Per add: the attempts (renames into
`_versions`, the lost ones failing with EEXIST), the time asleep in the back-off (sleeps of the
add's threads), the time in fsync (summed over threads, so side-by-side syncs count twice) and
in the attempts themselves. Prints the slowest adds with their make-up, then the adds grouped
by how many attempts they lost.
"""
import collections
import re
import statistics
import sys

LINE = re.compile(r"^(\d+)\s+(\d+\.\d+)\s+(.*)$")
DONE = re.compile(r"^([a-z_0-9]+)\((.*)\)\s+=\s+(-?\d+|\?)(?:\s+(\w+))?.*<(\d+\.\d+)>$")
UNFINISHED = re.compile(r"^([a-z_0-9]+)\((.*)<unfinished \.\.\.>$")
RESUMED = re.compile(r"^<\.\.\. ([a-z_0-9]+) resumed>(.*)\)\s+=\s+(-?\d+|\?)(?:\s+(\w+))?.*<(\d+\.\d+)>$")
MARK = re.compile(r'"/commit-bench-mark/(begin|end)/(\d+)/(\d+)"')
SLEEPS = {"clock_nanosleep", "nanosleep"}
SYNCS = {"fsync", "fdatasync"}


def calls(path):
    """(tid, start, duration, name, args, result, errno) of every finished call."""
    pending = {}
    with open(path, errors="replace") as f:
        for line in f:
            m = LINE.match(line.rstrip("\n"))
            if not m:
                continue
            tid, ts, rest = int(m.group(1)), float(m.group(2)), m.group(3)
            d = DONE.match(rest)
            if d:
                yield tid, ts, float(d.group(5)), d.group(1), d.group(2), d.group(3), d.group(4)
                continue
            u = UNFINISHED.match(rest)
            if u:
                pending[tid] = (u.group(1), u.group(2))
                continue
            r = RESUMED.match(rest)
            if r:
                name, args = pending.pop(tid, (r.group(1), ""))
                dur = float(r.group(5))
                yield tid, ts - dur, dur, name, args + r.group(2), r.group(3), r.group(4)
                continue
            # clone3 lines carry "=> {...}" before the result; take the new tid by hand.
            c = re.match(r"^(?:<\.\.\. )?clone3.*=\s+(\d+)\s+<(\d+\.\d+)>$", rest)
            if c:
                name, args = pending.pop(tid, ("clone3", rest))
                yield tid, ts, float(c.group(2)), "clone3", args + rest, c.group(1), None


def main(path):
    tgid = {}  # thread -> process
    adds = {}  # (pid, i) -> dict
    open_add = {}  # pid -> (i, begin)
    per_add_calls = collections.defaultdict(list)
    for tid, start, dur, name, args, result, err in calls(path):
        tgid.setdefault(tid, tid)
        if name == "clone3" and result not in ("?", None) and int(result) > 0:
            child = int(result)
            tgid[child] = tgid[tid] if "CLONE_THREAD" in args else child
            continue
        if name == "access":
            mk = MARK.search(args)
            if mk:
                pid, i = int(mk.group(2)), int(mk.group(3))
                if mk.group(1) == "begin":
                    open_add[pid] = (i, start)
                elif pid in open_add:
                    i0, begin = open_add.pop(pid)
                    adds[(pid, i0)] = {"begin": begin, "end": start + dur}
                continue
        pid = tgid[tid]
        if pid in open_add:
            per_add_calls[(pid, open_add[pid][0])].append((start, dur, name, args, result, err, tid))

    rows = []
    for key, a in adds.items():
        cs = sorted(per_add_calls.get(key, []))
        renames = [c for c in cs if c[2] == "renameat2" and "/_versions/" in c[3]]
        lost = [c for c in renames if c[5] == "EEXIST"]
        sleeps = [c for c in cs if c[2] in SLEEPS]
        syncs = [c for c in cs if c[2] in SYNCS]
        first_end = renames[0][0] + renames[0][1] if renames else a["end"]
        # A later attempt runs from the end of the sleep before it to its rename.
        later = []
        for sl in sleeps:
            after = [c for c in renames if c[0] >= sl[0] + sl[1]]
            if after:
                later.append((after[0][0] + after[0][1] - sl[0] - sl[1]) * 1e3)
        rows.append({
            "key": key,
            "ms": (a["end"] - a["begin"]) * 1e3,
            "attempts": len(renames),
            "lost": len(lost),
            "sleep_ms": sum(c[1] for c in sleeps) * 1e3,
            "sleeps": [round(c[1] * 1e3, 1) for c in sleeps],
            "fsyncs": len(syncs),
            "fsync_ms": sum(c[1] for c in syncs) * 1e3,
            "max_fsync_ms": max((c[1] for c in syncs), default=0) * 1e3,
            "first_attempt_ms": (first_end - a["begin"]) * 1e3,
            "syscalls": len(cs),
            "later_attempts_ms": later,
        })
    if not rows:
        sys.exit("no marked adds in the trace (was COMMIT_BENCH_MARKS set?)")
    rows.sort(key=lambda r: -r["ms"])
    lat = sorted(r["ms"] for r in rows)
    pick = lambda p: lat[min(len(lat) - 1, int(p * (len(lat) - 1) + 0.5))]
    print(f"{len(rows)} adds: median {pick(0.5):.1f} ms, p90 {pick(0.9):.1f}, p99 {pick(0.99):.1f}, max {lat[-1]:.1f}")
    print(f"attempts per add: median {statistics.median(r['attempts'] for r in rows)}, "
          f"total {sum(r['attempts'] for r in rows)}, lost {sum(r['lost'] for r in rows)}; "
          f"asleep {sum(r['sleep_ms'] for r in rows):.0f} ms in all; "
          f"fsyncs per add median {statistics.median(r['fsyncs'] for r in rows)}")
    firsts = sorted(r["first_attempt_ms"] for r in rows if r["lost"])
    laters = sorted(x for r in rows for x in r["later_attempts_ms"])
    if firsts and laters:
        print(f"lost first attempts: median {statistics.median(firsts):.1f} ms, max {firsts[-1]:.1f}; "
              f"later attempts: median {statistics.median(laters):.1f} ms, max {laters[-1]:.1f} ({len(laters)})")
    print("\nslowest adds:")
    print(f"{'pid/add':>12} {'ms':>8} {'att':>4} {'lost':>4} {'asleep':>8} {'1st att':>8} {'fsync ms':>9} "
          f"{'max fsync':>9}  sleeps (ms)")
    for r in rows[:15]:
        print(f"{r['key'][0]:>7}/{r['key'][1]:<4} {r['ms']:8.1f} {r['attempts']:4} {r['lost']:4} {r['sleep_ms']:8.1f} "
              f"{r['first_attempt_ms']:8.1f} {r['fsync_ms']:9.1f} {r['max_fsync_ms']:9.1f}  {r['sleeps']}")
    print("\nby attempts lost:")
    print(f"{'lost':>4} {'adds':>5} {'median ms':>10} {'max ms':>8} {'asleep med':>10} {'asleep max':>10} "
          f"{'fsync med':>9}")
    groups = collections.defaultdict(list)
    for r in rows:
        groups[r["lost"]].append(r)
    for lost in sorted(groups):
        g = groups[lost]
        print(f"{lost:4} {len(g):5} {statistics.median(r['ms'] for r in g):10.1f} {max(r['ms'] for r in g):8.1f} "
              f"{statistics.median(r['sleep_ms'] for r in g):10.1f} {max(r['sleep_ms'] for r in g):10.1f} "
              f"{statistics.median(r['fsync_ms'] for r in g):9.1f}")


if __name__ == "__main__":
    main(sys.argv[1])
