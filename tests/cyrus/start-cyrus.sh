#!/bin/bash
# Starts a throwaway Cyrus IMAP server with its JMAP service on 127.0.0.1
# for tests.
#
#   start-cyrus.sh DIR [options]
#     --user NAME              add a user (repeatable; default tester)
#
# The Cyrus binaries come from the Debian packages that fetch-cyrus.sh
# unpacks (cyrus-imapd conflicts with dovecot-imapd, so they are never
# installed); CYRUS_ROOT names that folder (default: the fetch script's).
# Everything else lives under DIR: configuration, spool, databases. Users
# sign in to JMAP with bearer tokens (HS256 JSON Web Tokens signed with a
# key made here) and to IMAP with the password "secret". Every user's
# INBOX with Drafts, Sent, Trash, Junk and Archive (special-use flags set)
# is made at start through one IMAP login. EmailSubmission delivers to an
# SMTP sink started here (smtp-sink.py), which writes every message with its
# envelope as a JSON file into DIR/sink.
#
# On success it prints KEY=VALUE lines (HTTP_PORT, IMAP_PORT, SESSION_URL,
# PID_FILE, SINK_DIR, TOKEN_<user> for every user) and exits 0 with the
# servers running in the background. Stop them with stop-cyrus.sh DIR.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
dir=${1:?usage: start-cyrus.sh DIR [options]}
shift
users=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --user) users+=("$2"); shift 2 ;;
    *) echo "start-cyrus.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[[ ${#users[@]} -eq 0 ]] && users=("tester")

root=${CYRUS_ROOT:-$("$here/fetch-cyrus.sh" --print-root)}
bin="$root/usr/lib/cyrus/bin"
[[ -x "$bin/master" && -x "$bin/httpd" ]] || { echo "start-cyrus.sh: cyrus is not unpacked in $root (run scripts/deps)" >&2; exit 3; }
saslpasswd="$root/usr/sbin/saslpasswd2"
export LD_LIBRARY_PATH="$root/usr/lib/x86_64-linux-gnu${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"

source "$here/../shell/wait.sh"
read -r http_port imap_port smtp_port <<<"$(free_ports 3)"

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
conf="$dir/conf"
mkdir -p "$conf"/{db,socket,proc,lock,log,sieve,user,quota,ptclient,sync,jwt} "$dir/spool" "$dir/run" "$dir/search"
chmod 0755 "$dir"

# The JSON Web Token key: 32 random bytes, base64 inside an HMAC KEY block.
key_b64=$(head -c 32 /dev/urandom | base64 -w0)
printf -- '-----BEGIN HMAC KEY-----\n%s\n-----END HMAC KEY-----\n' "$key_b64" >"$conf/jwt/key.pem"

cat >"$dir/imapd.conf" <<CONF
configdirectory: $conf
partition-default: $dir/spool
defaultpartition: default
sievedir: $conf/sieve
cyrus_user: nobody
admins: cyrusadmin
allowplaintext: yes
sasl_pwcheck_method: auxprop
sasl_auxprop_plugin: sasldb
sasl_sasldb_path: $conf/sasldb2
sasl_mech_list: PLAIN LOGIN
unixhierarchysep: yes
altnamespace: yes
virtdomains: no
conversations: yes
conversations_db: twoskip
httpmodules: jmap
search_engine: xapian
search_index_headers: yes
defaultsearchtier: t1
t1searchpartition-default: $dir/search
sync_log: yes
sync_log_channels: squatter
http_jwt_key_dir: $conf/jwt
httpallowcompress: no
autocreate_quota: 0
autocreate_inbox_folders: Drafts | Sent | Trash | Junk | Archive
autocreate_subscribe_folders: Drafts | Sent | Trash | Junk | Archive
xlist-drafts: Drafts
xlist-sent: Sent
xlist-trash: Trash
xlist-junk: Junk
xlist-archive: Archive
smtp_backend: host
smtp_host: 127.0.0.1:$smtp_port
syslog_prefix: varlo-cyrus
CONF

cat >"$dir/cyrus.conf" <<CONF
START {
  recover cmd="$bin/ctl_cyrusdb -C $dir/imapd.conf -r"
}
SERVICES {
  imap cmd="$bin/imapd -C $dir/imapd.conf" listen="127.0.0.1:$imap_port" prefork=0
  http cmd="$bin/httpd -C $dir/imapd.conf" listen="127.0.0.1:$http_port" prefork=0
}
EVENTS {
}
DAEMON {
  squatter cmd="$bin/squatter -C $dir/imapd.conf -R -d"
}
CONF

for u in "${users[@]}"; do
  echo -n secret | "$saslpasswd" -p -c -f "$conf/sasldb2" -u "" "$u" 2>/dev/null || \
    echo -n secret | "$saslpasswd" -p -c -f "$conf/sasldb2" "$u"
done
chown -R nobody:nogroup "$conf" "$dir/spool" "$dir/run" "$dir/search"

# The SMTP sink must answer before Cyrus starts: httpd asks it for its
# extensions when it lists the submission capability.
mkdir -p "$dir/sink"
/usr/bin/python3 "$here/smtp-sink.py" "$smtp_port" "$dir/sink" >"$dir/sink.log" 2>&1 &
echo $! >"$dir/sink.pid"
for ((i = 0; i < 250; i++)); do
  listening "$smtp_port" && break
  nap 0.02
done

"$bin/master" -C "$dir/imapd.conf" -M "$dir/cyrus.conf" -p "$dir/run/master.pid" -L "$dir/master.log" -d
for ((i = 0; i < 250; i++)); do
  [[ -s "$dir/run/master.pid" ]] && listening "$http_port" && break
  nap 0.02
done
[[ -s "$dir/run/master.pid" ]] || { echo "start-cyrus.sh: cyrus did not start; see $dir/master.log" >&2; exit 1; }

# One IMAP login per user creates the INBOX and its special-use folders.
/usr/bin/python3 - "$imap_port" "${users[@]}" <<'PY'
import imaplib, sys, threading
port = int(sys.argv[1])
errors = []
def login(user):
    try:
        c = imaplib.IMAP4("127.0.0.1", port)
        c.login(user, "secret")
        c.logout()
    except Exception as e:
        errors.append("%s: %s" % (user, e))
threads = [threading.Thread(target=login, args=(u,)) for u in sys.argv[2:]]
for t in threads: t.start()
for t in threads: t.join()
if errors:
    sys.exit("; ".join(errors))
PY

echo "HTTP_PORT=$http_port"
echo "IMAP_PORT=$imap_port"
echo "SESSION_URL=http://127.0.0.1:$http_port/jmap/"
echo "PID_FILE=$dir/run/master.pid"
echo "SINK_DIR=$dir/sink"
for u in "${users[@]}"; do
  token=$(/usr/bin/python3 - "$key_b64" "$u" <<'PY'
import base64, hashlib, hmac, json, sys
key = base64.b64decode(sys.argv[1])
def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()
head = b64(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
body = b64(json.dumps({"sub": sys.argv[2]}).encode())
sig = b64(hmac.new(key, (head + "." + body).encode(), hashlib.sha256).digest())
print(head + "." + body + "." + sig)
PY
)
  echo "TOKEN_$u=$token"
done
