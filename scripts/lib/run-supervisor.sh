#!/usr/bin/env bash
# The supervisor of one run of scripts/run, which starts it once its state
# folder is known. A kill -9 of the script runs no trap of it: the daemon,
# the stand-in, the private bus and the fake logind would run on (the bus
# for a day), and the folder would stay whole. So this waits for the
# script's end; when the script ends without its finish (which ends this
# first, by SIGUSR1), it stops the daemon by its own stop, ends every other
# process of the run (each carries QV_RUN_MARK in its environment, which it
# inherited) and tidies the folder as finish does.
#
# It runs in a session, and so a process group, of its own (setsid): a
# signal to the script's group (bash's kill -9 %1 of a job stopped by
# Ctrl-Z or started with &, the terminal's Ctrl-C and hang-up) must not end
# it with the script. The terminal's signals are the script's to act on;
# this ignores them.
#
#   run-supervisor.sh SCRIPT_PID SCRIPT_START_TIME STATE OWN_STATE
#
# SCRIPT_START_TIME is the script's (process_start_time): the script is
# gone only when no process with its pid and that start time is left.
# Holds the state folder's lock (descriptor 9) it inherited until it ends.
set +e +o pipefail
watcher=""
# First: scripts/run's finish may end it as soon as it is started.
trap 'kill $watcher 2>/dev/null; exit 0' USR1
trap '' INT TERM HUP PIPE

script=$1
script_start=$2
state=$3
own_state=$4
logfolder="$state/opt/bin/logfiles"
fifo="$state/standin.ctl"
here=${BASH_SOURCE[0]%/*}
. "$here/monotonic.sh"
. "$here/run-common.sh"

self=$BASHPID
# The processes of this run but this one and the caller's subshell.
run_pids() {
  local environ pid entry
  for environ in /proc/[0-9]*/environ; do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    [ "$pid" != "$self" ] && [ "$pid" != "$BASHPID" ] || continue
    { while IFS= read -r -d '' entry; do
        if [ "$entry" = "QV_RUN_MARK=$QV_RUN_MARK" ]; then
          echo "$pid"
          break
        fi
      done < "$environ"; } 2>/dev/null
  done
}

script_alive() {
  local now
  process_start_time "$script" now
  [ -n "$now" ] && [ "$now" = "$script_start" ]
}

# Until the script is gone. The watcher's end alone is no proof of that:
# the script itself is looked at (its pid with its start time), and watched
# again while it runs. Not on our output: tail -f ends as soon as its
# output's reader does (scripts/run | head), which would pass for the
# script's end while the script still stops the daemon. Nor with the state
# folder's lock, which is ours to hold.
while script_alive; do
  tail --pid="$script" -s 0.1 -f /dev/null </dev/null >/dev/null 2>&1 9<&- &
  watcher=$!
  wait "$watcher"
  watcher=""
  script_alive && sleep 0.1
done

# The daemon's runner (scripts/lib/run-in-namespace.sh, the unshare it
# becomes and the namespace's shell): one of the run's processes with the
# runner's name among its arguments. The setsid that starts it is one as
# well.
runner_pids() {
  local pid argument
  for pid in $(run_pids); do
    { while IFS= read -r -d '' argument; do
        case "$argument" in
          run-in-namespace | */run-in-namespace.sh)
            echo "$pid"
            break
            ;;
        esac
      done < "/proc/$pid/cmdline"; } 2>/dev/null
  done
}

# The script is gone without its finish.
# The daemon's pid: written by the runner just before it becomes the
# daemon, which may be after the script's end (killed as the runner
# started). While the runner lives it is still to come; a SIGTERM to the
# rest before then would end the runner and leave the daemon, started
# afterwards, to run on.
daemon=""
monotonic_seconds now
until=$((now + 30))
while monotonic_seconds now && [ "$now" -lt "$until" ]; do
  [ ! -s "$state/daemon.pid" ] || read -r daemon < "$state/daemon.pid"
  [ -z "$daemon" ] && [ -n "$(runner_pids)" ] || break
  sleep 0.05
done
# (Only a process of this run: the number may be another's by now.)
if [ -n "$daemon" ] && run_pids | grep -qx "$daemon"; then
  monotonic_seconds now
  until=$((now + 30))
  while monotonic_seconds now && [ "$now" -lt "$until" ] && kill -0 "$daemon" 2>/dev/null; do
    daemon_handles_term "$daemon" && break
    sleep 0.1
  done
  kill -TERM "$daemon" 2>/dev/null
  until=$((now + 60))
  while monotonic_seconds now && [ "$now" -lt "$until" ] && kill -0 "$daemon" 2>/dev/null; do sleep 0.1; done
fi
# The runner ends with the daemon; only then the stand-in, the bus and the
# fake logind (the daemon talks to them while it stops). One that does not
# end (no daemon came) is killed: unshare holds off SIGTERM.
monotonic_seconds now
until=$((now + 10))
while monotonic_seconds now && [ "$now" -lt "$until" ] && [ -n "$(runner_pids)" ]; do sleep 0.05; done
for pid in $(runner_pids); do kill -KILL "$pid" 2>/dev/null; done
for pid in $(run_pids); do kill -TERM "$pid" 2>/dev/null; done
monotonic_seconds now
until=$((now + 10))
while monotonic_seconds now && [ "$now" -lt "$until" ] && [ -n "$(run_pids)" ]; do sleep 0.1; done
for pid in $(run_pids); do kill -KILL "$pid" 2>/dev/null; done
rm -f "$fifo"
tidy_state
exit 0
