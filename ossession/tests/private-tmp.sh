#!/bin/sh
# Runs a test program of the session tracking with a /tmp and a network
# namespace of its own: the X socket folder (/tmp/.X11-unix), the X servers'
# lock files (/tmp/.X<n>-lock) and the abstract X sockets
# (@/tmp/.X11-unix/X<n>, which belong to the network namespace) are names
# every program of the machine shares. Another program probing X sockets
# would reach the tests' servers and listeners, and two test runs at once
# would take the same display numbers. Inside, nothing else on the machine
# can reach them, and they reach nothing of the machine's.
#
# Needs root (a mount namespace); without it, or where namespaces are not
# allowed, the program runs as it is, and the tests that need the privacy
# say so and skip. QV_TEST_PRIVATE_TMP=1 tells the program it got one.
#
# A checkout or build folder below /tmp (a CI clone, say) stays reachable:
# the folders of the program and of the sources are bound into the new
# /tmp from the one it covers.
#
#   private-tmp.sh PROGRAM [ARGS...]
sources=$(cd "$(dirname "$0")/../.." && pwd)
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null 2>&1 &&
   unshare --mount --net --propagation private true 2>/dev/null; then
  exec unshare --mount --net --propagation private /bin/sh -c '
    sources=$1; shift
    here=$(pwd)
    # The working folder keeps the covered /tmp reachable.
    cd /tmp || exit 125
    mount -t tmpfs -o mode=1777 qv-test-tmp /tmp || exit 125
    for path in "$1" "$sources" "$here"; do
      case "$path" in
        /tmp/?*)
          top=${path#/tmp/}
          top=${top%%/*}
          if [ ! -e "/tmp/$top" ]; then
            mkdir "/tmp/$top" && mount --no-canonicalize --rbind "./$top" "/tmp/$top" || exit 125
          fi
          ;;
      esac
    done
    mkdir -m 1777 /tmp/.X11-unix || exit 125
    cd "$here" || exit 125
    ip link set lo up 2>/dev/null || true
    QV_TEST_PRIVATE_TMP=1 exec "$@"' private-tmp "$sources" "$@"
fi
exec "$@"
