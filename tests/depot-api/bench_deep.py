#!/usr/bin/env python3
"""Benchmark of deep keys, run by hand: one POST of a small object under a key of --levels
folders "/q" deep (200, 500, 1,000 and 2,000 by default) into a fresh depot-api with a fresh
root, answered once every folder's index is written; then a small POST sent --after seconds
(1 by default) after a POST of the deepest key started, and the time to its answer.

Reported per POST: the wall seconds to the answer and depot-api's CPU seconds for it (with
the CPU per level); per program the median over --runs runs. With --vs the two programs run in
turn, A B A B.

    tests/depot-api/bench_deep.py [--depot-api build/src/cmd/depot-api/depot-api] [--vs OTHER]
                                  [--levels 200 500 1000 2000] [--runs 3] [--after 1]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lib"))
import program  # noqa: E402
from bench_depot import stop, wait_port  # noqa: E402
from harness import free_port  # noqa: E402


def post(port, key, data=b"deep"):
    """The seconds to the answer of one POST."""
    started = time.monotonic()
    r = subprocess.run(["curl", "-s", "-S", "--max-time", "3600", "-o", "/dev/null", "-w",
                        "%{http_code}", "--data-binary", "@-",
                        "http://127.0.0.1:%d%s" % (port, key)],
                       input=data, capture_output=True, check=True)
    if r.stdout != b"200":
        raise SystemExit("POST %s... answered %r" % (key[:40], r.stdout))
    return time.monotonic() - started


class Server:
    def __init__(self, binary, base):
        self.root = tempfile.mkdtemp(prefix="r", dir=base)
        self.port = free_port()
        self.proc = subprocess.Popen([binary, "--listen-address", "127.0.0.1:%d" % self.port,
                                      "--root-path", self.root], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_port(self.port, self.proc)

    def close(self):
        stop(self.proc)
        subprocess.run(["rm", "-rf", "--", self.root], check=False)


def deep(binary, base, levels):
    """(wall seconds, CPU seconds) of one POST levels folders deep."""
    s = Server(binary, base)
    try:
        before = program.cpu_seconds(s.proc.pid)
        wall = post(s.port, "/q" * levels + "/f")
        return wall, program.cpu_seconds(s.proc.pid) - before
    finally:
        s.close()


def beside(binary, base, levels, after):
    """(seconds to the answer of a small POST sent after seconds after a POST levels deep
    started, that POST's own seconds)."""
    s = Server(binary, base)
    try:
        took = {}
        t = threading.Thread(target=lambda: took.update(deep=post(s.port, "/q" * levels + "/f")))
        t.start()
        time.sleep(after)
        small = post(s.port, "/small", b"small")
        t.join()
        return small, took["deep"]
    finally:
        s.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--depot-api", default=os.path.join(REPO, "build/src/cmd/depot-api/depot-api"))
    ap.add_argument("--vs", help="a second program, run in turn with the first")
    ap.add_argument("--levels", type=int, nargs="+", default=[200, 500, 1000, 2000])
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--after", type=float, default=1.0)
    args = ap.parse_args()
    programs = [("A", args.depot_api)] + ([("B", args.vs)] if args.vs else [])
    # A short folder, so that the deepest key's views fit the path limit.
    base = tempfile.mkdtemp(prefix="dk-", dir="/tmp")
    try:
        print("load average %.1f" % os.getloadavg()[0], flush=True)
        runs = {}
        for levels in args.levels:
            for _ in range(args.runs):
                for name, binary in programs:
                    wall, cpu = deep(binary, base, levels)
                    runs.setdefault((name, levels), []).append((wall, cpu))
                    print("%s %5d levels: %7.2f s wall, %7.2f s CPU, %.3f ms CPU a level"
                          % (name, levels, wall, cpu, cpu / levels * 1000), flush=True)
        near = {}
        for _ in range(args.runs):
            for name, binary in programs:
                small, big = beside(binary, base, max(args.levels), args.after)
                near.setdefault(name, []).append(small)
                print("%s small POST %.1f s after a %d-level one: answered in %.2f s (the deep "
                      "one in %.2f s)" % (name, args.after, max(args.levels), small, big),
                      flush=True)
        print("medians (wall s / CPU s / CPU ms a level):")
        for levels in args.levels:
            cells = []
            for name, _ in programs:
                r = runs[(name, levels)]
                wall = statistics.median(w for w, _ in r)
                cpu = statistics.median(c for _, c in r)
                cells.append("%s %.2f / %.2f / %.3f" % (name, wall, cpu, cpu / levels * 1000))
            print("  %5d levels: %s" % (levels, "   ".join(cells)))
        for name, binary in programs:
            print("  %s small POST beside: %.2f s (%s)" % (name, statistics.median(near[name]),
                                                          binary))
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
