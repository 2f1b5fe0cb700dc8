"""Threads of a program under test held with ptrace: found by a frame of a source file on their
stack (gdb), then stopped by a helper process each (seized, then interrupted: the other threads
run on) until the test lets them go or the program ends. A test is skipped where gdb or ptrace
cannot hold a thread.
"""
import re
import shutil
import subprocess
import sys
import unittest

from program import wait_or_kill

# Holds one thread of another process until its standard input closes or the thread leaves the
# stop (its process ends). Its own end lets the thread go, or lets the thread's end be reaped, so
# that the held process's end is not kept waiting for a tracer.
HOLDER = r"""
import ctypes, os, sys, time
PTRACE_SEIZE, PTRACE_INTERRUPT = 0x4206, 0x4207
libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
stat = "/proc/%s/task/%s/stat" % (sys.argv[1], sys.argv[2])
def state():
    try:
        with open(stat) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return "gone"
for request in (PTRACE_SEIZE, PTRACE_INTERRUPT):
    if libc.ptrace(request, int(sys.argv[2]), None, None) != 0:
        print("ptrace: " + os.strerror(ctypes.get_errno()), flush=True)
        sys.exit(1)
for _ in range(200):
    if state() == "t":
        break
    time.sleep(0.05)
else:
    print("the thread did not stop", flush=True)
    sys.exit(1)
print("held", flush=True)
os.set_blocking(0, False)
for _ in range(36000):  # an hour at most
    if state() != "t":
        break  # it ends (the process is ending)
    try:
        if os.read(0, 1) == b"":
            break  # released
    except BlockingIOError:
        pass
    time.sleep(0.1)
# The tracer's exit lets the thread go, or lets its end be reaped.
"""


def threads_running(pid, *sources):
    """The ids of the threads of pid whose stack holds a frame of each of the source files (gdb
    names them), in gdb's order; the test is skipped where gdb cannot tell."""
    if shutil.which("gdb") is None:
        raise unittest.SkipTest("no gdb")
    try:
        r = subprocess.run(["gdb", "-nx", "-batch", "-p", str(pid), "-ex", "thread apply all bt"],
                           capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired:
        raise unittest.SkipTest("gdb did not end")
    stacks = {}  # thread id: the sources seen on its stack
    tid = None
    for line in r.stdout.splitlines():
        m = re.match(r"Thread \d+ \(Thread 0x[0-9a-f]+ \(LWP (\d+)\)", line)
        if m:
            tid = m.group(1)
            stacks[tid] = set()
        elif tid:
            stacks[tid].update(s for s in sources if "/" + s + ":" in line)
    found = [t for t, seen in stacks.items() if len(seen) == len(sources)]
    if not found:
        raise unittest.SkipTest("no thread in %s (%s)" % (", ".join(sources), r.stderr.strip()[-200:]))
    return found


def thread_running(pid, source):
    """The id of the one thread of pid whose stack holds a frame of the source file; the test
    is skipped where gdb cannot tell, or when several do."""
    found = threads_running(pid, source)
    if len(found) != 1:
        raise unittest.SkipTest("threads in %s: %d" % (source, len(found)))
    return found[0]


class HeldThread:
    """The thread tid of process pid, stopped by a holder process until release()."""

    def __init__(self, pid, tid):
        self.proc = subprocess.Popen([sys.executable, "-c", HOLDER, str(pid), tid],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        if line != "held":
            self.release()
            raise unittest.SkipTest("no thread held here (%s)" % (line or "holder ended"))

    def release(self):
        if not self.proc.stdin.closed:
            self.proc.stdin.close()
        if self.proc.poll() is None:
            wait_or_kill(self.proc, 10)
        if not self.proc.stdout.closed:
            self.proc.stdout.close()


def hold_threads(test, pid, source):
    """Holds every thread of pid that runs code of the source file, until the test's end."""
    held = []
    for tid in threads_running(pid, source):
        h = HeldThread(pid, tid)
        test.addCleanup(h.release)
        held.append(h)
    return held
