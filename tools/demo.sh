#!/bin/bash
# The demo: the test gateway on 127.0.0.1 with a demo scenario, and tessaly-cli connect through the
# whole road to a running tunnel, a notice, traffic across the tunnel and the logout. The gateway's
# self-signed certificate is pinned by its fingerprint, never trusted by a blanket answer. All state
# goes to a temporary TESSALY_HOME. As root the demo runs in a network namespace of its own, where
# the gateway also runs its tunnel side (OpenVPN servers in a namespace behind a veth pair, the test
# network 198.51.100.0/24 behind them), so the tunnel is real and touches nothing outside.
#   tools/demo.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"

if [ "$(id -u)" -eq 0 ] && [ -z "${TESSALY_DEMO_NETNS:-}" ]; then
  exec env TESSALY_DEMO_NETNS=1 unshare --net -- bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$build"
fi
tunnel=
if [ "$(id -u)" -eq 0 ]; then
  tunnel=--tunnel
else
  echo "demo: NOT ROOT: the tunnel needs root (a network namespace, a tun device, routes)." >&2
  echo "demo: the login road runs, but the tunnel program cannot come up and no traffic crosses it." >&2
  echo "demo: run 'sudo make demo' to see the tunnel carry traffic." >&2
fi

host=198.51.100.1  # behind the gateway's tunnel side: ping, TCP echo on 7
work=$(mktemp -d /tmp/tessaly-demo.XXXXXX)
gateway_pid=
cli_pid=
# Waits up to SECONDS for COMMAND to succeed.
wait_for() {
  local seconds="$1" i
  shift
  for i in $(seq $((seconds * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  "$@"
}
cleanup() {
  set +e
  [ -n "$cli_pid" ] && kill "$cli_pid" 2>/dev/null && wait "$cli_pid" 2>/dev/null
  local left
  left=$(package_processes)
  [ -n "$left" ] && kill $left 2>/dev/null
  [ -n "$gateway_pid" ] && kill "$gateway_pid" 2>/dev/null && wait "$gateway_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export TESSALY_HOME="$work/home" TESSALY_CLIENT_ROOT="$work/client"
mkdir -p "$TESSALY_HOME" "$TESSALY_CLIENT_ROOT/config"
tunnel_log="$TESSALY_HOME/sslvpn-package/log/client.log"

source "$root/tools/demo-gateway.sh"
start_demo_gateway "$work" "$build" $tunnel
echo "demo: gateway on localhost:$port, certificate sha256:$fingerprint"
[ -n "$tunnel" ] && echo "demo: its tunnel side: OpenVPN at 192.0.2.1 over a veth pair, the test network 198.51.100.0/24 behind it"
echo "demo: tessaly-cli connect --gateway localhost:$port --user demo --password-stdin --servercert sha256:$fingerprint --resources --status-interval 2"
echo

# The client in the background, its lines as they come; the demo logs out with Ctrl+C's signal.
printf 'demo-password\n' | "$build/bin/tessaly-cli" connect --gateway "localhost:$port" --user demo \
  --password-stdin --servercert "sha256:$fingerprint" --resources --status-interval 2 > >(tee "$work/cli.out") &
cli_pid=$!
completed() { grep -qa ' Initialization Completed!$' "$tunnel_log" 2>/dev/null || ! kill -0 "$cli_pid" 2>/dev/null; }
status_lines() { grep -c '^adapter ' "$work/cli.out" 2>/dev/null || true; }
more_status_lines() { [ "$(status_lines)" -ge "$1" ]; }

if [ -n "$tunnel" ]; then
  wait_for 30 completed || true
  if grep -qa ' Initialization Completed!$' "$tunnel_log" 2>/dev/null; then
    wait_for 5 more_status_lines 1 || true  # the adapter's counters before the traffic
    echo
    echo "demo: the tunnel is up (\"Initialization Completed!\" in its log); the adapter and the pushed route:"
    ip -4 -brief addr show dev sslvpn0 | sed 's/^/    /' || true
    ip route show 198.51.100.0/24 | sed 's/^/    /'
    echo "demo: ping $host through the tunnel:"
    ping -c 3 -i 0.3 -W 5 "$host" | sed 's/^/    /' || true
    echo "demo: TCP echo on $host:7 through the tunnel:"
    message="hello through the tunnel, $(date +%T)"
    answer=$(timeout 10 bash -c 'exec 3<>/dev/tcp/$0/7 && echo "$1" >&3 && head -n1 <&3' "$host" "$message" || true)
    echo "    sent:     $message"
    echo "    returned: $answer"
    echo "demo: 1 MB echoed, so that the adapter's counters (the \"adapter\" lines: sent, received) move:"
    timeout 20 python3 - "$host" <<'PY' | sed 's/^/    /' || true
import socket, sys
s = socket.create_connection((sys.argv[1], 7), timeout=10)
block, back = b"x" * 16384, 0
for _ in range(64):
    s.sendall(block)
    want = back + len(block)
    while back < want:
        back += len(s.recv(65536))
print("%d bytes sent, %d echoed" % (64 * len(block), back))
PY
    wait_for 6 more_status_lines $(($(status_lines) + 2)) || true
  else
    echo "demo: the tunnel did not come up; its log:" >&2
    sed 's/^/    /' "$tunnel_log" >&2 2>/dev/null || true
  fi
else
  sleep 8
fi

echo
echo "demo: logging out (SIGINT, as Ctrl+C)"
kill -INT "$cli_pid" 2>/dev/null || true
set +e
wait "$cli_pid"
status=$?
set -e
cli_pid=
echo
echo "demo: tessaly-cli ended with exit code $status"
if [ -n "$tunnel" ]; then
  echo "demo: after the logout: route to 198.51.100.0/24: $(ip route show 198.51.100.0/24 | grep -q . && echo present || echo gone)," \
    "adapter sslvpn0: $(ip link show sslvpn0 >/dev/null 2>&1 && echo present || echo gone)," \
    "tunnel processes: $(package_processes | wc -l)"
fi
if [ -f "$tunnel_log" ]; then
  echo "demo: the tunnel's log:"
  sed 's/^/    /' "$tunnel_log"
fi
[ "$status" -eq 0 ] || exit "$status"

# The same road with a certificate: a PKCS#12 file (password protected) on the simulated USB key,
# whose vendor libraries are the build's simulators. The gateway checks the signature it gets.
echo
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/demo-key.pem" -out "$work/demo-cert.pem" -days 30 \
  -subj "/CN=演示用户/O=Tessaly Demo" 2>/dev/null
openssl pkcs12 -export -in "$work/demo-cert.pem" -inkey "$work/demo-key.pem" -passout pass:demo-key-password \
  -out "$work/demo.p12"
rm -f "$work/demo-key.pem"
bash "$root/tools/key-simulators/make-key.sh" epass --pin 1234 --cert "$work/demo.p12" >/dev/null
"$build/bin/tessaly-cli" reg set 'HKLM\SOFTWARE\USB Token 1000' Path "$build/lib"
echo "demo: tessaly-cli connect --gateway localhost:$port --key-type 'ePass 1000 private' --pin-stdin --key-password-stdin --servercert sha256:$fingerprint --duration 4"
echo
set +e
printf '1234\ndemo-key-password\n' | TESSALY_KEY_LIBRARY_DIR="$build/lib" "$build/bin/tessaly-cli" connect \
  --gateway "localhost:$port" --key-type 'ePass 1000 private' --pin-stdin --key-password-stdin \
  --servercert "sha256:$fingerprint" --duration 4
status=$?
set -e
echo
echo "demo: the certificate login ended with exit code $status; the gateway's check of its signature:" \
  "$(grep -o '"binding": "[a-z]*"' "$work/gateway/requests.jsonl" | tail -1)"
exit "$status"
