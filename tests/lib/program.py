"""One run of a program under test: started with its log in a temporary file, waited for,
stopped by a signal, killed at the end of the test.

A stop that does not end within its limit takes a thread dump of the program (gdb) before it is
killed, and a run that ends with a status other than 0 writes the end of its log to stderr, so
that a failed test shows why the program ended so.
"""
import contextlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

LOG_TAIL = 40


def wait_until(cond, timeout=15, what="condition", step=0.05):
    """Polls cond every step seconds until it returns a true value (returned) or the time is
    up."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        v = cond()
        if v:
            return v
        time.sleep(step)
    raise AssertionError("timed out waiting for " + what)


def peer_closes(sock, timeout):
    """Reads and drops what the peer sends until it closes or resets the connection (True) or
    timeout seconds pass without that (False)."""
    sock.settimeout(timeout)
    try:
        while sock.recv(65536):
            pass
        return True
    except socket.timeout:
        return False
    except OSError:
        return True


def open_descriptors(pid):
    """How many descriptors pid has open; 0 when it is gone."""
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return 0


@contextlib.contextmanager
def descriptors_full(pid, address, count, limit, timeout=60, sent=b""):
    """Opens count TCP connections to address (host, port), more than pid may hold under its
    limit of open files, each of which sends sent (nothing by default) and then nothing more, and
    waits (bounded) until its descriptor table is full (within two of limit); yields them while
    they are held and closes them all at the end. Raises AssertionError when the table never
    fills."""
    socks = []
    try:
        for _ in range(count):
            socks.append(socket.create_connection(address, timeout=10))
            if sent:
                socks[-1].sendall(sent)
        try:
            wait_until(lambda: open_descriptors(pid) >= limit - 2, timeout,
                       "a full descriptor table")
        except AssertionError as e:
            raise AssertionError("%s (%d of %d open)" % (e, open_descriptors(pid), limit))
        yield socks
    finally:
        for s in socks:
            s.close()


def run_out_of_descriptors(pid, address, count, limit, timeout=60):
    """As descriptors_full, closing the connections once the table is full."""
    with descriptors_full(pid, address, count, limit, timeout):
        pass


def status_value(pid, key):
    """The number of the line key of /proc/<pid>/status ("Threads", "VmRSS" in KiB, ...); 0
    when it has none or the process is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except (FileNotFoundError, ProcessLookupError):
        pass
    return 0


def cpu_seconds(pid):
    """The CPU time (user and system) that pid has used, in seconds; 0 when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def context_switches(pid):
    """The context switches (voluntary and not) of all of pid's threads so far."""
    n = 0
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return 0
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        n += int(line.split()[1])
        except OSError:
            pass
    return n


def thread_names(pid):
    """How many threads of each name (/proc/<pid>/task/*/comm) pid has."""
    names = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return names
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                name = f.read().strip()
        except OSError:
            continue
        names[name] = names.get(name, 0) + 1
    return names


class Peak(threading.Thread):
    """Samples pid every `every` seconds from start() to end() or the process's end: the most
    threads (end's answer), the most RSS in KiB (rss) and the last peak RSS that the kernel gave,
    VmHWM in KiB (hwm)."""

    def __init__(self, pid, every=0.05):
        super().__init__(daemon=True)
        self.pid = pid
        self.every = every
        self.most = 0
        self.rss = 0
        self.hwm = 0
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            threads = status_value(self.pid, "Threads")
            if not threads:
                return  # the process is gone
            self.most = max(self.most, threads)
            self.rss = max(self.rss, status_value(self.pid, "VmRSS"))
            self.hwm = max(self.hwm, status_value(self.pid, "VmHWM"))
            self.done.wait(self.every)

    def end(self):
        self.done.set()
        self.join()
        return self.most


def idle_uid(first):
    """A user id from first on that no process runs as, for a program run under RLIMIT_NPROC:
    the limit counts every thread of the user, so a user that other tests (or other runs of
    the suite on the same machine) run programs as would make their threads count too."""
    used = set()
    for pid in os.listdir("/proc"):
        try:
            with open("/proc/%s/status" % pid) as f:
                used.update(int(line.split()[1]) for line in f if line.startswith("Uid:"))
        except (OSError, ValueError, IndexError):
            pass
    return next(uid for uid in range(first, first + 1000) if uid not in used)


# The seconds a thread dump may take: gdb itself may hang (a thread that another tracer holds
# keeps it waiting for good), and the harness kills the program after the dump either way.
DUMP_LIMIT = 60


def thread_dump(pid, limit=DUMP_LIMIT):
    """The stacks of every thread of pid (gdb), or why there are none: no gdb, gdb's own words
    where it may not trace the process (ptrace refused), or what it wrote until it was killed
    at the limit."""
    if shutil.which("gdb") is None:
        return "(no gdb: no thread dump)"
    argv = ["gdb", "-nx", "-batch", "-p", str(pid), "-ex", "thread apply all bt"]
    try:
        r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=limit)
        return (r.stdout + r.stderr).decode(errors="replace")
    except subprocess.TimeoutExpired as e:
        got = (e.stdout or b"") + (e.stderr or b"")
        return "%s\n(gdb did not end within %g s)" % (got.decode(errors="replace"), limit)
    except OSError as e:
        return "(no thread dump: %s)" % e


def report_hang(name, timeout, pid):
    """Writes to stderr that name did not end within timeout seconds, with the threads of pid
    (thread_dump); answers the dump."""
    dump = thread_dump(pid)
    sys.stderr.write("%s did not end within %g s; threads:\n%s\n" % (name, timeout, dump))
    return dump


def wait_or_dump(proc, timeout, name):
    """Waits up to timeout seconds for the end of proc (a subprocess.Popen); answers its status.
    At the limit its threads are written to stderr (thread_dump), it is killed and reaped, and
    subprocess.TimeoutExpired is raised."""
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        report_hang(name, timeout, proc.pid)
        proc.kill()
        proc.wait()
        raise


def wait_or_kill(proc, timeout):
    """Waits up to timeout seconds for the end of proc (a subprocess.Popen), then kills and
    reaps it."""
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def own_session(argv):
    """argv for a child that runs in a session of its own (Popen's start_new_session) and that
    ends when the thread that started it does, so that a caller killed outright leaves nothing
    running (setpriv sets the parent-death signal, then becomes the program)."""
    if shutil.which("setpriv") is None:
        return list(argv)
    return ["setpriv", "--pdeathsig", "KILL", "--"] + list(argv)


class Program:
    """argv[0] is the program; the environment is the test's without the APP_ variables (the
    program's options) and with env added. With session the program runs in a session of its
    own (own_session), so that a Ctrl-C at the terminal reaches only the caller, which stops it
    in turn. With stderr (a descriptor or file) the program's standard error goes there instead
    of the log file, which then stays empty."""

    name = "program"
    end_timeout = 30  # seconds that wait and stop give the program by default

    def __init__(self, argv, env=None, session=False, stderr=None):
        fd, self.log_path = tempfile.mkstemp(prefix="pellix-%s-" % self.name, suffix=".log")
        self.log_file = os.fdopen(fd, "wb")
        full_env = {k: v for k, v in os.environ.items() if not k.startswith("APP_")}
        full_env.update(env or {})
        self.proc = subprocess.Popen(own_session(argv) if session else argv,
                                     stdout=subprocess.PIPE,
                                     stderr=self.log_file if stderr is None else stderr,
                                     env=full_env, start_new_session=session)
        self.pid = self.proc.pid
        self.rc = None
        self.stdout = ""
        self.dump = None

    def log(self):
        if not self.log_file.closed:
            self.log_file.flush()
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def tail(self, n=LOG_TAIL):
        return "\n".join(self.log().splitlines()[-n:])

    def lines(self, text):
        return [line for line in self.log().splitlines() if text in line]

    def wait_log(self, text, count=1, timeout=20):
        """Waits until the log holds count lines with text; returns those lines."""
        try:
            wait_until(lambda: len(self.lines(text)) >= count, timeout, repr(text))
        except AssertionError as e:
            raise AssertionError("%s; log tail:\n%s" % (e, self.tail(15)))
        return self.lines(text)

    def check_running(self):
        if self.proc.poll() is not None:
            raise AssertionError("%s ended with %d:\n%s" % (self.name, self.proc.returncode, self.log()))

    def wait_port(self, host, port, deadline):
        """Waits until host:port takes connections (or the deadline passes)."""
        while time.time() < deadline:
            self.check_running()
            try:
                socket.create_connection((host, port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.02)

    def wait_ready(self, ready, deadline, errors=()):
        """Polls ready() until it returns a true value; an exception of the types in errors
        counts as not ready."""
        while time.time() < deadline:
            self.check_running()
            try:
                if ready():
                    return
            except errors:
                pass
            time.sleep(0.05)
        raise AssertionError("%s not ready in time:\n%s" % (self.name, self.log()))

    def wait(self, timeout=None):
        """Waits for the end of the program; returns its status. At the limit the program's
        threads are dumped to stderr, it is killed, and AssertionError is raised."""
        timeout = self.end_timeout if timeout is None else timeout
        try:
            out, _ = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.dump = report_hang(self.name, timeout, self.proc.pid)
            self.proc.kill()
            self.reap()
            raise AssertionError("%s did not end within %g s; log tail:\n%s" % (self.name, timeout, self.tail()))
        self.stdout = out.decode(errors="replace")
        self.rc = self.proc.returncode
        if self.rc != 0:
            sys.stderr.write("%s ended with %d; log tail:\n%s\n" % (self.name, self.rc, self.tail()))
        self.close()
        return self.rc

    def stop(self, sig=signal.SIGTERM, timeout=None):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.wait(timeout)

    def signal(self, sig):
        self.proc.send_signal(sig)

    def close(self):
        if not self.log_file.closed:
            self.log_file.close()

    def reap(self):
        """Waits for the end of the killed program and of its output, boundedly: a child that it
        left running (the program under a wrapper such as strace) may hold the output open."""
        try:
            self.proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.wait()

    def kill(self):
        """Ends the run, if it is still going, and removes its log."""
        if self.proc.poll() is None:
            self.proc.kill()
            self.reap()
        if self.proc.stdout is not None:
            self.proc.stdout.close()
        self.close()
        try:
            os.remove(self.log_path)
        except OSError:
            pass
