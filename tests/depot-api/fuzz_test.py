"""Bad input for depot-api: request lines, paths (every byte percent-encoded, overlong UTF-8,
escaped dot segments), Range and conditional headers. Each case gets its status, the program
never crashes (the test runs the sanitizer build in CI) and nothing is written or read outside
its root."""
import json
import os
import shutil
import socket
import tempfile
import unittest

import harness


def exchange(port, request, timeout=30):
    """One request on a new connection: (status or None, headers, body) of the first answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request)
        try:
            return harness.read_response(s, head=request.startswith(b"HEAD "))
        except (AssertionError, ConnectionResetError):
            return None, {}, b""


def req(method, target, headers=b"", body=None):
    if isinstance(target, str):
        target = target.encode()
    extra = b""
    if body is not None:
        extra = b"Content-Length: %d\r\n" % len(body)
    return (method.encode() + b" " + target + b" HTTP/1.1\r\nHost: fuzz\r\n" + headers + extra +
            b"\r\n" + (body or b""))


class FuzzTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.outer = tempfile.mkdtemp(prefix="depot-fuzz-")
        cls.root = os.path.join(cls.outer, "root")
        os.mkdir(cls.root)
        cls.p = harness.Program(root=cls.root)

    @classmethod
    def tearDownClass(cls):
        rc = cls.p.stop()
        log = cls.p.log()
        cls.p.close()
        outside = sorted(os.listdir(cls.outer))
        shutil.rmtree(cls.outer, ignore_errors=True)
        assert rc == 0, "depot-api ended with %s:\n%s" % (rc, log)
        assert "AddressSanitizer" not in log and "runtime error" not in log, log
        assert outside == ["root"], "written outside the root: %s" % outside

    def alive(self):
        self.assertIsNone(self.p.proc.poll(), self.p.log())
        st, _, body = exchange(self.p.port, req("GET", "/alive"))
        self.assertIn(st, (200, 404))

    def test_request_lines(self):
        cases = [
            (b"\r\n\r\n", 400),
            (b"GET\r\n\r\n", 400),
            (b"GET /\r\n\r\n", 400),
            (b"GET / HTTP/1.1 extra\r\nHost: x\r\n\r\n", 400),
            (b"GET  / HTTP/1.1\r\nHost: x\r\n\r\n", 400),
            (b"G\x01T / HTTP/1.1\r\nHost: x\r\n\r\n", 400),
            (b"GET /\x00 HTTP/1.1\r\nHost: x\r\n\r\n", 400),
            (b"GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", 400),
            (b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + os.urandom(64), 400),
            # An obsolete line folding joins the lines (RFC 7230 allows that or a 400).
            (b"GET /nothing HTTP/1.1\r\nHost: x\r\nX: a\r\n folded\r\n\r\n", 404),
            (b"GET / HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", 400),
            (b"GET / HTTP/1.1\r\nHost: x\r\nX:\x00\r\n\r\n", 400),
            (b"GET / HTTP/9.9\r\nHost: x\r\n\r\n", 400),
            (b"GET / HTTP/1.1\r\n\r\n", 400),
            (b"GET relative HTTP/1.1\r\nHost: x\r\n\r\n", 400),
            (b"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400),
            (b"GET /" + b"a" * (2 << 20) + b" HTTP/1.1\r\nHost: x\r\n\r\n", 431),
            (b"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n", 400),
            (b"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1, 2\r\n\r\n", 400),
            (b"POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n", 400),
            (b"FOO /x HTTP/1.1\r\nHost: x\r\n\r\n", 501),
            (b"CONNECT x:443 HTTP/1.1\r\nHost: x\r\n\r\n", 501),
            (b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 501),
        ]
        reasons = {400: "Bad Request", 404: "Not Found", 431: "Request Header Fields Too Large",
                   501: "Not Implemented"}
        for raw, status in cases:
            out = harness.raw(self.p.port, raw)
            line = out.split(b"\r\n", 1)[0].decode("latin-1")
            self.assertEqual(line, "HTTP/1.1 %d %s" % (status, reasons[status]), raw[:60])
        self.alive()

    def test_every_byte_percent_encoded(self):
        for b in range(256):
            key = "/fz/a%%%02Xb" % b
            st, _, body = exchange(self.p.port, req("POST", key, body=b"v%d" % b))
            decoded = bytes([b])
            if b == 0:
                self.assertEqual((st, body[:24]), (400, b"server.API key with a NU"), b)
            elif b >= 0x80:
                self.assertEqual((st, body[:25]), (400, b"server.API key that is no"), b)
            else:
                self.assertEqual((st, body), (200, b"OK"), (b, body))
                st, _, got = exchange(self.p.port, req("GET", key))
                self.assertEqual((st, got), (200, b"v%d" % b), (b, decoded))
        # The index document holds every name and stays readable JSON.
        with open(os.path.join(self.root, "fz", "index.json"), "rb") as f:
            idx = json.loads(f.read())
        names = {i["name"] for i in idx["items"]}
        self.assertIn("a\nb", names)
        self.assertIn("a/", names)  # %2F made a directory
        self.assertIn("a\"b", names)
        st, headers, html = exchange(self.p.port, req("GET", "/fz/"))
        self.assertEqual(st, 200)
        self.assertNotIn(b"<a href=\"a<", html)
        self.alive()

    def test_utf8_and_dot_segments(self):
        escape = "fuzz-escape-%d" % os.getpid()
        # The root's view is read; a store or delete of the root is refused.
        root = {"GET": 200, "HEAD": 200, "POST": 400, "DELETE": 400}
        self.assertEqual(exchange(self.p.port, req("POST", "/dots/x", body=b"x"))[0], 200)
        cases = [
            ("/%c0%af", 400), ("/%e0%80%af", 400), ("/%c0%ae%c0%ae/x", 400),
            ("/%f0%80%80%af", 400), ("/%ed%a0%80", 400), ("/%f4%90%80%80", 400),
            ("/%ff%fe", 400), ("/ok%c3%a9", 404),
            ("/..%2f..%2f" + escape, 400), ("/%2e%2e/%2e%2e/" + escape, 400),
            ("/a/..%2F..%2F" + escape, 400), ("/%2e%2e%2f" + escape, 400),
            # Dot segments that stay inside the root name the cleaned key: here the root.
            ("/./" + escape, 404), ("/" + escape + "/..", root), ("/%2e", root),
            ("/..%5c..%5c" + escape, 404), ("/..;/" + escape, 404),
            ("http://h/../../" + escape, 400), ("http://h/%2e%2e/" + escape, 400),
        ]
        for target, status in cases:
            for method in ("GET", "HEAD", "POST", "DELETE"):
                body = b"x" if method == "POST" else None
                st, _, _ = exchange(self.p.port, req(method, target, body=body))
                want = status[method] if isinstance(status, dict) else status
                if status == 404 and method in ("POST", "DELETE"):
                    want = 200
                self.assertEqual(st, want, (method, target))
        # Reads of files outside the root fail however they are spelled.
        with open(os.path.join(self.outer, "secret"), "wb") as f:
            f.write(b"outside")
        try:
            for target in ("/../secret", "/..%2fsecret", "/%2e%2e/secret", "http://h/../secret",
                           "//../secret", "/a/../../secret"):
                st, _, body = exchange(self.p.port, req("GET", target))
                self.assertEqual(st, 400, target)
                self.assertNotIn(b"outside", body)
        finally:
            os.unlink(os.path.join(self.outer, "secret"))
        self.assertEqual(exchange(self.p.port, req("DELETE", "/."))[0], 400)
        self.assertTrue(os.path.isdir(self.root))
        self.alive()

    def test_range_headers(self):
        data = b"0123456789"
        self.assertEqual(exchange(self.p.port, req("POST", "/rng/obj", body=data))[0], 200)
        thousand = b",".join(b"%d-%d" % (i % 10, i % 10) for i in range(1000))
        distinct = b",".join(b"%d-%d" % (i, i) for i in range(10))
        cases = [
            (b"bytes=0-1", 206), (b"bytes=-5", 206), (b"bytes=5-", 206), (b"bytes=9-9", 206),
            (b"bytes=-5-", 416), (b"bytes=-1--2", 416), (b"bytes=--5", 416), (b"bytes=-", 416),
            (b"bytes=5-1", 416), (b"bytes=a-b", 416), (b"bytes=0-1x", 416), (b"bytes=1", 416),
            (b"bytes=0-99999999999999999999999", 416), (b"bytes=99999999999999999999-", 416),
            (b"bytes=9223372036854775807-", 416), (b"bytes=0-9223372036854775807", 206),
            (b"bytes=-9223372036854775808", 416), (b"bytes=-9223372036854775807", 206),
            (b"bytes=10-", 416), (b"bytes=-0", 416), (b"bytes=10-20,30-", 416),
            (b"bytes=0-,0-", 200), (b"bytes=0-5,2-8", 200), (b"bytes=0-1,1-2", 206),
            (b"bytes=" + thousand, 200), (b"bytes=" + distinct, 206),
            (b"bytes=,,0-0,,", 206), (b"bytes=", 200), (b"bytes= , ", 200),
            (b"items=0-1", 200), (b"0-1", 416), (b"BYTES=0-1", 206),
        ]
        for value, status in cases:
            st, headers, body = exchange(self.p.port,
                                         req("GET", "/rng/obj", b"Range: " + value + b"\r\n"))
            self.assertEqual(st, status, value[:60])
            if status == 200:
                self.assertEqual(body, data, value[:60])
            if status == 206 and b"," not in value.strip(b", "):
                self.assertTrue(headers["content-range"].startswith("bytes "), value)
        # A thousand distinct small ranges of a larger object: one multipart answer.
        big = bytes(range(256)) * 16
        self.assertEqual(exchange(self.p.port, req("POST", "/rng/big", body=big))[0], 200)
        many = b",".join(b"%d-%d" % (2 * i, 2 * i) for i in range(1000))
        st, headers, body = exchange(self.p.port, req("GET", "/rng/big", b"Range: bytes=" + many + b"\r\n"))
        self.assertEqual(st, 206)
        self.assertEqual(body.count(b"Content-Range: bytes "), 1000)
        self.assertEqual(int(headers["content-length"]), len(body))
        self.alive()

    def test_conditional_headers(self):
        self.assertEqual(exchange(self.p.port, req("POST", "/cond/obj", body=b"abc"))[0], 200)
        st, h, _ = exchange(self.p.port, req("GET", "/cond/obj"))
        tag = h["etag"].encode()
        lm = h["last-modified"].encode()
        cases = [
            (b"If-None-Match: " + tag, 304), (b"If-None-Match: \"unterminated", 200),
            (b"If-None-Match: W/", 200), (b"If-None-Match: ,,," + tag, 304),
            (b"If-None-Match: \"a\" , W/" + tag, 304), (b"If-None-Match: *", 304),
            (b"If-None-Match: garbage, " + tag, 200), (b"If-None-Match: \"\x7f\"", 400),
            (b"If-Match: " + tag, 200), (b"If-Match: W/" + tag, 412), (b"If-Match: \"", 412),
            (b"If-Match: *", 200), (b"If-Match: ,", 412),
            (b"If-Modified-Since: " + lm, 304), (b"If-Modified-Since: yesterday", 200),
            (b"If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT", 200),
            (b"If-Modified-Since: Fri, 31 Dec 9999 23:59:59 GMT", 304),
            (b"If-Modified-Since: Mon, 99 Foo 2020 99:99:99 GMT", 200),
            (b"If-Unmodified-Since: Thu, 01 Jan 1970 00:00:00 GMT", 412),
            (b"If-Unmodified-Since: nonsense", 200),
            (b"If-Match: \"x\"\r\nIf-None-Match: " + tag, 412),
            (b"If-None-Match: \"x\"\r\nIf-Modified-Since: " + lm, 200),
            (b"Range: bytes=0-0\r\nIf-Range: " + tag, 206),
            (b"Range: bytes=0-0\r\nIf-Range: W/" + tag, 200),
            (b"Range: bytes=0-0\r\nIf-Range: " + lm, 206),
            (b"Range: bytes=0-0\r\nIf-Range: junk", 200),
        ]
        for headers, status in cases:
            for method in ("GET", "HEAD"):
                st, _, _ = exchange(self.p.port, req(method, "/cond/obj", headers + b"\r\n"))
                self.assertEqual(st, status, (method, headers))
        self.alive()


if __name__ == "__main__":
    unittest.main()
