#!/bin/bash
# The demo: the test gateway on 127.0.0.1 with a demo scenario, and tessaly-cli connect through the
# whole road to a running tunnel, a notice, a few seconds connected and the logout. The gateway's
# self-signed certificate is pinned by its fingerprint, never trusted by a blanket answer. All state goes
# to a temporary TESSALY_HOME; as root the demo runs in a network namespace of its own, so the
# stand-in tunnel's adapter and routes touch nothing outside it.
#   tools/demo.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"

if [ "$(id -u)" -eq 0 ] && [ -z "${TESSALY_DEMO_NETNS:-}" ]; then
  exec env TESSALY_DEMO_NETNS=1 unshare --net -- bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$build"
fi
[ "$(id -u)" -eq 0 ] || echo "demo: not running as root, so the stand-in tunnel will not create an adapter" >&2

work=$(mktemp -d /tmp/tessaly-demo.XXXXXX)
gateway_pid=
cleanup() {
  [ -n "$gateway_pid" ] && kill "$gateway_pid" 2>/dev/null && wait "$gateway_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export TESSALY_HOME="$work/home" TESSALY_CLIENT_ROOT="$work/client"
mkdir -p "$TESSALY_HOME" "$TESSALY_CLIENT_ROOT/config"

source "$root/tools/demo-gateway.sh"
start_demo_gateway "$work" "$build"
echo "demo: gateway on localhost:$port, certificate sha256:$fingerprint"
echo "demo: tessaly-cli connect --gateway localhost:$port --user demo --password-stdin --servercert sha256:$fingerprint --duration 8 --resources --status-interval 2"
echo

set +e
printf 'demo-password\n' | "$build/bin/tessaly-cli" connect --gateway "localhost:$port" --user demo \
  --password-stdin --servercert "sha256:$fingerprint" --duration 8 --resources --status-interval 2
status=$?
set -e
echo
echo "demo: tessaly-cli ended with exit code $status"
if [ -f "$TESSALY_HOME/sslvpn-package/log/client.log" ]; then
  echo "demo: the tunnel's log:"
  sed 's/^/    /' "$TESSALY_HOME/sslvpn-package/log/client.log"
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
