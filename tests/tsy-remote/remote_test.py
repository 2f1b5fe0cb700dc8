"""Black-box tests of tsy-remote: start and stop, exit statuses, and NmapScan over gRPC.

Runs inside a network namespace of its own (tests/netns.sh): the program listens on the fixed
0.0.0.0:9045 and the fake RDP server on 127.0.0.1:3389.

Environment: TSY_REMOTE_BIN (the program), TSY_REMOTE_STUBS (where the Python stubs are
generated), TSY_REMOTE_PROTO_ROOT (the schema root), TSY_REMOTE_FAKE_NMAP (a folder holding a
fake nmap).
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fakes"))
import rdp  # noqa: E402

BIN = os.environ.get("TSY_REMOTE_BIN", "")
STUBS = os.environ.get("TSY_REMOTE_STUBS", os.path.join(tempfile.gettempdir(), "tsyr-stubs"))
PROTO_ROOT = os.environ.get("TSY_REMOTE_PROTO_ROOT", "")
FAKE_NMAP = os.environ.get("TSY_REMOTE_FAKE_NMAP", "")
ADDRESS = "127.0.0.1:9045"

os.makedirs(STUBS, exist_ok=True)
subprocess.run([sys.executable, "-m", "grpc_tools.protoc", "-I", PROTO_ROOT,
                "--python_out=" + STUBS, "--grpc_python_out=" + STUBS,
                "pellix/tessary/models.proto", "pellix/tessary/remote.proto"], check=True)
sys.path.insert(0, STUBS)

import grpc  # noqa: E402
from google.protobuf import empty_pb2  # noqa: E402
from pellix.tessary import models_pb2 as mpb  # noqa: E402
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
    deadline = time.time() + timeout
    while time.time() < deadline:
        if cond():
            return
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


class Program:
    """One run of tsy-remote; its log is standard error."""

    def __init__(self, env=None, path=None):
        self.log_path = tempfile.mktemp(prefix="tsyr-", suffix=".log")
        self.log_file = open(self.log_path, "wb")
        full = {k: v for k, v in os.environ.items() if not k.startswith("APP_")}
        full.update(SETTINGS)
        full.update(env or {})
        full = {k: v for k, v in full.items() if v is not None}
        if path is not None:
            full["PATH"] = path
        self.proc = subprocess.Popen([BIN], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self.log_file, env=full)
        self.channel = None
        self.rc = None

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def lines(self):
        return self.log().splitlines()

    def ready(self):
        """Waits for the start line, then connects."""
        def started():
            if self.proc.poll() is not None:
                raise AssertionError("ended with %d:\n%s" % (self.proc.returncode, self.log()))
            return INIT_LINE in self.lines()
        wait_until(started, what="init complete")
        self.channel = grpc.insecure_channel(ADDRESS)
        grpc.channel_ready_future(self.channel).result(timeout=20)
        return rgrpc.RemoteStub(self.channel)

    def wait(self, timeout=60):
        try:
            self.rc = self.proc.wait(timeout=timeout)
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
        with self.assertRaises(grpc.RpcError) as cm:
            stub.ListGuacamoleSessions(empty_pb2.Empty(), timeout=10)
        self.assertEqual(cm.exception.code(), grpc.StatusCode.UNIMPLEMENTED)
        self.assertEqual(cm.exception.details(), "method ListGuacamoleSessions not implemented")
        with self.assertRaises(grpc.RpcError) as cm:
            stub.HttpProxy(mpb.HttpProxy.Request(), timeout=10)
        self.assertEqual(cm.exception.details(), "method HttpProxy not implemented")
        self.assertEqual(p.stop(), 0)
        self.assertEqual(p.lines(), [INIT_LINE])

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

    def test_missing_owner_exits_2(self):
        for value in ("", None):
            with self.subTest(APP_SERVICE_NAME=value):
                p = self.start(env={"APP_SERVICE_NAME": value})
                self.assertEqual(p.wait(), 2)
                self.assertIn("missing owner filter", p.lines())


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


def gone(pid):
    """The process has ended (reaped, or a zombie waiting for its parent)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


if __name__ == "__main__":
    unittest.main()
