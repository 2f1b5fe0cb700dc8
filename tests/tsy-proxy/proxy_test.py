#!/usr/bin/env python3
"""Black-box tests of tsy-proxy: the real program behind nginx, the real tsy-auth (against the
fake appliance) on tsy-auth:9046, a node serving the tunnel on 0.0.0.0:9045, and a device on
127.0.0.1:8080. Runs in network and mount namespaces of its own (made by CTest's command),
where /etc/hosts names tsy-auth as 127.0.0.1.

Environment: TSY_PROXY_BIN, TSY_AUTH_BIN, TSY_NODE_BIN (the node), ACCEPT_FAULT_LIB (accept
errors on demand, preloaded), PELLIX_FAKES_DIR.
"""

import http.client
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import peers  # noqa: E402
import program  # noqa: E402
import ws  # noqa: E402

PROXY_BIN = os.environ.get("TSY_PROXY_BIN", "")
AUTH_BIN = os.environ.get("TSY_AUTH_BIN", "")
NODE_BIN = os.environ.get("TSY_NODE_BIN", "")
ACCEPT_FAULT_LIB = os.environ.get("ACCEPT_FAULT_LIB", "")
FAKES = os.environ.get("PELLIX_FAKES_DIR", "")
KEY = "Proxy-Blackbox-Signing-Key-81f3"
DEVICE_PORT = 8080
PROXIED_PORT = 8088
DIRECT_PORT = 8089
FAR_FUTURE = 4102444800


def in_own_namespaces():
    """Names tsy-auth as 127.0.0.1 in this mount namespace's /etc/hosts."""
    hosts = tempfile.NamedTemporaryFile("w", delete=False, prefix="tsy-proxy-hosts-")
    hosts.write("127.0.0.1 localhost tsy-auth\n::1 localhost ip6-localhost\n")
    hosts.close()
    os.chmod(hosts.name, 0o644)
    subprocess.run(["mount", "--bind", hosts.name, "/etc/hosts"], check=True)


def fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def wait_until(cond, timeout=30, what="condition"):
    return program.wait_until(cond, timeout, what)


def all_threads_stopped(pid):
    """True once every thread of the process is stopped. A stop signal reaches the threads one
    after another: until the thread that takes it has run, the others go on working."""
    for t in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, t)) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except FileNotFoundError:
            continue  # a thread that has just ended
        if state not in ("T", "t"):
            return False
    return True


class Proc:
    """A program under test, its standard error kept in a file."""

    def __init__(self, argv, env, name):
        self.err_path = tempfile.mktemp(prefix="tsy-proxy-%s-" % name, suffix=".log")
        self.err = open(self.err_path, "wb")
        self.proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=self.err)
        self.pid = self.proc.pid
        self.name = name

    def stderr(self):
        self.err.flush()
        with open(self.err_path, errors="replace") as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return program.wait_or_dump(self.proc, 30, self.name)
        except subprocess.TimeoutExpired:
            return self.proc.returncode
        finally:
            self.err.close()


def exchange(path, data, timeout=10):
    """Sends data on a new connection to the Unix socket at path and returns what comes back
    until the proxy closes the connection, or until nothing came for timeout seconds."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.connect(path)
    try:
        s.sendall(data)
    except OSError:
        pass  # the proxy may refuse before it has taken everything
    return read_to_close(s)


def tcp_exchange(port, data, timeout=10):
    """exchange over a new TCP connection to 127.0.0.1:port."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(data)
    return read_to_close(s)


def read_to_close(s):
    """What comes on s until its peer closes it or the socket's time-out passes; closes s."""
    got = b""
    try:
        while True:
            part = s.recv(65536)
            if not part:
                break
            got += part
    except OSError:
        pass
    s.close()
    return got


def answer_body(got):
    """The body of the one answer in got, with a stated length or chunked."""
    head, rest = got.split(b"\r\n\r\n", 1)
    if b"\r\ntransfer-encoding: chunked" not in head.lower():
        return rest
    body = b""
    while True:
        size, rest = rest.split(b"\r\n", 1)
        n = int(size, 16)
        if n == 0:
            return body
        body, rest = body + rest[:n], rest[n + 2:]


def refused_while_sending(path, head, filler, timeout=30):
    """Sends head and then filler on a new connection to the Unix socket at path, from another
    thread, while this one reads the answer until its end. Returns what was read, how the
    reading ended ("eof" or the error) and whether everything went out."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.connect(path)
    sent = []

    def send():
        try:
            s.sendall(head)
            s.sendall(filler)
            sent.append(True)
        except OSError:
            pass

    sender = threading.Thread(target=send)
    sender.start()
    got, end = b"", None
    try:
        while end is None:
            part = s.recv(65536)
            if part:
                got += part
            else:
                end = "eof"
    except OSError as e:
        end = repr(e)
    sender.join(timeout)
    s.close()
    return got, end, bool(sent)


def cut_within(s, timeout):
    """True when the proxy closes the connection s within timeout seconds (what it still sends
    before is passed over)."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        s.settimeout(max(0.1, deadline - time.time()))
        try:
            if s.recv(65536) == b"":
                return True
        except socket.timeout:
            return False
        except OSError:
            return True
    return False


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


class ProxyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        in_own_namespaces()
        cls.tmp = tempfile.mkdtemp(prefix="tsy-proxy-bb-")
        os.chmod(cls.tmp, 0o755)  # nginx's workers (nobody) reach the socket through it
        cls.sock = os.path.join(cls.tmp, "proxy.sock")
        certs = os.path.join(cls.tmp, "certs")
        subprocess.run(["bash", os.path.join(FAKES, "certs.sh"), certs], check=True,
                       stdout=subprocess.DEVNULL)
        cls.fake = subprocess.Popen(
            [sys.executable, os.path.join(FAKES, "appliance.py"), "--certs", certs,
             "--client-certs", "optional"], stdout=subprocess.PIPE, text=True)
        fake_port = json.loads(cls.fake.stdout.readline())["port"]
        env = {k: v for k, v in os.environ.items() if not k.startswith(("APP_", "PROXY_"))}
        cls.auth = Proc([AUTH_BIN, "--corvath-host", "127.0.0.1:%d" % fake_port,
                         "--corvath-ca-path", os.path.join(certs, "ca.crt"),
                         "--corvath-cert-path", os.path.join(certs, "client.crt"),
                         "--corvath-key-path", os.path.join(certs, "client.key")],
                        dict(env, AUTH_PRIVATE_KEY=KEY), "auth")
        wait_until(lambda: listening(9046), what="tsy-auth")
        cls.env = env
        cls.node = cls.start_node()
        cls.device = peers.Device(DEVICE_PORT)
        proxy_env = dict(env, PROXY_SOCK_PATH=cls.sock, PROXY_SOCK_OWNER="nobody")
        if "ASAN_OPTIONS" in proxy_env:
            # The sanitizer keeps freed memory aside (256 MB by default), which a streamed
            # body's runs would fill: a small quarantine lets RSS show what is live.
            proxy_env["ASAN_OPTIONS"] += ":quarantine_size_mb=4:thread_local_quarantine_size_kb=64"
        cls.proxy = Proc([PROXY_BIN], proxy_env, "proxy")
        wait_until(lambda: os.path.exists(cls.sock), what="the socket")
        cls.nginx = peers.Nginx(cls.tmp, cls.sock, DEVICE_PORT, PROXIED_PORT, DIRECT_PORT)

    @classmethod
    def start_node(cls):
        node = Proc([NODE_BIN, "[::]:9045"], cls.env, "node")
        wait_until(lambda: listening(9045), what="the node")
        return node

    @classmethod
    def tearDownClass(cls):
        cls.nginx.close()
        cls.proxy.stop()
        cls.node.stop()
        cls.auth.stop()
        cls.device.close()
        cls.fake.terminate()
        cls.fake.wait(timeout=30)
        cls.fake.stdout.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def token(self, url="http://127.0.0.1:%d/base/?k=v" % DEVICE_PORT, address="127.0.0.1",
              exp=FAR_FUTURE, key=KEY):
        claims = {"aud": "node-1", "exp": exp, "iat": int(time.time()) - 10, "sub": "alice",
                  "address": address, "url": url}
        return peers.sign(claims, key)

    def get(self, path, headers, port=PROXIED_PORT, method="GET", body=None, timeout=60):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        c.request(method, path, body=body, headers=headers)
        r = c.getresponse()
        data = r.read()
        c.close()
        return r, data

    def assertNoToken(self, tok):
        self.assertNotIn(tok, json.dumps(self.device.last()))
        self.assertNotIn(tok, self.proxy.stderr())

    def test_socket_owner_group_and_mode(self):
        st = os.stat(self.sock)
        self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o777), (65534, 65534, 0o660))

    def test_the_device_sees_the_rewritten_request_without_the_token(self):
        tok = self.token()
        r, data = self.get("/a/b?x=1", {"Cookie": "a=1; pellix_tsy_token=%s; b=2" % tok,
                                        "Origin": "https://appliance.example"})
        self.assertEqual(r.status, 200, data)
        seen = json.loads(data)
        self.assertEqual(seen["path"], "/base/a/b?k=v&x=1")
        h = {k.lower(): v for k, v in seen["headers"]}
        self.assertEqual(h["cookie"], "a=1; b=2")
        self.assertEqual(h["host"], "127.0.0.1:%d" % DEVICE_PORT)
        self.assertEqual(h["origin"], "http://127.0.0.1:%d" % DEVICE_PORT)
        self.assertEqual(r.headers.get_all("Set-Cookie"), ["sid=1; Path=/"])
        self.assertNoToken(tok)
        self.assertIn('msg="http proxy invoked"', self.proxy.stderr())

        # In the header: the header goes, the token's cookie stays, Set-Cookie is untouched.
        r, data = self.get("/p", {"X-Dellwyn-Auth": tok, "Cookie": "pellix_tsy_token=other"},
                           method="POST", body=b"hello")
        self.assertEqual(r.status, 200, data)
        seen = json.loads(data)
        self.assertEqual(seen["body"], "hello")
        h = {k.lower(): v for k, v in seen["headers"]}
        self.assertNotIn("x-dellwyn-auth", h)
        self.assertEqual(h["cookie"], "pellix_tsy_token=other")
        self.assertEqual(r.headers.get_all("Set-Cookie"),
                         ["pellix_tsy_token=evil; Path=/", "sid=1; Path=/; HttpOnly"])
        self.assertNoToken(tok)

    def test_each_tunnelled_request_logs_one_line_with_its_password_masked(self):
        tok = self.token(url="http://127.0.0.1:%d/base/?password=hunter2" % DEVICE_PORT)
        mark = "logged-%d" % random.randrange(1 << 30)
        for method, body in (("GET", None), ("POST", b"x")):
            r, _ = self.get("/%s/%s?password=s3cret" % (mark, method), {"X-Dellwyn-Auth": tok},
                            method=method, body=body)
            self.assertEqual(r.status, 200)
        # Refused by the gate: not tunnelled, not logged.
        r, _ = self.get("/%s/refused" % mark, {"X-Dellwyn-Auth": "a.b"})
        self.assertEqual(r.status, 403)
        err = self.proxy.stderr()
        lines = [l for l in err.splitlines() if mark in l]
        self.assertEqual(len(lines), 2, lines)
        for line, method in zip(lines, ("GET", "POST")):
            self.assertRegex(line, r'^level=debug msg="http proxy invoked" id=[0-9a-f-]{36} '
                             r'method=%s url="http://127.0.0.1:%d/base/%s/%s'
                             r'\?password=\*{8}&password=\*{8}"$'
                             % (method, DEVICE_PORT, mark, method))
        self.assertNotIn("hunter2", err)
        self.assertNotIn("s3cret", err)

    def test_a_path_that_begins_with_two_slashes_keeps_every_segment(self):
        below = self.token()  # the target's path is /base/
        bare = self.token(url="http://127.0.0.1:%d?k=v" % DEVICE_PORT)
        sends = [("socket", lambda data: exchange(self.sock, data)),
                 ("nginx", lambda data: tcp_exchange(PROXIED_PORT, data))]
        for target in ("//images/x.png", "//a", "/a//b", "//u@h/p", "//a:b/c"):
            for via, send in sends:
                for tok, under in ((below, "/base"), (bare, "")):
                    with self.subTest(target=target, via=via, under=under):
                        got = send(("GET %s HTTP/1.1\r\nHost: front\r\nX-Dellwyn-Auth: %s\r\n"
                                    "Connection: close\r\n\r\n" % (target, tok)).encode())
                        self.assertTrue(got.startswith(b"HTTP/1.1 200 "), got[:200])
                        seen = json.loads(answer_body(got))
                        self.assertEqual(seen["target"], under + target + "?k=v")

    def test_a_request_without_user_agent_reaches_the_device_without_one(self):
        tok = self.token()
        for method in ("GET", "POST"):  # a stream, a unary call
            for ua in (None, "probe/1.0"):
                for via in ("socket", "nginx"):
                    with self.subTest(method=method, ua=ua, via=via):
                        head = ("%s /ua HTTP/1.1\r\nHost: front\r\nX-Dellwyn-Auth: %s\r\n"
                                "Content-Length: 1\r\nConnection: close\r\n" % (method, tok))
                        if ua:
                            head += "User-Agent: %s\r\n" % ua
                        data = (head + "\r\n").encode() + b"x"
                        got = (exchange(self.sock, data) if via == "socket"
                               else tcp_exchange(PROXIED_PORT, data))
                        self.assertTrue(got.startswith(b"HTTP/1.1 200 "), got[:200])
                        seen = json.loads(answer_body(got))
                        self.assertEqual(seen["body"], "x")
                        self.assertEqual(
                            [v for k, v in seen["headers"] if k.lower() == "user-agent"],
                            [ua] if ua else [])

    def test_each_round_trip_that_fails_writes_its_line_once(self):
        tok = self.token()
        head = "%s /%s?m=%s HTTP/1.1\r\nHost: h\r\nX-Dellwyn-Auth: " + tok + "\r\n%s\r\n"

        def errors():
            return re.findall(r"(?m)^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: proxy error: .+$",
                              self.proxy.stderr())

        def reached(mark):
            with self.device.lock:
                return any(mark in r["path"] for r in self.device.requests)

        cases = [
            # The browser leaves while the device holds the answer.
            ("stream, the browser leaves", "GET", "hold", "", b"", True),
            ("unary, the browser leaves", "POST", "hold", "Content-Length: 4\r\n", b"body",
             True),
            # The browser's body breaks off.
            ("unary, the body breaks off", "POST", "cut", "Content-Length: 1000\r\n", b"x" * 10,
             False),
            ("stream, the body breaks off", "DELETE", "cut", "Transfer-Encoding: chunked\r\n",
             b"a\r\n12345", False),
        ]
        for name, method, path, lines, body, held in cases:
            with self.subTest(name):
                before = len(errors())
                mark = "m%d" % random.randrange(1 << 30)
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(self.sock)
                s.sendall((head % (method, path, mark, lines)).encode() + body)
                if held:
                    wait_until(lambda: reached(mark), what="the device to hold the request")
                s.close()
                wait_until(lambda: len(errors()) > before, what="a proxy error line")
                time.sleep(1)  # and no second one
                self.assertEqual(len(errors()), before + 1, errors()[before:])

        # A browser that leaves once the answer's head is in ends no round trip: no line.
        before = len(errors())
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(30)
        s.connect(self.sock)
        s.sendall((head % ("GET", "slow", "after", "")).encode())
        self.assertTrue(s.recv(65536).startswith(b"HTTP/1.1 200 "))
        s.close()
        time.sleep(2)
        self.assertEqual(len(errors()), before, errors()[before:])
        self.assertIsNone(self.proxy.proc.poll())

    def test_gate_refusals(self):
        cases = [
            ({}, 403, "auth not found"),
            ({"X-Dellwyn-Auth": "a.b"}, 403, "auth token is malformed"),
            ({"X-Dellwyn-Auth": self.token(exp=int(time.time()) - 60)}, 403, "invalid secret"),
            ({"X-Dellwyn-Auth": self.token(key="someone-elses-key")}, 403, "invalid secret"),
            ({"X-Dellwyn-Auth": self.token(url="ftp://d/")}, 400, "unsupported url scheme"),
            ({"X-Dellwyn-Auth": self.token(address="")}, 400, "missing remote"),
        ]
        for headers, status, text in cases:
            r, data = self.get("/", headers)
            self.assertEqual((r.status, data.decode()), (status, text), headers)

    def test_websocket_echo_through_the_whole_road(self):
        tok = self.token()
        s = socket.create_connection(("127.0.0.1", PROXIED_PORT), timeout=30)
        s.sendall(("GET /ws HTTP/1.1\r\nHost: front\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   "Sec-WebSocket-Version: 13\r\nCookie: pellix_tsy_token=%s\r\n\r\n" % tok)
                  .encode())
        f = s.makefile("rb")
        status = f.readline()
        self.assertIn(b" 101 ", status)
        head = b""
        while True:
            line = f.readline()
            if line in (b"\r\n", b""):
                break
            head += line
        self.assertIn(b"s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", head)

        reader = ws.Reader(f)
        for i in range(20):
            msg = ("message %d " % i).encode() * (1 + i * 50)
            s.sendall(ws.frame(ws.TEXT, msg, mask=True))
            op, data = reader.frame()
            self.assertEqual((op, data), (1, msg))
        s.close()
        self.assertNoToken(tok)

    def test_a_large_download_streams_with_flat_memory(self):
        tok = self.token()
        size = 1 << 30
        c = http.client.HTTPConnection("127.0.0.1", PROXIED_PORT, timeout=120)
        c.request("GET", "/big?n=%d" % size, headers={"X-Dellwyn-Auth": tok})
        r = c.getresponse()
        self.assertEqual(r.status, 200)
        start = program.status_value(self.proxy.pid, "VmRSS")
        peak, got = start, 0
        while True:
            data = r.read(1 << 20)
            if not data:
                break
            got += len(data)
            if got % (64 << 20) < (1 << 20):
                peak = max(peak, program.status_value(self.proxy.pid, "VmRSS"))
        c.close()
        self.assertEqual(got, size)
        self.assertLess(peak - start, 64 << 10, "RSS grew from %d to %d KiB" % (start, peak))

    def test_clients_that_stop_reading_an_endless_answer_hold_a_bounded_part_of_it(self):
        tok = self.token()
        start = program.status_value(self.proxy.pid, "VmRSS")
        clients = []
        try:
            for _ in range(8):
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(self.sock)
                s.sendall(("GET /big?n=%d HTTP/1.1\r\nHost: h\r\nX-Dellwyn-Auth: %s\r\n\r\n"
                           % (1 << 50, tok)).encode())
                clients.append(s)
            # Each exchange takes from the node what its window holds (1 MiB) and waits for
            # its client; unbounded, each grew by tens of MiB within seconds.
            peak, deadline = start, time.time() + 10
            while time.time() < deadline:
                peak = max(peak, program.status_value(self.proxy.pid, "VmRSS"))
                time.sleep(0.2)
            self.assertLess(peak - start, 32 << 10, "RSS grew from %d to %d KiB" % (start, peak))
        finally:
            for s in clients:
                s.close()
        r, _ = self.get("/after", {"X-Dellwyn-Auth": tok})
        self.assertEqual(r.status, 200)

    def test_a_slow_device_streams_as_it_goes(self):
        tok = self.token()
        c = http.client.HTTPConnection("127.0.0.1", PROXIED_PORT, timeout=60)
        c.request("GET", "/slow", headers={"X-Dellwyn-Auth": tok})
        t0 = time.time()
        r = c.getresponse()
        first = r.read1(100)
        t_first = time.time() - t0
        rest = r.read()
        total = time.time() - t0
        c.close()
        self.assertTrue(first.startswith(b"part0;"), first)
        self.assertEqual(first + rest, b"".join(b"part%d;" % i for i in range(5)))
        self.assertLess(t_first, total - 0.4)  # the first part came before the last was sent

    def test_an_ipv6_node_address_is_bracketed(self):
        r, data = self.get("/v6", {"X-Dellwyn-Auth": self.token(address="::1")})
        self.assertEqual(r.status, 200, data)

    def test_502_while_the_node_is_down_and_recovery(self):
        tok = self.token()
        cls = type(self)
        cls.node.stop()
        try:
            r, data = self.get("/down", {"X-Dellwyn-Auth": tok})
            self.assertEqual((r.status, data), (502, b""))
            r, data = self.get("/down", {"X-Dellwyn-Auth": tok}, method="POST", body=b"x")
            self.assertEqual((r.status, data), (502, b""))
            self.assertIn(" http: proxy error: ", self.proxy.stderr())
        finally:
            cls.node = cls.start_node()
        wait_until(lambda: self.get("/up", {"X-Dellwyn-Auth": tok})[0].status == 200,
                   timeout=60, what="recovery")

    def test_malformed_heads_from_a_fuzz_table(self):
        base_fds = fds(self.proxy.pid)
        heads = fuzz_heads(10000, random.Random(15))
        lock = threading.Lock()
        bad = []

        def run(chunk):
            for h in chunk:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.settimeout(10)
                s.connect(self.sock)
                try:
                    s.sendall(h)
                except OSError:
                    pass  # the proxy may close before it has taken the whole head
                data = b""
                try:
                    while True:
                        got = s.recv(65536)
                        if not got:
                            break
                        data += got
                except OSError:
                    pass
                s.close()
                if not (data.startswith(b"HTTP/1.1 400 ") or data.startswith(b"HTTP/1.1 431 ")):
                    with lock:
                        bad.append((h[:80], data[:80]))

        workers = [threading.Thread(target=run, args=(heads[i::8],)) for i in range(8)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        self.assertEqual(bad[:5], [])
        self.assertIsNone(self.proxy.proc.poll())
        wait_until(lambda: fds(self.proxy.pid) <= base_fds, what="descriptors back")
        r, _ = self.get("/after", {"X-Dellwyn-Auth": self.token()})
        self.assertEqual(r.status, 200)

    def start_proxy(self, path, name, **env):
        """Another proxy, on the socket at path, with these settings."""
        p = Proc([PROXY_BIN], dict(self.env, PROXY_SOCK_PATH=path, PROXY_SOCK_OWNER="nobody",
                                   **env), name)
        wait_until(lambda: os.path.exists(path), what="the socket")
        return p

    def test_accept_errors_that_pass_are_logged_and_accepting_goes_on(self):
        path = os.path.join(self.tmp, "accept.sock")
        fault = os.path.join(self.tmp, "accept-fails")
        p = self.start_proxy(
            path, "accept", LD_PRELOAD=ACCEPT_FAULT_LIB, ACCEPT_FAULT_FILE=fault,
            ASAN_OPTIONS=self.env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
        try:
            open(fault, "w").close()
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(30)
            s.connect(path)  # waits in the listener's queue
            s.sendall(b"GET / HTTP/1.1\r\nHost: h\r\n\r\n")
            wait_until(lambda: "accept error" in p.stderr(), what="an accept error")
            time.sleep(1)  # a few more, each after its pause
            self.assertIsNone(p.proc.poll(), p.stderr())
            os.unlink(fault)
            self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 403 "))
            s.close()
            self.assertIn("too many open files", p.stderr().lower())
        finally:
            p.stop()

    def test_idle_connections_and_heads_that_never_end_are_cut(self):
        path = os.path.join(self.tmp, "limits.sock")
        p = self.start_proxy(path, "limits", PROXY_IDLE_TIMEOUT="1s", PROXY_HEADER_TIMEOUT="1s")
        try:
            fresh = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            fresh.connect(path)
            kept = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            kept.connect(path)
            kept.sendall(b"GET / HTTP/1.1\r\nHost: h\r\n\r\n")
            kept.settimeout(10)
            self.assertTrue(kept.recv(4096).startswith(b"HTTP/1.1 403 "))
            slow = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            slow.connect(path)
            slow.sendall(b"GET / HTTP/1.1\r\nHost: h\r\n")
            for s in (fresh, kept, slow):
                self.assertTrue(cut_within(s, 30))
                s.close()
            self.assertIsNone(p.proc.poll(), p.stderr())
        finally:
            p.stop()

    def test_a_token_check_that_does_not_answer_is_403_after_its_deadline(self):
        tok = self.token()
        # The token service's connection is up, and then the service stops answering.
        self.assertEqual(self.get("/before", {"X-Dellwyn-Auth": tok})[0].status, 200)
        self.auth.proc.send_signal(signal.SIGSTOP)
        try:
            wait_until(lambda: all_threads_stopped(self.auth.pid), what="tsy-auth to stop")
            answers = []
            lock = threading.Lock()

            def one():
                try:
                    r, data = self.get("/stopped", {"X-Dellwyn-Auth": tok}, timeout=30)
                    got = (r.status, data)
                except OSError as e:
                    got = ("failed", str(e))
                with lock:
                    answers.append(got)

            workers = [threading.Thread(target=one) for _ in range(40)]
            for w in workers:
                w.start()
            for w in workers:
                w.join()
        finally:
            self.auth.proc.send_signal(signal.SIGCONT)
        self.assertEqual(answers, [(403, b"invalid secret")] * 40)
        # Logged, but limited: at most 30 lines of one kind a minute.
        lines = self.proxy.stderr().count('msg="token check failed"')
        self.assertGreaterEqual(lines, 1)
        self.assertLessEqual(lines, 30)
        self.assertNotIn(tok, self.proxy.stderr())

    def test_transfer_codings_other_than_a_lone_chunked_are_refused(self):
        tok = self.token()
        for coding in ["gzip", "identity", "chunked, identity", "gzip, chunked"]:
            smuggled = "/smuggled-%d" % random.randrange(1 << 30)
            got = exchange(self.sock, (
                "POST /te HTTP/1.1\r\nHost: h\r\nX-Dellwyn-Auth: %s\r\n"
                "Transfer-Encoding: %s\r\n\r\n"
                "GET %s HTTP/1.1\r\nHost: h\r\nX-Dellwyn-Auth: %s\r\n\r\n"
                % (tok, coding, smuggled, tok)).encode())
            self.assertTrue(got.startswith(b"HTTP/1.1 501 "), (coding, got[:200]))
            self.assertEqual(got.count(b"HTTP/1.1 "), 1, (coding, got[:400]))
            self.assertNotIn(smuggled, json.dumps(self.device.requests))

    def test_the_callers_own_body_faults_are_refused_as_such(self):
        tok = self.token()
        head = "%s /body HTTP/1.1\r\nHost: h\r\nX-Dellwyn-Auth: " + tok + "\r\n%s\r\n"
        chunked = "Transfer-Encoding: chunked\r\n"
        cases = [
            ("POST", chunked, b"3;=x\r\nabc\r\n0\r\n\r\n", 400),
            ("POST", chunked, b"fffffffffffffffffffff\r\nabc\r\n0\r\n\r\n", 400),
            ("DELETE", chunked, b"3;=x\r\nabc\r\n0\r\n\r\n", 400),
            ("DELETE", chunked, b"fffffffffffffffffffff\r\nabc\r\n0\r\n\r\n", 400),
            ("POST", "Content-Length: %d\r\n" % ((4 << 20) + 1), b"x" * ((4 << 20) + 1), 413),
        ]
        for method, lines, body, status in cases:
            got = exchange(self.sock, (head % (method, lines)).encode() + body)
            self.assertTrue(got.startswith(b"HTTP/1.1 %d " % status),
                            (method, lines, body[:30], got[:200]))

    def test_curl_sending_a_body_over_the_limit_reads_413_every_time(self):
        curl = shutil.which("curl")
        if curl is None:
            self.skipTest("no curl here")
        body = os.path.join(self.tmp, "8m.bin")
        with open(body, "wb") as f:
            f.write(os.urandom(8 << 20))
        tok = self.token()
        # With curl's own "Expect: 100-continue", and without it (the body follows the head).
        for expect in ([], ["-H", "Expect:"]):
            for i in range(5):
                r = subprocess.run(
                    [curl, "-sS", "--unix-socket", self.sock, "-o", "/dev/null", "-w",
                     "%{http_code}", "-H", "X-Dellwyn-Auth: " + tok] + expect +
                    ["--data-binary", "@" + body, "http://front/upload"],
                    capture_output=True, text=True, timeout=60)
                self.assertEqual((r.returncode, r.stdout), (0, "413"), (expect, i, r.stderr))

    def test_a_refusal_while_the_request_is_still_coming_arrives_whole(self):
        tok = self.token()
        filler = b"x" * (8 << 20)
        cases = [
            ("POST /r HTTP/1.1\r\nHost: h\r\nX-Dellwyn-Auth: %s\r\nContent-Length: %d\r\n\r\n"
             % (tok, len(filler)), 413),
            ("POST /r HTTP/1.1\r\nHost: h\r\nX-Dellwyn-Auth: %s\r\n"
             "Transfer-Encoding: chunked\r\n\r\nzz\r\n" % tok, 400),
            ("GET /r HTTP/1.1\r\nHost: h\r\nX-Big: " + "v" * (70 << 10), 431),
            ("POST /r HTTP/1.1\r\nHost: h\r\nX-Dellwyn-Auth: %s\r\n"
             "Transfer-Encoding: gzip\r\n\r\n" % tok, 501),
            ("POST /r HTTP/1.1\r\nHost: h\r\nX-Dellwyn-Auth: a.b\r\nContent-Length: %d\r\n\r\n"
             % len(filler), 403),
        ]
        for head, status in cases:
            with self.subTest(status=status):
                got, end, sent = refused_while_sending(self.sock, head.encode(), filler)
                # The answer, then the end of the connection, not a reset; and what the client
                # still sent was taken.
                self.assertTrue(got.startswith(b"HTTP/1.1 %d " % status), got[:200])
                self.assertEqual((end, sent), ("eof", True))
        self.assertIsNone(self.proxy.proc.poll())

    def test_a_client_that_goes_on_sending_after_a_refusal_is_cut_off(self):
        head = b"POST /r HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n"  # 501

        def refused():
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(30)
            s.connect(self.sock)
            s.sendall(head)
            return s

        # A flood: what is dropped is bounded (16 MiB), then the connection is closed.
        s = refused()
        sent, run = 0, b"x" * 65536
        with self.assertRaises(OSError) as cut:
            while sent < (64 << 20):
                sent += s.send(run)
        s.close()
        self.assertNotIsInstance(cut.exception, socket.timeout)
        self.assertLess(sent, 18 << 20)
        # A trickle: the connection is closed once the time is up (10 s).
        s = refused()
        t0 = time.time()
        with self.assertRaises(OSError) as cut:
            for _ in range(100):
                s.send(b"x")
                time.sleep(0.25)
        s.close()
        self.assertNotIsInstance(cut.exception, socket.timeout)
        self.assertLess(time.time() - t0, 25)

    def test_a_unary_body_is_413_exactly_when_its_message_cannot_fit(self):
        tok = self.token()

        def post(n):
            got = exchange(self.sock, ("POST /size HTTP/1.1\r\nHost: h\r\nX-Dellwyn-Auth: %s\r\n"
                                       "Connection: close\r\nContent-Length: %d\r\n\r\n"
                                       % (tok, n)).encode() + b"x" * n, timeout=60)
            self.assertTrue(got.startswith(b"HTTP/1.1 200 ") or got.startswith(b"HTTP/1.1 413 "),
                            (n, got[:200]))
            if got.startswith(b"HTTP/1.1 200 "):
                self.assertEqual(got.split(b"\r\n\r\n", 1)[1], b"%d" % n)
                return True
            return False

        # The largest body that goes, found by halving: what fits reaches the device, what
        # does not is refused, and nothing fails in the tunnel on the way.
        limit = 4 << 20
        lo, hi = limit - (64 << 10), limit + 1
        self.assertTrue(post(lo))
        self.assertFalse(post(hi))
        for _ in range(30):
            if hi - lo == 1:
                break
            mid = (lo + hi) // 2
            if post(mid):
                lo = mid
            else:
                hi = mid
        self.assertEqual(hi - lo, 1)
        # The other fields of the message take a few hundred bytes of the limit.
        self.assertGreater(lo, limit - 4096)
        self.assertLess(lo, limit)

    def test_bytes_behind_an_upgrade_request_reach_the_device_at_once(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(20)
        s.connect(self.sock)
        s.sendall(("GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                   "X-Dellwyn-Auth: %s\r\n\r\n" % self.token()).encode()
                  + ws.frame(ws.TEXT, b"right behind", mask=True))
        f = s.makefile("rb")
        self.assertIn(b" 101 ", f.readline())
        while f.readline() not in (b"\r\n", b""):
            pass
        self.assertEqual(ws.Reader(f).frame(), (1, b"right behind"))
        f.close()
        s.close()

    def test_an_upgrade_to_another_protocol_than_asked_is_502(self):
        r, data = self.get("/ws", {"X-Dellwyn-Auth": self.token(), "Connection": "Upgrade",
                                   "Upgrade": "h2c"})
        self.assertEqual((r.status, data), (502, b""))
        self.assertIn('http: proxy error: device switched to protocol "websocket" when "h2c" '
                      'was asked', self.proxy.stderr())

    def test_start_failures_and_their_statuses(self):
        cases = [
            ({}, 1, "PROXY_SOCK_PATH was not set"),
            ({"PROXY_SOCK_PATH": os.path.join(self.tmp, "x.sock")}, 1,
             "PROXY_SOCK_OWNER was not set"),
            ({"PROXY_SOCK_PATH": os.path.join(self.tmp, "x.sock"),
              "PROXY_SOCK_OWNER": "no-such-user-here"}, 1, "Couldn't get username no-such-user-here"),
            ({"PROXY_SOCK_PATH": "/nonexistent-dir/x.sock", "PROXY_SOCK_OWNER": "nobody"}, 1,
             "Couldn't listen on socket"),
            ({"PROXY_SOCK_PATH": os.path.join(self.tmp, "x.sock"), "PROXY_SOCK_OWNER": "nobody",
              "PROXY_IDLE_TIMEOUT": "soon"}, 1,
             'invalid PROXY_IDLE_TIMEOUT: time: invalid duration \\"soon\\"'),
            ({"PROXY_SOCK_PATH": os.path.join(self.tmp, "x.sock"), "PROXY_SOCK_OWNER": "nobody",
              "PROXY_HEADER_TIMEOUT": "-1s"}, 1,
             'invalid PROXY_HEADER_TIMEOUT: negative duration \\"-1s\\"'),
        ]
        for env, status, text in cases:
            p = Proc([PROXY_BIN], dict(self.env, **env), "start")
            rc = p.proc.wait(timeout=60)
            err = p.stderr()
            p.stop()
            self.assertEqual(rc, status, err)
            self.assertIn("level=fatal", err)
            self.assertIn(text, err)

    def test_headless_chromium_loads_a_page_whose_script_opens_a_websocket(self):
        chromium = shutil.which("chromium")
        if chromium is None:
            self.skipTest("no chromium here")
        tok = self.token()
        profile = tempfile.mkdtemp(prefix="tsy-proxy-chromium-")
        port = 9222
        browser = subprocess.Popen(
            [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--remote-debugging-port=%d" % port, "--user-data-dir=" + profile, "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=dict(self.env, HOME=profile))
        try:
            def page_target():
                try:
                    c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
                    c.request("GET", "/json/list")
                    targets = json.loads(c.getresponse().read())
                    c.close()
                except (OSError, ValueError):
                    return None
                pages = [t for t in targets if t.get("type") == "page"]
                return pages[0]["webSocketDebuggerUrl"] if pages else None

            devtools = DevTools(wait_until(page_target, timeout=60, what="chromium"))
            # The token rides in the cookie of the front's origin, as a browser keeps it.
            devtools.call("Network.enable")
            devtools.call("Network.setCookie", name="pellix_tsy_token", value=tok,
                          url="http://127.0.0.1:%d/" % PROXIED_PORT)
            devtools.call("Page.navigate", url="http://127.0.0.1:%d/page" % PROXIED_PORT)

            def title():
                r = devtools.call("Runtime.evaluate", expression="document.title",
                                  returnByValue=True)
                t = r.get("result", {}).get("value")
                return t if t and t != "loading" else None

            self.assertEqual(wait_until(title, timeout=60, what="the page's echo"),
                             "echo:hello page")
            devtools.close()
            paths = [r["path"] for r in self.device.requests]
            self.assertIn("/base/page?k=v", paths)
            self.assertIn("/base/ws?k=v", paths)
            self.assertNoToken(tok)
        finally:
            browser.terminate()
            try:
                browser.wait(timeout=30)
            except subprocess.TimeoutExpired:
                browser.kill()
                browser.wait()
            shutil.rmtree(profile, ignore_errors=True)


class DevTools:
    """A DevTools session over its WebSocket: call sends one command and waits for its answer."""

    def __init__(self, url):
        m = re.match(r"ws://([^/:]+):(\d+)(/.*)", url)
        self.sock = socket.create_connection((m.group(1), int(m.group(2))), timeout=30)
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: %s:%s\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n"
                           % (m.group(3), m.group(1), m.group(2))).encode())
        self.f = self.sock.makefile("rb")
        if b" 101 " not in self.f.readline():
            raise AssertionError("no DevTools session")
        while self.f.readline() not in (b"\r\n", b""):
            pass
        self.reader = ws.Reader(self.f)
        self.next_id = 0

    def call(self, method, **params):
        self.next_id += 1
        self.sock.sendall(ws.frame(ws.TEXT, json.dumps(
            {"id": self.next_id, "method": method, "params": params}).encode(), mask=True))
        for _ in range(10000):
            op, data = self.reader.frame()
            if op != 1:
                continue
            msg = json.loads(data)
            if msg.get("id") == self.next_id:
                return msg.get("result", {})
        raise AssertionError("no answer to " + method)

    def close(self):
        self.f.close()
        self.sock.close()


def fuzz_heads(n, rnd):
    """n request heads that are each malformed in one way: bad versions, huge heads, NUL bytes,
    bare LF line ends, negative or doubled lengths, a length and chunks together, bad names."""
    def name():
        return "".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(1, 12)))

    def path():
        return "/" + name()

    makers = [
        lambda: "GET %s HTTP/%s\r\nHost: h\r\n\r\n" % (path(), rnd.choice(
            ["0.9", "2.0", "3", "1.1x", "11", "x.1", "", "1.", ".1", "9.9"])),
        lambda: "GET %s %s\r\nHost: h\r\n\r\n" % (path(), rnd.choice(
            ["http/1.1", "HTTP\\1.1", "HTTPS/1.1", "HTTP/ 1.1", "HTTP/1.1 extra"])),
        lambda: "GET %s HTTP/1.1\r\nHost: h\r\nX-%s: %s\r\n\r\n" % (
            path(), name(), "v" * rnd.randint(66 << 10, 80 << 10)),
        lambda: "GET %s HTTP/1.1\r\nHost: h\r\n%s\r\n" % (path(), "".join(
            "X-%s-%d: %s\r\n" % (name(), i, "v" * 1000) for i in range(70))),
        lambda: "GET %s HTTP/1.1\r\nHost: h\r\nX-%s: a\x00b\r\n\r\n" % (path(), name()),
        lambda: "GET %s HTTP/1.1\r\nHost: h\r\nX-%s\x00: a\r\n\r\n" % (path(), name()),
        lambda: "GET %s HTTP/1.1\nHost: h\nX-%s: v\n\n" % (path(), name()),
        lambda: "GET %s HTTP/1.1\r\nHost: h\nX-%s: v\r\n\r\n" % (path(), name()),
        lambda: "POST %s HTTP/1.1\r\nHost: h\r\nContent-Length: -%d\r\n\r\n" % (
            path(), rnd.randint(1, 1 << 30)),
        lambda: "POST %s HTTP/1.1\r\nHost: h\r\nContent-Length: %d\r\nContent-Length: %d\r\n\r\n" % (
            path(), rnd.randint(0, 100), rnd.randint(101, 200)),
        lambda: "POST %s HTTP/1.1\r\nHost: h\r\nContent-Length: %d\r\n"
                "Transfer-Encoding: chunked\r\n\r\n" % (path(), rnd.randint(0, 100)),
        lambda: "POST %s HTTP/1.1\r\nHost: h\r\nContent-Length: %s\r\n\r\n" % (
            path(), rnd.choice(["abc", "1 2", "0x10", "+5", "1e3", ""])),
        lambda: "GET %s HTTP/1.1\r\nHost: h\r\n%s: v\r\n\r\n" % (path(), rnd.choice(
            ["Bad Name", "(x)", "a@b", ""])),
        lambda: "GET %s HTTP/1.1\r\n\r\n" % path(),
        lambda: "%s %s HTTP/1.1\r\nHost: h\r\n\r\n" % (rnd.choice(
            ["GE T", "G\x01T", "(GET)"]), path()),
        lambda: "GET %s%s HTTP/1.1\r\nHost: h\r\n\r\n" % (path(), rnd.choice(
            ["\x7f", "\x01", " x", "\x00"])),
    ]
    return [rnd.choice(makers)().encode("latin-1") for _ in range(n)]


if __name__ == "__main__":
    unittest.main()
