#!/bin/bash
# Stops a Dovecot started by start-dovecot.sh DIR: TERM to the master pid,
# then waits for it to exit. The master runs detached, so once it has exited
# it may stay a zombie until the system reaps it; that counts as stopped.
set -u
dir=${1:?usage: stop-dovecot.sh DIR}
pidfile="$dir/run/master.pid"
[[ -s "$pidfile" ]] || exit 0
pid=$(cat "$pidfile")
running() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [[ -n "$state" && "$state" != "Z" && "$state" != "X" ]]
}
running "$pid" || exit 0
kill -TERM "$pid" 2>/dev/null || exit 0
for _ in $(seq 1 200); do
  running "$pid" || exit 0
  sleep 0.05
done
echo "stop-dovecot.sh: dovecot $pid still running" >&2
exit 1
