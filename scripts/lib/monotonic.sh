# Sourced by the scripts that wait on the daemon with a deadline.
#
# monotonic_seconds: whole seconds since boot, by the clock that a setting of
# the wall clock (an NTP step, a virtual machine resumed after a pause) does
# not move. bash's SECONDS follows the wall clock: a step ahead ends every
# wait that is under way at once, while the daemon, whose own deadlines
# count by this clock, has not moved on at all.
monotonic_seconds() {
  local up rest
  read -r up rest < /proc/uptime
  echo "${up%.*}"
}
