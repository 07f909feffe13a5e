#!/usr/bin/env bash
# A flags-only resync of 10,000 messages against a throwaway Dovecot, by the
# IMAP client (imap_resync_bench) and, as the reference, by mbsync (isync)
# resyncing the same mailbox into a local maildir it has already filled.
# Prints wall and CPU (user + system) seconds per run for both, the median
# of RUNS runs each.
#
#   bench/imap/resync.sh [MESSAGES] [RUNS]
# Builds the optimised benchmark (scripts/build, VARLO_BUILD_BENCH=ON).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
messages=${1:-10000}
runs=${2:-5}
. "$root/bench/mbsync-setup.sh"
bench_setup resync.sh imap/imap_resync_bench

# Messages shaped like ordinary mail, a third of them read and some flagged,
# written straight into the maildir as the server's user.
cur="$work/dovecot/mail/bench/cur"
mkdir -p "$cur" "$work/dovecot/mail/bench/new" "$work/dovecot/mail/bench/tmp"
/usr/bin/python3 - "$cur" "$messages" <<'PY'
import os, sys
cur, n = sys.argv[1], int(sys.argv[2])
for i in range(1, n + 1):
    flags = ("F" if i % 17 == 0 else "") + ("S" if i % 3 else "")
    body = (f"From: Sender {i % 50} <s{i % 50}@example.org>\r\nTo: bench@example.org\r\n"
            f"Subject: message {i}\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n"
            f"Message-ID: <m{i}@example.org>\r\n\r\n" + ("line of text\r\n" * (20 + i % 200)))
    with open(os.path.join(cur, f"{1700000000 + i}.M{i}P1.bench:2,{flags}"), "w") as f:
        f.write(body)
PY
chown -R 65534:65534 "$work/dovecot/mail"

cat > "$work/mbsyncrc" <<CONF
IMAPAccount bench
Host 127.0.0.1
Port $IMAP_PORT
User bench
Pass secret
SSLType None
AuthMechs LOGIN

IMAPStore remote
Account bench

MaildirStore local
Path $work/local/
Inbox $work/local/INBOX

Channel bench
Far :remote:
Near :local:
Patterns INBOX
Create Near
Sync Pull
SyncState *
CONF
mkdir -p "$work/local"
mbsync -q -c "$work/mbsyncrc" bench  # the first fill, not timed

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

export VARLO_BENCH_IMAP="127.0.0.1:$IMAP_PORT" VARLO_BENCH_USER=bench VARLO_BENCH_PASSWORD=secret
: > "$work/ours"; : > "$work/ref"
for _ in $(seq "$runs"); do
  timed "$bench" >> "$work/ours"
  timed mbsync -q -c "$work/mbsyncrc" bench >> "$work/ref"
done
ours_wall=$(cut -d' ' -f1 "$work/ours" | median); ours_cpu=$(cut -d' ' -f2 "$work/ours" | median)
ref_wall=$(cut -d' ' -f1 "$work/ref" | median); ref_cpu=$(cut -d' ' -f2 "$work/ref" | median)
echo "flags-only resync of $messages messages, median of $runs runs (seconds)"
printf "%-12s wall %6s  cpu %6s\n" imapclient "$ours_wall" "$ours_cpu" mbsync "$ref_wall" "$ref_cpu"
awk -v a="$ours_cpu" -v b="$ref_cpu" 'BEGIN { if (b > 0) printf "cpu ratio (imapclient / mbsync): %.2f\n", a / b }'
