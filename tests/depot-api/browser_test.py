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
            self.assertIn('href="./javascript:', dom)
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

    def test_listing_links_reach_their_items(self):
        names = ["a#b.txt", "q?x.bin", "pct%41.bin", "https:example.bin", "sp ace.bin",
                 "plus+x.bin", "colon:name.bin", "javascript:void(0)"]
        with harness.Program() as p:
            for name in names:
                key = "/links/" + urllib.parse.quote(name, safe="")
                self.assertEqual(curl(p.base + key, "-X", "POST", "--data-binary",
                                      name).status, 200, name)
            # A page of the same server follows every link of the listing as the browser
            # resolves it, and notes what each one gave.
            self.assertEqual(curl(p.base + "/probe/links.html", "-X", "POST", "--data-binary",
                                  LINKS_PROBE).status, 200)
            r = chromium("--virtual-time-budget=10000", "--dump-dom",
                         p.base + "/probe/links.html")
            dom = r.stdout.decode()
            self.assertIn('data-done="%d"' % len(names), dom, r.stderr[-2000:])
            lines = [l for l in dom.split("<pre id=\"result\">")[1].split("</pre>")[0].split("\n")
                     if l]
            self.assertEqual(len(lines), len(names), dom)
            for line in lines:
                self.assertTrue(line.startswith("ok "), line)
            self.assertEqual(p.stop(), 0)


# Loads the listing of /links/ in a frame and fetches each item's link (but the parent's) as
# the browser resolves it: "ok" when it stays on this server and answers the item's own bytes
# (each item holds its name).
LINKS_PROBE = """<html><body><iframe id="f" src="/links/"></iframe><script>
const f = document.getElementById("f");
f.onload = async () => {
  const links = [...f.contentDocument.querySelectorAll("a")]
      .filter(a => a.getAttribute("href") !== "../");
  const out = [];
  for (const a of links) {
    const u = new URL(a.href);
    let ok = u.origin === location.origin && u.search === "" && u.hash === "";
    if (ok) {
      const r = await fetch(a.href);
      ok = r.status === 200 && (await r.text()) === a.textContent;
    }
    out.push((ok ? "ok " : "bad ") + a.getAttribute("href") + " -> " + a.href);
  }
  const pre = document.createElement("pre");
  pre.id = "result";
  pre.textContent = out.join("\\n");
  document.body.appendChild(pre);
  document.body.setAttribute("data-done", String(links.length));
};
</script></body></html>"""


if __name__ == "__main__":
    unittest.main()
