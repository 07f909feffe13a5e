#!/bin/bash
# Starts a throwaway OpenSSH server on 127.0.0.1 for tests.
#
#   start-sshd.sh DIR
#
# Everything lives under DIR (created if missing): a fresh ed25519 host key,
# a client key pair whose public half is the only authorized key, the
# configuration, the pid file and the log. Only public-key logins of the
# current user are accepted; TCP forwarding is allowed. On success it prints
# KEY=VALUE lines (SSH_PORT, CLIENT_KEY, HOST_KEY_PUB, PID_FILE, LOG_FILE,
# SSH_USER) and exits 0 with the server running in the background. Stop it
# with TERM to the pid in PID_FILE.
set -euo pipefail

dir=${1:?usage: start-sshd.sh DIR}
[[ -x /usr/sbin/sshd ]] || { echo "start-sshd.sh: sshd is not installed" >&2; exit 3; }
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

# As root, sshd wants its privilege-separation directory.
if [[ $(id -u) -eq 0 ]]; then mkdir -p /run/sshd && chmod 0755 /run/sshd; fi

ssh-keygen -q -t ed25519 -N '' -C varlo-test-host -f "$dir/host_ed25519" </dev/null
ssh-keygen -q -t ed25519 -N '' -C varlo-test-client -f "$dir/client_ed25519" </dev/null
cp "$dir/client_ed25519.pub" "$dir/authorized_keys"
chmod 0600 "$dir/authorized_keys"

source "${BASH_SOURCE[0]%/*}/../shell/wait.sh"
port=$(free_ports 1)
cat >"$dir/sshd_config" <<CONF
ListenAddress 127.0.0.1
Port $port
HostKey $dir/host_ed25519
PidFile $dir/sshd.pid
AuthorizedKeysFile $dir/authorized_keys
StrictModes no
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
PermitRootLogin prohibit-password
AllowTcpForwarding yes
ClientAliveInterval 0
LogLevel VERBOSE
CONF

/usr/sbin/sshd -f "$dir/sshd_config" -E "$dir/sshd.log"
for ((i = 0; i < 200; i++)); do
  [[ -s "$dir/sshd.pid" ]] && break
  nap 0.02
done
[[ -s "$dir/sshd.pid" ]] || { cat "$dir/sshd.log" >&2; exit 1; }

echo "SSH_PORT=$port"
echo "CLIENT_KEY=$dir/client_ed25519"
echo "HOST_KEY_PUB=$dir/host_ed25519.pub"
echo "PID_FILE=$dir/sshd.pid"
echo "LOG_FILE=$dir/sshd.log"
echo "SSH_USER=$(id -un)"
