#!/usr/bin/env python3
"""Benchmark of the proxied road, run by hand (not in CI), on loopback:

  nginx -> tsy-proxy -> node (the tunnel's node half) -> device   versus   nginx -> device

with the same device (a static server inside nginx) on both roads: requests/s and p50/p99 of
small GETs with 64 connections and with one, 1 MiB GET throughput, and 1,000 WebSockets held
open for 30 s through the whole road (every echo must arrive), with tsy-proxy's peak thread
count and RSS. Each row runs the direct and the proxied road in turn, BENCH_PAIRS times (3 by
default), and gives the min/median/max of the ratios, with the load average.

Run it in network and mount namespaces of its own, as root, from the build folder:

  TSY_PROXY_BIN=src/cmd/tsy-proxy/tsy-proxy TSY_AUTH_BIN=src/cmd/tsy-auth/tsy-auth \\
  TSY_NODE_BIN=tests/tsy-proxy/pellix_tunnel_node PELLIX_FAKES_DIR=../tests/fakes \\
  unshare -n -m -- sh -c 'ip link set lo up && exec python3 ../tests/tsy-proxy/bench.py'

Each row also gives, per proxied request, the CPU time and the context switches of tsy-proxy,
the node and tsy-auth. After each proxied run of small GETs (64 connections, and one), the RPC
framework's floor for the same exchange (pellix_rpc_floor beside the node binary, or
TSY_FLOOR_BIN: one token check and one stream of 2 frames up and 3 down, as many in flight as
the road has connections, both processes' CPU) runs for as long, and the row gives the road's
CPU and switches per request over the floor's; after the runs at one connection, the floor
with one exchange in flight gives the time of one exchange, against the road's p50. Settings
for looking into it: BENCH_ROWS=N (the first N rows: 1 small GETs at 64 connections, 2 and at
one, 3 and 1 MiB GETs, the default), BENCH_PAIRS=N, BENCH_FLOOR=0 (no floor),
BENCH_WEBSOCKETS=N (how many WebSockets; 0 skips them), BENCH_PERF=PREFIX with
BENCH_PERF_OF=tsy-proxy|node|tsy-auth (a perf profile of that program during the first proxied
run of each row; BENCH_PERF_ARGS replaces perf's "-g", e.g. "--call-graph=dwarf,8192 -F 300").
"""

import asyncio
import os
import re
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers  # noqa: E402 (puts tests/lib on the path)
import program  # noqa: E402
import ws  # noqa: E402
import proxy_test as pt  # noqa: E402

STATIC_PORT = 8090
WRK_SECONDS = 10


def wrk(url, conns, headers):
    argv = ["wrk", "-t%d" % min(4, conns), "-c%d" % conns, "-d%ds" % WRK_SECONDS, "--latency"]
    for h in headers:
        argv += ["-H", h]
    out = subprocess.run(argv + [url], capture_output=True, text=True, timeout=120).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    tput = re.search(r"Transfer/sec:\s+([\d.]+)(\w+)", out)
    scale = {"B": 1 / 2**20, "KB": 1 / 1024, "MB": 1, "GB": 1024}[tput.group(2)]
    lat = {}
    for p in ("50", "99"):
        m = re.search(r"\s%s%%\s+([\d.]+)(us|ms|s)" % p, out)
        lat[p] = float(m.group(1)) * {"us": 0.001, "ms": 1, "s": 1000}[m.group(2)]
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return {"rps": rps, "mib_s": float(tput.group(1)) * scale, "p50": lat["50"],
            "p99": lat["99"], "non2xx": int(errors.group(1)) if errors else 0}


def one_pair(path, conns, auth, procs, profile):
    """The direct road, then the proxied one with the programs' CPU and switches."""
    load = os.getloadavg()[0]
    direct = wrk("http://127.0.0.1:%d%s" % (pt.DIRECT_PORT, path), conns, [])
    before = {k: program.cpu_seconds(v) for k, v in procs.items()}
    sw_before = {k: program.context_switches(v) for k, v in procs.items()}
    perf = None
    if profile and os.environ.get("BENCH_PERF"):
        # A profile of one program during the proxied run, for looking into it.
        perf = subprocess.Popen(["perf", "record"] +
                                os.environ.get("BENCH_PERF_ARGS", "-g").split() +
                                ["-o", "%s.%s.%d" % (os.environ["BENCH_PERF"], path.strip("/"),
                                                     conns),
                                 "-p", str(procs[os.environ.get("BENCH_PERF_OF", "tsy-proxy")]),
                                 "--", "sleep", str(WRK_SECONDS)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    proxied = wrk("http://127.0.0.1:%d%s" % (pt.PROXIED_PORT, path), conns, auth)
    n = proxied["rps"] * WRK_SECONDS
    cpu = {k: 1e6 * (program.cpu_seconds(v) - before[k]) / n for k, v in procs.items()}
    sw = {k: (program.context_switches(v) - sw_before[k]) / n for k, v in procs.items()}
    if perf:
        perf.wait()
    return {"direct": direct, "proxied": proxied, "cpu": cpu, "sw": sw, "load": load}


def floor(binary, inflight):
    """The RPC framework's floor for the road's exchange with this many in flight: CPU us and
    switches per exchange, and the mean time of one exchange in ms."""
    out = subprocess.run([binary, str(WRK_SECONDS), str(inflight)], capture_output=True,
                         text=True, timeout=WRK_SECONDS + 120, check=True).stdout
    m = re.search(r"together ([\d.]+) us CPU, ([\d.]+) switches", out)
    rate = float(re.search(r"floor: ([\d.]+) exchanges/s", out).group(1))
    return {"cpu": float(m.group(1)), "sw": float(m.group(2)), "rate": rate,
            "ms": 1000.0 * inflight / rate, "line": out.strip()}


def print_pair(name, conns, run, procs):
    for road in ("direct", "proxied"):
        r = run[road]
        print("%-10s %-12s %5d %9.0f %9.3f %8.3f %8.1f %7d %5.1f"
              % (name, road, conns, r["rps"], r["p50"], r["p99"], r["mib_s"], r["non2xx"],
                 run["load"]))
    print("%-23s per request: %s; together %.0f us CPU, %.1f switches" % (name, ", ".join(
        "%s %.0f us CPU, %.1f switches" % (k, run["cpu"][k], run["sw"][k]) for k in procs),
        sum(run["cpu"].values()), sum(run["sw"].values())))
    if "floor" in run:
        print("%-23s %s" % ("", run["floor"]["line"]))


def spread(values, fmt):
    return "/".join(fmt % v for v in (min(values), statistics.median(values), max(values)))


def summarize(name, conns, runs, procs):
    """min/median/max over the pairs of what the targets are stated in."""
    rps = [r["proxied"]["rps"] / r["direct"]["rps"] for r in runs]
    mib = [r["proxied"]["mib_s"] / r["direct"]["mib_s"] for r in runs]
    p50 = [r["proxied"]["p50"] for r in runs]
    d50 = [r["direct"]["p50"] for r in runs]
    cpu = [sum(r["cpu"].values()) for r in runs]
    sw = [sum(r["sw"].values()) for r in runs]
    print("%s x%d, min/median/max of %d pairs (load %s): req/s ratio %s, MiB/s ratio %s, "
          "p50 ms %s (direct %s), CPU us per request %s, switches per request %s"
          % (name, conns, len(runs), spread([r["load"] for r in runs], "%.1f"),
             spread(rps, "%.3f"), spread(mib, "%.3f"), spread(p50, "%.3f"), spread(d50, "%.3f"),
             spread(cpu, "%.0f"), spread(sw, "%.1f")))
    for k in procs:
        print("  %-10s CPU us per request %s, switches %s"
              % (k, spread([r["cpu"][k] for r in runs], "%.0f"),
                 spread([r["sw"][k] for r in runs], "%.1f")))
    floors = [r for r in runs if "floor" in r]
    if floors:
        print("  floor      CPU us per exchange %s, switches %s, ms per exchange %s; road/floor "
              "CPU %s, switches %s, p50 over the floor's exchange time %s"
              % (spread([r["floor"]["cpu"] for r in floors], "%.0f"),
                 spread([r["floor"]["sw"] for r in floors], "%.1f"),
                 spread([r["floor"]["ms"] for r in floors], "%.3f"),
                 spread([sum(r["cpu"].values()) / r["floor"]["cpu"] for r in floors], "%.2f"),
                 spread([sum(r["sw"].values()) / r["floor"]["sw"] for r in floors], "%.2f"),
                 spread([r["proxied"]["p50"] / r["floor"]["ms"] for r in floors], "%.2f")))


async def one_websocket(tok, rounds, seconds, counts):
    r, w = await asyncio.open_connection("127.0.0.1", pt.PROXIED_PORT)
    w.write(("GET /ws HTTP/1.1\r\nHost: front\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
             "X-Dellwyn-Auth: %s\r\n\r\n" % tok).encode())
    head = await r.readuntil(b"\r\n\r\n")
    if b" 101 " not in head.split(b"\r\n")[0]:
        raise AssertionError(head[:60])
    counts["open"] += 1
    for i in range(rounds):
        msg = b"echo %d" % i
        w.write(ws.frame(ws.TEXT, msg, mask=True))
        await w.drain()
        b = await r.readexactly(2)
        data = await r.readexactly(b[1] & 0x7F)
        if data == msg:
            counts["echoes"] += 1
        await asyncio.sleep(seconds / rounds)
    w.write(bytes([0x88, 0x80]) + os.urandom(4))
    w.close()


async def websockets(tok, n, rounds, seconds):
    counts = {"open": 0, "echoes": 0}
    results = await asyncio.gather(*[one_websocket(tok, rounds, seconds, counts)
                                     for _ in range(n)], return_exceptions=True)
    failures = [r for r in results if isinstance(r, Exception)]
    return counts, failures


def main():
    t = pt.ProxyTest("test_socket_owner_group_and_mode")
    pt.ProxyTest.setUpClass()
    try:
        # The direct road's device is nginx's static server: point the direct server at it.
        pt.ProxyTest.nginx.close()
        static = os.path.join(pt.ProxyTest.tmp, "static")
        pt.ProxyTest.nginx = peers.Nginx(pt.ProxyTest.tmp, pt.ProxyTest.sock, STATIC_PORT,
                                         pt.PROXIED_PORT, pt.DIRECT_PORT, STATIC_PORT)
        with open(os.path.join(static, "1m"), "wb") as f:
            f.write(os.urandom(1 << 20))
        proxy_pid = pt.ProxyTest.proxy.pid
        tok = t.token(url="http://127.0.0.1:%d/" % STATIC_PORT)
        auth = ["X-Dellwyn-Auth: " + tok]
        sampler = program.Peak(proxy_pid, every=0.1)
        sampler.start()
        procs = {"tsy-proxy": proxy_pid, "node": pt.ProxyTest.node.pid,
                 "tsy-auth": pt.ProxyTest.auth.pid}
        floor_bin = os.environ.get("TSY_FLOOR_BIN", os.path.join(
            os.path.dirname(os.path.abspath(pt.NODE_BIN)), "pellix_rpc_floor"))
        with_floor = os.environ.get("BENCH_FLOOR", "1") != "0"
        pairs = int(os.environ.get("BENCH_PAIRS", "3"))
        table = (("small GET", "/small", 64), ("small GET", "/small", 1), ("1 MiB GET", "/1m", 16))
        print("road                     conns   req/s     p50 ms   p99 ms   MiB/s  non-2xx  load")
        for name, path, conns in table[:int(os.environ.get("BENCH_ROWS", "3"))]:
            runs = []
            for i in range(pairs):
                run = one_pair(path, conns, auth, procs, profile=i == 0)
                if with_floor and path == "/small":
                    run["floor"] = floor(floor_bin, conns)
                runs.append(run)
                print_pair(name, conns, run, procs)
            summarize(name, conns, runs, procs)
        ws_tok = t.token(url="http://127.0.0.1:%d/" % pt.DEVICE_PORT)
        t0 = time.time()
        n_ws = int(os.environ.get("BENCH_WEBSOCKETS", "1000"))
        counts, failures = asyncio.run(websockets(ws_tok, n_ws, 30, 30.0))
        ws_time = time.time() - t0
        threads, rss = sampler.end(), sampler.rss

        print("websockets: %d opened, %d of %d echoes in %.1f s, %d failures %s"
              % (counts["open"], counts["echoes"], n_ws * 30, ws_time, len(failures),
                 failures[:3]))
        print("tsy-proxy peak: %d threads (limit %d), RSS %.1f MiB (limit 256)"
              % (threads, 4 * os.cpu_count() + 32, rss / 1024))
    finally:
        pt.ProxyTest.tearDownClass()


if __name__ == "__main__":
    main()
