#!/usr/bin/env python3
"""Benchmark of depot-api against nginx on loopback, run by hand (one run):

  - GET of 4 KiB objects (100 of them, in turn) with 64 connections;
  - GET of one 64 MiB object (4 connections);
  - one 1 GiB POST (streamed by curl), with depot-api's peak resident memory.

nginx serves the same folder with its default file serving (sendfile on). Both servers get
the same kind of load from wrk (installed from Debian when missing). Reported: requests/s and
bytes/s of each, their ratios, and depot-api's peak thread count and peak RSS.

    tests/depot-api/bench_depot.py [--depot-api build/src/cmd/depot-api/depot-api]
                                   [--duration 10] [--threads 4]
"""
import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))

SMALL = 4096
SMALL_COUNT = 100
LARGE = 64 << 20
UPLOAD = 1 << 30


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, timeout=60):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc.poll() is not None:
            raise SystemExit("server ended with %d" % proc.returncode)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("server did not listen")


def ensure_wrk():
    if shutil.which("wrk"):
        return
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(sudo + ["apt-get", "-o", "DPkg::Lock::Timeout=300", "install", "-y", "-q",
                           "--no-install-recommends", "wrk"], check=True, env=env)


class Sampler:
    """Samples a process's thread count while it runs; reads its peak RSS (VmHWM)."""

    def __init__(self, pid):
        self.pid = pid
        self.peak_threads = 0
        self.stop = threading.Event()
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()

    def run(self):
        while not self.stop.wait(0.05):
            try:
                self.peak_threads = max(self.peak_threads,
                                        len(os.listdir("/proc/%d/task" % self.pid)))
            except OSError:
                return

    def peak_rss(self):
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
        return 0

    def end(self):
        self.stop.set()
        self.t.join()


def wrk(url, connections, threads, duration, script=None):
    argv = ["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % duration, "--latency"]
    if script:
        argv += ["-s", script]
    out = subprocess.run(argv + [url], capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    m = re.search(r"Transfer/sec:\s+([\d.]+)(\w+)", out)
    unit = {"B": 1, "KB": 1 << 10, "MB": 1 << 20, "GB": 1 << 30}[m.group(2)]
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if errors:
        raise SystemExit("wrk saw %s failed answers from %s" % (errors.group(1), url))
    return rps, float(m.group(1)) * unit


def start_nginx(root, port, work):
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""
worker_processes auto;
pid %(work)s/nginx.pid;
error_log %(work)s/error.log;
events { worker_connections 1024; }
http {
    sendfile on;
    access_log off;
    client_body_temp_path %(work)s/body;
    proxy_temp_path %(work)s/proxy;
    fastcgi_temp_path %(work)s/fastcgi;
    uwsgi_temp_path %(work)s/uwsgi;
    scgi_temp_path %(work)s/scgi;
    server {
        listen 127.0.0.1:%(port)d;
        root %(root)s;
    }
}
""" % {"work": work, "port": port, "root": root})
    proc = subprocess.Popen(["nginx", "-c", conf, "-p", work, "-g", "daemon off;"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(port, proc)
    return proc


def start_depot(binary, root, port):
    proc = subprocess.Popen([binary, "--listen-address", "127.0.0.1:%d" % port,
                             "--root-path", root], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    wait_port(port, proc)
    return proc


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--depot-api", default=os.path.join(REPO, "build/src/cmd/depot-api/depot-api"))
    ap.add_argument("--duration", type=int, default=10)
    ap.add_argument("--threads", type=int, default=4)
    args = ap.parse_args()
    ensure_wrk()
    if not shutil.which("nginx"):
        raise SystemExit("nginx is missing (scripts/setup installs it)")

    work = tempfile.mkdtemp(prefix="depot-bench-")
    os.chmod(work, 0o755)  # nginx's workers run as another user
    try:
        root = os.path.join(work, "root")
        os.makedirs(os.path.join(root, "small"))
        os.makedirs(os.path.join(root, "large"))
        for i in range(SMALL_COUNT):
            with open(os.path.join(root, "small", "f%d" % i), "wb") as f:
                f.write(os.urandom(SMALL))
        with open(os.path.join(root, "large", "blob"), "wb") as f:
            for _ in range(LARGE >> 20):
                f.write(os.urandom(1 << 20))
        script = os.path.join(work, "small.lua")
        with open(script, "w") as f:
            f.write("local i = 0\nrequest = function()\n  i = (i + 1) %% %d\n"
                    "  return wrk.format(\"GET\", \"/small/f\" .. i)\nend\n" % SMALL_COUNT)

        results = {}
        nginx_work = os.path.join(work, "nginx")
        os.makedirs(nginx_work)
        port = free_port()
        ng = start_nginx(root, port, nginx_work)
        try:
            base = "http://127.0.0.1:%d" % port
            wrk(base + "/small/f1", 64, args.threads, 2, script)  # warm-up
            results["nginx small"] = wrk(base + "/", 64, args.threads, args.duration, script)
            results["nginx large"] = wrk(base + "/large/blob", 4, 2, args.duration)
        finally:
            stop(ng)

        port = free_port()
        dp = start_depot(args.depot_api, root, port)
        sampler = Sampler(dp.pid)
        try:
            base = "http://127.0.0.1:%d" % port
            wrk(base + "/small/f1", 64, args.threads, 2, script)  # warm-up
            results["depot small"] = wrk(base + "/", 64, args.threads, args.duration, script)
            results["depot large"] = wrk(base + "/large/blob", 4, 2, args.duration)
            get_rss = sampler.peak_rss()
        finally:
            sampler.end()
            get_threads = sampler.peak_threads
            stop(dp)

        # The 1 GiB upload, into a fresh process so that its peak memory is the upload's own.
        upload = os.path.join(work, "upload")
        with open(upload, "wb") as f:
            chunk = os.urandom(1 << 20)
            for _ in range(UPLOAD >> 20):
                f.write(chunk)
        port = free_port()
        dp = start_depot(args.depot_api, root, port)
        sampler = Sampler(dp.pid)
        try:
            started = time.time()
            subprocess.run(["curl", "-s", "-S", "-f", "-o", "/dev/null", "-X", "POST", "-T",
                            upload, "http://127.0.0.1:%d/up/big" % port], check=True)
            post_seconds = time.time() - started
            post_rss = sampler.peak_rss()
        finally:
            sampler.end()
            post_threads = sampler.peak_threads
            stop(dp)
        if os.path.getsize(os.path.join(root, "up", "big")) != UPLOAD:
            raise SystemExit("the upload was not stored whole")

        ns, ds = results["nginx small"], results["depot small"]
        nl, dl = results["nginx large"], results["depot large"]
        print("GET 4 KiB x64 conn:  nginx %10.0f req/s   depot-api %10.0f req/s   ratio %.2f"
              % (ns[0], ds[0], ds[0] / ns[0]))
        print("GET 64 MiB x4 conn:  nginx %10.1f MiB/s   depot-api %10.1f MiB/s   ratio %.2f"
              % (nl[1] / (1 << 20), dl[1] / (1 << 20), dl[1] / nl[1]))
        print("GET runs: depot-api peak threads %d, peak RSS %.1f MiB"
              % (get_threads, get_rss / (1 << 20)))
        print("POST 1 GiB: %.1f s (%.0f MiB/s), depot-api peak RSS %.1f MiB, peak threads %d"
              % (post_seconds, (UPLOAD >> 20) / post_seconds, post_rss / (1 << 20), post_threads))
        ok = ds[0] >= 0.7 * ns[0] and dl[1] >= 0.5 * nl[1] and post_rss < 64 * (1 << 20)
        print("targets (>= 0.7x, >= 0.5x, < 64 MB):", "met" if ok else "NOT met")
        return 0 if ok else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
