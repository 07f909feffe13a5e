#!/usr/bin/env bash
# A flags-only delta pass through the IMAP provider and the sync engine
# (imapprovider_flags_bench) after \Seen was turned over on a tenth of the
# account's messages, beside mbsync (isync) resyncing the same change into
# its maildir; the no-op pass before the change beside mbsync's no-op
# resync; and the pass as it was before flag reads (every changed message
# fetched whole) on a copy of the same database. One Dovecot, one run.
#
#   bench/imapprovider/flags.sh [MESSAGES] [STORE]
# STORE: "all" (the whole account stored; mbsync keeps the whole account) or
# "window" (each folder's newest 500, as a first fill leaves it; mbsync with
# MaxMessages 500). Builds the optimised benchmark (VARLO_BUILD_BENCH=ON).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
messages=${1:-10000}
store=${2:-all}
. "$root/bench/mbsync-setup.sh"
bench_setup flags.sh imapprovider/imapprovider_flags_bench
bench_mail "$messages"

max=""
[ "$store" = window ] && max=500
mbsyncrc yes "$work/maildir" "$max"
mkdir -p "$work/maildir" "$work/db"

export VARLO_BENCH_HOST=127.0.0.1 VARLO_BENCH_PORT=$IMAPS_PORT VARLO_BENCH_CA=$CA_FILE \
  VARLO_BENCH_USER=bench VARLO_BENCH_PASSWORD=secret VARLO_BENCH_STORE=$store
step() {  # STEP DBDIR [WHOLE]: prints the pass's wall seconds, the process's CPU
          # seconds, stored and unread messages
  VARLO_BENCH_STEP=$1 VARLO_BENCH_DIR=$2 VARLO_BENCH_WHOLE=${3:-0} /usr/bin/time -f "%U %S" -o "$work/cpu" \
    "$bench" --benchmark_format=json >"$work/ours.json" 2>"$work/ours.err" || { cat "$work/ours.err" >&2; exit 1; }
  /usr/bin/python3 -c '
import json, sys
b = json.load(open(sys.argv[1]))["benchmarks"][0]
if b.get("error_occurred"): sys.exit(b.get("error_message"))
cpu = sum(float(x) for x in open(sys.argv[2]).read().split())
print(b.get("pass_s", 0), "%.2f" % cpu, int(b["stored"]), int(b["unread"]))' "$work/ours.json" "$work/cpu"
}

# Both sides filled and settled (a first no-op warms the server's indexes).
mbsync -q -c "$work/mbsyncrc" bench
step fill "$work/db" >/dev/null
mbsync -q -c "$work/mbsyncrc" bench
read -r ref_noop ref_noop_cpu < <(timed mbsync -q -c "$work/mbsyncrc" bench)
read -r noop noop_cpu stored _ < <(step pass "$work/db")
cp -a "$work/db" "$work/db-whole"

# \Seen turned over on every tenth message of each mailbox, by another
# client, in commands of at most 1000 UIDs.
/usr/bin/python3 - "$IMAPS_PORT" "$CA_FILE" <<'PY'
import imaplib, re, ssl, sys
ctx = ssl.create_default_context(cafile=sys.argv[2])
m = imaplib.IMAP4_SSL("localhost", int(sys.argv[1]), ssl_context=ctx)
m.login("bench", "secret")
listed = re.compile(r'\((.*?)\) (?:NIL|"(?:[^"\\]|\\.)*") "?(.*?)"?$')
for line in m.list()[1]:
    attrs, box = listed.match(line.decode()).groups()
    if "\\Noselect" in attrs: continue
    m.select('"%s"' % box)
    typ, data = m.uid("FETCH", "1:*", "(FLAGS)")
    seen, unseen = [], []
    for i, line in enumerate(x for x in data if isinstance(x, bytes)):
        if i % 10: continue
        uid = line.split(b"UID ")[1].split()[0].rstrip(b")").decode()
        (seen if b"\\Seen" in line else unseen).append(uid)
    for uids, op in ((seen, "-FLAGS.SILENT"), (unseen, "+FLAGS.SILENT")):
        for at in range(0, len(uids), 1000):
            m.uid("STORE", ",".join(uids[at:at + 1000]), op, "(\\Seen)")
m.logout()
PY

read -r ref ref_cpu < <(timed mbsync -q -c "$work/mbsyncrc" bench)
read -r pass pass_cpu after unread < <(step pass "$work/db")
read -r whole whole_cpu whole_stored _ < <(step pass "$work/db-whole" 1)

echo "account: $messages messages; stored: $stored ($store); load average: $(cut -d' ' -f1 /proc/loadavg)"
echo "flags-only pass after \\Seen turned over on a tenth: wall seconds, CPU seconds (our CPU: the whole process)"
printf "%-44s %8.3f %6.2f  (stored after: %d, unread: %d)\n" "varlo (flag reads)" "$pass" "$pass_cpu" "$after" "$unread"
printf "%-44s %8.3f %6.2f  (stored after: %d)\n" "varlo before (changed messages fetched whole)" "$whole" "$whole_cpu" "$whole_stored"
printf "%-44s %8.3f %6.2f\n" "mbsync" "$ref" "$ref_cpu"
echo "no-op pass: wall seconds, CPU seconds"
printf "%-44s %8.3f %6.2f\n" "varlo" "$noop" "$noop_cpu" "mbsync" "$ref_noop" "$ref_noop_cpu"
awk -v a="$pass" -v w="$whole" -v r="$ref" -v n="$noop" -v m="$ref_noop" \
    -v ac="$pass_cpu" -v wc="$whole_cpu" -v rc="$ref_cpu" 'BEGIN {
  printf "flags ratio (varlo / mbsync), wall: %.2f (target 1.2); before: %.2f\n", a / r, w / r
  printf "flags ratio (varlo / mbsync), CPU: %.2f; before: %.2f\n", ac / rc, wc / rc
  printf "no-op ratio (varlo / mbsync), wall: %.2f (target 0.5)\n", n / m }'
