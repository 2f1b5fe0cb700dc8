"""Black-box test of tsy-devices with callers that hold their calls: Range streams of a large
registry that are opened and never read take no thread, and every other call goes on.

CTest runs it in a network namespace of its own (tests/lib/in-netns), where the program's fixed
port 9047 is its own.

Environment: TSY_DEVICES_BIN (the program), TSY_DEVICES_STUBS (where the Python stubs are
generated), TSY_DEVICES_PROTO_ROOT (the schema root).
"""
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "lib"))
import tsydevices as h  # noqa: E402
import program  # noqa: E402
from program import Peak  # noqa: E402
from tsydevices import dgrpc, dpb, mpb, wait_until  # noqa: E402
import grpc  # noqa: E402

DEVICES = 10000
STREAMS = 64
ROUNDS = 20
# What each call of a round must be answered within: a bound for a loaded machine, not a speed.
ANSWER = 2.0


def threads(pid, own=False):
    """The threads of pid; with own, only those the program started itself (named after it),
    without the RPC framework's, whose pool keeps the threads it has started (up to its size)."""
    if not own:
        return program.status_value(pid, "Threads")
    return program.thread_names(pid).get("tsy-devices", 0)


def settled(pid, calm=3, limit=30):
    """The count of the program's own threads once it has not changed for calm seconds (idle
    threads linger 2 s)."""
    deadline = time.time() + limit
    last, since = threads(pid, own=True), time.time()
    while time.time() < deadline and time.time() - since < calm:
        time.sleep(0.25)
        now = threads(pid, own=True)
        if now != last:
            last, since = now, time.time()
    return last


class HeldStreamsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tsyd3-held-")
        h.write_records(self.dir, DEVICES)
        # No write during the test: the records stay as they were loaded. Leaks are still
        # checked, but allocations note their stacks the fast way: the load of the registry
        # then takes seconds, not minutes.
        asan = os.environ.get("ASAN_OPTIONS", "")
        env = {"ASAN_OPTIONS": asan + ":fast_unwind_on_malloc=1"} if asan else None
        self.prog = h.Program.debug(self.dir, "--flush-interval", "1h", env=env).connect(
            timeout=120)

    def tearDown(self):
        self.prog.kill()
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_range_streams_that_are_never_read_hold_no_thread_and_other_calls_go_on(self):
        prog, pid = self.prog, self.prog.proc.pid
        rest = settled(pid)
        # Small windows (no window growth), so that each stream stalls once a little is sent.
        held_channel = grpc.insecure_channel(h.ADDRESS, options=[("grpc.http2.bdp_probe", 0)])
        held = [dgrpc.DevicesStub(held_channel).Range(dpb.DevicesRange.Request(), timeout=300)
                for _ in range(STREAMS)]
        peak = Peak(pid)
        peak.start()
        try:
            # The streams reach the server and fill their queues.
            time.sleep(1)
            for n in range(ROUNDS):
                with self.subTest(round=n):
                    t = time.time()
                    status = prog.devices.Status(dpb.DevicesStatus.Request(), timeout=ANSWER)
                    self.assertTrue(status.ready)
                    loaded = prog.devices.Load(dpb.DevicesLoad.Request(id=h.record_id(n)),
                                               timeout=ANSWER)
                    self.assertEqual(loaded.device.id, h.record_id(n))
                    # One scan of a node that saw one of the devices.
                    scan = mpb.NmapScan(
                        updated=mpb.Updated(first=5000 + n, last=5500 + n), node=h.node(1),
                        request=mpb.NmapScan.Request(targets=["10.0.0.0/8"]),
                        response=mpb.NmapScan.Response(hosts=[h.host(h.ip(n), h.mac(n))]))
                    h.publish_scan(prog.devices, scan, timeout=ANSWER)
                    # Each of the three within ANSWER, the round within three times that.
                    self.assertLess(time.time() - t, 3 * ANSWER)
            # The streams are still open, unread (none was refused or ended).
            self.assertFalse(any(call.done() for call in held))
        finally:
            most = peak.end()
            for call in held:
                call.cancel()
            held_channel.close()
        cores = os.cpu_count() or 1
        self.assertLessEqual(most, 4 * cores + 64, "own threads at rest before: %d" % rest)
        # The program's threads back to rest once the streams are gone.
        wait_until(lambda: threads(pid, own=True) <= rest, timeout=30,
                   what="threads back to %d (now %d)" % (rest, threads(pid, own=True)))
        # A stream that reads gets every device.
        self.assertEqual(len(prog.range()), DEVICES)
        self.assertEqual(prog.stop(), 0)


if __name__ == "__main__":
    unittest.main()
