# Sourced by the bench scripts that drive the shipped daemon against the
# stand-in main daemon. The daemon runs in a private mount namespace, so
# they need root; both programs are built as the daemon ships (MinSizeRel,
# QV_BENCH_BUILD_DIR, default build/minsizerel); the stand-in reads its
# control lines from a FIFO its script holds open on descriptor 3.
# Expects `root` (the checkout) to be set.

qv_bench_require_root() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "needs root for the private mount namespace" >&2
    exit 1
  fi
}

# Builds the named targets with JOBS compilations at once; sets `build`.
#   qv_bench_build JOBS TARGET...
qv_bench_build() {
  local jobs=$1
  shift
  build=${QV_BENCH_BUILD_DIR:-$root/build/minsizerel}
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel -DQV_SANITIZE=OFF >/dev/null
  cmake --build "$build" -j "$jobs" --target "$@" >/dev/null
}

# Starts the stand-in with its control FIFO, port file and output in
# FOLDER (ctl, port, standin.out); sets `standin` to its process id.
#   qv_bench_start_standin FOLDER
qv_bench_start_standin() {
  mkfifo "$1/ctl"
  exec 3<>"$1/ctl"
  "$build/tests/support/qv_standin_daemon" --port-file "$1/port" <&3 >"$1/standin.out" 2>&1 &
  standin=$!
}
