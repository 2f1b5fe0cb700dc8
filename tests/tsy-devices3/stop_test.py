"""Black-box tests of tsy-devices' stop when something that it waits for never returns: a disk
sync under a device's write, the unlink of a Delete, the shared executor's threads, the timer
thread, a write held while the store turns read-only. The stop ends within the final writes'
limit and its margins all the same, with status 1 and the records that it could not store
counted, and without a teardown under work that it gave up on. Deletions that the devices took
and the stores (debug, the appliance's, MariaDB) had not done at the signal are done by the stop,
or counted and named. A log that takes nothing (its pipe full) does not hold the end past the
bound.

CTest runs it in a network namespace of its own (tests/lib/in-netns), where the program's fixed
port 9047 is its own. It needs root (skipped with status 77 otherwise): strace and ptrace hold
the program's threads.

Environment: TSY_DEVICES_BIN (the program), TSY_DEVICES_STUBS (where the Python stubs are
generated), TSY_DEVICES_PROTO_ROOT (the schema root).
"""
import os
import sys

SKIP = 77
if os.geteuid() != 0:
    print("SKIP: these tests need root (strace and ptrace hold the program's threads)")
    sys.exit(SKIP)

import shutil  # noqa: E402
import signal  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
import unittest  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tsy-devices2"))
import peers as p  # noqa: E402
import program  # noqa: E402  (tests/lib, on the path through peers)
import tsydevices as h  # noqa: E402
from hold import hold_threads, threads_running, HeldThread  # noqa: E402
from tsydevices import dpb, wait_until  # noqa: E402
import grpc  # noqa: E402

# The manager's wait for the final writes at a stop (their 30 s limit and 5 s), and the bound of
# the whole stop (5 s more).
MANAGER_WAIT = 35
BOUND = 40
# What a loaded machine adds to a bound.
SLACK = 20
# What no log line may hold: an uncaught exception, an abort, a sanitizer's report, a write
# that reached a store being torn down.
CRASH_MARKS = ("terminate called", "std::system_error", "Sanitizer", "runtime error:",
               "device.Backend writers stopped")


def count_line(n):
    return 'msg="run error" error="device.Manager %d device records not stored at stop"' % n


def publish(prog, n, first=1000):
    """A scan of n devices (MAC addresses h.mac(1..n)); answers their ids."""
    scan = h.scan(h.node(1), first, ["10.0.0.0/8"], [h.host(h.ip(i), h.mac(i)) for i in range(1, n + 1)])
    h.publish_scan(prog.devices, scan, timeout=30)
    return sorted(d.id for d in prog.range().values())


def ended(pid):
    """None while pid runs; once it has ended, its exit status, or -1 when it is gone (reaped):
    a program under strace stays a zombie until strace reaps it, and strace may take its time
    (it waits out a delay that it injected into a thread of the program)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return -1
    if fields[0] not in ("Z", "X"):
        return None
    status = int(fields[49])  # exit_code: as waitpid reports it
    return status >> 8 if status & 0x7f == 0 else 128 + (status & 0x7f)


def stores(prog):
    return prog.devices.Status(dpb.DevicesStatus.Request(), timeout=10).stats.backend


def held_session(test, db, sql):
    """A MariaDB session of db's (peers.Session) that has run sql and holds what it took until
    it is closed, at the end of the test or before."""
    session = db.session()
    test.addCleanup(session.close)
    out = session.sql(sql)
    test.assertFalse([line for line in out if line.startswith("ERROR")], out)
    return session


class Base(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tsyd3-stop-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def start(self, *extra, env=None):
        prog = h.Program.debug(self.dir, *extra, env=env)
        self.addCleanup(prog.kill)
        return prog.connect(timeout=120)

    def start_traced(self, strace, *extra):
        """The program under strace (tsydevices.start_traced); killed, strace's child first,
        at the end of the test."""
        prog, child, kill_child = h.start_traced(self.dir, strace, *extra)
        self.addCleanup(prog.kill)
        self.addCleanup(kill_child)  # before the harness waits for the end of strace's output
        return prog, child, kill_child

    def stop(self, prog, pid):
        """SIGTERM to pid (the program, or strace's child): answers its status and the time its
        end took once it has ended (the bound, a loaded machine's slack and a margin at most)."""
        started = time.monotonic()
        os.kill(pid, signal.SIGTERM)
        if pid == prog.pid:
            rc = prog.wait(BOUND + SLACK + 30)
        else:
            try:
                rc = wait_until(lambda: ended(pid), timeout=BOUND + SLACK + 30, step=0.02,
                                what="the end of the program under strace")
            except AssertionError:
                program.report_hang("tsy-devices", BOUND + SLACK + 30, pid)
                raise AssertionError("tsy-devices did not end; log tail:\n" + prog.tail())
        took = time.monotonic() - started
        if pid != prog.pid:
            if rc == -1:
                rc = prog.wait(10)  # strace's status is the program's
            else:
                program.wait_or_kill(prog.proc, 5)
        return rc, took

    def assertStops(self, prog, pid, unstored, least, what):
        """SIGTERM to pid (the program): it ends with status 1 after at least least seconds and
        within the bound and a loaded machine's slack, the unstored records counted, nothing
        crashed. Answers the time the stop took."""
        rc, took = self.stop(prog, pid)
        sys.stderr.write("stop time (%s): %.1f s\n" % (what, took))
        log = prog.log()
        self.assertEqual(rc, 1)
        self.assertIn(count_line(unstored), log)
        self.assertIn('msg="stopping tsy-devices"', log)
        for mark in CRASH_MARKS:
            self.assertNotIn(mark, log)
        self.assertGreaterEqual(took, least - 1)
        self.assertLess(took, BOUND + SLACK)
        return took


class HeldSyncTest(Base):
    """Every disk sync of the program is held (strace): a device's write is under way when the
    stop comes, and a change published meanwhile waits for it. The stop gives the write the
    manager's wait, then ends without a teardown under it: a write that ends later (its syncs
    held for 20 s each) must not run the device's final write into a store that is gone."""

    def test_stop_ends_at_the_managers_wait_whatever_the_held_write_does_later(self):
        if shutil.which("strace") is None:
            self.skipTest("no strace")
        for delay, runs in (("600s", 1), ("20s", 3)):
            for run in range(runs):
                with self.subTest(delay=delay, run=run):
                    shutil.rmtree(self.dir, ignore_errors=True)
                    os.mkdir(self.dir)
                    prog, child, kill_child = self.start_traced(
                        ["-f", "--seccomp-bpf", "-qq", "-o", "/dev/null", "-e", "trace=fsync",
                         "-e", "inject=fsync:delay_enter=" + delay], "--flush-interval", "200ms")
                    try:
                        publish(prog, 1)
                        wait_until(lambda: stores(prog).rw_store_count.pending == 1, timeout=30,
                                   what="the write under way")
                        publish(prog, 1, first=5000)  # a change that waits for the write
                        self.assertStops(prog, child, 1, MANAGER_WAIT, "sync held " + delay)
                    finally:
                        kill_child()  # the next run takes the port


class HeldDeleteTest(Base):
    """The unlink of a Delete is held (strace); its caller gave up. The stop waits for the
    deletion as long as for the final writes, then counts it: the record is still there."""

    def test_stop_counts_a_deletion_whose_unlink_never_returns(self):
        if shutil.which("strace") is None:
            self.skipTest("no strace")
        prog, child, _ = self.start_traced(
            ["-f", "--seccomp-bpf", "-qq", "-o", "/dev/null", "-e", "trace=unlink,unlinkat",
             "-e", "inject=unlink,unlinkat:delay_enter=600s"], "--flush-interval", "0s")
        (dev_id,) = publish(prog, 1)
        wait_until(lambda: os.path.exists(os.path.join(self.dir, dev_id)), timeout=30,
                   what="the record")
        with self.assertRaises(grpc.RpcError) as cm:
            prog.devices.Delete(dpb.DevicesDelete.Request(id=dev_id), timeout=2)
        self.assertEqual(cm.exception.code(), grpc.StatusCode.DEADLINE_EXCEEDED)
        self.assertEqual(stores(prog).rw_delete_count.pending, 1)
        self.assertStops(prog, child, 1, MANAGER_WAIT, "unlink held")
        self.assertTrue(os.path.exists(os.path.join(self.dir, dev_id)))


# The line that names a deletion which the stop could not do.
DELETE_ERROR = 'msg="device delete error"'


class TakenDeleteTest(Base):
    """Deletes that the devices took (their views show delete: true) and that the store had not
    done when the stop came, their callers gone: the stop does them, or counts each that it could
    not do (status 1) and names it in the log. After a restart no device is back whose deletion
    the stop did not count. The stores: the debug store with every disk sync 1 s slower, the
    device's change under way at its Delete; the appliance's file store answering each DELETE
    after 2 s, several under way at the signal and more queued; MariaDB with the row held by
    another session for the whole stop."""

    def delete(self, prog, ids):
        """Deletes of ids at once, whose callers give up after 0.3 s; every device has taken its
        order."""
        calls = [prog.devices.Delete.future(dpb.DevicesDelete.Request(id=i), timeout=0.3)
                 for i in ids]
        for call in calls:
            with self.assertRaises(grpc.RpcError) as cm:
                call.result()
            self.assertEqual(cm.exception.code(), grpc.StatusCode.DEADLINE_EXCEEDED)
        views = prog.range()
        for i in ids:
            self.assertTrue(getattr(views[i], "delete"), i)

    def assertDeletedOrCounted(self, prog, pid, ids, restart, what):
        """The stop of prog (SIGTERM to pid) and a restart (restart() answers the new run,
        connected): every device of ids is gone, or the stop counted and named its deletion."""
        rc, took = self.stop(prog, pid)
        log = prog.log()
        named = {i for line in log.splitlines() if DELETE_ERROR in line
                 for i in ids if "id=" + i in line.split()}
        again = restart()
        back = set(again.range()) & set(ids)
        self.assertEqual(again.stop(), 0)
        sys.stderr.write("%s: status %d after %.1f s; of %d taken deletions %d back, %d named\n"
                         % (what, rc, took, len(ids), len(back), len(named)))
        for mark in CRASH_MARKS:
            self.assertNotIn(mark, log)
        self.assertLessEqual(back, named, "devices back whose deletion the stop did not count")
        if named:
            self.assertEqual(rc, 1)
            self.assertIn(count_line(len(named)), log)
        else:
            self.assertEqual(rc, 0)
        self.assertLess(took, BOUND + SLACK)

    def test_debug_store_with_slow_syncs(self):
        if shutil.which("strace") is None:
            self.skipTest("no strace")
        prog, child, kill_child = self.start_traced(
            ["-f", "--seccomp-bpf", "-qq", "-o", "/dev/null", "-e", "trace=fsync",
             "-e", "inject=fsync:delay_enter=1s"], "--flush-interval", "200ms")
        (dev_id,) = publish(prog, 1)
        wait_until(lambda: (lambda c: c.success == 1 and c.pending == 0)(
            stores(prog).rw_store_count), timeout=30, what="the record stored")
        publish(prog, 1, first=5000)  # a change, whose write is under way at the Delete
        wait_until(lambda: stores(prog).rw_store_count.pending == 1, timeout=30,
                   what="the change's write under way")
        self.delete(prog, [dev_id])

        def restart():
            kill_child()
            return self.start()
        self.assertDeletedOrCounted(prog, child, [dev_id], restart, "debug store, syncs 1 s slower")

    def test_appliance_store_with_slow_deletes(self):
        certs = p.Certs(["127.0.0.2"])
        self.addCleanup(certs.remove)
        app = p.Appliance(certs)
        self.addCleanup(app.stop)

        def start():
            prog = p.Program.appliance(certs, app.host, "--backend-type", "tollan",
                                       "--backend-rate", "200ms", "--flush-interval", "0s")
            self.addCleanup(prog.kill)
            return prog.connect(timeout=60)
        prog = start()
        ids = publish(prog, 7)
        wait_until(lambda: set(ids) <= set(app.files()), timeout=30, what="the records stored")
        delay = 2
        app.script({"method": "DELETE", "path": "*", "repeat": True,
                    "responses": [{"delay": delay, "pass": True}]})
        self.delete(prog, ids)
        # The store's four writers each have one under way; the others wait for them.
        wait_until(lambda: len(app.requests("DELETE")) >= 4, timeout=10,
                   what="deletions under way")

        def restart():
            # The appliance does a deletion that it took also when its caller has gone: the
            # restart reads the files once it has done them all.
            last = max(e["time"] for e in app.requests("DELETE"))
            time.sleep(max(0.0, last + delay + 1 - time.time()))
            return start()
        self.assertDeletedOrCounted(prog, prog.pid, ids, restart, "appliance's store, DELETE 2 s")

    def test_mariadb_store_with_the_row_held(self):
        if shutil.which("mariadbd") is None:
            self.skipTest("no mariadbd")
        db = p.MariaDB()
        self.addCleanup(db.remove)

        def start():
            prog = h.Program(["--backend-type", "cvdb", "--backend-dsn", db.dsn,
                              "--backend-rate", "200ms", "--corvath-host", "127.0.0.1:1",
                              "--flush-interval", "0s"])
            self.addCleanup(prog.kill)
            return prog.connect(timeout=60)
        prog = start()
        (dev_id,) = publish(prog, 1)
        wait_until(lambda: db.sql("SELECT COUNT(*) FROM corvath.files WHERE `key`='%s'" % dev_id)
                   == [["1"]], timeout=30, what="the record stored")
        session = held_session(self, db, "BEGIN; SELECT `key` FROM corvath.files WHERE "
                               "`key`='%s' FOR UPDATE;" % dev_id)
        self.delete(prog, [dev_id])
        wait_until(lambda: stores(prog).rw_delete_count.pending == 1, timeout=10,
                   what="the deletion waiting for the row")
        # The restart reads the records while the session still holds the row (a plain read
        # waits for no row lock); the session ends with the test.
        self.assertDeletedOrCounted(prog, prog.pid, [dev_id], start, "MariaDB, the row held")
        self.assertIsNone(session.proc.poll())


class HeldThreadsTest(Base):
    """Threads of the process are held (ptrace) at the stop: every thread of the shared
    executor, where the device tasks run, or the timer thread. When device tasks cannot end (on
    the held executor) the stop ends at the manager's wait, their records counted; with nothing
    that the manager waits for (a quiet stop) it ends at its bound, the count 0: the joins of
    the held threads on the way out are not waited for."""

    def test_stop_ends_within_its_bound_whatever_thread_is_held(self):
        cases = [
            # what is held, devices published (flush interval), records counted, the least time
            ("asyncio/executor.cc", 3, "1h", 3, MANAGER_WAIT),
            ("asyncio/executor.cc", 0, "1h", 0, BOUND),
            # The flush timers start the timer thread; the records are written before the stop.
            ("base/timer.cc", 2, "200ms", 0, BOUND),
        ]
        for source, devices, flush, counted, least in cases:
            with self.subTest(held=source, devices=devices, flush=flush):
                shutil.rmtree(self.dir, ignore_errors=True)
                os.mkdir(self.dir)
                prog = self.start("--flush-interval", flush)
                if devices:
                    publish(prog, devices)
                if flush == "200ms":
                    wait_until(lambda: stores(prog).rw_store_count.success == devices, timeout=30,
                               what="the records written")
                hold_threads(self, prog.pid, source)
                self.assertStops(prog, prog.pid, counted, least,
                                 "%s held, %d devices, flush %s" % (source, devices, flush))


class StalledLogTest(Base):
    """The program's standard error is a pipe that nobody reads any more (a stalled log
    collector), full when the stop comes: the log's writer waits in its write, and every other
    line behind it. The process ends at the stop's bound all the same, with status 1: the
    bound's report waits for the log a moment at most."""

    def fill(self, pid):
        """Fills the pipe that is pid's standard error, through a write end of its own that does
        not block (the program's own still blocks)."""
        own = os.open("/proc/%d/fd/2" % pid, os.O_WRONLY | os.O_NONBLOCK)
        try:
            for _ in range(4096):  # 64 KiB in whole pages fill a pipe of the default size
                try:
                    os.write(own, b"x" * 4095 + b"\n")
                except BlockingIOError:
                    return
            self.fail("the pipe never filled")
        finally:
            os.close(own)

    def drain(self, r):
        """Everything in the pipe whose read end is r, read without waiting."""
        os.set_blocking(r, False)
        got = b""
        for _ in range(4096):
            try:
                chunk = os.read(r, 65536)
            except BlockingIOError:
                break
            if not chunk:
                break
            got += chunk
        return got.decode(errors="replace")

    def test_stop_ends_at_its_bound_when_the_log_takes_nothing(self):
        r, w = os.pipe()
        self.addCleanup(os.close, r)
        try:
            prog = h.Program.debug(self.dir, "--flush-interval", "1h", stderr=w)
        finally:
            os.close(w)
        self.addCleanup(prog.kill)
        prog.connect(timeout=120)  # its first lines fit in the pipe
        self.fill(prog.pid)
        started = time.monotonic()
        os.kill(prog.pid, signal.SIGTERM)
        try:
            rc = prog.proc.wait(BOUND + 10)
        except subprocess.TimeoutExpired:
            program.report_hang("tsy-devices", BOUND + 10, prog.pid)
            self.drain(r)  # the log is read again: what waited for it goes on
            program.wait_or_kill(prog.proc, 10)
            self.fail("no end within %d s of the stop while the log took nothing; %.1f s once "
                      "it was read again" % (BOUND + 10, time.monotonic() - started))
        took = time.monotonic() - started
        sys.stderr.write("stop time (log stalled): %.1f s\n" % took)
        log = self.drain(r)
        self.assertEqual(rc, 1)
        self.assertGreaterEqual(took, BOUND - 1)
        self.assertIn('msg="starting tsy-devices"', log)
        for mark in CRASH_MARKS:
            self.assertNotIn(mark, log)


class HeldSwitchTest(Base):
    """The cvdb store: a device's write is held (the table locked, then the store's writer
    thread held by ptrace, so that the scope's cut never reaches it) when the database turns
    read-only. The registry's reset waits for the device's end; a stop then ends at the
    manager's wait, the record counted."""

    def setUp(self):
        super().setUp()
        if shutil.which("mariadbd") is None:
            self.skipTest("no mariadbd")
        self.db = p.MariaDB()
        self.addCleanup(self.db.remove)

    def lock_files(self):
        """A session that holds the table of records locked until it is closed."""
        return held_session(self, self.db, "LOCK TABLES corvath.files WRITE;")

    def writer(self, pid):
        """The one thread in a write of the store (through the Backend's writers)."""
        for _ in range(5):
            found = threads_running(pid, "tsy-devices/device/backend.cc", "tsy-devices/cvdb/db.cc")
            if len(found) == 1:
                return found[0]
            time.sleep(0.5)
        self.skipTest("threads in a write: %d" % len(found))

    def test_stop_during_the_reset_of_a_switch_ends_at_the_managers_wait(self):
        prog = h.Program(["--backend-type", "cvdb", "--backend-dsn", self.db.dsn,
                          "--backend-rate", "200ms", "--corvath-host", "127.0.0.1:1",
                          "--flush-interval", "200ms"])
        self.addCleanup(prog.kill)
        prog.connect(timeout=60)
        session = self.lock_files()
        publish(prog, 1)
        wait_until(lambda: stores(prog).rw_store_count.pending == 1, timeout=30,
                   what="the write under way")
        held = HeldThread(prog.pid, self.writer(prog.pid))
        self.addCleanup(held.release)
        session.close()  # the table is free again; the held writer never hears of it
        self.db.sql("SET GLOBAL replicate_ignore_table='corvath.other,corvath.sessions'")
        prog.wait_log('msg="nmap scan disabled" mode=ro', timeout=30)
        time.sleep(2)  # the reset waits for the device
        self.assertStops(prog, prog.pid, 1, MANAGER_WAIT, "switch during a held write")


if __name__ == "__main__":
    unittest.main()
