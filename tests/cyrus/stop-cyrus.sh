#!/bin/bash
# Stops the servers start-cyrus.sh started in DIR: TERM to the Cyrus master
# (which ends its children) and to the SMTP sink, then waits for them.
set -uo pipefail
dir=${1:?usage: stop-cyrus.sh DIR}
pids=()
for f in "$dir/run/master.pid" "$dir/sink.pid"; do
  [[ -s "$f" ]] && read -r p <"$f" && pids+=("$p")
done
source "${BASH_SOURCE[0]%/*}/../shell/wait.sh"
for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
for ((i = 0; i < 250; i++)); do
  alive=0
  for p in "${pids[@]}"; do running "$p" && alive=1; done
  [[ $alive -eq 0 ]] && exit 0
  nap 0.02
done
for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
exit 0
