#!/usr/bin/env bash
# Runs the program's start-up (and its ordered shutdown) against throwaway
# XDG folders and checks what it leaves behind: private modes, the log file,
# the exit status, and the fatal and non-fatal failure paths.
#
#   tests/startup/varlo-startup-test.sh PROGRAM [ARGUMENT...]
#
# PROGRAM is varlo-testhost --startup-only, which runs the very start-up of
# varlo without a window.
set -uo pipefail
varlo="$1"
shift
args=("$@")
tmp="$(mktemp -d "${TMPDIR:-/tmp}/varlo-startup.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# run NAME [VAR=VALUE...]: runs varlo in a clean environment; sets $status,
# $err.
run() {
  local name="$1"
  shift
  local home="$tmp/$name"
  mkdir -p "$home"
  env -i PATH="$PATH" HOME="$home/home" XDG_DATA_HOME="$home/data" \
    XDG_STATE_HOME="$home/state" ASAN_OPTIONS="${ASAN_OPTIONS:-}" \
    UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" "$@" "$varlo" "${args[@]}" >"$home/stdout" 2>"$home/stderr"
  status=$?
  err="$(cat "$home/stderr")"
}

expect_mode() {
  local path="$1" want="$2"
  if [[ ! -e "$path" ]]; then
    fail "$path is missing"
  elif [[ "$(stat -c %a "$path")" != "$want" ]]; then
    fail "$path has mode $(stat -c %a "$path"), want $want"
  fi
}

expect_in() {
  local text="$1" want="$2" what="$3"
  [[ "$text" == *"$want"* ]] || fail "$what lacks \"$want\": $text"
}

# A first start creates the private data directory and log.
run first
[[ $status -eq 0 ]] || fail "first start exited $status: $err"
data="$tmp/first/data/varlo"
state="$tmp/first/state/varlo"
expect_mode "$data" 700
expect_mode "$data/attachments" 700
expect_mode "$data/draft_attachments" 700
expect_mode "$state" 700
expect_mode "$state/varlo.log" 600
expect_mode "$data/varlo.db" 600
tables="$(/usr/bin/sqlite3 "$data/varlo.db" "select count(*) from schema_migrations" 2>&1)"
[[ "$tables" =~ ^[0-9]+$ && "$tables" -gt 30 ]] || fail "the database was not migrated: $tables"
[[ -f "$data/attachments/CACHEDIR.TAG" ]] || fail "attachments are not excluded from backup"
[[ -f "$state/CACHEDIR.TAG" ]] || fail "the log directory is not excluded from backup"

# A profile selects its own directories.
run profile VARLO_PROFILE=work-2
[[ $status -eq 0 ]] || fail "profile start exited $status: $err"
expect_mode "$tmp/profile/data/varlo-work-2" 700
expect_mode "$tmp/profile/state/varlo-work-2/varlo.log" 600

# An invalid profile ends the program before anything is created; the
# error's text (with the profile value) is never logged, only its class.
run badprofile VARLO_PROFILE=Bad_Name
[[ $status -eq 1 ]] || fail "invalid profile exited $status, want 1"
expect_in "$err" "resolve data directory failed: class=error" "stderr"
[[ "$err" != *Bad_Name* ]] || fail "the error text reached the log: $err"
[[ ! -e "$tmp/badprofile/data" ]] || fail "an invalid profile created a data directory"

# With VARLO_DB the data directory resolves, but the log path still checks
# the profile.
run badlog VARLO_PROFILE=Bad VARLO_DB="$tmp/badlog/db/varlo.db"
[[ $status -eq 1 ]] || fail "invalid profile with VARLO_DB exited $status, want 1"
expect_in "$err" "resolve log path failed: class=error" "stderr"

# A log file that cannot be opened and a backup exclusion that fails are
# logged; neither stops the program. The exclusion failure is logged after
# the log is attached, so it reaches the file as well.
mkdir -p "$tmp/soft/state/varlo/varlo.log" "$tmp/soft/data/varlo/attachments/CACHEDIR.TAG/x"
run soft
[[ $status -eq 0 ]] || fail "soft failures exited $status: $err"
expect_in "$err" "set up persistent logging failed: class=filesystem" "stderr"
expect_in "$err" "exclude disposable local data from backup failed: class=filesystem" "stderr"

rm -rf "$tmp/soft2"
mkdir -p "$tmp/soft2/data/varlo/attachments/CACHEDIR.TAG/x"
run soft2
[[ $status -eq 0 ]] || fail "exclusion failure exited $status: $err"
log="$(cat "$tmp/soft2/state/varlo/varlo.log" 2>/dev/null)"
expect_in "$log" "exclude disposable local data from backup failed: class=filesystem" "log file"

# One instance per data directory: while another process holds the lock, a
# start is refused with its own status and touches no database; once the
# lock is free the same directory starts normally.
mkdir -p "$tmp/locked/data/varlo"
exec {lockfd}>"$tmp/locked/data/varlo/varlo.lock"
flock -n "$lockfd" || fail "could not take the test's lock"
run locked
[[ $status -eq 3 ]] || fail "start beside a running instance exited $status, want 3: $err"
expect_in "$err" "another Varlo is already running with the data directory" "stderr"
[[ ! -e "$tmp/locked/data/varlo/varlo.db" ]] || fail "a refused start created the database"
exec {lockfd}>&-
run locked
[[ $status -eq 0 ]] || fail "start after the lock was freed exited $status: $err"

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "varlo start-up: all checks passed"
