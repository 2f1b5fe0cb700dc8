#!/usr/bin/env python3
"""The whole system on one machine: every program that is built, the fakes of the outside
platforms around them, and the two roads through them (a device scan and a browser request to a
device's web page).

    estate.py --build DIR [--check [--faults] [--outage SECONDS] [--skip-absent]] [--keep]

Everything runs in a network and mount namespace of its own (the script moves itself into one)
and a temporary folder of its own:
- the fake appliance (tests/fakes/appliance.py) on 127.0.0.1 with one node, "nodes-1", whose
  cvvpn address is 127.0.0.2; that node's REST API (the fake of tests/tsy-devices2/peers.py) on
  127.0.0.2:443; the node's LAN is the bridge "estate0" (192.168.77.1/24), where the devices
  live, each in a network namespace of its own behind a veth pair (tests/estate/device.py);
- tsy-devices on the tollan store, tsy-remote for the node (nmap is real; its container engine
  is the fake tests/fakes/engine.py), tsy-auth, tsy-proxy on a Unix socket behind nginx on
  127.0.0.1:80, dellwyn-remote with trivial hook scripts, depot-api on a local folder;
- /etc/hosts, seen only inside the namespace, names "tsy-auth" as 127.0.0.1.
A program whose binary is not in DIR is shown as not available and the checks that need it
fail (or, with --skip-absent, are skipped).

Without --check the estate runs until SIGINT or SIGTERM, after a summary of what is up. With
--check the road checks run once (and, with --faults, the fault cases after them); the last line
is "N passed, N failed" and the status is 0 only when none failed.
"""
import argparse
import http.client
import json
import os
import pwd
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
ROOT = os.path.dirname(TESTS)
FAKES = os.path.join(TESTS, "fakes")
INSIDE = "PELLIX_ESTATE_INSIDE"

PROGRAMS = ("tsy-devices", "tsy-remote", "tsy-auth", "tsy-proxy", "dellwyn-remote", "depot-api")
NODE_ID, NODE_IP = "nodes-1", "127.0.0.2"
BRIDGE, BRIDGE_IP = "estate0", "192.168.77.1/24"
# The node's LAN as its REST API shows it: 192.168.77.17/29, so the scan covers .16 to .23 and
# not the estate's own bridge address.
LAN_CONN = ("192.168.77.17", "255.255.255.248")
FRONT = ("127.0.0.1", 80)
DEPOT = ("127.0.0.1", 8000)
DELLWYN_TCP = "127.0.0.1:9050"
SESSION, USER = "s-operator", "operator"
REMOTE_SETTINGS = {
    "APP_MODULE_NAME": "tessary",
    "APP_MODULE_VERSION": "1.0.0",
    "APP_SERVICE_NAME": "tsy-remote",
    "APP_GUACAMOLE_IMAGE": "estate-guacamole:1",
    "APP_GUACD_IMAGE": "estate-guacd:1",
    "APP_SSHTTYD_IMAGE": "estate-sshttyd:1",
}


# Programs that install no signal handlers.
UNHANDLED = ("tsy-auth", "tsy-proxy")


class Device:
    """One device on the node's LAN: its name, address, MAC address and servers."""

    def __init__(self, name, ip, mac, args):
        self.name, self.ip, self.mac, self.args = name, ip, mac, args
        self.proc = None


DEVICES = [
    Device("web", "192.168.77.20", "02:00:5e:77:00:20", ["--http", "80", "--ws", "8080"]),
    Device("desk", "192.168.77.21", "02:00:5e:77:00:21", ["--rdp", "3389", "--rdp-accept", "3"]),
]
# Joins the LAN while the appliance is out, so that catching up is seen.
LATE_DEVICE = Device("late", "192.168.77.22", "02:00:5e:77:00:22", ["--http", "80"])


def find_binary(build, name):
    """The program's executable in the build folder, or None when it is not built."""
    usual = os.path.join(build, "src", "cmd", name, name)
    if os.path.isfile(usual) and os.access(usual, os.X_OK):
        return usual
    for top, dirs, files in os.walk(build):
        dirs[:] = [d for d in dirs if d != "CMakeFiles"]
        if name in files:
            path = os.path.join(top, name)
            if os.access(path, os.X_OK):
                return path
    return None


def enter_namespaces(argv):
    """Runs this script again in a network and mount namespace of its own, unless it is there."""
    if os.environ.get(INSIDE) == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    cmd = ["unshare", "--net", "--mount", "--propagation", "private", "--",
           sys.executable, os.path.abspath(__file__)] + argv
    if os.geteuid() != 0:
        if shutil.which("sudo") is None:
            sys.exit("estate: needs root (network namespaces, a bridge, nmap's raw sockets)")
        cmd = ["sudo", "--preserve-env"] + cmd
    os.environ[INSIDE] = "1"
    os.execvp(cmd[0], cmd)


def run(*argv):
    r = subprocess.run(argv, capture_output=True, text=True)
    if r.returncode != 0:
        raise AssertionError("%s: %s" % (" ".join(argv), r.stderr.strip()))
    return r.stdout


def http_request(addr, method, target, headers=None, body=None, timeout=30):
    """(status, headers as a list of pairs, body) of one plain HTTP exchange."""
    c = http.client.HTTPConnection(addr[0], addr[1], timeout=timeout)
    try:
        c.request(method, target, body=body, headers=headers or {})
        r = c.getresponse()
        return r.status, r.getheaders(), r.read()
    finally:
        c.close()


class Estate:
    def __init__(self, build, folder, outage):
        self.build = os.path.abspath(build)
        self.dir = folder
        self.outage = outage
        self.bins = {n: find_binary(self.build, n) for n in PROGRAMS}
        self.status = {}  # what -> "up" or why not
        self.stops = []  # (what, stop function), in start order
        self.procs = {}  # program name -> its run
        self.key = secrets.token_urlsafe(24)

    # Start-up -----------------------------------------------------------------------------

    def start(self):
        # Without these nothing else can run: their failure ends the estate.
        self._stubs()
        self._network()
        self._appliance()
        self.status["fake appliance"] = "up"
        self._node_api()
        self.status["fake node API"] = "up"
        for d in DEVICES:
            self._step("device " + d.name, lambda d=d: self._device(d))
        self._step("fake container engine", self._engine)
        self._program("tsy-auth", self._tsy_auth)
        self._program("tsy-remote", self._tsy_remote)
        self._program("tsy-devices", self._tsy_devices)
        self._program("tsy-proxy", self._tsy_proxy)
        self._step("nginx", self._nginx)
        self._program("dellwyn-remote", self._dellwyn)
        self._program("depot-api", self._depot)

    def _step(self, what, fn):
        try:
            fn()
            self.status[what] = "up"
        except Exception as e:  # noqa: BLE001 - the estate goes on without it
            self.status[what] = "failed to start: %s" % first_line(e)
            sys.stderr.write("estate: %s failed to start:\n%s\n" % (what, e))

    def _program(self, name, fn):
        if self.bins[name] is None:
            self.status[name] = "not available (not built)"
            return
        self._step(name, fn)

    def up(self, what):
        return self.status.get(what) == "up"

    def _stubs(self):
        stubs = os.path.join(self.build, "tests", "estate", "stubs")
        os.environ["TSY_DEVICES_BIN"] = self.bins["tsy-devices"] or ""
        os.environ["TSY_DEVICES_STUBS"] = stubs
        os.environ["TSY_DEVICES_PROTO_ROOT"] = os.path.join(ROOT, "src")
        sys.path.insert(0, os.path.join(TESTS, "tsy-devices2"))
        sys.path.insert(0, os.path.join(TESTS, "lib"))
        import peers  # noqa: E402 - generates the tessary stubs
        subprocess.run([sys.executable, "-m", "grpc_tools.protoc", "-I", os.path.join(ROOT, "src"),
                        "--python_out=" + stubs, "--grpc_python_out=" + stubs,
                        "pellix/tessary/auth.proto", "pellix/dellwyn/remote/models.proto",
                        "pellix/dellwyn/remote/sessions.proto",
                        "pellix/dellwyn/remote/system.proto"], check=True)
        global p, program, grpc, apb, agrpc, dmpb, dspb, dsgrpc, dsypb, dsygrpc
        p = peers
        import program  # noqa: E402
        import grpc  # noqa: E402
        from pellix.tessary import auth_pb2 as apb  # noqa: E402
        from pellix.tessary import auth_pb2_grpc as agrpc  # noqa: E402
        from pellix.dellwyn.remote import models_pb2 as dmpb  # noqa: E402
        from pellix.dellwyn.remote import sessions_pb2 as dspb  # noqa: E402
        from pellix.dellwyn.remote import sessions_pb2_grpc as dsgrpc  # noqa: E402
        from pellix.dellwyn.remote import system_pb2 as dsypb  # noqa: E402
        from pellix.dellwyn.remote import system_pb2_grpc as dsygrpc  # noqa: E402

    def _network(self):
        hosts = os.path.join(self.dir, "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1\tlocalhost\n127.0.0.1\ttsy-auth\n::1\tlocalhost\n")
        run("mount", "--bind", hosts, "/etc/hosts")
        run("ip", "link", "add", BRIDGE, "type", "bridge")
        run("ip", "addr", "add", BRIDGE_IP, "dev", BRIDGE)
        run("ip", "link", "set", BRIDGE, "up")

    def _appliance(self):
        self.certs = p.Certs([NODE_IP])
        self.app = p.Appliance(self.certs, client_certs="optional", session=True)
        self.stops.append(("fake appliance", self.app.stop))
        self.app.nodes([p.corvath_node(1, NODE_IP)])
        self.app.control("PUT", "/sessions", {SESSION: {"state": "authenticated", "user": USER}})
        self.app.control("PUT", "/rights", {USER: {NODE_ID: {"pellix": True}}})

    def _node_api(self):
        self.nodes = p.Nodes(self.certs, [NODE_IP], remote=False)
        self.stops.append(("fake node API", self.nodes.stop))
        self.nodes.set_node(NODE_IP, [{"name": "lan", "physifs": ["system_net_physifs-1"]}],
                            [p.static_conn("system_net_physifs-1", *LAN_CONN)])

    def _device(self, d):
        d.proc = subprocess.Popen(program.own_session(
            ["unshare", "--net", "--", sys.executable, os.path.join(HERE, "device.py")] + d.args),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            start_new_session=True)
        self.stops.append(("device " + d.name, lambda: stop_pipe_child(d.proc)))
        if d.proc.stdout.readline().strip() != b"ready":
            raise AssertionError("device %s did not start" % d.name)
        pid = str(d.proc.pid)
        veth = "v-" + d.name
        run("ip", "link", "add", veth, "type", "veth", "peer", "name", "eth0", "netns", pid)
        inside = ["nsenter", "-t", pid, "-n", "ip"]
        run(*inside, "link", "set", "lo", "up")
        run(*inside, "link", "set", "eth0", "address", d.mac)
        run(*inside, "addr", "add", d.ip + "/24", "dev", "eth0")
        run(*inside, "link", "set", "eth0", "up")
        run("ip", "link", "set", veth, "master", BRIDGE, "up")

    def _engine(self):
        folder = os.path.join(self.dir, "engine")
        os.mkdir(folder)
        proc = subprocess.Popen(
            program.own_session([sys.executable, os.path.join(FAKES, "engine.py"), "--dir", folder]),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        self.stops.append(("fake container engine", lambda: stop_child(proc)))
        program.wait_until(lambda: os.path.exists(os.path.join(folder, "ready")), 30, "engine")
        control = UnixHTTP(os.path.join(folder, "control.sock"))
        control.request("POST", "/script", body=json.dumps(
            {"method": "GET", "path": "/containers/json", "responses": [{"json": []}],
             "repeat": True}))
        control.getresponse().read()
        control.close()
        self.docker_host = "unix://" + os.path.join(folder, "engine.sock")

    def _corvath_args(self):
        return ["--corvath-host", self.app.host, "--corvath-ca-path", self.certs.path("ca.crt"),
                "--corvath-cert-path", self.certs.path("client.crt"),
                "--corvath-key-path", self.certs.path("client.key")]

    def _run(self, name, argv, env=None):
        prog = named(name)(argv, env, session=True)
        self.procs[name] = prog
        self.stops.append((name, lambda: self._stop(name)))
        return prog

    def _stop(self, name):
        prog = self.procs.pop(name, None)
        if prog is None or prog.proc.poll() is not None:
            return
        if name in UNHANDLED:
            # No handler of its own: the default action of SIGTERM is its normal end.
            prog.signal(signal.SIGTERM)
            try:
                program.wait_or_dump(prog.proc, prog.end_timeout, name)
            finally:
                prog.close()
            return
        prog.stop()

    def _tsy_auth(self):
        prog = self._run("tsy-auth", [self.bins["tsy-auth"]] + self._corvath_args(),
                         {"AUTH_PRIVATE_KEY": self.key})
        prog.wait_port("127.0.0.1", 9046, time.time() + 60)

    def start_tsy_remote(self):
        env = dict(REMOTE_SETTINGS, DOCKER_HOST=self.docker_host)
        prog = named("tsy-remote")([self.bins["tsy-remote"]], env, session=True)
        self.procs["tsy-remote"] = prog
        prog.wait_log('msg="init complete"', timeout=60)
        prog.wait_port(NODE_IP, 9045, time.time() + 60)
        return prog

    def _tsy_remote(self):
        self.stops.append(("tsy-remote", lambda: self._stop("tsy-remote")))
        self.start_tsy_remote()

    def start_tsy_devices(self):
        prog = p.Program.appliance(self.certs, self.app.host, "--backend-type", "tollan",
                                   "--backend-rate", "1s", "--flush-interval", "500ms",
                                   "--nmap-scan-rate", "10s", "--nmap-scan-limit", "10s",
                                   session=True)
        self.procs["tsy-devices"] = prog
        return prog.connect(timeout=90)

    def _tsy_devices(self):
        self.stops.append(("tsy-devices", lambda: self._stop("tsy-devices")))
        self.start_tsy_devices()

    def _tsy_proxy(self):
        self.proxy_sock = os.path.join(self.dir, "tsy-proxy.sock")
        prog = self._run("tsy-proxy", [self.bins["tsy-proxy"]],
                         {"PROXY_SOCK_PATH": self.proxy_sock,
                          "PROXY_SOCK_OWNER": pwd.getpwuid(os.geteuid()).pw_name})

        def listening():
            s = socket.socket(socket.AF_UNIX)
            try:
                s.connect(self.proxy_sock)
                return True
            except OSError:
                return False
            finally:
                s.close()
        prog.wait_ready(listening, time.time() + 60)

    def _nginx(self):
        folder = os.path.join(self.dir, "nginx")
        os.mkdir(folder)
        sock = getattr(self, "proxy_sock", os.path.join(self.dir, "tsy-proxy.sock"))
        conf = os.path.join(folder, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF % {"user": "user %s;" % pwd.getpwuid(os.geteuid()).pw_name
                                  if os.geteuid() == 0 else "", "dir": folder,
                                  "listen": "%s:%d" % FRONT, "sock": sock})
        prog = self._run("nginx", ["nginx", "-p", folder, "-c", conf])
        prog.wait_port(*FRONT, time.time() + 30)

    def _dellwyn(self):
        folder = os.path.join(self.dir, "dellwyn")
        os.makedirs(os.path.join(folder, "run"))
        for name in ("dellwyn-remote", "dellwyn-remote-cli"):
            os.symlink(self.bins["dellwyn-remote"], os.path.join(folder, name))
        for hook in ("init.sh", "deinit.sh", "create.sh", "connect.sh", "disconnect.sh",
                     "firewalld.sh"):
            path = os.path.join(folder, hook)
            with open(path, "w") as f:
                f.write("#!/bin/sh\nexit 0\n")
            os.chmod(path, 0o755)
        self.dellwyn_dir = folder
        self.dellwyn_sock = os.path.join(folder, "dellwyn-remote.sock")
        prog = self._run("dellwyn-remote", [os.path.join(folder, "dellwyn-remote")], {
            "APP_BRIDGE_IP": "10.77.0.1/24", "APP_LISTEN_ADDRESS": DELLWYN_TCP,
            "APP_SOCKET_PATH": self.dellwyn_sock,
            "APP_PID_PATH": os.path.join(folder, "run", "dellwyn-remote.pid")})
        channel = grpc.insecure_channel("unix://" + self.dellwyn_sock)
        system = dsygrpc.SystemStub(channel)
        try:
            prog.wait_ready(lambda: system.State(dsypb.SystemStateRequest(), timeout=2).state.ready,
                            time.time() + 60, grpc.RpcError)
        finally:
            channel.close()

    def _depot(self):
        root = os.path.join(self.dir, "depot")
        os.mkdir(root)
        prog = self._run("depot-api", [self.bins["depot-api"], "--listen-address",
                                       "%s:%d" % DEPOT, "--root-path", root])
        prog.wait_port(*DEPOT, time.time() + 60)

    # Views --------------------------------------------------------------------------------

    def devices(self):
        """The registry: device id -> Device view."""
        return self.procs["tsy-devices"].range()

    def by_mac(self):
        return {h.mac_address.lower(): d for d in self.devices().values() for h in d.hosts}

    def wait_scanned(self, wanted, timeout=180):
        """Waits until the registry holds a device for each MAC address in wanted."""
        return program.wait_until(
            lambda: (lambda m: m if all(d.mac in m for d in wanted) else None)(self.by_mac()),
            timeout, "devices " + ", ".join(d.name for d in wanted) + " in the registry")

    def token(self, url):
        """A token from CreateToken for the operator, the node and url."""
        with grpc.insecure_channel("127.0.0.1:9046") as ch:
            return agrpc.AuthStub(ch).CreateToken(
                apb.CreateTokenRequest(session=SESSION, node=NODE_ID, url=url), timeout=30).token

    def summary(self):
        out = ["", "Pellix estate in %s (program logs: %s/pellix-*.log)" % (self.dir, self.dir),
               "", "services:"]
        where = {"fake appliance": "https://%s (control 127.0.0.1:%d)"
                 % (self.app.host, self.app.control_port) if hasattr(self, "app") else "",
                 "fake node API": "https://%s/api/v2.2/" % NODE_IP,
                 "tsy-devices": "0.0.0.0:9047, tollan store", "tsy-remote": "0.0.0.0:9045",
                 "tsy-auth": "0.0.0.0:9046", "tsy-proxy": getattr(self, "proxy_sock", ""),
                 "nginx": "http://%s:%d/ -> tsy-proxy" % FRONT,
                 "dellwyn-remote": "%s and %s" % (DELLWYN_TCP, getattr(self, "dellwyn_sock", "")),
                 "depot-api": "http://%s:%d/" % DEPOT}
        for d in DEVICES + [LATE_DEVICE]:
            where["device " + d.name] = "%s %s (%s)" % (d.ip, d.mac, " ".join(d.args))
        for what, state in self.status.items():
            out.append("  %-22s %-8s %s" % (what, "up" if state == "up" else "", where.get(what, "")
                                            if state == "up" else state))
        if self.up("tsy-devices"):
            out += ["", "devices:"]
            for d in sorted(self.devices().values(), key=lambda d: [h.ip_address for h in d.hosts]):
                for h in d.hosts:
                    urls = " ".join(s.url for s in h.services if s.url) or "(no access URL)"
                    out.append("  %s  %s  %s  %s" % (d.id, h.ip_address, h.mac_address, urls))
        ns = "nsenter --net=/proc/%d/ns/net " % os.getpid()
        if self.up("tsy-auth"):
            url = "http://" + DEVICES[0].ip
            tok = self.token(url)
            out += ["", "token (user %s, node %s, url %s):" % (USER, NODE_ID, url), "  " + tok,
                    "", "the device page through nginx and tsy-proxy (as root, from any shell):",
                    "  %scurl -H 'X-Dellwyn-Auth: %s' http://%s:%d/" % ((ns, tok) + FRONT)]
        out += ["", "the estate's network namespace: %s<command>" % ns,
                "Ctrl-C stops the estate.", ""]
        print("\n".join(out), flush=True)

    # Stop ---------------------------------------------------------------------------------

    def stop(self):
        """Stops every process, the last started first."""
        for what, fn in reversed(self.stops):
            try:
                fn()
            except Exception as e:  # noqa: BLE001 - stop the rest all the same
                sys.stderr.write("estate: stopping %s: %s\n" % (what, first_line(e)))
        self.stops = []


NGINX_CONF = """%(user)s
daemon off;
worker_processes 1;
pid %(dir)s/nginx.pid;
error_log %(dir)s/error.log;
events { worker_connections 256; }
http {
  access_log %(dir)s/access.log;
  client_body_temp_path %(dir)s/body;
  proxy_temp_path %(dir)s/proxy;
  fastcgi_temp_path %(dir)s/fastcgi;
  uwsgi_temp_path %(dir)s/uwsgi;
  scgi_temp_path %(dir)s/scgi;
  map $http_upgrade $connection_upgrade { default upgrade; '' close; }
  # No body limit of nginx's own (its default, 1 MiB, refused every larger upload): tsy-proxy's
  # rules decide, a unary body over 4 MiB being its 413 and a streamed body having no limit.
  client_max_body_size 0;
  server {
    listen %(listen)s;
    location / {
      proxy_pass http://unix:%(sock)s:;
      proxy_http_version 1.1;
      proxy_set_header Host $host;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection $connection_upgrade;
      proxy_buffering off;
      proxy_read_timeout 1h;
    }
  }
}
"""


class UnixHTTP(http.client.HTTPConnection):
    def __init__(self, path, timeout=30):
        super().__init__("localhost", timeout=timeout)
        self.unix_path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self.unix_path)


def named(name):
    """The run class whose logs carry the program's name."""
    return type("Run", (program.Program,), {"name": name})


def stop_child(proc, timeout=15):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def stop_pipe_child(proc):
    """Ends a child that stops when its standard input closes."""
    proc.stdin.close()
    stop_child(proc)
    proc.stdout.close()


def first_line(e):
    text = str(e).strip() or type(e).__name__
    return text.splitlines()[0]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", required=True, help="the build folder with the programs")
    ap.add_argument("--check", action="store_true", help="run the road checks once and exit")
    ap.add_argument("--faults", action="store_true", help="with --check: the fault cases too")
    ap.add_argument("--outage", type=float, default=60,
                    help="seconds that the appliance answers 503 in the outage case")
    ap.add_argument("--skip-absent", action="store_true",
                    help="skip, rather than fail, the checks that need a program not built")
    ap.add_argument("--keep", action="store_true", help="keep the temporary folder and its logs")
    args = ap.parse_args()
    enter_namespaces(sys.argv[1:])
    sys.modules["estate"] = sys.modules[__name__]  # one module, whichever way it is imported

    folder = tempfile.mkdtemp(prefix="pellix-estate-")
    tempfile.tempdir = folder  # logs, certificates and the fakes' files all go there
    estate = Estate(args.build, folder, args.outage)
    stop = threading.Event()

    def interrupt(*_):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, interrupt)
    signal.signal(signal.SIGINT, interrupt)
    ok = False
    try:
        estate.start()
        if args.check:
            import roads  # noqa: E402
            ok = roads.check(estate, faults=args.faults, skip_absent=args.skip_absent)
        else:
            if estate.up("tsy-devices") and estate.up("tsy-remote"):
                print("estate: waiting for the first scan ...", flush=True)
                try:
                    estate.wait_scanned(DEVICES)
                except AssertionError as e:
                    print("estate: %s" % e, flush=True)
            estate.summary()
            stop.wait()
    except KeyboardInterrupt:
        ok = not args.check
    except Exception:  # noqa: BLE001 - show it, then stop what runs
        traceback.print_exc()
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        if not args.check:
            print("estate: stopping", flush=True)
        estate.stop()
        if args.keep or (args.check and not ok):
            sys.stderr.write("estate: logs kept in %s\n" % folder)
        else:
            shutil.rmtree(folder, ignore_errors=True)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    sys.path.insert(0, HERE)
    sys.path.insert(0, os.path.join(TESTS, "lib"))
    main()
