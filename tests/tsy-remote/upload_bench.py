"""Benchmark, run by hand: uploads through the real tsy-remote toward a device that never reads.

    sh tests/netns.sh python3 tests/tsy-remote/upload_bench.py [--streams 100] [--conns 10]

Starts tsy-remote (the fake engine behind it: no sessions) on 0.0.0.0:9045 and a device on
127.0.0.1 that takes connections and never reads them. STREAMS HttpStream calls on CONNS
connections each send a POST's header frame, then 32 KiB chunk frames for as long as their
writes go through; once every stream has waited 5 s for a write, they are held for --hold
seconds, then cancelled. Reports what the streams got to send, tsy-remote's RSS and thread
count at rest before, while the streams are held (and its growth per stream), at their peak,
and --settle seconds after the streams left.

Environment as the black-box tests (tests/tsy-remote/CMakeLists.txt): TSY_REMOTE_BIN,
TSY_REMOTE_STUBS, TSY_REMOTE_PROTO_ROOT; by default the build/ tree.
"""
import argparse
import asyncio
import os
import socket
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
os.environ.setdefault("TSY_REMOTE_BIN", os.path.join(ROOT, "build/src/cmd/tsy-remote/tsy-remote"))
os.environ.setdefault("TSY_REMOTE_STUBS", os.path.join(tempfile.gettempdir(), "tsyr-bench-stubs"))
os.environ.setdefault("TSY_REMOTE_PROTO_ROOT", os.path.join(ROOT, "src"))
sys.path.insert(0, HERE)
import remote_test as rt  # noqa: E402
import program  # noqa: E402

import grpc  # noqa: E402
from pellix.tessary import models_pb2 as mpb  # noqa: E402
from pellix.tessary import remote_pb2_grpc as rgrpc  # noqa: E402

Req = mpb.HttpStream.Request
PIECE = b"u" * (32 << 10)


def mib(kib):
    return "%.1f MiB" % (kib / 1024.0)


async def upload(stub, url, limit):
    """Sends chunk frames until a write waits 5 s or limit bytes went: (the call, bytes sent)."""
    c = stub.HttpStream(timeout=3600)
    await c.write(Req(header=Req.Header(id="bench", method="POST", url=url)))
    sent = 0
    while sent < limit:
        w = asyncio.ensure_future(c.write(Req(chunk=mpb.HttpStream.Chunk(data=PIECE))))
        done, _ = await asyncio.wait({w}, timeout=5)
        if not done:
            break
        w.result()
        sent += len(PIECE)
    return c, sent


async def run(args, pid, url):
    chans = [grpc.aio.insecure_channel(rt.ADDRESS, options=[("grpc.use_local_subchannel_pool", 1)])
             for _ in range(args.conns)]
    stubs = [rgrpc.RemoteStub(ch) for ch in chans]
    peak = program.Peak(pid)
    peak.start()
    started = time.time()
    got = await asyncio.gather(*[upload(stubs[i % args.conns], url, args.limit_mib << 20)
                                 for i in range(args.streams)])
    print("every stream waits after %.1f s; sent per stream: min %s, max %s, total %s" % (
        time.time() - started, mib(min(s for _, s in got) / 1024.0),
        mib(max(s for _, s in got) / 1024.0), mib(sum(s for _, s in got) / 1024.0)))
    await asyncio.sleep(args.hold)
    held = program.status_value(pid, "VmRSS"), program.status_value(pid, "Threads")
    for c, _ in got:
        c.cancel()
    for ch in chans:
        await ch.close()
    threads = peak.end()
    return held, (peak.rss, threads)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--streams", type=int, default=100)
    ap.add_argument("--conns", type=int, default=10)
    ap.add_argument("--hold", type=float, default=10, help="seconds the stalled streams are held")
    ap.add_argument("--settle", type=float, default=60, help="seconds of rest after they left")
    ap.add_argument("--limit-mib", type=int, default=64, help="most a stream sends")
    args = ap.parse_args()

    lsock = socket.socket()
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(4096)
    url = "http://127.0.0.1:%d/up" % lsock.getsockname()[1]
    rt.setUpModule()
    p = rt.Program()
    try:
        p.ready()
        pid = p.proc.pid
        time.sleep(2)
        start = program.status_value(pid, "VmRSS"), program.status_value(pid, "Threads")
        loop = asyncio.new_event_loop()
        held, most = loop.run_until_complete(run(args, pid, url))
        lsock.close()
        time.sleep(args.settle)
        after = program.status_value(pid, "VmRSS"), program.status_value(pid, "Threads")
        print("at rest before: RSS %s, %d threads" % (mib(start[0]), start[1]))
        print("%d streams held: RSS %s, %d threads; growth %s a stream" % (
            args.streams, mib(held[0]), held[1], mib((held[0] - start[0]) / args.streams)))
        print("peak: RSS %s, %d threads" % (mib(most[0]), most[1]))
        print("%.0f s after they left: RSS %s (%+.1f MiB from the start), %d threads" % (
            args.settle, mib(after[0]), (after[0] - start[0]) / 1024.0, after[1]))
        print("tsy-remote ended with %d" % p.stop(), file=sys.stderr)
        return 0
    finally:
        p.close()
        os.unlink(p.log_path)
        rt.tearDownModule()


if __name__ == "__main__":
    sys.exit(main())
