"""Benchmark, run by hand: the HTTP tunnel through the real tsy-remote.

    sh tests/netns.sh python3 tests/tsy-remote/bench_tunnel.py [benchmark options]

Starts tsy-remote (the fake engine behind it: no sessions) on 0.0.0.0:9045 and runs the
tunnel's benchmark program against it (pellix_tessary_http_bench with TUNNEL_BENCH_NODE and
TUNNEL_BENCH_NODE_PID): 1 MiB GETs through HttpStream against the device reached directly,
small GETs through both methods, and 1,000 upgraded streams echoing for 30 s, with the thread
count and RSS of tsy-remote. Extra arguments go to the benchmark program (such as
--benchmark_filter=BM_Get1MiB).

Environment as the black-box tests (tests/tsy-remote/CMakeLists.txt): TSY_REMOTE_BIN,
TSY_REMOTE_STUBS, TSY_REMOTE_PROTO_ROOT; TUNNEL_BENCH_BIN for the benchmark program; by
default the build/ tree.
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
os.environ.setdefault("TSY_REMOTE_BIN", os.path.join(ROOT, "build/src/cmd/tsy-remote/tsy-remote"))
os.environ.setdefault("TSY_REMOTE_STUBS", os.path.join(tempfile.gettempdir(), "tsyr-bench-stubs"))
os.environ.setdefault("TSY_REMOTE_PROTO_ROOT", os.path.join(ROOT, "src"))
BENCH = os.environ.get("TUNNEL_BENCH_BIN", os.path.join(
    ROOT, "build/src/pellix/tessary/http/pellix_tessary_http_bench"))
sys.path.insert(0, HERE)
import remote_test as rt  # noqa: E402


def main():
    rt.setUpModule()
    p = rt.Program()
    try:
        p.ready()
        env = dict(os.environ, TUNNEL_BENCH_NODE=rt.ADDRESS, TUNNEL_BENCH_NODE_PID=str(p.proc.pid))
        rc = subprocess.run([BENCH] + sys.argv[1:], env=env).returncode
        print("tsy-remote ended with %d" % p.stop(), file=sys.stderr)
        return rc
    finally:
        p.close()
        os.unlink(p.log_path)
        rt.tearDownModule()


if __name__ == "__main__":
    sys.exit(main())
