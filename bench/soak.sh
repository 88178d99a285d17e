#!/usr/bin/env bash
# Soak bench (not a test): runs the shipped (MinSizeRel) daemon with every subsystem on
# (checks, inventory, statistics, session tracking over a private bus with a
# fake logind, the control-center and MDv2 links) against the stand-in main
# daemon for a given time, and beside it, in the same run,
# prometheus-node-exporter scraped once a minute and zabbix-agent asked for
# five comparable items (CPU load, available memory, free space of /, the
# daemon's process count, agent ping) once a minute. Samples PSS
# (/proc/<pid>/smaps_rollup, summed over each program's processes), CPU
# time and open descriptors every interval and prints a table.
#
#   sudo bench/soak.sh [--minutes 30] [--interval 10] [--keep]
#
# Installs prometheus-node-exporter and zabbix-agent (Debian packages) when
# they are missing, with their services kept from starting (a policy-rc.d
# for the installation only); the bench runs its own instances.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
minutes=30
interval=10
keep=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --minutes) minutes=$2; shift 2 ;;
    --interval) interval=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "usage: bench/soak.sh [--minutes N] [--interval S] [--keep]" >&2; exit 2 ;;
  esac
done
if [ "$(id -u)" -ne 0 ]; then
  echo "bench/soak.sh needs root (a private mount namespace)" >&2
  exit 1
fi

missing=()
command -v prometheus-node-exporter >/dev/null || missing+=(prometheus-node-exporter)
[ -x /usr/sbin/zabbix_agentd ] || missing+=(zabbix-agent)
if [ ${#missing[@]} -gt 0 ]; then
  # policy-rc.d keeps the packages' services from starting: the bench runs
  # its own instances.
  own_policy=0
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d; chmod 755 /usr/sbin/policy-rc.d; own_policy=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null
  [ "$own_policy" = 0 ] || rm -f /usr/sbin/policy-rc.d
fi

build=${QV_SOAK_BUILD_DIR:-$root/build/minsizerel}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel -DQV_SANITIZE=OFF >/dev/null
cmake --build "$build" -j 2 --target PelmoraMonitoring qv_standin_daemon >/dev/null

work=$(mktemp -d /tmp/qv-soak.XXXXXX)
state="$work/state"
pids_to_stop=()
. "$root/scripts/lib/system-bus.sh"

cleanup() {
  if [ -s "$state/daemon.pid" ]; then kill -TERM "$(cat "$state/daemon.pid")" 2>/dev/null || true; fi
  sleep 2
  for pid in "${pids_to_stop[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids_to_stop[@]}"; do wait "$pid" 2>/dev/null || true; done
  system_bus_stop
  [ "$keep" = 1 ] || rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

lifetime=$((minutes * 60 + 600))
system_bus_start "$work/bus" "$lifetime"
system_bus_service logind "$root/ossession/tests/data/fake_logind.py"
system_bus_call --dest=org.freedesktop.login1 /org/freedesktop/login1 org.qvtest.FakeLogind.NewSession \
  string:soak string:tty uint32:$$ uint32:0 string:pts/0 string: boolean:true >/dev/null

mkfifo "$work/standin.ctl"
exec 3<>"$work/standin.ctl"
timeout -s KILL "$lifetime" "$build/tests/support/qv_standin_daemon" --port-file "$work/port" \
  --main-conf "$state/opt/config/global.conf" <&3 > "$work/standin.out" 2>&1 &
pids_to_stop+=($!)
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")
"$root/scripts/lib/run-in-namespace.sh" --state "$state" --port "$port" \
  --system-bus "$work/bus/system_bus_socket" -- "$build/main/PelmoraMonitoring" -f > "$work/daemon.out" 2>&1 &
pids_to_stop+=($!)
for _ in $(seq 100); do [ -s "$state/daemon.pid" ] && break; sleep 0.1; done
daemon_pid=$(cat "$state/daemon.pid")

exporter_port=$(free_port)
timeout -s KILL "$lifetime" prometheus-node-exporter --web.listen-address="127.0.0.1:$exporter_port" \
  > "$work/exporter.out" 2>&1 &
exporter_pid=$!
pids_to_stop+=($exporter_pid)

# The agent takes ports up to 32767 only.
agent_port=$(python3 -c '
import random, socket
for _ in range(100):
    port = random.randint(20000, 32767)
    try:
        socket.socket().bind(("127.0.0.1", port)); print(port); break
    except OSError:
        pass')
cat > "$work/zabbix_agentd.conf" <<EOF
LogType=file
LogFile=$work/zabbix_agentd.log
PidFile=$work/zabbix_agentd.pid
ListenIP=127.0.0.1
ListenPort=$agent_port
Server=127.0.0.1
StartAgents=3
AllowRoot=1
User=root
EOF
timeout -s KILL "$lifetime" /usr/sbin/zabbix_agentd -f -c "$work/zabbix_agentd.conf" > "$work/agent.out" 2>&1 &
agent_pid=$!
pids_to_stop+=($agent_pid)

# The comparable work: once a minute a scrape of the exporter and five
# passive checks of the agent (the daemon runs its five checks each minute).
cat > "$work/poll.py" <<'EOF'
import socket, struct, sys, time, urllib.request
exporter, agent, seconds = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
keys = ["system.cpu.load[all,avg1]", "vm.memory.size[available]", "vfs.fs.size[/,pfree]",
        "proc.num[PelmoraMonitoring]", "agent.ping"]
end = time.time() + seconds
while time.time() < end:
    try:
        urllib.request.urlopen("http://127.0.0.1:%d/metrics" % exporter, timeout=10).read()
    except OSError as e:
        print("exporter:", e, flush=True)
    for key in keys:
        try:
            with socket.create_connection(("127.0.0.1", agent), timeout=10) as s:
                data = key.encode()
                s.sendall(b"ZBXD\x01" + struct.pack("<II", len(data), 0) + data)
                while s.recv(4096):
                    pass
        except OSError as e:
            print("agent:", key, e, flush=True)
    time.sleep(60)
EOF
timeout -s KILL "$lifetime" python3 "$work/poll.py" "$exporter_port" "$agent_port" $((minutes * 60)) \
  > "$work/poll.out" 2>&1 &
pids_to_stop+=($!)

# All processes of a tree, its root first.
tree() {
  local pid=$1 child
  echo "$pid"
  for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do tree "$child"; done
}

# name pid -> "pss_kib cpu_ticks fds" over the tree (own and reaped children's CPU).
sample() {
  local pss=0 ticks=0 fds=0 p
  for p in $(tree "$1"); do
    [ -r /proc/"$p"/smaps_rollup ] || continue
    pss=$((pss + $(awk '/^Pss:/ {print $2; exit}' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0)))
    ticks=$((ticks + $(awk '{ s = $0; sub(/.*\) /, "", s); split(s, f, " "); print f[12] + f[13] + f[14] + f[15] }' \
      /proc/"$p"/stat 2>/dev/null || echo 0)))
    fds=$((fds + $(ls /proc/"$p"/fd 2>/dev/null | wc -l)))
  done
  echo "$pss $ticks $fds"
}

# The daemon's own CPU and PSS only (no children: lshw and dpkg-query of the
# inventory runs); 0 when it ended between two reads, so every sample keeps
# its fields.
own() {
  echo "$(awk '{ s = $0; sub(/.*\) /, "", s); split(s, f, " "); print f[12] + f[13] }' /proc/"$1"/stat 2>/dev/null \
      || echo 0)" \
    "$(awk '/^Pss:/ {print $2; exit}' /proc/"$1"/smaps_rollup 2>/dev/null || echo 0)"
}

echo "soak: $minutes min, a sample every $interval s; files in $work"
hz=$(getconf CLK_TCK)
samples="$work/samples.txt"
: > "$samples"
# The exporter and the agent start in a second; the daemon's first
# inventory run starts with it.
sleep 5
start=$SECONDS
end=$((start + minutes * 60))
while [ $SECONDS -lt $end ]; do
  kill -0 "$daemon_pid" 2>/dev/null || { echo "the daemon ended early" >&2; break; }
  t=$((SECONDS - start))
  echo "$t daemon $(sample "$daemon_pid") $(own "$daemon_pid")" >> "$samples"
  echo "$t exporter $(sample "$exporter_pid") 0 0" >> "$samples"
  echo "$t agent $(sample "$agent_pid") 0 0" >> "$samples"
  sleep "$interval"
done

echo
python3 - "$samples" "$hz" <<'EOF'
import sys
from collections import defaultdict
rows = defaultdict(list)
for line in open(sys.argv[1]):
    t, name, pss, ticks, fds, own, own_pss = line.split()
    rows[name].append((int(t), int(pss), int(ticks), int(fds), int(own), int(own_pss)))
hz = int(sys.argv[2])
print("%-24s %9s %9s %9s %9s %9s %9s %7s %7s" % ("program", "PSS first", "PSS avg", "PSS max", "PSS last",
                                                "PSS 2nd-half", "CPU avg", "fds 1st", "fds last"))
print("%-24s %9s %9s %9s %9s %9s %9s %7s %7s" % ("", "KiB", "KiB", "KiB", "KiB", "growth KiB", "% core", "", ""))
names = {"daemon": "PelmoraMonitoring", "exporter": "prometheus-node-exporter", "agent": "zabbix_agentd (tree)"}
for key in ("daemon", "exporter", "agent"):
    r = rows.get(key)
    if not r or len(r) < 2:
        continue
    pss = [x[1] for x in r]
    half = len(r) // 2
    growth = r[-1][1] - r[half][1]
    seconds = r[-1][0] - r[0][0]
    cpu = 100.0 * (r[-1][2] - r[0][2]) / hz / seconds if seconds else 0
    print("%-24s %9d %9d %9d %9d %+9d %9.3f %7d %7d" % (names[key], pss[0], sum(pss) / len(pss), max(pss), pss[-1],
                                                       growth, cpu, r[0][3], r[-1][3]))
r = rows.get("daemon")
if r and len(r) > 2:
    seconds = r[-1][0] - r[0][0]
    own = 100.0 * (r[-1][4] - r[0][4]) / hz / seconds
    # Outside the inventory runs: the intervals in which no tool's CPU was
    # added (the tree's ticks grew by no more than the daemon's own).
    quiet = [(b[0] - a[0], b[4] - a[4]) for a, b in zip(r, r[1:]) if (b[2] - a[2]) == (b[4] - a[4])]
    qs = sum(q[0] for q in quiet)
    qcpu = 100.0 * sum(q[1] for q in quiet) / hz / qs if qs else 0
    own_pss = [x[5] for x in r]
    print()
    print("PelmoraMonitoring alone (without its tools' CPU): %.3f%% of a core; outside the inventory runs: %.3f%% "
          "(%d of %d s)" % (own, qcpu, qs, seconds))
    print("PelmoraMonitoring alone (without its tools' memory): PSS avg %d KiB, max %d KiB, 2nd-half growth %+d KiB"
          % (sum(own_pss) / len(own_pss), max(own_pss), own_pss[-1] - own_pss[len(own_pss) // 2]))
EOF
echo
grep -c "^RESULT" "$work/standin.out" | sed 's/^/results received: /'
grep -c "^ASSET" "$work/standin.out" | sed 's/^/inventory reports received: /'
grep -c "^STATS" "$work/standin.out" | sed 's/^/statistics events received: /'
grep -m1 "^SESSION" "$work/standin.out" || true
