#!/usr/bin/env python3
"""A device on a node's LAN for the estate: a small web page, a WebSocket echo and an RDP
responder, each on its port of every address of the network namespace it runs in.

    device.py [--http 80] [--ws 8080] [--rdp 3389 --rdp-accept 2]

Writes "ready" on standard output once every server listens and serves until SIGTERM or SIGINT
or until its standard input closes.

Web page: GET / answers a small HTML page and sets two cookies, "pellix_tsy_token" (which the
proxy must keep from the browser) and "device_session" (HttpOnly); GET /headers answers the
request's header lines as JSON [[name, value], ...], so that a caller sees what reached the
device; a POST to any path answers {"length": N, "sha256": HEX} of the body it read.

WebSocket echo: every text or binary message comes back whole, as one frame, however many
fragments it came in; a ping gets its pong; a close gets its own code and reason back, and then
the connection ends. An open connection waits for its peer as long as the peer wishes.
"""
import argparse
import hashlib
import http.server
import json
import os
import signal
import socketserver
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "fakes"))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lib"))
import rdp  # noqa: E402
import ws  # noqa: E402

PAGE = b"<!doctype html><title>Pellix estate device</title><h1>device web page</h1>\n"


class PageHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "EstateDevice/1"
    # A small answer is a head and a body in two writes; with Nagle's algorithm the body would
    # wait for the head's ACK, which a client on a kept-alive connection delays (~40 ms).
    disable_nagle_algorithm = True

    def version_string(self):
        return self.server_version

    def log_message(self, *_):
        pass

    def _answer(self, status, ctype, body, cookies=()):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for c in cookies:
            self.send_header("Set-Cookie", c)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_GET(self):
        if self.path.split("?")[0] == "/headers":
            body = json.dumps([[k, v] for k, v in self.headers.items()]).encode()
            return self._answer(200, "application/json", body)
        if self.path.split("?")[0] == "/":
            return self._answer(200, "text/html; charset=utf-8", PAGE,
                                ["pellix_tsy_token=from-device; Path=/",
                                 "device_session=d1; Path=/; HttpOnly"])
        self._answer(404, "text/plain", b"not found")

    do_HEAD = do_GET

    def do_POST(self):
        n = self.headers.get("Content-Length")
        if n is None or not n.isdigit():
            return self._answer(411, "text/plain", b"length required")
        left, digest = int(n), hashlib.sha256()
        while left:
            run = self.rfile.read(min(left, 65536))
            if not run:
                self.close_connection = True
                return
            digest.update(run)
            left -= len(run)
        body = json.dumps({"length": int(n), "sha256": digest.hexdigest()}).encode()
        self._answer(200, "application/json", body)


# The accept queue of a listening socket: the estate is shown with a hundred clients at once, and
# a full queue drops their SYNs, which then wait a second or more for the retry.
BACKLOG = 1024


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = BACKLOG


class EchoHandler(socketserver.BaseRequestHandler):
    """WebSocket echo: every text or binary message comes back whole, a close with its code and
    reason."""

    def handle(self):
        sock = self.request
        sock.settimeout(120)  # for the opening handshake only
        try:
            head, rest = ws.read_head(sock)
            key = ""
            for line in head.split("\r\n")[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "sec-websocket-key":
                    key = value.strip()
            if not key:
                sock.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
                return
            sock.sendall(ws.handshake_answer(key))
            sock.settimeout(None)
        except (OSError, ConnectionError):
            return
        ws.echo(ws.Reader(sock, rest), sock.sendall)


class EchoServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = BACKLOG


def main():
    p = argparse.ArgumentParser(description="estate device")
    p.add_argument("--http", type=int, default=0)
    p.add_argument("--ws", type=int, default=0)
    p.add_argument("--rdp", type=int, default=0)
    p.add_argument("--rdp-accept", default="2", help="accepted RDP security protocols, e.g. 1,2")
    args = p.parse_args()
    servers = []
    if args.http:
        servers.append(Server(("0.0.0.0", args.http), PageHandler))
    if args.ws:
        servers.append(EchoServer(("0.0.0.0", args.ws), EchoHandler))
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    responder = None
    if args.rdp:
        responder = rdp.RDPServer(("0.0.0.0", args.rdp),
                                  accept={int(x) for x in args.rdp_accept.split(",")})
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
    print("ready", flush=True)
    stop.wait()
    for s in servers:
        s.shutdown()
        s.server_close()
    if responder:
        responder.close()


if __name__ == "__main__":
    main()
