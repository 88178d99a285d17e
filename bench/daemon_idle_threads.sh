#!/usr/bin/env bash
# What the daemon costs while nothing happens, thread by thread: it runs
# against the stand-in main daemon in a private mount namespace (as
# scripts/run) with an empty X socket folder of its own and no logind (the
# namespace shows it no system bus unless QV_NS_SYSTEM_BUS names one).
# After a warm-up, each thread's CPU time (utime + stime of
# /proc/PID/task/TID/stat) and wake-ups (voluntary context switches: a
# wait that ended; non-voluntary ones are preemptions) are counted over
# the idle window. Threads carry no names of their own: each line shows
# the system call the thread waits in at the end (/proc/.../syscall) and
# its kernel wait channel, which tell the loops apart (a poll on the X
# socket folder's watch, a futex of the I/O pool, ...).
#
#   bench/daemon_idle_threads.sh [SECONDS [WARMUP]]     (default 600 and 30)
#
# Environment: QV_BENCH_BUILD_DIR (default build/minsizerel; built in
# MinSizeRel, as the daemon ships).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
warmup=${2:-30}

. "$root/bench/lib/daemon-bench.sh"
qv_bench_require_root
qv_bench_build "$(nproc)" PelmoraMonitoring qv_standin_daemon

work=$(mktemp -d /tmp/qv-idle.XXXXXX)
standin=""
runner=""
pid=""
finish() {
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null || true
  [ -n "$runner" ] && wait "$runner" 2>/dev/null || true
  if [ -n "$standin" ]; then
    echo quit >&3 || true
    wait "$standin" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap finish EXIT
qv_bench_start_standin "$work"
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done

"$root/scripts/lib/run-in-namespace.sh" --state "$work/state" --port "$(cat "$work/port")" --private-x11 -- \
  "$build/main/PelmoraMonitoring" -f >"$work/daemon.out" 2>&1 &
runner=$!
for _ in $(seq 100); do [ -s "$work/state/daemon.pid" ] && break; sleep 0.1; done
pid=$(cat "$work/state/daemon.pid")
sleep "$warmup"

# One line per thread: tid cpu-ticks voluntary nonvoluntary syscall wchan
snapshot() {
  for task in /proc/"$pid"/task/*; do
    tid=${task##*/}
    stat=$(cat "$task/stat" 2>/dev/null) || continue
    # The fields after the command name (which may hold spaces).
    rest=${stat##*) }
    set -- $rest
    ticks=$((${12} + ${13}))
    vol=$(awk '/^voluntary_ctxt_switches/ {print $2}' "$task/status" 2>/dev/null || echo 0)
    nonvol=$(awk '/^nonvoluntary_ctxt_switches/ {print $2}' "$task/status" 2>/dev/null || echo 0)
    call=$(cut -d' ' -f1 "$task/syscall" 2>/dev/null || echo "?")
    wchan=$(cat "$task/wchan" 2>/dev/null || echo "?")
    echo "$tid $ticks $vol $nonvol $call ${wchan:-0}"
  done
}
# The whole process, threads that ended included.
process_ticks() { stat=$(cat /proc/"$pid"/stat); rest=${stat##*) }; set -- $rest; echo $((${12} + ${13})); }
snapshot >"$work/before"
p0=$(process_ticks)
t0=$(date +%s.%N)
sleep "$seconds"
snapshot >"$work/after"
p1=$(process_ticks)
t1=$(date +%s.%N)

hz=$(getconf CLK_TCK)
awk -v hz="$hz" -v t0="$t0" -v t1="$t1" '
BEGIN {
  # x86_64 numbers of the calls the daemon waits in.
  split("0:read 7:poll 23:select 35:nanosleep 61:wait4 202:futex 230:clock_nanosleep 232:epoll_wait 270:pselect6 271:ppoll 281:epoll_pwait 441:epoll_pwait2", pairs, " ")
  for (i in pairs) { split(pairs[i], kv, ":"); names[kv[1]] = kv[2] }
}
FNR == NR { cpu[$1] = $2; vol[$1] = $3; nonvol[$1] = $4; next }
{
  seen = ($1 in cpu)
  dc = $2 - (seen ? cpu[$1] : 0); dv = $3 - (seen ? vol[$1] : 0); dn = $4 - (seen ? nonvol[$1] : 0)
  call = ($5 in names) ? names[$5] : $5
  line[++n] = sprintf("%-8s %9.2f %9d %9d  %-14s %s%s", $1, dc / hz, dv, dn, call, $6, seen ? "" : " (new)")
  tc += dc; tv += dv; tn += dn
}
END {
  printf "idle window: %.0f s, daemon threads at its end: %d\n", t1 - t0, n
  printf "%-8s %9s %9s %9s  %-14s %s\n", "tid", "cpu s", "wake-ups", "preempt", "waits in", "wchan"
  for (i = 1; i <= n; i++) print line[i]
  printf "%-8s %9.2f %9d %9d\n", "total", tc / hz, tv, tn
  printf "wake-ups per second: %.2f; CPU: %.4f%% of one core\n", tv / (t1 - t0), 100 * tc / hz / (t1 - t0)
}' "$work/before" "$work/after"
echo "threads that ended during the window are not listed; the whole process: $(awk -v a="$p0" -v b="$p1" -v hz="$hz" 'BEGIN {printf "%.2f", (b - a) / hz}') CPU s"
