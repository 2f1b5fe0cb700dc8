"""Black-box tests of tsy-remote's HTTP tunnel: HttpProxy and HttpStream of the real binary
against device servers on 127.0.0.1 written for these tests (raw sockets: the bytes on the wire
are the point), driven over gRPC from Python.

Runs inside a network namespace of its own (tests/netns.sh), as remote_test.py does, whose
program harness, stubs and fake engine it shares. Environment: as remote_test.py.
"""
import asyncio
import base64
import os
import queue
import socket
import struct
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import remote_test as rt  # noqa: E402  (generates the stubs and puts them on the path)
import program  # noqa: E402
import ws  # noqa: E402

import grpc  # noqa: E402
from pellix.tessary import models_pb2 as mpb  # noqa: E402
from pellix.tessary import remote_pb2_grpc as rgrpc  # noqa: E402

Req = mpb.HttpStream.Request
KV = mpb.KV


def setUpModule():
    rt.setUpModule()


def tearDownModule():
    rt.tearDownModule()


# --- devices

def read_head(conn, buf=b""):
    """Reads up to the end of a request's or answer's header: (head without the blank line, the
    bytes after it), or (None, buf) when the peer closed first."""
    while b"\r\n\r\n" not in buf:
        data = conn.recv(65536)
        if not data:
            return None, buf
        buf += data
    head, rest = buf.split(b"\r\n\r\n", 1)
    return head + b"\r\n", rest


def header_value(head, name):
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == name.lower():
            return v.strip()
    return None


def read_exact(conn, buf, n):
    while len(buf) < n:
        data = conn.recv(65536)
        if not data:
            raise EOFError("closed")
        buf += data
    return buf[:n], buf[n:]


def read_line(conn, buf):
    while b"\r\n" not in buf:
        data = conn.recv(65536)
        if not data:
            raise EOFError("closed")
        buf += data
    line, rest = buf.split(b"\r\n", 1)
    return line, rest


class RawRequest:
    def __init__(self, head, body, trailer, chunked):
        self.head, self.body, self.trailer, self.chunked = head, body, trailer, chunked
        self.target = head.split(b" ")[1].decode()


def read_request(conn, buf=b""):
    """One request with its body (a stated length or chunks and trailer lines): (RawRequest,
    the bytes after it), or (None, buf) when the peer closed before a header."""
    head, buf = read_head(conn, buf)
    if head is None:
        return None, buf
    body, trailer = b"", []
    chunked = (header_value(head, b"Transfer-Encoding") or b"").lower() == b"chunked"
    if chunked:
        body, trailer, buf = read_chunked(conn, buf)
    else:
        n = int(header_value(head, b"Content-Length") or b"0")
        body, buf = read_exact(conn, buf, n)
    return RawRequest(head, body, trailer, chunked), buf


def read_chunked(conn, buf):
    """A chunked body: (its bytes, its trailer lines, the bytes after it)."""
    body, trailer = b"", []
    while True:
        line, buf = read_line(conn, buf)
        n = int(line.split(b";")[0], 16)
        if n == 0:
            break
        data, buf = read_exact(conn, buf, n + 2)
        body += data[:-2]
    while True:
        line, buf = read_line(conn, buf)
        if not line:
            break
        trailer.append(line.decode())
    return body, trailer, buf


def answer(status, reason, body=b"", extra=""):
    return ("HTTP/1.1 %d %s\r\n%sContent-Length: %d\r\n\r\n" %
            (status, reason, extra, len(body))).encode() + body


class Device:
    """A device on 127.0.0.1: handler(conn, device) serves each connection on a thread of its
    own; requests records what it was sent, accepted and ended count connections."""

    def __init__(self, handler):
        self.handler = handler
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(128)
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.requests = []
        self.accepted = 0
        self.ended = 0
        self.threads = []
        self.conns = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def url(self, path="/"):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.accepted += 1
                self.conns.append(conn)
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            self.threads.append(t)
            t.start()

    def _serve(self, conn):
        try:
            self.handler(conn, self)
        except (OSError, EOFError):
            pass
        finally:
            conn.close()
            with self.lock:
                self.ended += 1

    def record(self, r):
        with self.lock:
            self.requests.append(r)

    def close(self):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        self.thread.join()
        with self.lock:
            conns = list(self.conns)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for t in self.threads:
            t.join()


def holding(conn, dev):
    """A handler that records the connection's request and never answers it: it waits for the
    close."""
    r, _ = read_request(conn)
    if r is not None:
        dev.record(r)
        program.peer_closes(conn, 60)


def serving(answer_bytes):
    """A handler that records each request of a connection and answers it with answer_bytes."""
    def handler(conn, dev):
        buf = b""
        while True:
            r, buf = read_request(conn, buf)
            if r is None:
                return
            dev.record(r)
            conn.sendall(answer_bytes)
    return handler


def duplex(conn, dev):
    """A handler that answers its header at once, then reads the request's body as the request
    frames it and tells in the answer's body what it saw: b"body <bytes>", b"cut" when the
    request ended before the body's end, b"stalled" when nothing came for 10 s."""
    head, buf = read_head(conn)
    if head is None:
        return
    conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
    conn.settimeout(10)
    body = b""
    try:
        if (header_value(head, b"Transfer-Encoding") or b"").lower() == b"chunked":
            body, _, buf = read_chunked(conn, buf)
        seen = b"body " + body
    except EOFError:
        seen = b"cut"
    except socket.timeout:
        seen = b"stalled"
    conn.sendall(b"%x\r\n%s\r\n0\r\n\r\n" % (len(seen), seen))


def closing_kept(conn, dev):
    """A handler whose first connection answers its first request b"first", then reads the next
    one whole and closes without answering it; every later connection answers each request with
    its request line. Each request after the first is recorded with the number of the connection
    that read it (from 0) as dev.seen."""
    with dev.lock:
        n = dev.conns.index(conn)
    r, buf = read_request(conn)
    while r is not None:
        if n == 0 and r.target == "/first":
            conn.sendall(answer(200, "OK", b"first"))
        else:
            with dev.lock:
                dev.seen.append((n, r.head.split(b"\r\n")[0], r.body))
            if n == 0:
                return
            conn.sendall(answer(200, "OK", r.head.split(b"\r\n")[0]))
        r, buf = read_request(conn, buf)


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def ws_echo(conn, dev):
    """The WebSocket echo device (ws.echo) behind the handshake of the first request."""
    r, buf = read_request(conn)
    if r is None:
        return
    dev.record(r)
    conn.sendall(ws.handshake_answer(header_value(r.head, b"Sec-WebSocket-Key").decode()))
    ws.echo(ws.Reader(conn, buf), conn.sendall)


# --- the caller's side

def lines(kvs):
    return ["%s: %s" % (kv.key, kv.value) for kv in kvs]


def header_frame(method, url, header=(), trailer=(), timeout=0, id="s-1", host=""):
    return Req(header=Req.Header(id=id, method=method, url=url, host=host,
                                 header=[KV(key=k, value=v) for k, v in header],
                                 trailer=list(trailer), timeout=timeout))


def trailer_frame(trailer=()):
    return Req(trailer=Req.Trailer(trailer=[KV(key=k, value=v) for k, v in trailer]))


def chunk_frame(data):
    return Req(chunk=mpb.HttpStream.Chunk(data=data))


def unknown_frame():
    """A frame of no kind the protocol knows: an unknown field, no member."""
    f = Req()
    f.ParseFromString(b"\x48\x01")
    return f


class Stream:
    """One HttpStream call whose frames the test sends one by one; close() half-closes."""

    END = object()

    def __init__(self, stub, timeout=60):
        self.q = queue.Queue()
        self.call = stub.HttpStream(self._frames(), timeout=timeout)

    def _frames(self):
        while True:
            f = self.q.get()
            if f is self.END:
                return
            yield f

    def send(self, *frames):
        for f in frames:
            self.q.put(f)

    def close(self):
        self.q.put(self.END)

    def recv(self):
        return next(self.call)

    def rest(self):
        """Every frame up to the call's end: (frames, the RpcError or None)."""
        got = []
        try:
            for f in self.call:
                got.append(f)
            return got, None
        except grpc.RpcError as e:
            return got, e
        finally:
            self.close()


def proc_counts(pid):
    return (program.status_value(pid, "Threads"), len(os.listdir("/proc/%d/fd" % pid)))


def fd_links(pid):
    """What each open descriptor of pid names, for a failure's message."""
    out = []
    for fd in sorted(os.listdir("/proc/%d/fd" % pid), key=int):
        try:
            out.append("%s=%s" % (fd, os.readlink("/proc/%d/fd/%s" % (pid, fd))))
        except OSError:
            pass
    return " ".join(out)


class TunnelBase(rt.Base):
    def setUp(self):
        super().setUp()
        self.devices = []
        self.p = self.start(env={"APP_VERBOSE": "true"})
        self.stub = self.p.ready()

    def tearDown(self):
        for d in self.devices:
            d.close()
        super().tearDown()

    def device(self, handler):
        d = Device(handler)
        self.devices.append(d)
        return d

    def proxy(self, method, url, header=(), body=b"", trailer=(), timeout=0, host="",
              call_timeout=60):
        return self.stub.HttpProxy(mpb.HttpProxy.Request(
            id="u-1", method=method, url=url, host=host, body=body, timeout=timeout,
            header=[KV(key=k, value=v) for k, v in header],
            trailer=[KV(key=k, value=v) for k, v in trailer]), timeout=call_timeout)

    def proxy_error(self, *args, **kw):
        with self.assertRaises(grpc.RpcError) as cm:
            self.proxy(*args, **kw)
        return cm.exception

    def exchange(self, frames, half_close=True, timeout=60):
        s = Stream(self.stub, timeout=timeout)
        s.send(*frames)
        if half_close:
            s.close()
        return s.rest()

    def assertServes(self, d=None):
        d = d or self.device(serving(answer(200, "OK", b"still")))
        self.assertEqual(self.proxy("GET", d.url("/")).body, b"still")
        got, err = self.exchange([header_frame("GET", d.url("/")), trailer_frame()])
        self.assertIsNone(err)
        self.assertEqual(b"".join(f.chunk.data for f in got if f.HasField("chunk")), b"still")


class ProxyTest(TunnelBase):
    def test_lines_keep_their_order_and_framing_and_a_redirect_is_the_answer(self):
        d = self.device(serving(
            b"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\ncontent-type: text/plain\r\n"
            b"Cache-Control: no-store\r\nContent-Length: 5\r\n\r\nmoved"))
        resp = self.proxy("POST", d.url("/p?q=1"),
                          [("Accept", "text/html"), ("Accept", "*/*"),
                           ("content-type", "text/plain")], b"0123456789", host="device.local")
        self.assertEqual((resp.id, resp.status, resp.version, resp.body),
                         ("u-1", 302, "HTTP/1.1", b"moved"))
        self.assertEqual(lines(resp.header), ["Cache-Control: no-store", "Content-Length: 5",
                                              "Content-Type: text/plain",
                                              "Location: /elsewhere"])
        self.assertEqual(len(d.requests), 1)  # the redirect was not followed
        self.assertEqual(d.requests[0].head,
                         b"POST /p?q=1 HTTP/1.1\r\nHost: device.local\r\nAccept: text/html\r\n"
                         b"Accept: */*\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n")
        self.assertEqual(d.requests[0].body, b"0123456789")

    def test_an_empty_user_agent_asks_for_none(self):
        d = self.device(serving(answer(200, "OK", b"ok")))
        for ua in ("", "probe/1.0"):
            self.assertEqual(self.proxy("GET", d.url("/u"), [("User-Agent", ua)]).body, b"ok")
            got, err = self.exchange([header_frame("GET", d.url("/s"), [("User-Agent", ua)]),
                                      trailer_frame()])
            self.assertIsNone(err)
        self.assertEqual([header_value(r.head, b"User-Agent") for r in d.requests],
                         [None, None, b"probe/1.0", b"probe/1.0"])

    def test_a_request_that_does_not_parse_is_invalid_argument(self):
        raw = self.p.channel.unary_unary("/pellix.tessary.Remote/HttpProxy")  # bytes as they are
        for bytes_ in (b"\x0a\x05ab",  # a field longer than the bytes left
                       b"\x12\x02\xff\xfe"):  # a method that is no UTF-8
            with self.subTest(bytes_):
                with self.assertRaises(grpc.RpcError) as cm:
                    raw(bytes_, timeout=30)
                self.assertEqual((cm.exception.code(), cm.exception.details()),
                                 (grpc.StatusCode.INVALID_ARGUMENT,
                                  "rpcutil: cannot parse the request as "
                                  "pellix.tessary.HttpProxy.Request"))
        self.assertServes()

    def test_trailers_both_ways(self):
        d = self.device(serving(
            b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
            b"3\r\nabc\r\n0\r\nX-Sum: 6\r\n\r\n"))
        resp = self.proxy("PUT", d.url("/t"), body=b"", trailer=[("x-check", "1")])
        self.assertEqual((resp.body, lines(resp.trailer)), (b"abc", ["X-Sum: 6"]))
        r = d.requests[0]
        self.assertTrue(r.chunked)
        self.assertIsNone(header_value(r.head, b"Content-Length"))
        self.assertEqual(header_value(r.head, b"Trailer"), b"X-Check")
        self.assertEqual(r.trailer, ["X-Check: 1"])

    def test_device_failures_read_as_their_cause(self):
        def handler(conn, dev):
            r, _ = read_request(conn)
            if r is None:
                return
            dev.record(r)
            if r.target == "/ws":
                conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                             b"Connection: Upgrade\r\n\r\n")
                program.peer_closes(conn, 60)
            elif r.target == "/silent":
                program.peer_closes(conn, 60)
            # "/close": closes without answering.
        d = self.device(handler)
        port = closed_port()
        refused = "http://127.0.0.1:%d/" % port
        cases = [
            ("GET", d.url("/ws"), 0,
             "http.RoundTrip unsupported status code 101: 101 Switching Protocols"),
            ("GET", d.url("/silent"), 300_000_000,
             'Get "%s": context deadline exceeded (Client.Timeout exceeded while awaiting '
             'headers)' % d.url("/silent")),
            ("POST", d.url("/close"), 0, 'Post "%s": EOF' % d.url("/close")),
            ("GET", refused, 0,
             'Get "%s": dial tcp 127.0.0.1:%d: connect: connection refused' % (refused, port)),
        ]
        for method, url, timeout, want in cases:
            with self.subTest(url=url):
                err = self.proxy_error(method, url, timeout=timeout)
                self.assertEqual((err.code(), err.details()), (grpc.StatusCode.UNKNOWN, want))
        # The upgraded and the timed-out connections were closed.
        rt.wait_until(lambda: d.ended == 3, what="the device's connections to end")

    def test_the_callers_end_closes_the_device_connection(self):
        def handler(conn, dev):
            r, _ = read_request(conn)
            if r is not None and program.peer_closes(conn, 60):
                dev.record(r)
        d = self.device(handler)
        err = self.proxy_error("GET", d.url("/"), call_timeout=0.5)
        # The node sees the same deadline: on a loaded machine its answer, the device request's
        # own deadline error, can reach the caller before the caller's timer has run.
        node_answer = (grpc.StatusCode.UNKNOWN,
                       'Get "%s": context deadline exceeded' % d.url("/"))
        if (err.code(), err.details()) != node_answer:
            self.assertEqual(err.code(), grpc.StatusCode.DEADLINE_EXCEEDED)
        rt.wait_until(lambda: len(d.requests) == 1, what="the device to see the close")

    def test_lines_holding_cr_lf_or_nul_are_refused_and_nothing_is_sent(self):
        d = self.device(serving(answer(200, "OK")))
        url = d.url("/")
        cases = [
            ([("X-A", "v\r\nSet-Cookie: evil=1")], [], 'invalid header field value for "X-A"'),
            ([("X-A", "v\0w")], [], 'invalid header field value for "X-A"'),
            ([("X-A\nX-B", "v")], [], 'invalid header field name "X-A\\nX-B"'),
            ([], [("X-Sum", "1\r2")], 'invalid trailer field value for "X-Sum"'),
        ]
        for header, trailer, want in cases:
            with self.subTest(want=want):
                err = self.proxy_error("POST", url, header, b"body", trailer)
                self.assertEqual(err.details(), 'Post "%s": %s' % (url, want))
                if header:
                    got, err = self.exchange([header_frame("GET", url, header),
                                              trailer_frame()])
                    self.assertEqual(err.details(), 'Get "%s": %s' % (url, want))
        self.assertEqual(d.accepted, 0)
        # A device's answer holding such a line is not handed on.
        bad = self.device(serving(b"HTTP/1.1 200 OK\r\nX-Bad: a\0b\r\nContent-Length: 0\r\n\r\n"))
        err = self.proxy_error("GET", bad.url("/"))
        self.assertEqual(err.code(), grpc.StatusCode.UNKNOWN)
        self.assertNotIn("a\0b", err.details())

    def test_url_passwords_reach_neither_log_nor_error_text(self):
        port = closed_port()
        url = "http://admin:pw-one@127.0.0.1:%d/login?password=pw-two&x=1" % port
        masked = "http://admin:********@127.0.0.1:%d/login?password=********&x=1" % port
        err = self.proxy_error("GET", url)
        self.assertIn('"%s"' % masked, err.details())
        self.assertNotIn("pw-", err.details())
        got, err = self.exchange([header_frame("GET", url), trailer_frame()])
        self.assertIn('"%s"' % masked, err.details())
        self.assertNotIn("pw-", err.details())
        rt.wait_until(lambda: 'msg="http stream closed"' in self.p.log(), what="the close line")
        log = self.p.log()
        self.assertNotIn("pw-", log)
        self.assertIn('msg="http proxy invoked" id=u-1 method=GET url="%s"' % masked, log)

    def test_a_header_larger_than_a_message_may_be_is_refused_and_serving_goes_on(self):
        d = self.device(serving(answer(200, "OK")))
        huge = "v" * (10 << 20)
        err = self.proxy_error("GET", d.url("/"), [("X-Huge", huge)])
        self.assertEqual(err.code(), grpc.StatusCode.RESOURCE_EXHAUSTED)
        got, err = self.exchange([header_frame("GET", d.url("/"), [("X-Huge", huge)]),
                                  trailer_frame()])
        self.assertEqual(err.code(), grpc.StatusCode.RESOURCE_EXHAUSTED)
        self.assertEqual(d.accepted, 0)
        self.assertServes()


    def test_an_answer_past_the_message_limit_is_refused_unread_and_serving_goes_on(self):
        limit = 4 << 20  # the framework's limit on a received message, the caller's too
        refused = "http.RoundTrip answer larger than max (4194304 bytes)"

        def endless(conn, dev):
            # A chunked answer that never ends: it is sent until the node closes the connection
            # (at most 1 GiB).
            r, _ = read_request(conn)
            if r is None:
                return
            dev.record(r)
            conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
            chunk = b"%x\r\n%s\r\n" % (65536, b"x" * 65536)
            for _ in range((1 << 30) // len(chunk)):
                conn.sendall(chunk)

        def sized(n, header=""):
            return serving(answer(200, "OK", b"y" * n, header))

        # (name, method, device, outcome, the node stops reading before the answer's end)
        cases = [
            ("an endless POST answer", "POST", endless, refused, True),
            ("an endless PUT answer", "PUT", endless, refused, True),
            ("an endless PATCH answer", "PATCH", endless, refused, True),
            ("a body past the limit", "POST", sized(limit + (1 << 20)), refused, True),
            ("a body one byte over", "POST", sized(limit + 1), refused, False),
            # The body fits, the message with its header lines does not.
            ("a header past what is left", "POST",
             sized(limit - 1000, "X-Pad: %s\r\n" % ("p" * 2000)), refused, False),
            ("a body that fits", "POST", sized(limit - 1000), None, False),
        ]
        for name, method, handler, want, cut in cases:
            with self.subTest(name):
                d = self.device(handler)
                if want is None:
                    self.assertEqual(len(self.proxy(method, d.url("/"), body=b"b").body),
                                     limit - 1000)
                    continue
                err = self.proxy_error(method, d.url("/"), body=b"b")
                self.assertEqual((err.code(), err.details()),
                                 (grpc.StatusCode.RESOURCE_EXHAUSTED, want))
                if cut:
                    # The node stopped reading and closed the device's connection.
                    rt.wait_until(lambda: d.ended == 1, what="the device's connection to end")
        self.assertServes()

class ResendTest(TunnelBase):
    def test_a_request_the_device_read_on_a_kept_connection_goes_again_only_if_idempotent(self):
        # The device reads the request whole on the connection kept from the first one and
        # closes without answering: it may have acted on it. An idempotent request goes once
        # more on a new connection; any other fails with the round trip's error and reaches the
        # device once.
        def by_proxy(method, body):
            def run(url):
                try:
                    return self.proxy(method, url, body=body).body, None
                except grpc.RpcError as e:
                    return None, e
            return run

        def by_stream(method, body):
            def run(url):
                frames = [header_frame(method, url)]
                if body:
                    frames.append(chunk_frame(body))
                got, err = self.exchange(frames + [trailer_frame()])
                return b"".join(f.chunk.data for f in got if f.HasField("chunk")), err
            return run

        # (name, how it is sent, its request line, the failing operation or None when it goes
        # again)
        cases = [
            ("a unary POST", by_proxy("POST", b"form=1"), b"POST /x HTTP/1.1", "Post"),
            ("a unary POST without body", by_proxy("POST", b""), b"POST /x HTTP/1.1", "Post"),
            ("a unary PATCH", by_proxy("PATCH", b"p"), b"PATCH /x HTTP/1.1", "Patch"),
            ("a streamed PROPFIND", by_stream("PROPFIND", b""), b"PROPFIND /x HTTP/1.1",
             "Propfind"),
            ("a streamed POST", by_stream("POST", b"form=1"), b"POST /x HTTP/1.1", "Post"),
            ("a unary GET", by_proxy("GET", b""), b"GET /x HTTP/1.1", None),
            ("a unary PUT", by_proxy("PUT", b"whole"), b"PUT /x HTTP/1.1", None),
            ("a unary DELETE", by_proxy("DELETE", b""), b"DELETE /x HTTP/1.1", None),
            ("a streamed GET", by_stream("GET", b""), b"GET /x HTTP/1.1", None),
        ]
        for name, run, line, fails in cases:
            with self.subTest(name):
                d = self.device(closing_kept)
                d.seen = []
                self.assertEqual(self.proxy("GET", d.url("/first")).body, b"first")
                body, err = run(d.url("/x"))
                if fails:
                    self.assertIsNotNone(err)
                    self.assertEqual((err.code(), err.details()),
                                     (grpc.StatusCode.UNKNOWN,
                                      '%s "%s": EOF' % (fails, d.url("/x"))))
                    self.assertEqual([(n, l) for n, l, _ in d.seen], [(0, line)])
                    self.assertEqual(d.accepted, 1)
                    continue
                self.assertIsNone(err)
                self.assertEqual(body, line)
                self.assertEqual([(n, l) for n, l, _ in d.seen], [(0, line), (1, line)])
                self.assertEqual(d.seen[0][2], d.seen[1][2])
                self.assertEqual(d.accepted, 2)


class StreamTest(TunnelBase):
    def test_a_get_comes_back_as_header_chunks_and_trailer(self):
        d = self.device(serving(
            b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n"
            b"Content-Type: text/plain\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\nX-Sum: 5\r\n\r\n"))
        got, err = self.exchange([header_frame("GET", d.url("/g"), [("accept", "*/*")]),
                                  trailer_frame()])
        self.assertIsNone(err)
        self.assertEqual([f.WhichOneof("data") for f in got][0], "header")
        self.assertEqual([f.WhichOneof("data") for f in got][-1], "trailer")
        h = got[0].header
        self.assertEqual((h.status, h.version, lines(h.header), list(h.trailer)),
                         (200, "HTTP/1.1", ["Content-Type: text/plain"], ["X-Sum"]))
        self.assertEqual(b"".join(f.chunk.data for f in got[1:-1]), b"abcde")
        self.assertEqual(lines(got[-1].trailer.trailer), ["X-Sum: 5"])
        self.assertEqual(d.requests[0].head,
                         b"GET /g HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAccept: */*\r\n" % d.port)

    def test_request_body_and_trailers_reach_the_device_only_declared_ones(self):
        d = self.device(serving(answer(201, "Created", b"")))
        got, err = self.exchange([
            header_frame("POST", d.url("/up"), trailer=["X-Sum"]),
            chunk_frame(b"one,"), chunk_frame(b""), chunk_frame(b"two"),
            trailer_frame([("X-Sum", "7"), ("X-Undeclared", "1")])])
        self.assertIsNone(err)
        self.assertEqual(got[0].header.status, 201)
        r = d.requests[0]
        self.assertTrue(r.chunked)
        self.assertEqual((r.body, r.trailer), (b"one,two", ["X-Sum: 7"]))

    def test_a_websocket_echoes_through_the_stream(self):
        d = self.device(ws_echo)
        key = base64.b64encode(os.urandom(16)).decode()
        s = Stream(self.stub)
        s.send(header_frame("GET", d.url("/ws"), [("Upgrade", "websocket"),
                                                 ("Connection", "Upgrade"),
                                                 ("Sec-WebSocket-Key", key),
                                                 ("Sec-WebSocket-Version", "13")]),
               trailer_frame())
        h = s.recv().header
        self.assertEqual(h.status, 101)
        self.assertIn("Sec-Websocket-Accept: " + ws.accept_key(key), lines(h.header))
        for msg in (b"hello", b"x" * 300, b"last"):
            s.send(chunk_frame(ws.frame(ws.TEXT, msg, mask=True)))
            back = b""
            while len(back) < len(ws.frame(ws.TEXT, msg, mask=False)):
                f = s.recv()
                self.assertEqual(f.WhichOneof("data"), "chunk")
                back += f.chunk.data
            self.assertEqual(back, ws.frame(ws.TEXT, msg, mask=False))
        # The browser closes: the device answers and closes, an empty trailer frame follows, and
        # the call ends at the caller's half-close.
        close = struct.pack("!H", 1000)
        s.send(chunk_frame(ws.frame(ws.CLOSE, close, mask=True)))
        back = b""
        f = s.recv()
        while f.WhichOneof("data") == "chunk":
            back += f.chunk.data
            f = s.recv()
        self.assertEqual(back, ws.frame(ws.CLOSE, close, mask=False))
        self.assertEqual((f.WhichOneof("data"), len(f.trailer.trailer)), ("trailer", 0))
        s.close()
        got, err = s.rest()
        self.assertEqual((got, err), ([], None))
        rt.wait_until(lambda: d.ended == 1, what="the device's connection to end")

    def test_every_stream_failure_ends_the_call_with_its_text(self):
        def handler(conn, dev):
            buf = b""
            while True:
                r, buf = read_request(conn, buf)
                if r is None:
                    return
                dev.record(r)
                if r.target == "/ok":
                    conn.sendall(answer(200, "OK", b"ok"))
                elif r.target == "/ws":
                    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n"
                                 b"Connection: Upgrade\r\n\r\n")
                    program.peer_closes(conn, 60)
                    return
                elif r.target == "/silent":
                    program.peer_closes(conn, 60)
                    return
                else:  # "/close"
                    return
        d = self.device(handler)
        port = closed_port()
        refused = "http://127.0.0.1:%d/" % port
        cases = [
            ("a chunk first", [chunk_frame(b"x")], True,
             "http.RoundTripServer unexpected request header message: HttpStream_Request_Chunk"),
            ("an unknown frame first", [unknown_frame()], True,
             "http.RoundTripServer unexpected request header message: <nil>"),
            ("the half-close before the header", [], True, "unexpected EOF"),
            ("the half-close before the trailer frame",
             [header_frame("GET", d.url("/silent"))], True, "unexpected EOF"),
            ("a second header",
             [header_frame("POST", d.url("/silent")), chunk_frame(b"a"),
              header_frame("POST", d.url("/silent"))], True,
             "http.RoundTripServer unexpected request trailer message: "
             "HttpStream_Request_Header"),
            ("an unknown frame for the trailer",
             [header_frame("PUT", d.url("/silent")), unknown_frame()], True,
             "http.RoundTripServer unexpected request trailer message: <nil>"),
            ("a chunk after the trailer frame, no upgrade",
             [header_frame("GET", d.url("/ok")), trailer_frame(), chunk_frame(b"more")], False,
             "http.RoundTripServer writer unavailable"),
            ("a frame after the upgraded bytes",
             [header_frame("GET", d.url("/ws")), trailer_frame(), chunk_frame(b"x"),
              trailer_frame()], False,
             "http.RoundTripServer unexpected receive: HttpStream_Request_Trailer, <nil>"),
            ("the device refuses", [header_frame("GET", refused), trailer_frame()], True,
             'Get "%s": dial tcp 127.0.0.1:%d: connect: connection refused' % (refused, port)),
            ("the device closes early", [header_frame("GET", d.url("/close")), trailer_frame()],
             True, 'Get "%s": EOF' % d.url("/close")),
            ("the device never answers in time",
             [header_frame("GET", d.url("/silent"), timeout=300_000_000), trailer_frame()], True,
             'Get "%s": context deadline exceeded (Client.Timeout exceeded while awaiting '
             'headers)' % d.url("/silent")),
        ]
        for name, frames, half_close, want in cases:
            with self.subTest(name):
                got, err = self.exchange(frames, half_close)
                self.assertIsNotNone(err)
                self.assertEqual((err.code(), err.details()), (grpc.StatusCode.UNKNOWN, want))
        # Every device connection was closed with its call.
        rt.wait_until(lambda: d.ended == d.accepted, what="the device's connections to end")
        self.assertServes()

    def test_what_follows_the_answer_ends_the_devices_body_never_a_wait(self):
        # The device has answered while the request's body is open: the caller's next chunk
        # cuts the body at the device; a GET goes out although its caller waits for the answer
        # before its trailer frame, which then ends the body.
        d = self.device(duplex)
        cases = [("a chunk", "POST", [chunk_frame(b"late")], b"cut"),
                 ("a GET's trailer frame", "GET", [trailer_frame()], b"body ")]
        for name, method, after, seen in cases:
            with self.subTest(name):
                s = Stream(self.stub, timeout=30)
                s.send(header_frame(method, d.url("/")))
                self.assertEqual(s.recv().header.status, 200)
                s.send(*after)
                s.close()
                got, err = s.rest()
                self.assertIsNone(err)
                self.assertEqual(b"".join(f.chunk.data for f in got if f.HasField("chunk")),
                                 seen)
                self.assertEqual(got[-1].WhichOneof("data"), "trailer")

    def test_a_caller_that_cancels_ends_the_device_request(self):
        d = self.device(holding)
        s = Stream(self.stub)
        s.send(header_frame("POST", d.url("/"), trailer=["X-T"]), chunk_frame(b"part"))
        rt.wait_until(lambda: d.accepted == 1, what="the device's connection")
        s.call.cancel()
        got, err = s.rest()
        self.assertEqual(err.code(), grpc.StatusCode.CANCELLED)
        rt.wait_until(lambda: d.ended == 1, what="the device to see the close")
        self.assertServes()

    def test_uploads_toward_a_device_that_does_not_read_stop_being_taken(self):
        # A device that takes connections and never reads them: what reaches it is what the
        # kernel's buffers hold.
        lsock = socket.socket()
        lsock.bind(("127.0.0.1", 0))
        lsock.listen(16)
        url = "http://127.0.0.1:%d/up" % lsock.getsockname()[1]
        piece = b"u" * (32 << 10)

        async def upload(stub):
            """How much of an endless upload the caller gets to send before its writes wait for
            5 s; None when it sent 64 MiB without a wait."""
            c = stub.HttpStream(timeout=120)
            await c.write(header_frame("POST", url))
            sent = 0
            try:
                while sent < 64 << 20:
                    w = asyncio.ensure_future(c.write(chunk_frame(piece)))
                    done, _ = await asyncio.wait({w}, timeout=5)
                    if not done:
                        return sent
                    w.result()
                    sent += len(piece)
                return None
            finally:
                c.cancel()

        async def uploads(n):
            # One connection for them all: each stream has a window of its own.
            ch = grpc.aio.insecure_channel(rt.ADDRESS,
                                           options=[("grpc.use_local_subchannel_pool", 1)])
            try:
                return await asyncio.gather(*[upload(rgrpc.RemoteStub(ch)) for _ in range(n)])
            finally:
                await ch.close()

        try:
            loop = asyncio.new_event_loop()
            try:
                sent = loop.run_until_complete(uploads(4))
            finally:
                loop.close()
        finally:
            lsock.close()
        # What the stream's window holds (1 MiB), a frame in the tunnel and the socket buffers
        # toward the device: the kernel's largest send buffer and the device's receive buffer.
        # The framework's own estimate of the link let tens of MiB through a stream.
        with open("/proc/sys/net/ipv4/tcp_wmem") as f:
            wmem = int(f.read().split()[2])
        with open("/proc/sys/net/ipv4/tcp_rmem") as f:
            rmem = int(f.read().split()[1])
        bound = (2 << 20) + wmem + rmem
        self.assertNotIn(None, sent, "an upload of 64 MiB was taken whole")
        self.assertLess(max(sent), bound, "bytes taken of each upload: %s" % sent)
        self.assertServes()

    def test_a_stop_cuts_off_the_open_exchanges_and_exits_0(self):
        d = self.device(holding)
        s = Stream(self.stub)
        s.send(header_frame("GET", d.url("/stream")), trailer_frame())
        unary = self.stub.HttpProxy.future(mpb.HttpProxy.Request(method="GET",
                                                                 url=d.url("/unary")), timeout=60)
        rt.wait_until(lambda: len(d.requests) == 2, what="both requests at the device")
        self.assertEqual(self.p.stop(), 0)
        self.assertEqual(s.rest()[1].code(), grpc.StatusCode.UNAVAILABLE)
        with self.assertRaises(grpc.RpcError):
            unary.result()
        rt.wait_until(lambda: d.ended == 2, what="the device's connections to end")

    def test_a_thousand_streams_cancelled_at_once_leave_nothing_behind(self):
        # A device that takes connections and never answers: the kernel's queue holds them.
        lsock = socket.socket()
        lsock.bind(("127.0.0.1", 0))
        lsock.listen(4096)
        url = "http://127.0.0.1:%d/" % lsock.getsockname()[1]
        pid = self.p.proc.pid
        fds = None
        # One device for the serving checks: its kept-alive connection is the same one each
        # time, where a new device each time would leave one more idle connection to count.
        served = self.device(serving(answer(200, "OK", b"still")))
        try:
            async def burst(n):
                # A connection of its own, driven by this loop only.
                ch = grpc.aio.insecure_channel(rt.ADDRESS,
                                               options=[("grpc.use_local_subchannel_pool", 1)])
                stub = rgrpc.RemoteStub(ch)
                calls = []
                for i in range(n):
                    c = stub.HttpStream(timeout=120)
                    await c.write(header_frame("GET" if i % 2 else "POST", url))
                    calls.append(c)
                # All 1,000 toward the device at once.
                deadline = time.time() + 60
                while fds and proc_counts(pid)[1] < fds + n and time.time() < deadline:
                    await asyncio.sleep(0.05)
                peak = proc_counts(pid)
                for c in calls:
                    c.cancel()
                codes = [await c.code() for c in calls]
                # The loop runs while the cancellations go out and the node closes what the
                # streams held.
                deadline = time.time() + 60
                while fds and proc_counts(pid)[1] > fds + 1 and time.time() < deadline:
                    await asyncio.sleep(0.05)
                await ch.close()
                return peak, codes

            # The loop is left open: closing it waits for the library's tasks of the
            # cancelled calls, which never end.
            loop = asyncio.new_event_loop()
            # The connection of this client's channel and the framework's own threads start
            # with a first stream.
            loop.run_until_complete(burst(1))
            self.assertServes(served)
            threads, fds = proc_counts(pid)
            after = []
            for n in range(2):
                peak, codes = loop.run_until_complete(burst(1000))
                self.assertEqual(codes, [grpc.StatusCode.CANCELLED] * 1000)
                self.assertGreaterEqual(peak[1], fds + 1000, "the streams were not all open")
                # No thread for any of them: the framework's own pool may grow to its bound
                # (twice the cores), nothing else.
                self.assertLessEqual(peak[0], threads + 2 * os.cpu_count() + 4, peak)
                try:
                    rt.wait_until(lambda: proc_counts(pid)[1] <= fds, timeout=60,
                                  what="the descriptors of burst %d to be closed" % n)
                except AssertionError as e:
                    raise AssertionError("%s: %d at rest, open now: %s" % (
                        e, fds, fd_links(pid))) from None
                after.append(proc_counts(pid)[0])
                self.assertServes(served)
            # The framework's pool grows to its bound with the first burst; nothing is left
            # behind by the second.
            rt.wait_until(lambda: proc_counts(pid)[0] <= after[0], timeout=60,
                          what="the threads of the second burst to end")
        finally:
            lsock.close()
        self.assertEqual(self.p.stop(), 0)


if __name__ == "__main__":
    unittest.main()
