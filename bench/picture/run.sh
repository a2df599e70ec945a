#!/usr/bin/env bash
# Builds nothing: runs picture_bench from a tree configured with
# -DVESTORILA_BENCH=ON (default build-bench) on the cores 2-7.
#   bench/picture/run.sh [path/to/picture_bench] [benchmark flags]
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-"$here/build-bench/bin/picture_bench"}
[ $# -gt 0 ] && shift
if [ ! -x "$bin" ]; then
  echo "run.sh: no picture_bench at $bin (configure with -DVESTORILA_BENCH=ON)" >&2
  exit 1
fi
exec taskset -c 2-7 "$bin" --benchmark_counters_tabular=true "$@"
