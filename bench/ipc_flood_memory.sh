#!/usr/bin/env bash
# The daemon's memory against a main daemon that floods it, measured on the
# real binary (the shipped build) against the stand-in main daemon in a
# private mount namespace (as scripts/run). From /proc/PID/status: VmHWM
# (peak resident) and VmRSS (resident now), in MiB.
#
# 1. Before the registration: the stand-in authenticates the daemon, never
#    answers its "Control_InitIPC" and sends commands of 1 MiB until each
#    link's init time-out, over LINKS links (default 3); then it answers
#    again, and the next link must register and report. Printed: the
#    figures before the flood, after the last flooded link, once the next
#    link reported, and what each flooded link received.
# 2. A peer that stops reading: the stand-in stops reading and sends the
#    daemon REQUESTS "Control_InitIPC" (default 400,000: their answers pass
#    the link's send bound of 32 MiB), each of which it answers, until the
#    link closes; CYCLES times (default 15). Printed: the figures after the
#    first and the last cycle, why the links closed, how many of those
#    lines the log files still hold, and how many lines the requests made.
#
#   bench/ipc_flood_memory.sh [LINKS] [CYCLES] [REQUESTS]
#
# Environment: QV_BENCH_BUILD_DIR (default build/minsizerel; built in
# MinSizeRel, as the daemon ships); QV_BENCH_DAEMON, a daemon binary to
# measure instead of the build's (an earlier version, say), against this
# build's stand-in.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
links=${1:-3}
cycles=${2:-15}
requests=${3:-400000}

. "$root/bench/lib/daemon-bench.sh"
qv_bench_require_root
qv_bench_build 3 PelmoraMonitoring qv_standin_daemon
daemon_bin=${QV_BENCH_DAEMON:-$build/main/PelmoraMonitoring}

work=$(mktemp -d /tmp/qv-bench-flood.XXXXXX)
qv_bench_start_standin "$work"
runner=""
followers=""
finish() {
  [ -n "${pid:-}" ] && kill -KILL "$pid" 2>/dev/null || true
  [ -n "$runner" ] && wait "$runner" 2>/dev/null || true
  for follower in $followers; do kill "$follower" 2>/dev/null || true; done
  echo quit >&3 || true
  wait "$standin" 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done

logs="$work/state/opt/bin/logfiles"
log="$logs/PelmoraMonitoring_Logfile.log"
"$root/scripts/lib/run-in-namespace.sh" --state "$work/state" --port "$(cat "$work/port")" -- \
  "$daemon_bin" -f > "$work/daemon.out" 2>&1 &
runner=$!
for _ in $(seq 100); do [ -s "$work/state/daemon.pid" ] && break; sleep 0.1; done
pid=$(cat "$work/state/daemon.pid")
for _ in $(seq 100); do [ -s "$log" ] && break; sleep 0.1; done
# Every line as it is written, whatever the rotation keeps.
# (The followers are the tails: once they end, the greps write what they
# found.)
tail -n +1 -F "$log" 2>/dev/null \
  > >(grep -a --line-buffered "which is not reading; closing the link\|has taken no frame for" > "$work/closes") &
followers="$followers $!"
tail -n +1 -F "$log" 2>/dev/null > >(grep -ac "Received Control_InitIPC processtype=1" > "$work/requests") &
followers="$followers $!"

say() { echo "$1" >&3; }
# until SECONDS COMMAND...
until_true() {
  local end=$((SECONDS + $1)); shift
  while [ $SECONDS -lt $end ]; do "$@" && return 0; sleep 0.1; done
  echo "gave up waiting for: $*" >&2
  exit 1
}
lines() { grep -c "$1" "$2" 2>/dev/null || true; }
at_least() { [ "$(lines "$2" "$3")" -ge "$1" ]; }
mib() { awk -v k="$(awk -v f="$1:" '$1 == f {print $2}' "/proc/$pid/status")" 'BEGIN { printf "%.1f", k / 1024 }'; }
figures() { echo "$1: VmHWM $(mib VmHWM) MiB, VmRSS $(mib VmRSS) MiB"; }

until_true 60 at_least 1 "^RESULT " "$work/standin.out"
sleep 2
figures "steady, before the flood"

# 1. No registration answer, commands of 1 MiB.
say "initipc off"
say "flood on"
say drop
until_true $((60 * links)) at_least "$links" "Init-IPC timed out (state: 2" "$log"
figures "after $links flooded links"
say "flood off"
say "initipc on"
until_true 120 at_least 2 "^STANDIN CONNECTED" "$work/standin.out"
# Every ready link renews the configuration registration.
until_true 120 at_least 2 "^CONFIG feature=1 registered" "$work/standin.out"
sleep 2
figures "the next link registered and reported"
echo "bytes each flooded link received:" \
  $(grep -ao "Init-IPC timed out (state: 2, send: [0-9]*, rec: [0-9]*" "$log" | sed 's/.*rec: //' | head -n "$links")

# 2. A peer that stops reading, flooded with requests it does not read the
# answers of.
for cycle in $(seq "$cycles"); do
  connected=$(lines "^STANDIN CONNECTED" "$work/standin.out")
  say "stall $requests"
  # The link closes at its send bound, or at the write deadline (120 s).
  until_true 300 at_least "$cycle" "." "$work/closes"
  say resume
  until_true 180 at_least $((connected + 1)) "^STANDIN CONNECTED" "$work/standin.out"
  [ "$cycle" -eq 1 ] && figures "after the first stalled link"
done
figures "after $cycles stalled links"
echo "why the links closed:"
sed 's/^/  /' "$work/closes" | cut -c1-200 | sort | uniq -c | sort -rn | head -n 5
kept=$(cat "$logs"/* 2>/dev/null | grep -ac "which is not reading; closing the link\|has taken no frame for" || true)
echo "lines saying why a link closed still in the log files: $kept of $(lines . "$work/closes")"

kill -TERM "$pid"
wait "$runner" || true
runner=""
pid=""
sleep 1
for follower in $followers; do kill "$follower" 2>/dev/null || true; done
followers=""
sleep 1
echo "lines logged for the flooded requests: $(cat "$work/requests" 2>/dev/null)"
