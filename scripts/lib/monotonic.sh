# Sourced by the scripts that wait on the daemon with a deadline.
#
# monotonic_seconds [VAR]: whole seconds since boot, by the clock that a
# setting of the wall clock (an NTP step, a virtual machine resumed after a
# pause) does not move. bash's SECONDS follows the wall clock: a step ahead
# ends every wait that is under way at once, while the daemon, whose own
# deadlines count by this clock, has not moved on at all. Printed, or put in
# VAR: a script that traps a Ctrl-C reads it there, since a command
# substitution's subshell takes none of its traps, and a Ctrl-C that comes
# while one runs ends it and leaves an empty value (a wait cut short).
monotonic_seconds() {
  local monotonic_up monotonic_rest
  read -r monotonic_up monotonic_rest < /proc/uptime
  if [ $# -gt 0 ]; then
    printf -v "$1" '%s' "${monotonic_up%.*}"
  else
    echo "${monotonic_up%.*}"
  fi
}

# monotonic_ms: the same clock in milliseconds (in steps of 10 ms).
monotonic_ms() {
  local monotonic_up monotonic_rest
  read -r monotonic_up monotonic_rest < /proc/uptime
  echo $((${monotonic_up%.*} * 1000 + 10#${monotonic_up#*.} * 10))
}
