#!/usr/bin/env bash
# What a main daemon that misbehaves on a ready link costs the daemon, on the
# real binary (the shipped build) against the stand-in main daemon in a
# private mount namespace (as scripts/run), at the default log level:
#
# 1. The log: COUNT commands (default 100,000) of each kind of
#    tests/support/StandinHostileCommands.h, one kind after the other; for
#    each, the bytes the log grew by and its lines, counted from a copy of
#    every line as it is written (whatever the rotation keeps).
# 2. The peer table: TYPES "Control_InitIPC" (default 1,000,000), each
#    announcing another process type; the resident memory (VmRSS, from
#    /proc/PID/status, in MiB) before, once they have all been taken, and
#    once the link has been dropped and the next one has reported.
#
#   bench/hostile_peer.sh [COUNT] [TYPES]
#
# Environment: QV_BENCH_BUILD_DIR (default build/minsizerel; built in
# MinSizeRel, as the daemon ships); QV_BENCH_DAEMON, a daemon binary to
# measure instead of the build's (an earlier version, say), against this
# build's stand-in.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
count=${1:-100000}
types=${2:-1000000}

. "$root/bench/lib/daemon-bench.sh"
qv_bench_require_root
qv_bench_build 3 PelmoraMonitoring qv_standin_daemon
daemon_bin=${QV_BENCH_DAEMON:-$build/main/PelmoraMonitoring}

work=$(mktemp -d /tmp/qv-bench-hostile.XXXXXX)
qv_bench_start_standin "$work"
runner=""
follower=""
finish() {
  [ -n "${pid:-}" ] && kill -KILL "$pid" 2>/dev/null || true
  [ -n "$runner" ] && wait "$runner" 2>/dev/null || true
  [ -n "$follower" ] && kill "$follower" 2>/dev/null || true
  echo quit >&3 || true
  wait "$standin" 2>/dev/null || true
  if [ -n "${QV_BENCH_KEEP:-}" ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap finish EXIT
# A stop of the bench itself ends the daemon and the stand-in too.
trap 'exit 1' INT TERM
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done

log="$work/state/opt/bin/logfiles/PelmoraMonitoring_Logfile.log"
"$root/scripts/lib/run-in-namespace.sh" --state "$work/state" --port "$(cat "$work/port")" -- \
  "$daemon_bin" -f > "$work/daemon.out" 2>&1 &
runner=$!
for _ in $(seq 100); do [ -s "$work/state/daemon.pid" ] && break; sleep 0.1; done
pid=$(cat "$work/state/daemon.pid")
for _ in $(seq 100); do [ -s "$log" ] && break; sleep 0.1; done
# Every byte as it is written, across rotations.
tail -n +1 -F "$log" > "$work/copy.log" 2>/dev/null &
follower=$!

say() { echo "$1" >&3; }
# until SECONDS COMMAND...
until_true() {
  local end=$((SECONDS + $1)); shift
  while [ $SECONDS -lt $end ]; do "$@" && return 0; sleep 0.1; done
  echo "gave up waiting for: $*" >&2
  exit 1
}
lines() { grep -ac "$1" "$2" 2>/dev/null || true; }
at_least() { [ "$(lines "$2" "$3")" -ge "$1" ]; }
mib() { awk -v k="$(awk -v f="$1:" '$1 == f {print $2}' "/proc/$pid/status")" 'BEGIN { printf "%.1f", k / 1024 }'; }
cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
# Until the daemon has used under 2 ticks of processor time in a second,
# twice in a row: what was sent is taken and handled.
settle() {
  local quiet=0 before after
  while [ $quiet -lt 2 ]; do
    before=$(cpu); sleep 1; after=$(cpu)
    if [ $((after - before)) -lt 2 ]; then quiet=$((quiet + 1)); else quiet=0; fi
  done
}
size() { stat -c %s "$work/copy.log"; }

until_true 120 at_least 1 "^RESULT " "$work/standin.out"
settle

echo "1. the log for $count commands of each kind (default level):"
for kind in unhandled accessdenied acknowledge controlcenter settings badrecord trailing badstring reanswer owntype; do
  before=$(size)
  lines_before=$(wc -l < "$work/copy.log")
  started=$SECONDS
  say "hostile $kind $count"
  until_true 60 at_least 1 "STANDIN HOSTILE SENT kind=$kind " "$work/standin.out"
  settle
  sleep 1
  printf '   %-14s %10d bytes %7d lines (%d s)\n' "$kind" $(($(size) - before)) \
    $(($(wc -l < "$work/copy.log") - lines_before)) $((SECONDS - started))
done
# The peer's own bytes: a terminal escape, a bell, and the line it tries to
# forge behind a line end ("trailing").
raw=$(grep -acP '[\x07\x1b]' "$work/copy.log" || true)
forged=$(grep -ac '^2099-01-01' "$work/copy.log" || true)
echo "   lines holding a terminal escape or a bell: $raw; lines a peer forged: $forged"

echo "2. the peer table for $types distinct process types:"
echo "   before: VmRSS $(mib VmRSS) MiB, VmHWM $(mib VmHWM) MiB"
say "initipc-types $types"
until_true 300 at_least 1 "STANDIN INITIPC TYPES SENT" "$work/standin.out"
settle
echo "   after:  VmRSS $(mib VmRSS) MiB, VmHWM $(mib VmHWM) MiB"
connected=$(lines "^STANDIN CONNECTED" "$work/standin.out")
results=$(lines "^RESULT " "$work/standin.out")
say drop
until_true 120 at_least $((connected + 1)) "^STANDIN CONNECTED" "$work/standin.out"
settle
echo "   after the next link: VmRSS $(mib VmRSS) MiB, VmHWM $(mib VmHWM) MiB"
echo "   'completely initialized' lines: $(lines "completely initialized" "$work/copy.log") (links: $((connected + 1)))"
