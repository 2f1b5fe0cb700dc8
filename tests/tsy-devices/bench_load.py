"""Load benchmark of tsy-devices (not run by CTest): many calls at once.

Starts the program with the debug store and 2,000 stored devices, then sends 2,000 Publish
calls and 2,000 Load calls at the same time, all in flight together, and reports whether every
call was answered, the peak thread count of the program during the wave against its count at
rest before and after, and the time the wave took; three waves, so that what the first leaves
behind (the RPC framework keeps the threads its own pool started) shows as bounded.

    TSY_DEVICES_BIN=build/src/cmd/tsy-devices/tsy-devices TSY_DEVICES_PROTO_ROOT=src \
    tests/lib/in-netns python3 tests/tsy-devices/bench_load.py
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
from tsydevices import dpb  # noqa: E402

CALLS = int(os.environ.get("BENCH_CALLS", "2000"))
WAVES = int(os.environ.get("BENCH_WAVES", "3"))


def names(pid):
    """Thread names of the program, counted: shows whose threads stay after a wave."""
    return " ".join("%s=%d" % kv for kv in sorted(program.thread_names(pid).items()))


def settle(pid, limit=60, calm=8):
    """The thread count once it has not changed for calm seconds (the flush interval and the
    idle threads' linger pass in that time), waiting at most limit seconds."""
    deadline = time.time() + limit
    last = program.status_value(pid, "Threads")
    since = time.time()
    while time.time() < deadline:
        time.sleep(0.5)
        now = program.status_value(pid, "Threads")
        if now != last:
            last, since = now, time.time()
        elif time.time() - since >= calm:
            break
    return last


def main():
    bd.DEVICES = CALLS
    store = tempfile.mkdtemp(prefix="tsyd-load-")
    try:
        bd.write_records(store)
        p = h.Program.debug(store)
        p.connect(timeout=120)
        pid = p.proc.pid
        rest_before = settle(pid)
        names_before = names(pid)

        ids = [h.record_id(i) for i in range(CALLS)]
        results = []
        for wave in range(WAVES):
            sampler = program.Peak(pid, every=0.01)
            sampler.start()
            t = time.time()
            futures = []
            for k in range(CALLS):
                req = dpb.DevicesPublish.Request(nmap_scan=bd.scan(k + wave * CALLS))
                futures.append(p.devices.Publish.future(req, timeout=120))
                futures.append(p.devices.Load.future(dpb.DevicesLoad.Request(id=ids[k]), timeout=120))
            answered = failed = 0
            codes = {}
            for f in futures:
                try:
                    f.result()
                    answered += 1
                except Exception as e:  # noqa: BLE001 - every failure is counted by its code
                    failed += 1
                    code = e.code().name if hasattr(e, "code") else type(e).__name__
                    codes[code] = codes.get(code, 0) + 1
            took = time.time() - t
            peak = sampler.end()
            results.append((answered, failed, codes, took, peak, sampler.hwm, settle(pid)))
        names_after = names(pid)
        if os.environ.get("BENCH_DUMP"):
            os.system("gdb -p %d -batch -ex 'thread apply all bt 8' > %s 2>&1" %
                      (pid, os.environ["BENCH_DUMP"]))
        rc = p.stop(timeout=120)
        cores = os.cpu_count() or 1
        print("calls in flight:      %d Publish + %d Load per wave" % (CALLS, CALLS))
        print("threads at rest:      %d before the first wave" % rest_before)
        for i, (answered, failed, codes, took, peak, rss, rest) in enumerate(results):
            print("wave %d:               %d answered, %d failed %s in %.2f s; peak threads %d "
                  "(limit 4 x %d cores + 64 = %d), peak RSS %.0f MB, threads at rest after %d" %
                  (i + 1, answered, failed, codes or "", took, peak, cores, 4 * cores + 64,
                   rss / 1024.0, rest))
        print("thread names at rest before: %s" % names_before)
        print("thread names at rest after:  %s" % names_after)
        print("exit status:          %d" % rc)
    finally:
        shutil.rmtree(store, ignore_errors=True)


if __name__ == "__main__":
    main()
