"""Black-box tests of tsy-devices with peers that take a request and never answer it: the
appliance's file store (during the initial load, and under the writes of a stop), the nodes'
Remote (the scan job's NmapScan calls), and callers of the job service while no job runs.

CTest runs it in a network namespace of its own (tests/lib/in-netns), where the program's fixed
port 9047 and the fake nodes' ports 443 and 9045 on 127.0.0.x are its own. It needs root
(skipped with status 77 otherwise): the fake nodes listen on port 443.

Environment: TSY_DEVICES_BIN (the program), TSY_DEVICES_STUBS (where the Python stubs are
generated), TSY_DEVICES_PROTO_ROOT (the schema root).
"""
import os
import sys

SKIP = 77
if os.geteuid() != 0:
    print("SKIP: these tests need root (port 443, a network namespace)")
    sys.exit(SKIP)

import time  # noqa: E402
import unittest  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tsy-devices2"))
import peers as p  # noqa: E402
from peers import dpb, jpb, mpb  # noqa: E402
import grpc  # noqa: E402
from tsydevices import node  # noqa: E402

# The gate of the fake appliance's answers that never come (opened only at the end of a test).
NEVER = "never"


def hang(app, method, path):
    """Every request of method to path waits at the appliance, unanswered, until the test ends."""
    app.script({"method": method, "path": path, "repeat": True,
                "responses": [{"gate": NEVER, "hold_limit": 3600}]})


def release(app):
    """Lets the held answers go, so that the appliance's threads end with it."""
    app.call("POST", "/open", {"gate": NEVER})


class Base(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = p.Certs(["127.0.0.2"])

    @classmethod
    def tearDownClass(cls):
        cls.certs.remove()

    def setUp(self):
        self.app = p.Appliance(self.certs)
        self.addCleanup(self.app.stop)
        self.addCleanup(release, self.app)

    def tollan(self, *extra, connect=True):
        prog = p.Program.appliance(self.certs, self.app.host, "--backend-type", "tollan",
                                   "--backend-rate", "200ms", *extra)
        self.addCleanup(prog.kill)
        return prog.connect() if connect else prog


class StalledStoreTest(Base):
    """The appliance's file store takes the request and never answers."""

    def publish(self, prog, n):
        hosts = [mpb.Nmap.Host(ip_address="10.0.0.%d" % i, mac_address="aa:bb:cc:00:00:%02x" % i)
                 for i in range(1, n + 1)]
        prog.devices.Publish(dpb.DevicesPublish.Request(nmap_scan=mpb.NmapScan(
            updated=mpb.Updated(first=1000, last=1500), node=node(1),
            request=mpb.NmapScan.Request(targets=["10.0.0.0/24"]),
            response=mpb.NmapScan.Response(hosts=hosts))), timeout=30)

    def test_stop_ends_within_the_final_writes_limit_and_names_what_was_not_stored(self):
        # The records' own writes are under way when the stop comes (a short flush interval),
        # or only the stop writes them (a long one): either way the stop ends once the final
        # writes' limit (30 s) has passed, not when the appliance answers.
        for flush in ("200ms", "1h"):
            with self.subTest(flush=flush):
                self.app.reset()
                prog = self.tollan("--flush-interval", flush)
                hang(self.app, "POST", "/api/v3/files")
                self.publish(prog, 50)
                if flush == "200ms":
                    p.wait_until(lambda: self.app.requests("POST", "/api/v3/files"), timeout=30,
                                 what="a post held by the appliance")
                started = time.monotonic()
                self.assertEqual(prog.stop(timeout=90), 1)
                self.assertLess(time.monotonic() - started, 75)
                self.assertIn('msg="run error" error="device.Manager 50 device records not '
                              'stored at stop"', prog.log())
                release(self.app)

    def test_stop_during_the_initial_load_ends_it_with_its_error(self):
        hang(self.app, "GET", "/api/v3/files")
        prog = self.tollan(connect=False)
        prog.wait_log("starting initial range", timeout=30)
        p.wait_until(lambda: self.app.requests("GET", "/api/v3/files"), timeout=30,
                     what="the load's read held by the appliance")
        time.sleep(3)
        self.assertEqual(prog.stop(timeout=30), 0)  # a stop, not a failure of the program
        (line,) = prog.lines('msg="initial range error"')
        self.assertIn("context canceled", line)
        self.assertIn("loaded=0", line)
        self.assertIn('msg="stopping tsy-devices"', prog.log())


class ReadOnlyJobTest(Base):
    """No scan job runs while the store is read-only: restarts of it are refused at once and hold
    nothing, so the job's status and the other calls still answer."""

    def test_restarts_without_a_deadline_are_unavailable_at_once_and_status_answers(self):
        self.app.secondary(True)
        prog = self.tollan()
        prog.wait_log('msg="nmap scan disabled" mode=ro', timeout=30)
        # Twice the call pool's threads, none with a deadline: each would wait for a job that
        # is not there.
        calls = [prog.job.DeleteJob.future(jpb.NmapScanDeleteJobRequest()) for _ in range(32)]
        try:
            for call in calls:
                with self.assertRaises(grpc.RpcError) as cm:
                    call.result(timeout=20)
                self.assertEqual(cm.exception.code(), grpc.StatusCode.UNAVAILABLE)
                self.assertEqual(cm.exception.details(), "job: the scan job is not running")
        finally:
            for call in calls:
                call.cancel()
        self.assertEqual(prog.job.GetJob(jpb.NmapScanGetJobRequest(), timeout=10).job.status,
                         p.jmpb.NmapScanJob.STATUS_UNKNOWN)
        self.assertTrue(prog.devices.Status(dpb.DevicesStatus.Request(), timeout=10).ready)
        self.assertEqual(prog.stop(), 0)


if __name__ == "__main__":
    unittest.main()
