#!/usr/bin/env bash
# The first fill of an IMAP account holding MESSAGES messages shaped like
# real mail, through the IMAP provider and the sync engine into a fresh
# database (imapprovider_fill_bench: sanitising, search indexing, durable
# commits), then a no-op delta pass; and, as the reference, mbsync (isync)
# pulling the same account into a fresh maildir with and without FSync, and
# its no-op resync. Prints seconds, the ratios and our peak RSS.
#
#   bench/imapprovider/fill.sh [MESSAGES]
# Builds the optimised benchmark (scripts/build, VARLO_BUILD_BENCH=ON).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
messages=${1:-10000}
. "$root/bench/mbsync-setup.sh"
bench_setup fill.sh imapprovider/imapprovider_fill_bench
bench_mail "$messages"
du -sh "$work/dovecot/mail/bench" | awk '{print "mail on the server: " $1}'

# Warm the server's caches (index files) as a first client would.
mbsyncrc no "$work/warm"; mkdir -p "$work/warm"; mbsync -q -c "$work/mbsyncrc" bench
mkdir -p "$work/db"
export VARLO_BENCH_HOST=127.0.0.1 VARLO_BENCH_PORT=$IMAPS_PORT VARLO_BENCH_CA=$CA_FILE \
  VARLO_BENCH_USER=bench VARLO_BENCH_PASSWORD=secret VARLO_BENCH_DIR=$work/db
"$bench" --benchmark_format=json >"$work/ours.json" 2>"$work/ours.err" || { cat "$work/ours.err" >&2; exit 1; }
read -r fill noop rest rss stored all < <(/usr/bin/python3 -c '
import json, sys
b = json.load(open(sys.argv[1]))["benchmarks"][0]
if b.get("error_occurred"): sys.exit(b.get("error_message"))
print(b["fill_s"], b["noop_s"], b["rest_s"], b["peak_rss_mb"], int(b["messages"]), int(b["all_messages"]))' "$work/ours.json")
# The engine's first fill takes each folder's newest 500 messages: mbsync
# with MaxMessages 500 pulls the same set; the whole copy is compared with
# mbsync's full pull.
mbsyncrc yes "$work/window" 500; mkdir -p "$work/window"
ref_window=$(timed mbsync -q -c "$work/mbsyncrc" bench | cut -d" " -f1)
mbsyncrc yes "$work/durable"; mkdir -p "$work/durable"
ref_durable=$(timed mbsync -q -c "$work/mbsyncrc" bench | cut -d" " -f1)
ref_noop=$(timed mbsync -q -c "$work/mbsyncrc" bench | cut -d" " -f1)
mbsyncrc no "$work/fast"; mkdir -p "$work/fast"
ref_fast=$(timed mbsync -q -c "$work/mbsyncrc" bench | cut -d" " -f1)
db_size=$(du -sh "$work/db" | cut -f1)
whole=$(awk -v a="$fill" -v b="$rest" 'BEGIN { printf "%.2f", a + b }')

echo "first fill ($stored of $messages messages: each folder's newest 500), seconds"
printf "%-40s %8.2f\n" "varlo (provider + sync engine)" "$fill" \
  "mbsync MaxMessages 500, FSync yes" "$ref_window"
echo "whole account ($all messages), seconds"
printf "%-40s %8.2f\n" "varlo (first fill + the rest)" "$whole" "mbsync, FSync yes" "$ref_durable" \
  "mbsync, FSync no" "$ref_fast"
echo "no-op pass, seconds"
printf "%-40s %8.3f\n" "varlo" "$noop" "mbsync" "$ref_noop"
awk -v a="$fill" -v b="$ref_window" -v w="$whole" -v d="$ref_durable" -v c="$noop" -v e="$ref_noop" 'BEGIN {
  printf "first fill ratio (varlo / mbsync durable, same messages): %.2f (target 1.5)\n", a / b
  printf "whole copy ratio (varlo / mbsync durable): %.2f\n", w / d
  printf "no-op ratio (varlo / mbsync): %.2f (target 1.5)\n", c / e }'
printf "peak RSS: %.0f MB (target 150); database: %s\n" "$rss" "$db_size"
