#!/usr/bin/env python3
"""Benchmark of the start-up reindex, run by hand: a tree of --files small files in --folders
folders at the third level (ten to a folder above them, ten of those to a top folder) is made
once per program under --dir, and each run starts depot-api over it and times the start up to
the moment its port takes a connection (every file reindexed by then). The first run of each
program is a warm-up, not counted, that writes the documents: every counted run is a restart
over a store that has them.

Reported per run: the seconds from the start to the open port, depot-api's CPU seconds by
then, its peak thread count and its peak RSS (VmHWM); then the median. With --vs the two
programs run in turn, A B A B, each over a tree of its own, and the ratio of their times is
taken pair by pair.

    tests/depot-api/bench_reindex.py [--depot-api build/src/cmd/depot-api/depot-api]
                                     [--vs OTHER] [--files 10000] [--folders 1000]
                                     [--runs 3] [--dir DIR]
    tests/depot-api/bench_reindex.py --depot-api BIN --tree TREE --once

With --tree and --once one run starts the program over a tree that an earlier call left (with
--keep), for timing from outside.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lib"))
import program  # noqa: E402
from bench_depot import stop, wait_port  # noqa: E402
from harness import free_port  # noqa: E402


def make_tree(root, files, folders):
    """files files of 100 bytes, spread evenly over folders folders three levels deep."""
    per = max(1, files // folders)
    made = 0
    for n in range(folders):
        leaf = os.path.join(root, "t%02d" % (n // 100), "m%d" % (n // 10 % 10), "l%d" % (n % 10))
        os.makedirs(leaf)
        for i in range(per if n < folders - 1 else files - made):
            with open(os.path.join(leaf, "file-%04d.bin" % i), "wb") as f:
                f.write(b"x" * 100)
            made += 1
    return made


def start_once(binary, tree):
    """One start over tree: (seconds to the open port, CPU seconds, peak threads, peak RSS in
    KiB)."""
    port = free_port()
    started = time.monotonic()
    proc = subprocess.Popen([binary, "--listen-address", "127.0.0.1:%d" % port,
                             "--root-path", tree], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    peak = program.Peak(proc.pid, every=0.02)
    peak.start()
    try:
        wait_port(port, proc, 3600, step=0.01)
        seconds = time.monotonic() - started
        cpu = program.cpu_seconds(proc.pid)
        threads = peak.end()
        rss = program.status_value(proc.pid, "VmHWM")
        return seconds, cpu, threads, rss
    finally:
        stop(proc)


def show(name, run):
    seconds, cpu, threads, rss = run
    print("%s: %.2f s to the open port, %.2f s CPU, peak threads %d, peak RSS %.1f MiB"
          % (name, seconds, cpu, threads, rss / 1024), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--depot-api", default=os.path.join(REPO, "build/src/cmd/depot-api/depot-api"))
    ap.add_argument("--vs", help="a second program, run in turn with the first")
    ap.add_argument("--files", type=int, default=10000)
    ap.add_argument("--folders", type=int, default=1000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--dir", help="where the trees are made (default: a temporary folder)")
    ap.add_argument("--keep", action="store_true", help="leave the trees")
    ap.add_argument("--tree", help="with --once: a tree made before")
    ap.add_argument("--once", action="store_true")
    args = ap.parse_args()
    if args.once:
        show(args.depot_api, start_once(args.depot_api, args.tree))
        return
    programs = [("A", args.depot_api)] + ([("B", args.vs)] if args.vs else [])
    base = tempfile.mkdtemp(prefix="depot-bench-reindex-", dir=args.dir)
    try:
        trees = {}
        for name, _ in programs:
            trees[name] = os.path.join(base, name)
            made = make_tree(trees[name], args.files, args.folders)
        print("%d files in %d folders; load average %.1f" % (made, args.folders,
                                                             os.getloadavg()[0]), flush=True)
        for name, binary in programs:
            show("%s warm-up" % name, start_once(binary, trees[name]))
        runs = {name: [] for name, _ in programs}
        for _ in range(args.runs):
            for name, binary in programs:
                runs[name].append(start_once(binary, trees[name]))
                show(name, runs[name][-1])
        for name, binary in programs:
            print("%s median: %.2f s (%s)" % (name, statistics.median(r[0] for r in runs[name]),
                                             binary))
        if args.vs:
            ratios = [b[0] / a[0] for a, b in zip(runs["A"], runs["B"])]
            print("B/A pair by pair: %s; median %.1f" % (
                ", ".join("%.1f" % r for r in ratios), statistics.median(ratios)))
        if args.keep:
            print("trees kept in %s" % base)
    finally:
        if not args.keep:
            shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
