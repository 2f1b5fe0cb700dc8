"""Peers of the proxy's black-box tests: a device (HTTP and WebSocket echo, tests/lib/ws.py),
tokens signed as the token service signs them, and nginx in front of the proxy's socket."""

import base64
import hashlib
import hmac
import http.server
import json
import os
import socket
import socketserver
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import ws  # noqa: E402


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def sign(claims, key):
    header = {"alg": "HS256", "typ": "JWT"}
    signing = b64(json.dumps(header).encode()) + "." + b64(json.dumps(claims).encode())
    return signing + "." + b64(hmac.new(key.encode(), signing.encode(), hashlib.sha256).digest())


class Device:
    """The device on 127.0.0.1:<port>: records every request and answers by path.
      /big?n=N   N bytes (Content-Length), written in 64 KiB runs
      /slow      five chunks 0.2 s apart
      /ws        a WebSocket that echoes every text frame
      /page      an HTML page whose script opens /ws (relative) and shows the echo in the title
      /size      200 with the number of body bytes it got (the body is not recorded)
      /hold      no answer: the connection is held until the caller ends it (30 s at most)
      other      200 with a JSON record of the request, and two Set-Cookie lines
    """

    def __init__(self, port):
        self.requests = []
        self.lock = threading.Lock()
        dev = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def record(self, body):
                # target: the request line's, as sent (path may have lost a leading "//").
                r = {"method": self.command, "path": self.path,
                     "target": self.requestline.split(" ")[1],
                     "headers": list(self.headers.items()), "body": body.decode(errors="replace")}
                with dev.lock:
                    dev.requests.append(r)
                return r

            def read_body(self):
                if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                    out = b""
                    while True:
                        n = int(self.rfile.readline().strip(), 16)
                        if n == 0:
                            while self.rfile.readline() not in (b"\r\n", b""):
                                pass
                            return out
                        out += self.rfile.read(n)
                        self.rfile.readline()
                n = int(self.headers.get("Content-Length") or 0)
                return self.rfile.read(n) if n else b""

            def handle_any(self):
                body = self.read_body()
                path = self.path.split("?")[0]
                if path.endswith("/size"):
                    self.record(b"")  # large bodies are not kept
                    out = str(len(body)).encode()
                    self.send_response(200)
                    self.send_header("Content-Length", str(len(out)))
                    self.end_headers()
                    self.wfile.write(out)
                    return
                seen = self.record(body)
                if path.endswith("/hold"):
                    self.close_connection = True
                    self.connection.settimeout(30)
                    try:
                        self.connection.recv(1)
                    except OSError:
                        pass
                    return
                if path.endswith("/big"):
                    n = int(self.path.split("n=")[1])
                    self.send_response(200)
                    self.send_header("Content-Length", str(n))
                    self.end_headers()
                    run = b"x" * 65536
                    while n > 0:
                        k = min(n, len(run))
                        self.wfile.write(run[:k])
                        n -= k
                    return
                if path.endswith("/slow"):
                    self.send_response(200)
                    self.send_header("Transfer-Encoding", "chunked")
                    self.end_headers()
                    for i in range(5):
                        data = ("part%d;" % i).encode()
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                        self.wfile.flush()
                        time.sleep(0.2)
                    self.wfile.write(b"0\r\n\r\n")
                    return
                if path.endswith("/ws"):
                    self.send_response(101)
                    self.send_header("Upgrade", "websocket")
                    self.send_header("Connection", "Upgrade")
                    self.send_header("Sec-WebSocket-Accept",
                                     ws.accept_key(self.headers.get("Sec-WebSocket-Key", "")))
                    self.end_headers()
                    self.wfile.flush()

                    def send(data):
                        self.wfile.write(data)
                        self.wfile.flush()

                    ws.echo(ws.Reader(self.rfile), send)
                    return
                if path.endswith("/page"):
                    page = (b"<!doctype html><title>loading</title><script>"
                            b"var u=new URL('ws', location.href);u.protocol='ws:';"
                            b"var s=new WebSocket(u);s.onopen=function(){s.send('hello page')};"
                            b"s.onmessage=function(e){document.title='echo:'+e.data};"
                            b"s.onerror=function(){document.title='ws error'};</script>")
                    self.send_response(200)
                    self.send_header("Content-Type", "text/html")
                    self.send_header("Content-Length", str(len(page)))
                    self.end_headers()
                    self.wfile.write(page)
                    return
                out = json.dumps(seen).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Set-Cookie", "pellix_tsy_token=evil; Path=/")
                self.send_header("Set-Cookie", "sid=1; Path=/; HttpOnly")
                self.send_header("Content-Length", str(len(out)))
                self.end_headers()
                self.wfile.write(out)

            do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True
            allow_reuse_address = True
            request_queue_size = 4096

            def handle_error(self, request, client_address):
                # A client that went away is not worth a traceback.
                if not isinstance(sys.exc_info()[1], ConnectionError):
                    super().handle_error(request, client_address)

        self.server = Server(("127.0.0.1", port), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def last(self):
        with self.lock:
            return self.requests[-1] if self.requests else None

    def close(self):
        self.server.shutdown()
        self.server.server_close()


NGINX_CONF = """
worker_processes 2;
daemon off;
user nobody nogroup;
pid {dir}/nginx.pid;
error_log {dir}/nginx-error.log warn;
events {{ worker_connections 8192; }}
http {{
  access_log off;
  client_body_temp_path {dir}/nginx-body;
  proxy_temp_path {dir}/nginx-proxy;
  fastcgi_temp_path {dir}/nginx-fastcgi;
  uwsgi_temp_path {dir}/nginx-uwsgi;
  scgi_temp_path {dir}/nginx-scgi;
  map $http_upgrade $connection_upgrade {{ default upgrade; '' ''; }}
  upstream tsyproxy {{ server unix:{sock}; keepalive 128; }}
  upstream device {{ server 127.0.0.1:{device_port}; keepalive 128; }}
  server {{
    listen 127.0.0.1:{proxied_port};
    location / {{
      proxy_pass http://tsyproxy;
      proxy_http_version 1.1;
      proxy_set_header Host $host;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection $connection_upgrade;
      proxy_buffering off;
      proxy_request_buffering off;
      proxy_read_timeout 3600s;
    }}
  }}
  server {{
    listen 127.0.0.1:{static_port};
    location = /small {{ return 200 "ok"; }}
    location / {{ root {dir}/static; }}
  }}
  server {{
    listen 127.0.0.1:{direct_port};
    location / {{
      proxy_pass http://device;
      proxy_http_version 1.1;
      proxy_set_header Host $host;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection $connection_upgrade;
      proxy_buffering off;
      proxy_request_buffering off;
      proxy_read_timeout 3600s;
    }}
  }}
}}
"""


class Nginx:
    """nginx in front of the proxy's socket (proxied_port) and of the device (direct_port), and
    a static device of its own (static_port: /small answers "ok", other paths are files of
    <workdir>/static)."""

    def __init__(self, workdir, sock, device_port, proxied_port, direct_port, static_port=8090):
        conf = os.path.join(workdir, "nginx.conf")
        os.makedirs(os.path.join(workdir, "static"), exist_ok=True)
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(dir=workdir, sock=sock, device_port=device_port,
                                      proxied_port=proxied_port, direct_port=direct_port,
                                      static_port=static_port))
        self.err = open(os.path.join(workdir, "nginx-stderr.log"), "wb")
        self.proc = subprocess.Popen(["nginx", "-c", conf, "-p", workdir],
                                     stdout=self.err, stderr=self.err)
        deadline = time.time() + 30
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", proxied_port), timeout=1).close()
                return
            except OSError:
                if self.proc.poll() is not None:
                    break
                time.sleep(0.05)
        raise AssertionError("nginx did not start: see " + workdir)

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)
        self.err.close()
