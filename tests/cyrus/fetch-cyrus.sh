#!/bin/bash
# Unpacks Cyrus IMAP with its JMAP service (Debian 12 packages) into a
# private folder, for the tests that use it as a real JMAP peer. The
# packages are never installed: cyrus-imapd conflicts with dovecot-imapd,
# and the tests start their own server with its own configuration.
#
#   fetch-cyrus.sh                unpack (idempotent; needs apt's package lists)
#   fetch-cyrus.sh --print-root   print the folder, fetch nothing
#
# The folder is $VARLO_CYRUS_ROOT, by default /var/cache/varlo-cyrus.
set -euo pipefail

root=${VARLO_CYRUS_ROOT:-/var/cache/varlo-cyrus}
if [[ "${1:-}" == "--print-root" ]]; then
  echo "$root"
  exit 0
fi
# The servers, their libraries that Debian's own build needs beyond what
# scripts/deps installs, and saslpasswd2 for the IMAP passwords.
packages=(cyrus-common cyrus-imapd cyrus-caldav libical3 libshp2 libxapian30 sasl2-bin)
marker="$root/.unpacked"
if [[ -f "$marker" && "$(cat "$marker")" == "${packages[*]}" ]]; then
  exit 0
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
chmod 0755 "$tmp"
(cd "$tmp" && apt-get download "${packages[@]}" >/dev/null 2>&1) || {
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  $SUDO apt-get update -qq
  (cd "$tmp" && apt-get download "${packages[@]}" >/dev/null 2>&1)
}
mkdir -p "$root"
for deb in "$tmp"/*.deb; do
  dpkg-deb -x "$deb" "$root"
done
echo "${packages[*]}" >"$marker"
