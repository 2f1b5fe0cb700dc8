"""A fake RDP server: answers the X.224 connection request of RDP's security negotiation.

A request that asks for one of the accepted security protocols gets a connection confirm with a
negotiation response selecting it; any other protocol gets a negotiation failure; a request
without a negotiation part gets a bare confirm. Anything else that arrives ends the connection
(the fake speaks no TLS and no MCS).

    server = RDPServer(("127.0.0.1", 3389), accept={1, 3, 4, 8})
    ...
    server.close()
"""
import socket
import struct
import threading

NEG_REQ, NEG_RSP, NEG_FAILURE = 1, 2, 3
X224_CR, X224_CC = 0xE0, 0xD0
HYBRID_REQUIRED_BY_SERVER = 5


def _read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def _tpkt(payload):
    return struct.pack(">BBH", 3, 0, len(payload) + 4) + payload


def confirm(neg):
    """A connection confirm TPDU with the optional negotiation part neg."""
    x224 = struct.pack(">BBHHB", 6 + len(neg), X224_CC, 0, 0x1234, 0) + neg
    return _tpkt(x224)


class RDPServer:
    def __init__(self, address, accept):
        self.accept = set(accept)
        self.requests = []  # requested protocols, in arrival order (None: no negotiation part)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(address)
        self.sock.listen(16)
        self.closed = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def _handle(self, conn):
        conn.settimeout(10)
        try:
            while True:
                head = _read_exact(conn, 4)
                if head is None or head[0] != 3:
                    return
                length = struct.unpack(">H", head[2:4])[0]
                body = _read_exact(conn, length - 4) if length > 4 else b""
                if body is None or len(body) < 2 or body[1] != X224_CR:
                    return
                conn.sendall(confirm(self._negotiate(body)))
        except OSError:
            pass
        finally:
            conn.close()

    def _negotiate(self, body):
        if len(body) >= 8 + 7 and body[-8] == NEG_REQ:
            proto = struct.unpack("<I", body[-4:])[0]
            self.requests.append(proto)
            if proto in self.accept:
                return struct.pack("<BBHI", NEG_RSP, 0, 8, proto)
            return struct.pack("<BBHI", NEG_FAILURE, 0, 8, HYBRID_REQUIRED_BY_SERVER)
        self.requests.append(None)
        return b""

    def close(self):
        if not self.closed:
            self.closed = True
            try:
                self.sock.shutdown(socket.SHUT_RDWR)  # wakes the accepting thread
            except OSError:
                pass
            self.sock.close()
            self.thread.join(10)
