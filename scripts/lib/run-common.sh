# What scripts/run and its supervisor (run-supervisor.sh) both do: sourced
# by both. They set state, own_state and logfolder first.

# Lines to the terminal: it may be gone (a closed terminal, an output pipe
# whose reader ended) while we still have to stop everything.
say() { printf '%s\n' "$*" 2>/dev/null || true; }

# True once pid is the daemon and its signal handling is in place (it
# catches SIGTERM): a SIGTERM before that would end it at once instead of
# by its own stop.
daemon_handles_term() {
  local pid=$1 caught
  case "$(readlink "/proc/$pid/exe" 2>/dev/null)" in */PelmoraMonitoring*) ;; *) return 1 ;; esac
  caught=$(awk '/^SigCgt:/ { print $2 }' "/proc/$pid/status" 2>/dev/null)
  [ -n "$caught" ] && (( (16#$caught >> 14) & 1 ))
}

# The start time of process PID (in clock ticks since boot) into the
# variable named VAR; empty when there is no such process. With its pid it
# names one process: a pid alone may be another's once its owner ended.
# Read by builtins (scripts/run takes no command substitution before its
# daemon runs).
process_start_time() {
  local line="" fields
  { read -r line < "/proc/$1/stat"; } 2>/dev/null || true
  # Past the command's name, which may hold spaces and parentheses, the
  # start time is the 20th field.
  line=${line##*) }
  read -r -a fields <<< "$line"
  printf -v "$2" '%s' "${fields[19]:-}"
}

# The folder this run made: what only the run needed goes (the copy of the
# daemon's binary is most of it), the daemon's log folder (with any crash
# output) and its stores stay, and the last line says where. Nothing stays
# when the daemon never wrote there.
tidy_state() {
  [ "$own_state" = 1 ] || return 0
  case "$state" in /tmp/pelmora-run.?*) ;; *) return 0 ;; esac
  if [ -z "$(ls -A "$logfolder" 2>/dev/null)" ] && [ -z "$(ls -A "$state/varopt" 2>/dev/null)" ]; then
    rm -rf "$state"
    return 0
  fi
  rm -rf "$state/opt/bin/PelmoraMonitoring" "$state/opt/config" "$state/bus" "$state/fstab" "$state/hidden" \
    "$state/port" "$state/daemon.pid"
  say "the daemon's log and stores stay in $state ($(du -sh "$state" 2>/dev/null | cut -f1)); rm -r $state removes them"
}
