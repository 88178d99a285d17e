#!/usr/bin/env bash
# What large frames cost the daemon, measured on the real binary (the
# shipped build) in a private mount namespace (as scripts/run), against a
# main daemon written from the protocol tables (bench/ipc_frame_peer.py). From
# /proc/PID/status: VmHWM (peak resident) and VmRSS (resident now), in MiB.
# One daemon per row:
#
# 1. answer, before authentication: a main daemon that listens as root but
#    knows neither constant answers the challenge with one Control_IPCAuth
#    of SIZE payload bytes, on LINKS links in turn (default 3).
# 2. junk, before authentication: on one link, 9 frames of 64 MiB that are
#    no command, inside the init window.
# 3. commands, ready link: the link authenticates and registers, then COUNT
#    (default 8) commands of SIZE payload bytes.
# 4. junk, ready link: the same with COUNT frames of SIZE bytes that are no
#    command.
# 5. nested, ready link: COUNT commands of SIZE bytes each carried in the
#    routing blob of another (so the receiving side unpacks it once more).
# 6. announced, ready link: the header of a frame of SIZE bytes and its
#    first KiB, then nothing.
#
# Printed per row: the figures before, once the frames are through (or the
# links closed) and 10 s later, and the growth of each over the start.
#
#   bench/ipc_frame_memory.sh [SIZE] [LINKS] [COUNT]
#
# With "kinds", one table over every kind of command a main daemon sends
# (the KINDS of bench/ipc_frame_peer.py), one daemon per kind: on a ready
# link, one frame of SIZE bytes of that kind; then, as the last rows, the
# kinds whose real content is small at their own limits, then three junk
# frames of 8 MiB, and POLICIES policy additions (default 1000) each
# with a fresh policy id and a check list of about 50 KB. Per row: the
# growth of VmHWM over the start, and of VmRSS, 20 s after the frame(s).
#
#   bench/ipc_frame_memory.sh kinds [SIZE] [POLICIES]
#
# SIZE defaults to 67003187 bytes (63.9 MiB). Environment:
# QV_BENCH_BUILD_DIR (default build/minsizerel; built in MinSizeRel, as the
# daemon ships); QV_BENCH_DAEMON, a daemon binary to measure instead of the
# build's (an earlier version, say).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=frames
if [ "${1:-}" = kinds ]; then
  mode=kinds
  shift
fi
size=${1:-67003187}
links=${2:-3}
count=${3:-8}
policies=${2:-1000}

if [ "$(id -u)" -ne 0 ]; then
  echo "needs root for the private mount namespace" >&2
  exit 1
fi
build=${QV_BENCH_BUILD_DIR:-$root/build/minsizerel}
if [ -z "${QV_BENCH_DAEMON:-}" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel -DQV_SANITIZE=OFF >/dev/null
  cmake --build "$build" -j 3 --target PelmoraMonitoring >/dev/null
fi
daemon_bin=${QV_BENCH_DAEMON:-$build/main/PelmoraMonitoring}

work=$(mktemp -d /tmp/qv-bench-frames.XXXXXX)
peer=""
runner=""
pid=""
stop() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
  [ -n "$runner" ] && wait "$runner" 2>/dev/null || true
  if [ -n "$peer" ]; then
    echo quit >&3 || true
    kill "$peer" 2>/dev/null || true
    wait "$peer" 2>/dev/null || true
  fi
  exec 3>&- || true
  peer=""
  runner=""
  pid=""
}
finish() {
  stop
  rm -rf "$work"
}
trap finish EXIT

# until SECONDS COMMAND...
until_true() {
  local end=$((SECONDS + $1)); shift
  while [ $SECONDS -lt $end ]; do "$@" && return 0; sleep 0.1; done
  echo "gave up waiting for: $*" >&2
  exit 1
}
seen() { grep -q "$1" "$work/peer.out" 2>/dev/null; }
kib() { awk -v f="$1:" '$1 == f {print $2}' "/proc/$pid/status"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# start NAME: a fresh state folder, the peer, the daemon.
start() {
  local run="$work/$1"
  mkdir -p "$run"
  rm -f "$work/peer.out" "$work/port"
  mkfifo "$run/ctl"
  exec 3<>"$run/ctl"
  python3 "$root/bench/ipc_frame_peer.py" "$work/port" <&3 > "$work/peer.out" 2>&1 &
  peer=$!
  until_true 60 test -s "$work/port"
  "$root/scripts/lib/run-in-namespace.sh" --state "$run/state" --port "$(cat "$work/port")" -- \
    "$daemon_bin" -f > "$run/daemon.out" 2>&1 &
  runner=$!
  until_true 60 test -s "$run/state/daemon.pid"
  pid=$(cat "$run/state/daemon.pid")
}

hwm0=0
rss0=0
baseline() {
  hwm0=$(kib VmHWM)
  rss0=$(kib VmRSS)
  echo "  start: VmHWM $(mib "$hwm0") MiB, VmRSS $(mib "$rss0") MiB"
}
figures() {
  local hwm rss
  hwm=$(kib VmHWM)
  rss=$(kib VmRSS)
  echo "  $1: VmHWM $(mib "$hwm") MiB (+$(mib $((hwm - hwm0)))), VmRSS $(mib "$rss") MiB ($(mib $((rss - rss0))) over the start)"
}

echo "daemon: $daemon_bin; frames of $size bytes"

# kind_row LABEL COMMAND DONE-PATTERN: a fresh daemon on a ready link, the
# peer told COMMAND, the figures once DONE-PATTERN was printed.
kind_row() {
  local label=$1 line=$2 done=$3 hwm rss
  start "kind-${label// /-}"
  echo ready >&3
  until_true 120 seen "^READY 1$"
  # The daemon's own start work settles.
  sleep 10
  hwm0=$(kib VmHWM)
  rss0=$(kib VmRSS)
  echo "$line" >&3
  until_true 600 seen "$done\|^SEND FAILED"
  # Time for the daemon to take it and its handlers to finish, on a busy
  # machine too.
  sleep 20
  hwm=$(kib VmHWM)
  rss=$(kib VmRSS)
  if ! kill -0 "$pid" 2>/dev/null; then
    printf "| %-26s | %14s | %16s |\n" "$label" "daemon ended" ""
  else
    printf "| %-26s | %14s | %16s |\n" "$label" "+$(mib $((hwm - hwm0)))" "$(mib $((rss - rss0)))"
  fi
  stop
}

if [ "$mode" = kinds ]; then
  echo "start: VmHWM and VmRSS of the daemon on a ready link, 10 s after it became ready; growth in MiB"
  echo "(3 junk frames of 8 MiB: glibc serves the later ones from its heap once the first is freed)"
  printf "| %-26s | %14s | %16s |\n" "kind (one frame of $size B)" "VmHWM growth" "VmRSS after 20 s"
  printf "|%s|%s|%s|\n" "----------------------------" "----------------" "------------------"
  for kind in command unhandled nested setproperty confighub ccpacket checknow policy disconnect routertime junk; do
    kind_row "$kind" "send $kind $size 1" "^SENT 1$"
  done
  # The kinds whose real content is small, each at the limit of its own the
  # daemon now has (monitoring/qvpelmoramonitoring/ReceivedCommandLimits.h).
  for limited in "policy 4194304" "confighub 4194304" "setproperty 1048576" "disconnect 65536" "routertime 65536"; do
    set -- $limited
    kind_row "$1 of $2 B" "send $1 $2 1" "^SENT 1$"
  done
  kind_row "junk, 3 frames of 8 MiB" "send junk 8388608 3" "^SENT 3$"
  kind_row "$policies policies of 50 KB" "policies $policies 50000" "^SENT $policies$"
  exit 0
fi

echo "1. answer of $size bytes before authentication, $links links in turn"
start answer
for link in $(seq "$links"); do
  echo "preauth answer $size 1" >&3
  until_true 120 seen "^CHALLENGE $link "
  if [ "$link" -eq 1 ]; then
    sleep 2
    baseline
  fi
  echo go >&3
  until_true 180 seen "^CLOSED $link$"
done
figures "after $links links"
sleep 10
figures "10 s later"
grep "^SENT" "$work/peer.out" | sed 's/^/  peer (bytes written before the link closed, socket buffers included): /'
stop

echo "2. 9 frames of 64 MiB junk before authentication, one link"
start junk
echo "preauth junk 67108864 9" >&3
until_true 120 seen "^CHALLENGE 1 "
sleep 2
baseline
echo go >&3
until_true 180 seen "^CLOSED 1$"
figures "after the link closed"
sleep 10
figures "10 s later"
grep "^SENT" "$work/peer.out" | sed 's/^/  peer (bytes written before the link closed, socket buffers included): /'
stop

row=3
for kind in command junk nested; do
  echo "$row. $count frames of $size bytes ($kind) on a ready link"
  row=$((row + 1))
  start "ready-$kind"
  echo ready >&3
  until_true 120 seen "^READY 1$"
  # The daemon's own start work settles.
  sleep 10
  baseline
  echo "send $kind $size $count" >&3
  until_true 300 seen "^SENT $count$\|^SEND FAILED"
  # What the daemon has taken of them is in its receive path; give it the
  # time to take the last.
  sleep 2
  figures "after $count frames"
  sleep 10
  figures "10 s later"
  stop
done

echo "$row. a frame of $size bytes announced on a ready link, its first KiB sent, the rest never"
start announced
echo ready >&3
until_true 120 seen "^READY 1$"
sleep 10
baseline
echo "announce $size" >&3
until_true 60 seen "^ANNOUNCED$"
sleep 2
figures "2 s later"
sleep 10
figures "12 s later"
stop
