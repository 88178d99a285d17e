#!/usr/bin/env bash
# scripts/run interrupted as a terminal interrupts it: SIGINT (Ctrl-C) and
# SIGHUP (the terminal closed) to its whole process group, at moments from
# its start (the private bus and fake logind being set up, the stand-in
# starting, the daemon starting, the daemon running) to six seconds after.
# Each time, and after a second SIGINT in the middle of the stop:
# - the script ends (no hang);
# - once the daemon was started, its log ends with its own stop ("Shutdown
#   complete", no watchdog), and once the stand-in was started, it ended by
#   its "quit" (its count line is printed);
# - no process of the run is left (each carries a mark in its environment,
#   which every process the run starts inherits);
# - the stand-in's control file is gone.
# And when the daemon or the stand-in is killed from elsewhere (a crash):
# the run ends the same way, with an exit status that is not 0; for the
# daemon killed by SIGKILL (the out-of-memory killer) or SIGSEGV, that
# signal's status (also when a Ctrl-C follows the kill before the run has
# seen the end, or comes while the crash is handled), the output saying
# so (and where the crash output went), and of the state folder scripts/run
# made under /tmp only the daemon's log folder and stores are left. A stop
# whose final save fails is said as such, with what is lost. A Ctrl-C that
# comes while the run waits for a step of its start that then ends
# normally (one that had just ended when it came) ends the run as well,
# also one whose output the run reads; and a signal as the step that makes
# the state folder of a user's run ends leaves nothing of it behind.
# scripts/install-deps, the first step of a run that builds, ends at such
# a Ctrl-C too.
#
#   run_script_interrupted.sh BUILD_DIR
#
# BUILD_DIR holds the daemon and the stand-in, built as scripts/run builds
# them; scripts/run takes them as they are (QV_RUN_PREBUILT=1), and shows
# the daemon an empty X socket folder (QV_RUN_PRIVATE_X11=1), so it does not
# reach the X servers of tests running beside this one. Exits 77 (skip)
# without root or unshare.
set -uo pipefail

build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
run="$here/../../scripts/run"

# shellcheck source=run_script_common.sh
. "$here/run_script_common.sh"

work=$(mktemp -d /tmp/qv-run-interrupted.XXXXXX)
# More environment for the next start_run (then emptied).
run_extra_env=()
mark="QV_RUN_INTERRUPTED_MARK=$$.$RANDOM"
failures=0


describe_pids() {
  local pid
  for pid in "$@"; do
    printf '    %s %s\n' "$pid" "$(tr "\\0" " " 2>/dev/null < "/proc/$pid/cmdline" | cut -c1-160)"
  done
}

# Starts scripts/run with its state in the folder NAME; sets run_state,
# run_out, run_log and run_group. With OWN, scripts/run makes its state
# folder itself, as it does for a user (named in its output once it is
# made: own_state_folder).
start_run() {
  run_state="$work/$1" run_out="$work/$1.out"
  run_log="$run_state/opt/bin/logfiles/PelmoraMonitoring_Logfile.log"
  local state_env=(QV_RUN_STATE="$run_state")
  if [ "${2:-}" = own ]; then
    state_env=()
  else
    mkdir -p "$run_state"
  fi
  # A process group of its own, as a terminal's foreground job has. Job
  # control also keeps SIGINT from being ignored in the background job, as
  # it is in a shell without it (and a signal ignored at a shell's start
  # cannot be trapped).
  set -m
  env "$mark" "${state_env[@]}" "${run_extra_env[@]}" QV_RUN_BUILD_DIR="$build" QV_RUN_PREBUILT=1 QV_RUN_PRIVATE_X11=1 \
    bash "$run" > "$run_out" 2>&1 < /dev/null &
  run_group=$!
  set +m
  run_extra_env=()
}

# A command of the start of scripts/run, named STEP, that ends normally
# whatever SIGINT reaches it as it ends: a folder to put first in the PATH,
# in which STEP does its work (the real STEP, ignoring SIGINT; its output
# also goes to STEP.out), writes its output and closes it, as a program
# does on its way out, and then waits until the file STEP.release is made
# in it (it makes STEP.started first) before it ends with the real STEP's
# status. From then on it is the real STEP.
step_folder() {
  local step=$1 folder
  folder=$(mktemp -d "$work/step-$step.XXXXXX")
  cat > "$folder/$step" <<EOF
#!/bin/bash
PATH=\${PATH#"$folder:"}
if [ -e "$folder/$step.release" ]; then exec $step "\$@"; fi
trap '' INT
$step "\$@" > "$folder/$step.out"
status=\$?
cat "$folder/$step.out"
exec >&-
: > "$folder/$step.started"
while [ ! -e "$folder/$step.release" ]; do sleep 0.05; done
exit \$status
EOF
  chmod +x "$folder/$step"
  echo "$folder"
}

# The state folder scripts/run made for itself, from its output.
own_state_folder() {
  sed -n 's/.*; daemon files in \(\/tmp\/pelmora-run\.[A-Za-z0-9]*\)$/\1/p' "$1" | head -n 1
}

# What of the folder scripts/run made is left after it ended: only the
# daemon's log folder (with its crash output) and its stores, with the
# output's last line naming the folder. Adds to `problems`.
check_own_state_left() {
  local folder=$1 out=$2 path
  if [ -z "$folder" ]; then
    problems+=("the output names no state folder of the run's own")
    return
  fi
  if [ ! -d "$folder" ]; then
    return
  fi
  while IFS= read -r path; do
    case "${path#"$folder"/}" in
      opt | opt/bin | opt/bin/logfiles | opt/bin/logfiles/* | varopt | varopt/*) ;;
      *) problems+=("left in $folder: ${path#"$folder"/}") ;;
    esac
  done < <(find "$folder" -mindepth 1)
  if [ -z "$(find "$folder/opt/bin/logfiles" "$folder/varopt" -mindepth 1 2>/dev/null)" ]; then
    problems+=("$folder is left, with nothing of the daemon's in it")
    return
  fi
  if ! grep -qF "the daemon's log and stores stay in $folder " <(tail -n 1 "$out"); then
    problems+=("the last line does not say that the log and stores stay in $folder")
  fi
}

# Waits up to 120 s for the run in process group GROUP to end, ending it
# when it does not, and sets run_status to its exit status. AFTER names what
# it was waited for after. Adds to `problems`.
await_run_end() {
  local group=$1 after=$2 waited
  # The daemon's stop takes seconds; waiting for the stand-in and the
  # daemon's watchdog is bounded in the script at well under two minutes.
  for waited in $(seq 1200); do
    kill -0 "$group" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$group" 2>/dev/null; then
    problems+=("scripts/run still running 120 s after $after")
    kill -TERM -- "-$group" 2>/dev/null
  fi
  wait "$group" 2>/dev/null
  run_status=$?
}

# Waits up to 120 s for the daemon of the run whose output is OUT to have
# connected to the stand-in: the moment a crash is to find it running,
# however long a busy machine takes to get there. Adds to `problems`.
await_connected() {
  local out=$1 waited
  for waited in $(seq 1200); do
    grep -q "^STANDIN CONNECTED " "$out" 2>/dev/null && return 0
    sleep 0.1
  done
  problems+=("the daemon did not connect to the stand-in within 120 s")
  return 1
}

# Processes left behind by a run that just ended may still be on their way
# out: given a moment, any still there is a problem, and is killed. Adds to
# `problems`.
check_left_processes() {
  local left=() waited
  for waited in $(seq 30); do
    mapfile -t left < <(marked_pids)
    [ ${#left[@]} -eq 0 ] && break
    sleep 0.1
  done
  if [ ${#left[@]} -gt 0 ]; then
    problems+=("processes of the run left: $(describe_pids "${left[@]}")")
    kill -KILL "${left[@]}" 2>/dev/null
  fi
}

# The verdict on run NAME: SUMMARY alone when `problems` is empty; else the
# problems and the end of the run's output OUT, counted as a failure
# (status 1).
report_run() {
  local name=$1 summary=$2 out=$3
  if [ ${#problems[@]} -eq 0 ]; then
    echo "ok   $name: $summary"
    return 0
  fi
  failures=$((failures + 1))
  echo "FAIL $name: $summary"
  printf '  %s\n' "${problems[@]}"
  echo "  ---- output of scripts/run"
  tail -n 30 "$out" | sed 's/^/  /'
  return 1
}

# Waits up to 120 s until every thread of process PID is in its stop
# (SIGSTOP taken, not merely sent). A signal sent before that may be taken
# by a thread on its way to the stop: on a busy machine the stop that was
# sent first is no promise that it is taken first (the kernel hands out a
# fault signal such as SIGSEGV before the others, and a lower number before
# a higher one). Adds to `problems`.
await_stopped() {
  local pid=$1 waited stat line state all
  for waited in $(seq 2400); do
    all=1
    for stat in /proc/"$pid"/task/*/stat; do
      line=""
      read -r line < "$stat" 2>/dev/null || true
      line=${line##*) }
      state=${line%% *}
      [ "$state" = T ] || { all=0; break; }
    done
    [ "$all" = 1 ] && [ -e "/proc/$pid/task" ] && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  problems+=("process $pid did not stop within 120 s of its SIGSTOP")
  return 1
}

# True when signal NUMBER waits for process PID (sent to it as a whole).
signal_pending() {
  local pending
  pending=$(awk '/^ShdPnd:/ { print $2 }' "/proc/$1/status" 2>/dev/null)
  [ -n "$pending" ] && (( (16#$pending >> ($2 - 1)) & 1 ))
}

# SIGNAL to process group GROUP as STEP (made by step_folder in FOLDER)
# ends: once STEP runs (WHO, the script, named should it never run it),
# and taken by the script, not merely sent, before STEP ends. Adds to
# `problems`.
signal_as_step_ends() {
  local group=$1 signal=$2 folder=$3 step=$4 who=$5 waited
  for waited in $(seq 1200); do
    [ -e "$folder/$step.started" ] || ! kill -0 "$group" 2>/dev/null && break
    sleep 0.1
  done
  [ -e "$folder/$step.started" ] || problems+=("$who did not run $step within 120 s")
  kill "-$signal" -- "-$group" 2>/dev/null
  for waited in $(seq 1200); do
    signal_pending "$group" "$(kill -l "$signal")" || break
    sleep 0.05
  done
  : > "$folder/$step.release"
}

# One run: SIGNAL to the group DELAY seconds after the start; with a second
# SIGINT SECOND seconds after the first, when given. With STEP (a command
# scripts/run waits for as it starts, in place of DELAY), the signal comes
# as STEP ends: its work done, its output written and closed, and STEP
# then ends normally. With OWN, scripts/run makes its state folder itself,
# as it does for a user: of it, only the daemon's log folder and stores may
# be left (nothing, when the daemon never wrote there).
one_run() {
  local signal=$1 delay=$2 second=${3:-} step=${4:-} own=${5:-}
  local name="$signal-$delay${second:+-then-INT-$second}"
  local problems=() folder=""
  if [ -n "$step" ]; then
    name="$signal-while-$step-ends"
    folder=$(step_folder "$step")
    run_extra_env=(PATH="$folder:$PATH")
  fi
  start_run "$name" $own
  local state=$run_state out=$run_out log=$run_log group=$run_group
  if [ -n "$step" ]; then
    signal_as_step_ends "$group" "$signal" "$folder" "$step" scripts/run
  else
    sleep "$delay"
    kill "-$signal" -- "-$group" 2>/dev/null
  fi
  if [ -n "$second" ]; then
    sleep "$second"
    kill -INT -- "-$group" 2>/dev/null
  fi
  await_run_end "$group" "the signal"
  local status=$run_status
  check_left_processes
  local own_folder=""
  if [ -n "$own" ]; then
    # Named in the output once the stand-in runs; before that, by mktemp.
    own_folder=$(own_state_folder "$out")
    if [ -z "$own_folder" ] && [ -s "$folder/mktemp.out" ]; then own_folder=$(head -n 1 "$folder/mktemp.out"); fi
    state=$own_folder log="$own_folder/opt/bin/logfiles/PelmoraMonitoring_Logfile.log"
  fi

  if [ -s "$state/daemon.pid" ]; then
    if ! grep -aq "Shutdown complete" "$log" 2>/dev/null; then
      problems+=("the daemon was started but its log has no \"Shutdown complete\"")
    fi
    if grep -aq "Shutdown watchdog expired" "$log" 2>/dev/null; then
      problems+=("the daemon's shutdown watchdog fired")
    fi
  fi
  if grep -q "did not end by its stop" "$out"; then
    problems+=("a clean stop was reported as none: $(grep "did not end by its stop" "$out")")
  fi
  if [ -s "$state/port" ] && ! grep -q "^STANDIN STOPPED " "$out"; then
    problems+=("the stand-in was started but did not end by its quit (no STANDIN STOPPED)")
  fi
  if [ -e "$state/standin.ctl" ]; then
    problems+=("the control file $state/standin.ctl is left")
  fi
  if [ "$status" != $((128 + $(kill -l "$signal"))) ]; then
    problems+=("exit status $status, not 128 and the number of SIG$signal")
  fi

  local started="not started"
  [ -s "$state/daemon.pid" ] && started="daemon started"
  [ -z "$own" ] || check_own_state_left "$own_folder" "$out"
  if ! report_run "$name" "status $status, $started" "$out"; then
    echo "  ---- end of the daemon's log"
    tail -n 15 "$log" 2>/dev/null | cut -c1-200 | sed 's/^/  /'
  fi
  case "$own_folder" in /tmp/pelmora-run.?*) rm -rf "$own_folder" ;; esac
}

# One run in which WHO (daemon or standin) is killed from elsewhere (as a
# crash ends it) once the daemon has connected: the run ends by itself,
# stops the rest as on an interruption (the daemon by its own stop when it
# is the stand-in that ended), and its exit status is not 0, so the crash
# does not pass for a clean run.
one_end() {
  local who=$1
  local name="$who-killed"
  local problems=()
  start_run "$name"
  local state=$run_state out=$run_out log=$run_log group=$run_group
  await_connected "$out"
  local victim="" pid
  if [ "$who" = daemon ]; then
    victim=$(cat "$state/daemon.pid" 2>/dev/null)
  else
    for pid in $(marked_pids); do
      case "$(readlink "/proc/$pid/exe" 2>/dev/null)" in */qv_standin_daemon) victim=$pid ;; esac
    done
  fi
  if [ -z "$victim" ]; then
    problems+=("no $who to kill once the daemon had connected")
  else
    kill -KILL "$victim"
  fi
  await_run_end "$group" "its $who was killed"
  local status=$run_status
  check_left_processes
  if [ "$who" = standin ] && ! grep -aq "Shutdown complete" "$log" 2>/dev/null; then
    problems+=("the daemon's log has no \"Shutdown complete\"")
  fi
  if [ "$who" = daemon ] && ! grep -q "^STANDIN STOPPED " "$out"; then
    problems+=("the stand-in did not end by its quit (no STANDIN STOPPED)")
  fi
  if [ -e "$state/standin.ctl" ]; then
    problems+=("the control file $state/standin.ctl is left")
  fi
  if [ "$status" = 0 ]; then
    problems+=("exit status 0 after the $who was killed")
  fi
  report_run "$name" "status $status" "$out" || true
}

# The daemon ended by SIGNAL from elsewhere (KILL: the out-of-memory
# killer; SEGV: a crash, whose handler writes a stack dump and a core file)
# once it has connected, scripts/run making its own state folder as it does
# for a user; or, with SIGNAL INT, the run itself interrupted by Ctrl-C.
# With INT_AFTER, a Ctrl-C follows that many seconds after the kill, once
# the daemon has ended (a user who presses it as the daemon dies): the
# daemon's end is still the run's. With HELD, the daemon's parent in its
# namespace is stopped from before the kill until scripts/run has taken
# the Ctrl-C, as a loaded machine may keep it from reaping the daemon: the
# run learns of the end only while it stops. The run's exit status is the
# daemon's, 128 and the signal's number (130 for the Ctrl-C alone); its
# output says how the daemon ended and where its crash output is; and of
# the folder under /tmp only the log folder and the stores are left, which
# the last line names. With CRASHING, the Ctrl-C comes while the daemon
# handles its SIGNAL (a crash writing its stack dump and core file): the
# daemon is stopped (SIGSTOP) before the signal and goes on once the
# run's SIGTERM waits beside it; the crash is still the daemon's end.
one_own() {
  local signal=$1 int_after=${2:-} held=${3:-} crashing=${4:-}
  local name="own-$signal${int_after:+-then-INT-$int_after}${held:+-reaping-held}${crashing:+-INT-while-crashing}"
  local problems=()
  start_run "$name" own
  local out=$run_out group=$run_group
  local waited folder=""
  await_connected "$out"
  for waited in $(seq 300); do
    folder=$(own_state_folder "$out")
    [ -n "$folder" ] && [ -s "$folder/daemon.pid" ] && break
    sleep 0.1
  done
  if [ "$signal" = INT ]; then
    kill -INT -- "-$group" 2>/dev/null
  elif [ -n "$folder" ] && [ -s "$folder/daemon.pid" ]; then
    local pid parent=""
    pid=$(cat "$folder/daemon.pid")
    if [ -n "$held" ]; then
      parent=$(awk '/^PPid:/ { print $2 }' "/proc/$pid/status" 2>/dev/null)
      if [ -n "$parent" ]; then
        kill -STOP "$parent"
        await_stopped "$parent"
      fi
    fi
    if [ -n "$crashing" ]; then
      kill -STOP "$pid"
      await_stopped "$pid"
    fi
    kill "-$signal" "$pid"
    if [ -n "$crashing" ]; then
      # Both stay pending while every thread is stopped: the crash is
      # handled once it goes on, with the run's SIGTERM beside it.
      kill -INT -- "-$group" 2>/dev/null
      for _ in $(seq 2400); do
        signal_pending "$pid" 15 && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
      done
      signal_pending "$pid" 15 || problems+=("scripts/run sent the stopped daemon no SIGTERM within 120 s")
      kill -CONT "$pid"
    fi
    if [ -n "$int_after" ]; then
      sleep "$int_after"
      # Ended by then (gone, or a zombie its parent has yet to reap),
      # however slow a loaded machine makes it.
      for _ in $(seq 1200); do
        if ! kill -0 "$pid" 2>/dev/null || grep -q '^State:.*Z' "/proc/$pid/status" 2>/dev/null; then break; fi
        sleep 0.05
      done
      kill -INT -- "-$group" 2>/dev/null
      if [ -n "$parent" ]; then
        for _ in $(seq 1200); do
          grep -qx "stopping the daemon \.\.\." "$out" && break
          sleep 0.1
        done
      fi
    fi
    [ -z "$parent" ] || kill -CONT "$parent"
  else
    problems+=("no daemon to kill once it had connected")
  fi
  await_run_end "$group" "SIG$signal"
  local status=$run_status
  check_left_processes
  local expected=$((128 + $(kill -l "$signal")))
  if [ "$status" != "$expected" ]; then
    problems+=("exit status $status, not $expected")
  fi
  if grep -q "sigprocmask\|exit status 1)" "$out"; then
    problems+=("the output misreports the daemon's end: $(grep "sigprocmask\|exit status 1)" "$out" | head -n 2)")
  fi
  if [ "$signal" != INT ] &&
     ! grep -qF "the daemon ended by itself: killed by SIG$signal (exit status $expected" "$out"; then
    problems+=("the output does not say that SIG$signal ended the daemon")
  fi
  if [ "$signal" = SEGV ]; then
    local kind file
    for kind in "stack dump" "core file"; do
      file=$(sed -n "s/^its $kind: //p" "$out")
      if [ -z "$file" ]; then
        problems+=("the output does not say where the $kind went")
      elif [ ! -s "$file" ] || [ "${file#"$folder"/opt/bin/logfiles/}" = "$file" ]; then
        problems+=("the $kind named, $file, is not in the kept log folder")
      fi
    done
  fi
  check_own_state_left "$folder" "$out"
  report_run "$name" "status $status, left $(du -sh "$folder" 2>/dev/null | cut -f1) in $folder" "$out" || true
  [ -z "$folder" ] || rm -rf "$folder"
}

# scripts/install-deps, which a run that builds runs first, interrupted by
# a Ctrl-C that comes as one of its package checks ends normally: it ends
# with 130, and goes on neither to apt-get nor to a build. (Every package
# is installed here, so without the Ctrl-C it ends with 0.)
one_install_deps() {
  local name="INT-while-install-deps-checks" problems=() folder group status
  folder=$(step_folder grep)
  set -m
  env "$mark" PATH="$folder:$PATH" bash "$here/../../scripts/install-deps" > "$work/$name.out" 2>&1 < /dev/null &
  group=$!
  set +m
  signal_as_step_ends "$group" INT "$folder" grep scripts/install-deps
  await_run_end "$group" "the signal"
  status=$run_status
  check_left_processes
  if [ "$status" != 130 ]; then
    problems+=("exit status $status, not 130")
  fi
  report_run "$name" "status $status" "$work/$name.out" || true
}

# Ctrl-C once the daemon's store folder cannot be written (immutable) and
# results wait that are in no store file: its stop ends with exit status 2.
# That is said as such, with the daemon's own line on what is lost, never
# as a stop that did not end it; the run's status is the Ctrl-C's.
one_lost_save() {
  local name="INT-save-failed" problems=()
  if ! command -v chattr > /dev/null; then
    echo "skip $name: no chattr"
    return 0
  fi
  start_run "$name"
  local state=$run_state out=$run_out log=$run_log group=$run_group
  local stores="$run_state/varopt/quorvantis-rm" waited
  if await_connected "$out"; then
    echo "ack off" > "$state/standin.ctl"
    for waited in $(seq 600); do
      [ -s "$stores/CheckResultStorage.json" ] && break
      sleep 0.1
    done
    chattr +i "$stores"
    echo newcheck > "$state/standin.ctl"
    for waited in $(seq 1200); do
      grep -aq "writing /var/opt/quorvantis-rm/CheckResultStorage.json failed" "$log" 2>/dev/null && break
      sleep 0.1
    done
  fi
  kill -INT -- "-$group" 2>/dev/null
  await_run_end "$group" "the signal"
  local status=$run_status
  chattr -i "$stores" 2>/dev/null
  check_left_processes
  if ! grep -aq "Service stopped with exit status 2" "$log" 2>/dev/null; then
    problems+=("the daemon's stop did not end with exit status 2: the test did not test")
  fi
  if grep -q "did not end by its stop" "$out"; then
    problems+=("a stop that ran to its end was reported as none: $(grep "did not end by its stop" "$out")")
  fi
  if ! grep -qxF "the daemon's stop could not save everything (exit status 2)" "$out" ||
     ! grep -q "a final save failed; lost: " "$out"; then
    problems+=("the output does not say that the stop's final save failed, and what is lost")
  fi
  if [ "$status" != 130 ]; then
    problems+=("exit status $status, not 130")
  fi
  report_run "$name" "status $status" "$out" || true
}

for signal in INT HUP; do
  for delay in 0 0.3 0.7 1.2 2 3 4.5 6; do
    one_run "$signal" "$delay"
  done
done
# A Ctrl-C while the run waits for a step that ends normally: the first
# command it waits for (its state folder made), and one once it has
# something to stop. And as the command that makes the state folder
# scripts/run makes for a user ends (its name read from its output): a
# signal there leaves no folder behind.
one_run INT "" "" mkdir
one_run INT "" "" mkfifo
for signal in INT TERM HUP; do
  one_run "$signal" "" "" mktemp own
done
# A second Ctrl-C while the daemon stops, and a TERM.
one_run INT 4 0.3
one_run TERM 3
# The daemon or the stand-in ends by itself.
one_end daemon
one_end standin
# With the state folder scripts/run makes for a user.
one_own KILL
one_own SEGV
one_own INT
# The daemon killed, then Ctrl-C at once or 0.1 s after the kill: while
# its end is still on its way to scripts/run, and as it comes.
one_own KILL 0 held
one_own KILL 0.1 held
one_own KILL 0.1
# A Ctrl-C while the daemon's crash output is written.
one_own SEGV "" "" crashing
# A Ctrl-C whose stop cannot save.
one_lost_save
# And the package check a run that builds starts with.
one_install_deps

if [ "$failures" -gt 0 ]; then
  echo "FAIL: $failures run(s) of scripts/run did not end cleanly (files in $work)"
  exit 1
fi
rm -rf "$work"
echo "PASS: scripts/run ended cleanly at every moment"
