"""Benchmark of tsy-devices with the debug store (not run by CTest).

Loads 20,000 device records from the debug store, publishes 1,000 scans of 20 hosts each over
gRPC, streams a Range of every device while the records changed by the publishes are being
written and again once they are all written, and reports time to ready, publish throughput,
Range times, peak threads and peak RSS of the program. The Range is read by the C++ client of
TSY_DEVICES_RANGE_CLIENT when it is given (a Python client spends ~100 us a message), else in
Python.

    TSY_DEVICES_BIN=build/src/cmd/tsy-devices/tsy-devices \
    TSY_DEVICES_RANGE_CLIENT=build/tests/tsy-devices/tsy_devices_range_client \
    TSY_DEVICES_PROTO_ROOT=src tests/lib/in-netns python3 tests/tsy-devices/bench_devices.py
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "lib"))
import program  # noqa: E402
import tsydevices as h  # noqa: E402
from tsydevices import dpb, ip, mac, mpb  # noqa: E402

DEVICES = int(os.environ.get("BENCH_DEVICES", "20000"))
SCANS = int(os.environ.get("BENCH_SCANS", "1000"))
HOSTS = 20
NODES = 50


def write_records(path):
    h.write_records(path, DEVICES, NODES)


def timed_range(stub):
    """(devices, seconds) of one Range of every device."""
    client = os.environ.get("TSY_DEVICES_RANGE_CLIENT")
    if client:
        out = subprocess.run([client, h.ADDRESS], capture_output=True, text=True, timeout=180, check=True)
        m = re.search(r"range: (\d+) devices in ([0-9.]+) s", out.stdout)
        return int(m.group(1)), float(m.group(2))
    t = time.time()
    n = sum(1 for _ in stub.Range(dpb.DevicesRange.Request(), timeout=60))
    return n, time.time() - t


def scan(k):
    node = k % NODES + 1
    ref = mpb.Node.Reference(id="nodes-%d" % node, mac_address="02:00:00:00:00:%02x" % node,
                             ip_address="10.250.0.%d" % node)
    hosts = []
    for j in range(HOSTS):
        i = (k * HOSTS + j) % DEVICES
        hosts.append(mpb.Nmap.Host(ip_address=ip(i), mac_address=mac(i), hostnames=["dev%d" % i],
                                   services=[mpb.Nmap.Service(port=22, protocol=mpb.Nmap.Service.PROTOCOL_TCP, name="ssh"),
                                             mpb.Nmap.Service(port=80, protocol=mpb.Nmap.Service.PROTOCOL_TCP, name="http")]))
    return mpb.NmapScan(updated=mpb.Updated(first=2000 + k, last=2500 + k), node=ref,
                        request=mpb.NmapScan.Request(targets=["10.0.0.0/8"]),
                        response=mpb.NmapScan.Response(hosts=hosts))


def main():
    store = tempfile.mkdtemp(prefix="tsyd-bench-")
    try:
        write_records(store)
        started = time.time()
        p = h.Program.debug(store)
        sampler = program.Peak(p.proc.pid, every=0.01)
        sampler.start()
        p.connect(timeout=120)
        ready = time.time() - started

        orders = [scan(k) for k in range(SCANS)]
        t = time.time()
        for s in orders:
            h.publish_scan(p.devices, s)
        publish = time.time() - t

        # Once the records changed by the publishes are being written (flush interval 5 s).
        deadline = time.time() + 60
        while time.time() < deadline:
            c = p.devices.Status(dpb.DevicesStatus.Request()).stats.backend.rw_store_count
            if c.pending + c.success > 0:
                break
            time.sleep(0.02)
        n, rng = timed_range(p.devices)
        c = p.devices.Status(dpb.DevicesStatus.Request()).stats.backend.rw_store_count
        written_during = c.success

        # Again once the records written after the publishes (flush interval 5 s) are stored.
        deadline = time.time() + 60
        last = -1
        while time.time() < deadline:
            c = p.devices.Status(dpb.DevicesStatus.Request()).stats.backend.rw_store_count
            if c.pending == 0 and c.success == last:
                break
            last = c.success
            time.sleep(1)
        n2, rest = timed_range(p.devices)
        rc = p.stop(timeout=120)
        peak_threads = sampler.end()
        print("devices loaded:       %d" % DEVICES)
        print("time to ready:        %.2f s" % ready)
        print("publish:              %d scans x %d hosts in %.2f s = %.0f scans/s" %
              (SCANS, HOSTS, publish, SCANS / publish))
        print("range:                %d devices in %.2f s (while records are written: %d written by its end)" %
              (n, rng, written_during))
        print("range at rest:        %d devices in %.2f s (%d records written)" % (n2, rest, last))
        print("peak threads:         %d" % peak_threads)
        print("peak RSS:             %.0f MB" % (sampler.hwm / 1024.0))
        print("exit status:          %d" % rc)
    finally:
        shutil.rmtree(store, ignore_errors=True)


if __name__ == "__main__":
    main()
