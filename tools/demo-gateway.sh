# Sourced by the demo and the benchmarks: starts the test gateway with the demo scenario.
#   start_demo_gateway WORK_DIR BUILD_DIR [--tunnel] [--udp]   sets gateway_pid, port and fingerprint
# With --tunnel (root, in a network namespace of the caller's own) the gateway also runs its tunnel
# side: OpenVPN servers behind the veth pair tvpn-cl 192.0.2.2 - 192.0.2.1, the test network
# 198.51.100.0/24 behind them, and the client.conf and ca.crt the tunnel needs. The scenario turns
# the TLS mode on (the tunnel over TCP); --udp turns it off, so the tunnel runs over UDP.
start_demo_gateway() {
  local work="$1" build="$2" root tunnel= mode=
  shift 2
  for option in "$@"; do
    case "$option" in
      --tunnel) tunnel=--tunnel ;;
      --udp) mode='s|"oper": "tcpapp", "response": {"body": "[^"]*"}|"oper": "tcpapp", "response": {"body": ""}|' ;;
    esac
  done
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  sed "s|@INSTALLER@|$build/tunnel-package/sslvpn.exe|; $mode" "$root/tools/demo-scenario.json" > "$work/scenario.json"
  python3 "$root/tests/gateway/gateway.py" --scenario "$work/scenario.json" --state-dir "$work/gateway" \
    --names localhost,127.0.0.1 $tunnel >/dev/null &
  gateway_pid=$!
  # The tunnel side's servers take a moment to come up.
  for _ in $(seq 400); do
    [ -s "$work/gateway/ports.json" ] && break
    kill -0 "$gateway_pid" 2>/dev/null || break
    sleep 0.05
  done
  if [ ! -s "$work/gateway/ports.json" ]; then
    echo "the test gateway did not start" >&2
    return 1
  fi
  port=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["https"])' "$work/gateway/ports.json")
  # The SHA-256 fingerprint of the certificate the gateway serves, as --servercert takes it.
  fingerprint=$(openssl x509 -in "$work/gateway/tls/cert.pem" -noout -fingerprint -sha256 |
    sed 's/^[^=]*=//; s/://g' | tr 'A-F' 'a-f')
}

# The processes of the tunnel package of the client under TESSALY_HOME (sslvpn, its OpenVPN, the
# resolver), by id.
package_processes() {
  local p
  for p in /proc/[0-9]*; do
    { case "$(readlink "$p/exe")$(tr '\0' ' ' < "$p/cmdline")" in
        *"$TESSALY_HOME/"*) echo "${p#/proc/}" ;;
      esac; } 2>/dev/null
  done
}
