#!/bin/bash
# Stops a Postfix started by start-postfix.sh DIR.
set -uo pipefail
dir=${1:?usage: stop-postfix.sh DIR}
[[ -f "$dir/etc/main.cf" ]] || exit 0
/usr/sbin/postfix -c "$dir/etc" stop >/dev/null 2>&1 || true
pidfile="$dir/queue/pid/master.pid"
[[ -s "$pidfile" ]] || exit 0
pid=$(tr -d ' ' <"$pidfile")
for _ in $(seq 1 100); do
  kill -0 "$pid" 2>/dev/null || exit 0
  sleep 0.05
done
kill -KILL "$pid" 2>/dev/null
exit 0
