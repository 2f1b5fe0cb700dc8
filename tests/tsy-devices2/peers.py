"""Peers of tsy-devices for its black-box tests: the fake appliance (tests/fakes/appliance.py),
fake nodes (their REST API on <address>:443 over HTTPS with client certificates checked, and
their Remote gRPC service on <address>:9045 recording NmapScan requests), a real MariaDB server
in a temporary data directory; with the program's harness (tests/lib/tsydevices.py, whose
environment it reads) to hand. Needs root (ports 443 on 127.0.0.x).
"""
import concurrent.futures
import http.server
import json
import os
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lib"))
import fakeappliance  # noqa: E402
import program  # noqa: E402,F401
from tsydevices import (ADDRESS, BIN, Program, dgrpc, dpb, grpc, jgrpc, jmpb, jpb,  # noqa: E402,F401
                        mpb, wait_until)
from pellix.tessary import remote_pb2_grpc as rgrpc  # noqa: E402


class Certs(fakeappliance.Certs):
    """The fake appliance's certificates, and a server certificate for the node addresses."""

    def __init__(self, node_ips):
        super().__init__(prefix="tsyd2-certs-")
        sans = ",".join("IP:" + ip for ip in node_ips)
        self._leaf("node", "fake-node", "subjectAltName=%s\nextendedKeyUsage=serverAuth" % sans)

    def _leaf(self, name, cn, ext):
        p = self.path
        subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-out", p(name + ".key")],
                       check=True, capture_output=True)
        subprocess.run(["openssl", "req", "-new", "-key", p(name + ".key"), "-subj", "/CN=" + cn,
                        "-out", p(name + ".csr")], check=True, capture_output=True)
        with open(p(name + ".ext"), "w") as f:
            f.write(ext + "\n")
        subprocess.run(["openssl", "x509", "-req", "-in", p(name + ".csr"), "-CA", p("ca.crt"),
                        "-CAkey", p("ca.key"), "-CAcreateserial", "-days", "1", "-sha256",
                        "-extfile", p(name + ".ext"), "-out", p(name + ".crt")],
                       check=True, capture_output=True)


class Appliance(fakeappliance.Appliance):
    """The fake appliance with the calls tsy-devices' tests make of it."""

    def __init__(self, certs, port=0, client_certs="required", session=False):
        super().__init__(certs, port, client_certs, session,
                         script=os.environ.get("TSYD2_APPLIANCE", fakeappliance.SCRIPT))

    def nodes(self, nodes):
        self.control("PUT", "/nodes", nodes)

    def secondary(self, value):
        self.control("PUT", "/secondary", {"is_secondary": value})

    def requests(self, method=None, path=None):
        return [e for e in super().requests()
                if (method is None or e["method"] == method) and (path is None or e["path"] == path)]

    def files(self, namespace="tsy-devices"):
        return super().files(namespace)


class _NodeHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *_):
        pass

    def do_GET(self):
        node = self.server.node
        address = self.connection.getsockname()[0]
        with node.lock:
            node.log.append((address, self.path))
            answer = node.answers.get((address, self.path))
            delay = node.delay.get(address, 0)
        if delay:
            time.sleep(delay)
        if answer is None:
            status, body = 404, b'{"error":"not found"}'
        else:
            status, body = answer if isinstance(answer, tuple) else (200, json.dumps(answer).encode())
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class _TLSServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # Hundreds of nodes dial at once in a sweep: a short listen queue would drop their SYNs.
    request_queue_size = 1024

    def __init__(self, addr, context, node):
        self.context = context
        self.node = node
        super().__init__(addr, _NodeHandler)

    def get_request(self):
        sock, addr = super().get_request()
        sock.settimeout(60)
        # The handshake runs on the connection's own thread (finish_request), so the accept
        # loop takes the next connection at once.
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

    def finish_request(self, request, client_address):
        try:
            request.do_handshake()
        except (ssl.SSLError, OSError):
            return
        super().finish_request(request, client_address)


class _TLSServer6(_TLSServer):
    address_family = socket.AF_INET6


class Nodes:
    """Fake nodes: the REST API below /api/v2.2/ on address:443, and Remote on address:9045.
    answers[(address, path)] is a JSON value (200) or a (status, bytes) pair; delay[address]
    holds back that node's API answers and scan_delay[address] its NmapScan answers (seconds);
    scans[address] lists the NmapScan requests' targets.
    hosts maps an address to the hosts its Remote answers, or is a function of the address.
    Without remote only the REST API is played (a real tsy-remote serves the node's port 9045)."""

    def __init__(self, certs, addresses, hosts=None, bind_all=False, remote=True):
        self.lock = threading.Lock()
        self.log = []
        self.answers = {}
        self.delay = {}
        self.scan_delay = {}
        self.scans = {a: [] for a in addresses}
        self.hosts = hosts or {}  # address -> list of Nmap.Host answered
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(certs.path("node.crt"), certs.path("node.key"))
        ctx.load_verify_locations(certs.path("ca.crt"))
        ctx.verify_mode = ssl.CERT_REQUIRED
        binds = ["0.0.0.0"] if bind_all else addresses
        self.https = [(_TLSServer6 if ":" in a else _TLSServer)((a, 443), ctx, self) for a in binds]
        for s in self.https:
            threading.Thread(target=s.serve_forever, daemon=True).start()
        # One Remote server per address, so that each knows which node it plays.
        self.grpcs = []
        for a in binds if remote else ():
            server = grpc.server(concurrent.futures.ThreadPoolExecutor(max_workers=64))
            rgrpc.add_RemoteServicer_to_server(_Remote(self, a), server)
            server.add_insecure_port(("[%s]:9045" if ":" in a else "%s:9045") % a)
            server.start()
            self.grpcs.append(server)

    def set_node(self, address, zones, conns):
        with self.lock:
            self.answers[(address, "/api/v2.2/firewall/zones")] = {"firewall_zones": zones}
            self.answers[(address, "/api/v2.2/conns")] = {"conns": conns}

    def scans_of(self, address):
        with self.lock:
            return list(self.scans.get(address, []))

    def stop(self):
        for s in self.https:
            s.shutdown()
            s.server_close()
        for server in self.grpcs:
            server.stop(0)


class _Remote(rgrpc.RemoteServicer):
    def __init__(self, nodes, address):
        self.nodes = nodes
        self.address = address

    def NmapScan(self, request, context):
        with self.nodes.lock:
            self.nodes.scans.setdefault(self.address, []).append(list(request.targets))
            hosts = self.nodes.hosts
            hosts = hosts(self.address) if callable(hosts) else hosts.get(self.address, [])
            delay = self.nodes.scan_delay.get(self.address, 0)
        if delay:
            time.sleep(delay)
        return mpb.NmapScan.Response(hosts=hosts)


def static_conn(physif, address, netmask, status="running", mode="static"):
    return {"description": "", "name": physif, "mode": mode, "physif": physif, "id": "c-" + physif,
            "ipv4_static_settings": {"id": "s", "address": address, "netmask": netmask},
            "runtime_status": {"addresses": [], "dns1": "", "dns2": "", "gateway": "", "id": "r",
                               "status": status, "last_status_change": 0}}


def corvath_node(n, address, approved=True, modules=("tsy",)):
    return {"approved": approved, "id": "nodes-%d" % n, "cvvpn_address": address,
            "mac_address": "02:00:00:00:%02x:%02x" % (n >> 8, n & 255), "model": "m", "name": "node%d" % n,
            "zem_modules": [{"name": m} for m in modules]}


class MariaDB:
    """A MariaDB server in a temporary data directory with the database corvath, its table
    files and the user pellix; stopped by its pid."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tsyd2-mariadb-")
        self.data = os.path.join(self.dir, "data")
        self.sock = os.path.join(self.dir, "sock")
        # A temporary folder of its own: servers that share one (/tmp) clash on their temporary
        # tables when they bootstrap at the same time.
        self.tmp = os.path.join(self.dir, "tmp")
        os.mkdir(self.tmp)
        subprocess.run(["mariadb-install-db", "--no-defaults", "--datadir=" + self.data,
                        "--tmpdir=" + self.tmp,
                        "--user=root", "--auth-root-authentication-method=normal",
                        "--skip-test-db"], check=True, capture_output=True)
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        self.port = s.getsockname()[1]
        s.close()
        self.proc = None
        self.start()
        self.sql("CREATE DATABASE corvath;"
                 "CREATE USER 'pellix'@'%' IDENTIFIED BY 'Db5ecretPw';"
                 "GRANT ALL ON corvath.* TO 'pellix'@'%';")
        self.fresh_table()

    def fresh_table(self):
        """The table files made anew, empty."""
        self.sql("DROP TABLE IF EXISTS corvath.files;"
                 "CREATE TABLE corvath.files (namespace varchar(255) NOT NULL, `key` varchar(255) NOT NULL,"
                 " data longblob, etag varchar(64), size bigint, created_at bigint,"
                 " created_by varchar(255), modified_at bigint, modified_by varchar(255),"
                 " PRIMARY KEY (namespace, `key`)) DEFAULT CHARSET=utf8mb4")

    @property
    def dsn(self):
        return "pellix:Db5ecretPw@tcp(127.0.0.1:%d)/corvath?timeout=5s" % self.port

    def start(self):
        if os.path.exists(self.sock):
            os.remove(self.sock)
        self.proc = subprocess.Popen(
            ["mariadbd", "--no-defaults", "--datadir=" + self.data, "--tmpdir=" + self.tmp,
             "--socket=" + self.sock,
             "--port=%d" % self.port, "--bind-address=127.0.0.1", "--user=root",
             "--skip-name-resolve"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: os.path.exists(self.sock) and self._ok("select 1"), 30, "mariadb")

    def _ok(self, q):
        return subprocess.run(["mariadb", "--no-defaults", "-S", self.sock, "-uroot", "-e", q],
                              capture_output=True).returncode == 0

    def sql(self, q):
        r = subprocess.run(["mariadb", "--no-defaults", "-S", self.sock, "-uroot", "-N", "-B", "-e", q],
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise AssertionError(r.stderr)
        return [line.split("\t") for line in r.stdout.splitlines()]

    def pause(self):
        """Stops the server's process where it is (SIGSTOP): the kernel still accepts its
        connections, and nothing is answered."""
        self.proc.send_signal(signal.SIGSTOP)

    def resume(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.resume()
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def remove(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def session(self):
        """A client session of its own (root over the socket): see Session."""
        return Session(self.sock)


class Session:
    """One client session on a MariaDB server, kept open between calls (the mariadb command-line
    client on a pipe), so that a transaction it begins holds its locks until it ends; close()
    ends the client, and the transaction with it."""

    def __init__(self, sock):
        self.proc = subprocess.Popen(
            ["mariadb", "--no-defaults", "-S", sock, "-uroot", "-N", "-B", "--unbuffered",
             "--force"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.buf = b""
        self.marks = 0

    def sql(self, q, timeout=30):
        """Runs the statements q and answers the lines they wrote (rows tab-separated, errors
        as "ERROR <code> ..."); raises AssertionError when they have not ended within
        timeout seconds."""
        self.marks += 1
        mark = "-- end of statements %d --" % self.marks
        self.proc.stdin.write(("%s;\nSELECT '%s';\n" % (q, mark)).encode())
        self.proc.stdin.flush()
        deadline = time.monotonic() + timeout
        end = ("\n%s\n" % mark).encode()
        while end not in b"\n" + self.buf:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                raise AssertionError("statements still running after %ss: %s" % (timeout, q))
            data = os.read(self.proc.stdout.fileno(), 65536)
            if not data:
                raise AssertionError("the client ended: %r" % self.buf.decode(errors="replace"))
            self.buf += data
        out, self.buf = (b"\n" + self.buf).split(end, 1)
        return [line for line in out.decode(errors="replace").splitlines() if line]

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
