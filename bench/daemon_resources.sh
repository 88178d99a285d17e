#!/usr/bin/env bash
# The daemon's resource use in a steady run with the five checks, against
# the stand-in main daemon, in a private mount namespace (as scripts/run):
# time from start to the first acknowledged report, then the resident
# memory (PSS from /proc/PID/smaps_rollup) and the CPU time (utime + stime
# from /proc/PID/stat) over the run. Goals: PSS under 8 MiB, CPU under 0.05%
# of one core on average.
#
#   bench/daemon_resources.sh [SECONDS]      (default 600)
#
# Environment: QV_BENCH_BUILD_DIR (default build/minsizerel; built in MinSizeRel,
# as the daemon ships).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}

. "$root/bench/lib/daemon-bench.sh"
qv_bench_require_root
qv_bench_build "$(nproc)" PelmoraMonitoring qv_standin_daemon

work=$(mktemp -d /tmp/qv-bench.XXXXXX)
qv_bench_start_standin "$work"
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done

started=$(date +%s.%N)
"$root/scripts/lib/run-in-namespace.sh" --state "$work/state" --port "$(cat "$work/port")" -- \
  "$build/main/PelmoraMonitoring" -f > "$work/daemon.out" 2>&1 &
runner=$!
for _ in $(seq 100); do [ -s "$work/state/daemon.pid" ] && break; sleep 0.1; done
pid=$(cat "$work/state/daemon.pid")

for _ in $(seq 600); do grep -q "^RESULT " "$work/standin.out" && break; sleep 0.05; done
first=$(date +%s.%N)

ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
pss() { awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup"; }

cpu_start=$(cpu)
t_start=$(date +%s.%N)
max_pss=0
sum_pss=0
samples=0
end=$((SECONDS + seconds))
while [ $SECONDS -lt $end ]; do
  p=$(pss)
  sum_pss=$((sum_pss + p)); samples=$((samples + 1))
  [ "$p" -gt "$max_pss" ] && max_pss=$p
  sleep 5
done
cpu_end=$(cpu)
t_end=$(date +%s.%N)

kill -TERM "$pid"
wait "$runner" || true
echo quit >&3
wait "$standin" || true

awk -v s="$started" -v f="$first" -v c0="$cpu_start" -v c1="$cpu_end" -v t0="$t_start" -v t1="$t_end" \
    -v hz="$ticks" -v maxp="$max_pss" -v sump="$sum_pss" -v n="$samples" -v results="$(grep -c '^RESULT ' "$work/standin.out")" '
BEGIN {
  printf "time to the first acknowledged report: %.2f s\n", f - s
  printf "run: %.0f s, results reported: %d\n", t1 - t0, results
  printf "PSS: average %.2f MiB, maximum %.2f MiB (goal: under 8 MiB)\n", sump / n / 1024, maxp / 1024
  printf "CPU: %.3f s, %.4f%% of one core on average (goal: under 0.05%%)\n", (c1 - c0) / hz, 100 * (c1 - c0) / hz / (t1 - t0)
}'
rm -rf "$work"
