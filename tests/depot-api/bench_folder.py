#!/usr/bin/env python3
"""Benchmark of many uploads into one folder, run by hand: --count small objects (10,000 by
default) are posted to /many/<n> by --parallel clients at once (64, then 1 by default), each
on a kept-alive connection of its own, into a fresh depot-api with a fresh root folder.

Reported per run: the wall time and uploads per second, depot-api's CPU time per upload, its
peak thread count, its peak RSS (VmHWM) and its RSS after the uploads (VmRSS, a few seconds
after the last answer, when the server has given back what it no longer needs); the items of
/many/index.json must list every upload. "RSS before" is taken after the prefill.

    tests/depot-api/bench_folder.py [--depot-api build/src/cmd/depot-api/depot-api]
                                    [--count 10000] [--parallel 64 1] [--size 100]
                                    [--prefill 0]

With --prefill N the folder first gets N other objects (64 at a time, not measured), so that
the measured uploads show the cost of a rewrite of a folder of that size.
"""
import argparse
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lib"))
import program  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def upload_all(port, keys, parallel, body):
    """Posts body under each key, parallel at a time; answers the failures."""
    keys = iter(keys)
    lock = threading.Lock()
    failures = []

    def client():
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
        while True:
            with lock:
                key = next(keys, None)
            if key is None:
                break
            c.request("POST", key, body=body)
            r = c.getresponse()
            if r.read() != b"OK" or r.status != 200:
                failures.append((key, r.status))
        c.close()

    clients = [threading.Thread(target=client) for _ in range(parallel)]
    for t in clients:
        t.start()
    for t in clients:
        t.join()
    return failures


def run(binary, count, parallel, size, prefill):
    root = tempfile.mkdtemp(prefix="depot-bench-folder-")
    port = free_port()
    proc = subprocess.Popen([binary, "--listen-address", "127.0.0.1:%d" % port,
                             "--root-path", root], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        deadline = time.time() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.time() > deadline or proc.poll() is not None:
                    raise SystemExit("depot-api did not listen")
                time.sleep(0.05)
        body = b"x" * size
        failures = upload_all(port, ("/many/p%05d" % n for n in range(prefill)), 64, body)
        rss_before = program.status_value(proc.pid, "VmRSS")
        peak = program.Peak(proc.pid)
        peak.start()
        cpu = program.cpu_seconds(proc.pid)
        started = time.monotonic()
        failures += upload_all(port, ("/many/%05d" % n for n in range(count)), parallel, body)
        seconds = time.monotonic() - started
        cpu = program.cpu_seconds(proc.pid) - cpu
        time.sleep(3)
        threads = peak.end()
        rss_after = program.status_value(proc.pid, "VmRSS")
        rss_peak = program.status_value(proc.pid, "VmHWM")
        with open(os.path.join(root, "many", "index.json")) as f:
            items = len(json.load(f)["items"])
        if failures or items != count + prefill:
            raise SystemExit("failed uploads %s, %d items listed" % (failures[:5], items))
        print("%d uploads (after %d), %d at a time: %.1f s (%.0f/s), %.2f ms CPU per upload; "
              "peak threads %d; RSS before %.1f MiB, peak %.1f MiB, after %.1f MiB"
              % (count, prefill, parallel, seconds, count / seconds, 1000 * cpu / count, threads,
                 rss_before / 1024, rss_peak / 1024, rss_after / 1024))
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        shutil.rmtree(root, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--depot-api", default=os.path.join(REPO, "build/src/cmd/depot-api/depot-api"))
    ap.add_argument("--count", type=int, default=10000)
    ap.add_argument("--parallel", type=int, nargs="+", default=[64, 1])
    ap.add_argument("--size", type=int, default=100)
    ap.add_argument("--prefill", type=int, default=0)
    args = ap.parse_args()
    print("load average %.1f" % os.getloadavg()[0])
    for p in args.parallel:
        run(args.depot_api, args.count, p, args.size, args.prefill)


if __name__ == "__main__":
    main()
