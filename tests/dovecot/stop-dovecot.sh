#!/bin/bash
# Stops a Dovecot started by start-dovecot.sh DIR: TERM to the master pid,
# then waits for it to exit.
set -u
dir=${1:?usage: stop-dovecot.sh DIR}
pidfile="$dir/run/master.pid"
[[ -s "$pidfile" ]] || exit 0
pid=$(cat "$pidfile")
kill -TERM "$pid" 2>/dev/null || exit 0
for _ in $(seq 1 100); do
  kill -0 "$pid" 2>/dev/null || exit 0
  sleep 0.05
done
echo "stop-dovecot.sh: dovecot $pid still running" >&2
exit 1
