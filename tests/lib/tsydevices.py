"""tsy-devices under test: the Python stubs of its schema, one run of the program driven over
gRPC on 127.0.0.1:9047 (with the debug store, or against an appliance), and builders of the
messages the tests publish.

Environment: TSY_DEVICES_BIN (the program), TSY_DEVICES_STUBS (where the Python stubs are
generated), TSY_DEVICES_PROTO_ROOT (the schema root).
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import program  # noqa: E402
from program import wait_until  # noqa: E402,F401

BIN = os.environ.get("TSY_DEVICES_BIN", "")
STUBS = os.environ.get("TSY_DEVICES_STUBS", os.path.join(tempfile.gettempdir(), "tsyd-stubs"))
PROTO_ROOT = os.environ.get("TSY_DEVICES_PROTO_ROOT", "")
ADDRESS = "127.0.0.1:9047"


def generate_stubs():
    os.makedirs(STUBS, exist_ok=True)
    subprocess.run(
        [sys.executable, "-m", "grpc_tools.protoc", "-I", PROTO_ROOT,
         "--python_out=" + STUBS, "--grpc_python_out=" + STUBS,
         "pellix/tessary/models.proto", "pellix/tessary/devices.proto",
         "pellix/tessary/remote.proto", "pellix/tessary/job/models.proto",
         "pellix/tessary/job/nmap_scan.proto"],
        check=True)
    if STUBS not in sys.path:
        sys.path.insert(0, STUBS)


generate_stubs()

import grpc  # noqa: E402
from pellix.tessary import devices_pb2 as dpb  # noqa: E402
from pellix.tessary import devices_pb2_grpc as dgrpc  # noqa: E402
from pellix.tessary import models_pb2 as mpb  # noqa: E402
from pellix.tessary.job import models_pb2 as jmpb  # noqa: E402
from pellix.tessary.job import nmap_scan_pb2 as jpb  # noqa: E402
from pellix.tessary.job import nmap_scan_pb2_grpc as jgrpc  # noqa: E402


class Program(program.Program):
    """One run of tsy-devices; connect() waits until it serves, stop() or wait() collects its
    status and log."""

    name = "tsy-devices"

    def __init__(self, args, env=None, session=False, wrapper=(), stderr=None):
        """wrapper: a command that runs the program (strace ...), before it on the line; stderr:
        as program.Program takes it."""
        super().__init__(list(wrapper) + [BIN] + list(args), env=env, session=session,
                         stderr=stderr)
        self.channel = None
        self.devices = None
        self.job = None

    @classmethod
    def debug(cls, store, *extra, env=None, wrapper=(), stderr=None):
        """With the debug store in the folder store and an appliance that is never reached."""
        return cls(["--backend-type", "debug", "--backend-path", store,
                    "--corvath-host", "127.0.0.1:1"] + list(extra), env=env, wrapper=wrapper,
                   stderr=stderr)

    @classmethod
    def appliance(cls, certs, host, *extra, session=False):
        """Against the appliance at host, with the client certificate of certs."""
        return cls(["--corvath-host", host,
                    "--corvath-cert-path", certs.path("client.crt"),
                    "--corvath-key-path", certs.path("client.key"),
                    "--corvath-ca-path", certs.path("ca.crt")] + list(extra), session=session)

    def connect(self, timeout=30):
        """Waits (bounded) until Status answers ready."""
        deadline = time.time() + timeout
        # The listener first, so that the channel does not start in reconnect back-off.
        self.wait_port("127.0.0.1", 9047, deadline)
        self.channel = grpc.insecure_channel(ADDRESS)
        self.devices = dgrpc.DevicesStub(self.channel)
        self.job = jgrpc.NmapScanStub(self.channel)
        self.wait_ready(lambda: self.devices.Status(dpb.DevicesStatus.Request(), timeout=1).ready,
                        deadline, grpc.RpcError)
        return self

    def range(self):
        """The devices by id."""
        return {r.device.id: r.device for r in self.devices.Range(dpb.DevicesRange.Request(), timeout=10)}

    def get_job(self):
        return self.job.GetJob(jpb.NmapScanGetJobRequest(), timeout=10).job

    def close(self):
        if self.channel is not None:
            self.channel.close()
            self.channel = None
        super().close()


def start_traced(store, strace, *extra):
    """tsy-devices over the debug store in the folder store under strace with its options strace,
    connected: answers it, the pid of the program itself (strace's child), and a function that
    kills that (strace ended by a signal would leave it running)."""
    # The leak check at exit cannot run under ptrace.
    env = {"ASAN_OPTIONS": "detect_leaks=0:abort_on_error=0"}
    prog = Program.debug(store, *extra, env=env, wrapper=["strace"] + list(strace))
    try:
        prog.connect(timeout=120)
        with open("/proc/%d/task/%d/children" % (prog.pid, prog.pid)) as f:
            child = int(f.read().split()[0])  # the program, under strace
    except BaseException:
        prog.kill()
        raise

    def kill_child():
        try:
            os.kill(child, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return prog, child, kill_child


def node(n):
    return mpb.Node.Reference(id="nodes-%d" % n, mac_address="02:00:00:00:00:%02x" % n,
                              ip_address="10.8.0.%d" % n)


def service(port, name, protocol=mpb.Nmap.Service.PROTOCOL_TCP, rdp=None):
    s = mpb.Nmap.Service(port=port, protocol=protocol, name=name,
                         state=mpb.Nmap.Service.STATE_OPEN)
    if rdp is not None:
        s.scripts.add(id="rdp-enum-encryption", output="...",
                      rdp_enum_encryption=mpb.Nmap.Script.RdpEnumEncryption(protocols=rdp))
    return s


def host(ip, mac, hostnames=(), services=()):
    return mpb.Nmap.Host(ip_address=ip, mac_address=mac, hostnames=list(hostnames),
                         services=list(services))


def scan(node_ref, first, targets, hosts):
    return mpb.NmapScan(updated=mpb.Updated(first=first, last=first + 500), node=node_ref,
                        request=mpb.NmapScan.Request(targets=targets),
                        response=mpb.NmapScan.Response(hosts=hosts))


def publish_scan(stub, s, timeout=10):
    return stub.Publish(dpb.DevicesPublish.Request(nmap_scan=s), timeout=timeout)


def by_mac(prog):
    """Devices by the MAC address of their hosts."""
    out = {}
    for d in prog.range().values():
        for h in d.hosts:
            out[h.mac_address] = d
    return out


def mac(i):
    return "aa:%02x:%02x:%02x:%02x:%02x" % ((i >> 32) & 255, (i >> 24) & 255, (i >> 16) & 255,
                                              (i >> 8) & 255, i & 255)


def ip(i):
    return "10.%d.%d.%d" % ((i >> 16) & 255, (i >> 8) & 255, i & 255)


def record_id(i):
    """The id of the i-th record of write_records."""
    return "00000000-0000-4000-8000-%012d" % i


def write_records(path, count, nodes=50):
    """count device records in the debug store folder path, each one host (MAC address mac(i))
    of one of nodes nodes' scans, with a host name and two services."""
    for i in range(count):
        node_n = i % nodes + 1
        rec = {
            "id": record_id(i),
            "updated": {"first": "1", "last": "2"},
            "nmap_scans": [{
                "updated": {"first": "1000", "last": "1500"},
                "node": {"id": "nodes-%d" % node_n, "mac_address": "02:00:00:00:00:%02x" % node_n,
                         "ip_address": "10.250.0.%d" % node_n},
                "request": {"targets": ["10.0.0.0/8"]},
                "response": {"hosts": [{
                    "ip_address": ip(i), "mac_address": mac(i), "hostnames": ["dev%d" % i],
                    "services": [{"port": 22, "protocol": "PROTOCOL_TCP", "name": "ssh"},
                                 {"port": 443, "protocol": "PROTOCOL_TCP", "name": "https"}]}]},
            }],
        }
        with open(os.path.join(path, rec["id"]), "w") as f:
            json.dump(rec, f, indent=2)
