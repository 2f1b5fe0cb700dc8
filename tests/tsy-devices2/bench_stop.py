"""Bench, run by hand: N rounds of start, scan and stop of tsy-devices under CPU load, counting
the rounds that do not end cleanly. A round starts the program on the chosen store against the
fake appliance, fake nodes and (cvdb) a MariaDB server, waits until the sweep's devices are
stored, and stops it with SIGTERM. A crash is an exit status other than 0 (a signal shows as
-6, -11, ...) or a sanitizer or allocator report in the log ("ERROR: AddressSanitizer",
"runtime error:", "double free", ...); a hang is a program still running --stop-timeout seconds
after SIGTERM: its threads are dumped with gdb (into --out) and it is killed.

    TSY_DEVICES_BIN=build-asan/src/cmd/tsy-devices/tsy-devices TSY_DEVICES_PROTO_ROOT=src \\
        tests/lib/in-netns /usr/bin/python3 tests/tsy-devices2/bench_stop.py \\
        [--rounds 200] [--store cvdb|tollan] [--load 8] [--stop-timeout 30] [--out DIR]

Needs root (port 443 on 127.0.0.x; run it in a network namespace of its own, as above, so that
it meets no other test's ports). --load N runs N busy loops beside it (default: one per core),
stopped by their pids at the end. Not run by CTest.
"""
import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers as p  # noqa: E402
from peers import mpb  # noqa: E402

A, B, D = "127.0.0.2", "127.0.0.3", "::1"
REPORTS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "double free",
           "corrupted", "SEGV", "terminate called", "ThreadSanitizer")


def host(ip, mac):
    return mpb.Nmap.Host(ip_address=ip, mac_address=mac)


def busy_loops(n):
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(n)]


def setup(args):
    certs = p.Certs([A, B, D])
    nodes = p.Nodes(certs, [A, B, D], hosts={
        A: [host("192.168.2.20", "aa:bb:cc:00:00:01"), host("192.168.2.30", "aa:bb:cc:00:00:02")],
        B: [host("192.168.7.40", "aa:bb:cc:00:00:03")],
        D: [host("192.168.8.50", "aa:bb:cc:00:00:04")],
    })
    for a in (A, B, D):
        nodes.set_node(a, [{"name": "lan", "physifs": ["system_net_physifs-1"]}],
                       [p.static_conn("system_net_physifs-1", "192.168.9.1", "255.255.255.0")])
    app = p.Appliance(certs)
    app.nodes([p.corvath_node(1, A), p.corvath_node(2, B), p.corvath_node(3, D)])
    db = p.MariaDB() if args.store == "cvdb" else None
    return certs, nodes, app, db


def stored_since(app, db, since):
    """Records written since the time: rows modified (cvdb) or files posted (tollan)."""
    if db is not None:
        rows = db.sql("select count(*) from corvath.files where namespace='tsy-devices'"
                      " and modified_at > %d" % int(since * 1e9))
        return int(rows[0][0])
    return sum(e["body"].count('name="tsy-devices"') for e in app.requests("POST", "/api/v3/files")
               if e["time"] > since)


def one_round(args, certs, app, db, n):
    extra = ["--backend-type", args.store, "--backend-rate", "200ms", "--flush-interval", "200ms",
             "--nmap-scan-limit", "5s"]
    if db is not None:
        extra += ["--backend-dsn", db.dsn]
    since = time.time()
    prog = p.Program.appliance(certs, app.host, *extra)
    try:
        prog.connect(timeout=60)
        p.wait_until(lambda: len(prog.range()) >= 4, 60, "devices")
        p.wait_until(lambda: stored_since(app, db, since) >= 4, 60, "records stored")
        time.sleep(args.run_time)
        prog.signal(signal.SIGTERM)
        try:
            prog.proc.communicate(timeout=args.stop_timeout)
        except subprocess.TimeoutExpired:
            dump = p.program.thread_dump(prog.pid)
            path = os.path.join(args.out, "hang-%03d.txt" % n)
            with open(path, "w") as f:
                f.write(dump + "\n---- log tail ----\n" + prog.tail(60) + "\n")
            prog.kill()
            return "hang", path
        rc = prog.proc.returncode
        log = prog.log()
        found = [r for r in REPORTS if r in log]
        if rc != 0 or found:
            path = os.path.join(args.out, "crash-%03d.log" % n)
            with open(path, "w") as f:
                f.write("status %d\n" % rc + log)
            return "crash", "%s (status %d%s)" % (path, rc, ", " + ", ".join(found) if found else "")
        return "ok", ""
    except AssertionError as e:
        path = os.path.join(args.out, "setup-%03d.log" % n)
        with open(path, "w") as f:
            f.write("%s\n%s" % (e, prog.log()))
        return "no-start", path
    finally:
        prog.kill()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=200)
    ap.add_argument("--store", choices=("cvdb", "tollan"), default="cvdb")
    ap.add_argument("--load", type=int, default=os.cpu_count() or 1)
    ap.add_argument("--stop-timeout", type=float, default=30)
    ap.add_argument("--run-time", type=float, default=0.3, help="seconds between scan and stop")
    ap.add_argument("--out", default=None)
    args = ap.parse_args()
    args.out = args.out or tempfile.mkdtemp(prefix="tsyd-bench-stop-")
    os.makedirs(args.out, exist_ok=True)

    certs, nodes, app, db = setup(args)
    loops = busy_loops(args.load)
    counts = {"ok": 0, "crash": 0, "hang": 0, "no-start": 0}
    stops = []
    started = time.time()
    try:
        for n in range(1, args.rounds + 1):
            t = time.time()
            kind, what = one_round(args, certs, app, db, n)
            counts[kind] += 1
            stops.append(time.time() - t)
            if kind != "ok":
                print("round %d: %s %s" % (n, kind, what), flush=True)
            elif n % 10 == 0:
                print("round %d: %s" % (n, counts), flush=True)
    finally:
        for lp in loops:
            lp.kill()
            lp.wait()
        nodes.stop()
        app.stop()
        if db is not None:
            db.remove()
        certs.remove()
    print("store=%s rounds=%d load=%d wall=%.0fs" % (args.store, args.rounds, args.load,
                                                     time.time() - started))
    print("ok=%(ok)d crash=%(crash)d hang=%(hang)d no-start=%(no-start)d" % counts)
    print("round seconds: median %.2f, max %.2f; reports in %s" %
          (sorted(stops)[len(stops) // 2], max(stops), args.out))
    return 0 if counts["ok"] == args.rounds else 1


if __name__ == "__main__":
    sys.exit(main())
