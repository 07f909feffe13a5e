#!/usr/bin/env bash
# Development build with the OAuth clients taken from the environment:
#   VARLO_GOOGLE_CLIENT_ID, VARLO_GOOGLE_CLIENT_SECRET, VARLO_MICROSOFT_CLIENT_ID
#   VARLO_FASTMAIL_SESSION (optional; Fastmail's public session URL otherwise)
# Unset values build in as empty: the program runs, only the sign-ins that
# need them refuse. Nothing here is stored in the repository.
#   apps/desktop/build/dev.sh [TARGET...]   (output in build/dev)
set -euo pipefail
root="$(cd "$(dirname "$0")/../../.." && pwd)"
dir="$root/build/dev"
. "$(dirname "$0")/client-ids.sh"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug "${client_id_args[@]}" >&2
cmake --build "$dir" -- "$@" >&2
echo "$dir"
