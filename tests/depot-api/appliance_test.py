"""Black-box tests of depot-api with the appliance file store in front of the local directory,
against the fake appliance of tests/fakes (HTTPS with client certificates)."""
import base64
import email.utils
import hashlib
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.parse

import harness
from harness import curl

NS = "depot"
LIMIT = 16777215


def file_path(key):
    return "/api/v3/files/%s/%s" % (NS, urllib.parse.quote(key, safe="$&+:=@"))


class ApplianceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = harness.Certs()
        cls.app = harness.Appliance(cls.certs)
        # Client certificate files of the program's own, so that a test may replace them.
        cls.client_dir = tempfile.mkdtemp(prefix="depot-client-")
        for name in ("client.crt", "client.key"):
            shutil.copy(cls.certs.path(name), os.path.join(cls.client_dir, name))

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.certs.remove()
        shutil.rmtree(cls.client_dir, ignore_errors=True)

    def setUp(self):
        self.app.reset()

    def options(self, **over):
        opts = {
            "corvath-namespace": NS,
            "corvath-host": "127.0.0.1:%d" % self.app.port,
            "corvath-key-path": os.path.join(self.client_dir, "client.key"),
            "corvath-cert-path": os.path.join(self.client_dir, "client.crt"),
            "corvath-ca-path": self.certs.path("ca.crt"),
        }
        opts.update(over)
        args = ["--corvath-files"]
        for k, v in opts.items():
            if v is not None:
                args += ["--" + k, v]
        return args

    def program(self, *extra, **over):
        return harness.Program(*(self.options(**over) + list(extra)))

    def requests_for(self, key):
        return [r for r in self.app.requests() if r["path"] == file_path(key)]

    def test_start_up_errors(self):
        cases = [
            ({"corvath-namespace": None, "corvath-host": None}, "empty corvath namespace"),
            ({"corvath-host": None}, "empty corvath host"),
            ({"corvath-key-path": None}, "empty corvath key path"),
            ({"corvath-cert-path": None}, "empty corvath cert path"),
            ({"corvath-key-path": None, "corvath-cert-path": None}, "empty corvath key path"),
            ({"corvath-ca-path": self.certs.path("client.key")},
             "cvapi.HTTPConfig failed to append ca certs"),
        ]
        for over, text in cases:
            p = harness.Program(*self.options(**over), wait_ready=False)
            try:
                self.assertEqual(p.wait(), 1, over)
                last = p.log_lines()[-1]
                self.assertEqual(last, 'level=fatal msg="%s"' % text, over)
            finally:
                p.close()
        # A certificate file that does not exist: the open's error.
        p = harness.Program(*self.options(**{"corvath-cert-path": "/nonexistent.crt"}),
                            wait_ready=False)
        try:
            self.assertEqual(p.wait(), 1)
            self.assertIn("/nonexistent.crt", p.log_lines()[-1])
        finally:
            p.close()

    def test_size_boundary_and_one_back_end_per_key(self):
        with self.program() as p:
            local = os.path.join(p.root, "size", "obj")
            small = os.urandom(LIMIT)
            big = os.urandom(LIMIT + 1)
            for body, where in ((big, "local"), (small, "appliance"), (big, "local")):
                r = curl(p.base + "/size/obj", "-X", "POST", "--data-binary", "@-", data=body)
                self.assertEqual((r.status, r.body), (200, b"OK"), where)
                in_appliance = "/size/obj" in self.app.files(NS)
                self.assertEqual(in_appliance, where == "appliance", where)
                self.assertEqual(os.path.exists(local), where == "local", where)
                g = curl(p.base + "/size/obj")
                self.assertEqual(g.status, 200)
                self.assertTrue(g.body == body, where)
                self.assertEqual(g.header("ETag"), '"%s"' % hashlib.md5(body).hexdigest())
            self.assertEqual(p.stop(), 0)

    def test_objects_and_indexes_in_the_appliance(self):
        with self.program() as p:
            r = curl(p.base + "/app/a.json", "-X", "POST", "--data-binary", '{"x":1}')
            self.assertEqual(r.status, 200)
            files = self.app.files(NS)
            self.assertEqual(files["/app/a.json"], b'{"x":1}')
            # The index documents are small: they live in the appliance too.
            self.assertIn(b'"name":"a.json"', files["/app/index.json"])
            self.assertIn("/app/index.html", files)
            self.assertFalse(os.path.exists(os.path.join(p.root, "app", "a.json")))

            self.app.clear()
            g = curl(p.base + "/app/a.json")
            self.assertEqual((g.status, g.body), (200, b'{"x":1}'))
            self.assertEqual(g.header("Content-Type"), "application/json")
            self.assertIsNotNone(g.header("Last-Modified"))
            # The existence check goes out as a GET whose answer serves the read as well.
            self.assertEqual([r["method"] for r in self.requests_for("/app/a.json")], ["GET"])
            self.app.clear()
            h = curl(p.base + "/app/a.json", "-I")
            self.assertEqual(h.status, 200)
            self.assertEqual([r["method"] for r in self.requests_for("/app/a.json")], ["HEAD"])
            # Every request carries the client certificate.
            self.assertTrue(all(r["client_cert"] == "pellix-client" for r in self.app.requests()))

            self.assertEqual(curl(p.base + "/app/a.json", "-X", "DELETE").status, 200)
            self.assertNotIn("/app/a.json", self.app.files(NS))
            self.assertNotIn("/app/index.json", self.app.files(NS))
            self.assertEqual(p.stop(), 0)

    def test_appliance_failing(self):
        with self.program() as p:
            self.app.script({"method": "*", "path": file_path("/bad/x"),
                             "responses": [{"status": 403, "body": "no"}], "repeat": True})
            g = curl(p.base + "/bad/x")
            self.assertEqual(g.status, 400)
            self.assertEqual(g.body, b"cvfiles.Client unexpected status for HEAD: 403 Forbidden")
            h = curl(p.base + "/bad/x", "-I")
            self.assertEqual(h.status, 400)
            r = curl(p.base + "/bad/x", "-X", "POST", "-d", "v")
            self.assertEqual(r.status, 400)
            self.assertIn(b"403", r.body)
            self.assertFalse(os.path.exists(os.path.join(p.root, "bad", "x")))
            # An appliance that answers 503 is asked again (with waits) before the read fails.
            self.app.script({"method": "*", "path": file_path("/busy/x"),
                             "responses": [{"status": 503}], "repeat": True})
            g = curl(p.base + "/busy/x")
            self.assertEqual(g.status, 400)
            self.assertGreaterEqual(len(self.requests_for("/busy/x")), 5)
            self.assertEqual(p.stop(), 0)

    def test_no_local_means_no_reindex(self):
        for extra in ([], ["--no-reindex=false"]):
            p = harness.Program(*(self.options() + ["--no-local"] + extra), root=None)
            try:
                self.assertNotIn("reindexing local filesystem", p.log())
                r = curl(p.base + "/only/app", "-X", "POST", "-d", "v")
                self.assertEqual(r.status, 200)
                self.assertEqual(self.app.files(NS)["/only/app"], b"v")
                self.assertEqual(p.stop(), 0)
            finally:
                p.close()

    def test_sighup_reopens_with_new_certificates(self):
        crt = os.path.join(self.client_dir, "client.crt")
        key = os.path.join(self.client_dir, "client.key")
        try:
            with self.program() as p:
                self.assertEqual(curl(p.base + "/hup/1", "-X", "POST", "-d", "1").status, 200)
                self.assertEqual(self.requests_for("/hup/1")[-1]["client_cert"], "pellix-client")
                shutil.copy(self.certs.path("client2.crt"), crt)
                shutil.copy(self.certs.path("client2.key"), key)
                p.send(signal.SIGHUP)
                harness.wait_until(lambda: "cv api reload success" in p.log(), 20, "the reload")
                self.assertEqual(curl(p.base + "/hup/2", "-X", "POST", "-d", "2").status, 200)
                self.assertEqual(self.requests_for("/hup/2")[-1]["client_cert"], "pellix-client-2")

                # A certificate that has gone: the reload fails and the old state stays.
                os.unlink(crt)
                p.send(signal.SIGHUP)
                harness.wait_until(lambda: "cv api reload error" in p.log(), 20, "the failure")
                line = [l for l in p.log_lines() if "cv api reload error" in l][0]
                self.assertTrue(line.startswith('level=error msg="cv api reload error" error='), line)
                self.assertIn(crt, line)
                self.assertEqual(curl(p.base + "/hup/3", "-X", "POST", "-d", "3").status, 200)
                self.assertEqual(self.requests_for("/hup/3")[-1]["client_cert"], "pellix-client-2")
                self.assertEqual(p.stop(), 0)
        finally:
            shutil.copy(self.certs.path("client.crt"), crt)
            shutil.copy(self.certs.path("client.key"), key)

    def test_at_most_ten_gets_hold_a_cache(self):
        body = b"cached body"
        with self.program() as p:
            self.assertEqual(curl(p.base + "/c/obj", "-X", "POST", "--data-binary", body).status,
                             200)
            mtime = email.utils.formatdate(time.time(), usegmt=True)
            # Answers to GET hold their body until the gate opens: requests whose existence
            # check is a GET (those with a cache) wait inside it.
            self.app.script({"method": "GET", "path": file_path("/c/obj"), "repeat": True,
                             "responses": [{"status": 200, "hold": ["g1"],
                                            "body_b64": base64.b64encode(body).decode(),
                                            "headers": {"Last-Modified": mtime,
                                                        "ETag": '"%s"' % hashlib.md5(body).hexdigest()}}]})
            self.app.clear()
            procs = [subprocess.Popen(["curl", "-s", "--max-time", "120", p.base + "/c/obj"],
                                      stdout=subprocess.PIPE) for _ in range(10)]
            harness.wait_until(lambda: len(self.requests_for("/c/obj")) == 10, 60, "ten GETs")
            self.assertEqual({r["method"] for r in self.requests_for("/c/obj")}, {"GET"})
            # The eleventh finds no free slot: its existence check is a plain HEAD.
            procs.append(subprocess.Popen(["curl", "-s", "--max-time", "120", p.base + "/c/obj"],
                                          stdout=subprocess.PIPE))
            harness.wait_until(lambda: any(r["method"] == "HEAD"
                                           for r in self.requests_for("/c/obj")), 60, "a HEAD")
            self.assertEqual(self.app.call("POST", "/open", {"gate": "g1"})[0], 204)
            for proc in procs:
                out, _ = proc.communicate(timeout=120)
                self.assertEqual(out, body)
            # The slots are free again.
            self.app.clear()
            self.assertEqual(curl(p.base + "/c/obj").body, body)
            self.assertEqual([r["method"] for r in self.requests_for("/c/obj")], ["GET"])
            self.assertEqual(p.stop(), 0)


if __name__ == "__main__":
    unittest.main()
