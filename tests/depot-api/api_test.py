"""Black-box tests of depot-api's HTTP API, directory indexes and views with the local back end,
driven with curl (and raw sockets where curl cannot send the bytes)."""
import concurrent.futures
import hashlib
import html.parser
import http.client
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.parse

import harness
from harness import curl


def files_under(top):
    """Every file under the folder top: its path relative to top, and its bytes."""
    got = {}
    for d, _, files in os.walk(top):
        for f in files:
            with open(os.path.join(d, f), "rb") as fh:
                got[os.path.relpath(os.path.join(d, f), top)] = fh.read()
    return got


def md5(b):
    return hashlib.md5(b).hexdigest()


def mtime_ns(path):
    return os.stat(path).st_mtime_ns


def listing_time(ns):
    return time.strftime("%d-%b-%Y %H:%M:%S", time.gmtime(ns // 10**9))


class LinkParser(html.parser.HTMLParser):
    """The link targets of a page, in order."""

    @classmethod
    def hrefs(cls, page):
        p = cls()
        p.found = []
        p.feed(page)
        return p.found

    def handle_starttag(self, tag, attrs):
        if tag == "a":
            self.found += [v for k, v in attrs if k == "href"]


class ApiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.p = harness.Program()
        cls.base = cls.p.base

    @classmethod
    def tearDownClass(cls):
        cls.p.stop()
        cls.p.close()

    def url(self, key):
        return self.base + key

    def post(self, key, data, *args):
        return curl(self.url(key), "-X", "POST", "--path-as-is", "--data-binary", "@-", *args,
                    data=data)

    def get(self, key, *args):
        return curl(self.url(key), "--path-as-is", *args)

    def rootfile(self, rel):
        return os.path.join(self.p.root, rel)

    def read_index(self, rel):
        with open(self.rootfile(rel), "rb") as f:
            return f.read()

    def test_other_methods_answer_501(self):
        for method in ("PUT", "OPTIONS", "PATCH", "get", "Post", "TRACE"):
            r = curl(self.url("/x"), "-X", method)
            self.assertEqual(r.status, 501, method)
            self.assertEqual(r.body, b"", method)
            self.assertEqual(r.header("Cache-Control"), "public, no-cache", method)
            self.assertEqual(r.header("Content-Length"), "0", method)
            self.assertIsNone(r.header("Content-Type"), method)

    def test_store_read_head_and_conditional(self):
        body = b"hello, depot\n"
        r = self.post("/docs/a", body)
        self.assertEqual((r.status, r.body), (200, b"OK"))
        self.assertEqual(r.header("Content-Type"), "text/plain")
        self.assertEqual(r.header("Cache-Control"), "public, no-cache")

        g = self.get("/docs/a")
        self.assertEqual(g.status, 200)
        self.assertEqual(g.body, body)
        self.assertEqual(g.header("Content-Type"), "application/octet-stream")
        self.assertEqual(g.header("ETag"), '"%s"' % md5(body))
        self.assertEqual(g.header("Accept-Ranges"), "bytes")
        self.assertEqual(g.header("Content-Length"), str(len(body)))
        self.assertEqual(g.header("Cache-Control"), "public, no-cache")
        lm = g.header("Last-Modified")
        self.assertEqual(lm, time.strftime("%a, %d %b %Y %H:%M:%S GMT",
                                           time.gmtime(mtime_ns(self.rootfile("docs/a")) // 10**9)))

        h = self.get("/docs/a", "-I")
        self.assertEqual(h.status, 200)
        for name in ("Content-Type", "ETag", "Last-Modified", "Content-Length", "Accept-Ranges",
                     "Cache-Control"):
            self.assertEqual(h.header(name), g.header(name), name)

        cases = [
            (["-H", "If-None-Match: %s" % g.header("ETag")], 304),
            (["-H", "If-None-Match: W/%s" % g.header("ETag")], 304),
            (["-H", 'If-None-Match: "nope"'], 200),
            (["-H", "If-Match: %s" % g.header("ETag")], 200),
            (["-H", 'If-Match: "nope"'], 412),
            (["-H", "If-Modified-Since: %s" % lm], 304),
            (["-z", lm], 304),
            (["-H", "If-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT"], 200),
            (["-H", "If-Unmodified-Since: Mon, 01 Jan 2001 00:00:00 GMT"], 412),
            (["-H", "If-Unmodified-Since: %s" % lm], 200),
        ]
        for args, status in cases:
            r = self.get("/docs/a", *args)
            self.assertEqual(r.status, status, args)
            self.assertEqual(r.header("Cache-Control"), "public, no-cache", args)
            if status == 304:
                self.assertEqual(r.body, b"")
                self.assertEqual(r.header("ETag"), g.header("ETag"))
                self.assertIsNone(r.header("Content-Type"))
            if status == 200:
                self.assertEqual(r.body, body)
            if status == 412:
                self.assertEqual(r.body, b"")

        j = self.get("/docs/index.json")
        self.assertEqual(j.status, 200)
        self.assertEqual(j.header("Content-Type"), "application/json")

    def test_media_types_of_the_host_and_built_in(self):
        # The host's table (Debian's media-types) adds to the built-in one, which wins.
        cases = [
            ("/types/readme.txt", "text/plain"),
            ("/types/NOTES.TXT", "text/plain"),
            ("/types/table.csv", "text/csv"),
            ("/types/clip.mp4", "video/mp4"),
            ("/types/page.xml", "text/xml; charset=utf-8"),
            ("/types/style.css", "text/css; charset=utf-8"),
            ("/types/data.json", "application/json"),
            ("/types/no-extension", "application/octet-stream"),
            ("/types/odd.nosuchtype", "application/octet-stream"),
        ]
        for key, want in cases:
            self.assertEqual(self.post(key, b"x").status, 200, key)
            self.assertEqual(self.get(key).header("Content-Type"), want, key)

    def test_ranges_and_resume(self):
        body = bytes(range(256)) * 4096  # 1 MiB
        self.assertEqual(self.post("/ranges/blob.bin", body).status, 200)
        size = len(body)

        r = self.get("/ranges/blob.bin", "-r", "0-1")
        self.assertEqual(r.status, 206)
        self.assertEqual(r.body, body[:2])
        self.assertEqual(r.header("Content-Range"), "bytes 0-1/%d" % size)
        self.assertEqual(r.header("Content-Length"), "2")

        r = self.get("/ranges/blob.bin", "-r", "-10")
        self.assertEqual((r.status, r.body), (206, body[-10:]))
        r = self.get("/ranges/blob.bin", "-r", "1000-")
        self.assertEqual((r.status, r.body), (206, body[1000:]))

        r = self.get("/ranges/blob.bin", "-r", "0-1,10-12")
        self.assertEqual(r.status, 206)
        ctype = r.header("Content-Type")
        self.assertTrue(ctype.startswith("multipart/byteranges; boundary="), ctype)
        boundary = ctype.split("=", 1)[1].encode()
        want = (b"--" + boundary + b"\r\nContent-Range: bytes 0-1/%d\r\n" % size +
                b"Content-Type: application/octet-stream\r\n\r\n" + body[0:2] +
                b"\r\n--" + boundary + b"\r\nContent-Range: bytes 10-12/%d\r\n" % size +
                b"Content-Type: application/octet-stream\r\n\r\n" + body[10:13] +
                b"\r\n--" + boundary + b"--\r\n")
        self.assertEqual(r.body, want)
        self.assertEqual(int(r.header("Content-Length")), len(want))

        r = self.get("/ranges/blob.bin", "-r", "%d-" % size)
        self.assertEqual(r.status, 416)
        self.assertEqual(r.header("Content-Range"), "bytes */%d" % size)

        # If-Range: a matching tag gives the range, another one the whole object.
        tag = self.get("/ranges/blob.bin", "-I").header("ETag")
        r = self.get("/ranges/blob.bin", "-r", "0-1", "-H", "If-Range: %s" % tag)
        self.assertEqual(r.status, 206)
        r = self.get("/ranges/blob.bin", "-r", "0-1", "-H", 'If-Range: "old"')
        self.assertEqual((r.status, len(r.body)), (200, size))

        # curl -C -: a download cut short is resumed where it ended.
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "part")
            with open(out, "wb") as f:
                f.write(body[:300000])
            subprocess.run(["curl", "-s", "-S", "-f", "-C", "-", "-o", out,
                            self.url("/ranges/blob.bin")], check=True, timeout=60)
            with open(out, "rb") as f:
                self.assertEqual(f.read(), body)
            # Already complete: the server answers 416 and curl keeps the file.
            r = subprocess.run(["curl", "-s", "-C", "-", "-o", out, "-w", "%{http_code}",
                                self.url("/ranges/blob.bin")], capture_output=True, timeout=60)
            self.assertEqual(r.stdout, b"416")
            with open(out, "rb") as f:
                self.assertEqual(f.read(), body)

    def test_missing_objects(self):
        for args in ([], ["-I"]):
            r = self.get("/never/stored", *args)
            self.assertEqual(r.status, 404)
            self.assertEqual(r.header("Content-Type"), "text/plain")
            self.assertEqual(r.header("Cache-Control"), "public, no-cache")
            if not args:
                self.assertEqual(r.body, b"Not Found")
        r = curl(self.url("/never/stored"), "-X", "DELETE")
        self.assertEqual((r.status, r.body), (200, b"OK"))

    def test_reserved_keys(self):
        for key, norm in (("/", "/"), ("/docs/", "/docs/"), ("/docs/index.json", "/docs/index.json"),
                          ("//docs//index.html", "/docs/index.html")):
            for method in ("POST", "DELETE"):
                r = curl(self.url(key), "--path-as-is", "-X", method, "--data-binary", "x")
                self.assertEqual(r.status, 400, (key, method))
                self.assertEqual(r.body, b"fileserver.Wrapper.Store reserved key: " + norm.encode())
                self.assertEqual(r.header("Content-Type"), "text/plain")

    def test_repeated_separators_and_views(self):
        self.assertEqual(self.post("//views///b.txt", b"hello").status, 200)
        self.assertTrue(os.path.isfile(self.rootfile("views/b.txt")))
        m = mtime_ns(self.rootfile("views/b.txt"))
        want = ("<!DOCTYPE html>\n<html>\n<head><title>Index of /views/</title></head>\n"
                "<body bgcolor=\"white\">\n<h1>Index of /views/</h1><hr><pre>"
                "<a href=\"../\">../</a>\n"
                "<a href=\"b.txt\">b.txt</a>" + " " * 44 + " " + listing_time(m) + " " * 10 + "5\n"
                "</pre><hr></body>\n</html>\n").encode()
        for key in ("/views/", "/views", "//views//"):
            r = self.get(key)
            self.assertEqual(r.status, 200, key)
            self.assertEqual(r.header("Content-Type"), "text/html; charset=utf-8", key)
            self.assertEqual(r.body, want, key)
        self.assertEqual(
            self.read_index("views/index.json"),
            b'{"path":"/views/","items":[{"name":"b.txt","size":5,"modified":%d}]}\n' % m)

    def test_index_sizes_follow_stores_and_deletes(self):
        self.assertEqual(self.post("/t1/b/c.txt", b"12345").status, 200)
        m = mtime_ns(self.rootfile("t1/b/c.txt"))
        self.assertEqual(self.read_index("t1/b/index.json"),
                         b'{"path":"/t1/b/","items":[{"name":"c.txt","size":5,"modified":%d}]}\n' % m)
        self.assertEqual(self.read_index("t1/index.json"),
                         b'{"path":"/t1/","items":[{"name":"b/","size":5,"modified":%d}]}\n' % m)
        self.assertEqual(self.post("/t1/d.txt", b"123").status, 200)
        idx = json.loads(self.read_index("t1/index.json"))
        self.assertEqual([(i["name"], i["size"]) for i in idx["items"]], [("b/", 5), ("d.txt", 3)])
        self.assertEqual(curl(self.url("/t1/d.txt"), "-X", "DELETE").status, 200)
        idx = json.loads(self.read_index("t1/index.json"))
        self.assertEqual([(i["name"], i["size"]) for i in idx["items"]], [("b/", 5)])
        self.assertEqual(curl(self.url("/t1/b/c.txt"), "-X", "DELETE").status, 200)
        self.assertFalse(os.path.exists(self.rootfile("t1")))
        root = json.loads(self.get("/index.json").body)
        self.assertNotIn("t1/", [i["name"] for i in root["items"]])

    def test_uploads_at_once_into_one_folder_are_listed_when_answered(self):
        def call(conn, method, key, body=None):
            conn.request(method, key, body=body)
            r = conn.getresponse()
            return r.status, r.read()

        def client(first):
            conn = http.client.HTTPConnection("127.0.0.1", self.p.port, timeout=120)
            try:
                for n in range(first, first + 8):
                    self.assertEqual(call(conn, "POST", "/crowd/%03d" % n, b"y" * n), (200, b"OK"))
                    status, doc = call(conn, "GET", "/crowd/index.json")
                    self.assertEqual(status, 200)
                    listed = {i["name"]: i["size"] for i in json.loads(doc)["items"]}
                    self.assertEqual(listed.get("%03d" % n), n)
            finally:
                conn.close()

        with concurrent.futures.ThreadPoolExecutor(32) as pool:
            for f in [pool.submit(client, 8 * c) for c in range(32)]:
                f.result(timeout=300)
        idx = json.loads(self.get("/crowd/index.json").body)
        self.assertEqual([i["name"] for i in idx["items"]], ["%03d" % n for n in range(256)])
        self.assertEqual([i["size"] for i in idx["items"]], list(range(256)))
        root = json.loads(self.get("/index.json").body)
        self.assertEqual({i["name"]: i["size"] for i in root["items"]}["crowd/"], sum(range(256)))

    def test_natural_order_and_escaping(self):
        for name in ("file10", "file2", "File1", "a%3Cb%3E%26c"):
            self.assertEqual(self.post("/order/" + name, b"x").status, 200)
        doc = self.read_index("order/index.json")
        idx = json.loads(doc)
        self.assertEqual([i["name"] for i in idx["items"]], ["File1", "a<b>&c", "file2", "file10"])
        self.assertIn(b'"name":"a\\u003cb\\u003e\\u0026c"', doc)
        html = self.get("/order/").body
        self.assertIn(b'<a href="a%3cb%3e&amp;c">a&lt;b&gt;&amp;c</a>', html)

    # Names whose links a URL normaliser would bend: to another key, or off the server.
    LINK_NAMES = ["a#b.txt", "q?x.bin", "pct%41.bin", "https:example.bin", "sp ace.bin",
                  "plus+x.bin", "colon:name.bin", "mailto:x@y", "hash#dir"]

    def upload_link_names(self, folder):
        for name in self.LINK_NAMES:
            key = "/%s/%s" % (folder, urllib.parse.quote(name, safe=""))
            if name == "hash#dir":
                key += "/inner.txt"
            self.assertEqual(self.post(key, name.encode()).status, 200, name)

    def test_listing_links_reach_their_items(self):
        self.upload_link_names("links")
        listing = self.url("/links/")
        hrefs = LinkParser.hrefs(self.get("/links/").body.decode())
        self.assertEqual(len(hrefs), len(self.LINK_NAMES) + 1, hrefs)  # and "../"
        for href in hrefs:
            target = urllib.parse.urljoin(listing, href)
            parts = urllib.parse.urlsplit(target)
            self.assertEqual((parts.scheme, parts.netloc), ("http", "127.0.0.1:%d" % self.p.port),
                             href)
            self.assertEqual(parts.query + parts.fragment, "", href)
            self.assertTrue(parts.path.startswith("/"), href)
            name = urllib.parse.unquote(parts.path)
            if href == "../":
                self.assertEqual(name, "/")
                continue
            conn = http.client.HTTPConnection("127.0.0.1", self.p.port, timeout=60)
            try:
                conn.request("GET", parts.path)  # the path as the link gives it
                r = conn.getresponse()
                body = r.read()
            finally:
                conn.close()
            self.assertEqual(r.status, 200, href)
            if name.endswith("/"):
                self.assertIn(b"Index of " + name.encode(), body, href)
                self.assertEqual(name, "/links/hash#dir/")
            else:
                self.assertEqual(body, name[len("/links/"):].encode(), href)

    def test_wget_mirrors_the_listing(self):
        if not shutil.which("wget"):
            self.skipTest("wget is not installed")
        self.upload_link_names("mirror")
        with tempfile.TemporaryDirectory() as out:
            r = subprocess.run(["wget", "-q", "-r", "-np", "-nH", "-e", "robots=off", "-P", out,
                                self.url("/mirror/")], capture_output=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
            got = files_under(out)
        # Every object came, and nothing else (wget names its own files, "%41" as "A").
        contents = sorted(v for k, v in got.items() if not k.endswith("index.html"))
        self.assertEqual(contents, sorted(n.encode() for n in self.LINK_NAMES))
        self.assertIn("mirror/hash#dir/inner.txt", got)

    def test_rclone_copies_every_name_of_the_listing(self):
        if not shutil.which("rclone"):
            self.skipTest("rclone is not installed")
        self.upload_link_names("rclone")
        with tempfile.TemporaryDirectory() as work:
            out = os.path.join(work, "out")
            env = dict(os.environ, RCLONE_CONFIG=os.path.join(work, "rclone.conf"))
            r = subprocess.run(["rclone", "copy", "--http-url", self.url("/rclone/"), ":http:", out],
                               capture_output=True, timeout=300, env=env)
            self.assertEqual(r.returncode, 0, r.stderr)
            got = files_under(out)
        want = {("hash#dir/inner.txt" if n == "hash#dir" else n): n.encode()
                for n in self.LINK_NAMES}
        self.assertEqual(got, want, r.stderr)

    def test_empty_body(self):
        r = self.post("/empty/e", b"")
        self.assertEqual(r.status, 200)
        g = self.get("/empty/e")
        self.assertEqual((g.status, g.body, g.header("Content-Length")), (200, b"", "0"))
        self.assertEqual(g.header("ETag"), '"d41d8cd98f00b204e9800998ecf8427e"')

    def test_chunked_and_large_uploads(self):
        small = os.urandom(70000)
        r = self.post("/up/chunked", small, "-H", "Transfer-Encoding: chunked")
        self.assertEqual(r.status, 200)
        self.assertEqual(self.get("/up/chunked").body, small)
        # Above a megabyte curl asks with "Expect: 100-continue" first.
        big = os.urandom(3 << 20)
        r = subprocess.run(["curl", "-s", "-S", "-v", "-X", "POST", "--data-binary", "@-",
                            self.url("/up/big")], input=big, capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"HTTP/1.1 100 Continue", r.stderr)
        self.assertEqual(r.stdout, b"OK")
        self.assertEqual(self.get("/up/big").body, big)

    def test_large_chunked_upload_in_large_reads(self):
        # A chunked body goes to the store in reads as large as a sized one's: it was decoded a
        # few hundred bytes at a time, one write of the store's file each (30-55 times slower).
        # The store writes each read it gets, so its process's write calls count the reads.
        body = os.urandom(24 << 20)
        with tempfile.NamedTemporaryFile() as f:
            f.write(body)
            f.flush()
            before = self.writes()
            r = curl(self.url("/up/chunked-large"), "-X", "POST", "-T", f.name,
                     "-H", "Transfer-Encoding: chunked")
            writes = self.writes() - before
        self.assertEqual((r.status, r.body), (200, b"OK"))
        g = self.get("/up/chunked-large")
        self.assertEqual(g.status, 200)
        self.assertEqual(md5(g.body), md5(body), "stored byte for byte")
        self.assertLess(writes, len(body) // 8192, "writes of the upload")

    def writes(self):
        with open("/proc/%d/io" % self.p.proc.pid) as f:
            return int(next(l for l in f if l.startswith("syscw:")).split()[1])

    def test_failures_name_the_key_not_the_servers_paths(self):
        # A file name over the file system's limit fails in the local store; the answer names the
        # key (its folder for the folder's own failure), the log line the server's path.
        long = "a" * 300
        self.assertEqual(self.post("/names/short", b"s").status, 200)
        cases = [
            ("/names/" + long, "POST", "rename /names/%s: file name too long" % long),
            ("/names/" + long, "DELETE", "remove /names/%s: file name too long" % long),
            ("/names/" + long, "GET", "open /names/%s: file name too long" % long),
            ("/names/%s/x" % long, "POST", "mkdir /names/%s: file name too long" % long),
        ]
        for key, method, want in cases:
            args = ["-X", method] + (["--data-binary", "x"] if method == "POST" else [])
            r = curl(self.url(key), *args)
            self.assertEqual((r.status, r.body.decode()), (400, want), (key, method))
            self.assertEqual(r.header("Content-Type"), "text/plain")
        harness.wait_until(lambda: self.p.log().count('msg="store error"') >= 3, 20,
                           "the failures logged")
        logged = [l for l in self.p.log_lines() if "file name too long" in l]
        self.assertTrue(logged)
        for line in logged:
            self.assertTrue(line.startswith("level=warning msg="), line)
            self.assertIn(os.path.join(self.p.root, "names"), line)
        self.assertEqual(sorted(os.listdir(self.rootfile("names"))),
                         ["index.html", "index.json", "short"], "no temporary file is left")

    def test_unsafe_keys_are_refused(self):
        escape = "depot-escape-%d" % os.getpid()
        outside = "not a subdirectory of the root path: "
        cases = [
            ("/../" + escape, "POST", outside + "/../" + escape),
            ("/a/../../" + escape, "POST", outside + "/../" + escape),
            ("/a/..%2f..%2f" + escape, "POST", outside + "/../" + escape),
            ("/%2e%2e/" + escape, "GET", outside + "/../" + escape),
            ("/..", "DELETE", outside + "/.."),
            ("/../", "GET", outside + "/../"),
            # The root, however it is written, is a directory key.
            ("/.", "POST", "fileserver.Wrapper.Store reserved key: /"),
            ("/a/..", "DELETE", "fileserver.Wrapper.Store reserved key: /"),
            ("/n%00ul", "POST", "server.API key with a NUL byte"),
            ("/bad%ff", "POST", "server.API key that is not UTF-8"),
            ("/%c0%ae%c0%ae/x", "GET", "server.API key that is not UTF-8"),
            ("/t/.x.tmp-0123456789abcdef", "GET", "server.API key of a temporary file"),
            ("/t/.x.tmp-0123456789abcdef/.", "POST", "server.API key of a temporary file"),
        ]
        before = self.tree()
        for key, method, want in cases:
            args = ["--path-as-is", "-X", method]
            if method == "POST":
                args += ["--data-binary", "x"]
            r = curl(self.url(key), *args)
            self.assertEqual(r.status, 400, (key, method))
            self.assertTrue(r.body.startswith(want.encode()), (key, r.body))
            self.assertEqual(r.header("Cache-Control"), "public, no-cache")
        self.assertTrue(os.path.isdir(self.p.root))
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(self.p.root), escape)))
        self.assertEqual(self.tree(), before, "nothing is written")

    def tree(self):
        """Every path below the root with its size (folders -1), sorted."""
        out = []
        for d, dirs, files in os.walk(self.p.root):
            for n in dirs + files:
                full = os.path.join(d, n)
                size = -1 if n in dirs else os.path.getsize(full)
                out.append((os.path.relpath(full, self.p.root), size))
        return sorted(out)

    def test_dot_segments_name_the_cleaned_key(self):
        # A name with a colon is linked as "./name"; clients that keep the "./" read the object.
        self.assertEqual(self.post("/f/colon%3Aname.bin", b"colon").status, 200)
        plain = self.get("/f/colon:name.bin")
        self.assertEqual(plain.status, 200)
        for key in ("/f/./colon:name.bin", "/f/x/../colon:name.bin", "/./f/./colon%3Aname.bin"):
            r = self.get(key)
            self.assertEqual((r.status, r.body), (200, b"colon"), key)
            self.assertEqual(r.header("ETag"), plain.header("ETag"), key)
            h = self.get(key, "--head")
            self.assertEqual(h.status, 200, key)
            self.assertEqual(h.header("Content-Length"), "5", key)
            self.assertEqual(h.header("ETag"), plain.header("ETag"), key)
        # Stores through dot segments land on the cleaned key, listed once under its name.
        for key, body in (("/g/./b.txt", b"one"), ("/g/sub/../b.txt", b"second"),
                          ("//g/.//./b.txt", b"third!")):
            self.assertEqual(self.post(key, body).status, 200, key)
            self.assertEqual(self.get("/g/b.txt").body, body, key)
            idx = json.loads(self.read_index("g/index.json"))
            self.assertEqual([(i["name"], i["size"]) for i in idx["items"]],
                             [("b.txt", len(body))], key)
            self.assertEqual(sorted(os.listdir(self.rootfile("g"))),
                             ["b.txt", "index.html", "index.json"], key)
            top = json.loads(self.read_index("index.json"))
            self.assertEqual([i["name"] for i in top["items"]].count("g/"), 1, key)
        # A delete through them removes the object and its entry.
        self.assertEqual(self.post("/g/keep", b"k").status, 200)
        r = curl(self.url("/g/x/./../b.txt"), "--path-as-is", "-X", "DELETE")
        self.assertEqual((r.status, r.body), (200, b"OK"))
        self.assertEqual(self.get("/g/b.txt").status, 404)
        idx = json.loads(self.read_index("g/index.json"))
        self.assertEqual([i["name"] for i in idx["items"]], ["keep"])

    def test_temporary_files_are_not_listed(self):
        os.makedirs(self.rootfile("tmpd"), exist_ok=True)
        with open(self.rootfile("tmpd/.y.tmp-00000000deadbeef"), "wb") as f:
            f.write(b"partial")
        self.assertEqual(self.post("/tmpd/y", b"whole").status, 200)
        idx = json.loads(self.read_index("tmpd/index.json"))
        self.assertEqual([i["name"] for i in idx["items"]], ["y"])

    def test_client_gone_mid_upload(self):
        old = os.urandom(100000)
        self.assertEqual(self.post("/gone/obj", old).status, 200)
        folder = self.rootfile("gone")

        def temporaries():
            return [n for n in os.listdir(folder) if ".tmp-" in n]

        with socket.create_connection(("127.0.0.1", self.p.port)) as s:
            s.sendall(b"POST /gone/obj HTTP/1.1\r\nHost: x\r\nContent-Length: 10485760\r\n\r\n")
            s.sendall(os.urandom(1 << 20))
            # The store is under way (its temporary file beside the object) when the client goes.
            harness.wait_until(temporaries, 20, "the upload's temporary file")
        harness.wait_until(lambda: not temporaries(), 20, "the temporary file to go")
        self.assertEqual(self.get("/gone/obj").body, old)
        self.assertEqual(sorted(os.listdir(folder)), ["index.html", "index.json", "obj"])

    def test_reads_wait_for_an_upload_without_holding_the_server(self):
        # More reads of a key under upload than the server has connection threads: they wait
        # for the upload, and meanwhile other keys are served.
        old, new = b"old" * 1000, os.urandom(2 << 20)
        self.assertEqual(self.post("/busy/k", old).status, 200)
        self.assertEqual(self.post("/busy/other", b"free").status, 200)
        folder = self.rootfile("busy")
        readers = (os.cpu_count() or 2) + 2
        with socket.create_connection(("127.0.0.1", self.p.port), timeout=60) as s, \
                concurrent.futures.ThreadPoolExecutor(readers) as pool:
            s.sendall(b"POST /busy/k HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
                      % len(new) + new[:1 << 20])
            harness.wait_until(lambda: [n for n in os.listdir(folder) if ".tmp-" in n], 20,
                               "the upload's temporary file")
            reads = [pool.submit(self.get, "/busy/k", "--max-time", "60")
                     for _ in range(readers)]
            for _ in range(3):
                r = self.get("/busy/other", "--max-time", "20")
                self.assertEqual((r.status, r.body), (200, b"free"))
            self.assertFalse(any(f.done() for f in reads))
            s.sendall(new[1 << 20:])
            st, _, body = harness.read_response(s)
            self.assertEqual((st, body), (200, b"OK"))
            for f in reads:
                r = f.result(timeout=90)
                self.assertEqual(r.status, 200)
                self.assertTrue(r.body == new)

    def test_client_gone_mid_download(self):
        big = os.urandom(32 << 20)
        self.assertEqual(self.post("/dl/big", big).status, 200)
        for _ in range(3):
            with socket.create_connection(("127.0.0.1", self.p.port)) as s:
                s.sendall(b"GET /dl/big HTTP/1.1\r\nHost: x\r\n\r\n")
                got = s.recv(65536)
                self.assertTrue(got.startswith(b"HTTP/1.1 200 OK"))
        # The reads' locks are gone with their connections: the object can be replaced.
        self.assertEqual(self.post("/dl/big", b"small", "--max-time", "30").status, 200)
        self.assertEqual(self.get("/dl/big").body, b"small")

    def test_keep_alive_and_malformed_requests(self):
        self.assertEqual(self.post("/ka/k", b"v").status, 200)
        with socket.create_connection(("127.0.0.1", self.p.port), timeout=20) as s:
            s.sendall(b"GET /ka/k HTTP/1.1\r\nHost: x\r\n\r\nHEAD /ka/k HTTP/1.1\r\nHost: x\r\n\r\n")
            st, h, b = harness.read_response(s)
            self.assertEqual((st, b), (200, b"v"))
            st, h, b = harness.read_response(s, head=True)
            self.assertEqual((st, h["content-length"]), (200, "1"))
            s.sendall(b"GET /ka/k HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertEqual(harness.read_response(s)[2], b"v")
        out = harness.raw(self.p.port, b"NOT HTTP AT ALL\r\n\r\n")
        self.assertEqual(harness.status_of(out), 400)
        self.assertIn(b"Connection: close", out)


    def test_a_body_with_a_bad_chunk_is_answered_before_the_end(self):
        # The client sends more after the bad line: a connection closed with those bytes unread
        # would be reset, and the answer lost.
        extra = b"x" * (64 << 10)
        head = b"%s %s HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        cases = [
            (b"POST", b"/chunk/a", b"zz\r\n", 400),
            (b"POST", b"/chunk/b", b"5\r\nhello\r\nzz\r\n", 400),
            (b"POST", b"/chunk/c", b"-1\r\n", 400),
            (b"POST", b"/chunk/d", b"5\r\nhelloXX\r\n", 400),
            (b"POST", b"/chunk/e", b"1" * 200 + b"\r\n", 400),
            # Answered without reading the body: the bad line is found as the rest is dropped,
            # and the answer goes as the handler gave it.
            (b"GET", b"/chunk/a", b"zz\r\n", 404),
            (b"POST", b"/chunk/n%00ul", b"zz\r\n", 400),
        ]
        for method, key, body, status in cases:
            with socket.create_connection(("127.0.0.1", self.p.port), timeout=30) as s:
                s.sendall(head % (method, key) + body + extra)
                out = b""
                while True:
                    try:
                        chunk = s.recv(65536)
                    except ConnectionResetError:
                        self.fail("reset after %r: %r" % ((method, key, body[:20]), out))
                    if not chunk:
                        break
                    out += chunk
            self.assertTrue(out.startswith(b"HTTP/1.1 %d " % status), (method, key, body[:20], out))
            self.assertIn(b"\r\nConnection: close\r\n", out, (method, key))
        for key in ("/chunk/a", "/chunk/b", "/chunk/c", "/chunk/d", "/chunk/e"):
            self.assertEqual(self.get(key).status, 404, key)

if __name__ == "__main__":
    unittest.main()
