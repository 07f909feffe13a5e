#!/bin/bash
# Starts a throwaway Dovecot IMAP server on 127.0.0.1 for tests.
#
#   start-dovecot.sh DIR [options]
#     --user NAME:PASSWORD     add a user (repeatable; default tester:secret)
#     --capability "CAPS"      replace the capability list (imap_capability)
#     --imap-port N            plain/STARTTLS port (default: a free port)
#     --imaps-port N           implicit-TLS port (default: a free port)
#     --extensions             enable the ACL, QUOTA (10 MiB per user) and
#                              METADATA plugins
#     --inbox-prefix           one namespace with the prefix "INBOX." and the
#                              separator "." (Courier's layout)
#     --no-special-use         mailboxes carry no special-use attributes and
#                              none is made in advance
#     --delivery               also serve LMTP and the authentication service
#                              on free loopback ports, for an SMTP server that
#                              delivers into this one (prints LMTP_PORT and
#                              AUTH_PORT)
#
# Everything lives under DIR (created if missing): configuration, run and
# state directories, the log, the mail (maildir per user) and a test CA whose
# server certificate names localhost and 127.0.0.1. On success it prints
# KEY=VALUE lines (IMAP_PORT, IMAPS_PORT, CA_FILE, PID_FILE, LOG_FILE,
# CONFIG) and exits 0 with the server running in the background. Stop it
# with stop-dovecot.sh DIR (TERM to the master pid).
set -euo pipefail

dir=${1:?usage: start-dovecot.sh DIR [options]}
shift
users=()
capability=""
imap_port=""
imaps_port=""
extensions=""
prefix=""
special_use=1
delivery=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --user) users+=("$2"); shift 2 ;;
    --capability) capability="$2"; shift 2 ;;
    --imap-port) imap_port="$2"; shift 2 ;;
    --imaps-port) imaps_port="$2"; shift 2 ;;
    --extensions) extensions=1; shift ;;
    --inbox-prefix) prefix="INBOX."; shift ;;
    --no-special-use) special_use=""; shift ;;
    --delivery) delivery=1; shift ;;
    *) echo "start-dovecot.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[[ ${#users[@]} -eq 0 ]] && users=("tester:secret")

command -v dovecot >/dev/null || { echo "start-dovecot.sh: dovecot is not installed" >&2; exit 3; }

source "${BASH_SOURCE[0]%/*}/../shell/wait.sh"
# Four ports, asked once: IMAP, IMAPS, and with --delivery LMTP and auth.
read -r port1 port2 lmtp_port auth_port <<<"$(free_ports 4)"
[[ -z "$imap_port" ]] && imap_port=$port1
[[ -z "$imaps_port" ]] && imaps_port=$port2

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
mkdir -p "$dir/run" "$dir/state" "$dir/mail" "$dir/tls"
# Mail is written as the unprivileged uid 65534; the login and auth
# processes run as dovenull and dovecot and must reach their sockets.
chmod 0755 "$dir"
chown 65534:65534 "$dir/mail"

# A test CA and a server certificate for localhost and 127.0.0.1.
tls="$dir/tls"
[[ -f "$tls/server.pem" ]] || "$(dirname "$0")/make-test-ca.sh" "$tls"

: >"$dir/passwd"
for u in "${users[@]}"; do
  printf '%s:{PLAIN}%s\n' "${u%%:*}" "${u#*:}" >>"$dir/passwd"
done
chmod 0644 "$dir/passwd"

instance="varlo-test-${dir##*/}-$$"
conf="$dir/dovecot.conf"
cat >"$conf" <<CONF
base_dir = $dir/run
state_dir = $dir/state
log_path = $dir/dovecot.log
instance_name = $instance
listen = 127.0.0.1
protocols = imap
default_login_user = dovenull
default_internal_user = dovecot
first_valid_uid = 65534
last_valid_uid = 65534
disable_plaintext_auth = no
auth_mechanisms = plain login
ssl = yes
ssl_cert = <$tls/server.pem
ssl_key = <$tls/server.key
ssl_min_protocol = TLSv1.2
mail_location = maildir:$dir/mail/%u
passdb {
  driver = passwd-file
  args = $dir/passwd
}
userdb {
  driver = static
  args = uid=65534 gid=65534 home=$dir/mail/%u
}
namespace inbox {
  inbox = yes
  separator = $([[ -n "$prefix" ]] && echo . || echo /)
  prefix = $prefix
$(if [[ -n "$special_use" ]]; then for box in Drafts Sent Trash Junk Archive; do
  printf '  mailbox %s {\n    special_use = \\%s\n    auto = subscribe\n  }\n' "$box" "$box"
done; fi)
}
service imap-login {
  inet_listener imap {
    address = 127.0.0.1
    port = $imap_port
  }
  inet_listener imaps {
    address = 127.0.0.1
    port = $imaps_port
    ssl = yes
  }
}
service anvil {
  chroot =
}
# No statistics: a login process that waits for the stats service would
# delay every shutdown by seconds.
stats_writer_socket_path =
# Tests try wrong passwords on purpose; the default 2-second penalty only
# slows them down.
auth_failure_delay = 0
CONF
imap_block=""
if [[ -n "$extensions" ]]; then
  cat >>"$conf" <<CONF
mail_plugins = \$mail_plugins acl quota
mail_attribute_dict = file:%h/dovecot-attributes
plugin {
  acl = vfile
  quota = count:User quota
  quota_rule = *:storage=10M
  quota_vsizes = yes
}
CONF
  imap_block+="  mail_plugins = \$mail_plugins imap_acl imap_quota"$'\n'
  imap_block+="  imap_metadata = yes"$'\n'
fi
if [[ -n "$delivery" ]]; then
  sed -i 's/^protocols = imap$/protocols = imap lmtp/' "$conf"
  cat >>"$conf" <<CONF
service lmtp {
  inet_listener lmtp {
    address = 127.0.0.1
    port = $lmtp_port
  }
}
service auth {
  inet_listener {
    address = 127.0.0.1
    port = $auth_port
  }
}
# Recipients arrive as full addresses; the users are plain names.
protocol lmtp {
  auth_username_format = %Ln
}
CONF
fi
if [[ -n "$capability" ]]; then
  imap_block+="  imap_capability = $capability"$'\n'
fi
if [[ -n "$imap_block" ]]; then
  printf 'protocol imap {\n%s}\n' "$imap_block" >>"$conf"
fi

# The master keeps the descriptors it was started with: left on our output,
# a caller reading that output to its end (a pipe) would wait for dovecot to
# exit. Its own messages go to the log.
dovecot -c "$conf" </dev/null >>"$dir/dovecot.log" 2>&1
# The master writes its pid and opens the listeners at once; wait briefly.
for ((i = 0; i < 200; i++)); do
  [[ -s "$dir/run/master.pid" ]] && listening "$imap_port" && break
  nap 0.02
done
[[ -s "$dir/run/master.pid" ]] || { echo "start-dovecot.sh: dovecot did not start; see $dir/dovecot.log" >&2; exit 1; }

echo "IMAP_PORT=$imap_port"
echo "IMAPS_PORT=$imaps_port"
if [[ -n "$delivery" ]]; then
  echo "LMTP_PORT=$lmtp_port"
  echo "AUTH_PORT=$auth_port"
fi
echo "CA_FILE=$tls/ca.pem"
echo "PID_FILE=$dir/run/master.pid"
echo "LOG_FILE=$dir/dovecot.log"
echo "CONFIG=$conf"
