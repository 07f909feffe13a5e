#!/bin/bash
# Stops a Postfix started by start-postfix.sh DIR.
set -uo pipefail
dir=${1:?usage: stop-postfix.sh DIR}
[[ -f "$dir/etc/main.cf" ]] || exit 0
/usr/sbin/postfix -c "$dir/etc" stop >/dev/null 2>&1 || true
pidfile="$dir/queue/pid/master.pid"
[[ -s "$pidfile" ]] || exit 0
read -r pid <"$pidfile"
source "${BASH_SOURCE[0]%/*}/../shell/wait.sh"
for ((i = 0; i < 100; i++)); do
  running "$pid" || exit 0
  nap 0.05
done
kill -KILL "$pid" 2>/dev/null
exit 0
