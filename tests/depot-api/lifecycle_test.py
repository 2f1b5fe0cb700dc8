"""Black-box tests of depot-api's command line, log lines, signals, exit statuses, temporary root
and start-up reindex."""
import functools
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import harness
from harness import curl

DEBUG_KEYS = ["corvath_ca_path", "corvath_cert_path", "corvath_files", "corvath_host",
              "corvath_insecure", "corvath_key_path", "corvath_max_bytes", "corvath_namespace",
              "json", "listen_address", "local", "root_path", "verbose"]


def run(args, env=None, timeout=60):
    return subprocess.run([harness.BIN] + args, env=harness.clean_env(env), capture_output=True,
                          timeout=timeout, stdin=subprocess.DEVNULL)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def kv_line(line):
    """The fields of a key=value log line."""
    out = {}
    for m in re.finditer(r'(\w+)=("(?:[^"\\]|\\.)*"|\S*)', line):
        v = m.group(2)
        out[m.group(1)] = json.loads(v) if v.startswith('"') else v
    return out


class CommandLineTest(unittest.TestCase):
    def test_help_and_version(self):
        for flag in ("--help", "-help"):
            r = run([flag])
            self.assertEqual(r.returncode, 0)
            out = r.stdout.decode()
            self.assertIn("depot-api - multi-backend object storage that's like a file server", out)
            for section in ("BUILD DATE:\n", "BUILD USER:\n", "BUILD VERSION:\n"):
                self.assertIn(section, out)
            options = re.findall(r"^   --([a-z-]+)", out, re.M)
            self.assertEqual(options, [
                "verbose", "json", "listen-address", "root-path", "no-local", "corvath-files",
                "corvath-namespace", "corvath-max-bytes", "corvath-host", "corvath-key-path",
                "corvath-cert-path", "corvath-ca-path", "corvath-insecure", "no-reindex",
                "idle-timeout", "header-timeout", "body-timeout", "help", "version"])
            self.assertIn("[$APP_CORVATH_MAX_BYTES]", out)
            self.assertIn("(default: 16777215)", out)
            self.assertIn('(default: ":80")', out)
        r = run(["--version"])
        self.assertEqual((r.returncode, r.stdout.decode()), (0, "depot-api version 1.1.2\n"))

    def test_refused_command_lines(self):
        cases = [
            (["--no-such-option"], {}),
            (["stray"], {}),
            (["--verbose=yes"], {}),
            (["--corvath-max-bytes", "lots"], {}),
            ([], {"APP_JSON": "yes"}),
        ]
        for args, env in cases:
            r = run(args, env)
            self.assertEqual(r.returncode, 1, (args, env))
            lines = r.stderr.decode().strip().splitlines()
            self.assertTrue(lines[-1].startswith("level=fatal msg="), lines)

    def test_no_backends(self):
        port = harness.free_port()
        r = run(["--no-local", "--listen-address", "127.0.0.1:%d" % port])
        self.assertEqual(r.returncode, 1)
        lines = r.stderr.decode().strip().splitlines()
        self.assertTrue(lines[0].startswith('level=info msg="starting depot-api"'), lines)
        self.assertTrue(lines[1].startswith('level=info msg="stopping depot-api"'), lines)
        self.assertEqual(lines[2], 'level=fatal msg="no backends configured"')
        self.assertEqual(len(lines), 3, lines)

    def test_missing_root(self):
        missing = "/nonexistent-depot-root-%d" % os.getpid()
        port = harness.free_port()
        r = run(["--root-path", missing, "--listen-address", "127.0.0.1:%d" % port])
        self.assertEqual(r.returncode, 1)
        last = r.stderr.decode().strip().splitlines()[-1]
        self.assertEqual(last, 'level=fatal msg="lstat %s: no such file or directory"' % missing)
        # Without the reindex it starts, and every request fails in the local store. The answer
        # shows the root as the key space's root; the log line names the folder.
        with harness.Program("--no-reindex", root=missing) as p:
            g = curl(p.base + "/x")
            self.assertEqual((g.status, g.body),
                             (400, b'stat error for path "/": stat /: no such file or directory'))
            self.assertEqual(curl(p.base + "/x", "-X", "POST", "-d", "v").status, 400)
            self.assertEqual(p.stop(), 0)
            logged = [kv_line(l) for l in p.log_lines() if "error" in l]
            self.assertEqual([(l["level"], l["msg"], l["key"]) for l in logged],
                             [("warning", "load error", "/x"), ("warning", "store error", "/x")])
            self.assertTrue(logged[0]["error"].startswith('stat error for path "%s": ' % missing),
                            logged[0])

    def test_listen_address_in_use(self):
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            port = busy.getsockname()[1]
            root = tempfile.mkdtemp(prefix="depot-root-")
            try:
                r = run(["--root-path", root, "--listen-address", "127.0.0.1:%d" % port])
            finally:
                shutil.rmtree(root)
        self.assertEqual(r.returncode, 1)
        msgs = [kv_line(l)["msg"] for l in r.stderr.decode().strip().splitlines()]
        self.assertEqual(msgs, ["starting depot-api", "reindexing local filesystem",
                                "init complete", "stopping depot-api",
                                "listen tcp 127.0.0.1:%d: bind: address already in use" % port])


class LifecycleTest(unittest.TestCase):
    def test_without_options_uses_a_temporary_root(self):
        tmp = tempfile.mkdtemp(prefix="depot-tmp-")
        try:
            port = harness.free_port()
            p = harness.Program(root=None, listen=False, tmpdir=tmp,
                                env={"APP_LISTEN_ADDRESS": "127.0.0.1:%d" % port})
            p.port = port
            p.wait_ready()
            made = os.listdir(tmp)
            self.assertEqual(len(made), 1, made)
            temp_root = os.path.join(tmp, made[0])
            self.assertEqual(curl(p.base + "/k/v", "-X", "POST", "-d", "data").status, 200)
            self.assertTrue(os.path.isfile(os.path.join(temp_root, "k", "v")))
            self.assertEqual(p.stop(signal.SIGTERM), 0)
            lines = [kv_line(l) for l in p.log_lines()]
            self.assertEqual([l["msg"] for l in lines],
                             ["starting depot-api", "reindexing local filesystem",
                              "init complete", "received signal", "stopping depot-api"])
            self.assertEqual(lines[0]["root_path"], "")
            self.assertEqual(sorted(k for k in lines[0] if k not in ("level", "msg")), DEBUG_KEYS)
            self.assertEqual(lines[1]["root_path"], temp_root)
            self.assertEqual(lines[3]["signal"], "terminated")
            self.assertEqual(lines[4]["root_path"], temp_root)
            self.assertIn("duration", lines[4])
            self.assertEqual(os.listdir(tmp), [], "the temporary root is removed")
            p.close()
        finally:
            shutil.rmtree(tmp, ignore_errors=True)

    def test_stop_signals(self):
        for sig, name in ((signal.SIGINT, "interrupt"), (signal.SIGQUIT, "quit")):
            with harness.Program() as p:
                self.assertEqual(p.stop(sig), 0, p.log())
                line = [kv_line(l) for l in p.log_lines() if "received signal" in l]
                self.assertEqual(len(line), 1)
                self.assertEqual(line[0]["signal"], name)

    def test_repeated_stop_signals_change_nothing(self):
        tmp = tempfile.mkdtemp(prefix="depot-tmp-")
        try:
            with harness.Program(root=None, tmpdir=tmp) as p:
                curl(p.base + "/a", "-X", "POST", "-d", "x")
                for _ in range(3):
                    p.send(signal.SIGTERM)
                self.assertEqual(p.wait(), 0, p.log())
                self.assertEqual(sum("received signal" in l for l in p.log_lines()), 1)
                self.assertEqual(os.listdir(tmp), [])
        finally:
            shutil.rmtree(tmp, ignore_errors=True)

    def test_sighup_without_the_appliance_ends_the_process(self):
        with harness.Program() as p:
            p.send(signal.SIGHUP)
            self.assertEqual(p.wait(), -signal.SIGHUP)

    def test_environment_fallbacks(self):
        root = tempfile.mkdtemp(prefix="depot-root-")
        try:
            port = harness.free_port()
            env = {"APP_ROOT_PATH": root, "APP_LISTEN_ADDRESS": "127.0.0.1:1",
                   "APP_CORVATH_MAX_BYTES": "77", "APP_VERBOSE": "True"}
            # The option wins over the environment.
            p = harness.Program("--listen-address", "127.0.0.1:%d" % port, root=None,
                                listen=False, env=env)
            p.port = port
            p.wait_ready()
            first = kv_line(p.log_lines()[0])
            self.assertEqual(first["root_path"], root)
            self.assertEqual(first["listen_address"], "127.0.0.1:%d" % port)
            self.assertEqual(first["corvath_max_bytes"], "77")
            self.assertEqual(first["verbose"], "true")
            self.assertEqual(p.stop(), 0)
            p.close()
        finally:
            shutil.rmtree(root, ignore_errors=True)

    def test_json_layout_and_statistics(self):
        with harness.Program("--json", "--verbose") as p:
            harness.wait_until(lambda: "runtime stats" in p.log(), 30, "runtime stats")
            self.assertEqual(p.stop(), 0)
            entries = [json.loads(l) for l in p.log_lines()]
            for e in entries:
                self.assertTrue({"time", "level", "msg"} <= set(e), e)
                self.assertRegex(e["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$")
            init = [e for e in entries if e["msg"] == "init complete"][0]
            self.assertIsInstance(init["duration"], int)
            stats = [e for e in entries if e["msg"] == "runtime stats"][0]
            self.assertEqual(stats["level"], "debug")
            self.assertRegex(stats["mem_sys"], r"^\d+$")
            self.assertRegex(stats["mem_heap_inuse"], r"^\d+$")
            self.assertIsInstance(stats["mem_num_gc"], int)
            for key in ("mem_total_alloc", "mem_lookups", "mem_mallocs", "mem_frees",
                        "mem_heap_alloc", "mem_heap_sys", "mem_heap_idle", "mem_heap_retained",
                        "mem_heap_released", "mem_heap_objects", "mem_stack_inuse",
                        "mem_stack_sys", "mem_next_gc", "mem_last_gc", "mem_pause_total",
                        "mem_num_forced_gc"):
                self.assertIn(key, stats)
        with harness.Program("--verbose") as p:
            harness.wait_until(lambda: "runtime stats" in p.log(), 30, "runtime stats")
            self.assertEqual(p.stop(), 0)
            stats = kv_line([l for l in p.log_lines() if "runtime stats" in l][0])
            self.assertEqual(stats["level"], "debug")
            self.assertRegex(stats["mem_sys"], r"^\d+(\.\d)? [kMGTPE]?B$")

    def test_startup_reindex(self):
        root = tempfile.mkdtemp(prefix="depot-root-")
        try:
            os.makedirs(os.path.join(root, "a", "c"))
            with open(os.path.join(root, "a", "b.txt"), "wb") as f:
                f.write(b"12345")
            with open(os.path.join(root, "a", "index.json"), "wb") as f:
                f.write(b"{}")
            with open(os.path.join(root, "index.html"), "wb") as f:
                f.write(b"stale")
            crash = os.path.join(root, "a", "c", ".d.tmp-0123456789abcdef")
            with open(crash, "wb") as f:
                f.write(b"left by a crash")
            os.symlink("b.txt", os.path.join(root, "a", "link"))
            with harness.Program(root=root) as p:
                self.assertFalse(os.path.exists(crash))
                idx = json.loads(read(os.path.join(root, "a", "index.json")))
                self.assertEqual(idx["path"], "/a/")
                self.assertEqual(sorted(i["name"] for i in idx["items"]), ["b.txt", "link"])
                top = json.loads(read(os.path.join(root, "index.json")))
                self.assertEqual([i["name"] for i in top["items"]], ["a/"])
                self.assertIn(b"Index of /", read(os.path.join(root, "index.html")))
                self.assertTrue(os.path.exists(os.path.join(root, "a", "index.html")))
                self.assertEqual(p.stop(), 0)
        finally:
            shutil.rmtree(root, ignore_errors=True)

    def test_startup_names_every_leftover_it_removes(self):
        # Files named as a store names its temporary files, copied onto the disk (the API
        # refuses such keys): the start removes the regular ones as a crash's leftovers, and
        # names each in the log; a link of such a name is none of the store's, and stays.
        root = tempfile.mkdtemp(prefix="depot-root-")
        self.addCleanup(shutil.rmtree, root, True)
        os.makedirs(os.path.join(root, "a"))
        with open(os.path.join(root, "a", "kept.txt"), "wb") as f:
            f.write(b"kept")
        leftovers = [os.path.join(root, "a", ".notes.tmp-0123456789abcdef"),
                     os.path.join(root, ".x.tmp-00000000deadbeef")]
        for path in leftovers:
            with open(path, "wb") as f:
                f.write(b"a user's notes")
        link = os.path.join(root, "a", ".link.tmp-0123456789abcdef")
        os.symlink("kept.txt", link)
        with harness.Program(root=root) as p:
            for path in leftovers:
                self.assertFalse(os.path.exists(path), path)
            self.assertTrue(os.path.islink(link))
            idx = json.loads(read(os.path.join(root, "a", "index.json")))
            self.assertEqual([i["name"] for i in idx["items"]], ["kept.txt"])
            self.assertEqual(p.stop(), 0)
            lines = [kv_line(l) for l in p.log_lines()]
        removed = [l for l in lines if l.get("msg") == "removed temporary file"]
        self.assertEqual(sorted(l["path"] for l in removed), sorted(leftovers))
        self.assertEqual({l["level"] for l in removed}, {"warning"})
        kept = [l for l in lines if l.get("path") == link]
        self.assertEqual([l["msg"] for l in kept], ["file not indexed"], lines)
        self.assertIn("key of a temporary file", kept[0]["error"])

    def test_startup_reindex_of_more_files_than_one_pass_takes(self):
        # Some thousands of files in three levels of folders, a few stored at each level, names
        # equal in natural order, one folder with a stale entry: every folder's index.json is
        # byte for byte what updates of the files one after another in the walk's order leave,
        # with each folder listed in its parent by the sum of its sizes and the time of the
        # file the walk read last below it; every folder has its view.
        shm = "/dev/shm" if os.path.isdir("/dev/shm") else None
        root = tempfile.mkdtemp(prefix="depot-root-", dir=shm)
        self.addCleanup(shutil.rmtree, root, True)
        names = ["f%d" % i for i in range(24)] + ["photo7.jpg", "photo007.jpg", "x07", "x7"]
        clock = [1700000000000000000]
        files = []

        def put(rel, data):
            files.append(rel)
            with open(os.path.join(root, rel), "wb") as f:
                f.write(data)
            # Times that do not grow in the walk's order: a folder's entry takes the time of
            # the file read last below it, not the newest.
            clock[0] += 7919000 if len(data) % 2 else -3000000
            os.utime(os.path.join(root, rel), ns=(clock[0], clock[0]))

        for a in range(5):
            for b in range(6):
                for c in range(5):
                    d = "a%d/b%d/c%d" % (a, b, c)
                    os.makedirs(os.path.join(root, d))
                    for i, n in enumerate(names):
                        put(os.path.join(d, n), b"x" * ((a + b + c + i) % 13))
                put("a%d/b%d/top" % (a, b), b"level two")
            put("a%d/photo07.jpg" % a, b"level one")
        put("readme", b"root")
        stale = {"path": "/a2/b3/c1/", "items": [{"name": "gone", "size": 1000, "modified": 5}]}
        with open(os.path.join(root, "a2/b3/c1/index.json"), "w") as f:
            json.dump(stale, f)

        def natural_cmp(a, b):
            ra, rb = re.findall(r"[0-9]+|[^0-9]+", a), re.findall(r"[0-9]+|[^0-9]+", b)
            for x, y in zip(ra, rb):
                if x.isdigit() and y.isdigit():
                    x, y = int(x), int(y)
                if x != y:
                    return -1 if x < y else 1
            if len(ra) != len(rb):
                return -1 if len(ra) < len(rb) else 1
            return (a > b) - (a < b)

        def model(rel):
            """The folder's document, its size and the time of the file walked last in it."""
            path = os.path.join(root, rel)
            items = {i["name"]: (i["size"], i["modified"])
                     for i in (stale["items"] if "/" + rel == stale["path"] else [])}
            last = None
            for n in sorted(os.listdir(path)):
                if n in ("index.json", "index.html"):
                    continue
                if os.path.isdir(os.path.join(path, n)):
                    sub = model(rel + n + "/")
                    items[n + "/"] = sub[1:]
                    last = sub[2]
                else:
                    st = os.stat(os.path.join(path, n))
                    items[n] = (st.st_size, st.st_mtime_ns)
                    last = st.st_mtime_ns
            order = sorted(items, key=functools.cmp_to_key(natural_cmp))
            listed = [{"name": n, "size": items[n][0], "modified": items[n][1]} for n in order]
            docs[rel] = json.dumps({"path": "/" + rel, "items": listed},
                                   separators=(",", ":")) + "\n"
            return docs[rel], sum(v[0] for v in items.values()), last

        docs = {}
        model("")
        self.assertGreater(len(files), 4096)
        p = harness.Program(root=root, wait_ready=False)
        self.addCleanup(p.close)
        p.wait_ready(timeout=300)
        for rel, doc in docs.items():
            self.assertEqual(read(os.path.join(root, rel, "index.json")).decode(), doc, rel)
            view = read(os.path.join(root, rel, "index.html")).decode()
            self.assertIn("<h1>Index of /%s</h1>" % rel, view, rel)
            listed = re.findall(r'^<a href="[^"]*">([^<]*)</a> ', view, re.M)
            self.assertEqual(listed, [i["name"] for i in json.loads(doc)["items"]], rel)
        self.assertEqual(p.stop(), 0)

    def test_threads_do_not_grow_with_connections(self):
        with harness.Program() as p:
            curl(p.base + "/warm", "-X", "POST", "-d", "x")
            before = p.thread_count()
            socks = []
            try:
                for _ in range(200):
                    s = socket.create_connection(("127.0.0.1", p.port), timeout=20)
                    s.sendall(b"GET /warm HTTP/1.1\r\nHost: x\r\n\r\n")
                    socks.append(s)
                for s in socks:
                    st, _, body = harness.read_response(s)
                    self.assertEqual((st, body), (200, b"x"))
                self.assertEqual(p.thread_count(), before)
            finally:
                for s in socks:
                    s.close()
            self.assertEqual(p.stop(), 0)


if __name__ == "__main__":
    unittest.main()
