#!/usr/bin/env bash
# End-to-end runs of the real daemon binary in a private mount namespace
# against the stand-in main daemon program.
#
#   daemon_e2e.sh SCENARIO DAEMON STANDIN [WALLCLOCK_LIBRARY]
#
# WALLCLOCK_LIBRARY: the preloaded library that moves the wall clock by the
# offset in a file (tests/support/preload/WallClockOffset.c), for clockstep.
#
# Scenarios: start (handshake, policy, results, store, SIGTERM), restart
# (kill -9 with results pending), reconnect (the main daemon goes away and
# comes back), badinput (malformed and unexpected input from the peer),
# checknow (a manager's check now through the control-center channel),
# latepeer (no main daemon at start, it comes up later), authconstants
# (other authentication constants in the settings file and at the main
# daemon), secondinstance (a second start on the same files is refused, also
# beside a hard-link copy of the store folder and while another process
# holds the store folder's lock),
# crash (SIGSEGV: stack dump and core file in the log folder, the exit
# status names the signal; bzip2 is hidden from the daemon so the core is
# compressed by gzip, which takes seconds where bzip2 takes minutes for a
# sanitizer build's core), allroads (one run through every road: checks,
# inventory with the real lshw and dpkg, statistics with their
# configuration, check now over both managed-device channels, the session
# the daemon reports from a fake logind on a private system bus; nothing
# pending at the end), killsave (kill -9 in the middle of inventory saves
# and of a result drain: nothing lost, nothing the daemon had recorded as
# delivered sent again), killrounds (ten or more starts killed by kill -9
# at random moments, with the link up, unanswered, down or lost, and
# during the drain of a backlog of thousands, then a run to the end: every
# result a store write held that ended before its kill (the daemon's log
# names both) arrives, none sent again beyond a bound a kill; QV_E2E_SEED
# replays the rounds), away (the main daemon gone for
# two minutes while results, inventory and statistics wait: all of it
# arrives after its return, results in their order), ossession (a
# stand-in logind on a private system bus: the daemon registers with its OS
# session), umask (started
# with umask 000, once without a store folder and once over a store folder
# left open to all: the folder is the daemon's alone, 0700, and nothing in
# it or in the log folder can be written by others), stopsignals (SIGTERM
# followed at once by SIGUSR1: the daemon stops all the same; started with
# the stop requests blocked by its starter, in the foreground and
# detached, SIGTERM stops it), frozenx (an
# X server stopped by SIGSTOP with four programs of its display naming
# their own copies of its authority file: the daemon registers once on its
# first link, reports and stops in time), livex (the same X server
# answering: the registration names the daemon's session), frozenxstop
# (four X sockets whose listener never answers, each named by a program
# of its display, and SIGTERM while the lookups wait on them: no process of
# the daemon is left after its exit, and a second start on the same stores
# registers at once), stallpeer
# (the main daemon stops reading while it floods the daemon with requests:
# the link is closed at its bound and the stored results arrive over the
# next one; the requests are logged within the rate limit, so the line
# saying why the link closed stays in the log), floodnoinit (the main
# daemon authenticates the daemon, never answers its registration and
# floods each link with commands of 1 MiB: every link is read only up to
# the bound of what waits for the registration, and once the main daemon
# answers, a link registers and results arrive), slowstop (SIGTERM while thousands of waiting results drain:
# "Shutdown complete" and the exit status come after the final save, which
# records every acknowledged result), termclosing and termnoinit (SIGTERM
# while the first link is not ready, the main daemon turning every link
# away or never answering the registration: the daemon stops at once, its
# stores saved), earlyterm (SIGTERM in the first moments of the program,
# from its libraries' constructors on: a clean stop each time), detachlock
# (started with -d: the instance lock names the detached daemon when the
# start returns, and a second start names it; a pipe its caller left open
# on descriptor 5 is let go of, so the caller's pipeline ends while the
# daemon runs), nonroot (started as nobody:
# exit status 1 and the reason on standard error and in the log, no
# abort; the log goes to /tmp), userlog (started as a user with a home, in the
# foreground and detached: it runs and logs to /tmp), inventorystop (lsb_release and lshw hang for good, so both
# inventory collections wait on them: the results and the statistics
# configuration come all the same, and SIGTERM ends the daemon in time with
# both tools killed), clockstep (the machine's wall clock set back an hour
# and then ahead a day while the link stands, for the daemon and the
# stand-in main daemon alike: each result made after a step carries the
# main daemon's time, on the same link), clocklate (the same step while
# both start, with the main daemon's clock answers held until the test lets
# them go, the first made before the step: passed over and asked for again;
# every result made after the step carries the main daemon's time),
# clockorder (the main daemon's times pushed late, out of order and made
# between a step and a step back: every result, inventory entry and
# statistics header dated by the main daemon's clock), clockthrottle (the daemon's
# wall clock alone set back twice, 6 s apart: the second step's request,
# held back by the resend interval, goes out at the first reading after
# it, and the log says which happened), clockmain (the main daemon's own
# time moves an hour with its next clock request unanswered, then back with
# every answer sent twice and late: results dated by its time within a
# minute, the requests per minute flat), clockquiet (answers 33 s late for
# five and a half minutes around an hour's step of the machine's clock;
# a relink, then the clock set twice 10 s apart; pushes every 20 s with a
# relink: once the main daemon is prompt, every result dated by its time
# within a second, and the requests at the resend interval's pace, in the
# 300 quiet seconds after each), logfallback (a link or a folder at
# the log's name: the log goes to the second name; neither name to be had:
# standard error says so once), storelinks (root's store-folder link into a
# folder anyone may write, where a user's link leads on to their folder:
# refused, exit status 1, the user's folder untouched), bigstores (each store
# file in turn a sparse file of a terabyte: set aside once, that store starts
# empty, checks run and report, the other stores keep their entries),
# logplanted (the log folder open to all and both of the log's names taken
# by nobody: the log goes to a folder of the daemon's own there, 0700, the
# log 0600, and standard error says where), savefail (the store folder
# immutable, or its file system full, once results are made: the stop
# exits with 2 and counts what is lost), frozenstore (the store's file
# system frozen, then SIGTERM: the watchdog waits for the disk instead of a
# SIGKILL, and after the thaw the stop saves every result), commandline (--help, -h and --version start nothing, and say on
# standard error when their answer cannot be written; another argument is
# named; -d says where the log goes, or that none opens, before the start
# returns, and a detached process killed in its start is said by its
# starter; a refused second start says nothing after its reason),
# confowner (the main daemon's settings file of another owner and group,
# mode 0640, when a change is saved: owner and group kept, the mode's
# change logged), stoprecipe (the README's stop recipe: stops the detached daemon, which
# empties its lock file as it ends; leaves alone another program that got
# the id a killed daemon left there, lock free or held),
# readwhole (a store of check results just within its read bound in the
# format's own layout: the drain's saves keep every pending result, and the
# log says of each reported one that it was),
# frozenstart (SIGTERM while the start waits on a frozen file system: the
# stores' frozen before the start, /opt frozen as the program is executed,
# and both, /opt once the instance lock's write waits: no SIGKILL, the stop
# ends after the thaw with status 0, the wait said once before "Shutdown
# complete", the results planted before the start kept), frozenlog (the log's and the stores' file systems frozen, then SIGTERM:
# no SIGKILL while the stop waits on them; it ends after the thaw), logrotate (the log folder open to
# all with another user's folder at the old log's name: the rotation and
# the crash files go to the log's own folder), lockkept (the lock file
# renamed over, the store folder moved aside and a copy moved back, or
# removed, while the daemon runs: it puts its lock back within seconds and
# a second start is refused; a lock taken by another process at the name
# stops it), logrefused (a log past the
# default maximum under a larger one: neither the start nor a refused
# second start rotates it), logfolders (the log folder
# open to all with another user's folder at the name of the log's own
# folder: four starts make one folder of their own there, not one a
# step), plantfifo, plantlink, plantfolder, plantmode, plantrotation and
# plantstore (what another user plants at the log's, the crash folder's,
# the old log's and a store's names, before the start or while the daemon
# runs, then SIGSEGV: the daemon ends, its crash files are where it chose
# at the start or nowhere, nothing reaches what was planted and nothing of
# root's is readable by that user), confnul (the main daemon's settings
# file turned into NUL bytes, then cut in the middle of a line, between two
# runs: after the next start and stop every name of the main daemon's is
# back with its value and the broken file is kept aside), doublestart (two
# starts 0 to 7 ms apart, round after round: one is refused, and the one
# that runs holds the writer folder of the daemon that stopped). The
# stand-in writes
# its remote-management policy line into the
# main daemon's global configuration, as a main daemon with a policy does.
# Exits 77 (skip) without root or unshare.
set -uo pipefail

scenario=$1
daemon_bin=$2
standin_bin=$3
wallclock_lib=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
ns="$here/../../scripts/lib/run-in-namespace.sh"

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: the daemon's end-to-end runs need root (private mount namespace)"
  exit 77
fi
if ! unshare --mount --propagation private true 2>/dev/null; then
  echo "SKIP: unshare with mount namespaces is not available"
  exit 77
fi

work=$(mktemp -d /tmp/qv-e2e-$scenario.XXXXXX)
state="$work/state"
log="$state/opt/bin/logfiles/PelmoraMonitoring_Logfile.log"
conf="$state/opt/config/global.conf"
store="$state/varopt/quorvantis-rm/CheckResultStorage.json"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
standin_pid=""
runner_pid=""
xvfb_pid=""
ns_args=()
standin_fd=""
helper_pids=""

fail() {
  echo "FAIL ($scenario): $*"
  echo "---- stand-in output"; cat "$work"/standin*.out 2>/dev/null | tail -n 40
  echo "---- daemon output"; cat "$work"/daemon*.out 2>/dev/null | tail -n 40
  echo "---- daemon log"; tail -n 60 "$log" 2>/dev/null | cut -c1-300
  cleanup
  exit 1
}

. "$here/../../scripts/lib/system-bus.sh"
. "$here/../../scripts/lib/monotonic.sh"
bus_args=()

# A private system bus with a fake logind, on which this script's process
# tree (the daemon among it) is the text login "e2e" (a terminal without a
# VT, as an ssh login), and the main daemon's IPC authority object.
authority_name=com.quorvantis.QvService
authority_token=e2e-key-location-4711
start_system_bus() {
  system_bus_start "$work/bus" 900 || fail "no private bus"
  system_bus_service logind "$here/../../ossession/tests/data/fake_logind.py" || fail "no fake logind"
  system_bus_call --dest=org.freedesktop.login1 /org/freedesktop/login1 org.qvtest.FakeLogind.NewSession \
    string:e2e string:tty uint32:$$ uint32:0 string:pts/0 string: boolean:true > /dev/null ||
    fail "the fake logind took no session"
  system_bus_service authority "$here/../../tests/support/dbus/ipc_authority.py" "$authority_name" \
    com.quorvantis ok "$authority_token" || fail "no IPC authority object"
  bus_args=(--system-bus "$work/bus/system_bus_socket")
}

cleanup() {
  # What a scenario did to the machine's file systems (a frozen or
  # immutable store folder, a mount) is undone first: a daemon blocked on a
  # frozen file system ends only after the thaw.
  if [ -n "$undo" ]; then eval "$undo"; undo=""; fi
  if [ -s "$state/daemon.pid" ] && kill -0 "$(cat "$state/daemon.pid")" 2>/dev/null; then
    kill -KILL "$(cat "$state/daemon.pid")" 2>/dev/null || true
  fi
  [ -n "$runner_pid" ] && { kill "$runner_pid" 2>/dev/null; wait "$runner_pid" 2>/dev/null; } || true
  [ -n "$standin_pid" ] && { kill "$standin_pid" 2>/dev/null; wait "$standin_pid" 2>/dev/null; } || true
  system_bus_stop
  # A stopped server takes no SIGTERM.
  [ -n "$xvfb_pid" ] && { kill -KILL "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; } || true
  for pid in $helper_pids; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
}
undo=""
trap cleanup EXIT

# wait_for SECONDS COMMAND...: polls until the command succeeds. The limit
# is stretched (QV_E2E_SLACK, default 3) because a sanitizer build on a
# loaded 2-core machine starts several times slower; a pass costs no more.
wait_for() {
  local limit=$1; shift
  local end=$(($(monotonic_seconds) + limit * ${QV_E2E_SLACK:-3}))
  while [ "$(monotonic_seconds)" -lt $end ]; do
    "$@" && return 0
    sleep 0.2
  done
  return 1
}

# start_standin NAME [--port N]
start_standin() {
  local name=$1; shift
  rm -f "$work/$name.ctl" "$work/port"
  mkfifo "$work/$name.ctl"
  exec {standin_fd}<>"$work/$name.ctl"
  "$standin_bin" --port-file "$work/port" --main-conf "$conf" "$@" <&"$standin_fd" > "$work/$name.out" 2>&1 &
  standin_pid=$!
  wait_for 10 test -s "$work/port" || fail "the stand-in did not start"
  port=$(cat "$work/port")
}

standin_say() { echo "$1" >&"$standin_fd"; }

stop_standin() {
  standin_say quit
  wait "$standin_pid" 2>/dev/null
  standin_pid=""
}

# start_daemon NAME
start_daemon() {
  rm -f "$state/daemon.pid"
  "$ns" --state "$state" --port "$port" --private-x11 "${bus_args[@]}" "${ns_args[@]}" -- "$daemon_bin" -f > "$work/$1.out" 2>&1 &
  runner_pid=$!
  wait_for 10 test -s "$state/daemon.pid" || fail "the daemon did not start"
  daemon_pid=$(cat "$state/daemon.pid")
}

# stop_daemon: SIGTERM, exit status 0 before the watchdog fired. The
# daemon's own watchdog judges the stop's duration (it would end the daemon
# with SIGKILL); the wall time seen from here also counts the load.
stop_daemon() {
  kill -TERM "$daemon_pid"
  await_stop
}

# await_stop: the daemon, asked to stop, ends as stop_daemon wants it.
await_stop() {
  wait_for 12 bash -c "! kill -0 $daemon_pid 2>/dev/null" || fail "the daemon did not stop"
  wait "$runner_pid"; local status=$?
  runner_pid=""
  [ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
  ! grep -aq "Shutdown watchdog expired!" "$log" || fail "the shutdown watchdog fired"
  grep -aq "Shutdown complete" "$log" || fail "no \"Shutdown complete\" in the log"
}

# new_wall_clock_offset FILE: no offset and no setting yet.
new_wall_clock_offset() { head -c 16 /dev/zero > "$1"; }
# write_wall_clock_offset FILE SECONDS: the offset the preloaded wall-clock
# library reads, in place and never shorter (the programs map the file),
# and one more setting of the clock: the programs' timer descriptors that
# the kernel cancels on a setting are cancelled, as by a real one.
write_wall_clock_offset() {
  python3 -c 'import struct, sys
with open(sys.argv[1], "r+b") as f:
    settings = struct.unpack("=q", f.read(16)[8:16])[0]
    f.seek(0)
    f.write(struct.pack("=qq", int(sys.argv[2]), settings + 1))' "$1" "$2"
}

# timed_newcheck ROUND NAME: the stand-in NAME sends its ROUND-th new check;
# sets created_after and created_before to the milliseconds its first
# result's creation (CreatedAt) lies after the check was sent and before the
# result arrived, both by the stand-in's clock. A result dated by the main
# daemon's clock has both above -1000.
timed_newcheck() {
  standin_say newcheck
  wait_for 10 grep -q "^NEWCHECK $1 " "$work/$2.out" || fail "new check $1: the policy was not sent"
  newcheck_round=$1 newcheck_out="$work/$2.out"
  newcheck_id=$(sed -n "s/^NEWCHECK $1 check=\([0-9a-f-]*\) .*/\1/p" "$newcheck_out")
  wait_for 30 newcheck_came || fail "new check $1: no result"
  local line
  line=$(newcheck_created)
  created_after=$(echo "$line" | sed -n 's/.* after_newcheck_ms=\(-\{0,1\}[0-9]*\).*/\1/p')
  created_before=$(echo "$line" | sed -n 's/.* before_receipt_ms=\(-\{0,1\}[0-9]*\).*/\1/p')
  [ -n "$created_after" ] && [ -n "$created_before" ] || fail "new check $1: no creation figures: $line"
  echo "new check $1: CreatedAt $created_after ms after it was sent, $created_before ms before it arrived"
}
newcheck_came() { newcheck_created > /dev/null; }
# The first result of the new check after its policy went (a check of the
# same id may have reported before, from an earlier run's policy); fails
# while there is none.
newcheck_created() {
  awk -v n="^NEWCHECK $newcheck_round " -v c=" check=$newcheck_id " \
    '$0 ~ n { sent = 1 } sent && /^CREATED / && index($0, c) { print; found = 1; exit } END { exit !found }' \
    "$newcheck_out"
}
on_time() { [ "$created_after" -gt -1000 ] && [ "$created_before" -gt -1000 ]; }
# on_time_within MS: on time but for MS more either way.
on_time_within() { [ "$created_after" -gt $((-1000 - $1)) ] && [ "$created_before" -gt $((-1000 - $1)) ]; }
# What the router clock's last log line says its time is right within, in
# ms (0 when no line says).
clock_said() {
  local said
  said=$(grep -a "IpcRouterClock: .*the time is right within [0-9]* ms" "$log" | tail -n 1 |
    sed 's/.*the time is right within \([0-9]*\) ms.*/\1/')
  echo "${said:-0}"
}

count() { grep -c "$1" "$2" 2>/dev/null || true; }
# logged_since FILE LINE PATTERN: a line of FILE from line LINE on matches
# PATTERN (grep's). Not "tail | grep -q": under pipefail that is false when
# grep leaves at its first match and tail, still writing, dies of SIGPIPE.
logged_since() { grep -aq -- "$3" <(tail -n +"$2" "$1" 2>/dev/null); }
# wait_said_once LINE: the log from line LINE on says once that the stop
# waits on a disk, before its one "Shutdown complete" (and shows where).
wait_said_once() {
  python3 - "$log" "$1" <<'PY'
import sys
lines = open(sys.argv[1], encoding="utf-8", errors="replace").read().splitlines()[int(sys.argv[2]) - 1:]
waits = [n for n, line in enumerate(lines) if "Shutdown watchdog: the stop waits on a disk" in line]
done = [n for n, line in enumerate(lines) if "Shutdown complete" in line]
print("the wait said at %s, \"Shutdown complete\" at %s (lines of this run)" % (waits, done))
sys.exit(0 if len(waits) == 1 and len(done) == 1 and waits[0] < done[0] else 1)
PY
}
policy_line_kept() { grep -q '^\[strng\] Remote_Settings_RemoteManagement_Policy = ' "$conf"; }
results_for() { grep -q "RESULT .* check=$1 " "$work/$2.out"; }
no_sanitizer_report() {
  ! grep -q "ERROR: AddressSanitizer\|runtime error:\|ERROR: LeakSanitizer" "$work"/daemon*.out
}

# The daemons this run's namespace script started (found by what they
# inherited from it), whoever their parent is now.
daemons_of_this_run() {
  local dir program found=""
  for dir in /proc/[0-9]*; do
    # The program's name by a builtin first: a scan that started two
    # programs for each of a few hundred processes took a minute on a busy
    # machine. (Redirections in this order: a process gone meanwhile is no
    # error.)
    program=""
    IFS= read -r -d '' program 2>/dev/null < "$dir/cmdline" || true
    [ "$program" = /opt/quorvantis/bin/PelmoraMonitoring ] || continue
    grep -qx "QV_NS_STATE=$state" <(tr '\0' '\n' 2>/dev/null < "$dir/environ") &&
      found="$found ${dir#/proc/}"
  done
  echo $found
}

# stop_detached PID: SIGTERM to a detached daemon (not our child), judged
# by its end and its log.
stop_detached() {
  kill -TERM "$1"
  wait_for 12 bash -c "! kill -0 $1 2>/dev/null" || fail "the detached daemon did not stop"
}

# disk_waited PID: the shutdown watchdog of the process found its stop
# asleep on a disk and waits for it (its thread's name says so).
disk_waited() { grep -qx "qv-diskwait" /proc/"$1"/task/*/comm 2>/dev/null; }

# sigkill_sent PID: the process got SIGKILL (pending in one of its threads,
# which may wait on a frozen disk) or is gone.
sigkill_sent() {
  local f field value
  [ -d "/proc/$1" ] || return 0
  grep -q '^State:.*Z' "/proc/$1/status" 2>/dev/null && return 0
  for f in /proc/"$1"/task/*/status; do
    for field in SigPnd ShdPnd; do
      value=$(sed -n "s/^$field:[[:space:]]*//p" "$f" 2>/dev/null)
      [ -n "$value" ] && (( 0x$value & 0x100 )) && return 0
    done
  done
  return 1
}

# The ids of the stored results in a report state (0 pending, 1 reported).
stored_ids() {
  python3 - "$store" "$1" <<'PY'
import json, sys
with open(sys.argv[1]) as f:
    data = json.load(f)
for r in data.get("CheckResults", []):
    if r.get("ReportState", 0) == int(sys.argv[2]):
        print(r["CheckResultID"].strip("{}"))
PY
}

# entries FILE STATE: the ids of a store's entries in a report state (0
# pending, 1 reported, 2 failed; "any" for all), lower case without braces,
# in the store's order. Works for the check-result store and the three
# inventory stores.
entries() {
  /usr/bin/python3 - "$1" "$2" <<'PY'
import json, os, sys
if not os.path.exists(sys.argv[1]):
    sys.exit(0)
with open(sys.argv[1]) as f:
    data = json.load(f)
items = data.get("CheckResults") if "CheckResults" in data else data.get("Data", [])
for r in items:
    if sys.argv[2] == "any" or r.get("ReportState", 0) == int(sys.argv[2]):
        print((r.get("CheckResultID") or r.get("ID")).strip("{}").lower())
PY
}
varopt="$state/varopt/quorvantis-rm"
asset_stores="$varopt/AssetTrackingSystemInfoStorage.json $varopt/AssetTrackingHardwareInfoStorage.json $varopt/AssetTrackingSoftwareInfoStorage.json"
all_stores="$store $asset_stores"
pending_anywhere() { local f; for f in $all_stores; do entries "$f" 0; done; }
nothing_pending() { [ -z "$(pending_anywhere)" ]; }
# The ids of what the stand-in took (results and inventory entries).
arrived() { grep -ho "^\(RESULT [0-9]*\|ASSET [0-9]*\) id=[0-9a-f-]*" "$@" | sed 's/.* id=//'; }
repeats() { grep -h "^REPEAT" "$@" || true; }
crc32() { /usr/bin/python3 -c 'import sys, zlib; print(zlib.crc32(sys.argv[1].encode()))' "$1"; }

# A private bus with a stand-in logind, to become the daemon's system bus
# (QV_NS_SYSTEM_BUS="$work/bus/socket"); the daemon runs in an ssh login (a
# text session without a VT) whose leader is this script, so its processes
# belong to it: its session id is the CRC-32 of "e2e".
start_logind_session() {
  mkdir -p "$work/bus"
  cat > "$work/bus/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
<listen>unix:path=$work/bus/socket</listen>
<auth>EXTERNAL</auth>
<policy context="default">
  <allow send_destination="*"/>
  <allow receive_sender="*"/>
  <allow own="*"/>
  <allow user="*"/>
</policy>
</busconfig>
EOF
  timeout 280 dbus-daemon --config-file="$work/bus/bus.conf" --nofork --nopidfile --print-address \
    > "$work/bus/address" 2> "$work/bus.err" &
  helper_pids="$helper_pids $!"
  wait_for 10 test -s "$work/bus/address" || fail "the private system bus did not start"
  export QV_TEST_BUS_ADDRESS=$(head -n 1 "$work/bus/address")
  timeout 280 /usr/bin/python3 "$here/../../ossession/tests/data/fake_logind.py" 2 > "$work/logind.out" 2>&1 &
  helper_pids="$helper_pids $!"
  wait_for 15 grep -q READY "$work/logind.out" || fail "the stand-in logind did not start"
  /usr/bin/python3 - "$$" <<'PY' || fail "the daemon's logind session was not made"
import os, sys, dbus
bus = dbus.bus.BusConnection(os.environ["QV_TEST_BUS_ADDRESS"])
fake = dbus.Interface(bus.get_object("org.freedesktop.login1", "/org/freedesktop/login1"), "org.qvtest.FakeLogind")
fake.NewSession("e2e", "tty", dbus.UInt32(int(sys.argv[1])), dbus.UInt32(0), "pts/0", "", True)
PY
}

# plant_results COUNT STATE: a store file of COUNT results of the
# stand-in's policy (its memory check), all waiting for the main daemon, the
# newest in check state STATE (1 ok, 2 failing), as a month of the main
# daemon's absence leaves it.
plant_results() {
  mkdir -p -m 0700 "$varopt"
  python3 - "$store" "$1" "$2" <<'PY'
import datetime, os, sys, uuid
path, count, last_state = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
check = "{11111111-2222-4333-8444-000000000009}"
policy = "{aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa}"
entries, previous = [], None
for i in range(count):
    created = now - datetime.timedelta(seconds=count - i)
    rid = "{%s}" % uuid.uuid4()
    entry = ['\t\t\t"CheckResultID" : "%s"' % rid,
             '\t\t\t"CheckState" : %d' % (last_state if i == count - 1 else 1 + i % 2),
             '\t\t\t"CreatedAt" : "%s"' % created.strftime("%Y%m%dT%H%M%S.%f"),
             '\t\t\t"PolicyCheckID" : "%s"' % check,
             '\t\t\t"PolicyVersionID" : "%s"' % policy]
    if previous:
        entry.append('\t\t\t"PreviousResultID" : "%s"' % previous)
    entry += ['\t\t\t"ReportState" : 0', '\t\t\t"Sequence" : %d' % (i + 1)]
    entries.append("\t\t{\n" + ",\n".join(entry) + "\n\t\t}")
    previous = rid
text = '{\n\t"CheckResults" : \n\t[\n' + ",\n".join(entries) + '\n\t],\n\t"LastPolicyData" : \n\t{\n' \
       '\t\t"PolicyChecks" : \n\t\t[\n\t\t\t{\n\t\t\t\t"CheckType" : 9,\n\t\t\t\t"PolicyCheckID" : "%s"\n' \
       '\t\t\t}\n\t\t],\n\t\t"PolicyVersionID" : "%s"\n\t}\n}\n' % (check, policy)
fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
with os.fdopen(fd, "w") as f:
    f.write(text)
PY
}

# plant_bound_results BYTES: a store file of pending results of the
# stand-in's policy, as many as BYTES hold, in the format's own layout
# (jsoncpp's styled text, no member but the format's): what the program this
# daemon replaces leaves after weeks without the main daemon.
plant_bound_results() {
  mkdir -p -m 0700 "$varopt"
  python3 - "$store" "$1" <<'PY'
import datetime, os, sys, uuid
path, bound = sys.argv[1], int(sys.argv[2])
now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
check = "{11111111-2222-4333-8444-000000000009}"
policy = "{aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa}"
head = '{\n\t"CheckResults" : \n\t[\n'
tail = '\n\t],\n\t"LastPolicyData" : \n\t{\n' \
       '\t\t"PolicyChecks" : \n\t\t[\n\t\t\t{\n\t\t\t\t"CheckType" : 9,\n\t\t\t\t"PolicyCheckID" : "%s"\n' \
       '\t\t\t}\n\t\t],\n\t\t"PolicyVersionID" : "%s"\n\t}\n}\n' % (check, policy)
entries, size, previous, i = [], len(head) + len(tail), None, 0
while True:
    created = now - datetime.timedelta(seconds=100000 - i)
    rid = "{%s}" % uuid.uuid4()
    entry = ['\t\t\t"CheckResultID" : "%s"' % rid,
             '\t\t\t"CheckState" : %d' % (1 + i % 2),
             '\t\t\t"CreatedAt" : "%s"' % created.strftime("%Y%m%dT%H%M%S.%f"),
             '\t\t\t"PolicyCheckID" : "%s"' % check,
             '\t\t\t"PolicyVersionID" : "%s"' % policy]
    if previous:
        entry.append('\t\t\t"PreviousResultID" : "%s"' % previous)
    entry.append('\t\t\t"ReportState" : 0')
    text = "\t\t{\n" + ",\n".join(entry) + "\n\t\t}"
    more = len(text) + (2 if entries else 0)
    if size + more > bound:
        break
    entries.append(text)
    size += more
    previous = rid
    i += 1
fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
with os.fdopen(fd, "w") as f:
    f.write(head + ",\n".join(entries) + tail)
PY
}

# The daemon's log at level 70, which names every result it stores
# ("CheckResult CheckResultID: <id>").
log_results() {
  mkdir -p "$(dirname "$conf")"
  [ -s "$conf" ] || printf 'Quorvantis Global Settings\n# It is not recommended to edit this file manually\n\n\n' > "$conf"
  grep -v '^\[int32\] Monitoring\\Log_Level = ' "$conf" > "$conf.tmp" || true
  printf '[int32] Monitoring\\Log_Level = 70\n' >> "$conf.tmp"
  mv "$conf.tmp" "$conf"
}
made_results() { grep -ao "CheckResult CheckResultID: [0-9a-f-]*" "$log" | sed 's/.*: //'; }

# The stop said it was done only after its final saves: no store was
# written after "Shutdown complete" was logged, the exit line follows that,
# no temporary file of a save is left beside the stores, and every result
# the daemon made and every inventory entry it stored is in its store.
saved_before_done() {
  [ -z "$(ls -A "$varopt" | grep -v '\.json$\|\.lock$')" ] || fail "a save was left unfinished: $(ls -A "$varopt")"
  python3 - "$log" "$varopt" <<'PY' || fail "a store was written after the stop said it was done"
import datetime, glob, os, re, sys
done = None
exit_line = None
for n, line in enumerate(open(sys.argv[1], encoding="utf-8", errors="replace")):
    if done is None and "Shutdown complete" in line:
        done = (n, line)
    elif "Service stopped with exit status 0" in line:
        exit_line = n
if done is None or exit_line is None or exit_line < done[0]:
    print("no exit line after \"Shutdown complete\"")
    sys.exit(1)
stamp = re.match(r"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d+)", done[1]).group(1)
said = datetime.datetime.strptime(stamp, "%Y/%m/%d %H:%M:%S.%f").timestamp()
late = False
for path in glob.glob(os.path.join(sys.argv[2], "*.json")):
    written = os.stat(path).st_mtime
    # The log's stamps are milliseconds; the file's time is finer.
    if written > said + 0.001:
        print("%s written %.3f s after \"Shutdown complete\"" % (os.path.basename(path), written - said))
        late = True
sys.exit(1 if late else 0)
PY
  local all missing=""
  all=$(for f in $all_stores; do entries "$f" any; done)
  for id in $(made_results) $(stored_inventory); do
    grep -qx "$id" <<< "$all" || missing="$missing $id"
  done
  [ -z "$missing" ] || fail "what the daemon stored is not in its stores:$missing"
}
stored_inventory() {
  grep -a "AssetTrackingStorage::Handle" "$log" | grep -o "ID {[0-9a-f-]*}" | sed 's/ID {\(.*\)}/\1/'
}

# term_without_link FAULT: the main daemon turns every link away at once
# (FAULT "close") or authenticates the daemon and never answers its
# registration ("initipc"); SIGTERM comes within seconds of the start,
# while the first link is not ready: the daemon stops at once, with what it
# stored in the meantime (the inventory) saved and the results that waited
# in its store kept.
term_without_link() {
  log_results
  plant_results 50 1
  local planted
  planted=$(entries "$store" 0)
  start_standin standin
  case "$1" in
    close) standin_say "close on"; wait_for 10 grep -q "^STANDIN close on" "$work/standin.out" || fail "no fault" ;;
    initipc) standin_say "initipc off"; wait_for 10 grep -q "^STANDIN initipc off" "$work/standin.out" || fail "no fault" ;;
  esac
  start_daemon daemon
  case "$1" in
    close) wait_for 10 grep -saq "Opening local TCP connection" "$log" || fail "the daemon did not try the link" ;;
    initipc) wait_for 10 grep -q "^STANDIN INITIPC UNANSWERED" "$work/standin.out" || fail "the daemon did not register" ;;
  esac
  # The daemon works while the link is not ready: it stores its inventory
  # and, without a link there is no policy, a result saying that the stored
  # check is no longer monitored. Judged after the stop, which comes in any
  # case.
  local working=0
  wait_for 10 grep -saq "AssetTrackingStorage::HandleSoftwareProducts" "$log" &&
    wait_for 10 grep -saq "CheckResult CheckResultID: " "$log" || working=1
  local asked=$(monotonic_seconds)
  stop_daemon
  local took=$(($(monotonic_seconds) - asked))
  [ "$working" -eq 0 ] || fail "no inventory or no result stored while the link was not ready"
  # The stop did not wait for the attempt: it began while the attempt was
  # still held, and the attempt ended with it.
  python3 - "$log" <<'PY' || fail "the stop waited for the connection attempt"
import sys
lines = open(sys.argv[1], encoding="utf-8", errors="replace").read().splitlines()
def first(text):
    return next((n for n, line in enumerate(lines) if text in line), None)
cleanup = first("Performing service specific cleanup")
given_up = first("IPC connection failed")
sys.exit(0 if cleanup is not None and (given_up is None or given_up > cleanup) else 1)
PY
  saved_before_done
  [ -n "$(stored_inventory)" ] || fail "no inventory entry named in the log"
  [ -z "$(grep -Fvx -f <(entries "$store" 0) <<< "$planted")" ] || fail "the waiting results were not kept"
  ! grep -q "STANDIN CONNECTED" "$work/standin.out" || fail "a link became ready"
  no_sanitizer_report || fail "sanitizer report"
  echo "exited ${took} s after SIGTERM (whole seconds, the sanitizer's exit and the load included); in the log:"
  stop_lines
}
# The stop's milestones in the log, with their times.
stop_lines() {
  grep -a "received SIGTERM\|Performing service specific cleanup\|Shutdown(): begin\|Shutdown(): .* saved\|Shutdown complete\|exit status" "$log" |
    sed -E 's/^[0-9/]+ ([0-9:.]+) +[0-9]+ +[0-9]+ [^ ]* +/  \1 /; s/int qvpelmoraservicebase::ServiceWrapper::Run[^:]*: //' | cut -c1-110
}

case "$scenario" in
  start)
    start_standin standin
    start_daemon daemon
    wait_for 15 grep -q "STANDIN CONNECTED" "$work/standin.out" || fail "no handshake"
    for check in memory process disk; do
      wait_for 20 results_for "$check" standin || fail "no result of the $check check"
    done
    wait_for 10 bash -c "[ -s '$store' ] && grep -q '\"ReportState\" : 1' '$store'" ||
      fail "the store file does not record reported results"
    grep -aq "MonitoringController::UpdateRegistration(): success" "$log" || fail "no online registration"
    # The lines written before the logger's set-up are in the service's log,
    # not in a file of the general names.
    [ ! -e "$state/opt/bin/logfiles/Pelmora_Logfile.log" ] || fail "early lines went to a stray Pelmora_Logfile.log"
    grep -aq "Logger started." "$log" || fail "the run's first lines are not in the log"
    # The measured values, named and in their units.
    grep -Eq "RESULT .* check=memory state=ok type=111 total=[0-9]+ MiB available=[0-9]+ MiB" "$work/standin.out" ||
      fail "the memory result does not read total and available MiB"
    grep -Eq "RESULT .* check=disk state=ok type=112 free=[0-9]+% of [0-9]+ MiB on /" "$work/standin.out" ||
      fail "the disk result is no measurement of /"
    stop_daemon
    grep -q "STANDIN POLICY LINE WRITTEN" "$work/standin.out" || fail "the stand-in wrote no policy line"
    grep -q '^\[.....\] Monitoring\\MonitoringServiceRegistered = 1$' "$conf" ||
      fail "the daemon did not save its settings after the policy line was written"
    policy_line_kept || fail "the main daemon's policy line is gone from its global configuration"
    no_sanitizer_report || fail "sanitizer report"
    ;;

  crash)
    ns_args=(--hide /usr/bin/bzip2 --hide /bin/bzip2)
    start_standin standin
    start_daemon daemon
    wait_for 15 grep -q "STANDIN CONNECTED" "$work/standin.out" || fail "no handshake"
    # The handshake may come while the daemon's start is still running: the
    # crash lines must reach the log from then on.
    kill -SEGV "$daemon_pid"
    wait_for 250 bash -c "! kill -0 $daemon_pid 2>/dev/null" || fail "the daemon did not end after SIGSEGV"
    wait "$runner_pid"; status=$?
    runner_pid=""
    [ "$status" -eq $((128 + 11)) ] || fail "exit status $status after SIGSEGV, not the signal's"
    folder=$(dirname "$log")
    stack=$(ls "$folder"/PelmoraMonitoring_*.stack 2>/dev/null)
    [ -n "$stack" ] || fail "no stack dump in the log folder"
    grep -aq "Crash: stack dump has been written at '.*/$(basename "$stack")'" "$log" || fail "the stack dump is not logged"
    # The export list keeps the daemon's own functions named in the dump.
    grep -aq "qvsystem12CrashHandler" "$stack" || fail "the stack dump names none of the daemon's functions"
    core=$(ls "$folder"/PelmoraMonitoring_*.core* 2>/dev/null)
    [ -n "$core" ] || fail "no core file in the log folder"
    grep -aq "Crash: Coredump has been written at '.*/$(basename "$core")'" "$log" || fail "the core file is not logged"
    [ "$(stat -c %a "$core")" = 600 ] || fail "core file mode $(stat -c %a "$core")"
    case "$core" in
      *.bz2) bzip2 -dc "$core" > "$work/core" || fail "the core does not decompress" ;;
      *.gz) gzip -dc "$core" > "$work/core" || fail "the core does not decompress" ;;
      *) cp "$core" "$work/core" ;;
    esac
    # Taken whole first: with pipefail, grep -q leaving early would end
    # readelf by SIGPIPE and fail a good core.
    elf=$(readelf -h -n "$work/core" 2>&1)
    grep -q "CORE (Core file)" <<< "$elf" || fail "readelf does not take the core"
    ;;

  restart)
    start_standin standin
    standin_say "ack off"
    start_daemon daemon1
    wait_for 20 grep -q "REPORT UNANSWERED" "$work/standin.out" || fail "no report reached the stand-in"
    wait_for 20 bash -c "[ -s '$store' ] && [ \$(grep -c '\"CheckResultID\"' '$store') -ge 3 ]" ||
      fail "fewer than three results stored"
    pending=$(stored_ids 0)
    [ -n "$pending" ] || fail "no pending result in the store"
    kill -KILL "$daemon_pid"
    wait "$runner_pid" 2>/dev/null; runner_pid=""
    standin_say "ack on"
    start_daemon daemon2
    for id in $pending; do
      wait_for 30 grep -q "RESULT .* id=$id " "$work/standin.out" || fail "stored result $id not reported after the restart"
    done
    stop_daemon
    [ -z "$(stored_ids 0 | grep -F -x -f <(echo "$pending"))" ] || fail "results still pending in the store"
    policy_line_kept || fail "the main daemon's policy line is gone from its global configuration"
    no_sanitizer_report || fail "sanitizer report"
    ;;

  reconnect)
    start_standin standin1
    standin_say "ack off"
    start_daemon daemon
    wait_for 20 grep -q "REPORT UNANSWERED" "$work/standin1.out" || fail "no report reached the stand-in"
    first_port=$port
    stop_standin
    wait_for 10 grep -aq "InterProcessWrapper::HandleIpcClosed(): IPC Connection closed" "$log" ||
      fail "the daemon did not notice the lost link"
    sleep 2
    start_standin standin2 --port "$first_port"
    wait_for 20 grep -q "STANDIN CONNECTED" "$work/standin2.out" || fail "the daemon did not reconnect"
    for check in memory process; do
      wait_for 30 results_for "$check" standin2 || fail "the pending $check result was not reported after the reconnect"
    done
    stop_daemon
    no_sanitizer_report || fail "sanitizer report"
    ;;

  stallpeer)
    # A main daemon that keeps the link open and stops reading while it
    # asks for answers: the link is closed at its bound, and every stored
    # result reaches the main daemon over the next link.
    start_standin standin
    standin_say "ack off"
    start_daemon daemon
    wait_for 20 grep -q "REPORT UNANSWERED" "$work/standin.out" || fail "no report reached the stand-in"
    wait_for 20 bash -c "[ -s '$store' ] && [ \$(grep -c '\"CheckResultID\"' '$store') -ge 2 ]" ||
      fail "fewer than two results stored"
    pending=$(stored_ids 0)
    [ -n "$pending" ] || fail "no pending result in the store"
    standin_say stall
    # The answers pass the queue's bound, or the frame being written its
    # deadline, whichever comes first.
    wait_for 120 grep -aq "which is not reading; closing the link\|has taken no frame for" "$log" ||
      fail "the link to a main daemon that stopped reading was not closed"
    # Some 100,000 requests, logged within the rate limit.
    [ "$(count "Received Control_InitIPC processtype=1" "$log")" -lt 1000 ] || fail "each flooded request was logged"
    standin_say "ack on"
    standin_say resume
    wait_for 30 bash -c "[ \$(grep -c 'STANDIN CONNECTED' '$work/standin.out') -ge 2 ]" ||
      fail "the daemon did not connect again"
    for id in $pending; do
      wait_for 60 grep -q "RESULT .* id=$id " "$work/standin.out" || fail "stored result $id not reported on the next link"
    done
    stop_daemon
    no_sanitizer_report || fail "sanitizer report"
    ;;

  floodnoinit)
    # The main daemon authenticates the daemon, never answers its
    # registration and sends commands of 1 MiB as fast as the daemon reads
    # them, link after link. Each link is read only up to the bound of the
    # commands that wait for the registration (16 MiB), one command past it
    # and the link's read-ahead: its init time-out names the bytes it
    # received. The held commands go with their link; once the main daemon
    # answers, a link registers and results arrive.
    start_standin standin
    standin_say "initipc off"
    standin_say "flood on"
    wait_for 10 grep -q "^STANDIN flood on" "$work/standin.out" || fail "no fault"
    start_daemon daemon
    wait_for 90 bash -c "[ \$(grep -ac 'Init-IPC timed out (state: 2' '$log') -ge 3 ]" ||
      fail "fewer than three flooded links timed out"
    [ "$(count "^STANDIN FLOOD$" "$work/standin.out")" -ge 3 ] || fail "fewer than three links flooded"
    grep -aq "the link is read no further until they are taken" "$log" || fail "reading did not stop at the bound"
    grep -aq "received command(s) holding [0-9]* bytes of a link that is gone" "$log" ||
      fail "the held commands did not go with their link"
    received=$(grep -ao "Init-IPC timed out (state: 2, send: [0-9]*, rec: [0-9]*" "$log" | sed 's/.*rec: //')
    for bytes in $received; do
      [ "$bytes" -lt $((24 * 1024 * 1024)) ] || fail "a flooded link received $bytes bytes"
    done
    kill -0 "$daemon_pid" || fail "the daemon died"
    standin_say "flood off"
    standin_say "initipc on"
    wait_for 60 grep -q "STANDIN CONNECTED" "$work/standin.out" || fail "no link registered after the flood"
    wait_for 30 results_for memory standin || fail "no result after the flood"
    stop_daemon
    no_sanitizer_report || fail "sanitizer report"
    echo "bytes the flooded links received:" $received
    ;;

  latepeer)
    # A free port: the one a first stand-in got, closed again.
    start_standin probe
    free_port=$port
    stop_standin
    start_daemon daemon
    wait_for 15 grep -aq "Unable to establish a connection to the Quorvantis service." "$log" ||
      fail "no line about the missing main daemon"
    start_standin standin --port "$free_port"
    wait_for 20 grep -q "STANDIN CONNECTED" "$work/standin.out" || fail "the daemon did not connect later"
    wait_for 20 results_for memory standin || fail "no result after the late connection"
    stop_daemon
    no_sanitizer_report || fail "sanitizer report"
    ;;

  badinput)
    start_standin standin
    start_daemon daemon
    wait_for 20 results_for memory standin || fail "no first result"
    standin_say unexpected
    wait_for 10 grep -aq "not handled" "$log" || fail "the unhandled class-3 command was not logged"
    standin_say bad
    # A malformed frame ends the link; the daemon connects again.
    wait_for 20 bash -c "[ \$(grep -c 'STANDIN CONNECTED' '$work/standin.out') -ge 2 ]" ||
      fail "the daemon did not come back after malformed input"
    kill -0 "$daemon_pid" || fail "the daemon died"
    stop_daemon
    no_sanitizer_report || fail "sanitizer report"
    ;;

  checknow)
    start_standin standin
    start_daemon daemon
    wait_for 20 results_for memory standin || fail "no first result"
    standin_say checknow
    wait_for 25 grep -q "CHECKNOW ANSWERED result=0" "$work/standin.out" || fail "check now was not answered with 0"
    wait_for 10 grep -aq "Starting Check Now" "$log" || fail "no \"Starting Check Now\" in the log"
    # The same through the second managed-device protocol (answered in its
    # envelope, and a second check-now run starts).
    standin_say mdv2checknow
    wait_for 10 grep -q "MDV2 CHECKNOW ANSWERED result=0" "$work/standin.out" || fail "MDv2 check now was not answered with 0"
    wait_for 10 bash -c "[ \$(grep -ac 'Starting Check Now' '$log') -ge 2 ]" || fail "no check-now run after the MDv2 command"
    stop_daemon
    no_sanitizer_report || fail "sanitizer report"
    ;;

  authconstants)
    # Constants other than the built-in ones, in the settings file and at
    # the main daemon: only a daemon that reads them gets through.
    a=00112233445566778899aabbccddeeff
    b=f0e1d2c3b4a5968778695a4b3c2d1e0f
    mkdir -p "$(dirname "$conf")"
    printf 'Quorvantis Global Settings\n# It is not recommended to edit this file manually\n\n\n' > "$conf"
    printf '[bin  ] Monitoring\\IPC_AuthServiceConstant = %s\n' "$a" >> "$conf"
    printf '[bin  ] Monitoring\\IPC_AuthClientConstant = %s\n' "$b" >> "$conf"
    start_standin standin --auth-service-constant "$a" --auth-client-constant "$b"
    start_daemon daemon
    wait_for 15 grep -q "STANDIN CONNECTED" "$work/standin.out" || fail "no handshake with the file's constants"
    wait_for 20 results_for memory standin || fail "no result over the link"
    stop_daemon
    grep -q "IPC_AuthServiceConstant = $a" "$conf" || fail "the constants are gone from the settings file"
    no_sanitizer_report || fail "sanitizer report"
    ;;

  secondinstance)
    start_standin standin
    start_daemon daemon
    wait_for 20 results_for memory standin || fail "no first result"
    first_pid=$daemon_pid
    first_runner=$runner_pid
    # A second start on the same stores and log, in the foreground and
    # detaching: both end at once with a failure status the starter sees.
    for mode in -f -d; do
      timeout 45 "$ns" --state "$state" --port "$port" --private-x11 -- "$daemon_bin" "$mode" > "$work/daemon-second$mode.out" 2>&1
      status=$?
      [ "$status" -eq 1 ] || fail "the second instance ($mode) ended with status $status, not 1"
      grep -q "another instance (process $first_pid) is running on the same stores" "$work/daemon-second$mode.out" ||
        fail "the second instance ($mode) did not say why it ends"
    done
    # A hard-link copy of the store folder, as a snapshot backup makes it
    # while the daemon runs, gives the running instance's lock file a second
    # name: it is still that instance's, and a start is refused.
    cp -al "$varopt" "$state/varopt/backup.0" || fail "no hard-link copy of the store folder"
    [ "$(stat -c %h "$varopt/PelmoraMonitoring.lock")" -eq 2 ] || fail "the copy did not link the lock file"
    timeout 45 "$ns" --state "$state" --port "$port" --private-x11 -- "$daemon_bin" -f > "$work/daemon-second-copy.out" 2>&1
    status=$?
    [ "$status" -eq 1 ] || fail "a start beside a hard-link copy of the store folder ended with status $status, not 1"
    grep -q "another instance (process $first_pid) is running on the same stores" "$work/daemon-second-copy.out" ||
      fail "a start beside a hard-link copy of the store folder did not say why it ends"
    [ "$(count "another instance of the service (process $first_pid) holds" "$log")" -eq 3 ] ||
      fail "the refusals are not in the log"
    kill -0 "$first_pid" || fail "the first instance died"
    # The first instance works on: it connects again after a dropped link.
    standin_say drop
    wait_for 20 bash -c "[ \$(grep -c 'STANDIN CONNECTED' '$work/standin.out') -ge 2 ]" ||
      fail "the first instance did not connect again"
    daemon_pid=$first_pid
    runner_pid=$first_runner
    stop_daemon
    # The lock file still has its second name in the copy: a start replaces
    # it, which needs the store folder's own lock. While another process
    # holds that, whether another instance runs is not known: refused.
    # One process holds it (the lock is on its descriptor), so killing it
    # lets go.
    bash -c 'exec 9< "$1" && flock -x 9 && exec sleep 300' folder-holder "$varopt" &
    folder_holder=$!
    helper_pids="$helper_pids $folder_holder"
    wait_for 10 bash -c "! flock -n '$varopt' true" || fail "the store folder's lock was not taken"
    timeout 45 "$ns" --state "$state" --port "$port" --private-x11 -- "$daemon_bin" -f > "$work/daemon-folder-held.out" 2>&1
    status=$?
    [ "$status" -eq 1 ] || fail "a start while the store folder's lock is held ended with status $status, not 1"
    grep -q "is locked by another process" "$work/daemon-folder-held.out" ||
      fail "a start while the store folder's lock is held did not say why it ends"
    kill "$folder_holder"; wait "$folder_holder" 2>/dev/null
    # A clean stop leaves no lock behind: the next start runs, and gives the
    # lock file a name of its own.
    start_daemon daemon3
    wait_for 20 bash -c "[ \$(grep -c 'STANDIN CONNECTED' '$work/standin.out') -ge 3 ]" ||
      fail "a start after the first instance stopped did not run"
    [ "$(stat -c %h "$varopt/PelmoraMonitoring.lock")" -eq 1 ] || fail "the lock file still has a second name"
    grep -aq "PelmoraMonitoring.lock was no lock file of the service's own" "$log" ||
      fail "the replaced lock file is not logged"
    stop_daemon
    no_sanitizer_report || fail "sanitizer report"
    ;;

  allroads)
    start_system_bus
    start_standin standin --authority-bus-name "$authority_name" --authority-token "$authority_token"
    start_daemon daemon
    wait_for 15 grep -q "STANDIN CONNECTED" "$work/standin.out" || fail "no handshake"
    # The session query: the daemon asks logind for the session of its own
    # process (the fake one answers with "e2e", whose tree it runs in) and
    # registers with that session: a text session without a VT is a
    # terminal session whose id is the CRC-32 of logind's session id.
    grep -q "GetSessionByPID $daemon_pid$" "$work/bus/logind.out" || fail "the daemon did not ask logind for its session"
    grep -Eq "^SESSION pid=$daemon_pid session=$(crc32 e2e)$" "$work/standin.out" ||
      fail "the daemon registered with another session: $(grep '^SESSION' "$work/standin.out")"
    for check in memory process disk; do
      wait_for 20 results_for "$check" standin || fail "no result of the $check check"
    done
    # The inventory from the real tools: all three kinds, the packages as
    # dpkg knows them, the hardware as lshw sees it.
    for kind in system hardware software; do
      wait_for 60 grep -q "^ASSET .* kind=$kind " "$work/standin.out" || fail "no $kind inventory report"
    done
    packages=$(grep -m1 "^ASSET .* kind=software " "$work/standin.out" | sed 's/.*packages=//')
    # Every state but not-installed (n) and config-files (c) leaves the
    # package's files on the machine.
    installed=$(dpkg-query -W -f='${db:Status-Abbrev}\n' | grep -c '^.[^nc]')
    [ "$packages" -gt 0 ] && [ "$packages" -le "$installed" ] ||
      fail "the software report lists $packages packages, dpkg has $installed with their files on the machine"
    grep -Eq "^ASSET .* kind=hardware cpus=[1-9][0-9]* " "$work/standin.out" || fail "the hardware report has no CPU"
    # Statistics: the configuration arrives over the configuration hub, the
    # start event follows; a changed configuration sends it again.
    wait_for 20 grep -q "^CONFIG feature=1 registered" "$work/standin.out" || fail "no statistics registration"
    wait_for 40 grep -q "^STATS 1 event=PMR/MON/STRT/STAT " "$work/standin.out" || fail "no start statistics"
    standin_say statsconfig
    wait_for 40 grep -q "^STATS 2 event=PMR/MON/STRT/STAT " "$work/standin.out" ||
      fail "no statistics after a changed configuration"
    # Check now over both managed-device channels.
    standin_say checknow
    wait_for 25 grep -q "CHECKNOW ANSWERED result=0" "$work/standin.out" || fail "check now was not answered with 0"
    standin_say mdv2checknow
    wait_for 25 grep -q "MDV2 CHECKNOW ANSWERED result=0" "$work/standin.out" || fail "MDv2 check now was not answered with 0"
    wait_for 10 bash -c "[ \$(grep -ac 'Starting Check Now' '$log') -ge 2 ]" || fail "not two check-now runs"
    # Nothing pending in any store before the stop.
    wait_for 30 nothing_pending ||
      fail "still pending: $(pending_anywhere | tr '\n' ' ')"
    stop_daemon
    [ -z "$(pending_anywhere)" ] || fail "pending after the stop: $(pending_anywhere | tr '\n' ' ')"
    for f in $all_stores; do
      [ -n "$(entries "$f" any)" ] || fail "$(basename "$f") is empty"
    done
    stop_standin
    grep -q "^STANDIN STOPPED .* repeats=0$" "$work/standin.out" || fail "something arrived twice: $(repeats "$work/standin.out")"
    # One start event for the start and one for the changed configuration:
    # a renewed registration answered with the same configuration sends
    # none (two such events may differ only in their run times).
    starts=$(grep -c "^\(STATS [0-9]*\|REPEAT statistics\) event=PMR/MON/STRT/STAT " "$work/standin.out" || true)
    [ "$starts" -eq 2 ] || fail "$starts start statistics events, not one for the start and one for the change"
    no_sanitizer_report || fail "sanitizer report"
    # The external address the main daemon answers goes back as the
    # device's address report.
    grep -q "^IPADDRESS REPORTED address=203.0.113.10$" "$work/standin.out" || fail "the external address was not reported"
    # Nothing in this run is a fault: no warning or error line (levels 300
    # and 400, marked "!! " and "!!!") in the daemon's log.
    ! grep -aE '^[0-9/]+ [0-9:.]+ +[0-9]+ +[0-9]+ [^ ]*!!' "$log" || fail "a healthy run logged errors"
    grep "^SESSION\|^ASSET\|^STATS\|^IPADDRESS\|^STANDIN STOPPED" "$work/standin.out"
    ;;

  killsave)
    start_standin standin
    # Inventory saves: several starts killed at random moments of the first
    # inventory run (collection, store saves, reports left unanswered).
    standin_say "ack off"
    for round in 1 2 3 4; do
      start_daemon "daemon-kill$round"
      wait_for 15 bash -c "[ \$(grep -c 'STANDIN CONNECTED' '$work/standin.out') -ge $round ]" || fail "no handshake"
      sleep "$(python3 -c 'import random; print(round(random.uniform(0.5, 6), 2))')"
      kill -KILL "$daemon_pid"
      wait "$runner_pid" 2>/dev/null; runner_pid=""
    done
    # Result drain: reports unanswered until some results wait, then the
    # stand-in answers and the daemon is killed as the first arrives.
    start_daemon daemon-pending
    wait_for 60 bash -c "[ -s '$store' ] && [ \$(grep -c '\"CheckResultID\"' '$store') -ge 3 ]" ||
      fail "fewer than three results stored"
    kill -KILL "$daemon_pid"; wait "$runner_pid" 2>/dev/null; runner_pid=""
    pending_before=$(pending_anywhere)
    [ -n "$pending_before" ] || fail "nothing pending before the drain"
    standin_say "ack on"
    start_daemon daemon-drain
    wait_for 30 grep -q "^RESULT \|^ASSET " "$work/standin.out" || fail "the drain did not start"
    kill -KILL "$daemon_pid"; wait "$runner_pid" 2>/dev/null; runner_pid=""
    # What the daemon had recorded as delivered when it died.
    reported_at_kill=$(for f in $all_stores; do entries "$f" 1; done)
    for f in $all_stores; do
      python3 -c 'import json, sys; json.load(open(sys.argv[1]))' "$f" 2>/dev/null || [ ! -e "$f" ] ||
        fail "$(basename "$f") does not parse after kill -9"
    done
    # Whole listings into grep: under pipefail an early "grep -q" could let
    # the writer die of SIGPIPE and turn a match into a miss.
    grep -q corrupt <<< "$(ls "$varopt")" && fail "a store was moved aside as corrupt: $(ls "$varopt")"
    start_daemon daemon-final
    for id in $pending_before; do
      wait_for 60 grep -q " id=$id " "$work/standin.out" || fail "pending entry $id was never delivered"
    done
    wait_for 30 nothing_pending ||
      fail "still pending: $(pending_anywhere | tr '\n' ' ')"
    stop_daemon
    # A repeat is allowed only for an entry whose delivery the daemon had
    # not yet recorded when it was killed.
    for id in $(repeats "$work/standin.out" | grep -o "id=[0-9a-f-]*" | sed 's/id=//'); do
      ! grep -qx "$id" <<< "$reported_at_kill" || fail "$id was sent again although recorded as delivered"
    done
    no_sanitizer_report || fail "sanitizer report"
    echo "delivered: $(arrived "$work/standin.out" | sort -u | wc -l) entries, repeats: $(repeats "$work/standin.out" | wc -l)"
    ;;

  killrounds)
    # kill -9 at random moments over a run of starts: some with the main
    # daemon answering, some leaving reports unanswered, some with the link
    # down from the start or lost during the run, some during the drain of a
    # large backlog; then one run with the link up until nothing is pending.
    # Every result the store had written when the daemon was killed must
    # reach the main daemon, and none more often than the bound allows.
    #
    # Written: the daemon's log (level 50) names each result the store
    # takes with its place in the order of entry, and each write of the
    # store file that ended with the place of the last result it holds. A
    # result is due when a write that ended before the kill holds it, i.e.
    # it was made before that write began; so is every result seen in a
    # store between the runs, every result of the backlogs planted there,
    # and every result of the last run, which ends with a stop. A result
    # made after the start of the last write that ended before its kill may
    # be lost with the kill: the figures list those apart.
    #
    # The bound: a kill may send again what the main daemon had acknowledged
    # and the store had not yet recorded. The store appends each outcome to
    # its outcome record before the next report starts (its file takes
    # them in batches): a kill repeats at most the report in flight
    # (QV_E2E_REPEATS_PER_KILL overrides it).
    repeats_per_kill=${QV_E2E_REPEATS_PER_KILL:-1}
    # A backlog planted before a drain round (QV_E2E_BACKLOG overrides it:
    # the shipped build drains 3,000 in about a second, so a kill lands in
    # the middle of a drain only with one of tens of thousands).
    backlog=${QV_E2E_BACKLOG:-3000}
    py=/usr/bin/python3
    # QV_E2E_SEED replays a run's rounds (modes and moments).
    seed=${QV_E2E_SEED:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}
    echo "killrounds: seed $seed (QV_E2E_SEED=$seed replays these rounds)"
    # One line a round: the mode and the moment of the kill in ms after the
    # start (after the drain's first result; for the first round, after the
    # first result in the store file); "lost" adds when the link goes. Up to
    # 7 s: a sanitizer build makes its first results some 4 s after start.
    "$py" - "$seed" > "$work/plan" <<'PY'
import random, sys
rng = random.Random(int(sys.argv[1]))
modes = ["up", "ackoff", "down", "lost", "drain", "drain", "drain"]
modes += [rng.choice(["up", "ackoff", "down", "lost"]) for _ in range(rng.randint(1, 3))]
rng.shuffle(modes)
# The first start makes the result a backlog is copied from.
for mode in ["first"] + modes:
    if mode in ("drain", "first"):
        print(mode, rng.randint(100, 3000))
    elif mode == "lost":
        kill = rng.randint(200, 7000)
        print(mode, kill, rng.randint(100, kill - 100))
    else:
        print(mode, rng.randint(100, 7000))
PY
    cat "$work/plan"
    # Level 50 names each result the store takes; the log must not be cut
    # by a size rotation, or results made would go uncounted.
    mkdir -p "$(dirname "$conf")" "$(dirname "$log")"
    printf 'Quorvantis Global Settings\n# It is not recommended to edit this file manually\n\n\n' > "$conf"
    printf '[int32] Monitoring\\Log_Level = 50\n[int32] Monitoring\\MaxPelmoraLogfileSize = 2000\n' >> "$conf"
    : > "$log"
    # Results in every run, the link up or down: a process check on a
    # program of this test that runs in every other round, so its state
    # changes at each start. Each stand-in delivers a policy of checks with
    # new ids, whose first results are new too. No CPU check: its state
    # would change with the machine's load at any moment.
    marker="qvkr$$"
    cp /bin/sleep "$work/$marker"
    marker_pid=""
    policy_for() {
      local n common='"EMailAccount":[],"Platform":[3]'
      n=$(printf '%04d' "$1")
      # policy_check ID-DIGIT TYPE CONFIGURATION
      policy_check() {
        printf '{"CheckID":"1111%s-2222-4333-8444-00000000000%s","CheckType":%s,%s,"Configuration":%s}' \
          "$n" "$1" "$2" "$common" "$3"
      }
      { printf '['
        policy_check 2 2 '{"Drive":"/","Unit":"MB","Space":1}'; printf ','
        policy_check 9 9 '{"MinimumAvailable":1}'; printf ','
        policy_check 3 10 '{"Process":"PelmoraMonitoring","AlertOnRunning":false}'; printf ','
        policy_check 4 10 "{\"Process\":\"$marker\",\"AlertOnRunning\":true}"
        printf ']\n'
      } > "$work/checks-$1.json"
    }
    # A free port for every stand-in of the run: the one a first stand-in
    # got.
    start_standin probe
    stop_standin
    the_port=$port
    : > "$work/kills"
    : > "$work/log-offsets"
    : > "$work/planted"
    # After each kill: the ids the store file holds (results made that the
    # log may not name) and those it or its outcome record beside it
    # records as reported; prints the number pending.
    store_snapshot() {
      "$py" - "$store" "$1" "$work/seen" "$work/recorded" <<'PY'
import json, os, sys
store, run, seen, recorded = sys.argv[1:5]
results = []
if os.path.exists(store):
    with open(store) as f:
        results = json.load(f).get("CheckResults", [])
# "{id} N" lines: the outcomes the file does not hold yet.
outcomes = {}
record = os.path.join(os.path.dirname(store), "CheckResultStorage.outcomes")
if os.path.exists(record):
    for line in open(record):
        parts = line.split()
        if len(parts) == 2:
            outcomes[parts[0].strip("{}").lower()] = int(parts[1])
def state_of(r):
    state = r.get("ReportState", 0)
    return outcomes.get(r["CheckResultID"].strip("{}").lower(), state) if state == 0 else state
def ids(state):
    return [r["CheckResultID"].strip("{}").lower() for r in results
            if state is None or state_of(r) == state]
with open(seen, "a") as f:
    f.writelines("%s %s\n" % (run, i) for i in ids(None))
with open(recorded, "a") as f:
    f.writelines("%s %s\n" % (run, i) for i in ids(1))
print(len(ids(0)))
PY
    }
    # plant_backlog COUNT: pending copies of a real result of the store,
    # with fresh ids, after every entry it holds; prints their ids.
    plant_backlog() {
      "$py" - "$store" "$1" <<'PY' || fail "no backlog planted"
import copy, json, sys, uuid
path, count = sys.argv[1], int(sys.argv[2])
with open(path) as f:
    data = json.load(f)
results = data["CheckResults"]
template = results[-1]
sequence = max(r.get("Sequence", 0) for r in results)
for i in range(count):
    entry = copy.deepcopy(template)
    entry.pop("PreviousResultID", None)
    entry["CheckResultID"] = "{%s}" % uuid.uuid4()
    entry["ReportState"] = 0
    entry["Sequence"] = sequence + 1 + i
    results.append(entry)
with open(path + ".plant", "w") as f:
    json.dump(data, f, indent="\t")
for entry in results[-count:]:
    print(entry["CheckResultID"].strip("{}").lower())
PY
      mv "$store.plant" "$store"
    }
    now_ms() { monotonic_ms; }
    # sleep_until MS: sleeps until the clock (now_ms) says MS.
    sleep_until() {
      local left=$(($1 - $(now_ms)))
      [ "$left" -gt 0 ] && sleep "$(printf '%d.%03d' $((left / 1000)) $((left % 1000)))"
      return 0
    }
    store_holds_results() { [ -n "$(entries "$store" any)" ]; }
    pending=0
    round=0
    while read -r mode moment lose_at; do
      round=$((round + 1))
      name="r$round"
      if [ "$mode" = drain ] && [ "$pending" -lt $((backlog / 3)) ]; then
        [ -s "$store" ] || fail "no store to copy a backlog from before round $round"
        plant_backlog "$backlog" >> "$work/planted"
      fi
      if [ $((round % 2)) -eq 1 ]; then
        "$work/$marker" 3600 &
        marker_pid=$!
        helper_pids="$helper_pids $marker_pid"
      elif [ -n "$marker_pid" ]; then
        kill "$marker_pid"; wait "$marker_pid" 2>/dev/null
        helper_pids=${helper_pids/ $marker_pid/}
        marker_pid=""
      fi
      standin_pid=""
      if [ "$mode" != down ]; then
        policy_for "$round"
        start_standin "standin-$name" --port "$the_port" --checks-file "$work/checks-$round.json"
        [ "$mode" = ackoff ] && standin_say "ack off"
      fi
      port=$the_port
      stat -c %s "$log" >> "$work/log-offsets"
      start_daemon "daemon-$name"
      started=$(now_ms)
      case "$mode" in
        drain)
          wait_for 60 grep -q "^RESULT " "$work/standin-$name.out" || fail "round $round: the drain did not start"
          sleep_until $(($(now_ms) + moment))
          ;;
        first)
          wait_for 60 store_holds_results || fail "round $round: no result reached the store file"
          sleep_until $(($(now_ms) + moment))
          ;;
        lost)
          sleep_until $((started + lose_at))
          stop_standin
          sleep_until $((started + moment))
          ;;
        *)
          sleep_until $((started + moment))
          ;;
      esac
      kill_time=$(date '+%Y/%m/%d %H:%M:%S.%N')
      lived=$(($(now_ms) - started))
      kill -KILL "$daemon_pid"
      wait "$runner_pid" 2>/dev/null; runner_pid=""
      echo "$round $mode $kill_time" >> "$work/kills"
      [ -z "$standin_pid" ] || stop_standin
      pending=$(store_snapshot "$round") || fail "round $round: the store does not parse after kill -9"
      echo "round $round ($mode): killed $lived ms after the start, $pending pending in the store"
    done < "$work/plan"
    rounds=$round
    grep -q corrupt <<< "$(ls "$varopt")" && fail "a store was moved aside as corrupt: $(ls "$varopt")"
    # The last run: the link up until nothing is pending in any store. It
    # fails only when the drain stops moving.
    policy_for $((rounds + 1))
    start_standin standin-final --port "$the_port" --checks-file "$work/checks-$((rounds + 1)).json"
    stat -c %s "$log" >> "$work/log-offsets"
    start_daemon daemon-final
    drained() {
      local last="" now still idle=0
      while :; do
        still=$(pending_anywhere | wc -l)
        [ "$still" -eq 0 ] && return 0
        now="$still $(wc -l < "$work/standin-final.out")"
        if [ "$now" = "$last" ]; then
          idle=$((idle + 1))
          [ "$idle" -ge $((60 * ${QV_E2E_SLACK:-3})) ] && return 1
        else
          idle=0
        fi
        last=$now
        sleep 1
      done
    }
    drained || fail "the drain stopped with $(pending_anywhere | wc -l) entries pending"
    stop_daemon
    [ -z "$(pending_anywhere)" ] || fail "pending after the stop: $(pending_anywhere | wc -l) entries"
    stop_standin
    no_sanitizer_report || fail "sanitizer report"
    "$py" - "$work" "$log" "$rounds" "$repeats_per_kill" > "$work/figures" <<'PY'
import datetime, re, sys
work, log, rounds, per_kill = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
def when(text):
    return datetime.datetime.strptime(text[:26], "%Y/%m/%d %H:%M:%S.%f")
offsets = [int(line) for line in open(work + "/log-offsets")]
kills, modes = {}, {}
for line in open(work + "/kills"):
    number, mode, day, clock = line.split()
    kills[int(number)] = when(day + " " + clock)
    modes[int(number)] = mode
with open(log, "rb") as f:
    text = f.read()
if len(text) < offsets[-1]:
    sys.exit("the log is shorter than before the last start: it was rotated, results made went uncounted")
def run_of(at):
    return sum(1 for offset in offsets if offset <= at)
# Results made: the run (1..rounds, rounds + 1 the last), the time the store
# took each and its place in the order of entry of that run.
made = {}
pattern = re.compile(rb"^(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d+) "
                     rb".*\(\): CheckResult CheckResultID: ([0-9a-f-]{36})[^\n]*, entered as number (\d+)$", re.M)
for m in pattern.finditer(text):
    made.setdefault(m.group(2).decode(), (run_of(m.start()), when(m.group(1).decode()), int(m.group(3))))
# The writes of the store file that ended: per run, the place in the order
# of the last result the last of them holds.
written = {}
pattern = re.compile(rb"^\S+ \S+ .*\(\): CheckResultStorage\.json written: (\d+) results, "
                     rb"the last entered as number (\d+)$", re.M)
for m in pattern.finditer(text):
    run = run_of(m.start())
    written[run] = max(written.get(run, 0), int(m.group(2)))
planted = set(open(work + "/planted").read().split())
seen, recorded = {}, {}
for line in open(work + "/seen"):
    number, rid = line.split()
    seen.setdefault(rid, int(number))
for line in open(work + "/recorded"):
    number, rid = line.split()
    recorded.setdefault(int(number), set()).add(rid)
# What reached the main daemon, run by run; a repeat is charged to the kill
# that ended the run in which the main daemon had acknowledged it before.
arrival = re.compile(r"^(?:RESULT|REPEAT result) \d+ id=([0-9a-f-]{36}) ")
last_run, acked = {}, {}
charged = {k: 0 for k in range(1, rounds + 2)}
arrivals = repeats = 0
for run in range(1, rounds + 2):
    name = "final" if run == rounds + 1 else "r%d" % run
    try:
        lines = open("%s/standin-%s.out" % (work, name)).read().splitlines()
    except FileNotFoundError:
        continue
    for line in lines:
        m = arrival.match(line)
        if not m:
            continue
        rid = m.group(1)
        arrivals += 1
        if rid in last_run:
            repeats += 1
            charged[last_run[rid]] += 1
        last_run[rid] = run
        acked.setdefault(run, set()).add(rid)
expected = set(made) | planted | set(seen)
missing = sorted(expected - set(last_run))
# Due: held by a write that ended before the kill, seen in a store, planted,
# or made in the last run.
def due(rid):
    if rid in seen or rid in planted or rid not in made:
        return True
    run, _, number = made[rid]
    return run not in kills or number <= written.get(run, 0)
unwritten, lost = [], []
for rid in missing:
    run, at, _ = made.get(rid, (seen.get(rid), None, None))
    age = (kills[run] - at).total_seconds() * 1000 if at and run in kills else None
    (lost if due(rid) else unwritten).append((rid, run, modes.get(run, "last"), age))
print("rounds: %d starts killed, then one run to the end" % rounds)
print("results made: %d named by the log, %d planted as backlog, %d more seen only in a store; %d in all"
      % (len(made), len(planted), len(set(seen) - set(made) - planted), len(expected)))
print("reported: %d distinct, %d arrivals, %d repeats (bound %d a kill)" % (len(last_run), arrivals, repeats, per_kill))
for k in range(1, rounds + 1):
    note = ""
    if modes[k] == "drain":
        got = acked.get(k, set())
        note = "; the main daemon acknowledged %d in the run, the file recorded %d of them at the kill" % (
            len(got), len(got & recorded.get(k, set())))
    print("  round %2d %-6s made %d (%d of them written before the kill), sent again after its kill %d%s"
          % (k, modes[k], sum(1 for r, _, _ in made.values() if r == k),
             sum(1 for rid, (r, _, _) in made.items() if r == k and due(rid)), charged[k], note))
print("  last run        made %d, sent twice in it %d"
      % (sum(1 for r, _, _ in made.values() if r == rounds + 1), charged[rounds + 1]))
print("never reported: %d (%d of them made after the start of the last write that ended before their kill)"
      % (len(missing), len(unwritten)))
for kind, items in (("LOST", lost), ("unwritten", unwritten)):
    for rid, run, mode, age in items:
        print("  %s %s made in round %s (%s)%s"
              % (kind, rid, run, mode, "" if age is None else ", %.0f ms before the kill" % age))
over = [k for k in range(1, rounds + 1) if charged[k] > per_kill]
print("VERDICT", "fail" if lost or over or charged[rounds + 1] else "pass")
PY
    cat "$work/figures"
    grep -q "^VERDICT pass" "$work/figures" || fail "results lost or sent again beyond the bound (figures above)"
    ;;

  away)
    # Nothing the daemon sends is answered, then the main daemon goes: the
    # first results, the inventory, the start statistics and the results of
    # a check-now run wait in the daemon.
    start_standin standin1
    standin_say "ack off"
    start_daemon daemon
    first_port=$port
    wait_for 60 bash -c "[ \$(grep -c 'REPORT UNANSWERED asset' '$work/standin1.out') -ge 3 ]" ||
      fail "the inventory was not sent"
    wait_for 40 grep -q "REPORT UNANSWERED statistics" "$work/standin1.out" || fail "the statistics event was not sent"
    standin_say checknow
    wait_for 25 grep -q "CHECKNOW ANSWERED result=0" "$work/standin1.out" || fail "check now was not answered with 0"
    stop_standin
    wait_for 10 grep -aq "InterProcessWrapper::HandleIpcClosed(): IPC Connection closed" "$log" ||
      fail "the daemon did not notice the lost link"
    away_start=$(monotonic_seconds)
    sleep 120
    kill -0 "$daemon_pid" || fail "the daemon died while the main daemon was away"
    waiting=$(entries "$store" 0)
    waiting_assets=$(for f in $asset_stores; do entries "$f" 0; done)
    start_standin standin2 --port "$first_port"
    wait_for 30 grep -q "STANDIN CONNECTED" "$work/standin2.out" || fail "the daemon did not come back"
    for id in $waiting $waiting_assets; do
      wait_for 60 grep -q " id=$id " "$work/standin2.out" || fail "$id did not arrive after the return"
    done
    # The very statistics events that were on their way when it went.
    grep "^REPORT UNANSWERED statistics " "$work/standin1.out" | sed 's/^REPORT UNANSWERED statistics //' | sort -u > "$work/stats.waiting"
    for_each_waiting_event() {
      local text
      while IFS= read -r text; do grep -qF " $text" "$work/standin2.out" || return 1; done < "$work/stats.waiting"
    }
    wait_for 60 for_each_waiting_event || fail "the waiting statistics events did not arrive: $(cat "$work/stats.waiting")"
    # The waiting results arrive in the order they were made.
    got=$(grep -o "^RESULT [0-9]* id=[0-9a-f-]*" "$work/standin2.out" | sed 's/.* id=//' | grep -Fx -f <(echo "$waiting") || true)
    [ "$got" = "$waiting" ] || fail "results out of order: stored $(echo $waiting) arrived $(echo $got)"
    ! grep -aq "queue too full\|Discard" "$log" || fail "a queue dropped something: $(grep -a 'queue too full\|Discard' "$log" | head -3)"
    stop_daemon
    [ -z "$(pending_anywhere)" ] || fail "pending after the return: $(pending_anywhere | tr '\n' ' ')"
    stop_standin
    # A repeat only of what had been waiting, never of what was delivered
    # before the main daemon went.
    for id in $(repeats "$work/standin2.out" | grep -o "id=[0-9a-f-]*" | sed 's/id=//'); do
      grep -qx "$id" <<< "$(tr ' ' '\n' <<< "$waiting $waiting_assets")" || fail "$id was delivered before and came again"
    done
    no_sanitizer_report || fail "sanitizer report"
    echo "away $(($(monotonic_seconds) - away_start)) s; waited and arrived: $(echo $waiting | wc -w) results," \
      "$(echo $waiting_assets | wc -w) inventory entries, $(wc -l < "$work/stats.waiting") statistics events;" \
      "repeats: $(repeats "$work/standin2.out" | wc -l)"
    ;;

  ossession)
    start_logind_session
    start_standin standin
    QV_NS_SYSTEM_BUS="$work/bus/socket" start_daemon daemon
    wait_for 15 grep -q "STANDIN CONNECTED" "$work/standin.out" || fail "no handshake"
    grep -q "^GetSessionByPID $daemon_pid\$" "$work/logind.out" || fail "logind was not asked for the daemon's session"
    reported=$(sed -n 's/^STANDIN INITIPC session=//p' "$work/standin.out" | head -n 1)
    # A text session without a VT is a terminal session with the CRC-32 of
    # logind's session id as its id.
    expected=$(crc32 e2e)
    [ "$reported" = "$expected" ] || fail "the registration names session '$reported', not $expected"
    stop_daemon
    no_sanitizer_report || fail "sanitizer report"
    ;;

  frozenx|livex)
    # A real X server (Xvfb, its socket folder the only one the daemon sees)
    # with four ordinary programs of its display, each naming its own copy
    # of the server's authority file: the session lookup asks the server
    # for each of them. No logind: the X server is where the sessions come
    # from, and the daemon, started with the display in its environment,
    # belongs to its session. In "frozenx" the server is stopped (SIGSTOP)
    # before the daemon starts and never answers; the daemon registers on
    # its first link all the same, reports, and stops in time. In "livex" it
    # answers and the registration names the daemon's session as before.
    x11="$work/x11"
    mkdir -m 1777 "$x11"
    xauthority="$work/xauthority"
    cookie=$(mcookie)
    # The server takes every cookie of its file; the entry for the display
    # it picks follows once that is known.
    : > "$xauthority"
    xauth -f "$xauthority" add :0 . "$cookie" || fail "no authority file"
    unshare --mount --propagation private -- bash -c \
      'mount --bind "$0" /tmp/.X11-unix && exec Xvfb -displayfd 3 -auth "$1" -nolisten tcp -noreset' \
      "$x11" "$xauthority" 3> "$work/display" 2> "$work/xvfb.err" &
    xvfb_pid=$!
    wait_for 30 test -s "$work/display" || fail "Xvfb did not start: $(tail -n 3 "$work/xvfb.err")"
    display=$(head -n 1 "$work/display")
    [ -S "$x11/X$display" ] || fail "no socket of display :$display in the test's folder"
    xauth -f "$xauthority" add ":$display" . "$cookie" || fail "no authority entry for :$display"
    for i in 1 2 3 4; do
      cp "$xauthority" "$work/xauthority.$i"
      DISPLAY=":$display" XAUTHORITY="$work/xauthority.$i" sleep 3600 &
      helper_pids="$helper_pids $!"
    done
    if [ "$scenario" = frozenx ]; then
      kill -STOP "$xvfb_pid"
    else
      DISPLAY=":$display" XAUTHORITY="$xauthority" timeout 20 xdpyinfo > /dev/null || fail "Xvfb does not answer"
    fi
    ns_args=(--x11-dir "$x11")
    start_standin standin
    DISPLAY=":$display" XAUTHORITY="$xauthority" start_daemon daemon
    wait_for 15 grep -q "STANDIN CONNECTED" "$work/standin.out" || fail "no handshake"
    wait_for 20 results_for memory standin || fail "no result"
    # One link, registered in its first init time-out, and one registration
    # on it.
    ! grep -aq "Init-IPC timed out" "$log" || fail "the first link timed out: $(grep -a 'Init-IPC timed out' "$log" | head -n 1)"
    [ "$(count '^STANDIN CONNECTED' "$work/standin.out")" -eq 1 ] || fail "more than one link"
    [ "$(count '^STANDIN INITIPC' "$work/standin.out")" -eq 1 ] || fail "$(count '^STANDIN INITIPC' "$work/standin.out") registrations on one link"
    ! grep -aq "Sending non auth command" "$log" || fail "a command left before the link was authorised"
    reported=$(sed -n 's/^STANDIN INITIPC session=//p' "$work/standin.out" | head -n 1)
    # An X session's id is the CRC-32 of "<server pid>::<display>".
    expected=$(crc32 "$xvfb_pid::$display")
    if [ "$scenario" = livex ]; then
      [ "$reported" = "$expected" ] || fail "the registration names session '$reported', not $expected"
    else
      # What the lookup knew when the link was authorised: nothing yet, or
      # the session, should the lookup have given up on the server by then.
      [ "$reported" = 4294967295 ] || [ "$reported" = "$expected" ] ||
        fail "the registration names session '$reported', neither none nor $expected"
    fi
    stop_daemon
    # The stop started no session sources (each start of the session
    # manager logs how it observes sessions).
    sed -n '/Performing service specific cleanup/,$p' "$log" |
      grep -aq "SysSessionInfoManager: observing sessions from logind is marked as" &&
      fail "the stop started the session manager"
    no_sanitizer_report || fail "sanitizer report"
    kill -KILL "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null
    xvfb_pid=""
    ;;

  frozenxstop)
    # Four listening sockets in the daemon's X socket folder that never
    # answer (what any local user can leave there), each display named by
    # a program with its own authority file: every lookup of the daemon's
    # start waits in a probe child on one of them. SIGTERM comes while the
    # probe children wait. Nothing of the daemon may stay behind (a probe
    # child held the instance lock and kept the next start out), and the
    # next start on the same stores registers at once.
    x11="$work/x11"
    mkdir -m 1777 "$x11"
    # Xlib tries the abstract name of a display first: numbers that no
    # server of the machine answers under it.
    displays=""
    for n in $(seq 750 799); do
      grep -q "@/tmp/.X11-unix/X$n\$" /proc/net/unix && continue
      displays="$displays $n"
      [ "$(wc -w <<< "$displays")" -eq 4 ] && break
    done
    [ "$(wc -w <<< "$displays")" -eq 4 ] || fail "no four free display numbers"
    sockets=""
    for n in $displays; do sockets="$sockets $x11/X$n"; done
    # shellcheck disable=SC2086
    timeout 280 /usr/bin/python3 -c '
import socket, sys, time
held = []
for path in sys.argv[1:]:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.listen(64)
    held.append(s)
print("LISTENING", flush=True)
time.sleep(3600)
' $sockets > "$work/listener.out" 2>&1 &
    helper_pids="$helper_pids $!"
    wait_for 10 grep -q LISTENING "$work/listener.out" || fail "the silent listener did not start"
    for n in $displays; do
      xauth -f "$work/xauthority.$n" add ":$n" . "$(mcookie)" || fail "no authority file for :$n"
      DISPLAY=":$n" XAUTHORITY="$work/xauthority.$n" sleep 3600 &
      helper_pids="$helper_pids $!"
    done
    # The daemon's program is this run's own copy of the binary: a process
    # runs it when its executable is that very file (daemons of other runs
    # on the machine run copies of their own under the same path).
    runs_own_program() { [ "$(stat -L -c %d:%i "/proc/$1/exe" 2>/dev/null)" = "$(stat -c %d:%i "$state/opt/bin/PelmoraMonitoring")" ]; }
    # probe_children: the daemon's children that run its own program (the
    # probes are forked, not started from another program).
    probe_children() {
      local child
      for child in $(cat /proc/"$daemon_pid"/task/*/children 2>/dev/null); do
        runs_own_program "$child" && echo "$child"
      done
    }
    has_probe() { probes=$(probe_children); [ -n "$probes" ]; }
    # running PID: the process exists and has not ended (a zombie holds
    # nothing, and a container's init may never reap it).
    running() {
      local letter
      letter=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)
      [ -n "$letter" ] && [ "$letter" != Z ]
    }
    # left: what still runs of the daemon, its probes at SIGTERM or anything
    # else that runs its program.
    left() {
      local entry
      { for entry in $probes; do running "$entry" && echo "$entry"; done
        for entry in /proc/[0-9]*; do
          runs_own_program "${entry#/proc/}" && running "${entry#/proc/}" && echo "${entry#/proc/}"
        done
      } | sort -u
    }
    none_left() { [ -z "$(left)" ]; }
    ns_args=(--x11-dir "$x11")
    start_standin standin
    for round in 1 2; do
      start_daemon "daemon$round"
      # Looked for first: a probe waits its deadline (5 s) and its display
      # is not asked again for a minute, which a busy machine can spend
      # before the handshake is seen.
      wait_for 30 has_probe || fail "round $round: no probe child asked an X server"
      # The start's registration is not held by the lookups.
      wait_for 30 bash -c "[ \$(grep -c 'STANDIN CONNECTED' '$work/standin.out') -ge $round ]" ||
        fail "round $round: no handshake$(grep -h 'another instance' "$work/daemon$round.out")"
      stop_daemon
      wait_for 10 none_left ||
        fail "round $round: the daemon's processes $(left | tr '\n' ' ')outlived it (probes at SIGTERM: $(echo $probes))"
      echo "round $round: probe children at SIGTERM: $(echo $probes);" \
        "lookups left running at the exit: $(count 'a session lookup still runs' "$log")"
    done
    ! grep -aq "another instance" "$work"/daemon*.out "$log" || fail "a start was refused"
    no_sanitizer_report || fail "sanitizer report"
    ;;

  userxkill)
    # A local user's own X servers (listeners of nobody's that never answer
    # and record who connects, SO_PEERCRED, and what setup came), each
    # display named by a program of nobody's with nobody's own authority
    # file. The daemon asks them in probe children that take nobody's ids;
    # it is killed (kill -9) while they wait. No probe child may be left
    # (the kernel clears the parent-death signal at each change of ids), no
    # connection from uid 0 may have reached the user's servers, and none
    # may have carried a cookie there.
    chmod 755 "$work"
    x11="$work/x11"
    mkdir -m 1777 "$x11"
    displays=""
    for n in $(seq 750 799); do
      grep -q "@/tmp/.X11-unix/X$n\$" /proc/net/unix && continue
      displays="$displays $n"
      [ "$(wc -w <<< "$displays")" -eq 4 ] && break
    done
    [ "$(wc -w <<< "$displays")" -eq 4 ] || fail "no four free display numbers"
    sockets=""
    for n in $displays; do sockets="$sockets $x11/X$n"; done
    # shellcheck disable=SC2086
    timeout 280 setpriv --reuid=65534 --regid=65534 --clear-groups -- /usr/bin/python3 -c '
import select, socket, struct, sys
listeners = []
for path in sys.argv[1:]:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.listen(64)
    listeners.append(s)
print("LISTENING", flush=True)
clients = {}
while True:
    ready, _, _ = select.select(listeners + list(clients), [], [])
    for s in ready:
        if s in listeners:
            c, _ = s.accept()
            pid, uid, gid = struct.unpack("3i", c.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))
            clients[c] = [uid, pid, b"", False]
            print("A %d %d" % (uid, pid), flush=True)
            continue
        data = s.recv(4096)
        state = clients[s]
        if not data:
            s.close()
            del clients[s]
            continue
        state[2] += data
        setup = state[2]
        if state[3] or len(setup) < 12:
            continue
        order = "<" if setup[0:1] == b"l" else ">"
        name, cookie = struct.unpack(order + "HH", setup[6:10])
        if len(setup) >= 12 + ((name + 3) & ~3) + ((cookie + 3) & ~3):
            state[3] = True
            print("S %d %d %d" % (state[0], state[1], cookie), flush=True)
' $sockets > "$work/listener.out" 2>&1 &
    helper_pids="$helper_pids $!"
    wait_for 10 grep -q LISTENING "$work/listener.out" || fail "the user's listener did not start"
    for n in $displays; do
      xauth -f "$work/xauthority.$n" add ":$n" . "$(mcookie)" || fail "no authority file for :$n"
      chown 65534:65534 "$work/xauthority.$n"
      setpriv --reuid=65534 --regid=65534 --clear-groups -- env DISPLAY=":$n" XAUTHORITY="$work/xauthority.$n" \
        sleep 3600 &
      helper_pids="$helper_pids $!"
    done
    runs_own_program() { [ "$(stat -L -c %d:%i "/proc/$1/exe" 2>/dev/null)" = "$(stat -c %d:%i "$state/opt/bin/PelmoraMonitoring")" ]; }
    running() {
      local letter
      letter=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)
      [ -n "$letter" ] && [ "$letter" != Z ]
    }
    # A probe child of the daemon whose setup (with its cookie) one of the
    # user's servers holds: it waits there for an answer.
    user_probe=""
    waiting_probe() {
      local child
      for child in $(cat /proc/"$daemon_pid"/task/*/children 2>/dev/null); do
        runs_own_program "$child" && grep -q "^S [0-9]* $child " "$work/listener.out" && { user_probe=$child; return 0; }
      done
      return 1
    }
    left() {
      local entry
      for entry in /proc/[0-9]*; do
        runs_own_program "${entry#/proc/}" && running "${entry#/proc/}" && echo "${entry#/proc/}"
      done
    }
    none_left() { [ -z "$(left)" ]; }
    ns_args=(--x11-dir "$x11")
    start_standin standin
    start_daemon daemon1
    wait_for 60 waiting_probe || fail "no probe child waited on the user's servers: $(cat "$work/listener.out")"
    echo "probe child $user_probe: $(grep -E '^(Uid|CapEff|NoNewPrivs)' "/proc/$user_probe/status" | tr '\t\n' '  ')"
    kill -KILL "$daemon_pid"
    wait "$runner_pid" 2>/dev/null
    runner_pid=""
    wait_for 10 none_left || fail "the daemon's probe children $(left | tr '\n' ' ')outlived its kill -9"
    ! grep -q '^A 0 ' "$work/listener.out" || fail "root connected to a user's server: $(cat "$work/listener.out")"
    ! grep -q '^S 0 ' "$work/listener.out" || fail "root sent a setup to a user's server: $(cat "$work/listener.out")"
    grep -q '^S 65534 [0-9]* 16$' "$work/listener.out" || fail "no cookie of the user's came: $(cat "$work/listener.out")"
    no_sanitizer_report || fail "sanitizer report"
    ;;

  umask)
    # Started with umask 000, as a careless init script might: whatever the
    # mask, the store folder is the daemon's alone and no one else can
    # write what is in it, in the log folder or in the configuration folder.
    ns_args=(--umask 000)
    private_files() {
      [ "$(stat -c '%a %U' "$varopt")" = "700 root" ] || { echo "store folder: $(stat -c '%a %U' "$varopt")"; return 1; }
      local open
      open=$(find "$varopt" "$(dirname "$log")" "$(dirname "$conf")" -mindepth 1 \( -perm /022 -o ! -user root \) -printf '%m %u %p\n')
      [ -z "$open" ] || { echo "others may write: $open"; return 1; }
    }
    [ ! -e "$varopt" ] || fail "a store folder before the first start"
    start_standin standin
    start_daemon daemon1
    wait_for 20 results_for memory standin || fail "no first result"
    wait_for 10 test -s "$store" || fail "no store file"
    stop_daemon
    why=$(private_files) || fail "after a start under umask 000: $why"
    # A folder left open to all (by an older build started so, or by hand):
    # taken back at the next start, before the stores are read, and logged.
    chmod 0777 "$varopt"
    start_daemon daemon2
    wait_for 20 bash -c "[ \$(grep -c 'STANDIN CONNECTED' '$work/standin.out') -ge 2 ]" ||
      fail "no handshake after the second start"
    stop_daemon
    grep -aq "EnsureOwnFolder: /var/opt/quorvantis-rm (owner 0, mode 0777) is not this service's alone" "$log" ||
      fail "taking back the open store folder is not logged"
    why=$(private_files) || fail "after a start over an open store folder: $why"
    no_sanitizer_report || fail "sanitizer report"
    ;;

  stopsignals)
    start_standin standin
    start_daemon daemon
    wait_for 20 results_for memory standin || fail "no first result"
    # The stop request comes first; a signal right after it must not undo it.
    kill -TERM "$daemon_pid"
    kill -USR1 "$daemon_pid"
    await_stop
    grep -aq "Process received SIGTERM from process: " "$log" || fail "the SIGTERM is not logged"
    # Started by a program that blocked the stop requests (a mask survives
    # exec, through the namespace script too): SIGTERM stops the daemon all
    # the same, in the foreground and detached.
    blocked=(python3 -c 'import os, signal, sys
signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT])
os.execvp(sys.argv[1], sys.argv[1:])')
    rm -f "$state/daemon.pid"
    "${blocked[@]}" "$ns" --state "$state" --port "$port" --private-x11 -- "$daemon_bin" -f > "$work/daemon-blocked.out" 2>&1 &
    runner_pid=$!
    wait_for 10 test -s "$state/daemon.pid" || fail "the daemon started with the stop requests blocked did not start"
    daemon_pid=$(cat "$state/daemon.pid")
    wait_for 20 bash -c "[ \$(grep -c 'STANDIN CONNECTED' '$work/standin.out') -ge 2 ]" ||
      fail "no handshake (started with the stop requests blocked)"
    stopped=$(grep -ac "Shutdown complete" "$log")
    stop_daemon
    [ "$(grep -ac "Shutdown complete" "$log")" -gt "$stopped" ] || fail "no \"Shutdown complete\" (started with the stop requests blocked)"
    "${blocked[@]}" timeout 120 "$ns" --state "$state" --port "$port" --private-x11 -- "$daemon_bin" -d \
      > "$work/daemon-blocked-d.out" 2>&1 || fail "the detached start with the stop requests blocked failed"
    detached=$(daemons_of_this_run)
    [ "$(wc -w <<< "$detached")" -eq 1 ] || fail "not one detached daemon: '$detached'"
    echo "$detached" > "$state/daemon.pid"
    wait_for 20 bash -c "[ \$(grep -c 'STANDIN CONNECTED' '$work/standin.out') -ge 3 ]" ||
      fail "no handshake (detached, started with the stop requests blocked)"
    stopped=$(grep -ac "Shutdown complete" "$log")
    stop_detached "$detached"
    [ "$(grep -ac "Shutdown complete" "$log")" -gt "$stopped" ] || fail "no \"Shutdown complete\" (detached, started with the stop requests blocked)"
    no_sanitizer_report || fail "sanitizer report"
    ;;

  slowstop)
    # A stop with a slow final save: thousands of results wait for the main
    # daemon (QV_E2E_BACKLOG, 3,000 by default: in a sanitizer build on a
    # loaded machine their final save takes seconds), and it acknowledges
    # them one by one when SIGTERM comes in the middle of the drain. The
    # stop says it is done, and exits, only after the final save is in the
    # file, and the file records what the main daemon has.
    backlog=${QV_E2E_BACKLOG:-3000}
    log_results
    plant_results "$backlog" 1
    start_standin standin
    start_daemon daemon
    wait_for 60 bash -c "[ \$(grep -c '^RESULT ' '$work/standin.out') -ge 200 ]" || fail "the backlog did not drain"
    kill -TERM "$daemon_pid"
    await_stop
    saved_before_done
    ! grep -aq "did not finish in time" "$log" || fail "the stop went on without the monitoring stop"
    # Acknowledged, but still waiting in the file: at most the one report
    # whose answer came as the store stopped.
    delivered=$(grep -o "^RESULT [0-9]* id=[0-9a-f-]*" "$work/standin.out" | sed 's/.* id=//' | sort -u)
    still=$(entries "$store" 0 | grep -Fx -f <(echo "$delivered") || true)
    [ "$(echo -n "$still" | grep -c .)" -le 1 ] ||
      fail "$(echo "$still" | wc -l) delivered results are still waiting in the file"
    [ "$(entries "$store" any | wc -l)" -ge "$backlog" ] || fail "results are missing from the store"
    no_sanitizer_report || fail "sanitizer report"
    echo "delivered before the stop: $(echo "$delivered" | wc -l); in the log:"
    stop_lines
    ;;

  readwhole)
    # A store of check results just within its read bound in the format's
    # own layout, tens of thousands waiting for the main daemon: the saves of
    # the drain that follows keep every one of them (nothing is left out to
    # make room for what the writer adds), and the log, at its default level,
    # says of each result the main daemon took that it was reported.
    plant_bound_results $((32 * 1024 * 1024 - 64 * 1024))
    planted=$(entries "$store" any | sort)
    count=$(echo "$planted" | wc -l)
    [ "$count" -gt 50000 ] || fail "only $count results planted"
    start_standin standin
    start_daemon daemon
    wait_for 240 bash -c "[ \$(grep -c '^RESULT ' '$work/standin.out') -ge 1500 ]" || fail "the backlog did not drain"
    stop_daemon
    stop_standin
    lost=$(grep -a "would exceed" "$log" | grep -v " 0 pending results" || true)
    [ -z "$lost" ] || fail "pending results left out: $lost"
    missing=$(comm -23 <(echo "$planted") <(entries "$store" any | sort) | wc -l)
    [ "$missing" -eq 0 ] || fail "$missing of the $count planted results are not in the store"
    reported=$(grep -o "^RESULT [0-9]* id=[0-9a-f-]*" "$work/standin.out" | sed 's/.* id=//' | sort -u | wc -l)
    logged=$(grep -aoE "CheckResult [0-9a-f-]{36} successfully reported\." "$log" | sort -u | wc -l)
    [ "$logged" -ge "$reported" ] || fail "$reported results reported, $logged said so in the log"
    ! grep -aq "previous log entries omitted" "$log" || echo "(other lines left out: $(grep -ac "previous log entries omitted" "$log"))"
    no_sanitizer_report || fail "sanitizer report"
    echo "planted $count results, $(stat -c %s "$store") bytes after the run; reported $reported, said so $logged"
    ;;

  termclosing)
    term_without_link close
    ;;

  termnoinit)
    term_without_link initipc
    ;;

  earlyterm)
    # SIGTERM in the first moments of the program, measured from what the
    # dynamic loader says it does (LD_DEBUG=files, written to a file per
    # process): from the moment the libraries' constructors start, and from
    # the moment it hands over to the program's own start, each followed by
    # a few delays. Every round ends in a clean stop: exit status 0, the
    # stop logged, and the results the store held before are still there.
    start_standin standin
    standin_say "ack off"
    start_daemon daemon0
    wait_for 30 bash -c "[ -s '$store' ] && [ \$(grep -c '\"CheckResultID\"' '$store') -ge 2 ]" ||
      fail "fewer than two results stored"
    stop_daemon
    kept=$(entries "$store" 0)
    [ -n "$kept" ] || fail "no pending result in the store"
    # passed MARK: the daemon's loader trace shows that it got past MARK.
    passed() {
      local trace="$work/ld.$daemon_pid"
      case $1 in
        constructors)
          awk '/calling preinit: \/opt\/quorvantis\/bin\/PelmoraMonitoring/ { p = 1; next }
               p && /calling init: / { found = 1; exit } END { exit !found }' "$trace" 2>/dev/null ;;
        main) grep -q "transferring control: /opt/quorvantis/bin/PelmoraMonitoring" "$trace" 2>/dev/null ;;
      esac
    }
    round=0
    when=""
    for point in "constructors 0" "constructors 0.05" "constructors 0.15" "constructors 0.3" "main 0" "main 0.1" "main 0.3"; do
      set -- $point
      round=$((round + 1))
      rm -f "$work"/ld.*
      rm -f "$state/daemon.pid"
      LD_DEBUG=files LD_DEBUG_OUTPUT="$work/ld" \
        "$ns" --state "$state" --port "$port" --private-x11 -- "$daemon_bin" -f > "$work/daemon-early$round.out" 2>&1 &
      runner_pid=$!
      wait_for 10 test -s "$state/daemon.pid" || fail "the daemon did not start"
      daemon_pid=$(cat "$state/daemon.pid")
      # Polled finely, so the delay counts from the mark; ends when the
      # daemon does.
      while kill -0 "$daemon_pid" 2>/dev/null && ! passed "$1"; do sleep 0.005; done
      passed "$1" || fail "round $round: the daemon ended before its loader got past $1"
      sleep "$2"
      kill -TERM "$daemon_pid"
      # Where the signal met the daemon, for the record.
      if passed main; then when="$when $1+$2:main"; else when="$when $1+$2:constructors"; fi
      await_stop
      [ "$(count "Process received SIGTERM from process: " "$log")" -eq $((round + 1)) ] ||
        fail "round $round ($1 + $2 s): the SIGTERM is not logged"
      [ "$(count "Service stopped with exit status 0" "$log")" -eq $((round + 1)) ] ||
        fail "round $round ($1 + $2 s): no \"Service stopped with exit status 0\""
      ! grep -aq "could not be saved at the stop" "$log" || fail "round $round: results not saved at the stop"
      pending=$(entries "$store" 0)
      for id in $kept; do
        grep -qx "$id" <<< "$pending" || fail "round $round ($1 + $2 s): result $id is gone from the store"
      done
    done
    no_sanitizer_report || fail "sanitizer report"
    echo "SIGTERM sent (mark+delay:phase the loader had reached):$when"
    ;;

  detachlock)
    # Started with -d, the daemon's instance lock names the detached process
    # by the time the start returns, and a second start names it. Started
    # with a pipe of its caller's on descriptor 5, the detached daemon lets
    # go of it: the caller's pipeline ends while the daemon runs. The
    # loader's trace file (LD_DEBUG_OUTPUT, opened by the loader itself)
    # stays the loader's: it says the detached daemon's exit.
    start_standin standin
    rm -f "$state/daemon.pid" "$work"/ld.* "$work/detach.status" "$work/detach-pipe.ended"
    { LD_DEBUG=files LD_DEBUG_OUTPUT="$work/ld" timeout 120 "$ns" --state "$state" --port "$port" --private-x11 -- \
        "$daemon_bin" -d 5>&1 > "$work/daemon-detach.out" 2>&1
      echo $? > "$work/detach.status"; } | { cat > /dev/null; : > "$work/detach-pipe.ended"; } &
    helper_pids="$helper_pids $!"
    wait_for 60 test -s "$work/detach.status" || fail "the detaching start did not return"
    status=$(cat "$work/detach.status")
    [ "$status" -eq 0 ] || fail "the detaching start ended with status $status"
    starter=$(cat "$state/daemon.pid")
    named=$(head -n 1 "$varopt/PelmoraMonitoring.lock" 2>/dev/null)
    # The detached daemon, found by what it inherited from this run's
    # namespace script; from here on the cleanup ends it should a check fail.
    detached=""
    for dir in /proc/[0-9]*; do
      grep -qx "QV_NS_STATE=$state" <(tr '\0' '\n' < "$dir/environ" 2>/dev/null) &&
        grep -q "^/opt/quorvantis/bin/PelmoraMonitoring -d $" <(tr '\0' ' ' < "$dir/cmdline" 2>/dev/null) &&
        detached="$detached ${dir#/proc/}"
    done
    detached=$(echo $detached)
    [ -n "$detached" ] && echo "${detached%% *}" > "$state/daemon.pid"
    [ "$(wc -w <<< "$detached")" -eq 1 ] || fail "not one detached daemon running: '$detached'"
    [ "$named" = "$detached" ] || fail "the lock names process '$named', the daemon is $detached, its starter was $starter"
    daemon_pid=$named
    wait_for 30 test -e "$work/detach-pipe.ended" ||
      fail "the caller's pipeline waits on the detached daemon: $(ls -l "/proc/$detached/fd" 2>&1 | grep -v "/dev/null")"
    kill -0 "$detached" 2>/dev/null || fail "the detached daemon ended"
    [ "$(readlink "/proc/$detached/fd/5")" = /dev/null ] ||
      fail "the caller's descriptor 5 is not the null device in the detached daemon: $(readlink "/proc/$detached/fd/5")"
    wait_for 15 grep -q "STANDIN CONNECTED" "$work/standin.out" || fail "no handshake"
    wait_for 20 results_for memory standin || fail "no result"
    for mode in -f -d; do
      timeout 45 "$ns" --state "$state" --port "$port" --private-x11 -- "$daemon_bin" "$mode" > "$work/daemon-second$mode.out" 2>&1
      status=$?
      [ "$status" -eq 1 ] || fail "the second instance ($mode) ended with status $status, not 1"
      grep -q "another instance (process $named) is running on the same stores" "$work/daemon-second$mode.out" ||
        fail "the second instance ($mode) did not name the daemon: $(cat "$work/daemon-second$mode.out")"
    done
    echo "$named" > "$state/daemon.pid"
    # Not our child: its stop is judged by its log.
    kill -TERM "$named"
    wait_for 12 bash -c "! kill -0 $named 2>/dev/null" || fail "the detached daemon did not stop"
    grep -aq "Service stopped with exit status 0" "$log" || fail "the detached daemon's stop is not logged"
    grep -aq "Shutdown complete" "$log" || fail "no \"Shutdown complete\" in the log"
    ! grep -aq "Shutdown watchdog expired!" "$log" || fail "the shutdown watchdog fired"
    # The file the loader opened in the starter, under the starter's id.
    grep -q "^ *$named:[[:space:]]*calling fini:" "$work/ld.$starter" ||
      fail "the loader's trace does not say the detached daemon's exit: $(grep -c . "$work/ld.$starter" 2>&1) lines"
    # The lock went with it.
    start_daemon daemon-after
    wait_for 20 bash -c "[ \$(grep -c 'STANDIN CONNECTED' '$work/standin.out') -ge 2 ]" ||
      fail "a start after the detached daemon stopped did not run"
    stop_daemon
    no_sanitizer_report || fail "sanitizer report"
    ;;

  confowner)
    # The main daemon's settings file, which the daemon shares, belongs to
    # another user and group and is open to its group (1000:1000, 0640)
    # when the daemon saves a change into it: the file it writes keeps that
    # owner and group, and the log names the file and its old mode. The
    # link is held back until the owner is changed; the registration it
    # makes is the change that is saved. The stand-in's policy line is in
    # the file from the start, so the stand-in does not write it.
    mkdir -p "$(dirname "$conf")"
    printf 'Quorvantis Global Settings\n# It is not recommended to edit this file manually\n\n\n' > "$conf"
    printf '[strng] Remote_Settings_RemoteManagement_Policy = "{d3c5a1f0-7b2e-4c19-9a4e-0f6b8e2d1c57}"\n' >> "$conf"
    start_standin standin
    standin_say "initipc off"
    wait_for 10 grep -q "^STANDIN initipc off" "$work/standin.out" || fail "no fault"
    start_daemon daemon1
    wait_for 10 grep -q "^STANDIN INITIPC UNANSWERED" "$work/standin.out" || fail "the daemon did not register"
    ! grep -q 'MonitoringServiceRegistered' "$conf" || fail "registered before the link stood"
    chown 1000:1000 "$conf"
    chmod 0640 "$conf"
    standin_say "initipc on"
    wait_for 30 grep -q "STANDIN CONNECTED" "$work/standin.out" || fail "no handshake"
    wait_for 15 grep -q '^\[.....\] Monitoring\\MonitoringServiceRegistered = 1$' "$conf" || fail "the change was not saved"
    [ "$(stat -c '%u:%g %a' "$conf")" = "1000:1000 600" ] ||
      fail "global.conf is $(stat -c '%u:%g %a' "$conf") after the save, not 1000:1000 600"
    wait_for 10 grep -aq "StorageTextfileBackend: '/opt/quorvantis/config/global.conf' had mode 0640; written anew with mode 0600" "$log" ||
      fail "the change of the file's mode is not logged"
    stop_daemon
    [ "$(stat -c '%u:%g' "$conf")" = "1000:1000" ] || fail "global.conf is $(stat -c '%u:%g' "$conf") after the stop"
    no_sanitizer_report || fail "sanitizer report"
    ;;

  stoprecipe)
    # The README's stop recipe, as it stands there, run in the daemon's
    # namespace (its paths are the installed daemon's there), over a table
    # of what the lock file may name: the detached daemon that runs (it
    # stops, and empties the lock file as it ends), and an id left by an
    # ended daemon that now names another program, with the lock free or
    # held by something else (that program is not signalled).
    recipe=$(sed -n '/^      lock=\/var\/opt\/quorvantis-rm\/PelmoraMonitoring.lock$/,/^      fi$/s/^      //p' "$here/../../README.md")
    [ -n "$recipe" ] || fail "no stop recipe in the README"
    start_standin standin
    # A process in the daemon's namespace: the recipe runs there.
    run_recipe() { nsenter --mount="/proc/$1/ns/mnt" bash -c "$recipe" > "$work/recipe.out" 2>&1; }
    lockfile="$varopt/PelmoraMonitoring.lock"
    for case_name in running stale-free stale-held; do
      rm -f "$state/daemon.pid"
      timeout 120 "$ns" --state "$state" --port "$port" --private-x11 -- "$daemon_bin" -d > "$work/daemon-$case_name.out" 2>&1 ||
        fail "$case_name: the detaching start failed: $(cat "$work/daemon-$case_name.out")"
      detached=$(daemons_of_this_run)
      [ "$(wc -w <<< "$detached")" -eq 1 ] || fail "$case_name: not one detached daemon: '$detached'"
      echo "$detached" > "$state/daemon.pid"
      [ "$(cat "$lockfile")" = "$detached" ] || fail "$case_name: the lock does not name the daemon"
      case $case_name in
        running)
          run_recipe "$detached" || fail "running: the recipe failed: $(cat "$work/recipe.out")"
          ! kill -0 "$detached" 2>/dev/null || fail "running: the daemon still runs after the recipe"
          grep -aq "Service stopped with exit status 0" "$log" || fail "running: no clean stop in the log"
          [ ! -s "$lockfile" ] || fail "running: the lock file still names process $(cat "$lockfile") after the stop"
          ;;
        stale-*)
          # The daemon ends without its stop (kill -9), and another program
          # gets the number it left in the lock file.
          nsenter --mount="/proc/$detached/ns/mnt" sleep 300 &
          other=$!
          helper_pids="$helper_pids $other"
          wait_for 10 bash -c "[ \"\$(readlink /proc/$other/ns/mnt)\" = '$(readlink "/proc/$detached/ns/mnt")' ] &&
            [ \"\$(readlink /proc/$other/exe)\" = '$(command -v sleep)' ]" ||
            fail "$case_name: no other program in the daemon's namespace"
          kill -KILL "$detached"
          wait_for 10 bash -c "! kill -0 $detached 2>/dev/null" || fail "$case_name: the daemon did not end"
          [ "$(cat "$lockfile")" = "$detached" ] || fail "$case_name: a killed daemon's id is gone from the lock"
          echo "$other" > "$lockfile"
          holder=""
          if [ "$case_name" = stale-held ]; then
            # The holder is the process that holds the lock (flock(1) would
            # leave its child, holding the test's output, when it is killed).
            bash -c 'exec 9<> "$1" && flock 9 && exec sleep 300' holder "$lockfile" > /dev/null 2>&1 &
            holder=$!
            helper_pids="$helper_pids $holder"
            wait_for 10 bash -c "! flock -n '$lockfile' true" || fail "stale-held: the lock was not taken"
          fi
          run_recipe "$other"
          kill -0 "$other" 2>/dev/null || fail "$case_name: the recipe signalled another program, whose id the lock file named"
          grep -qx "PelmoraMonitoring is not running" "$work/recipe.out" ||
            fail "$case_name: the recipe did not say that the daemon is not running: $(cat "$work/recipe.out")"
          kill "$other" $holder 2>/dev/null
          wait "$other" $holder 2>/dev/null
          ;;
      esac
    done
    rm -f "$state/daemon.pid"
    ;;

  nonroot)
    # Started as a user other than root (nobody, whose home does not
    # exist): no store folder can be made. The daemon says so and why on
    # standard error, in the foreground and detaching, and exits with 1, no
    # abort; with a log folder it may write, the reason is in the log too.
    start_standin standin
    expected="cannot make the store folder /nonexistent/.local/share/quorvantis-rm (cannot create the folder: Permission denied: \"/nonexistent\"); it needs root (running as user 65534)"
    # The daemon's /tmp is the test's own.
    mkdir -p -m 1777 "$work/tmp"
    for mode in -f -d; do
      rm -f "$work/tmp/PelmoraMonitoring_Logfile.log"
      timeout 60 "$ns" --state "$state" --port "$port" --private-x11 --as-user 65534 --tmp "$work/tmp" -- "$daemon_bin" "$mode" \
        > "$work/daemon-nobody$mode.out" 2>&1
      status=$?
      [ "$status" -eq 1 ] || fail "started as nobody ($mode): exit status $status, not 1"
      grep -qF "PelmoraMonitoring: $expected; exiting" "$work/daemon-nobody$mode.out" ||
        fail "started as nobody ($mode): no reason on standard error"
      ! grep -q "terminate called\|Aborted\|core dumped" "$work/daemon-nobody$mode.out" || fail "started as nobody ($mode): aborted"
      # The log folder is root's: the log goes to /tmp, and says why the
      # start failed. Every path said is joined with one "/".
      grep -aqF "CommonMain: $expected; this one exits without starting" "$work/tmp/PelmoraMonitoring_Logfile.log" ||
        fail "started as nobody ($mode): the reason is not in a log in /tmp: $(cat "$work/daemon-nobody$mode.out")"
      ! grep -q "cannot open a log file" "$work/daemon-nobody$mode.out" || fail "started as nobody ($mode): no log opened"
      ! grep -q "//" <(grep -v "^run-in-namespace.sh: " "$work/daemon-nobody$mode.out") ||
        fail "started as nobody ($mode): a path with \"//\": $(grep "//" "$work/daemon-nobody$mode.out")"
      ! grep -q "tried again" "$work/daemon-nobody$mode.out" || fail "started as nobody ($mode): a promise of later attempts"
    done
    [ ! -e "$varopt" ] || fail "something made a store folder"
    chown 65534:65534 "$(dirname "$log")"
    timeout 60 "$ns" --state "$state" --port "$port" --private-x11 --as-user 65534 -- "$daemon_bin" -f \
      > "$work/daemon-nobody-log.out" 2>&1
    status=$?
    [ "$status" -eq 1 ] || fail "started as nobody with a log folder of its own: exit status $status, not 1"
    grep -aqF "CommonMain: $expected; this one exits without starting" "$log" || fail "the reason is not in the log"
    # It said it is exiting: nothing follows that.
    [ "$(tail -n 1 "$work/daemon-nobody-log.out")" = "PelmoraMonitoring: $expected; exiting" ] ||
      fail "standard error went on after the reason: $(cat "$work/daemon-nobody-log.out")"
    ;;

  userlog)
    # Started as a user other than root who has a home (uid 4242, its
    # passwd line shown to the daemon alone), in the foreground and
    # detached, beside root's log folder, which that user may not write:
    # the daemon runs, its stores in the user's home, and logs to /tmp
    # (the test's own), saying so before the start returns.
    # The home lies in the daemon's /tmp (the test's own): the caller's
    # /tmp, where this test's folder is, is out of the daemon's sight.
    mkdir -p -m 1777 "$work/tmp"
    mkdir -p "$work/tmp/qvhome"
    chown 4242:4242 "$work/tmp/qvhome"
    { cat /etc/passwd; echo "qvuser:x:4242:4242:qv:/tmp/qvhome:/bin/sh"; } > "$work/passwd"
    start_standin standin
    userlog="$work/tmp/PelmoraMonitoring_Logfile.log"
    for mode in -f -d; do
      rm -f "$userlog" "$state/daemon.pid"
      user_args=(--private-x11 --as-user 4242 --tmp "$work/tmp" --replace /etc/passwd "$work/passwd")
      if [ "$mode" = -f ]; then
        "$ns" --state "$state" --port "$port" "${user_args[@]}" -- "$daemon_bin" -f > "$work/daemon-user$mode.out" 2>&1 &
        runner_pid=$!
        wait_for 10 test -s "$state/daemon.pid" || fail "the daemon did not start ($mode)"
        user_daemon=$(cat "$state/daemon.pid")
      else
        timeout 120 "$ns" --state "$state" --port "$port" "${user_args[@]}" -- "$daemon_bin" -d > "$work/daemon-user$mode.out" 2>&1
        status=$?
        user_daemon=$(daemons_of_this_run)
        [ -n "$user_daemon" ] && echo "${user_daemon%% *}" > "$state/daemon.pid"
        [ "$status" -eq 0 ] || fail "the detaching start as uid 4242 ended with status $status: $(cat "$work/daemon-user$mode.out")"
        [ "$(wc -w <<< "$user_daemon")" -eq 1 ] || fail "not one detached daemon: '$user_daemon'"
      fi
      wait_for 15 grep -qx "PelmoraMonitoring: logging to /tmp/PelmoraMonitoring_Logfile.log" "$work/daemon-user$mode.out" ||
        fail "as uid 4242 ($mode): not said that the log goes to /tmp: $(cat "$work/daemon-user$mode.out")"
      wait_for 15 test -s "$userlog" || fail "as uid 4242 ($mode): no log in /tmp"
      [ "$(stat -c '%u %a' "$userlog")" = "4242 600" ] || fail "as uid 4242 ($mode): the log is $(stat -c '%u %a' "$userlog")"
      wait_for 15 test -d "$work/tmp/qvhome/.local/share/quorvantis-rm" || fail "as uid 4242 ($mode): no store folder in the home"
      kill -TERM "$user_daemon"
      wait_for 12 bash -c "! kill -0 $user_daemon 2>/dev/null" || fail "as uid 4242 ($mode): the daemon did not stop"
      if [ "$mode" = -f ]; then
        wait "$runner_pid"; status=$?; runner_pid=""
        [ "$status" -eq 0 ] || fail "as uid 4242 ($mode): exit status $status after SIGTERM"
      fi
      grep -aq "Shutdown complete" "$userlog" || fail "as uid 4242 ($mode): no \"Shutdown complete\" in the log"
      ! grep -q "cannot open a log file" "$work/daemon-user$mode.out" || fail "as uid 4242 ($mode): no log opened"
    done
    rm -f "$state/daemon.pid"
    ;;

  logfallback)
    # Something at the log's name that is no log file of the daemon's: a
    # link a member of the log folder's group put there (to a file only
    # root may write), or a folder. The daemon logs into the second name in
    # the same folder from its first line on, and the link's target is
    # untouched. With neither name to be had it runs without a log and says
    # so on standard error, once.
    logdir=$(dirname "$log")
    victim="$work/root-only"
    mkdir -p "$logdir"
    chgrp 65534 "$logdir"
    chmod 0775 "$logdir"
    echo "root's" > "$victim"
    chmod 0600 "$victim"
    ln -s "$victim" "$logdir/PelmoraMonitoring_Logfile.log"
    chown -h 65534:65534 "$logdir/PelmoraMonitoring_Logfile.log"
    log="$logdir/PelmoraMonitoring_Logfile2.log"
    start_standin standin
    start_daemon daemon-link
    wait_for 15 grep -q "STANDIN CONNECTED" "$work/standin.out" || fail "no handshake (a link at the log's name)"
    stop_daemon
    grep -aq "Logger started." "$log" || fail "the run's first lines are not in the second log file"
    [ "$(cat "$victim")" = "root's" ] || fail "the planted link's target was written"
    [ -L "$logdir/PelmoraMonitoring_Logfile.log" ] || fail "the planted link is gone"
    ! grep -q "log file" "$work/daemon-link.out" || fail "a complaint about the log: $(cat "$work/daemon-link.out")"

    rm -f "$logdir/PelmoraMonitoring_Logfile.log" "$log"
    mkdir "$logdir/PelmoraMonitoring_Logfile.log"
    start_daemon daemon-folder
    wait_for 20 bash -c "[ \$(grep -c 'STANDIN CONNECTED' '$work/standin.out') -ge 2 ]" ||
      fail "no handshake (a folder at the log's name)"
    stop_daemon
    grep -aq "Logger started." "$log" || fail "the run's first lines are not in the second log file"

    rm -f "$log"
    mkdir "$log"
    # A folder only root may write: no one else can have taken the names
    # first, so no folder of its own is made there either.
    chgrp 0 "$logdir"
    chmod 0755 "$logdir"
    start_daemon daemon-none
    wait_for 20 bash -c "[ \$(grep -c 'STANDIN CONNECTED' '$work/standin.out') -ge 3 ]" ||
      fail "no handshake without a log file"
    kill -TERM "$daemon_pid"
    wait_for 12 bash -c "! kill -0 $daemon_pid 2>/dev/null" || fail "the daemon did not stop"
    wait "$runner_pid"; status=$?
    runner_pid=""
    [ "$status" -eq 0 ] || fail "exit status $status after SIGTERM without a log file"
    said="PelmoraMonitoring: cannot open a log file (tried /opt/quorvantis/bin/logfiles/PelmoraMonitoring_Logfile.log, /opt/quorvantis/bin/logfiles/PelmoraMonitoring_Logfile2.log); no log until one opens, tried again every 300 s"
    [ "$(grep -cF "$said" "$work/daemon-none.out")" -eq 1 ] ||
      fail "standard error did not say once that no log file opens: $(cat "$work/daemon-none.out")"
    no_sanitizer_report || fail "sanitizer report"
    ;;

  settingsholder)
    # Another program holds global.conf open for writing (a shell's
    # `exec 3>>global.conf`), the file at 0644, when the daemon has a change
    # to save: the save waits for that program, and the stop waits for it a
    # moment only, saves all the same, says so, and is done within its ten
    # seconds. The link is held back until the holder is in place; the
    # registered flag, removed before the start, is the change.
    start_standin standin
    start_daemon daemon1
    wait_for 15 grep -q "STANDIN CONNECTED" "$work/standin.out" || fail "no handshake"
    # The flag follows the registration's answer, which may still be on its
    # way when the stand-in has seen the handshake through.
    wait_for 15 grep -q '^\[.....\] Monitoring\\MonitoringServiceRegistered = 1$' "$conf" || fail "no registered flag saved"
    stop_daemon
    sed -i '/Monitoring\\MonitoringServiceRegistered = /d' "$conf"
    standin_say "initipc off"
    wait_for 10 grep -q "^STANDIN initipc off" "$work/standin.out" || fail "no fault"
    start_daemon daemon2
    wait_for 10 grep -q "^STANDIN INITIPC UNANSWERED" "$work/standin.out" || fail "the daemon did not register"
    bash -c 'exec 3>>"$1"; exec sleep 120' holder "$conf" &
    helper_pids="$helper_pids $!"
    chmod 0644 "$conf"
    standin_say "initipc on"
    wait_for 30 bash -c "[ \$(grep -c 'STANDIN CONNECTED' '$work/standin.out') -ge 2 ]" ||
      fail "no handshake after the second start"
    wait_for 10 grep -aq "StorageTextfileBackend: another program has .* open for writing" "$log" ||
      fail "the save did not wait for the holder"
    ! grep -q 'MonitoringServiceRegistered' "$conf" || fail "saved while the holder had the file open"
    started=$(monotonic_ms)
    stop_daemon
    took=$(($(monotonic_ms) - started))
    [ "$took" -lt 10000 ] || fail "the stop took $took ms"
    grep -aq "saved at the stop although another program has it open for writing" "$log" ||
      fail "the stop does not say what became of the unsaved change"
    grep -q '^\[.....\] Monitoring\\MonitoringServiceRegistered = 1$' "$conf" || fail "the change was not saved"
    [ "$(stat -c %a "$conf")" = 600 ] || fail "global.conf is at $(stat -c %a "$conf")"
    no_sanitizer_report || fail "sanitizer report"
    echo "the stop beside the holder took $took ms; the log says:"
    grep -a "StorageTextfileBackend" "$log" | tail -n 4
    ;;

  logplanted)
    # The log folder open to all, as /tmp is (root's, 1777, where the log
    # goes without its "logfiles/" folder), and nobody has taken both of the
    # log's names first: a file of theirs and a link to a file only root may
    # write. The daemon logs into a folder of its own there (0700, the log
    # 0600) from its first line on, says once on standard error where, and
    # touches nothing planted. A second run goes on in the same folder.
    logdir=$(dirname "$log")
    mkdir -p "$logdir"
    chmod 0755 "$work" "$state" "$state/opt" "$state/opt/bin"
    chmod 1777 "$logdir"
    victim="$work/root-only"
    echo "root's" > "$victim"
    chmod 0600 "$victim"
    setpriv --reuid=65534 --regid=65534 --clear-groups sh -c \
      "echo nobody\'s > '$logdir/PelmoraMonitoring_Logfile.log' && ln -s '$victim' '$logdir/PelmoraMonitoring_Logfile2.log'" ||
      fail "nobody could not plant"
    own="$logdir/PelmoraMonitoring_Logfile.uid0"
    log="$own/PelmoraMonitoring_Logfile.log"
    start_standin standin
    for run in 1 2; do
      start_daemon "daemon-planted$run"
      wait_for 15 bash -c "[ \$(grep -c 'STANDIN CONNECTED' '$work/standin.out') -ge $run ]" ||
        fail "no handshake (run $run, the log's names taken)"
      stop_daemon
      said="PelmoraMonitoring: logging to /opt/quorvantis/bin/logfiles/PelmoraMonitoring_Logfile.uid0/PelmoraMonitoring_Logfile.log"
      [ "$(grep -cxF "$said" "$work/daemon-planted$run.out")" -eq 1 ] ||
        fail "standard error did not say once where the log goes (run $run): $(cat "$work/daemon-planted$run.out")"
    done
    [ "$(stat -c '%u %a' "$own")" = "0 700" ] || fail "the log's own folder is $(stat -c '%u %a' "$own")"
    [ "$(stat -c '%u %a' "$log")" = "0 600" ] || fail "the log is $(stat -c '%u %a' "$log")"
    [ "$(grep -ac "Logger started." "$log")" -eq 2 ] || fail "the two runs' first lines are not in the log"
    [ "$(cat "$victim")" = "root's" ] || fail "the planted link's target was written"
    [ -L "$logdir/PelmoraMonitoring_Logfile2.log" ] || fail "the planted link is gone"
    [ "$(cat "$logdir/PelmoraMonitoring_Logfile.log")" = "nobody's" ] || fail "the planted file was written"
    [ "$(ls -A "$logdir" | wc -l)" -eq 3 ] || fail "something else was made in the open folder: $(ls -A "$logdir")"
    no_sanitizer_report || fail "sanitizer report"
    ;;

  savefail)
    # A final save that fails is no success: with the store folder made
    # immutable, or its file system full, after results were made, the
    # daemon stops as always ("Shutdown complete" after the final saves,
    # no watchdog) but exits with 2, and its log counts the results lost by
    # store. The main daemon acknowledges nothing, so every result made
    # stays pending: what the store file lacks of them is what is lost.
    command -v chattr > /dev/null || { echo "SKIP: no chattr"; exit 77; }
    log_results
    start_standin standin
    standin_say "ack off"
    for how in immutable full; do
      from=$(($( [ -f "$log" ] && wc -l < "$log" || echo 0) + 1))
      if [ "$how" = full ]; then
        mkdir -p "$state/varopt"
        mount -t tmpfs -o size=8m,mode=0755 qv-e2e-full "$state/varopt" || fail "no tmpfs for the store folder"
        undo="umount -l '$state/varopt'"
      fi
      start_daemon "daemon-$how"
      made_here() { tail -n +"$from" "$log" | grep -ao "CheckResult CheckResultID: [0-9a-f-]*" | sed 's/.*: //'; }
      in_store() { [ -n "$(entries "$store" 0)" ]; }
      wait_for 60 in_store || fail "no result in the store ($how)"
      case "$how" in
        immutable)
          chattr +i "$varopt" || fail "chattr +i refused"
          undo="chattr -i '$varopt'"
          ;;
        full)
          dd if=/dev/zero of="$state/varopt/filler" bs=64k 2> /dev/null
          ;;
      esac
      # Each new check's first result is made at once.
      before=$(made_here | wc -l)
      standin_say newcheck
      standin_say newcheck
      wait_for 60 bash -c "[ \$(tail -n +$from '$log' | grep -ac 'CheckResult CheckResultID: ') -ge $((before + 2)) ]" ||
        fail "no results made after the store folder became unwritable ($how)"
      kill -TERM "$daemon_pid"
      wait_for 12 bash -c "! kill -0 $daemon_pid 2>/dev/null" || fail "the daemon did not stop ($how)"
      wait "$runner_pid"; status=$?
      runner_pid=""
      [ "$status" -eq 2 ] || fail "exit status $status after a failed final save ($how), not 2"
      logged_since "$log" "$from" "Shutdown complete" || fail "no \"Shutdown complete\" ($how)"
      ! logged_since "$log" "$from" "Shutdown watchdog expired!" || fail "the watchdog fired ($how)"
      logged_since "$log" "$from" "Service stopped with exit status 2" || fail "no exit line with status 2 ($how)"
      stored=$(entries "$store" any)
      lost=0
      for id in $(made_here); do grep -qx "$id" <<< "$stored" || lost=$((lost + 1)); done
      said=$(tail -n +"$from" "$log" | grep -ao "a final save failed; lost: [0-9]* results not reported yet (check results [0-9]*" |
        sed 's/.*(check results //')
      [ "$lost" -ge 1 ] || fail "nothing was lost ($how): the test did not test"
      [ "$said" = "$lost" ] || fail "the log counts ${said:-nothing} lost results, the store file lacks $lost ($how)"
      logged_since "$log" "$from" "$lost pending results could not be saved at the stop" ||
        fail "the store's own stop did not count $lost ($how)"
      echo "$how: made $(made_here | wc -l), lost $lost, exit status $status; in the log:"
      tail -n +"$from" "$log" | grep -a "final save\|could not be saved\|exit status" | cut -c1-200 | sed 's/^/  /'
      eval "$undo"; undo=""
    done
    no_sanitizer_report || fail "sanitizer report"
    ;;

  frozenstore)
    # The store's file system frozen (fsfreeze) while the daemon runs, then
    # SIGTERM: no save ends while it is frozen. At its deadline the shutdown
    # watchdog finds the stop's threads asleep on that disk: a SIGKILL would
    # end the process only at the thaw and lose what the stop saves then, so
    # it waits and says so (its thread is then named "qv-diskwait", which is
    # what the test waits for, seen in /proc). After the thaw the stop ends
    # as any other: "Shutdown complete", status 0, every result made in the
    # store file. Two rounds: with a small store, whose next write (on the
    # controller's strand) hangs, so the final saves start only after the
    # thaw; and with a backlog large enough to be written off the strand, so
    # that results are still made while its write hangs.
    command -v fsfreeze > /dev/null && command -v mkfs.ext4 > /dev/null || { echo "SKIP: no fsfreeze or mkfs.ext4"; exit 77; }
    log_results
    start_standin standin
    standin_say "ack off"
    for round in strand backlog; do
      image="$work/store-$round.img"
      truncate -s 64M "$image"
      mkfs.ext4 -q -F "$image" > /dev/null 2>&1 || fail "mkfs.ext4 failed"
      mkdir -p "$state/varopt"
      if ! mount -o loop "$image" "$state/varopt" 2> "$work/mount.err"; then
        echo "SKIP: no loop device for a freezable store file system: $(cat "$work/mount.err")"
        exit 77
      fi
      undo="fsfreeze -u '$state/varopt' 2>/dev/null; umount -l '$state/varopt'"
      [ "$round" = backlog ] && plant_results 1500 1
      from=$(($( [ -f "$log" ] && wc -l < "$log" || echo 0) + 1))
      made_here() { tail -n +"$from" "$log" | grep -ao "CheckResult CheckResultID: [0-9a-f-]*" | sed 's/.*: //'; }
      start_daemon "daemon-$round"
      # The inventory's reports have gone unanswered and its store has
      # recorded that: nothing is left to write on the strand.
      wait_for 60 bash -c "[ \$(tail -n +$from '$log' | grep -ac 'Report Asset Tracking for PM .* failed') -ge 3 ]" ||
        fail "the inventory reports did not end ($round)"
      fsfreeze -f "$state/varopt" || fail "fsfreeze refused"
      before=$(made_here | wc -l)
      for n in 1 2 3; do standin_say newcheck; done
      # With the small store the strand hangs in the first result's save:
      # one is all that is sure to be made.
      want=$([ "$round" = backlog ] && echo 3 || echo 1)
      wait_for 60 bash -c "[ \$(tail -n +$from '$log' | grep -ac 'CheckResult CheckResultID: ') -ge $((before + want)) ]" ||
        fail "no results made after the freeze ($round)"
      asked=$(monotonic_seconds)
      kill -TERM "$daemon_pid"
      wait_for 60 disk_waited "$daemon_pid" || fail "the watchdog did not find the stop waiting on the disk ($round)"
      # The log's disk is not the frozen one: the watchdog's line comes
      # before the thaw (its own thread writes it, which may lag the name).
      wait_for 60 logged_since "$log" "$from" "Shutdown watchdog: the stop waits on a disk" ||
        fail "the wait was not said before the thaw ($round)"
      took=$(($(monotonic_seconds) - asked))
      ! sigkill_sent "$daemon_pid" || fail "SIGKILL while the stop waits on the frozen disk ($round)"
      fsfreeze -u "$state/varopt"
      wait_for 30 bash -c "! kill -0 $daemon_pid 2>/dev/null" || fail "the daemon did not end after the thaw ($round)"
      wait "$runner_pid"; status=$?
      runner_pid=""
      [ "$status" -eq 0 ] || fail "exit status $status from a stop that saved after the thaw ($round)"
      ! logged_since "$log" "$from" "Shutdown watchdog expired!" || fail "the watchdog ended the stop ($round)"
      wait_said_once "$from" || fail "the wait was not said once before \"Shutdown complete\" ($round)"
      stored=$(entries "$store" any)
      made=$(made_here | wc -l)
      lost=0
      for id in $(made_here); do grep -qx "$id" <<< "$stored" || lost=$((lost + 1)); done
      [ "$made" -gt "$before" ] || fail "no result made after the freeze ($round): the test did not test"
      [ "$lost" -eq 0 ] || fail "$lost of the $made results made are not in the store file ($round)"
      echo "$round: made $made, lost 0, exit status 0; the watchdog waited on the disk ${took} s after SIGTERM"
      eval "$undo"; undo=""
    done
    no_sanitizer_report || fail "sanitizer report"
    ;;

  frozenstart)
    # SIGTERM while the start waits on a frozen file system (fsfreeze), in
    # three rounds: the stores' frozen before the start, so the instance
    # lock's write waits on it; /opt/quorvantis (program, settings, log)
    # frozen as the program is executed, so the start's first write there
    # waits; and the stores' frozen first, then /opt once the lock's write
    # waits, so the watchdog's own line waits on the frozen log as well.
    # The stop request is taken by the watchdog made before any write (the
    # main thread, asleep on the disk, cannot take it); at its deadline it
    # finds the start asleep on a disk and waits instead of a SIGKILL (its
    # thread named "qv-diskwait", seen in /proc, is what the test waits
    # for). After the thaw the start ends and the stop follows: the wait
    # said once, before "Shutdown complete", status 0, and the 40 results
    # planted in the store before the start all kept.
    command -v fsfreeze > /dev/null && command -v mkfs.ext4 > /dev/null || { echo "SKIP: no fsfreeze or mkfs.ext4"; exit 77; }
    mkdir -p "$state/opt" "$state/varopt"
    mounted=""
    for where in "$state/opt" "$state/varopt"; do
      image="$work/frozen-$(basename "$where").img"
      # Sparse; room for a copy of a sanitizer build's program.
      truncate -s 1G "$image"
      mkfs.ext4 -q -F "$image" > /dev/null 2>&1 || fail "mkfs.ext4 failed"
      if ! mount -o loop "$image" "$where" 2> "$work/mount.err"; then
        eval "$undo"
        echo "SKIP: no loop device for a freezable file system: $(cat "$work/mount.err")"
        exit 77
      fi
      mounted="'$where' $mounted"
      undo="for m in $mounted; do fsfreeze -u \"\$m\" 2>/dev/null; umount -l \"\$m\"; done"
    done
    thaw() { fsfreeze -u "$state/varopt" 2>/dev/null; fsfreeze -u "$state/opt" 2>/dev/null; true; }
    # The watchdog is there and a thread of the process is asleep on a disk
    # (not merely the program's pages read in as it is executed).
    on_disk() {
      grep -qx "qv-watchdog\|qv-diskwait" /proc/"$1"/task/*/comm 2>/dev/null &&
        grep -q '^State:.*D' /proc/"$1"/task/*/status 2>/dev/null
    }
    # The threads asleep on a disk, by name and system call number.
    held_on_disk() {
      local task
      for task in /proc/"$1"/task/*; do
        grep -q '^State:.*D' "$task/status" 2>/dev/null &&
          echo "$(cat "$task/comm" 2>/dev/null)/$(cut -d' ' -f1 "$task/syscall" 2>/dev/null)"
      done | sort | uniq -c | tr -s ' ' | tr '\n' ' '
    }
    start_standin standin
    # Nothing is acknowledged: whatever the daemon sends stays pending.
    standin_say "ack off"
    # A first run lays out the store folder, its lock file and the log.
    start_daemon daemon-first
    wait_for 15 grep -q "STANDIN CONNECTED" "$work/standin.out" || fail "no handshake (first run)"
    stop_daemon
    for round in store-before opt-at-exec opt-while-locking; do
      plant_results 40 1
      planted=$(entries "$store" 0)
      [ "$(wc -l <<< "$planted")" -eq 40 ] || fail "not 40 results planted ($round)"
      from=$(($(wc -l < "$log") + 1))
      sync
      case "$round" in
        store-before)
          fsfreeze -f "$state/varopt" || fail "fsfreeze refused ($round)"
          start_daemon "daemon-$round"
          ;;
        opt-at-exec)
          # Frozen as soon as the namespace's shell names the process, just
          # before it executes the program (its copy is on /opt as well;
          # reading it needs no write).
          rm -f "$state/daemon.pid"
          ( while [ ! -s "$state/daemon.pid" ]; do :; done; fsfreeze -f "$state/opt" ) &
          freezer=$!
          helper_pids="$helper_pids $freezer"
          start_daemon "daemon-$round"
          wait "$freezer" || fail "fsfreeze refused ($round)"
          ;;
        opt-while-locking)
          fsfreeze -f "$state/varopt" || fail "fsfreeze refused ($round)"
          start_daemon "daemon-$round"
          wait_for 30 on_disk "$daemon_pid" || fail "the start did not wait on the frozen stores ($round)"
          fsfreeze -f "$state/opt" || fail "fsfreeze refused (/opt, $round)"
          ;;
      esac
      wait_for 30 on_disk "$daemon_pid" || fail "the start did not wait on the frozen disk ($round)"
      held=$(held_on_disk "$daemon_pid")
      asked=$(monotonic_seconds)
      kill -TERM "$daemon_pid"
      wait_for 60 disk_waited "$daemon_pid" || fail "the watchdog did not find the start waiting on the disk ($round)"
      took=$(($(monotonic_seconds) - asked))
      ! sigkill_sent "$daemon_pid" || fail "SIGKILL while the start waits on the frozen disk ($round)"
      thaw
      wait_for 60 bash -c "! kill -0 $daemon_pid 2>/dev/null" || fail "the daemon did not end after the thaw ($round)"
      wait "$runner_pid"; status=$?
      runner_pid=""
      [ "$status" -eq 0 ] || fail "exit status $status after the thaw ($round)"
      ! logged_since "$log" "$from" "Shutdown watchdog expired!" || fail "the watchdog ended the stop ($round)"
      wait_said_once "$from" || fail "the wait was not said once before \"Shutdown complete\" ($round)"
      kept=$(entries "$store" any)
      missing=$(grep -Fvx -f <(echo "$kept") <<< "$planted" | wc -l)
      [ "$missing" -eq 0 ] || fail "$missing of the 40 planted results are gone from the store ($round)"
      echo "$round: held in (threads, name/system call) ${held:-?}; the watchdog waited on the disk ${took} s after SIGTERM; exit status 0, the 40 planted results kept; in the log:"
      tail -n +"$from" "$log" | grep -a "received SIGTERM\|the stop waits on a disk\|Shutdown complete\|exit status" |
        sed -E 's/^[0-9/]+ ([0-9:.]+) +[0-9]+ +[0-9]+ [^ ]* +/  \1 /; s/int [^ ]*ServiceWrapper::Run.*\)[^:]*: //' |
        cut -c1-110
    done
    eval "$undo"; undo=""
    no_sanitizer_report || fail "sanitizer report"
    ;;

  commandline)
    # A newcomer's command lines. --help, -h and --version answer on
    # standard output, exit 0 and start nothing: no instance lock, no log,
    # no process left. Any other argument is named on standard error and
    # the daemon runs. A detaching start (-d) says where the log goes, or
    # that no log file opens, before it returns; a second start, refused,
    # says nothing after its reason.
    start_standin standin
    logdir=$(dirname "$log")
    for arg in --help -h --version; do
      rm -f "$log" "$varopt/PelmoraMonitoring.lock"
      timeout 60 "$ns" --state "$state" --port "$port" --private-x11 -- "$daemon_bin" "$arg" \
        > "$work/daemon$arg.out" 2> "$work/daemon$arg.err"
      status=$?
      left=$(daemons_of_this_run)
      [ -z "$left" ] || { echo "$left" > "$state/daemon.pid"; fail "$arg started a daemon (process $left)"; }
      [ "$status" -eq 0 ] || fail "$arg: exit status $status"
      if [ "$arg" = --version ]; then
        grep -qx "PelmoraMonitoring [0-9][0-9.]*[0-9]\( [^ ].*\)\{0,1\}" "$work/daemon$arg.out" || fail "$arg: no version: $(cat "$work/daemon$arg.out")"
      else
        grep -qx "Usage: PelmoraMonitoring \[-d | -f\]" "$work/daemon$arg.out" || fail "$arg: no usage: $(cat "$work/daemon$arg.out")"
        grep -q "^  -d " "$work/daemon$arg.out" && grep -q "^  -f " "$work/daemon$arg.out" || fail "$arg: the usage names no -d or -f"
      fi
      ! grep -q . <(grep -v "^run-in-namespace.sh: " "$work/daemon$arg.err") || fail "$arg: standard error: $(cat "$work/daemon$arg.err")"
      [ ! -e "$varopt/PelmoraMonitoring.lock" ] || fail "$arg: something took the instance lock"
      [ ! -e "$log" ] || fail "$arg: something wrote a log"
    done
    # An answer that cannot be written (standard output full, or closed):
    # said on standard error with the reason, status 1, nothing started.
    for arg in --help --version; do
      what=usage
      [ "$arg" = --version ] && what=version
      for output in full closed; do
        rm -f "$log" "$varopt/PelmoraMonitoring.lock"
        err="$work/daemon$arg-$output.err"
        if [ "$output" = full ]; then
          timeout 60 "$ns" --state "$state" --port "$port" --private-x11 -- "$daemon_bin" "$arg" > /dev/full 2> "$err"
          status=$?
          reason="No space left on device"
        else
          timeout 60 "$ns" --state "$state" --port "$port" --private-x11 -- "$daemon_bin" "$arg" >&- 2> "$err"
          status=$?
          reason="Bad file descriptor"
        fi
        left=$(daemons_of_this_run)
        [ -z "$left" ] || { echo "$left" > "$state/daemon.pid"; fail "$arg, output $output: started a daemon (process $left)"; }
        [ "$status" -eq 1 ] || fail "$arg, output $output: exit status $status, not 1"
        # (Tools of the namespace script may complain of a closed output too.)
        if [ "$(grep -c "^PelmoraMonitoring: " "$err")" -ne 1 ] ||
           ! grep -qx "PelmoraMonitoring: cannot write the $what to standard output: $reason" "$err"; then
          fail "$arg, output $output: not said once why nothing was written: $(cat "$err")"
        fi
        [ ! -e "$varopt/PelmoraMonitoring.lock" ] || fail "$arg, output $output: something took the instance lock"
        [ ! -e "$log" ] || fail "$arg, output $output: something wrote a log"
      done
    done

    # A mistyped switch is named, and the rest of the line counts. So is
    # one whose bytes are no UTF-8 (never taken for the switch they would
    # spell without them), and one that would forge a line and steer the
    # terminal: shown escaped, as the log shows text.
    rm -f "$state/daemon.pid"
    "$ns" --state "$state" --port "$port" --private-x11 -- "$daemon_bin" -x $'--hel\xffp' $'a\nb\e[31m' -f \
      > "$work/daemon-x.out" 2>&1 &
    runner_pid=$!
    wait_for 10 test -s "$state/daemon.pid" || fail "the daemon did not start (-x -f)"
    daemon_pid=$(cat "$state/daemon.pid")
    wait_for 15 grep -q "STANDIN CONNECTED" "$work/standin.out" || fail "no handshake (-x -f)"
    stop_daemon
    grep -qx 'PelmoraMonitoring: ignoring the argument "-x" (known: -d, -f, -h, --help, --version)' "$work/daemon-x.out" ||
      fail "-x was not named: $(cat "$work/daemon-x.out")"
    grep -qxF "PelmoraMonitoring: ignoring the argument \"--hel"$'\xef\xbf\xbd'"p\" (known: -d, -f, -h, --help, --version)" \
      "$work/daemon-x.out" || fail "--hel\\xffp was not named: $(cat -v "$work/daemon-x.out")"
    grep -qxF 'PelmoraMonitoring: ignoring the argument "a\x0ab\x1b[31m" (known: -d, -f, -h, --help, --version)' \
      "$work/daemon-x.out" || fail "a line-forging argument was not named escaped: $(cat -v "$work/daemon-x.out")"
    ! grep -q $'\e' "$work/daemon-x.out" || fail "a raw escape character reached standard error"
    grep -qx "PelmoraMonitoring: logging to /opt/quorvantis/bin/logfiles/PelmoraMonitoring_Logfile.log" "$work/daemon-x.out" ||
      fail "the foreground start did not say where the log goes"

    # Detaching: said before the start returns, on the starter's standard
    # error; then a second start is refused and says only that.
    timeout 120 "$ns" --state "$state" --port "$port" --private-x11 -- "$daemon_bin" -d > "$work/daemon-d.out" 2>&1
    status=$?
    detached=$(daemons_of_this_run)
    [ -n "$detached" ] && echo "${detached%% *}" > "$state/daemon.pid"
    [ "$status" -eq 0 ] || fail "the detaching start ended with status $status"
    [ "$(wc -w <<< "$detached")" -eq 1 ] || fail "not one detached daemon: '$detached'"
    [ "$(grep -cx "PelmoraMonitoring: logging to /opt/quorvantis/bin/logfiles/PelmoraMonitoring_Logfile.log" "$work/daemon-d.out")" -eq 1 ] ||
      fail "-d did not say once where the log goes: $(cat "$work/daemon-d.out")"
    timeout 45 "$ns" --state "$state" --port "$port" --private-x11 -- "$daemon_bin" -f > "$work/daemon-second.out" 2>&1
    status=$?
    [ "$status" -eq 1 ] || fail "the second start ended with status $status, not 1"
    grep -q "^PelmoraMonitoring: another instance (process $detached) is running on the same stores .*; exiting$" \
      "$work/daemon-second.out" || fail "the second start did not say why: $(cat "$work/daemon-second.out")"
    [ "$(tail -n 1 "$work/daemon-second.out")" = "$(grep "another instance" "$work/daemon-second.out")" ] ||
      fail "the refused start went on after its reason: $(cat "$work/daemon-second.out")"
    stop_detached "$detached"

    # Detaching with no log file to be had (both names folders, in a folder
    # only root may write): that is said before the start returns.
    rm -f "$log" "$logdir/PelmoraMonitoring_Logfile2.log"
    mkdir "$log" "$logdir/PelmoraMonitoring_Logfile2.log"
    timeout 120 "$ns" --state "$state" --port "$port" --private-x11 -- "$daemon_bin" -d > "$work/daemon-d-nolog.out" 2>&1
    status=$?
    detached=$(daemons_of_this_run)
    [ -n "$detached" ] && echo "${detached%% *}" > "$state/daemon.pid"
    [ "$status" -eq 0 ] || fail "the detaching start without a log ended with status $status"
    grep -qx "PelmoraMonitoring: cannot open a log file (tried /opt/quorvantis/bin/logfiles/PelmoraMonitoring_Logfile.log, /opt/quorvantis/bin/logfiles/PelmoraMonitoring_Logfile2.log); no log until one opens, tried again every 300 s" \
      "$work/daemon-d-nolog.out" || fail "-d did not say that no log opens: $(cat "$work/daemon-d-nolog.out")"
    stop_detached "$detached"
    rmdir "$log" "$logdir/PelmoraMonitoring_Logfile2.log"

    # A detached start killed during its start (SIGKILL, as from the
    # out-of-memory killer): its starter says how it ended, as the program
    # says everything on standard error, and ends with 1. The start is held
    # by its standard error, a pipe filled to the brim first: its first line
    # ("logging to ..."), which comes before its release, waits there. The
    # namespace script, shown an /etc/fstab that lists "/", writes nothing
    # there.
    rm -f "$work/held" "$work/held.filled" "$work/held.go"
    mkfifo "$work/held"
    printf '/dev/root / auto defaults 0 1\n' > "$work/fstab-lists-root"
    timeout 300 python3 - "$work/held" "$work/daemon-d-killed.out" "$work/held.filled" "$work/held.go" <<'PY' &
import os, sys, time
fifo, out, filled, go = sys.argv[1:5]
reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
taken = 0
for size in (4096, 1):
    try:
        while True:
            taken += os.write(writer, b"\0" * size)
    except BlockingIOError:
        pass
os.close(writer)
open(filled, "w").close()
while not os.path.exists(go):
    time.sleep(0.05)
os.set_blocking(reader, True)
with open(out, "wb") as f:
    while True:
        data = os.read(reader, 65536)
        if not data:
            break
        skip = min(taken, len(data))
        taken -= skip
        f.write(data[skip:])
PY
    gate_pid=$!
    helper_pids="$helper_pids $gate_pid"
    wait_for 10 test -e "$work/held.filled" || fail "the standard error pipe was not filled"
    rm -f "$state/daemon.pid"
    # No time bound on the start: it lasts as long as this script takes to
    # find the detached process, which on a busy machine is minutes. What
    # is bounded is the starter's end once that process is killed.
    # shellcheck disable=SC2016
    unshare --mount --propagation private sh -c 'mount --bind "$0" /etc/fstab && exec "$@"' "$work/fstab-lists-root" \
      "$ns" --state "$state" --port "$port" --private-x11 -- "$daemon_bin" -d > "$work/held" 2>&1 &
    held_pid=$!
    helper_pids="$helper_pids $held_pid"
    # proc_stat PID: its parent and session into proc_parent and
    # proc_session (after the name, which may hold spaces and parentheses).
    proc_stat() {
      local line
      { read -r line < "/proc/$1/stat"; } 2>/dev/null || return 1
      read -r _ proc_parent _ proc_session _ <<< "${line##*) }"
    }
    # The detached process, into detached: the child of the intermediate
    # process, which its starter made and which leads a session of its own
    # by then, or the starter's own child once that one ended; in that
    # session and not leading it. Neither the intermediate process before
    # its setsid (in the starter's session) nor a child of the detached
    # process is taken. Read with the shell's builtins alone: a scan that
    # runs a program for each process takes a minute on a busy machine.
    detached_in_start() {
      local starter starter_session dir pid
      { read -r starter < "$state/daemon.pid"; } 2>/dev/null && [ -n "$starter" ] || return 1
      proc_stat "$starter" || return 1
      starter_session=$proc_session
      for dir in /proc/[0-9]*; do
        pid=${dir#/proc/}
        proc_stat "$pid" || continue
        [ "$proc_session" != "$pid" ] && [ "$proc_session" != "$starter_session" ] || continue
        if [ "$proc_parent" != "$starter" ]; then
          [ "$proc_parent" = "$proc_session" ] && proc_stat "$proc_parent" && [ "$proc_parent" = "$starter" ] ||
            continue
        fi
        detached=$pid
        return 0
      done
      return 1
    }
    wait_for 30 detached_in_start || fail "no detached process in its start"
    kill -KILL "$detached"
    touch "$work/held.go"
    wait_for 40 bash -c "! kill -0 $held_pid 2>/dev/null" ||
      fail "the starter did not end once its detached process was killed"
    wait "$held_pid"; status=$?
    wait "$gate_pid"
    [ "$status" -eq 1 ] || fail "the detached start killed in its start ended with status $status, not 1"
    [ "$(cat "$work/daemon-d-killed.out")" = "PelmoraMonitoring: the detached process ended during its start: killed by SIGKILL" ] ||
      fail "the starter did not say (alone) how the detached process ended: $(cat -v "$work/daemon-d-killed.out")"
    left=$(daemons_of_this_run)
    [ -z "$left" ] || { echo "$left" > "$state/daemon.pid"; fail "processes of the killed start left: $left"; }
    echo "what the starts said:"; cat "$work/daemon-d.out" "$work/daemon-d-nolog.out" "$work/daemon-second.out" "$work/daemon-d-killed.out" | grep -v "^run-in-namespace.sh" | sed 's/^/  /'
    no_sanitizer_report || fail "sanitizer report"
    ;;

  frozenlog)
    # The log's file system and the stores' both frozen (fsfreeze), then
    # SIGTERM: the first line of the stop ("Process received SIGTERM")
    # waits on the frozen log, with the logger's lock, and so would every
    # later line; or SIGUSR1 came first and its line holds the main thread
    # already. The watchdog, armed by the stop request itself, finds at its
    # deadline threads asleep on the frozen disks: a SIGKILL would end the
    # process only at the thaw and lose the saves made then, so none is
    # sent; its thread is named "qv-diskwait" (seen in /proc, waited for).
    # After the thaw the stop ends as any other: "Shutdown complete" and the
    # wait said in the log, status 0.
    command -v fsfreeze > /dev/null && command -v mkfs.ext4 > /dev/null || { echo "SKIP: no fsfreeze or mkfs.ext4"; exit 77; }
    # The whole of /opt/quorvantis, as the daemon sees it: its log folder
    # (and its program and settings) on one file system.
    mkdir -p "$state/opt" "$state/varopt"
    mounted=""
    for where in "$state/opt" "$state/varopt"; do
      image="$work/frozen-$(basename "$where").img"
      # Sparse; room for a copy of a sanitizer build's program.
      truncate -s 1G "$image"
      mkfs.ext4 -q -F "$image" > /dev/null 2>&1 || fail "mkfs.ext4 failed"
      if ! mount -o loop "$image" "$where" 2> "$work/mount.err"; then
        eval "$undo"
        echo "SKIP: no loop device for a freezable file system: $(cat "$work/mount.err")"
        exit 77
      fi
      mounted="'$where' $mounted"
      undo="for m in $mounted; do fsfreeze -u \"\$m\" 2>/dev/null; umount -l \"\$m\"; done"
    done
    start_standin standin
    # Twice: SIGTERM alone, and SIGUSR1 first, whose log line holds the main
    # thread before the stop request comes.
    runs=0
    for round in term usr1-term; do
      runs=$((runs + 1))
      from=$(($( [ -f "$log" ] && wc -l < "$log" || echo 0) + 1))
      start_daemon "daemon-$round"
      wait_for 15 bash -c "[ \$(grep -c 'STANDIN CONNECTED' '$work/standin.out') -ge $runs ]" ||
        fail "no handshake ($round)"
      wait_for 30 test -s "$store" || fail "no store file ($round)"
      wait_for 30 logged_since "$log" "$from" "Performing service specific init" || fail "no start ($round)"
      sync
      fsfreeze -f "$state/opt" || { echo "SKIP: fsfreeze refused"; exit 77; }
      fsfreeze -f "$state/varopt" || fail "fsfreeze refused (stores)"
      if [ "$round" = usr1-term ]; then
        kill -USR1 "$daemon_pid"
        # The main thread takes it and waits on the log: in the write to the
        # frozen file system itself (D), or for the logger's lock (a futex)
        # that another thread's write there holds, as a busy machine often
        # has it (a timer's line came first).
        wait_for 30 bash -c "grep -q '^State:.*D' /proc/$daemon_pid/status ||
          { read -r call rest < /proc/$daemon_pid/syscall && { [ \"\$call\" = 1 ] || [ \"\$call\" = 202 ]; }; }" ||
          fail "SIGUSR1 did not reach the frozen log"
      fi
      asked=$(monotonic_seconds)
      kill -TERM "$daemon_pid"
      wait_for 60 disk_waited "$daemon_pid" || fail "the watchdog did not find the stop waiting on the disks ($round)"
      took=$(($(monotonic_seconds) - asked))
      ! sigkill_sent "$daemon_pid" || fail "SIGKILL while the stop waits on the frozen disks ($round)"
      fsfreeze -u "$state/varopt"
      fsfreeze -u "$state/opt"
      wait_for 30 bash -c "! kill -0 $daemon_pid 2>/dev/null" || fail "the daemon did not end after the thaw ($round)"
      wait "$runner_pid"; status=$?
      runner_pid=""
      [ "$status" -eq 0 ] || fail "exit status $status from a stop that saved after the thaw ($round)"
      ! logged_since "$log" "$from" "Shutdown watchdog expired!" || fail "the watchdog ended the stop ($round)"
      wait_said_once "$from" || fail "the wait was not said once before \"Shutdown complete\" ($round)"
      echo "$round: the watchdog waited on the disks $took s after SIGTERM; the stop ended after the thaw"
    done
    # Unmounted before the work folder goes (the mount points with it).
    eval "$undo"; undo=""
    ;;

  logrotate)
    # The log folder open to all, as /tmp is (root's, 1777, where the log
    # goes without its "logfiles/" folder), and nobody has planted a folder
    # holding a file of theirs at the old log's name. The log is past its
    # maximum (1 MB) at the start: the rotation moves it to the log's own
    # folder there (0700), touches nothing planted and never fails; the
    # live log starts anew with the start-up block. Crash files, which a
    # folder open to all cannot take, go to that own folder as well.
    logdir=$(dirname "$log")
    mkdir -p "$logdir"
    chmod 0755 "$work" "$state" "$state/opt" "$state/opt/bin"
    chmod 1777 "$logdir"
    planted="$logdir/PelmoraMonitoring_Logfile_old.log"
    setpriv --reuid=65534 --regid=65534 --clear-groups sh -c "mkdir '$planted' && echo nobody\'s > '$planted/theirs'" ||
      fail "nobody could not plant"
    python3 - "$log" <<'PY'
import os, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
with os.fdopen(fd, "w") as f:
    for i in range(30000):
        f.write("2026/12/16 10:00:00.000  4242     123456     Earlier::Run(): line %d %s\n" % (i, "x" * 60))
PY
    mkdir -p "$(dirname "$conf")"
    [ -s "$conf" ] || printf 'Quorvantis Global Settings\n# It is not recommended to edit this file manually\n\n\n' > "$conf"
    printf '[int32] Monitoring\\MaxPelmoraLogfileSize = 1\n' >> "$conf"
    own="$logdir/PelmoraMonitoring_Logfile.uid0"
    ns_args=(--hide /usr/bin/bzip2 --hide /bin/bzip2)
    start_standin standin
    start_daemon daemon
    wait_for 15 grep -q "STANDIN CONNECTED" "$work/standin.out" || fail "no handshake"
    wait_for 30 test -f "$own/PelmoraMonitoring_Logfile_old.log" || fail "no rotation: $(ls -la "$logdir" "$own" 2>&1)"
    wait_for 10 grep -aq "^Start: " "$log" || fail "the new log has no start-up block"
    grep -aq "Earlier::Run(): line 29999 " "$own/PelmoraMonitoring_Logfile_old.log" || fail "the old log is not the earlier one"
    [ "$(stat -c %s "$log")" -lt 1048576 ] || fail "the live log is $(stat -c %s "$log") bytes"
    ! grep -aq "rotating the log file failed" "$log" "$own/PelmoraMonitoring_Logfile_old.log" || fail "a rotation failed"
    [ "$(cat "$planted/theirs")" = "nobody's" ] || fail "the planted folder was touched"
    [ "$(stat -c '%u %a' "$own")" = "0 700" ] || fail "the log's own folder is $(stat -c '%u %a' "$own")"
    [ "$(stat -c '%u %a' "$own/PelmoraMonitoring_Logfile_old.log")" = "0 600" ] || fail "the old log is $(stat -c '%u %a' "$own/PelmoraMonitoring_Logfile_old.log")"
    kill -SEGV "$daemon_pid"
    wait_for 250 bash -c "! kill -0 $daemon_pid 2>/dev/null" || fail "the daemon did not end after SIGSEGV"
    wait "$runner_pid"; status=$?
    runner_pid=""
    [ "$status" -eq $((128 + 11)) ] || fail "exit status $status after SIGSEGV, not the signal's"
    ! grep -aq "is not a folder that only this user may write" "$log" || fail "crash files had no place"
    stack=$(ls "$own"/PelmoraMonitoring_*.stack 2>/dev/null)
    [ -n "$stack" ] || fail "no stack dump in the log's own folder: $(ls -la "$own")"
    grep -aq "Crash: stack dump has been written at '.*/PelmoraMonitoring_Logfile.uid0/$(basename "$stack")'" "$log" ||
      fail "the stack dump is not logged"
    [ -n "$(ls "$own"/PelmoraMonitoring_*.core* 2>/dev/null)" ] || fail "no core file in the log's own folder"
    [ "$(ls -A "$logdir" | sort | tr '\n' ' ')" = "PelmoraMonitoring_Logfile.log PelmoraMonitoring_Logfile.uid0 PelmoraMonitoring_Logfile_old.log " ] ||
      fail "something else was made in the open folder: $(ls -A "$logdir")"
    no_sanitizer_report || fail "sanitizer report"
    ;;

  plantfifo | plantlink | plantfolder | plantmode | plantrotation | plantstore)
    # Another user (nobody) plants where the daemon's files are, before the
    # start or while it runs, and the daemon crashes afterwards. The log
    # folder is open to all, as /tmp is (root's, 1777, where the log goes
    # without its "logfiles/" folder); the crash folder is the log's own
    # folder there. One row each:
    #   plantfifo: a cleaner removes the log, nobody puts a FIFO at its name;
    #   plantlink, plantfolder: a cleaner removes the empty crash folder,
    #     nobody puts a link to a folder of theirs, or a folder of their
    #     own, at its name;
    #   plantmode: root's log found 0644, past its maximum: the log and the
    #     old log it becomes are 0600;
    #   plantrotation: nobody's file at the old log's name, the log past its
    #     maximum: the rotation leaves it and uses the log's own folder;
    #   plantstore: an administrator opens the store folder to all, nobody
    #     puts a file of theirs at the store's name: the next save is root's
    #     and 0600.
    # Then SIGSEGV: the daemon ends by the signal (a FIFO at the log's name
    # must not hold the crash), its crash files are in the folder chosen at
    # the start (or nowhere, once that folder is gone), nothing reaches what
    # nobody planted, and nothing of root's there is readable by nobody.
    logdir=$(dirname "$log")
    mkdir -p "$logdir"
    chmod 0755 "$work" "$state" "$state/opt" "$state/opt/bin"
    chmod 1777 "$logdir"
    own="$logdir/PelmoraMonitoring_Logfile.uid0"
    old="$logdir/PelmoraMonitoring_Logfile_old.log"
    as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
    theirs="$work/theirs"
    mkdir "$theirs"
    chown 65534:65534 "$theirs"
    chmod 0777 "$theirs"
    victim="$work/root-only"
    echo "root's" > "$victim"
    chmod 0600 "$victim"
    past_maximum() {
      python3 - "$log" <<'PY'
import os, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
with os.fdopen(fd, "w") as f:
    for i in range(30000):
        f.write("2026/12/16 10:00:00.000  4242     123456     Earlier::Run(): line %d %s\n" % (i, "x" * 60))
PY
      mkdir -p "$(dirname "$conf")"
      [ -s "$conf" ] || printf 'Quorvantis Global Settings\n# It is not recommended to edit this file manually\n\n\n' > "$conf"
      printf '[int32] Monitoring\\MaxPelmoraLogfileSize = 1\n' >> "$conf"
    }
    case "$scenario" in
      plantmode)
        past_maximum
        chmod 0644 "$log"
        ;;
      plantrotation)
        past_maximum
        as_nobody sh -c "echo nobody\'s > '$old' && chmod 0666 '$old'" || fail "nobody could not plant"
        ;;
    esac
    # The crash output is uncompressed: quick, and the same files whatever
    # compressors the machine has.
    ns_args=(--hide /usr/bin/bzip2 --hide /usr/bin/gzip --hide /usr/bin/compress)
    start_standin standin
    start_daemon daemon
    wait_for 15 grep -q "STANDIN CONNECTED" "$work/standin.out" || fail "no handshake"
    wait_for 10 test -d "$own" || fail "no own folder: $(ls -la "$logdir")"
    crashlog="$log"
    files=own
    case "$scenario" in
      plantfifo)
        # The file the log's descriptor refers to, kept for reading.
        ln "$log" "$work/log-kept"
        crashlog="$work/log-kept"
        rm "$log"
        as_nobody mkfifo -m 0666 "$log" || fail "nobody could not plant"
        ;;
      plantlink | plantfolder)
        rmdir "$own" || fail "the crash folder is not empty: $(ls -la "$own")"
        if [ "$scenario" = plantlink ]; then
          as_nobody ln -s "$theirs" "$own" || fail "nobody could not plant"
        else
          as_nobody sh -c "mkdir '$own' && chmod 0777 '$own'" || fail "nobody could not plant"
        fi
        files=none
        ;;
      plantmode)
        wait_for 30 test -f "$old" || fail "no rotation: $(ls -la "$logdir")"
        wait_for 10 grep -aq "^Start: " "$log" || fail "the new log has no start-up block"
        grep -aq "Earlier::Run(): line 29999 " "$old" || fail "the old log is not the earlier one"
        [ "$(stat -c '%u %a' "$old")" = "0 600" ] || fail "the old log is $(stat -c '%u %a' "$old")"
        ;;
      plantrotation)
        wait_for 30 bash -c "test -f '$own/PelmoraMonitoring_Logfile_old.log' || ! grep -q \"^nobody's\$\" '$old'" ||
          fail "no rotation: $(ls -la "$logdir" "$own" 2>&1)"
        [ "$(cat "$old")" = "nobody's" ] || fail "nobody's file at the old log's name was replaced"
        grep -aq "Earlier::Run(): line 29999 " "$own/PelmoraMonitoring_Logfile_old.log" || fail "the old log is not the earlier one"
        [ "$(stat -c '%u' "$old")" = 65534 ] || fail "nobody's file at the old log's name is $(stat -c '%u' "$old")'s"
        [ "$(stat -c '%u %a' "$own/PelmoraMonitoring_Logfile_old.log")" = "0 600" ] ||
          fail "the old log is $(stat -c '%u %a' "$own/PelmoraMonitoring_Logfile_old.log")"
        ! grep -aq "rotating the log file failed" "$log" || fail "a rotation failed"
        ;;
      plantstore)
        wait_for 20 test -s "$store" || fail "no store file"
        chmod 0777 "$varopt"
        # What the store held, as nobody's own file at its name.
        cp "$store" "$work/store-copy"
        chmod 0644 "$work/store-copy"
        as_nobody sh -c "cat '$work/store-copy' > '$varopt/.theirs' && chmod 0644 '$varopt/.theirs' && mv '$varopt/.theirs' '$store'" ||
          fail "nobody could not plant"
        [ "$(stat -c %u "$store")" = 65534 ] || fail "the plant is not nobody's"
        planted_inode=$(stat -c %i "$store")
        # The next save of the store replaces it: a new check's first result
        # makes one (on a busy machine the running checks' next results may
        # be a minute away).
        standin_say newcheck
        wait_for 60 bash -c "[ \"\$(stat -c %i '$store')\" != $planted_inode ]" || fail "no save after the plant"
        [ "$(stat -c '%u:%g %a' "$store")" = "0:0 600" ] ||
          fail "the store is $(stat -c '%u:%g %a' "$store") after a save over nobody's file"
        ! as_nobody cat "$store" > /dev/null 2>&1 || fail "nobody reads the store"
        ;;
    esac
    [ "$(stat -c '%u %a' "$log")" = "0 600" ] || [ "$scenario" = plantfifo ] ||
      fail "the log is $(stat -c '%u %a' "$log")"
    kill -SEGV "$daemon_pid"
    wait_for 60 bash -c "! kill -0 $daemon_pid 2>/dev/null" || fail "the daemon did not end after SIGSEGV"
    wait "$runner_pid"; status=$?
    runner_pid=""
    [ "$status" -eq $((128 + 11)) ] || fail "exit status $status after SIGSEGV, not the signal's"
    [ -z "$(ls -A "$theirs")" ] || fail "crash output in nobody's folder: $(ls -la "$theirs")"
    [ "$(cat "$victim")" = "root's" ] || fail "a root-only file was written"
    if [ "$files" = own ]; then
      stack=$(ls "$own"/PelmoraMonitoring_*.stack 2>/dev/null)
      [ -n "$stack" ] || fail "no stack dump in the log's own folder: $(ls -la "$own")"
      core=$(ls "$own"/PelmoraMonitoring_*.core 2>/dev/null)
      [ -n "$core" ] || fail "no core file in the log's own folder: $(ls -la "$own")"
      [ "$(stat -c '%u %a' "$stack" "$core" | sort -u)" = "0 600" ] ||
        fail "crash files are $(stat -c '%u %a %n' "$stack" "$core")"
      grep -aq "Crash: stack dump has been written at '.*/PelmoraMonitoring_Logfile.uid0/$(basename "$stack")'" "$crashlog" ||
        fail "the stack dump is not logged in the log in use"
      grep -aq "Crash: Coredump has been written at '.*/PelmoraMonitoring_Logfile.uid0/$(basename "$core")'" "$crashlog" ||
        fail "the core file is not logged in the log in use"
    else
      [ -z "$(ls -A "$own" 2>/dev/null)" ] || fail "crash output at the crash folder's name: $(ls -la "$own/")"
      grep -aq "Crash: stack dump '.*' could not been written. Error 2" "$crashlog" || fail "the missing stack dump is not logged"
    fi
    if [ "$scenario" = plantfifo ]; then
      [ -p "$log" ] || fail "nobody's FIFO is gone"
    fi
    readable=$(as_nobody find "$logdir" "$theirs" "$state/varopt" -user 0 -type f -readable 2>/dev/null)
    [ -z "$readable" ] || fail "root's files nobody reads: $readable"
    no_sanitizer_report || fail "sanitizer report"
    ;;

  lockkept)
    # What happens to the store folder while the daemon runs, each in turn:
    # a copy of the lock file renamed over it (a restore with rsync or mv),
    # the folder moved aside and a copy moved back, the same with a
    # hard-link copy, the folder removed with everything in it. The daemon
    # puts its lock back at the name within seconds (the lock of the file
    # there held by it, naming it), and a start after that, in the
    # foreground and detaching, is refused. Last, a process that took the
    # lock at the name first (as a start that came before the daemon
    # looked): the daemon stops and says why.
    lockfile="$varopt/PelmoraMonitoring.lock"
    # The daemon holds the lock of the file at the name (the kernel's table
    # of locks says so, without taking it: a look that takes it for a
    # moment is another holder to the daemon), and the file names it.
    lock_stands() {
      python3 - "$lockfile" "$daemon_pid" <<'PY'
import os, sys
try:
    info = os.stat(sys.argv[1], follow_symlinks=False)
    with open(sys.argv[1]) as f:
        named = f.read(32).strip()
except OSError:
    sys.exit(1)
node = "%02x:%02x:%d" % (os.major(info.st_dev), os.minor(info.st_dev), info.st_ino)
with open("/proc/locks") as f:
    held = any(len(l.split()) > 5 and l.split()[1] == "FLOCK" and l.split()[4] == sys.argv[2] and
               l.split()[5] == node for l in f)
sys.exit(0 if held and named == sys.argv[2] else 1)
PY
    }
    start_standin standin
    start_daemon daemon
    wait_for 15 grep -q "STANDIN CONNECTED" "$work/standin.out" || fail "no handshake"
    lock_stands || fail "the lock does not stand at the start"
    round=0
    for change in renamed-over folder-copied-back folder-linked-back folder-removed; do
      round=$((round + 1))
      case $change in
        renamed-over)
          cp -p "$lockfile" "$varopt/lock.copy" && mv "$varopt/lock.copy" "$lockfile" ;;
        folder-copied-back)
          mv "$varopt" "$state/varopt/aside.$round" && cp -a "$state/varopt/aside.$round" "$varopt" ;;
        folder-linked-back)
          mv "$varopt" "$state/varopt/aside.$round" && cp -al "$state/varopt/aside.$round" "$varopt" ;;
        folder-removed)
          rm -rf "$varopt" ;;
      esac || fail "$change: could not be done"
      wait_for 10 lock_stands || fail "$change: the lock does not stand at its name again"
      for mode in -f -d; do
        timeout 45 "$ns" --state "$state" --port "$port" --private-x11 -- "$daemon_bin" "$mode" > "$work/daemon-$change$mode.out" 2>&1
        status=$?
        echo "$daemon_pid" > "$state/daemon.pid"
        [ "$status" -eq 1 ] || fail "$change: a second start ($mode) ended with status $status, not 1"
        grep -q "another instance (process $daemon_pid) is running on the same stores" "$work/daemon-$change$mode.out" ||
          fail "$change: a second start ($mode) did not name the daemon: $(cat "$work/daemon-$change$mode.out")"
      done
      kill -0 "$daemon_pid" || fail "$change: the daemon ended"
    done
    [ "$(stat -c '%u %a' "$varopt")" = "0 700" ] || fail "the store folder made again is $(stat -c '%u %a' "$varopt")"
    # Three were put back; the hard-link copy kept the daemon's own file.
    [ "$(count "PelmoraMonitoring.lock no longer stood at its name" "$log")" -eq 3 ] ||
      fail "not three lines on the lock put back: $(grep -a "instance lock" "$log")"
    grep -aq "folder moved or removed; the folder is made again); put back" "$log" ||
      fail "the folder made again is not logged"
    # The daemon works on: it connects again after a dropped link.
    standin_say drop
    wait_for 20 bash -c "[ \$(grep -c 'STANDIN CONNECTED' '$work/standin.out') -ge 2 ]" ||
      fail "the daemon did not connect again"

    # Another process holds the lock of a file it renamed over the name.
    bash -c 'exec 9<>"$1.theirs" && flock -x 9 && echo 4242 >&9 && mv "$1.theirs" "$1" && exec sleep 300' holder "$lockfile" &
    holder=$!
    helper_pids="$helper_pids $holder"
    wait_for 20 bash -c "! kill -0 $daemon_pid 2>/dev/null" || fail "the daemon did not stop beside another holder"
    wait "$runner_pid"; status=$?
    runner_pid=""
    [ "$status" -eq 0 ] || fail "exit status $status after the lock was taken"
    grep -aq "another process (4242) holds it now: two instances would write the same stores; this one stops" "$log" ||
      fail "the daemon did not say why it stopped: $(grep -a "instance lock" "$log")"
    grep -aq "Shutdown complete" "$log" || fail "no \"Shutdown complete\" in the log"
    ! grep -aq "Shutdown watchdog expired!" "$log" || fail "the shutdown watchdog fired"
    kill "$holder"; wait "$holder" 2>/dev/null
    no_sanitizer_report || fail "sanitizer report"
    ;;

  logrefused)
    # The log past 22.5 MB (the default maximum and its slack) under a
    # configured maximum of 100 MB, and an earlier rotated log beside it.
    # Neither the daemon's start (before its pool has read the maximum) nor
    # a start refused because it runs (which opens the same log) rotates:
    # the running daemon's file stays at its name, the old one stays whole,
    # and the refusals are added to the live log.
    logdir=$(dirname "$log")
    mkdir -p "$logdir" "$(dirname "$conf")"
    old="$logdir/PelmoraMonitoring_Logfile_old.log"
    echo "the earlier rotated log" > "$old"
    echo "2026/12/16 10:00:00.000  4242     123456     Earlier::Run(): the first line" > "$log"
    truncate -s 24M "$log"
    [ -s "$conf" ] || printf 'Quorvantis Global Settings\n# It is not recommended to edit this file manually\n\n\n' > "$conf"
    printf '[int32] Monitoring\\MaxPelmoraLogfileSize = 100\n' >> "$conf"
    inode=$(stat -c %i "$log")
    log_kept() {
      [ "$(stat -c %i "$log")" = "$inode" ] || fail "$1: the live log was renamed"
      [ "$(stat -c %s "$log")" -gt $((24 * 1048576)) ] || fail "$1: the live log was cut or not written"
      grep -q "Earlier::Run(): the first line" <(head -n 1 "$log") || fail "$1: the live log is another file"
      [ "$(cat "$old")" = "the earlier rotated log" ] || fail "$1: the earlier rotated log was replaced"
    }
    start_standin standin
    start_daemon daemon
    wait_for 15 grep -q "STANDIN CONNECTED" "$work/standin.out" || fail "no handshake"
    wait_for 20 results_for memory standin || fail "no first result"
    log_kept "the daemon's start"
    # Whether a refused start's pool read the maximum before its last line
    # was a race: several starts, so that the old fault showed every time.
    for mode in -f -d -f -d -f -d; do
      timeout 45 "$ns" --state "$state" --port "$port" --private-x11 -- "$daemon_bin" "$mode" > "$work/daemon-second$mode.out" 2>&1
      status=$?
      # The second start wrote its own id there: the cleanup ends the first.
      echo "$daemon_pid" > "$state/daemon.pid"
      [ "$status" -eq 1 ] || fail "the second instance ($mode) ended with status $status, not 1"
      log_kept "a refused start ($mode)"
    done
    [ "$(count "another instance of the service (process $daemon_pid) holds" "$log")" -eq 6 ] ||
      fail "the refusals are not in the live log"
    stop_daemon
    log_kept "the daemon's stop"
    no_sanitizer_report || fail "sanitizer report"
    ;;

  logfolders)
    # The log folder open to all, as /tmp is, and another user's folder at
    # the name of the log's own folder there: each start asks for a folder
    # of the daemon's own for its crash files (three times), and finds the
    # one it made the first time. One folder, whatever the number of starts.
    logdir=$(dirname "$log")
    mkdir -p "$logdir"
    chmod 0755 "$work" "$state" "$state/opt" "$state/opt/bin"
    chmod 1777 "$logdir"
    taken="$logdir/PelmoraMonitoring_Logfile.uid0"
    setpriv --reuid=65534 --regid=65534 --clear-groups mkdir -m 0755 "$taken" || fail "nobody could not plant"
    start_standin standin
    for run in 1 2 3 4; do
      start_daemon "daemon-folders$run"
      wait_for 15 bash -c "[ \$(grep -c 'STANDIN CONNECTED' '$work/standin.out') -ge $run ]" ||
        fail "no handshake (run $run)"
      stop_daemon
    done
    made=$(find "$logdir" -mindepth 1 -maxdepth 1 -name 'PelmoraMonitoring_Logfile.uid0.*' | sort)
    [ "$(wc -w <<< "$made")" -eq 1 ] || fail "not one folder of its own after four starts: $(echo $made)"
    [ "$(stat -c '%u %a' "$made")" = "0 700" ] || fail "the log's own folder is $(stat -c '%u %a' "$made")"
    [ "$(stat -c '%U' "$taken")" = nobody ] || fail "the planted folder was taken over"
    [ "$(grep -ac "Logger started." "$log")" -eq 4 ] || fail "the four runs' first lines are not in the log"
    no_sanitizer_report || fail "sanitizer report"
    ;;

  storelinks)
    # Root's link at the store folder's name leads into a folder anyone may
    # write (a /tmp cleaned at boot), where a user put a link of their own
    # to a folder of theirs. The daemon changes nothing reached that way:
    # it says why, on standard error and in its log, and exits with 1 as it
    # does whenever it cannot have its store folder.
    chmod 0755 "$work"
    open="$work/open"
    home="$work/home"
    mkdir -m 1777 "$open"
    chmod 1777 "$open"
    mkdir -m 0755 "$home"
    chown 65534:65534 "$home"
    setpriv --reuid=65534 --regid=65534 --clear-groups sh -c \
      "mkdir -m 0755 '$home/victim' && echo mine > '$home/victim/notes' && ln -s '$home/victim' '$open/quorvantis-rm'" ||
      fail "nobody could not plant"
    mkdir -p "$state/varopt"
    ln -s "$open/quorvantis-rm" "$varopt"
    start_standin standin
    timeout 60 "$ns" --state "$state" --port "$port" --private-x11 -- "$daemon_bin" -f > "$work/daemon-links.out" 2>&1
    status=$?
    [ "$status" -eq 1 ] || fail "exit status $status over a redirected store folder, not 1"
    grep -qF "PelmoraMonitoring: cannot make the store folder /var/opt/quorvantis-rm (the folder could be redirected by another user" \
      "$work/daemon-links.out" || fail "no reason on standard error"
    grep -aqF "EnsureOwnFolder: /var/opt/quorvantis-rm leads through the symbolic link $open/quorvantis-rm (owner 65534)" "$log" ||
      fail "the refused link is not in the log"
    [ "$(stat -c '%u %a' "$home/victim")" = "65534 755" ] || fail "the user's folder changed: $(stat -c '%u %a' "$home/victim")"
    [ "$(ls -A "$home/victim")" = "notes" ] && [ "$(cat "$home/victim/notes")" = "mine" ] ||
      fail "the user's files changed: $(ls -A "$home/victim")"
    [ -L "$open/quorvantis-rm" ] || fail "the user's link is gone"
    no_sanitizer_report || fail "sanitizer report"
    ;;

  inventorystop)
    # Each tool writes its pid where the test finds it (the state folder is
    # /opt/quorvantis to the daemon), then hangs far past its time-out.
    printf '#!/bin/sh\necho $$ >> /opt/quorvantis/tools.pids\nexec sleep 100000\n' > "$work/hang.sh"
    chmod 755 "$work/hang.sh"
    ns_args=(--replace "$(command -v lsb_release)" "$work/hang.sh" --replace "$(command -v lshw)" "$work/hang.sh")
    pids="$state/opt/tools.pids"
    start_standin standin
    start_daemon daemon
    wait_for 15 grep -q "STANDIN CONNECTED" "$work/standin.out" || fail "no handshake"
    for check in memory process disk; do
      wait_for 20 results_for "$check" standin || fail "no result of the $check check while the tools hang"
    done
    wait_for 20 grep -q "^CONFIG feature=1 registered" "$work/standin.out" || fail "no statistics registration"
    # The start statistics wait in lshw, the inventory in lsb_release.
    wait_for 20 bash -c "[ \$(wc -l < '$pids' 2>/dev/null || echo 0) -ge 2 ]" || fail "the collections ran no tools"
    ! grep -q "^STATS" "$work/standin.out" || fail "start statistics without the inventory"
    stop_daemon
    for pid in $(cat "$pids"); do
      ! kill -0 "$pid" 2>/dev/null || fail "the tool $pid outlived the daemon"
    done
    grep -aq "was cancelled and killed" "$log" || fail "no tool was cancelled"
    stop_standin
    no_sanitizer_report || fail "sanitizer report"
    ;;

  clockstep)
    [ -f "$wallclock_lib" ] || fail "no wall-clock library given"
    offset_file="$work/wallclock-offset"
    new_wall_clock_offset "$offset_file"
    export LD_PRELOAD="$wallclock_lib" QV_WALL_CLOCK_OFFSET_FILE="$offset_file"
    start_standin standin --router-time on
    start_daemon daemon
    unset LD_PRELOAD QV_WALL_CLOCK_OFFSET_FILE
    wait_for 20 results_for memory standin || fail "no first result"
    grep -q "^ROUTERTIME kind=0 " "$work/standin.out" || fail "the daemon did not subscribe to the main daemon's time"
    offset=0
    round=0
    for step in -3600 86400; do
      round=$((round + 1))
      offset=$((offset + step))
      write_wall_clock_offset "$offset_file" "$offset"
      # A new check: its first result is made and reported at once.
      standin_say newcheck
      wait_for 10 grep -q "^NEWCHECK $round " "$work/standin.out" || fail "step $step: the policy was not sent"
      check=$(sed -n "s/^NEWCHECK $round check=\([0-9a-f-]*\) .*/\1/p" "$work/standin.out")
      wait_for 30 grep -q "^CREATED .* check=$check " "$work/standin.out" || fail "step $step: no result of the new check"
      line=$(grep -m1 "^CREATED .* check=$check " "$work/standin.out")
      after=$(echo "$line" | sed -n 's/.* after_newcheck_ms=\(-\{0,1\}[0-9]*\).*/\1/p')
      before=$(echo "$line" | sed -n 's/.* before_receipt_ms=\(-\{0,1\}[0-9]*\).*/\1/p')
      # Made after the policy was sent and before it arrived, by the main
      # daemon's clock, within a second.
      [ -n "$after" ] && [ -n "$before" ] && [ "$after" -gt -1000 ] && [ "$before" -gt -1000 ] ||
        fail "step $step: the result's date is off the main daemon's clock: $line"
    done
    grep -aq "IpcRouterClock: the wall clock was set by" "$log" || fail "the daemon did not see the steps"
    [ "$(count "^STANDIN CONNECTED" "$work/standin.out")" -eq 1 ] || fail "the link was rebuilt"
    stop_daemon
    stop_standin
    no_sanitizer_report || fail "sanitizer report"
    ;;

  clocklate)
    # Time sync steps the machine's clock while both daemons start, and the
    # main daemon, busy with its own start, holds its clock answers (made
    # when asked) until the test lets them go: the subscription's answer,
    # made before the step, arrives after it, with any answer made after
    # the step but held as long behind it. None of them may become the
    # reference. Back an hour, then, on a second start, ahead a day. A
    # result made while the answers are held is dated by the local clock;
    # every result made after they came carries the main daemon's time.
    [ -f "$wallclock_lib" ] || fail "no wall-clock library given"
    round=0
    for step in -3600 86400; do
      round=$((round + 1))
      out="$work/standin-$round.out"
      offset_file="$work/wallclock-offset-$round"
      new_wall_clock_offset "$offset_file"
      export LD_PRELOAD="$wallclock_lib" QV_WALL_CLOCK_OFFSET_FILE="$offset_file"
      start_standin "standin-$round" --router-time on
      standin_say "routertime hold"
      wait_for 10 grep -q "^STANDIN routertime hold" "$out" || fail "the stand-in holds no answers"
      start_daemon "daemon-$round"
      unset LD_PRELOAD QV_WALL_CLOCK_OFFSET_FILE
      wait_for 30 grep -q "^ROUTERTIME HELD count=1$" "$out" || fail "step $step: no subscription answer held"
      write_wall_clock_offset "$offset_file" "$step"
      echo "step $step s while the subscription's answer is held"
      # While every answer is held: the local clock stands in.
      timed_newcheck 1 "standin-$round"
      on_time || fail "step $step: a result made while the answers are held is off the main daemon's clock"
      # A time made after the step, held with the rest for two seconds more
      # (the hold's length is the scenario, not a wait for an event): when
      # it comes it is two seconds old, as the answers queued behind a late
      # one are.
      standin_say "routertime stamp"
      wait_for 10 grep -q "^ROUTERTIME STAMPED " "$out" || fail "step $step: no time stamped"
      sleep 2
      held=$(($(grep -c "^ROUTERTIME HELD" "$out") + 1))
      standin_say "routertime release"
      wait_for 10 grep -q "^ROUTERTIME RELEASED count=$held$" "$out" || fail "step $step: the held answers never went"
      wait_for 20 grep -aq "ms off the time the dates follow; not taken until a fresh answer agrees" "$log" ||
        fail "step $step: the answer made before the step was taken"
      for n in 2 3; do
        timed_newcheck $n "standin-$round"
        on_time || fail "step $step: a result made after the held answers came is off the main daemon's clock"
      done
      echo "step $step: $(count "^ROUTERTIME kind=" "$out") clock requests, $held answers held"
      grep -a "IpcRouterClock:" "$log" | sed 's/^/  log: /' | cut -c1-220 | tail -n 8
      [ "$(count "^STANDIN CONNECTED" "$out")" -eq 1 ] || fail "the link was rebuilt"
      stop_daemon
      stop_standin
      mv "$log" "$log.$round"
    done
    no_sanitizer_report || fail "sanitizer report"
    ;;

  clockorder)
    # The main daemon's clock answers out of their order across settings
    # of the machine's clock, for the daemon and the stand-in alike: a time
    # made before a day's step pushed unasked after the answers made after
    # it; a time made before an hour's step arriving after one made after
    # it; a time made between a step and a step back arriving after both.
    # Every result made after each, every inventory entry and the
    # statistics header are dated by the main daemon's clock within a
    # second and what the clock says it is right within. lshw waits for a
    # gate, so the inventory and the start statistics are made after all
    # the steps.
    [ -f "$wallclock_lib" ] || fail "no wall-clock library given"
    real_lshw=$(command -v lshw) || fail "no lshw"
    cp "$real_lshw" "$work/lshw.real"
    printf '#!/bin/sh\nwhile [ ! -e /opt/quorvantis/lshw.go ]; do sleep 0.1; done\nexec %s "$@"\n' \
      "$work/lshw.real" > "$work/lshw.sh"
    chmod 755 "$work/lshw.sh"
    ns_args=(--replace "$real_lshw" "$work/lshw.sh")
    offset_file="$work/wallclock-offset"
    new_wall_clock_offset "$offset_file"
    out="$work/standin.out"
    export LD_PRELOAD="$wallclock_lib" QV_WALL_CLOCK_OFFSET_FILE="$offset_file"
    start_standin standin --router-time on
    start_daemon daemon
    unset LD_PRELOAD QV_WALL_CLOCK_OFFSET_FILE
    wait_for 20 results_for memory standin || fail "no first result"
    wait_for 20 grep -aq "IpcRouterClock: received router time" "$log" || fail "no router time"
    passed_over() { grep -ac "ms off the time the dates follow; not taken until a fresh answer agrees" "$log"; }
    # The main daemon's queue is taken to hold a time for no longer than
    # the settle time the daemon allows for a setting (5 s). On a loaded
    # machine this script may hold the stamps longer: a time made before a
    # step and held past that bound may be the late answer to the request
    # the step sent, and is then neither taken nor passed over as made
    # before the step: both stay open until the answer to a request alone
    # tells. held_from: when the first stamp still held was asked for.
    held_from=""
    # stamp WHAT: the stand-in makes its time now and holds it.
    stamp() {
      local before; before=$(count "^ROUTERTIME STAMPED " "$out")
      [ -n "$held_from" ] || held_from=$(monotonic_ms)
      standin_say "routertime stamp"
      wait_for 10 bash -c "[ \$(grep -c '^ROUTERTIME STAMPED ' '$out') -gt $before ]" || fail "$1: no time stamped"
    }
    widened() { grep -ac "ms off the time the dates follow; both stay open until" "$log"; }
    # The last verdict on a time took it: what is known is narrow again.
    narrow() {
      grep -a "IpcRouterClock: router time " "$log" | grep -v "repeats an answer" | tail -n 1 |
        grep -q "taken (\|taken, a fresh answer agreed"
    }
    # release WHAT [reversed]: every held time goes; waits until the daemon
    # passed one over (or, held past the queue's bound, left both open and
    # then narrowed what is known by a request alone).
    release() {
      local before before_widened released held_ms
      before=$(passed_over)
      before_widened=$(widened)
      released=$(count "^ROUTERTIME RELEASED " "$out")
      standin_say "routertime release${2:+ $2}"
      wait_for 10 bash -c "[ \$(grep -c '^ROUTERTIME RELEASED ' '$out') -gt $released ]" ||
        fail "$1: the held times never went"
      # At most this long held; the daemon reads them later still (2 s
      # spared for that).
      held_ms=$(($(monotonic_ms) - held_from))
      held_from=""
      if [ "$held_ms" -le 3000 ]; then
        wait_for 20 bash -c "[ \$(grep -ac 'ms off the time the dates follow; not taken' '$log') -gt $before ]" ||
          fail "$1: the time made before the step was taken"
        return
      fi
      echo "$1: the times were held up to $held_ms ms, perhaps past the main daemon's queue bound"
      wait_for 20 bash -c "[ \$(grep -ac 'ms off the time the dates follow; not taken' '$log') -gt $before ] ||
        [ \$(grep -ac 'ms off the time the dates follow; both stay open until' '$log') -gt $before_widened ]" ||
        fail "$1: the time made before the step was taken"
      if [ "$(widened)" -gt "$before_widened" ]; then
        wait_for 60 narrow || fail "$1: what both left open was not narrowed by a request alone"
      fi
    }
    round=0
    # Within a second and what the clock says it is right within: on a
    # loaded machine even a prompt answer's round trip leaves seconds open.
    check_result() {
      local said
      round=$((round + 1))
      said=$(clock_said)
      timed_newcheck $round standin
      on_time_within "$said" || fail "$1: the result's date is off the main daemon's clock (it said right within $said ms)"
    }

    what="made before a day's step, pushed after the answer made after it"
    stamp "$what"
    write_wall_clock_offset "$offset_file" 86400
    check_result "$what"
    stamp "$what"
    release "$what" reversed
    check_result "$what"

    what="out of order across an hour ahead"
    standin_say "routertime hold"
    wait_for 10 grep -q "^STANDIN routertime hold" "$out" || fail "$what: no hold"
    stamp "$what"
    write_wall_clock_offset "$offset_file" 90000
    stamp "$what"
    release "$what" reversed
    check_result "$what"

    what="made between an hour's step and the step back"
    write_wall_clock_offset "$offset_file" 93600
    stamp "$what"
    write_wall_clock_offset "$offset_file" 90000
    release "$what"
    check_result "$what"

    # The inventory and the start statistics, made from here on.
    check_result "inventory"
    touch "$state/opt/lshw.go"
    for kind in system hardware software; do
      wait_for 60 grep -q "^ASSET .* kind=$kind " "$out" || fail "no $kind inventory report"
    done
    wait_for 40 grep -q "^STATSTIME " "$out" || fail "no statistics"
    standin_say statsconfig
    wait_for 40 bash -c "[ \$(grep -c '^STATSTIME ' '$out') -ge 2 ]" || fail "no statistics after a changed configuration"
    said=$(clock_said)
    for line in $(grep "^ASSETTIME \|^STATSTIME " "$out" | sed 's/ /_/g'); do
      after=$(echo "$line" | sed -n 's/.*_after_newcheck_ms=\(-\{0,1\}[0-9]*\).*/\1/p')
      before=$(echo "$line" | sed -n 's/.*_before_receipt_ms=\(-\{0,1\}[0-9]*\).*/\1/p')
      [ -n "$after" ] && [ -n "$before" ] && [ "$after" -gt $((-1000 - said)) ] && [ "$before" -gt $((-1000 - said)) ] ||
        fail "off the main daemon's clock (it said right within $said ms): ${line//_/ }"
    done
    [ "$(grep -c "^ASSETTIME " "$out")" -ge 3 ] || fail "inventory entries without their creation time"
    grep "^ASSETTIME \|^STATSTIME " "$out" | sed 's/^/  /'
    grep -a "IpcRouterClock:" "$log" | sed 's/^/  log: /' | cut -c1-220 | tail -n 12
    [ "$(count "^STANDIN CONNECTED" "$out")" -eq 1 ] || fail "the link was rebuilt"
    stop_daemon
    stop_standin
    no_sanitizer_report || fail "sanitizer report"
    ;;

  clockthrottle)
    # The wall clock of this machine alone is set back an hour twice, 6 s
    # apart (the main daemon's clock stays where it is: the stand-in runs
    # without the wall-clock library). The first step is followed and set
    # right by the answer to the request it sends: the main daemon's time,
    # an hour off the followed one, is taken once a second answer agrees.
    # That move is checked by a request sent alone, whose answer, made after
    # the second step, sets that one right too within a minute; the
    # requests stay within their bound and stop once the time is right.
    [ -f "$wallclock_lib" ] || fail "no wall-clock library given"
    offset_file="$work/wallclock-offset"
    new_wall_clock_offset "$offset_file"
    start_standin standin --router-time on
    export LD_PRELOAD="$wallclock_lib" QV_WALL_CLOCK_OFFSET_FILE="$offset_file"
    start_daemon daemon
    unset LD_PRELOAD QV_WALL_CLOCK_OFFSET_FILE
    wait_for 20 results_for memory standin || fail "no first result"
    wait_for 20 grep -aq "IpcRouterClock: received router time" "$log" || fail "no router time"
    # A resend request of the start (a reading before the first answer)
    # would hold the first step's request back: its interval is waited out.
    # Its age by the clock the daemon's interval counts by, not the wall
    # clock's: a step of that between would end the wait early or make it
    # an hour longer.
    last_resend=$(sed -n 's/^ROUTERTIME kind=2 sent=.* boot_ms=\([0-9]*\)$/\1/p' "$work/standin.out" | tail -n 1)
    if [ -n "$last_resend" ]; then
      wait_s=$(((122000 - ($(monotonic_ms) - last_resend)) / 1000))
      [ "$wait_s" -gt 0 ] || wait_s=0
      echo "a resend request went out at the start: $wait_s s until its interval is over"
      sleep "$wait_s"
    fi
    resends() { count "^ROUTERTIME kind=2 " "$work/standin.out"; }
    before=$(resends)
    write_wall_clock_offset "$offset_file" -3600
    first_step=$(monotonic_seconds)
    timed_newcheck 1 standin
    wait_for 10 bash -c "[ \$(grep -c '^ROUTERTIME kind=2 ' '$work/standin.out') -gt $before ]" ||
      fail "the first step sent no request"
    grep -aq "the wall clock was set by -[0-9]* ms; the router time follows it and is asked for again$" "$log" ||
      fail "the first step's log line does not say the time was asked for"
    # The main daemon's time, an hour off the followed one, is taken once a
    # second answer agrees.
    wait_for 20 bash -c "[ \$(grep -ac 'taken, a fresh answer agreed' '$log') -ge 1 ]" ||
      fail "the answer to the first step's request was never taken"
    # Taken, it is right within what the answers' round trips leave open
    # (a request sent before the step may still have been within its
    # time-out, on a loaded machine): as right as the clock says.
    said=$(clock_said)
    timed_newcheck 2 standin
    on_time_within "$said" || fail "the answer to the first step's request did not set the time right (within $said ms)"
    while [ $(($(monotonic_seconds) - first_step)) -lt 6 ]; do sleep 0.2; done
    write_wall_clock_offset "$offset_file" -7200
    second_step=$(monotonic_seconds)
    timed_newcheck 3 standin
    # The move the first step's answers made is checked by a request sent
    # alone (none other within its time-out): made after the second step,
    # its answer sets the second step right too, within a minute, with no
    # more than the bound of requests past the resend interval.
    wait_for 60 bash -c "[ \$(grep -ac 'taken, a fresh answer agreed' '$log') -ge 2 ]" ||
      fail "the second step was not set right"
    took=$(($(monotonic_seconds) - second_step))
    echo "the second step, $((second_step - first_step)) s after the first, was set right $took s after it"
    [ "$took" -le 70 ] || fail "the second step was set right only $took s after it"
    said=$(clock_said)
    timed_newcheck 4 standin
    on_time_within "$said" || fail "the answer to the move's check did not set the time right (within $said ms)"
    [ $(($(resends) - before)) -le 9 ] || fail "more than 9 requests within the resend interval"
    # Quiet again: no request goes within the next resend interval.
    quiet=$(resends)
    while [ $(($(monotonic_seconds) - first_step)) -lt 150 ]; do sleep 1; done
    timed_newcheck 5 standin
    on_time || fail "a result after the quiet interval is off the main daemon's time"
    [ "$(resends)" -le $((quiet + 1)) ] || fail "requests went on after the time was right"
    grep "^ROUTERTIME" "$work/standin.out" | sed 's/^/  stand-in: /'
    grep -a "IpcRouterClock:" "$log" | sed 's/^/  log: /' | cut -c1-220 | tail -n 10
    [ "$(count "^STANDIN CONNECTED" "$work/standin.out")" -eq 1 ] || fail "the link was rebuilt"
    stop_daemon
    stop_standin
    no_sanitizer_report || fail "sanitizer report"
    ;;

  clockmain)
    # The main daemon's own time moves an hour (this machine's clock is not
    # set): it pushes its time once and leaves the next request unanswered.
    # Then it answers every request twice, odd ones 5 s late, even ones 8 s
    # late, and moves back. Within a minute of each move the results are
    # dated by its time (within the answers' round trip once they are
    # late), and the requests per minute stay flat.
    out="$work/standin.out"
    start_standin standin --router-time on
    start_daemon daemon
    wait_for 20 results_for memory standin || fail "no first result"
    wait_for 20 grep -aq "IpcRouterClock: received router time" "$log" || fail "no router time"
    say_and_wait() {
      standin_say "$1"
      wait_for 10 grep -q "^$2" "$out" || fail "the stand-in did not take \"$1\""
    }
    # within MS: the last new check's result dated within MS of the main
    # daemon's time (its creation after the check was sent and before it
    # arrived, by the stand-in's own time).
    within() { [ "$created_after" -gt "-$1" ] && [ "$created_before" -gt "-$1" ]; }
    resends() { count "^ROUTERTIME kind=2 " "$out"; }
    moves() { grep -ac "moves the time by" "$log" || true; }

    say_and_wait "routertime drop 1" "STANDIN routertime drop 1"
    say_and_wait "routertime offset 3600" "STANDIN routertime offset 3600"
    moved=$(monotonic_seconds)
    say_and_wait "routertime push" "ROUTERTIME PUSHED"
    wait_for 60 bash -c "[ \$(grep -ac 'moves the time by 3[0-9]\{6\} ms' '$log') -ge 1 ]" ||
      fail "the move of an hour with its next request unanswered was not taken within a minute"
    grep -q "^ROUTERTIME DROPPED" "$out" || fail "no request was left unanswered"
    took=$(($(monotonic_seconds) - moved))
    echo "the move of an hour was taken $took s after it was pushed"
    [ "$took" -le 70 ] || fail "the move of an hour took $took s"
    # The answer that moved the time may be late for the request lost
    # before it, so until the next request comes back the time is known only
    # within what the clock says (on a busy machine more than a second).
    said=$(clock_said)
    timed_newcheck 1 standin
    within $((1000 + said)) ||
      fail "a result after the move of an hour is off the main daemon's time by more than a second and the $said ms the clock said"

    say_and_wait "routertime late 5000 8000 twice" "STANDIN routertime late 5000 8000 twice"
    say_and_wait "routertime offset 0" "STANDIN routertime offset 0"
    moved=$(monotonic_seconds)
    say_and_wait "routertime push" "ROUTERTIME PUSHED"
    wait_for 60 bash -c "[ \$(grep -ac 'moves the time by -3[0-9]\{6\} ms' '$log') -ge 1 ]" ||
      fail "the move back with answers late and twice was not taken within a minute"
    took=$(($(monotonic_seconds) - moved))
    echo "the move back was taken $took s after it was pushed"
    [ "$took" -le 70 ] || fail "the move back took $took s"
    said=$(clock_said)
    timed_newcheck 2 standin
    # Answers up to 8 s late: the time is right within that round trip, and
    # within what the clock says: the request left unanswered may still be
    # answered within the clock's horizon, so an answer until then proves
    # the time only back to that request.
    within $((9000 + said)) ||
      fail "a result after the move back is off the main daemon's time by more than the round trip and the $said ms the clock said"
    # Three minutes with every answer late and twice: the requests do not
    # grow, and the dates stay right.
    per_minute=""
    for minute in 1 2 3; do
      before=$(resends)
      start=$(monotonic_seconds)
      while [ $(($(monotonic_seconds) - start)) -lt 60 ]; do sleep 1; done
      per_minute="$per_minute $(($(resends) - before))"
    done
    echo "requests per minute with every answer late and twice:$per_minute"
    for n in $per_minute; do
      [ "$n" -le 4 ] || fail "more than 4 requests in a minute:$per_minute"
    done
    said=$(clock_said)
    timed_newcheck 3 standin
    within $((9000 + said)) ||
      fail "a result three minutes on is off the main daemon's time by more than the round trip and the $said ms the clock said"
    [ "$(moves)" -le 4 ] || fail "the time moved $(moves) times for two moves"
    grep "^ROUTERTIME [A-Z]" "$out" | sed 's/^/  stand-in: /' | tail -n 6
    grep -a "IpcRouterClock:" "$log" | grep -v "received router time" | sed 's/^/  log: /' | cut -c1-220 | tail -n 12
    [ "$(count "^STANDIN CONNECTED" "$out")" -eq 1 ] || fail "the link was rebuilt"
    stop_daemon
    stop_standin
    no_sanitizer_report || fail "sanitizer report"
    ;;

  clockquiet)
    # Three orders, each in a run of its own: (1) the main daemon answers
    # every clock request 33 s late for 330 s, this machine's clock set an
    # hour ahead 20 s into it, then answers at once again; (2) a relink,
    # the clock set an hour ahead and set again 10 s later (to the time it
    # reads: a setting of 0 s, as time sync's fine correction); (3) the main
    # daemon pushes its time every 20 s, with one relink. After each, once
    # the requests the order itself brings had their time-out, the 300
    # quiet seconds: every result made once the main daemon has been prompt
    # for a resend interval is dated by its time within a second, and the
    # requests keep the resend interval's pace, 3 at most. Each finding is
    # listed; the scenario fails at the end if there is one.
    [ -f "$wallclock_lib" ] || fail "no wall-clock library given"
    findings=""
    finding() {
      echo "NOT HELD: $order: $*"
      findings="$findings
  $order: $*"
    }
    round=0
    # start_run N: the stand-in and the daemon, both on this machine's
    # clock (the preloaded offset), linked, the main daemon's time taken.
    # Each run on stores of its own: no check of an earlier run's policy
    # holds back the first results.
    start_run() {
      run=$1
      round=0
      state="$work/state-$run"
      log="$state/opt/bin/logfiles/PelmoraMonitoring_Logfile.log"
      conf="$state/opt/config/global.conf"
      out="$work/standin-$run.out"
      offset_file="$work/wallclock-offset-$run"
      new_wall_clock_offset "$offset_file"
      export LD_PRELOAD="$wallclock_lib" QV_WALL_CLOCK_OFFSET_FILE="$offset_file"
      start_standin "standin-$run" --router-time on
      start_daemon "daemon-$run"
      unset LD_PRELOAD QV_WALL_CLOCK_OFFSET_FILE
      wait_for 20 results_for memory "standin-$run" || fail "$order: no first result"
      wait_for 20 grep -aq "IpcRouterClock: received router time" "$log" || fail "$order: no router time"
    }
    end_run() {
      grep "^ROUTERTIME [A-Z]\|^STANDIN CONNECTED\|^STANDIN routertime" "$out" | sed 's/^/  stand-in: /' | tail -n 8
      grep -a "IpcRouterClock:" "$log" | grep -v "received router time" | sed 's/^/  log: /' | cut -c1-220 | tail -n 12
      stop_daemon
      stop_standin
    }
    say_and_wait() {
      standin_say "$1"
      wait_for 10 grep -q "^$2" "$out" || fail "$order: the stand-in did not take \"$1\""
    }
    # relink: the main daemon closes the link; the daemon links again and
    # subscribes to its time again.
    relink() {
      local links subscriptions
      links=$(count "^STANDIN CONNECTED" "$out")
      subscriptions=$(count "^ROUTERTIME kind=0 " "$out")
      standin_say drop
      wait_for 40 bash -c "[ \$(grep -c '^STANDIN CONNECTED' '$out') -gt $links ]" || fail "$order: no relink"
      wait_for 20 bash -c "[ \$(grep -c '^ROUTERTIME kind=0 ' '$out') -gt $subscriptions ]" ||
        fail "$order: no subscription to the main daemon's time after the relink"
    }
    # quiet_after: from the end of an order, the answer's time-out for the
    # requests the order itself brings (a setting's check, an answer a
    # relink leaves open), then the 300 quiet seconds, whose requests are
    # counted. A result is dated at each of 125, 185, 245 and 330 s (the
    # first a resend interval and a margin after the main daemon is
    # prompt); no result arriving from the first on is dated ahead.
    quiet_after() {
      local start start_ms at line results_from requests all said
      start=$(monotonic_seconds)
      start_ms=$(monotonic_ms)
      results_from=""
      for at in 125 185 245 330; do
        while [ $(($(monotonic_seconds) - start)) -lt "$at" ]; do sleep 1; done
        [ -n "$results_from" ] || results_from=$(($(wc -l < "$out") + 1))
        round=$((round + 1))
        # Within a second and what the clock says it is right within: on a
        # loaded machine a prompt answer's round trip leaves that much open
        # (a few ms on an idle one).
        said=$(clock_said)
        timed_newcheck $round "standin-$run"
        on_time_within "$said" || finding "a result made $at s after the order is dated off the main daemon's" \
          "time: made $created_after ms after the check was sent, $created_before ms before it arrived" \
          "(the clock said right within $said ms)"
      done
      # Requests by the seconds after the order (boot_ms: the stand-in's
      # reading of the clock this script counts by).
      sent_since() {
        sed -n 's/^ROUTERTIME kind=2 sent=.* boot_ms=\([0-9]*\)$/\1/p' "$out" |
          awk -v from="$start_ms" -v low="$1" -v high=330000 \
            '$1 - from >= low && $1 - from <= high { printf " %d", ($1 - from) / 1000 }'
      }
      all=$(sent_since 0)
      requests=$(sent_since 30000)
      echo "$order: requests at$all s after the order (the quiet seconds from 30 s on)"
      [ "$(echo $requests | wc -w)" -le 3 ] ||
        finding "$(echo $requests | wc -w) requests in the 300 quiet seconds, at$requests s after the order"
      # No result arriving meanwhile is dated a second or more ahead of
      # its arrival by the main daemon's time.
      while read -r line; do
        finding "a result dated ahead of its arrival: $line"
      done < <(tail -n +"$results_from" "$out" | grep "^CREATED " |
        awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^before_receipt_ms=/) { split($i, v, "="); if (v[2] + 0 <= -1000) print } }')
    }

    order="late answers around a step"
    start_run 1
    say_and_wait "routertime late 33000 once" "STANDIN routertime late 33000 once"
    late_from=$(monotonic_seconds)
    # The step 20 s into the late answers (the order's timing, not a wait
    # for an event): answers made before it still come after it.
    while [ $(($(monotonic_seconds) - late_from)) -lt 20 ]; do sleep 1; done
    write_wall_clock_offset "$offset_file" 3600
    while [ $(($(monotonic_seconds) - late_from)) -lt 330 ]; do sleep 1; done
    say_and_wait "routertime late off" "STANDIN routertime late off"
    # Prompt once the last late answer went.
    wait_for 40 bash -c "[ \$(grep -c '^ROUTERTIME LATE SENT ' '$out') -eq \$(grep -c '^ROUTERTIME LATE delay_ms=' '$out') ]" ||
      fail "$order: the late answers never all went"
    echo "$order: $(count "^ROUTERTIME LATE delay_ms=" "$out") answers 33 s late, prompt again" \
      "$(($(monotonic_seconds) - late_from)) s after the first"
    quiet_after
    end_run

    order="two settings after a relink"
    start_run 2
    relink
    write_wall_clock_offset "$offset_file" 3600
    set_at=$(monotonic_seconds)
    while [ $(($(monotonic_seconds) - set_at)) -lt 10 ]; do sleep 0.2; done
    write_wall_clock_offset "$offset_file" 3600
    quiet_after
    end_run

    order="pushes every 20 s with a relink"
    start_run 3
    say_and_wait "routertime push every 20" "STANDIN routertime push every 20"
    wait_for 30 grep -q "^ROUTERTIME PUSHED " "$out" || fail "$order: no time pushed"
    relink
    quiet_after
    end_run

    no_sanitizer_report || fail "sanitizer report"
    [ -z "$findings" ] || fail "not held:$findings"
    ;;

  bigstores)
    # Each store file in turn is a sparse file of a terabyte, far more than
    # the machine's memory: the daemon sets that file aside once (and says
    # so in its log), starts that store empty, runs its checks and reports,
    # and every other store keeps its entries. One more start with the stores
    # as the rounds left them sets nothing aside.
    nodes="$varopt/NetworkNodesStorage.json"
    big_size=1099511627776
    # A discovered node, reported, as the node store writes it.
    plant_node() {
      cat > "$nodes" <<'EOF_NODE'
{
	"NetworkNodes" : 
	[
		{
			"DiscoveredAt" : "20261201T080000",
			"IPAddress" : "192.0.2.17",
			"IsOnline" : true,
			"NodeType" : 1,
			"PhysAddress" : "02:00:00:00:00:11",
			"ReportState" : 1,
			"SysDescr" : "switch",
			"SysName" : "sw17",
			"SysObjectID" : "1.3.6.1.4.1.9.1.1",
			"SysUpTime" : 1000
		}
	]
}
EOF_NODE
      chmod 600 "$nodes"
    }
    node_addresses() {
      /usr/bin/python3 -c 'import json, os, sys
if os.path.exists(sys.argv[1]):
    for n in json.load(open(sys.argv[1])).get("NetworkNodes", []): print(n["IPAddress"])' "$nodes"
    }
    # Every entry of every store but $1, one "file id" line each.
    snapshot() {
      local f
      for f in $all_stores; do [ "$f" = "$1" ] || entries "$f" any | sed "s|^|$(basename "$f") |"; done
      [ "$nodes" = "$1" ] || node_addresses | sed "s|^|$(basename "$nodes") |"
    }
    kind_of() {
      case "$(basename "$1")" in
        AssetTrackingSystemInfoStorage.json) echo system ;;
        AssetTrackingHardwareInfoStorage.json) echo hardware ;;
        AssetTrackingSoftwareInfoStorage.json) echo software ;;
      esac
    }
    set_aside() { ls "$varopt" | grep -c "^$1\.corrupt\." || true; }

    # A first run stores the inventory of all three kinds.
    start_standin standin-first
    start_daemon daemon-first
    wait_for 15 grep -q "STANDIN CONNECTED" "$work/standin-first.out" || fail "no handshake"
    for kind in system hardware software; do
      wait_for 60 grep -q "^ASSET .* kind=$kind " "$work/standin-first.out" || fail "no $kind inventory report"
    done
    stop_daemon
    stop_standin
    for f in $asset_stores; do
      [ -n "$(entries "$f" any)" ] || fail "$(basename "$f") holds nothing after the first run"
    done

    round=0
    for big in "$store" "$nodes" $asset_stores; do
      round=$((round + 1))
      name=$(basename "$big")
      [ "$big" = "$store" ] || plant_results 5 2
      [ "$big" = "$nodes" ] || plant_node
      planted=""
      [ "$big" = "$store" ] || planted=$(entries "$store" 0)
      before=$(snapshot "$big")
      [ -n "$before" ] || fail "round $name: nothing in the other stores"
      truncate -s "$big_size" "$big" || fail "no sparse file at $name"
      start_standin "standin-$round"
      start_daemon "daemon-$round"
      wait_for 15 grep -q "STANDIN CONNECTED" "$work/standin-$round.out" || fail "round $name: no handshake"
      for check in memory process disk; do
        wait_for 30 results_for "$check" "standin-$round" || fail "round $name: no result of the $check check"
      done
      for id in $planted; do
        wait_for 30 grep -q " id=$id " "$work/standin-$round.out" || fail "round $name: stored result $id not reported"
      done
      kind=$(kind_of "$big")
      if [ -n "$kind" ]; then
        wait_for 60 grep -q "^ASSET .* kind=$kind " "$work/standin-$round.out" ||
          fail "round $name: the $kind inventory did not start afresh"
      fi
      echo "round $name: daemon peak $(grep VmHWM "/proc/$daemon_pid/status" | tr -s ' \t' ' ')"
      stop_daemon
      stop_standin
      [ "$(set_aside "$name")" -eq 1 ] || fail "round $name: $(set_aside "$name") files set aside: $(ls "$varopt")"
      [ "$(stat -c %s "$varopt/$name".corrupt.*)" = "$big_size" ] || fail "round $name: the set-aside file is not the big one"
      [ "$(ls "$varopt" | grep -c '\.corrupt\.')" -eq "$round" ] ||
        fail "round $name: another store was set aside: $(ls "$varopt")"
      [ ! -e "$big" ] || [ "$(stat -c %s "$big")" -lt 1000000 ] || fail "round $name: the store did not start afresh"
      grep -aq "store file .*/$name is larger than any store of its kind ($big_size bytes" "$log" ||
        fail "round $name: the log does not say why the file was set aside"
      grep -aq "unusable store file moved to .*/$name\.corrupt\." "$log" || fail "round $name: the log does not name the set-aside file"
      lost=$(grep -Fvx -f <(snapshot "$big") <<< "$before" || true)
      [ -z "$lost" ] || fail "round $name: entries of other stores lost: $lost"
    done

    start_standin standin-last
    start_daemon daemon-last
    wait_for 15 grep -q "STANDIN CONNECTED" "$work/standin-last.out" || fail "last start: no handshake"
    wait_for 30 grep -aq "AssetTrackingStorage::HandleSoftwareProducts" "$log" || fail "last start: no inventory run"
    stop_daemon
    stop_standin
    [ "$(ls "$varopt" | grep -c '\.corrupt\.')" -eq 5 ] || fail "a store was set aside again: $(ls "$varopt")"
    for big in "$store" "$nodes" $asset_stores; do
      [ "$(grep -ac "unusable store file moved to .*/$(basename "$big")\.corrupt\." "$log")" -eq 1 ] ||
        fail "$(basename "$big") was set aside more than once"
    done
    ! grep -aq "bad_alloc\|escaped a handler" "$log" || fail "an allocation failed: $(grep -a "bad_alloc\|escaped a handler" "$log" | head -3)"
    no_sanitizer_report || fail "sanitizer report"
    ls -ls "$varopt"
    ;;

  confnul)
    # The main daemon's settings file left between two runs of the daemon
    # as a power cut leaves an unsynced rewrite (NUL bytes of its length),
    # then as a killed in-place rewrite leaves it (cut in the middle of the
    # port line, "= 59" of a longer port). Neither is a whole settings file:
    # it decides nothing, so after the next start and stop every name of
    # the main daemon's is back with its value (none deleted, the cut value
    # not taken), and the broken file is kept aside as
    # "global.conf.<stamp>.corrupt". The file is shown to the daemon as it
    # was left (--keep-conf); the test writes the port line itself, in the
    # middle of the file, as a main daemon has it.
    ns_args=(--keep-conf)
    start_standin standin
    mkdir -p "$(dirname "$conf")"
    main_lines=(
      '[int32] Device_Logging_Level = 3'
      '[strng] Remote_Settings_RemoteManagement_Policy = "{d3c5a1f0-7b2e-4c19-9a4e-0f6b8e2d1c57}"'
      "[int32] IPC_Port_Service = $port"
      '[strng] Device_Alias = "build host 7"'
      '[int64] Statistics_LastUpload = 1765900000123'
      '[int32] Remote_Settings_Password_Required = 1'
      '[strng] Account_Name = "ops@example.com"'
    )
    { printf 'Quorvantis Global Settings\n# It is not recommended to edit this file manually\n\n\n'
      printf '%s\n' "${main_lines[@]}"; } > "$conf"
    chmod 0600 "$conf"
    # all_main_names_back WHEN: each line of the main daemon's stands in the
    # file as it was written.
    all_main_names_back() {
      local line
      for line in "${main_lines[@]}"; do
        grep -qxF "$line" "$conf" || fail "$1: '$line' is not in global.conf: $(tr '\0' '@' < "$conf" | head -c 2000)"
      done
    }
    kept_aside() { ls "$conf".*.corrupt 2>/dev/null; }
    start_daemon daemon1
    wait_for 15 grep -q "STANDIN CONNECTED 1" "$work/standin.out" || fail "no handshake"
    wait_for 15 grep -q '^\[.....\] Monitoring\\MonitoringServiceRegistered = 1$' "$conf" || fail "the change was not saved"
    stop_daemon
    all_main_names_back "after the first run"
    [ -z "$(kept_aside)" ] || fail "a whole file was kept aside: $(kept_aside)"
    for damage in nul cut; do
      case $damage in
        nul)
          size=$(stat -c %s "$conf")
          head -c "$size" /dev/zero > "$conf.damaged"
          ;;
        cut)
          # Everything up to the port line's first two digits, no line end.
          python3 -c 'import sys
text = open(sys.argv[1], "rb").read()
at = text.index(b"] IPC_Port_Service = ") + len(b"] IPC_Port_Service = ") + 2
open(sys.argv[2], "wb").write(text[:at])' "$conf" "$conf.damaged"
          ;;
      esac
      # In place, as the writer that was cut off wrote it.
      cat "$conf.damaged" > "$conf"
      start_daemon "daemon-$damage"
      # The start's save restores the table (the port line among it).
      wait_for 15 grep -qxF "[int32] IPC_Port_Service = $port" "$conf" || fail "$damage: the table was not restored"
      stop_daemon
      all_main_names_back "$damage, after the start and stop"
      grep -q '^\[.....\] Monitoring\\MonitoringServiceRegistered = 1$' "$conf" || fail "$damage: our own change is gone"
      [ "$(grep -c "IPC_Port_Service" "$conf")" -eq 1 ] || fail "$damage: not one port line: $(grep IPC_Port_Service "$conf")"
      [ "$(kept_aside | wc -l)" -eq 1 ] || fail "$damage: not one copy kept aside: $(kept_aside)"
      cmp -s "$(kept_aside)" "$conf.damaged" || fail "$damage: the copy kept aside is not the damaged file"
      grep -aq "StorageTextfileBackend: '/opt/quorvantis/config/global.conf' is no whole settings file" "$log" ||
        fail "$damage: the damaged file is not logged"
    done
    no_sanitizer_report || fail "sanitizer report"
    ;;

  doublestart)
    # Two starts of the daemon on the same files 0 to 7 ms apart, once the
    # daemon before them has stopped, round after round: one runs, the
    # other is refused (status 1, it names the first) and claims nothing,
    # so the one that runs goes on as the writer that stopped: it holds the
    # same writer folder beside global.conf, and the count of that writer's
    # saves in its record never goes back. Both starts run in the mount
    # namespace of the first run (a process kept in it), so nothing but
    # the delay lies between them. QV_E2E_ROUNDS rounds (default 48).
    start_standin standin
    start_daemon daemon
    wait_for 15 grep -q "STANDIN CONNECTED 1" "$work/standin.out" || fail "no handshake"
    wait_for 15 grep -q '^\[.....\] Monitoring\\MonitoringServiceRegistered = 1$' "$conf" || fail "the change was not saved"
    nsenter --mount="/proc/$daemon_pid/ns/mnt" sleep 100000 &
    keeper=$!
    helper_pids="$helper_pids $keeper"
    # writer_folder PID: the name of the writer folder the process holds.
    writer_folder() {
      local fd
      for fd in /proc/"$1"/fd/*; do readlink "$fd" 2>/dev/null; done | sed -n 's|.*/\(global\.conf\.writer\.[0-9a-f]*\)$|\1|p' | sort -u
    }
    saves_of() { sed -n 's/^saves \([0-9]*\)$/\1/p' "$(dirname "$conf")/$1/record" 2>/dev/null; }
    wait_for 10 test -n "$(writer_folder "$daemon_pid")" || fail "the daemon holds no writer folder"
    folder=$(writer_folder "$daemon_pid")
    stop_daemon
    saves=$(saves_of "$folder")
    [ -n "$saves" ] || fail "no record in $folder"
    echo "writer folder $folder, $saves saves"
    rounds=${QV_E2E_ROUNDS:-48}
    for round in $(seq 1 "$rounds"); do
      delay=$(((round - 1) % 8))
      nsenter --mount="/proc/$keeper/ns/mnt" /opt/quorvantis/bin/PelmoraMonitoring -f > "$work/daemon-$round-a.out" 2>&1 &
      first=$!
      [ "$delay" -eq 0 ] || sleep "0.00$delay"
      nsenter --mount="/proc/$keeper/ns/mnt" /opt/quorvantis/bin/PelmoraMonitoring -f > "$work/daemon-$round-b.out" 2>&1 &
      second=$!
      echo "$first" > "$state/daemon.pid"
      wait_for 30 bash -c "! kill -0 $first 2>/dev/null || ! kill -0 $second 2>/dev/null" || fail "round $round: neither start ended"
      if kill -0 "$first" 2>/dev/null; then running=$first refused=$second side=b; else running=$second refused=$first side=a; fi
      echo "$running" > "$state/daemon.pid"
      wait "$refused"; status=$?
      [ "$status" -eq 1 ] || fail "round $round ($delay ms): the refused start ended with status $status"
      grep -q "another instance (process $running) is running on the same stores" "$work/daemon-$round-$side.out" ||
        fail "round $round ($delay ms): the refused start did not name the running one: $(cat "$work/daemon-$round-$side.out")"
      wait_for 10 test -n "$(writer_folder "$running")" || fail "round $round: the running daemon holds no writer folder"
      [ "$(writer_folder "$running")" = "$folder" ] ||
        fail "round $round ($delay ms): the running daemon holds $(writer_folder "$running"), not $folder"
      kill -TERM "$running"
      wait_for 12 bash -c "! kill -0 $running 2>/dev/null" || fail "round $round: the daemon did not stop"
      wait "$running"; status=$?
      [ "$status" -eq 0 ] || fail "round $round: exit status $status after SIGTERM"
      now=$(saves_of "$folder")
      [ -n "$now" ] && [ "$now" -ge "$saves" ] || fail "round $round ($delay ms): the record counts ${now:-no} saves, it counted $saves"
      saves=$now
    done
    folders=$(ls -d "$conf".writer.* | wc -l)
    [ "$folders" -eq 1 ] || fail "$folders writer folders: $(ls -d "$conf".writer.*)"
    echo "$rounds rounds: the running daemon held $folder each time, its record counts $saves saves"
    no_sanitizer_report || fail "sanitizer report"
    ;;

  *)
    echo "unknown scenario $scenario"; exit 2 ;;
esac

echo "PASS ($scenario)"
rm -rf "$work"
exit 0
