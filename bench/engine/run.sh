#!/usr/bin/env bash
# The whole engine in a lab of network namespaces, against the lab's direct
# path (the kernel alone): TCP throughput up and down (iperf3 and a
# byte-checked transfer), request-response latency, engine CPU per bit, the
# open time of 1,000 flows opened one after another with 500 idle processes
# present (p50/p99 per hundred), resident memory with them open, and the UDP
# figures of engine_udp_bench; one table at the end. The namespaces are the
# program's own (anonymous, gone when it ends); nothing outside them is
# touched. As root. One run of a build at a time: a lab run starting ends
# every engine of its build's path, another run's too.
#   bench/engine/run.sh [build-dir] [--reps N] [--seconds S] [--bytes B] [--flows N]
#                       [--idle N] [--udp 0|1] [--syscalls 0|1]
#   PERF=1 bench/engine/run.sh ...   also profiles the engine and the relay node
#                                    during the first upload and download
# The build dir (default build-bench) is configured with -DVESTORILA_BENCH=ON
# -DVESTORILA_TESTS=ON -DCMAKE_BUILD_TYPE=Release and built here when needed.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-"$here/build-bench"}
[ $# -gt 0 ] && shift
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESTORILA_BENCH=ON \
    -DVESTORILA_TESTS=ON >/dev/null
fi
cmake --build "$build" --target engine_bench engine_udp_bench ove_trin wintun vbench_tcp -j "${JOBS:-3}" >/dev/null
command -v iperf3 >/dev/null || { echo "run.sh: iperf3 is missing (scripts/setup installs it)" >&2; exit 1; }
ulimit -n 65536 2>/dev/null || true
echo "load: $(cat /proc/loadavg)  cpus: $(nproc)"
if [ "${PERF:-0}" = 1 ]; then
  out=${PERF_OUT:-$(mktemp -d "${TMPDIR:-/tmp}/engine-bench-perf.XXXXXX")}
  exec "$build/bin/engine_bench" --perf "$out" "$@"
fi
exec "$build/bin/engine_bench" "$@"
