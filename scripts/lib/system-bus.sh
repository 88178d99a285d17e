# A private D-Bus bus to stand in for the system bus of the daemon's
# namespace (sourced by scripts/run, the end-to-end tests and the soak
# bench): a real dbus-daemon listening on DIR/system_bus_socket, and the
# Python services that play the system's ends on it (a fake logind, the main
# daemon's IPC authority object). run-in-namespace.sh --system-bus
# DIR/system_bus_socket shows the socket to the daemon at the system bus's
# path. Every process started here runs under a time-out and is killed by
# pid in system_bus_stop.
#
# A caller that may be asked to stop while a start waits names a command
# in system_bus_give_up (none by default): each wait ends, and the start
# fails, once it succeeds. The waits count turns and read files by
# builtins: a caller that traps SIGINT would lose one that came while it
# waited for a command substitution's command that then ended normally.
#
#   system_bus_start DIR LIFETIME_SECONDS       -> $system_bus_address
#   system_bus_service NAME SCRIPT [ARGS...]    waits for its "READY" line
#   system_bus_call ARGS...                     dbus-send on the bus
#   system_bus_stop

system_bus_dir=""
system_bus_address=""
system_bus_lifetime=600
system_bus_pids=()
system_bus_give_up=false

system_bus_start() {
  system_bus_dir=$1
  system_bus_lifetime=$2
  mkdir -p "$system_bus_dir"
  # What an earlier bus in the same folder left (a later run on the same
  # state): its address would pass for the new bus's before the new bus's
  # output truncates the file, and its services' "READY" for theirs.
  rm -f "$system_bus_dir"/bus.address "$system_bus_dir"/bus.err "$system_bus_dir"/*.out
  cat > "$system_bus_dir/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$system_bus_dir/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
    <allow user="*"/>
  </policy>
</busconfig>
EOF
  timeout -s KILL "$system_bus_lifetime" dbus-daemon --config-file="$system_bus_dir/bus.conf" \
    --print-address --nofork --nopidfile > "$system_bus_dir/bus.address" 2> "$system_bus_dir/bus.err" &
  system_bus_pids+=($!)
  local turn
  for ((turn = 0; turn < 100; turn++)); do
    [ -s "$system_bus_dir/bus.address" ] && break
    if "$system_bus_give_up"; then return 1; fi
    sleep 0.1
  done
  system_bus_address=""
  { read -r system_bus_address < "$system_bus_dir/bus.address"; } 2>/dev/null || true
  [ -n "$system_bus_address" ]
}

system_bus_service() {
  local name=$1; shift
  rm -f "$system_bus_dir/$name.out"
  QV_TEST_BUS_ADDRESS="$system_bus_address" DBUS_SESSION_BUS_ADDRESS="$system_bus_address" \
    timeout -s KILL "$system_bus_lifetime" /usr/bin/python3 "$@" > "$system_bus_dir/$name.out" 2>&1 &
  system_bus_pids+=($!)
  local turn
  for ((turn = 0; turn < 200; turn++)); do
    grep -q READY "$system_bus_dir/$name.out" 2>/dev/null && return 0
    if "$system_bus_give_up"; then return 1; fi
    sleep 0.1
  done
  return 1
}

system_bus_call() {
  dbus-send --bus="$system_bus_address" --print-reply "$@"
}

system_bus_stop() {
  local pid
  # TERM to the time-out process, which hands it on to its child.
  for pid in "${system_bus_pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  system_bus_pids=()
}
