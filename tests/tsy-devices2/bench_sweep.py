"""Benchmark: one scan sweep of tsy-devices over many fake nodes (default 500) with the tollan
store on the fake appliance and fake Remotes that answer at once. Reports the sweep time (from
the restart of the job until its status reads success) and the program's peak thread count.

    TSY_DEVICES_BIN=build/src/cmd/tsy-devices/tsy-devices TSY_DEVICES_PROTO_ROOT=src \\
        /usr/bin/python3 tests/tsy-devices2/bench_sweep.py [--nodes 500] [--concurrency 256]

Needs root (port 443 on 127.1.x.y). Not run by CTest.
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers as p  # noqa: E402
from peers import jmpb, jpb, mpb  # noqa: E402
import program  # noqa: E402  (tests/lib, on the path through peers)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=500)
    ap.add_argument("--concurrency", type=int, default=256)
    args = ap.parse_args()

    addrs = ["127.1.%d.%d" % (i // 250, i % 250 + 1) for i in range(args.nodes)]
    certs = p.Certs(addrs)
    app = p.Appliance(certs)
    # One Remote serves every node address; each answer shows a host with a MAC of its own.
    counter = iter(range(1 << 20))

    def hosts(_):
        i = next(counter)
        return [mpb.Nmap.Host(ip_address="192.168.%d.%d" % (i // 250, i % 250 + 1),
                              mac_address="02:aa:00:00:%02x:%02x" % (i // 256, i % 256))]
    nodes = p.Nodes(certs, addrs, hosts=hosts, bind_all=True)
    zones = [{"name": "lan", "physifs": ["system_net_physifs-1"]}]
    for a in addrs:
        nodes.set_node(a, zones, [p.static_conn("system_net_physifs-1", "192.168.10.1", "255.255.255.0")])
    with nodes.lock:
        nodes.scans["0.0.0.0"] = []
    app.nodes([])
    prog = p.Program.appliance(certs, app.host, "--backend-type", "tollan", "--backend-rate", "1s",
                               "--nmap-scan-rate", "1h", "--nmap-scan-concurrency", str(args.concurrency))
    try:
        prog.connect()
        # The job runs once it has read the (empty) node list: a restart is taken from then on.
        p.wait_until(lambda: app.requests("GET", "/api/v3.7/nodes"), what="scan job")
        idle_threads = program.status_value(prog.proc.pid, "Threads")
        app.nodes([p.corvath_node(i + 1, a) for i, a in enumerate(addrs)])

        sampler = program.Peak(prog.proc.pid, every=0.01)
        sampler.start()
        t0 = time.time()
        prog.job.DeleteJob(jpb.NmapScanDeleteJobRequest(), timeout=10)
        p.wait_until(lambda: prog.get_job().status != jmpb.NmapScanJob.STATUS_RUNNING, 300, "sweep")
        sweep = time.time() - t0
        status = jmpb.NmapScanJob.Status.Name(prog.get_job().status)
        print("sweep ended after %.2f s: %s, %d devices, %d scans" %
              (sweep, status, len(prog.range()), len(nodes.scans_of("0.0.0.0"))), flush=True)
        errors = prog.lines("error")
        for line in sorted(set(e[:300] for e in errors))[:6]:
            print("  " + line, flush=True)
        p.wait_until(lambda: len(prog.range()) >= args.nodes, 60, "devices")
        stored_at = time.time() - t0
        p.wait_until(lambda: len(app.files()) >= args.nodes, 120, "records stored")
        files_at = time.time() - t0
        time.sleep(0.5)
        peak = max(idle_threads, sampler.end())
        posts = len(app.requests("POST", "/api/v3/files"))
        print("nodes=%d concurrency=%d status=%s" % (args.nodes, args.concurrency, status))
        print("sweep_seconds=%.2f devices_seconds=%.2f stored_seconds=%.2f posts=%d" %
              (sweep, stored_at, files_at, posts))
        print("threads_idle=%d threads_peak=%d scans=%d" %
              (idle_threads, peak, len(nodes.scans_of("0.0.0.0"))))
        print("rss_peak_mb=%.0f" % (sampler.rss / 1024.0))
        print("program threads after the sweep=%d" % program.status_value(prog.proc.pid, "Threads"))
    finally:
        prog.kill()
        nodes.stop()
        app.stop()
        certs.remove()


if __name__ == "__main__":
    main()
