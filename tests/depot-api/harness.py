"""Runs depot-api for its black-box tests and talks to it with curl and raw sockets.

Environment: DEPOT_API_BIN (the program). Every run listens on 127.0.0.1 on a port of its own
(one the system has just handed out), so test programs may run in parallel.
"""
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import weakref

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lib"))
import fakeappliance  # noqa: E402
import program  # noqa: E402
BIN = os.environ.get("DEPOT_API_BIN", "")


def wait_until(cond, timeout=20, what="condition", step=0.02):
    return program.wait_until(cond, timeout, what, step)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def clean_env(extra=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("APP_")}
    env.update(extra or {})
    return env


class Program:
    """One run of depot-api. By default it serves a fresh root folder on a free port. With
    nofile (soft, hard) it starts under that limit of open files."""

    def __init__(self, *args, root=True, env=None, listen=True, wait_ready=True, tmpdir=None,
                 nofile=None):
        self.nofile = nofile
        self.root = None
        self.own_root = False
        args = list(args)
        if root is True:
            self.root = tempfile.mkdtemp(prefix="depot-root-")
            self.own_root = True
            args += ["--root-path", self.root]
        elif isinstance(root, str):
            self.root = root
            args += ["--root-path", root]
        self.env = clean_env(env)
        if tmpdir:
            self.env["TMPDIR"] = tmpdir
        self.args = args
        self.port = None
        for attempt in range(5):
            if listen:
                self.port = free_port()
                self.argv = [BIN, "--listen-address", "127.0.0.1:%d" % self.port] + args
            else:
                self.argv = [BIN] + args
            self._spawn()
            if not wait_ready or not listen:
                return
            try:
                self.wait_ready()
                return
            except AssertionError:
                if "address already in use" in self.log() and attempt < 4:
                    self.wait()
                    continue
                raise

    def _spawn(self):
        fd, self.log_path = tempfile.mkstemp(prefix="depot-api-", suffix=".log")
        os.close(fd)
        self.log_file = open(self.log_path, "wb")
        limit = None
        if self.nofile:
            def limit():
                resource.setrlimit(resource.RLIMIT_NOFILE, self.nofile)
        self.proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=self.log_file, env=self.env, preexec_fn=limit)
        self.rc = None
        self.stdout = ""

    @property
    def base(self):
        return "http://127.0.0.1:%d" % self.port

    def wait_ready(self, timeout=30):
        def up():
            if self.proc.poll() is not None:
                raise AssertionError("depot-api ended with %d:\n%s" % (self.proc.returncode,
                                                                      self.log()))
            if "init complete" not in self.log():
                return False
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                return False
        wait_until(up, timeout, "depot-api to listen")

    def wait(self, timeout=60):
        try:
            out, _ = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            program.report_hang("depot-api", timeout, self.proc.pid)
            self.proc.kill()
            self.proc.communicate()
            raise
        self.stdout = out.decode(errors="replace")
        self.rc = self.proc.returncode
        if not self.log_file.closed:
            self.log_file.close()
        return self.rc

    def send(self, sig):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)

    def stop(self, sig=signal.SIGTERM, timeout=60):
        self.send(sig)
        return self.wait(timeout)

    def log(self):
        if not self.log_file.closed:
            self.log_file.flush()
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def log_lines(self):
        return [l for l in self.log().splitlines() if l]

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()
        if not self.log_file.closed:
            self.log_file.close()
        if self.own_root and self.root:
            shutil.rmtree(self.root, ignore_errors=True)
        try:
            os.unlink(self.log_path)
        except OSError:
            pass

    def thread_count(self):
        return program.status_value(self.proc.pid, "Threads")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # lower-case name -> list of values
        self.body = body

    def header(self, name):
        v = self.headers.get(name.lower())
        return v[-1] if v else None


def unread_get(port, path, timeout=30):
    """A connection that has sent a GET of path with a 4 KiB receive buffer and read nothing of
    its answer yet (socket operations wait timeout at most)."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(timeout)
    s.connect(("127.0.0.1", port))
    s.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: h\r\n\r\n")
    return s


def parse_head(text):
    """Status and headers of the last response head in curl's --dump-header output."""
    blocks = [b for b in text.replace("\r\n", "\n").split("\n\n") if b.strip()]
    status, headers = 0, {}
    for block in blocks:
        lines = block.split("\n")
        if not lines[0].startswith("HTTP/"):
            continue
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers.setdefault(k.strip().lower(), []).append(v.strip())
    return status, headers


def curl(url, *args, data=None, timeout=120):
    """Runs curl and returns its Reply (the last response when curl follows up)."""
    with tempfile.NamedTemporaryFile() as hdr, tempfile.NamedTemporaryFile() as body:
        argv = ["curl", "-s", "-S", "--max-time", str(timeout), "--dump-header", hdr.name,
                "-o", body.name] + list(args) + [url]
        r = subprocess.run(argv, input=data, capture_output=True, timeout=timeout + 30)
        if r.returncode != 0:
            raise AssertionError("curl %s failed (%d): %s" % (args, r.returncode, r.stderr))
        with open(hdr.name, encoding="latin-1") as f:
            status, headers = parse_head(f.read())
        with open(body.name, "rb") as f:
            return Reply(status, headers, f.read())


def raw(port, data, timeout=20, read_all=True):
    """Sends bytes on a new connection and returns everything the server sends back until it
    closes (or until one response when read_all is False and it keeps the connection)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        if not read_all:
            return read_response(s)
        s.shutdown(socket.SHUT_WR)
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            out += chunk
        return out


# Bytes read past the end of a response, kept for the next read on the same socket: answers to
# pipelined requests can arrive in one segment.
_leftover = weakref.WeakKeyDictionary()


def read_response(s, head=False):
    """One response from a socket: (status, headers dict lower-case, body)."""
    buf = _leftover.pop(s, b"")
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(65536)
        if not chunk:
            raise AssertionError("connection closed before a response: %r" % buf)
        buf += chunk
    head_bytes, rest = buf.split(b"\r\n\r\n", 1)
    lines = head_bytes.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        k, v = line.split(":", 1)
        headers[k.strip().lower()] = v.strip()
    if head or status in (204, 304) or status < 200:
        _leftover[s] = rest
        return status, headers, b""
    n = int(headers.get("content-length", "0"))
    while len(rest) < n:
        chunk = s.recv(65536)
        if not chunk:
            break
        rest += chunk
    _leftover[s] = rest[n:]
    return status, headers, rest[:n]


def status_of(response_bytes):
    line = response_bytes.split(b"\r\n", 1)[0].decode("latin-1")
    return int(line.split()[1]) if line.startswith("HTTP/1.1 ") else None


class Certs(fakeappliance.Certs):
    """The fake appliance's certificates."""

    def __init__(self):
        super().__init__(prefix="depot-certs-")


Appliance = fakeappliance.Appliance
