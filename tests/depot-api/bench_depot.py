#!/usr/bin/env python3
"""Benchmark of depot-api against nginx on loopback, run by hand:

  - GET of 4 KiB objects (100 of them, in turn) with 64 connections, with their latency;
  - GET of one 64 MiB object (4 connections);
  - one 1 GiB POST (streamed by curl), against nginx storing the same upload to a file
    (client_body_in_file_only, in the same folder), with depot-api's peak resident memory.
With --small-only, the 4 KiB GETs alone.

nginx serves the same folder with its default file serving (sendfile on). Both servers get
the same kind of load from wrk (installed from Debian when missing). The two servers run in
turn, --pairs times (3 by default); reported: each pair's figures with the load average, and
the min/median/max over the pairs of the ratios, of the servers' CPU time per 4 KiB GET and of
their CPU time and context switches for the upload, with depot-api's peak thread count and
peak RSS.

    tests/depot-api/bench_depot.py [--depot-api build/src/cmd/depot-api/depot-api]
                                   [--duration 10] [--threads 4] [--pairs 3] [--small-only]
"""
import argparse
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lib"))
import program  # noqa: E402

SMALL = 4096
SMALL_COUNT = 100
LARGE = 64 << 20
UPLOAD = 1 << 30


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, timeout=60, step=0.05):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc.poll() is not None:
            raise SystemExit("server ended with %d" % proc.returncode)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(step)
    raise SystemExit("server did not listen")


def ensure_wrk():
    if shutil.which("wrk"):
        return
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(sudo + ["apt-get", "-o", "DPkg::Lock::Timeout=300", "install", "-y", "-q",
                           "--no-install-recommends", "wrk"], check=True, env=env)


def seconds(text):
    """wrk's duration ("262.00us", "4.67ms", "1.02s") in seconds."""
    m = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text)
    return float(m.group(1)) * {"us": 1e-6, "ms": 1e-3, "s": 1.0, "m": 60.0}[m.group(2)]


def wrk(url, connections, threads, duration, script=None):
    """Requests per second, bytes per second and the latency in seconds (average, median and
    99th percentile)."""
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
    def field(name):  # the first figure of the line that starts with name
        return seconds(re.search(r"^\s*%s\s+([\d.]+[a-z]+)" % name, out, re.M).group(1))

    latency = {"avg": field("Latency"), "p50": field("50%"), "p99": field("99%")}
    return rps, float(m.group(1)) * unit, latency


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
        # An upload is read whole into a file of the served folder, which is kept; the answer
        # comes from the server below once it is stored.
        location /up/ {
            client_max_body_size 0;
            client_body_in_file_only on;
            client_body_temp_path %(root)s/nginx-up;
            proxy_pass_request_body off;
            proxy_set_header Content-Length "";
            proxy_pass http://127.0.0.1:%(stored)d/;
        }
    }
    server {
        listen 127.0.0.1:%(stored)d;
        return 201;
    }
}
""" % {"work": work, "port": port, "root": root, "stored": free_port()})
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


def usage(pid):
    """CPU seconds and context switches of a process and its children (nginx's workers)."""
    pids = [pid]
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            pids += [int(p) for p in f.read().split()]
    except OSError:
        pass
    return (sum(program.cpu_seconds(p) for p in pids),
            sum(program.context_switches(p) for p in pids))


def measured(pid, fn):
    """fn()'s result with the CPU seconds and context switches pid spent while it ran."""
    cpu0, sw0 = usage(pid)
    r = fn()
    cpu1, sw1 = usage(pid)
    return r, cpu1 - cpu0, sw1 - sw0


def post(port, upload, path):
    started = time.time()
    subprocess.run(["curl", "-s", "-S", "-f", "-o", "/dev/null", "-X", "POST", "-T", upload,
                    "http://127.0.0.1:%d%s" % (port, path)], check=True)
    return time.time() - started


def gets(port, args, script, pid):
    """The 4 KiB GETs (with the server's CPU per GET) and the 64 MiB ones (None with
    --small-only)."""
    base = "http://127.0.0.1:%d" % port
    wrk(base + "/small/f1", 64, args.threads, 2, script)  # warm-up
    small, cpu, _ = measured(pid, lambda: wrk(base + "/", 64, args.threads, args.duration, script))
    large = None if args.small_only else wrk(base + "/large/blob", 4, 2, args.duration)
    return small, 1e6 * cpu / (small[0] * args.duration), large


def nginx_run(root, work, args, script, upload):
    nginx_work = os.path.join(work, "nginx")
    os.makedirs(nginx_work, exist_ok=True)
    port = free_port()
    ng = start_nginx(root, port, nginx_work)
    try:
        small, cpu_get, large = gets(port, args, script, ng.pid)
        if args.small_only:
            return {"nginx small": small, "nginx cpu/get": cpu_get}
        took, cpu, sw = measured(ng.pid, lambda: post(port, upload, "/up/big"))
    finally:
        stop(ng)
    stored = os.path.join(root, "nginx-up")
    files = [os.path.join(stored, f) for f in os.listdir(stored)] if os.path.isdir(stored) else []
    sizes = [os.path.getsize(f) for f in files]
    for f in files:
        os.unlink(f)
    if sizes != [UPLOAD]:
        raise SystemExit("nginx did not store the upload whole: %s" % sizes)
    return {"nginx small": small, "nginx cpu/get": cpu_get, "nginx large": large,
            "nginx post": (took, cpu, sw)}


def depot_run(root, args, script, upload):
    port = free_port()
    dp = start_depot(args.depot_api, root, port)
    sampler = program.Peak(dp.pid)
    sampler.start()
    try:
        small, cpu_get, large = gets(port, args, script, dp.pid)
        get_rss = program.status_value(dp.pid, "VmHWM") * 1024
    finally:
        get_threads = sampler.end()
        stop(dp)
    if args.small_only:
        return {"depot small": small, "depot cpu/get": cpu_get, "get rss": get_rss,
                "get threads": get_threads}
    # The upload, into a fresh process so that its peak memory is the upload's own.
    port = free_port()
    dp = start_depot(args.depot_api, root, port)
    sampler = program.Peak(dp.pid)
    sampler.start()
    try:
        took, cpu, sw = measured(dp.pid, lambda: post(port, upload, "/up/big"))
        post_rss = program.status_value(dp.pid, "VmHWM") * 1024
    finally:
        post_threads = sampler.end()
        stop(dp)
    if os.path.getsize(os.path.join(root, "up", "big")) != UPLOAD:
        raise SystemExit("the upload was not stored whole")
    os.unlink(os.path.join(root, "up", "big"))
    return {"depot small": small, "depot cpu/get": cpu_get, "depot large": large,
            "depot post": (took, cpu, sw), "get rss": get_rss, "get threads": get_threads,
            "post rss": post_rss, "post threads": post_threads}


def latency(small):
    lat = small[2]
    return "latency avg/p50/p99 %.2f/%.2f/%.2f ms" % (1e3 * lat["avg"], 1e3 * lat["p50"],
                                                      1e3 * lat["p99"])


def print_pair(i, r):
    ns, ds = r["nginx small"], r["depot small"]
    print("pair %d (load %.1f)" % (i, r["load"]))
    print("  GET 4 KiB x64 conn:  nginx %10.0f req/s (%.1f us CPU)   depot-api %10.0f req/s "
          "(%.1f us CPU)   ratio %.2f"
          % (ns[0], r["nginx cpu/get"], ds[0], r["depot cpu/get"], ds[0] / ns[0]))
    print("                       nginx %s   depot-api %s" % (latency(ns), latency(ds)))
    if "depot large" not in r:
        print("  depot-api peak threads %d, peak RSS %.1f MiB (GETs)"
              % (r["get threads"], r["get rss"] / (1 << 20)))
        return
    nl, dl = r["nginx large"], r["depot large"]
    (npt, npc, nps), (dpt, dpc, dps) = r["nginx post"], r["depot post"]
    mib = UPLOAD >> 20
    print("  GET 64 MiB x4 conn:  nginx %10.1f MiB/s   depot-api %10.1f MiB/s   ratio %.2f"
          % (nl[1] / (1 << 20), dl[1] / (1 << 20), dl[1] / nl[1]))
    print("  POST 1 GiB: nginx %.1f s (%.0f MiB/s, %.1f s CPU, %d switches), depot-api %.1f s "
          "(%.0f MiB/s, %.1f s CPU, %d switches), throughput ratio %.3f"
          % (npt, mib / npt, npc, nps, dpt, mib / dpt, dpc, dps, npt / dpt))
    print("  depot-api peak threads %d (GETs) %d (POST), peak RSS %.1f MiB (GETs) %.1f MiB (POST)"
          % (r["get threads"], r["post threads"], r["get rss"] / (1 << 20),
             r["post rss"] / (1 << 20)))


def summarize(runs):
    def spread(values, fmt):
        return "/".join(fmt % v for v in (min(values), statistics.median(values), max(values)))

    small = [r["depot small"][0] / r["nginx small"][0] for r in runs]
    print("min/median/max of %d pairs (load %s):" % (len(runs),
                                                     spread([r["load"] for r in runs], "%.1f")))
    print("  GET 4 KiB ratio %s; CPU us per GET: nginx %s, depot-api %s"
          % (spread(small, "%.3f"), spread([r["nginx cpu/get"] for r in runs], "%.1f"),
             spread([r["depot cpu/get"] for r in runs], "%.1f")))
    for what, key in (("nginx", "nginx small"), ("depot-api", "depot small")):
        print("  GET 4 KiB %s: req/s %s; latency ms avg %s, p50 %s, p99 %s"
              % (what, spread([r[key][0] for r in runs], "%.0f"),
                 spread([1e3 * r[key][2]["avg"] for r in runs], "%.2f"),
                 spread([1e3 * r[key][2]["p50"] for r in runs], "%.2f"),
                 spread([1e3 * r[key][2]["p99"] for r in runs], "%.2f")))
    print("  depot-api peak threads %s, peak RSS MiB %s (GETs)"
          % (spread([r["get threads"] for r in runs], "%d"),
             spread([r["get rss"] / (1 << 20) for r in runs], "%.1f")))
    if "depot large" not in runs[0]:
        ok = statistics.median(small) >= 0.7
        print("target (median 4 KiB >= 0.7x):", "met" if ok else "NOT met")
        return 0 if ok else 1
    large = [r["depot large"][1] / r["nginx large"][1] for r in runs]
    upload = [r["nginx post"][0] / r["depot post"][0] for r in runs]
    rss = max(r["post rss"] for r in runs)
    print("  GET 64 MiB ratio %s" % spread(large, "%.3f"))
    print("  POST 1 GiB throughput ratio %s; seconds: nginx %s, depot-api %s; CPU s: nginx %s, "
          "depot-api %s; switches: nginx %s, depot-api %s; depot-api peak RSS %.1f MiB"
          % (spread(upload, "%.3f"), spread([r["nginx post"][0] for r in runs], "%.1f"),
             spread([r["depot post"][0] for r in runs], "%.1f"),
             spread([r["nginx post"][1] for r in runs], "%.1f"),
             spread([r["depot post"][1] for r in runs], "%.1f"),
             spread([r["nginx post"][2] for r in runs], "%.0f"),
             spread([r["depot post"][2] for r in runs], "%.0f"), rss / (1 << 20)))
    ok = (statistics.median(small) >= 0.7 and statistics.median(large) >= 0.5 and
          statistics.median(upload) >= 0.5 and rss < 64 * (1 << 20))
    print("targets (medians: 4 KiB >= 0.7x, 64 MiB >= 0.5x, upload >= 0.5x; RSS < 64 MB):",
          "met" if ok else "NOT met")
    return 0 if ok else 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--depot-api", default=os.path.join(REPO, "build/src/cmd/depot-api/depot-api"))
    ap.add_argument("--duration", type=int, default=10)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--pairs", type=int, default=3)
    ap.add_argument("--small-only", action="store_true", help="the 4 KiB GETs alone")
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

        upload = os.path.join(work, "upload")
        with open(upload, "wb") as f:
            chunk = os.urandom(1 << 20)
            for _ in range(0 if args.small_only else UPLOAD >> 20):
                f.write(chunk)
        runs = []
        for i in range(args.pairs):
            run = {"load": os.getloadavg()[0]}
            run.update(nginx_run(root, work, args, script, upload))
            run.update(depot_run(root, args, script, upload))
            runs.append(run)
            print_pair(i + 1, run)
        return summarize(runs)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
