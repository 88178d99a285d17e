#!/usr/bin/env bash
# What reading a store file at start costs in memory.
#
# 1. The parse alone, each case in a process of its own (a freed tree's
#    pages would hide the next case's peak): a file of its store's bound
#    less one byte of nothing but empty entries, read as one jsoncpp tree
#    (as every store read before) and by the store's own parse; and a file
#    of real results at the bound. Figures: peak_MiB (VmHWM after the parse
#    less VmRSS before it) and whether the store found the file usable.
# 2. The daemon itself (the shipped build, and each DAEMON given, an
#    earlier version say) started against the stand-in main daemon in a
#    private mount namespace (as scripts/run) with CheckResultStorage.json
#    and NetworkNodesStorage.json of 33,554,431 bytes of empty entries:
#    VmHWM once its first report was acknowledged, whether the files were
#    set aside, and VmHWM of a second start on what the first one left.
#
#   bench/stores_memory.sh [DAEMON...]
#
# Environment: QV_BENCH_BUILD_DIR (default build/minsizerel; MinSizeRel, as
# the daemon ships).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QV_BENCH_BUILD_DIR:-$root/build/minsizerel}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel -DQV_SANITIZE=OFF -DQV_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j 3 --target qv_bench_storeload PelmoraMonitoring qv_standin_daemon >/dev/null
bench=$build/bench/qv_bench_storeload
echo "1. the parse alone"
for case in EmptyResults EmptyNodes EmptySoftware RealResults; do
  for parse in WholeTree Store; do
    "$bench" --benchmark_filter="^BM_${case}_${parse}/" 2>/dev/null | grep '^BM_'
  done
done

if [ "$(id -u)" -ne 0 ]; then
  echo "2. skipped: the daemon's start needs root for the private mount namespace"
  exit 0
fi
echo "2. the daemon's start"
vm_hwm() { awk '/^VmHWM:/ {printf "%.0f MiB", $2 / 1024}' "/proc/$1/status"; }
for daemon in "$build/main/PelmoraMonitoring" "$@"; do
  work=$(mktemp -d /tmp/qv-bench.XXXXXX)
  stores="$work/state/varopt/quorvantis-rm"
  mkdir -p "$stores"
  for name in CheckResultStorage.json:CheckResults NetworkNodesStorage.json:NetworkNodes; do
    /usr/bin/python3 - "$stores/${name%%:*}" "${name##*:}" <<'PY'
import sys
path, member = sys.argv[1], sys.argv[2]
head = '{"%s":[' % member
count = (33554431 - len(head) - 2) // 3
body = head + ",".join(["{}"] * count) + "]"
with open(path, "w") as f:
    f.write(body + " " * (33554431 - len(body) - 1) + "}")
PY
    chmod 600 "$stores/${name%%:*}"
  done
  for start in first second; do
    mkfifo "$work/ctl-$start"
    exec 3<>"$work/ctl-$start"
    "$build/tests/support/qv_standin_daemon" --port-file "$work/port-$start" <&3 > "$work/standin-$start.out" 2>&1 &
    standin=$!
    for _ in $(seq 100); do [ -s "$work/port-$start" ] && break; sleep 0.1; done
    rm -f "$work/state/daemon.pid"
    "$root/scripts/lib/run-in-namespace.sh" --state "$work/state" --port "$(cat "$work/port-$start")" -- \
      "$daemon" -f > "$work/daemon-$start.out" 2>&1 &
    runner=$!
    for _ in $(seq 100); do [ -s "$work/state/daemon.pid" ] && break; sleep 0.1; done
    pid=$(cat "$work/state/daemon.pid")
    for _ in $(seq 1200); do grep -q "^RESULT " "$work/standin-$start.out" && break; sleep 0.1; done
    reported=$(grep -c "^RESULT " "$work/standin-$start.out" || true)
    echo "$daemon, $start start: VmHWM $(vm_hwm "$pid") with $reported results acknowledged;" \
      "set aside so far: $(ls "$stores" | grep -c '\.corrupt\.' || true)"
    kill -TERM "$pid"
    wait "$runner" || true
    echo quit >&3
    wait "$standin" || true
    exec 3>&-
  done
  rm -rf "$work"
done
