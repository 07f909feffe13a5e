# What the benchmarks raced against mbsync (isync) on a throwaway Dovecot
# share. Sourced by a script that has set `root` to the checkout.

# bench_setup SCRIPT TARGET: stops (status 3) without mbsync; builds the
# optimised benchmark TARGET (bench/DIR/NAME, VARLO_BUILD_BENCH=ON) and sets
# `bench` to the program; makes the scratch folder `work`, removed with the
# server on exit; starts Dovecot there with the user bench:secret, whose
# KEY=VALUE lines (IMAP_PORT, IMAPS_PORT, CA_FILE ...) become variables.
bench_setup() {
  command -v mbsync >/dev/null || { echo "$1: mbsync is missing (scripts/deps installs isync)" >&2; exit 3; }
  cmake -S "$root" -B "$root/build/default" -G Ninja -DVARLO_BUILD_BENCH=ON >/dev/null
  "$root/scripts/build" -j3 "$(basename "$2")" >/dev/null
  bench="$root/build/default/bench/$2"
  work="$(mktemp -d)"
  chmod 755 "$work"  # the server runs as an unprivileged user
  trap '"$root/tests/dovecot/stop-dovecot.sh" "$work/dovecot" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
  eval "$("$root/tests/dovecot/start-dovecot.sh" "$work/dovecot" --user bench:secret)"
}

# bench_mail MESSAGES: the same mail for every benchmark of the provider
# (imapprovider/make_mail.py), in the user's maildir.
bench_mail() {
  /usr/bin/python3 "$root/bench/imapprovider/make_mail.py" "$work/dovecot/mail/bench" "$1"
  chown -R 65534:65534 "$work/dovecot/mail"
}

# mbsyncrc FSYNC LOCALDIR [MAXMESSAGES]: $work/mbsyncrc pulling every
# folder of the account over implicit TLS into the maildir LOCALDIR,
# fsyncing or not (yes/no), only each folder's newest MAXMESSAGES when given.
mbsyncrc() {
  cat > "$work/mbsyncrc" <<CONF
FSync $1
IMAPAccount bench
Host localhost
Port $IMAPS_PORT
User bench
Pass secret
SSLType IMAPS
CertificateFile $CA_FILE
AuthMechs LOGIN

IMAPStore remote
Account bench

MaildirStore local
Path $2/
Inbox $2/INBOX
SubFolders Verbatim

Channel bench
Far :remote:
Near :local:
Patterns *
Create Near
Sync Pull
SyncState *
${3:+MaxMessages $3}
${3:+ExpireUnread yes}
CONF
}

# timed COMMAND...: prints "WALL CPU" seconds of one run (CPU: user +
# system); on failure shows what it said and stops the script.
timed() {
  /usr/bin/time -f "%e %U %S" -o "$work/time" "$@" >"$work/out" 2>"$work/err" || { cat "$work/err" "$work/out" >&2; exit 1; }
  awk '{ printf "%.3f %.3f\n", $1, $2 + $3 }' "$work/time"
}
