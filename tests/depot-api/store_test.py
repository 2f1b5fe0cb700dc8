"""Black-box tests of depot-api's local store under hostile conditions: an unusable TMPDIR, index
writes that fail, named pipes under the root, uploads that fail deep below the root, keys a
thousand folders deep."""
import concurrent.futures
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import unittest

import harness
import program
from harness import curl


def read(path):
    with open(path, "rb") as f:
        return f.read()


def tree(folder):
    """Every path below folder, relative to it, sorted (links not followed; a folder that goes
    meanwhile is left out, as os.walk does). Without recursion: a tree may be a thousand folders
    deep."""
    out = []
    todo = [""]
    while todo:
        rel = todo.pop()
        try:
            with os.scandir(os.path.join(folder, rel)) as entries:
                for e in entries:
                    path = os.path.join(rel, e.name)
                    out.append(path)
                    if e.is_dir(follow_symlinks=False):
                        todo.append(path)
        except OSError:
            continue
    return sorted(out)


class StoreTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="depot-root-")

    def tearDown(self):
        # rm, as shutil.rmtree recurses once per folder and a tree may be a thousand deep.
        subprocess.run(["rm", "-rf", "--", self.root], check=False)

    def path(self, rel):
        return os.path.join(self.root, rel)

    def strace_while(self, pid, fn, *args):
        """What strace, with args, writes while it follows every thread of pid and fn runs."""
        out = os.path.join(self.root, "..", os.path.basename(self.root) + ".strace")
        tracer = subprocess.Popen(["strace", "-f", "-o", out] + list(args) + ["-p", str(pid)],
                                  stderr=subprocess.DEVNULL)
        try:
            def traced():
                for task in os.listdir("/proc/%d/task" % pid):
                    with open("/proc/%d/task/%s/status" % (pid, task)) as f:
                        if "TracerPid:\t0\n" in f.read():
                            return False
                return True
            harness.wait_until(traced, 60, "strace to attach")
            fn()
        finally:
            tracer.send_signal(signal.SIGINT)
            tracer.wait(timeout=120)
        with open(out) as f:
            text = f.read()
        os.unlink(out)
        return text

    def post(self, p, key, data, *args):
        return curl(p.base + key, "-X", "POST", "--path-as-is", "--data-binary", "@-", *args,
                    data=data)

    def test_stores_need_no_temporary_folder(self):
        # TMPDIR names a file: nothing can be created below it.
        fd, not_a_folder = tempfile.mkstemp(prefix="depot-tmpdir-")
        os.close(fd)
        try:
            with harness.Program(root=self.root, tmpdir=not_a_folder) as p:
                body = os.urandom(3 << 20)
                for key, data in (("/a/small", b"12345"), ("/a/large", body)):
                    r = self.post(p, key, data)
                    self.assertEqual((r.status, r.body), (200, b"OK"), key)
                    self.assertEqual(curl(p.base + key).body, data, key)
                idx = json.loads(read(self.path("a/index.json")))
                self.assertEqual({i["name"]: i["size"] for i in idx["items"]},
                                 {"small": 5, "large": len(body)})
                self.assertNotIn("index write error", p.log())
                self.assertEqual(p.stop(), 0)
        finally:
            os.unlink(not_a_folder)

    def test_a_failed_index_write_is_logged(self):
        # A folder where the index document belongs: writing the index fails.
        os.makedirs(self.path("w/index.json/in-the-way"))
        with harness.Program(root=self.root) as p:
            r = self.post(p, "/w/x", b"stored")
            self.assertEqual((r.status, r.body), (200, b"OK"))
            self.assertEqual(read(self.path("w/x")), b"stored")
            harness.wait_until(lambda: "index write error" in p.log(), 20, "the log line")
            line = [l for l in p.log_lines() if "index write error" in l][0]
            self.assertIn("level=error", line)
            self.assertIn("key=/w/index.json", line)
            self.assertIn(self.path("w/index.json"), line)
            self.assertEqual(p.stop(), 0)

    def test_files_that_are_not_regular_block_nothing(self):
        os.makedirs(self.path("p"))
        os.mkfifo(self.path("p/fifo"))
        os.makedirs(self.path("q"))
        os.mkfifo(self.path("q/index.json"))
        with open(self.path("q/x.txt"), "wb") as f:
            f.write(b"x")
        os.makedirs(self.path("r"))
        with open(self.path("r/y.txt"), "wb") as f:
            f.write(b"yy")
        # The start-up reindex passes over the pipes.
        with harness.Program(root=self.root) as p:
            idx = json.loads(read(self.path("r/index.json")))
            self.assertEqual([i["name"] for i in idx["items"]], ["y.txt"])
            for key in ("/p/fifo", "/q/index.json"):
                r = curl(p.base + key, "--max-time", "20")
                self.assertEqual(r.status, 400, key)
                self.assertEqual(r.body, b"open " + key.encode() + b": not a regular file", key)
            # The update task is free: a store beside the pipe is answered, and one elsewhere
            # is indexed.
            self.assertEqual(self.post(p, "/q/z", b"z").status, 200)
            self.assertEqual(self.post(p, "/s/t", b"t").status, 200)
            idx = json.loads(read(self.path("s/index.json")))
            self.assertEqual([i["name"] for i in idx["items"]], ["t"])
            self.assertEqual(p.stop(), 0)

    def test_a_failed_upload_removes_the_folders_it_made(self):
        with harness.Program(root=self.root) as p:
            self.assertEqual(self.post(p, "/keep/x", b"x").status, 200)
            os.makedirs(self.path("keep/empty"))
            before = tree(self.path("keep"))

            # Too long for the file system's path limit: the store fails after making many
            # folders.
            deep = "/keep/empty/" + ("d" * 100 + "/") * 42 + "x"
            r = self.post(p, deep, b"deep")
            self.assertEqual(r.status, 400)
            self.assertIn(b"file name too long", r.body)
            self.assertEqual(tree(self.path("keep")), before)

            # The client goes mid-upload of a new key some folders down.
            with socket.create_connection(("127.0.0.1", p.port), timeout=20) as s:
                s.sendall(b"POST /keep/new/a/b/obj HTTP/1.1\r\nHost: x\r\n"
                          b"Content-Length: 10485760\r\n\r\n" + os.urandom(1 << 20))
                harness.wait_until(lambda: os.path.isdir(self.path("keep/new/a/b")), 20,
                                   "the upload's folders")
            harness.wait_until(lambda: tree(self.path("keep")) == before, 20,
                               "the upload's folders to go")
            self.assertEqual(curl(p.base + "/keep/x").body, b"x")
            self.assertEqual(p.stop(), 0)

    def test_a_key_a_thousand_folders_deep_is_answered(self):
        with harness.Program(root=self.root) as p:
            key = "/" + "d/" * 1000 + "deep.txt"
            # Every folder's index is written before the answer: give it time on a slow disk.
            r = curl(p.base + key, "-X", "POST", "--data-binary", "@-", data=b"deep",
                     timeout=400)
            self.assertEqual((r.status, r.body), (200, b"OK"))
            self.assertEqual(read(self.path(key[1:])), b"deep")
            self.assertEqual(curl(p.base + key).body, b"deep")
            idx = json.loads(read(self.path("d/index.json")))
            self.assertEqual(idx["items"][0]["name"], "d/")
            self.assertEqual(idx["items"][0]["size"], 4)
            # The server serves on.
            r = self.post(p, "/after", b"after")
            self.assertEqual((r.status, r.body), (200, b"OK"))
            self.assertEqual(curl(p.base + "/after").body, b"after")
            self.assertEqual(p.stop(), 0)


    def test_deep_keys_at_once_leave_the_root_as_it_was(self):
        with harness.Program(root=self.root) as p:
            self.assertEqual(self.post(p, "/keep/x", b"x").status, 200)
            before = tree(self.root)
            # Too long for the file system's path limit: refused before a folder is made.
            deep = "/a" * 3000
            # Short enough to be made, but every upload is cut off by its client: the uploads
            # share all their folders, and whichever fails last removes them.
            made = "/c" + "/d" * 1000
            folder = self.path(made[1:])
            socks = []
            try:
                with concurrent.futures.ThreadPoolExecutor(8) as pool:
                    refused = [pool.submit(self.post, p, deep + "/x%d" % i, b"deep")
                               for i in range(8)]
                    for i in range(8):
                        s = socket.create_connection(("127.0.0.1", p.port), timeout=60)
                        socks.append(s)
                        s.sendall(b"POST %s/x%d HTTP/1.1\r\nHost: x\r\n"
                                  b"Content-Length: 10485760\r\n\r\n" % (made.encode(), i)
                                  + b"y" * 1000)
                    for f in refused:
                        r = f.result()
                        self.assertEqual(r.status, 400)
                        self.assertIn(b"file name too long", r.body)
                harness.wait_until(
                    lambda: os.path.isdir(folder) and
                    len([n for n in os.listdir(folder) if ".tmp-" in n]) == 8,
                    120, "the uploads under way")
            finally:
                for s in socks:
                    s.close()
            harness.wait_until(lambda: tree(self.root) == before, 120, "the folders to go")
            self.assertEqual(p.stop(), 0)
        # The start-up reindex finds nothing more.
        with harness.Program(root=self.root) as p:
            self.assertEqual(curl(p.base + "/keep/x").body, b"x")
            self.assertEqual(tree(self.root), before)
            self.assertEqual(p.stop(), 0)

    def test_a_key_half_a_million_folders_deep_is_refused_at_little_cost(self):
        def cpu(pid):
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

        with harness.Program(root=self.root) as p:
            self.assertEqual(self.post(p, "/keep/x", b"x").status, 200)
            before = tree(self.root)
            key = b"/a" * 500000
            start = cpu(p.proc.pid)
            with socket.create_connection(("127.0.0.1", p.port), timeout=120) as s:
                s.sendall(b"POST " + key + b" HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n"
                          b"deep")
                status, _, body = harness.read_response(s)
            used = cpu(p.proc.pid) - start
            self.assertEqual(status, 400)
            self.assertIn(b"file name too long", body)
            # About 0.2 s under the sanitizers on an idle machine (the walk that copied the
            # prefix at every level took minutes); the bound leaves room for a loaded one.
            self.assertLess(used, 1.5, "CPU seconds for the refusal")
            self.assertEqual(tree(self.root), before)
            # The server serves on.
            self.assertEqual(self.post(p, "/after", b"after").status, 200)
            self.assertEqual(p.stop(), 0)

    def test_a_deep_key_costs_each_folder_what_a_shallow_one_does(self):
        if shutil.which("strace") is None:
            self.skipTest("no strace")

        def syscalls(pid, fn):
            """How many system calls the program made while fn ran."""
            summary = self.strace_while(pid, fn, "-c")
            total = [l for l in summary.splitlines() if l.split()[-1:] == ["total"]]
            self.assertEqual(len(total), 1, summary)
            return int(total[0].split()[3])

        with harness.Program(root=self.root) as p:
            # The deepest key whose folders' views still fit the file system's path limit.
            limit = os.pathconf(self.root, "PC_PATH_MAX")
            levels = {"/shallow": 20,
                      "/deep": (limit - 1 - len(self.root) - len("/deep/index.html")) // 2}
            per_folder = {}
            for top, n in levels.items():
                key = top + "/a" * n + "/f"

                def post():
                    r = self.post(p, key, b"x", "--max-time", "600")
                    self.assertEqual((r.status, r.body), (200, b"OK"))
                # The key's folders and the root each have their documents written.
                per_folder[top] = syscalls(p.proc.pid, post) / (n + 2)
                deepest = self.path(key[1:-1])
                self.assertEqual(json.loads(read(deepest + "index.json"))["items"][0]["name"],
                                 "f")
                self.assertTrue(os.path.exists(deepest + "index.html"))
            names = [i["name"] for i in json.loads(read(self.path("index.json")))["items"]]
            self.assertEqual(names, ["deep/", "shallow/"])
            # About the same per folder (when each document was opened by a walk from the root,
            # one folder at a time, the deepest key made a hundred times as many per folder).
            self.assertLess(per_folder["/deep"], 2 * per_folder["/shallow"], per_folder)
            self.assertEqual(p.stop(), 0)

    def test_a_deep_key_costs_each_folder_the_cpu_a_shallow_one_does(self):
        with harness.Program(root=self.root) as p:
            # The deepest key whose folders' views still fit the file system's path limit,
            # beside a key 190 folders deep, in turn.
            limit = os.pathconf(self.root, "PC_PATH_MAX")
            levels = {"s": 190, "d": (limit - 1 - len(self.root) - len("/d0-0/index.html")) // 2}
            keys = {"s": 5, "d": 1}  # as many shallow keys as make half the deep one's folders
            per_level = {top: [] for top in levels}
            # Five rounds: on a loaded machine the least of three still came out at 1.6 once.
            for run in range(5):
                for top, n in levels.items():
                    before = program.cpu_seconds(p.proc.pid)
                    for k in range(keys[top]):
                        key = "/%s%d-%d" % (top, run, k) + "/q" * n + "/f"
                        r = self.post(p, key, b"x", "--max-time", "600")
                        self.assertEqual((r.status, r.body), (200, b"OK"))
                        deepest = self.path(key[1:-1])
                        self.assertEqual(
                            json.loads(read(deepest + "index.json"))["items"][0]["name"], "f")
                    # The keys' folders and the root each have their documents written.
                    used = program.cpu_seconds(p.proc.pid) - before
                    per_level[top].append(used / (keys[top] * (n + 2)))
            # About the same per folder, the least of five against the least of five (when
            # each document's folder was opened by its whole path, ten times the depth cost each
            # folder over twice as much).
            best = {top: min(v) for top, v in per_level.items()}
            self.assertLess(best["d"], 1.5 * best["s"], per_level)
            self.assertEqual(p.stop(), 0)

    def test_a_store_through_a_link_to_another_uploads_new_folder_makes_it_durable(self):
        if shutil.which("strace") is None:
            self.skipTest("no strace")
        os.makedirs(self.path("real"))
        with harness.Program(root=self.root) as p:
            with socket.create_connection(("127.0.0.1", p.port), timeout=60) as s:
                # An upload under way makes real/new; an operator's link leads to it.
                s.sendall(b"POST /real/new/x HTTP/1.1\r\nHost: x\r\n"
                          b"Content-Length: 10485760\r\n\r\n" + b"x" * 1000)
                new = self.path("real/new")
                harness.wait_until(
                    lambda: os.path.isdir(new) and any(".tmp-" in n for n in os.listdir(new)),
                    20, "the upload under way")
                os.symlink("real/new", self.path("L"))

                def post():
                    r = self.post(p, "/L/y", b"y")
                    self.assertEqual((r.status, r.body), (200, b"OK"))
                # Before its answer the store syncs the folder that holds the new folder's name
                # (the index update syncs only L, the new folder, and the root).
                trace = self.strace_while(p.proc.pid, post, "-y", "-e", "trace=fsync")
                synced = re.findall(r"fsync\(\d+<([^>]*)>\)", trace)
                self.assertIn(self.path("real"), synced, trace)
            # The upload is cut off: its folder stays, with the other store's object.
            harness.wait_until(lambda: not any(".tmp-" in n for n in os.listdir(new)), 20,
                               "the cut upload's end")
            self.assertEqual(curl(p.base + "/L/y").body, b"y")
            self.assertEqual(sorted(os.listdir(new)), ["index.html", "index.json", "y"])
            self.assertEqual(p.stop(), 0)

    def test_a_delete_below_an_operators_link_leaves_the_link(self):
        # root/L -> ../ext, a folder outside the root with a file and no index document;
        # root/D -> a link to nowhere; root/F -> ../ext/e.txt.
        ext = tempfile.mkdtemp(prefix="depot-ext-")
        self.addCleanup(shutil.rmtree, ext, True)
        with open(os.path.join(ext, "e.txt"), "wb") as f:
            f.write(b"outside")
        to_ext = os.path.relpath(ext, self.root)
        os.symlink(to_ext, self.path("L"))
        os.symlink("nowhere", self.path("D"))
        os.symlink(os.path.join(to_ext, "e.txt"), self.path("F"))
        with harness.Program(root=self.root) as p:
            self.assertEqual(self.post(p, "/keep", b"k").status, 200)
            # A key that does not exist, below each link: the folder its update takes for
            # empty is a link, which stays.
            for key, link in (("/L/nothing.txt", "L"), ("/D/nothing.txt", "D"),
                              ("/D/x/nothing.txt", "D")):
                r = curl(p.base + key, "-X", "DELETE")
                self.assertEqual((r.status, r.body), (200, b"OK"), key)
                self.assertTrue(os.path.islink(self.path(link)), key)
            self.assertEqual(curl(p.base + "/L/e.txt").body, b"outside")
            self.assertEqual(os.listdir(ext), ["e.txt"])
            # A key that is itself a link to a file: its delete removes the link, not the file.
            r = curl(p.base + "/F", "-X", "DELETE")
            self.assertEqual((r.status, r.body), (200, b"OK"))
            self.assertFalse(os.path.lexists(self.path("F")))
            self.assertEqual(read(os.path.join(ext, "e.txt")), b"outside")
            # A stored file's delete deletes it, and its emptied folder.
            self.assertEqual(self.post(p, "/a/b", b"b").status, 200)
            self.assertEqual(curl(p.base + "/a/b", "-X", "DELETE").status, 200)
            self.assertFalse(os.path.lexists(self.path("a")))
            self.assertEqual(p.stop(), 0)

if __name__ == "__main__":
    unittest.main()
