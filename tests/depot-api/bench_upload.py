#!/usr/bin/env python3
"""Benchmark of depot-api's uploads, run by hand: the same body POSTed by curl with a length and
chunked ("Transfer-Encoding: chunked"), in alternating pairs (3 by default) on one server.

Reported per upload: seconds, the server's CPU seconds and its write calls (the store writes each
body read it gets, so they count the reads); then the min/median/max of the chunked/sized time
ratios, and the server's peak thread count and peak RSS.

    tests/depot-api/bench_upload.py [--depot-api build/src/cmd/depot-api/depot-api]
                                    [--mib 64] [--pairs 3]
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
sys.path.insert(0, HERE)
import bench_depot  # noqa: E402
import program  # noqa: E402  (tests/lib, on the path through bench_depot)


def writes(pid):
    with open("/proc/%d/io" % pid) as f:
        return int(next(l for l in f if l.startswith("syscw:")).split()[1])


def upload(port, path, body, chunked):
    extra = ["-H", "Transfer-Encoding: chunked"] if chunked else []
    started = time.time()
    subprocess.run(["curl", "-s", "-S", "-f", "-o", "/dev/null", "-X", "POST", "-T", body] + extra +
                   ["http://127.0.0.1:%d%s" % (port, path)], check=True)
    return time.time() - started


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--depot-api", default=os.path.join(REPO, "build/src/cmd/depot-api/depot-api"))
    ap.add_argument("--mib", type=int, default=64)
    ap.add_argument("--pairs", type=int, default=3)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="depot-bench-up-")
    try:
        root = os.path.join(work, "root")
        os.makedirs(root)
        body = os.path.join(work, "body")
        with open(body, "wb") as f:
            for _ in range(args.mib):
                f.write(os.urandom(1 << 20))
        port = bench_depot.free_port()
        proc = bench_depot.start_depot(args.depot_api, root, port)
        sampler = program.Peak(proc.pid)
        sampler.start()
        ratios = []
        try:
            for i in range(args.pairs):
                seconds = {}
                for chunked in (False, True):
                    name = "chunked" if chunked else "sized"
                    w0 = writes(proc.pid)
                    (t, cpu, _) = bench_depot.measured(
                        proc.pid, lambda: upload(port, "/up/" + name, body, chunked))
                    w = writes(proc.pid) - w0
                    if os.path.getsize(os.path.join(root, "up", name)) != args.mib << 20:
                        raise SystemExit("the %s upload was not stored whole" % name)
                    seconds[name] = t
                    print("pair %d %-7s %.3f s (%.0f MiB/s), %.2f s CPU, %d writes (load %.1f)"
                          % (i + 1, name, t, args.mib / t, cpu, w, os.getloadavg()[0]))
                ratios.append(seconds["chunked"] / seconds["sized"])
            rss = program.status_value(proc.pid, "VmHWM") * 1024
        finally:
            peak_threads = sampler.end()
            bench_depot.stop(proc)
        print("chunked/sized time, min/median/max of %d pairs: %.2f/%.2f/%.2f (target: within 2)"
              % (len(ratios), min(ratios), statistics.median(ratios), max(ratios)))
        print("depot-api peak threads %d, peak RSS %.1f MiB"
              % (peak_threads, rss / (1 << 20)))
        return 0 if statistics.median(ratios) <= 2 else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
