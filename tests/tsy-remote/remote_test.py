"""Black-box tests of tsy-remote: start and stop, exit statuses, NmapScan and the session methods
over gRPC.

Runs inside a network namespace of its own (tests/netns.sh): the program listens on the fixed
0.0.0.0:9045 and the fake RDP server on 127.0.0.1:3389. The program reaches a container engine
through DOCKER_HOST: a real one (pellix_dockerd) for the session tests, the fake engine
(tests/fakes/engine.py, with no containers) for the rest.

Environment: TSY_REMOTE_BIN (the program), TSY_REMOTE_STUBS (where the Python stubs are
generated), TSY_REMOTE_PROTO_ROOT (the schema root), TSY_REMOTE_FAKE_NMAP (a folder holding a
fake nmap), TSY_REMOTE_DOCKERD (the private engine's starter).
"""
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fakes"))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
import h2  # noqa: E402
import program  # noqa: E402
import rdp  # noqa: E402

BIN = os.environ.get("TSY_REMOTE_BIN", "")
STUBS = os.environ.get("TSY_REMOTE_STUBS", os.path.join(tempfile.gettempdir(), "tsyr-stubs"))
PROTO_ROOT = os.environ.get("TSY_REMOTE_PROTO_ROOT", "")
FAKE_NMAP = os.environ.get("TSY_REMOTE_FAKE_NMAP", "")
DOCKERD = os.environ.get("TSY_REMOTE_DOCKERD", "")
ADDRESS = "127.0.0.1:9045"
FAKE_ENGINE_PY = os.path.join(HERE, "..", "fakes", "engine.py")

os.makedirs(STUBS, exist_ok=True)
subprocess.run([sys.executable, "-m", "grpc_tools.protoc", "-I", PROTO_ROOT,
                "--python_out=" + STUBS, "--grpc_python_out=" + STUBS,
                "pellix/tessary/models.proto", "pellix/tessary/remote.proto"], check=True)
sys.path.insert(0, STUBS)

import grpc  # noqa: E402
from google.protobuf import empty_pb2  # noqa: E402
from google.protobuf import field_mask_pb2  # noqa: E402
from pellix.tessary import models_pb2 as mpb  # noqa: E402
from pellix.tessary import remote_pb2 as rpb  # noqa: E402
from pellix.tessary import remote_pb2_grpc as rgrpc  # noqa: E402

SETTINGS = {
    "APP_MODULE_NAME": "tessary",
    "APP_MODULE_VERSION": "1.2.3",
    "APP_SERVICE_NAME": "tsy-remote",
    "APP_GUACAMOLE_IMAGE": "guacamole:1",
    "APP_GUACD_IMAGE": "guacd:1",
    "APP_SSHTTYD_IMAGE": "sshttyd image",
}
INIT_LINE = ('level=info msg="init complete" grpc_services=pellix.tessary.Remote '
             'guacamole_image="guacamole:1" guacd_image="guacd:1" listen_address="0.0.0.0:9045" '
             'module_name=tessary module_version=1.2.3 service_name=tsy-remote '
             'sshttyd_image="sshttyd image"')
RDP = mpb.Nmap.Script.RdpEnumEncryption


def wait_until(cond, timeout=20, what="condition"):
    return program.wait_until(cond, timeout, what, step=0.02)


class UnixHTTP(http.client.HTTPConnection):
    """HTTP over a Unix socket."""

    def __init__(self, path, timeout=60):
        super().__init__("localhost", timeout=timeout)
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self.path)


def unix_request(path, method, target, body=None):
    conn = UnixHTTP(path)
    try:
        headers = {"Content-Type": "application/json"} if body is not None else {}
        conn.request(method, target, body=None if body is None else json.dumps(body),
                     headers=headers)
        resp = conn.getresponse()
        data = resp.read()
        return resp.status, json.loads(data) if data else None
    finally:
        conn.close()


class FakeEngine:
    """tests/fakes/engine.py with no containers: listings answer an empty list."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tsyr-engine-")
        self.proc = subprocess.Popen([sys.executable, FAKE_ENGINE_PY, "--dir", self.dir],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_until(lambda: os.path.exists(os.path.join(self.dir, "ready")), what="fake engine")
        unix_request(os.path.join(self.dir, "control.sock"), "POST", "/script",
                     {"method": "GET", "path": "/containers/json",
                      "responses": [{"status": 200, "json": []}], "repeat": True})
        self.host = "unix://" + os.path.join(self.dir, "engine.sock")

    def close(self):
        self.proc.terminate()
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class RealEngine:
    """A private dockerd (pellix_dockerd) with the three session images; skip reason if none."""

    IMAGES = {"APP_GUACD_IMAGE": "pellix-guacd:1=4822",
              "APP_GUACAMOLE_IMAGE": "pellix-guacamole:1=8080",
              "APP_SSHTTYD_IMAGE": "pellix-sshttyd:1=7681"}

    def __init__(self):
        self.proc = subprocess.Popen([DOCKERD] + list(self.IMAGES.values()),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline().strip()
        self.skip = None
        self.host = None
        if line.startswith("DOCKER_HOST="):
            self.host = line.split("=", 1)[1]
        else:
            self.skip = line or "pellix_dockerd ended with %s" % self.proc.wait()
        self.settings = {k: v.split("=")[0] for k, v in self.IMAGES.items()}

    def socket(self):
        return self.host[len("unix://"):]

    def containers(self, owner):
        filters = json.dumps({"label": ["com.vantrel.pellix.config.owner=" + owner]})
        status, body = unix_request(self.socket(), "GET", "/v1.41/containers/json?all=1&filters=" +
                                    urllib.parse.quote(filters))
        assert status == 200, body
        return body

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=120)


ENGINE = None  # the fake engine of the tests that are not about sessions


def setUpModule():
    global ENGINE
    ENGINE = FakeEngine()


def tearDownModule():
    ENGINE.close()


class Program:
    """One run of tsy-remote; its log is standard error."""

    def __init__(self, env=None, path=None, wrapper=()):
        """wrapper: a command that runs the program (prlimit ...), before it on the line."""
        self.log_path = tempfile.mktemp(prefix="tsyr-", suffix=".log")
        self.log_file = open(self.log_path, "wb")
        full = {k: v for k, v in os.environ.items() if not k.startswith("APP_")}
        full["DOCKER_HOST"] = ENGINE.host
        full.update(SETTINGS)
        full.update(env or {})
        full = {k: v for k, v in full.items() if v is not None}
        if path is not None:
            full["PATH"] = path
        self.proc = subprocess.Popen(list(wrapper) + [BIN], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.log_file, env=full)
        self.channel = None
        self.rc = None

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def lines(self):
        return self.log().splitlines()

    def ready(self, exact=True):
        """Waits for the start line (INIT_LINE, or any when not exact), then connects."""
        def started():
            if self.proc.poll() is not None:
                raise AssertionError("ended with %d:\n%s" % (self.proc.returncode, self.log()))
            if exact:
                return INIT_LINE in self.lines()
            return any(l.startswith('level=info msg="init complete"') for l in self.lines())
        wait_until(started, what="init complete")
        self.channel = grpc.insecure_channel(ADDRESS)
        grpc.channel_ready_future(self.channel).result(timeout=20)
        return rgrpc.RemoteStub(self.channel)

    def wait(self, timeout=60):
        try:
            self.rc = program.wait_or_dump(self.proc, timeout, "tsy-remote")
        finally:
            self.close()
        return self.rc

    def stop(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)
        return self.wait()

    def close(self):
        if self.channel is not None:
            self.channel.close()
            self.channel = None
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if not self.log_file.closed:
            self.log_file.close()


class Base(unittest.TestCase):
    def setUp(self):
        self.progs = []
        self.dir = tempfile.mkdtemp(prefix="tsyr-")

    def tearDown(self):
        for p in self.progs:
            p.close()
            os.unlink(p.log_path)
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, **kw):
        p = Program(**kw)
        self.progs.append(p)
        return p


class LifeTest(Base):
    def test_serves_until_sigterm_then_exits_0(self):
        p = self.start()
        stub = p.ready()
        self.assertEqual(len(stub.ListGuacamoleSessions(empty_pb2.Empty(), timeout=10)
                             .guacamole_sessions), 0)
        # The tunnel serves HttpProxy: a request without URL costs the heartbeat (the warning)
        # and is the HTTP client's error.
        with self.assertRaises(grpc.RpcError) as cm:
            stub.HttpProxy(mpb.HttpProxy.Request(), timeout=10)
        self.assertEqual(cm.exception.code(), grpc.StatusCode.UNKNOWN)
        self.assertEqual(cm.exception.details(), 'Get "": unsupported protocol scheme ""')
        self.assertEqual(p.stop(), 0)
        self.assertEqual(p.lines(), [INIT_LINE, 'level=warning msg="url hostname error" '
                                     'error="empty hostname" id="" method="" url=""'])

    def test_unparseable_requests_are_invalid_argument_and_their_log_is_limited(self):
        p = self.start()
        p.ready()
        raw = p.channel.unary_unary("/pellix.tessary.Remote/GetSshttydSession")  # bytes as they are
        for _ in range(50):
            with self.assertRaises(grpc.RpcError) as cm:
                raw(b"\x0a\x02\xff\xfe", timeout=30)  # a name that is no UTF-8
            self.assertEqual(cm.exception.code(), grpc.StatusCode.INVALID_ARGUMENT)
            self.assertEqual(cm.exception.details(), "rpcutil: cannot parse the request as "
                             "pellix.tessary.GetSshttydSessionRequest")
        self.assertEqual(p.stop(), 0)
        log = p.log()
        self.assertNotIn("[libprotobuf", log)
        lines = [line for line in log.splitlines() if 'msg="String field' in line]
        self.assertGreater(len(lines), 0)
        self.assertLessEqual(len(lines), 30)  # the limiter's window of a minute
        self.assertTrue(all(line.startswith("level=error") for line in lines), lines[:1])

    def test_second_stop_signal_changes_nothing(self):
        p = self.start()
        p.ready()
        p.proc.send_signal(signal.SIGTERM)
        p.proc.send_signal(signal.SIGINT)
        self.assertEqual(p.wait(), 0)

    def test_port_in_use_exits_1(self):
        taken = socket.socket()
        taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        taken.bind(("0.0.0.0", 9045))
        taken.listen(1)
        try:
            p = self.start()
            self.assertEqual(p.wait(), 1)
        finally:
            taken.close()
        err = "listen tcp 0.0.0.0:9045: bind: address already in use"
        self.assertEqual(p.lines(), [
            'level=error msg="tcp listen error" address="0.0.0.0:9045" error="%s"' % err,
            'level=fatal msg="run error" error="%s"' % err,
        ])

    def test_accepts_again_once_descriptors_are_free(self):
        """Under a limit of 200 open files, 300 idle connections fill the descriptor table; once
        they are closed, a call on a new connection is answered within a few seconds."""
        p = self.start(wrapper=("prlimit", "--nofile=200:200", "--"))
        p.ready()
        program.run_out_of_descriptors(p.proc.pid, ("127.0.0.1", 9045), 300, 200)
        # A connection of its own: channels share their connections otherwise.
        channel = grpc.insecure_channel(ADDRESS, options=[("grpc.use_local_subchannel_pool", 1)])
        try:
            listed = rgrpc.RemoteStub(channel).ListSshttydSessions(empty_pb2.Empty(), timeout=10,
                                                                  wait_for_ready=True)
        finally:
            channel.close()
        self.assertEqual(len(listed.sshttyd_sessions), 0)
        self.assertEqual(p.stop(), 0)

    def test_stalled_connections_do_not_take_the_service(self):
        """Under a limit of 200 open files, while 300 connections that send nothing, or one byte,
        are held open (the table full of them), a call on a new connection is answered within a
        few seconds: the connections that have waited longest for their preface make room."""
        p = self.start(wrapper=("prlimit", "--nofile=200:200", "--"))
        p.ready()
        for name, sent in (("silent", b""), ("one byte", b"P")):
            with self.subTest(name):
                with program.descriptors_full(p.proc.pid, ("127.0.0.1", 9045), 300, 200,
                                              sent=sent):
                    # A connection of its own: channels share their connections otherwise.
                    channel = grpc.insecure_channel(
                        ADDRESS, options=[("grpc.use_local_subchannel_pool", 1)])
                    try:
                        with self.assertRaises(grpc.RpcError) as cm:
                            rgrpc.RemoteStub(channel).GetSshttydSession(
                                rpb.GetSshttydSessionRequest(name="x/none"), timeout=10,
                                wait_for_ready=True)
                    finally:
                        channel.close()
                    self.assertEqual(cm.exception.code(), grpc.StatusCode.NOT_FOUND,
                                     cm.exception.details())
        self.assertEqual(p.stop(), 0)

    def test_missing_owner_exits_2(self):
        for value in ("", None):
            with self.subTest(APP_SERVICE_NAME=value):
                p = self.start(env={"APP_SERVICE_NAME": value})
                self.assertEqual(p.wait(), 2)
                self.assertIn("missing owner filter", p.lines())


@unittest.skipUnless(os.environ.get("TSY_REMOTE_HANDSHAKE_DEADLINE") == "1",
                     "takes 2 minutes: CTest runs it as an entry of its own, beside the others")
class HandshakeDeadlineTest(Base):
    """The 120 s deadline for a connection's preface and first frame."""

    def test_connections_that_stop_before_their_first_frame_are_closed_after_120_s(self):
        p = self.start()
        p.ready()
        h2.check_handshake_deadline(self, ("127.0.0.1", 9045))
        self.assertEqual(p.stop(), 0)


class ThreadLimitTest(Base):
    """The program as an unprivileged user (root is not held to RLIMIT_NPROC) under a limit on
    its threads: it serves, or it ends with a status naming the refused start; never by a signal
    or an uncaught exception."""

    LIMITS = (1, 2, 4, 8, 16, 24, 32, 40, 48, 56, 64, 128)
    CRASH_MARKS = ("terminate called", "std::system_error", "Sanitizer", "runtime error:")

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("needs root to run the program as another user")
        self.uid = program.idle_uid(61000)
        # The fake engine's socket, for that user.
        os.chmod(ENGINE.dir, 0o755)
        os.chmod(ENGINE.host[len("unix://"):], 0o666)

    def launch(self, limit, env):
        # The limit and the user are set by prlimit and setpriv rather than in a forked copy of
        # this process: its RPC library's fork handler may wait for its own busy threads for
        # good.
        argv = ["prlimit", "--nproc=%d:%d" % (limit, limit), "--",
                "setpriv", "--reuid=%d" % self.uid, "--regid=%d" % self.uid, "--clear-groups",
                BIN]
        log = open(os.path.join(self.dir, "log-%d" % limit), "wb")
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=log, env=env)
        log.close()
        return proc

    def test_refused_thread_starts_end_or_degrade_the_program_never_crash_it(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("APP_")}
        env.update(SETTINGS, DOCKER_HOST=ENGINE.host)
        # A leak check at exit needs a thread of its own, which the limit may not leave.
        env["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=0"
        probe = subprocess.run([BIN], env=dict(env, APP_SERVICE_NAME=""), capture_output=True,
                               user=self.uid, group=self.uid, extra_groups=[])
        if probe.returncode != 2:
            self.skipTest("an unprivileged user cannot run " + BIN)
        for limit in self.LIMITS:
            with self.subTest(limit=limit):
                proc = self.launch(limit, env)
                log_path = os.path.join(self.dir, "log-%d" % limit)

                def text():
                    with open(log_path, "rb") as f:
                        return f.read().decode(errors="replace")

                served = False
                try:
                    deadline = time.time() + 30
                    while time.time() < deadline and proc.poll() is None and not served:
                        served = 'msg="init complete"' in text()
                        time.sleep(0.05)
                    if served:
                        channel = grpc.insecure_channel(ADDRESS)
                        try:
                            stub = rgrpc.RemoteStub(channel)
                            stub.ListSshttydSessions(empty_pb2.Empty(), timeout=30)
                        except grpc.RpcError:
                            pass  # a call the limit refuses is answered, whatever its status
                        finally:
                            channel.close()
                        proc.send_signal(signal.SIGTERM)
                    rc = proc.wait(60)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                log = text()
                for mark in self.CRASH_MARKS:
                    self.assertNotIn(mark, log)
                self.assertGreaterEqual(rc, 0, log[-2000:])  # not ended by a signal
                if not served or rc != 0:
                    self.assertIn(rc, (1, 2), log[-2000:])
                    self.assertTrue("cannot start a thread" in log
                                    or "Resource temporarily unavailable" in log, log[-2000:])
                if limit >= 128:
                    self.assertTrue(served, log[-2000:])


class NmapTest(Base):
    def scan(self, stub, targets, **kw):
        return stub.NmapScan(mpb.NmapScan.Request(targets=targets), **kw)

    def test_verbose_setting_and_the_stop_line_of_a_failed_scan(self):
        line = ('level=debug msg="nmap scan stopped" error="nmap binary was not found" hosts=0 '
                'targets="[127.0.0.1 10.0.0.0/24]" warnings="[]"')
        for value, debug in (("T", True), ("1", True), ("yes", False), ("on", False)):
            with self.subTest(APP_VERBOSE=value):
                p = self.start(env={"APP_VERBOSE": value}, path=self.dir)
                try:
                    stub = p.ready()
                    with self.assertRaises(grpc.RpcError) as cm:
                        self.scan(stub, ["127.0.0.1", "10.0.0.0/24"], timeout=30)
                    self.assertEqual(cm.exception.code(), grpc.StatusCode.UNKNOWN)
                    self.assertEqual(cm.exception.details(), "nmap binary was not found")
                    self.assertEqual(line in p.lines(), debug, p.log())
                    self.assertEqual(p.stop(), 0)
                finally:
                    p.close()

    def test_real_nmap_reports_the_rdp_security_protocols(self):
        server = rdp.RDPServer(("127.0.0.1", 3389), accept={1, 3, 4, 8})
        try:
            p = self.start(env={"APP_VERBOSE": "true"})
            stub = p.ready()
            resp = self.scan(stub, ["127.0.0.1"], timeout=240)
        finally:
            server.close()
        self.assertEqual(len(resp.hosts), 1, resp)
        host = resp.hosts[0]
        self.assertEqual(host.ip_address, "127.0.0.1")
        self.assertEqual(host.mac_address, "")
        svc = [s for s in host.services if s.port == 3389]
        self.assertEqual(len(svc), 1, host)
        self.assertEqual(svc[0].protocol, mpb.Nmap.Service.PROTOCOL_TCP)
        self.assertEqual(svc[0].state, mpb.Nmap.Service.STATE_OPEN)
        self.assertEqual(svc[0].name, "ms-wbt-server")
        scripts = {s.id: s for s in svc[0].scripts}
        self.assertIn("rdp-enum-encryption", scripts, svc[0])
        got = scripts["rdp-enum-encryption"]
        self.assertTrue(got.HasField("rdp_enum_encryption"), got.output)
        self.assertEqual(list(got.rdp_enum_encryption.protocols),
                         [RDP.PROTOCOL_HYBRID, RDP.PROTOCOL_HYBRID_EX, RDP.PROTOCOL_RDSTLS,
                          RDP.PROTOCOL_SSL])
        # Native RDP was refused, so it is not listed; every protocol was asked for.
        self.assertTrue({0, 1, 3, 4, 8} <= set(server.requests), server.requests)
        self.assertIn("hosts=1", [l for l in p.lines() if "nmap scan stopped" in l][0])

    def test_cancelled_call_kills_nmap(self):
        p = self.start(path=FAKE_NMAP + ":/usr/bin:/bin")
        stub = p.ready()
        pidfile = os.path.join(self.dir, "pids")
        call = stub.NmapScan.future(mpb.NmapScan.Request(targets=["sleep:" + pidfile]),
                                    timeout=120)
        wait_until(lambda: os.path.exists(pidfile), what="the fake nmap")
        with open(pidfile) as f:
            pids = [int(x) for x in f.read().split()]
        # nmap inherits none of the program's sockets (its listener among them).
        fds = "/proc/%d/fd" % pids[0]
        links = [os.readlink(os.path.join(fds, fd)) for fd in os.listdir(fds)]
        self.assertFalse([l for l in links if l.startswith("socket:")], links)
        call.cancel()
        for pid in pids:
            wait_until(lambda: gone(pid), what="pid %d to end" % pid)
        self.assertEqual(p.stop(), 0)

    def test_scans_beyond_the_bound_wait_and_cancelled_ones_leave_no_nmap(self):
        calls = 48
        cases = (({}, min(os.cpu_count(), calls)), ({"APP_NMAP_CONCURRENCY": "3"}, 3))
        for env, bound in cases:
            with self.subTest(env=env):
                p = self.start(env=env, path=FAKE_NMAP + ":/usr/bin:/bin")
                try:
                    self.bounded_scans(p, calls, bound)
                finally:
                    p.close()

    def bounded_scans(self, p, calls, bound):
        stub = p.ready()
        pids = tempfile.mkdtemp(dir=self.dir)
        futures = [stub.NmapScan.future(mpb.NmapScan.Request(
            targets=["sleep:%s/%d" % (pids, i)]), timeout=120) for i in range(calls)]
        try:
            wait_until(lambda: len(children(p.proc.pid)) >= bound, what="the nmaps")
            # The others wait, and no thread waits with them.
            peak, threads = 0, 0
            end = time.monotonic() + 1.5
            while time.monotonic() < end:
                peak = max(peak, len(children(p.proc.pid)))
                threads = max(threads, program.status_value(p.proc.pid, "Threads"))
                time.sleep(0.02)
            self.assertEqual(peak, bound)
            self.assertLessEqual(threads, 4 * os.cpu_count() + 64)
            self.assertFalse([f for f in futures if f.done()], "a scan ended early")
        finally:
            for f in futures:
                f.cancel()
        wait_until(lambda: not children(p.proc.pid), what="every nmap to end")
        for name in os.listdir(pids):
            if name.endswith(".tmp"):
                continue
            with open(os.path.join(pids, name)) as f:
                for pid in (int(x) for x in f.read().split()):
                    wait_until(lambda: gone(pid), what="pid %d to end" % pid)
        # No slot stayed taken: a scan runs at once.
        self.assertEqual(list(self.scan(stub, ["10.0.0.1"], timeout=20).hosts), [])
        self.assertEqual(p.stop(), 0)

    def test_a_bound_that_is_no_whole_number_of_1_or_more_ends_the_start(self):
        for value in ("0", "-1", "abc", " 3", "3x"):
            with self.subTest(value=value):
                p = self.start(env={"APP_NMAP_CONCURRENCY": value})
                self.assertEqual(p.wait(), 1, p.log())
                log = p.log()
                self.assertIn('level=fatal msg="run error"', log)
                self.assertIn("invalid APP_NMAP_CONCURRENCY", log)
                self.assertIn("want a whole number of 1 or more", log)

    def test_option_targets_are_refused(self):
        p = self.start(path=FAKE_NMAP + ":/usr/bin:/bin")
        stub = p.ready()
        out = os.path.join(self.dir, "written")
        with self.assertRaises(grpc.RpcError) as cm:
            self.scan(stub, ["-oN", out], timeout=30)
        self.assertEqual(cm.exception.code(), grpc.StatusCode.UNKNOWN)
        self.assertEqual(cm.exception.details(),
                         'invalid nmap target "-oN": a target must not be empty or begin with "-"')
        self.assertFalse(os.path.exists(out))


class SessionTest(Base):
    """A Create/Get/List/Update/Delete round of both kinds of session against a real engine."""

    @classmethod
    def setUpClass(cls):
        cls.engine = RealEngine()
        if cls.engine.skip:
            print("SKIPPING the session tests: " + cls.engine.skip, file=sys.stderr)

    @classmethod
    def tearDownClass(cls):
        if cls.engine.host:
            cls.engine.close()

    def setUp(self):
        super().setUp()
        if self.engine.skip:
            self.skipTest(self.engine.skip)
        self.owner = "blackbox-" + os.urandom(4).hex()
        env = dict(self.engine.settings)
        env.update({"DOCKER_HOST": self.engine.host, "APP_SERVICE_NAME": self.owner,
                    "APP_VERBOSE": "true"})
        self.p = self.start(env=env)
        self.stub = self.p.ready(exact=False)

    def refused(self, call, req, code, details):
        with self.assertRaises(grpc.RpcError) as cm:
            call(req, timeout=120)
        self.assertEqual(cm.exception.code(), code)
        self.assertEqual(cm.exception.details(), details)

    def stop_leaves_no_container(self):
        self.assertEqual(self.p.stop(), 0)
        self.assertEqual(self.engine.containers(self.owner), [])

    def test_guacamole_round(self):
        stub = self.stub
        params = {"hostname": "10.0.0.5", "port": "5900", "password": "s3cr<e>t&"}
        s = stub.CreateGuacamoleSession(rpb.CreateGuacamoleSessionRequest(
            guacamole_session=rpb.GuacamoleSession(protocol="vnc", parameters=params)), timeout=120)
        self.assertRegex(s.name, r"^guacamole_sessions/[a-z][a-z0-9_]*$")
        self.assertRegex(s.url, r"^http://[0-9.]+:8080/guacamole$")
        self.assertEqual((s.protocol, dict(s.parameters), s.username), ("vnc", params, "nobody"))
        self.assertEqual(len(s.password), 32)
        self.assertEqual({c.type: c.status for c in s.conditions},
                         {"Active": "True", "Initialized": "True", "Ready": "False"})
        self.assertEqual(stub.GetGuacamoleSession(rpb.GetGuacamoleSessionRequest(name=s.name),
                                                  timeout=30).name, s.name)
        listed = stub.ListGuacamoleSessions(empty_pb2.Empty(), timeout=30).guacamole_sessions
        self.assertEqual([x.name for x in listed], [s.name])

        upd = stub.UpdateGuacamoleSession(rpb.UpdateGuacamoleSessionRequest(
            guacamole_session=rpb.GuacamoleSession(
                name=s.name, conditions=[mpb.Condition(type="Custom", status="True", reason="r")]),
            update_mask=field_mask_pb2.FieldMask(paths=["conditions"])), timeout=30)
        self.assertEqual([(c.type, c.reason) for c in upd.conditions], [("Custom", "r")])
        self.assertEqual((upd.url, upd.password), (s.url, s.password))
        self.refused(stub.UpdateGuacamoleSession, rpb.UpdateGuacamoleSessionRequest(
            guacamole_session=rpb.GuacamoleSession(name=s.name),
            update_mask=field_mask_pb2.FieldMask(paths=["conditions", "url"])),
            grpc.StatusCode.INVALID_ARGUMENT, 'invalid update mask: ["conditions" "url"]')
        self.refused(stub.CreateGuacamoleSession, rpb.CreateGuacamoleSessionRequest(
            guacamole_session=rpb.GuacamoleSession(protocol="rdp", url="http://x")),
            grpc.StatusCode.INVALID_ARGUMENT, "disallowed field not in (protocol, parameters)")
        self.refused(stub.CreateGuacamoleSession, rpb.CreateGuacamoleSessionRequest(),
                     grpc.StatusCode.INVALID_ARGUMENT, "missing protocol")

        stub.DeleteGuacamoleSession(rpb.DeleteGuacamoleSessionRequest(name=s.name), timeout=120)
        self.refused(stub.GetGuacamoleSession, rpb.GetGuacamoleSessionRequest(name=s.name),
                     grpc.StatusCode.NOT_FOUND, 'resource "%s" not found' % s.name)
        self.assertEqual(len(stub.ListGuacamoleSessions(empty_pb2.Empty(), timeout=30)
                             .guacamole_sessions), 0)
        log = self.p.log()
        self.assertNotIn(s.password, log)
        self.assertNotIn("s3cr", log)
        self.stop_leaves_no_container()

    def test_web_terminal_round(self):
        stub = self.stub
        a = stub.CreateSshttydSession(rpb.CreateSshttydSessionRequest(
            sshttyd_session=rpb.SshttydSession(host="10.9.0.1")), timeout=120)
        b = stub.CreateSshttydSession(rpb.CreateSshttydSessionRequest(
            sshttyd_session=rpb.SshttydSession(host="10.9.0.2")), timeout=120)
        self.assertRegex(a.name, r"^sshttyd_sessions/r[0-9a-f_]{36}$")
        self.assertRegex(a.url, r"^http://[0-9.]+:7681$")
        self.assertEqual((a.host, b.url), ("10.9.0.1", a.url))
        self.assertEqual(stub.GetSshttydSession(rpb.GetSshttydSessionRequest(name=b.name),
                                                timeout=30).host, "10.9.0.2")
        listed = stub.ListSshttydSessions(empty_pb2.Empty(), timeout=30).sshttyd_sessions
        self.assertEqual(sorted(x.name for x in listed), sorted([a.name, b.name]))
        same = stub.UpdateSshttydSession(rpb.UpdateSshttydSessionRequest(
            sshttyd_session=rpb.SshttydSession(name=a.name),
            update_mask=field_mask_pb2.FieldMask(paths=[])), timeout=30)
        self.assertEqual((same.name, same.host), (a.name, a.host))
        self.refused(stub.UpdateSshttydSession, rpb.UpdateSshttydSessionRequest(
            sshttyd_session=rpb.SshttydSession(name=a.name),
            update_mask=field_mask_pb2.FieldMask(paths=["url"])),
            grpc.StatusCode.INVALID_ARGUMENT, 'invalid update mask: ["url"]')
        self.refused(stub.CreateSshttydSession, rpb.CreateSshttydSessionRequest(
            sshttyd_session=rpb.SshttydSession(host="h", name="sshttyd_sessions/x")),
            grpc.StatusCode.INVALID_ARGUMENT, "disallowed field not in (host)")
        self.refused(stub.CreateSshttydSession, rpb.CreateSshttydSessionRequest(),
                     grpc.StatusCode.INVALID_ARGUMENT, "missing host")
        for s in (a, b):
            stub.DeleteSshttydSession(rpb.DeleteSshttydSessionRequest(name=s.name), timeout=120)
        self.refused(stub.DeleteSshttydSession, rpb.DeleteSshttydSessionRequest(name=a.name),
                     grpc.StatusCode.NOT_FOUND, 'resource "%s" not found' % a.name)
        self.stop_leaves_no_container()


class HeldEngineTest(Base):
    """Session creates held by an engine that takes 30 s to start a container hold no thread:
    the reads and a scan answer meanwhile."""

    CREATES = 32
    START_DELAY = 30

    def setUp(self):
        super().setUp()
        self.engine = FakeEngine()
        control = os.path.join(self.engine.dir, "control.sock")
        for rule in ({"method": "POST", "path": "/containers/create",
                      "responses": [{"status": 201, "json": {"Id": "held", "Warnings": []}}],
                      "repeat": True},
                     {"method": "POST", "path": "/containers/held/start",
                      "responses": [{"status": 204, "delay": self.START_DELAY}], "repeat": True}):
            unix_request(control, "POST", "/script", rule)
        self.control = control

    def tearDown(self):
        super().tearDown()
        self.engine.close()

    def started(self):
        _, log = unix_request(self.control, "GET", "/requests")
        return any(e["method"] == "POST" and e["path"] == "/containers/held/start" for e in log)

    def test_reads_and_a_scan_answer_while_creates_wait_for_the_engine(self):
        p = self.start(env={"DOCKER_HOST": self.engine.host},
                       path=FAKE_NMAP + ":/usr/bin:/bin")
        stub = p.ready()
        creates = [stub.CreateSshttydSession.future(rpb.CreateSshttydSessionRequest(
            sshttyd_session=rpb.SshttydSession(host="10.9.0.%d" % (i + 1))), timeout=120)
            for i in range(self.CREATES)]
        try:
            wait_until(self.started, what="the engine's held start")
            peak = program.status_value(p.proc.pid, "Threads")
            checks = (
                ("ListSshttydSessions", lambda: stub.ListSshttydSessions(
                    empty_pb2.Empty(), timeout=2).sshttyd_sessions, []),
                ("ListGuacamoleSessions", lambda: stub.ListGuacamoleSessions(
                    empty_pb2.Empty(), timeout=2).guacamole_sessions, []),
                ("NmapScan", lambda: [h.ip_address for h in stub.NmapScan(
                    mpb.NmapScan.Request(targets=["10.0.0.1"]), timeout=2).hosts], []),
            )
            for name, call, want in checks:
                with self.subTest(name):
                    self.assertEqual(list(call()), want)
                peak = max(peak, program.status_value(p.proc.pid, "Threads"))
            for get in (stub.GetSshttydSession, stub.GetGuacamoleSession):
                req = (rpb.GetSshttydSessionRequest if get is stub.GetSshttydSession
                       else rpb.GetGuacamoleSessionRequest)(name="x/none")
                with self.assertRaises(grpc.RpcError) as cm:
                    get(req, timeout=2)
                self.assertEqual(cm.exception.code(), grpc.StatusCode.NOT_FOUND)
                peak = max(peak, program.status_value(p.proc.pid, "Threads"))
            self.assertFalse([f for f in creates if f.done()], "a create ended while held")
            self.assertLessEqual(peak, 4 * os.cpu_count() + 64)
        finally:
            for f in creates:
                f.cancel()
        # The held engine call ends with the stop; the program does not wait it out.
        t0 = time.monotonic()
        self.assertEqual(p.stop(), 0)
        self.assertLess(time.monotonic() - t0, self.START_DELAY)


def children(pid):
    """The live (not zombie) child processes of pid."""
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (FileNotFoundError, ProcessLookupError):
            continue
        if int(fields[1]) == pid and fields[0] != "Z":
            out.append(int(name))
    return out


def gone(pid):
    """The process has ended (reaped, or a zombie waiting for its parent)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):  # reaped between open and read
        return True


if __name__ == "__main__":
    unittest.main()
