#!/usr/bin/env bash
# How much the log grows while the outside floods the daemon, family by
# family, on the real binary against the stand-in main daemon in a private
# mount namespace (as scripts/run), at the default log level. For each
# family COUNT events (default 100,000); the bytes and lines the log grew by
# are counted from a copy of every line as it is written (whatever the
# rotation keeps), and given per 100,000 events as well:
#
#   store    a software inventory store of 5 entries holding COUNT empty
#            products in all, planted before the start (each product is
#            unusable)
#   peer     COUNT commands of each kind of
#            tests/support/StandinHostileCommands.h, one kind after the other
#   xsocket  COUNT files made and removed in the X socket folder, as a local
#            user may; the daemon watches the folder only when logind is not
#            there, so this family runs without the stand-in logind, in a run
#            of its own (bench/log_flood.sh COUNT xsocket)
#   signals  COUNT malformed SessionNew and SessionRemoved signals each from
#            the owner of logind's name on the system bus (a private bus with
#            the stand-in logind)
#   toggle   COUNT flips of the daemon's session between active and not
#
#   bench/log_flood.sh [COUNT] [FAMILY...]   (default: store peer signals toggle)
#
# Environment: QV_BENCH_BUILD_DIR (default build/minsizerel; built in
# MinSizeRel, as the daemon ships); QV_BENCH_PREBUILT, a build folder whose
# binaries are taken as they are (nothing is configured or built);
# QV_BENCH_DAEMON, a daemon binary to measure instead of the build's (main's,
# to compare), against this build's stand-in; QV_BENCH_KEEP keeps the work
# folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
count=${1:-100000}
shift || true
families=${*:-store peer signals toggle}
with_logind=0
case " $families " in *" signals "* | *" toggle "*) with_logind=1 ;; esac
case " $families " in
  *" xsocket "*)
    if [ $with_logind -eq 1 ]; then
      echo "xsocket runs without logind: a run of its own" >&2
      exit 2
    fi
    ;;
esac

. "$root/bench/lib/daemon-bench.sh"
qv_bench_require_root
if [ -n "${QV_BENCH_PREBUILT:-}" ]; then
  build=$QV_BENCH_PREBUILT
else
  qv_bench_build 3 PelmoraMonitoring qv_standin_daemon
fi
daemon_bin=${QV_BENCH_DAEMON:-$build/main/PelmoraMonitoring}

work=$(mktemp -d /tmp/qv-bench-flood.XXXXXX)
qv_bench_start_standin "$work"
runner=""
follower=""
helpers=""
finish() {
  [ -n "${pid:-}" ] && kill -KILL "$pid" 2>/dev/null || true
  [ -n "$runner" ] && wait "$runner" 2>/dev/null || true
  [ -n "$follower" ] && kill "$follower" 2>/dev/null || true
  for helper in $helpers; do kill "$helper" 2>/dev/null || true; done
  echo quit >&3 || true
  wait "$standin" 2>/dev/null || true
  if [ -n "${QV_BENCH_KEEP:-}" ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap finish EXIT
trap 'exit 1' INT TERM
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done

until_true() {
  local end=$((SECONDS + $1)); shift
  while [ $SECONDS -lt $end ]; do "$@" && return 0; sleep 0.1; done
  echo "gave up waiting for: $*" >&2
  exit 1
}

# The system bus: a private one with the stand-in logind, which knows the
# session of this script (an ssh login), so the daemon's session is "b".
mkdir -p "$work/bus"
cat > "$work/bus/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
<listen>unix:path=$work/bus/socket</listen>
<auth>EXTERNAL</auth>
<policy context="default">
  <allow send_destination="*"/>
  <allow receive_sender="*"/>
  <allow own="*"/>
  <allow user="*"/>
</policy>
</busconfig>
CONF
timeout 3600 dbus-daemon --config-file="$work/bus/bus.conf" --nofork --nopidfile --print-address \
  > "$work/bus/address" 2> "$work/bus.err" &
helpers="$helpers $!"
until_true 10 test -s "$work/bus/address"
export QV_TEST_BUS_ADDRESS=$(head -n 1 "$work/bus/address")
if [ $with_logind -eq 1 ]; then
  timeout 3600 /usr/bin/python3 "$root/ossession/tests/data/fake_logind.py" 1 > "$work/logind.out" 2>&1 &
  helpers="$helpers $!"
  until_true 15 grep -q READY "$work/logind.out"
fi
logind() {
  /usr/bin/python3 - "$@" <<'PY'
import os, sys, dbus
bus = dbus.bus.BusConnection(os.environ["QV_TEST_BUS_ADDRESS"])
fake = dbus.Interface(bus.get_object("org.freedesktop.login1", "/org/freedesktop/login1"), "org.qvtest.FakeLogind")
what = sys.argv[1]
if what == "session":
    fake.NewSession("b", "tty", dbus.UInt32(int(sys.argv[2])), dbus.UInt32(0), "pts/0", "", True)
elif what == "toggle":
    fake.ToggleActive("b", dbus.UInt32(int(sys.argv[2])), timeout=3600)
elif what == "malformed":
    fake.Malformed(dbus.UInt32(int(sys.argv[2])), timeout=3600)
PY
}
[ $with_logind -eq 0 ] || logind session $$

# The store: planted where the daemon's /var/opt is.
varopt="$work/state/varopt/quorvantis-rm"
mkdir -p -m 0700 "$work/state/varopt" "$varopt"
/usr/bin/python3 - "$varopt/AssetTrackingSoftwareInfoStorage.json" "$count" <<'PY'
import sys
path, count = sys.argv[1], int(sys.argv[2])
with open(path, "w") as f:
    f.write('{"Data": [')
    for e in range(5):
        n = count // 5 + (1 if e < count % 5 else 0)
        f.write('%s{"ID": "{00000000-0000-0000-0000-00000000000%d}", "CreatedAt": "20240301T120000", '
                '"ReportState": 1, "Products": [%s]}' % ("," if e else "", e + 1, ",".join(["{}"] * n)))
    f.write("]}")
PY
chmod 0600 "$varopt/AssetTrackingSoftwareInfoStorage.json"
mkdir -m 1777 "$work/x11"

log="$work/state/opt/bin/logfiles/PelmoraMonitoring_Logfile.log"
"$root/scripts/lib/run-in-namespace.sh" --state "$work/state" --port "$(cat "$work/port")" \
  --system-bus "$work/bus/socket" --x11-dir "$work/x11" -- "$daemon_bin" -f > "$work/daemon.out" 2>&1 &
runner=$!
until_true 30 test -s "$work/state/daemon.pid"
pid=$(cat "$work/state/daemon.pid")
until_true 30 test -s "$log"
tail -n +1 -F "$log" > "$work/copy.log" 2>/dev/null &
follower=$!

say() { echo "$1" >&3; }
lines() { grep -ac "$1" "$2" 2>/dev/null || true; }
at_least() { [ "$(lines "$2" "$3")" -ge "$1" ]; }
cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
# Until the daemon has used under 2 ticks of processor time in a second,
# twice in a row.
settle() {
  local quiet=0 before after
  while [ $quiet -lt 2 ]; do
    before=$(cpu); sleep 1; after=$(cpu)
    if [ $((after - before)) -lt 2 ]; then quiet=$((quiet + 1)); else quiet=0; fi
  done
}
size() { stat -c %s "$work/copy.log"; }
report() { # NAME EVENTS BYTES LINES SECONDS
  awk -v n="$1" -v e="$2" -v b="$3" -v l="$4" -v s="$5" 'BEGIN {
    printf "   %-22s %9d events %11d bytes %8d lines (%d s); per 100,000: %11.0f bytes %8.0f lines\n",
      n, e, b, l, s, b * 100000 / e, l * 100000 / e }'
}
# measure NAME EVENTS COMMAND...: what the log grew by while COMMAND ran and
# the daemon then came to rest.
measure() {
  local name=$1 events=$2 before lines_before started
  shift 2
  before=$(size)
  lines_before=$(wc -l < "$work/copy.log")
  started=$SECONDS
  "$@"
  settle
  sleep 1
  report "$name" "$events" $(($(size) - before)) $(($(wc -l < "$work/copy.log") - lines_before)) $((SECONDS - started))
}

echo "log growth at the default level, $count events per family ($(basename "$(dirname "$(dirname "$daemon_bin")")")/$(basename "$daemon_bin"))"
until_true 300 at_least 1 "^RESULT " "$work/standin.out"
settle
for family in $families; do
  case "$family" in
    store)
      # Written during the start, before the first result.
      bytes=$(grep -a "ParseSoftwareProduct" "$work/copy.log" | wc -c)
      report "store (at the start)" "$count" "$bytes" "$(lines ParseSoftwareProduct "$work/copy.log")" 0
      ;;
    peer)
      for kind in unhandled accessdenied acknowledge controlcenter settings badrecord trailing badstring reanswer \
        owntype forgedname setproperty; do
        sent() {
          say "hostile $kind $count"
          until_true 600 at_least 1 "STANDIN HOSTILE SENT kind=$kind " "$work/standin.out"
        }
        measure "peer $kind" "$count" sent
      done
      ;;
    xsocket)
      churn() {
        /usr/bin/python3 - "$work/x11" "$count" <<'PY'
import os, sys
folder, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    path = os.path.join(folder, "X%d" % (100 + i % 50))
    open(path, "w").close()
    os.unlink(path)
PY
      }
      measure "xsocket churn" "$count" churn
      ;;
    signals)
      measure "signals malformed" $((2 * count)) logind malformed "$count"
      ;;
    toggle)
      measure "session toggles" "$count" logind toggle "$count"
      ;;
  esac
done
raw=$(grep -acP '[\x07\x1b]' "$work/copy.log" || true)
forged=$(grep -ac '^2099-01-01\|^2026/12/16 11:00:01.000' "$work/copy.log" || true)
echo "   lines holding a terminal escape or a bell: $raw; lines forged: $forged; longest line: $(awk '{ if (length > m) m = length } END { print m + 0 }' "$work/copy.log") characters"
