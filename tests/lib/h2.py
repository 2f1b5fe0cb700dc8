"""The first bytes of HTTP/2 client connections, for tests of the gRPC servers' hand-over of
accepted connections: the client's preface and frames (RFC 9113), connections that stop before
their first frame is whole, and a check that a connection is served.
"""
import socket
import struct
import sys
import time

# The client's connection preface: these 24 bytes, then its first frame, its SETTINGS.
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
SETTINGS, PING = 0x4, 0x6
ACK = 0x1


def header(length, kind, flags=0):
    """A frame header of stream 0."""
    return struct.pack(">I", length)[1:] + bytes([kind, flags]) + b"\0\0\0\0"


def frame(kind, payload=b"", flags=0):
    return header(len(payload), kind, flags) + payload


# A client's preface and an empty SETTINGS frame: what the servers' handshake waits for.
HANDSHAKE = PREFACE + frame(SETTINGS)

# Connections that stop before their first frame is whole, each with what it sends.
STALLED = [
    ("silent", b""),
    ("one byte", b"P"),
    ("the preface alone", PREFACE),
    ("the preface and the header of a SETTINGS frame of 6 bytes", PREFACE + header(6, SETTINGS)),
]


def watch(sock, timeout):
    """Reads what the peer sends until it closes or resets the connection or timeout seconds
    pass: (closed, how many bytes it sent)."""
    got = 0
    end = time.monotonic() + timeout
    try:
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return False, got
            sock.settimeout(left)
            data = sock.recv(65536)
            if not data:
                return True, got
            got += len(data)
    except socket.timeout:
        return False, got
    except OSError:
        return True, got


def read_exactly(sock, n, timeout=20):
    data = b""
    sock.settimeout(timeout)
    while len(data) < n:
        got = sock.recv(n - len(data))
        if not got:
            raise AssertionError("the server closed the connection")
        data += got
    return data


def read_frame(sock, timeout=20):
    """The next frame the server sends: (type, flags, payload)."""
    h = read_exactly(sock, 9, timeout)
    length = struct.unpack(">I", b"\0" + h[:3])[0]
    return h[3], h[4], read_exactly(sock, length, timeout)


def answers_a_ping(sock, data=b"pingpong"):
    """Whether the server acknowledges a PING on a connection that has sent its preface and
    SETTINGS (the server's frames before the acknowledgement are read and dropped, at most
    16)."""
    sock.sendall(frame(SETTINGS, flags=ACK) + frame(PING, data))
    for _ in range(16):
        kind, flags, payload = read_frame(sock)
        if (kind, flags, payload) == (PING, ACK, data):
            return True
    return False


def check_handshake_deadline(test, address, deadline=120, limit=200):
    """The stalled connections and one that sends its preface and SETTINGS, side by side, to
    address (host, port): the stalled ones are closed once deadline seconds have passed (within
    limit), having heard nothing, and the other is answered at once and still served after them.
    Writes when each was closed to stderr."""
    start = time.monotonic()
    stalled = []
    served = None
    try:
        for name, sent in STALLED:
            s = socket.create_connection(address, timeout=10)
            stalled.append((name, s))
            s.sendall(sent)
        served = socket.create_connection(address, timeout=10)
        served.sendall(HANDSHAKE)
        kind, flags, _ = read_frame(served)
        test.assertEqual((kind, flags), (SETTINGS, 0), "the server's own SETTINGS")
        for name, s in stalled:
            closed, got = watch(s, max(limit - (time.monotonic() - start), 0))
            elapsed = time.monotonic() - start
            test.assertTrue(closed, "%s: still open after %d s" % (name, limit))
            test.assertEqual(got, 0, "%s: the server answered it" % name)
            test.assertGreaterEqual(elapsed, deadline, name)
            print("%s: closed after %.1f s" % (name, elapsed), file=sys.stderr)
        test.assertTrue(answers_a_ping(served),
                        "the connection that sent its SETTINGS is no longer served")
    finally:
        for _, s in stalled:
            s.close()
        if served is not None:
            served.close()
