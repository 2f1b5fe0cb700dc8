"""Black-box tests of tsy-devices with the appliance stores (tollan, cvdb) and the scan job."""
import os
import shutil
import signal
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers as p  # noqa: E402
from peers import dpb, jmpb, jpb, mpb, wait_until  # noqa: E402
import grpc  # noqa: E402
import tsydevices  # noqa: E402  (tests/lib, on the path through peers)

A, B, C, D = "127.0.0.2", "127.0.0.3", "127.0.0.4", "::1"
MAC1, MAC2, MAC3, MAC4 = ("aa:bb:cc:00:00:%02x" % i for i in range(1, 5))
JOB = jmpb.NmapScanJob


def host(ip, mac):
    return mpb.Nmap.Host(ip_address=ip, mac_address=mac)


class Base(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = p.Certs([A, B, C, D])
        cls.nodes = p.Nodes(cls.certs, [A, B, C, D], hosts={
            A: [host("192.168.2.20", MAC1), host("192.168.1.30", MAC2)],
            B: [host("192.168.7.40", MAC3)],
            D: [host("192.168.8.50", MAC4)],
        })

    @classmethod
    def tearDownClass(cls):
        cls.nodes.stop()
        cls.certs.remove()

    def setUp(self):
        self.progs = []
        self.app = p.Appliance(self.certs)
        self.addCleanup(self.app.stop)
        with self.nodes.lock:
            self.nodes.answers.clear()
            self.nodes.delay.clear()
            self.nodes.scan_delay.clear()
            self.nodes.log.clear()
            for a in self.nodes.scans:
                self.nodes.scans[a] = []
        # A: widest prefix first, then higher interface number; WAN, /16 and a down link are out.
        self.nodes.set_node(A, [{"name": "LAN", "physifs": ["system_net_physifs-1", "system_net_physifs-2"]},
                                {"name": "WAN", "physifs": ["system_net_physifs-3"]}],
                            [p.static_conn("system_net_physifs-1", "10.1.0.5", "255.255.0.0"),
                             p.static_conn("system_net_physifs-2", "192.168.2.1", "255.255.255.0"),
                             p.static_conn("system_net_physifs-1", "192.168.1.1", "255.255.255.0"),
                             p.static_conn("system_net_physifs-3", "172.16.0.1", "255.255.255.0"),
                             p.static_conn("system_net_physifs-2", "192.168.9.1", "255.255.255.0", "down")])
        # B: three subnets in the zone, the count keeps the two first.
        self.nodes.set_node(B, [{"name": "lan", "physifs": ["system_net_physifs-4", "system_net_physifs-5"]}],
                            [p.static_conn("system_net_physifs-4", "192.168.5.1", "255.255.255.128"),
                             p.static_conn("system_net_physifs-4", "192.168.6.1", "255.255.255.0"),
                             p.static_conn("system_net_physifs-5", "192.168.7.1", "255.255.255.0")])
        self.nodes.set_node(D, [{"name": "lan", "physifs": ["system_net_physifs-1"]}],
                            [p.static_conn("system_net_physifs-1", "192.168.8.1", "255.255.255.0")])
        self.app.nodes([p.corvath_node(1, A), p.corvath_node(2, B),
                        p.corvath_node(3, C, approved=False), p.corvath_node(4, D)])

    def tearDown(self):
        for prog in self.progs:
            if os.environ.get("TSYD2_LOG"):
                sys.stderr.write(prog.log())
            prog.kill()

    def start(self, *extra, connect=True):
        prog = p.Program.appliance(self.certs, self.app.host, "--flush-interval", "200ms",
                                   "--nmap-scan-target-count", "2", "--nmap-scan-limit", "1s",
                                   *extra)
        self.progs.append(prog)
        return prog.connect() if connect else prog

    def tollan(self, *extra, connect=True):
        return self.start("--backend-type", "tollan", "--backend-rate", "200ms", *extra,
                          connect=connect)

    def macs(self, prog):
        return {h.mac_address: d.id for d in prog.range().values() for h in d.hosts}


class SweepTest(Base):
    def test_sweep_selects_targets_publishes_and_stores_in_one_post(self):
        # A's scan answers late and the first post (B's or D's records) is held at the
        # appliance, so that A's two records are both stored while it runs and go out together
        # in the next post, however late a busy machine runs the two device tasks.
        with self.nodes.lock:
            self.nodes.scan_delay[A] = 1.5
        self.app.script({"method": "POST", "path": "/api/v3/files",
                         "responses": [{"delay": 5, "pass": True}]})
        prog = self.tollan()
        wait_until(lambda: len(self.macs(prog)) == 4, what="four devices")
        self.assertEqual(self.nodes.scans_of(A), [["192.168.2.1/24", "192.168.1.1/24"]])
        self.assertEqual(self.nodes.scans_of(B), [["192.168.7.1/24", "192.168.6.1/24"]])
        self.assertEqual(self.nodes.scans_of(D), [["192.168.8.1/24"]])  # bracketed URL and dial
        self.assertEqual(self.nodes.scans_of(C), [])
        self.assertNotIn(C, [a for a, _ in self.nodes.log])  # never asked: not approved
        self.assertEqual(len(prog.lines("job: excluded")), 1)

        macs = self.macs(prog)
        files = wait_until(lambda: (lambda f: f if set(macs.values()) <= set(f) else None)(self.app.files()),
                           what="records in the appliance")
        rec = mpb.Device.State()
        rec.ParseFromString(files[macs[MAC1]])
        self.assertEqual(rec.id, macs[MAC1])
        self.assertEqual(rec.nmap_scans[0].node.id, "nodes-1")
        self.assertEqual(list(rec.nmap_scans[0].request.targets), ["192.168.2.1/24", "192.168.1.1/24"])
        # Node A's two devices went out together in one multipart POST.
        posts = self.app.requests("POST", "/api/v3/files")
        together = [e for e in posts if macs[MAC1] in e["body"] and macs[MAC2] in e["body"]]
        self.assertEqual(len(together), 1, [e["body"][:200] for e in posts])
        self.assertIn('name="tsy-devices"', together[0]["body"])

    def test_job_status_and_restart(self):
        prog = self.tollan("--nmap-scan-rate", "1h")
        wait_until(lambda: len(self.macs(prog)) == 4, what="first sweep")
        job = prog.get_job()
        self.assertEqual((job.status, job.scan_end_time, job.scan_duration), (JOB.STATUS_UNKNOWN, 0, 0))
        resp = prog.job.DeleteJob(jpb.NmapScanDeleteJobRequest(), timeout=10)
        self.assertEqual(resp.job.status, JOB.STATUS_RUNNING)
        self.assertEqual((resp.job.scan_end_time, resp.job.scan_duration), (0, 0))
        job = wait_until(lambda: (lambda j: j if j.status == JOB.STATUS_SUCCESS else None)(prog.get_job()),
                         what="success")
        self.assertGreater(job.scan_end_time, 0)
        # The restart swept again at once: every node was scanned a second time.
        wait_until(lambda: len(self.nodes.scans_of(A)) == 2, what="second scan of A")
        # A node whose API refuses target selection makes the next run fail.
        with self.nodes.lock:
            self.nodes.answers[(A, "/api/v2.2/firewall/zones")] = (404, b"{}")
        prog.job.DeleteJob(jpb.NmapScanDeleteJobRequest(), timeout=10)
        job = wait_until(lambda: (lambda j: j if j.status == JOB.STATUS_FAILURE else None)(prog.get_job()),
                         what="failure")
        self.assertGreater(job.scan_end_time, 0)
        self.assertEqual(prog.stop(), 0)


class RoleTest(Base):
    def test_secondary_serves_read_only_and_role_flips_move_it(self):
        first = self.tollan()
        wait_until(lambda: len(self.macs(first)) == 4, what="devices")
        views = first.range()
        wait_until(lambda: set(views) <= set(self.app.files()), what="records stored")
        self.assertEqual(first.stop(), 0)

        self.app.secondary(True)
        scans_before = len(self.nodes.scans_of(A))
        second = self.tollan()
        self.assertIn("ro=true", second.lines("initialised backend")[0])
        second.wait_log('msg="nmap scan disabled" mode=ro')
        got = second.range()
        self.assertEqual(set(got), set(views))
        for i, v in views.items():
            self.assertEqual(got[i].hosts, v.hosts)
        any_id = next(iter(views))
        self.assertEqual(second.devices.Load(dpb.DevicesLoad.Request(id=any_id), timeout=5).device.id, any_id)
        with self.assertRaises(grpc.RpcError) as e:
            second.devices.Publish(dpb.DevicesPublish.Request(nmap_scan=mpb.NmapScan()), timeout=5)
        self.assertEqual(e.exception.code(), grpc.StatusCode.FAILED_PRECONDITION)
        with self.assertRaises(grpc.RpcError) as e:
            second.job.DeleteJob(jpb.NmapScanDeleteJobRequest(), timeout=10)
        self.assertEqual(e.exception.code(), grpc.StatusCode.UNAVAILABLE)
        self.assertEqual(len(self.nodes.scans_of(A)), scans_before)

        self.app.secondary(False)
        second.wait_log('msg="nmap scan enabled" mode=rw')
        wait_until(lambda: len(self.nodes.scans_of(A)) > scans_before, what="a sweep after the flip")
        self.app.secondary(True)
        second.wait_log('msg="nmap scan disabled" mode=ro', count=2)
        self.assertEqual(second.stop(), 0)
        self.assertEqual(second.lines("service error"), [])


class FaultTest(Base):
    def test_appliance_503_and_gone_and_a_node_timing_out(self):
        with self.nodes.lock:
            self.nodes.delay[B] = 120  # B's API never answers within the test
        self.app.script({"method": "POST", "path": "/api/v3/files",
                         "responses": [{"status": 503}, {"status": 503}]})
        prog = self.tollan()
        wait_until(lambda: {MAC1, MAC2, MAC4} <= set(self.macs(prog)), what="A's and D's devices")
        macs = self.macs(prog)
        wait_until(lambda: {macs[MAC1], macs[MAC2], macs[MAC4]} <= set(self.app.files()), 30,
                   "records stored after the 503 answers")
        self.assertTrue(prog.lines("device flush error"))

        # The appliance goes away mid-run: the program keeps serving what it has.
        port = self.app.port
        self.app.stop()
        time.sleep(1)
        self.assertEqual(set(self.macs(prog)), set(macs))
        self.assertTrue(prog.devices.Status(dpb.DevicesStatus.Request(), timeout=5).ready)
        # Back again (empty): the next scans are written to it.
        self.app.start(port)
        self.app.nodes([p.corvath_node(1, A)])
        prog.job.DeleteJob(jpb.NmapScanDeleteJobRequest(), timeout=10)
        wait_until(lambda: {macs[MAC1], macs[MAC2]} <= set(self.app.files()), 30, "records after return")
        self.assertIsNone(prog.proc.poll())
        self.assertEqual(prog.stop(), 0)


class CvdbTest(Base):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.db = p.MariaDB()

    @classmethod
    def tearDownClass(cls):
        cls.db.remove()
        super().tearDownClass()

    def rows(self):
        return {r[0]: (int(r[1]), int(r[2])) for r in self.db.sql(
            "select `key`, created_at, modified_at from corvath.files where namespace='tsy-devices'")}

    def test_rows_roles_and_restart(self):
        prog = self.start("--backend-type", "cvdb", "--backend-dsn", self.db.dsn, "--backend-rate", "200ms")
        wait_until(lambda: len(self.macs(prog)) == 4, what="devices")
        macs = self.macs(prog)
        wait_until(lambda: set(macs.values()) <= set(self.rows()), what="rows")
        first = self.rows()[macs[MAC1]]
        self.assertEqual(first[0], first[1])
        time.sleep(1.1)  # past the hold of A
        prog.job.DeleteJob(jpb.NmapScanDeleteJobRequest(), timeout=10)
        wait_until(lambda: self.rows()[macs[MAC1]][1] > first[1], 15, "row updated")
        self.assertEqual(self.rows()[macs[MAC1]][0], first[0])  # created_at kept

        self.db.sql("SET GLOBAL replicate_ignore_table='corvath.other,corvath.sessions'")
        prog.wait_log('msg="nmap scan disabled" mode=ro')
        self.db.sql("SET GLOBAL replicate_ignore_table=''")
        prog.wait_log('msg="nmap scan enabled" mode=rw', count=2)
        # The writable face starts with a range of the store; a failure there ends the program,
        # so the database stops only once it is done.
        wait_until(lambda: len([line for line in prog.lines('msg="initial range success"')
                                if line.endswith("mode=rw")]) >= 2, what="range after the flip")

        # The database stops and starts again; the program keeps serving and writes again.
        self.db.stop()
        prog.wait_log("cvdb readonly check error", timeout=45)  # a hung check ends after 30 s
        self.assertEqual(set(self.macs(prog)), set(macs))
        self.db.start()
        before = self.rows()[macs[MAC1]][1]
        time.sleep(1.1)
        prog.job.DeleteJob(jpb.NmapScanDeleteJobRequest(), timeout=10)
        wait_until(lambda: self.rows()[macs[MAC1]][1] > before, 20, "row written after restart")
        self.assertEqual(prog.stop(), 0)
        self.assertNotIn("Db5ecretPw", prog.log())

    def cvdb(self, dsn, devices):
        """The program on a fresh table of the cvdb store with a flush interval of an hour and
        no nodes to scan, connected, with devices new devices published (one scan): their
        records are written only at the stop."""
        self.db.fresh_table()
        self.app.nodes([])
        prog = p.Program.appliance(self.certs, self.app.host, "--backend-type", "cvdb",
                                   "--backend-dsn", dsn, "--backend-rate", "200ms",
                                   "--flush-interval", "1h")
        self.progs.append(prog)
        prog.connect(timeout=60)
        hosts = [host(tsydevices.ip(i), tsydevices.mac(i)) for i in range(1, devices + 1)]
        tsydevices.publish_scan(prog.devices, tsydevices.scan(tsydevices.node(1), 1000,
                                                              ["10.0.0.0/16"], hosts), timeout=60)
        wait_until(lambda: len(prog.range()) == devices, 30, "devices")
        return prog

    def test_stop_stores_every_new_device_on_a_fresh_table(self):
        # The stop's final writes run four at a time; on an empty table the database answers
        # some of them with a deadlock, its request to run the statement again.
        counts = []
        for _ in range(10):
            prog = self.cvdb(self.db.dsn, 200)
            status = prog.stop(timeout=90)
            counts.append(len(self.rows()))
            self.assertEqual((status, prog.lines("not stored at stop")), (0, []), counts)
            self.assertEqual(prog.lines("device flush error"), [])
        sys.stderr.write("records stored at each stop: %s\n" % counts)
        self.assertEqual(counts, [200] * 10)

    def test_stop_while_the_database_answers_nothing_ends_within_the_final_writes_limit(self):
        # The server stopped where it is: connections are accepted and never answered. The role
        # check under way at the pause waits out its 30 s limit on the connection it had; the
        # next one connects, and with a long connect time-out that connect lasts past the final
        # writes' 30 s, until its own limit, unless the store's close cuts it, as it cuts a
        # statement.
        prog = self.cvdb(self.db.dsn.split("?")[0] + "?timeout=5m", 50)
        self.db.pause()
        self.addCleanup(self.db.resume)
        time.sleep(3)
        started = time.monotonic()
        self.assertEqual(prog.stop(timeout=120), 1)
        took = time.monotonic() - started
        self.db.resume()
        sys.stderr.write("stop took %.1f s\n" % took)
        self.assertIn('msg="run error" error="device.Manager 50 device records not stored at stop"',
                      prog.log())
        self.assertLess(took, 40)  # the final writes' 30 s and a loaded machine's slack


    def gap_lock_stall(self, hold, lock_wait=50):
        """The case of a deadlock with another client: 100 stored devices whose changes fall
        due every second, and a new device K. Another session, heavier than K's write, holds a
        gap lock in K's gap; K's write waits for it; the session then inserts into that gap, a
        deadlock whose victim is K's statement, whose next run waits in the session's locks
        until the session ends after hold seconds. The server's lock wait time-out is lock_wait
        seconds. Answers the longest time (s) from then on in which no write was stored, after
        checking that K's record and every change are stored in the end."""
        self.db.sql("SET GLOBAL innodb_lock_wait_timeout = %d;"
                    "DROP TABLE IF EXISTS corvath.heavy;"
                    "CREATE TABLE corvath.heavy (id int PRIMARY KEY, v int) ENGINE=InnoDB;"
                    "INSERT INTO corvath.heavy SELECT seq, 0 FROM corvath.seq_1_to_1000" % lock_wait)
        self.addCleanup(self.db.sql, "SET GLOBAL innodb_lock_wait_timeout = 50")
        self.db.fresh_table()
        self.addCleanup(self.db.fresh_table)  # the tests that follow count the rows
        self.app.nodes([])
        prog = p.Program.appliance(self.certs, self.app.host, "--backend-type", "cvdb",
                                   "--backend-dsn", self.db.dsn, "--backend-rate", "200ms",
                                   "--flush-interval", "1s")
        self.progs.append(prog)
        prog.connect(timeout=60)
        others = [host(tsydevices.ip(i), tsydevices.mac(i)) for i in range(1, 101)]

        def change(first):
            tsydevices.publish_scan(prog.devices, tsydevices.scan(tsydevices.node(1), first,
                                                                  ["10.0.0.0/16"], others))
        change(1000)
        wait_until(lambda: len(self.rows()) == 100, 60, "the 100 devices stored")

        # Every device changes four times a second: each has a write due every second.
        done = threading.Event()
        failures = []

        def changer():
            first = 2000
            while not done.wait(0.25):
                first += 1000
                try:
                    change(first)
                except grpc.RpcError as e:
                    failures.append(e)
        # Each time a stored write is seen (any row's modified_at moves the sum).
        seen = []
        watch = self.db.session()
        self.addCleanup(watch.close)

        def watcher():
            last = None
            while not done.wait(0.05):
                now = watch.sql("SELECT sum(modified_at) FROM corvath.files")
                if now != last:
                    seen.append(time.monotonic())
                    last = now
        threads = [threading.Thread(target=changer), threading.Thread(target=watcher)]
        for t in threads:
            t.start()
        try:
            holder = self.db.session()
            self.addCleanup(holder.close)
            for attempt in range(5):
                holder.sql("BEGIN; UPDATE corvath.heavy SET v = v + 1")  # the heavier one
                mac = tsydevices.mac(1000 + attempt)
                tsydevices.publish_scan(prog.devices, tsydevices.scan(
                    tsydevices.node(2), 1000, ["10.1.0.0/16"],
                    [host(tsydevices.ip(1000 + attempt), mac)]))
                k = tsydevices.by_mac(prog)[mac].id
                where = "namespace = 'tsy-devices' AND `key` = '%s'" % k
                # K's write falls due a second after its change: the gap is held before.
                if holder.sql("SELECT `key` FROM corvath.files WHERE %s FOR UPDATE" % where) == []:
                    break
                holder.sql("ROLLBACK")
            else:
                self.fail("each new device was stored before its gap was held")
            wait_until(lambda: self.db.sql("SELECT count(*) FROM information_schema.innodb_trx "
                                           "WHERE trx_state = 'LOCK WAIT'")[0][0] != "0",
                       15, "K's write waiting for the gap")
            inserted = holder.sql("INSERT INTO corvath.files (namespace, `key`) VALUES "
                                  "('tsy-devices', '%s0')" % k)
            self.assertEqual(inserted, [], "the session's insert is not the deadlock's victim")
            since = time.monotonic()
            time.sleep(hold)
            holder.sql("ROLLBACK")
            wait_until(lambda: self.db.sql("SELECT count(*) FROM corvath.files WHERE " + where)
                       == [["1"]], 30, "K's record")
            time.sleep(1)
        finally:
            done.set()
            for t in threads:
                t.join()
        self.assertEqual(failures, [])
        stall = max(b - a for a, b in zip(seen, seen[1:]) if b > since)
        self.assertEqual(prog.stop(timeout=90), 0)
        self.assertEqual(prog.lines("not stored at stop"), [])
        return stall

    def test_a_deadlock_with_another_client_holds_no_other_devices_write(self):
        # Before the other session ends, the rerun of K's statement waits in its locks; the
        # other devices' writes go on meanwhile.
        stall = self.gap_lock_stall(hold=20)
        sys.stderr.write("longest time without a stored write: %.1f s\n" % stall)
        self.assertLess(stall, 8)


class StartTest(Base):
    def test_backend_rate_must_be_positive(self):
        for typ, extra, text in [("tollan", [], "tollan.New invalid rate: 0s"),
                                 ("cvdb", ["--backend-dsn", "u:Pw9secret@tcp(127.0.0.1:1)/db"],
                                  "cvdb.Open invalid rate: 0s")]:
            prog = self.start("--backend-type", typ, *extra, connect=False)
            self.assertEqual(prog.wait(), 1)
            self.assertIn(text, prog.lines("run error")[0])
            self.assertNotIn("Pw9secret", prog.log())

    def test_sighup_reopens_the_appliance_connection(self):
        tmp = tempfile.mkdtemp(prefix="tsyd2-hup-")
        self.addCleanup(shutil.rmtree, tmp, True)
        for f in ("client.crt", "client.key", "ca.crt"):
            shutil.copy(self.certs.path(f), os.path.join(tmp, f))
        prog = p.Program(["--corvath-host", self.app.host, "--backend-type", "tollan",
                          "--backend-rate", "200ms",
                          "--corvath-cert-path", os.path.join(tmp, "client.crt"),
                          "--corvath-key-path", os.path.join(tmp, "client.key"),
                          "--corvath-ca-path", os.path.join(tmp, "ca.crt")])
        self.progs.append(prog)
        prog.connect()
        prog.signal(signal.SIGHUP)
        prog.wait_log("cv api reload success")
        os.remove(os.path.join(tmp, "client.key"))
        prog.signal(signal.SIGHUP)
        line = prog.wait_log("cv api reload error")[0]
        self.assertIn("level=error", line)
        # Still serving on the old connection: the role checks keep succeeding.
        n = len(self.app.requests("GET", "/api/v3/system/secondary"))
        wait_until(lambda: len(self.app.requests("GET", "/api/v3/system/secondary")) > n + 2, what="checks")
        self.assertTrue(prog.devices.Status(dpb.DevicesStatus.Request(), timeout=5).ready)
        self.assertEqual(prog.lines("tollan readonly check error"), [])
        self.assertEqual(prog.stop(), 0)


if __name__ == "__main__":
    unittest.main()
