#!/usr/bin/env bash
# End to end, the shipped daemon with a greeter-named process on the machine
# and a restart of its system bus. A copy of sleep named like a greeter,
# run by user nobody, makes logind unreliable as the source of sessions;
# the daemon then finds X servers by their sockets and asks logind (a fake
# one on a private bus shown at the system bus's path) to describe them.
# The bus stops and starts again; once the daemon has reconnected, a new X
# server (Xvfb, its socket folder the only one the daemon sees) starts with
# a logind session of its own: the daemon must describe it from the new
# bus's logind ("assigned session ... to info provider 'logind'"), not
# leave it without ('None').
#
#   ossession/tests/greeter_bus_restart_e2e.sh [BUILD_DIR]   (as root; default build/minsizerel)
#
# Prints the daemon's session lines and "PASS" or "FAIL: ..."; exits 0 on a
# pass, 1 on a failure, 77 without root.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/minsizerel}
if [ "$(id -u)" -ne 0 ]; then
  echo "needs root for the private mount namespace" >&2
  exit 77
fi

work=$(mktemp -d /tmp/qv-greeter.XXXXXX)
chmod 755 "$work"
. "$root/scripts/lib/system-bus.sh"
standin=""
runner=""
greeter=""
xvfb=""
finish() {
  if [ -s "$work/state/daemon.pid" ]; then kill -TERM "$(cat "$work/state/daemon.pid")" 2>/dev/null || true; fi
  if [ -n "$runner" ]; then
    for _ in $(seq 150); do kill -0 "$runner" 2>/dev/null || break; sleep 0.1; done
    kill -TERM "$runner" 2>/dev/null || true
    wait "$runner" 2>/dev/null || true
  fi
  for pid in $xvfb $greeter; do kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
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

log="$work/state/opt/bin/logfiles/PelmoraMonitoring_Logfile.log"
# Waits up to $1 seconds for the daemon's log to hold a line matching $2.
wait_log() {
  local _
  for _ in $(seq $(($1 * 10))); do
    grep -aq -- "$2" "$log" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
start_bus() {
  system_bus_start "$work/bus" 900 &&
    system_bus_service logind "$root/ossession/tests/data/fake_logind.py"
}

# The greeter: a copy of sleep by that name, run by nobody.
mkdir -m 755 "$work/bin"
cp /bin/sleep "$work/bin/kdm"
chmod 755 "$work/bin/kdm"
setpriv --reuid=65534 --regid=65534 --clear-groups "$work/bin/kdm" 900 &
greeter=$!

start_bus
mkdir -m 1777 "$work/x11"
mkfifo "$work/ctl"
exec 3<>"$work/ctl"
"$build/tests/support/qv_standin_daemon" --port-file "$work/port" <&3 >"$work/standin.out" 2>&1 &
standin=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
"$root/scripts/lib/run-in-namespace.sh" --state "$work/state" --port "$(cat "$work/port")" --x11-dir "$work/x11" \
  --system-bus "$work/bus/system_bus_socket" -- "$build/main/PelmoraMonitoring" -f >"$work/daemon.out" 2>&1 &
runner=$!

verdict="PASS"
fail() { [ "$verdict" = PASS ] && verdict="FAIL: $*"; }
wait_log 90 "observing sessions from logind is marked as unreliable" || fail "logind never marked unreliable"

# The bus goes away long enough for a reliability check to see it gone,
# then comes back; the daemon reconnects at a later check.
system_bus_stop
sleep 20
start_bus
[ "$verdict" = PASS ] && { wait_log 150 "logind: reconnected after losing the system bus" || fail "never reconnected"; }
reconnected=$(grep -ac "" "$log" 2>/dev/null || echo 0)

# A new X server with its logind session.
: > "$work/xauthority"
unshare --mount --propagation private -- bash -c \
  'mount --bind "$0" /tmp/.X11-unix && exec Xvfb -displayfd 3 -auth "$1" -nolisten tcp -noreset' \
  "$work/x11" "$work/xauthority" 3> "$work/display" 2> "$work/xvfb.err" &
xvfb=$!
for _ in $(seq 300); do [ -s "$work/display" ] && break; sleep 0.1; done
display=$(head -n 1 "$work/display" 2>/dev/null || true)
[ -n "$display" ] || fail "Xvfb did not start: $(tail -n 3 "$work/xvfb.err")"
system_bus_call --dest=org.freedesktop.login1 /org/freedesktop/login1 org.qvtest.FakeLogind.NewSession \
  string:x$display string:x11 uint32:$xvfb uint32:0 string: string::$display boolean:false >/dev/null ||
  fail "no logind session for the X server"
if [ "$verdict" = PASS ]; then
  # It may come before its logind session does ('None' first); logind's
  # description must follow within a minute.
  for _ in $(seq 600); do
    tail -n "+$reconnected" "$log" | grep -aq "to info provider 'logind'" && break
    sleep 0.1
  done
  assigned=$(tail -n "+$reconnected" "$log" | grep -a "to info provider" | tail -n 1 || true)
  echo "after the restart: ${assigned:-no session assigned}"
  case "$assigned" in
    *"'logind'"*) ;;
    "") fail "the new X server's session was never assigned" ;;
    *) fail "the new X server's session was not described by logind" ;;
  esac
fi
grep -a "logind\|SysSessionInfoManager: assigned\|observing" "$log" 2>/dev/null | sed 's/^/  log: /' | tail -n 12 || true
echo "$verdict"
[ "$verdict" = PASS ]
