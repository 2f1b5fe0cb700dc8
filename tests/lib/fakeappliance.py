"""The fake appliance (tests/fakes/appliance.py) as a peer of a test: its certificates, one run of
it on 127.0.0.1 (the ports it prints once it listens) and the calls of its control port.
"""
import base64
import http.client
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import program  # noqa: E402

FAKES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fakes")
SCRIPT = os.path.join(FAKES, "appliance.py")


class Certs:
    """A temporary folder with the certificates tests/fakes/certs.sh makes (CA, server, client,
    rogue); remove() deletes it."""

    def __init__(self, prefix="fake-certs-"):
        self.dir = tempfile.mkdtemp(prefix=prefix)
        subprocess.run(["bash", os.path.join(FAKES, "certs.sh"), self.dir], check=True,
                       stdout=subprocess.DEVNULL)

    def path(self, name):
        return os.path.join(self.dir, name)

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Appliance:
    """One run of the fake appliance with certs (a Certs). client_certs is "required" or
    "optional"; session runs it in a session of its own (program.own_session); stderr is where
    its log goes."""

    def __init__(self, certs, port=0, client_certs="required", session=False, script=SCRIPT,
                 stderr=subprocess.DEVNULL):
        self.certs = certs
        self.client_certs = client_certs
        self.session = session
        self.script_path = script
        self.stderr = stderr
        self.start(port)

    def start(self, port=0):
        argv = [sys.executable, self.script_path, "--certs", self.certs.dir,
                "--client-certs", self.client_certs, "--port", str(port)]
        self.proc = subprocess.Popen(program.own_session(argv) if self.session else argv,
                                     stdout=subprocess.PIPE, stderr=self.stderr,
                                     start_new_session=self.session)
        ports = json.loads(self.proc.stdout.readline())
        self.port, self.control_port = ports["port"], ports["control_port"]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            program.wait_or_kill(self.proc, 10)
        self.proc.stdout.close()

    @property
    def host(self):
        return "127.0.0.1:%d" % self.port

    def call(self, method, path, value=None):
        """One control call with value as its JSON body: (status, the decoded answer or None)."""
        c = http.client.HTTPConnection("127.0.0.1", self.control_port, timeout=30)
        body = None if value is None else json.dumps(value)
        c.request(method, path, body=body, headers={"Content-Type": "application/json"})
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, json.loads(data) if data else None

    def control(self, method, path, value=None):
        """A control call that must succeed: its decoded answer (None when empty)."""
        status, answer = self.call(method, path, value)
        if status // 100 != 2:
            raise AssertionError("control %s %s: %d %s" % (method, path, status, answer))
        return answer

    def reset(self):
        self.control("POST", "/reset", {})

    def script(self, rule):
        self.control("POST", "/script", rule)

    def requests(self):
        return self.control("GET", "/requests")

    def clear(self):
        self.control("DELETE", "/requests")

    def files(self, namespace):
        """The files of one namespace, key -> bytes."""
        stored = self.control("GET", "/files") or {}
        return {k: base64.b64decode(v) for k, v in stored.get(namespace, {}).items()}
