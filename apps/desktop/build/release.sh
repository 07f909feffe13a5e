#!/usr/bin/env bash
# Release build with the OAuth clients taken from the environment (see
# dev.sh for the variables). A release normally carries all three; a missing
# one is reported but does not stop the build.
#   apps/desktop/build/release.sh [TARGET...]   (output in build/release)
set -euo pipefail
root="$(cd "$(dirname "$0")/../../.." && pwd)"
dir="$root/build/release"
for v in VARLO_GOOGLE_CLIENT_ID VARLO_GOOGLE_CLIENT_SECRET VARLO_MICROSOFT_CLIENT_ID; do
  if [[ -z "${!v:-}" ]]; then
    echo "release.sh: warning: $v is not set; this build cannot add the accounts that need it" >&2
  fi
done
. "$(dirname "$0")/client-ids.sh"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARLO_BUILD_TESTS=OFF \
  "${client_id_args[@]}" >&2
cmake --build "$dir" -- "$@" >&2
echo "$dir"
