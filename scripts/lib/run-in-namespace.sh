#!/usr/bin/env bash
# Runs the monitoring daemon in a private mount namespace, so that its real
# paths stay private to it: a state folder of the caller is bound onto
# /opt/quorvantis (program, settings "config/global.conf" with the stand-in's
# port, log files) and onto /var/opt (the JSON stores). The namespace also
# gets its own boot time a day back, so the checks' after-boot hold-backs
# do not delay the first results on a freshly booted machine.
#
# The disk-space check measures only mount points that /etc/fstab lists. On
# a machine whose /etc/fstab does not list "/" (containers list no drive at
# all) the namespace gets its own copy with a line for "/" added, written to
# DIR/fstab, and says so on standard error; the machine's file is unchanged.
#
# --system-bus SOCKET shows a D-Bus socket (a private bus of the caller) to
# the daemon at the system bus's path, /run/dbus/system_bus_socket, so the
# session tracking and the administrator verification talk to the services
# on that bus. --hide PATH (repeatable) puts an empty, non-executable file
# over PATH for the daemon only (a test that wants the crash output's core
# compressed by gzip hides bzip2 this way). --umask MASK starts the daemon
# with that file-creation mask (the folders made for it keep the caller's).
# --replace PATH FILE (repeatable) shows FILE at PATH to the daemon only (a
# test's stand-in for one of the system's tools).
# --private-x11 gives the daemon an empty X socket folder (/tmp/.X11-unix),
# so X servers that other programs on the machine start (tests' Xvfb) are
# not taken for the machine's sessions. --x11-dir DIR shows DIR there
# instead: the folder of a test's own X server (started with DIR bound over
# its /tmp/.X11-unix), the only one the daemon then sees. --as-user UID starts
# the daemon as that user and its group of the same number, without
# supplementary groups (the namespace is still set up as root). --tmp DIR
# shows DIR (mode 1777) at /tmp to the daemon: a test's own, for a log that
# goes there. --keep-conf leaves an existing global.conf as it is (a test that
# wrote the port line itself and shows the daemon a file as it left it).
#
#   run-in-namespace.sh --state DIR --port N [--no-boottime] [--system-bus SOCKET] [--hide PATH]...
#                       [--replace PATH FILE]... [--umask MASK] [--private-x11] [--x11-dir DIR] [--as-user UID]
#                       [--tmp DIR] [--keep-conf]
#                       -- DAEMON [ARGS...]
#
# QV_NS_SYSTEM_BUS in the environment is the default of --system-bus.
#
# The daemon's pid is written to DIR/daemon.pid; the state folder survives
# the run, so a later run continues with the same stores. The exit status is
# the daemon's (128 and the signal's number when a signal ended it). Needs
# root and unshare (util-linux); exits with 77 when either is missing.
set -euo pipefail

state=""
port=""
boottime=1
system_bus="${QV_NS_SYSTEM_BUS:-}"
hide=""
replace=""
daemon_umask=""
private_x11=0
x11_dir=""
as_user=""
tmp_dir=""
keep_conf=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --state) state="$2"; shift 2 ;;
    --port) port="$2"; shift 2 ;;
    --no-boottime) boottime=0; shift ;;
    --system-bus) system_bus="$(readlink -f "$2")"; shift 2 ;;
    --hide) hide="$hide $2"; shift 2 ;;
    --replace) replace="$replace $2=$(readlink -f "$3")"; shift 3 ;;
    --umask) daemon_umask="$2"; shift 2 ;;
    --private-x11) private_x11=1; shift ;;
    --x11-dir) x11_dir="$(readlink -f "$2")"; shift 2 ;;
    --as-user) as_user="$2"; shift 2 ;;
    --tmp) tmp_dir="$(readlink -f "$2")"; shift 2 ;;
    --keep-conf) keep_conf=1; shift ;;
    --) shift; break ;;
    *) echo "run-in-namespace.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
if [[ -z "$state" || -z "$port" || $# -lt 1 ]]; then
  echo "usage: run-in-namespace.sh --state DIR --port N [--no-boottime] -- DAEMON [ARGS...]" >&2
  exit 2
fi
if [[ "$(id -u)" != 0 ]]; then
  echo "run-in-namespace.sh: needs root (a private mount namespace)" >&2
  exit 77
fi
if ! command -v unshare >/dev/null 2>&1 || ! unshare --mount --propagation private true 2>/dev/null; then
  echo "run-in-namespace.sh: unshare with mount namespaces is not available" >&2
  exit 77
fi

daemon="$(readlink -f "$1")"
shift
state="$(mkdir -p "$state" && cd "$state" && pwd)"
mkdir -p "$state/opt/bin/logfiles" "$state/opt/config" "$state/varopt"
cp -f "$daemon" "$state/opt/bin/PelmoraMonitoring"
: > "$state/hidden"
chmod 0644 "$state/hidden"

# A state folder on a file system mounted noexec (a /tmp hardened so) holds
# a copy that cannot run: the daemon then runs from where it was built,
# bound over the copy in its namespace (a bind keeps the mount options of
# its source), at the same path.
noexec() { findmnt -n -o OPTIONS -T "$1" 2>/dev/null | tr ',' '\n' | grep -qx noexec; }
daemon_source=""
if noexec "$state/opt/bin"; then
  if noexec "$daemon"; then
    echo "run-in-namespace.sh: $state and $daemon are on file systems mounted noexec: the daemon cannot run from either; put the state folder elsewhere (scripts/run: QV_RUN_STATE=/some/folder, not under a noexec mount such as /tmp here)" >&2
    exit 126
  fi
  daemon_source=$daemon
fi

# The main daemon's global configuration holds the port; the service keeps
# its own values in the same file, so only the port line is replaced.
conf="$state/opt/config/global.conf"
if [[ "$keep_conf" == 0 || ! -e "$conf" ]]; then
  if [[ ! -s "$conf" ]]; then
    printf 'Quorvantis Global Settings\n# It is not recommended to edit this file manually\n\n\n' > "$conf"
  fi
  grep -v '^\[int32\] IPC_Port_Service = ' "$conf" > "$conf.tmp" || true
  printf '[int32] IPC_Port_Service = %s\n' "$port" >> "$conf.tmp"
  mv "$conf.tmp" "$conf"
  chmod 600 "$conf"
fi

time_args=()
if [[ "$boottime" == 1 ]] && unshare --time --fork --boottime 86400 true 2>/dev/null; then
  time_args=(--time --boottime 86400)
fi

# The second field of a line that is no comment is its mount point.
fstab=""
if [[ -f /etc/fstab ]] && ! awk '!/^[[:space:]]*(#|$)/ && $2 == "/" { found = 1 } END { exit !found }' /etc/fstab; then
  root_source=$(findmnt -n -o SOURCE / 2>/dev/null || true)
  root_type=$(findmnt -n -o FSTYPE / 2>/dev/null || true)
  fstab="$state/fstab"
  { sed -e '$a\' /etc/fstab
    printf '# Added for the daemon'"'"'s namespace only: the machine'"'"'s /etc/fstab does not list /.\n'
    printf '%s / %s defaults 0 1\n' "${root_source:-rootfs}" "${root_type:-auto}"
  } > "$fstab"
  # A notice only: a terminal gone meanwhile (its write fails) does not end
  # the run here.
  echo "run-in-namespace.sh: /etc/fstab does not list /; the daemon sees $fstab instead, which does (for the disk check)" >&2 ||
    true
fi

export QV_NS_STATE="$state"
export QV_NS_FSTAB="$fstab"
export QV_NS_SYSTEM_BUS="$system_bus"
export QV_NS_HIDE="$hide"
export QV_NS_REPLACE="$replace"
export QV_NS_UMASK="$daemon_umask"
export QV_NS_PRIVATE_X11="$private_x11"
export QV_NS_X11_DIR="$x11_dir"
export QV_NS_AS_USER="$as_user"
export QV_NS_TMP="$tmp_dir"
export QV_NS_DAEMON_SOURCE="$daemon_source"
exec unshare --mount --propagation private --fork --kill-child "${time_args[@]}" -- bash -c '
  set -e
  mount -t tmpfs -o mode=0755 qv-opt /opt
  mkdir -p /opt/quorvantis
  mount --bind "$QV_NS_STATE/opt" /opt/quorvantis
  mount --bind "$QV_NS_STATE/varopt" /var/opt
  if [ -n "$QV_NS_DAEMON_SOURCE" ]; then
    mount --bind "$QV_NS_DAEMON_SOURCE" /opt/quorvantis/bin/PelmoraMonitoring
  fi
  if [ -n "$QV_NS_FSTAB" ]; then mount --bind "$QV_NS_FSTAB" /etc/fstab; fi
  if [ -n "$QV_NS_SYSTEM_BUS" ]; then
    mkdir -p /run/dbus
    mount -t tmpfs -o mode=0755 qv-dbus /run/dbus
    ln -s "$QV_NS_SYSTEM_BUS" /run/dbus/system_bus_socket
  fi
  for path in $QV_NS_HIDE; do
    if [ -e "$path" ]; then mount --bind "$QV_NS_STATE/hidden" "$path"; fi
  done
  for pair in $QV_NS_REPLACE; do
    mount --bind "${pair#*=}" "${pair%%=*}"
  done
  # After the binds whose sources may lie under the caller'"'"'s /tmp (the
  # daemon'"'"'s pid file, which may as well, is opened before).
  exec 4> "$QV_NS_STATE/daemon.pid"
  if [ -n "$QV_NS_TMP" ]; then mount --bind "$QV_NS_TMP" /tmp; fi
  if [ -n "$QV_NS_X11_DIR" ]; then
    mkdir -p -m 1777 /tmp/.X11-unix
    mount --bind "$QV_NS_X11_DIR" /tmp/.X11-unix
  elif [ "$QV_NS_PRIVATE_X11" = 1 ]; then
    mkdir -p -m 1777 /tmp/.X11-unix
    mount -t tmpfs -o mode=1777 qv-x11 /tmp/.X11-unix
  fi
  if [ -n "$QV_NS_UMASK" ]; then umask "$QV_NS_UMASK"; fi
  user_args=()
  if [ -n "$QV_NS_AS_USER" ]; then
    user_args=(--reuid="$QV_NS_AS_USER" --regid="$QV_NS_AS_USER" --clear-groups)
  fi
  # The daemon is a child of this shell, which ends with its status (128
  # and the number of the signal that ended it): unshare passes a child'"'"'s
  # exit status on, but when its child dies of SIGKILL (the out-of-memory
  # killer) it ends with 1 and "sigprocmask unblock failed" instead. The
  # daemon dies with this shell (--pdeathsig), as this shell dies with
  # unshare (--kill-child). The shell'"'"'s own line about a signal that ended
  # its child is left out (standard error 3 is the daemon'"'"'s); the caller
  # names the signal.
  status=0
  exec 3>&2 2>/dev/null
  (
    exec 2>&3 3>&-
    echo $BASHPID >&4
    exec 4>&-
    exec setpriv --pdeathsig KILL "${user_args[@]}" /opt/quorvantis/bin/PelmoraMonitoring "$@"
  ) || status=$?
  exit "$status"
' run-in-namespace "$@"
