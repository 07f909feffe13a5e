#!/bin/bash
# Stops a Dovecot started by start-dovecot.sh DIR: TERM to the master pid,
# then waits for it to exit. The master runs detached, so once it has exited
# it may stay a zombie until the system reaps it; that counts as stopped.
set -u
dir=${1:?usage: stop-dovecot.sh DIR}
pidfile="$dir/run/master.pid"
[[ -s "$pidfile" ]] || exit 0
read -r pid <"$pidfile"
source "${BASH_SOURCE[0]%/*}/../shell/wait.sh"
running "$pid" || exit 0
kill -TERM "$pid" 2>/dev/null || exit 0
for ((i = 0; i < 200; i++)); do
  running "$pid" || exit 0
  nap 0.05
done
echo "stop-dovecot.sh: dovecot $pid still running" >&2
exit 1
