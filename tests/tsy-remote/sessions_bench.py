"""Benchmark, run by hand: Guacamole sessions through the real tsy-remote against a real engine.

    sh tests/netns.sh python3 tests/tsy-remote/sessions_bench.py [--count 50] [--mode MODE]

MODE "batch" (the default) creates COUNT sessions one after another, then deletes the COUNT
names (a node keeps one Guacamole session, so every creation but the first also deletes the
previous session and its container, and all deletions but the last answer NOT_FOUND); MODE
"pairs" creates and deletes a session COUNT times. It reports sessions per second and the
program's thread count and resident memory at rest before and after, and the peak of both while
it ran. At rest means: no session, the guacd container gone, and a few seconds of quiet.

Environment as the black-box tests (tests/tsy-remote/CMakeLists.txt): TSY_REMOTE_BIN,
TSY_REMOTE_STUBS, TSY_REMOTE_PROTO_ROOT, TSY_REMOTE_DOCKERD; by default the build/ tree.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BIN = os.environ.get("TSY_REMOTE_BIN", os.path.join(ROOT, "build/src/cmd/tsy-remote/tsy-remote"))
DOCKERD = os.environ.get("TSY_REMOTE_DOCKERD", os.path.join(ROOT, "build/tests/pellix_dockerd"))
STUBS = os.environ.get("TSY_REMOTE_STUBS", os.path.join(tempfile.gettempdir(), "tsyr-bench-stubs"))
PROTO_ROOT = os.environ.get("TSY_REMOTE_PROTO_ROOT", os.path.join(ROOT, "src"))

os.makedirs(STUBS, exist_ok=True)
subprocess.run([sys.executable, "-m", "grpc_tools.protoc", "-I", PROTO_ROOT,
                "--python_out=" + STUBS, "--grpc_python_out=" + STUBS,
                "pellix/tessary/models.proto", "pellix/tessary/remote.proto"], check=True)
sys.path.insert(0, STUBS)
sys.path.insert(0, os.path.join(ROOT, "tests", "lib"))

import grpc  # noqa: E402
import program  # noqa: E402
from pellix.tessary import remote_pb2 as rpb  # noqa: E402
from pellix.tessary import remote_pb2_grpc as rgrpc  # noqa: E402


def proc_status(pid):
    return {key: program.status_value(pid, key) for key in ("Threads", "VmRSS", "VmHWM")}


def wait_until(cond, timeout, what):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if cond():
            return
        time.sleep(0.05)
    raise SystemExit("timed out waiting for " + what)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=50)
    ap.add_argument("--mode", choices=("batch", "pairs"), default="batch")
    ap.add_argument("--settle", type=float, default=8.0, help="seconds of quiet before a reading")
    args = ap.parse_args()

    engine = subprocess.Popen([DOCKERD, "pellix-guacd:1=4822", "pellix-guacamole:1=8080"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = engine.stdout.readline().strip()
    if not line.startswith("DOCKER_HOST="):
        raise SystemExit("no engine: " + line)
    log = tempfile.NamedTemporaryFile(prefix="tsyr-bench-", suffix=".log", delete=False)
    env = {k: v for k, v in os.environ.items() if not k.startswith("APP_")}
    env.update({"DOCKER_HOST": line.split("=", 1)[1], "APP_MODULE_NAME": "tessary",
                "APP_MODULE_VERSION": "1", "APP_SERVICE_NAME": "bench",
                "APP_GUACAMOLE_IMAGE": "pellix-guacamole:1", "APP_GUACD_IMAGE": "pellix-guacd:1",
                "APP_SSHTTYD_IMAGE": "none"})
    prog = subprocess.Popen([BIN], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=log, env=env)
    try:
        wait_until(lambda: b'msg="init complete"' in open(log.name, "rb").read(), 60, "start")
        channel = grpc.insecure_channel("127.0.0.1:9045")
        grpc.channel_ready_future(channel).result(timeout=30)
        stub = rgrpc.RemoteStub(channel)
        time.sleep(args.settle)
        before = proc_status(prog.pid)
        names_before = program.thread_names(prog.pid)

        sampler = program.Peak(prog.pid)
        sampler.start()
        req = rpb.CreateGuacamoleSessionRequest(guacamole_session=rpb.GuacamoleSession(
            protocol="rdp", parameters={"hostname": "10.0.0.1", "port": "3389"}))
        names, missing = [], 0
        t0 = time.time()
        if args.mode == "batch":
            for _ in range(args.count):
                names.append(stub.CreateGuacamoleSession(req, timeout=300).name)
            t1 = time.time()
            for name in names:
                try:
                    stub.DeleteGuacamoleSession(rpb.DeleteGuacamoleSessionRequest(name=name),
                                                timeout=300)
                except grpc.RpcError as e:
                    if e.code() != grpc.StatusCode.NOT_FOUND:
                        raise
                    missing += 1
        else:
            t1 = t0
            for _ in range(args.count):
                name = stub.CreateGuacamoleSession(req, timeout=300).name
                stub.DeleteGuacamoleSession(rpb.DeleteGuacamoleSessionRequest(name=name),
                                            timeout=300)
        t2 = time.time()
        peak_threads = sampler.end()

        # At rest: guacd is removed by the first pass that finds no session (5 s period).
        wait_until(lambda: b'msg="guacd stopped"' in open(log.name, "rb").read(), 60,
                   "guacd to stop")
        time.sleep(args.settle)
        after = proc_status(prog.pid)
        names_after = program.thread_names(prog.pid)
        channel.close()

        ops = 2 * args.count
        print("mode=%s count=%d" % (args.mode, args.count))
        if args.mode == "batch":
            print("create: %.2f sessions/s (%.1f s)" % (args.count / (t1 - t0), t1 - t0))
            print("delete: %.2f sessions/s (%.1f s; %d answered NOT_FOUND: replaced at creation)"
                  % (args.count / (t2 - t1), t2 - t1, missing))
        print("all %d operations: %.2f ops/s (%.1f s)" % (ops, ops / (t2 - t0), t2 - t0))
        print("threads at rest: before %d, after %d; peak while running %d"
              % (before["Threads"], after["Threads"], peak_threads))
        print("RSS at rest: before %d KiB, after %d KiB (%+.1f%%); peak while running %d KiB"
              % (before["VmRSS"], after["VmRSS"],
                 100.0 * (after["VmRSS"] - before["VmRSS"]) / before["VmRSS"], sampler.rss))
        if names_after != names_before:
            print("threads by name: before %s, after %s" % (sorted(names_before.items()),
                                                            sorted(names_after.items())))
        prog.terminate()
        print("exit status", prog.wait(timeout=120))
    finally:
        if prog.poll() is None:
            prog.kill()
            prog.wait()
        engine.stdin.close()
        engine.wait(timeout=120)
        os.unlink(log.name)


if __name__ == "__main__":
    main()
