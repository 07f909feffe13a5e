# Waiting helpers for the test servers' start and stop scripts (sourced).
# A start or a stop polls for tens of rounds, and on a loaded machine each
# process started for a round (sleep, a subshell, awk) costs more CPU than the
# server it waits for; these wait and probe with shell builtins only.

# nap SECONDS: sleeps, as a read that times out on a pipe nobody writes to.
exec {_nap_fd}<> <(:)
nap() { read -r -t "$1" -u "$_nap_fd" _ || true; }

# listening PORT: whether something accepts connections on 127.0.0.1:PORT.
listening() {
  local fd
  { exec {fd}<>"/dev/tcp/127.0.0.1/$1"; } 2>/dev/null || return 1
  exec {fd}>&-
}

# running PID: whether PID is a live process. One that has exited counts as
# ended even while it waits, a zombie, for whoever it was detached to.
running() {
  local stat
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  stat=${stat##*) }
  [[ -n "$stat" && ${stat%% *} != [ZX] ]]
}

# free_ports N: N distinct loopback ports, free when asked, on one line.
free_ports() {
  /usr/bin/python3 -c '
import socket, sys
socks = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in socks: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in socks))' "$1"
}
