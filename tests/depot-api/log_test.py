"""Black-box tests of what callers' requests cost depot-api's log: a refused key of any length
is quoted in a line of a few KiB, in both layouts."""
import concurrent.futures
import json
import os
import re
import socket
import unittest

import harness


class LogTest(unittest.TestCase):
    def refuse(self, p, key):
        with socket.create_connection(("127.0.0.1", p.port), timeout=120) as s:
            s.sendall(b"POST " + key + b" HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n"
                      b"deep")
            status, _, body = harness.read_response(s)
        return status, body

    def test_refused_deep_keys_cost_the_log_a_few_kib_each(self):
        # 400,000 levels: 800 kB, inside the head limit, far past the file system's path limit.
        key = b"/a" * 400000
        for args in ((), ("--json",)):
            with self.subTest(args=args), harness.Program(*args) as p:
                before = os.path.getsize(p.log_path)
                with concurrent.futures.ThreadPoolExecutor(4) as pool:
                    answers = list(pool.map(lambda _: self.refuse(p, key), range(50)))
                for status, body in answers:
                    self.assertEqual(status, 400)
                    self.assertIn(b"file name too long", body)
                self.assertEqual(p.stop(), 0)
                grown = os.path.getsize(p.log_path) - before
                self.assertLessEqual(grown, 1 << 20, "bytes of log for 50 refusals")
                # Each refusal still has its warning, with the key's start and the mark that
                # says how much of the key was left out.
                lines = [l for l in p.log_lines() if "/a/a/a/a" in l]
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


if __name__ == "__main__":
    unittest.main()
