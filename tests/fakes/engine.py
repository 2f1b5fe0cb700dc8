#!/usr/bin/env python3
"""Scripted fake container engine for tests: the Engine API's HTTP over a Unix socket, with a
control socket for scripting answers and faults, and a request log. Python standard library only.

Start:
    engine.py --dir DIR [--api-version 1.41] [--tls-certs CERTS]
It serves DIR/engine.sock (the engine) and DIR/control.sock (the control API), writes DIR/ready
once both listen, and serves until SIGTERM or SIGINT. With --tls-certs (a folder that
tests/fakes/certs.sh made) the engine is also served over TLS on 127.0.0.1 with CERTS/server.crt,
client certificates required against CERTS/ca.crt; its port is written to DIR/tls_port first.

Engine socket: every request is logged, then answered by the newest scripted rule that matches
it, else by the defaults:
    GET /_ping                   200 "OK" with the header "API-Version" (--api-version)
    anything else                404 {"message": "page not found"}

Control socket (HTTP, JSON bodies):
    POST /script    {"method": "GET" or "*", "path": "/containers/abc/json" (the path without
                     the "/vX.Y" prefix and without the query), "responses": [answer, ...],
                     "repeat": false}
                    Each matching request takes the next answer; when the list is used up the
                    rule is dropped, or with "repeat" the last answer is given for ever.
                    answer: {"status": 200, "headers": {"Name": "value"}, "body": "text" or
                     "json": value (sent as application/json), "delay": seconds before
                     answering, "hang": true (answer nothing until the client goes away),
                     "endless": true (a chunked 200 whose body never ends), "raw": "text"
                     (written as it is, then the connection is closed), "close": true (close
                     without answering)}
    GET  /requests  the request log as a JSON array
    POST /reset     clears scripts and log
Each log entry: {"method", "target" (the raw request target), "version" ("1.41", or null
without a prefix), "path" (without the prefix and the query), "query" ({name: [values]}),
"headers" ({lower-case name: value}), "chunked" (bool), "body" (UTF-8, errors replaced),
"body_b64", "client_cert" (the CN of the TLS client certificate, or null), "client_closed" (set
to true once a hanging or endless answer saw the client go)}.
"""

import argparse
import base64
import http.server
import json
import os
import re
import select
import signal
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse


class State:
    def __init__(self, api_version):
        self.lock = threading.Lock()
        self.api_version = api_version
        self.stop = threading.Event()
        self.reset()

    def reset(self):
        with self.lock:
            self.scripts = []
            self.log = []

    def add_script(self, rule):
        with self.lock:
            self.scripts.append(rule)

    def take_answer(self, method, path):
        with self.lock:
            for rule in reversed(self.scripts):
                if rule.get("method", "*") not in ("*", method):
                    continue
                if rule.get("path") != path:
                    continue
                responses = rule.get("responses") or [{}]
                if len(responses) > 1 or not rule.get("repeat"):
                    answer = responses.pop(0)
                    if not responses:
                        self.scripts.remove(rule)
                    return answer
                return responses[0]
        return None


VERSION_PREFIX = re.compile(r"^/v([0-9]+\.[0-9]+)(/.*)$")


class EngineHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = None  # set on the class by main

    def log_message(self, fmt, *args):  # no access log; Unix peers have no address
        pass

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = b""
            while True:
                line = self.rfile.readline(1024)
                if not line:
                    break
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                        pass
                    break
                out += self.rfile.read(size)
                self.rfile.readline(1024)
            return out, True
        length = int(self.headers.get("Content-Length") or 0)
        return (self.rfile.read(length) if length else b""), False

    def client_cn(self):
        if not isinstance(self.connection, ssl.SSLSocket):
            return None
        cert = self.connection.getpeercert() or {}
        for rdn in cert.get("subject", ()):
            for key, value in rdn:
                if key == "commonName":
                    return value
        return None

    def client_gone(self, timeout):
        r, _, _ = select.select([self.connection], [], [], timeout)
        if not r:
            return False
        try:
            return self.connection.recv(1, socket.MSG_PEEK) == b""
        except OSError:
            return True

    def dispatch(self):
        body, chunked = self.read_body()
        target = self.path
        parsed = urllib.parse.urlsplit(target)
        path, version = parsed.path, None
        m = VERSION_PREFIX.match(path)
        if m:
            version, path = m.group(1), m.group(2)
        entry = {
            "method": self.command,
            "target": target,
            "version": version,
            "path": path,
            "query": urllib.parse.parse_qs(parsed.query, keep_blank_values=True),
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "chunked": chunked,
            "body": body.decode("utf-8", errors="replace"),
            "body_b64": base64.b64encode(body).decode(),
            "client_cert": self.client_cn(),
            "client_closed": False,
        }
        with self.state.lock:
            self.state.log.append(entry)

        answer = self.state.take_answer(self.command, path)
        if answer is None:
            if self.command == "GET" and path == "/_ping" and version is None:
                answer = {"status": 200, "body": "OK",
                          "headers": {"API-Version": self.state.api_version}}
            else:
                answer = {"status": 404, "json": {"message": "page not found"}}

        if answer.get("delay"):
            time.sleep(float(answer["delay"]))
        if answer.get("close"):
            self.close_connection = True
            return
        if answer.get("hang"):
            # Bounded: a test that forgets its scope still ends.
            for _ in range(6000):
                if self.state.stop.is_set() or self.client_gone(0.1):
                    break
            with self.state.lock:
                entry["client_closed"] = True
            self.close_connection = True
            return
        if "raw" in answer:
            self.wfile.write(answer["raw"].encode("latin-1"))
            self.wfile.flush()
            self.close_connection = True
            return
        if answer.get("endless"):
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            chunk = b"[" + b" " * 65535
            try:
                for _ in range(16384):  # at most 1 GiB
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            except OSError:
                pass
            with self.state.lock:
                entry["client_closed"] = True
            self.close_connection = True
            return

        status = int(answer.get("status", 200))
        headers = dict(answer.get("headers", {}))
        if "json" in answer:
            data = json.dumps(answer["json"]).encode()
            headers.setdefault("Content-Type", "application/json")
        else:
            data = answer.get("body", "").encode()
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        if status not in (204, 304):
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if status not in (204, 304) and self.command != "HEAD":
            self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = dispatch


class ControlHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = None

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, value):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/requests":
            with self.state.lock:
                return self.reply(200, self.state.log)
        self.reply(404, {"error": "not found"})

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.path == "/script":
            try:
                rule = json.loads(body)
            except ValueError as e:
                return self.reply(400, {"error": str(e)})
            self.state.add_script(rule)
            return self.reply(200, {})
        if self.path == "/reset":
            self.state.reset()
            return self.reply(200, {})
        self.reply(404, {"error": "not found"})


class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True
    request_queue_size = 128  # clients that connect at once are not refused


class TLSServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def __init__(self, certs, handler):
        super().__init__(("127.0.0.1", 0), handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(certs, "server.crt"), os.path.join(certs, "server.key"))
        ctx.load_verify_locations(os.path.join(certs, "ca.crt"))
        ctx.verify_mode = ssl.CERT_REQUIRED
        self.ctx = ctx

    def get_request(self):
        conn, addr = self.socket.accept()
        # The handshake runs on the handler's thread, at its first read.
        return self.ctx.wrap_socket(conn, server_side=True, do_handshake_on_connect=False), addr

    def handle_error(self, request, client_address):  # failed handshakes are the test's point
        pass


def serve(path, handler):
    if os.path.exists(path):
        os.unlink(path)
    server = Server(path, handler)
    t = threading.Thread(target=server.serve_forever, daemon=True)
    t.start()
    return server


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--api-version", default="1.41")
    ap.add_argument("--tls-certs")
    args = ap.parse_args()
    state = State(args.api_version)
    EngineHandler.state = state
    ControlHandler.state = state
    engine = serve(os.path.join(args.dir, "engine.sock"), EngineHandler)
    control = serve(os.path.join(args.dir, "control.sock"), ControlHandler)
    servers = [engine, control]
    if args.tls_certs:
        tls = TLSServer(args.tls_certs, EngineHandler)
        threading.Thread(target=tls.serve_forever, daemon=True).start()
        servers.append(tls)
        with open(os.path.join(args.dir, "tls_port"), "w") as f:
            f.write("%d\n" % tls.server_address[1])
    with open(os.path.join(args.dir, "ready.tmp"), "w") as f:
        f.write("ok\n")
    os.rename(os.path.join(args.dir, "ready.tmp"), os.path.join(args.dir, "ready"))

    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *a: done.set())
    signal.signal(signal.SIGINT, lambda *a: done.set())
    while not done.wait(0.1):
        pass
    state.stop.set()
    for server in servers:
        server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
