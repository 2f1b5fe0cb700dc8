"""Bench, run by hand: tsy-devices' scan job against --hung fake nodes whose Remote takes every
NmapScan call and never answers, and one node that answers (last in the appliance's node list).
Reports the program's peak thread count and peak RSS over --seconds, and how many times the
good node was scanned meanwhile.

    TSY_DEVICES_BIN=build/src/cmd/tsy-devices/tsy-devices TSY_DEVICES_PROTO_ROOT=src \\
        tests/lib/in-netns /usr/bin/python3 tests/tsy-devices3/bench_hung_nodes.py \\
        [--hung 300] [--seconds 120] [-- --nmap-scan-concurrency 256 --nmap-scan-rate 1s ...]

Arguments after "--" go to the program (a build without --nmap-scan-call-timeout takes the
others). Needs root (port 443 on 127.0.x.y; run it in a network namespace of its own, as above).
Not run by CTest.
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from stalled_test import Estate  # noqa: E402  (exits 77 without root)
from program import Peak  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--hung", type=int, default=300)
    ap.add_argument("--seconds", type=float, default=120)
    ap.add_argument("extra", nargs="*")
    args = ap.parse_args()
    estate = Estate(args.hung)
    prog = estate.program(*args.extra)
    try:
        prog.connect(timeout=60)
        start_good = estate.remote.counts()[0]
        peak = Peak(prog.pid)
        peak.start()
        time.sleep(args.seconds)
        peak_threads, peak_rss = peak.end(), peak.rss
        good, held, most_held = estate.remote.counts()
        print("hung=%d seconds=%g args=%s" % (args.hung, args.seconds, " ".join(args.extra)))
        print("peak threads: %d  peak RSS: %.1f MB  good-node scans: %d  calls held now: %d"
              " (most %d)" % (peak_threads, peak_rss / 1024, good - start_good, held, most_held))
        print("exit status at SIGTERM: %s" % prog.stop(timeout=60))
    finally:
        prog.kill()
        estate.stop()


if __name__ == "__main__":
    main()
