#!/usr/bin/env bash
# Soak bench (not a test): runs the shipped (MinSizeRel) daemon with every subsystem on
# (checks, inventory, statistics, session tracking over a private bus with a
# fake logind, the control-center and MDv2 links) against the stand-in main
# daemon for a given time, and beside it, in the same run,
# prometheus-node-exporter scraped once a minute and zabbix-agent asked for
# five comparable items (CPU load, available memory, free space of /, the
# daemon's process count, agent ping) once a minute. Samples PSS
# (/proc/<pid>/smaps_rollup, summed over each program's processes; for the
# daemon's own process also its private memory, USS: PSS moves when other
# processes that share its libraries come and go, USS only with its own
# pages, so a leak shows in USS), CPU
# time, threads and open descriptors every interval and prints a table.
# The peers run under `timeout` (so a killed bench leaves none behind); the
# rows measure the programs, not the wrapper. The daemon has two rows: alone
# (its own process) and with its tools (lshw, dpkg-query, apt-mark ...
# while they run, and their CPU once reaped); the tools' peak is reported on
# its own, since one sample that lands on a tool moves an average. The
# daemon's work inside the sampling window (checks run, inventory runs) is
# counted from its log, so a quiet daemon that did nothing shows as such.
#
#   bench/soak.sh [--minutes 30] [--interval 10] [--log-level N] [--keep]
#
# At the daemon's default log level (100, Info) its log names neither the
# runs of its checks nor its inventory runs, only the results it reported
# and the inventory it found changed; --log-level 70 (Verbose) starts it with
# that level in its settings, so both are counted, at the price of the lines
# it then writes.
#
# Installs prometheus-node-exporter and zabbix-agent (Debian packages) when
# they are missing, with their services kept from starting (a policy-rc.d
# for the installation only); the bench runs its own instances.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
minutes=30
interval=10
keep=0
log_level=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --minutes) minutes=$2; shift 2 ;;
    --interval) interval=$2; shift 2 ;;
    --log-level) log_level=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "usage: bench/soak.sh [--minutes N] [--interval S] [--log-level N] [--keep]" >&2; exit 2 ;;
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
if [ -n "$log_level" ]; then
  mkdir -p "$state/opt/config"
  printf 'Quorvantis Global Settings\n# It is not recommended to edit this file manually\n\n\n[int32] Monitoring\\Log_Level = %d\n' \
    "$log_level" > "$state/opt/config/global.conf"
fi
"$root/scripts/lib/run-in-namespace.sh" --state "$state" --port "$port" \
  --system-bus "$work/bus/system_bus_socket" -- "$build/main/PelmoraMonitoring" -f > "$work/daemon.out" 2>&1 &
pids_to_stop+=($!)
for _ in $(seq 100); do [ -s "$state/daemon.pid" ] && break; sleep 0.1; done
daemon_pid=$(cat "$state/daemon.pid")

# The daemon's tools run for a second or two, mostly between two samples:
# a watcher looks at its children five times a second from its start to the
# window's end and keeps each tool's peak resident size (VmHWM, a high-water
# mark, so a late look still sees the peak).
cat > "$work/tools.py" <<'EOF'
import os, sys, time
root, stop, out = int(sys.argv[1]), sys.argv[2], sys.argv[3]
peaks = {}
def children(pid):
    found = []
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                found += [int(x) for x in f.read().split()]
    except OSError:
        pass
    return found
while not os.path.exists(stop) and os.path.exists("/proc/%d" % root):
    todo = children(root)
    while todo:
        pid = todo.pop()
        todo += children(pid)
        try:
            with open("/proc/%d/comm" % pid) as f:
                name = f.read().strip()
            with open("/proc/%d/status" % pid) as f:
                hwm = max([int(l.split()[1]) for l in f if l.startswith("VmHWM:")] or [0])
        except OSError:
            continue
        if not hwm:
            continue  # already ended (a zombie has no memory left to show)
        runs, peak = peaks.get(name, (set(), 0))
        runs.add(pid)
        peaks[name] = (runs, max(peak, hwm))
    time.sleep(0.2)
with open(out, "w") as f:
    for name, (runs, peak) in sorted(peaks.items(), key=lambda x: -x[1][1]):
        f.write("%s %d %d\n" % (name, len(runs), peak))
EOF
python3 "$work/tools.py" "$daemon_pid" "$work/tools.stop" "$work/tools.txt" &
watcher_pid=$!
pids_to_stop+=($watcher_pid)

exporter_port=$(free_port)
timeout -s KILL "$lifetime" prometheus-node-exporter --web.listen-address="127.0.0.1:$exporter_port" \
  > "$work/exporter.out" 2>&1 &
exporter_wrapper=$!
pids_to_stop+=($exporter_wrapper)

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
agent_wrapper=$!
pids_to_stop+=($agent_wrapper)

# The program a `timeout` wrapper runs: its only child.
wrapped() {
  local child=""
  for _ in $(seq 100); do
    child=$(cat /proc/"$1"/task/*/children 2>/dev/null | awk '{print $1; exit}')
    [ -n "$child" ] && break
    sleep 0.1
  done
  [ -n "$child" ] || { echo "bench/soak.sh: $2 did not start" >&2; exit 1; }
  echo "$child"
}
exporter_pid=$(wrapped "$exporter_wrapper" prometheus-node-exporter)
agent_pid=$(wrapped "$agent_wrapper" zabbix_agentd)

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

# One process: "pss_kib own_ticks children_ticks threads fds uss_kib"; zeros
# when it ended between two reads, so every sample keeps its fields. The
# children's ticks are those of its reaped children.
proc_sample() {
  local pss uss ticks threads fds
  pss=$(awk '/^Pss:/ {print $2; exit}' /proc/"$1"/smaps_rollup 2>/dev/null) || pss=0
  uss=$(awk '/^Private_(Clean|Dirty):/ {s += $2} END {print s + 0}' /proc/"$1"/smaps_rollup 2>/dev/null) || uss=0
  ticks=$(awk '{ s = $0; sub(/.*\) /, "", s); split(s, f, " "); print f[12] + f[13], f[14] + f[15] }' \
    /proc/"$1"/stat 2>/dev/null) || ticks="0 0"
  threads=$(awk '/^Threads:/ {print $2; exit}' /proc/"$1"/status 2>/dev/null) || threads=0
  fds=$(ls /proc/"$1"/fd 2>/dev/null | wc -l) || true
  echo "${pss:-0} ${ticks:-0 0} ${threads:-0} $fds ${uss:-0}"
}

# A tree: "pss_kib cpu_ticks threads fds" summed over its processes (their
# own CPU and their reaped children's), then the names of the processes
# below the root ("-" for none).
sample() {
  local pss=0 ticks=0 threads=0 fds=0 p names="" f
  for p in $(tree "$1"); do
    [ -r /proc/"$p"/smaps_rollup ] || continue
    read -r -a f <<< "$(proc_sample "$p")"
    pss=$((pss + f[0])); ticks=$((ticks + f[1] + f[2])); threads=$((threads + f[3])); fds=$((fds + f[4]))
    [ "$p" = "$1" ] || names="$names,$(cat /proc/"$p"/comm 2>/dev/null || echo gone)"
  done
  names=${names#,}
  echo "$pss $ticks $threads $fds ${names:--}"
}

# The daemon's work as its log records it: checks run (each run of a check
# logs "executing <kind> check", Verbose), results reported or refused,
# inventory runs ("AssetTracking::DoChecks()" opens each, Verbose),
# inventory kinds found changed and stored, check-now runs.
log="$state/opt/bin/logfiles/PelmoraMonitoring_Logfile.log"
work_counts() {
  local pattern n counts=""
  for pattern in "executing [A-Za-z]* check " "CheckResult .* successfully reported\.\|Reporting CheckResult .* failed" \
    "AssetTracking::DoChecks()[[:space:]]*\$" "changed\. Storing with ID" "Starting Check Now"; do
    n=$(grep -ac -- "$pattern" "$log" 2>/dev/null) || true
    counts="$counts ${n:-0}"
  done
  echo $counts
}

echo "soak: $minutes min, a sample every $interval s; files in $work"
hz=$(getconf CLK_TCK)
samples="$work/samples.txt"
: > "$samples"
# The exporter and the agent start in a second; the daemon's first
# inventory run starts with it.
sleep 5
work_before=$(work_counts)
start=$SECONDS
end=$((start + minutes * 60))
while [ $SECONDS -lt $end ]; do
  kill -0 "$daemon_pid" 2>/dev/null || { echo "the daemon ended early" >&2; break; }
  t=$((SECONDS - start))
  echo "$t daemon $(sample "$daemon_pid")" >> "$samples"
  echo "$t alone $(proc_sample "$daemon_pid")" >> "$samples"
  echo "$t exporter $(sample "$exporter_pid")" >> "$samples"
  echo "$t agent $(sample "$agent_pid")" >> "$samples"
  sleep "$interval"
done
work_after=$(work_counts)

echo
touch "$work/tools.stop"
wait "$watcher_pid" 2>/dev/null || true
python3 - "$samples" "$hz" "$work_before" "$work_after" "$work/tools.txt" <<'EOF'
import sys
from collections import defaultdict
rows = defaultdict(list)
for line in open(sys.argv[1]):
    f = line.split()
    t, name = int(f[0]), f[1]
    if name == "alone":
        # pss own_ticks children_ticks threads fds uss: the daemon's process
        # only; its USS is a row of its own.
        rows[name].append((t, int(f[2]), int(f[3]), int(f[5]), int(f[6]), "-"))
        rows["alone-uss"].append((t, int(f[7]), int(f[3]), int(f[5]), int(f[6]), "-"))
    else:
        rows[name].append((t, int(f[2]), int(f[3]), int(f[4]), int(f[5]), f[6]))
hz = int(sys.argv[2])
head = ("program", "PSS first", "PSS avg", "PSS max", "PSS last", "PSS 2nd-half", "CPU avg", "thr max",
        "fds 1st", "fds last")
form = "%-34s %9s %9s %9s %9s %12s %9s %7s %7s %7s"
print(form % head)
print(form % ("", "KiB", "KiB", "KiB", "KiB", "growth KiB", "% core", "", "", ""))
names = [("alone", "PelmoraMonitoring alone"), ("alone-uss", "PelmoraMonitoring alone, USS"),
         ("daemon", "PelmoraMonitoring with its tools"),
         ("exporter", "prometheus-node-exporter"), ("agent", "zabbix_agentd (%d processes)")]
for key, label in names:
    r = rows.get(key)
    if not r or len(r) < 2:
        continue
    pss = [x[1] for x in r]
    half = len(r) // 2
    seconds = r[-1][0] - r[0][0]
    cpu = 100.0 * (r[-1][2] - r[0][2]) / hz / seconds if seconds else 0
    if "%d" in label:
        label = label % max(1 + len(x[5].split(",")) if x[5] != "-" else 1 for x in r)
    print("%-34s %9d %9d %9d %9d %+12d %9.3f %7d %7d %7d" % (label, pss[0], sum(pss) / len(pss), max(pss), pss[-1],
                                                              pss[-1] - pss[half], cpu, max(x[3] for x in r),
                                                              r[0][4], r[-1][4]))
tree, alone = rows.get("daemon"), rows.get("alone")
if tree and alone and len(tree) > 2:
    seconds = tree[-1][0] - tree[0][0]
    # The tools: the tree less the daemon's own process, sample by sample.
    tools = [(t[0], t[1] - a[1], t[5]) for t, a in zip(tree, alone) if t[5] != "-"]
    tool_ticks = (tree[-1][2] - tree[0][2]) - (alone[-1][2] - alone[0][2])
    print()
    print("its tools: CPU %.1f s in all (%.3f%% of a core over the window)"
          % (tool_ticks / hz, 100.0 * tool_ticks / hz / seconds if seconds else 0))
    if tools:
        peak = max(tools, key=lambda x: x[1])
        print("its tools: seen running in %d of %d samples; peak PSS %d KiB at %d s (%s)"
              % (len(tools), len(tree), peak[1], peak[0], peak[2]))
    else:
        print("its tools: running in none of the %d samples" % len(tree))
try:
    for line in open(sys.argv[5]):
        name, runs, peak = line.split()
        print("its tools from the daemon's start on (watched 5 times a second): %s, %s runs seen, peak resident %s KiB"
              % (name, runs, peak))
except OSError:
    print("its tools: no watcher output")
    # Outside its tools: the intervals in which no child of the daemon ran
    # or was reaped (the tree's ticks grew by no more than the daemon's own).
    quiet = [(b[0] - a[0], bo[2] - ao[2]) for a, b, ao, bo in zip(tree, tree[1:], alone, alone[1:])
             if (b[2] - a[2]) == (bo[2] - ao[2]) and a[5] == "-" and b[5] == "-"]
    qs = sum(q[0] for q in quiet)
    qcpu = 100.0 * sum(q[1] for q in quiet) / hz / qs if qs else 0
    print("PelmoraMonitoring alone in the intervals without a child process: %.3f%% of a core (%d of %d s)"
          % (qcpu, qs, seconds))
before = [int(x) for x in sys.argv[3].split()]
after = [int(x) for x in sys.argv[4].split()]
work = [a - b for a, b in zip(after, before)]
print()
print("PelmoraMonitoring's work in the window (from its log): %d checks run, %d results reported, "
      "%d inventory runs, %d inventory changes stored, %d check-now runs" % tuple(work))
if work[0] == 0 and work[2] == 0:
    print("(runs of checks and inventory are logged at level 70 only: --log-level 70 counts them)")
EOF
echo
grep -c "^RESULT" "$work/standin.out" | sed 's/^/results received: /'
grep -c "^ASSET" "$work/standin.out" | sed 's/^/inventory reports received: /'
grep -c "^STATS" "$work/standin.out" | sed 's/^/statistics events received: /'
grep -m1 "^SESSION" "$work/standin.out" || true
