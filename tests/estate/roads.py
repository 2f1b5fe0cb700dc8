"""The checks that the estate runs with --check: the road of a device scan, the road of a
browser request to a device's web page, depot-api and dellwyn-remote, and (with faults) what the
roads do when a program or the appliance fails and comes back.

With faults, a WebSocket connection that the echo check opened is left idle for IDLE seconds,
then used and closed: nothing on the road or at the device cuts an idle connection.

Each check names what it needs; a check whose programs are not all up fails, or is skipped when
the program is not built and skip_absent is set.
"""
import asyncio
import base64
import hashlib
import hmac
import http.client
import json
import os
import select
import socket
import subprocess
import sys
import time
import traceback

import estate as e
import ws

ROAD = ("tsy-devices", "tsy-remote")
BROWSER = ("tsy-auth", "tsy-proxy", "tsy-remote", "nginx")
IDLE = 125
BURST = 200


class Check:
    def __init__(self, name, needs, fn):
        self.name, self.needs, self.fn = name, needs, fn


def check(est, faults=False, skip_absent=False):
    t = Roads(est)
    checks = [
        Check("scan: devices in Range with hosts", ROAD, t.scan_range),
        Check("scan: services and access URLs (http, rdp)", ROAD, t.scan_services),
        Check("scan: Load answers the device", ROAD, t.scan_load),
        Check("scan: Status ready and writable", ("tsy-devices",), t.scan_status),
        Check("scan: records in the appliance's file store", ROAD, t.scan_records),
        Check("browser: CreateToken", ("tsy-auth",), t.create_token),
        Check("browser: refused tokens (403)", BROWSER, t.refused_tokens),
        Check("browser: device page, token in the header", BROWSER, t.page_by_header),
        Check("browser: device page, token in the cookie", BROWSER, t.page_by_cookie),
        Check("browser: WebSocket echo", BROWSER, t.websocket),
        Check("browser: WebSocket echo of fragmented messages and of a close's reason "
              "(websockets client)", BROWSER, t.websocket_client),
        Check("browser: a 2 MiB upload reaches the device", BROWSER, t.upload),
        Check("browser: an upload over 4 MiB gets tsy-proxy's 413, whole", BROWSER,
              t.upload_refused),
        Check("device: 50 requests on one kept-alive connection within 1.5 s", ("device web",),
              t.kept_alive),
        Check("device: %d connections opened at once are all taken" % BURST, ("device web",),
              t.burst),
        Check("depot-api: upload and listing", ("depot-api",), t.depot),
        Check("dellwyn-remote: session created and listed by the client", ("dellwyn-remote",),
              t.dellwyn),
    ]
    if faults:
        checks += [
            Check("fault: appliance answers 503, the view stays and catches up", ROAD,
                  t.appliance_outage),
            Check("fault: tsy-devices restarted, the registry comes back from the store", ROAD,
                  t.devices_restart),
            Check("browser: a WebSocket idle for %d s still echoes and closes" % IDLE, BROWSER,
                  t.websocket_idle),
            Check("fault: tsy-remote killed (502) and back, tsy-proxy kept", BROWSER,
                  t.remote_restart),
        ]
    passed = failed = skipped = 0
    for c in checks:
        missing = [n for n in c.needs if not est.up(n)]
        absent = [n for n in missing if n in est.bins and est.bins[n] is None]
        if missing and skip_absent and absent:
            skipped += 1
            print("SKIP  %s (not built: %s)" % (c.name, ", ".join(absent)), flush=True)
            continue
        if missing:
            failed += 1
            print("FAIL  %s: needs %s" % (c.name, ", ".join(
                "%s (%s)" % (n, est.status.get(n, "not started")) for n in missing)), flush=True)
            continue
        t0 = time.time()
        try:
            c.fn()
            passed += 1
            print("ok    %s (%.1fs)" % (c.name, time.time() - t0), flush=True)
        except Exception as ex:  # noqa: BLE001 - one failed check does not end the run
            failed += 1
            print("FAIL  %s: %s" % (c.name, ex), flush=True)
            if not isinstance(ex, AssertionError):
                traceback.print_exc()
            for name, prog in list(est.procs.items()):
                if name in c.needs:
                    sys.stdout.write("---- %s log tail:\n%s\n" % (name, prog.tail(15)))
    t.close()
    if skipped:
        print("%d skipped" % skipped)
    print("%d passed, %d failed" % (passed, failed), flush=True)
    return failed == 0


def expect(cond, what):
    if not cond:
        raise AssertionError(what)


def header(headers, name):
    return [v for k, v in headers if k.lower() == name.lower()]


class Roads:
    def __init__(self, est):
        self.est = est
        self.web, self.desk = e.DEVICES
        self.page_url = "http://" + self.web.ip
        self.tokens = {}
        self.idle = None  # (socket, its reader, when it went idle)

    def close(self):
        if self.idle:
            self.idle[0].close()
            self.idle = None

    # Scan road ----------------------------------------------------------------------------

    def _found(self):
        return self.est.wait_scanned(e.DEVICES)

    def scan_range(self):
        found = self._found()
        for d in e.DEVICES:
            hosts = [(h.ip_address, h.mac_address.lower()) for h in found[d.mac].hosts]
            expect(hosts == [(d.ip, d.mac)], "%s: hosts %s" % (d.name, hosts))
        expect(found[self.web.mac].id != found[self.desk.mac].id, "one device per MAC address")

    def scan_services(self):
        found = self._found()

        def urls(d):
            return {s.nmap.port: s.url for h in found[d.mac].hosts for s in h.services}
        web = urls(self.web)
        expect(web.get(80) == self.page_url, "web device's port 80: %s" % web)
        expect(8080 in web, "web device's port 8080 (the echo) not found: %s" % web)
        desk = urls(self.desk)
        want = "rdp://%s:3389/?security=nla" % self.desk.ip
        expect(desk.get(3389) == want, "desk device's port 3389: %s, want %s" % (desk, want))

    def scan_load(self):
        d = self._found()[self.web.mac]
        got = self.est.procs["tsy-devices"].devices.Load(
            e.p.dpb.DevicesLoad.Request(id=d.id), timeout=10).device
        expect(got.id == d.id and [h.ip_address for h in got.hosts] == [self.web.ip],
               "Load(%s): %s" % (d.id, got))

    def scan_status(self):
        st = self.est.procs["tsy-devices"].devices.Status(e.p.dpb.DevicesStatus.Request(),
                                                          timeout=10)
        expect(st.ready and not st.read_only, "Status: %s" % st)

    def _records(self, wanted):
        def stored():
            found = self.est.by_mac()
            files = self.est.app.files()
            if all(d.mac in found and found[d.mac].id in files for d in wanted):
                return {d.mac: (found[d.mac].id, files[found[d.mac].id]) for d in wanted}
            return None
        return e.program.wait_until(stored, 60, "records in the appliance's file store")

    def scan_records(self):
        for mac, (dev_id, data) in self._records(e.DEVICES).items():
            rec = e.p.mpb.Device.State()
            rec.ParseFromString(data)
            expect(rec.id == dev_id, "record id %s, want %s" % (rec.id, dev_id))
            expect(rec.nmap_scans and rec.nmap_scans[0].node.id == e.NODE_ID,
                   "record %s: scans %s" % (dev_id, list(rec.nmap_scans)))
            targets = list(rec.nmap_scans[0].request.targets)
            expect(targets == ["%s/29" % e.LAN_CONN[0]], "scan targets %s" % targets)
            macs = [h.mac_address.lower() for h in rec.nmap_scans[0].response.hosts]
            expect(mac in macs, "record %s: hosts %s" % (dev_id, macs))

    # Browser road -------------------------------------------------------------------------

    def token(self, url):
        if url not in self.tokens:
            self.tokens[url] = self.est.token(url)
        return self.tokens[url]

    def create_token(self):
        tok = self.token(self.page_url)
        parts = tok.split(".")
        expect(len(parts) == 3, "token %r" % tok)
        claims = json.loads(base64.urlsafe_b64decode(parts[1] + "=" * (-len(parts[1]) % 4)))
        want = {"aud": e.NODE_ID, "sub": e.USER, "address": e.NODE_IP, "url": self.page_url}
        expect({k: claims.get(k) for k in want} == want, "claims %s" % claims)

    def front(self, target="/", headers=None, timeout=30):
        return e.http_request(e.FRONT, "GET", target, headers, timeout=timeout)

    def refused_tokens(self):
        good = self.token(self.page_url)
        h, c, _ = good.split(".")
        signing = h + "." + c
        forged = signing + "." + base64.urlsafe_b64encode(
            hmac.new(b"not-the-key", signing.encode(), hashlib.sha256).digest()).rstrip(b"=").decode()
        cases = [({}, "auth not found"), ({"X-Dellwyn-Auth": "a.b"}, "auth token is malformed"),
                 ({"X-Dellwyn-Auth": forged}, "invalid secret")]
        for headers, text in cases:
            status, _, body = self.front("/", headers)
            expect((status, body) == (403, text.encode()),
                   "%s: %d %r, want 403 %r" % (headers or "no token", status, body, text))

    def page_by_header(self):
        tok = self.token(self.page_url)
        status, headers, body = self.front("/", {"X-Dellwyn-Auth": tok})
        expect(status == 200 and b"device web page" in body, "page: %d %r" % (status, body[:200]))
        # A token from the header leaves the device's cookies as they are.
        cookies = header(headers, "Set-Cookie")
        expect(any(c.startswith("pellix_tsy_token=from-device") for c in cookies)
               and any("HttpOnly" in c for c in cookies), "Set-Cookie %s" % cookies)
        seen = self.seen({"X-Dellwyn-Auth": tok, "Cookie": "pellix_tsy_token=kept"})
        expect(not header(seen, "X-Dellwyn-Auth"), "the device saw X-Dellwyn-Auth: %s" % seen)
        expect(header(seen, "Cookie") == ["pellix_tsy_token=kept"], "device cookies %s" % seen)
        expect(all(tok not in v for _, v in seen), "the token reached the device: %s" % seen)

    def seen(self, headers):
        """The header lines that reached the device for a request with headers."""
        status, _, body = self.front("/headers", headers)
        expect(status == 200, "/headers: %d %r" % (status, body[:200]))
        return json.loads(body)

    def page_by_cookie(self):
        tok = self.token(self.page_url)
        cookie = "a=1; pellix_tsy_token=%s; b=2" % tok
        status, headers, body = self.front("/", {"Cookie": cookie})
        expect(status == 200 and b"device web page" in body, "page: %d %r" % (status, body[:200]))
        cookies = header(headers, "Set-Cookie")
        expect(not any(c.startswith("pellix_tsy_token=") for c in cookies),
               "the device's token cookie reached the browser: %s" % cookies)
        session = [c for c in cookies if c.startswith("device_session=")]
        expect(len(session) == 1 and "httponly" not in session[0].lower(),
               "device_session cookie %s" % cookies)
        seen = self.seen({"Cookie": cookie})
        expect(header(seen, "Cookie") == ["a=1; b=2"], "device cookies %s" % seen)
        expect(all(tok not in v for _, v in seen), "the token reached the device: %s" % seen)

    def echo_url(self):
        return "http://%s:8080" % self.web.ip

    def open_websocket(self):
        """A WebSocket connection to the echo device through the front: (socket, reader)."""
        tok = self.token(self.echo_url())
        key = base64.b64encode(os.urandom(16)).decode()
        s = socket.create_connection(e.FRONT, timeout=30)
        try:
            s.sendall(("GET /echo HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\n"
                       "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                       "Sec-WebSocket-Version: 13\r\nX-Dellwyn-Auth: %s\r\n\r\n"
                       % (e.FRONT + (key, tok))).encode())
            head, rest = ws.read_head(s)
            lines = head.split("\r\n")
            expect(lines[0].startswith("HTTP/1.1 101"), "upgrade answer %r" % head)
            expect("sec-websocket-accept: " + ws.accept_key(key).lower() in head.lower(),
                   "accept key in %r" % head)
            return s, ws.Reader(s, rest)
        except BaseException:
            s.close()
            raise

    def websocket(self):
        s, reader = self.open_websocket()
        try:
            for text in (b"hello estate", b"x" * 70000):
                ws.write_frame(s, ws.TEXT, text, mask=True)
                op, payload = reader.frame()
                expect((op, payload) == (ws.TEXT, text), "echo of %d bytes: %d bytes, op %d"
                       % (len(text), len(payload), op))
            # A message in fragments with a ping between them: the pong comes first, then the
            # message whole.
            ws.write_frame(s, ws.TEXT, b"frag", mask=True, fin=False)
            ws.write_frame(s, ws.PING, b"p", mask=True)
            ws.write_frame(s, ws.CONTINUATION, b"ment", mask=True)
            got = [reader.frame(), reader.frame()]
            expect(got == [(ws.PONG, b"p"), (ws.TEXT, b"fragment")], "fragments answered %r" % got)
            ws.write_frame(s, ws.CLOSE, b"\x03\xe8", mask=True)
            expect(reader.frame()[0] == ws.CLOSE, "close answered")
        finally:
            s.close()
        # Left idle, for the idle check of the fault cases.
        self.close()
        s, reader = self.open_websocket()
        self.idle = (s, reader, time.monotonic())

    def websocket_client(self):
        try:
            import websockets
        except ImportError:
            raise AssertionError("no python3 websockets module (scripts/setup installs it)")
        tok = self.token(self.echo_url())
        # A browser sends a large message in fragments; each comes back joined into one message.
        cases = [
            ("1 MiB of text in 16 fragments", ["estate \u00e9cho...." * 4096] * 16),
            ("binary in uneven fragments", [b"\x00", os.urandom(70000), b"", b"\xff" * 5]),
            ("one small frame", "hello estate"),
        ]

        async def talk():
            async with websockets.connect(
                    "ws://%s:%d/echo" % e.FRONT, extra_headers={"X-Dellwyn-Auth": tok},
                    max_size=None, ping_interval=None, open_timeout=30,
                    close_timeout=30) as conn:
                for what, message in cases:
                    await conn.send(message)
                    got = await asyncio.wait_for(conn.recv(), 30)
                    want = message if isinstance(message, str) else \
                        message[0][:0].join(message)
                    expect(got == want, "%s: %d of %d back" % (what, len(got), len(want)))
                await conn.close(4000, "estate: done")
                return conn.close_code, conn.close_reason
        closed = asyncio.run(talk())
        expect(closed == (4000, "estate: done"), "the close answered with %s" % (closed,))

    def post(self, body):
        tok = self.token(self.page_url)
        return e.http_request(e.FRONT, "POST", "/upload", {"X-Dellwyn-Auth": tok}, body,
                              timeout=60)

    def upload(self):
        body = os.urandom(2 << 20)
        status, _, answer = self.post(body)
        want = {"length": len(body), "sha256": hashlib.sha256(body).hexdigest()}
        expect(status == 200 and json.loads(answer) == want,
               "2 MiB POST: %d %r, want 200 %s" % (status, answer[:300], want))

    def upload_refused(self):
        try:
            status, _, answer = self.post(b"u" * ((4 << 20) + (64 << 10)))
        except (OSError, http.client.HTTPException) as ex:
            raise AssertionError("4 MiB + 64 KiB POST: the answer was cut: %r" % ex)
        refusal = b"413 Request Entity Too Large"
        expect((status, answer) == (413, refusal), "4 MiB + 64 KiB POST: %d %r, want tsy-proxy's "
               "413 %r" % (status, answer[:300], refusal))

    def kept_alive(self):
        # An answer held back by a delayed ACK costs 40 ms or more, every request. Straight to the
        # device, whose answers take about a millisecond: through the road, the programs' own
        # time under a sanitizer on a busy machine comes near that. A few rounds, so that a busy
        # moment of the machine does not decide.
        c = http.client.HTTPConnection(self.web.ip, 80, timeout=30)
        rounds = []
        try:
            for _ in range(3):
                t0 = time.monotonic()
                for _ in range(50):
                    c.request("GET", "/")
                    r = c.getresponse()
                    body = r.read()
                    expect(r.status == 200 and b"device web page" in body,
                           "page: %d %r" % (r.status, body[:200]))
                    expect(not r.will_close, "the device closed the connection")
                rounds.append(time.monotonic() - t0)
                if rounds[-1] < 1.5:
                    return
        finally:
            c.close()
        raise AssertionError("50 requests took %s s" % ", ".join("%.2f" % r for r in rounds))

    def burst(self):
        # The kernel completes a handshake for every connection that fits the listener's accept
        # queue, whether or not the device has taken it yet; a SYN that finds the queue full is
        # dropped and retried a second later. So the connections of a burst are all up well
        # within that second, however busy the machine, when the queue fits the burst.
        socks = []
        try:
            for _ in range(BURST):
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex((self.web.ip, 80))
                socks.append(s)
            pending = set(socks)
            deadline = time.monotonic() + 0.9
            while pending and time.monotonic() < deadline:
                _, ready, _ = select.select([], list(pending), [], 0.05)
                for s in ready:
                    err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    expect(err == 0, "connect: %s" % os.strerror(err))
                    pending.discard(s)
            expect(not pending, "%d of %d connections not up within 0.9 s" % (len(pending), BURST))
        finally:
            for s in socks:
                s.close()

    def websocket_idle(self):
        expect(self.idle, "no idle WebSocket connection (the echo check opened none)")
        s, reader, since = self.idle
        time.sleep(max(0, since + IDLE - time.monotonic()))
        s.settimeout(30)
        try:
            for op, payload in ((ws.TEXT, b"after a while"), (ws.CLOSE, b"\x03\xe8idle")):
                ws.write_frame(s, op, payload, mask=True)
                got = reader.message()
                expect(got == (op, payload), "after %d s idle, %r answered %r"
                       % (IDLE, (op, payload), got))
        except OSError as ex:  # ConnectionError too
            raise AssertionError("after %d s idle: %s" % (IDLE, ex))
        finally:
            self.close()

    # depot-api and dellwyn-remote ---------------------------------------------------------

    def depot(self):
        body = b"estate object %d\n" % time.time_ns()
        status, _, answer = e.http_request(e.DEPOT, "POST", "/estate/notes/hello.txt", body=body)
        expect((status, answer) == (200, b"OK"), "POST: %d %r" % (status, answer))
        status, headers, got = e.http_request(e.DEPOT, "GET", "/estate/notes/hello.txt")
        expect((status, got) == (200, body), "GET: %d %r" % (status, got))
        status, _, index = e.http_request(e.DEPOT, "GET", "/estate/notes/index.json")
        expect(status == 200 and b"hello.txt" in index, "index.json: %d %r" % (status, index))
        status, _, listing = e.http_request(e.DEPOT, "GET", "/estate/")
        expect(status == 200 and b"notes" in listing, "listing: %d %r" % (status, listing[:300]))

    def dellwyn(self):
        with e.grpc.insecure_channel("unix://" + self.est.dellwyn_sock) as ch:
            created = e.dsgrpc.SessionsStub(ch).Create(e.dspb.SessionsCreateRequest(
                config=e.dmpb.Session.Config(user_id=e.USER, user_mac="02:00:00:00:00:01",
                                             node_ip=e.NODE_IP)), timeout=30).session
        expect(created.id, "no session id")
        cli = os.path.join(self.est.dellwyn_dir, "dellwyn-remote-cli")
        env = {k: v for k, v in os.environ.items() if not k.startswith("APP_")}
        env["APP_SOCKET_PATH"] = self.est.dellwyn_sock
        r = subprocess.run([cli, "get", "sessions"], capture_output=True, text=True, env=env,
                           timeout=60)
        expect(r.returncode == 0, "client: status %d: %s" % (r.returncode, r.stderr))
        expect('"id": "%s"' % created.id in r.stdout and '"user_id": "%s"' % e.USER in r.stdout,
               "client listing: %s" % r.stdout)

    # Faults -------------------------------------------------------------------------------

    def appliance_outage(self):
        est = self.est
        before = {mac: d for mac, d in self._found().items()}
        est.app.script({"path": "*", "for": est.outage, "repeat": True,
                        "responses": [{"status": 503, "json": {"error": "unavailable"}}]})
        end = time.monotonic() + est.outage
        # A device joins while the appliance is out; it is found once it is back.
        est._step("device " + e.LATE_DEVICE.name, lambda: est._device(e.LATE_DEVICE))
        expect(est.up("device late"), est.status.get("device late"))
        served = 0
        while time.monotonic() < end:
            est.procs["tsy-devices"].check_running()
            now = est.by_mac()
            for d in e.DEVICES:
                expect(d.mac in now and now[d.mac].id == before[d.mac].id,
                       "during the outage %s left the view" % d.name)
            served += 1
            time.sleep(0.5)
        expect(served > 0, "the view was never read during the outage")
        found = est.wait_scanned(e.DEVICES + [e.LATE_DEVICE], timeout=240)
        for d in e.DEVICES:
            expect(found[d.mac].id == before[d.mac].id, "%s changed its id" % d.name)
        self._records([e.LATE_DEVICE])

    def devices_restart(self):
        est = self.est
        wanted = e.DEVICES + ([e.LATE_DEVICE] if est.up("device late") else [])
        self._records(wanted)
        before = {d.id: sorted((h.ip_address, h.mac_address) for h in d.hosts)
                  for d in est.devices().values()}
        # No node to scan while it is down and back: what it serves comes from the store.
        est.app.nodes([])
        try:
            rc = est.procs["tsy-devices"].stop()
            expect(rc == 0, "tsy-devices ended with %d" % rc)
            est.start_tsy_devices()
            after = {d.id: sorted((h.ip_address, h.mac_address) for h in d.hosts)
                     for d in est.devices().values()}
            expect(after == before, "registry after the restart %s, before %s" % (after, before))
        finally:
            est.app.nodes([e.p.corvath_node(1, e.NODE_IP)])

    def remote_restart(self):
        est = self.est
        tok = self.token(self.page_url)
        proxy = est.procs["tsy-proxy"]
        status, _, _ = self.front("/", {"X-Dellwyn-Auth": tok})
        expect(status == 200, "before the kill: %d" % status)
        killed = est.procs["tsy-remote"]
        killed.proc.kill()
        killed.proc.wait()
        killed.close()
        status, _, body = self.front("/", {"X-Dellwyn-Auth": tok}, timeout=60)
        expect(status == 502, "with tsy-remote gone: %d %r" % (status, body[:200]))
        est.start_tsy_remote()

        def back():
            proxy.check_running()
            return self.front("/", {"X-Dellwyn-Auth": tok})[0] == 200
        e.program.wait_until(back, 90, "the page through the restarted tsy-remote")
        expect(est.procs["tsy-proxy"] is proxy and proxy.proc.poll() is None,
               "tsy-proxy was restarted")
