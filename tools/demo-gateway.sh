# Sourced by the demo and the road benchmark: starts the test gateway with the demo scenario.
#   start_demo_gateway WORK_DIR BUILD_DIR   sets gateway_pid, port and fingerprint
start_demo_gateway() {
  local work="$1" build="$2" root
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  sed "s|@INSTALLER@|$build/tunnel-package/sslvpn.exe|" "$root/tools/demo-scenario.json" > "$work/scenario.json"
  python3 "$root/tests/gateway/gateway.py" --scenario "$work/scenario.json" --state-dir "$work/gateway" \
    --names localhost,127.0.0.1 >/dev/null &
  gateway_pid=$!
  for _ in $(seq 100); do [ -s "$work/gateway/ports.json" ] && break; sleep 0.05; done
  port=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["https"])' "$work/gateway/ports.json")
  # The SHA-256 fingerprint of the certificate the gateway serves, as --servercert takes it.
  fingerprint=$(openssl x509 -in "$work/gateway/tls/cert.pem" -noout -fingerprint -sha256 |
    sed 's/^[^=]*=//; s/://g' | tr 'A-F' 'a-f')
}
