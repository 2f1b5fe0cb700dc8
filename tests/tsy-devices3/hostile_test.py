"""Hostile black-box tests of tsy-devices: what an attacker or an unlucky operator can do to it.

CTest runs it in a network namespace of its own (tests/lib/in-netns), where the program's fixed
port 9047 and the fake nodes' port 443 on 127.0.0.x are its own. It needs root (skipped with
status 77 otherwise): the thread-limit cases run the program as another user, since root is
not held to RLIMIT_NPROC, and the fake nodes listen on port 443.

Environment: TSY_DEVICES_BIN (the program), TSY_DEVICES_STUBS (where the Python stubs are
generated), TSY_DEVICES_PROTO_ROOT (the schema root).
"""
import os
import re
import shutil
import subprocess
import sys

SKIP = 77
if os.geteuid() != 0:
    print("SKIP: these tests need root (another user, port 443, a network namespace)")
    sys.exit(SKIP)

import http.client  # noqa: E402
import json  # noqa: E402
import resource  # noqa: E402
import signal  # noqa: E402
import socket  # noqa: E402
import ssl  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
import unittest  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tsy-devices2"))
import peers as p  # noqa: E402
import program  # noqa: E402  (tests/lib, on the path through peers)
from tsydevices import dgrpc, dpb, mpb, node, wait_until  # noqa: E402
import tsydevices  # noqa: E402
import grpc  # noqa: E402

MAC = "aa:bb:cc:00:00:01"
NODE_IP = "127.0.0.2"
# What no log line may hold: an uncaught exception, an abort, a sanitizer's report.
CRASH_MARKS = ("terminate called", "std::system_error", "Sanitizer", "runtime error:",
               "[libprotobuf")


def scan(n, hosts, first=1000):
    return mpb.NmapScan(updated=mpb.Updated(first=first + n, last=first + n + 500), node=node(n),
                        request=mpb.NmapScan.Request(targets=["10.0.0.0/16"]),
                        response=mpb.NmapScan.Response(hosts=hosts))


def publish(prog, s):
    return prog.devices.Publish(dpb.DevicesPublish.Request(nmap_scan=s), timeout=30)


def printable(text):
    return all(c in "\n\t" or (" " <= c and c != "\x7f") for c in text)


class Base(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tsyd3-store-")
        self.progs = []

    def tearDown(self):
        for prog in self.progs:
            prog.kill()
        for d in (self.dir, self.dir + "-gone"):
            shutil.rmtree(d, ignore_errors=True)

    def start(self, *extra, connect=True):
        prog = p.Program.debug(self.dir, *extra)
        self.progs.append(prog)
        return prog.connect() if connect else prog

    def start_traced(self, flush, strace):
        """The program over the debug store under strace (tsydevices.start_traced)."""
        prog, child, kill_child = tsydevices.start_traced(self.dir, strace, "--flush-interval", flush)
        self.progs.append(prog)
        return prog, child, kill_child

    def assertClean(self, log):
        for mark in CRASH_MARKS:
            self.assertNotIn(mark, log)


class StoreFolderTest(Base):
    """Entries of the store folder end the start at once (no hang, no endless read), with the
    entry named and nothing of it written raw to the log."""

    def test_hostile_entries_end_the_start_naming_them(self):
        def write(text):
            def make(path):
                with open(path, "wb") as f:
                    f.write(text)
            return make

        def sparse(path):
            with open(path, "wb") as f:
                f.write(b'{"id": "x"}')
                f.truncate((64 << 20) + 1)

        cases = [
            ("named pipe", os.mkfifo, 'open %s/x: not a regular file' % self.dir),
            ("link to /dev/zero", lambda path: os.symlink("/dev/zero", path),
             'open %s/x: not a regular file' % self.dir),
            ("dangling link", lambda path: os.symlink("/nonexistent/x", path),
             'open %s/x: not a regular file' % self.dir),
            ("record above the cap", sparse, r'record \"x\": larger than 64 MiB (67108864 bytes)'),
            ("an operator's copy", write(b'{"id": "0-good"}'),
             r'record \"x\": holds the id \"0-good\", not its file name'),
            ("id that climbs out", write(b'{"id": "../escape"}'), r'record \"x\": invalid id \"../escape\"'),
            ("id of dots", write(b'{"id": ".."}'), r'record \"x\": invalid id \"..\"'),
            ("id with NUL", write(b'{"id": "x\\u0000"}'), r'record \"x\": invalid id'),
            ("binary junk", write(b'{"id": "x\xff\xfe\x01\x1b[2J\n'), r'record \"x\": \"proto: '),
        ]
        for name, make, want in cases:
            with self.subTest(name):
                shutil.rmtree(self.dir, ignore_errors=True)
                os.mkdir(self.dir)
                with open(os.path.join(self.dir, "0-good"), "w") as f:
                    f.write('{"id": "0-good"}')
                make(os.path.join(self.dir, "x"))
                prog = self.start(connect=False)
                self.assertEqual(prog.wait(30), 1)
                log = prog.log()
                self.assertIn('level=fatal msg="run error"', log)
                self.assertIn(want, log)
                self.assertIn("loaded=1", log)  # the good record before it
                with open(prog.log_path, "rb") as f:
                    self.assertTrue(printable(f.read().decode("utf-8")))
                self.assertClean(log)

    def test_copy_of_a_record_is_refused_and_a_delete_stays_deleted(self):
        prog = self.start("--flush-interval", "50ms")
        publish(prog, scan(1, [mpb.Nmap.Host(ip_address="10.0.0.5", mac_address=MAC)]))
        (dev_id,) = prog.range().keys()
        wait_until(lambda: os.path.exists(os.path.join(self.dir, dev_id)), what="record file")
        self.assertEqual(prog.stop(), 0)
        shutil.copy(os.path.join(self.dir, dev_id), os.path.join(self.dir, "backup-copy"))
        refused = self.start(connect=False)
        self.assertEqual(refused.wait(30), 1)
        self.assertIn(r'record \"backup-copy\": holds the id \"%s\"' % dev_id, refused.log())
        os.remove(os.path.join(self.dir, "backup-copy"))
        again = self.start()
        again.devices.Delete(dpb.DevicesDelete.Request(id=dev_id), timeout=30)
        self.assertEqual(os.listdir(self.dir), [])
        self.assertEqual(again.stop(), 0)
        self.assertEqual(self.start().range(), {})

    def test_temporary_files_of_cut_off_writes_are_removed_at_start(self):
        with open(os.path.join(self.dir, "0-good"), "w") as f:
            f.write('{"id": "0-good"}')
        for i in range(20):  # what kill -9 rounds during writes leave
            with open(os.path.join(self.dir, ".0_good.tmp-%016x" % (0xabc0 + i)), "w") as f:
                f.write('{"id": "0-go')
        prog = self.start()
        self.assertEqual(list(prog.range().keys()), ["0-good"])
        self.assertEqual(os.listdir(self.dir), ["0-good"])
        self.assertEqual(prog.stop(), 0)


class FailingStoreTest(Base):
    """A store that fails every write: the folder is moved away while the program runs."""

    def break_store(self):
        os.rename(self.dir, self.dir + "-gone")

    def mend_store(self):
        os.rename(self.dir + "-gone", self.dir)

    def failures(self, prog):
        return prog.devices.Status(dpb.DevicesStatus.Request(), timeout=30).stats.backend.rw_store_count.failure

    def test_stop_with_failing_final_writes_exits_1_and_counts_them(self):
        prog = self.start("--flush-interval", "1h")
        publish(prog, scan(1, [mpb.Nmap.Host(ip_address="10.0.0.%d" % i, mac_address="aa:bb:cc:00:00:%02x" % i)
                               for i in range(1, 4)]))
        self.break_store()
        self.assertEqual(prog.stop(), 1)
        log = prog.log()
        self.assertIn("device.Manager 3 device records not stored at stop", log)
        self.assertIn('level=fatal msg="run error"', log)
        self.assertClean(log)

    def test_failing_store_with_zero_interval_is_retried_each_second_not_in_a_loop(self):
        prog = self.start("--flush-interval", "0s")
        self.break_store()
        started = time.time()
        publish(prog, scan(1, [mpb.Nmap.Host(ip_address="10.0.0.5", mac_address=MAC)]))
        wait_until(lambda: self.failures(prog) >= 3, timeout=60, what="three failed writes")
        elapsed = time.time() - started
        # A retry waits a second: a busy loop made about a million failures in five seconds.
        self.assertLessEqual(self.failures(prog), elapsed + 3)
        self.mend_store()
        (dev_id,) = prog.range().keys()
        wait_until(lambda: os.path.exists(os.path.join(self.dir, dev_id)), timeout=30, what="the retried write")
        self.assertEqual(prog.stop(), 0)


    def test_failing_store_is_probed_as_a_whole_then_every_record_written(self):
        # Each pending record was retried on its own every second: 200 devices made 200 failed
        # writes a second. Now one probe a pause, and once it passes, the rest.
        n = 200
        prog = self.start("--flush-interval", "0s")
        hosts = [mpb.Nmap.Host(ip_address="10.0.%d.%d" % (i >> 8, i & 255),
                               mac_address="aa:bb:cc:00:%02x:%02x" % (i >> 8, i & 255))
                 for i in range(1, n + 1)]
        publish(prog, scan(1, hosts))
        wait_until(lambda: len(os.listdir(self.dir)) == n, timeout=60, what="the first records")
        self.break_store()
        started = time.time()
        publish(prog, scan(1, hosts, first=5000))  # every record changes
        time.sleep(5)
        failed = self.failures(prog)
        elapsed = time.time() - started
        # At most one round of the writes under way when the store failed, then a probe a second.
        self.assertGreaterEqual(failed, 1)
        self.assertLessEqual(failed, n + elapsed + 3)
        self.mend_store()

        def rewritten():
            n = 0
            for name in os.listdir(self.dir):
                try:
                    with open(os.path.join(self.dir, name)) as f:
                        n += '"5001"' in f.read()
                except FileNotFoundError:  # a temporary file renamed meanwhile
                    pass
            return n

        wait_until(lambda: rewritten() == n, timeout=60, what="every record written again")
        self.assertLessEqual(self.failures(prog), failed + 5)
        self.assertEqual(prog.stop(), 0)



class DurableWriteTest(Base):
    """A record reaches the disk before its name, and its name before the write counts as done:
    after a power loss a record is the old one or the new one, never empty or cut."""

    def test_a_record_is_synced_before_its_rename_and_its_folder_after(self):
        if shutil.which("strace") is None:
            self.skipTest("no strace")
        traces = tempfile.mkdtemp(prefix="tsyd3-strace-")
        self.addCleanup(shutil.rmtree, traces, True)
        prog, child, kill_child = self.start_traced("0s", [
            "-f", "-ff", "--seccomp-bpf", "-qq", "-s", "4096", "-o", os.path.join(traces, "t"),
            "-y", "-e", "trace=fsync,rename,renameat,renameat2"])
        self.addCleanup(kill_child)
        publish(prog, scan(1, [mpb.Nmap.Host(ip_address="10.0.0.5", mac_address=MAC)]))
        (dev_id,) = prog.range().keys()
        record = os.path.join(self.dir, dev_id)
        wait_until(lambda: os.path.exists(record), what="record file")
        os.kill(child, signal.SIGTERM)
        self.assertEqual(prog.wait(60), 0)

        # Each thread's calls, in order, from the file strace wrote for it. With -y strace
        # names the path of every descriptor ("3</dir>"), so a sync names its file or folder
        # and a renameat its folders.
        def rename_paths(c):
            args = c[c.index("(") + 1:]
            if c.startswith("rename("):
                m = re.match(r'"([^"]*)", "([^"]*)"', args)
                return m.group(1), m.group(2)
            m = re.match(r'(?:\d+<([^>]*)>|AT_FDCWD), "([^"]*)", (?:\d+<([^>]*)>|AT_FDCWD), "([^"]*)"',
                         args)
            if not m:
                return None, None
            return (os.path.join(m.group(1) or "", m.group(2)),
                    os.path.join(m.group(3) or "", m.group(4)))

        steps = []
        for name in os.listdir(traces):
            with open(os.path.join(traces, name)) as f:
                calls = [c for c in f.read().splitlines() if not c.endswith("<unfinished ...>")]
            renames = [(c, rename_paths(c)) for c in calls if c.startswith("rename")]
            if not any(to == record for _, (_, to) in renames):
                continue
            for c in calls:
                if c.startswith("fsync("):
                    m = re.match(r"fsync\(\d+<([^>]*)>\)", c)
                    steps.append(("fsync", m.group(1) if m else None))
                elif c.startswith("rename"):
                    source, to = rename_paths(c)
                    if to == record:
                        steps.append(("rename", source))
        temps = [path for what, path in steps if what == "rename"]
        self.assertEqual(len(temps), 1, steps)  # the one write of the record
        at = steps.index(("rename", temps[0]))
        self.assertIn(("fsync", temps[0]), steps[:at])
        self.assertEqual(steps[at + 1:at + 2], [("fsync", self.dir)])


class SlowDiskTest(Base):
    """Syncs that take 40 ms each (strace delays them): a scan's 1,500 new devices fall due
    together, and their writes wait half a minute for the store's writers. A Publish to a device
    whose write waits at the end of that queue, and one of a new device, are answered at once,
    not after the writes queued before them; every record is still written with its last
    change. So are they after a Delete of that device whose caller gave up, and the device and
    its record then go together."""

    DEVICES = 1500
    FRESH = "bb:00:00:00:00:01"

    def test_publishes_do_not_wait_for_the_writes_queued_before_them(self):
        self.slow(self.check)

    def test_a_delete_behind_the_queue_holds_no_publish_and_ends_alike_in_store_and_registry(self):
        self.slow(self.check_delete)

    def slow(self, check):
        if shutil.which("strace") is None:
            self.skipTest("no strace")
        if os.path.isdir("/dev/shm"):
            # In memory, so that the syncs take the injected time, not what other tests' disk
            # traffic makes of them.
            os.rmdir(self.dir)
            self.dir = tempfile.mkdtemp(prefix="tsyd3-store-", dir="/dev/shm")
        prog, child, kill_child = self.start_traced("1s", [
            "-f", "--seccomp-bpf", "-qq", "-o", "/dev/null", "-e", "trace=fsync",
            "-e", "inject=fsync:delay_enter=40000"])
        try:
            check(prog, child)
        finally:
            kill_child()  # before the harness waits for the end of strace's output

    def backend(self, prog):
        return prog.devices.Status(dpb.DevicesStatus.Request(), timeout=10).stats.backend

    def stores(self, prog):
        return self.backend(prog).rw_store_count

    def wait_written(self, prog, success):
        """Waits until no write is pending and success writes have succeeded."""
        seen = []

        def written():
            seen[:] = [self.stores(prog)]
            return seen[0].pending == 0 and seen[0].success == success

        try:
            wait_until(written, timeout=300, what="every write done")
        except AssertionError:
            raise AssertionError("writes: %s" % seen[0])

    def queue(self, prog):
        """Makes the queue: every new device's write under way, the target's (the device that
        node 2 saw) last. Answers the target's id."""
        host, ip, mac = tsydevices.host, tsydevices.ip, tsydevices.mac
        n = self.DEVICES
        publish(prog, scan(1, [host(ip(i), mac(i)) for i in range(1, n + 1)]))
        time.sleep(0.5)  # past the flush jitter: the next device's write falls due after theirs
        target = mac(n + 1)
        publish(prog, scan(2, [host(ip(n + 1), target)]))

        def under_way():
            s = self.stores(prog)  # both counts from one answer: writes end between two
            return s.pending + s.success == n + 1
        wait_until(under_way, timeout=60, what="every write under way")
        self.assertGreater(self.stores(prog).pending, n // 2)
        (target_id,) = [d.id for d in prog.range().values()
                        if any(h.mac_address == target for h in d.hosts)]
        return target_id

    def target_scan(self, node_n):
        n = self.DEVICES
        return scan(node_n, [tsydevices.host(tsydevices.ip(n + 1), tsydevices.mac(n + 1))],
                    first=5000)

    def fresh_scan(self):
        return scan(4, [tsydevices.host("10.200.0.1", self.FRESH)], first=5000)

    def check(self, prog, child):
        n = self.DEVICES
        target_id = self.queue(prog)
        record = os.path.join(self.dir, target_id)
        started = time.monotonic()
        publish(prog, self.target_scan(3))
        publish(prog, self.fresh_scan())
        took = time.monotonic() - started
        self.assertFalse(os.path.exists(record))  # its first write still waits
        self.assertGreater(self.stores(prog).pending, n // 4)
        self.assertLess(took, 5)  # the queue takes far longer
        # The records: the target's holds the change, the new device's is there.
        self.wait_written(prog, n + 3)
        with open(record) as f:
            nodes = sorted(s["node"]["id"] for s in json.load(f)["nmap_scans"])
        self.assertEqual(nodes, ["nodes-2", "nodes-3"])
        self.assertEqual(len([e for e in os.listdir(self.dir) if not e.startswith(".")]), n + 2)
        self.assertEqual(self.stores(prog).failure, 0)
        os.kill(child, signal.SIGTERM)
        self.assertEqual(prog.wait(60), 0)

    def check_delete(self, prog, child):
        n = self.DEVICES
        target_id = self.queue(prog)
        record = os.path.join(self.dir, target_id)
        # The Delete waits for the target's write, at the end of the queue: its caller gives up.
        with self.assertRaises(grpc.RpcError) as cm:
            prog.devices.Delete(dpb.DevicesDelete.Request(id=target_id), timeout=2)
        self.assertEqual(cm.exception.code(), grpc.StatusCode.DEADLINE_EXCEEDED)
        # A Publish from the target's node (whose part for it may fail: it is being deleted)
        # and, while it may still wait, one of a new device: each one's time to its answer.
        took, errors = [None, None], [None, None]

        def answered(i, started):
            def done(call):
                took[i] = time.monotonic() - started
                if call.exception() is not None:
                    errors[i] = (call.code(), call.details())
            return done
        calls = []
        for i, order in enumerate((self.target_scan(2), self.fresh_scan())):
            call = prog.devices.Publish.future(dpb.DevicesPublish.Request(nmap_scan=order),
                                               timeout=120)
            call.add_done_callback(answered(i, time.monotonic()))
            calls.append(call)
            time.sleep(0.1)
        for call in calls:
            call.exception()  # waits for the answer
        wait_until(lambda: None not in took, timeout=10, what="the answers' times")
        pending = self.stores(prog).pending
        print("publish times after the delete: %.3f s (its node), %.3f s (a new device)"
              % tuple(took))
        self.assertIn(errors[0], (None, (grpc.StatusCode.UNKNOWN, "context canceled")))
        self.assertIsNone(errors[1])
        self.wait_written(prog, n + 2)
        registry = {}

        def settled():
            registry.clear()
            registry.update(prog.range())
            d = self.backend(prog).rw_delete_count
            return d.pending == 0 and d.success + d.failure > 0 and \
                (target_id in registry) == os.path.exists(record)
        try:
            wait_until(settled, timeout=10, what="the deletion")
        except AssertionError:
            pass
        view = registry.get(target_id)
        # Gone from both, or back in both: a device in the registry, not marked deleted, and its
        # record in the store.
        self.assertEqual(os.path.exists(record), view is not None and not view.delete,
                         "the device: %s" % ("gone" if view is None else
                                             "marked deleted" if view.delete else "there"))
        fresh = [d for d in registry.values() if any(h.mac_address == self.FRESH for h in d.hosts)]
        self.assertEqual(len(fresh), 1)
        self.assertTrue(os.path.exists(os.path.join(self.dir, fresh[0].id)))
        self.assertEqual(self.stores(prog).failure, 0)
        # The times, once the records have been looked at.
        self.assertLess(max(took), 5)  # the queue takes far longer
        self.assertGreater(pending, n // 4)
        os.kill(child, signal.SIGTERM)
        self.assertEqual(prog.wait(60), 0)


class RequestTest(Base):
    def test_publish_past_the_limits_is_refused_and_range_goes_on(self):
        prog = self.start("--flush-interval", "1h")
        publish(prog, scan(9, [mpb.Nmap.Host(ip_address="10.0.9.9", mac_address="aa:bb:cc:00:00:99")]))
        for n in range(1, 5):  # four nodes, a 1.3 MB host name each, for one MAC
            with self.assertRaises(grpc.RpcError) as cm:
                publish(prog, scan(n, [mpb.Nmap.Host(ip_address="10.0.0.%d" % n, mac_address=MAC,
                                                     hostnames=["h" * 1300000])]))
            self.assertEqual(cm.exception.code(), grpc.StatusCode.INVALID_ARGUMENT)
            self.assertEqual(cm.exception.details(),
                             "device.Manager.Publish host name of 1300000 bytes, at most 253")
        self.assertEqual(len(prog.range()), 1)

    def test_publish_of_more_than_a_lan_holds_is_refused(self):
        # 200,000 hosts in one publish took 1.28 GB and a minute to stop; a long head that every
        # MAC address's part keeps a copy of took more.
        prog = self.start("--flush-interval", "1h")
        n = 16385
        macs = ["aa:bb:cc:%02x:%02x:%02x" % (i >> 16, (i >> 8) & 255, i & 255) for i in range(n)]
        hosts = [mpb.Nmap.Host(ip_address="10.%d.%d.%d" % (i >> 16, (i >> 8) & 255, i & 255),
                               mac_address=mac) for i, mac in enumerate(macs)]
        names = dpb.DevicesPublish.Request(manual_mac_name=mpb.Manual.MacName(
            data={mac: "n" for mac in macs}))
        long_head = scan(1, hosts[:200])
        long_head.request.targets[:] = ["t" * 1000] * 200
        cases = [
            (lambda: publish(prog, scan(1, hosts)),
             "device.Manager.Publish scan of 16385 hosts, at most 16384"),
            (lambda: prog.devices.Publish(names, timeout=30),
             "device.Manager.Publish manual names of 16385 MAC addresses, at most 16384"),
            (lambda: publish(prog, long_head),
             "device.Manager.Publish scan of 200 MAC addresses keeping "),
        ]
        for call, want in cases:
            with self.subTest(want):
                with self.assertRaises(grpc.RpcError) as cm:
                    call()
                self.assertEqual(cm.exception.code(), grpc.StatusCode.INVALID_ARGUMENT)
                self.assertTrue(cm.exception.details().startswith(want), cm.exception.details())
        self.assertEqual(prog.range(), {})
        self.assertEqual(prog.stop(), 0)

    def test_largest_views_the_limits_allow_reach_a_default_client(self):
        prog = self.start("--flush-interval", "1h")

        def part(n):
            services = [mpb.Nmap.Service(port=60000 + i, protocol=mpb.Nmap.Service.PROTOCOL_TCP,
                                         state=mpb.Nmap.Service.STATE_OPEN, name="ms-wbt-server")
                        for i in range(1, 256)]
            ip = "0000:0000:0000:0000:00%02d:ffff:255.255.255.255" % (10 + n)
            s = scan(n, [mpb.Nmap.Host(ip_address=ip, mac_address=MAC, hostnames=["h" * 253],
                                       services=services)])
            s.request.targets[:] = [ip]
            # The longest node fields: each host and service of the view names its nodes.
            s.node.CopyFrom(mpb.Node.Reference(id="n" * 62 + "%02d" % n, ip_address="1" * 43 + "%02d" % n,
                                               mac_address="a" * 57 + "%02d" % n))
            # Script output up to just below the part's 256 KiB.
            scripts = s.response.hosts[0].services[0].scripts
            while s.ByteSize() + 32768 < (256 << 10) - 64:
                scripts.add(id="x", output="o" * 32000)
            scripts.add(id="x", output="o" * ((256 << 10) - 64 - s.ByteSize() - 16))
            return s

        for n in range(1, 11):  # a device keeps ten scans
            publish(prog, part(n))
        (dev,) = prog.range().values()  # a client's default limit is 4 MiB
        self.assertGreater(dev.ByteSize(), 7 << 19)  # 3.5 MiB
        loaded = prog.devices.Load(dpb.DevicesLoad.Request(id=dev.id), timeout=30).device
        self.assertEqual(loaded.ByteSize(), dev.ByteSize())
        self.assertEqual(prog.stop(), 0)

    def test_a_part_past_the_limits_is_cut_and_the_rest_of_the_scan_stored(self):
        # One host that answers on every port (a tar-pit, a firewall) or one MAC address behind
        # a whole subnet (proxy ARP) had the whole scan refused: no device of the LAN was updated.
        prog = self.start("--flush-interval", "1h")

        def svc(port):
            return mpb.Nmap.Service(port=port, protocol=mpb.Nmap.Service.PROTOCOL_TCP,
                                    state=mpb.Nmap.Service.STATE_OPEN, name="tcpwrapped")

        macs = ["aa:bb:cc:00:00:%02d" % i for i in range(1, 5)]
        tarpit = mpb.Nmap.Host(ip_address="10.0.0.5", mac_address=macs[0],
                               services=[svc(port) for port in range(1, 301)])
        publish(prog, scan(1, [tarpit, mpb.Nmap.Host(ip_address="10.0.0.6", mac_address=macs[1])]))
        repeater = [mpb.Nmap.Host(ip_address="10.0.1.%d" % i, mac_address=macs[2],
                                  services=[svc(22), svc(80)]) for i in range(1, 255)]
        publish(prog, scan(2, repeater + [mpb.Nmap.Host(ip_address="10.0.2.1", mac_address=macs[3])]))
        devices = {h.mac_address: d for d in prog.range().values() for h in d.hosts}
        self.assertEqual(sorted(devices), macs)
        (host,) = devices[macs[0]].hosts
        self.assertEqual([s.nmap.port for s in host.services], list(range(1, 256)))
        # 85 addresses with their two ports, and one more address, make the part's 256 entries.
        got = [(h.ip_address, len(h.services)) for h in devices[macs[2]].hosts]
        self.assertEqual(got, [("10.0.1.%d" % i, 2) for i in range(1, 86)] + [("10.0.1.86", 0)])
        self.assertEqual([h.ip_address for h in devices[macs[3]].hosts], ["10.0.2.1"])
        self.assertEqual(prog.stop(), 0)
        self.assertEqual(len(os.listdir(self.dir)), 4)  # every device stored
        warned = prog.lines("scan part of a MAC address cut to its limits")
        self.assertEqual(len(warned), 2, warned)
        for line, mac, kept in zip(warned, (macs[0], macs[2]), ("dropped=45 kept=256",
                                                                "dropped=506 kept=256")):
            self.assertTrue(line.startswith("level=warning"), line)
            self.assertIn('%s mac="%s"' % (kept, mac), line)
        self.assertClean(prog.log())

    def test_long_id_is_cut_in_the_answer(self):
        prog = self.start()
        with self.assertRaises(grpc.RpcError) as cm:
            prog.devices.Load(dpb.DevicesLoad.Request(id="i" * 3000000), timeout=30)
        self.assertEqual(cm.exception.code(), grpc.StatusCode.NOT_FOUND)
        self.assertEqual(cm.exception.details(), "device " + "i" * 256 + "... (3000000 bytes) not found")

    def test_unparseable_requests_are_invalid_argument_and_their_log_is_limited(self):
        prog = self.start()
        raw = prog.channel.unary_unary("/pellix.tessary.Devices/Load")  # bytes as they are
        for _ in range(100):
            with self.assertRaises(grpc.RpcError) as cm:
                raw(b"\x0a\x02\xff\xfe", timeout=30)  # an id that is no UTF-8
            self.assertEqual(cm.exception.code(), grpc.StatusCode.INVALID_ARGUMENT)
            self.assertEqual(cm.exception.details(),
                             "rpcutil: cannot parse the request as pellix.tessary.DevicesLoad.Request")
        self.assertEqual(prog.stop(), 0)
        log = prog.log()
        lines = [line for line in log.splitlines() if 'msg="String field' in line]
        self.assertGreater(len(lines), 0)
        self.assertLessEqual(len(lines), 30)  # the limiter's first window
        self.assertTrue(all(line.startswith("level=error") for line in lines), lines[:1])
        self.assertIn("throttling log message category", log)
        self.assertClean(log)


def mapped_record(n):
    """A device record as the store may hold it but Publish refuses: its scan targeted an
    IPv4-mapped network beside a host with a MAC address (and the host's own network)."""
    return mpb.Device.State(id="00000000-0000-4000-8000-00000000000%d" % n, nmap_scans=[
        mpb.NmapScan(updated=mpb.Updated(first=1000, last=1500), node=node(1),
                     request=mpb.NmapScan.Request(targets=["::ffff:0:0/96", "10.0.0.0/24"]),
                     response=mpb.NmapScan.Response(hosts=[mpb.Nmap.Host(
                         ip_address="10.0.0.%d" % n, mac_address="aa:bb:cc:00:00:%02d" % n)]))])


def assert_served(test, prog, records):
    """prog serves the mapped records, without the targets their views cannot hold, and has
    named each in a warning."""
    got = prog.range()
    test.assertEqual(sorted(got), sorted(r.id for r in records))
    for r in records:
        (host,) = got[r.id].hosts
        test.assertEqual(host.ip_address, r.nmap_scans[0].response.hosts[0].ip_address)
        test.assertEqual([n.id for n in host.availability], ["nodes-1"])  # by 10.0.0.0/24
    # A warning each time the record is installed (a read-only instance's subscription may
    # deliver what its initial load took).
    warned = prog.lines("scan targets left out of a stored record's view")
    for r in records:
        test.assertTrue(any("id=" + r.id in line for line in warned), warned)
    for line in warned:
        test.assertTrue(line.startswith("level=warning"), line)
        test.assertIn('targets="\\"::ffff:0:0/96\\""', line)


class StoredRecordTest(Base):
    """A stored record whose view would break the address helpers' invariant ended the process
    with status 2 as it was loaded: it is served, without the targets its view cannot hold."""

    def test_the_debug_store_loads_it(self):
        from google.protobuf import json_format
        rec = mapped_record(1)
        with open(os.path.join(self.dir, rec.id), "w") as f:
            f.write(json_format.MessageToJson(rec, preserving_proto_field_name=True))
        prog = self.start("--flush-interval", "1h")
        assert_served(self, prog, [rec])
        self.assertEqual(prog.stop(), 0)
        self.assertClean(prog.log())


class ReadOnlyStoredRecordTest(unittest.TestCase):
    """The same record on the appliance's file store, taken by a read-only instance's polling
    and by the next instance's initial load."""

    @classmethod
    def setUpClass(cls):
        cls.certs = p.Certs([NODE_IP])

    @classmethod
    def tearDownClass(cls):
        cls.certs.remove()

    def setUp(self):
        self.app = p.Appliance(self.certs)
        self.addCleanup(self.app.stop)
        self.app.nodes([p.corvath_node(1, NODE_IP)])
        self.app.secondary(True)

    def put(self, rec):
        """Stores rec as another instance would, through the appliance's file API."""
        ctx = ssl.create_default_context(cafile=self.certs.path("ca.crt"))
        ctx.load_cert_chain(self.certs.path("client.crt"), self.certs.path("client.key"))
        c = http.client.HTTPSConnection("127.0.0.1", self.app.port, context=ctx, timeout=30)
        c.request("POST", "/api/v3/files/tsy-devices/" + rec.id, body=rec.SerializeToString(),
                  headers={"Content-Type": "application/octet-stream"})
        r = c.getresponse()
        r.read()
        c.close()
        self.assertEqual(r.status, 204)

    def start(self):
        prog = p.Program.appliance(self.certs, self.app.host, "--backend-type", "tollan",
                                   "--backend-rate", "200ms", "--flush-interval", "200ms")
        self.addCleanup(prog.kill)
        prog.connect()
        prog.wait_log('msg="nmap scan disabled" mode=ro')
        return prog

    def test_a_read_only_instance_polls_and_loads_it(self):
        rec = mapped_record(1)
        polling = self.start()
        self.put(rec)
        wait_until(lambda: rec.id in polling.range(), 20, "the polled record")
        assert_served(self, polling, [rec])
        self.assertEqual(polling.stop(), 0)
        loading = self.start()
        assert_served(self, loading, [rec])
        self.assertEqual(loading.stop(), 0)
        for prog in (polling, loading):
            for mark in CRASH_MARKS:
                self.assertNotIn(mark, prog.log())


class NestedJSONTest(unittest.TestCase):
    """300,000 nested arrays from a node's connection list and from the appliance's node list."""

    DEEP = b"[" * 300000 + b"]" * 300000

    @classmethod
    def setUpClass(cls):
        cls.certs = p.Certs([NODE_IP])
        cls.nodes = p.Nodes(cls.certs, [NODE_IP])

    @classmethod
    def tearDownClass(cls):
        cls.nodes.stop()
        cls.certs.remove()

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tsyd3-store-")
        self.app = p.Appliance(self.certs)
        self.addCleanup(self.app.stop)
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.app.nodes([p.corvath_node(1, NODE_IP)])
        with self.nodes.lock:
            self.nodes.log.clear()
        self.nodes.answers[(NODE_IP, "/api/v2.2/firewall/zones")] = {
            "firewall_zones": [{"name": "lan", "physifs": ["eth0"]}]}
        self.nodes.answers[(NODE_IP, "/api/v2.2/conns")] = (
            200, b'{"conns":[{"runtime_status":{"status":"running","addresses":' + self.DEEP + b'}}]}')

    def run_program(self):
        prog = p.Program.appliance(self.certs, self.app.host, "--backend-type", "debug",
                                   "--backend-path", self.dir, "--nmap-scan-rate", "1s")
        self.addCleanup(prog.kill)
        return prog.connect()

    def test_a_node_answer_fails_its_scan_only(self):
        prog = self.run_program()
        prog.wait_log("exceeded max depth of 512", timeout=60)
        self.assertTrue(any(path == "/api/v2.2/conns" for _, path in self.nodes.log))
        self.assertTrue(prog.devices.Status(dpb.DevicesStatus.Request(), timeout=30).ready)
        self.assertEqual(prog.stop(), 0)

    def test_an_appliance_answer_fails_its_sweep_only(self):
        self.app.script({"method": "GET", "path": "/api/v3.7/nodes", "repeat": True,
                         "responses": [{"status": 200, "headers": {"Content-Type": "application/json"},
                                        "body": '{"nodes":' + self.DEEP.decode() + "}"}]})
        prog = self.run_program()
        prog.wait_log("exceeded max depth of 512", timeout=60)
        self.assertTrue(prog.devices.Status(dpb.DevicesStatus.Request(), timeout=30).ready)
        self.assertEqual(prog.stop(), 0)


class ThreadLimitTest(unittest.TestCase):
    """The program as a user id without processes (program.idle_uid) under RLIMIT_NPROC from a
    handful of threads to the 300 at which it died with std::system_error: every run either serves (at 300 also 300 held streams, on a
    bounded number of threads) and stops with 0, or ends by itself with 1 and the refused start
    in "run error". No run may end by a signal, abort or hang."""

    LIMITS = (1, 2, 4, 8, 16, 24, 32, 40, 48, 64, 96, 300)

    def setUp(self):
        self.uid = program.idle_uid(60000)
        try:
            probe = subprocess.run([p.BIN, "--version"], capture_output=True,
                                   user=self.uid, group=self.uid, extra_groups=[])
            runs = probe.returncode == 0
        except OSError:
            runs = False
        if not runs:
            self.skipTest("an unprivileged user cannot run " + p.BIN)

    def launch(self, store, limit, log):
        env = {k: v for k, v in os.environ.items() if not k.startswith("APP_")}
        # A leak check at exit needs a thread of its own, which the limit may not leave.
        env["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=0"

        def limit_threads():
            resource.setrlimit(resource.RLIMIT_NPROC, (limit, limit))

        return subprocess.Popen(
            [p.BIN, "--backend-type", "debug", "--backend-path", store, "--corvath-host", "127.0.0.1:1"],
            stdout=subprocess.DEVNULL, stderr=log, env=env, user=self.uid, group=self.uid,
            extra_groups=[], preexec_fn=limit_threads)

    def serves(self, proc, channel, timeout=30):
        stub = dgrpc.DevicesStub(channel)
        deadline = time.time() + timeout
        while time.time() < deadline and proc.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", 9047), timeout=1).close()
                if stub.Status(dpb.DevicesStatus.Request(), timeout=2).ready:
                    return True
            except (OSError, grpc.RpcError):
                pass
            time.sleep(0.1)
        return False

    def load(self, channel, proc):
        """Many devices and 300 Range streams that read nothing, held by the call pool and its
        queue; answers the most threads seen meanwhile."""
        stub = dgrpc.DevicesStub(channel)
        hosts = [mpb.Nmap.Host(ip_address="10.0.%d.%d" % (i >> 8, i & 255),
                               mac_address="aa:bb:cc:00:%02x:%02x" % (i >> 8, i & 255),
                               hostnames=["host-%d.example.lan" % i]) for i in range(1, 1500)]
        stub.Publish(dpb.DevicesPublish.Request(nmap_scan=scan(1, hosts)), timeout=60)
        held = [stub.Range(dpb.DevicesRange.Request(), timeout=120) for _ in range(300)]
        peak = 0
        for _ in range(20):  # while the streams are held
            peak = max(peak, program.status_value(proc.pid, "Threads"))
            time.sleep(0.1)
        for call in held:
            call.cancel()
        wait_until(lambda: stub.Status(dpb.DevicesStatus.Request(), timeout=5).ready, timeout=60,
                   what="Status once the streams are gone")
        self.assertEqual(len(list(stub.Range(dpb.DevicesRange.Request(), timeout=60))), len(hosts))
        return peak

    def test_refused_thread_starts_end_or_degrade_the_program_never_crash_it(self):
        for limit in self.LIMITS:
            with self.subTest(limit=limit):
                store = tempfile.mkdtemp(prefix="tsyd3-nproc-")
                os.chown(store, self.uid, self.uid)
                log_path = store + ".log"
                with open(log_path, "wb") as log:
                    proc = self.launch(store, limit, log)
                channel = grpc.insecure_channel("127.0.0.1:9047")
                try:
                    served = self.serves(proc, channel)
                    if served:
                        if limit >= 300:
                            self.assertLess(self.load(channel, proc), 200)  # not one per stream
                        proc.send_signal(signal.SIGTERM)
                    try:
                        rc = proc.wait(60)
                    except subprocess.TimeoutExpired:
                        sys.stderr.write("limit %d: no end within 60 s; threads:\n%s\n"
                                         % (limit, program.thread_dump(proc.pid)))
                        raise
                finally:
                    channel.close()
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                    shutil.rmtree(store, ignore_errors=True)
                with open(log_path, "rb") as f:
                    text = f.read().decode(errors="replace")
                os.remove(log_path)
                for mark in CRASH_MARKS:
                    self.assertNotIn(mark, text)
                # A refusal may also come after the program started serving (each service starts
                # its threads on its own, so Status may answer first): it then ends the program
                # the same way.
                if not served or rc != 0:
                    self.assertEqual(rc, 1, text[-2000:])
                    self.assertIn('level=fatal msg="run error"', text)
                    self.assertTrue("cannot start a thread" in text
                                    or "Resource temporarily unavailable" in text, text[-2000:])
                if limit >= 300:
                    self.assertTrue(served, text[-2000:])


if __name__ == "__main__":
    unittest.main()
