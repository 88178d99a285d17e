#!/usr/bin/env bash
# End to end, the shipped daemon and a restart of its system bus: the daemon
# runs against the stand-in main daemon in a private mount namespace (as
# scripts/run) and sees a private bus at the system bus's path, with a fake
# logind on which this script's process tree is the session "run". The bus
# is stopped and started again on the same socket, logind back on it with
# the same session (same leader). Two reliability checks later the
# stand-in drops the link: the daemon's new link must register with the
# session again (the stand-in's "SESSION ... session=<id>"), not without one.
#
#   ossession/tests/bus_restart_e2e.sh [BUILD_DIR]     (as root; default build/minsizerel)
#
# QV_BUS_DOWN: the seconds the bus stays away (default 20: a reliability
# check finds it gone and the daemon falls back to the other sources; 1:
# it is back before the next check).
#
# Prints the registrations and "PASS" or "FAIL: ..."; exits 0 on a pass, 1
# on a failure, 77 without root.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/minsizerel}
if [ "$(id -u)" -ne 0 ]; then
  echo "needs root for the private mount namespace" >&2
  exit 77
fi

work=$(mktemp -d /tmp/qv-busrestart.XXXXXX)
. "$root/scripts/lib/system-bus.sh"
standin=""
runner=""
finish() {
  if [ -s "$work/state/daemon.pid" ]; then kill -TERM "$(cat "$work/state/daemon.pid")" 2>/dev/null || true; fi
  if [ -n "$runner" ]; then
    for _ in $(seq 150); do kill -0 "$runner" 2>/dev/null || break; sleep 0.1; done
    kill -TERM "$runner" 2>/dev/null || true
    wait "$runner" 2>/dev/null || true
  fi
  system_bus_stop
  if [ -n "$standin" ]; then
    echo quit >&3 || true
    for _ in $(seq 50); do kill -0 "$standin" 2>/dev/null || break; sleep 0.1; done
    kill -TERM "$standin" 2>/dev/null || true
    wait "$standin" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap finish EXIT

start_bus() {
  system_bus_start "$work/bus" 600 &&
    system_bus_service logind "$root/ossession/tests/data/fake_logind.py" &&
    system_bus_call --dest=org.freedesktop.login1 /org/freedesktop/login1 org.qvtest.FakeLogind.NewSession \
      string:run string:tty uint32:$$ uint32:0 string:pts/0 string: boolean:true >/dev/null
}
# Waits up to $2 seconds for the stand-in's output to hold $1 lines matching "^SESSION ".
wait_sessions() {
  local _
  for _ in $(seq $(($2 * 10))); do
    [ "$(grep -c '^SESSION ' "$work/standin.out" || true)" -ge "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

start_bus
mkfifo "$work/ctl"
exec 3<>"$work/ctl"
"$build/tests/support/qv_standin_daemon" --port-file "$work/port" <&3 >"$work/standin.out" 2>&1 &
standin=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
"$root/scripts/lib/run-in-namespace.sh" --state "$work/state" --port "$(cat "$work/port")" --private-x11 \
  --system-bus "$work/bus/system_bus_socket" -- "$build/main/PelmoraMonitoring" -f >"$work/daemon.out" 2>&1 &
runner=$!

verdict="PASS"
if ! wait_sessions 1 60; then
  verdict="FAIL: the daemon never registered"
fi
first=$(grep '^SESSION ' "$work/standin.out" | head -n 1 | sed 's/.*session=//')
echo "first link:  $(grep '^SESSION ' "$work/standin.out" | head -n 1)"
[ "$first" = none ] && verdict="FAIL: no session on the first link"

# The system bus restarts; logind comes back with the same session.
system_bus_stop
sleep "${QV_BUS_DOWN:-20}"
start_bus
echo "bus restarted at $(date -u +%T); waiting two reliability checks (35 s)"
sleep 35
echo drop >&3
if ! wait_sessions 2 60; then
  [ "$verdict" = PASS ] && verdict="FAIL: no new link after the drop"
fi
second=$(grep '^SESSION ' "$work/standin.out" | sed -n 2p | sed 's/.*session=//')
echo "second link: $(grep '^SESSION ' "$work/standin.out" | sed -n 2p)"
log="$work/state/opt/bin/logfiles/PelmoraMonitoring_Logfile.log"
grep -a "logind\|connection to bus\|SysSessionInfoManager: observing" "$log" 2>/dev/null | sed 's/^/  log: /' | tail -n 12 || true
if [ "$verdict" = PASS ] && [ "$second" != "$first" ]; then
  verdict="FAIL: the new link carries session $second, the first carried $first"
fi
echo "$verdict"
[ "$verdict" = PASS ]
