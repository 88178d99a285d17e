#!/usr/bin/env bash
# The project's scripts on a newcomer's paths, one case a run:
# - args: scripts/run and scripts/test with --help say what they do and
#   their environment (status 0), and refuse any other argument (status 2,
#   with a message); either way before anything is installed, built or
#   started (the package and build tools first in the PATH record a call);
# - rerun: two runs of scripts/run one after the other on the same
#   QV_RUN_STATE: the second too gets the private bus with the fake logind
#   (where the machine has no logind) and reports the daemon's session,
#   without waiting on the first run's bus;
# - closedoutput: scripts/run whose output's reader ends (| head -n 1,
#   | grep -m1 '^STANDIN PORT ', | grep -m1 '^RESULT '): the run ends as on
#   a signal (status 141), a daemon it started by its own stop, asked by
#   the script itself, and nothing of it is left;
# - concurrent: a second scripts/run on the QV_RUN_STATE of a run that
#   still runs is refused (status 1, saying why) and touches none of the
#   first's files, which still stops by its own stop;
# - kill9: scripts/run killed by SIGKILL once the daemon is connected: the
#   daemon still stops by its own stop, no process of the run is left, and
#   of the folder it made only the daemon's log folder and stores stay;
# - killgroup: the same for a SIGKILL to the run's whole process group
#   (kill -9 %1), after Ctrl-Z and for a run in the background;
# - noexec: scripts/run where /tmp is mounted noexec: the daemon runs, or
#   the run says why it cannot and how to choose another folder;
# - hangup: the run's terminal (a pty) closed: status 129, the daemon
#   stopped by its own stop, nothing left;
# - watcherend: the supervisor's watcher of the script ends while the
#   script runs: the supervisor watches again, the run goes on whole;
# - buildreader: scripts/run building a fresh build folder, whose output's
#   reader ends at the build's first line: the run ends as on a signal
#   (status 141) once the build next writes, and no compiler of the build
#   goes on compiling.
#
#   run_script_paths.sh CASE BUILD_DIR
#
# BUILD_DIR holds the daemon and the stand-in, built as scripts/run builds
# them (QV_RUN_PREBUILT=1 takes them as they are). Exits 77 (skip) without
# root or unshare.
set -uo pipefail

case_name=$1
build=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
run="$root/scripts/run"

# shellcheck source=run_script_common.sh
. "$here/run_script_common.sh"

work=$(mktemp -d /tmp/qv-run-paths.XXXXXX)
mark="QV_RUN_PATHS_MARK=$$.$RANDOM"
problems=()
fail_now() { problems+=("$*"); finish_case; }

# Waits up to SECONDS for COMMAND to succeed.
wait_for() {
  local limit=$1 waited
  shift
  for ((waited = 0; waited < limit * 10; waited++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

no_marked_pids() { [ -z "$(marked_pids)" ]; }

# Processes of the run left once it ended (given a generous moment) are a
# problem, and are killed.
check_left_processes() {
  local left
  if ! wait_for 30 no_marked_pids; then
    left=$(marked_pids)
    problems+=("processes of the run left: $(for pid in $left; do tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null; echo -n "; "; done)")
    kill -KILL $left 2>/dev/null
  fi
}

# The state folder scripts/run made for itself, from its output OUT.
own_state_folder() {
  sed -n 's/.*; daemon files in \(\/tmp\/pelmora-run\.[A-Za-z0-9]*\)$/\1/p' "$1" | head -n 1
}

# Of the folder FOLDER scripts/run made only the daemon's log folder and
# stores may be left.
check_own_state_left() {
  local folder=$1 path
  [ -n "$folder" ] || { problems+=("the output names no state folder of the run's own"); return; }
  [ -d "$folder" ] || return 0
  while IFS= read -r path; do
    case "${path#"$folder"/}" in
      opt | opt/bin | opt/bin/logfiles | opt/bin/logfiles/* | varopt | varopt/*) ;;
      *) problems+=("left in $folder: ${path#"$folder"/}") ;;
    esac
  done < <(find "$folder" -mindepth 1)
}

finish_case() {
  local left
  left=$(marked_pids)
  [ -z "$left" ] || kill -KILL $left 2>/dev/null
  if [ ${#problems[@]} -eq 0 ]; then
    echo "ok   $case_name"
    rm -rf "$work"
    exit 0
  fi
  echo "FAIL $case_name"
  printf '  %s\n' "${problems[@]}"
  for out in "$work"/*.out; do
    [ -e "$out" ] || continue
    echo "  ---- $out"
    tail -n 25 "$out" | sed 's/^/  /'
  done
  exit 1
}

# Starts `bash scripts/run` in a process group of its own (as a terminal's
# foreground job) with NAME.out as its output; ENV... more environment.
# Sets run_group.
start_run() {
  local name=$1
  shift
  set -m
  env "$mark" "$@" QV_RUN_BUILD_DIR="$build" QV_RUN_PREBUILT=1 QV_RUN_PRIVATE_X11=1 \
    bash "$run" > "$work/$name.out" 2>&1 < /dev/null &
  run_group=$!
  set +m
}

# Waits up to 120 s for the run in group GROUP to end (ending it when it
# does not); sets run_status.
await_run_end() {
  local group=$1
  if ! wait_for 120 eval "! kill -0 $group 2>/dev/null"; then
    problems+=("scripts/run still running 120 s later")
    kill -TERM -- "-$group" 2>/dev/null
  fi
  wait "$group" 2>/dev/null
  run_status=$?
}

# The daemon DAEMON ended by its own stop ("Shutdown complete" in LOG), and
# the first stop signal it logged came from the script SCRIPT_PID: not from
# another process of the run acting in the script's place. WHAT names the
# run in the problems.
check_own_stop() {
  local daemon=$1 script_pid=$2 log=$3 what=$4 sender
  sender=$(awk -v pid="$daemon" '$3 == pid && /Process received SIG[A-Z]+ from process:/ { print $NF; exit }' "$log" 2>/dev/null)
  [ "$sender" = "$script_pid" ] ||
    problems+=("$what: the daemon's stop was asked by process '$sender', not by scripts/run ($script_pid)")
  awk -v pid="$daemon" '$3 == pid && /Shutdown complete/ { found = 1 } END { exit !found }' "$log" 2>/dev/null ||
    problems+=("$what: no \"Shutdown complete\" of the daemon ($daemon) in its log")
}

# Whether the machine's system bus has a logind: where it has, scripts/run
# starts no private bus.
machine_has_logind() {
  busctl --system status org.freedesktop.login1 > /dev/null 2>&1 ||
    dbus-send --system --print-reply --dest=org.freedesktop.login1 /org/freedesktop/login1 \
      org.freedesktop.DBus.Peer.Ping > /dev/null 2>&1
}

case "$case_name" in
  args)
    # The tools a run or a test run would reach for first, each recording
    # its call and failing.
    tools="$work/tools"
    mkdir -p "$tools"
    for tool in apt-get apt-cache dpkg dpkg-query cmake ninja ctest clang-format-14 unshare mktemp dbus-daemon; do
      printf '#!/bin/sh\necho "%s $*" >> "%s/calls"\nexit 1\n' "$tool" "$work" > "$tools/$tool"
      chmod +x "$tools/$tool"
    done
    # script, argument(s), status, what its output must hold
    rows=(
      "run|--help|0|QV_RUN_STATE"
      "run|-h|0|QV_RUN_PREBUILT"
      "run|--bogus|2|unknown argument \"--bogus\""
      "run|--help extra|2|unknown argument \"extra\""
      "test|--help|0|QV_TSAN_TESTS"
      "test|run|2|unknown argument \"run\""
    )
    for row in "${rows[@]}"; do
      IFS='|' read -r script arguments expected_status expected_text <<< "$row"
      rm -f "$work/calls"
      # shellcheck disable=SC2086
      env "$mark" PATH="$tools:$PATH" timeout 60 bash "$root/scripts/$script" $arguments > "$work/args.out" 2>&1 < /dev/null
      status=$?
      what="scripts/$script $arguments"
      [ "$status" = "$expected_status" ] || problems+=("$what: exit status $status, not $expected_status")
      grep -qF -- "$expected_text" "$work/args.out" ||
        problems+=("$what: the output does not hold '$expected_text': $(head -c 300 "$work/args.out")")
      [ ! -e "$work/calls" ] || problems+=("$what ran: $(head -n 3 "$work/calls" | tr "\n" ";") ...")
      if [ "$expected_status" = 2 ] && [ "$(wc -l < "$work/args.out")" -gt 2 ]; then
        problems+=("$what: more than the refusal: $(head -c 300 "$work/args.out")")
      fi
    done
    ;;

  rerun)
    # Each run: the daemon's session reported, from the fake logind on the
    # private bus where the machine has no logind; then Ctrl-C.
    state="$work/state"
    mkdir -p "$state"
    for round in 1 2; do
      start_run "rerun$round" QV_RUN_STATE="$state"
      group=$run_group
      wait_for 120 grep -q "^SESSION pid=" "$work/rerun$round.out" ||
        problems+=("run $round: no SESSION line within 120 s")
      if ! machine_has_logind; then
        grep -q "the daemon sees a fake one on a private system bus" "$work/rerun$round.out" ||
          problems+=("run $round: no private bus: $(grep "logind" "$work/rerun$round.out")")
        ! grep -q "^SESSION .* session=none" "$work/rerun$round.out" ||
          problems+=("run $round: the daemon reported no session")
      fi
      kill -INT -- "-$group" 2>/dev/null
      await_run_end "$group"
      [ "$run_status" = 130 ] || problems+=("run $round: exit status $run_status after Ctrl-C, not 130")
      check_left_processes
    done
    ;;

  closedoutput)
    # The reader of the run's output ends: at the run's first line (the
    # stand-in may not have started), at the stand-in's first line (it
    # writes its port just after, so the run goes on to start the daemon
    # with nobody reading), at the first result (the daemon connected).
    # From then on the run is to stop what it started by itself: no
    # process of it may take the reader's end for the script's (one that
    # did would stop the daemon in the script's place, or kill it as it
    # starts).
    # name|the pattern of the line the reader ends at (none: head -n 1)|whether the run starts the daemon
    rows=(
      "head||"
      "port|^STANDIN PORT |started"
      "result|^RESULT |started"
    )
    for row in "${rows[@]}"; do
      IFS='|' read -r name pattern started <<< "$row"
      reader="| head -n 1"
      [ -z "$pattern" ] || reader="| grep -m1 '$pattern'"
      state="$work/state-$name"
      mkdir -p "$state"
      set -m
      ( { echo "$BASHPID" > "$work/$name.pid"
          exec env "$mark" QV_RUN_STATE="$state" QV_RUN_BUILD_DIR="$build" QV_RUN_PREBUILT=1 QV_RUN_PRIVATE_X11=1 \
            bash "$run" 2> "$work/$name.err" < /dev/null; } |
          if [ -n "$pattern" ]; then grep -m1 -e "$pattern"; else head -n 1; fi > "$work/$name.out"
        echo "${PIPESTATUS[0]}" > "$work/$name.status" ) &
      group=$!
      set +m
      # The reader has its line: from then on the run is to end by itself.
      wait_for 180 test -s "$work/$name.out" || problems+=("$reader: no line within 180 s")
      if ! wait_for 120 test -s "$work/$name.status"; then
        problems+=("$reader: scripts/run still running 120 s after its reader ended")
        kill -TERM -- "-$group" 2>/dev/null
      fi
      wait "$group" 2>/dev/null
      status=$(cat "$work/$name.status" 2>/dev/null)
      [ "$status" = 141 ] || problems+=("$reader: exit status '$status', not 141 (as by SIGPIPE)")
      check_left_processes
      # A daemon that started stopped by its own stop, asked by the script.
      log="$state/opt/bin/logfiles/PelmoraMonitoring_Logfile.log"
      daemon=""
      [ ! -s "$state/daemon.pid" ] || read -r daemon < "$state/daemon.pid"
      if [ -z "$daemon" ]; then
        [ -z "$started" ] || problems+=("$reader: the daemon did not start")
      else
        read -r script_pid < "$work/$name.pid"
        check_own_stop "$daemon" "$script_pid" "$log" "$reader"
      fi
      [ ! -e "$state/standin.ctl" ] || problems+=("$reader: the control file is left")
    done
    ;;

  concurrent)
    # A second run on the state folder of a run that is still running: it
    # is refused before it touches anything there, and the first still
    # works (its control pipe answers) and ends by its own stop at Ctrl-C.
    state="$work/state"
    mkdir -p "$state"
    start_run first QV_RUN_STATE="$state"
    first=$run_group
    wait_for 180 grep -q "^RESULT " "$work/first.out" || problems+=("first run: no result within 180 s")
    port_before=$(cat "$state/port" 2>/dev/null)
    daemon=$(cat "$state/daemon.pid" 2>/dev/null)
    fifo_before=$(stat -c '%i %F' "$state/standin.ctl" 2>/dev/null)
    env "$mark" QV_RUN_STATE="$state" QV_RUN_BUILD_DIR="$build" QV_RUN_PREBUILT=1 QV_RUN_PRIVATE_X11=1 \
      timeout -s KILL 120 bash "$run" > "$work/second.out" 2>&1 < /dev/null
    status=$?
    [ "$status" = 1 ] || problems+=("second run: exit status $status, not 1")
    grep -q "is in use by another run of scripts/run" "$work/second.out" ||
      problems+=("second run: no refusal: $(head -c 300 "$work/second.out")")
    [ "$(wc -l < "$work/second.out")" -le 1 ] || problems+=("second run: more than the refusal")
    [ -n "$port_before" ] && [ "$(cat "$state/port" 2>/dev/null)" = "$port_before" ] ||
      problems+=("the first run's port file changed: '$port_before', now '$(cat "$state/port" 2>/dev/null)'")
    [ -n "$daemon" ] && [ "$(cat "$state/daemon.pid" 2>/dev/null)" = "$daemon" ] ||
      problems+=("the first run's daemon.pid changed: '$daemon', now '$(cat "$state/daemon.pid" 2>/dev/null)'")
    [ "$(stat -c '%i %F' "$state/standin.ctl" 2>/dev/null)" = "$fifo_before" ] ||
      problems+=("the first run's control pipe changed: '$fifo_before', now '$(stat -c '%i %F' "$state/standin.ctl" 2>/dev/null)'")
    # The first run's stand-in still reads the pipe.
    timeout 30 bash -c 'echo checknow > "$1"' _ "$state/standin.ctl" ||
      problems+=("the first run's control pipe has no reader")
    wait_for 60 grep -q "^CHECKNOW " "$work/first.out" || problems+=("first run: no CHECKNOW line within 60 s of a checknow")
    kill -INT -- "-$first" 2>/dev/null
    await_run_end "$first"
    [ "$run_status" = 130 ] || problems+=("first run: exit status $run_status after Ctrl-C, not 130")
    check_left_processes
    log="$state/opt/bin/logfiles/PelmoraMonitoring_Logfile.log"
    check_own_stop "$daemon" "$first" "$log" "first run"
    ! grep -q "the daemon did not stop: killed" "$work/first.out" || problems+=("first run: its daemon was killed")
    ;;

  kill9)
    start_run kill9
    group=$run_group
    wait_for 120 grep -q "^STANDIN CONNECTED " "$work/kill9.out" || problems+=("the daemon did not connect within 120 s")
    folder=$(own_state_folder "$work/kill9.out")
    kill -KILL "$group"
    wait "$group" 2>/dev/null
    # The run's rest stops the daemon (its stop takes seconds) and the rest.
    if ! wait_for 120 no_marked_pids; then
      problems+=("processes of the run still there 120 s after the kill: $(marked_pids | tr '\n' ' ')")
    fi
    check_left_processes
    log="$folder/opt/bin/logfiles/PelmoraMonitoring_Logfile.log"
    grep -aq "Shutdown complete" "$log" 2>/dev/null || problems+=("the daemon did not stop by its own stop (no \"Shutdown complete\" in $log)")
    check_own_state_left "$folder"
    [ ! -d "$folder/bus" ] || problems+=("the private bus's folder is left")
    case "$folder" in /tmp/pelmora-run.?*) rm -rf "$folder" ;; esac
    ;;

  killgroup)
    # bash's kill -9 %1 of the run's job, a process group of its own: after
    # Ctrl-Z (every process of the group stopped first) and of a run started
    # with & (running). Whatever ends the script and its group, nothing of
    # the run is left (its supervisor stops the daemon by its own stop and
    # ends the rest) and of the folder it made only the daemon's log folder
    # and stores stay. The time from the kill to the run's last process gone
    # is printed. And as the daemon's runner starts (set apart in a session
    # of its own, before it has named the daemon's pid): the daemon it then
    # starts is stopped by its own stop as well, and only then the rest.
    for row in stopped background starting; do
      start_run "killgroup-$row"
      group=$run_group
      out="$work/killgroup-$row.out"
      if [ "$row" = starting ]; then
        # At once, without a pause: the runner's setting up is short.
        runner_started() {
          local child argument arguments children
          # (One line without a newline at its end: read says so, having read it.)
          children=()
          read -r -a children < "/proc/$group/task/$group/children" 2>/dev/null
          for child in "${children[@]}"; do
            arguments=()
            { while IFS= read -r -d '' argument; do arguments+=("$argument"); done < "/proc/$child/cmdline"; } 2>/dev/null
            [ "${#arguments[@]}" -gt 1 ] && [ "${arguments[0]##*/}" != setsid ] || continue
            for argument in "${arguments[@]}"; do
              case "$argument" in */run-in-namespace.sh) return 0 ;; esac
            done
          done
          return 1
        }
        started=0
        for ((deadline = SECONDS + 120; SECONDS < deadline; )); do
          if runner_started; then
            started=1
            break
          fi
          kill -0 "$group" 2>/dev/null || break
        done
        [ "$started" = 1 ] || problems+=("$row: the daemon's runner did not start within 120 s")
      else
        wait_for 120 grep -q "^STANDIN CONNECTED " "$out" || problems+=("$row: the daemon did not connect within 120 s")
      fi
      if [ "$row" = stopped ]; then
        kill -TSTP -- "-$group" 2>/dev/null
        script_stopped() { local line; read -r line < "/proc/$group/stat" && line=${line##*) } && [ "${line%% *}" = T ]; }
        wait_for 120 script_stopped || problems+=("$row: the script did not stop at SIGTSTP within 120 s")
      fi
      killed_at=$(date +%s%N)
      kill -KILL -- "-$group" 2>/dev/null
      folder=$(own_state_folder "$out")
      if [ "$row" = starting ]; then
        [ ! -s "$folder/daemon.pid" ] || echo "  $row: the daemon's pid was named before the kill (a later moment tested)"
      fi
      wait "$group" 2>/dev/null
      if wait_for 120 no_marked_pids; then
        echo "  $row: the run's last process gone $(( ($(date +%s%N) - killed_at) / 1000000 )) ms after the kill"
      else
        problems+=("$row: processes of the run still there 120 s after the kill: $(marked_pids | tr '\n' ' ')")
      fi
      check_left_processes
      log="$folder/opt/bin/logfiles/PelmoraMonitoring_Logfile.log"
      grep -aq "Shutdown complete" "$log" 2>/dev/null ||
        problems+=("$row: the daemon did not stop by its own stop (no \"Shutdown complete\" in $log)")
      check_own_state_left "$folder"
      [ ! -d "$folder/bus" ] || problems+=("$row: the private bus's folder is left")
      [ ! -e "$folder/standin.ctl" ] || problems+=("$row: the control file is left")
      case "$folder" in /tmp/pelmora-run.?*) rm -rf "$folder" ;; esac
    done
    ;;

  noexec)
    # /tmp mounted noexec (a private mount namespace with a noexec tmpfs
    # there): a run whose state folder is made there runs the daemon all
    # the same, and ends at Ctrl-C as any run. Where the daemon's own
    # binary is on a noexec file system (a build folder there), the run
    # ends saying that, and how to choose another.
    case "$root/ $build/" in
      /tmp/* | */\ /tmp/*)
        # The tmpfs over /tmp would hide the checkout itself.
        echo "SKIP: the checkout or its build lies below /tmp, which this case mounts over"
        rm -rf "$work"
        exit 77
        ;;
    esac
    for row in run message; do
      out="$work/noexec-$row.out"
      build_dir=$build
      if [ "$row" = message ]; then
        # A build folder whose daemon lies on the noexec /tmp (the
        # stand-in still runs from the real build).
        build_dir=/tmp/noexec-build
      fi
      set -m
      env "$mark" QV_RUN_BUILD_DIR="$build_dir" QV_RUN_PREBUILT=1 QV_RUN_PRIVATE_X11=1 \
        unshare --mount --propagation private bash -c '
          mount -t tmpfs -o noexec,nosuid,nodev,mode=1777 qv-noexec-tmp /tmp || exit 99
          if [ "$2" = message ]; then
            mkdir -p /tmp/noexec-build/main /tmp/noexec-build/tests/support
            cp "$3/main/PelmoraMonitoring" /tmp/noexec-build/main/
            ln -s "$3/tests/support/qv_standin_daemon" /tmp/noexec-build/tests/support/
          fi
          exec bash "$1"' _ "$run" "$row" "$build" > "$out" 2>&1 < /dev/null &
      group=$!
      set +m
      if [ "$row" = run ]; then
        wait_for 120 grep -q "^STANDIN CONNECTED " "$out" || problems+=("$row: the daemon did not connect within 120 s")
        kill -INT -- "-$group" 2>/dev/null
        await_run_end "$group"
        [ "$run_status" = 130 ] || problems+=("$row: exit status $run_status after Ctrl-C, not 130")
      else
        await_run_end "$group"
        [ "$run_status" != 0 ] || problems+=("$row: exit status 0")
        grep -q "noexec" "$out" && grep -q "QV_RUN_BUILD_DIR" "$out" ||
          problems+=("$row: no message naming noexec and QV_RUN_BUILD_DIR: $(tail -n 3 "$out")")
      fi
      ! grep -q "Permission denied" "$out" || problems+=("$row: $(grep "Permission denied" "$out" | head -n 1)")
      check_left_processes
    done
    ;;

  hangup)
    # The run in a terminal of its own (a pty, the script its session
    # leader) that is closed: the kernel hangs the terminal up and sends the
    # script SIGHUP. The run ends with 129 (the stand-in, whose output is
    # the terminal too, does not take the hang-up for a reader gone and end
    # first), a daemon it started by its own stop, and nothing of it left.
    # At the run's first line (nothing started yet), at its last before the
    # daemon's runner starts (which writes to the terminal as it sets up),
    # and once the daemon is connected.
    for row in "first||" "runner|whose count line follows.|" "connected|STANDIN CONNECTED |started"; do
      IFS='|' read -r name pattern started <<< "$row"
      state="$work/state-hangup-$name"
      mkdir -p "$state"
      status=$(env "$mark" QV_RUN_STATE="$state" QV_RUN_BUILD_DIR="$build" QV_RUN_PREBUILT=1 QV_RUN_PRIVATE_X11=1 \
        python3 - "$run" "$pattern" "$work/hangup-$name.out" <<'PYTHON'
import os, pty, select, sys, time
run, pattern, out_path = sys.argv[1], sys.argv[2].encode(), sys.argv[3]
pid, master = pty.fork()
if pid == 0:
    os.execvp("bash", ["bash", run])
seen = b""
deadline = time.monotonic() + 180
with open(out_path, "wb") as out:
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.5)
        if ready:
            try:
                data = os.read(master, 65536)
            except OSError:
                break
            if not data:
                break
            out.write(data)
            out.flush()
            seen += data
            if (pattern and pattern in seen) or (not pattern and b"\n" in seen):
                break
os.close(master)
deadline = time.monotonic() + 120
while time.monotonic() < deadline:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        print(os.waitstatus_to_exitcode(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status))
        sys.exit(0)
    time.sleep(0.1)
print("still running")
PYTHON
      )
      [ "$status" = 129 ] || problems+=("$name: exit status '$status' after the terminal closed, not 129")
      check_left_processes
      daemon=""
      [ ! -s "$state/daemon.pid" ] || read -r daemon < "$state/daemon.pid"
      if [ -n "$daemon" ]; then
        awk -v pid="$daemon" '$3 == pid && /Shutdown complete/ { found = 1 } END { exit !found }' \
          "$state/opt/bin/logfiles/PelmoraMonitoring_Logfile.log" 2>/dev/null ||
          problems+=("$name: no \"Shutdown complete\" of the daemon ($daemon) in its log")
      elif [ -n "$started" ]; then
        problems+=("$name: the daemon did not start")
      fi
      [ ! -e "$state/standin.ctl" ] || problems+=("$name: the control file is left")
    done
    ;;

  watcherend)
    # The supervisor's watcher (a tail --pid on the script) ends while the
    # script still runs, as a watcher killed from elsewhere would: the
    # supervisor watches again and touches nothing of the run (its folder
    # stays whole, its processes run), which then ends by Ctrl-C as any run.
    start_run watcherend
    group=$run_group
    out="$work/watcherend.out"
    wait_for 120 grep -q "^STANDIN CONNECTED " "$out" || problems+=("the daemon did not connect within 120 s")
    folder=$(own_state_folder "$out")
    daemon=$(cat "$folder/daemon.pid" 2>/dev/null)
    watcher=""
    for pid in $(marked_pids); do
      [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$(command -v tail)" ] && watcher=$pid
    done
    [ -n "$watcher" ] || problems+=("no watcher of the script among the run's processes")
    kill -KILL $watcher 2>/dev/null
    # The supervisor's answer: a new watcher (nothing else of the run ends).
    new_watcher() {
      local pid
      for pid in $(marked_pids); do
        [ "$pid" != "$watcher" ] && [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$(command -v tail)" ] && return 0
      done
      return 1
    }
    wait_for 60 new_watcher || problems+=("the supervisor did not watch the script again")
    kill -0 "$group" 2>/dev/null || problems+=("the script ended when its watcher did")
    kill -0 "$daemon" 2>/dev/null || problems+=("the daemon ended when the script's watcher did")
    [ -s "$folder/daemon.pid" ] && [ -p "$folder/standin.ctl" ] ||
      problems+=("the run's folder was tidied while the run went on: $(ls -A "$folder" 2>&1 | tr '\n' ' ')")
    kill -INT -- "-$group" 2>/dev/null
    await_run_end "$group"
    [ "$run_status" = 130 ] || problems+=("exit status $run_status after Ctrl-C, not 130")
    check_left_processes
    check_own_stop "$daemon" "$group" "$folder/opt/bin/logfiles/PelmoraMonitoring_Logfile.log" "the run"
    case "$folder" in /tmp/pelmora-run.?*) rm -rf "$folder" ;; esac
    ;;

  buildreader)
    # The one case that builds: a fresh folder, so that compilers are at
    # work when the reader goes. ninja dies of SIGPIPE at its next line,
    # while compilers it started, each in a process group of its own, would
    # compile on for minutes but for the build's PID namespace. Without
    # ccache, whose cached objects would end each compilation at once.
    state="$work/state"
    fresh="$work/build"
    mkdir -p "$state"
    set -m
    ( env "$mark" QV_RUN_STATE="$state" QV_RUN_BUILD_DIR="$fresh" QV_JOBS=2 CCACHE_DISABLE=1 bash "$run" 2> "$work/buildreader.err" < /dev/null |
        grep -m1 -e '^\[[0-9]*/[0-9]*\] Building CXX object ' > "$work/buildreader.out"
      echo "${PIPESTATUS[0]}" > "$work/buildreader.status" ) &
    group=$!
    set +m
    # Its configuration and first compilation on a busy machine.
    wait_for 300 test -s "$work/buildreader.out" || problems+=("no line of the build within 300 s: $(tail -c 300 "$work/buildreader.err")")
    # The build's next line comes when a compilation ends: minutes for the
    # largest on a loaded machine of two cores.
    if ! wait_for 400 test -s "$work/buildreader.status"; then
      problems+=("scripts/run still running 400 s after its reader ended")
      kill -TERM -- "-$group" 2>/dev/null
    fi
    wait "$group" 2>/dev/null
    status=$(cat "$work/buildreader.status" 2>/dev/null)
    [ "$status" = 141 ] || problems+=("exit status '$status', not 141 (as by SIGPIPE): $(tail -c 300 "$work/buildreader.err")")
    # The build's processes end with it, not when their compilations do.
    if ! wait_for 3 no_marked_pids; then
      problems+=("processes of the build left once the run ended: $(for pid in $(marked_pids); do head -c 80 "/proc/$pid/cmdline" 2>/dev/null | tr '\0' ' '; echo -n "; "; done)")
    fi
    check_left_processes
    # A compilation that went on after the run had ended (whatever the
    # time it took) left an object newer than the run's status.
    late=$(find "$fresh" -name '*.o' -newer "$work/buildreader.status" -printf '%P ')
    [ -z "$late" ] || problems+=("compiled after the run had ended: $late")
    [ ! -e "$state/daemon.pid" ] || problems+=("a daemon was started with nobody reading the build")
    ;;

  *)
    echo "run_script_paths.sh: unknown case $case_name" >&2
    exit 2
    ;;
esac
finish_case
