"""Black-box tests of tsy-devices with the debug store."""
import json
import os
import shutil
import signal
import socket
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "lib"))
import program  # noqa: E402
import tsydevices as h  # noqa: E402
from tsydevices import dgrpc, dpb, mpb  # noqa: E402
import grpc  # noqa: E402

TCP = mpb.Nmap.Service.PROTOCOL_TCP
UDP = mpb.Nmap.Service.PROTOCOL_UDP
RDP = mpb.Nmap.Script.RdpEnumEncryption
SVC = mpb.Device.Service
SRC = mpb.Device.Source
MAC_A = "aa:bb:cc:00:00:01"
MAC_B = "aa:bb:cc:00:00:02"


def wait_until(cond, timeout=10, what="condition"):
    return h.wait_until(cond, timeout, what)


class Base(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tsyd-store-")
        self.progs = []

    def tearDown(self):
        for p in self.progs:
            p.kill()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, *extra, env=None, connect=True):
        p = h.Program.debug(self.dir, *extra, env=env)
        self.progs.append(p)
        return p.connect() if connect else p

    def record(self, device_id):
        with open(os.path.join(self.dir, device_id)) as f:
            return f.read()


class ViewTest(Base):
    def test_scan_gives_exact_view(self):
        p = self.start("--flush-interval", "1h")
        n1 = h.node(1)
        s = h.scan(n1, 1000, ["192.168.1.0/24"], [
            h.host("192.168.1.20", MAC_A, ["", "printer.lan"], [
                h.service(8443, "https"),
                h.service(80, "http", UDP),
                h.service(3389, "ms-wbt-server", rdp=[RDP.PROTOCOL_HYBRID, RDP.PROTOCOL_HYBRID_EX]),
                h.service(80, "http"),
                h.service(0, "http"),
                h.service(161, "snmp", UDP),
                h.service(5900, "vnc"),
                h.service(22, "ssh"),
                h.service(25, "smtp", mpb.Nmap.Service.PROTOCOL_UNKNOWN),
            ]),
            h.host("192.168.1.3", MAC_A, ["", "cam.lan"]),
            h.host("192.168.1.9", ""),
            h.host("192.168.1.7", MAC_B, [], [h.service(3389, "ms-wbt-server", rdp=[RDP.PROTOCOL_SSL])]),
        ])
        h.publish_scan(p.devices, s)
        found = h.by_mac(p)
        self.assertEqual(len(p.range()), 2)
        a = found[MAC_A]
        src = SRC(updated=mpb.Updated(first=1000, last=1500), node=n1, type=SRC.TYPE_NMAP_SCAN)

        def svc(nmap, typ, url):
            return SVC(sources=[src], nmap=nmap, type=typ, url=url, availability=[n1])

        ip20 = s.response.hosts[0].services
        want = mpb.Device(id=a.id, updated=a.updated, name="cam.lan", flush=True, hosts=[
            mpb.Device.Host(sources=[src], ip_address="192.168.1.3", mac_address=MAC_A,
                            hostnames=["", "cam.lan"], availability=[n1]),
            mpb.Device.Host(sources=[src], ip_address="192.168.1.20", mac_address=MAC_A,
                            hostnames=["", "printer.lan"], availability=[n1], services=[
                                svc(ip20[7], SVC.TYPE_SSH, "ssh://192.168.1.20:22"),
                                svc(ip20[3], SVC.TYPE_HTTP, "http://192.168.1.20"),
                                svc(ip20[1], SVC.TYPE_HTTP, "http://192.168.1.20"),
                                svc(ip20[5], SVC.TYPE_UNKNOWN, ""),
                                svc(ip20[2], SVC.TYPE_RDP, "rdp://192.168.1.20:3389/?security=nla"),
                                svc(ip20[6], SVC.TYPE_VNC, "vnc://192.168.1.20:5900"),
                                svc(ip20[0], SVC.TYPE_HTTP, "https://192.168.1.20"),
                            ]),
        ])
        self.assertEqual(a, want)
        self.assertGreater(a.updated.first, 0)
        self.assertGreaterEqual(a.updated.last, a.updated.first)
        b = found[MAC_B]
        self.assertEqual(b.name, "192.168.1.7")
        self.assertEqual([s.url for s in b.hosts[0].services],
                         ["rdp://192.168.1.7:3389/?security=any"])
        self.assertEqual(p.devices.Load(dpb.DevicesLoad.Request(id=a.id)).device, a)

    def test_two_nodes_one_mac(self):
        p = self.start("--flush-interval", "1h")
        n1, n2 = h.node(1), h.node(2)
        h.publish_scan(p.devices, h.scan(n1, 1000, ["10.0.0.0/24"], [h.host("10.0.0.5", MAC_A, ["a"])]))
        h.publish_scan(p.devices, h.scan(n2, 2000, ["10.0.0.0/24"], [h.host("10.0.0.5", MAC_A, ["b"])]))
        all_ = p.range()
        self.assertEqual(len(all_), 1)
        (d,) = all_.values()
        (host,) = d.hosts
        self.assertEqual([s.node.id for s in host.sources], ["nodes-1", "nodes-2"])
        self.assertEqual(list(host.hostnames), ["b"])  # from the latest scan
        self.assertEqual([n.id for n in host.availability], ["nodes-1", "nodes-2"])

        # Node 2 now sees the device elsewhere in the same subnet: the old address is no
        # longer available, the new one is, from node 2.
        h.publish_scan(p.devices, h.scan(n2, 3000, ["10.0.0.0/24"], [h.host("10.0.0.6", MAC_A)]))
        (d,) = p.range().values()
        self.assertEqual([x.ip_address for x in d.hosts], ["10.0.0.5", "10.0.0.6"])
        self.assertEqual([n.id for n in d.hosts[0].availability], [])
        self.assertEqual([n.id for n in d.hosts[1].availability], ["nodes-2"])
        self.assertEqual(d.name, "10.0.0.6")

        # Both nodes scan again and see nothing: the device is unavailable everywhere.
        h.publish_scan(p.devices, h.scan(n1, 4000, ["10.0.0.0/24"], []))
        h.publish_scan(p.devices, h.scan(n2, 5000, ["10.0.0.0/24"], []))
        (d,) = p.range().values()
        self.assertEqual([list(x.availability) for x in d.hosts], [[], []])
        self.assertEqual(d.name, "a")  # no available host: the first host's name

    def test_manual_names_override_and_clear(self):
        p = self.start("--flush-interval", "1h")
        h.publish_scan(p.devices, h.scan(h.node(1), 1000, ["10.0.0.0/24"], [
            h.host("10.0.0.5", MAC_A, ["alpha"]), h.host("10.0.0.6", MAC_B, ["beta"])]))

        def names():
            return {m: d.name for m, d in h.by_mac(p).items()}

        def set_names(data):
            p.devices.Publish(dpb.DevicesPublish.Request(
                manual_mac_name=mpb.Manual.MacName(data=data)), timeout=10)

        set_names({"AA-BB-CC-00-00-01": "zulu", "aa:bb:cc:00:00:01x": "bad", "11:22:33:44:55:66": "nobody"})
        self.assertEqual(names(), {MAC_A: "zulu", MAC_B: "beta"})
        set_names({MAC_B: "Bee"})  # the complete set: A loses its name
        self.assertEqual(names(), {MAC_A: "alpha", MAC_B: "Bee"})
        set_names({})
        self.assertEqual(names(), {MAC_A: "alpha", MAC_B: "beta"})


class ErrorsTest(Base):
    def test_error_texts(self):
        p = self.start("--flush-interval", "1h")
        h.publish_scan(p.devices, h.scan(h.node(1), 1000, ["10.0.0.0/24"], [h.host("10.0.0.5", MAC_A)]))
        (dev_id,) = p.range().keys()
        unknown_src = SRC(type=SRC.TYPE_UNKNOWN, node=h.node(1))

        def unavailable(id_, source=None):
            return lambda: p.devices.Publish(dpb.DevicesPublish.Request(
                unavailability=dpb.DevicesPublish.Unavailability(id=id_, source=source)))

        cases = [
            (lambda: p.devices.Load(dpb.DevicesLoad.Request(id="nope")),
             grpc.StatusCode.NOT_FOUND, "device nope not found"),
            # A caller's id with bytes that are not printable comes back quoted.
            (lambda: p.devices.Load(dpb.DevicesLoad.Request(id="a\x00b")),
             grpc.StatusCode.NOT_FOUND, 'device "a\\x00b" not found'),
            (unavailable("x\x1b[2J\n", unknown_src),
             grpc.StatusCode.NOT_FOUND, 'device not found: "x\\x1b[2J\\n"'),
            (lambda: p.devices.Publish(dpb.DevicesPublish.Request(nmap_scan=mpb.NmapScan())),
             grpc.StatusCode.INVALID_ARGUMENT, "device.Manager.handleNmapScan invalid message"),
            (lambda: h.publish_scan(p.devices, mpb.NmapScan(response=mpb.NmapScan.Response(
                hosts=[h.host("10.0.0.5", MAC_B)]))),
             grpc.StatusCode.INVALID_ARGUMENT, "device.Manager.handleNmapScan invalid message"),
            (unavailable("nope", unknown_src), grpc.StatusCode.NOT_FOUND, "device not found: nope"),
            (unavailable(dev_id, unknown_src), grpc.StatusCode.INVALID_ARGUMENT,
             "device.service.handleUnavailability invalid source type: TYPE_UNKNOWN"),
            (unavailable(dev_id), grpc.StatusCode.INVALID_ARGUMENT,
             "device.service.handleUnavailability invalid source type: TYPE_UNKNOWN"),
            # A caller cannot stop the service with a scan whose view could not be built.
            (lambda: h.publish_scan(p.devices, h.scan(h.node(2), 2000, ["::ffff:0:0/96"],
                                                      [h.host("10.0.0.5", MAC_B)])),
             grpc.StatusCode.INVALID_ARGUMENT,
             'device.Manager.handleNmapScan invalid scan target "::ffff:0:0/96" for host 10.0.0.5: '
             "IPv4-mapped networks are not supported"),
        ]
        for call, code, text in cases:
            with self.subTest(text=text):
                with self.assertRaises(grpc.RpcError) as cm:
                    call()
                self.assertEqual(cm.exception.code(), code)
                self.assertEqual(cm.exception.details(), text)
        # An order of no kind is answered empty and changes nothing.
        p.devices.Publish(dpb.DevicesPublish.Request())
        self.assertEqual(len(p.range()), 1)

    def test_delete(self):
        p = self.start("--flush-interval", "50ms")
        h.publish_scan(p.devices, h.scan(h.node(1), 1000, ["10.0.0.0/24"], [h.host("10.0.0.5", MAC_A)]))
        (dev_id,) = p.range().keys()
        wait_until(lambda: os.path.exists(os.path.join(self.dir, dev_id)), what="record file")
        p.devices.Delete(dpb.DevicesDelete.Request(id="nope"))  # unknown: no error
        p.devices.Delete(dpb.DevicesDelete.Request(id=dev_id))
        self.assertFalse(os.path.exists(os.path.join(self.dir, dev_id)))
        with self.assertRaises(grpc.RpcError) as cm:
            p.devices.Load(dpb.DevicesLoad.Request(id=dev_id))
        self.assertEqual(cm.exception.code(), grpc.StatusCode.NOT_FOUND)
        # The MAC is free again: a new scan makes a new device.
        h.publish_scan(p.devices, h.scan(h.node(1), 2000, ["10.0.0.0/24"], [h.host("10.0.0.5", MAC_A)]))
        (new_id,) = p.range().keys()
        self.assertNotEqual(new_id, dev_id)
        st = p.devices.Status(dpb.DevicesStatus.Request()).stats.backend
        self.assertEqual((st.rw_delete_count.success, st.rw_delete_count.failure), (1, 0))


class StoreTest(Base):
    def test_status_counters(self):
        p = self.start("--flush-interval", "50ms")
        st = p.devices.Status(dpb.DevicesStatus.Request())
        self.assertTrue(st.ready)
        self.assertFalse(st.read_only)
        b = st.stats.backend
        self.assertEqual((b.rw_range_count.pending, b.rw_range_count.success, b.rw_range_count.failure), (0, 1, 0))
        self.assertTrue(b.HasField("ro_subscribe_count") and b.HasField("rw_store_count"))
        h.publish_scan(p.devices, h.scan(h.node(1), 1000, ["10.0.0.0/24"], [
            h.host("10.0.0.5", MAC_A), h.host("10.0.0.6", MAC_B)]))

        def stored():
            c = p.devices.Status(dpb.DevicesStatus.Request()).stats.backend.rw_store_count
            return c.success == 2 and c.pending == 0

        wait_until(stored, what="two stores")
        b = p.devices.Status(dpb.DevicesStatus.Request()).stats.backend
        self.assertEqual((b.rw_store_count.failure, b.ro_store_count, b.rw_transition_count,
                          b.ro_transition_count, b.rw_subscribe_count), (0, 0, 0, 0, 0))

    def test_restart_keeps_ids_and_records(self):
        p = self.start("--flush-interval", "50ms")
        h.publish_scan(p.devices, h.scan(h.node(1), 1000, ["10.0.0.0/24"], [
            h.host("10.0.0.5", MAC_A, ["alpha"], [h.service(22, "ssh")])]))
        (dev_id,) = p.range().keys()
        wait_until(lambda: os.path.exists(os.path.join(self.dir, dev_id)), what="record file")
        before = p.range()[dev_id]
        self.assertEqual(p.stop(), 0)
        text = self.record(dev_id)
        self.assertIn('"nmap_scans"', text)
        self.assertIn('\n  "id": "%s"' % dev_id, text)  # schema names, two-blank indentation
        q = self.start("--flush-interval", "50ms")
        after = q.range()
        self.assertEqual(list(after.keys()), [dev_id])
        self.assertEqual(after[dev_id].hosts, before.hosts)
        self.assertEqual(after[dev_id].updated.first, before.updated.first)
        # The same MAC seen again goes to the loaded device.
        h.publish_scan(q.devices, h.scan(h.node(2), 2000, ["10.0.0.0/24"], [h.host("10.0.0.5", MAC_A)]))
        self.assertEqual(list(q.range().keys()), [dev_id])

    def test_sigterm_writes_pending_records(self):
        p = self.start("--flush-interval", "1h")
        h.publish_scan(p.devices, h.scan(h.node(1), 1000, ["10.0.0.0/24"], [h.host("10.0.0.5", MAC_A, ["alpha"])]))
        (dev_id,) = p.range().keys()
        self.assertFalse(os.path.exists(os.path.join(self.dir, dev_id)))
        self.assertEqual(p.stop(signal.SIGTERM), 0)
        rec = json.loads(self.record(dev_id))
        self.assertEqual(rec["id"], dev_id)
        self.assertEqual(rec["nmap_scans"][0]["response"]["hosts"][0]["hostnames"], ["alpha"])
        log = p.log()
        for name in ("backend", "grpc", "manager", "nmap_scan"):
            self.assertIn('msg="service started" name=%s' % name, log)
            self.assertIn('msg="service stopped" name=%s' % name, log)
        self.assertNotIn("service error", log)
        self.assertLess(log.rindex("service stopped"), log.index('msg="stopping tsy-devices"'))

    def test_malformed_record_ends_start(self):
        with open(os.path.join(self.dir, "0-good"), "w") as f:
            f.write('{"id": "0-good"}')
        with open(os.path.join(self.dir, "bad"), "w") as f:
            f.write('{"id": "bad", "nmapScans": [], "colour": "red"}')
        os.mkdir(os.path.join(self.dir, "subdir"))
        p = self.start(connect=False)
        self.assertEqual(p.wait(), 1)
        log = p.log()
        self.assertIn('msg="initial range error"', log)
        self.assertIn("loaded=1", log)
        self.assertIn('msg="service error"', log)
        self.assertIn('level=fatal msg="run error"', log)


class StartupTest(Base):
    def test_refusals(self):
        cases = [
            (["--backend-type", "debug"], {}, 'error="no corvath host"'),
            (["--corvath-host", "x"], {}, 'error="invalid backend type: \\"\\""'),
            (["--corvath-host", "x"], {"APP_BACKEND_TYPE": "Debug"},
             'error="invalid backend type: \\"Debug\\""'),
            (["--corvath-host", "x", "--flush-interval", "soon"], {}, "soon"),
            # Values past the range of scan-target selection are refused, not wrapped.
            (["--corvath-host", "x", "--nmap-scan-target-size", "4294967320"], {},
             'for option --nmap-scan-target-size: strconv.ParseInt: parsing \\"4294967320\\": value out of range'),
            (["--corvath-host", "x"], {"APP_NMAP_SCAN_TARGET_COUNT": "-2147483649"},
             "value out of range"),
            (["--corvath-host", "x", "--backend-type", "debug", "--corvath-cert-path", "/nonexistent"], {},
             'msg="run error"'),
        ]
        for args, env, want in cases:
            with self.subTest(args=args, env=env):
                p = h.Program(args, env=env)
                self.progs.append(p)
                self.assertEqual(p.wait(), 1)
                log = p.log()
                self.assertIn("level=fatal", log)
                self.assertIn(want, log)

    def test_certificate_paths_must_be_small_regular_files(self):
        # /dev/zero as the CA grew without end; a named pipe with no writer hung the start.
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)
        big = os.path.join(self.dir, "big.crt")
        with open(big, "wb") as f:
            f.truncate((1 << 20) + 1)
        cases = [
            (["--corvath-ca-path", "/dev/zero"], "open /dev/zero: not a regular file"),
            (["--corvath-ca-path", fifo], "open %s: not a regular file" % fifo),
            (["--corvath-cert-path", big, "--corvath-key-path", fifo],
             "read %s: larger than 1 MiB (1048576 bytes)" % big),
            (["--corvath-cert-path", self.dir, "--corvath-key-path", fifo],
             "open %s: not a regular file" % self.dir),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                p = h.Program(["--corvath-host", "x", "--backend-type", "debug",
                               "--backend-path", self.dir] + args)
                self.progs.append(p)
                self.assertEqual(p.wait(), 1)
                (line,) = p.lines('msg="run error"')
                self.assertIn(want, line)

    def test_option_wins_over_environment(self):
        # The command line gives backend-type but not flush-interval: the environment's bad
        # interval refuses the start.
        p = self.start(env={"APP_BACKEND_TYPE": "bogus", "APP_FLUSH_INTERVAL": "bogus"},
                       connect=False)
        self.assertEqual(p.wait(), 1)
        self.assertIn("bogus", p.log())
        q = self.start("--flush-interval", "1s", env={"APP_BACKEND_TYPE": "bogus", "APP_VERBOSE": "true"})
        self.assertTrue(q.devices.Status(dpb.DevicesStatus.Request()).ready)
        h.publish_scan(q.devices, h.scan(h.node(1), 1000, ["10.0.0.0/24"], [h.host("10.0.0.5", MAC_A)]))
        self.assertEqual(q.stop(), 0)
        self.assertIn('level=debug msg="device updated"', q.log())

    def test_help_and_version(self):
        p = h.Program(["--help"])
        self.progs.append(p)
        self.assertEqual(p.wait(), 0)
        self.assertIn("Services which manages Tessary device mapping", p.stdout)
        self.assertIn("--nmap-scan-target-count value", p.stdout)
        self.assertIn("[$APP_NMAP_SCAN_TARGET_COUNT]", p.stdout)
        q = h.Program(["-version"])
        self.progs.append(q)
        self.assertEqual(q.wait(), 0)
        self.assertEqual(q.stdout, "tsy-devices version 1.3.4\n")

    def test_port_in_use(self):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("0.0.0.0", 9047))
        s.listen(1)
        try:
            p = self.start(connect=False)
            self.assertEqual(p.wait(), 1)
            self.assertIn("address already in use", p.log())
        finally:
            s.close()

    def test_sighup_reopens_connection(self):
        p = self.start()
        p.proc.send_signal(signal.SIGHUP)
        wait_until(lambda: "cv api reload success" in p.log(), what="reload")
        self.assertTrue(p.devices.Status(dpb.DevicesStatus.Request()).ready)
        self.assertEqual(p.stop(signal.SIGINT), 0)


class DescriptorsTest(Base):
    def test_accepts_again_once_descriptors_are_free(self):
        """Under a limit of 200 open files, 300 idle connections fill the descriptor table; once
        they are closed, a call on a new connection is answered within a few seconds."""
        p = h.Program.debug(self.dir, wrapper=("prlimit", "--nofile=200:200", "--"))
        self.progs.append(p)
        p.connect()
        program.run_out_of_descriptors(p.pid, ("127.0.0.1", 9047), 300, 200)
        # A connection of its own: channels share their connections otherwise.
        channel = grpc.insecure_channel(h.ADDRESS, options=[("grpc.use_local_subchannel_pool", 1)])
        try:
            status = dgrpc.DevicesStub(channel).Status(dpb.DevicesStatus.Request(), timeout=10,
                                                      wait_for_ready=True)
        finally:
            channel.close()
        self.assertTrue(status.ready)
        self.assertEqual(p.stop(), 0)

    def test_stalled_connections_do_not_take_the_service(self):
        """Under a limit of 200 open files, while 300 connections that send nothing, or one byte,
        are held open (the table full of them), a call on a new connection is answered within a
        few seconds: the connections that have waited longest for their preface make room."""
        p = h.Program.debug(self.dir, wrapper=("prlimit", "--nofile=200:200", "--"))
        self.progs.append(p)
        p.connect()
        for name, sent in (("silent", b""), ("one byte", b"P")):
            with self.subTest(name):
                with program.descriptors_full(p.pid, ("127.0.0.1", 9047), 300, 200, sent=sent):
                    # A connection of its own: channels share their connections otherwise.
                    channel = grpc.insecure_channel(
                        h.ADDRESS, options=[("grpc.use_local_subchannel_pool", 1)])
                    try:
                        status = dgrpc.DevicesStub(channel).Status(
                            dpb.DevicesStatus.Request(), timeout=10, wait_for_ready=True)
                    finally:
                        channel.close()
                    self.assertTrue(status.ready)
        self.assertEqual(p.stop(), 0)


if __name__ == "__main__":
    unittest.main()
