# Shared by the scripts/run tests (sourced): the skip without root or mount
# namespaces, and the search for the run's processes by the mark each test
# puts in their environment ($mark, set by the test).

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: scripts/run needs root (private mount namespace)"
  exit 77
fi
if ! unshare --mount --propagation private true 2>/dev/null; then
  echo "SKIP: unshare with mount namespaces is not available"
  exit 77
fi

# Every process whose environment holds the mark, but this script. Read by
# builtins: two programs started for each process of the machine made a
# look a minute long on a busy one, and the run's whole test overran its
# time-out.
marked_pids() {
  local environ pid entry
  for environ in /proc/[0-9]*/environ; do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    [ "$pid" != "$$" ] && [ "$pid" != "$BASHPID" ] || continue
    { while IFS= read -r -d '' entry; do
        if [ "$entry" = "$mark" ]; then
          echo "$pid"
          break
        fi
      done < "$environ"; } 2>/dev/null
  done
}
