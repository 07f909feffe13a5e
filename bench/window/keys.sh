#!/usr/bin/env bash
# Key to painted frame in the real window against the engine's floor (see
# keys_bench.py), on a 100,000-message profile seeded once into
# PROFILE_CACHE (default /tmp/varlo-keys-profile) and copied for each run,
# so the keys' changes never carry over from one run to the next.
#
#   bench/window/keys.sh [keys_bench.py options...]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cache="${PROFILE_CACHE:-/tmp/varlo-keys-profile}"
messages="${MESSAGES:-100000}"

"$root/scripts/build" -j3 varlo varlo-seed >/dev/null
if [ ! -f "$cache/varlo/varlo.db" ]; then
  rm -rf "$cache.partial"
  mkdir -p "$cache.partial"
  "$root/build/default/tests/seed/varlo-seed" "$cache.partial/varlo" --messages "$messages" \
    --seed 1 --jobs 3 >/dev/null
  mv "$cache.partial" "$cache"
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp -a "$cache/." "$work/"
xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \
  /usr/bin/python3 "$root/bench/window/keys_bench.py" --varlo "$root/build/default/apps/desktop/varlo" \
  --profile "$work" "$@" 2>&1 | grep -v -e '^dbus-daemon' -e 'SpiRegistry' -e '^GNOME_KEYRING'
