#!/usr/bin/env python3
"""Black-box tests of tsy-auth: the real program against the fake appliance, driven over gRPC on
127.0.0.1:9046. Run in a network namespace of its own (the port is fixed).

Environment: TSY_AUTH_BIN (the program), TSY_AUTH_STUBS (where the Python stubs are generated),
TSY_AUTH_PROTO_ROOT (the schema root).
"""

import base64
import hashlib
import hmac
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import fakeappliance  # noqa: E402
import h2  # noqa: E402
import program  # noqa: E402

BIN = os.environ.get("TSY_AUTH_BIN", "")
STUBS = os.environ.get("TSY_AUTH_STUBS", os.path.join(tempfile.gettempdir(), "tsy-auth-stubs"))
PROTO_ROOT = os.environ.get("TSY_AUTH_PROTO_ROOT", "")
ADDRESS = "127.0.0.1:9046"
# The signing key every run is given: it must never show in anything the program writes or
# answers.
KEY = "Recognisable-Signing-Key-5c9e1f7a"
CLAIM_ORDER = ["aud", "exp", "jti", "iat", "iss", "nbf", "sub", "address", "url"]


def generate_stubs():
    os.makedirs(STUBS, exist_ok=True)
    subprocess.run([sys.executable, "-m", "grpc_tools.protoc", "-I", PROTO_ROOT,
                    "--python_out=" + STUBS, "--grpc_python_out=" + STUBS,
                    "pellix/tessary/auth.proto"], check=True)
    if STUBS not in sys.path:
        sys.path.insert(0, STUBS)


generate_stubs()

import grpc  # noqa: E402
from pellix.tessary import auth_pb2 as apb  # noqa: E402
from pellix.tessary import auth_pb2_grpc as agrpc  # noqa: E402


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64(seg):
    return base64.urlsafe_b64decode(seg + "=" * (-len(seg) % 4))


def sign(header, claims, key=KEY, digest=hashlib.sha256):
    signing = b64(json.dumps(header).encode()) + "." + b64(json.dumps(claims).encode())
    return signing + "." + b64(hmac.new(key.encode(), signing.encode(), digest).digest())


class Program:
    """One run of tsy-auth; its standard output and error are kept in files."""

    def __init__(self, args, env=None, wrapper=()):
        """wrapper: a command that runs the program (prlimit ...), before it on the line."""
        self.out = tempfile.TemporaryFile()
        self.err = tempfile.TemporaryFile()
        full = {k: v for k, v in os.environ.items()
                if not k.startswith(("APP_", "AUTH_")) and "proxy" not in k.lower()}
        full.update(env or {})
        self.proc = subprocess.Popen(list(wrapper) + [BIN] + list(args), stdout=self.out,
                                     stderr=self.err, env=full)

    def wait(self, timeout=60):
        return program.wait_or_dump(self.proc, timeout, "tsy-auth")

    def ready(self, timeout=60):
        """Waits (bounded) until the port takes connections."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("ended with %d:\n%s" % (self.proc.returncode, self.stderr()))
            try:
                socket.create_connection(("127.0.0.1", 9046), timeout=1).close()
                return
            except OSError:
                time.sleep(0.02)
        raise AssertionError("not listening in time:\n" + self.stderr())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        return self.wait()

    def _read(self, f):
        f.flush()
        f.seek(0)
        return f.read().decode(errors="replace")

    def stdout(self):
        return self._read(self.out)

    def close(self):
        self.out.close()
        self.err.close()

    def stderr(self):
        return self._read(self.err)


class AuthTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = fakeappliance.Certs()
        # Client certificates optional: web-session checks carry none.
        cls.fake = fakeappliance.Appliance(cls.certs, client_certs="optional", stderr=None)
        cls.host = cls.fake.host

    @classmethod
    def tearDownClass(cls):
        cls.fake.stop()
        cls.certs.remove()

    def setUp(self):
        f = self.fake
        f.control("POST", "/reset", {})
        f.control("PUT", "/nodes", [{"id": "n1", "cvvpn_address": "10.8.0.1"},
                                    {"id": "n2", "cvvpn_address": "10.8.0.2"}])
        f.control("PUT", "/sessions", {"s-alice": {"state": "authenticated", "user": "alice"},
                                       "s-bob": {"state": "authenticated", "user": "bob"}})
        f.control("PUT", "/rights", {"alice": {"n1": {"pellix": True}},
                                     "bob": {"n1": {"pellix": True}}})
        f.control("PUT", "/webui_timeout", {"timeout": 45})

    def cert(self, name):
        return self.certs.path(name)

    def full_args(self):
        return ["--corvath-host", self.host, "--corvath-ca-path", self.cert("ca.crt"),
                "--corvath-cert-path", self.cert("client.crt"),
                "--corvath-key-path", self.cert("client.key")]

    def finish(self, prog):
        """Collects the run's output and checks that the key is nowhere in it."""
        out, err = prog.stdout(), prog.stderr()
        prog.close()
        self.assertNotIn(KEY, out + err)
        return out, err

    def lines(self, err):
        return [line for line in err.splitlines() if line]

    def assertStartStop(self, lines, host, verbose="false"):
        self.assertEqual(lines[0], 'level=info msg="starting tsy-auth" corvath_host=%s verbose=%s'
                         % (host, verbose))
        self.assertRegex(lines[1], r'^level=info msg="stopping tsy-auth" corvath_host=%s '
                         r'duration=\S+ verbose=%s$' % (re.escape(host), verbose))

    def test_help_and_version(self):
        env = {"AUTH_PRIVATE_KEY": KEY}
        for args in (["--help"], ["-help"], ["--private-key", KEY, "--help"]):
            p = Program(args, env)
            rc = p.wait()
            out, err = self.finish(p)
            self.assertEqual(rc, 0, err)
            self.assertTrue(out.startswith("NAME:\n   tsy-auth - Tessary auth service\n"), out)
            self.assertIn("   Service which manages Tessary authentication,\n"
                          "   including generation and validation of auth tokens.\n", out)
            names = re.findall(r"^   --([a-z-]+)", out, re.M)
            self.assertEqual(names, ["verbose", "private-key", "corvath-host", "corvath-key-path",
                                     "corvath-cert-path", "corvath-ca-path", "corvath-insecure",
                                     "help", "version"])
            self.assertIn("--private-key value        private key [$AUTH_PRIVATE_KEY]\n", out)
        p = Program(["--version", "--private-key", KEY], env)
        rc = p.wait()
        out, _ = self.finish(p)
        self.assertEqual((rc, out), (0, "tsy-auth version 1.1.2\n"))

    def test_start_failures(self):
        host = '"%s"' % self.host
        cases = [
            ("no options", [], {}, '""', "missing private key"),
            ("empty key", ["--private-key", ""], {}, '""', "missing private key"),
            ("certificate without key",
             ["--private-key", KEY, "--corvath-host", self.host, "--corvath-cert-path",
              self.cert("client.crt")], {}, host, "cvapi.HTTPConfig missing client key"),
            ("key without certificate",
             ["--corvath-host", self.host, "--corvath-key-path", self.cert("client.key")],
             {"AUTH_PRIVATE_KEY": KEY}, host, "cvapi.HTTPConfig missing client certificate"),
            ("CA file without certificates",
             ["--corvath-host", self.host, "--corvath-ca-path", self.cert("client.key")],
             {"AUTH_PRIVATE_KEY": KEY}, host, "cvapi.HTTPConfig failed to append ca certs"),
        ]
        for name, args, env, shown, fatal in cases:
            with self.subTest(name):
                p = Program(args, env)
                rc = p.wait()
                out, err = self.finish(p)
                self.assertEqual(rc, 1, err)
                lines = self.lines(err)
                self.assertEqual(len(lines), 3, err)
                self.assertStartStop(lines, shown)
                self.assertEqual(lines[2], 'level=fatal msg="%s"' % fatal)

    def test_refused_command_lines(self):
        for args, env in ((["--nope"], {}), (["--private-key", KEY, "extra"], {}),
                          (["--private-key"], {}), ([], {"APP_VERBOSE": "maybe"})):
            with self.subTest(args=args, env=env):
                p = Program(args, dict(env, AUTH_PRIVATE_KEY=KEY))
                rc = p.wait()
                out, err = self.finish(p)
                self.assertEqual(rc, 1, err)
                self.assertNotIn("starting tsy-auth", err)
                self.assertRegex(self.lines(err)[-1], r"^level=fatal msg=")

    def test_port_in_use(self):
        busy = socket.socket()
        # Connections that the program closed first (a test before may leave some waiting out
        # their time) do not keep this listener from the port.
        busy.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        busy.bind(("0.0.0.0", 9046))
        busy.listen()
        try:
            p = Program(["--private-key", KEY] + self.full_args())
            rc = p.wait()
        finally:
            busy.close()
        out, err = self.finish(p)
        self.assertEqual(rc, 1, err)
        lines = self.lines(err)
        self.assertStartStop(lines, '"%s"' % self.host)
        self.assertEqual(lines[2],
                         'level=fatal msg="listen tcp 0.0.0.0:9046: bind: address already in use"')

    def test_accepts_again_once_descriptors_are_free(self):
        """Under a limit of 200 open files, 300 idle connections fill the descriptor table; once
        they are closed, a call on a new connection is answered within a few seconds."""
        p = Program(["--private-key", KEY] + self.full_args(),
                    wrapper=("prlimit", "--nofile=200:200", "--"))
        try:
            p.ready()
            program.run_out_of_descriptors(p.proc.pid, ("127.0.0.1", 9046), 300, 200)
            self.assertTrue(self.validate_on_new_connection())
        finally:
            p.stop()
            self.finish(p)

    def test_idle_connections_do_not_take_the_service(self):
        """Under a limit of 200 open files, while 300 connections that send nothing, or one byte,
        are held open (the table full of them), a call on a new connection is answered within a
        few seconds: the connections that have waited longest for their preface make room."""
        p = Program(["--private-key", KEY] + self.full_args(),
                    wrapper=("prlimit", "--nofile=200:200", "--"))
        try:
            p.ready()
            for name, sent in (("silent", b""), ("one byte", b"P")):
                with self.subTest(name):
                    with program.descriptors_full(p.proc.pid, ("127.0.0.1", 9046), 300, 200,
                                                  sent=sent):
                        self.assertTrue(self.validate_on_new_connection())
        finally:
            p.stop()
            self.finish(p)

    def test_a_vanished_peer_is_given_up_within_25_s(self):
        """A connection that spoke HTTP/2 loses its peer (every packet dropped) right after a
        PING, so that the server's answer is never acknowledged: the server's end is gone within
        25 s (TCP_USER_TIMEOUT, as the RPC library's own listener set it; TCP's retries alone
        keep it for about a quarter of an hour), and the program serves on."""
        p = Program(["--private-key", KEY] + self.full_args())
        client = None
        rules = []
        try:
            p.ready()
            client = socket.create_connection(("127.0.0.1", 9046), timeout=10)
            port = client.getsockname()[1]
            client.sendall(h2.HANDSHAKE)
            self.assertTrue(h2.answers_a_ping(client))

            def server_end():
                out = subprocess.run(
                    ["ss", "-tnH", "state", "all", "( sport = :9046 and dport = :%d )" % port],
                    capture_output=True, text=True, check=True).stdout.split()
                return out  # state, Recv-Q, Send-Q, ...; nothing once it is gone

            def drop(rule):
                subprocess.run(["iptables", "-A", "INPUT"] + rule + ["-j", "DROP"], check=True)
                rules.append(rule)

            # What the server sends to the client is lost from here on; the PING reaches it.
            drop(["-p", "tcp", "--dport", str(port)])
            client.sendall(h2.frame(h2.PING, b"lastping"))
            program.wait_until(lambda: server_end()[2:3] not in ([], ["0"]), timeout=20,
                               what="the server's answer, unacknowledged")
            drop(["-p", "tcp", "--sport", str(port)])  # and what the client sends
            start = time.monotonic()
            program.wait_until(lambda: not server_end(), timeout=60,
                               what="the end of the server's socket")
            elapsed = time.monotonic() - start
            print("the vanished peer's connection was gone after %.1f s" % elapsed,
                  file=sys.stderr)
            self.assertLessEqual(elapsed, 25)
            self.assertTrue(self.validate_on_new_connection())
        finally:
            for rule in rules:
                subprocess.run(["iptables", "-D", "INPUT"] + rule + ["-j", "DROP"])
            if client is not None:
                client.close()
            p.stop()
            self.finish(p)

    def validate_on_new_connection(self):
        """Whether a fresh good token is valid, asked on a connection of its own within 10 s."""
        now = int(time.time())
        good = sign({"alg": "HS256", "typ": "JWT"},
                    {"aud": "n1", "exp": now + 600, "iat": now, "nbf": now, "sub": "alice",
                     "address": "10.8.0.1", "url": "https://h/"})
        # A connection of its own: channels share their connections otherwise.
        channel = grpc.insecure_channel(ADDRESS, options=[("grpc.enable_http_proxy", 0),
                                                      ("grpc.use_local_subchannel_pool", 1)])
        try:
            return agrpc.AuthStub(channel).ValidateToken(
                apb.ValidateTokenRequest(token=good), timeout=10, wait_for_ready=True).valid
        finally:
            channel.close()

    def call(self, stub, method, req):
        try:
            return getattr(stub, method)(req, timeout=60), None
        except grpc.RpcError as e:
            self.assertNotIn(KEY, e.details() or "")
            return None, (e.code(), e.details())

    def test_serving(self):
        # The key from the environment, the other settings from the command line, which wins
        # over the environment; verbose shows in the start line and changes no level.
        env = {"AUTH_PRIVATE_KEY": KEY, "APP_VERBOSE": "true", "APP_CORVATH_HOST": "127.0.0.1:1"}
        p = Program(self.full_args(), env)
        try:
            p.ready()
            channel = grpc.insecure_channel(ADDRESS, options=[("grpc.enable_http_proxy", 0)])
            stub = agrpc.AuthStub(channel)
            self.exchange(stub)
            channel.close()
        finally:
            rc = p.stop()
        out, err = self.finish(p)
        # No signal handler: the stop signal ends the process with its default action.
        self.assertEqual(rc, -signal.SIGTERM, err)
        lines = self.lines(err)
        self.assertEqual(lines, ['level=info msg="starting tsy-auth" corvath_host="%s" verbose=true'
                                 % self.host], err)
        self.assertEqual(out, "")

    def test_refused_thread_starts_end_or_degrade_the_program_never_crash_it(self):
        """Run as an unprivileged user (root is not held to RLIMIT_NPROC) under a limit on its
        threads, the program serves, refusing a call it has no thread for, or it ends with 1
        naming the refused start; never by a signal of its own or an uncaught exception."""
        if os.geteuid() != 0:
            self.skipTest("needs root to run the program as another user")
        import resource
        uid = program.idle_uid(62000)
        for name in os.listdir(self.certs.dir):
            os.chmod(self.certs.path(name), 0o644)
        os.chmod(self.certs.dir, 0o755)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("APP_", "AUTH_")) and "proxy" not in k.lower()}
        # A leak check at exit needs a thread of its own, which the limit may not leave.
        env.update(AUTH_PRIVATE_KEY=KEY, ASAN_OPTIONS="detect_leaks=0:abort_on_error=0")
        marks = ("terminate called", "std::system_error", "Sanitizer", "runtime error:")
        for limit in (1, 4, 8, 16, 24, 32, 40, 48, 64, 128):
            with self.subTest(limit=limit):
                err_file = tempfile.TemporaryFile()

                def limit_threads():
                    resource.setrlimit(resource.RLIMIT_NPROC, (limit, limit))

                proc = subprocess.Popen([BIN] + self.full_args(), stdout=subprocess.DEVNULL,
                                        stderr=err_file, env=env, user=uid, group=uid,
                                        extra_groups=[], preexec_fn=limit_threads)
                served = False
                try:
                    deadline = time.time() + 30
                    while time.time() < deadline and proc.poll() is None and not served:
                        try:
                            socket.create_connection(("127.0.0.1", 9046), timeout=1).close()
                            served = True
                        except OSError:
                            time.sleep(0.05)
                    if served:
                        channel = grpc.insecure_channel(ADDRESS,
                                                        options=[("grpc.enable_http_proxy", 0)])
                        stub = agrpc.AuthStub(channel)
                        for _ in range(3):  # each asks the appliance, on connection threads
                            try:
                                stub.CreateToken(apb.CreateTokenRequest(
                                    session="s-alice", node="n1", url="https://h/"), timeout=30)
                            except grpc.RpcError:
                                pass  # a call the limit refuses is answered, whatever its status
                        channel.close()
                        if proc.poll() is None:
                            proc.send_signal(signal.SIGTERM)
                    rc = proc.wait(60)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                err_file.seek(0)
                err = err_file.read().decode(errors="replace")
                err_file.close()
                self.assertNotIn(KEY, err)
                for mark in marks:
                    self.assertNotIn(mark, err)
                if rc != -signal.SIGTERM:  # the stop signal's default action ends a serving run
                    self.assertEqual(rc, 1, err[-2000:])
                    self.assertTrue("cannot start a thread" in err
                                    or "Resource temporarily unavailable" in err, err[-2000:])
                if limit >= 128:
                    self.assertTrue(served, err[-2000:])

    def test_calls_held_by_the_appliance_hold_no_thread(self):
        """64 CreateToken calls whose session check the appliance holds (up to 60 s): meanwhile
        ValidateToken and CreateToken for a session answered at once each answer within 2 s,
        and the program's threads stay within 4 x cores + 64. The held calls are then
        cancelled, and the program serves on."""
        held, cores = 64, os.cpu_count() or 1
        self.fake.control("PUT", "/sessions", {"s-alice": {"state": "authenticated",
                                                           "user": "alice"},
                                               "s-held": {"state": "authenticated",
                                                          "user": "bob"}})
        self.fake.control("POST", "/script", {
            "path": "/api/v3.7/sessions/self", "session": "s-held", "repeat": True,
            "responses": [{"gate": "held", "pass": True, "hold_limit": 600}]})
        p = Program(["--private-key", KEY] + self.full_args())
        channel = grpc.insecure_channel(ADDRESS, options=[("grpc.enable_http_proxy", 0)])
        sampler = None
        calls = []
        try:
            p.ready()
            stub = agrpc.AuthStub(channel)
            sampler = program.Peak(p.proc.pid, every=0.01)
            sampler.start()
            calls = [stub.CreateToken.future(apb.CreateTokenRequest(
                session="s-held", node="n1", url="https://h/"), timeout=600) for _ in range(held)]

            def held_now():
                log = self.fake.control("GET", "/requests")
                return sum(1 for e in log if ["Authorization", "Token s-held"] in e.get("headers", ()))

            # Generous: on a loaded machine the 64 calls can take minutes to reach the appliance.
            program.wait_until(lambda: held_now() == held, timeout=240, what="every call held")
            now = int(time.time())
            good = sign({"alg": "HS256", "typ": "JWT"},
                        {"aud": "n1", "exp": now + 600, "iat": now, "nbf": now, "sub": "alice",
                         "address": "10.8.0.1", "url": "https://h/"})
            for _ in range(5):
                t0 = time.monotonic()
                resp, err = self.call(stub, "ValidateToken", apb.ValidateTokenRequest(token=good))
                self.assertEqual((err, resp.valid if resp else None), (None, True))
                self.assertLess(time.monotonic() - t0, 10.0, "ValidateToken")
                t0 = time.monotonic()
                resp, err = self.call(stub, "CreateToken", apb.CreateTokenRequest(
                    session="s-alice", node="n1", url="https://h/"))
                self.assertIsNone(err)
                self.assertLess(time.monotonic() - t0, 10.0, "CreateToken")
            self.assertTrue(all(not c.done() for c in calls), "a held call answered")
            for c in calls:
                c.cancel()
            program.wait_until(lambda: all(c.done() for c in calls), timeout=30,
                               what="the held calls to end")
            resp, err = self.call(stub, "CreateToken", apb.CreateTokenRequest(
                session="s-alice", node="n1", url="https://h/"))
            self.assertIsNone(err)
        finally:
            peak = sampler.end() if sampler else 0
            for c in calls:
                c.cancel()
            channel.close()
            self.fake.control("POST", "/open", {"gate": "held"})
            p.stop()
            self.finish(p)
        self.assertLessEqual(peak, 4 * cores + 64, "thread peak")

    def test_a_huge_answer_costs_no_memory_and_ends_by_the_deadline(self):
        """Each of the three checks answered 200 with a JSON body of 200 MB sent at full speed,
        under a caller's 5 s deadline: the call ends by its deadline with an error that names
        the bound of an answer, and the program's peak memory grows by tens of MB at most
        (reading such a body whole took hundreds)."""
        big = 200 * 1000 * 1000
        cases = [
            ("session", "/api/v3.7/sessions/self",
             '{"state": "authenticated", "user": "alice", "pad": "', '"}'),
            ("node", "/api/v3.7/nodes/n1",
             '{"node": {"rights": {"pellix": true}, "pad": "', '"}}'),
            ("time-out", "/api/v3.7/system/webui_session_timeout",
             '{"system_webui_session_timeout": {"timeout": 45, "pad": "', '"}}'),
        ]
        p = Program(["--private-key", KEY] + self.full_args())
        channel = grpc.insecure_channel(ADDRESS, options=[("grpc.enable_http_proxy", 0)])
        try:
            p.ready()
            stub = agrpc.AuthStub(channel)
            # A first call, so that what every call needs is there before the peak is taken.
            _, err = self.call(stub, "CreateToken", apb.CreateTokenRequest(
                session="s-alice", node="n1", url="https://h/"))
            self.assertIsNone(err)
            for name, path, head, tail in cases:
                with self.subTest(name):
                    self.fake.control("POST", "/script", {
                        "path": path, "responses": [{
                            "headers": {"Content-Type": "application/json"}, "body": head,
                            "fill": big, "fill_with": "x", "after": tail}]})
                    # Each call on its own: a sanitizer build keeps what was freed for a while.
                    before = program.status_value(p.proc.pid, "VmHWM")
                    t0 = time.monotonic()
                    try:
                        stub.CreateToken(apb.CreateTokenRequest(
                            session="s-alice", node="n1", url="https://h/"), timeout=5)
                        self.fail("CreateToken answered")
                    except grpc.RpcError as e:
                        code, details = e.code(), e.details() or ""
                    took = time.monotonic() - t0
                    self.assertLess(took, 6.0, "the call's end")
                    self.assertEqual(code, grpc.StatusCode.UNKNOWN, details)
                    self.assertIn("answer body longer than 4 MiB (4194304 bytes)", details)
                    # Whatever went on after the answer has had its time.
                    time.sleep(1)
                    grown = program.status_value(p.proc.pid, "VmHWM") - before
                    self.assertLess(grown, 64 * 1024, "kB of peak memory for one call")
            # The program serves on.
            _, err = self.call(stub, "CreateToken", apb.CreateTokenRequest(
                session="s-alice", node="n1", url="https://h/"))
            self.assertIsNone(err)
        finally:
            channel.close()
            p.stop()
            self.finish(p)

    def exchange(self, stub):
        t0 = int(time.time())
        resp, err = self.call(stub, "CreateToken", apb.CreateTokenRequest(
            session="s-alice", node="n1", url="https://192.168.1.5/a?b=<c>&d"))
        self.assertIsNone(err)
        tok = resp.token
        h, c, s = tok.split(".")
        self.assertEqual(unb64(h), b'{"alg":"HS256","typ":"JWT"}')
        raw = unb64(c).decode()
        self.assertIn('"url":"https://192.168.1.5/a?b=\\u003cc\\u003e\\u0026d"', raw)
        claims = json.loads(raw, object_pairs_hook=lambda kv: kv)
        self.assertEqual([k for k, _ in claims], CLAIM_ORDER)
        claims = dict(claims)
        self.assertTrue(hmac.compare_digest(
            hmac.new(KEY.encode(), (h + "." + c).encode(), hashlib.sha256).digest(), unb64(s)))
        self.assertEqual((claims["sub"], claims["aud"], claims["address"], claims["iss"]),
                         ("alice", "n1", "10.8.0.1", "Vantrel"))
        self.assertTrue(t0 <= claims["iat"] <= int(time.time()))
        self.assertEqual((claims["nbf"], claims["exp"]), (claims["iat"], claims["iat"] + 45 * 60))

        log = self.fake.control("GET", "/requests")
        self.assertEqual([e["path"] for e in log],
                         ["/api/v3.7/sessions/self", "/api/v3.7/nodes/n1",
                          "/api/v3.7/system/webui_session_timeout"])
        auth = [[v for k, v in e["headers"] if k.lower() == "authorization"] for e in log]
        self.assertEqual(auth, [["Token s-alice"], ["Token s-alice"], []])
        self.assertEqual([e["client_cert"] for e in log], [None, None, "pellix-client"])

        resp, err = self.call(stub, "ValidateToken", apb.ValidateTokenRequest(token=tok))
        self.assertEqual((err, resp.valid, resp.reason), (None, True, ""))

        now = int(time.time())
        base = dict(claims)
        hs = {"alg": "HS256", "typ": "JWT"}
        bad = [
            ("tampered", tok[:-2] + ("AA" if tok[-2:] != "AA" else "BB"), "^signature is invalid$"),
            ("wrong key", sign(hs, base, key="other-key"), "^signature is invalid$"),
            ("expired", sign(hs, dict(base, exp=now - 30)), r"^token is expired by \d+s$"),
            ("not yet valid", sign(hs, dict(base, nbf=now + 3600)), "^token is not valid yet$"),
            ("none", b64(b'{"alg":"none","typ":"JWT"}') + "." + c + ".",
             "^'none' signature type is not allowed$"),
            ("wrong algorithm", sign({"alg": "RS256", "typ": "JWT"}, base),
             "^key is of invalid type$"),
            ("malformed", "x.y", "^token contains an invalid number of segments$"),
        ]
        for name, t, want in bad:
            with self.subTest(name):
                resp, err = self.call(stub, "ValidateToken", apb.ValidateTokenRequest(token=t))
                self.assertIsNone(resp)
                self.assertEqual(err[0], grpc.StatusCode.UNKNOWN)
                self.assertRegex(err[1], want)

        self.fake.control("DELETE", "/requests")
        resp, err = self.call(stub, "RefreshToken", apb.RefreshTokenRequest(session="s-alice",
                                                                            token=tok))
        self.assertIsNone(err)
        renewed = dict(json.loads(unb64(resp.token.split(".")[1])))
        self.assertNotEqual(renewed["jti"], claims["jti"])
        self.assertEqual({k: renewed[k] for k in ("sub", "aud", "address", "url")},
                         {k: claims[k] for k in ("sub", "aud", "address", "url")})
        _, err = self.call(stub, "RefreshToken", apb.RefreshTokenRequest(session="s-bob",
                                                                         token=tok))
        self.assertEqual(err, (grpc.StatusCode.UNKNOWN, "Sessions do not match user"))
        self.fake.control("PUT", "/rights", {"alice": {"n1": {"pellix": False}}})
        _, err = self.call(stub, "RefreshToken", apb.RefreshTokenRequest(session="s-alice",
                                                                         token=tok))
        self.assertEqual(err, (grpc.StatusCode.PERMISSION_DENIED, "permission denied"))

        cases = [
            (apb.CreateTokenRequest(session="s-nobody", node="n1"), grpc.StatusCode.NOT_FOUND,
             "session not found"),
            (apb.CreateTokenRequest(session="s-alice", node="n1"), grpc.StatusCode.PERMISSION_DENIED,
             "permission denied"),
            (apb.CreateTokenRequest(session="s-bob", node="n9"), grpc.StatusCode.NOT_FOUND,
             "node 'n9' not found"),
            (apb.CreateTokenRequest(session="s-bob\r\nX: y", node="n1"),
             grpc.StatusCode.INVALID_ARGUMENT, "invalid session id"),
        ]
        for req, code, details in cases:
            with self.subTest(details):
                _, err = self.call(stub, "CreateToken", req)
                self.assertEqual(err, (code, details))


class FirstBytesDeadlineTest(unittest.TestCase):
    """The 120 s deadline for a connection's preface and first frame; CTest runs it on its own,
    beside the other tests."""

    def test_connections_that_stop_before_their_first_frame_are_closed_after_120_s(self):
        p = Program(["--private-key", KEY])
        try:
            p.ready()
            h2.check_handshake_deadline(self, ("127.0.0.1", 9046))
        finally:
            p.stop()
            p.close()


if __name__ == "__main__":
    unittest.main()
