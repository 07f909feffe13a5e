#!/usr/bin/env bash
# Runs a command against a private Secret Service: a fresh session bus
# (dbus-run-session) with an unlocked gnome-keyring whose home, data and
# runtime folders are throwaway, so the user's own keyring is never touched.
#
#   tests/keyring/run-with-keyring.sh COMMAND [ARGS...]
set -euo pipefail

for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "run-with-keyring: $tool is missing (scripts/deps installs it)" >&2
    exit 1
  fi
done

if [[ -z "${VARLO_KEYRING_SESSION:-}" ]]; then
  tmp="$(mktemp -d "${TMPDIR:-/tmp}/varlo-keyring.XXXXXX")"
  trap 'rm -rf "$tmp"' EXIT
  mkdir -p "$tmp/home" "$tmp/run"
  chmod 700 "$tmp/home" "$tmp/run"
  status=0
  env -u DISPLAY -u WAYLAND_DISPLAY -u GNOME_KEYRING_CONTROL \
    HOME="$tmp/home" \
    XDG_DATA_HOME="$tmp/home/.local/share" \
    XDG_CONFIG_HOME="$tmp/home/.config" \
    XDG_CACHE_HOME="$tmp/home/.cache" \
    XDG_RUNTIME_DIR="$tmp/run" \
    VARLO_KEYRING_SESSION=1 \
    dbus-run-session -- "$0" "$@" || status=$?
  exit "$status"
fi

# Inside the private bus: create and unlock the login keyring, then let the
# daemon claim the Secret Service name.
echo -n varlo-test-keyring | gnome-keyring-daemon --unlock --components=secrets >/dev/null
gnome-keyring-daemon --start --components=secrets >/dev/null
"$@"
