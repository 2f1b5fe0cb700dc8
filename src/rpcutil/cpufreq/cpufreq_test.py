#!/usr/bin/env python3
"""Every program that makes gRPC channels measures abseil's CPU frequency as it loads, before
its first connect, so that the measurement's failed sysfs open cannot land between a connect and
the library's late read of errno.

The binaries to check come as arguments; each runs under strace in a network namespace of its
own and with an option it refuses, so that it ends right after its start."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

BINARIES = sys.argv[1:]
# The first file abseil tries for the nominal frequency on x86-64 Linux.
FREQUENCY_FILE = "/sys/devices/system/cpu/cpu0/tsc_freq_khz"


def trace(binary, args):
    """The system calls binary made (openat and connect, every thread) until it ended."""
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "trace")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               # The leak check stops the world with ptrace, which strace holds.
               "ASAN_OPTIONS": "detect_leaks=0"}
        subprocess.run(["unshare", "-n", "--", "strace", "-f", "-qq", "-o", out,
                        "-e", "trace=openat,connect", binary] + args,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, env=env, timeout=60, check=False, cwd=d)
        with open(out) as f:
            return f.read().splitlines()


class FrequencyMeasuredAtLoad(unittest.TestCase):
    def test_before_the_first_connect(self):
        self.assertTrue(BINARIES, "no binaries given")
        for binary in BINARIES:
            name = os.path.basename(binary)
            args = ["--gtest_list_tests"] if name.endswith("_test") else ["--no-such-option"]
            with self.subTest(binary=name):
                lines = trace(binary, args)
                opened = [i for i, l in enumerate(lines) if FREQUENCY_FILE in l and "openat(" in l]
                connects = [i for i, l in enumerate(lines)
                            if re.search(r"connect\(\d+, \{sa_family=AF_INET6?,", l)]
                self.assertTrue(opened, "%s never measured the frequency:\n%s"
                                % (name, "\n".join(lines[-20:])))
                if connects:
                    self.assertLess(opened[0], connects[0], "%s connected first" % name)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
