"""Benchmark: a wave of new devices from one scan with the tollan store on the fake appliance.
Publishes one scan of 5,000 hosts (a new device each) and reports how long the publish took,
how many POSTs stored the new records and when the last was stored (flush interval 1 s), how
long Publish calls took while the wave was being written (one of new hosts, one of hosts of the
wave), and the program's peak thread count and RSS.

    TSY_DEVICES_BIN=build/src/cmd/tsy-devices/tsy-devices TSY_DEVICES_PROTO_ROOT=src \\
        tests/lib/in-netns /usr/bin/python3 tests/tsy-devices2/bench_wave.py [--devices 5000]

Not run by CTest.
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers as p  # noqa: E402
from peers import mpb  # noqa: E402
import program  # noqa: E402  (tests/lib, on the path through peers)


def scan(node, first, hosts):
    ref = mpb.Node.Reference(id="nodes-%d" % node, mac_address="02:00:00:00:00:%02x" % node,
                             ip_address="10.250.0.%d" % node)
    return mpb.NmapScan(updated=mpb.Updated(first=first, last=first + 500), node=ref,
                        request=mpb.NmapScan.Request(targets=["10.0.0.0/8"]),
                        response=mpb.NmapScan.Response(hosts=hosts))


def host(i, tag=0xaa):
    return mpb.Nmap.Host(ip_address="10.%d.%d.%d" % (i >> 16 & 255, i >> 8 & 255, i & 255),
                         mac_address="%02x:00:00:%02x:%02x:%02x" % (tag, i >> 16 & 255, i >> 8 & 255, i & 255),
                         services=[mpb.Nmap.Service(port=22, protocol=mpb.Nmap.Service.PROTOCOL_TCP, name="ssh")])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--devices", type=int, default=5000)
    args = ap.parse_args()

    certs = p.Certs(["127.0.0.1"])
    app = p.Appliance(certs)
    app.nodes([])
    prog = p.Program.appliance(certs, app.host, "--backend-type", "tollan", "--backend-rate", "1s",
                               "--flush-interval", "1s")
    try:
        prog.connect()
        from peers import dpb  # noqa: E402
        first = program.status_value(prog.proc.pid, "Threads")
        sampler = program.Peak(prog.proc.pid, every=0.01)
        sampler.start()
        wave = scan(1, 1000, [host(i) for i in range(args.devices)])
        t0 = time.time()
        prog.devices.Publish(dpb.DevicesPublish.Request(nmap_scan=wave), timeout=120)
        published = time.time() - t0

        # Publish calls while the wave is written: once the first POST has come.
        p.wait_until(lambda: app.requests("POST", "/api/v3/files"), 30, "first post")
        t = time.time()
        prog.devices.Publish(dpb.DevicesPublish.Request(nmap_scan=scan(2, 2000, [host(i, 0xbb) for i in range(20)])),
                             timeout=60)
        during_new = time.time() - t
        t = time.time()
        prog.devices.Publish(dpb.DevicesPublish.Request(nmap_scan=scan(3, 3000, [host(i) for i in range(20)])),
                             timeout=60)
        during_wave = time.time() - t
        posts_at_second = len(app.requests("POST", "/api/v3/files"))

        p.wait_until(lambda: len(app.files()) >= args.devices, 120, "records stored")
        stored = time.time() - t0
        peak = max(first, sampler.end())
        posts = app.requests("POST", "/api/v3/files")
        wave_posts = [e for e in posts if e["time"] <= t0 + stored]
        print("devices=%d publish_seconds=%.2f" % (args.devices, published))
        print("stored_seconds=%.2f (from the publish; flush interval 1 s) posts=%d" % (stored, len(wave_posts)))
        print("publish_during_wave_new_hosts_ms=%.0f publish_during_wave_wave_hosts_ms=%.0f "
              "(posts by then: %d)" % (during_new * 1000, during_wave * 1000, posts_at_second))
        print("threads_peak=%d rss_peak_mb=%.0f" % (peak, sampler.rss_kb / 1024.0))
    finally:
        prog.kill()
        app.stop()
        certs.remove()


if __name__ == "__main__":
    main()
