#!/usr/bin/env bash
# Seconds to seed a throwaway profile with MESSAGES messages (default
# 100,000) through varlo-seed, the optimised build: writing and parsing the
# mail, the HTML pipeline, the sync engine's storing path, the attachment
# cache. Prints the wall time, the tool's own figure, its peak RSS and the
# size of the database, and the engine's share (its processor time is what
# the wall time comes down to on a machine with cores to spare), and the
# bytes the run wrote to disk against the final file (every commit's pages
# go to the write-ahead log and again to the file; attachments cached as
# files are left out of the figure).
#
#   bench/seed/seed.sh [MESSAGES] [JOBS]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
messages=${1:-100000}
jobs=${2:-4}

"$root/scripts/build" -j3 varlo-seed >/dev/null
tool="$root/build/default/tests/seed/varlo-seed"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

start=$(date +%s.%N)
/usr/bin/time -f '%M %O' -o "$work/rss" "$tool" "$work/profile" --messages "$messages" \
  --jobs "$jobs" --seed 1 >"$work/summary.json" 2>"$work/log"
end=$(date +%s.%N)

/usr/bin/python3 - "$work" "$start" "$end" "$messages" "$jobs" <<'PY'
import json, os, sys
work, start, end, n, jobs = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), sys.argv[4], sys.argv[5]
s = json.load(open(os.path.join(work, "summary.json")))
fields = open(os.path.join(work, "rss")).read().split()
rss = int(fields[-2]) / 1024
written = int(fields[-1]) * 512  # file system output blocks of 512 bytes
cached = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(os.path.join(work, "profile"))
             for f in fs if not f.startswith("varlo."))
db = sum(os.path.getsize(os.path.join(work, "profile", f)) for f in os.listdir(os.path.join(work, "profile"))
         if f.startswith("varlo.db"))
c = s["counts"]
print(f"seed {n} messages with {jobs} workers: {end - start:.1f} s wall ({s['seconds']} s seeding), "
      f"peak RSS {rss:.0f} MiB, database {db / 2**20:.0f} MiB")
print(f"  the sync engine's storing: {s['store_seconds']} s wall, {s['store_cpu_seconds']} s of its "
      f"thread's processor time; load average at the end {os.getloadavg()[0]:.1f}")
print(f"  written to disk: {(written - cached) / 2**20:.0f} MiB besides {cached / 2**20:.0f} MiB of "
      f"cached files, {(written - cached) / db:.1f} times the database")
print(f"  {c['threads']} threads, {c['attachments']} attachment parts, {c['cached_files']} cached files, "
      f"{c['snoozed_threads']} snoozed, {c['drafts']} drafts")
PY
