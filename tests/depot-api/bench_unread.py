#!/usr/bin/env python3
"""Measurement of answers that are never read, run by hand: depot-api under a limit of open files
(--nofile, 200:200 by default) gets --count connections (120 by default), each with a receive
buffer of 4 KiB set before it connects, each sending one GET of a 64 MiB object and never
reading. At each of the --at times (seconds after the GETs were sent) it reports depot-api's
open descriptors (/proc/<pid>/fd) and a fresh GET of a small object on a new connection:
answered (its status and latency) or not within --timeout seconds.

    tests/depot-api/bench_unread.py [--depot-api build/src/cmd/depot-api/depot-api]
                                    [--count 120] [--nofile 200:200] [--at 10 130 150 250]
                                    [--timeout 10] [-- <more depot-api options>]
"""
import argparse
import http.client
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import harness  # noqa: E402
import program  # noqa: E402  (on the path through harness)


def fresh_get(port, timeout):
    start = time.monotonic()
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        c.request("GET", "/small/a.txt")
        r = c.getresponse()
        r.read()
        return "%d in %.3f s" % (r.status, time.monotonic() - start)
    except OSError as e:
        return "no answer (%s after %.1f s)" % (type(e).__name__, time.monotonic() - start)
    finally:
        c.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--depot-api", default=os.path.join(REPO, "build/src/cmd/depot-api/depot-api"))
    ap.add_argument("--count", type=int, default=120)
    ap.add_argument("--nofile", default="200:200")
    ap.add_argument("--at", type=float, nargs="+", default=[10, 130, 150, 250])
    ap.add_argument("--timeout", type=float, default=10)
    ap.add_argument("extra", nargs="*")
    args = ap.parse_args()
    harness.BIN = args.depot_api
    soft, hard = (int(v) for v in args.nofile.split(":"))
    with harness.Program(*args.extra, nofile=(soft, hard)) as p:
        c = http.client.HTTPConnection("127.0.0.1", p.port, timeout=60)
        c.request("POST", "/big/obj", body=os.urandom(64 << 20))
        assert c.getresponse().read() == b"OK"
        c.close()
        c = http.client.HTTPConnection("127.0.0.1", p.port, timeout=60)
        c.request("POST", "/small/a.txt", body=b"a" * 100)
        assert c.getresponse().read() == b"OK"
        c.close()
        time.sleep(1)
        print("descriptors before: %d" % program.open_descriptors(p.proc.pid))
        held = []
        for _ in range(args.count):
            held.append(harness.unread_get(p.port, "/big/obj", timeout=10))
        start = time.monotonic()
        print("%d connections sent GET /big/obj (64 MiB) and read nothing" % len(held))
        for at in args.at:
            time.sleep(max(0.0, start + at - time.monotonic()))
            fds = program.open_descriptors(p.proc.pid)
            t = time.monotonic() - start
            print("%6.1f s: %3d descriptors; fresh GET: %s" % (t, fds, fresh_get(p.port,
                                                                              args.timeout)),
                  flush=True)
        for s in held:
            s.close()
        p.stop()


if __name__ == "__main__":
    main()
