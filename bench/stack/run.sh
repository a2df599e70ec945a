#!/usr/bin/env bash
# Runs stack_bench inside a network namespace of its own: a TUN device
# 10.6.6.8/24 whose packets the benchmark pumps through the stack port, and a
# route for 198.51.100.0/24 (the "remote" side) through it. The namespace has
# no path to the host's network and is removed at the end.
#   bench/stack/run.sh [path/to/stack_bench] [--bytes N] [--mode up|down|udp|all]
#   PERF=1 bench/stack/run.sh ...   also records a profile of each mode with perf
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-"$here/build-bench/bin/stack_bench"}
[ $# -gt 0 ] && shift
if [ ! -x "$bin" ]; then
  echo "run.sh: no stack_bench at $bin (configure with -DVESTORILA_BENCH=ON)" >&2
  exit 1
fi
ns="vstackbench-$$-$RANDOM"
cleanup() { ip netns del "$ns" 2>/dev/null || true; }
trap cleanup EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up
ip -n "$ns" tuntap add dev vsb0 mode tun
ip -n "$ns" addr add 10.6.6.8/24 dev vsb0
ip -n "$ns" link set vsb0 mtu 1500 txqueuelen 4096 up
ip -n "$ns" route add 198.51.100.0/24 dev vsb0
if [ "${PERF:-0}" = 1 ]; then
  out=${PERF_OUT:-${TMPDIR:-/tmp}/stack_bench.perf.data}
  ip netns exec "$ns" perf record -q -g -o "$out" -- "$bin" --tun vsb0 "$@"
  perf report -i "$out" --no-children --sort symbol --stdio 2>/dev/null | grep -E '^ +[0-9]' | head -25
else
  ip netns exec "$ns" "$bin" --tun vsb0 "$@"
fi
