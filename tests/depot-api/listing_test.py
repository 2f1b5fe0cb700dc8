"""Black-box tests of depot-api's folder listings against what is stored: names whose digit runs
do not all fit 64 bits, deleted, stored again and listed again after a restart, over one kept
connection (some hundreds of requests a run); names copied onto the disk that the API cannot
address, over four starts."""
import http.client
import itertools
import json
import os
import re
import shutil
import tempfile
import unittest
import urllib.parse

import harness

# One line of a view: the link, the shown name, the blanks, the time and the size.
VIEW_LINE = re.compile(r'^<a href="([^"]*)">([^<]*)</a> +\d\d-\w{3}-\d{4} \d\d:\d\d:\d\d +(\d+)$')


class ListingTest(unittest.TestCase):
    # The listing's order: by value, a run that does not fit 64 bits after every one that does.
    ORDER = ["photo-3.jpg", "photo-9.jpg", "photo-10.jpg", "photo-20261217041126123456.jpg"]

    def setUp(self):
        # In memory where the system has it: every store syncs its file and its folder.
        shm = "/dev/shm" if os.path.isdir("/dev/shm") else None
        self.root = tempfile.mkdtemp(prefix="depot-root-", dir=shm)
        self.addCleanup(shutil.rmtree, self.root, True)

    def start(self):
        p = harness.Program(root=self.root)
        self.addCleanup(p.close)
        self.conn = http.client.HTTPConnection("127.0.0.1", p.port, timeout=60)
        self.addCleanup(self.conn.close)
        return p

    def call(self, method, key, body=None):
        self.conn.request(method, key, body=body)
        r = self.conn.getresponse()
        return r.status, r.read()

    def check_listed(self, folder, stored, what, order=None):
        """The folder's index.json and view list exactly the stored names (name -> bytes), in
        order (ORDER unless given), with their sizes; each link reads its object; the folder
        above lists the folder with the sum of the sizes."""
        want = [(name, len(stored[name])) for name in order or self.ORDER if name in stored]
        status, body = self.call("GET", folder + "index.json")
        self.assertEqual(status, 200, what)
        doc = json.loads(body)
        self.assertEqual([(i["name"], i["size"]) for i in doc["items"]], want, what)

        status, body = self.call("GET", folder)
        self.assertEqual(status, 200, what)
        lines = body.decode().split("\n")
        first = lines.index('<h1>Index of %s</h1><hr><pre><a href="../">../</a>' % folder)
        last = lines.index("</pre><hr></body>")
        rows = [VIEW_LINE.match(line) for line in lines[first + 1:last]]
        self.assertNotIn(None, rows, (what, lines))
        self.assertEqual([(urllib.parse.unquote(m[1]), int(m[3])) for m in rows], want, what)
        self.assertEqual([m[2] for m in rows], [name for name, _ in want], what)
        for m in rows:
            target = urllib.parse.urljoin(folder, m[1])
            self.assertEqual(self.call("GET", target), (200, stored[m[2]]), (what, target))

        status, body = self.call("GET", "/index.json")
        self.assertEqual(status, 200, what)
        sizes = {i["name"]: i["size"] for i in json.loads(body)["items"]}
        self.assertEqual(sizes.get(folder.strip("/") + "/"), sum(map(len, stored.values())), what)

    def test_names_beyond_64_bits_are_listed_as_stored(self):
        # Every order of the four stores, each in a folder of its own: where an item goes depends
        # on the items stored before it.
        orders = list(itertools.permutations(self.ORDER))
        stored = {"/photos-%02d/" % i: {} for i in range(len(orders))}

        def store(folder, name, data):
            self.assertEqual(self.call("POST", folder + name, data), (200, b"OK"), folder + name)
            stored[folder][name] = data

        def check_all(what):
            for folder, names in stored.items():
                self.check_listed(folder, names, "%s %s" % (folder, what))

        p = self.start()
        for folder, order in zip(stored, orders):
            for name in order:
                store(folder, name, name.encode())
        check_all("stored")

        for folder in stored:
            self.assertEqual(self.call("DELETE", folder + "photo-10.jpg"), (200, b"OK"), folder)
            del stored[folder]["photo-10.jpg"]
            self.assertEqual(self.call("GET", folder + "photo-10.jpg")[0], 404, folder)
            # The folder above keeps its entry for a folder that still has items: a store brings
            # it up to date.
            store(folder, "photo-20261217041126123456.jpg", b"stored again")
        check_all("deleted, one stored again")

        for folder in stored:
            store(folder, "photo-10.jpg", b"back")
        check_all("the deleted one stored again")
        self.conn.close()
        self.assertEqual(p.stop(), 0)

        # The start-up reindex goes over every file again.
        p = self.start()
        check_all("after a restart")
        self.conn.close()
        self.assertEqual(p.stop(), 0)

    def test_names_equal_in_natural_order_have_one_order(self):
        # photo7.jpg and photo007.jpg are equal in value: stored in both orders, in two folders,
        # they are listed in one order, and a restart's reindex, which reads them in the order
        # of their bytes, leaves each folder's documents and the view's tag as they were.
        names = ["photo7.jpg", "photo007.jpg"]
        folders = {"/eq-a/": names, "/eq-b/": names[::-1]}
        p = self.start()
        for folder, order in folders.items():
            for name in order:
                self.assertEqual(self.call("POST", folder + name, b"same"), (200, b"OK"))

        def documents(folder):
            self.conn.request("GET", folder)
            r = self.conn.getresponse()
            view = r.read()
            self.assertEqual(r.status, 200, folder)
            status, doc = self.call("GET", folder + "index.json")
            self.assertEqual(status, 200, folder)
            return doc, view, r.getheader("ETag")

        before = {folder: documents(folder) for folder in folders}
        for folder, (doc, view, tag) in before.items():
            self.assertEqual([i["name"] for i in json.loads(doc)["items"]],
                             ["photo007.jpg", "photo7.jpg"], folder)
            self.assertTrue(tag, folder)
        self.conn.close()
        self.assertEqual(p.stop(), 0)

        p = self.start()
        for folder in folders:
            self.assertEqual(documents(folder), before[folder], folder)
        self.conn.close()
        self.assertEqual(p.stop(), 0)

    def test_names_the_api_cannot_address_stay_out_of_the_listing(self):
        # Beside an object stored through the API, files copied onto the disk: one of a Latin-1
        # name (as old archives hold), a folder of a Latin-1 name with a file in it, and one of
        # a UTF-8 name. The API refuses keys that are not UTF-8, so the first two are left out
        # of every listing, with one warning each at every start, and the sizes above count
        # only what is listed; the UTF-8 one is listed once and read through its link. Every
        # start leaves the same documents.
        p = self.start()
        self.assertEqual(self.call("POST", "/old/kept.txt", b"stored through the api"),
                         (200, b"OK"))
        self.conn.close()
        self.assertEqual(p.stop(), 0)
        folder = os.path.join(self.root.encode(), b"old")
        latin1 = os.path.join(folder, b"caf\xe9.txt")
        with open(latin1, "wb") as f:
            f.write(b"thirteen byte")
        os.mkdir(os.path.join(folder, b"d\xe9j\xe0"))
        with open(os.path.join(folder, b"d\xe9j\xe0", b"inner.txt"), "wb") as f:
            f.write(b"inside a Latin-1 folder")
        with open(os.path.join(folder, "café.txt".encode()), "wb") as f:
            f.write(b"a UTF-8 name")
        stored = {"café.txt": b"a UTF-8 name", "kept.txt": b"stored through the api"}
        before = None
        for start in range(1, 5):
            what = "start %d" % start
            p = self.start()
            self.check_listed("/old/", stored, what, order=["café.txt", "kept.txt"])
            status, body = self.call("GET", "/index.json")
            self.assertEqual([i["name"] for i in json.loads(body)["items"]], ["old/"], what)
            docs = [self.call("GET", key)[1] for key in ("/old/index.json", "/index.json")]
            self.assertEqual(docs, before or docs, what)
            before = docs
            warnings = [line for line in p.log_lines() if "not indexed" in line]
            self.assertEqual(len(warnings), 2, (what, warnings))
            self.assertIn('msg="file not indexed"', warnings[0], what)
            self.assertIn('path="%s/old/caf\\xe9.txt"' % self.root, warnings[0], what)
            self.assertIn("key that is not UTF-8", warnings[0], what)
            self.assertIn('msg="folder not indexed"', warnings[1], what)
            self.assertIn('path="%s/old/d\\xe9j\\xe0"' % self.root, warnings[1], what)
            self.conn.close()
            self.assertEqual(p.stop(), 0)
        # Nothing was removed.
        with open(latin1, "rb") as f:
            self.assertEqual(f.read(), b"thirteen byte")


if __name__ == "__main__":
    unittest.main()
