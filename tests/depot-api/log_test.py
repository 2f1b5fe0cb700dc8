"""Black-box tests of what callers' requests cost depot-api's log: a refused key of any length
is quoted in a line of a few KiB, in both layouts, escapes counted; and a long error keeps its
reason."""
import concurrent.futures
import json
import os
import re
import shutil
import socket
import tempfile
import unittest

import harness


class LogTest(unittest.TestCase):
    def refuse(self, p, key):
        with socket.create_connection(("127.0.0.1", p.port), timeout=120) as s:
            s.sendall(b"POST " + key + b" HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n"
                      b"deep")
            status, _, body = harness.read_response(s)
        return status, body

    def refuse_50(self, key, args):
        """Runs a program with args, has it refuse key 50 times (400, the path limit's reason),
        stops it, checks that its log grew by at most 1 MiB, and gives its log lines."""
        with harness.Program(*args) as p:
            before = os.path.getsize(p.log_path)
            with concurrent.futures.ThreadPoolExecutor(4) as pool:
                answers = list(pool.map(lambda _: self.refuse(p, key), range(50)))
            for status, body in answers:
                self.assertEqual(status, 400)
                self.assertIn(b"file name too long", body)
            self.assertEqual(p.stop(), 0)
            grown = os.path.getsize(p.log_path) - before
            self.assertLessEqual(grown, 1 << 20, "bytes of log for 50 refusals")
            return p.log_lines()

    def test_refused_deep_keys_cost_the_log_a_few_kib_each(self):
        # 400,000 levels: 800 kB, inside the head limit, far past the file system's path limit.
        key = b"/a" * 400000
        for args in ((), ("--json",)):
            with self.subTest(args=args):
                log = self.refuse_50(key, args)
                # Each refusal still has its warning, with the key's start and the mark that
                # says how much of the key was left out.
                lines = [l for l in log if "/a/a/a/a" in l]
                self.assertEqual(len(lines), 50, [l[:200] for l in lines[:3]])
                for line in lines:
                    if args:
                        entry = json.loads(line)
                        self.assertEqual(entry["level"], "warning")
                        self.assertTrue(entry["key"].startswith("/a/a/a/a"), entry["key"][:80])
                        text = entry["key"]
                    else:
                        self.assertTrue(line.startswith("level=warning "), line[:80])
                        self.assertIn(' key="/a/a/a/a', line)
                        text = line[line.index(' key="'):]
                    cut = re.search(r"\.\.\.\[cut (\d+) bytes\]", text)
                    self.assertIsNotNone(cut, text[-200:])
                    self.assertGreater(int(cut.group(1)), 790000)

    def test_refused_keys_of_escaped_bytes_cost_the_log_a_few_kib_each(self):
        # Each \x01 is written as an escape of four bytes (text) or six (JSON); the key is as
        # long as the head limit lets it be sent percent-escaped (340,000 bytes, 1 MB sent).
        key = b"/" + b"%01" * 340000
        for args in ((), ("--json",)):
            with self.subTest(args=args):
                log = self.refuse_50(key, args)
                # Each warning keeps the key's start and end, and the error its reason.
                lines = [l for l in log if "store error" in l]
                self.assertEqual(len(lines), 50, [l[:200] for l in lines[:3]])
                for line in lines:
                    if args:
                        entry = json.loads(line)
                        key_text, error = entry["key"], entry["error"]
                    else:
                        key_text = re.search(r' key="([^"]*)"', line).group(1)
                        error = re.search(r' error="([^"]*)"', line).group(1)
                    one = r"(\\x01|\x01)+"  # the escape as the text layout writes it, or the byte
                    self.assertRegex(key_text, "^/" + one + r"\.\.\.\[cut \d+ bytes\]" + one + "$",
                                     key_text[:100])
                    self.assertTrue(error.endswith(": file name too long"), error[-100:])


class DeepRootTest(unittest.TestCase):
    def test_the_fatal_line_of_a_chain_past_the_path_limit_names_its_reason(self):
        # A chain of folders whose path is longer than the file system's limit: the start's walk
        # fails on it, and its fatal line ends with the reason after the path.
        parent = tempfile.mkdtemp(prefix="depot-deep-")
        root = os.path.join(parent, "root")
        os.mkdir(root)
        levels = os.pathconf(root, "PC_PATH_MAX") // 2 + 100
        fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
        try:
            for _ in range(levels):
                os.mkdir("a", dir_fd=fd)
                below = os.open("a", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
                os.close(fd)
                fd = below
        finally:
            os.close(fd)
        try:
            with harness.Program(root=root, wait_ready=False) as p:
                self.assertEqual(p.wait(), 1, p.log()[-2000:])
                fatal = [l for l in p.log_lines() if l.startswith("level=fatal ")]
                self.assertEqual(len(fatal), 1, p.log()[-2000:])
                self.assertIn("lstat " + root + "/a/a/a/", fatal[0])
                self.assertTrue(fatal[0].endswith(': file name too long"'), fatal[0][-200:])
                self.assertLessEqual(len(fatal[0]), 4200)
        finally:
            remove_chain(root)
            shutil.rmtree(parent)


def remove_chain(root):
    """Removes a chain of folders named "a" below root, however deep, one level at a time: the
    second level moves up beside the first, which is then empty."""
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        while True:
            try:
                os.rename("a/a", "next", src_dir_fd=fd, dst_dir_fd=fd)
            except FileNotFoundError:
                break
            os.rmdir("a", dir_fd=fd)
            os.rename("next", "a", src_dir_fd=fd, dst_dir_fd=fd)
        try:
            os.rmdir("a", dir_fd=fd)
        except FileNotFoundError:
            pass
    finally:
        os.close(fd)


if __name__ == "__main__":
    unittest.main()
