#!/usr/bin/env bash
# Run by hand: 1,000 sessions created and deleted through dellwyn-remote's Unix socket with
# trivial hook scripts; prints sessions per second and the server's RSS, threads and
# descriptors before and after.  BUILD=build-asan ... to use another build folder.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD:-build}
cmake --build "$build" -j3 --target dellwyn-remote dellwyn_sessions_bench | grep -E "error" || true
"$build/tests/dellwyn-remote/dellwyn_sessions_bench" "$build/src/cmd/dellwyn-remote/dellwyn-remote" \
  "${SESSIONS:-1000}"
