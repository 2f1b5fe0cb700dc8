"""Memory and time of the largest publish tsy-devices takes (not run by CTest).

One Publish of as many hosts as one scan may carry, each of a MAC address of its own (every
host makes a device), with the debug store in a temporary folder. Reports the program's peak
RSS, the time the publish took, the time until every record is written, the stop and the next
start. TARGETS=n gives the scan's head (which every host's part keeps a copy of) n more targets
of TARGET_BYTES bytes each (default 1), HOSTNAMES=n gives every host n short host names: what
SERVICES=n gives every host n services: what the devices keep of the scan grows towards its
limit.

    TSY_DEVICES_BIN=build/src/cmd/tsy-devices/tsy-devices TSY_DEVICES_PROTO_ROOT=src \\
    tests/lib/in-netns python3 tests/tsy-devices/bench_cap.py
"""
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "lib"))
import bench_devices as bd  # noqa: E402
import program  # noqa: E402
import tsydevices as h  # noqa: E402
from tsydevices import dpb, mpb  # noqa: E402

HOSTS = int(os.environ.get("BENCH_HOSTS", "65536"))
TARGETS = int(os.environ.get("TARGETS", "0"))
TARGET_BYTES = int(os.environ.get("TARGET_BYTES", "1"))
HOSTNAMES = int(os.environ.get("HOSTNAMES", "0"))
SERVICES = int(os.environ.get("SERVICES", "0"))


def order():
    names = ["h%d" % k for k in range(HOSTNAMES)]
    services = [mpb.Nmap.Service(port=k + 1, protocol=mpb.Nmap.Service.PROTOCOL_TCP, name="ssh")
                for k in range(SERVICES)]
    hosts = [mpb.Nmap.Host(ip_address=bd.ip(i), mac_address=bd.mac(i), hostnames=names,
                           services=services) for i in range(HOSTS)]
    targets = ["10.0.0.0/16"] + ["t" * TARGET_BYTES] * TARGETS
    return mpb.NmapScan(updated=mpb.Updated(first=1000, last=1500), node=h.node(1),
                        request=mpb.NmapScan.Request(targets=targets),
                        response=mpb.NmapScan.Response(hosts=hosts))


def stored(p):
    return p.devices.Status(dpb.DevicesStatus.Request(), timeout=60).stats.backend.rw_store_count


def main():
    store = tempfile.mkdtemp(prefix="tsyd-cap-")
    try:
        p = h.Program.debug(store, "--flush-interval", "1s")
        sampler = program.Peak(p.proc.pid, every=0.01)
        sampler.start()
        p.connect(timeout=120)
        s = order()
        t = time.time()
        try:
            h.publish_scan(p.devices, s, timeout=600)
            answer = "ok"
        except h.grpc.RpcError as e:
            answer = "%s %s" % (e.code(), e.details())
        publish = time.time() - t
        t = time.time()
        while answer == "ok" and stored(p).success < HOSTS and time.time() - t < 600:
            time.sleep(0.2)
        written = time.time() - t
        t = time.time()
        rc = p.stop(timeout=600)
        stop = time.time() - t
        peak_threads = sampler.end()
        t = time.time()
        q = h.Program.debug(store)
        q.connect(timeout=600)
        start = time.time() - t
        loaded = len(q.range())
        q.stop(timeout=600)
        print("publish:     %d hosts (%d more targets of %d bytes, %d host names and %d services"
              " each; %d bytes) in %.2f s: %s" % (HOSTS, TARGETS, TARGET_BYTES, HOSTNAMES,
                                                  SERVICES, s.ByteSize(), publish, answer))
        print("written:     all records %.2f s after the answer" % written)
        print("peak RSS:    %.0f MB" % (sampler.hwm / 1024.0))
        print("peak threads: %d" % peak_threads)
        print("stop:        %.2f s (status %d)" % (stop, rc))
        print("next start:  %.2f s to ready, %d devices" % (start, loaded))
    finally:
        shutil.rmtree(store, ignore_errors=True)


if __name__ == "__main__":
    main()
