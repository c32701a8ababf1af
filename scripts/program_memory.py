#!/usr/bin/env python3
"""The program's resident memory at start and after it indexed a home of small files.

  scripts/program_memory.py [--build build ...] [--files 1063] [--runs 3] [--keep DIR]

Each run makes a fresh home whose Documents hold FILES small md and txt files (a few
chunks each, under the indexer's 8 KiB limit), starts the built program under a private
X server with the stand-in model server as its embedding and chat servers, and prints
its resident memory (VmRSS), anonymous memory (smaps_rollup), mapped-file memory and
thread count:
  start      a few seconds after the window is up, before indexing begins;
  indexed    once every file's rows are in and the table has been still for a while;
  restart    the program started again on the indexed home, after its walk found
             nothing to do (what the user meets the next day).
Each figure is printed with the load average beside it, then the medians of the runs. The
files per second are printed with the processor time the program spent from start to
indexed, all threads summed: on a busy machine the wall time is mostly noise.
With --build given more than once, the builds take turns, run by run, so that each sees
the same load, and the medians are printed for each build.
Every run's folder is removed only after the last run. A removed home frees the inodes
of its seven thousand files in the block group where the next run's folders are made,
and on ext4 without a journal a new file skips each inode freed in the last minute (six
while its inode-table block is dirty), one by one: a run that follows such a removal
spends a fifth of its processor time in the kernel's inode allocation and indexes a
quarter fewer files per second. Other programs' removals near --tmp do the same: on a
shared machine give --tmp a folder of its own, made at the top of the file system (ext4
spreads those over the block groups).
Needs the targets sorvi-explorer, sorvi-pdf-text and llama-server-standin. The model
servers' ports are fixed, so runs take the lock the end-to-end tests take.
"""
import argparse
import fcntl
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

WORDS = ("apple orchard harbour lighthouse volcano lava snowfall river forest meadow engine "
         "database vector column fragment manifest version question answer window folder "
         "document chunk page batch reader writer memory cache thread kernel allocator").split()


def load():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def status_of(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.split()[0] if v.split() else ""
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
                out["rollup_" + parts[0][:-1]] = parts[1]
    return out


def cpu_seconds(pid):
    """The process's user and system time so far, all threads (ended ones too)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def figures(pid):
    s = status_of(pid)
    mb = lambda k: int(s.get(k, "0")) / 1024
    return {
        "cpu": cpu_seconds(pid),
        "rss": mb("VmRSS"),
        "anon": mb("rollup_Anonymous"),
        "file": mb("RssFile"),
        "threads": int(s.get("Threads", "0")),
        "load": load(),
    }


def show(label, f):
    print(f"  {label:<8} RSS {f['rss']:7.1f} MB  anonymous {f['anon']:7.1f} MB  files {f['file']:6.1f} MB  "
          f"threads {round(f['threads']):4d}  (load {f['load']})", flush=True)


SEGMENT = 32 << 20  # mimalloc's segment size and alignment
OWNER_AT = 256  # where mimalloc 2.0's segment header keeps its owner's thread pointer


def segment_owners(pid):
    """The resident anonymous memory of the allocator's segments, by the thread owning each.

    A segment starts at a 32 MiB boundary and keeps its owner's thread pointer in its
    header. A thread's pointer lies in its stack mapping, the one holding its stack
    pointer; the main thread's lies elsewhere, and a segment whose thread ended keeps 0
    until another thread takes it over."""
    maps, cur = [], None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split()
            if head and "-" in head[0] and len(head) >= 5 and ":" not in head[0]:
                lo, hi = (int(x, 16) for x in head[0].split("-"))
                cur = {"lo": lo, "hi": hi, "name": " ".join(head[5:]), "anon": 0}
                maps.append(cur)
            elif head and head[0] == "Anonymous:" and cur is not None:
                cur["anon"] = int(head[1])
    stacks = []
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{t}/syscall") as f:
                parts = f.read().split()
            with open(f"/proc/{pid}/task/{t}/comm") as f:
                comm = f.read().strip()
        except OSError:
            continue
        if len(parts) >= 8 and t != str(pid):
            sp = int(parts[-2], 16)
            stacks += [(m["lo"], m["hi"], comm, t) for m in maps if m["lo"] <= sp < m["hi"]]
    per_segment = {}
    for m in maps:
        if not m["name"] and m["anon"]:
            seg = m["lo"] - m["lo"] % SEGMENT
            per_segment[seg] = per_segment.get(seg, 0) + m["anon"]
    owners, threads = {}, {}
    with open(f"/proc/{pid}/mem", "rb") as mem:
        for seg, anon in per_segment.items():
            try:
                mem.seek(seg + OWNER_AT)
                owner = int.from_bytes(mem.read(8), "little")
            except OSError:
                continue
            if owner == 0:
                who, tid = "none: its thread ended", None
            else:
                hit = next(((name, t) for lo, hi, name, t in stacks if lo <= owner < hi), None)
                who, tid = hit if hit else ("the main thread, or not a segment", None)
            owners[who] = owners.get(who, 0) + anon
            if tid:
                threads.setdefault(who, set()).add(tid)
    return {(f"{who} ({len(threads[who])} threads)" if len(threads.get(who, ())) > 1 else who): kb
            for who, kb in owners.items()}


def show_owners(pid):
    try:
        owners = segment_owners(pid)
    except OSError as e:
        print(f"  (segment owners not read: {e})")
        return
    print(f"  allocator segments, resident anonymous MB by owning thread "
          f"({sum(owners.values()) / 1024:.1f} MB in all):")
    for who, kb in sorted(owners.items(), key=lambda x: -x[1]):
        if kb >= 256:
            print(f"    {kb / 1024:7.1f}  {who}")


def make_home(root, n, seed):
    rng = random.Random(seed)
    docs = os.path.join(root, "home", "Documents")
    for d in ("Desktop", "Documents", "Downloads"):
        os.makedirs(os.path.join(root, "home", d), exist_ok=True)
    for i in range(n):
        sub = os.path.join(docs, f"folder{i % 20:02d}")
        os.makedirs(sub, exist_ok=True)
        ext = "md" if i % 2 else "txt"
        size = rng.randint(300, 7800)
        text = []
        total = 0
        while total < size:
            w = rng.choice(WORDS) + f"{rng.randint(0, 999)}"
            text.append(w)
            total += len(w) + 1
        with open(os.path.join(sub, f"note{i:05d}.{ext}"), "w") as f:
            f.write(" ".join(text)[:size] + "\n")


def link_or_copy(src, dst):
    try:
        os.link(src, dst)
    except OSError:
        shutil.copy2(src, dst)


def make_app(root, build):
    app = os.path.join(root, "app")
    os.makedirs(os.path.join(app, "sidecar"))
    os.makedirs(os.path.join(app, "models"))
    link_or_copy(os.path.join(build, "src", "sorvi-explorer"), os.path.join(app, "sorvi-explorer"))
    link_or_copy(os.path.join(build, "src", "sorvi-pdf-text"), os.path.join(app, "sorvi-pdf-text"))
    link_or_copy(os.path.join(build, "tests", "support", "llama-server-standin"),
                 os.path.join(app, "sidecar", "llama-server"))
    for m in ("nomic-embed-text-v1.5.f16.gguf", "Qwen3-0.6B-Q8_0.gguf"):
        with open(os.path.join(app, "models", m), "w") as f:
            f.write("gguf")
    return app


def start_xvfb():
    r, w = os.pipe()
    p = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                         pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    data = b""
    while not data.endswith(b"\n"):
        chunk = os.read(r, 64)
        if not chunk:
            break
        data += chunk
    os.close(r)
    return p, ":" + data.decode().strip()


def versions_dir(root):
    return os.path.join(root, "home", ".local", "share", "com.wevra.rag-app", "db", "documents.vimra", "_versions")


def count_versions(root):
    try:
        return len(os.listdir(versions_dir(root)))
    except OSError:
        return 0


def embedding_requests(log):
    try:
        with open(log, "rb") as f:
            return sum(1 for line in f if line.startswith(b"REQUEST POST /embedding"))
    except OSError:
        return 0


WRAP = []


def start_program(root, app, display, log):
    env = dict(os.environ)
    home = os.path.join(root, "home")
    env.update(HOME=home, XDG_DATA_HOME=home + "/.local/share", XDG_CONFIG_HOME=home + "/.config",
               XDG_CACHE_HOME=home + "/.cache", DISPLAY=display, SORVI_STANDIN_LOG=log)
    out = open(os.path.join(root, "program.out"), "ab")
    return subprocess.Popen(WRAP + [os.path.join(app, "sorvi-explorer")], env=env, stdout=out, stderr=out)


def program_pid(proc, app):
    """The program's own process: under a wrapper (a profiler), the descendant running it."""
    exe = os.path.join(app, "sorvi-explorer")
    for _ in range(100):
        for name in os.listdir("/proc"):
            if name.isdigit():
                try:
                    if os.readlink(f"/proc/{name}/exe") == exe:
                        return int(name)
                except OSError:
                    pass
        time.sleep(0.1)
    return proc.pid


def settle(proc, root, log, want_requests, still_s, limit_s):
    """Waits until the program made at least want_requests embedding requests and no
    version was written for still_s seconds."""
    deadline = time.time() + limit_s
    last = (-1, -1)
    since = time.time()
    while time.time() < deadline:
        if proc.poll() is not None:
            sys.exit(f"the program ended with {proc.returncode}; see {root}/program.out")
        now = (count_versions(root), embedding_requests(log))
        if now != last:
            last, since = now, time.time()
        elif now[1] >= want_requests and time.time() - since >= still_s:
            return now
        time.sleep(0.5)
    sys.exit(f"not settled after {limit_s} s: {last} (versions, embedding requests)")


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=120)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def one_run(args, build, run, roots):
    root = tempfile.mkdtemp(prefix="sorvi-memory-", dir=args.tmp)
    roots.append(root)
    make_home(root, args.files, run)
    app = make_app(root, build)
    log = os.path.join(root, "model-requests.log")
    xvfb, display = start_xvfb()
    try:
        proc = start_program(root, app, display, log)
        # The indexing task waits 2 s after start-up; the window is up well before.
        time.sleep(1.5)
        pid = program_pid(proc, app)
        start = figures(pid)
        t0 = time.time()
        v, req = settle(proc, root, log, args.files, args.still, args.limit)
        took = time.time() - t0 - args.still
        indexed = figures(pid)
        if args.owners:
            show_owners(pid)
        if args.hold:
            print(f"  holding: pid {pid}; touch {root}/continue to go on", flush=True)
            while not os.path.exists(os.path.join(root, "continue")):
                time.sleep(0.5)
            indexed = figures(pid)
            show("held", indexed)
        stop(proc)
        restart = indexed
        if not args.no_restart:
            proc = start_program(root, app, display, log)
            time.sleep(args.still + 2)
            settle(proc, root, log, req, args.still, args.limit)
            restart = figures(program_pid(proc, app))
            stop(proc)
    finally:
        xvfb.terminate()
        xvfb.wait()
    # The processor time the indexing took, which a busy machine stretches far less than
    # the wall time (its still seconds at the end cost next to nothing).
    cpu = indexed["cpu"] - start["cpu"]
    rate = args.files / max(took, 1e-9)
    print(f"run {run + 1}{' of ' + build if len(args.build) > 1 else ''}: {args.files} files, {v} versions, "
          f"{req} embedding requests, {rate:.1f} files/s, {cpu:.1f} s of processor time "
          f"({1000 * cpu / args.files:.2f} ms per file)", flush=True)
    show("start", start)
    show("indexed", indexed)
    show("restart", restart)
    return start, indexed, restart, rate, 1000 * cpu / args.files


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", action="append", help="a build folder (default build); given more than once, "
                    "the builds take turns")
    ap.add_argument("--files", type=int, default=1063)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--still", type=float, default=8.0, help="seconds without a new version that end indexing")
    ap.add_argument("--limit", type=float, default=1800.0)
    ap.add_argument("--tmp", default=None)
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--hold", action="store_true", help="wait after indexing (to attach a debugger or profiler)")
    ap.add_argument("--wrap", default="", help="a command the program runs under, e.g. 'heaptrack -o FILE' or "
                    "'perf record -F 200 --call-graph dwarf,49152 -o FILE' (the build keeps no frame pointers, so "
                    "-g alone gives broken stacks); give --keep too, since the profile names the program by "
                    "its path in the run's folder and cannot be read once that is removed")
    ap.add_argument("--no-restart", action="store_true")
    ap.add_argument("--owners", action="store_true",
                    help="after indexing, print the allocator's resident memory by owning thread (threads "
                         "of one name summed; needs to read the program's memory, as root or its owner)")
    args = ap.parse_args()
    WRAP.extend(args.wrap.split())
    args.build = [os.path.abspath(b) for b in (args.build or ["build"])]
    lock = open("/tmp/sorvi-model-ports.lock", "a+")
    fcntl.flock(lock, fcntl.LOCK_EX)
    roots = []
    try:
        results = {b: [] for b in args.build}
        for r in range(args.runs):
            for b in args.build:
                results[b].append(one_run(args, b, r, roots))
    finally:
        for root in roots:
            if args.keep:
                print(f"  kept {root}")
            else:
                shutil.rmtree(root, ignore_errors=True)
    for b, runs in results.items():
        if len(args.build) > 1:
            print(f"{b}:")
        if len(runs) > 1:
            print("medians:")
            for i, label in enumerate(("start", "indexed", "restart")):
                med = {k: statistics.median(r[i][k] for r in runs) for k in ("rss", "anon", "file", "threads")}
                med["load"] = "/".join(r[i]["load"] for r in runs)
                show(label, med)
            print(f"  {statistics.median(r[3] for r in runs):.1f} files/s, "
                  f"{statistics.median(r[4] for r in runs):.2f} ms of processor time per file")
        s = statistics.median(r[0]["rss"] for r in runs)
        x = statistics.median(r[1]["rss"] for r in runs)
        print(f"indexed / start: {x / s:.2f}x (goal <= 1.5x)")


if __name__ == "__main__":
    main()
