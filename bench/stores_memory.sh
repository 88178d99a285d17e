#!/usr/bin/env bash
# The peak memory of reading a store file at start, each case in a process
# of its own (a freed tree's pages would hide the next case's peak): a file
# of its store's bound less one byte of nothing but empty entries, read as
# one jsoncpp tree (as every store read before) and by the store's own
# parse; and a file of real results at the bound. Figures: peak_MiB (VmHWM
# after the parse less VmRSS before it) and whether the store found the
# file usable.
#
#   bench/stores_memory.sh
#
# Environment: QV_BENCH_BUILD_DIR (default build/minsizerel; MinSizeRel, as
# the daemon ships).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QV_BENCH_BUILD_DIR:-$root/build/minsizerel}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel -DQV_SANITIZE=OFF -DQV_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j 3 --target qv_bench_storeload >/dev/null
bench=$build/bench/qv_bench_storeload
for case in EmptyResults EmptyNodes EmptySoftware RealResults; do
  for parse in WholeTree Store; do
    "$bench" --benchmark_filter="^BM_${case}_${parse}/" 2>/dev/null | grep '^BM_'
  done
done
