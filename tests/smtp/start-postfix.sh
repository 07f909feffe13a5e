#!/bin/bash
# Starts a throwaway Postfix on 127.0.0.1 that takes submissions and delivers
# into a Dovecot started with --delivery.
#
#   start-postfix.sh DIR --lmtp-port N --auth-port N --cert PEM --key PEM
#                    [--domain DOMAIN]
#
# Submission listens on a free port with implicit TLS (PORT) and another with
# STARTTLS (STARTTLS_PORT); both require a login, checked by Dovecot's
# authentication service. Mail for DOMAIN (default example.test) goes to
# Dovecot over LMTP; anything else is refused. Everything lives under DIR. On
# success it prints PORT=, STARTTLS_PORT= and PID_FILE= lines and exits 0
# with the server running. Stop it with stop-postfix.sh DIR.
set -euo pipefail

dir=${1:?usage: start-postfix.sh DIR [options]}
shift
lmtp_port=""
auth_port=""
cert=""
key=""
domain="example.test"
while [[ $# -gt 0 ]]; do
  case "$1" in
    --lmtp-port) lmtp_port="$2"; shift 2 ;;
    --auth-port) auth_port="$2"; shift 2 ;;
    --cert) cert="$2"; shift 2 ;;
    --key) key="$2"; shift 2 ;;
    --domain) domain="$2"; shift 2 ;;
    *) echo "start-postfix.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[[ -n "$lmtp_port" && -n "$auth_port" && -n "$cert" && -n "$key" ]] || {
  echo "start-postfix.sh: --lmtp-port, --auth-port, --cert and --key are required" >&2; exit 2; }
[[ -x /usr/sbin/postfix ]] || { echo "start-postfix.sh: postfix is not installed" >&2; exit 3; }

source "${BASH_SOURCE[0]%/*}/../shell/wait.sh"
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
etc="$dir/etc"
queue="$dir/queue"
mkdir -p "$etc" "$queue" "$dir/data"
chown postfix "$dir/data"
cp "$cert" "$etc/server.pem"
cp "$key" "$etc/server.key"
chmod 0600 "$etc/server.key"

cat >"$etc/main.cf" <<CONF
compatibility_level = 3.6
queue_directory = $queue
data_directory = $dir/data
command_directory = /usr/sbin
daemon_directory = /usr/lib/postfix/sbin
shlib_directory = /usr/lib/postfix
mail_owner = postfix
setgid_group = postdrop
maillog_file = $dir/postfix.log
maillog_file_prefixes = $dir
myhostname = localhost
mydomain = localdomain
myorigin = localhost
mydestination =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks =
alias_maps =
alias_database =
local_recipient_maps =
relayhost =
smtputf8_enable = no
biff = no
virtual_mailbox_domains = $domain
virtual_mailbox_maps =
virtual_transport = lmtp:inet:127.0.0.1:$lmtp_port
smtpd_tls_cert_file = $etc/server.pem
smtpd_tls_key_file = $etc/server.key
smtpd_tls_security_level = may
smtpd_sasl_auth_enable = yes
smtpd_sasl_type = dovecot
smtpd_sasl_path = inet:127.0.0.1:$auth_port
smtpd_relay_restrictions = permit_sasl_authenticated, reject
smtpd_recipient_restrictions = reject_unauth_destination
smtpd_client_restrictions = permit_sasl_authenticated, reject
CONF

# A port found free can be taken by another test's server before Postfix
# binds it, which ends its start; a few tries with new ports get past that.
started=""
for _ in 1 2 3; do
  read -r port starttls_port <<<"$(free_ports 2)"
  cat >"$etc/master.cf" <<CONF
127.0.0.1:$port inet n - n - - smtpd
  -o smtpd_tls_wrappermode=yes
127.0.0.1:$starttls_port inet n - n - - smtpd
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
tlsmgr    unix  -       -       n       1000?   1       tlsmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
proxywrite unix -       -       n       -       1       proxymap
smtp      unix  -       -       n       -       -       smtp
relay     unix  -       -       n       -       -       smtp
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
lmtp      unix  -       -       n       -       -       lmtp
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
CONF
  # postfix reports its own failures only on a terminal or to syslog.
  if /usr/bin/script -qec "/usr/sbin/postfix -c $etc start" /dev/null >"$dir/start.log" 2>&1; then
    started=1
    break
  fi
  /usr/sbin/postfix -c "$etc" stop >/dev/null 2>&1 || true
done
[[ -n "$started" ]] || {
  echo "start-postfix.sh: postfix did not start:" >&2
  cat "$dir/start.log" >&2
  tail -n 20 "$dir/postfix.log" >&2 2>/dev/null || true
  exit 1
}
for ((i = 0; i < 250; i++)); do
  listening "$starttls_port" && break
  nap 0.02
done
echo "PORT=$port"
echo "STARTTLS_PORT=$starttls_port"
echo "PID_FILE=$queue/pid/master.pid"
