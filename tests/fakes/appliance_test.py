#!/usr/bin/env python3
"""Smoke test of the fake appliance: client certificates are checked, scripts are answered in
order and logged (one session's rules for its requests only), held bodies wait for their
gates, and the files API keeps what it is given."""

import http.client
import json
import os
import ssl
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import fakeappliance  # noqa: E402


class FakeCase(unittest.TestCase):
    """One fake appliance for the class, with client certificates client_certs."""

    client_certs = "required"

    @classmethod
    def setUpClass(cls):
        cls.certs = fakeappliance.Certs()
        cls.addClassCleanup(cls.certs.remove)
        cls.app = fakeappliance.Appliance(cls.certs, client_certs=cls.client_certs, stderr=None)
        cls.addClassCleanup(cls.app.stop)
        cls.port = cls.app.port

    def tls(self, cert="client"):
        ctx = ssl.create_default_context(cafile=self.certs.path("ca.crt"))
        if cert:
            ctx.load_cert_chain(self.certs.path(cert + ".crt"), self.certs.path(cert + ".key"))
        return http.client.HTTPSConnection("127.0.0.1", self.port, context=ctx, timeout=10)

    def control(self, method, path, value=None):
        return self.app.call(method, path, value)

    def call(self, method, path, body=None, headers=None, cert="client"):
        c = self.tls(cert)
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, dict(r.getheaders()), data


class ApplianceTest(FakeCase):
    def test_client_certificates(self):
        self.assertEqual(self.call("GET", "/api/v3/system/secondary")[0], 200)
        for bad in (None, "rogue"):
            with self.assertRaises((ssl.SSLError, ConnectionError, OSError)):
                self.call("GET", "/api/v3/system/secondary", cert=bad)

    def test_script_order_and_log(self):
        self.control("POST", "/reset", {})
        self.control("POST", "/script", {"method": "GET", "path": "/x", "responses": [
            {"status": 503, "headers": {"Retry-After": "2"}}, {"status": 200, "body": "ok"}]})
        first = self.call("GET", "/x?b=1")
        second = self.call("GET", "/x")
        third = self.call("GET", "/x")
        self.assertEqual((first[0], first[1]["Retry-After"]), (503, "2"))
        self.assertEqual((second[0], second[2]), (200, b"ok"))
        self.assertEqual(third[0], 404)
        _, log = self.control("GET", "/requests")
        self.assertEqual([e["target"] for e in log], ["/x?b=1", "/x", "/x"])
        self.assertEqual(log[0]["client_cert"], "pellix-client")

    def test_timed_outage_on_every_path(self):
        self.control("POST", "/reset", {})
        # The rule's time starts as the fake takes it, so the clock starts before it is sent.
        t0 = time.monotonic()
        self.control("POST", "/script", {"path": "*", "for": 1.5, "repeat": True,
                                         "responses": [{"status": 503}]})
        for path in ("/api/v3/system/secondary", "/api/v3.7/nodes", "/api/v3/files/ns/k"):
            self.assertEqual(self.call("GET", path)[0], 503, path)
        # Once its time is up the rule is gone and the resources answer again.
        for _ in range(200):
            if self.call("GET", "/api/v3.7/nodes")[0] == 200:
                break
            time.sleep(0.05)
        self.assertGreaterEqual(time.monotonic() - t0, 1.5)
        self.assertEqual(self.call("GET", "/api/v3/system/secondary")[0], 200)

    def test_held_body(self):
        self.control("POST", "/reset", {})
        self.control("POST", "/script", {"path": "/held", "responses": [
            {"body": "abcd", "chunk_size": 2, "hold": ["first", "second"]},
            {"body": "x", "hold": ["never"], "hold_limit": 0.2}]})
        c = self.tls()
        c.request("GET", "/held")
        r = c.getresponse()
        self.assertEqual(r.status, 200)
        self.assertEqual(self.control("POST", "/open", {"gate": "first"})[0], 204)
        self.assertEqual(r.read(2), b"ab")
        self.assertEqual(self.control("POST", "/open", {"gate": "second"})[0], 204)
        self.assertEqual(r.read(), b"cd")
        # An answer that gives up waiting sends its body anyway, and the gate says so.
        c.request("GET", "/held")
        self.assertEqual(c.getresponse().read(), b"x")
        c.close()
        self.assertEqual(self.control("POST", "/open", {"gate": "never"})[0], 409)

    def test_files(self):
        self.control("POST", "/reset", {})
        path = "/api/v3/files/ns/a%2Fb%20c"
        self.assertEqual(self.call("HEAD", path)[0], 404)
        self.assertEqual(self.call("PUT", path, b"x")[0], 404)
        self.assertEqual(self.call("POST", path, b"hello")[0], 204)
        self.assertEqual(self.call("POST", path, b"again")[0], 409)
        status, headers, data = self.call("GET", path)
        self.assertEqual((status, data, headers["Content-Length"]), (200, b"hello", "5"))
        self.assertTrue(headers["ETag"].startswith('"') and "Last-Modified" in headers)
        _, files = self.control("GET", "/files")
        self.assertIn("a/b c", files["ns"])
        self.assertEqual(self.call("DELETE", path)[0], 204)
        self.assertEqual(self.call("DELETE", path)[0], 404)


class WebSessionTest(FakeCase):
    """With client certificates optional: web sessions, the rights they see, and refusals."""

    client_certs = "optional"

    def test_sessions_and_rights(self):
        self.control("POST", "/reset", {})
        self.control("PUT", "/nodes", [{"id": "n1", "cvvpn_address": "10.8.0.1",
                                        "rights": {"pellix": True}}])
        self.control("PUT", "/sessions", {"s1": {"state": "authenticated", "user": "alice"},
                                          "s2": {"state": "authenticated", "user": "bob"}})
        self.control("PUT", "/rights", {"alice": {"n1": {"pellix": True, "modify": False}}})
        tok = lambda sid: {"Authorization": "Token " + sid}  # noqa: E731
        status, _, data = self.call("GET", "/api/v3.7/sessions/self", headers=tok("s1"), cert=None)
        self.assertEqual((status, json.loads(data)["user"]), (200, "alice"))
        self.assertEqual(self.call("GET", "/api/v3.7/sessions/self", headers=tok("x"),
                                   cert=None)[0], 404)
        node = lambda sid: json.loads(self.call(  # noqa: E731
            "GET", "/api/v3.7/nodes/n1", headers=tok(sid), cert=None)[2])["node"]
        self.assertEqual(node("s1")["rights"], {"pellix": True, "modify": False})
        self.assertNotIn("rights", node("s2"))
        # Without a session or a certificate: refused; with the certificate: the stored node.
        self.assertEqual(self.call("GET", "/api/v3.7/nodes/n1", cert=None)[0], 401)
        self.assertEqual(self.call("GET", "/api/v3.7/nodes/n1", headers=tok("x"), cert=None)[0],
                         401)
        self.assertEqual(json.loads(self.call("GET", "/api/v3.7/nodes/n1")[2])["node"]["rights"],
                         {"pellix": True})
        _, log = self.control("GET", "/requests")
        self.assertEqual([e["client_cert"] for e in log][:2], [None, None])

        # A rule for one session answers only that session's requests; the others are answered
        # as the resource would answer them.
        self.control("POST", "/script", {"path": "/api/v3.7/sessions/self", "session": "s2",
                                         "repeat": True, "responses": [{"status": 503}]})
        self.assertEqual(self.call("GET", "/api/v3.7/sessions/self", headers=tok("s1"),
                                   cert=None)[0], 200)
        for _ in range(2):
            self.assertEqual(self.call("GET", "/api/v3.7/sessions/self", headers=tok("s2"),
                                       cert=None)[0], 503)


if __name__ == "__main__":
    unittest.main()
