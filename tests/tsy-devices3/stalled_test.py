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

import concurrent.futures  # noqa: E402
import shutil  # noqa: E402
import tempfile  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402
import unittest  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tsy-devices2"))
import peers as p  # noqa: E402
from peers import dpb, jpb, mpb  # noqa: E402
from program import Peak  # noqa: E402
from hold import HeldThread, thread_running  # noqa: E402
import grpc  # noqa: E402
from tsydevices import node  # noqa: E402
from pellix.tessary import remote_pb2_grpc as rgrpc  # noqa: E402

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

    def test_stop_ends_within_its_own_bound_when_the_final_writes_never_hear_back(self):
        # Something holds the process's timer thread at the stop (the test, here): the final
        # writes' 30 s deadline never comes, and the appliance never answers. The manager's own
        # wait, on the steady clock, ends the stop: 30 s and its 5 s margin, the records counted.
        prog = self.tollan("--flush-interval", "1h")
        hang(self.app, "POST", "/api/v3/files")
        self.publish(prog, 50)
        held = HeldThread(prog.pid, thread_running(prog.pid, "base/timer.cc"))
        self.addCleanup(held.release)
        started = time.monotonic()
        self.assertEqual(prog.stop(timeout=90), 1)
        took = time.monotonic() - started
        self.assertGreaterEqual(took, 35)
        self.assertLess(took, 60)  # 35 s and a loaded machine's slack
        self.assertIn('msg="run error" error="device.Manager 50 device records not '
                      'stored at stop"', prog.log())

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


# The scan target of the node that answers; every other node takes its call and never answers.
GOOD_SUBNET = "192.168.200.1/24"


class HangingRemote(rgrpc.RemoteServicer):
    """Remote on 0.0.0.0:9045 for every fake node: a scan of GOOD_SUBNET is answered with one
    host at once; any other call is held until its caller gives it up."""

    def __init__(self, most_calls):
        self.lock = threading.Lock()
        self.good = 0  # scans of GOOD_SUBNET answered
        self.held = 0  # calls held now
        self.most_held = 0
        self.server = grpc.server(concurrent.futures.ThreadPoolExecutor(max_workers=most_calls + 16))
        rgrpc.add_RemoteServicer_to_server(self, self.server)
        self.server.add_insecure_port("0.0.0.0:9045")
        self.server.start()

    def NmapScan(self, request, context):
        if list(request.targets) == [GOOD_SUBNET]:
            with self.lock:
                self.good += 1
            return mpb.NmapScan.Response(hosts=[mpb.Nmap.Host(ip_address="192.168.200.20",
                                                              mac_address="aa:bb:cc:00:02:01")])
        gone = threading.Event()
        context.add_callback(gone.set)
        with self.lock:
            self.held += 1
            self.most_held = max(self.most_held, self.held)
        gone.wait(600)
        with self.lock:
            self.held -= 1
        return mpb.NmapScan.Response()

    def counts(self):
        with self.lock:
            return self.good, self.held, self.most_held

    def stop(self):
        self.server.stop(0)


def node_address(n):
    """The cvvpn address of the n-th fake node (from 1)."""
    return "127.0.%d.%d" % (1 + n // 250, 1 + n % 250)


class Estate:
    """hung fake nodes that take their NmapScan calls and never answer, then one that answers
    (the last of the appliance's node list), with their REST APIs on <address>:443 and one
    Remote on 0.0.0.0:9045."""

    def __init__(self, hung):
        self.addresses = [node_address(n) for n in range(hung + 1)]
        self.certs = p.Certs(self.addresses)
        self.nodes = p.Nodes(self.certs, self.addresses, bind_all=True, remote=False)
        self.remote = HangingRemote(hung)
        self.app = p.Appliance(self.certs)
        zones = [{"name": "lan", "physifs": ["system_net_physifs-1"]}]
        for i, a in enumerate(self.addresses):
            subnet = GOOD_SUBNET.split("/")[0] if i == hung else "192.168.7.1"
            self.nodes.set_node(a, zones, [p.static_conn("system_net_physifs-1", subnet,
                                                         "255.255.255.0")])
        self.app.nodes([p.corvath_node(i + 1, a) for i, a in enumerate(self.addresses)])
        self.dir = tempfile.mkdtemp(prefix="tsyd3-stalled-")

    def program(self, *extra):
        return p.Program.appliance(self.certs, self.app.host, "--backend-type", "debug",
                                   "--backend-path", self.dir, *extra)

    def stop(self):
        self.app.stop()
        self.remote.stop()
        self.nodes.stop()
        self.certs.remove()
        shutil.rmtree(self.dir, ignore_errors=True)


class HangingNodesTest(unittest.TestCase):
    """Nodes whose Remote takes the NmapScan call and never answers: each call ends at its time
    limit and frees its slot, the calls hold no threads meanwhile, and a node that answers keeps
    being scanned."""

    HUNG = 150

    @classmethod
    def setUpClass(cls):
        cls.estate = Estate(cls.HUNG)

    @classmethod
    def tearDownClass(cls):
        cls.estate.stop()

    def test_hung_nodes_free_their_slots_hold_no_threads_and_a_good_node_is_scanned_on(self):
        # 100 slots for 150 hung nodes: each hung call holds its slot for a second of the three
        # between its node's scans, so the good node, last in the list, gets a slot each time.
        prog = self.estate.program("--nmap-scan-concurrency", "100", "--nmap-scan-rate", "1s",
                                   "--nmap-scan-limit", "3s", "--nmap-scan-call-timeout", "1s")
        self.addCleanup(prog.kill)
        prog.connect()
        peak = Peak(prog.pid)
        peak.start()
        try:
            # The most held at once, since a poll of the number held now can fall between the
            # waves of calls (each held 1 s) on a loaded machine.
            p.wait_until(lambda: self.estate.remote.counts()[2] >= 50, timeout=240,
                         what="the hung nodes' calls held")
            first = self.estate.remote.counts()[0]
            time.sleep(40)
            good = self.estate.remote.counts()[0]
        finally:
            most = peak.end()
        cores = os.cpu_count() or 1
        self.assertLessEqual(most, 4 * cores + 64)
        # About one scan each 3 s (fewer on a loaded machine, where the target selection of the
        # hung nodes comes first); with no time limit on the calls, none once the slots are held.
        self.assertGreaterEqual(good - first, 2)
        self.assertTrue(prog.lines("context deadline exceeded"))
        self.assertEqual(prog.stop(), 0)


if __name__ == "__main__":
    unittest.main()
