"""Starts tsy-devices with the debug store and talks to it over gRPC on 127.0.0.1:9047.

Environment: TSY_DEVICES_BIN (the program), TSY_DEVICES_STUBS (where the Python stubs are
generated), TSY_DEVICES_PROTO_ROOT (the schema root).
"""
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "lib"))
import program  # noqa: E402

BIN = os.environ.get("TSY_DEVICES_BIN", "")
STUBS = os.environ.get("TSY_DEVICES_STUBS", os.path.join(tempfile.gettempdir(), "tsyd-stubs"))
PROTO_ROOT = os.environ.get("TSY_DEVICES_PROTO_ROOT", "")
ADDRESS = "127.0.0.1:9047"


def generate_stubs():
    os.makedirs(STUBS, exist_ok=True)
    subprocess.run(
        [sys.executable, "-m", "grpc_tools.protoc", "-I", PROTO_ROOT,
         "--python_out=" + STUBS, "--grpc_python_out=" + STUBS,
         "pellix/tessary/models.proto", "pellix/tessary/devices.proto"],
        check=True)
    if STUBS not in sys.path:
        sys.path.insert(0, STUBS)


generate_stubs()

import grpc  # noqa: E402
from pellix.tessary import devices_pb2 as dpb  # noqa: E402
from pellix.tessary import devices_pb2_grpc as dgrpc  # noqa: E402
from pellix.tessary import models_pb2 as mpb  # noqa: E402


class Program(program.Program):
    """One run of the program; stop() or wait() collects its status and log."""

    name = "tsy-devices"
    end_timeout = 20

    def __init__(self, args, env=None, store=None):
        super().__init__([BIN] + args, env=env)
        self.store = store
        self.channel = None
        self.stub = None

    @classmethod
    def debug(cls, store, *extra, env=None):
        args = ["--backend-type", "debug", "--backend-path", store,
                "--corvath-host", "127.0.0.1:1"] + list(extra)
        return cls(args, env=env, store=store)

    def connect(self, timeout=20):
        """Waits until Status answers ready (bounded)."""
        deadline = time.time() + timeout
        # Wait for the listener first, so the channel does not start in reconnect back-off.
        self.wait_port("127.0.0.1", 9047, deadline)
        self.channel = grpc.insecure_channel(ADDRESS)
        self.stub = dgrpc.DevicesStub(self.channel)
        self.wait_ready(lambda: self.stub.Status(dpb.DevicesStatus.Request(), timeout=1).ready,
                        deadline, grpc.RpcError)
        return self

    def close(self):
        if self.channel is not None:
            self.channel.close()
            self.channel = None
        super().close()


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


def publish_scan(stub, s):
    return stub.Publish(dpb.DevicesPublish.Request(nmap_scan=s), timeout=10)


def devices(stub):
    return {r.device.id: r.device for r in stub.Range(dpb.DevicesRange.Request(), timeout=10)}


def by_mac(stub):
    """Devices by the MAC address of their hosts."""
    out = {}
    for d in devices(stub).values():
        for h in d.hosts:
            out[h.mac_address] = d
    return out
