"""depot-api under callers that hold their connections: stalled uploads hold no thread, an upload
storm on one key that clients read meanwhile does not lock the server up, clients that pipeline
requests as fast as the server takes them leave it answering others, the connection time limits
cut what stalls, leaving every object whole and no temporary file behind, a stop while slow
readers and trickling uploads hold their connections ends the process cleanly, more idle
connections than the soft limit of open files it was started with leave it answering, and
answers that are never read give back what they hold.

Runs in a network namespace of its own (tests/lib/in-netns) where one can be made: it opens up to
1,500 connections at once.
"""
import contextlib
import errno
import http.client
import os
import re
import resource
import select
import selectors
import shutil
import socket
import tempfile
import threading
import time
import unittest

import harness
import program  # noqa: E402  (on the path through harness)

# The bound for an answer while others hold their connections, with slack for a
# loaded machine (a server whose threads are all held does not answer at all).
ANSWER_WITHIN = 3.0
# The same where the requests wait behind others of a key of their own: "within a few seconds".
WAITING_ANSWER_WITHIN = 10.0
TEMP_NAME = re.compile(r"^\..*\.tmp-[0-9a-f]{16}$")


def request(port, method, path, body=None, timeout=30):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        c.request(method, path, body=body)
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


def timed(fn):
    start = time.monotonic()
    out = fn()
    return out, time.monotonic() - start


def temporaries(root):
    found = []
    for d, _, files in os.walk(root):
        found += [os.path.join(d, f) for f in files if TEMP_NAME.match(f)]
    return found


class Run(harness.Program):
    """A run whose TMPDIR is a folder of its own, so that its temporary copies can be seen."""

    def __init__(self, *args, **kwargs):
        self.tmp = tempfile.mkdtemp(prefix="depot-held-tmp-")
        super().__init__(*args, tmpdir=self.tmp, **kwargs)

    def leftovers(self):
        return temporaries(self.root) + os.listdir(self.tmp)

    def close(self):
        super().close()
        shutil.rmtree(self.tmp, ignore_errors=True)


def stalled_upload(port, key, length=1 << 20):
    """A connection that sent a POST head and one body byte, then nothing."""
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(b"POST %s HTTP/1.1\r\nHost: h\r\nContent-Length: %d\r\n\r\nx" % (key.encode(), length))
    return s


class PipeliningClients(threading.Thread):
    """n connections that each send pipelined GETs of a missing key as fast as the server takes
    them and read the answers, until stop(): how many answers came (answers), how many of them
    were other than 404 Not Found (others), and the failure that ended them early (error)."""

    REQUEST = b"GET /none HTTP/1.1\r\nHost: h\r\n\r\n"
    ANSWER = b"HTTP/1.1 404 Not Found\r\n"

    def __init__(self, port, n):
        super().__init__(daemon=True)
        self.socks = [socket.create_connection(("127.0.0.1", port), timeout=30) for _ in range(n)]
        self.answers = 0
        self.others = 0
        self.error = None
        self.done = threading.Event()

    def run(self):
        block = self.REQUEST * 2000
        sel = selectors.DefaultSelector()
        sent, rest = {}, {}
        try:
            for s in self.socks:
                s.setblocking(False)
                sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
                sent[s], rest[s] = 0, b""
            while not self.done.is_set():
                for key, events in sel.select(0.1):
                    s = key.fileobj
                    if events & selectors.EVENT_WRITE:
                        try:
                            sent[s] = (sent[s] + s.send(block[sent[s]:])) % len(block)
                        except BlockingIOError:
                            pass
                    if events & selectors.EVENT_READ:
                        try:
                            data = s.recv(1 << 18)
                        except BlockingIOError:
                            continue
                        if not data:
                            raise AssertionError("the server closed a pipelining connection")
                        # Status lines are counted whole: the bytes after the last line end
                        # wait for the next read.
                        data = rest[s] + data
                        cut = data.rfind(b"\n") + 1
                        whole, rest[s] = data[:cut], data[cut:]
                        lines = whole.count(b"HTTP/1.1 ")
                        self.answers += lines
                        self.others += lines - whole.count(self.ANSWER)
        except Exception as e:  # noqa: BLE001 (reported by the test)
            self.error = e
        finally:
            sel.close()
            for s in self.socks:
                s.close()

    def stop(self):
        self.done.set()
        self.join(30)


# The limits of open files that service managers commonly start services with.
SERVICE_NOFILE = (1024, 8192)


@contextlib.contextmanager
def own_nofile(soft, hard):
    """This process's limit of open files at least soft and hard (the hard one may be raised by
    root only) until the block ends; yields False when it cannot be had."""
    old = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(old[0], soft), max(old[1], hard)))
    except (ValueError, OSError):
        yield False
        return
    try:
        yield True
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, old)


def connect_all(port, n, within):
    """n connections to port, begun at once (so that connections the server does not take
    cannot hold the test up one after another): the sockets, and how many of them the system
    did not connect within `within` seconds."""
    socks, pending = [], {}
    poller = select.poll()  # select() takes no descriptor above 1023
    for _ in range(n):
        s = socket.socket()
        socks.append(s)
        s.setblocking(False)
        if s.connect_ex(("127.0.0.1", port)) in (0, errno.EINPROGRESS):
            pending[s.fileno()] = s
            poller.register(s, select.POLLOUT)
    made = 0
    deadline = time.monotonic() + within
    while pending and time.monotonic() < deadline:
        for fd, _ in poller.poll(100):
            poller.unregister(fd)
            made += pending.pop(fd).getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0
    return socks, n - made


class HeldConnectionsTest(unittest.TestCase):
    def test_idle_connections_past_the_soft_limit_of_open_files(self):
        # Under the limits of open files a service manager commonly gives (soft 1,024, hard
        # 8,192), 1,500 idle connections are held and a GET is still answered: the program
        # raised its soft limit to the hard one. (At 1,024 it stops taking connections at about
        # a thousand, and the GET waits behind the others for good.)
        held_count = 1500
        with own_nofile(held_count + 1000, SERVICE_NOFILE[1]) as ok:
            if not ok:
                self.skipTest("this process cannot open %d files" % (held_count + 1000))
            with Run("--idle-timeout", "10m", nofile=SERVICE_NOFILE) as p:
                self.assertEqual(request(p.port, "POST", "/keep/a.txt", b"A" * 5000)[0], 200)
                held, not_made = connect_all(p.port, held_count, 60)
                try:
                    self.assertEqual(not_made, 0)
                    try:
                        got = request(p.port, "GET", "/keep/a.txt", timeout=20)
                    except OSError as e:
                        got = repr(e)
                    self.assertEqual(got, (200, b"A" * 5000), p.log()[-3000:])
                    # The GET's connection came after the held ones, so the server took each
                    # of them; and it keeps each open.
                    closed = 0
                    for s in held:
                        try:
                            closed += s.recv(1, socket.MSG_DONTWAIT) == b""
                        except BlockingIOError:
                            pass
                        except OSError:
                            closed += 1
                    self.assertEqual(closed, 0)
                finally:
                    for s in held:
                        s.close()
                self.assertEqual(p.stop(), 0)

    def test_answers_never_read_give_their_descriptors_back(self):
        # Under 200 open files, 120 connections each ask for a 64 MiB object through a receive
        # buffer of 4 KiB and never read: each answer under way holds a socket and the object's
        # file, and they fill the table. Each connection whose answer makes no progress for the
        # idle limit is cut (reset) and its file closed: a fresh GET is answered within the
        # limit and a margin while the 120 stay open on this side, and the descriptors come
        # back. (They were held for good: every fresh call timed out until enough of them had
        # gone, and 70 unread answers kept 151 descriptors.)
        idle = 5
        nofile = 200
        with Run("--idle-timeout", "%ds" % idle, nofile=(nofile, nofile)) as p:
            self.assertEqual(request(p.port, "POST", "/big/obj", os.urandom(64 << 20)),
                             (200, b"OK"))
            self.assertEqual(request(p.port, "POST", "/keep/a.txt", b"A" * 5000), (200, b"OK"))
            time.sleep(0.5)
            before = program.open_descriptors(p.proc.pid)
            held = []
            try:
                for _ in range(120):
                    held.append(harness.unread_get(p.port, "/big/obj"))
                harness.wait_until(lambda: program.open_descriptors(p.proc.pid) >= nofile - 2,
                                   30, "a full descriptor table")
                try:
                    (got, t_get) = timed(lambda: request(p.port, "GET", "/keep/a.txt",
                                                         timeout=idle + 30))
                except OSError as e:
                    self.fail("GET not answered beside the unread answers: %r" % e)
                self.assertEqual(got, (200, b"A" * 5000))
                self.assertLess(t_get, idle + 30)
                harness.wait_until(
                    lambda: program.open_descriptors(p.proc.pid) <= before + 2, 6 * idle + 60,
                    "the descriptors of the unread answers given back (%d before)" % before)
                # Each connection got an answer's head (the object's, or the refusal of a full
                # table, "too many open files"), then the cut; none is held any more.
                objects = 0
                for s in held:
                    first = s.recv(4096)
                    self.assertTrue(first.startswith(b"HTTP/1.1 "), first[:100])
                    objects += first.startswith(b"HTTP/1.1 200 ")
                    self.assertTrue(program.peer_closes(s, 30))
                self.assertGreater(objects, 50)
            finally:
                for s in held:
                    s.close()
            self.assertEqual(request(p.port, "GET", "/keep/a.txt"), (200, b"A" * 5000))
            self.assertEqual(p.stop(), 0)

    def test_stalled_uploads_leave_the_server_answering(self):
        with Run() as p:
            for key, body in (("/keep/a.txt", b"A" * 5000), ("/del/b.txt", b"B")):
                self.assertEqual(request(p.port, "POST", key, body)[0], 200)
            peak = program.Peak(p.proc.pid, every=0.01)
            peak.start()
            held = [stalled_upload(p.port, "/slow/%d" % i) for i in range(256)]
            # Every held upload has reached the server before the checks begin.
            harness.wait_until(lambda: len(temporaries(p.root)) == 256, 30, "256 uploads under way")
            (get, t_get) = timed(lambda: request(p.port, "GET", "/keep/a.txt"))
            (post, t_post) = timed(lambda: request(p.port, "POST", "/new/c.txt", b"C" * 70000))
            (dele, t_del) = timed(lambda: request(p.port, "DELETE", "/del/b.txt"))
            self.assertEqual(get, (200, b"A" * 5000))
            self.assertEqual(post, (200, b"OK"))
            self.assertEqual(dele, (200, b"OK"))
            for what, t in (("GET", t_get), ("POST", t_post), ("DELETE", t_del)):
                self.assertLess(t, ANSWER_WITHIN, what)
            for s in held:
                s.close()
            threads = peak.end()
            self.assertLessEqual(threads, 4 * os.cpu_count() + 64)
            # The cut uploads leave nothing: no object, no temporary file; the others are whole.
            harness.wait_until(lambda: not p.leftovers(), 30, "temporary files removed")
            self.assertEqual(request(p.port, "GET", "/keep/a.txt"), (200, b"A" * 5000))
            self.assertEqual(request(p.port, "GET", "/new/c.txt"), (200, b"C" * 70000))
            self.assertEqual(request(p.port, "GET", "/slow/0")[0], 404)
            self.assertEqual(request(p.port, "GET", "/del/b.txt")[0], 404)
            self.assertEqual(p.stop(), 0)

    def test_upload_storm_on_one_key_read_meanwhile(self):
        with Run() as p:
            self.assertEqual(request(p.port, "POST", "/hot/key", b"0" * 200000)[0], 200)
            bodies = [bytes([65 + i % 26]) * 200000 for i in range(40)]
            done = threading.Event()
            results = []

            def upload(body):
                try:
                    results.append(request(p.port, "POST", "/hot/key", body)[0])
                except OSError as e:
                    results.append(repr(e))

            def reader():
                c = http.client.HTTPConnection("127.0.0.1", p.port, timeout=30)
                try:
                    while not done.is_set():
                        c.request("GET", "/hot/key")
                        r = c.getresponse()
                        got = r.read()
                        if r.status != 200 or len(set(got)) != 1 or len(got) != 200000:
                            results.append("torn read %d %d" % (r.status, len(got)))
                except OSError as e:
                    results.append(repr(e))
                finally:
                    c.close()

            readers = [threading.Thread(target=reader) for _ in range(16)]
            for t in readers:
                t.start()
            uploads = [threading.Thread(target=upload, args=(b,)) for b in bodies]
            for t in uploads:
                t.start()
            for t in uploads:
                t.join(60)
            done.set()
            for t in readers:
                t.join(60)
            self.assertEqual(results, [200] * 40)
            (other, t_other) = timed(lambda: request(p.port, "POST", "/cool/key", b"z" * 1000))
            self.assertEqual(other, (200, b"OK"))
            self.assertLess(t_other, ANSWER_WITHIN)
            status, got = request(p.port, "GET", "/hot/key")
            self.assertEqual(status, 200)
            self.assertIn(got, bodies)
            self.assertEqual(p.stop(), 0)

    def test_a_stalled_reader_and_the_uploads_waiting_behind_it_hold_up_no_other_key(self):
        big = os.urandom(16 << 20)
        with Run() as p:
            self.assertEqual(request(p.port, "POST", "/hot/big", big)[0], 200)
            self.assertEqual(request(p.port, "POST", "/cold/gone", b"g")[0], 200)
            peak = program.Peak(p.proc.pid, every=0.01)
            peak.start()
            # A reader that takes the head and a little of the object, then stops reading: the
            # object stays open, and so does its key's lock.
            reader = socket.socket()
            reader.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            reader.settimeout(30)
            reader.connect(("127.0.0.1", p.port))
            reader.sendall(b"GET /hot/big HTTP/1.1\r\nHost: h\r\n\r\n")
            self.assertTrue(reader.recv(4096).startswith(b"HTTP/1.1 200"))
            # 100 uploads of that key wait for the lock.
            uploads = []
            for i in range(100):
                s = socket.create_connection(("127.0.0.1", p.port), timeout=120)
                s.sendall(b"POST /hot/big HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\n"
                          b"%04d" % i)
                uploads.append(s)
            time.sleep(1)  # a head start, so that the server has taken them up

            def answered(method, key, body=None):
                try:
                    return timed(lambda: request(p.port, method, key, body, timeout=20))
                except OSError as e:
                    self.fail("%s %s not answered: %r" % (method, key, e))

            (post, t_post) = answered("POST", "/cold/new", b"n" * 1000)
            (dele, t_del) = answered("DELETE", "/cold/gone")
            self.assertEqual(post, (200, b"OK"))
            self.assertEqual(dele, (200, b"OK"))
            for what, t in (("POST", t_post), ("DELETE", t_del)):
                self.assertLess(t, WAITING_ANSWER_WITHIN, what)
            # The reader leaves: the uploads take the key in turn.
            reader.close()
            for s in uploads:
                status, _, body = harness.read_response(s)
                self.assertEqual((status, body), (200, b"OK"))
                s.close()
            self.assertLessEqual(peak.end(), 4 * os.cpu_count() + 64)
            status, got = request(p.port, "GET", "/hot/big")
            self.assertEqual(status, 200)
            self.assertIn(got, [b"%04d" % i for i in range(100)])
            self.assertEqual(request(p.port, "GET", "/cold/new"), (200, b"n" * 1000))
            self.assertEqual(request(p.port, "GET", "/cold/gone")[0], 404)
            self.assertEqual(p.leftovers(), [])
            self.assertEqual(p.stop(), 0)

    def test_pipelining_clients_leave_the_server_answering_others(self):
        # 20 connections send pipelined GETs of a missing key as fast as the server takes them
        # and read the 404s; meanwhile a fresh connection's GET of a stored object is answered
        # within the bound, three times. (Each connection's requests used to follow one another
        # on one of the server's threads for as long as it kept sending: twenty of them held
        # every thread, and the fresh GET had no answer within 20 s.)
        with Run() as p:
            self.assertEqual(request(p.port, "POST", "/keep/a.txt", b"A" * 5000)[0], 200)
            clients = PipeliningClients(p.port, 20)
            clients.start()
            try:
                harness.wait_until(lambda: clients.answers >= 5000 or clients.error, 30,
                                   "the pipelined answers")
                for _ in range(3):
                    before = clients.answers
                    try:
                        (got, t_get) = timed(lambda: request(p.port, "GET", "/keep/a.txt",
                                                             timeout=20))
                    except OSError as e:
                        self.fail("GET not answered beside the pipelining clients: %r" % e)
                    self.assertEqual(got, (200, b"A" * 5000))
                    self.assertLess(t_get, ANSWER_WITHIN)
                    # They go on meanwhile.
                    harness.wait_until(lambda: clients.answers > before + 1000 or clients.error,
                                       30, "more pipelined answers")
                    time.sleep(0.5)
            finally:
                clients.stop()
            self.assertIsNone(clients.error)
            self.assertEqual(clients.others, 0)
            self.assertEqual(p.stop(), 0)

    def test_time_limits_cut_what_stalls(self):
        with Run("--idle-timeout", "1s", "--header-timeout", "1s",
                             "--body-timeout", "1s") as p:
            self.assertEqual(request(p.port, "POST", "/k/obj", b"old" * 1000)[0], 200)
            idle = socket.create_connection(("127.0.0.1", p.port), timeout=30)
            head = socket.create_connection(("127.0.0.1", p.port), timeout=30)
            head.sendall(b"GET /k/obj HTTP/1.1\r\nHo")
            body = stalled_upload(p.port, "/k/obj", 100000)
            for name, s in (("idle", idle), ("head", head), ("body", body)):
                self.assertTrue(program.peer_closes(s, 20), name)
                s.close()
            harness.wait_until(lambda: not p.leftovers(), 30, "temporary files removed")
            self.assertEqual(request(p.port, "GET", "/k/obj"), (200, b"old" * 1000))
            self.assertEqual(p.stop(), 0)

    def test_stop_under_slow_readers_and_trickling_uploads(self):
        # A stop closes connections whose sends are under way; a send's completion that was on
        # its way as its connection closed once found the content let go (a crash on three
        # stops in three). Each round: readers drain a large object through small receive
        # buffers, uploads trickle in (a quarter of them wait for that object's key), then
        # SIGTERM. The process ends with status 0 and the cut uploads leave no file behind.
        # (The crash took a completion that raced the close: a round showed it one time in
        # three to six, so there are four rounds.)
        big = os.urandom(32 << 20)
        for _ in range(4):
            with Run() as p:
                self.assertEqual(request(p.port, "POST", "/big/obj", big), (200, b"OK"))
                readers = []
                for _ in range(250):
                    readers.append(harness.unread_get(p.port, "/big/obj"))
                for r in readers:
                    self.assertTrue(r.recv(4096).startswith(b"HTTP/1.1 200"))
                    r.setblocking(False)
                uploads = []
                for i in range(100):
                    key = "/big/obj" if i % 4 == 0 else "/up/%d" % i
                    uploads.append(stalled_upload(p.port, key))
                stop = threading.Event()

                def read(part):
                    while not stop.is_set():
                        for r in part:
                            try:
                                r.recv(4096)
                            except (BlockingIOError, OSError):
                                pass

                def trickle():
                    while not stop.wait(0.05):
                        for u in uploads:
                            try:
                                u.send(b"y" * 100)
                            except OSError:
                                pass

                load = [threading.Thread(target=read, args=(readers[k::2],)) for k in range(2)]
                load.append(threading.Thread(target=trickle))
                for t in load:
                    t.start()
                try:
                    harness.wait_until(lambda: len(temporaries(p.root)) >= 75, 30,
                                       "the uploads of other keys under way")
                    time.sleep(1)
                    rc = p.stop(timeout=60)
                finally:
                    stop.set()
                    for t in load:
                        t.join(30)
                    for s in readers + uploads:
                        s.close()
                self.assertEqual(rc, 0, p.log()[-3000:])
                self.assertIn("stopping depot-api", p.log())
                self.assertEqual(p.leftovers(), [])


if __name__ == "__main__":
    unittest.main()
