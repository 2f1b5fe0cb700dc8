"""A directory view whose names hold hostile HTML, rendered by headless Chromium: the names show
as text, and none of the planted scripts runs (each would mark the page if it did)."""
import os
import shutil
import subprocess
import tempfile
import unittest
import urllib.parse

import harness
from harness import curl

MARK = "document.body.setAttribute('data-pwned','1')"
NAMES = [
    '<img src=x onerror="%s">' % MARK,
    '"><svg onload="%s">' % MARK,
    "'><body onload=\"%s\">" % MARK,
    "<iframe srcdoc='<script>parent.%s<\\script>'>" % MARK,
    "javascript:%s" % MARK,
    "&lt;b&gt;not bold&lt;&#x2f;b&gt;",
    "plain & simple + more",
]


def chromium(*args):
    profile = tempfile.mkdtemp(prefix="depot-chromium-")
    try:
        return subprocess.run(
            ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--user-data-dir=" + profile] + list(args),
            capture_output=True, timeout=180)
    finally:
        shutil.rmtree(profile, ignore_errors=True)


class BrowserTest(unittest.TestCase):
    def test_hostile_names_stay_text(self):
        with harness.Program() as p:
            for name in NAMES:
                key = "/hostile/" + urllib.parse.quote(name, safe="")
                r = curl(p.base + key, "-X", "POST", "--data-binary", "x")
                self.assertEqual(r.status, 200, (name, r.body))
            # A page that really runs a script shows that the check works.
            probe = "<html><body><script>%s</script></body></html>" % MARK
            self.assertEqual(curl(p.base + "/probe/page.html", "-X", "POST",
                                  "--data-binary", probe).status, 200)
            r = chromium("--virtual-time-budget=5000", "--dump-dom", p.base + "/probe/page.html")
            self.assertIn(b'data-pwned="1"', r.stdout, r.stderr[-2000:])

            r = chromium("--virtual-time-budget=5000", "--dump-dom", p.base + "/hostile/")
            dom = r.stdout.decode()
            self.assertIn("Index of /hostile/", dom, r.stderr[-2000:])
            self.assertNotIn('data-pwned="1"', dom)
            self.assertNotIn("<img", dom)
            self.assertNotIn("<svg", dom)
            self.assertNotIn("<iframe", dom)
            self.assertIn('href="#blocked-link"', dom)
            self.assertNotIn('href="javascript:', dom)
            # The names read as text (shortened to 49 characters).
            self.assertIn("&lt;img src=x onerror=", dom)
            self.assertIn("plain &amp; simple + more", dom)

            with tempfile.TemporaryDirectory() as d:
                shot = os.path.join(d, "view.png")
                r = chromium("--virtual-time-budget=5000", "--window-size=1200,800",
                             "--screenshot=" + shot, p.base + "/hostile/")
                self.assertTrue(os.path.exists(shot), r.stderr[-2000:])
                with open(shot, "rb") as f:
                    self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
                self.assertGreater(os.path.getsize(shot), 1000)
            self.assertEqual(p.stop(), 0)


if __name__ == "__main__":
    unittest.main()
