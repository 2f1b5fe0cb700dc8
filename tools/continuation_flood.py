#!/usr/bin/env python3
"""Run by hand: one HTTP/2 client that opens a header block and never ends it, to see what a
gRPC server holds for it.

    python3 tools/continuation_flood.py --port 9046 --pid PID [--mib 20] [--rss-limit-mib 2048]

Over plaintext HTTP/2 (prior knowledge): the preface, an empty SETTINGS frame, a HEADERS frame
of a gRPC request (--path) without END_HEADERS, then CONTINUATION frames of --headers small
literal headers each ("x-N: v", never indexed) until --mib MiB are sent or the server closes
the connection. Only the server's first SETTINGS are acknowledged, before the header block
begins: no other frame may come between its frames. What the server sends back (RST_STREAM,
GOAWAY, HEADERS, the close) is printed as it comes.

With --pid, the server's RSS is sampled every 0.1 s: before, its peak, once it has settled with
the connection still open (the server goes on with what its socket holds after the last send),
and once it has settled after the close; a server whose RSS passes --rss-limit-mib is killed
(SIGKILL) and the flood ends. Ends with one line of key=value figures: bytes sent (frame
headers included), RSS figures in KiB, the server's frames and how the connection ended.
"""
import argparse
import os
import signal
import socket
import struct
import sys
import threading
import time

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 1, 3, 4, 6, 7, 8, 9
ACK = 0x1
SETTING_NAMES = {1: "HEADER_TABLE_SIZE", 2: "ENABLE_PUSH", 3: "MAX_CONCURRENT_STREAMS",
                 4: "INITIAL_WINDOW_SIZE", 5: "MAX_FRAME_SIZE", 6: "MAX_HEADER_LIST_SIZE"}


def frame(kind, flags, stream, payload):
    return struct.pack("!I", len(payload))[1:] + bytes([kind, flags]) + \
        struct.pack("!I", stream) + payload


def hpack_string(s):
    assert len(s) < 127
    return bytes([len(s)]) + s


def literal(name, value):
    """A literal header field never indexed, with a literal name."""
    return b"\x10" + hpack_string(name) + hpack_string(value)


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class Watch(threading.Thread):
    """Samples the server's RSS every 0.1 s: its peak, and the server killed past limit KiB."""

    def __init__(self, pid, limit):
        super().__init__(daemon=True)
        self.pid, self.limit = pid, limit
        self.peak = self.last = rss_kib(pid)
        self.killed = False
        self.done = threading.Event()

    def run(self):
        while not self.done.wait(0.1):
            r = rss_kib(self.pid)
            self.last, self.peak = r, max(self.peak, r)
            if r > self.limit and not self.killed:
                os.kill(self.pid, signal.SIGKILL)
                self.killed = True
                print("server killed at RSS %d KiB" % r, flush=True)

    def steady(self, limit):
        """Waits until the RSS has moved by less than 1 MiB for 3 s, at most limit seconds."""
        deadline = time.time() + limit
        mark, since = self.last, time.time()
        while time.time() < deadline and not self.killed:
            time.sleep(0.2)
            if abs(self.last - mark) >= 1024:
                mark, since = self.last, time.time()
            elif time.time() - since >= 3:
                return


class Reader(threading.Thread):
    """Reads the server's frames, acknowledges its first SETTINGS (no frame may come between a
    header block's frames, so later SETTINGS and PINGs go unanswered), and keeps what ended the
    connection."""

    def __init__(self, sock, send):
        super().__init__(daemon=True)
        self.sock, self.send = sock, send
        self.settled = threading.Event()  # the server's first SETTINGS are acknowledged
        self.closed = None  # why the connection ended, when it did
        self.events = []  # what the server sent that was not flow control

    def recv_exact(self, n):
        buf = b""
        while len(buf) < n:
            try:
                data = self.sock.recv(n - len(buf))
            except socket.timeout:
                continue
            if not data:
                raise EOFError
            buf += data
        return buf

    def run(self):
        try:
            while True:
                head = self.recv_exact(9)
                length = struct.unpack("!I", b"\0" + head[:3])[0]
                kind, flags = head[3], head[4]
                stream = struct.unpack("!I", head[5:9])[0] & 0x7fffffff
                payload = self.recv_exact(length)
                if kind == SETTINGS and not flags & ACK:
                    values = ["%s=%d" % (SETTING_NAMES.get(k, k), v) for k, v in
                              (struct.unpack("!HI", payload[i:i + 6])
                               for i in range(0, len(payload), 6))]
                    print("server SETTINGS " + " ".join(values), flush=True)
                    if not self.settled.is_set():
                        self.send(frame(SETTINGS, ACK, 0, b""))
                        self.settled.set()
                elif kind == GOAWAY:
                    last, code = struct.unpack("!II", payload[:8])
                    print("server GOAWAY last_stream=%d error=%d debug=%r" %
                          (last & 0x7fffffff, code, payload[8:]), flush=True)
                    self.events.append("goaway %d %r" % (code, payload[8:]))
                elif kind == RST_STREAM:
                    code = struct.unpack("!I", payload)[0]
                    print("server RST_STREAM stream=%d error=%d" % (stream, code), flush=True)
                    self.events.append("rst_stream %d" % code)
                elif kind not in (SETTINGS, PING, WINDOW_UPDATE):
                    self.events.append("frame %d" % kind)
                    print("server frame type=%d flags=%d stream=%d length=%d" %
                          (kind, flags, stream, length), flush=True)
        except (EOFError, OSError) as e:
            self.closed = self.closed or "closed by the server (%s)" % (type(e).__name__)
            self.settled.set()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--path", default="/pellix.tessary.Auth/ValidateToken")
    ap.add_argument("--pid", type=int, help="the server's process id, for its RSS")
    ap.add_argument("--mib", type=float, default=20, help="MiB of header block to send")
    ap.add_argument("--frame", type=int, default=16384, help="most bytes per CONTINUATION frame")
    ap.add_argument("--headers", type=int, default=100,
                    help="headers per CONTINUATION frame (0: as many as --frame holds)")
    ap.add_argument("--rss-limit-mib", type=int, default=2048)
    ap.add_argument("--settle", type=float, default=60,
                    help="most seconds to wait for the server's RSS to settle, before and "
                         "after the close")
    args = ap.parse_args()

    sock = socket.create_connection((args.host, args.port))
    # A send that waits this long means the server stopped reading.
    sock.settimeout(30)
    lock = threading.Lock()

    def send(data):
        with lock:
            sock.sendall(data)

    watch = Watch(args.pid, args.rss_limit_mib << 10) if args.pid else None
    before = watch.last if watch else 0
    if watch:
        watch.start()
    send(PREFACE + frame(SETTINGS, 0, 0, b""))
    reader = Reader(sock, send)
    reader.start()
    if not reader.settled.wait(30):
        sys.exit("no SETTINGS from the server")
    block = b"".join([
        literal(b":method", b"POST"), literal(b":scheme", b"http"),
        literal(b":path", args.path.encode()),
        literal(b":authority", ("%s:%d" % (args.host, args.port)).encode()),
        literal(b"content-type", b"application/grpc"), literal(b"te", b"trailers")])
    first = frame(HEADERS, 0, 1, block)  # neither END_HEADERS nor END_STREAM
    send(first)
    sent = len(first)
    # One frame's worth of small headers, each under a name of its own within the frame.
    fragment = b""
    i = 0
    while True:
        h = literal(b"x-%d" % i, b"v")
        if len(fragment) + len(h) > args.frame or (args.headers and i == args.headers):
            break
        fragment += h
        i += 1
    data = frame(CONTINUATION, 0, 1, fragment)
    total = int(args.mib * (1 << 20))
    started = time.time()
    try:
        while sent < total and reader.closed is None and not (watch and watch.killed):
            send(data)
            sent += len(data)
    except socket.timeout:
        reader.closed = reader.closed or "the server stopped reading"
    except OSError as e:
        reader.closed = reader.closed or "send failed (%s)" % e.strerror
    elapsed = time.time() - started
    # The server goes on with what its socket holds: its RSS is read once it settles, with the
    # connection still open, and again once it settles after the close.
    held = after = 0
    if watch:
        watch.steady(args.settle)
        held = watch.last
    else:
        time.sleep(1)
    closed = reader.closed
    sock.close()
    if watch:
        time.sleep(1)
        watch.steady(args.settle)
        after = watch.last
        watch.done.set()
    reader.join(1)
    peak = watch.peak if watch else 0
    print("sent_bytes=%d seconds=%.1f rss_before_kib=%d rss_peak_kib=%d rss_held_kib=%d "
          "rss_after_close_kib=%d growth_per_sent_byte=%.2f killed=%s events=%r closed=%r" % (
              sent, elapsed, before, peak, held, after, (peak - before) * 1024.0 / max(sent, 1),
              bool(watch and watch.killed), reader.events, closed), flush=True)


if __name__ == "__main__":
    sys.exit(main())
