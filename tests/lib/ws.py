"""The little of the WebSocket protocol that the tests need: the opening handshake, frames and
whole messages, for the devices' echo servers and for the clients that talk to them through the
tunnel, the proxy and the front. Python standard library only."""
import base64
import hashlib
import os
import struct

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
CONTINUATION, TEXT, BINARY, CLOSE, PING, PONG = 0x0, 0x1, 0x2, 0x8, 0x9, 0xA


def accept_key(key):
    return base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("connection closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def read_head(sock, limit=65536):
    """The bytes up to and including the blank line that ends an HTTP head, and what followed."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("connection closed in the HTTP head")
        data += chunk
        if len(data) > limit:
            raise ConnectionError("HTTP head too long")
    head, rest = data.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def masked(key, payload):
    """payload XOR the 4-byte key repeated (masking and unmasking are the same)."""
    n = len(payload)
    if n == 0:
        return payload
    keys = (key * (n // 4 + 1))[:n]
    return (int.from_bytes(payload, "big") ^ int.from_bytes(keys, "big")).to_bytes(n, "big")


def handshake_answer(key):
    """The server's 101 answer to an opening handshake that sent key."""
    return ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n" % accept_key(key)).encode()


def frame(opcode, payload, mask, fin=True):
    """One frame's bytes; masked (with a random key) as a client sends it."""
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    bit = 0x80 if mask else 0
    if n < 126:
        head += bytes([bit | n])
    elif n < 65536:
        head += bytes([bit | 126]) + struct.pack(">H", n)
    else:
        head += bytes([bit | 127]) + struct.pack(">Q", n)
    if mask:
        key = os.urandom(4)
        payload = masked(key, payload)
        head += key
    return head + payload


def write_frame(sock, opcode, payload, mask, fin=True):
    sock.sendall(frame(opcode, payload, mask, fin))


class Reader:
    """Frames and messages from a socket, or from a buffered binary file (a socket's makefile, an
    HTTP handler's rfile), starting with bytes already read past the handshake."""

    def __init__(self, source, pending=b""):
        self.recv = source.recv if hasattr(source, "recv") else source.read1
        self.pending = pending
        self.opcode = None  # the data message whose fragments are being joined
        self.parts = []

    def _take(self, n):
        while len(self.pending) < n:
            chunk = self.recv(max(65536, n - len(self.pending)))
            if not chunk:
                raise ConnectionError("connection closed inside a frame")
            self.pending += chunk
        data, self.pending = self.pending[:n], self.pending[n:]
        return data

    def raw_frame(self):
        """(fin, opcode, payload) of the next frame."""
        b0, b1 = self._take(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", self._take(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", self._take(8))[0]
        key = self._take(4) if b1 & 0x80 else None
        payload = self._take(n)
        if key:
            payload = masked(key, payload)
        return bool(b0 & 0x80), b0 & 0x0F, payload

    def frame(self):
        """(opcode, payload) of the next frame, whether or not it ends its message."""
        return self.raw_frame()[1:]

    def message(self):
        """(opcode, payload) of the next control frame or whole data message. A data message may
        come in fragments (a first frame, then continuation frames, the last with FIN set) with
        control frames between them (RFC 6455 section 5.4): a control frame is returned as it
        comes, the fragments of a data message joined once its last one came."""
        while True:
            fin, opcode, payload = self.raw_frame()
            if opcode >= CLOSE:
                return opcode, payload
            if opcode == CONTINUATION:
                if self.opcode is None:
                    raise ConnectionError("continuation frame outside a message")
            elif self.opcode is not None:
                raise ConnectionError("new message inside a fragmented one")
            else:
                self.opcode = opcode
            self.parts.append(payload)
            if fin:
                opcode, data = self.opcode, b"".join(self.parts)
                self.opcode, self.parts = None, []
                return opcode, data


def echo(reader, send):
    """The echo device's side of an open WebSocket: every text or binary message goes back whole
    as one frame, however many fragments it came in; a ping gets its pong; a close gets its own
    payload back and ends it, as the connection's end does. send(data) writes bytes."""
    try:
        while True:
            op, payload = reader.message()
            if op in (TEXT, BINARY):
                send(frame(op, payload, mask=False))
            elif op == PING:
                send(frame(PONG, payload, mask=False))
            elif op == CLOSE:
                send(frame(CLOSE, payload, mask=False))
                return
    except (OSError, ConnectionError, ValueError):
        return
