#!/usr/bin/env python3
"""Fake Corvath appliance for tests: HTTPS with client certificates, a scripting control port
and a request log. Python standard library only.

Start:
    appliance.py --certs DIR [--server-cert server|wrong] [--client-certs required|optional]
                 [--port 0] [--control-port 0] [--port-file FILE] [--log FILE]
DIR holds the files that certs.sh makes. Once listening, the program writes one JSON line
{"port": P, "control_port": C} to standard output (and to --port-file when given) and serves
until it gets SIGTERM or SIGINT, or its standard input is closed when --stdin-exit is given.

HTTPS port (TLS on 127.0.0.1; the client certificate is checked against DIR/ca.crt):
    /api/v3/files/<namespace>/<key>   HEAD, GET, POST (create: 204, 409 if present),
                                      PUT (replace: 204, 404 if absent), DELETE (204, 404)
    /api/v3/files                     POST multipart/form-data: each file part stores its
                                      content under namespace = field name, key = file name (204)
    /api/v3/files?namespace=N[&modified_after=NANOS]
                                      GET: tar archive of the namespace's objects changed after
                                      the time (all when absent); 404 when nothing matches
    /api/v3/system/secondary          GET: {"is_secondary": <state>}
    /api/v3.7/nodes                   GET: {"nodes": [<node>...]}
    /api/v3.7/nodes/<id>              GET: {"node": <node>} or 404; asked with a web session
                                      ("Authorization: Token <session id>"), the node's "rights"
                                      are those given to the session's user (absent when none)
    /api/v3.7/sessions/self           GET with a web session: the session's body, or 404 for a
                                      session id the fake does not know
    /api/v3.7/system/webui_session_timeout  GET: {"system_webui_session_timeout": {"timeout": T}}
    anything else                     404 {"error": "not found"}
With --client-certs optional, a request that has neither a client certificate nor the id of a
known web session is answered 401 {"error": "unauthorized"} (sessions/self: 404).
A scripted answer (below) is given instead whenever one matches.

Control port (plain HTTP on 127.0.0.1, JSON bodies):
    POST   /script     {"method": "GET" or "*", "path": "/api/..." (the target without query),
                        "responses": [answer, ...], "repeat": false}
                       Each matching request takes the next answer; when the list is used up the
                       rule is dropped, or with "repeat" the last answer is given for ever.
                       "path": "*" matches every path; "for": seconds drops the rule that long
                       after it was added, whatever is left of it (an outage of a set length);
                       "session": id matches only the requests made with that web session
                       ("Authorization: Token <id>"), so that one session's answers can be held
                       while another's come at once.
                       answer: {"status": 200, "headers": {"Name": "value"}, "body": "text" or
                        "json": value or "body_b64": "...", "delay": seconds before the header,
                        "body_delay": seconds between header and body, "chunk_size": bytes,
                        "chunk_delay": seconds between chunks, "close": true to drop the
                        connection without answering, "pass": true to answer as the
                        resource would, after the delay, "hold": [gate, ...]: before part i of
                        the body (its chunks, or the whole body) the answer waits until gate
                        i is opened, at most "hold_limit" seconds (60), "gate": name: before
                        anything else (the delay, the header) the answer waits until that gate
                        is opened, at most "hold_limit" seconds, "fill": N bytes of "fill_with"
                        (one character, a blank unless given) written after the body as fast
                        as the client takes them, then the text "after": a large answer
                        made as it is sent, its Content-Length the whole}
    POST   /open       {"gate": name}: opens the gate for the answers waiting there and those
                       that come later (204), or 409 when an answer gave up waiting there
    GET    /requests   the request log as a JSON array; DELETE /requests clears it
    PUT    /nodes      the node list (JSON array); PUT /secondary {"is_secondary": bool}
    PUT    /webui_timeout {"timeout": minutes}
    PUT    /sessions   {session id: session body, ...}, e.g. {"s1": {"state": "authenticated",
                       "user": "alice"}}; the body is answered as it is
    PUT    /rights     {user: {node id: rights, ...}, ...}, e.g. {"alice": {"nodes-1":
                       {"pellix": true}}}: the rights a user's web session sees on a node
    GET    /files      {namespace: {key: base64 content}}
    POST   /reset      clears scripts, log, files, gates and state
Each log entry: {"time": unix seconds, "method", "target" (raw request target), "path",
"query", "headers": [[name, value], ...], "body" (UTF-8, errors replaced), "body_b64",
"client_cert" (subject CN of the client certificate or null), "peer" (the client's
address:port, which tells connections apart)}; with --log FILE every entry is
also appended to FILE as one JSON line.
"""

import argparse
import base64
import email.parser
import email.policy
import email.utils
import hashlib
import http.server
import io
import json
import os
import re
import signal
import socket
import ssl
import sys
import tarfile
import threading
import time
import urllib.parse


class State:
    def __init__(self, log_path):
        self.lock = threading.Lock()
        self.log_path = log_path
        self.reset()

    def reset(self):
        self.scripts = []
        self.log = []
        self.files = {}  # namespace -> key -> (bytes, mtime_ns)
        self.nodes = []
        self.is_secondary = False
        self.webui_timeout = 30
        self.sessions = {}  # web-session id -> session body
        self.rights = {}  # user -> node id -> rights
        self.gates = {}  # name -> {"open": Event, "gave_up": bool}

    def gate(self, name):
        """The gate of that name; with the lock held."""
        return self.gates.setdefault(name, {"open": threading.Event(), "gave_up": False})

    def hold(self, name, limit):
        with self.lock:
            gate = self.gate(name)
        if gate["open"].wait(limit):
            return
        with self.lock:
            if not gate["open"].is_set():
                gate["gave_up"] = True

    def record(self, entry):
        with self.lock:
            self.log.append(entry)
            if self.log_path:
                with open(self.log_path, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry) + "\n")

    def take_script(self, method, path, session):
        with self.lock:
            now = time.monotonic()
            self.scripts = [r for r in self.scripts if r.get("until") is None or r["until"] > now]
            for rule in self.scripts:
                if rule["method"] not in ("*", method) or rule["path"] not in ("*", path):
                    continue
                if rule.get("session") is not None and rule["session"] != session:
                    continue
                answers = rule["responses"]
                answer = answers.pop(0) if len(answers) > 1 or not rule.get("repeat") else answers[0]
                if not answers:
                    self.scripts.remove(rule)
                return answer
        return None


STATE = None


def json_bytes(value):
    return json.dumps(value).encode()


def etag_of(data):
    return '"' + hashlib.md5(data).hexdigest() + '"'


def disposition_params(value):
    """The parameters of a form-data Content-Disposition value, quoted strings unescaped; None
    for any other form (left to the e-mail parser)."""
    semi = value.find(";")
    if semi < 0 or value[:semi].strip().lower() != "form-data":
        return None
    params = {}
    i, n = semi + 1, len(value)
    while i < n:
        while i < n and value[i] in " \t":
            i += 1
        eq = value.find("=", i)
        if eq < 0:
            return None
        name = value[i:eq].strip().lower()
        if not name or any(c in name for c in '*";'):
            return None
        i = eq + 1
        if i < n and value[i] == '"':
            i += 1
            out = []
            while i < n and value[i] != '"':
                if value[i] == "\\" and i + 1 < n:
                    i += 1
                out.append(value[i])
                i += 1
            if i >= n:
                return None
            i += 1
            params[name] = "".join(out)
        else:
            j = value.find(";", i)
            j = n if j < 0 else j
            params[name] = value[i:j].strip()
            i = j
        while i < n and value[i] in " \t":
            i += 1
        if i < n:
            if value[i] != ";":
                return None
            i += 1
    return params


def plain_form_data(ctype, body):
    """The (name, filename, data) of each part of a plain multipart/form-data body (ASCII part
    headers, no transfer encoding), read directly: the e-mail parser takes about a third of a
    millisecond a part, which a batch of thousands of records would spend in this fake. None
    for any other body, which the e-mail parser then reads."""
    m = re.match(r'multipart/form-data;\s*boundary=(?:"([^"]+)"|([^\s;"]+))\s*$', ctype, re.I)
    if not m:
        return None
    delim = b"--" + (m.group(1) or m.group(2)).encode()
    if not body.startswith(delim):
        return None
    parts = []
    pos = len(delim)
    while not body.startswith(b"--", pos):
        if not body.startswith(b"\r\n", pos):
            return None
        pos += 2
        end = body.find(b"\r\n\r\n", pos)
        nxt = body.find(b"\r\n" + delim, end + 4) if end >= 0 else -1
        if nxt < 0 or max(body[pos:end], default=0) >= 0x80:
            return None
        params = None
        for line in body[pos:end].decode("ascii").split("\r\n"):
            key, _, value = line.partition(":")
            key = key.strip().lower()
            if key == "content-disposition":
                params = disposition_params(value.strip())
            elif key != "content-type":
                return None
        if params is None:
            return None
        parts.append((params.get("name"), params.get("filename"), body[end + 4:nxt]))
        pos = nxt + 2 + len(delim)
    return parts


class ApplianceHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeAppliance/1"

    def version_string(self):
        return self.server_version

    def log_message(self, fmt, *args):  # quiet
        pass

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (ConnectionError, ssl.SSLError, socket.timeout):
            self.close_connection = True

    def _client_cn(self):
        try:
            cert = self.connection.getpeercert()
        except (AttributeError, ValueError):
            return None
        if not cert:
            return None
        for rdn in cert.get("subject", ()):
            for name, value in rdn:
                if name == "commonName":
                    return value
        return None

    def _read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = bytearray()
            while True:
                line = self.rfile.readline()
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(out)
                out += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _handle(self):
        body = self._read_body()
        split = urllib.parse.urlsplit(self.path)
        entry = {
            "time": time.time(),
            "method": self.command,
            "target": self.path,
            "path": split.path,
            "query": split.query,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
            "body_b64": base64.b64encode(body).decode(),
            "client_cert": self._client_cn(),
            "peer": "%s:%d" % self.client_address[:2],
        }
        STATE.record(entry)
        answer = STATE.take_script(self.command, split.path, self._session_id())
        if answer is not None and answer.get("gate"):
            STATE.hold(answer["gate"], answer.get("hold_limit", 60))
        if answer is not None and not answer.get("pass"):
            self._scripted(answer)
            return
        if answer is not None and answer.get("delay"):
            time.sleep(answer["delay"])
        status, headers, data = self._builtin(split, body)
        self._send(status, headers, data)

    do_GET = do_HEAD = do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = _handle

    def _send(self, status, headers, data, body_delay=0, chunk_size=0, chunk_delay=0, hold=(),
              hold_limit=60, fill=0, fill_with=b" ", after=b""):
        self.send_response(status)
        has_length = any(k.lower() == "content-length" for k in headers)
        for k, v in headers.items():
            self.send_header(k, v)
        if not has_length:
            self.send_header("Content-Length", str(len(data) + fill + len(after)))
        if self.command == "HEAD":
            self.end_headers()
            self.wfile.flush()
            return
        if fill:
            self.end_headers()
            self.wfile.write(data)
            piece = fill_with * (1 << 20)
            while fill > 0:
                self.wfile.write(piece[:fill])
                fill -= len(piece)
            self.wfile.write(after)
            self.wfile.flush()
            return
        if not (body_delay or chunk_size or hold):
            # Header and body in one write.
            self._headers_buffer.append(b"\r\n")
            self._headers_buffer.append(data)
            self.flush_headers()
            self.wfile.flush()
            return
        self.end_headers()
        self.wfile.flush()
        if body_delay:
            time.sleep(body_delay)
        if chunk_size and chunk_size > 0:
            parts = [data[i:i + chunk_size] for i in range(0, len(data), chunk_size)]
        else:
            parts = [data]
        for i, part in enumerate(parts):
            if i and chunk_delay:
                time.sleep(chunk_delay)
            if i < len(hold):
                STATE.hold(hold[i], hold_limit)
            self.wfile.write(part)
            self.wfile.flush()

    def _scripted(self, answer):
        if answer.get("delay"):
            time.sleep(answer["delay"])
        if answer.get("close"):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        headers = dict(answer.get("headers", {}))
        if "json" in answer:
            data = json_bytes(answer["json"])
            headers.setdefault("Content-Type", "application/json")
        elif "body_b64" in answer:
            data = base64.b64decode(answer["body_b64"])
        else:
            data = answer.get("body", "").encode()
        self._send(answer.get("status", 200), headers, data, answer.get("body_delay", 0),
                   answer.get("chunk_size", 0), answer.get("chunk_delay", 0),
                   answer.get("hold", ()), answer.get("hold_limit", 60), answer.get("fill", 0),
                   answer.get("fill_with", " ").encode(), answer.get("after", "").encode())

    # Built-in resources -------------------------------------------------------------------

    def _session_id(self):
        """The web-session id of the request's "Token", or None."""
        auth = self.headers.get("Authorization", "")
        return auth[len("Token "):] if auth.startswith("Token ") else None

    def _web_session(self):
        """The body of the web session that the request's "Token" names, or None."""
        session = self._session_id()
        if session is None:
            return None
        with STATE.lock:
            return STATE.sessions.get(session)

    def _builtin(self, split, body):
        parts = split.path.split("/")
        j = {"Content-Type": "application/json"}
        session = self._web_session()
        if split.path == "/api/v3.7/sessions/self" and self.command == "GET":
            if session is None:
                return 404, j, json_bytes({"error": "session not found"})
            return 200, j, json_bytes(session)
        if self._client_cn() is None and session is None:
            return 401, j, json_bytes({"error": "unauthorized"})
        if split.path == "/api/v3/system/secondary" and self.command == "GET":
            return 200, j, json_bytes({"is_secondary": STATE.is_secondary})
        if split.path == "/api/v3.7/nodes" and self.command == "GET":
            return 200, j, json_bytes({"nodes": STATE.nodes})
        if len(parts) == 5 and parts[:4] == ["", "api", "v3.7", "nodes"] and self.command == "GET":
            node_id = urllib.parse.unquote(parts[4])
            with STATE.lock:
                for node in STATE.nodes:
                    if node.get("id") == node_id:
                        node = dict(node)
                        if session is not None:
                            node.pop("rights", None)
                            rights = STATE.rights.get(session.get("user"), {}).get(node_id)
                            if rights is not None:
                                node["rights"] = rights
                        return 200, j, json_bytes({"node": node})
            return 404, j, json_bytes({"error": "node not found"})
        if split.path == "/api/v3.7/system/webui_session_timeout" and self.command == "GET":
            return 200, j, json_bytes(
                {"system_webui_session_timeout": {"timeout": STATE.webui_timeout}})
        if split.path == "/api/v3/files":
            return self._files_root(split, body)
        if len(parts) == 6 and parts[:4] == ["", "api", "v3", "files"]:
            ns, key = urllib.parse.unquote(parts[4]), urllib.parse.unquote(parts[5])
            return self._file(ns, key, body)
        return 404, j, json_bytes({"error": "not found"})

    def _file(self, ns, key, body):
        with STATE.lock:
            objects = STATE.files.setdefault(ns, {})
            present = key in objects
            if self.command in ("HEAD", "GET"):
                if not present:
                    return 404, {}, b""
                data, mtime = objects[key]
                return 200, {
                    "Content-Type": "application/octet-stream",
                    "Content-Length": str(len(data)),
                    "Last-Modified": email.utils.formatdate(mtime / 1e9, usegmt=True),
                    "ETag": etag_of(data),
                }, data
            if self.command == "POST":
                if present:
                    return 409, {}, b""
                objects[key] = (body, time.time_ns())
                return 204, {}, b""
            if self.command == "PUT":
                if not present:
                    return 404, {}, b""
                objects[key] = (body, time.time_ns())
                return 204, {}, b""
            if self.command == "DELETE":
                if not present:
                    return 404, {}, b""
                del objects[key]
                return 204, {}, b""
        return 405, {}, b""

    def _files_root(self, split, body):
        if self.command == "POST":
            ctype = self.headers.get("Content-Type", "")
            parts = plain_form_data(ctype, body)
            if parts is None:
                msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
                    b"Content-Type: " + ctype.encode() + b"\r\n\r\n" + body)
                if not msg.is_multipart():
                    return 400, {}, b"not multipart"
                parts = [(part.get_param("name", header="content-disposition"),
                          part.get_param("filename", header="content-disposition"),
                          part.get_payload(decode=True) or b"") for part in msg.iter_parts()]
            now = time.time_ns()
            with STATE.lock:
                for ns, key, data in parts:
                    if ns is None or key is None:
                        return 400, {}, b"part without name or filename"
                    STATE.files.setdefault(ns, {})[key] = (data, now)
            return 204, {}, b""
        if self.command in ("GET", "HEAD"):
            query = urllib.parse.parse_qs(split.query)
            ns = query.get("namespace", [""])[0]
            after = int(query.get("modified_after", ["0"])[0] or 0)
            with STATE.lock:
                chosen = [(k, d) for k, (d, m) in sorted(STATE.files.get(ns, {}).items())
                          if m > after]
            if not chosen:
                return 404, {}, b""
            buf = io.BytesIO()
            with tarfile.open(fileobj=buf, mode="w") as tar:
                for key, data in chosen:
                    info = tarfile.TarInfo(key)
                    info.size = len(data)
                    tar.addfile(info, io.BytesIO(data))
            return 200, {"Content-Type": "application/x-tar"}, buf.getvalue()
        return 405, {}, b""


class TLSServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128  # clients that connect at once are not made to retry

    def __init__(self, addr, handler, context):
        self.context = context
        super().__init__(addr, handler)

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a bad client stalls nobody.
        request.settimeout(30)
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            STATE.record({"time": time.time(), "tls_error": str(e)})
            return
        self.RequestHandlerClass(tls, client_address, self)


class ControlHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _reply(self, status, value=None):
        data = json_bytes(value) if value is not None else b""
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _json(self):
        length = int(self.headers.get("Content-Length") or 0)
        return json.loads(self.rfile.read(length) or b"null")

    def do_GET(self):
        if self.path == "/requests":
            with STATE.lock:
                return self._reply(200, list(STATE.log))
        if self.path == "/files":
            with STATE.lock:
                return self._reply(200, {ns: {k: base64.b64encode(d).decode()
                                              for k, (d, _) in objs.items()}
                                         for ns, objs in STATE.files.items()})
        self._reply(404, {"error": "not found"})

    def do_DELETE(self):
        if self.path == "/requests":
            with STATE.lock:
                STATE.log.clear()
            return self._reply(204)
        self._reply(404, {"error": "not found"})

    def do_POST(self):
        if self.path == "/script":
            rule = self._json()
            if not rule.get("responses"):
                return self._reply(400, {"error": "no responses"})
            rule.setdefault("method", "*")
            if rule.get("for") is not None:
                rule["until"] = time.monotonic() + float(rule["for"])
            with STATE.lock:
                STATE.scripts.append(rule)
            return self._reply(204)
        if self.path == "/open":
            name = (self._json() or {}).get("gate")
            if not isinstance(name, str):
                return self._reply(400, {"error": "no gate"})
            with STATE.lock:
                gate = STATE.gate(name)
                if gate["gave_up"]:
                    return self._reply(409, {"error": "an answer gave up waiting at " + name})
                gate["open"].set()
            return self._reply(204)
        if self.path == "/reset":
            self._json()
            with STATE.lock:
                STATE.reset()
            return self._reply(204)
        self._reply(404, {"error": "not found"})

    def do_PUT(self):
        value = self._json()
        with STATE.lock:
            if self.path == "/nodes":
                STATE.nodes = value
            elif self.path == "/secondary":
                STATE.is_secondary = bool(value.get("is_secondary"))
            elif self.path == "/webui_timeout":
                STATE.webui_timeout = int(value.get("timeout"))
            elif self.path == "/sessions":
                STATE.sessions = dict(value)
            elif self.path == "/rights":
                STATE.rights = dict(value)
            else:
                return self._reply(404, {"error": "not found"})
        self._reply(204)


def main():
    global STATE
    p = argparse.ArgumentParser(description="fake appliance")
    p.add_argument("--certs", required=True)
    p.add_argument("--server-cert", default="server")
    p.add_argument("--client-certs", choices=("required", "optional"), default="required")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--control-port", type=int, default=0)
    p.add_argument("--port-file")
    p.add_argument("--log")
    p.add_argument("--stdin-exit", action="store_true")
    args = p.parse_args()
    STATE = State(args.log)

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(args.certs, args.server_cert + ".crt"),
                        os.path.join(args.certs, args.server_cert + ".key"))
    ctx.load_verify_locations(os.path.join(args.certs, "ca.crt"))
    ctx.verify_mode = ssl.CERT_REQUIRED if args.client_certs == "required" else ssl.CERT_OPTIONAL

    https = TLSServer(("127.0.0.1", args.port), ApplianceHandler, ctx)
    control = http.server.ThreadingHTTPServer(("127.0.0.1", args.control_port), ControlHandler)
    control.daemon_threads = True
    for srv in (https, control):
        threading.Thread(target=srv.serve_forever, daemon=True).start()

    ports = json.dumps({"port": https.server_address[1], "control_port": control.server_address[1]})
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(ports + "\n")
        os.replace(tmp, args.port_file)
    print(ports, flush=True)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    if args.stdin_exit:
        threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
    stop.wait()
    https.shutdown()
    control.shutdown()


if __name__ == "__main__":
    main()
